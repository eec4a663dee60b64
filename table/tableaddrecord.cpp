// Creating records alone and adding them: InnerID, indexes, counters,
// command, relationship hooks and events.
#include <new>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/debugbreak.h"
#include "table/combindex.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// The list is handed a duplicate of text rather than the caller's pointer. Without a database
// nothing is recorded, so callers log the failure separately.
void AddEditError(CSchemaDatabase* db, DBEditErrorType kind, const char16_t* text) {
  if (db != nullptr) db->EditErrorList().Add(kind, DuplicateWideString(text));
}


}  // namespace

// Prepares a record that no index knows yet; AddRecord takes the returned address later. A
// property table that already counts one record yields page -1 before anything is allocated.
FileAddress CDBTable::NewRecord() {
  if (Type() == TABLETYPE_PROP && descriptor_->recordCount == 1) return FileAddress{-1, 0};
  if (dataBlock_ == nullptr) return kNullFileAddress;
  // The allocation and the cell writes belong to one atom. The address goes out only when End()
  // succeeds, so a caller never gets one whose atom failed.
  TableAtomScope atom(storage_);
  if (!atom.Began()) return kNullFileAddress;
  const FileAddress address = dataBlock_->Alloc(RecordSize());
  if (address.IsNull()) return address;
  CDBRecord* record = CreateNewRecord(address);
  if (record == nullptr) {
    // No record object was made over the slot, so it goes straight back to the block.
    dataBlock_->Free(address);
    return kNullFileAddress;
  }
  RecordFreeGuard free(record);
  // InnerID -1 is the state MakeAloneAgain also restores. RAddRecord replaces it when the record
  // is really added.
  utilon::Store<int64_t>(record->Data() + kInnerIDOffset, -1);
  record->SetDataChanged();
  // The flag bytes are cleared before InitRecord runs for the fields; clearing them afterwards
  // would wipe any bit a field had set there.
  std::memset(record->Data() + bitFlagOffset_, 0, static_cast<size_t>(descriptor_->bitFlagLength));
  // Starts at 1 because field 0 is the InnerID, whose -1 is already written and must stay.
  for (size_t i = 1; i < fields_.size(); ++i) fields_[i]->InitRecord(record);
  // Defaults go after every initial value, since an expression may read
  // other cells. A run that throws leaves no record behind.
  try {
    for (size_t i = 1; i < fields_.size(); ++i) {
      if (fields_[i]->HasDefaultExpr()) fields_[i]->ApplyDefaultExpr(record);
    }
  } catch (...) {
    // The guard is disarmed before the explicit Free, or its destructor would free the same record
    // a second time. The record handle goes before the slot it maps.
    free.Disarm();
    record->Free();
    dataBlock_->Free(address);
    throw;
  }
  free.Disarm();
  record->Free();
  if (UsesRecordCache()) AddRecordItem(address, record);
  // A record the file did not take stays alone in memory until the next
  // commit; nothing refers to it.
  return atom.End() ? address : kNullFileAddress;
}

// Checks without changing any index. Once the address is mapped, record is set even when the
// answer is false, so the caller must free it either way; AddRecord does so with a guard placed
// right after the call.
bool CDBTable::CanAddRecord(const FileAddress& address, CDBRecord*& record) {
  if (Type() == TABLETYPE_PROP) {
    LogTableError(*this, address, u"属性表不允许添加纪录\n", 0);
    return false;
  }
  record = CreateRecordMap(address);
  if (record == nullptr) {
    LogTableError(*this, address, u"记录地址非法，AddRecord失败\n", 0);
    return false;
  }
  // The record may belong to a table other than this one, so its fields and keys are checked
  // through its own table.
  CDBTable* own = record->Table();
  CDBField* key = own->PrimaryKeyField();
  if (key != nullptr && key->DirectGetNull(record)) {
    LogTableError(*this, address, u"该地址记录主键为空，AddRecord失败！\n", 0);
    return false;
  }
  CSchemaDatabase* db = storage_.database;
  // Undo and redo may put back a record that still carries its InnerID, so the check for an
  // already added record is waived while they run.
  const bool replaying = db != nullptr && (db->IsUndoing() || db->IsRedoing());
  if (!record->IsAlone() && !replaying) {
    LogTableError(*this, address, u"该记录疑似重复添加，AddRecord失败！\n", 0);
    BreakIfConfigured();
    return false;
  }
  // The checks below search an index per field and run only when configured. Without them a
  // duplicate value shows up when RAddRecord inserts into the indexes.
  if (CCfgParamManager::GetCfgValue(CFG_CHECK_ON_ADD_RECORD) != 1) return true;
  const int level = db != nullptr ? db->CheckForeignKeyLevel() : 0;
  for (int i = 1; i < own->FieldCount(); ++i) {
    CDBField* field = own->GetField(i);
    // A null cell or the value -1 counts as no reference. With a cell of 7 and no record found for
    // it, level 0 passes, level 1 logs and refuses, and level 2 also calls BreakIfConfigured.
    if (field->Kind() == FIELDKIND_FOREIGNKEY && (level == 1 || level == 2) &&
        !field->DirectGetNull(record) && field->DirectGetInteger(record) != -1 &&
        field->GetSpecifiedRecAddr(record).IsNull()) {
      LogCellError(*field, address, u"外键不存在！AddRecord失败！\n", level == 1 ? 1 : 0);
      if (level == 2) BreakIfConfigured();
      return false;
    }
    // Only unique integer indexes are searched here; fields of other types pass this check
    // unexamined.
    if (!field->IsIndexField() || field->IsDuplicate()) continue;
    const FieldType type = field->Type();
    if (type != FIELDTYPE_INT && type != FIELDTYPE_INT64) continue;
    if (field->DirectGetNull(record)) continue;
    CDBField* defining = field->OrginalField();
    FileAddress found;
    // The key is passed by address, so the variable must have the width of the field type: four
    // bytes for INT, eight for INT64.
    if (type == FIELDTYPE_INT) {
      const int32_t value = field->DirectGetInteger(record);
      found = defining->SearchByIndexTree(&value, false);
    } else {
      const int64_t value = field->DirectGetInt64(record);
      found = defining->SearchByIndexTree(&value, false);
    }
    if (!found.IsNull()) {
      LogCellError(*field, address, u"索引字段值不唯一，AddRecord失败！\n", 0);
      BreakIfConfigured();
      return false;
    }
  }
  return true;
}

// Enters the record into the InnerID index, then the field indexes in ascending order, then the
// combined indexes. A failure takes back the entries made so far. If field 3 refuses, fields 1 and
// 2 and the InnerID leave their indexes again.
bool CDBTable::RAddRecord(CDBTable* recordTable, CDBRecord* record) {
  CDBField* idField = recordTable->GetField(0);
  // Read before InitRecordValue gives the record an InnerID, after which it no longer counts as
  // alone. The failure paths need the earlier answer.
  const bool wasAlone = record->IsAlone();
  if (wasAlone) {
    idField->InitRecordValue(record);
    recordTable->InitRecNoValue(record);
  }
  CSchemaDatabase* db = storage_.database;
  if (!idField->InsertToIndexTree(record)) {
    AddEditError(db, DBEDITERROR_DUPLICATE, u"记录重复插入");
    LogTableError(*this, record->Addr(), u"记录重复插入!\n", 0);
    BreakIfConfigured();
    // No field index has been touched yet, so resetting the InnerID is enough.
    if (wasAlone) MakeAloneAgain(idField, record);
    return false;
  }
  for (int i = 1; i < recordTable->FieldCount(); ++i) {
    CDBField* field = recordTable->GetField(i);
    // Null cells get no index entry. That is acceptable for ordinary fields, but a null primary
    // key refuses the record.
    if (field->DirectGetNull(record)) {
      if (field->Kind() != FIELDKIND_PRIMARYKEY) continue;
      AddEditError(db, DBEDITERROR_NULL, u"主键不能为空");
      LogTableError(*this, record->Addr(), u"主键不能为空！\n", 0);
      BreakIfConfigured();
      // Field i itself never entered its index, so it is passed as the exclusive end of the fields
      // to take out.
      TakeOutOfIndexes(recordTable, record, i, wasAlone);
      return false;
    }
    if (field->InsertToIndexTree(record)) continue;
    AddEditError(db, DBEDITERROR_DUPLICATE, u"该索引设置的不能重复");
    LogTableError(*this, record->Addr(), u"该索引设置的不能重复！\n", 0);
    // The record is refused whatever the duplicate check says; the setting only decides whether
    // BreakIfConfigured is called.
    if (db == nullptr || db->IsDuplicateCheck()) BreakIfConfigured();
    TakeOutOfIndexes(recordTable, record, i, wasAlone);
    return false;
  }
  if (!CDBBPTreeCombIndex::AddRecordKeys(record)) {
    AddEditError(db, DBEDITERROR_GENERAL, u"组合索引写入失败");
    LogTableError(*this, record->Addr(), u"组合索引写入失败！\n", 0);
    // Each field has been handled by now, so FieldCount() as the end takes out all of them.
    TakeOutOfIndexes(recordTable, record, recordTable->FieldCount(), wasAlone);
    return false;
  }
  return true;
}

// A refused add must not leave the record half indexed: with the command
// log off nothing would undo it, and the indexes would disagree with the
// records. The record leaves the indexes it entered (fields before
// failedField, then the InnerID index with its counters) and, when it came
// alone, is alone again.
void CDBTable::TakeOutOfIndexes(CDBTable* recordTable, CDBRecord* record, int failedField,
                                bool wasAlone) {
  for (int i = 1; i < failedField; ++i) {
    CDBField* field = recordTable->GetField(i);
    // Mirrors the insertion, which skipped null cells, so no entry is removed that was never made.
    if (!field->DirectGetNull(record)) field->DeleteFromIndexTree(record);
  }
  CDBField* idField = recordTable->GetField(0);
  // The InnerID entry goes before MakeAloneAgain overwrites the cell with -1, since the entry was
  // made under the old value.
  idField->DeleteFromIndexTree(record);
  if (wasAlone) MakeAloneAgain(idField, record);
}

void CDBTable::MakeAloneAgain(CDBField* idField, CDBRecord* record) {
  idField->DirectSetInt64(record, -1);
  record->SetDataChanged();
}

void CDBTable::DirectAddRecord(CDBRecord* record) { RAddRecord(record->Table(), record); }

// Does the work of an add inside the caller's edit. Without a database it stops after the indexes:
// there is no command, hook, cell calculation or event.
void CDBTable::InnerAddRecord(CDBRecord* record, bool nullUncalculableCells) {
  CDBTable* own = record->Table();
  CSchemaDatabase* db = storage_.database;
  if (db == nullptr) {
    RAddRecord(own, record);
    return;
  }
  db->BeforeAddRecord(own);
  CDbCommand* command = nullptr;
  CCommandFactory* factory = db->CommandFactory();
  if (db->LogEnabled() && !db->IsPausedCmdLog() && factory != nullptr) {
    command = factory->CreateCommand(kAddRecordCommandType);
  }
  try {
    RAddRecord(own, record);
    own->RUpdateRel_AfterAddRecord(record);
  } catch (...) {
    // The log has not received the command yet, so it is still this method's to free.
    if (command != nullptr) factory->FreeCommand(command);
    throw;
  }
  if (command != nullptr) {
    // The earlier test asked about a pause in general; this one asks about this command type and
    // this record, once the record has its InnerID.
    if (db->IsPausedCmdLog(kAddRecordCommandType, record, nullptr)) {
      factory->FreeCommand(command);
    } else {
      static_cast<CAddRecordCommand*>(command)->AfterAddRecord(own->Index(), record);
      // Logged before cells are calculated and observers run, so if one of them throws, the
      // rollback in AddRecord finds the command that takes the record out.
      db->CommandLog()->AddCommand(command);
    }
  }
  // Runs after the indexes and relationship hooks and before AfterAddRecord, so observers meet the
  // record with its cells already calculated.
  for (int i = 0; i < own->FieldCount(); ++i) {
    if (CDBField* field = own->GetField(i)) field->CalculateAddedCell(record, nullUncalculableCells);
  }
  db->AfterAddRecord(own, record);
}

// Returns false when the check refuses the record or the edit does not close properly. An
// exception from the inner steps closes the edit and then goes on to the caller.
bool CDBTable::AddRecord(const FileAddress& address, bool nullUncalculableCells) {
  CDBRecord* record = nullptr;
  const bool allowed = CanAddRecord(address, record);
  RecordFreeGuard free(record);
  if (!allowed) return false;
  CSchemaDatabase* db = storage_.database;
  if (db == nullptr) {
    InnerAddRecord(record, nullUncalculableCells);
    return true;
  }
  // No rollback point: it would keep the commands of this step from
  // merging with the edit's others. An outermost edit is undone whole.
  const bool outermost = db->EditDepth() == 0;
  db->BeginEdit();
  try {
    InnerAddRecord(record, nullUncalculableCells);
  } catch (...) {
    // Only the outermost edit is rolled back here, and before EndEdit closes it. A nested one is
    // just closed, leaving the earlier steps of the surrounding edit alone.
    if (outermost) db->Rollback();
    db->EndEdit(u"", u"");
    throw;
  }
  if (db->EndEdit(u"撤销 添加记录", u"重复 添加记录")) return true;
  LogTableError(*this, address, u"AddRecord失败！\n", 0);
  BreakIfConfigured();
  return false;
}

void CDBTable::RBeforeAddRecord() {
  if (storage_.database != nullptr) storage_.database->BeforeAddRecord(this);
}

void CDBTable::RAfterAddRecord(CDBRecord* record) {
  if (storage_.database != nullptr) storage_.database->AfterAddRecord(this, record);
}

void CDBTable::RUpdateRel_AfterAddRecord(CDBRecord* record) {
  if (storage_.database == nullptr) return;
  // Starts at the table it is called on and climbs to the root. For a table C under B under A the
  // hooks run for C, B, then A, all with the same record.
  for (CDBTable* t = this; t != nullptr; t = t->ParentTable()) {
    storage_.database->UpdateRel_AfterAddRecord(t, record);
  }
}

}  // namespace qor
