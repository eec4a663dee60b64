// Compiler include units: named script texts stored in the database and
// compiled on their own, whose declarations the database's other scripts
// may use. Every database holds the built-in unit "vornsys" (its text is a
// resource of the library, its version kept in the root structure).
//
// A unit's descriptor stays mapped from the main block for the unit's whole
// life; its text lies in an item of its own. The database keeps the units
// in a singly linked list in the order of the stored chain; a unit added
// later goes first in both.
//
// Thread use: units are schema data, changed and compiled on the database's
// own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CCompilerInfo;

// Stored descriptor of a unit (272 bytes, in the main block).
struct CompilerIncludeStru {
  char16_t name[128];  // at most 127 characters and a 0
  FileAddress code;    // the text: UTF-16 with a terminating 0; page -1 none
  FileAddress next;    // next descriptor; page -1 ends the chain
};
static_assert(sizeof(CompilerIncludeStru) == 272, "CompilerIncludeStru is stored: 272 bytes");
static_assert(offsetof(CompilerIncludeStru, code) == 256);
static_assert(offsetof(CompilerIncludeStru, next) == 264);

// The older descriptor (144 bytes): name of 64 units, code at 128, next at
// 136. Files holding it lose those units when they open.
inline constexpr int kOldIncludeStruSize = 144;
inline constexpr int kOldIncludeCodeOffset = 128;
inline constexpr int kOldIncludeNextOffset = 136;

inline constexpr int kIncludeNameChars = 127;
// Name and version of the built-in unit; its text is resource "WI" 103.
inline constexpr const char16_t* kSysIncludeName = u"vornsys";
inline constexpr int32_t kSysIncludeVersion = 8;
inline constexpr const char16_t* kSysIncludeResourceType = u"WI";
inline constexpr int kSysIncludeResourceId = 103;

class VORN_API CCompilerInclude {
 public:
  // Over a mapped descriptor, which the unit releases when it goes.
  CCompilerInclude(CompilerIncludeStru* stru, CBlock* block, const FileAddress& address);
  ~CCompilerInclude();
  // A copy would release the mapping and delete the unit twice.
  CCompilerInclude(const CCompilerInclude&) = delete;
  CCompilerInclude& operator=(const CCompilerInclude&) = delete;

  // The name, cut at 127 characters however the descriptor ends.
  const char16_t* Name() const { return name_.c_str(); }
  CompilerIncludeStru* Stru() const { return stru_; }
  const FileAddress& Addr() const { return address_; }

  // The compiled unit (owned), null before a compile and after a failed one.
  CCompilerInfo* GetCompilerInfo() const { return info_; }
  // Deletes the unit held before; info may be null.
  void SetCompilerInfo(CCompilerInfo* info);
  // 0 not compiled, 2 being compiled, 1 compiled (with or without success).
  int32_t State() const { return state_; }
  void SetState(int32_t state) { state_ = state; }

  // The text (NUL-terminated; empty when there is none or the item cannot
  // be read); every MapCode is matched by an UnmapCode.
  const char16_t* MapCode();
  void UnmapCode();
  // A new text in the unit's item (reallocated to characters x 2 + 2 bytes);
  // false, and the stored text as before, when the block refuses.
  bool SetCode(const char16_t* code);
  // The new name, cut at 127 characters; the descriptor is marked changed.
  void SetName(const char16_t* name);
  void SetChanged();

  CCompilerInclude* Next() const { return next_; }
  void SetNext(CCompilerInclude* next) { next_ = next; }

 private:
  CompilerIncludeStru* stru_;
  FileAddress address_;
  CBlock* block_;
  CCompilerInfo* info_ = nullptr;
  int32_t state_ = 0;
  CCompilerInclude* next_ = nullptr;
  std::u16string name_;
  // Maps of the text item still open, and a terminated copy of a text whose
  // item holds no terminator.
  int maps_ = 0;
  int emptyMaps_ = 0;  // maps that found no item and answered an empty text
  FileAddress mapped_ = kNullFileAddress;
  std::u16string boundedCode_;
};

}  // namespace qor
