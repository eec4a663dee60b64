// Record edits in the steady state allocate nothing per record: the record
// commands come from their free list with their values inside, the value
// road keeps the old cell on the stack and index searches map no node on
// the heap. The binary counts operator new (the road of every object and
// container); C buffers are not counted, so that the count also works under
// the sanitizers, which own malloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "field/field.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "tests/testutil/newcount.h"

namespace {

using namespace qor;

class RecordAllocationTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kRecords = 2000;

  RecordAllocationTest() : db_(vorntest::DbOptions().RecordCache(GetParam())) {}
  void SetUp() override {
    t_ = db_->GetTable(db_->AddTable(u"T", TABLETYPE_NORMAL));
    const int fi = t_->AddField(u"I", FIELDTYPE_INT);
    const int fd = t_->AddField(u"D", FIELDTYPE_DOUBLE);
    const int fl = t_->AddField(u"L", FIELDTYPE_INT64);
    db_->BeginAtom();
    t_->GetField(fi)->GetFieldStru()->isIndex = 1;
    t_->GetField(fi)->GetFieldStru()->isDuplicate = 0;
    t_->GetField(fi)->SetDataChanged();
    db_->EndAtom();
    i_ = t_->GetField(fi);
    d_ = t_->GetField(fd);
    l_ = t_->GetField(fl);
    at_.reserve(2 * kRecords);
  }

  // One edit adding records with values from base on.
  void Add(int base) {
    db_->BeginEdit();
    for (int k = 0; k < kRecords; ++k) {
      const FileAddress at = t_->DirectNewRecord();
      CDBRecord* r = t_->CreateRecordMap(at);
      i_->DirectSetInteger(r, base + k);
      d_->DirectSetDouble(r, 0.5 * k);
      l_->DirectSetInt64(r, int64_t{k} << 20);
      t_->InnerAddRecord(r, true);
      r->Free();
      at_.push_back(at);
    }
    ASSERT_TRUE(db_->EndEdit(u"add", u"add"));
  }
  // One edit updating the int and the double of the records added from `from` on.
  void Update(int base, size_t from) {
    db_->BeginEdit();
    for (int k = 0; k < kRecords; ++k) {
      CDBRecord* r = t_->CreateRecordMap(at_[from + static_cast<size_t>(k)]);
      const bool ok = i_->SetInteger(r, base + k) && d_->SetDouble(r, 0.25 * (base + k));
      r->Free();
      if (!ok) FAIL() << "update " << k;
    }
    ASSERT_TRUE(db_->EndEdit(u"update", u"update"));
  }
  void Delete(size_t from) {
    db_->BeginEdit();
    for (size_t k = from; k < from + kRecords; k += 2) t_->InnerDeleteRecord(at_[k], 3);
    ASSERT_TRUE(db_->EndEdit(u"delete", u"delete"));
  }

  vorntest::DbFixture db_;
  CDBTable* t_ = nullptr;
  CDBField* i_ = nullptr;
  CDBField* d_ = nullptr;
  CDBField* l_ = nullptr;
  std::vector<FileAddress> at_;
};

INSTANTIATE_TEST_SUITE_P(BothRoads, RecordAllocationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Pooled"; });

// A round of each step warms the free lists; the second round of the same
// steps may allocate only per page or per edit (new and changed pages, the
// journal's index of them, the log's bookkeeping; a page holds tens of
// these records), far below one allocation per record.
TEST_P(RecordAllocationTest, SecondRoundOfEditsAllocatesLessThanOncePerFourRecords) {
  Add(0);
  Update(10 * kRecords, 0);
  db_->Undo();
  Delete(0);

  struct Step {
    const char* name;
    uint64_t news;
  };
  std::vector<Step> steps;
  steps.reserve(4);
  auto measure = [&](const char* name, auto&& step) {
    const uint64_t before = vorntest::NewCount();
    step();
    steps.push_back({name, vorntest::NewCount() - before});
  };
  measure("add", [&] { Add(100 * kRecords); });
  measure("update", [&] { Update(20 * kRecords, kRecords); });
  measure("undo", [&] { db_->Undo(); });
  measure("delete", [&] { Delete(kRecords); });
  for (const Step& s : steps) EXPECT_LT(s.news, uint64_t{kRecords / 4}) << s.name;
  EXPECT_EQ(t_->RecordCount(), kRecords);
}

}  // namespace
