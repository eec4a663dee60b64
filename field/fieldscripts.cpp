// The scripts a field carries as a whole: the calculator script (compiled
// into the field's calculator, run for one cell), the resolver script, and
// the default and null expressions with their compiled caches; derived
// tables' fields follow their parent's scripts while transparent.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "compiler/vorncompiler.h"
#include "field/childfields.h"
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
constexpr const WChar* kInheritedExpr = u"子表不能修改父表对应字段的默认值表达式！\n";
// The marker in front of a stored null expression.
constexpr const WChar kNullExprTitle[] = u"[]";
constexpr int kNullExprTitleCount = 2;

// False, with the error entry, when the database edits no scripts.
bool ScriptsEditable(CSchemaDatabase* db, CCompilerErrorList& errors) {
  if (db == nullptr || db->IsSupportRelShip()) return true;
  errors.Add(-1, DuplicateWideString(kNoRelationships));
  return false;
}

int StoredTextSize(CBlock* block, const FileAddress& text) {
  if (text.IsNull()) return 1;
  return block->Size(text) / 2 + 1;
}

void LoadStoredText(CBlock* block, const FileAddress& text, WChar* buffer) {
  buffer[0] = 0;
  if (text.IsNull()) return;
  const int size = block->Size(text);
  const char* data = block->GetData(text);
  if (data == nullptr) return;
  std::memcpy(buffer, data, static_cast<size_t>(size));
  // A damaged item without its terminator still ends in the buffer.
  buffer[size / 2] = 0;
  block->ReleaseData(text, false);
}

// Frees the old item at *slot and stores text in its place.
void ReplaceStoredText(CBlock* block, FileAddress* slot, const WChar* text) {
  if (!slot->IsNull()) block->Free(*slot);
  *slot = StoreNewText(block, text);
}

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
  // The log is switched off (and so emptied) while the script changes, and
  // back on however this ends: the calculation the new script starts can
  // throw (a cycle), and with the log off failed edits would keep their
  // changes.
  struct LogOff {
    CSchemaDatabase* db;
    bool wasOn;
    ~LogOff() {
      if (wasOn) db->SetLogEnabled(true);
    }
  } logOff{db, db != nullptr && db->LogEnabled()};
  if (logOff.wasOn) db->SetLogEnabled(false);
  if (CCfgParamManager::GetCfgValue(CFG_PRECHECK_SCRIPT_TEXT) != 0 && !IsValidScriptText(text)) {
    LogFieldRefusal(u"请确认对应Script脚本包含非法字符或者注释不完整？", 1);
    return;
  }
  RSetCalculatorScript(text, errors);
  if (descriptor_->transparentCalculatorScript != 0) {
    descriptor_->transparentCalculatorScript = 0;
    SetDataChanged();
  }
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

void CDBField::RSetCalculatorScript(const WChar* text, CCompilerErrorList& errors) {
  DirectSetCalculatorScript(text, errors);
  ForEachChildField(this, [&](CDBField* f) {
    if (f->TransparentCalculatorScript()) f->RSetCalculatorScript(text, errors);
  });
}

int CDBField::CalculatorScriptSize() const {
  return StoredTextSize(table_->DatabaseBlock(), descriptor_->calculatorScript);
}

void CDBField::LoadCalculatorScript(WChar* buffer) const {
  LoadStoredText(table_->DatabaseBlock(), descriptor_->calculatorScript, buffer);
}

// ---- the resolver script ------------------------------------------------------------

WString CDBField::GetResolverScript() const {
  return ReadStoredText(table_->DatabaseBlock(), descriptor_->resolverScript);
}

int CDBField::ResolverScriptSize() const {
  return StoredTextSize(table_->DatabaseBlock(), descriptor_->resolverScript);
}

void CDBField::LoadResolverScript(WChar* buffer) const {
  LoadStoredText(table_->DatabaseBlock(), descriptor_->resolverScript, buffer);
}

void CDBField::SetResolverScript(const WChar* text, CCompilerErrorList& errors) {
  if (!ScriptsEditable(table_->SchemaDatabase(), errors)) return;
  RSetResolverScript(text != nullptr ? text : u"", errors);
  descriptor_->transparentCalculatorScript = 0;
  SetDataChanged();
}

void CDBField::RSetResolverScript(const WChar* text, CCompilerErrorList& errors) {
  DirectSetResolverScript(text, errors);
  ForEachChildField(this, [&](CDBField* f) {
    if (f->TransparentCalculatorScript()) f->RSetResolverScript(text, errors);
  });
}

void CDBField::DirectSetResolverScript(const WChar* text, CCompilerErrorList& errors) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  CBlock* block = table_->DatabaseBlock();
  if (ScriptTextIsEmpty(text)) {
    if (!descriptor_->resolverScript.IsNull()) {
      block->Free(descriptor_->resolverScript);
      descriptor_->resolverScript = FileAddress{};
      SetDataChanged();
    }
    SetResolver(nullptr);
    return;
  }
  ReplaceStoredText(block, &descriptor_->resolverScript, text);
  SetDataChanged();
  if (db != nullptr && db->NeedCompileAll()) {
    SetResolver(nullptr);
    return;
  }
  if (db != nullptr && !db->IsCareCompileScriptError()) return;
  std::unique_ptr<CCompilerInfo> unit = CompileScript(text, table_->Database(), table_, this, START_RESOLVER);
  if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
    errors.Add(error->Position(), DuplicateWideString(error->Message().c_str()));
  }
  SetResolver(TakeScriptExecutor(unit.get()));
}

void CDBField::SetResolver(std::unique_ptr<CDBExecutor> resolver) { resolver_ = std::move(resolver); }

void CDBField::SetTransparentCalculatorScript(bool on) {
  if (TransparentCalculatorScript() == on) return;
  descriptor_->transparentCalculatorScript = on ? 1 : 0;
  SetDataChanged();
  if (!on || !isInheritedFromParentTable()) return;
  // The parent's scripts come back; what their compiles report is dropped.
  CDBField* parent = table_->ParentTable()->GetField(index_);
  const WString calculator = parent->GetCalculatorScript();
  CCompilerErrorList dropped;
  RSetCalculatorScript(calculator.c_str(), dropped);
  const WString resolver = parent->GetResolverScript();
  CCompilerErrorList droppedToo;
  RSetResolverScript(resolver.c_str(), droppedToo);
}

// ---- default and null expressions -------------------------------------------------------

bool CDBField::GetDefaultExpr(WString& out) const {
  out.clear();
  if (descriptor_->defaultExpr.IsNull()) return false;
  out = ReadStoredText(table_->DatabaseBlock(), descriptor_->defaultExpr);
  return true;
}

bool CDBField::InnerGetNullExpr(WString& out) const {
  out.clear();
  if (descriptor_->nullExpr.IsNull()) return false;
  out = ReadStoredText(table_->DatabaseBlock(), descriptor_->nullExpr);
  return true;
}

bool CDBField::GetNullExpr(WString& out) const {
  if (!InnerGetNullExpr(out)) return false;
  out.erase(0, std::min<size_t>(out.size(), kNullExprTitleCount));
  return true;
}

void CDBField::SetDefaultExpr(const WChar* text, CCompilerErrorList& errors) {
  SetExpression(false, text, errors);
}

void CDBField::SetNullExpr(const WChar* text, CCompilerErrorList& errors) { SetExpression(true, text, errors); }

FileAddress& CDBField::ExprAddress(bool nullExpr) {
  return nullExpr ? descriptor_->nullExpr : descriptor_->defaultExpr;
}

int32_t& CDBField::ExprInherited(bool nullExpr) {
  return nullExpr ? descriptor_->nullExprInherited : descriptor_->defaultExprInherited;
}

void CDBField::SetExpression(bool nullExpr, const WChar* text, CCompilerErrorList& errors) {
  if (text == nullptr) return;
  errors.Clear();
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (!ScriptsEditable(db, errors)) return;
  if (isInheritedFromParentTable()) LogFieldRefusal(kInheritedExpr, 1);
  CBlock* block = table_->DatabaseBlock();
  CompiledScriptCache& cache = nullExpr ? nullExprCache_ : defaultExprCache_;
  if (ScriptTextIsEmpty(text)) {
    if (ExprAddress(nullExpr).IsNull()) return;
    if (ExprInherited(nullExpr) == 0) block->Free(ExprAddress(nullExpr));
    ExprAddress(nullExpr) = FileAddress{};
    ExprInherited(nullExpr) = 0;
    SetDataChanged();
    cache.Clear();
    if (nullExpr) SetNullExprToRecords();
    RSetChildExpr(nullExpr, FileAddress{}, nullptr);
    return;
  }
  std::unique_ptr<CCompilerInfo> unit = CompileScript(text, table_->Database(), table_, this, START_CALC);
  if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
    if (db == nullptr || db->IsCareCompileScriptError()) {
      errors.Add(error->Position(), DuplicateWideString(error->Message().c_str()));
    }
  }
  // A refusal (a key, the row number) is logged by the switch; the
  // expression is kept all the same.
  SetScriptField(true);
  if (ExprInherited(nullExpr) == 0 && !ExprAddress(nullExpr).IsNull()) block->Free(ExprAddress(nullExpr));
  const WString stored = nullExpr ? WString(kNullExprTitle) + text : WString(text);
  ExprAddress(nullExpr) = StoreNewText(block, stored.c_str());
  ExprInherited(nullExpr) = 0;
  SetDataChanged();
  RSetChildExpr(nullExpr, ExprAddress(nullExpr), unit.get());
  cache.Set(stored.c_str(), this, unit.release(), true);
  if (nullExpr) SetNullExprToRecords();
}

// The inheriting fields share the text and the unit, which this field's
// cache owns; they follow every change here, so none keeps it past that.
void CDBField::RSetChildExpr(bool nullExpr, const FileAddress& address, CCompilerInfo* unit) {
  ForEachChildField(this, [&](CDBField* f) {
    if (f->ExprInherited(nullExpr) != 1) return;
    f->ExprAddress(nullExpr) = address;
    f->SetDataChanged();
    CompiledScriptCache& cache = nullExpr ? f->nullExprCache_ : f->defaultExprCache_;
    if (address.IsNull()) {
      cache.Clear();
    } else {
      const WString copy = ReadStoredText(table_->DatabaseBlock(), address);
      cache.Set(copy.c_str(), f, unit, false);
    }
    if (nullExpr) f->SetNullExprToRecords();
    f->RSetChildExpr(nullExpr, address, unit);
  });
}

void CDBField::SetNullExprToRecords() {
  // A field-wide calculator owns every cell; setting one null would only
  // log a refusal per record.
  if (!IsScriptField() || HasFieldCalculator()) return;
  CFileAddressList list;
  if (table_->InstanceRecordCount() > 0) table_->GetAllInstanceRecords(&list);
  const int64_t nullExprID = NullExprScriptID();
  for (int i = 0; i < list.GetCount(); ++i) {
    RecordFreeGuard record(table_->CreateRecordMap(list[i]));
    if (record.get() == nullptr) continue;
    const bool holds = nullExprID == -1 ? GetNull(record.get()) : GetScriptID(record.get()) == nullExprID;
    if (holds) SetNull(record.get());
  }
}

// A new record's cell gets the default expression's value: computed here
// once when the expression reads no other cell and the cell has a fixed
// size; otherwise the expression becomes the cell's script, calculated when
// the record is added and again whenever what it reads changes. The
// script's compile errors are dropped. Without relationship support nothing
// was compiled and no cell takes a script.
void CDBField::ApplyDefaultExpr(CDBRecord* record) {
  CDBFieldCalculator_Script* calculator = defaultExprCache_.Calculator();
  if (calculator != nullptr && calculator->IsConst() && !IsVarLenField()) {
    calculator->Execute(record);
    return;
  }
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr && !db->IsSupportRelShip()) return;
  WString text;
  if (!GetDefaultExpr(text)) return;
  CCompilerErrorList errors;
  SetScript(record, text.c_str(), errors);
}

void CDBField::UnfileCalculators() {
  if (calculator_ != nullptr) {
    if (CSchemaDatabase* db = calculator_->Registration()) db->UnregisterCalculator(calculator_.get(), true);
  }
  if (scriptSet_ != nullptr) scriptSet_->ForEachItem([](CFieldScriptItem* item) { item->UnfileCalculator(); });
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
