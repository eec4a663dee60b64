// An edit whose calculation fails partway (a cycle the edit makes, a
// calculator that throws, a queued key naming no record) is rolled back, and
// the calculated cells the failed calculation wrote give back their values at
// once: read right after the failed EndEdit, after reopening, and through
// a later edit's undo and redo; on one thread and in waves. A cycle the data
// had before the edit ends the failure path with the original failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "calc/relationship.h"
#include "calc/workers.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/notify.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/dbschema.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/messagecapture.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;
using vorntest::ScriptField;

const bool kEngineInstalled = (InstallRelationshipEngine(), true);

constexpr int kMains = 4;
constexpr int kRows = 200;
constexpr int kRefused = 99999;

// Refuse(v) throws for one value, so a calculator fails where the test says;
// armed, it also refuses the small values that a rollback gives back (an
// edit moves every input by 1000).
std::atomic<bool> g_refuseSmall{false};
void Refuse(void* block) {
  int32_t value;
  std::memcpy(&value, block, sizeof value);
  if (value == kRefused) throw "refused";
  if (g_refuseSmall.load() && value < 1000) throw "refused again";
}

// M (ID, Z, C = how many rows name it through K2); R (K into M, A, D,
// B = A + 1, W = B + K~.Z, E = B * 2 unless Refuse stops it, K2 = D into M,
// X = S + 1, S the cell's own script). C's relation filter reads K2, so K2's
// values go through the value cache while a wave runs.
class FailedCalcTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    InstallDatabaseCompilerSchema();
    g_Compiler.RegisterFunc(u"Refuse", reinterpret_cast<void*>(&Refuse));
    vorntest::SchemaBuilder(db_)
        .Table(u"M").Int(u"ID", PrimaryKey).Int(u"Z").Int(u"C")
        .Table(u"R").Int(u"K", ForeignKeyTo(u"M")).Int(u"A").Int(u"D").Int(u"B").Int(u"W").Int(u"E")
        .Int(u"K2", ForeignKeyTo(u"M")).Int(u"X").Int(u"S", ScriptField)
        .Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    db_->BeginEdit();
    for (int i = 0; i < kMains; ++i) mains_.push_back(Add(u"M", {{u"ID", i + 1}, {u"Z", 10 * (i + 1)}}));
    for (int i = 0; i < kRows; ++i) {
      rows_.push_back(Add(u"R", {{u"K", i % kMains + 1}, {u"A", i}, {u"D", i % kMains + 1}}));
    }
    ASSERT_TRUE(db_->EndEdit(u"fill", u"fill"));
    Calculator(u"R", u"B", u"A + 1");
    Calculator(u"R", u"W", u"B + K~.Z");
    Calculator(u"R", u"E", u"__declspec(dllimport) void Refuse(int v); int main() { Refuse(B); SetInteger(B * 2); return 0; }");
    Calculator(u"R", u"K2", u"D");
    Calculator(u"R", u"X", u"S + 1");
    Calculator(u"M", u"C", u"view w(R, \"R.K2 == ID\"); int main() { SetInteger(w.Count()); return 0; }");
    ASSERT_TRUE(db_->NeedDelaySetValue(F(u"R", u"K2")));
    SetCalcWorkerCount(GetParam());
    Settle();
  }
  void TearDown() override {
    g_refuseSmall = false;
    SetCalcWorkerCount(0);
  }

  // What the file does not keep: the multi-thread switch and the key check.
  void Settle() {
    ASSERT_TRUE(db_->SetMultiThreadCalc(GetParam() > 1));
    db_->SetCheckForeignKey(1);
  }

  CDBTable* T(const std::u16string& name) const { return vorntest::Table(db_, name); }
  CDBField* F(const std::u16string& table, const std::u16string& name) const {
    return vorntest::Field(db_, table, name);
  }
  FileAddress Add(const std::u16string& table, const std::vector<std::pair<std::u16string, int>>& ints) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      for (const auto& [name, v] : ints) EXPECT_TRUE(F(table, name)->SetInteger(r.get(), v));
    }
    EXPECT_TRUE(t->AddRecord(at, false));
    return at;
  }
  void Calculator(const std::u16string& table, const std::u16string& field, const char16_t* text) {
    CCompilerErrorList errors;
    F(table, field)->SetCalculatorScript(text, errors);
    ASSERT_EQ(errors.Count(), 0) << std::string(field.begin(), field.end());
  }
  int Get(const std::u16string& table, const FileAddress& at, const std::u16string& field) const {
    RecordFreeGuard r(T(table)->CreateRecordMap(at));
    return F(table, field)->DirectGetInteger(r.get());
  }
  void Set(const FileAddress& row, const std::u16string& field, int value) {
    RecordFreeGuard r(T(u"R")->CreateRecordMap(row));
    ASSERT_TRUE(F(u"R", field)->SetInteger(r.get(), value));
  }
  void SetScript(const FileAddress& row, const char16_t* text) {
    RecordFreeGuard r(T(u"R")->CreateRecordMap(row));
    CCompilerErrorList errors;
    F(u"R", u"S")->SetScript(r.get(), text, errors);
    ASSERT_EQ(errors.Count(), 0);
  }

  // Every cell as stored, calculated ones included: no read calculates.
  std::vector<int> Cells() const {
    std::vector<int> out;
    for (const FileAddress& at : rows_) {
      for (const char16_t* f : {u"A", u"D", u"B", u"W", u"E", u"K2", u"X", u"S"}) out.push_back(Get(u"R", at, f));
    }
    for (const FileAddress& at : mains_) out.push_back(Get(u"M", at, u"C"));
    return out;
  }

  // The calculated cells agree with the inputs they read.
  void ExpectCalculated() const {
    std::vector<int> named(kMains + 1, 0);
    for (size_t i = 0; i < rows_.size(); ++i) {
      SCOPED_TRACE(i);
      const FileAddress& at = rows_[i];
      const int b = Get(u"R", at, u"B");
      ASSERT_EQ(b, Get(u"R", at, u"A") + 1);
      ASSERT_EQ(Get(u"R", at, u"W"), b + 10 * Get(u"R", at, u"K"));
      ASSERT_EQ(Get(u"R", at, u"E"), 2 * b);
      ASSERT_EQ(Get(u"R", at, u"K2"), Get(u"R", at, u"D"));
      ASSERT_EQ(Get(u"R", at, u"X"), Get(u"R", at, u"S") + 1);
      ++named[static_cast<size_t>(Get(u"R", at, u"K2"))];
    }
    for (int m = 0; m < kMains; ++m) EXPECT_EQ(Get(u"M", mains_[static_cast<size_t>(m)], u"C"), named[m + 1]) << m;
  }

  // The faults. Those of the last row come after most cells are written.
  void CloseCycle() { SetScript(rows_[0], u"X + 1"); }
  void MakeRefused() { Set(rows_.back(), u"A", kRefused - 1); }
  void NameNoRecord() { Set(rows_.back(), u"D", 999); }

  // One edit moving every A (so B, W and E change) and then adding the fault.
  template <typename Fault>
  bool Edit(int shift, Fault&& fault) {
    db_->BeginEdit();
    for (const FileAddress& at : rows_) Set(at, u"A", Get(u"R", at, u"A") + shift);
    fault();
    return db_->EndEdit(u"edit", u"edit");
  }

  // Runs an edit that must fail; what it threw, "(none)" when EndEdit
  // answered false.
  std::string FailedEdit(const std::function<void()>& fault) {
    std::string thrown = "(none)";
    try {
      EXPECT_FALSE(Edit(1000, fault));
    } catch (const char* text) {
      thrown = text;
    }
    return thrown;
  }
  // Nothing of the failed edit stays open, calculating or stored.
  void ExpectClosed(int steps) const {
    EXPECT_EQ(db_->EditDepth(), 0);
    EXPECT_FALSE(db_->RelIsCalculating());
    EXPECT_TRUE(db_->LogEnabled());
    EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps);
  }

  vorntest::DbFixture db_{vorntest::DbOptions().RecordCache()};
  std::vector<FileAddress> mains_, rows_;
  vorntest::MessageCapture notifier_;
  std::vector<std::u16string>& messages_ = notifier_.messages;
};

TEST_P(FailedCalcTest, TheCellsAFailedCalculationWroteGiveBackTheirValuesAtOnce) {
  const struct Case {
    const char* name;
    const char* thrown;
    std::function<void()> fault;
    std::vector<std::u16string> messages;  // none again after the rollback
  } cases[] = {
      {"a cycle the edit makes through a cell's script", "计算存在循环引用", [this] { CloseCycle(); },
       {u"R表的X字段发生循环依赖"}},
      {"a calculator that throws", "refused", [this] { MakeRefused(); }, {}},
      {"a calculated key naming no record", "SetInteger failed", [this] { NameNoRecord(); }, {}},
  };
  ExpectCalculated();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = Cells();
    const int steps = db_->CommandLog()->GetUndoCount();
    messages_.clear();
    EXPECT_EQ(FailedEdit(c.fault), c.thrown);
    EXPECT_EQ(messages_, c.messages);
    ExpectClosed(steps);
    // No edit and no calculation between the failure and these reads.
    ASSERT_EQ(Cells(), before);
    db_.Reopen();
    Settle();
    ASSERT_EQ(Cells(), before) << "after reopening";

    // The next edit calculates, and its undo and redo give both states back.
    ASSERT_TRUE(Edit(1, [] {}));
    EXPECT_EQ(db_->Relationship()->LastWorkerCount(), GetParam()) << "such edits run in waves";
    const std::vector<int> after = Cells();
    ExpectCalculated();
    db_->Undo();
    ASSERT_EQ(Cells(), before) << "after undo";
    db_->Redo();
    ASSERT_EQ(Cells(), after) << "after redo";
  }
}

TEST_P(FailedCalcTest, AFailureAfterTheRollbackIsLoggedAndTheCallerSeesTheEditsOwn) {
  // W and X read each other, without changing what they give: every
  // calculation through them meets the cycle.
  db_->SetNeedCompile();
  Calculator(u"R", u"W", u"B + K~.Z + X * 0");
  Calculator(u"R", u"X", u"W * 0 + S + 1");
  try {
    db_->CompileAll(nullptr, true);
  } catch (const char* text) {
    EXPECT_STREQ(text, "计算存在循环引用");
  }
  ASSERT_FALSE(db_->NeedCompileAll());
  ASSERT_TRUE(db_->LogEnabled());
  Settle();
  ExpectCalculated();
  const std::u16string recalculationFailed = u"撤销失败的编辑后重新计算失败，部分计算单元格可能未恢复！\n";
  // One report for each row's cycle.
  const std::vector<std::u16string> cycle(kRows, u"R表的W字段发生循环依赖");
  const struct Case {
    const char* name;
    const char* thrown;
    std::function<void()> fault;
    std::vector<std::u16string> messages;
    bool restored;  // else the second failure stopped the calculation
  } cases[] = {
      {"an edit error", "(none)",
       [this] { db_->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"edit error")); }, {}, true},
      {"the cycle itself", "计算存在循环引用", [] {}, cycle, true},
      {"a calculator that throws", "refused", [this] { MakeRefused(); }, cycle, true},
      {"a calculator that throws again", "refused",
       [this] {
         MakeRefused();
         g_refuseSmall = true;
       },
       cycle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = Cells();
    const int steps = db_->CommandLog()->GetUndoCount();
    const int logged = db_.Log().CountOf(recalculationFailed);
    messages_.clear();
    EXPECT_EQ(FailedEdit(c.fault), c.thrown);
    g_refuseSmall = false;
    EXPECT_EQ(messages_, c.messages) << "reported once, by the failed calculation";
    EXPECT_EQ(db_.Log().CountOf(recalculationFailed), logged + (c.restored ? 0 : 1));
    ExpectClosed(steps);
    if (c.restored) {
      ASSERT_EQ(Cells(), before);
    }
  }
  // Without the cycle edits succeed again and calculate everything.
  Calculator(u"R", u"X", u"S + 1");
  Calculator(u"R", u"W", u"B + K~.Z");
  ASSERT_TRUE(Edit(1, [] {}));
  ExpectCalculated();
}

TEST_P(FailedCalcTest, ACalculatorScriptWhoseCalculationFailsLeavesTheLogOn) {
  Calculator(u"R", u"W", u"B + K~.Z + X * 0");
  std::string thrown = "(none)";
  try {
    CCompilerErrorList errors;
    F(u"R", u"X")->SetCalculatorScript(u"W * 0 + S + 1", errors);
  } catch (const char* text) {
    thrown = text;
  }
  EXPECT_EQ(thrown, "计算存在循环引用");
  EXPECT_TRUE(db_->LogEnabled());
  // Without the cycle an edit is undoable again.
  Calculator(u"R", u"X", u"S + 1");
  Calculator(u"R", u"W", u"B + K~.Z");
  const int steps = db_->CommandLog()->GetUndoCount();
  ASSERT_TRUE(Edit(1, [] {}));
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps + 1);
  ExpectCalculated();
}

INSTANTIATE_TEST_SUITE_P(Workers, FailedCalcTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 1 ? std::string("OneThread") : std::string("Waves");
                         });

}  // namespace
}  // namespace qor
