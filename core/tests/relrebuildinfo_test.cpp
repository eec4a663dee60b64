// The rebuild-information hash: chains by watched field, newest first, and
// the database's question whether a field is watched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/relrebuildinfo.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// The hash never reads a field, so any address names one.
CDBField* FieldAt(uintptr_t address) { return reinterpret_cast<CDBField*>(address); }

TEST(RebuildInfoHash, FieldsOfOneChainKeepTheirOwnEntriesNewestFirst) {
  CDBField* a = FieldAt(0x10000);
  CDBField* b = FieldAt(0x10000 + 16 * CDBRelViewRebuildInfoHash::kBucketCount);
  CDBField* high = FieldAt(0x80010000u);  // the bit above the low 31 does not count
  ASSERT_EQ(CDBRelViewRebuildInfoHash::GetIndex(a), CDBRelViewRebuildInfoHash::GetIndex(b));
  ASSERT_EQ(CDBRelViewRebuildInfoHash::GetIndex(a), CDBRelViewRebuildInfoHash::GetIndex(high));
  EXPECT_EQ(CDBRelViewRebuildInfoHash::GetIndex(a), 0x10000 % 1111);

  CDBRelViewRebuildInfoHash hash;
  CDBRelViewRebuildInfo a1(a), b1(b), a2(a), h1(high);
  EXPECT_EQ(hash.First(a), nullptr);
  for (CDBRelViewRebuildInfo* info : {&a1, &b1, &a2, &h1}) hash.Insert(info);
  EXPECT_EQ(hash.First(a), &a2);
  EXPECT_EQ(hash.Next(&a2), &a1);
  EXPECT_EQ(hash.Next(&a1), nullptr);
  EXPECT_EQ(hash.First(b), &b1);
  EXPECT_EQ(hash.Next(&b1), nullptr);
  EXPECT_EQ(hash.First(high), &h1);

  hash.Delete(&a2);
  EXPECT_EQ(hash.First(a), &a1);
  hash.Delete(&a2);  // not filed any more: nothing happens
  hash.Delete(&a1);
  EXPECT_EQ(hash.First(a), nullptr);
  EXPECT_EQ(hash.First(b), &b1);
  EXPECT_EQ(hash.First(high), &h1);
}

TEST(RebuildInfoHash, TheDatabaseDelaysAWriteOnlyToAWatchedField) {
  vorntest::DbFixture fixture;
  CDatabase& db = *fixture;
  CDBTable* t = db.GetTable(db.AddTable(u"T", TABLETYPE_NORMAL));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->AddField(u"a", FIELDTYPE_INT), 1);
  ASSERT_EQ(t->AddField(u"b", FIELDTYPE_INT), 2);
  CDBRelViewRebuildInfoHash* hash = db.RelFilterRebuildInfoHash();
  ASSERT_NE(hash, nullptr);
  CDBField* a = t->GetField(1);
  CDBField* b = t->GetField(2);
  EXPECT_FALSE(db.NeedDelaySetValue(a));

  CDBRelViewRebuildInfo watch(a);
  hash->Insert(&watch);
  EXPECT_TRUE(db.NeedDelaySetValue(a));
  EXPECT_FALSE(db.NeedDelaySetValue(b));
  hash->Delete(&watch);
  EXPECT_FALSE(db.NeedDelaySetValue(a));

  db.Close();
  EXPECT_EQ(db.RelFilterRebuildInfoHash(), nullptr);
  EXPECT_FALSE(db.NeedDelaySetValue(a));
}

TEST(RebuildInfoHash, WithoutRelationshipSupportThereIsNone) {
  vorntest::DbFixture db(vorntest::DbOptions().Relationships(false));
  EXPECT_EQ(db->RelFilterRebuildInfoHash(), nullptr);
  EXPECT_FALSE(db->NeedDelaySetValue(nullptr));
}

}  // namespace
