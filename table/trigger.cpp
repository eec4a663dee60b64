/*
 * Keeps a trigger's stored descriptor and script text in step with its loaded object and compiled
 * executor. Each edit of the store opens a SchemaChange, gives up if that did not begin, and
 * closes it with End. A new text is compiled before it is stored, and the executor is exchanged
 * only after storing succeeded. The two free functions maintain a pair of parallel chains, the
 * stored descriptors and the objects owning one another. An object keeps its descriptor mapped, so
 * it has to be destroyed before that descriptor is freed.
 */
#include "table/trigger.h"

#include <memory>
#include <new>
#include <utility>

#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "field/scriptexec.h"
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
  // A chain may be long: the rest goes one by one, not by recursion.
  std::unique_ptr<CDBTrigger> rest = std::move(next_);
  while (rest != nullptr) rest = std::move(rest->next_);
  // Gives back the mapping taken over at construction, so the block must outlive its triggers.
  if (stru_ != nullptr) block_->ReleaseData(address_, false);
}

// Null means that no text is stored. Any other result needs one UnmapCode, and the text must not
// be replaced in between, because UnmapCode releases whatever address the descriptor holds by
// then.
const WChar* CDBTrigger::MapCode() {
  if (stru_->code.IsNull()) return nullptr;
  return reinterpret_cast<const WChar*>(block_->GetData(stru_->code));
}

void CDBTrigger::UnmapCode() {
  if (!stru_->code.IsNull()) block_->ReleaseData(stru_->code, false, false);
}

void CDBTrigger::SetDataChanged() { block_->SetDataChanged(address_); }

void CDBTrigger::SetName(const WChar* name) {
  SchemaChange change(Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  CopyBoundedName(stru_->name, name);
  // The name was written straight into the mapped bytes, so the block has to be told of the
  // change.
  SetDataChanged();
  change.End();
}

bool CDBTrigger::StoreCode(const WChar* text) {
  SchemaChange change(Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return false;
  // The descriptor is mapped by this object too; the helper maps it again
  // and writes through the same bytes.
  const bool ok = SetScriptStruText(block_, address_, text);
  SetDataChanged();
  // End stands first so that it runs even when the text could not be stored; the other order would
  // skip it on failure.
  return change.End() && ok;
}

TableStorage CDBTrigger::Storage() const {
  return table_ != nullptr ? table_->Storage() : TableStorage{};
}

bool CDBTrigger::RefusedWithoutRelationships(CCompilerErrorList& errors) const {
  const CSchemaDatabase* db = table_ != nullptr ? table_->SchemaDatabase() : nullptr;
  if (db == nullptr || db->IsSupportRelShip()) return false;
  errors.Add(-1, DuplicateWideString(u"当前数据库禁止了关联关系，因此不能编辑脚本"));
  return true;
}

// Null stands for an empty text as well as for one that failed, and errors tells them apart only
// when the database cares about compile errors. Without a database the errors are reported.
std::unique_ptr<CDBExecutor> CDBTrigger::Compile(const WChar* text, CCompilerErrorList& errors) {
  if (ScriptTextIsEmpty(text)) return nullptr;
  std::unique_ptr<CCompilerInfo> unit =
      CompileScript(text, table_ != nullptr ? table_->Database() : nullptr, table_, field_, START_TRIGGER);
  if (const CNonterminalInfo_Error* error = CompileErrorOf(unit.get())) {
    const CSchemaDatabase* db = table_ != nullptr ? table_->SchemaDatabase() : nullptr;
    if (db == nullptr || db->IsCareCompileScriptError()) {
      errors.Add(error->Position(), DuplicateWideString(error->Message().c_str()));
    }
    return nullptr;
  }
  // The unit is destroyed on return, so the executor is taken out of it first.
  return TakeScriptExecutor(unit.get());
}

void CDBTrigger::SetCode(const WChar* text, CCompilerErrorList& errors, bool compile) {
  if (RefusedWithoutRelationships(errors)) return;
  // With compile false the new executor is null, so storing the text also drops the executor of
  // the old one.
  SetExecutor(text, compile ? Compile(text, errors) : nullptr);
}

void CDBTrigger::SetExecutor(const WChar* text, std::unique_ptr<CDBExecutor> executor) {
  // The executor follows the text only once the text is stored.
  if (StoreCode(text)) executor_ = std::move(executor);
}

void CDBTrigger::CompileCode(CCompilerErrorList& errors) {
  if (RefusedWithoutRelationships(errors)) return;
  // The old executor goes first, so an empty text or a failed compilation leaves none behind.
  executor_.reset();
  const WChar* code = MapCode();
  if (code == nullptr) return;
  // The guard unmaps the text on every way out, an exception from Compile included. It is set up
  // after the null check because only a mapped text may be released.
  struct Unmap {
    CDBTrigger* trigger;
    ~Unmap() { trigger->UnmapCode(); }
  } unmap{this};
  executor_ = Compile(code, errors);
}

CDBTrigger* AppendTriggerToChain(const TableStorage& storage, CDBTable* table, CDBField* field,
                                 std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead,
                                 const std::function<void()>& markChanged) {
  CBlock* block = storage.block;
  SchemaChange change(storage, SchemaChange::kAtomsOnly);
  if (!change.Began()) return nullptr;
  const FileAddress address = NewScriptStru(block, u"", nullptr);
  if (address.IsNull()) return nullptr;
  auto* stru = reinterpret_cast<TriggerStru*>(block->GetData(address));
  if (stru == nullptr || !AppendScriptStru(block, &storedHead, address)) {
    // A null stru was never mapped, so there is nothing to release, but the new descriptor must be
    // freed either way.
    if (stru != nullptr) block->ReleaseData(address, false);
    FreeScriptStru(block, address);
    return nullptr;
  }
  markChanged();
  std::unique_ptr<CDBTrigger> made;
  // The descriptor is already linked in the store here, and no object owns its mapping yet. A
  // failed allocation is therefore undone by hand in reverse: release, unlink, free. The stored
  // head may have changed again, hence the second markChanged.
  try {
    made = std::make_unique<CDBTrigger>(block, address, stru, table, field);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    block->ReleaseData(address, false);
    UnlinkScriptStru(block, &storedHead, address);
    FreeScriptStru(block, address);
    markChanged();
    throw;
  }
  CDBTrigger* trigger = made.get();
  if (head == nullptr) {
    head = std::move(made);
  } else {
    CDBTrigger* last = head.get();
    while (last->Next() != nullptr) last = last->Next();
    last->SetNext(std::move(made));
  }
  return change.End() ? trigger : nullptr;
}

void RemoveTriggerFromChain(const TableStorage& storage, std::unique_ptr<CDBTrigger>& head,
                            FileAddress& storedHead, CDBTrigger* trigger,
                            const std::function<void()>& markChanged) {
  if (trigger == nullptr) return;
  CDBTrigger* previous = nullptr;
  CDBTrigger* at = head.get();
  // The loaded chain is searched before anything is changed, so a trigger of another chain leaves
  // the store untouched.
  while (at != nullptr && at != trigger) {
    previous = at;
    at = at->Next();
  }
  if (at == nullptr) return;
  CBlock* block = storage.block;
  // This has to be a copy: Addr returns a reference into the trigger, which is destroyed before
  // the address is last used.
  const FileAddress address = trigger->Addr();
  SchemaChange change(storage, SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  UnlinkScriptStru(block, &storedHead, address);
  // Taking a trigger out brings its whole tail along. The tail must be hooked back before gone is
  // reset, or the destructor would free it too. Removing B from A, B, C leaves A alone for a
  // moment, then A takes C from B.
  std::unique_ptr<CDBTrigger> gone = previous == nullptr ? std::move(head) : previous->TakeNext();
  if (previous == nullptr) {
    head = gone->TakeNext();
  } else {
    previous->SetNext(gone->TakeNext());
  }
  gone.reset();
  FreeScriptStru(block, address);
  markChanged();
  change.End();
}

}  // namespace qor
