// Record events of the database: the order in which triggers and observers
// run along a derivation family, call counts, pausing, registration of
// observers and callbacks, the command-log question and the hooks on
// records that were never added.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/text.h"
#include "platform/pagestor/block.h"
#include "table/record.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace qor {
// Defined with the events: watches the triggers an event visits.
void SetTriggerRunHookForTest(void (*hook)(CDBTrigger*, CDBRecord*));
// Defined with the update hooks: forgets that a watch was seen.
void ForgetUpdateWatchForTest();
}  // namespace qor

namespace {

using namespace qor;

// One log for triggers and observers, so the tests see their interleaving.
std::vector<std::string>& Log() {
  // One log serves the whole test program, so the fixture clears it before and after each test.
  static std::vector<std::string> log;
  return log;
}

// A null text becomes an empty string, so it can be appended to a label without a check.
std::string Narrow(const char16_t* text) { return os::Utf16ToUtf8Lossy(text != nullptr ? text : u""); }

// A trigger is named by its table and, for field triggers, its stored name.
void RecordTrigger(CDBTrigger* trigger, CDBRecord* /*record*/) {
  // A table trigger gives "trigger Q" and a field trigger "trigger Q.qa". Two table triggers on
  // one table give the same line twice, and the tests count on that repetition.
  std::string label = "trigger " + Narrow(trigger->Table()->Name());
  if (trigger->Field() != nullptr) label += "." + Narrow(trigger->Name());
  Log().push_back(label);
}

// Installs the trigger hook for its own lifetime. The destructor sets the hook to null and does
// not restore an earlier one, so two watches must not overlap. A copy would switch the hook off
// when it died, hence the deleted copy operations.
class TriggerWatch {
 public:
  TriggerWatch() { SetTriggerRunHookForTest(&RecordTrigger); }
  ~TriggerWatch() { SetTriggerRunHookForTest(nullptr); }
  TriggerWatch(const TriggerWatch&) = delete;
  TriggerWatch& operator=(const TriggerWatch&) = delete;
};

// Observes every kind of event, logging its name, what it was called
// with and the call count it saw.
class Watcher : public CAddRecordObserver, public CDeleteRecordObserver, public CUpdateRecordObserver {
 public:
  explicit Watcher(std::string name) : name_(std::move(name)) {}

  // Each of the three bases has its own CallCount, so the name must be qualified; that also picks
  // the counter of the event being handled. Events that pass no record note null.
  void BeforeAddRecord(CDBTable* table) override { Note(CAddRecordObserver::CallCount(), table, nullptr); }
  void AfterAddRecord(CDBTable* table, CDBRecord* record) override {
    Note(CAddRecordObserver::CallCount(), table, record);
  }
  void BeforeDeleteRecord(CDBTable* table, CDBRecord* record) override {
    Note(CDeleteRecordObserver::CallCount(), table, record);
  }
  void AfterDeleteRecord(CDBTable* table) override { Note(CDeleteRecordObserver::CallCount(), table, nullptr); }
  void BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) override {
    // Set outside Note because just the update events carry a field. Add and delete events leave
    // the last value as it was.
    lastField = field;
    Note(CUpdateRecordObserver::CallCount(), table, record);
  }
  void AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) override {
    lastField = field;
    Note(CUpdateRecordObserver::CallCount(), table, record);
  }

  std::vector<int> seenCounts;
  CDBTable* lastTable = nullptr;
  CDBRecord* lastRecord = nullptr;
  CDBField* lastField = nullptr;
  bool throwOnCall = false;

 private:
  // Records first and throws last, so a failing observer still appears in the log and in
  // seenCounts.
  void Note(int count, CDBTable* table, CDBRecord* record) {
    seenCounts.push_back(count);
    lastTable = table;
    lastRecord = record;
    Log().push_back("observer " + name_);
    if (throwOnCall) throw std::runtime_error("observer failed");
  }
  std::string name_;
};

// Holds one database with a parent table and a table derived from it. The tests mostly raise
// events directly on the database with a record that was not added, which separates the dispatch
// from the record life cycle.
class EventsTest : public ::testing::Test {
 protected:
  // P(InnerID, a) and Q derived from P with its own field b.
  void SetUp() override {
    Log().clear();
    // The expected numbers fix the layout that the tests use as indexes. Field a is 1, after
    // InnerID, and b is 2 in Q because it follows the inherited InnerID and a. An inherited field
    // thus has the same index in both tables.
    ASSERT_EQ(db_->AddTable(u"P", TABLETYPE_NORMAL), 0);
    ASSERT_EQ(db_->GetTable(0)->AddField(u"a", FIELDTYPE_INT), 1);
    ASSERT_EQ(db_->AddTable(u"Q", TABLETYPE_NORMAL, db_->GetTable(0)), 1);
    ASSERT_EQ(db_->GetTable(1)->AddField(u"b", FIELDTYPE_INT), 2);
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the record is released while its database is still
    // open.
    FreeRecord();
    Log().clear();
  }

  // Looked up on each call, so the fixture keeps no table pointer across Reopen.
  CDBTable* P() { return db_->GetTable(0); }
  CDBTable* Q() { return db_->GetTable(1); }

  // A new record of the table, not added (InnerID -1).
  CDBRecord* NewRecord(CDBTable* table) {
    // The fixture owns the record it returns. The next NewRecord, Reopen or the end of the test
    // frees it, so a test can hold just one at a time.
    FreeRecord();
    const FileAddress at = table->DirectNewRecord();
    // The fatal ASSERT macros need a function that returns void, so these checks are the non-fatal
    // kind.
    EXPECT_FALSE(at.IsNull());
    record_ = table->CreateRecordMap(at);
    EXPECT_NE(record_, nullptr);
    return record_;
  }
  void FreeRecord() {
    if (record_ != nullptr) record_->Free();
    // Resetting the pointer makes a repeated call harmless, as when Reopen is followed by
    // NewRecord.
    record_ = nullptr;
  }

  // Stores a named update trigger on a field; triggers load when the
  // database opens, so the caller reopens afterwards.
  void StoreFieldTrigger(CDBField* field, bool before, const char16_t* name) {
    CBlock* block = db_->Block();
    db_->FileManager()->BeginAtom();
    const FileAddress a = NewScriptStru(block, name, nullptr);
    ASSERT_FALSE(a.IsNull());
    FieldStru* stru = field->GetFieldStru();
    // The flag picks which of the field's two lists is extended. The call gets the address of the
    // list head because the first entry has to be stored there.
    ASSERT_TRUE(AppendScriptStru(block, before ? &stru->firstBeforeUpdateTrigger : &stru->firstAfterUpdateTrigger, a));
    // The head lies in the field's own structure, so the field has to be marked as changed along
    // with the new script entry.
    field->SetDataChanged();
    db_->FileManager()->EndAtom();
  }
  void Reopen() {
    // The record map belongs to the open database and has to go before that is closed.
    FreeRecord();
    db_.Reopen();
  }

  vorntest::DbFixture db_;
  CDBRecord* record_ = nullptr;
};

using Lines = std::vector<std::string>;

// One observer in two lists is called twice in one dispatch, once for the table and once for the
// database. The counter lets it tell the calls apart: it reads 0, then 1.
TEST_F(EventsTest, AnObserverOnTheTableAndTheDatabaseSeesItsSecondCall) {
  CDBRecord* r = NewRecord(P());
  Watcher w("w");
  P()->RegisterAddRecordObserver(&w);
  db_->RegisterAddRecordObserver(&w);
  db_->AfterAddRecord(P(), r);
  EXPECT_EQ(w.seenCounts, (std::vector<int>{0, 1}));
  // The counter is reset once the dispatch is over, not at the start of the next one.
  EXPECT_EQ(w.CAddRecordObserver::CallCount(), 0);
  EXPECT_EQ(w.lastRecord, r);
  // The next dispatch starts again from 0.
  db_->BeforeAddRecord(P());
  EXPECT_EQ(w.seenCounts, (std::vector<int>{0, 1, 0, 1}));
  // The watcher is a local and dies before the database, so it is taken out of both lists first.
  P()->UnregisterAddRecordObserver(&w);
  db_->UnregisterAddRecordObserver(&w);
}

// The dispatch makes two full passes from Q up to P, first for triggers and then for observers,
// with the database's observers last. Mixing the passes would put "observer Q" before "trigger P".
TEST_F(EventsTest, AddAndDeleteEventsRunTriggersUpTheFamilyBeforeAnyObserver) {
  TriggerWatch watch;
  // Two triggers on the same table show that the whole list runs, giving "trigger Q" twice before
  // "trigger P".
  CDBTrigger* q1 = Q()->AddAfterAddRecordTrigger();
  CDBTrigger* q2 = Q()->AddAfterAddRecordTrigger();
  CDBTrigger* p1 = P()->AddAfterAddRecordTrigger();
  ASSERT_TRUE(q1 && q2 && p1);
  ASSERT_NE(Q()->AddBeforeDeleteRecordTrigger(), nullptr);
  ASSERT_NE(P()->AddBeforeDeleteRecordTrigger(), nullptr);
  Watcher wq("Q"), wp("P"), wd("db");
  Q()->RegisterAddRecordObserver(&wq);
  P()->RegisterAddRecordObserver(&wp);
  db_->RegisterAddRecordObserver(&wd);
  Q()->RegisterDeleteRecordObserver(&wq);
  P()->RegisterDeleteRecordObserver(&wp);
  db_->RegisterDeleteRecordObserver(&wd);
  CDBRecord* r = NewRecord(Q());

  // Triggers were added for after-add and before-delete, so the other two events should log
  // observers alone.
  const Lines observers{"observer Q", "observer P", "observer db"};
  const Lines withTriggers{"trigger Q", "trigger Q", "trigger P", "observer Q", "observer P", "observer db"};
  struct Case {
    const char* event;
    void (*raise)(CDatabase*, CDBTable*, CDBRecord*);
    // A reference to one of the two lists above, which must therefore outlive the cases.
    const Lines& expected;
  } cases[] = {
      {"BeforeAddRecord", [](CDatabase* d, CDBTable* t, CDBRecord*) { d->BeforeAddRecord(t); }, observers},
      {"AfterAddRecord", [](CDatabase* d, CDBTable* t, CDBRecord* rec) { d->AfterAddRecord(t, rec); },
       withTriggers},
      {"AfterDeleteRecord", [](CDatabase* d, CDBTable* t, CDBRecord*) { d->AfterDeleteRecord(t); }, observers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Log().clear();
    c.raise(db_.get(), Q(), r);
    EXPECT_EQ(Log(), c.expected);
    EXPECT_EQ(wq.lastTable, Q());  // the table argument, not the walked one
    EXPECT_EQ(wp.lastTable, Q());
  }
  Log().clear();
  // Kept apart from the loop because Q has a single trigger for this event, so "trigger Q" is
  // expected once.
  db_->BeforeDeleteRecord(Q(), r);
  EXPECT_EQ(Log(), (Lines{"trigger Q", "trigger P", "observer Q", "observer P", "observer db"}));
  EXPECT_EQ(wd.lastRecord, r);

  // Starting at the parent walks only the parent.
  Log().clear();
  db_->AfterAddRecord(P(), r);
  EXPECT_EQ(Log(), (Lines{"trigger P", "observer P", "observer db"}));
  db_->UnregisterAddRecordObserver(&wd);
  db_->UnregisterDeleteRecordObserver(&wd);
}

// Triggers run first, from the record's table upwards. Then the observers of each table follow,
// the field's before the table's, and the database comes last. For field 1 that gives Q.a, Q, P.a,
// P, db.
TEST_F(EventsTest, UpdateEventsWalkTheFieldOfTheSameIndexFromTheRecordsOwnTable) {
  StoreFieldTrigger(P()->GetField(1), true, u"pa");
  StoreFieldTrigger(Q()->GetField(1), true, u"qa");
  StoreFieldTrigger(Q()->GetField(2), true, u"qb");
  StoreFieldTrigger(Q()->GetField(1), false, u"qa-after");
  StoreFieldTrigger(P()->GetField(1), false, u"pa-after");
  // Reopening loads the stored triggers. It has to come before the registrations below, because
  // closing the database drops them.
  Reopen();
  TriggerWatch watch;
  Watcher fp("P.a"), tp("P"), fq("Q.a"), fqb("Q.b"), tq("Q"), wd("db");
  P()->GetField(1)->RegisterUpdateRecordObserver(&fp);
  P()->RegisterUpdateRecordObserver(&tp);
  Q()->GetField(1)->RegisterUpdateRecordObserver(&fq);
  Q()->GetField(2)->RegisterUpdateRecordObserver(&fqb);
  Q()->RegisterUpdateRecordObserver(&tq);
  db_->RegisterUpdateRecordObserver(&wd);
  CDBRecord* r = NewRecord(Q());

  struct Case {
    const char* name;
    bool before;
    CDBTable* table;
    CDBField* field;
    Lines expected;
  } cases[] = {
      // A writer may name the parent: the walk still starts at Q.
      {"inherited before", true, P(), P()->GetField(1),
       {"trigger Q.qa", "trigger P.pa", "observer Q.a", "observer Q", "observer P.a", "observer P", "observer db"}},
      {"inherited after", false, Q(), Q()->GetField(1),
       {"trigger Q.qa-after", "trigger P.pa-after", "observer Q.a", "observer Q", "observer P.a", "observer P",
        "observer db"}},
      // The parent has no field 2: only its table observers join.
      {"own field", true, Q(), Q()->GetField(2), {"trigger Q.qb", "observer Q.b", "observer Q", "observer P", "observer db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log().clear();
    if (c.before) {
      db_->BeforeUpdateRecord(c.table, c.field, r, false);
    } else {
      db_->AfterUpdateRecord(c.table, c.field, r);
    }
    EXPECT_EQ(Log(), c.expected);
    // Observers receive the table and field the writer named. In the first case that is P,
    // although the walk began at Q.
    EXPECT_EQ(wd.lastTable, c.table);
    EXPECT_EQ(wd.lastField, c.field);
    EXPECT_EQ(wd.lastRecord, r);
  }
  Log().clear();
  db_->BeforeUpdateRecord(Q(), Q()->GetField(1), r, true);
  EXPECT_TRUE(Log().empty()) << "skip runs nothing";
  db_->UnregisterUpdateRecordObserver(&wd);
}

// An event that meets no observer on the way gathers nothing; one lone
// observer anywhere on the walk must still be reached, and triggers run
// with no observer at all.
TEST_F(EventsTest, AnUpdateEventReachesALoneObserverWhereverItIsRegistered) {
  StoreFieldTrigger(P()->GetField(1), false, u"pa-after");
  Reopen();
  // The stored trigger sits on the parent's field and runs after an update, so it should show up
  // in each case below whatever the observers do.
  TriggerWatch watch;
  CDBRecord* r = NewRecord(Q());
  Watcher w("lone");
  {
    SCOPED_TRACE("no observer");
    Log().clear();
    db_->AfterUpdateRecord(Q(), Q()->GetField(1), r);
    EXPECT_EQ(Log(), (Lines{"trigger P.pa-after"}));
  }
  struct Case {
    const char* name;
    // One function does both directions, so each case removes its observer from the very place
    // where it was added.
    std::function<void(bool)> place;  // true registers, false unregisters
  } cases[] = {
      {"own field", [&](bool on) { on ? Q()->GetField(1)->RegisterUpdateRecordObserver(&w)
                                       : Q()->GetField(1)->UnregisterUpdateRecordObserver(&w); }},
      {"own table", [&](bool on) { on ? Q()->RegisterUpdateRecordObserver(&w) : Q()->UnregisterUpdateRecordObserver(&w); }},
      {"parent field", [&](bool on) { on ? P()->GetField(1)->RegisterUpdateRecordObserver(&w)
                                          : P()->GetField(1)->UnregisterUpdateRecordObserver(&w); }},
      {"parent table", [&](bool on) { on ? P()->RegisterUpdateRecordObserver(&w) : P()->UnregisterUpdateRecordObserver(&w); }},
      {"database", [&](bool on) { on ? db_->RegisterUpdateRecordObserver(&w) : db_->UnregisterUpdateRecordObserver(&w); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database remembers that an update observer was once registered. Without this reset the
    // first case would leave that mark set, and a later registration place that failed to set it
    // would go unnoticed.
    ForgetUpdateWatchForTest();
    c.place(true);
    Log().clear();
    db_->BeforeUpdateRecord(Q(), Q()->GetField(1), r, false);
    db_->AfterUpdateRecord(Q(), Q()->GetField(1), r);
    // The before event logs just the observer, as no trigger is stored for it. The after event
    // logs the trigger and then the observer.
    EXPECT_EQ(Log(), (Lines{"observer lone", "trigger P.pa-after", "observer lone"}));
    // Removed again so that the next case also has a single observer.
    c.place(false);
  }
}

// A trigger added to a field runs at the next write, with no observer
// anywhere.
TEST_F(EventsTest, AnAddedUpdateTriggerRunsWithoutAnyObserver) {
  TriggerWatch watch;
  CDBRecord* r = NewRecord(Q());
  // Added while the database is open, with no reopen in between, so the trigger must take effect
  // at once.
  ASSERT_NE(P()->GetField(1)->AddAfterUpdateRecordTrigger(), nullptr);
  Log().clear();
  db_->AfterUpdateRecord(Q(), Q()->GetField(1), r);
  EXPECT_EQ(Log().size(), 1u);
  // Compares just the first ten characters, "trigger P.", because the name given to the new
  // trigger is not fixed here. The check for an empty log avoids reading a missing entry after the
  // size check above has failed.
  EXPECT_EQ(Log().empty() ? "" : Log()[0].substr(0, 10), "trigger P.");
}

TEST_F(EventsTest, ThePauseCounterStopsEveryEventUntilItIsBackAtZero) {
  TriggerWatch watch;
  // The triggers are there to show that pausing the observers holds back triggers too.
  ASSERT_NE(P()->AddAfterAddRecordTrigger(), nullptr);
  ASSERT_NE(P()->AddBeforeDeleteRecordTrigger(), nullptr);
  Watcher w("w");
  db_->RegisterAddRecordObserver(&w);
  db_->RegisterDeleteRecordObserver(&w);
  db_->RegisterUpdateRecordObserver(&w);
  CDBRecord* r = NewRecord(P());
  CDBField* f = P()->GetField(1);
  auto raiseAll = [&] {
    db_->BeforeAddRecord(P());
    db_->AfterAddRecord(P(), r);
    db_->BeforeDeleteRecord(P(), r);
    db_->AfterDeleteRecord(P());
    db_->BeforeUpdateRecord(P(), f, r, false);
    db_->AfterUpdateRecord(P(), f, r);
  };
  db_->BeginPauseObserver();
  db_->BeginPauseObserver();
  raiseAll();
  // This brings the counter from 2 to 1, so the second round of events must stay silent as well.
  db_->EndPauseObserver();
  raiseAll();
  EXPECT_TRUE(Log().empty());
  db_->EndPauseObserver();
  raiseAll();
  EXPECT_EQ(Log().size(), 8u);  // six observer calls and two triggers
  db_->UnregisterAddRecordObserver(&w);
  db_->UnregisterDeleteRecordObserver(&w);
  db_->UnregisterUpdateRecordObserver(&w);
}

TEST_F(EventsTest, AnObserverExceptionPassesThroughAndStopsTheDispatch) {
  Watcher first("first"), failing("failing"), later("later");
  failing.throwOnCall = true;
  // The database's list runs newest first, so the observer registered first is reached last. The
  // throw comes before its turn.
  db_->RegisterDeleteRecordObserver(&later);
  db_->RegisterDeleteRecordObserver(&failing);
  P()->RegisterDeleteRecordObserver(&first);
  EXPECT_THROW(db_->AfterDeleteRecord(P()), std::runtime_error);
  EXPECT_EQ(Log(), (Lines{"observer first", "observer failing"}));
  EXPECT_EQ(first.CDeleteRecordObserver::CallCount(), 1);  // left as the throw found it
  db_->UnregisterDeleteRecordObserver(&failing);
  db_->UnregisterDeleteRecordObserver(&later);
}

// Each registration is an entry of its own, so the same observer can stand in the list twice.
// Newest first the list is w, other, w; removing w once takes the front entry and leaves other, w.
TEST_F(EventsTest, UnregisteringRemovesTheNewestRegistrationOnly) {
  Watcher w("w"), other("other");
  db_->RegisterUpdateRecordObserver(&w);
  db_->RegisterUpdateRecordObserver(&other);
  db_->RegisterUpdateRecordObserver(&w);
  CDBRecord* r = NewRecord(P());
  db_->AfterUpdateRecord(P(), P()->GetField(1), r);
  EXPECT_EQ(Log(), (Lines{"observer w", "observer other", "observer w"}));
  db_->UnregisterUpdateRecordObserver(&w);
  Watcher never("never");
  // Removing an observer that was not registered leaves the list unchanged.
  db_->UnregisterUpdateRecordObserver(&never);
  Log().clear();
  db_->AfterUpdateRecord(P(), P()->GetField(1), r);
  EXPECT_EQ(Log(), (Lines{"observer other", "observer w"}));
  db_->UnregisterUpdateRecordObserver(&w);
  db_->UnregisterUpdateRecordObserver(&other);
  Log().clear();
  db_->AfterUpdateRecord(P(), P()->GetField(1), r);
  EXPECT_TRUE(Log().empty());
}

TEST_F(EventsTest, RegistrationsEndWhenTheDatabaseCloses) {
  Watcher w("w");
  db_->RegisterAddRecordObserver(&w);
  // Answers that the log must pause. If this callback survived the reopen, the last check would
  // give true.
  struct Refuse : CCommandLogCallback {
    bool NeedPauseCmdLog(int, CDBRecord*, CDBField*) override { return true; }
  } refuse;
  db_->RegisterCommandLogCallback(&refuse);
  Reopen();
  db_->BeforeAddRecord(P());
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(db_->FirstCommandLogCallback(), nullptr);
  EXPECT_FALSE(db_->IsPausedCmdLog(kUpdateRecordCommandType, nullptr, nullptr));
}

// Answers a fixed value and remembers what it was asked.
struct Answer : CCommandLogCallback {
  explicit Answer(bool a) : answer(a) {}
  bool NeedPauseCmdLog(int type, CDBRecord* record, CDBField* field) override {
    ++asked;
    lastType = type;
    lastRecord = record;
    lastField = field;
    return answer;
  }
  bool answer;
  int asked = 0;
  int lastType = 0;
  CDBRecord* lastRecord = nullptr;
  CDBField* lastField = nullptr;
};

// A callback that answers true refuses the recording. The newer one answers false, so the question
// goes on to the older one, which refuses: both have been asked once.
TEST_F(EventsTest, TheCommandLogQuestionAsksNewestFirstUntilOneRefuses) {
  CDBRecord* r = NewRecord(P());
  CDBField* f = P()->GetField(1);
  Answer older(true), newer(false);
  db_->RegisterCommandLogCallback(&older);
  db_->RegisterCommandLogCallback(&newer);
  EXPECT_EQ(db_->FirstCommandLogCallback(), &newer);
  EXPECT_TRUE(db_->IsPausedCmdLog(kUpdateRecordCommandType, r, f));
  EXPECT_EQ(newer.asked, 1);
  EXPECT_EQ(older.asked, 1);
  // Written as a number on purpose of checking the value of kUpdateRecordCommandType and not just
  // its name.
  EXPECT_EQ(older.lastType, 3);
  EXPECT_EQ(older.lastRecord, r);
  EXPECT_EQ(older.lastField, f);

  // Paused: true at once, nobody is asked.
  db_->BeginPauseCmdLog();
  EXPECT_TRUE(db_->IsPausedCmdLog(kAddRecordCommandType, r, nullptr));
  // The sum is still the 1 + 1 from the first question.
  EXPECT_EQ(newer.asked + older.asked, 2);
  db_->EndPauseCmdLog();

  // The first refusal ends the question.
  newer.answer = true;
  EXPECT_TRUE(db_->IsPausedCmdLog(kDeleteRecordCommandType, r, nullptr));
  EXPECT_EQ(newer.asked, 2);
  EXPECT_EQ(older.asked, 1);

  Answer never(true);
  db_->UnregisterCommandLogCallback(&never);
  EXPECT_EQ(db_->FirstCommandLogCallback(), &newer);
  // The chain runs through the callbacks' own next pointers, so a callback has room for one place
  // in one chain. Linking the head again would make it point to itself, and a walk would not end.
  EXPECT_EQ(newer.next, &older);
  EXPECT_EQ(older.next, nullptr);

  // Registering a linked callback again must not turn the chain into a loop.
  db_->RegisterCommandLogCallback(&newer);
  db_->RegisterCommandLogCallback(&older);
  EXPECT_EQ(newer.next, &older);
  EXPECT_EQ(older.next, nullptr);

  // Takes the last callback off the chain. The one left answers false, nobody refuses and
  // recording goes on.
  db_->UnregisterCommandLogCallback(&older);
  newer.answer = false;
  EXPECT_FALSE(db_->IsPausedCmdLog(kUpdateRecordCommandType, r, f));
  db_->UnregisterCommandLogCallback(&newer);
  EXPECT_EQ(db_->FirstCommandLogCallback(), nullptr);
  EXPECT_FALSE(db_->IsPausedCmdLog(kUpdateRecordCommandType, r, f));
}

// The record life cycle raises the events inside its edits.
TEST_F(EventsTest, AddingAndDeletingARecordRaiseTheEvents) {
  TriggerWatch watch;
  ASSERT_NE(P()->AddAfterAddRecordTrigger(), nullptr);
  Watcher w("w");
  db_->RegisterAddRecordObserver(&w);
  db_->RegisterDeleteRecordObserver(&w);
  const FileAddress at = Q()->NewRecord();
  ASSERT_FALSE(at.IsNull());
  ASSERT_TRUE(Q()->AddRecord(at, false));
  // Read in order: the observer before the add, then the parent's trigger and the observer after
  // it. The record belongs to Q, so the trigger is reached through the family.
  EXPECT_EQ(Log(), (Lines{"observer w", "trigger P", "observer w"}));
  EXPECT_EQ(w.lastTable, Q());
  Log().clear();
  ASSERT_TRUE(Q()->DeleteRecord(at));
  // One line before and one after the deletion; no delete trigger was added.
  EXPECT_EQ(Log(), (Lines{"observer w", "observer w"}));
  db_->UnregisterAddRecordObserver(&w);
  db_->UnregisterDeleteRecordObserver(&w);
}

TEST_F(EventsTest, CalculatorAndRebuildVertexCallbacks) {
  // The chain is newest first, c, b, a. Removing b has to join c to a, and removing c then has to
  // move the head to a.
  struct Calc : CAutoCalculatorCallback {
    NeedCalculateType AutoCalculate(CDBRecord*, CDBField*) override { return NEEDCALC_SKIP; }
  } a, b, c;
  db_->RegisterAutoCalculatorCallback(&a);
  db_->RegisterAutoCalculatorCallback(&b);
  db_->RegisterAutoCalculatorCallback(&c);
  db_->UnregisterAutoCalculatorCallback(&b);  // from the middle
  ASSERT_EQ(db_->FirstAutoCalculatorCallback(), &c);
  EXPECT_EQ(c.NextCallBack(), &a);
  EXPECT_EQ(a.NextCallBack(), nullptr);
  db_->UnregisterAutoCalculatorCallback(&c);
  EXPECT_EQ(db_->FirstAutoCalculatorCallback(), &a);

  struct Vertex : CAddRebuildVertexCallback {
    bool NeedAddRebuildVertex(CDBRecord*, CDBField*, CDBRecord*, CDBField*) override { return false; }
  } v1, v2;
  // There is a single slot for this kind of callback, not a chain, so the second registration
  // replaces the first.
  db_->RegisterNeedAddRebuildVertexCallback(&v1);
  db_->RegisterNeedAddRebuildVertexCallback(&v2);
  EXPECT_EQ(db_->RebuildVertexCallback(), &v2);
  db_->UnregisterNeedAddRebuildVertexCallback(&v1);  // clears whatever the argument
  EXPECT_EQ(db_->RebuildVertexCallback(), nullptr);
}

// NEEDCALC_CALCULATE passes the question on to the next older callback, and another answer ends
// it. It is also the result when no callback is registered.
TEST_F(EventsTest, AFieldTakesTheFirstAutoCalculatorAnswerOtherThanCalculateNewestFirst) {
  CDBRecord* r = NewRecord(Q());
  CDBField* b = Q()->GetField(2);
  EXPECT_EQ(b->CalculatorAutoExecute(r), NEEDCALC_CALCULATE);  // no callback
  struct Answer : CAutoCalculatorCallback {
    Answer(std::string n, NeedCalculateType a) : name(std::move(n)), answer(a) {}
    NeedCalculateType AutoCalculate(CDBRecord* record, CDBField* field) override {
      Log().push_back(name);
      seen = {record, field};
      return answer;
    }
    std::string name;
    NeedCalculateType answer;
    std::pair<CDBRecord*, CDBField*> seen{};
  } oldest("oldest", NEEDCALC_SETNULL), middle("middle", NEEDCALC_SKIP),
      newest("newest", NEEDCALC_CALCULATE);
  db_->RegisterAutoCalculatorCallback(&oldest);
  db_->RegisterAutoCalculatorCallback(&middle);
  db_->RegisterAutoCalculatorCallback(&newest);

  EXPECT_EQ(b->CalculatorAutoExecute(r), NEEDCALC_SKIP);
  // The newest passes, the middle one answers NEEDCALC_SKIP and the oldest is not asked.
  EXPECT_EQ(Log(), (Lines{"newest", "middle"}));
  EXPECT_EQ(middle.seen, std::make_pair(r, b));
  Log().clear();
  db_->UnregisterAutoCalculatorCallback(&middle);
  EXPECT_EQ(b->CalculatorAutoExecute(r), NEEDCALC_SETNULL);
  EXPECT_EQ(Log(), (Lines{"newest", "oldest"}));
  Log().clear();
  // Now both remaining callbacks pass, so the walk reaches the end of the chain and the default
  // comes back.
  oldest.answer = NEEDCALC_CALCULATE;
  EXPECT_EQ(b->CalculatorAutoExecute(r), NEEDCALC_CALCULATE);
  EXPECT_EQ(Log(), (Lines{"newest", "oldest"}));
  db_->UnregisterAutoCalculatorCallback(&newest);
  db_->UnregisterAutoCalculatorCallback(&oldest);
}

// The record still has InnerID -1. The update and delete hooks must leave its bytes alone, open no
// edit that stays open and report no error.
TEST_F(EventsTest, HooksLeaveARecordThatWasNeverAddedAlone) {
  CDBRecord* r = NewRecord(Q());
  ASSERT_TRUE(r->IsAlone());
  const int size = Q()->RecordSize();
  // A copy of the whole record, compared byte by byte afterwards, so a change to a field other
  // than b would be noticed too.
  const std::vector<char> before(r->Data(), r->Data() + size);
  CDBField* f = Q()->GetField(2);
  db_->UpdateRel_BeforeUpdateRecord(Q(), f, r);
  db_->UpdateRel_AfterUpdateRecord(Q(), f, r);
  db_->UpdateRel_BeforeDeleteRecord(Q(), r);
  db_->UpdateRel_BeforeAddRecord(Q());
  db_->UpdateRel_AfterDeleteRecord(Q(), r->Addr());
  EXPECT_EQ(std::vector<char>(r->Data(), r->Data() + size), before);
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_EQ(db_->EditErrorList().Count(), 0);
  // With the relation switch off the hooks stay quiet as well.
  db_->SetNeedUpdateRelation(false);
  // The add hook is given this record just here, with the switch off.
  db_->UpdateRel_AfterAddRecord(Q(), r);
  db_->UpdateRel_AfterUpdateRecord(Q(), f, r);
  EXPECT_EQ(std::vector<char>(r->Data(), r->Data() + size), before);
}

}  // namespace
