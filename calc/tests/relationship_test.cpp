// The relationship engine on a real database, with the dependency graph
// given by the test: ordering, evaluation order, cycles, calculators that
// throw or delete records, and the database's edit bracket around it.
#include "calc/relationship.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/notify.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/messagecapture.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

using vorntest::DbFixture;
using vorntest::SchemaBuilder;

using CellKey = std::tuple<int32_t, int32_t, int>;

// The table index is left out of the key, so an address and a field alone name a cell here. Each
// test works on a single table, which keeps that unambiguous.
CellKey KeyOf(const FileAddress& a, int field) { return {a.page, a.offset, field}; }

// The graph the search answers from: a cell's dependents, in order.
std::map<CellKey, std::vector<DBRelGraphVertex>> g_graph;
// Counts the searches the engine makes, so that a test can tell a cell searched once from one
// searched again.
int g_expansions = 0;

// Stands in for the engine's own search of dependents. The engine hands over a vertex, and its
// dependents go back through AddNextVertex in the order the test listed them. A cell without an
// entry adds nothing and so ends its branch.
void SearchGraph(CDBRelationship* engine, const DBRelGraphVertex& v) {
  ++g_expansions;
  auto it = g_graph.find(KeyOf(v.address, v.fieldIndex));
  if (it == g_graph.end()) return;
  for (const DBRelGraphVertex& d : it->second) engine->AddNextVertex(d.address, d.tableIndex, d.fieldIndex, nullptr);
}

// What ran, in order, and an optional action per run.
std::vector<CellKey> g_runs;
// Called inside Execute before the value is written, so a hook that throws leaves the cell's value
// as it was.
std::function<void(CDBRecord*, int)> g_onRun;

// Writes its record's d + 10 x the field index, so that values show what ran.
class RecordingCalculator : public CDBFieldCalculator {
 public:
  explicit RecordingCalculator(CDBField* field) : CDBFieldCalculator(field, -1) {}
  void Execute(CDBRecord* record) override {
    // Logged ahead of the hook, so a run that throws still shows in g_runs.
    g_runs.push_back(KeyOf(record->Addr(), Field()->Index()));
    if (g_onRun) g_onRun(record, Field()->Index());
    CDBField* d = record->Table()->GetField(4);
    // Reads the input d, not the cells that feed this one: with d = 5, field a (index 1) gets 15
    // and field b (index 2) gets 25.
    Field()->InnerSetInteger(record, d->GetInteger(record) + 10 * Field()->Index(), false);
  }
};

// The factory must be there before the fixture makes its database.
const bool kEngineInstalled = (InstallRelationshipEngine(), true);

// Tells a finished round from a failed one: a round that ends in a cycle leaves it unchanged.
int g_afterCalculate = 0;
void CountAfterCalculate() { ++g_afterCalculate; }

// One table with four records. Tests describe edges with Feeds, queue cells with Change, run the
// engine and compare g_runs. The graph, the log of runs, the hook and the counters are globals, so
// SetUp resets them for each test.
class RelationshipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    // The search belongs to the engine class, not to one engine, and so outlives the test; the
    // former one is kept for TearDown to put back.
    previousSearch_ = CDBRelationship::SetDependencySearchForTest(&SearchGraph);
    g_graph.clear();
    g_runs.clear();
    g_onRun = nullptr;
    g_expansions = 0;
    g_afterCalculate = 0;
    // a, b and c calculate; d is an input.
    SchemaBuilder(db_).Table(u"T").Int(u"a").Int(u"b").Int(u"c").Int(u"d").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    table_ = vorntest::Table(db_, u"T");
    for (int i = 0; i < 4; ++i) {
      const FileAddress at = table_->NewRecord();
      ASSERT_TRUE(table_->AddRecord(at, false));
      records_.push_back(at);
    }
    // The calculators come after the records, so adding the four records cannot run one and g_runs
    // starts empty.
    for (int f = 1; f <= 3; ++f) {
      CDBField* field = table_->GetField(f);
      field->SetCalculator(std::make_unique<RecordingCalculator>(field), false);
    }
    engine_ = db_->Relationship();
    ASSERT_NE(engine_, nullptr);
    engine_->SetAfterCalculateEvent(&CountAfterCalculate);
  }
  void TearDown() override {
    // Hooks capture locals of the test body by reference, and those are gone by now.
    g_onRun = nullptr;
    CDBRelationship::SetDependencySearchForTest(previousSearch_);
  }

  // Record r's field f (1 = a, 2 = b, 3 = c).
  DBRelGraphVertex Cell(int r, int f) const {
    DBRelGraphVertex v;
    v.address = records_[static_cast<size_t>(r)];
    v.tableIndex = static_cast<uint16_t>(table_->Index());
    v.fieldIndex = static_cast<uint16_t>(f);
    return v;
  }
  CellKey Key(int r, int f) const { return KeyOf(records_[static_cast<size_t>(r)], f); }
  // The order of the calls matters: it is the order in which SearchGraph reports the dependents,
  // and the diamond test depends on it.
  void Feeds(int r, int f, int toR, int toF) { g_graph[Key(r, f)].push_back(Cell(toR, toF)); }
  // With calculateThis false the cell itself is not run, but the cells it feeds are.
  void Change(int r, int f, bool calculateThis = true) {
    const DBRelGraphVertex v = Cell(r, f);
    engine_->AddChangedVertex(v.address, v.tableIndex, v.fieldIndex, calculateThis);
  }
  // The engine holds nothing of a round and calculates again.
  void ExpectIdle() {
    EXPECT_FALSE(engine_->IsCalculating());
    EXPECT_EQ(engine_->CalculateList().Count(), 0);
    EXPECT_EQ(engine_->GetRebuildOrChangedVertexCount(), 0);
    // Empties the log, so checks on g_runs must come before this call. The cell used next has no
    // dependents in the tests that come here, hence exactly one run; a cell left over from the
    // earlier round would show as an extra one. The round also raises g_afterCalculate by one.
    g_runs.clear();
    Change(3, 3);
    engine_->Calculate(true);
    EXPECT_EQ(g_runs, std::vector<CellKey>{Key(3, 3)});
  }

  DbFixture db_;
  CDBTable* table_ = nullptr;
  CDBRelationship* engine_ = nullptr;
  std::vector<FileAddress> records_;
  vorntest::MessageCapture notifier_;
  std::vector<std::u16string>& messages_ = notifier_.messages;
  CDBRelationship::DependencySearch previousSearch_ = nullptr;
};

// The cell fed by both is listed at index 0, ahead of its feeders, although it runs last. Each
// edge adds one to its pendingCount, giving 2, and it becomes ready when the second feeder has
// run, which is why it runs once.
TEST_F(RelationshipTest, TwoChangedCellsFeedingOneRunBeforeItAndItRunsOnce) {
  // Records are added in address order, so record 0's cell is the smaller key.
  Feeds(0, 1, 2, 3);
  Feeds(1, 1, 2, 3);
  struct Seen {
    int count = -1;
    std::vector<CellKey> keys;
    int pendingOfZ = -1;
  } seen;
  g_onRun = [&](CDBRecord* record, int field) {
    // Samples the list in the first run, while the shared dependent still waits for both feeders.
    // The count of -1 means no sample yet and keeps a later run from overwriting it.
    if (seen.count >= 0 || record->Addr() != records_[0] || field != 1) return;
    CDBRelCalculateList& list = engine_->CalculateList();
    seen.count = list.Count();
    for (int i = 0; i < list.Count(); ++i) {
      seen.keys.push_back(KeyOf(list.GetItem(i).vertex.address, list.GetItem(i).vertex.fieldIndex));
    }
    seen.pendingOfZ = list.GetItem(0).vertex.pendingCount;
  };
  // Inserted in key order, the smaller is the tree's root: first in pre-order.
  Change(0, 1);
  Change(1, 1);
  engine_->Calculate(true);
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(seen.keys, (std::vector<CellKey>{Key(2, 3), Key(0, 1), Key(1, 1)}));
  EXPECT_EQ(seen.pendingOfZ, 2);
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(1, 1), Key(2, 3)}));
  EXPECT_EQ(g_afterCalculate, 1);
  ExpectIdle();
}

// In the second case record 1 feeds record 0. Record 0 has the smaller key and is ordered first,
// yet the edge decides and not the key: a1 runs, then a0.
TEST_F(RelationshipTest, AChangedCellThatAnotherReachesRunsAfterIt) {
  struct Case {
    const char* name;
    int fromRecord, toRecord;
  } cases[] = {
      {"the reached cell is ordered later", 0, 1},
      {"the reached cell was ordered first", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_graph.clear();
    g_runs.clear();
    Feeds(c.fromRecord, 1, c.toRecord, 1);
    Change(0, 1);
    Change(1, 1);
    engine_->Calculate(true);
    EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(c.fromRecord, 1), Key(c.toRecord, 1)}));
  }
}

// c1 starts with two cells to wait for. b0's run leaves one, c0's run leaves none, and so c1 runs
// last and once.
TEST_F(RelationshipTest, DiamondAndChainRunInDependencyOrderLastInFirstOut) {
  // a0 -> b0, a0 -> c0, b0 -> c1, c0 -> c1: c1 waits for both.
  Feeds(0, 1, 0, 2);
  Feeds(0, 1, 0, 3);
  Feeds(0, 2, 1, 3);
  Feeds(0, 3, 1, 3);
  Change(0, 1);
  engine_->Calculate(true);
  // Links are walked newest first: c0 is readied before b0, and the most
  // recently readied cell runs next.
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(0, 2), Key(0, 3), Key(1, 3)}));
}

// The edge that closes the cycle, B -> A, is dropped, so A runs and then B. The calculation still
// fails: it throws after these runs and does not call the after-calculate callback.
TEST_F(RelationshipTest, ACycleIsReportedOnceRunsWithoutTheEdgeAndFailsTheCalculation) {
  Feeds(0, 1, 1, 1);  // A -> B
  Feeds(1, 1, 0, 1);  // B -> A
  Change(0, 1);
  try {
    engine_->Calculate(true);
    FAIL() << "no cycle reported";
  } catch (const char* text) {
    // The thrown text says that the calculation contains a circular reference. The message below
    // names table T and its field a, the cell the closing edge leads back to.
    EXPECT_STREQ(text, "计算存在循环引用");
  }
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"T表的a字段发生循环依赖"});
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(1, 1)}));
  EXPECT_EQ(g_afterCalculate, 0);
  g_graph.clear();
  ExpectIdle();
  // This one call comes from the round inside ExpectIdle.
  EXPECT_EQ(g_afterCalculate, 1);
}

TEST_F(RelationshipTest, EmptyCalculationStillCallsTheCallback) {
  engine_->Calculate(true);
  EXPECT_EQ(g_afterCalculate, 1);
  EXPECT_TRUE(g_runs.empty());
}

// a0 does not run, yet b1 has to be released as if it had; otherwise b1, and b2 behind it, would
// never become ready. b2 is both changed and a dependent, and still runs once.
TEST_F(RelationshipTest, AChangedCellNotCalculatedItselfReleasesItsDependents) {
  Feeds(0, 1, 1, 2);
  Feeds(1, 2, 2, 2);
  Change(0, 1, false);
  Change(2, 2);  // also a dependent: it must wait for b1 only
  engine_->Calculate(true);
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(1, 2), Key(2, 2)}));
  ExpectIdle();
}

// The hook acts in a0's run, when a1 is listed but has not run. Adding a1 at that point must have
// no effect: it does not enter the changed set, and g_runs shows it once. The two queries pin the
// state in between, calculating but not yet calculated.
TEST_F(RelationshipTest, AListedCellIsNotAddedAgainUntilItHasRun) {
  Feeds(0, 1, 1, 1);
  std::vector<bool> added;
  g_onRun = [&](CDBRecord*, int) {
    if (!added.empty()) return;
    const DBRelGraphVertex b = Cell(1, 1);
    engine_->AddChangedVertex(b.address, b.tableIndex, b.fieldIndex, true);
    added.push_back(engine_->InChangedVertexs(b.address, b.tableIndex, b.fieldIndex));
    EXPECT_TRUE(engine_->IsCalculating(b.address, b.fieldIndex));
    EXPECT_FALSE(engine_->IsCalculated(b.address, b.fieldIndex));
  };
  Change(0, 1);
  engine_->Calculate(true);
  EXPECT_EQ(added, std::vector<bool>{false});
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(1, 1)}));
}

// The first run throws while a dependent and a second changed cell may still be waiting.
// ExpectIdle then sees neither run: what is left of a failed round is discarded, not carried into
// the next.
TEST_F(RelationshipTest, AThrowingCalculatorLeavesTheEngineReady) {
  Feeds(0, 1, 1, 1);
  g_onRun = [&](CDBRecord*, int) { throw "数据类型错误"; };
  Change(0, 1);
  Change(2, 1);
  EXPECT_THROW(engine_->Calculate(true), const char*);
  // ExpectIdle runs a calculator, which would throw again with the hook in place.
  g_onRun = nullptr;
  ExpectIdle();
}

// DeleteRecord throws during a calculation, but the engine has dropped the record's vertices by
// then: the rebuild vertex is gone, while the record can still be read after the round.
TEST_F(RelationshipTest, DeletingARecordDuringACalculationIsRefusedAfterItsVerticesGo) {
  Feeds(0, 1, 1, 1);
  const DBRelGraphVertex victim = Cell(3, 2);
  std::string refused;
  g_onRun = [&](CDBRecord*, int) {
    // A non-empty text marks the attempt as made, so the run of the second cell does not repeat
    // it.
    if (!refused.empty()) return;
    // Gives the engine a vertex of this record to lose; without it the check after the catch would
    // hold trivially.
    engine_->AddRebuildGraphVertex(victim.address, victim.tableIndex, victim.fieldIndex);
    try {
      table_->DeleteRecord(victim.address);
    } catch (const char* text) {
      refused = text;
    }
    EXPECT_FALSE(engine_->InRebuildGraphVertexs(victim.address, victim.fieldIndex));
  };
  Change(0, 1);
  engine_->Calculate(true);
  EXPECT_EQ(refused, "cant delete record in calc");
  RecordFreeGuard still(table_->CreateRecordMap(victim.address));
  EXPECT_NE(still.get(), nullptr);
  EXPECT_FALSE(still->IsAlone());
  g_onRun = nullptr;
  ExpectIdle();
}

// EndEdit drives the calculation here. An error added to the edit's list during a0's run keeps a1,
// the next in the chain, from running, and EndEdit returns false instead of throwing. The rebuild
// vertex is queued so that the last check covers both kinds of waiting vertex.
TEST_F(RelationshipTest, StopOnErrorEndsTheEvaluationAfterTheFailingCell) {
  Feeds(0, 1, 1, 1);
  Feeds(1, 1, 2, 1);
  db_->BeginEdit();
  g_onRun = [&](CDBRecord*, int) {
    db_->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"failed"));
    g_onRun = nullptr;
  };
  Change(0, 1);
  const DBRelGraphVertex other = Cell(3, 1);
  engine_->AddRebuildGraphVertex(other.address, other.tableIndex, other.fieldIndex);
  EXPECT_FALSE(db_->EndEdit(u"", u""));
  // Fixes the first run and the absence of a1, and leaves other runs open.
  EXPECT_EQ(g_runs.front(), Key(0, 1));
  EXPECT_EQ(std::count(g_runs.begin(), g_runs.end(), Key(1, 1)), 0);
  EXPECT_EQ(engine_->GetRebuildOrChangedVertexCount(), 0);
}

// Goes through the database's edit bracket instead of calling Calculate. EndEdit runs the round,
// so a failed calculation reaches the test as what EndEdit returns or throws.
class RelationshipEditTest : public RelationshipTest {
 protected:
  int Value(int r, int f) {
    RecordFreeGuard record(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
    return table_->GetField(f)->DirectGetInteger(record.get());
  }
  bool SetInput(int r, int value) {
    db_->BeginEdit();
    {
      // The inner block destroys the guard before EndEdit starts the calculators, which write to
      // records of the same table.
      RecordFreeGuard record(table_->CreateRecordMap(records_[static_cast<size_t>(r)]));
      EXPECT_TRUE(table_->GetField(4)->SetInteger(record.get(), value));
    }
    return db_->EndEdit(u"set", u"set");
  }
};

// d0 = 5 gives a0 = 15 and b0 = 25; d0 = 7 gives 17 and 27. c0 has a calculator but no edge from
// d0, so it keeps its value. One undo or redo brings back the calculated values together with the
// input.
TEST_F(RelationshipEditTest, AnInputEditRecalculatesItsDependentsAndUndoRedoGiveThemBack) {
  Feeds(0, 4, 0, 1);  // d0 -> a0 -> b0
  Feeds(0, 1, 0, 2);
  const int untouched = Value(0, 3);
  ASSERT_TRUE(SetInput(0, 5));
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(0, 2)}));
  EXPECT_EQ(Value(0, 1), 15);
  EXPECT_EQ(Value(0, 2), 25);
  EXPECT_EQ(Value(0, 3), untouched);
  EXPECT_EQ(g_afterCalculate, 1);
  ASSERT_TRUE(SetInput(0, 7));
  EXPECT_EQ(Value(0, 2), 27);

  db_->Undo();
  EXPECT_EQ(Value(0, 4), 5);
  EXPECT_EQ(Value(0, 1), 15);
  EXPECT_EQ(Value(0, 2), 25);
  db_->Redo();
  EXPECT_EQ(Value(0, 4), 7);
  EXPECT_EQ(Value(0, 1), 17);
  EXPECT_EQ(Value(0, 2), 27);
}

// The throw comes out of EndEdit, after which the input has its former value and no bracket is
// left open. There are two rounds of b1 and then c1, which makes four runs but one message.
TEST_F(RelationshipEditTest, ACycleFailsTheEditRollsItBackAndTheNextEditCalculates) {
  Feeds(0, 4, 1, 2);  // d0 -> b1 -> c1 -> b1
  Feeds(1, 2, 1, 3);
  Feeds(1, 3, 1, 2);
  const int before = Value(0, 4);
  try {
    SetInput(0, 5);
    FAIL() << "no cycle reported";
  } catch (const char* text) {
    EXPECT_STREQ(text, "计算存在循环引用");
  }
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"T表的b字段发生循环依赖"});
  // Once for the edit, once more from the rolled-back input, which meets the
  // cycle again without a second report.
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(1, 2), Key(1, 3), Key(1, 2), Key(1, 3)}));
  EXPECT_EQ(g_afterCalculate, 0);
  EXPECT_EQ(Value(0, 4), before);
  EXPECT_EQ(db_->EditDepth(), 0);

  // Takes out c1 -> b1, which leaves the plain chain d0 -> b1 -> c1.
  g_graph[Key(1, 3)].clear();
  g_runs.clear();
  ASSERT_TRUE(SetInput(0, 6));
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(1, 2), Key(1, 3)}));
  // c1 is calculated from its own record's input: d1 + 10 x 3.
  EXPECT_EQ(Value(1, 3), Value(1, 4) + 30);
  EXPECT_EQ(g_afterCalculate, 1);
}

// The refusal thrown by DeleteRecord passes through the calculator and out of EndEdit, and the
// input goes back to its former value. The next edit calculates as usual: 6 + 10 = 16.
TEST_F(RelationshipEditTest, ACalculatorDeletingARecordFailsTheEditAndTheRecordStays) {
  Feeds(0, 4, 0, 1);
  const int before = Value(0, 4);
  g_onRun = [&](CDBRecord*, int) {
    g_onRun = nullptr;
    table_->DeleteRecord(records_[2]);
  };
  EXPECT_THROW(SetInput(0, 5), const char*);
  EXPECT_EQ(Value(0, 4), before);
  RecordFreeGuard still(table_->CreateRecordMap(records_[2]));
  ASSERT_NE(still.get(), nullptr);
  EXPECT_FALSE(still->IsAlone());
  g_runs.clear();
  ASSERT_TRUE(SetInput(0, 6));
  EXPECT_EQ(Value(0, 1), 16);
}

TEST_F(RelationshipEditTest, RecalculateRunsOneCellOfTheRecordsOwnTable) {
  // Without a record nothing runs, so the single entry checked below comes from the second call.
  db_->Recalculate(table_->GetField(3), nullptr);
  RecordFreeGuard record(table_->CreateRecordMap(records_[1]));
  db_->Recalculate(table_->GetField(3), record.get());
  EXPECT_EQ(g_runs, std::vector<CellKey>{Key(1, 3)});
  db_->Recalculate(table_->GetField(4), record.get());  // no calculator
  EXPECT_EQ(g_runs.size(), 1u);
}

// The ordering must not recurse along the links, as one nested call per link would go a million
// deep.
TEST_F(RelationshipTest, AChainOfAMillionCellsNeedsNoDeepStack) {
  // Cells beyond the file have no record: they are ordered and passed
  // through without a calculator, and the chain ends at a real cell.
  constexpr int kLength = 1000000;
  DBRelGraphVertex prev = Cell(0, 1);
  // Together with the real cells at both ends these make kLength cells, each searched once. The
  // pages start at 0x40000000, and the largest, 999,997 further on, still fits in a signed 32-bit
  // integer.
  for (int i = 0; i < kLength - 2; ++i) {
    DBRelGraphVertex next;
    next.address = FileAddress{0x40000000 + i, 16};
    next.tableIndex = prev.tableIndex;
    next.fieldIndex = 1;
    g_graph[KeyOf(prev.address, prev.fieldIndex)].push_back(next);
    prev = next;
  }
  g_graph[KeyOf(prev.address, prev.fieldIndex)].push_back(Cell(3, 3));
  Change(0, 1);
  engine_->Calculate(true);
  EXPECT_EQ(g_expansions, kLength);
  EXPECT_EQ(g_runs, (std::vector<CellKey>{Key(0, 1), Key(3, 3)}));
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// The full recalculations: a table of n records whose field a calculates.
class FullRecalculationTest : public ::testing::Test {
 protected:
  // Adds no records and sets no calculator. A test that needs both calls AddRecords before
  // CalculateA, so that filling the table leaves g_runs empty.
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    g_runs.clear();
    g_onRun = nullptr;
    g_afterCalculate = 0;
    previousSearch_ = CDBRelationship::SetDependencySearchForTest(&SearchGraph);
    g_graph.clear();
    SchemaBuilder(db_).Table(u"T").Int(u"a").Int(u"b").Int(u"c").Int(u"d").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    table_ = vorntest::Table(db_, u"T");
    db_->Relationship()->SetAfterCalculateEvent(&CountAfterCalculate);
  }
  void TearDown() override { CDBRelationship::SetDependencySearchForTest(previousSearch_); }
  // All n records go into one edit without logging. The log is switched on again afterwards, so
  // the tests that check LogEnabled start with it on.
  void AddRecords(int n) {
    db_->SetLogEnabled(false);
    db_->BeginEdit();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(table_->AddRecord(table_->NewRecord(), false));
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    db_->SetLogEnabled(true);
  }
  void CalculateA() {
    CDBField* a = table_->GetField(1);
    a->SetCalculator(std::make_unique<RecordingCalculator>(a), false);
  }

  DbFixture db_;
  CDBTable* table_ = nullptr;
  CDBRelationship::DependencySearch previousSearch_ = nullptr;
};

TEST_F(FullRecalculationTest, CalculateAllWithoutRecordsLeavesTheLogOnAndEmpty) {
  CalculateA();
  ASSERT_TRUE(db_->LogEnabled());
  db_->CalculateAll();
  EXPECT_TRUE(db_->LogEnabled());
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), 0);
  EXPECT_TRUE(g_runs.empty());
  EXPECT_EQ(g_afterCalculate, 1);
}

// Five records give five runs per full pass, so the count goes from 5 to 10 and stays there for a
// field without a calculator.
TEST_F(FullRecalculationTest, CalculateAllRunsEveryCalculatedCellOnce) {
  AddRecords(5);
  CalculateA();
  db_->CalculateAll();
  EXPECT_EQ(g_runs.size(), 5u);
  db_->RecalcAllData(table_->GetField(1));
  EXPECT_EQ(g_runs.size(), 10u);
  db_->RecalcAllData(table_->GetField(2));  // no calculator
  EXPECT_EQ(g_runs.size(), 10u);
}

TEST_F(FullRecalculationTest, CalculateSeparateCalculatesInBatchesOfAHundredThousand) {
  AddRecords(250000);
  CalculateA();
  // The edit in AddRecords may have raised the counter already. The 250,000 records then make
  // batches of 100,000, 100,000 and 50,000, with one callback each.
  g_afterCalculate = 0;
  db_->CalculateSeparate();
  EXPECT_EQ(g_afterCalculate, 3);
  EXPECT_EQ(g_runs.size(), 250000u);
  EXPECT_TRUE(db_->LogEnabled());
}

TEST_F(FullRecalculationTest, ACycleInAFullRecalculationSwitchesTheLogBackOn) {
  AddRecords(2);
  CalculateA();
  // AddRecords does not hand out the addresses, so they are read back from the table to build the
  // cycle between the two records.
  CFileAddressList records;
  table_->GetAllInstanceRecords(&records);
  ASSERT_EQ(records.GetCount(), 2);
  DBRelGraphVertex first, second;
  first.address = records[0];
  second.address = records[1];
  first.tableIndex = second.tableIndex = static_cast<uint16_t>(table_->Index());
  first.fieldIndex = second.fieldIndex = 1;
  g_graph[KeyOf(records[0], 1)].push_back(second);
  g_graph[KeyOf(records[1], 1)].push_back(first);
  std::vector<std::u16string> messages;
  MessageNotifier previous =
      SetMessageNotifier([&](std::u16string_view text, std::u16string_view) { messages.emplace_back(text); });
  // Both entry points must switch the log back on although they throw. One message in each pass
  // also shows that the first failure neither silences nor doubles the report of the second.
  for (bool all : {true, false}) {
    messages.clear();
    EXPECT_THROW(all ? db_->CalculateAll() : db_->CalculateSeparate(), const char*);
    EXPECT_TRUE(db_->LogEnabled());
    EXPECT_EQ(messages.size(), 1u);
  }
  // The handler writes to a local vector, so it must be replaced before the test returns.
  SetMessageNotifier(previous);
}

}  // namespace
}  // namespace qor
