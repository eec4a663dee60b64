// Calculations in waves on worker threads: when threads are used, how many
// waves a round takes, what workers leave to the calling thread, and the
// faults of a wave (a thread that cannot start, a calculator that throws,
// an edit error). The dependency graph is the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "calc/relationship.h"
#include "calc/valuecache.h"
#include "calc/workers.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/exevo/constnodes.h"
#include "platform/os/system.h"
#include "platform/exevo/runtimeinfo.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace qor {
namespace {

using CellKey = std::tuple<int32_t, int32_t, int>;
CellKey KeyOf(const FileAddress& a, int field) { return {a.page, a.offset, field}; }

// Read on the calling thread only (the ordering asks it).
std::map<CellKey, std::vector<DBRelGraphVertex>> g_graph;

void SearchGraph(CDBRelationship* engine, const DBRelGraphVertex& v) {
  auto it = g_graph.find(KeyOf(v.address, v.fieldIndex));
  if (it == g_graph.end()) return;
  for (const DBRelGraphVertex& d : it->second) engine->AddNextVertex(d.address, d.tableIndex, d.fieldIndex, nullptr);
}

// Which threads ran calculators; an optional action per run.
std::mutex g_runLock;
std::set<std::thread::id> g_runThreads;
std::atomic<int> g_runCount{0};
std::function<void(CDBRecord*, int)> g_onRun;

// a = d + 1, b = a + 1, c = b + 1: a chain within a record shows its order.
class StepCalculator : public CDBFieldCalculator {
 public:
  explicit StepCalculator(CDBField* field) : CDBFieldCalculator(field, -1) {}
  void Execute(CDBRecord* record) override {
    {
      std::lock_guard<std::mutex> hold(g_runLock);
      g_runThreads.insert(std::this_thread::get_id());
    }
    ++g_runCount;
    if (g_onRun) g_onRun(record, Field()->Index());
    CDBField* input = record->Table()->GetField(Field()->Index() == 1 ? 4 : Field()->Index() - 1);
    Field()->InnerSetInteger(record, input->GetInteger(record) + 1, false);
  }
};

const bool kEngineInstalled = (InstallRelationshipEngine(), true);

int g_refused = 0;
int g_startCalls = 0;
// Refuses the third thread of every calculation's workers.
std::unique_ptr<os::Thread> RefuseThird(std::function<void()> body) {
  if (++g_startCalls == 3) {
    ++g_refused;
    return nullptr;
  }
  return std::make_unique<os::Thread>(std::move(body));
}

class WavesTest : public ::testing::Test {
 protected:
  static constexpr int kRecords = 80;

  virtual int RecordCount() const { return kRecords; }

  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    previousSearch_ = CDBRelationship::SetDependencySearchForTest(&SearchGraph);
    g_graph.clear();
    g_runThreads.clear();
    g_runCount = 0;
    g_onRun = nullptr;
    vorntest::SchemaBuilder(db_).Table(u"T").Int(u"a").Int(u"b").Int(u"c").Int(u"d").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    table_ = vorntest::Table(db_, u"T");
    db_->BeginEdit();
    for (int i = 0; i < RecordCount(); ++i) {
      const FileAddress at = table_->NewRecord();
      ASSERT_TRUE(table_->AddRecord(at, false));
      records_.push_back(at);
      RecordFreeGuard r(table_->CreateRecordMap(at));
      ASSERT_TRUE(table_->GetField(4)->SetInteger(r.get(), 100 * i));
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    for (int f = 1; f <= 3; ++f) {
      CDBField* field = table_->GetField(f);
      field->SetCalculator(std::make_unique<StepCalculator>(field), false);
    }
    engine_ = db_->Relationship();
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(db_->SetMultiThreadCalc(true));
  }
  void TearDown() override {
    g_onRun = nullptr;
    SetCalcWorkerCount(0);
    SetWorkerThreadStarter(nullptr);
    CDBRelationship::SetDependencySearchForTest(previousSearch_);
  }

  DBRelGraphVertex Cell(int r, int f) const {
    DBRelGraphVertex v;
    v.address = records_[static_cast<size_t>(r)];
    v.tableIndex = static_cast<uint16_t>(table_->Index());
    v.fieldIndex = static_cast<uint16_t>(f);
    return v;
  }
  void Feeds(int r, int f, int toR, int toF) { g_graph[KeyOf(records_[static_cast<size_t>(r)], f)].push_back(Cell(toR, toF)); }
  void Change(int r, int f) {
    const DBRelGraphVertex v = Cell(r, f);
    engine_->AddChangedVertex(v.address, v.tableIndex, v.fieldIndex, true);
  }
  int Value(int r, int f) const {
    RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
    return table_->GetField(f)->GetInteger(rec.get());
  }
  // Every record's a, b, c after a chain a -> b -> c in each of the first n.
  void ChainRecords(int n) {
    for (int r = 0; r < n; ++r) {
      Feeds(r, 1, r, 2);
      Feeds(r, 2, r, 3);
      Change(r, 1);
    }
  }
  void ExpectChainValues(int n) {
    for (int r = 0; r < n; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(Value(r, 1), 100 * r + 1);
      EXPECT_EQ(Value(r, 2), 100 * r + 2);
      EXPECT_EQ(Value(r, 3), 100 * r + 3);
    }
  }
  // Nothing of the calculation stays, and the engine calculates again.
  void ExpectIdle() {
    EXPECT_FALSE(engine_->IsCalculating());
    EXPECT_EQ(engine_->CalculateList().Count(), 0);
    EXPECT_EQ(engine_->GetRebuildOrChangedVertexCount(), 0);
    g_onRun = nullptr;
    g_runCount = 0;
    Change(kRecords - 1, 3);
    engine_->Calculate(true);
    EXPECT_EQ(g_runCount.load(), 1);
  }

  vorntest::DbFixture db_{vorntest::DbOptions().RecordCache()};
  CDBTable* table_ = nullptr;
  CDBRelationship* engine_ = nullptr;
  std::vector<FileAddress> records_;
  CDBRelationship::DependencySearch previousSearch_ = nullptr;
};

TEST(WorkerCount, OneOnOneProcessorElseOneLessCappedAt64) {
  const struct {
    unsigned processors;
    int workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {8, 7}, {64, 63}, {65, 64}, {100, 64}};
  for (const auto& c : cases) EXPECT_EQ(WorkerCountForProcessors(c.processors), c.workers) << c.processors;
}

int g_refuseIndex = -1;  // the start call refused, counted from 1
std::unique_ptr<os::Thread> RefuseOne(std::function<void()> body) {
  if (++g_startCalls == g_refuseIndex) return nullptr;
  return std::make_unique<os::Thread>(std::move(body));
}

TEST(WaveWorkers, EveryIndexRunsOnceAWaveAndTheCallingThreadTakesIndexZero) {
  const struct {
    int count;
    int refused;  // start call refused, -1 none
    int started;
  } cases[] = {{1, -1, 0}, {2, -1, 1}, {4, -1, 3}, {4, 2, 2}, {3, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " workers, refusing start " << c.refused);
    g_startCalls = 0;
    g_refuseIndex = c.refused;
    SetWorkerThreadStarter(&RefuseOne);
    std::mutex lock;
    std::vector<int> runs(static_cast<size_t>(c.count), 0);
    std::vector<std::thread::id> ranOn(static_cast<size_t>(c.count));
    {
      CWaveWorkers workers(c.count, [&](int i) {
        std::lock_guard<std::mutex> hold(lock);
        ++runs[static_cast<size_t>(i)];
        ranOn[static_cast<size_t>(i)] = std::this_thread::get_id();
      });
      SetWorkerThreadStarter(nullptr);
      EXPECT_EQ(workers.Count(), c.count);
      EXPECT_EQ(workers.StartedCount(), c.started);
      EXPECT_EQ(g_startCalls, c.count - 1);
      for (int wave = 1; wave <= 3; ++wave) {
        workers.RunWave();
        for (int i = 0; i < c.count; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)], wave) << i;
      }
    }
    EXPECT_EQ(ranOn[0], std::this_thread::get_id());
    // The refused start call was that of index c.refused.
    for (int i = 1; i < c.count; ++i) EXPECT_EQ(ranOn[static_cast<size_t>(i)] == std::this_thread::get_id(), i == c.refused) << i;
  }
}

TEST_F(WavesTest, WavesStartAtTenChangedCellsPerWorker) {
  SetCalcWorkerCount(7);
  const struct {
    int changed;
    int workers;
    bool otherThreads;
  } cases[] = {{69, 1, false}, {70, 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    g_runThreads.clear();
    for (int r = 0; r < c.changed; ++r) Change(r, 1);
    engine_->Calculate(true);
    EXPECT_EQ(engine_->LastWorkerCount(), c.workers);
    EXPECT_EQ(engine_->LastWaveCount(), c.workers > 1 ? 1 : 0);
    const bool others = g_runThreads.size() > 1 || g_runThreads.count(std::this_thread::get_id()) == 0;
    EXPECT_EQ(others, c.otherThreads);
    for (int r = 0; r < c.changed; ++r) ASSERT_EQ(Value(r, 1), 100 * r + 1) << r;
  }
  // Without the switch the calling thread calculates, however many changed.
  ASSERT_TRUE(db_->SetMultiThreadCalc(false));
  for (int r = 0; r < kRecords; ++r) Change(r, 1);
  engine_->Calculate(true);
  EXPECT_EQ(engine_->LastWorkerCount(), 1);
}

TEST_F(WavesTest, AWaveSpreadsItsCellsOverEveryWorker) {
  // Records lie at aligned addresses: a partition by their low bits would
  // hand every cell to one worker.
  std::mutex lock;
  std::map<std::thread::id, int> perThread;
  g_onRun = [&](CDBRecord*, int) {
    std::lock_guard<std::mutex> hold(lock);
    ++perThread[std::this_thread::get_id()];
  };
  for (const int workers : {2, 3, 7, 8}) {
    SCOPED_TRACE(workers);
    SetCalcWorkerCount(workers);
    perThread.clear();
    for (int r = 0; r < kRecords; ++r) Change(r, 1);
    engine_->Calculate(true);
    ASSERT_EQ(engine_->LastWorkerCount(), workers);
    EXPECT_EQ(static_cast<int>(perThread.size()), workers);
    for (const auto& [thread, runs] : perThread) EXPECT_LE(runs, 2 * kRecords / workers);
  }
}

// Enough records for a wave in which workers take each other's pieces.
class LargeWavesTest : public WavesTest {
 protected:
  static constexpr int kLarge = 4096;
  int RecordCount() const override { return kLarge; }
};

TEST_F(LargeWavesTest, AWorkerHeldBackLeavesItsCellsToTheOthers) {
  constexpr int kWorkers = 4;
  SetCalcWorkerCount(kWorkers);
  std::mutex lock;
  std::map<std::thread::id, int> perThread;
  std::atomic<bool> holding{false};
  std::thread::id held;
  g_onRun = [&](CDBRecord*, int) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++perThread[std::this_thread::get_id()];
    }
    if (holding.exchange(true)) return;
    held = std::this_thread::get_id();
    // Until the others ran far more than their own shares, or long enough
    // to show that they never take this worker's.
    for (int ms = 0; ms < 5000 && g_runCount.load() <= kLarge - kLarge / kWorkers / 2; ++ms) os::SleepMs(1);
  };
  for (int r = 0; r < kLarge; ++r) Change(r, 1);
  engine_->Calculate(true);
  ASSERT_EQ(engine_->LastWorkerCount(), kWorkers);
  EXPECT_EQ(engine_->LastWaveCount(), 1);
  EXPECT_LT(perThread[held], kLarge / kWorkers / 2);
  for (int r = 0; r < kLarge; ++r) ASSERT_EQ(Value(r, 1), 100 * r + 1) << r;
}

TEST_F(WavesTest, ARoundTakesAsManyWavesAsItsLongestChain) {
  SetCalcWorkerCount(2);
  const struct {
    const char* name;
    int chains;  // records whose a feeds b and b feeds c
    int waves;
  } cases[] = {{"independent cells", 0, 1}, {"one chain of three", 1, 3}, {"all chains of three", 20, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_graph.clear();
    ChainRecords(c.chains);
    for (int r = c.chains; r < 20; ++r) Change(r, 1);
    engine_->Calculate(true);
    EXPECT_EQ(engine_->LastWorkerCount(), 2);
    EXPECT_EQ(engine_->LastWaveCount(), c.waves);
    ExpectChainValues(c.chains);
  }
}

TEST_F(WavesTest, CellsOfOneRecordInOneWaveAreAllWritten) {
  // a and c of a record share its null-bit bytes: run side by side on two
  // threads, one write could take back the other's bit.
  SetCalcWorkerCount(4);
  for (int round = 0; round < 3; ++round) {
    for (int r = 0; r < kRecords; ++r) {
      Change(r, 1);
      Change(r, 3);
    }
    engine_->Calculate(true);
    EXPECT_EQ(engine_->LastWaveCount(), 1);
    for (int r = 0; r < kRecords; ++r) {
      ASSERT_EQ(Value(r, 1), 100 * r + 1) << r;
      ASSERT_FALSE(table_->GetField(3)->GetNull(RecordFreeGuard(table_->CreateRecordMap(records_[static_cast<size_t>(r)])).get())) << r;
    }
  }
}

TEST_F(WavesTest, AWorkerWhoseThreadCannotStartRunsOnTheCallingThread) {
  SetCalcWorkerCount(7);
  g_refused = 0;
  g_startCalls = 0;
  SetWorkerThreadStarter(&RefuseThird);
  ChainRecords(kRecords);
  engine_->Calculate(true);
  EXPECT_EQ(g_refused, 1);
  EXPECT_EQ(engine_->LastWorkerCount(), 7);
  EXPECT_EQ(engine_->LastWaveCount(), 3);
  ExpectChainValues(kRecords);
  ExpectIdle();
}

TEST_F(WavesTest, ACalculatorThrowingOnAWorkerEndsTheCalculation) {
  SetCalcWorkerCount(4);
  std::atomic<int> after{0};
  g_onRun = [&](CDBRecord* record, int field) {
    if (record->Addr() == records_[5] && field == 1) throw "boom";
    if (field == 2) ++after;
  };
  ChainRecords(40);
  try {
    engine_->Calculate(true);
    FAIL() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "boom");
  }
  // No wave follows the one that threw.
  EXPECT_EQ(after.load(), 0);
  ExpectIdle();
}

TEST_F(WavesTest, AnEditErrorDuringAWaveEndsTheCalculationAfterIt) {
  SetCalcWorkerCount(4);
  std::atomic<int> second{0};
  g_onRun = [&](CDBRecord* record, int field) {
    if (record->Addr() == records_[0] && field == 1) {
      db_->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"bad"));
    }
    if (field == 2) ++second;
  };
  ChainRecords(40);
  engine_->Calculate(true);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(engine_->LastWaveCount(), 1);
  db_->EditErrorList().Clear();
  ExpectIdle();
}

// Records who saw which update, on which thread.
struct UpdateWatch final : CUpdateRecordObserver {
  void AfterUpdateRecord(CDBTable*, CDBField* field, CDBRecord* record) override {
    threads.insert(std::this_thread::get_id());
    seen.push_back(KeyOf(record->Addr(), field->Index()));
  }
  std::set<std::thread::id> threads;
  std::vector<CellKey> seen;
};

TEST_F(WavesTest, ObserversOfWorkerWritesAreCalledAfterTheWaveInListOrder) {
  SetCalcWorkerCount(4);
  UpdateWatch watch;
  table_->RegisterUpdateRecordObserver(&watch);
  auto run = [&] {
    watch.seen.clear();
    watch.threads.clear();
    for (int r = 0; r < 40; ++r) Change(r, 1);
    engine_->Calculate(true);
    return watch.seen;
  };
  ASSERT_TRUE(db_->SetMultiThreadCalc(false));
  // Values equal to those held write nothing, so each run moves the inputs.
  const std::vector<CellKey> alone = run();
  ASSERT_TRUE(db_->SetMultiThreadCalc(true));
  db_->BeginEdit();
  for (int r = 0; r < 40; ++r) {
    RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
    ASSERT_TRUE(table_->GetField(4)->SetInteger(rec.get(), 7 * r + 3));
  }
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  const std::vector<CellKey> waves = run();
  table_->UnregisterUpdateRecordObserver(&watch);
  EXPECT_EQ(engine_->LastWorkerCount(), 4);
  EXPECT_EQ(watch.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  // Independent cells run in calculate-list order on one thread, and the
  // replay after a wave keeps that order whatever the threads did.
  EXPECT_EQ(waves.size(), 40u);
  EXPECT_EQ(waves, alone);
}

// A relation filter watching a field, as a query view's rebuild info files one.
class Watch final : public CDBRelViewRebuildInfo {
 public:
  explicit Watch(CDBField* field) : CDBRelViewRebuildInfo(nullptr, field) {}
  int Type() const override { return REBUILDINFO_CALCULATOR; }
  void GetAffectedRecords(CDBRecord*, CFileAddressList*) override {}
};

// Writes d + 1 through the handle and notes whether the cell shows it at once.
std::atomic<int> g_seenAtOnce{0};
std::atomic<int> g_notYet{0};
class HandleCalculator : public CDBFieldCalculator {
 public:
  explicit HandleCalculator(CDBField* field) : CDBFieldCalculator(field, -1) {}
  void Execute(CDBRecord* record) override {
    const int value = record->Table()->GetField(4)->GetInteger(record) + 1;
    CThisFieldRecord(Field(), record).SetInteger(value);
    const bool shown = !Field()->GetNull(record) && Field()->GetInteger(record) == value;
    ++(shown ? g_seenAtOnce : g_notYet);
  }
};

TEST_F(WavesTest, TheHandleQueuesAWatchedFieldOnlyWhileAWaveRuns) {
  Watch watch(table_->GetField(1));
  db_->RelFilterRebuildInfoHash()->Insert(&watch);
  // The watch belongs to no view: the relation hooks must not ask it.
  db_->SetNeedUpdateRelation(false);
  for (int f = 1; f <= 2; ++f) {
    CDBField* field = table_->GetField(f);
    field->SetCalculator(std::make_unique<HandleCalculator>(field), false);
  }
  SetCalcWorkerCount(2);
  const struct Case {
    const char* name;
    bool multiThread;
    int changed;     // records whose a and b change
    bool hostCache;  // DoWhenSetMultiThreadCalc(true) first
    int field;
    int notYet;
  } cases[] = {
      {"switch off: written at once", false, 20, false, 1, 0},
      {"too few cells for waves: at once", true, 5, false, 1, 0},
      {"a host's cache without a wave: at once", true, 5, true, 1, 0},
      {"in a wave a watched field waits for its end", true, 20, false, 1, 20},
      {"in a wave another field is written at once", true, 20, false, 2, 0},
  };
  int input = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SetMultiThreadCalc(c.multiThread));
    if (c.hostCache) engine_->DoWhenSetMultiThreadCalc(true);
    db_->BeginEdit();
    for (int r = 0; r < c.changed; ++r) {
      RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
      ASSERT_TRUE(table_->GetField(4)->SetInteger(rec.get(), ++input));
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    g_seenAtOnce = 0;
    g_notYet = 0;
    for (int r = 0; r < c.changed; ++r) Change(r, c.field);
    engine_->Calculate(true);
    EXPECT_EQ(g_notYet.load(), c.notYet);
    EXPECT_EQ(g_seenAtOnce.load(), c.changed - c.notYet);
    for (int r = 0; r < c.changed; ++r) {
      RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
      EXPECT_EQ(Value(r, c.field), table_->GetField(4)->GetInteger(rec.get()) + 1) << r;
    }
    // A host's cache stays until the next calculation in waves ends it.
    EXPECT_EQ(engine_->ValueCache() != nullptr, c.hostCache);
    engine_->DoWhenSetMultiThreadCalc(false);
    EXPECT_EQ(engine_->ValueCache(), nullptr);
  }
  db_->RelFilterRebuildInfoHash()->Delete(&watch);
  db_->SetNeedUpdateRelation(true);
}

// Calculates its cell, then writes c of the record 40 further on through a
// script's write node, noting whether that cell shows the value at once.
std::atomic<int> g_otherShown{0};
class OtherCellWriter : public CDBFieldCalculator {
 public:
  OtherCellWriter(CDBField* field, std::vector<FileAddress>* records) : CDBFieldCalculator(field, -1), records_(records) {}
  void Execute(CDBRecord* record) override {
    Field()->InnerSetInteger(record, record->Table()->GetField(4)->GetInteger(record) + 1, false);
    size_t n = 0;
    while ((*records_)[n] != record->Addr()) ++n;
    CDBTable* table = record->Table();
    RecordFreeGuard other(table->CreateRecordMap((*records_)[n + 40]));
    CExeNodeRuntimeInfo info;
    info.BeginRun(16);
    CDBRecord* slot = other.get();
    std::memcpy(info.GetData(), &slot, sizeof slot);
    CInnerSetDBFieldExeNode_Int write(new CConstExeNode_Int(static_cast<int32_t>(7000 + n)), table->GetField(3), 0);
    write.Execute(&info);
    info.EndRun();
    if (table->GetField(3)->GetInteger(other.get()) == static_cast<int32_t>(7000 + n)) ++g_otherShown;
  }

 private:
  std::vector<FileAddress>* records_;
};

TEST_F(WavesTest, AWorkerWritingAnotherCellWritesItAfterTheWave) {
  CDBField* a = table_->GetField(1);
  a->SetCalculator(std::make_unique<OtherCellWriter>(a, &records_), false);
  // c is an input here, so that its writes log and raise events.
  table_->GetField(3)->SetCalculator(nullptr, false);
  UpdateWatch watch;
  table_->GetField(3)->RegisterUpdateRecordObserver(&watch);
  SetCalcWorkerCount(2);
  const struct {
    const char* name;
    bool multiThread;
    int shown;
  } cases[] = {{"on one thread at once", false, 20}, {"in a wave after it", true, 0}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SetMultiThreadCalc(c.multiThread));
    // Each round needs new values, or the writes change nothing.
    db_->BeginEdit();
    for (int r = 0; r < 20; ++r) {
      RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
      ASSERT_TRUE(table_->GetField(4)->SetInteger(rec.get(), 5000 + 100 * round + r));
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    db_->BeginEdit();
    for (int r = 40; r < 60; ++r) {
      RecordFreeGuard rec(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
      ASSERT_TRUE(table_->GetField(3)->SetInteger(rec.get(), -1));
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    ++round;
    g_otherShown = 0;
    watch.threads.clear();
    watch.seen.clear();
    for (int r = 0; r < 20; ++r) Change(r, 1);
    engine_->Calculate(true);
    EXPECT_EQ(engine_->LastWaveCount(), c.multiThread ? 1 : 0);
    EXPECT_EQ(g_otherShown.load(), c.shown);
    for (int r = 0; r < 20; ++r) EXPECT_EQ(Value(r + 40, 3), 7000 + r) << r;
    EXPECT_EQ(watch.seen.size(), 20u);
    EXPECT_EQ(watch.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  table_->GetField(3)->UnregisterUpdateRecordObserver(&watch);
}

}  // namespace
}  // namespace qor
