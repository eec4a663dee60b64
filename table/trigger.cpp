#include "table/trigger.h"

#include <new>

#include "platform/pagestor/block.h"
#include "platform/utilon/debugbreak.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"

namespace qor {

CDBTrigger::CDBTrigger(CBlock* block, const FileAddress& address, TriggerStru* stru,
                       CDBTable* table, CDBField* field)
    : table_(table), field_(field), block_(block), address_(address), stru_(stru) {}

CDBTrigger::~CDBTrigger() {
  if (stru_ != nullptr) block_->ReleaseData(address_, false);
}

const WChar* CDBTrigger::MapCode() {
  if (stru_->code.IsNull()) return nullptr;
  return reinterpret_cast<const WChar*>(block_->GetData(stru_->code));
}

void CDBTrigger::UnmapCode() {
  if (!stru_->code.IsNull()) block_->ReleaseData(stru_->code, false, false);
}

void CDBTrigger::SetDataChanged() { block_->SetDataChanged(address_); }

void CDBTrigger::BeginAtom() {
  if (table_ != nullptr && table_->Storage().fileManager != nullptr) {
    table_->Storage().fileManager->BeginAtom();
  }
}

void CDBTrigger::EndAtom() {
  if (table_ != nullptr && table_->Storage().fileManager != nullptr) {
    table_->Storage().fileManager->EndAtom();
  }
}

void CDBTrigger::SetName(const WChar* name) {
  BeginAtom();
  CopyBoundedName(stru_->name, name);
  SetDataChanged();
  EndAtom();
}

bool CDBTrigger::StoreCode(const WChar* text) {
  BeginAtom();
  // The descriptor is mapped by this object too; the helper maps it again
  // and writes through the same bytes.
  const bool ok = SetScriptStruText(block_, address_, text);
  SetDataChanged();
  EndAtom();
  return ok;
}

void CDBTrigger::SetCode(const WChar* text, CCompilerErrorList& errors, bool /*compile*/) {
  const CSchemaDatabase* db = table_ != nullptr ? table_->SchemaDatabase() : nullptr;
  if (db != nullptr && !db->IsSupportRelShip()) {
    errors.Add(-1, DuplicateWideString(u"当前数据库禁止了关联关系，因此不能编辑脚本"));
    return;
  }
  StoreCode(text);
}

void DeleteTriggerChain(CDBTrigger* first) {
  while (first != nullptr) {
    CDBTrigger* next = first->Next();
    delete first;
    first = next;
  }
}

CDBTrigger* AppendTriggerToChain(const TableStorage& storage, CDBTable* table, CDBField* field,
                                 CDBTrigger*& head, FileAddress& storedHead,
                                 const std::function<void()>& markChanged) {
  CBlock* block = storage.block;
  SchemaChange change(storage, SchemaChange::kAtomsOnly);
  const FileAddress address = NewScriptStru(block, u"", nullptr);
  if (address.IsNull()) return nullptr;
  auto* stru = reinterpret_cast<TriggerStru*>(block->GetData(address));
  if (stru == nullptr || !AppendScriptStru(block, &storedHead, address)) {
    if (stru != nullptr) block->ReleaseData(address, false);
    FreeScriptStru(block, address);
    return nullptr;
  }
  markChanged();
  CDBTrigger* trigger = nullptr;
  try {
    trigger = new CDBTrigger(block, address, stru, table, field);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    block->ReleaseData(address, false);
    UnlinkScriptStru(block, &storedHead, address);
    FreeScriptStru(block, address);
    markChanged();
    throw;
  }
  if (head == nullptr) {
    head = trigger;
    return trigger;
  }
  CDBTrigger* last = head;
  while (last->Next() != nullptr) last = last->Next();
  last->SetNext(trigger);
  return trigger;
}

void RemoveTriggerFromChain(const TableStorage& storage, CDBTrigger*& head,
                            FileAddress& storedHead, CDBTrigger* trigger,
                            const std::function<void()>& markChanged) {
  if (trigger == nullptr) return;
  CDBTrigger* previous = nullptr;
  CDBTrigger* at = head;
  while (at != nullptr && at != trigger) {
    previous = at;
    at = at->Next();
  }
  if (at == nullptr) return;
  CBlock* block = storage.block;
  const FileAddress address = trigger->Addr();
  SchemaChange change(storage, SchemaChange::kAtomsOnly);
  UnlinkScriptStru(block, &storedHead, address);
  if (previous == nullptr) {
    head = trigger->Next();
  } else {
    previous->SetNext(trigger->Next());
  }
  delete trigger;
  FreeScriptStru(block, address);
  markChanged();
}

}  // namespace qor
