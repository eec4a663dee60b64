// Calculations in waves give what one thread gives: a model of formula
// fields over a foreign-key read, edited at random on two databases, one
// calculating on 7 workers and one on the calling thread, compared after
// every edit, undo and redo.
#include <gtest/gtest.h>

#include <random>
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

namespace qor {
namespace {

using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

const bool kEngineInstalled = (InstallRelationshipEngine(), true);

constexpr int kMains = 40;
constexpr int kRows = 1500;

// M (ID, Z, C = how many of its rows have Y > 500); R (K into M, X,
// Y = X * 2 + K~.Z, W = Y + 1). C's relation filter reads Y, so Y's values
// go through the value cache while a wave runs.
class Model {
 public:
  explicit Model(bool multiThread) {
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"M").Int(u"ID", PrimaryKey).Int(u"Z").Int(u"C")
        .Table(u"R").Int(u"K", ForeignKeyTo(u"M")).Int(u"X").Int(u"Y").Int(u"W")
        .Build();
    if (!db_->CompileAll(nullptr, true)) throw "compile";
    m_ = vorntest::Table(db_, u"M");
    r_ = vorntest::Table(db_, u"R");
    db_->BeginEdit();
    for (int i = 0; i < kMains; ++i) mains_.push_back(Add(m_, {{1, i}, {2, i * 3}}));
    for (int i = 0; i < kRows; ++i) rows_.push_back(Add(r_, {{1, i % kMains}, {2, i}}));
    if (!db_->EndEdit(u"", u"")) throw "fill";
    CCompilerErrorList errors;
    r_->GetField(3)->SetCalculatorScript(u"X * 2 + K~.Z", errors);
    r_->GetField(4)->SetCalculatorScript(u"Y + 1", errors);
    m_->GetField(3)->SetCalculatorScript(
        u"view w(R, \"R.K == ID && R.Y > 500\"); int main() { SetInteger(w.Count()); return 0; }", errors);
    if (errors.Count() != 0) throw "script";
    if (!db_->NeedDelaySetValue(r_->GetField(3))) throw "watch";
    if (multiThread && !db_->SetMultiThreadCalc(true)) throw "switch";
  }

  // One undoable edit of inputs: (row, X) pairs and (main, Z) pairs.
  bool Edit(const std::vector<std::pair<int, int>>& xs, const std::vector<std::pair<int, int>>& zs) {
    db_->BeginEdit();
    for (const auto& [row, x] : xs) Set(r_, rows_[static_cast<size_t>(row)], 2, x);
    for (const auto& [main, z] : zs) Set(m_, mains_[static_cast<size_t>(main)], 2, z);
    return db_->EndEdit(u"edit", u"edit");
  }

  // Every row's X, Y and W, then every main's C, as the cells hold them.
  std::vector<int> Cells() const {
    std::vector<int> out;
    for (const FileAddress& at : rows_) {
      RecordFreeGuard rec(r_->CreateRecordMap(at));
      for (int f = 2; f <= 4; ++f) out.push_back(r_->GetField(f)->DirectGetInteger(rec.get()));
    }
    for (const FileAddress& at : mains_) {
      RecordFreeGuard rec(m_->CreateRecordMap(at));
      out.push_back(m_->GetField(3)->DirectGetInteger(rec.get()));
    }
    return out;
  }

  CDatabase* operator->() const { return db_.get(); }

 private:
  FileAddress Add(CDBTable* t, std::vector<std::pair<int, int>> values) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard rec(t->CreateRecordMap(at));
      for (const auto& [f, v] : values) t->GetField(f)->SetInteger(rec.get(), v);
    }
    if (!t->AddRecord(at, false)) throw "add";
    return at;
  }
  static void Set(CDBTable* t, const FileAddress& at, int field, int value) {
    RecordFreeGuard rec(t->CreateRecordMap(at));
    if (!t->GetField(field)->SetInteger(rec.get(), value)) throw "set";
  }

  vorntest::DbFixture db_{vorntest::DbOptions().RecordCache()};
  CDBTable* m_ = nullptr;
  CDBTable* r_ = nullptr;
  std::vector<FileAddress> mains_, rows_;
};

TEST(MultiThreadCalc, WavesGiveTheValuesOfOneThreadAlsoAfterUndoAndRedo) {
  ASSERT_TRUE(kEngineInstalled);
  SetCalcWorkerCount(7);
  Model waves(true);
  Model alone(false);
  ASSERT_EQ(waves.Cells(), alone.Cells());
  std::mt19937 random(25);
  int inWaves = 0;
  constexpr int kEdits = 6;
  for (int e = 0; e < kEdits; ++e) {
    SCOPED_TRACE(e);
    std::vector<std::pair<int, int>> xs, zs;
    for (int n = 0; n < 120; ++n) {
      xs.emplace_back(static_cast<int>(random() % kRows), static_cast<int>(random() % 1000));
    }
    if (e % 2 == 1) zs.emplace_back(static_cast<int>(random() % kMains), static_cast<int>(random() % 1000));
    ASSERT_TRUE(waves.Edit(xs, zs));
    ASSERT_TRUE(alone.Edit(xs, zs));
    if (waves->Relationship()->LastWorkerCount() == 7) ++inWaves;
    ASSERT_EQ(waves.Cells(), alone.Cells());
  }
  EXPECT_EQ(inWaves, kEdits);
  // The model calculated: W is Y + 1 and Y holds twice X plus a Z.
  const std::vector<int> cells = waves.Cells();
  int selected = 0;
  for (size_t i = 3 * kRows; i < cells.size(); ++i) selected += cells[i];
  EXPECT_GT(selected, 0);
  for (size_t i = 0; i < 3 * kRows; i += 3) {
    ASSERT_EQ(cells[i + 2], cells[i + 1] + 1) << i / 3;
    ASSERT_GE(cells[i + 1], 2 * cells[i]) << i / 3;
  }
  for (int u = 0; u < 3; ++u) {
    waves->Undo();
    alone->Undo();
    ASSERT_EQ(waves.Cells(), alone.Cells()) << "undo " << u;
  }
  for (int r = 0; r < 3; ++r) {
    waves->Redo();
    alone->Redo();
    ASSERT_EQ(waves.Cells(), alone.Cells()) << "redo " << r;
  }
  SetCalcWorkerCount(0);
}

}  // namespace
}  // namespace qor
