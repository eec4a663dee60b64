// What the per-cell script tests share: the cell setter a calculation's
// bare expression calls, and the include unit declaring it.
#pragma once

#include <cstring>

#include "scriptdb/thisfieldrecord.h"

namespace cellscripttest {

inline void SetDouble(void* block) {
  qor::CThisFieldRecord* cell;
  double value;
  std::memcpy(&cell, block, 8);
  std::memcpy(&value, static_cast<char*>(block) + 8, 8);
  cell->SetDouble(value);
}

inline constexpr const char16_t* kSetterUnit =
    u"__declspec(dllimport) void ThisFieldRecord_SetDouble(void* pThisFieldRecord, double dValue);";

}  // namespace cellscripttest
