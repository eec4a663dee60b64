// The rebuild-information hash: chains by watched field, newest first, and
// the database's question whether a field is watched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "platform/os/text.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// GetIndex never reads a field, so any address names one.
CDBField* FieldAt(uintptr_t address) { return reinterpret_cast<CDBField*>(address); }

// A watch on a field, as a relation view's rebuild info files one.
class Watch final : public CDBRelViewRebuildInfo {
 public:
  explicit Watch(CDBField* field) : CDBRelViewRebuildInfo(nullptr, field) {}
  int Type() const override { return REBUILDINFO_CALCULATOR; }
  void GetAffectedRecords(CDBRecord*, CFileAddressList*) override {}
};

TEST(RebuildInfoHash, AFieldsChainIsItsAddressesLow31BitsModuloTheChainCount) {
  EXPECT_EQ(CDBRelViewRebuildInfoHash::GetIndex(FieldAt(0x10000)), 0x10000 % 1111);
  EXPECT_EQ(CDBRelViewRebuildInfoHash::GetIndex(FieldAt(0x10000 + 16 * 1111)), 0x10000 % 1111);
  // The bit above the low 31 does not count.
  EXPECT_EQ(CDBRelViewRebuildInfoHash::GetIndex(FieldAt(0x80010000u)), 0x10000 % 1111);
}

TEST(RebuildInfoHash, FieldsOfOneChainKeepTheirOwnEntriesNewestFirst) {
  vorntest::DbFixture fixture;
  // Fields, 100 a table, until two share a chain (past the chain count two
  // must), and one of another chain.
  std::vector<CDBField*> fields;
  CDBField* a = nullptr;
  CDBField* b = nullptr;
  CDBTable* t = nullptr;
  for (int i = 0; i <= CDBRelViewRebuildInfoHash::kBucketCount && b == nullptr; ++i) {
    const std::u16string number = os::Utf8ToUtf16Lossy(std::to_string(i));
    if (i % 100 == 0) t = fixture->GetTable(fixture->AddTable((u"T" + number).c_str(), TABLETYPE_NORMAL));
    ASSERT_NE(t, nullptr);
    CDBField* f = t->GetField(t->AddField((u"f" + number).c_str(), FIELDTYPE_INT));
    ASSERT_NE(f, nullptr);
    for (CDBField* earlier : fields) {
      if (CDBRelViewRebuildInfoHash::GetIndex(earlier) == CDBRelViewRebuildInfoHash::GetIndex(f)) {
        a = earlier;
        b = f;
        break;
      }
    }
    fields.push_back(f);
  }
  ASSERT_TRUE(a && b);
  CDBField* other = nullptr;
  for (CDBField* f : fields) {
    if (CDBRelViewRebuildInfoHash::GetIndex(f) != CDBRelViewRebuildInfoHash::GetIndex(a)) other = f;
  }
  ASSERT_NE(other, nullptr);

  CDBRelViewRebuildInfoHash hash;
  Watch a1(a), b1(b), a2(a), h1(other);
  EXPECT_EQ(hash.First(a), nullptr);
  for (CDBRelViewRebuildInfo* info : {&a1, &b1, &a2, &h1}) hash.Insert(info);
  EXPECT_EQ(hash.First(a), &a2);
  EXPECT_EQ(hash.Next(&a2), &a1);
  EXPECT_EQ(hash.Next(&a1), nullptr);
  EXPECT_EQ(hash.First(b), &b1);
  EXPECT_EQ(hash.Next(&b1), nullptr);
  EXPECT_EQ(hash.First(other), &h1);

  hash.Delete(&a2);
  EXPECT_EQ(hash.First(a), &a1);
  hash.Delete(&a2);  // not filed any more: nothing happens
  hash.Delete(&a1);
  EXPECT_EQ(hash.First(a), nullptr);
  EXPECT_EQ(hash.First(b), &b1);
  EXPECT_EQ(hash.First(other), &h1);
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

  Watch watch(a);
  hash->Insert(&watch);
  EXPECT_TRUE(db.NeedDelaySetValue(a));
  EXPECT_FALSE(db.NeedDelaySetValue(b));
  hash->Delete(&watch);
  EXPECT_FALSE(db.NeedDelaySetValue(a));

  // A delayed-calculation field feeds no calculation: nothing is filed.
  CDBField* s = t->GetField(t->AddField(u"s", FIELDTYPE_INT));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetScriptField(true));
  WString message;
  ASSERT_TRUE(s->SetDelayCalc(message));
  Watch delayed(s);
  std::u16string thrown;
  try {
    hash->Insert(&delayed);
  } catch (const char16_t* text) {
    thrown = text;
  }
  EXPECT_EQ(thrown, u"字段s为延迟计算节点，不应该影响字段(_)结算");
  EXPECT_EQ(hash->First(s), nullptr);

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
