// With the multi-thread switch on, a script calculator runs a copy of its
// script kept per thread: a replaced script must never run from an older
// copy, on workers or on the calling thread, and a host callback still
// decides every cell while workers run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "calc/relationship.h"
#include "calc/workers.h"
#include "field/field.h"
#include "scriptdb/dbschema.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace qor {
namespace {

const bool kEngineInstalled = (InstallRelationshipEngine(), true);

constexpr int kRows = 400;

// R (X, Y): Y's calculator script is the test's; the switch is on.
class Rows {
 public:
  Rows() {
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_).Table(u"R").Int(u"X").Int(u"Y").Build();
    if (!db_->CompileAll(nullptr, true)) throw "compile";
    r_ = vorntest::Table(db_, u"R");
    db_->BeginEdit();
    for (int i = 0; i < kRows; ++i) {
      const FileAddress at = r_->NewRecord();
      {
        RecordFreeGuard rec(r_->CreateRecordMap(at));
        r_->GetField(1)->SetInteger(rec.get(), i);
      }
      if (!r_->AddRecord(at, false)) throw "add";
      rows_.push_back(at);
    }
    if (!db_->EndEdit(u"", u"")) throw "fill";
    if (!db_->SetMultiThreadCalc(true)) throw "switch";
  }

  void Script(const char16_t* text) {
    CCompilerErrorList errors;
    r_->GetField(2)->SetCalculatorScript(text, errors);
    if (errors.Count() != 0) throw "script";
  }

  // Sets every X to i + base in one edit.
  bool SetAll(int base) {
    db_->BeginEdit();
    for (int i = 0; i < kRows; ++i) {
      RecordFreeGuard rec(r_->CreateRecordMap(rows_[static_cast<size_t>(i)]));
      if (!r_->GetField(1)->SetInteger(rec.get(), i + base)) throw "set";
    }
    return db_->EndEdit(u"edit", u"edit");
  }

  // Y of every row; -1 for null.
  std::vector<int> Ys() const {
    std::vector<int> out;
    for (const FileAddress& at : rows_) {
      RecordFreeGuard rec(r_->CreateRecordMap(at));
      CDBField* y = r_->GetField(2);
      out.push_back(y->DirectGetNull(rec.get()) ? -1 : y->DirectGetInteger(rec.get()));
    }
    return out;
  }

  CDatabase* operator->() const { return db_.get(); }

 private:
  vorntest::DbFixture db_{vorntest::DbOptions().RecordCache()};
  CDBTable* r_ = nullptr;
  std::vector<FileAddress> rows_;
};

std::vector<int> Expect(int base, int times) {
  std::vector<int> out;
  for (int i = 0; i < kRows; ++i) out.push_back((i + base) * times);
  return out;
}

class ScriptClones : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    previous_ = SetCalcWorkerCount(GetParam());
  }
  void TearDown() override { SetCalcWorkerCount(previous_); }
  int previous_ = 0;
};

// Workers start anew for every calculation; the calling thread lives on and
// keeps its copies from one calculation to the next.
TEST_P(ScriptClones, AReplacedScriptRunsFromItsOwnCopy) {
  Rows rows;
  rows.Script(u"X * 2");
  ASSERT_TRUE(rows.SetAll(1));
  EXPECT_EQ(rows->Relationship()->LastWorkerCount(), GetParam());
  EXPECT_EQ(rows.Ys(), Expect(1, 2));
  for (int times = 3; times <= 5; ++times) {
    SCOPED_TRACE(times);
    rows.Script(times == 3 ? u"X * 3" : times == 4 ? u"X * 4" : u"X * 5");
    ASSERT_TRUE(rows.SetAll(times));
    EXPECT_EQ(rows.Ys(), Expect(times, times));
  }
  rows->Undo();
  EXPECT_EQ(rows.Ys(), Expect(4, 5));
}

// Asked from every worker at once; odd X gives null, X divisible by 10 keeps
// the old value.
struct OddIsNull : CAutoCalculatorCallback {
  NeedCalculateType AutoCalculate(CDBRecord* record, CDBField* field) override {
    ++asked;
    const int x = record->Table()->GetField(1)->DirectGetInteger(record);
    (void)field;
    if (x % 2 != 0) return NEEDCALC_SETNULL;
    return x % 10 == 0 ? NEEDCALC_SKIP : NEEDCALC_CALCULATE;
  }
  std::atomic<int> asked{0};
};

TEST_P(ScriptClones, AHostCallbackDecidesEveryCell) {
  Rows rows;
  rows.Script(u"X + 1000");
  ASSERT_TRUE(rows.SetAll(0));
  const std::vector<int> before = rows.Ys();
  OddIsNull callback;
  rows->RegisterAutoCalculatorCallback(&callback);
  ASSERT_TRUE(rows.SetAll(10));
  rows->UnregisterAutoCalculatorCallback(&callback);
  EXPECT_EQ(rows->Relationship()->LastWorkerCount(), GetParam());
  EXPECT_EQ(callback.asked.load(), kRows);
  const std::vector<int> ys = rows.Ys();
  for (int i = 0; i < kRows; ++i) {
    const int x = i + 10;
    const int want = x % 2 != 0 ? -1 : x % 10 == 0 ? before[static_cast<size_t>(i)] : x + 1000;
    ASSERT_EQ(ys[static_cast<size_t>(i)], want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, ScriptClones, ::testing::Values(1, 7),
                         [](const ::testing::TestParamInfo<int>& p) { return "Workers" + std::to_string(p.param); });

}  // namespace
}  // namespace qor
