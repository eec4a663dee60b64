// Record events, observer and callback registration, the relationship hooks
// and the command-log question put to the host.
//
// An event first walks the record's table and its ancestors, running that
// event's triggers and gathering observers, and only then calls the
// observers: all triggers of an event run before any observer sees it.
#include <new>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/os/text.h"
#include "platform/utilon/debugbreak.h"
#include "table/record.h"
#include "table/table.h"
#include "table/trigger.h"
#include "core/relengine.h"
#include "vorn/vorndbmgr.h"

namespace qor {

using TriggerRunHook = void (*)(CDBTrigger*, CDBRecord*);

namespace {

TriggerRunHook g_triggerRunHook = nullptr;

// A run that throws (a run limit, a bounds error) fails the edit instead of
// leaving it half done: its text enters the edit error list, so the
// outermost EndEdit undoes the edit. The hook lets tests watch the order.
void RunTrigger(CDBTrigger* trigger, CDBRecord* record) {
  if (g_triggerRunHook != nullptr) g_triggerRunHook(trigger, record);
  CDBExecutor* executor = trigger->Executor();
  if (executor == nullptr) return;
  CDatabase* db = trigger->Table() != nullptr ? trigger->Table()->Database() : nullptr;
  auto fail = [db](const std::u16string& text) {
    if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(text.c_str()));
  };
  try {
    executor->Execute(record);
  } catch (const char* text) {
    fail(os::Utf8ToUtf16Lossy(text != nullptr ? text : ""));
  } catch (const char16_t* text) {
    fail(text != nullptr ? text : u"");
  }
}

void RunTriggers(CDBTrigger* first, CDBRecord* record) {
  for (CDBTrigger* t = first; t != nullptr; t = t->Next()) RunTrigger(t, record);
}

template <typename Observer>
void Gather(std::vector<Observer*>& gathered, const ObserverList<Observer>& list) {
  list.ForEach([&gathered](Observer* o) { gathered.push_back(o); });
}

// Calls every gathered observer, counting its calls so that an observer
// listed twice can tell its second call; the counts go back to 0 once all
// were called. An exception leaves the counts as they are.
template <typename Observer, typename Call>
void CallGathered(const std::vector<Observer*>& gathered, Call&& call) {
  for (Observer* o : gathered) {
    call(o);
    o->SetCallCount(o->CallCount() + 1);
  }
  for (Observer* o : gathered) o->SetCallCount(0);
}

// Observers are the host's and may not run on calculation workers: there
// the calls wait for the end of the wave, with the record mapped again.
template <typename Call>
void CallUpdateObservers(std::vector<CUpdateRecordObserver*>& gathered, CDBRecord* record, Call call) {
  CWaveDeferral* deferral = CurrentWaveDeferral();
  if (deferral == nullptr || record == nullptr || record->Table() == nullptr) {
    CallGathered(gathered, [&](CUpdateRecordObserver* o) { call(o, record); });
    return;
  }
  CDBTable* own = record->Table();
  const FileAddress address = record->Addr();
  deferral->Defer([gathered = std::move(gathered), own, address, call] {
    RecordFreeGuard again(own->CreateRecordMap(address));
    if (again.get() == nullptr) return;
    CallGathered(gathered, [&](CUpdateRecordObserver* o) { call(o, again.get()); });
  });
}

// An update event, raised once per cell write (a calculation raises
// millions): at each table on the way up from the record's own table, the
// field of the changed field's index (when the table has it) runs its
// triggers and gives its observers, then the table gives its own; the
// database's observers come last. Nothing is gathered or called when no
// observer was met.
template <typename Call>
void RaiseUpdateEvent(const ObserverList<CUpdateRecordObserver>& databaseObservers, CDBTable* table,
                      CDBField* field, CDBRecord* record, bool before, Call call) {
  const int fieldIndex = field != nullptr ? field->Index() : -1;
  CDBTable* start = record != nullptr && record->Table() != nullptr ? record->Table() : table;
  std::vector<CUpdateRecordObserver*> gathered;
  for (CDBTable* t = start; t != nullptr; t = t->ParentTable()) {
    if (fieldIndex >= 0 && t->FieldCount() > fieldIndex) {
      if (CDBField* f = t->GetField(fieldIndex)) {
        CDBTrigger* first = before ? f->FirstBeforeUpdateRecordTrigger() : f->FirstAfterUpdateRecordTrigger();
        if (first != nullptr) RunTriggers(first, record);
        if (!f->UpdateObservers().Empty()) Gather(gathered, f->UpdateObservers());
      }
    }
    if (!t->UpdateObservers().Empty()) Gather(gathered, t->UpdateObservers());
  }
  if (!databaseObservers.Empty()) Gather(gathered, databaseObservers);
  if (gathered.empty()) return;
  CallUpdateObservers(gathered, record, call);
}

}  // namespace

// Lets the events test watch which triggers an event visits, in order;
// null stops watching.
void SetTriggerRunHookForTest(TriggerRunHook hook) { g_triggerRunHook = hook; }

void CDatabase::ResetRecordEventState() {
  addObservers_.Clear();
  deleteObservers_.Clear();
  updateObservers_.Clear();
  firstCmdLogCallback_ = nullptr;
  firstAutoCalcCallback_ = nullptr;
  rebuildVertexCallback_ = nullptr;
}

// ---------------------------------------------------------------------------
// Registration

void CDatabase::RegisterAddRecordObserver(CAddRecordObserver* observer) {
  addObservers_.Register(observer);
}

void CDatabase::RegisterDeleteRecordObserver(CDeleteRecordObserver* observer) {
  deleteObservers_.Register(observer);
}

void CDatabase::RegisterUpdateRecordObserver(CUpdateRecordObserver* observer) {
  NoteUpdateWatch();
  try {
    updateObservers_.Register(observer);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

void CDatabase::UnregisterAddRecordObserver(CAddRecordObserver* observer) {
  addObservers_.Unregister(observer);
}

void CDatabase::UnregisterDeleteRecordObserver(CDeleteRecordObserver* observer) {
  deleteObservers_.Unregister(observer);
}

void CDatabase::UnregisterUpdateRecordObserver(CUpdateRecordObserver* observer) {
  updateObservers_.Unregister(observer);
}

namespace {

template <typename Callback>
bool InChain(const Callback* first, const Callback* callback) {
  for (const Callback* c = first; c != nullptr; c = c->next) {
    if (c == callback) return true;
  }
  return false;
}

// Pushing a callback that is already linked would make the chain a loop.
template <typename Callback>
void PushCallback(Callback*& first, Callback* callback) {
  if (callback == nullptr || InChain(first, callback)) return;
  callback->next = first;
  first = callback;
}

template <typename Callback>
void UnlinkCallback(Callback*& first, Callback* callback) {
  for (Callback** link = &first; *link != nullptr; link = &(*link)->next) {
    if (*link != callback) continue;
    *link = callback->next;
    callback->next = nullptr;
    return;
  }
}

}  // namespace

void CDatabase::RegisterCommandLogCallback(CCommandLogCallback* callback) {
  PushCallback(firstCmdLogCallback_, callback);
}

void CDatabase::UnregisterCommandLogCallback(CCommandLogCallback* callback) {
  UnlinkCallback(firstCmdLogCallback_, callback);
}

void CDatabase::RegisterAutoCalculatorCallback(CAutoCalculatorCallback* callback) {
  PushCallback(firstAutoCalcCallback_, callback);
}

void CDatabase::UnregisterAutoCalculatorCallback(CAutoCalculatorCallback* callback) {
  UnlinkCallback(firstAutoCalcCallback_, callback);
}

void CDatabase::RegisterNeedAddRebuildVertexCallback(CAddRebuildVertexCallback* callback) {
  rebuildVertexCallback_ = callback;
}

void CDatabase::UnregisterNeedAddRebuildVertexCallback(CAddRebuildVertexCallback* /*callback*/) {
  rebuildVertexCallback_ = nullptr;
}

bool CDatabase::IsPausedCmdLog(int commandType, CDBRecord* record, CDBField* field) const {
  if (IsPausedCmdLog()) return true;
  for (CCommandLogCallback* c = firstCmdLogCallback_; c != nullptr; c = c->next) {
    if (c->NeedPauseCmdLog(commandType, record, field)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Events

void CDatabase::BeforeAddRecord(CDBTable* table) {
  if (IsPausedObserver()) return;
  std::vector<CAddRecordObserver*> gathered;
  for (CDBTable* t = table; t != nullptr; t = t->ParentTable()) Gather(gathered, t->AddObservers());
  Gather(gathered, addObservers_);
  CallGathered(gathered, [table](CAddRecordObserver* o) { o->BeforeAddRecord(table); });
}

void CDatabase::AfterAddRecord(CDBTable* table, CDBRecord* record) {
  if (IsPausedObserver()) return;
  std::vector<CAddRecordObserver*> gathered;
  for (CDBTable* t = table; t != nullptr; t = t->ParentTable()) {
    RunTriggers(t->FirstAfterAddRecordTrigger(), record);
    Gather(gathered, t->AddObservers());
  }
  Gather(gathered, addObservers_);
  CallGathered(gathered, [table, record](CAddRecordObserver* o) { o->AfterAddRecord(table, record); });
}

void CDatabase::BeforeDeleteRecord(CDBTable* table, CDBRecord* record) {
  if (IsPausedObserver()) return;
  std::vector<CDeleteRecordObserver*> gathered;
  for (CDBTable* t = table; t != nullptr; t = t->ParentTable()) {
    Gather(gathered, t->DeleteObservers());
    RunTriggers(t->FirstBeforeDeleteRecordTrigger(), record);
  }
  Gather(gathered, deleteObservers_);
  CallGathered(gathered,
               [table, record](CDeleteRecordObserver* o) { o->BeforeDeleteRecord(table, record); });
}

void CDatabase::AfterDeleteRecord(CDBTable* table) {
  if (IsPausedObserver()) return;
  std::vector<CDeleteRecordObserver*> gathered;
  for (CDBTable* t = table; t != nullptr; t = t->ParentTable()) Gather(gathered, t->DeleteObservers());
  Gather(gathered, deleteObservers_);
  CallGathered(gathered, [table](CDeleteRecordObserver* o) { o->AfterDeleteRecord(table); });
}

void CDatabase::BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record, bool skip) {
  if (!AnyUpdateWatch() || IsPausedObserver() || skip) return;
  RaiseUpdateEvent(updateObservers_, table, field, record, true,
                   [table, field](CUpdateRecordObserver* o, CDBRecord* r) { o->BeforeUpdateRecord(table, field, r); });
}

void CDatabase::AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) {
  if (!AnyUpdateWatch() || IsPausedObserver()) return;
  RaiseUpdateEvent(updateObservers_, table, field, record, false,
                   [table, field](CUpdateRecordObserver* o, CDBRecord* r) { o->AfterUpdateRecord(table, field, r); });
}

// ---------------------------------------------------------------------------
// Relationship hooks
//
// They tell the relationship engine which cells a record change touches;
// without an engine they only calculate through RelCalculate, which then
// does nothing.

void CDatabase::CalculateOutsideEdit() {
  if (EditDepth() == 0 && relationship_ != nullptr && !RelIsCalculating()) RelCalculate(true);
}

void CDatabase::UpdateRel_BeforeAddRecord(CDBTable* /*table*/) {}

void CDatabase::UpdateRel_AfterDeleteRecord(CDBTable* /*table*/, const FileAddress& /*address*/) {}

void CDatabase::UpdateRel_AfterAddRecord(CDBTable* /*table*/, CDBRecord* record) {
  if (!needUpdateRelation_ || record == nullptr) return;
  // Earlier pending changes are calculated before this record joins.
  CalculateOutsideEdit();
  if (NeedCompileAll()) return;
  if (engine_ != nullptr && record->Table() != nullptr) {
    // The new record's calculated cells calculate; relation filters that
    // read its fields may now select it.
    CDBTable* own = record->Table();
    for (int i = 0; i < own->FieldCount(); ++i) {
      CDBField* field = own->GetField(i);
      if (field == nullptr) continue;
      if (field->GetRecordCalculator(record) != nullptr) {
        engine_->AddRebuildGraphVertex(record->Addr(), own->Index(), i);
      } else {
        AddRebuildRelGraphVertexes(field, record);
      }
    }
  }
  CalculateOutsideEdit();
}

void CDatabase::UpdateRel_BeforeDeleteRecord(CDBTable* table, CDBRecord* record) {
  if (table == nullptr || record == nullptr || record->IsAlone()) return;
  const bool engine = !NeedCompileAll() && engine_ != nullptr;
  // The record's vertices go first; a record whose cells are being
  // calculated must then stay until the calculation ends, and the refusal
  // comes before anything else changes.
  if (engine_ != nullptr) engine_->DeleteRecord(record->Addr(), table->FieldCount());
  // Script items are released whatever the relation switch says: the cells
  // that named them are about to go.
  for (int i = 0; i < table->FieldCount(); ++i) {
    CDBField* field = table->GetField(i);
    if (field == nullptr) continue;
    if (field->IsScriptField() && record->Table() == table) field->ReleaseCellScript(record);
    // Relation filters reading the field may drop the record.
    if (engine && needUpdateRelation_) AddRebuildRelGraphVertexes(field, record);
  }
  if (!engine) return;
  CalculateOutsideEdit();
}

void CDatabase::UpdateRel_BeforeUpdateRecord(CDBTable* /*table*/, CDBField* field,
                                             CDBRecord* record) {
  if (!needUpdateRelation_ || field == nullptr || record == nullptr || record->IsAlone()) return;
  if (NeedCompileAll() || engine_ == nullptr) return;
  AddRebuildRelGraphVertexes(field, record);
  // A cell being calculated is written by its own calculator: the cells
  // that read it are in the round already.
  if (engine_->IsCellCalculating(record->Addr(), field->Index())) return;
  AddChangeVertexes(field, record);
}

void CDatabase::UpdateRel_AfterUpdateRecord(CDBTable* /*table*/, CDBField* field,
                                            CDBRecord* record) {
  if (!needUpdateRelation_ || field == nullptr || record == nullptr || record->IsAlone()) return;
  if (NeedCompileAll()) return;
  AddRebuildRelGraphVertexes(field, record);
  CalculateOutsideEdit();
}

}  // namespace qor
