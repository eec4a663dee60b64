// The command-log form of a cell (what update commands and record images
// carry for one cell) and the initial state of a new record's cell.
#include <cstring>

#include "field/field.h"
#include "platform/utilon/bytes.h"
#include "table/record.h"
#include "table/scriptstru.h"
#include "table/table.h"

namespace qor {

int CDBField::GetLogSize(CDBRecord* record) {
  if (HasFieldCalculator()) return 0;
  if (IsScriptField()) {
    if (HasCellScript(record)) return 2 * ScriptSize(record) + 4;
    return 4 + InnerGetLogSize(record);
  }
  return InnerGetLogSize(record);
}

int CDBField::SaveDataToLog(CDBRecord* record, signed char* out) {
  if (HasFieldCalculator()) return 0;
  if (!IsScriptField()) return InnerSaveDataToLog(record, out);
  if (HasCellScript(record)) {
    const int n = ScriptSize(record);
    utilon::Store<int32_t>(out, 2 * n);
    // Zeroed first: the text may be shorter than the room its item gives.
    std::memset(out + 4, 0, static_cast<size_t>(2 * n));
    WString text = GetScript(record);
    std::memcpy(out + 4, text.data(), text.size() * sizeof(WChar));
    return 2 * n + 4;
  }
  utilon::Store<int32_t>(out, 0);
  return 4 + InnerSaveDataToLog(record, out + 4);
}

int CDBField::LoadDataFromLog(CDBRecord* record, const signed char* in) {
  if (HasFieldCalculator()) return 0;
  if (!IsScriptField()) return InnerLoadDataFromLog(record, in);
  const int32_t length = utilon::Load<int32_t>(in);
  if (length != 0) {
    // The text may stand at any byte offset; it ends at its terminator or
    // at the logged length, whichever comes first.
    const int units = length > 0 ? length / 2 : 0;
    WString text(static_cast<size_t>(units), u'\0');
    if (units > 0) std::memcpy(text.data(), in + 4, static_cast<size_t>(units) * sizeof(WChar));
    text.resize(WStringView(text.c_str()).size());
    SetLoggedScript(record, text.c_str());
    return (length > 0 ? length : 0) + 4;
  }
  SetLoggedScript(record, u"");
  return 4 + InnerLoadDataFromLog(record, in + 4);
}

// Undo, redo and clones give the cell its script back, also one that no
// longer compiles (it then has no calculator).
void CDBField::SetLoggedScript(CDBRecord* record, const WChar* text) {
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField()) return;
  CCompilerErrorList errors;
  own->AttachScript(record, text, errors, false);
}

// The stored null expression keeps its "[]", which marks the cell's script
// as the null expression. A record not yet added takes it without an edit.
void CDBField::AttachNullExprScript(CDBRecord* record) {
  if (!HasNullExpr() || !FieldOfRecordTable(record)->IsScriptField()) return;
  const WString text = ReadStoredText(table_->DatabaseBlock(), descriptor_->nullExpr);
  CCompilerErrorList errors;
  if (record->IsAlone()) {
    DirectSetScript(record, text.c_str(), errors);
  } else {
    SetScript(record, text.c_str(), errors);
  }
}

void CDBField::InitRecord(CDBRecord* record) {
  InitRecordValue(record);
  if (IsScriptField()) {
    utilon::Store<int32_t>(GetScriptPtr(record), -1);
    MarkRecordChanged(record);
  }
  if (!HasDefaultExpr() && HasNullExpr() && GetNull(record)) AttachNullExprScript(record);
}

}  // namespace qor
