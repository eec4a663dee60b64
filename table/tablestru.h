// Stored descriptors of a table and of its macros and triggers, byte for
// byte as they lie in the database's main block (little-endian). They are
// packed to 4 bytes because block items start on 4-byte boundaries only;
// read their 64-bit counters through the helpers of storedint.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"

namespace qor {

// Names of tables, fields, macros, triggers: 128 UTF-16 units, 127 used.
inline constexpr int kNameUnits = 128;
inline constexpr int kMaxNameLength = kNameUnits - 1;
// A table's description text: at most 128 bytes with its terminator.
inline constexpr int kMaxDescriptionBytes = 128;

#pragma pack(push, 4)

struct TableStru {
  WChar name[kNameUnits];
  int32_t blockRootPage;         // -1: records live in the nearest ancestor's block
  int32_t fieldCount;            // the InnerID field included
  FileAddress firstField;
  FileAddress nextTable;
  int32_t combIndexCount;
  FileAddress firstCombIndex;
  int32_t type;                  // TableType
  FileAddress indexWord;         // 4-byte item: the table's position in the table array
  FileAddress parentIndexWord;   // the parent's indexWord item; none for a root table
  FileAddress updateCopy;        // instance table of files before version 7
  int32_t macroCount;
  FileAddress firstMacro;
  int32_t pad332;                // neither written nor read
  int64_t idCounter;             // last ID handed out by AllocID (root table only)
  FileAddress firstAfterAddTrigger;
  FileAddress firstBeforeDeleteTrigger;
  FileAddress descriptionName;
  int32_t bitFlagLength;         // bytes of the null-bit area at the end of each record
  int32_t recordCount;           // this table and every derived table
  int32_t instanceRecordCount;   // this table alone
  int32_t tableID;
};

// Macros and triggers share one layout.
struct MacroStru {
  WChar name[kNameUnits];
  FileAddress code;  // UTF-16 text with terminator in an item of its own
  FileAddress next;  // next of the same chain
};

struct TriggerStru {
  WChar name[kNameUnits];
  FileAddress code;
  FileAddress next;
};

#pragma pack(pop)

static_assert(sizeof(TableStru) == kTableStruSize, "TableStru is stored: 384 bytes");
static_assert(offsetof(TableStru, blockRootPage) == 256);
static_assert(offsetof(TableStru, fieldCount) == 260);
static_assert(offsetof(TableStru, firstField) == 264);
static_assert(offsetof(TableStru, nextTable) == 272);
static_assert(offsetof(TableStru, combIndexCount) == 280);
static_assert(offsetof(TableStru, firstCombIndex) == 284);
static_assert(offsetof(TableStru, type) == 292);
static_assert(offsetof(TableStru, indexWord) == 296);
static_assert(offsetof(TableStru, parentIndexWord) == 304);
static_assert(offsetof(TableStru, updateCopy) == 312);
static_assert(offsetof(TableStru, macroCount) == 320);
static_assert(offsetof(TableStru, firstMacro) == 324);
static_assert(offsetof(TableStru, idCounter) == 336);
static_assert(offsetof(TableStru, firstAfterAddTrigger) == 344);
static_assert(offsetof(TableStru, firstBeforeDeleteTrigger) == 352);
static_assert(offsetof(TableStru, descriptionName) == 360);
static_assert(offsetof(TableStru, bitFlagLength) == 368);
static_assert(offsetof(TableStru, recordCount) == 372);
static_assert(offsetof(TableStru, instanceRecordCount) == 376);
static_assert(offsetof(TableStru, tableID) == 380);

inline constexpr int32_t kMacroStruSize = 272;
inline constexpr int32_t kTriggerStruSize = 272;
static_assert(sizeof(MacroStru) == kMacroStruSize, "MacroStru is stored: 272 bytes");
static_assert(sizeof(TriggerStru) == kTriggerStruSize, "TriggerStru is stored: 272 bytes");
static_assert(offsetof(MacroStru, code) == 256 && offsetof(MacroStru, next) == 264);
static_assert(offsetof(TriggerStru, code) == 256 && offsetof(TriggerStru, next) == 264);

// Copies a name into a 128-unit name field: at most 127 characters, then 0;
// the rest of the field is zeroed. A null source stores an empty name.
void CopyBoundedName(WChar* destination, const WChar* source);

// Length of a terminated wide text; 0 for null.
int WideLength(const WChar* text);

}  // namespace qor
