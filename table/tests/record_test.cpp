// Record handles and record maps: pooled handles and their free list, the
// table a handle reports, the record image, the record cache's arrays and
// cached handles, the mapping statistics and the strict table-ID check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/cfgparam.h"
#include "table/record.h"
#include "table/recordcache.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// Runs each test twice: the parameter switches the record cache on or off, so both ways of making
// handles must give the same results.
class RecordHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  RecordHandleTest() : db_(vorntest::DbOptions().RecordCache(GetParam())) {}
  void SetUp() override {
    // Field 0 is the built-in InnerID, so A, B and C are reached as GetField(1), GetField(2) and
    // GetField(3). Child derives from Base, while Other is unrelated to both.
    base_ = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    base_->AddField(u"A", FIELDTYPE_INT);
    base_->AddField(u"B", FIELDTYPE_DOUBLE);
    base_->AddField(u"C", FIELDTYPE_INT64);
    child_ = db_->GetTable(db_->AddTable(u"Child", TABLETYPE_NORMAL, base_));
    other_ = db_->GetTable(db_->AddTable(u"Other", TABLETYPE_NORMAL));
  }
  // Creates a record and also adds it to the table. It uses EXPECT because a fatal ASSERT cannot
  // be used in a function that returns a value.
  FileAddress Added(CDBTable* t) {
    const FileAddress at = t->NewRecord();
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }

  vorntest::DbFixture db_;
  // Bound to the log owned by db_, so it must stay declared after db_: members are initialized in
  // declaration order.
  const vorntest::LogCapture& log_ = db_.Log();
  CDBTable* base_ = nullptr;
  CDBTable* child_ = nullptr;
  CDBTable* other_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothRoads, RecordHandleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Pooled"; });

TEST_P(RecordHandleTest, PageMinusOneAndUnknownAddressesGiveNoHandle) {
  // Page -1 is the mark of an unbound address, and page 1 << 30 lies far beyond the pages of this
  // small file; both must yield null instead of a handle.
  EXPECT_EQ(base_->CreateRecordMap(FileAddress{-1, 16}), nullptr);
  EXPECT_EQ(base_->CreateRecordMap(FileAddress{1 << 30, 16}), nullptr);
}

TEST_P(RecordHandleTest, AHandleReportsTheRecordsOwnTable) {
  const FileAddress derived = Added(child_);
  // The record belongs to Child but is mapped through Base, so the handle has to take its table
  // from the record and not from the caller.
  CDBRecord* r = base_->CreateRecordMap(derived);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Table(), child_);
  EXPECT_EQ(r->GetTableID(), child_->ID());
  EXPECT_FALSE(r->IsAlone());
  EXPECT_EQ(r->BitFlagData(), r->Data() + child_->BitFlagOffset());
  r->Free();
}

TEST_P(RecordHandleTest, TheImageHoldsOffsetsThenLogForms) {
  const FileAddress at = Added(base_);
  CDBRecord* r = base_->CreateRecordMap(at);
  ASSERT_NE(r, nullptr);
  int length = 0;
  // The image is handed over to the caller, who releases it with std::free.
  char* image = r->SaveToStreamWithoutInnerID(length);
  int32_t offsets[4];
  std::memcpy(offsets, image, sizeof offsets);
  const int s1 = base_->GetField(1)->GetLogSize(r);
  const int s2 = base_->GetField(2)->GetLogSize(r);
  const int s3 = base_->GetField(3)->GetLogSize(r);
  // The header is one 4-byte offset per field, 4 * 4 = 16 bytes. InnerID is left out of the data,
  // so fields 0 and 1 both start at 16. With log sizes of 4 and 8 for A and B, the offsets would
  // be 16, 16, 20, 24.
  EXPECT_EQ(offsets[0], 16);
  EXPECT_EQ(offsets[1], 16);
  EXPECT_EQ(offsets[2], 16 + s1);
  EXPECT_EQ(offsets[3], 16 + s1 + s2);
  EXPECT_EQ(length, 16 + s1 + s2 + s3);
  std::free(image);
  r->Free();

  CDBRecord* bare = other_->CreateRecordMap(Added(other_));
  ASSERT_NE(bare, nullptr);
  image = bare->SaveToStreamWithoutInnerID(length);
  EXPECT_EQ(length, 4) << "only the InnerID field: the header alone";
  int32_t only;
  std::memcpy(&only, image, 4);
  EXPECT_EQ(only, 4);
  std::free(image);
  bare->Free();
}

// A handle holds its record's page from map to free: its change marks go
// through that page, reach the file, and freeing lets the page go.
TEST_P(RecordHandleTest, AHandleHoldsItsPageUntilFreedAndItsMarksReachTheFile) {
  const FileAddress at = Added(base_);
  CDBRecord* r = base_->CreateRecordMap(at);
  ASSERT_NE(r, nullptr);
  db_->BeginAtom();
  base_->GetField(1)->DirectSetInteger(r, 4711);
  ASSERT_TRUE(db_->EndAtom());
  r->Free();
  // Reopening makes the table pointers taken in SetUp stale, so the table is looked up again by
  // name; reading 4711 then shows that the value came from the file.
  db_.Reopen();
  CDBTable* base = db_->GetTable(u"Base");
  r = base->CreateRecordMap(at);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(base->GetField(1)->DirectGetInteger(r), 4711);

  CFileManager* fm = base->RecordBlock()->GetFileManager();
  // With this check on, DeletePage refuses a page that is still referenced, which makes the
  // handle's hold visible: refused before Free, accepted after it.
  fm->SetCheckRefCountBeforeDel(true);
  EXPECT_FALSE(fm->DeletePage(at.page)) << "the mapped record holds its page";
  r->Free();
  EXPECT_TRUE(fm->DeletePage(at.page)) << "freeing gave the page back";
}

// The cache road makes no table-ID check.
class PooledHandleTest : public RecordHandleTest {};
// The derived fixture has its own suite name, so it can be instantiated for the pooled road alone
// while RecordHandleTest keeps both.
INSTANTIATE_TEST_SUITE_P(PooledRoad, PooledHandleTest, ::testing::Values(false));

TEST_P(PooledHandleTest, StrictTableIDsRefuseARecordOfAnUnrelatedTable) {
  // Holds the strict setting for this test's scope. The foreign record must be refused with
  // exactly one log line, while a record of the derived table still maps.
  CScopedCfgValue strict(CFG_STRICT_TABLE_ID, 1);
  const FileAddress foreign = Added(other_);
  EXPECT_EQ(base_->CreateRecordMap(foreign), nullptr);
  EXPECT_EQ(log_.CountOf(u"地址记录与表不匹配，CreateRecordMap失败！\n"), 1);
  CDBRecord* fromChild = base_->CreateRecordMap(Added(child_));
  ASSERT_NE(fromChild, nullptr) << "a derived table's record is related";
  fromChild->Free();
}

TEST(RecordPool, FreedHandlesAreReusedAndUnrefGivesBack) {
  vorntest::DbFixture db;
  CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
  CDBTable* child = db->GetTable(db->AddTable(u"Child", TABLETYPE_NORMAL, base));
  const FileAddress a = base->NewRecord();
  const FileAddress b = child->NewRecord();
  // Taken before any mapping through Base, so that the later comparison shows whether a handle
  // bound to a Child record wrongly ended up in Child's list.
  const int childPool = child->FreeListLength();
  CDBRecord* first = base->CreateRecordMap(a);
  first->Free();
  first->Free();  // a second free of an unbound handle does nothing
  EXPECT_EQ(base->FreeListLength(), 1);
  CDBRecord* again = base->CreateRecordMap(b);
  EXPECT_EQ(again, first) << "the free list lends its handle again";
  EXPECT_EQ(again->Table(), child) << "rebound to the derived table's record";
  // A lent handle starts with a count of zero: one Ref and one Unref bring it back to 0, and
  // reaching 0 returns it to the pool without a call to Free.
  again->Ref();
  EXPECT_EQ(again->Unref(), 0);
  EXPECT_EQ(base->FreeListLength(), 1) << "back to the root table's list, not the child's";
  EXPECT_EQ(child->FreeListLength(), childPool);
  EXPECT_EQ(again->Addr().page, -1);
}

// A copy of a lent handle shares its bytes but was never lent itself:
// freeing or destroying it releases nothing, counts nothing and pools nothing.
TEST(RecordPool, ACopyReleasesOnlyWhatItHolds) {
  vorntest::DbFixture db;
  const vorntest::LogCapture& log = db.Log();
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  t->AddField(u"A", FIELDTYPE_INT);
  const FileAddress at = t->NewRecord();
  ASSERT_TRUE(t->AddRecord(at, true));
  // Must be on before the handle is lent, or its mapping would not be counted and the delete check
  // below would pass.
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  const int pooled = t->FreeListLength();
  CDBRecord* lent = t->CreateRecordMap(at);
  ASSERT_NE(lent, nullptr);
  {
    // The copy is both freed and then destroyed at the end of the scope. The checks after the
    // scope therefore cover both ways in which it could wrongly release the lent handle's page or
    // count.
    CDBRecordSimple copy(*static_cast<CDBRecordSimple*>(lent));
    EXPECT_EQ(copy.Data(), lent->Data());
    copy.Free();
    EXPECT_EQ(t->FreeListLength(), pooled - 1) << "the copy did not join the pool";
  }
  EXPECT_FALSE(t->BeforeDeleteRecordCheck(at)) << "the lent handle's map still counts";
  EXPECT_EQ(t->GetField(1)->DirectGetInteger(lent), -1) << "its bytes are still mapped";
  lent->Free();
  EXPECT_EQ(t->FreeListLength(), pooled);
  EXPECT_TRUE(t->BeforeDeleteRecordCheck(at));
  EXPECT_FALSE(log.Has(u"企图释放一个没有被映射或者已被释放的记录！\n"));
}

TEST(RecordPool, AnUnknownTableIDBindsToThePoolTable) {
  vorntest::DbFixture db;
  CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
  const FileAddress at = base->NewRecord();
  CDBRecord* r = base->CreateRecordMap(at);
  db->BeginAtom();
  const int32_t none = -1;
  // The first 4 bytes of a record hold its table ID. Overwriting them with -1 leaves no table to
  // find, so the next mapping falls back to the table whose pool lends the handle.
  std::memcpy(r->Data(), &none, 4);
  r->SetDataChanged();
  db->EndAtom();
  r->Free();
  r = base->CreateRecordMap(at);
  EXPECT_EQ(r->Table(), base);
  r->Free();
}

TEST(RecordPool, MappingStatisticsCatchRepeatFreesAndLiveMaps) {
  vorntest::DbFixture db;
  const vorntest::LogCapture& log = db.Log();
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const FileAddress at = t->NewRecord();
  CDBRecord* unseen = t->CreateRecordMap(at);  // mapped before counting starts
  {
    CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
    CDBRecord* one = t->CreateRecordMap(at);
    CDBRecord* two = t->CreateRecordMap(at);
    EXPECT_FALSE(t->BeforeDeleteRecordCheck(at));
    one->Free();
    EXPECT_FALSE(t->BeforeDeleteRecordCheck(at)) << "one map is still live";
    two->Free();
    EXPECT_TRUE(t->BeforeDeleteRecordCheck(at));
    // Maps one and two have brought the count back to zero, and this handle was never counted, so
    // its release looks like a repeated free and is logged.
    unseen->Free();
    EXPECT_TRUE(log.Has(u"企图释放一个没有被映射或者已被释放的记录！\n"));
  }
  EXPECT_TRUE(t->BeforeDeleteRecordCheck(at)) << "without the item the check passes";
}

// The cache's three array levels, on their own.
TEST(RecordCacheArrays, SlotsAreMadeOnFirstUseAndARemovedEntryFindsNothing) {
  struct Probe : CDBRecordForCacheEx {
    Probe() : CDBRecordForCacheEx(nullptr, FileAddress{-1, 0}) {}
  };
  Probe p1, p2, p3;
  VORNRecordCacheArrayListArray cache(nullptr);
  // Page 2053 equals page 5 modulo 2048 and has the same offset, so a lookup that dropped the
  // upper part of the page number would confuse a and b.
  const FileAddress a{5, 16}, b{2048 + 5, 16}, c{6, 32};
  cache.Add(a, &p1);
  cache.Add(a, &p2);  // an occupied entry keeps its record
  EXPECT_EQ(cache.Find(a), &p1);
  cache.Add(b, &p3);
  EXPECT_EQ(cache.Find(b), &p3);
  EXPECT_EQ(cache.Find(c), nullptr);
  EXPECT_TRUE(cache.Remove(a));
  // The second removal fails because p2 was never stored: adding to an occupied entry does not
  // queue the newcomer behind p1.
  EXPECT_FALSE(cache.Remove(a));
  EXPECT_EQ(p1.Addr().page, -1) << "a removed record is unbound";
  EXPECT_TRUE(cache.Remove(b));
  EXPECT_EQ(cache.Find(FileAddress{5, 16}), nullptr);
  // The limit is exclusive: a page number equal to it is already refused, by throwing a string.
  EXPECT_THROW(cache.Add(FileAddress{VORNRecordCacheArrayListArray::kPageLimit, 16}, &p1),
               const char*);
}

TEST(RecordCacheHandles, KeptDataStaysUntilFreeRecord) {
  vorntest::DbFixture db(vorntest::DbOptions().RecordCache());
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const FileAddress at = t->NewRecord();
  ASSERT_TRUE(t->AddRecord(at, true));
  db->SetKeepRecordDataWhenCalc(true);
  CDBRecord* r = t->CreateRecordMap(at);
  ASSERT_NE(r, nullptr);
  r->Free();
  EXPECT_NE(r->Data(), nullptr) << "kept while the database keeps record data";
  // Free left the data in place because of the keep setting; FreeRecord drops it even while that
  // setting is still on.
  r->FreeRecord();
  EXPECT_EQ(r->Data(), nullptr);
  db->SetKeepRecordDataWhenCalc(false);
}

TEST(RecordCacheHandles, BuildingTheCacheMendsAWrongRecordCount) {
  vorntest::DbFixture db(vorntest::DbOptions().RecordCache());
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->AddRecord(t->NewRecord(), true));
  db->BeginAtom();
  // Plants a count of 7 for a table that holds three records.
  t->GetTableStru()->recordCount = 7;
  t->GetTableStru()->instanceRecordCount = 7;
  // Without this mark the false counts might not reach the file, and the reopened database would
  // show 3 without having mended anything.
  t->SetDataChanged();
  db->EndAtom();
  db.Reopen();
  EXPECT_EQ(db->GetTable(u"T")->RecordCount(), 3);
  EXPECT_EQ(db->GetTable(u"T")->InstanceRecordCount(), 3);
}

}  // namespace
