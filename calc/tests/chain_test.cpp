// A chain of records each calculated from the one before it through a key,
// so that every cell reads the record the cell before it wrote: the values
// through input edits, undo and redo, a record deleted and brought back,
// and a second calculated field of each record reading the first.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "calc/relationship.h"
#include "calc/tests/calctest.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "scriptdb/dbschema.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace qor {
// Defined with the update hooks: forgets that a watch was seen.
void ForgetUpdateWatchForTest();
}  // namespace qor

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

// The engine must be there before a fixture makes its database.
const bool kEngineInstalled = (InstallRelationshipEngine(), true);

constexpr int kRecords = 6;

// C: ID (key), Prev (the ID of the record before), V (input), A = Prev~.A +
// 1 + V, B = Prev~.B + A.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"C").Int(u"ID", PrimaryKey).Int(u"Prev", ForeignKeyTo(u"C")).Int(u"V").Int(u"A").Int(u"B")
        .Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    for (int i = 0; i < kRecords; ++i) {
      std::vector<std::pair<std::u16string, int>> ints = {{u"ID", i + 1}, {u"V", 0}};
      if (i > 0) ints.push_back({u"Prev", i});
      at_.push_back(calctest::AddRecord(db_, u"C", ints));
    }
    for (auto [field, script] : {std::pair{u"A", u"Prev~.A + 1 + V"}, std::pair{u"B", u"Prev~.B + A"}}) {
      CCompilerErrorList errors;
      F(field)->SetCalculatorScript(script, errors);
      ASSERT_EQ(errors.Count(), 0);
    }
  }

  CDBTable* T() { return vorntest::Table(db_, u"C"); }
  CDBField* F(const std::u16string& name) { return vorntest::Field(db_, u"C", name); }
  // The stored cell, read raw.
  int Get(int record, const char16_t* field) {
    RecordFreeGuard r(T()->CreateRecordMap(at_[static_cast<size_t>(record)]));
    return r.get() != nullptr ? F(field)->DirectGetInteger(r.get()) : -1;
  }
  bool SetV(int record, int value) {
    db_->BeginEdit();
    {
      RecordFreeGuard r(T()->CreateRecordMap(at_[static_cast<size_t>(record)]));
      EXPECT_TRUE(F(u"V")->SetInteger(r.get(), value));
    }
    return db_->EndEdit(u"v", u"v");
  }

  vorntest::DbFixture db_;
  std::vector<FileAddress> at_;
};

// What the chain holds: the inputs and which records are there.
struct Model {
  std::vector<int> v = std::vector<int>(kRecords, 0);
  int present = kRecords;  // records 0..present-1

  // A and B of record i, the records before it read as the scripts read them.
  std::pair<int, int> Cells(int i) const {
    int a = 0, b = 0;
    for (int k = 0; k <= i; ++k) {
      a = a + 1 + v[static_cast<size_t>(k)];
      b = b + a;
    }
    return {a, b};
  }
};

// An observer registered inside an edit, after its input write and before
// the calculation at EndEdit, sees every calculated cell's write wherever
// it is registered (update events skip their walk while none exists).
TEST_F(ChainTest, ObserversRegisteredInsideAnEditSeeEveryCalculatedWrite) {
  ASSERT_TRUE(SetV(0, 0));
  struct Counter : CUpdateRecordObserver {
    void AfterUpdateRecord(CDBTable* /*table*/, CDBField* field, CDBRecord* /*record*/) override {
      ++after[field];
    }
    std::map<CDBField*, int> after;
  };
  const struct {
    const char* name;
    std::function<void(Counter*, bool)> place;  // true registers, false unregisters
    int aWrites, bWrites;
  } cases[] = {
      {"field A", [&](Counter* c, bool on) { on ? F(u"A")->RegisterUpdateRecordObserver(c)
                                                 : F(u"A")->UnregisterUpdateRecordObserver(c); }, kRecords, 0},
      {"table", [&](Counter* c, bool on) { on ? T()->RegisterUpdateRecordObserver(c)
                                               : T()->UnregisterUpdateRecordObserver(c); }, kRecords, kRecords},
      {"database", [&](Counter* c, bool on) { on ? db_->RegisterUpdateRecordObserver(c)
                                                  : db_->UnregisterUpdateRecordObserver(c); }, kRecords, kRecords},
  };
  int value = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    ForgetUpdateWatchForTest();
    db_->BeginEdit();
    {
      RecordFreeGuard r(T()->CreateRecordMap(at_[0]));
      ASSERT_TRUE(F(u"V")->SetInteger(r.get(), ++value));
    }
    c.place(&counter, true);
    ASSERT_TRUE(db_->EndEdit(u"v", u"v"));
    c.place(&counter, false);
    EXPECT_EQ(counter.after[F(u"A")], c.aWrites);
    EXPECT_EQ(counter.after[F(u"B")], c.bWrites);
    EXPECT_EQ(counter.after[F(u"V")], 0) << "the input was written before the registration";
    EXPECT_EQ(Get(kRecords - 1, u"A"), kRecords + value);
  }
}

TEST_F(ChainTest, EveryCellReadsWhatTheCellBeforeItWroteThroughEditsUndoAndDeletes) {
  enum Op { kSet, kUndo, kRedo, kDeleteLast };
  const struct {
    const char* name;
    Op op;
    int record, value;
  } steps[] = {
      {"first input", kSet, 0, 5},
      {"middle input", kSet, 3, -2},
      {"undo the middle", kUndo, 0, 0},
      {"redo the middle", kRedo, 0, 0},
      {"delete the last record run", kDeleteLast, 0, 0},
      {"edit without it", kSet, 0, 7},
      {"undo the edit", kUndo, 0, 0},
      {"undo the delete", kUndo, 0, 0},
      {"edit with it back", kSet, 1, 4},
      {"undo twice more", kUndo, 0, 0},
      {"", kUndo, 0, 0},
      {"redo all", kRedo, 0, 0},
      {"", kRedo, 0, 0},
  };
  std::vector<Model> done = {Model{}};
  std::vector<Model> undone;
  ASSERT_TRUE(SetV(0, 0));  // every cell calculated once
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Model now = done.back();
    switch (s.op) {
      case kSet:
        ASSERT_TRUE(SetV(s.record, s.value));
        now.v[static_cast<size_t>(s.record)] = s.value;
        done.push_back(now);
        undone.clear();
        break;
      case kDeleteLast:
        db_->BeginEdit();
        ASSERT_TRUE(T()->DeleteRecord(at_[static_cast<size_t>(now.present - 1)]));
        ASSERT_TRUE(db_->EndEdit(u"d", u"d"));
        --now.present;
        done.push_back(now);
        undone.clear();
        break;
      case kUndo:
        db_->Undo();
        undone.push_back(done.back());
        done.pop_back();
        break;
      case kRedo:
        db_->Redo();
        done.push_back(undone.back());
        undone.pop_back();
        break;
    }
    const Model& want = done.back();
    for (int i = 0; i < kRecords; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      if (i >= want.present) {
        RecordFreeGuard gone(T()->CreateRecordMap(at_[static_cast<size_t>(i)]));
        EXPECT_TRUE(gone.get() == nullptr || gone->IsAlone());
        continue;
      }
      EXPECT_EQ(Get(i, u"V"), want.v[static_cast<size_t>(i)]);
      EXPECT_EQ(Get(i, u"A"), want.Cells(i).first);
      EXPECT_EQ(Get(i, u"B"), want.Cells(i).second);
    }
  }
}

}  // namespace
