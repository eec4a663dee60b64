// The field-wide calculator script: storing it, compiling it into the
// field's calculator, and running the calculator for one cell.
#include <memory>
#include <string>

#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/scriptexec.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "vorn/scriptvalidator.h"

namespace qor {

namespace {

constexpr const WChar* kNoRelationships = u"当前数据库禁止了关联关系，因此不能编辑脚本";

}  // namespace

WString CDBField::GetCalculatorScript() const {
  return ReadStoredText(table_->DatabaseBlock(), descriptor_->calculatorScript);
}

void CDBField::SetCalculatorScript(const WChar* text, CCompilerErrorList& errors) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr && !db->IsSupportRelShip()) {
    errors.Add(-1, DuplicateWideString(kNoRelationships));
    return;
  }
  if (text == nullptr) text = u"";
  if (isInheritedFromParentTable()) LogFieldRefusal(u"子表不能修改父表对应字段的默认值表达式！\n", 1);
  if (GetCalculatorScript() == text) return;
  // The log is switched off (and so emptied) while the script changes.
  const bool logWasOn = db != nullptr && db->LogEnabled();
  if (logWasOn) db->SetLogEnabled(false);
  if (CCfgParamManager::GetCfgValue(CFG_PRECHECK_SCRIPT_TEXT) != 0 && !IsValidScriptText(text)) {
    LogFieldRefusal(u"请确认对应Script脚本包含非法字符或者注释不完整？", 1);
    if (logWasOn) db->SetLogEnabled(true);
    return;
  }
  DirectSetCalculatorScript(text, errors);
  if (descriptor_->transparentCalculatorScript != 0) {
    descriptor_->transparentCalculatorScript = 0;
    SetDataChanged();
  }
  if (logWasOn) db->SetLogEnabled(true);
}

void CDBField::DirectSetCalculatorScript(const WChar* text, CCompilerErrorList& errors) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  const bool needCompile = db != nullptr && db->NeedCompileAll();
  const bool care = db == nullptr || db->IsCareCompileScriptError();
  if (CalculatorCreateFunc factory = g_Compiler.FindCalculatorCreateFuncs(text)) {
    if (needCompile) {
      SetCalculator(nullptr, false);
    } else if (care) {
      SetCalculator(std::unique_ptr<CDBFieldCalculator>(factory(this, -1)), true);
    }
    return;
  }
  CBlock* block = table_->DatabaseBlock();
  if (!descriptor_->calculatorScript.IsNull()) {
    block->Free(descriptor_->calculatorScript);
    descriptor_->calculatorScript = FileAddress{};
    SetDataChanged();
  }
  if (ScriptTextIsEmpty(text)) {
    SetCalculator(nullptr, !needCompile);
    return;
  }
  descriptor_->calculatorScript = StoreNewText(block, text);
  SetDataChanged();
  if (needCompile) {
    SetCalculator(nullptr, false);
    return;
  }
  if (!care) return;
  std::unique_ptr<CCompilerInfo> unit = CompileScript(text, table_->Database(), table_, this, START_CALC);
  if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
    errors.Add(error->Position(), DuplicateWideString(error->Message().c_str()));
  }
  SetCalculator(TakeScriptCalculator(unit.get(), this, -1), true);
}

void CDBField::SetCalculator(std::unique_ptr<CDBFieldCalculator> calculator, bool calculateNow) {
  // A calculator refused by the registration (it reads a delayed-calculation
  // field) is dropped, and the field keeps none.
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (calculator_ != nullptr && db != nullptr) db->UnregisterCalculator(calculator_.get(), true);
  calculator_.reset();
  if (calculator != nullptr && db != nullptr) db->RegisterCalculator(calculator.get());
  calculator_ = std::move(calculator);
  if (calculator_ == nullptr || !calculateNow) return;
  CFileAddressList list;
  if (table_->InstanceRecordCount() > 0) table_->GetAllInstanceRecords(&list);
  if (db != nullptr && db->Relationship() != nullptr) {
    db->AfterSetCalculator(calculator_.get(), list);
    return;
  }
  for (int i = 0; i < list.GetCount(); ++i) {
    RecordFreeGuard record(table_->CreateRecordMap(list[i]));
    if (record.get() != nullptr) RunRecordCalculator(record.get());
  }
}

CDBFieldCalculator* CDBField::GetRecordCalculator(CDBRecord* record) {
  if (calculator_ != nullptr) return calculator_.get();
  if (record == nullptr || !IsScriptField() || record->Table() != table_) return nullptr;
  CFieldScriptItem* item = CellScriptItem(record);
  return item != nullptr ? item->Calculator() : nullptr;
}

// Without relationship support no engine schedules calculations: the cell's
// calculator runs on the record directly. A calculator reading its own
// field does not start itself again. Outside an edit the write gets an
// atom of its own.
void CDBField::RunRecordCalculator(CDBRecord* record) {
  CDBFieldCalculator* calculator = GetRecordCalculator(record);
  if (calculator == nullptr || runningCalculator_) return;
  CSchemaDatabase* db = table_->SchemaDatabase();
  const bool ownAtom = db != nullptr && db->EditDepth() == 0;
  if (ownAtom && !db->BeginAtom()) return;
  struct Finish {
    CDBField* field;
    CSchemaDatabase* db;
    bool ownAtom;
    ~Finish() {
      field->runningCalculator_ = false;
      if (ownAtom) db->EndAtom();
    }
  } finish{this, db, ownAtom};
  runningCalculator_ = true;
  calculator->Execute(record);
}

}  // namespace qor
