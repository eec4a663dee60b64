// The read side of a field: access checks, the read guard with the pending
// calculation of a cell, the typed getters, the cell's own script text and
// the two foreign-key lookups.
#include <cstring>
#include <vector>

#include "field/field.h"
#include "field/cellscripts.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

// Asked at every cell read: the process-wide items are looked up once.
bool StrictTableIDs() {
  // Only the pointer is kept. The value is read on every call, and anything but 1 leaves the table
  // checks off.
  static const CCfgParamSet* const items = CCfgParamManager::GetInstance();
  return items->GetCfgValue(CFG_STRICT_TABLE_ID) == 1;
}

// The table a record's table ID names, or null when none is known.
CDBTable* TableOfID(CDBTable* fieldTable, CDBRecord* record, int32_t id) {
  // Tried first because it needs neither a database nor a sort tree.
  if (record->Table() != nullptr && record->Table()->ID() == id) return record->Table();
  CSchemaDatabase* db = fieldTable->SchemaDatabase();
  CTableSortTree* tree = fieldTable->Storage().sortTree;
  if (db == nullptr || tree == nullptr || !tree->IsValidID(id)) return nullptr;
  const int index = tree->index(id);
  if (index < 0 || index >= db->TableCount()) return nullptr;
  return db->GetTable(index);
}

}  // namespace

// ---- access checks --------------------------------------------------------

bool CDBField::Match(CDBRecord* record) {
  // Accepts a record of the field's own table, or one whose table is related to it by inheritance.
  // One direction of inheritance is enough by itself; the other also needs the record's table to
  // have a field at this index. A record without data never matches.
  if (record == nullptr || record->Data() == nullptr) return false;
  const int32_t recordID = record->GetTableID();
  const int32_t fieldTableID = table_->ID();
  if (recordID == fieldTableID) return true;
  CTableSortTree* tree = table_->Storage().sortTree;
  if (tree == nullptr || !tree->IsValidID(recordID) || !tree->IsValidID(fieldTableID)) return false;
  if (tree->inherit(fieldTableID, recordID)) return true;
  if (!tree->inherit(recordID, fieldTableID)) return false;
  CDBTable* own = TableOfID(table_, record, recordID);
  // Index 4 needs a table of at least 5 fields, as 4 <= 5 - 1.
  return own != nullptr && index_ <= own->FieldCount() - 1;
}

bool CDBField::CanGetValue(CDBRecord* record) {
  if (record == nullptr) return false;
  // A null record gives false, which the getters turn into a thrown narrow string, while a
  // mismatch throws a wide string here. A handler for one type does not catch the other.
  if (StrictTableIDs() && !Match(record)) throw u"字段访问越界，取值失败\n";
  return true;
}

bool CDBField::CanSetValue(CDBRecord* record) {
  if (record == nullptr) return false;
  // The first field and calculated fields are refused with a report and false; only a table
  // mismatch throws.
  if (index_ == 0) {
    ReportCellError(record, u"innerID不允许外部设值\n");
    return false;
  }
  if (HasFieldCalculator()) {
    ReportCellError(record, u"该单元格有计算脚本，设值失败\n");
    return false;
  }
  if (StrictTableIDs() && !Match(record)) throw u"字段访问越界，设值失败\n";
  return true;
}

// ---- pending calculation ----------------------------------------------------

// Until calculators are built, a stored calculator text stands for the
// field-wide calculator.
bool CDBField::HasFieldCalculator() const { return IsCalculateField() || calculator_ != nullptr; }

bool CDBField::SkipsReadCalculation() const {
  CSchemaDatabase* db = table_->SchemaDatabase();
  // When this is true the getters return the stored value as it is, pending or not. Without a
  // database nothing is skipped.
  return db != nullptr && db->MultiThreadReadMode() == 3;
}

bool CDBField::NeedsCalculationOnRead(CDBRecord* record) {
  // A database without relationship support has no engine to track what
  // changed: a field-wide calculator computes the cell at every read.
  if (calculator_ != nullptr) {
    CSchemaDatabase* db = table_->SchemaDatabase();
    if (db == nullptr || db->Relationship() == nullptr) return true;
  }
  if (!IsDelayCalc()) return dynamicCount_ > 0;
  if (!IsScriptField() || IsCalculateField()) return false;
  // The raw slot is tested, not the cleaned ID from GetScriptID, because a value below -1 marks
  // the cell as pending: -1 and 7 need no run, -5 does.
  return utilon::Load<int32_t>(GetScriptPtr(record)) < -1;
}

// Brings the cell up to date before a direct read, either by running its calculator here or by
// letting the engine work off what is pending. A calculator that reads its own field gets the
// stored value, as RunRecordCalculator returns at once while it is running.
void CDBField::CalculateBeforeGet(CDBRecord* record) {
  if (!CanGetValue(record)) throw "GetValue Failed";
  if (SkipsReadCalculation()) return;
  // The record's own field is asked because GetRecordCalculator finds a cell's script only when
  // the record belongs to that field's table.
  CDBField* own = FieldOfRecordTable(record);
  if (own->NeedsCalculationOnRead(record)) {
    own->RunRecordCalculator(record);
    return;
  }
  // Inside an edit the engine calculates what is pending before a
  // calculated cell is read.
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr && db->Relationship() != nullptr && db->EditDepth() > 0 &&
      own->GetRecordCalculator(record) != nullptr) {
    db->CalculateBeforeRead();
  }
}

// ---- null tests and typed getters -----------------------------------------------

bool CDBField::GetNull(CDBRecord* record) {
  if (!CanGetValue(record)) throw "GetValue Failed";
  if (!SkipsReadCalculation()) {
    CDBField* own = FieldOfRecordTable(record);
    // Narrower than CalculateBeforeGet: only a delayed field is calculated, and the engine is not
    // asked, so other cells are tested as stored.
    if (own->IsDelayCalc() && own->NeedsCalculationOnRead(record)) own->RunRecordCalculator(record);
  }
  return DirectGetNull(record);
}

// A cell with its own script is judged by that script and not by its value: it is null only when
// the script is the field's null expression. Other cells, and a null record, go to GetNull, which
// throws for the latter.
bool CDBField::IsDataNull(CDBRecord* record) {
  if (record != nullptr) {
    CDBField* own = FieldOfRecordTable(record);
    if (own->IsScriptField() && !own->IsCalculateField() && own->HasCellScript(record)) {
      return own->GetScriptID(record) == own->NullExprScriptID();
    }
  }
  return GetNull(record);
}

// The typed getters share this shape. The calculation has to come first, or the direct read would
// return the value from before it.
int32_t CDBField::GetInteger(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetInteger(record);
}

int64_t CDBField::GetInt64(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetInt64(record);
}

double CDBField::GetDouble(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetDouble(record);
}

bool CDBField::GetBool(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetBool(record);
}

CString* CDBField::CreateStringMap(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectCreateStringMap(record);
}

CBox3<double> CDBField::GetBox(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetBox(record);
}

CVec2<double> CDBField::GetVector2d(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetVector2d(record);
}

CVec3<double> CDBField::GetVector3d(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetVector3d(record);
}

FileAddress CDBField::GetFileAddress(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetFileAddress(record);
}

CStream* CDBField::CreateStreamMap(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectCreateStreamMap(record);
}

CCoord3<double> CDBField::GetCoord3(CDBRecord* record) {
  CalculateBeforeGet(record);
  return DirectGetCoord3(record);
}

// Covers the whole field, so there is no record to check; pending calculations are worked off only
// inside an edit.
CBox3<double> CDBField::TotalBox() {
  CSchemaDatabase* db = table_->SchemaDatabase();
  // Calculate itself declines while the engine is calculating.
  if (db != nullptr && db->Relationship() != nullptr && db->EditDepth() > 0) db->Calculate();
  return DirectTotalBox();
}

// ---- the cell's own script ---------------------------------------------------

int CDBField::GetScriptID(CDBRecord* record) {
  if (record == nullptr) return -1;
  CDBField* own = FieldOfRecordTable(record);
  if (!own->IsScriptField() || own->IsCalculateField()) {
    own->ReportCellError(record, u"非脚本字段获取脚本ID失败");
    return -1;
  }
  // The raw slot may carry the pending state, so callers get the cleaned ID and can compare it
  // with NullExprScriptID.
  return CalcCleanScriptID(utilon::Load<int32_t>(own->GetScriptPtr(record)));
}

// Counts characters including the terminator, as LoadScript needs them: 10 stored bytes give 10 /
// 2 + 1 = 6. A cell without script text gives 1.
int CDBField::ScriptSize(CDBRecord* record) {
  CDBField* own = record != nullptr ? FieldOfRecordTable(record) : this;
  const FileAddress text = own->CellScriptText(record);
  if (text.page == -1) return 1;
  const int bytes = table_->DatabaseBlock()->Size(text);
  return (bytes > 0 ? bytes : 0) / 2 + 1;
}

// The buffer must hold ScriptSize characters. It is emptied first, so the early returns leave an
// empty string.
void CDBField::LoadScript(CDBRecord* record, WChar* buffer) {
  if (buffer == nullptr) return;
  buffer[0] = 0;
  CDBField* own = record != nullptr ? FieldOfRecordTable(record) : this;
  const FileAddress text = own->CellScriptText(record);
  if (text.page == -1) return;
  CBlock* block = table_->DatabaseBlock();
  const int size = ScriptSize(record);
  const int bytes = block->Size(text);
  const char* stored = block->GetData(text);
  if (stored == nullptr) return;
  // Copies whole characters only: of 11 bytes 10 are copied, and with a size of 6 the terminator
  // lands at index 5, right behind them.
  if (bytes > 0) std::memcpy(buffer, stored, static_cast<size_t>(bytes) & ~size_t{1});
  block->ReleaseData(text, false);
  // The stored item may be longer than its text; the buffer always ends.
  buffer[size - 1] = 0;
}

WString CDBField::GetScript(CDBRecord* record) {
  // ScriptSize is at least 1, so LoadScript can always write its first terminator.
  std::vector<WChar> buffer(static_cast<size_t>(ScriptSize(record)));
  LoadScript(record, buffer.data());
  return WString(buffer.data());
}

// ---- foreign keys -------------------------------------------------------------

FileAddress CDBField::LookUpMainRecord(CDBRecord* record) {
  // Without a main table, or when that table has no primary key, the result is the null address.
  CDBField* key = mainTable_ != nullptr ? mainTable_->PrimaryKeyField() : nullptr;
  if (key == nullptr) return kNullFileAddress;
  return key->FindByIndexTree(this, record, false);
}

FileAddress CDBField::GetSpecifiedRecAddr(CDBRecord* record) {
  if (record == nullptr || Kind() != FIELDKIND_FOREIGNKEY) return kNullFileAddress;
  if (StrictTableIDs() && !Match(record)) throw u"GetSpecifiedRecAddr访问越界";
  if (!IsQuickMainRecord()) return LookUpMainRecord(record);
  // The lock spans the check, the search and the store, so two threads cannot fill the same kept
  // address at once.
  CLockerGuard guard(locker_);
  FileAddress kept = utilon::Load<FileAddress>(GetMainRecordPtr(record));
  // Page -1 means nothing is kept yet. A search that itself ends with page -1 is stored too, but
  // repeated on the next call.
  if (kept.page == -1) {
    kept = LookUpMainRecord(record);
    utilon::Store(GetMainRecordPtr(record), kept);
    MarkRecordChanged(record);
  }
  return kept;
}

// The reverse of GetSpecifiedRecAddr: collects the records that refer to mainRecord. The list is
// left untouched when the main table has no primary key.
void CDBField::SearchBySpecifiedRecAddr(CDBRecord* mainRecord, CFileAddressList* list) {
  if (mainRecord == nullptr || list == nullptr) return;
  if (Kind() != FIELDKIND_FOREIGNKEY) {
    InnerSearchBySpecifiedRecAddr(mainRecord, list);
    return;
  }
  CDBField* key = mainTable_ != nullptr ? mainTable_->PrimaryKeyField() : nullptr;
  if (key == nullptr) return;
  // The roles are swapped against LookUpMainRecord: this field's index is searched with the
  // primary key value of mainRecord.
  SearchByIndexTree(key, mainRecord, list, false);
}

}  // namespace qor
