// The stored descriptor of one field of one table, and the widths of the
// value part of a cell by field type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"
#include "vorn/vorndef.h"

namespace qor {

enum FieldKind : int32_t {
  FIELDKIND_NORMAL = 0,
  FIELDKIND_PRIMARYKEY = 1,
  FIELDKIND_FOREIGNKEY = 2,
};

enum FieldIndexExtend : int32_t {
  FIELDINDEX_PLAIN = 0,
  FIELDINDEX_WITH_RECADDR = 1,  // int64 keys carry a word of the record address
};

// Field 0 of every table.
// How a record rewrite moves the bytes behind a changed cell.
enum ResizeWidthType : int32_t {
  RESIZE_INSERT = 0,              // a cell was inserted
  RESIZE_REMOVE = 1,              // a cell was removed
  RESIZE_ADD_SCRIPT = 2,          // the cell grew by its script slot
  RESIZE_REMOVE_SCRIPT = 3,       // the cell lost its script slot
  RESIZE_ADD_MAINRECORD = 4,      // the cell grew by its main-record slot
  RESIZE_REMOVE_MAINRECORD = 5,   // the cell lost its main-record slot
  RESIZE_INSERT_NULLWORD = 6,     // inserted, and the null-bit area grew a word
};

inline constexpr WChar kInnerIDFieldName[] = u"~%@InnerID@%";
inline constexpr int32_t kInnerIDOffset = 4;
inline constexpr int32_t kInnerIDWidth = 8;
// The record's table ID (int32) followed by the InnerID cell.
inline constexpr int32_t kRecordHeadSize = kInnerIDOffset + kInnerIDWidth;

// Slots that may follow the value part of a cell.
inline constexpr int32_t kMainRecordSlotSize = 8;
inline constexpr int32_t kScriptSlotSize = 4;

#pragma pack(push, 4)

struct FieldStru {
  WChar name[kNameUnits];
  int32_t type;                       // FieldType
  int32_t kind;                       // FieldKind
  int32_t offset;                     // of the cell in the record
  int32_t width;                      // value part + optional main-record slot + optional script slot
  uint8_t isIndex;
  uint8_t isDuplicate;
  uint8_t pad274[2];
  FileAddress indexRoot;              // the index tree keeps its root in this slot
  FileAddress mainTable;              // TableStru of a foreign key's main table
  FileAddress next;                   // next FieldStru of the table
  int32_t subFieldCount;
  FileAddress firstSubField;
  FileAddress calculatorScript;
  FileAddress calculatorScript2;
  uint8_t isScriptField;
  uint8_t pad329[3];
  FileAddress firstScriptAddr;
  FileAddress scriptAddr2;
  uint8_t transparentCalculatorScript;
  uint8_t pad349[3];
  FileAddress resolverScript;
  FileAddress resolverScript2;
  FileAddress firstBeforeUpdateTrigger;
  FileAddress firstAfterUpdateTrigger;
  int64_t maxID;                      // InnerID counter, or auto-increment counter
  uint8_t autoIncrement;
  uint8_t pad393[3];
  int32_t quickMainRecord;
  int32_t aggregationForeignKey;
  FileAddress defaultExpr;
  FileAddress nullExpr;               // stored with "[]" in front
  int32_t defaultExprInherited;       // 1: defaultExpr is the parent's text, not owned
  int32_t nullExprInherited;
  int32_t indexExtend;                // FieldIndexExtend
  FileAddress description;
  int32_t nullFlagIndex;              // bit in the record's null-bit area, -1 none
  FileAddress indexRoot2;
  uint8_t delayCalc;
  uint8_t pad453[3];
};

#pragma pack(pop)

static_assert(sizeof(FieldStru) == kFieldStruSize, "FieldStru is stored: 456 bytes");
static_assert(offsetof(FieldStru, type) == 256);
static_assert(offsetof(FieldStru, kind) == 260);
static_assert(offsetof(FieldStru, offset) == 264);
static_assert(offsetof(FieldStru, width) == 268);
static_assert(offsetof(FieldStru, isIndex) == 272);
static_assert(offsetof(FieldStru, isDuplicate) == 273);
static_assert(offsetof(FieldStru, indexRoot) == 276);
static_assert(offsetof(FieldStru, mainTable) == 284);
static_assert(offsetof(FieldStru, next) == 292);
static_assert(offsetof(FieldStru, subFieldCount) == 300);
static_assert(offsetof(FieldStru, firstSubField) == 304);
static_assert(offsetof(FieldStru, calculatorScript) == 312);
static_assert(offsetof(FieldStru, calculatorScript2) == 320);
static_assert(offsetof(FieldStru, isScriptField) == 328);
static_assert(offsetof(FieldStru, firstScriptAddr) == 332);
static_assert(offsetof(FieldStru, scriptAddr2) == 340);
static_assert(offsetof(FieldStru, transparentCalculatorScript) == 348);
static_assert(offsetof(FieldStru, resolverScript) == 352);
static_assert(offsetof(FieldStru, resolverScript2) == 360);
static_assert(offsetof(FieldStru, firstBeforeUpdateTrigger) == 368);
static_assert(offsetof(FieldStru, firstAfterUpdateTrigger) == 376);
static_assert(offsetof(FieldStru, maxID) == 384);
static_assert(offsetof(FieldStru, autoIncrement) == 392);
static_assert(offsetof(FieldStru, quickMainRecord) == 396);
static_assert(offsetof(FieldStru, aggregationForeignKey) == 400);
static_assert(offsetof(FieldStru, defaultExpr) == 404);
static_assert(offsetof(FieldStru, nullExpr) == 412);
static_assert(offsetof(FieldStru, defaultExprInherited) == 420);
static_assert(offsetof(FieldStru, nullExprInherited) == 424);
static_assert(offsetof(FieldStru, indexExtend) == 428);
static_assert(offsetof(FieldStru, description) == 432);
static_assert(offsetof(FieldStru, nullFlagIndex) == 440);
static_assert(offsetof(FieldStru, indexRoot2) == 444);
static_assert(offsetof(FieldStru, delayCalc) == 452);

inline constexpr int32_t kFieldIndexRootOffset = static_cast<int32_t>(offsetof(FieldStru, indexRoot));
inline constexpr size_t kFieldMaxIDOffset = offsetof(FieldStru, maxID);

// Width of the value part of a new cell of the type; -1 for a code outside
// the known types.
int FieldValueWidth(int type);

// Whether fields of the type own a null bit (int and int64).
inline bool FieldTypeHasNullBit(int type) { return type == FIELDTYPE_INT || type == FIELDTYPE_INT64; }

// Fills a descriptor with the values of a newly added field: the given name
// (cut at 127 characters), type, offset, value width and null bit; every
// address none, duplicates allowed, the inherited and transparent flags 1,
// maxID -1.
void InitNewFieldStru(FieldStru* stru, const WChar* name, FieldType type, int32_t offset,
                      int32_t nullFlagIndex);
// The InnerID field's descriptor of a new root table.
void InitInnerIDFieldStru(FieldStru* stru);

}  // namespace qor
