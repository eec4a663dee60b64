// Deleting and clearing records: indexes, counters, command, events, the
// aggregation cascade, relationship hooks, cell data and bytes.
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/combindex.h"
#include "table/record.h"
#include "table/recordcache.h"
#include "table/recordcommands.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {


// A command made for a delete is freed unless it reached the log.
class PendingCommand {
 public:
  explicit PendingCommand(CCommandFactory* factory) : factory_(factory) {}
  ~PendingCommand() {
    if (command_ != nullptr) factory_->FreeCommand(command_);
  }
  PendingCommand(const PendingCommand&) = delete;
  PendingCommand& operator=(const PendingCommand&) = delete;
  void Set(CDbCommand* command) { command_ = command; }
  CDbCommand* get() const { return command_; }
  CDbCommand* Release() {
    CDbCommand* c = command_;
    command_ = nullptr;
    return c;
  }

 private:
  CCommandFactory* factory_;
  CDbCommand* command_ = nullptr;
};

}  // namespace

bool CDBTable::CanDeleteRecord(const FileAddress& address) {
  if (Type() == TABLETYPE_PROP) {
    LogTableError(*this, address, u"该表为属性表, DeleteRecord失败\n", 0);
    return false;
  }
  CDBRecord* record = CreateRecordMap(address);
  if (record == nullptr) {
    LogTableError(*this, address, u"位置记录地址非法，DeleteRecord失败！\n", 0);
    return false;
  }
  record->Free();
  return true;
}

bool CDBTable::DeleteRecordIndex(CDBTable* recordTable, CDBRecord* record) {
  if (!CDBBPTreeCombIndex::DeleteRecordKeys(record)) return false;
  if (!recordTable->GetField(0)->DeleteFromIndexTree(record)) {
    CDBBPTreeCombIndex::AddRecordKeys(record);
    return false;
  }
  for (int i = 1; i < recordTable->FieldCount(); ++i) {
    recordTable->GetField(i)->DeleteFromIndexTree(record);
  }
  return true;
}

void CDBTable::DeleteRecordByAggregationForeignKey(CDBTable* recordTable, CDBRecord* record) {
  CFileAddressList list;
  for (CDBTable* p = recordTable; p != nullptr; p = p->ParentTable()) {
    CDBField* key = p->PrimaryKeyField();
    if (key == nullptr) continue;
    for (CDBField* f = p->FirstReferencingForeignKey(); f != nullptr;
         f = f->NextReferencingField()) {
      if (!f->AggregationForeignKey()) continue;
      f->SearchByIndexTree(key, record, &list, false);
      f->Table()->DeleteDetails(list);
      list.Clear();
    }
  }
}

// The details first leave their indexes, then each delete completes. An
// exception in between (a refusal, a trigger or observer) would leave the
// details not yet completed hidden from every index with no command to
// undo that: they go back into their indexes before the exception goes on.
void CDBTable::DeleteDetails(const CFileAddressList& list) {
  const int n = list.GetCount();
  int hidden = 0;
  int done = 0;
  try {
    for (; hidden < n; ++hidden) InnerDeleteRecord(list[hidden], 1);
    for (; done < n; ++done) {
      const int64_t before = completedDeletes_;
      try {
        InnerDeleteRecord(list[done], 2);
      } catch (...) {
        if (completedDeletes_ != before) ++done;
        throw;
      }
    }
  } catch (...) {
    for (int i = done; i < hidden; ++i) RestoreIndexes(list[i]);
    throw;
  }
}

void CDBTable::RestoreIndexes(const FileAddress& address) {
  CDBRecord* record = CreateRecordMap(address);
  if (record == nullptr) return;
  RecordFreeGuard handle(record);
  if (record->IsAlone()) return;
  CDBTable* own = record->Table();
  if (!own->GetField(0)->InsertToIndexTree(record)) return;
  for (int i = 1; i < own->FieldCount(); ++i) {
    CDBField* field = own->GetField(i);
    if (!field->DirectGetNull(record)) field->InsertToIndexTree(record);
  }
  CDBBPTreeCombIndex::AddRecordKeys(record);
}

void CDBTable::InnerDeleteRecord(const FileAddress& address, int mode) {
  if (mode != 2 && !BeforeDeleteRecordCheck(address)) {
    LogTableError(*this, kNoRecordPlace, u"记录还存在引用， 无法删除！\n", 0);
    throw u"cant delete used record";
  }
  CDBRecord* record = CreateRecordMap(address);
  if (record == nullptr) return;
  RecordFreeGuard handle(record);
  CDBTable* own = record->Table();
  CBlock* block = own->RecordBlock();
  CSchemaDatabase* db = storage_.database;

  if (record->IsAlone()) {
    // Per-cell scripts of the cells are released once per-cell scripts exist.
    for (int i = 0; i < own->FieldCount(); ++i) own->GetField(i)->FreeData(record);
    handle.Disarm();
    record->Free();
    block->Free(address);
    if (mode != 1) RemoveRecordItem(address);
    return;
  }
  if (mode == 1) {
    if (DeleteRecordIndex(own, record)) return;
    LogTableError(*this, kNoRecordPlace, u"尝试删除一个已不存在的记录\n", 0);
    throw u"cant delete Non-existent record";
  }
  // A clear of the whole family emptied the other indexes at once.
  if (mode == 2 && !CDBBPTreeCombIndex::DeleteRecordKeys(record)) {
    LogTableError(*this, address, u"组合索引写入失败！\n", 0);
    throw u"cant delete record's combined index entry";
  }

  CCommandFactory* factory = db != nullptr ? db->CommandFactory() : nullptr;
  PendingCommand command(factory);
  if (db != nullptr && factory != nullptr && db->LogEnabled() &&
      !db->IsPausedCmdLog(kDeleteRecordCommandType, record, nullptr)) {
    command.Set(factory->CreateCommand(kDeleteRecordCommandType));
    if (command.get() != nullptr) {
      static_cast<CDeleteRecordCommand*>(command.get())->BeforeDeleteRecord(own->Index(), record);
    }
  }
  if (db != nullptr) db->BeforeDeleteRecord(own, record);
  DeleteRecordByAggregationForeignKey(own, record);
  own->RUpdateRel_BeforeDeleteRecord(record);
  if (mode == 3 && !DeleteRecordIndex(own, record)) {
    LogTableError(*this, kNoRecordPlace, u"尝试删除一个已不存在的记录\n", 0);
    throw u"cant delete Non-existent record";
  }
  for (int i = 0; i < own->FieldCount(); ++i) own->GetField(i)->FreeData(record);
  handle.Disarm();
  record->Free();
  block->Free(address);
  RemoveRecordItem(address);
  // The command goes into the log before the after-delete observers: the
  // record is gone, so an observer that throws must not take its undo.
  if (db != nullptr && command.get() != nullptr) db->CommandLog()->AddCommand(command.Release());
  ++completedDeletes_;
  // The rows close up only after the delete is logged: undo, newest first,
  // gives the numbers back before it adds the record again with its own.
  own->ResetRecNoAfterDeleteRecord(own, nullptr);
  if (db != nullptr) db->AfterDeleteRecord(own);
}

bool CDBTable::DeleteRecord(const FileAddress& address) {
  if (!CanDeleteRecord(address)) return false;
  // Refused before the edit opens, so the refusal leaves nothing to undo.
  if (!BeforeDeleteRecordCheck(address)) {
    LogTableError(*this, kNoRecordPlace, u"记录还存在引用， 无法删除！\n", 0);
    throw u"cant delete used record";
  }
  CSchemaDatabase* db = storage_.database;
  if (db == nullptr) {
    InnerDeleteRecord(address, 3);
    return true;
  }
  // No rollback point: it would keep the commands of this step from
  // merging with the edit's others. An outermost edit is undone whole.
  const bool outermost = db->EditDepth() == 0;
  db->BeginEdit();
  try {
    InnerDeleteRecord(address, 3);
  } catch (...) {
    // A refused delete leaves nothing behind: the steps made so far are
    // undone and the edit is closed before the refusal goes on.
    if (outermost) db->Rollback();
    db->EndEdit(u"", u"");
    throw;
  }
  if (db->EndEdit(u"撤销 删除记录", u"重复 删除记录")) return true;
  LogTableError(*this, address, u"该记录删除失败！\n", 1);
  return false;
}

void CDBTable::DeleteRecord(int64_t innerID) {
  CDBField* id = GetField(0);
  if (id == nullptr) return;
  const FileAddress address = id->SearchByIndexTree(&innerID, true);
  if (!address.IsNull()) DeleteRecord(address);
}

void CDBTable::InnerClearRecord(bool instanceOnly) {
  CDBTable* root = RootTable();
  CFileAddressList list;
  int n;
  if (instanceOnly) {
    if (descriptor_->instanceRecordCount > 0) GetAllInstanceRecords(&list);
    n = descriptor_->instanceRecordCount;
  } else {
    if (descriptor_->recordCount > 0) GetAllRecords(&list);
    n = descriptor_->recordCount;
  }
  if (root->GetTableStru()->recordCount != n) {
    for (int i = 0; i < list.GetCount(); ++i) InnerDeleteRecord(list[i], 1);
  } else {
    for (const auto& field : fields_) field->ClearIndexTree();
  }
  for (int i = 0; i < list.GetCount(); ++i) InnerDeleteRecord(list[i], 2);
}

bool CDBTable::ClearRecord(bool instanceOnly) {
  if (Type() == TABLETYPE_PROP) return false;
  CSchemaDatabase* db = storage_.database;
  if (db == nullptr) {
    InnerClearRecord(instanceOnly);
    return true;
  }
  // No rollback point: it would keep the commands of this step from
  // merging with the edit's others. An outermost edit is undone whole.
  const bool outermost = db->EditDepth() == 0;
  db->BeginEdit();
  try {
    InnerClearRecord(instanceOnly);
  } catch (...) {
    if (outermost) db->Rollback();
    db->EndEdit(u"", u"");
    throw;
  }
  if (db->EndEdit(u"撤销 清空记录", u"重复 清空记录")) return true;
  LogTableError(*this, kNoRecordPlace, u"该表记录清空失败！\n", 1);
  return false;
}

void CDBTable::RBeforeDeleteRecord(CDBRecord* record) {
  if (storage_.database != nullptr) storage_.database->BeforeDeleteRecord(this, record);
}

void CDBTable::RAfterDeleteRecord() {
  if (storage_.database != nullptr) storage_.database->AfterDeleteRecord(this);
}

void CDBTable::RUpdateRel_BeforeDeleteRecord(CDBRecord* record) {
  if (storage_.database == nullptr) return;
  for (CDBTable* t = this; t != nullptr; t = t->ParentTable()) {
    storage_.database->UpdateRel_BeforeDeleteRecord(t, record);
  }
}

}  // namespace qor
