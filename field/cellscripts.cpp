// A cell's own script: the text hash, attaching and removing scripts
// through the field's script set, the undoable SetScript, the out-of-date
// marks of delayed calculation and the life of a script with its record.
#include "field/cellscripts.h"

#include <memory>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/tokens.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/scriptexec.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "vorn/scriptvalidator.h"

namespace qor {

// Adds up each character's code times its position counted from 1, so order matters: "ab" gives 97
// + 2 * 98 = 293 and "ba" gives 292. Different texts can still meet, as "ca" also gives 293, so a
// lookup has to compare the text as well. Null and empty text both give 0.
int64_t CalcScriptHash(const WChar* text) {
  if (text == nullptr) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; text[i] != 0; ++i) {
    // The product is kept to 32 bits in unsigned arithmetic, where wrapping is defined.
    const uint32_t product = (i + 1u) * static_cast<uint32_t>(static_cast<uint16_t>(text[i]));
    // The 32-bit product is widened with its sign, so one of 0x80000000 or more lowers the sum.
    // Items store this hash, so a plain unsigned sum would no longer match them for such texts.
    sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
  }
  // Clearing the top bit keeps the result from being negative.
  return static_cast<int64_t>(sum & 0x7FFFFFFFFFFFFFFFull);
}

namespace {

constexpr const WChar* kUndoCaption = u"撤销 修改记录";
constexpr const WChar* kRedoCaption = u"重复 修改记录";

// The slot holds -1 for no script, an id of 0 or more for a script that is up to date, and a value
// below -1 for the same script marked out of date.
int32_t LoadSlot(const char* slot) { return utilon::Load<int32_t>(slot); }

}  // namespace

// ---- the script set -----------------------------------------------------------------

CFieldScriptSet* CDBField::ScriptSet() {
  if (!IsScriptField()) return nullptr;
  // Built at first use and without compiling; InitScriptSet is the way to get a set with compiled
  // items.
  if (scriptSet_ == nullptr) scriptSet_ = std::make_unique<CFieldScriptSet>(this, false);
  return scriptSet_.get();
}

// The old items' calculators take their counts back and the new ones are
// filed. A calculator the database refuses is dropped, the others are still
// filed, and the refusal passes on.
void CDBField::InitScriptSet(bool compile) {
  // Must come before the reset, which destroys the items whose calculators are still filed.
  if (scriptSet_ != nullptr) scriptSet_->ForEachItem([](CFieldScriptItem* item) { item->UnfileCalculator(); });
  scriptSet_.reset();
  if (!IsScriptField()) return;
  scriptSet_ = std::make_unique<CFieldScriptSet>(this, compile);
  CSchemaDatabase* db = table_->SchemaDatabase();
  const char16_t* refused = nullptr;
  scriptSet_->ForEachItem([&](CFieldScriptItem* item) {
    try {
      // A refusal is caught per item so that the walk goes on. If several are refused, the last
      // text is the one thrown at the end.
      item->FileCalculator(db);
    } catch (const char16_t* text) {
      item->DropCalculator();
      refused = text;
    }
  });
  if (refused != nullptr) throw refused;
}

CFieldScriptItem* CDBField::CellScriptItem(CDBRecord* record) {
  if (record == nullptr) return nullptr;
  CDBField* own = FieldOfRecordTable(record);
  if (own != this) return own->CellScriptItem(record);
  if (!IsScriptField() || IsCalculateField()) return nullptr;
  // The mark is taken off first, so an out-of-date cell still finds its item.
  const int32_t id = CalcCleanScriptID(LoadSlot(GetScriptPtr(record)));
  if (id == -1) return nullptr;
  CFieldScriptSet* set = ScriptSet();
  return set != nullptr ? set->Find(id) : nullptr;
}

FileAddress CDBField::CellScriptText(CDBRecord* record) {
  CFieldScriptItem* item = CellScriptItem(record);
  return item != nullptr ? item->TextAddress() : kNullFileAddress;
}

int64_t CDBField::NullExprScriptID() const {
  // Does not build the set, so the answer is -1 until something else has done so.
  return scriptSet_ != nullptr ? scriptSet_->NullExprScriptID() : -1;
}

// ---- out-of-date marks ----------------------------------------------------------------

bool CDBField::IsDirty(CDBRecord* record) {
  if (record == nullptr) return false;
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->IsCalculateField()) return false;
  return LoadSlot(own->GetScriptPtr(record)) < -1;
}

void CDBField::SetDirty(CDBRecord* record) {
  if (record == nullptr) return;
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->IsCalculateField()) return;
  char* slot = own->GetScriptPtr(record);
  const int32_t id = LoadSlot(slot);
  // A slot of -1 has nothing to mark, and one below -1 is marked already; marking it twice would
  // spoil the id.
  if (id >= 0) {
    utilon::Store<int32_t>(slot, CalcDirtyScriptID(id));
    MarkRecordChanged(record);
  }
  CSchemaDatabase* db = table_->SchemaDatabase();
  // The update calls below go out even when the slot did not change, but not for a record that is
  // still alone.
  if (db == nullptr || record->IsAlone()) return;
  db->BeforeUpdateRecord(own->Table(), own, record, false);
  db->AfterUpdateRecord(own->Table(), own, record);
}

void CDBField::CleanScriptID(CDBRecord* record) {
  if (record == nullptr) return;
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->IsCalculateField()) return;
  char* slot = own->GetScriptPtr(record);
  const int32_t id = LoadSlot(slot);
  // Only a marked slot is rewritten, so a cell without a script or with a current one does not
  // count as changed.
  if (id >= -1) return;
  utilon::Store<int32_t>(slot, CalcCleanScriptID(id));
  MarkRecordChanged(record);
}

// ---- attaching and removing ---------------------------------------------------------------

void CDBField::DirectSetScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  // Without a schema database there is no setting to ask, and compile errors are then reported.
  AttachScript(record, text, errors, db == nullptr || db->IsCareCompileScriptError());
}

// Cells with the same text share one counted item. The method finds or creates the item, takes one
// count from the old one, stores the new id, adds a count and has the cell calculated if it can
// be. The steps that can refuse the script come before the slot is touched.
void CDBField::AttachScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors,
                            bool careErrors) {
  if (record == nullptr) return;
  CDBField* own = FieldOfRecordTable(record);
  if (own != this) {
    own->AttachScript(record, text, errors, careErrors);
    return;
  }
  CFieldScriptSet* set = ScriptSet();
  if (set == nullptr || IsCalculateField()) return;
  if (text == nullptr) text = u"";
  CSchemaDatabase* db = table_->SchemaDatabase();
  CBlock* block = table_->DatabaseBlock();
  const int64_t hash = CFieldScriptSet::CalcScriptHash(text);
  // The field's null expression keeps its "[]" in the cell's text.
  const bool nullExpression = CFieldScriptSet::IsNullExpr(text) && HasNullExpr() &&
                              ReadStoredText(block, descriptor_->nullExpr) == text;
  char* slot = GetScriptPtr(record);
  const int32_t current = CalcCleanScriptID(LoadSlot(slot));
  CFieldScriptItem* found = set->Find(hash, text);
  // The cell already has this script, so no count moves; an out-of-date mark stays as it is.
  if (found != nullptr && found->ID() == current) return;
  // Only the part after the marker is compiled, while the hash and the stored text cover the
  // whole.
  const WChar* body = nullExpression ? text + CFieldScriptSet::NullExprTitleCount() : text;
  const bool empty = ScriptTextIsEmpty(body);

  if (found == nullptr && !empty) {
    // The calculator is created with its id, so the id has to be drawn before compiling.
    const int64_t calculatorID = set->AllocID();
    std::unique_ptr<CCompilerInfo> unit = CompileScript(body, table_->Database(), table_, this, START_CALC);
    std::unique_ptr<CDBFieldCalculator> calculator = TakeScriptCalculator(unit.get(), this, calculatorID);
    // The message belongs to the unit, so it is copied before the unit is released. The calculator
    // has already been taken out of it.
    if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
      if (careErrors) errors.Add(error->Position(), DuplicateWideString(error->Message().c_str()));
    }
    unit.reset();
    // Entries the caller left in the list stop the attach as well, which is why SetScript clears
    // it first. With careErrors off, a text that does not compile goes on and is stored without a
    // calculator.
    if (errors.Count() > 0) return;
    // Filed before anything is stored, so that a refusal (a delayed-calculation
    // input) leaves the cell as it was.
    if (calculator != nullptr && db != nullptr) db->RegisterCalculator(calculator.get());
    const FileAddress at = block->Alloc(sizeof(FieldScriptItemStru));
    char* data = at.IsNull() ? nullptr : block->GetData(at);
    const FileAddress textAt = data != nullptr ? StoreNewText(block, text) : kNullFileAddress;
    // A null address covers all three failures: no item, no data, no text. The steps taken so far
    // are then undone one by one.
    if (textAt.IsNull()) {
      // The file refused the item: the cell stays as it was and the edit fails.
      if (calculator != nullptr && db != nullptr) db->UnregisterCalculator(calculator.get(), true);
      if (data != nullptr) block->ReleaseData(at, false);
      if (!at.IsNull()) block->Free(at);
      if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"脚本写入失败"));
      return;
    }
    auto* stru = reinterpret_cast<FieldScriptItemStru*>(data);
    // With a calculator the item must carry the same id; a text without one draws a fresh id.
    stru->scriptID = calculator != nullptr ? calculatorID : set->AllocID();
    stru->hash = hash;
    // The cell's own count is added further down, in the same step as for an item found ready.
    stru->refCount = 0;
    stru->text = textAt;
    stru->spare = kNullFileAddress;
    stru->next = kNullFileAddress;
    block->SetDataChanged(at);
    found = set->Add(block, at, stru, std::move(calculator), nullExpression);
  } else if (found != nullptr) {
    found->FileCalculator(db);
  }

  // The old script lets the cell go; its item goes with its last cell.
  if (current != -1) {
    // This can't be the item just found, since an equal id has returned above, so deleting it
    // leaves found valid.
    if (CFieldScriptItem* old = set->Find(current)) {
      old->AddRefCount(-1);
      if (old->RefCount() <= 0) set->Delete(old);
    }
  }
  // Only an empty text gets here without an item, so this is how a script is removed.
  if (found == nullptr) {
    utilon::Store<int32_t>(slot, -1);
    MarkRecordChanged(record);
    return;
  }
  // The plain id is stored, so the new script starts without an out-of-date mark.
  utilon::Store<int32_t>(slot, static_cast<int32_t>(found->ID()));
  MarkRecordChanged(record);
  found->AddRefCount(1);
  // A record still alone is left to CalculateAddedCell, and a script without a calculator has
  // nothing to run.
  if (record->IsAlone() || found->Calculator() == nullptr) return;
  // While a full compile is due, no single cell is calculated.
  if (db != nullptr && db->NeedCompileAll()) return;
  CalculateCell(record);
}

// A null text is refused, but an empty one goes through and removes the script.
bool CDBField::SetScript(CDBRecord* record, const WChar* text, CCompilerErrorList& errors) {
  if (text == nullptr || !CanSetValue(record) || !IsScriptField()) return false;
  errors.Clear();
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr || !db->IsSupportRelShip()) {
    errors.Add(-1, DuplicateWideString(u"当前数据库禁止了关联关系，因此不能编辑脚本"));
    ReportCellError(record, u"该单元格设置脚本失败，因为数据库禁止了关联关系！\n");
    return false;
  }
  if (CCfgParamManager::GetCfgValue(CFG_PRECHECK_SCRIPT_TEXT) != 0 && !IsValidScriptText(text)) {
    LogFieldRefusal(u"请确认对应Script脚本包含非法字符或者注释不完整？", 1);
    return false;
  }
  return RunScriptEdit(record, text, true, errors, u"该单元格设置脚本后解算失败！\n");
}

bool CDBField::ClearScript(CDBRecord* record, CCompilerErrorList& errors) {
  // RunScriptEdit uses the schema database without testing it, so a table that has none is served
  // here.
  if (table_->SchemaDatabase() == nullptr) {
    DirectSetScript(record, u"", errors);
    return true;
  }
  return RunScriptEdit(record, u"", false, errors, u"该单元格清除脚本失败！\n");
}

// One edit holding the cell's update command around the attach.
bool CDBField::RunScriptEdit(CDBRecord* record, const WChar* text, bool relationHook,
                             CCompilerErrorList& errors, const WChar* failure) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  CDBField* own = FieldOfRecordTable(record);
  db->BeginEdit();
  CUpdateRecordCommand* command = nullptr;
  try {
    // Reads while the script changes start no calculation.
    CalculationPause pause(db);
    // Only a change to an added record is logged; otherwise command stays null and is passed on as
    // such.
    if (!record->IsAlone() && db->LogEnabled() &&
        !db->IsPausedCmdLog(kUpdateRecordCommandType, record, this)) {
      command = BeforeUpdate(record, true);
    }
    if (relationHook) own->RUpdateRel_BeforeUpdateRecord(record);
    own->DirectSetScript(record, text, errors);
    CUpdateRecordCommand* logged = command;
    // Cleared before AfterUpdate takes the command, so that a throw from there does not pass the
    // same command to ErrorUpdate too.
    command = nullptr;
    AfterUpdate(logged, record);
  } catch (...) {
    ErrorUpdate(command);
    db->EndEdit(kUndoCaption, kRedoCaption);
    throw;
  }
  if (db->EndEdit(kUndoCaption, kRedoCaption)) return true;
  ReportCellError(record, failure);
  return false;
}

void CDBField::BeforeSetValue(CDBRecord* record) {
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->HasFieldCalculator()) return;
  // Any other value, an out-of-date mark included, means a script that would compete with the new
  // value.
  if (LoadSlot(own->GetScriptPtr(record)) == -1) return;
  CCompilerErrorList errors;
  ClearScript(record, errors);
}

// ---- the script's life with its record ----------------------------------------------------

void CDBField::ReleaseCellScript(CDBRecord* record) {
  if (record == nullptr) return;
  CDBField* own = FieldOfRecordTable(record);
  if (own != this) {
    own->ReleaseCellScript(record);
    return;
  }
  CFieldScriptItem* item = CellScriptItem(record);
  if (item == nullptr) return;
  // Only the count changes; the slot keeps its id. A second call for the same record would
  // therefore take away a count that belongs to another cell.
  item->AddRefCount(-1);
  if (item->RefCount() <= 0) scriptSet_->Delete(item);
}

void CDBField::CalculateAddedCell(CDBRecord* record, bool nullUncalculable) {
  if (!IsScriptField() || IsCalculateField()) return;
  if (LoadSlot(GetScriptPtr(record)) == -1) return;
  CFieldScriptItem* item = CellScriptItem(record);
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (item == nullptr || item->Calculator() == nullptr || (db != nullptr && db->NeedCompileAll())) {
    // The caller chooses whether a cell that can't be calculated now becomes null or keeps what it
    // holds.
    if (nullUncalculable) InnerSetNull(record);
    return;
  }
  CalculateCell(record);
}

// The engine takes the cell; without one it is calculated here.
void CDBField::CalculateCell(CDBRecord* record) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  // No engine means the calculator runs at once, within this call.
  if (db == nullptr || db->Relationship() == nullptr) {
    RunRecordCalculator(record);
    return;
  }
  // The engine is given the record's address and the table and field indexes, not the record
  // pointer.
  db->AddCellScriptVertex(record->Addr(), table_->Index(), index_);
}

}  // namespace qor
