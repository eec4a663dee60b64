// Schema changes of tables holding records: fields inserted and deleted at
// any position of a table family, the key, index and reference rules, and
// the cell slots that grow and shrink, each checked again after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/bptree.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// The exact search of an index is protected; a member pointer formed here
// reaches it.
struct Slots : CDBField {
  static FileAddress Exact(CDBField* f, const void* key) {
    FileAddress (CDBField::*m)(const void*, bool) = &Slots::SearchByIndexTree;
    return (f->*m)(key, true);
  }
};

std::vector<FileAddress> Records(CDBTable* t, bool instanceOnly = true) {
  CFileAddressList list;
  if (instanceOnly) {
    t->GetAllInstanceRecords(&list);
  } else {
    t->GetAllRecords(&list);
  }
  return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
}

// Base: Key (int, unique index), Value (double), Big (int64); Child derives
// from Base and adds Extra (int). Record n of Base holds Key n, Value n / 2,
// Big n * 1e9; record n of Child the same with Key 100000 + n and Extra -n.
class SchemaChangeTest : public ::testing::Test {
 protected:
  static constexpr int kRecords = 1000;

  void SetUp() override {
    CDBTable* base = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base, nullptr);
    base->AddField(u"Key", FIELDTYPE_INT);
    base->AddField(u"Value", FIELDTYPE_DOUBLE);
    base->AddField(u"Big", FIELDTYPE_INT64);
    ASSERT_TRUE(base->GetField(u"Key")->SetIndexField(true));
    ASSERT_TRUE(base->GetField(u"Key")->SetDuplicate(false));
    CDBTable* child = db_->GetTable(db_->AddTable(u"Child", TABLETYPE_NORMAL, base));
    ASSERT_NE(child, nullptr);
    child->AddField(u"Extra", FIELDTYPE_INT);
  }

  CDBTable* Base() const { return db_->GetTable(u"Base"); }
  CDBTable* Child() const { return db_->GetTable(u"Child"); }
  CDBField* F(CDBTable* t, const char16_t* name) const {
    CDBField* f = t->GetField(name);
    EXPECT_NE(f, nullptr) << "no field";
    return f;
  }

  FileAddress Add(CDBTable* t, int key, const std::function<void(CDBRecord*)>& more = nullptr) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      EXPECT_NE(r.get(), nullptr);
      if (r.get() == nullptr) return at;
      db_->BeginAtom();
      F(t, u"Key")->DirectSetInteger(r.get(), key);
      F(t, u"Value")->DirectSetDouble(r.get(), key / 2.0);
      F(t, u"Big")->DirectSetInt64(r.get(), int64_t{key} * 1000000000);
      if (more) more(r.get());
      db_->EndAtom();
    }
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }

  void Fill() {
    for (int n = 0; n < kRecords; ++n) Add(Base(), n);
    for (int n = 0; n < kRecords; ++n) {
      Add(Child(), 100000 + n, [&](CDBRecord* r) { F(Child(), u"Extra")->DirectSetInteger(r, -n); });
    }
  }

  // Every record still holds its values, the Key index finds it and the
  // InnerID index finds it by its ID.
  void ExpectValues(bool withValue = true) {
    for (CDBTable* t : {Base(), Child()}) {
      const bool child = t == Child();
      const std::vector<FileAddress> all = Records(t);
      ASSERT_EQ(static_cast<int>(all.size()), kRecords) << (child ? "Child" : "Base");
      std::vector<bool> seen(kRecords, false);
      for (const FileAddress& at : all) {
        RecordFreeGuard r(t->CreateRecordMap(at));
        ASSERT_NE(r.get(), nullptr);
        const int key = F(t, u"Key")->GetInteger(r.get());
        const int n = child ? key - 100000 : key;
        ASSERT_TRUE(n >= 0 && n < kRecords && !seen[static_cast<size_t>(n)]) << key;
        seen[static_cast<size_t>(n)] = true;
        if (withValue) {
          EXPECT_DOUBLE_EQ(F(t, u"Value")->GetDouble(r.get()), key / 2.0);
        }
        EXPECT_EQ(F(t, u"Big")->GetInt64(r.get()), int64_t{key} * 1000000000);
        if (child) {
          EXPECT_EQ(F(t, u"Extra")->GetInteger(r.get()), -n);
        }
        EXPECT_EQ(Slots::Exact(F(t, u"Key"), &key), at) << key;
        const int64_t id = t->GetField(0)->GetInt64(r.get());
        EXPECT_EQ(Slots::Exact(t->GetField(0), &id), at) << id;
      }
    }
  }

  vorntest::DbFixture db_;
};

// Where a new field goes: the first place after InnerID, between Key and
// Value, after the last inherited field (the child's Extra moves up), and
// appended to the child only.
struct InsertCase {
  const char* what;
  int index;
  bool intoChild;
};

class InsertFieldTest : public SchemaChangeTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertFieldTest, RecordsKeepValuesAndIndexesThroughInsertAndDelete) {
  Fill();
  const InsertCase c = GetParam();
  CDBTable* target = c.intoChild ? Child() : Base();
  const int baseFields = Base()->FieldCount();
  const int childFields = Child()->FieldCount();
  const int childSize = Child()->RecordSize();
  ASSERT_TRUE(target->InsertField(c.index, u"New", FIELDTYPE_INT));
  EXPECT_EQ(Base()->FieldCount(), baseFields + (c.intoChild ? 0 : 1));
  EXPECT_EQ(Child()->FieldCount(), childFields + 1);
  EXPECT_EQ(Child()->GetField(c.index)->Name(), std::u16string(u"New"));
  EXPECT_EQ(Child()->RecordSize(), childSize + 4) << "an int cell; the child's null word had room";
  ExpectValues();
  // The new cell of an old record reads null; it takes values and an index.
  for (CDBTable* t : {Base(), Child()}) {
    if (t->GetField(u"New") == nullptr) continue;
    for (const FileAddress& at : Records(t)) {
      RecordFreeGuard r(t->CreateRecordMap(at));
      EXPECT_TRUE(F(t, u"New")->GetNull(r.get()));
    }
  }
  db_.Reopen();
  ExpectValues();
  ASSERT_EQ(Child()->GetField(c.index)->Name(), std::u16string(u"New"));
  Child()->DeleteField(c.index);
  EXPECT_EQ(Child()->FieldCount(), childFields);
  EXPECT_EQ(Child()->RecordSize(), childSize);
  ExpectValues();
  db_.Reopen();
  EXPECT_EQ(Base()->GetField(u"New"), nullptr);
  ExpectValues();
}

INSTANTIATE_TEST_SUITE_P(Positions, InsertFieldTest,
                         ::testing::Values(InsertCase{"first", 1, false}, InsertCase{"middle", 2, false},
                                           InsertCase{"end of parent", 4, false},
                                           InsertCase{"end of child", 5, true}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(SchemaChangeTest, DeletingAnInheritedFieldKeepsTheOthers) {
  Fill();
  const FileAddress first = Base()->GetTableStru()->firstField;
  Base()->DeleteField(2);  // Value
  EXPECT_EQ(Base()->GetTableStru()->firstField, first);
  EXPECT_EQ(Child()->GetField(u"Value"), nullptr);
  ExpectValues(false);
  db_.Reopen();
  ExpectValues(false);
  EXPECT_EQ(Child()->FieldCount(), 4);
}

TEST_F(SchemaChangeTest, DeleteRefusesInnerIDOutOfRangeAndReferencedKeys) {
  ASSERT_TRUE(F(Base(), u"Big")->SetPrimaryKeyField());
  CDBTable* other = db_->GetTable(db_->AddTable(u"Other", TABLETYPE_NORMAL));
  other->AddField(u"Ref", FIELDTYPE_INT64);
  ASSERT_TRUE(F(other, u"Ref")->SetForeignKeyField(Base()));
  for (int index : {0, -1, 5, 3}) {
    try {
      Base()->DeleteField(index);
      ADD_FAILURE() << "no throw for " << index;
    } catch (const WChar* text) {
      EXPECT_EQ(std::u16string(text), u"delete error field");
    }
  }
  EXPECT_EQ(Base()->FieldCount(), 4);
}

TEST_F(SchemaChangeTest, TheThirtyThirdIntFieldAddsANullWord) {
  CDBTable* t = db_->GetTable(db_->AddTable(u"Wide", TABLETYPE_NORMAL));
  for (int i = 0; i < 32; ++i) t->AddField((u"i" + std::u16string(1, char16_t(u'A' + i))).c_str(), FIELDTYPE_INT);
  std::vector<FileAddress> records;
  for (int n = 0; n < 5; ++n) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      db_->BeginAtom();
      t->GetField(32)->DirectSetInteger(r.get(), n + 7);
      db_->EndAtom();
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  const int size = t->RecordSize();
  ASSERT_EQ(t->AddField(u"last", FIELDTYPE_INT), 33);
  EXPECT_EQ(t->RecordSize(), size + 8);
  for (const FileAddress& at : Records(t)) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    EXPECT_TRUE(t->GetField(33)->GetNull(r.get()));
    EXPECT_GE(t->GetField(32)->GetInteger(r.get()), 7);
    EXPECT_FALSE(t->GetField(32)->GetNull(r.get()));
  }
  db_.Reopen();
  t = db_->GetTable(u"Wide");
  EXPECT_EQ(t->RecordSize(), size + 8);
  std::vector<int> values;
  for (const FileAddress& at : Records(t)) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    values.push_back(t->GetField(32)->GetInteger(r.get()));
    EXPECT_TRUE(t->GetField(33)->GetNull(r.get()));
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{7, 8, 9, 10, 11}));
}

}  // namespace
