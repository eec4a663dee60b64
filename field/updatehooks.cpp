// What a field contributes when one of its cells changes: the update
// events, the relationship hooks along the parent-table chain, index upkeep
// with its duplicate-value error and the capture of the change into an
// update command.
#include "field/field.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "table/recordcommands.h"
#include <atomic>
#include <new>
#include <typeinfo>

#include "platform/pagestor/block.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "table/trigger.h"

namespace qor {

namespace {

std::atomic<bool> g_updateWatch{false};

// The field of the same index in the parent table, when the parent has it.
CDBField* ParentFieldOf(CDBField* field) {
  CDBTable* parent = field->Table()->ParentTable();
  if (parent == nullptr || parent->FieldCount() <= field->Index()) return nullptr;
  return parent->GetField(field->Index());
}

}  // namespace

void NoteUpdateWatch() { g_updateWatch.store(true, std::memory_order_relaxed); }

bool AnyUpdateWatch() { return g_updateWatch.load(std::memory_order_relaxed); }

// Lets a test, with no update trigger or observer left, see each way of
// setting it again.
void ForgetUpdateWatchForTest() { g_updateWatch.store(false, std::memory_order_relaxed); }

void CDBField::ReportCellError(CDBRecord* record, const WChar* message, int flag) {
  LogCellError(*this, record != nullptr ? record->Addr() : kNullFileAddress, message, flag);
}

// ---- events and relationship hooks ----------------------------------------------

void CDBField::RBeforeUpdateRecord(CDBRecord* record, bool skip) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr) db->BeforeUpdateRecord(table_, this, record, skip);
}

void CDBField::RAfterUpdateRecord(CDBRecord* record) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr) db->AfterUpdateRecord(table_, this, record);
}

void CDBField::RUpdateRel_BeforeUpdateRecord(CDBRecord* record) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr) return;
  // Root-most ancestor first. Derivation chains are short and loop-free
  // (the derivation tree is built from a checked parent chain).
  if (CDBField* parent = ParentFieldOf(this)) parent->RUpdateRel_BeforeUpdateRecord(record);
  db->UpdateRel_BeforeUpdateRecord(table_, this, record);
}

void CDBField::RUpdateRel_AfterUpdateRecord(CDBRecord* record) {
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db == nullptr) return;
  for (CDBField* f = this; f != nullptr; f = ParentFieldOf(f)) {
    db->UpdateRel_AfterUpdateRecord(f->Table(), f, record);
  }
}

// ---- index upkeep ---------------------------------------------------------------------

void CDBField::RDeleteFromIndexTree(CDBRecord* record) { DeleteFromIndexTree(record); }

bool CDBField::RInsertToIndexTree(CDBRecord* record) {
  if (InsertToIndexTree(record)) return true;
  CSchemaDatabase* db = table_->SchemaDatabase();
  // A full list frees the text itself.
  if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_DUPLICATE, DuplicateWideString(u"不能重复"));
  ReportCellError(record, u"索引不能重复！\n", 0);
  BreakIfConfigured();
  return false;
}

void CDBField::SetMainRecordPtr(CDBRecord* record, const FileAddress& address) {
  utilon::Store(GetMainRecordPtr(record), address);
  MarkRecordChanged(record);
}

// ---- stored update triggers ----------------------------------------------------------

CDBTrigger* CDBField::AppendUpdateTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead) {
  NoteUpdateWatch();
  return AppendTriggerToChain(table_->Storage(), table_, this, head, storedHead,
                              [this] { SetDataChanged(); });
}

void CDBField::RemoveUpdateTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead,
                                   CDBTrigger* trigger) {
  RemoveTriggerFromChain(table_->Storage(), head, storedHead, trigger, [this] { SetDataChanged(); });
}

CDBTrigger* CDBField::AddBeforeUpdateRecordTrigger() {
  return AppendUpdateTrigger(firstBeforeUpdateTrigger_, descriptor_->firstBeforeUpdateTrigger);
}

CDBTrigger* CDBField::AddAfterUpdateRecordTrigger() {
  return AppendUpdateTrigger(firstAfterUpdateTrigger_, descriptor_->firstAfterUpdateTrigger);
}

void CDBField::DeleteBeforeUpdateRecordTrigger(CDBTrigger* trigger) {
  RemoveUpdateTrigger(firstBeforeUpdateTrigger_, descriptor_->firstBeforeUpdateTrigger, trigger);
}

void CDBField::DeleteAfterUpdateRecordTrigger(CDBTrigger* trigger) {
  RemoveUpdateTrigger(firstAfterUpdateTrigger_, descriptor_->firstAfterUpdateTrigger, trigger);
}

// ---- combined-index membership and script search ----------------------------------------

void CDBField::AddToCombIndexList(CDBCombIndex* index) {
  combIndexList_ = new FieldCombIndexListItem{index, combIndexList_};
  ++combIndexCount_;
}

void CDBField::RemoveOneFromList(CDBCombIndex* index) {
  for (FieldCombIndexListItem** link = &combIndexList_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->index != index) continue;
    FieldCombIndexListItem* gone = *link;
    *link = gone->next;
    delete gone;
    --combIndexCount_;
    return;
  }
}

void CDBField::SearchByScriptID(int64_t scriptID, CFileAddressList& list) {
  list.Clear();
  table_->GetAllInstanceRecords(&list);
  int count = list.GetCount();
  for (int i = 0; i < count;) {
    RecordFreeGuard record(table_->CreateRecordMap(list[i]));
    const bool keep = record.get() != nullptr && GetScriptID(record.get()) == scriptID;
    if (keep) {
      ++i;
      continue;
    }
    list[i] = list[count - 1];
    --count;
  }
  list.SetCount(count);
}

// ---- update capture ----------------------------------------------------------------------

CUpdateRecordCommand* CDBField::BeforeUpdate(CDBRecord* record, bool always) {
  // A computed cell's changes are not logged, nor those of a cell whose own
  // compiled script computes it: the script's command stands for them.
  if (!always && (HasFieldCalculator() || GetRecordCalculator(record) != nullptr)) return nullptr;
  CSchemaDatabase* db = table_->SchemaDatabase();
  CCommandFactory* factory = db != nullptr ? db->CommandFactory() : nullptr;
  if (factory == nullptr) return nullptr;
  CDbCommand* made = factory->CreateCommand(kUpdateRecordCommandType);
  // The class is final: comparing the type is the cast's test without its
  // walk through the class tree, once per changed cell.
  if (made == nullptr) return nullptr;
  if (typeid(*made) != typeid(CUpdateRecordCommand)) {
    factory->FreeCommand(made);
    return nullptr;
  }
  auto* command = static_cast<CUpdateRecordCommand*>(made);
  try {
    command->BeforeUpdateRecord(table_->Index(), index_, this, record);
  } catch (...) {
    factory->FreeCommand(command);
    throw;
  }
  return command;
}

void CDBField::AfterUpdate(CUpdateRecordCommand* command, CDBRecord* record) {
  if (command == nullptr) return;
  CSchemaDatabase* db = table_->SchemaDatabase();
  try {
    command->AfterUpdateRecord(this, record);
  } catch (...) {
    ErrorUpdate(command);
    throw;
  }
  CCommandLog* log = db != nullptr ? db->CommandLog() : nullptr;
  if (log == nullptr) {
    ErrorUpdate(command);
    return;
  }
  // The log frees a command it does not take.
  log->AddCommand(command);
}

void CDBField::ErrorUpdate(CUpdateRecordCommand* command) {
  if (command == nullptr) return;
  CSchemaDatabase* db = table_->SchemaDatabase();
  CCommandFactory* factory = db != nullptr ? db->CommandFactory() : nullptr;
  if (factory != nullptr) {
    factory->FreeCommand(command);
  } else {
    delete command;
  }
}

}  // namespace qor
