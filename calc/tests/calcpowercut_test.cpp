// A power cut at every write and sync of one edit that changes 1,000
// inputs whose calculation writes 2,000 cells: after reopening, the inputs
// and the calculated cells are all old or all new.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "calc/relationship.h"
#include "calc/workers.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/os/fault_file.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/powercutwalk.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

const vorntest::DbFiles kFiles(u"/db");
constexpr int kRecords = 1000;

// Field a (1) is d + 1, field b (2) is d + 2; d (3) is the input.
class PlusCalculator : public CDBFieldCalculator {
 public:
  explicit PlusCalculator(CDBField* field) : CDBFieldCalculator(field, -1) {}
  void Execute(CDBRecord* record) override {
    // The field's own index is the addend, so one class serves both fields: with d = 7, field 1
    // gets 8 and field 2 gets 9.
    Field()->InnerSetInteger(record, record->Table()->GetField(3)->GetInteger(record) + Field()->Index(), false);
  }
};

// The cells that read d: a and b of the same record.
void SameRecord(CDBRelationship* engine, const DBRelGraphVertex& v) {
  // Changes to a or b lead no further, so the search ends one step after d.
  if (v.fieldIndex != 3) return;
  engine->AddNextVertex(v.address, v.tableIndex, 1, nullptr);
  engine->AddNextVertex(v.address, v.tableIndex, 2, nullptr);
}

class CalcDisk {
 public:
  CalcDisk() : fault(&mem, 3), swap(&fault) { fault.CreateDirectory(u"/db"); }
  // The database goes first, while the file system it was opened on is still in place.
  ~CalcDisk() { db.reset(); }

  bool Open() {
    db = std::make_unique<CDatabase>(1, true, multiThread);
    if (!vorntest::OpenFiles(*db, kFiles, false)) return false;
    table = db->GetTable(u"T");
    // The calculators are objects attached by hand, so each reopened database needs them again
    // before it is edited.
    return table != nullptr && Calculators();
  }
  bool Create() {
    db = std::make_unique<CDatabase>(1, true, multiThread);
    if (!vorntest::NewFiles(*db, kFiles, false)) return false;
    table = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
    // The indexes must come out as 1, 2 and 3, because the calculator, the dependency search and
    // State use them as fixed numbers.
    if (table == nullptr || table->AddField(u"a", FIELDTYPE_INT) != 1 || table->AddField(u"b", FIELDTYPE_INT) != 2 ||
        table->AddField(u"d", FIELDTYPE_INT) != 3 || !db->CompileAll(nullptr, true) || !Calculators()) {
      return false;
    }
    db->BeginEdit();
    for (int i = 0; i < kRecords; ++i) {
      const FileAddress at = table->NewRecord();
      if (!table->AddRecord(at, false)) return false;
    }
    if (!db->EndEdit(u"", u"")) return false;
    // A second edit gives the existing records their inputs, so that a and b are calculated. Base
    // 0 is the state that counts as old.
    return SetInputs(0);
  }
  bool Calculators() {
    if (db->Relationship() == nullptr) return false;
    if (multiThread && !db->SetMultiThreadCalc(true)) return false;
    for (int f = 1; f <= 2; ++f) {
      table->GetField(f)->SetCalculator(std::make_unique<PlusCalculator>(table->GetField(f)), false);
    }
    return true;
  }
  // Record i's d becomes i + base; the calculation follows.
  bool SetInputs(int base) {
    CFileAddressList list;
    table->GetAllRecords(&list);
    db->BeginEdit();
    for (int i = 0; i < list.GetCount(); ++i) {
      RecordFreeGuard r(table->CreateRecordMap(list[i]));
      if (r.get() == nullptr) continue;
      // The input derives from the record's id in field 0, not from its place in the list, so
      // State can check it in whatever order the records come. Id 12 with base 5000 gets 5012.
      const int id = static_cast<int>(table->GetField(0)->DirectGetInt64(r.get()));
      table->GetField(3)->SetInteger(r.get(), id + base);
    }
    return db->EndEdit(u"", u"");
  }
  // "old", "new" or what is wrong.
  std::string State() {
    CFileAddressList list;
    table->GetAllRecords(&list);
    if (list.GetCount() != kRecords) return "records lost";
    int olds = 0, news = 0;
    for (int i = 0; i < list.GetCount(); ++i) {
      RecordFreeGuard r(table->CreateRecordMap(list[i]));
      if (r.get() == nullptr) return "unmappable record";
      const int id = static_cast<int>(table->GetField(0)->DirectGetInt64(r.get()));
      const int d = table->GetField(3)->DirectGetInteger(r.get());
      const int a = table->GetField(1)->DirectGetInteger(r.get());
      const int b = table->GetField(2)->DirectGetInteger(r.get());
      // Results are checked against their own input first, so a record with a new d and an old a
      // is reported as such, not counted as old or new.
      if (a != d + 1 || b != d + 2) return "a result that does not match its input";
      olds += d == id ? 1 : 0;
      // For id 7, d = 7 counts as old and d = 5007 as new. Any other value counts as neither and
      // ends in the mixed answer.
      news += d == id + kNew ? 1 : 0;
    }
    if (olds == kRecords) return "old";
    if (news == kRecords) return "new";
    return "mixed: " + std::to_string(olds) + " old, " + std::to_string(news) + " new";
  }

  // Must not be 0, or old and new inputs would be the same.
  static constexpr int kNew = 5000;
  // With the record cache and the multi-thread switch, so that the edit
  // calculates in waves.
  static inline bool multiThread = false;
  // Static, so the count runs on across the disks of one walk.
  static inline int editsInWaves = 0;
  // The order of these members matters: fault wraps mem, and swap is built from fault, so each
  // must exist before the next.
  os::MemFileSystem mem;
  os::FaultFileSystem fault;
  os::ScopedFileSystem swap;
  std::unique_ptr<CDatabase> db;
  CDBTable* table = nullptr;
};

void WalkCalculatedEdit() {
  // The search function is shared by all engines, so the previous one is kept and put back at the
  // end.
  CDBRelationship::DependencySearch previous = CDBRelationship::SetDependencySearchForTest(&SameRecord);
  vorntest::FileImages before;
  {
    // This disk lives in its own scope, so its file system swap is undone before the walk begins.
    CalcDisk d;
    ASSERT_TRUE(d.Create());
    ASSERT_EQ(d.State(), "old");
    // The database is closed before its files are copied, so every cut starts from the image of a
    // closed database.
    d.db->Close();
    vorntest::SaveFiles(d.mem, u"/db", &before);
  }
  int cuts = 0;
  vorntest::WalkPowerCuts<CalcDisk>(
      u"/db", before,
      [](CalcDisk& d) {
        const bool answered = d.SetInputs(CalcDisk::kNew);
        if (d.db->Relationship()->LastWorkerCount() > 1) ++CalcDisk::editsInWaves;
        return answered;
      },
      [](CalcDisk& d, bool answered, uint64_t n) { vorntest::ExpectOldOrNew(d.State(), answered, n); },
      [](CalcDisk& d) { ASSERT_EQ(d.State(), "new"); }, &cuts);
  // Guards against a walk that ends after hardly any cuts and so proves little.
  EXPECT_GT(cuts, 3);
  ::testing::Test::RecordProperty("cuts", cuts);
  CDBRelationship::SetDependencySearchForTest(previous);
}

TEST(CalculationPowerCut, EveryWriteAndSyncOfACalculatedEditLeavesOldOrNew) {
  // The engine must be installed before a database is made, since Calculators fails without a
  // relationship.
  InstallRelationshipEngine();
  WalkCalculatedEdit();
}

TEST(CalculationPowerCut, EveryWriteAndSyncOfAnEditCalculatedInWavesLeavesOldOrNew) {
  InstallRelationshipEngine();
  // Set before the walk, because Create and Open read it when they build the database.
  CalcDisk::multiThread = true;
  // The call returns the earlier worker count, which is restored below.
  const int workers = SetCalcWorkerCount(3);
  CalcDisk::editsInWaves = 0;
  WalkCalculatedEdit();
  // Without this check the test would also pass if the edits had been calculated by a single
  // worker.
  EXPECT_GT(CalcDisk::editsInWaves, 3);
  SetCalcWorkerCount(workers);
  CalcDisk::multiThread = false;
}

}  // namespace
}  // namespace qor
