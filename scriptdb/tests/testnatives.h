// Natives the script tests register: a "Field_" call that writes the cell
// it is called on, and the cell setter a calculation's bare expression calls.
#pragma once

#include <cstring>
#include <string>

#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"

namespace vorntest {

// Field_Put(field, record, int): the hidden field and record, then the value.
inline void FieldPut(void* block) {
  qor::CDBField* field;
  qor::CDBRecord* record;
  int32_t value;
  std::memcpy(&field, block, 8);
  std::memcpy(&record, static_cast<char*>(block) + 8, 8);
  std::memcpy(&value, static_cast<char*>(block) + 16, 4);
  if (record != nullptr) field->SetInteger(record, value);
}

inline void ThisFieldRecordSetDouble(void* block) {
  qor::CThisFieldRecord* cell;
  double value;
  std::memcpy(&cell, block, 8);
  std::memcpy(&value, static_cast<char*>(block) + 8, 8);
  cell->SetDouble(value);
}

// The declaration a script puts in front to call Field_Put.
inline const std::u16string kPutDeclaration =
    u"__declspec(dllimport) void Field_Put(void* pField, void* pRecord, int v); ";

inline void RegisterTestNatives() {
  qor::g_Compiler.RegisterFunc(u"Field_Put", reinterpret_cast<void*>(&FieldPut));
  qor::g_Compiler.RegisterFunc(u"ThisFieldRecord_SetDouble", reinterpret_cast<void*>(&ThisFieldRecordSetDouble));
}

}  // namespace vorntest
