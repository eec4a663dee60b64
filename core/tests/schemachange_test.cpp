// Schema changes of tables holding records: fields inserted and deleted at
// any position of a table family, the key, index and reference rules, and
// the cell slots that grow and shrink, each checked again after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "fieldtypes/boxfield.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/combindex.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// The exact search of an index is protected; a member pointer formed here
// reaches it.
struct Slots : CDBField {
  // The declared pointer type picks this overload of SearchByIndexTree out of several. Because it
  // is a pointer to a member of CDBField, it can be called on a plain field without casting that
  // field to Slots. The key travels as an untyped pointer, so the caller must pass a variable of
  // the cell's own width: an int for Key, an int64_t for InnerID.
  static FileAddress Exact(CDBField* f, const void* key) {
    FileAddress (CDBField::*m)(const void*, bool) = &Slots::SearchByIndexTree;
    return (f->*m)(key, true);
  }
  // Every record whose cell lies in [low, high], derived ones included.
  template <typename T>
  static std::multiset<FileAddress> Range(CDBField* f, T low, T high) {
    // T has to match the cell type of the field, since both bounds are handed over as untyped
    // pointers. The two true flags make the bounds inclusive, so a call with low equal to high
    // returns the records holding exactly that value.
    void (CDBField::*m)(const void*, bool, const void*, bool, CFileAddressList*, bool) = &Slots::SearchByIndexTree;
    CFileAddressList list;
    (f->*m)(&low, true, &high, true, &list, false);
    // A multiset ignores the order in which the index returns records but keeps repeats, so a
    // record that is filed twice makes a comparison fail where a plain set would hide it.
    return std::multiset<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
};

// Returns a copy of the addresses, which a caller can walk or keep for a later comparison while
// the database changes. With instanceOnly the records of derived tables are left out: after Fill,
// Base yields 1000 addresses this way and not 2000.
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
  // Has to stay at or below 100000. Key is unique over the whole family, and the child's keys
  // start at 100000, so a larger count would make the two ranges collide.
  static constexpr int kRecords = 1000;

  explicit SchemaChangeTest(bool recordCache = false) : db_(vorntest::DbOptions().RecordCache(recordCache)) {}

  // InnerID is field 0 of each table, so Key, Value and Big become fields 1 to 3 and Extra becomes
  // field 4 of Child. The positions written as numbers in the tests rest on this order. Key gets
  // its unique index before Child is derived and before a record exists.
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

  // The tables are looked up by name on each call, not kept as pointers, so the helpers below go
  // on working after db_.Reopen().
  CDBTable* Base() const { return db_->GetTable(u"Base"); }
  CDBTable* Child() const { return db_->GetTable(u"Child"); }
  // A missing field is reported but does not stop the test, because a helper that returns a value
  // cannot use the ASSERT macros. The caller then receives null, so ask F only for fields that
  // should exist.
  CDBField* F(CDBTable* t, const char16_t* name) const {
    CDBField* f = t->GetField(name);
    EXPECT_NE(f, nullptr) << "no field";
    return f;
  }

  // Creates a record, fills its cells within one atom and then files it with AddRecord. The inner
  // block ends the record map before AddRecord runs. The optional callback runs inside the same
  // atom, after the three common cells, and may set further ones. Add(Base(), 3) stores Key 3,
  // Value 1.5 and Big 3000000000.
  FileAddress Add(CDBTable* t, int key, const std::function<void(CDBRecord*)>& more = nullptr) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      EXPECT_NE(r.get(), nullptr);
      if (r.get() == nullptr) return at;
      db_->BeginAtom();
      F(t, u"Key")->DirectSetInteger(r.get(), key);
      F(t, u"Value")->DirectSetDouble(r.get(), key / 2.0);
      // The key is widened before the multiplication: from key 3 on, the product no longer fits in
      // an int.
      F(t, u"Big")->DirectSetInt64(r.get(), int64_t{key} * 1000000000);
      if (more) more(r.get());
      db_->EndAtom();
    }
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }

  // Files 1000 records in each table. Extra is the negative of n and not of the key, so the child
  // record with Key 100007 holds Extra -7, which is what ExpectValues recomputes.
  void Fill() {
    for (int n = 0; n < kRecords; ++n) Add(Base(), n);
    for (int n = 0; n < kRecords; ++n) {
      Add(Child(), 100000 + n, [&](CDBRecord* r) { F(Child(), u"Extra")->DirectSetInteger(r, -n); });
    }
  }

  // Every record still holds its values, the Key index finds it and the
  // InnerID index finds it by its ID.
  void ExpectValues(bool withValue = true) {
    // Expected values are worked out from each record's own Key, so the check needs no list of old
    // addresses and holds after a schema change has moved the records. A failed ASSERT leaves this
    // method but not the test that called it.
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
        // The count above and this check together prove that the records are exactly the expected
        // ones: 1000 records, each with n in range and none seen twice, leave no n missing.
        ASSERT_TRUE(n >= 0 && n < kRecords && !seen[static_cast<size_t>(n)]) << key;
        seen[static_cast<size_t>(n)] = true;
        // Callers pass false once Value has been deleted, since F would report the missing field
        // and return null.
        if (withValue) {
          EXPECT_DOUBLE_EQ(F(t, u"Value")->GetDouble(r.get()), key / 2.0);
        }
        EXPECT_EQ(F(t, u"Big")->GetInt64(r.get()), int64_t{key} * 1000000000);
        if (child) {
          EXPECT_EQ(F(t, u"Extra")->GetInteger(r.get()), -n);
        }
        // The index must give back the very address the record was read from. An entry still
        // pointing to the place a record had before a rewrite fails here, even though its key is
        // right.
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

// Combines the filled family of SchemaChangeTest with a parameter, so that the same round of
// insert, reopen, delete and reopen runs for each position.
class InsertFieldTest : public SchemaChangeTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertFieldTest, RecordsKeepValuesAndIndexesThroughInsertAndDelete) {
  Fill();
  const InsertCase c = GetParam();
  // The index means the same field in both tables when the field goes into Base, because inherited
  // fields come first in Child. Index 4 is one past Big in Base and lands before Extra in Child;
  // index 5 is one past Extra and exists in Child alone.
  CDBTable* target = c.intoChild ? Child() : Base();
  const int baseFields = Base()->FieldCount();
  const int childFields = Child()->FieldCount();
  const int childSize = Child()->RecordSize();
  ASSERT_TRUE(target->InsertField(c.index, u"New", FIELDTYPE_INT));
  // A field inserted into Base shows up in Child as well, while one inserted into Child leaves
  // Base alone. That is why the child's count grows in both cases and the base's in one.
  EXPECT_EQ(Base()->FieldCount(), baseFields + (c.intoChild ? 0 : 1));
  EXPECT_EQ(Child()->FieldCount(), childFields + 1);
  EXPECT_EQ(Child()->GetField(c.index)->Name(), std::u16string(u"New"));
  EXPECT_EQ(Child()->RecordSize(), childSize + 4) << "an int cell; the child's null word had room";
  ExpectValues();
  // The new cell of an old record reads null; it takes values and an index.
  for (CDBTable* t : {Base(), Child()}) {
    // In the "end of child" case Base does not have the field, so there is nothing to read there.
    if (t->GetField(u"New") == nullptr) continue;
    for (const FileAddress& at : Records(t)) {
      RecordFreeGuard r(t->CreateRecordMap(at));
      EXPECT_TRUE(F(t, u"New")->GetNull(r.get()));
    }
  }
  db_.Reopen();
  ExpectValues();
  ASSERT_EQ(Child()->GetField(c.index)->Name(), std::u16string(u"New"));
  // The deletion goes through Child even when the field was inserted into Base. An inherited field
  // has to vanish from the table that defines it too, which the lookup in Base after the second
  // reopen confirms.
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
                           // Test names in GoogleTest may hold letters, digits and underscores but
                           // no spaces, so "end of parent" becomes "end_of_parent".
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// The same changes with the record cache on: the cached records of the old
// layout give way to the rewritten ones, which read and index right, also
// after reopening.
class RecordCacheSchemaChangeTest : public SchemaChangeTest {
 protected:
  RecordCacheSchemaChangeTest() : SchemaChangeTest(true) {}
};

// Changes the layout twice while records have been read through the cache. Inserting at 2 gives
// InnerID, Key, New, Value, Big, so Value moves to 3, and that is the number the later deletion
// uses.
TEST_F(RecordCacheSchemaChangeTest, InsertAndDeleteRewriteTheCachedRecords) {
  Fill();
  // Every record passes through the cache before the change.
  ExpectValues();
  const int childSize = Child()->RecordSize();
  ASSERT_TRUE(Base()->InsertField(2, u"New", FIELDTYPE_INT));
  ASSERT_EQ(Child()->RecordSize(), childSize + 4);
  ExpectValues();
  // The new cell takes values in the cached records and a unique index.
  for (CDBTable* t : {Base(), Child()}) {
    for (const FileAddress& at : Records(t)) {
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      EXPECT_TRUE(F(t, u"New")->GetNull(r.get()));
      const int key = F(t, u"Key")->GetInteger(r.get());
      // Negated keys are distinct over the whole family, 0 to -999 in Base and -100000 to -100999
      // in Child. The unique index set on New below therefore finds no duplicates among the
      // existing records.
      ASSERT_TRUE(F(t, u"New")->SetInteger(r.get(), -key));
    }
  }
  ASSERT_TRUE(F(Base(), u"New")->SetIndexField(true));
  ASSERT_TRUE(F(Base(), u"New")->SetDuplicate(false));
  Base()->DeleteField(3);  // Value, behind the new field
  // Measured against the size before both changes: the new int adds 4 bytes and the deleted double
  // takes away 8.
  ASSERT_EQ(Child()->RecordSize(), childSize - 4);
  // The first round checks the rewritten records as they stand in the running database and ends
  // with a reopen, so the second round checks what was stored.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "in memory" : "reopened");
    ExpectValues(false);
    for (CDBTable* t : {Base(), Child()}) {
      EXPECT_EQ(t->GetField(u"Value"), nullptr);
      for (const FileAddress& at : Records(t)) {
        RecordFreeGuard r(t->CreateRecordMap(at));
        ASSERT_NE(r.get(), nullptr);
        const int value = F(t, u"New")->GetInteger(r.get());
        EXPECT_EQ(value, -F(t, u"Key")->GetInteger(r.get()));
        EXPECT_EQ(Slots::Exact(F(t, u"New"), &value), at) << value;
      }
    }
    db_.Reopen();
  }
}

// A family with an indexed box field, paged (options byte 0) or in memory
// (1): fields inserted before the box and deleted again move every record,
// and box searches of both tables, with and without derived records, keep
// answering as a scan does, also after reopening.
class BoxFieldChangeTest : public ::testing::TestWithParam<int> {
 protected:
  static constexpr int kPerTable = 400;

  CDBTable* T(const char16_t* name) const { return db_->GetTable(name); }
  CDBBoxField* BoxOf(CDBTable* t) const { return static_cast<CDBBoxField*>(t->GetField(u"box")); }

  // The steps depend on their order. The index flag and the options byte are written while the
  // tables are empty, the reopen makes the database read them, and Sub is derived only afterwards.
  // A second reopen comes before the first record is added, and tables are looked up again after
  // each one.
  void SetUp() override {
    CDBTable* base = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base, nullptr);
    const int box = base->AddField(u"box", FIELDTYPE_BOX);
    base->AddField(u"tag", FIELDTYPE_INT);
    ASSERT_TRUE(db_->BeginAtom());
    // The flag is set directly in the field's stored structure instead of through SetIndexField.
    // SetDataChanged marks the structure as modified, and both belong inside the atom.
    base->GetField(box)->GetFieldStru()->isIndex = 1;
    base->GetField(box)->SetDataChanged();
    // The options byte is changed in the cached page itself. The page must be released as changed
    // before the atom ends. The assertion on memoryBoxIndex after the reopen proves that the right
    // byte was hit, so a shifted layout shows up there and not as a puzzling search result.
    char* page = db_->FileManager()->GetCache(0, 1);
    ASSERT_NE(page, nullptr);
    page[32 + offsetof(DatabaseStru, options)] = static_cast<char>(GetParam());
    db_->FileManager()->ReleaseChangedCache(0, 1, false);
    ASSERT_TRUE(db_->EndAtom());
    db_.Reopen();
    ASSERT_EQ(db_->Options().memoryBoxIndex, GetParam());
    ASSERT_NE(db_->AddTable(u"Sub", TABLETYPE_NORMAL, T(u"Base")), -1);
    db_.Reopen();
    for (int n = 0; n < 2 * kPerTable; ++n) {
      CDBTable* t = T(n % 2 == 0 ? u"Base" : u"Sub");
      const FileAddress at = t->NewRecord();
      {
        RecordFreeGuard r(t->CreateRecordMap(at));
        ASSERT_NE(r.get(), nullptr);
        // Box positions follow from n, so the check can recompute them from the tag. For n = 30
        // the box runs from (10, 30, 2) to (12, 32, 3) and goes into Base, as n is even. Records n
        // and n + 100 share x and y but differ in z, because 100 is not a multiple of 7.
        const double x = (n * 37) % 100, y = (n * 11) % 100, z = n % 7;
        ASSERT_TRUE(BoxOf(t)->SetBox(r.get(), CBox3<double>{{x, y, z}, {x + 2, y + 2, z + 1}}));
        ASSERT_TRUE(t->GetField(u"tag")->SetInteger(r.get(), n));
      }
      ASSERT_TRUE(t->AddRecord(at, true));
    }
  }

  // Box and segment searches of each table, against the records' boxes.
  void ExpectSearchesMatchTheRecords(const char* when) {
    // Builds the expected answers by scanning the records and compares them with what the index
    // returns. The scan is repeated on each call because the schema changes between calls move the
    // records, which makes earlier addresses useless.
    SCOPED_TRACE(when);
    struct Rec {
      FileAddress at;
      bool sub;
      CBox3<double> box;
    };
    std::vector<Rec> records;
    CFileAddressList all;
    T(u"Base")->GetAllRecords(&all);
    ASSERT_EQ(all.GetCount(), 2 * kPerTable);
    std::vector<bool> tags(2 * kPerTable, false);
    for (int i = 0; i < all.GetCount(); ++i) {
      // The map is made through Base even for a record of Sub. r->Table() then tells which table
      // the record belongs to, and its own field objects are used for reading, since the two
      // tables may have different layouts.
      RecordFreeGuard r(T(u"Base")->CreateRecordMap(all[i]));
      ASSERT_NE(r.get(), nullptr);
      CDBTable* t = r->Table();
      const int tag = t->GetField(u"tag")->GetInteger(r.get());
      // With 800 records counted above, tags in range and no tag repeated, each of the 800 rows is
      // present once.
      ASSERT_TRUE(tag >= 0 && tag < 2 * kPerTable && !tags[static_cast<size_t>(tag)]) << tag;
      tags[static_cast<size_t>(tag)] = true;
      const CBox3<double> box = BoxOf(t)->GetBox(r.get());
      const double x = (tag * 37) % 100, y = (tag * 11) % 100;
      EXPECT_EQ(box.min.x, x) << tag;
      EXPECT_EQ(box.max.y, y + 2) << tag;
      records.push_back({all[i], t == T(u"Sub"), box});
    }
    const CBox3<double> query{{10, 20, 0}, {45, 60, 4}};
    for (bool sub : {false, true}) {
      for (bool instanceOnly : {false, true}) {
        std::multiset<FileAddress> want, wantSegment;
        for (const Rec& r : records) {
          // Selects what a search of this table should see. Base without the flag expects both
          // tables, and with it only its own records. Sub expects its own records either way, as
          // no table derives from it.
          if (instanceOnly && r.sub != sub) continue;
          if (!instanceOnly && sub && !r.sub) continue;
          // Boxes that merely touch the query count as hits. The coordinates are whole numbers, so
          // this does occur: the box of n = 30 starts at x = 10, exactly on the query's lower
          // edge.
          if (r.box.max.x >= query.min.x && r.box.min.x <= query.max.x && r.box.max.y >= query.min.y &&
              r.box.min.y <= query.max.y && r.box.max.z >= query.min.z && r.box.min.z <= query.max.z) {
            want.insert(r.at);
          }
          // The segment along x at y = 31, z = 3 meets the boxes over it.
          if (r.box.min.y <= 31 && r.box.max.y >= 31 && r.box.min.z <= 3 && r.box.max.z >= 3) {
            wantSegment.insert(r.at);
          }
        }
        CDBTable* t = T(sub ? u"Sub" : u"Base");
        CFileAddressList found;
        // Both tables are searched through the box index of Base, which serves the family; the
        // table ID says whose records are wanted.
        BoxOf(T(u"Base"))->BoxIndex()->Search(t->ID(), query, &found, 0.0, instanceOnly);
        EXPECT_EQ(std::multiset<FileAddress>(found.GetData(), found.GetData() + found.GetCount()), want)
            << (sub ? "Sub" : "Base") << " instance only " << instanceOnly;
        // The list is used again for the segment search, and leftover box hits would spoil that
        // comparison.
        found.Clear();
        BoxOf(T(u"Base"))->BoxIndex()->Search(CVec3<double>{-5, 31, 3}, CVec3<double>{105, 31, 3}, t->ID(), &found,
                                              0.0, instanceOnly);
        EXPECT_EQ(std::multiset<FileAddress>(found.GetData(), found.GetData() + found.GetCount()), wantSegment)
            << "segment, " << (sub ? "Sub" : "Base") << " instance only " << instanceOnly;
      }
    }
  }

  vorntest::DbFixture db_;
};

// The int64 put in front of the box shifts the box cell in both tables, while "own" changes Sub
// alone. Deleting field 1 of Base later takes back the first change and leaves "own" in place, so
// Sub ends with a layout it did not have at the start.
TEST_P(BoxFieldChangeTest, InsertAndDeleteBeforeTheBoxKeepTheBoxIndex) {
  ExpectSearchesMatchTheRecords("before");
  ASSERT_TRUE(T(u"Base")->InsertField(1, u"first", FIELDTYPE_INT64));
  ASSERT_TRUE(T(u"Sub")->InsertField(T(u"Sub")->FieldCount(), u"own", FIELDTYPE_DOUBLE));
  ASSERT_EQ(T(u"Base")->GetField(2), BoxOf(T(u"Base")));
  ExpectSearchesMatchTheRecords("inserted");
  db_.Reopen();
  ExpectSearchesMatchTheRecords("inserted, reopened");
  T(u"Base")->DeleteField(1);
  ExpectSearchesMatchTheRecords("deleted");
  db_.Reopen();
  ExpectSearchesMatchTheRecords("deleted, reopened");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoxFieldChangeTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Paged" : "InMemory"; });

// An int64 index whose keys carry the record address, with duplicates, in
// a table and its derived table: the entries follow the records a field
// insert and delete move, none is left under an old address.
TEST(ExtendedIndexFieldChange, KeysCarryingTheAddressFollowTheMovedRecords) {
  vorntest::DbFixture db;
  CDBTable* base = db->GetTable(db->AddTable(u"E", TABLETYPE_NORMAL));
  ASSERT_EQ(base->AddField(u"v", FIELDTYPE_INT64), 1);
  ASSERT_TRUE(base->GetField(1)->SetIndexField(true));
  ASSERT_TRUE(base->GetField(1)->SetIndexExtend(FIELDINDEX_WITH_RECADDR));
  CDBTable* sub = db->GetTable(db->AddTable(u"ESub", TABLETYPE_NORMAL, base));
  ASSERT_NE(sub, nullptr);
  // Gives 100 records to the derived table and 200 to the base. The 40 values repeat: 0 to 19
  // occur eight times and 20 to 39 seven times, 160 + 140 = 300.
  for (int i = 0; i < 300; ++i) {
    CDBTable* t = i % 3 == 0 ? sub : base;
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      // The value is widened before the shift, as shifting an int by 36 bits is undefined. The 40
      // values then differ only above the low 32 bits, so a key cut to 32 bits would make them all
      // equal.
      ASSERT_TRUE(t->GetField(1)->SetInt64(r.get(), int64_t{i % 40} << 36));
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  // Groups the records by the value they hold now and expects the index to return the same
  // addresses for each value. The table and field are looked up inside the lambda because some
  // calls follow a reopen.
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    CDBTable* e = db->GetTable(u"E");
    CDBField* v = e->GetField(u"v");
    ASSERT_NE(v, nullptr);
    std::map<int64_t, std::multiset<FileAddress>> want;
    for (const FileAddress& at : Records(e, false)) {
      RecordFreeGuard r(e->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      want[r->Table()->GetField(u"v")->GetInt64(r.get())].insert(at);
    }
    ASSERT_EQ(want.size(), 40u);
    size_t total = 0;
    for (const auto& [value, records] : want) {
      EXPECT_EQ(Slots::Range<int64_t>(v, value, value), records) << value;
      total += records.size();
    }
    EXPECT_EQ(total, 300u);
    // The searches by value cannot see an entry filed under a value that no record holds. The
    // search over the full int64 range can, and it must count exactly one entry per record.
    EXPECT_EQ(Slots::Range<int64_t>(v, INT64_MIN, INT64_MAX).size(), 300u) << "no entry left behind";
  };
  check("before");
  ASSERT_TRUE(db->GetTable(u"E")->InsertField(1, u"first", FIELDTYPE_DOUBLE));
  check("inserted");
  db.Reopen();
  check("inserted, reopened");
  db->GetTable(u"E")->DeleteField(1);
  check("deleted");
  db.Reopen();
  check("deleted, reopened");
}

TEST_F(SchemaChangeTest, DeletingAnInheritedFieldKeepsTheOthers) {
  Fill();
  // Value is the second of Base's own fields, so its removal must leave the table's stored address
  // of the first field as it was.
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
  // Base has fields 0 to 3. Index 0 is InnerID, -1 and 5 lie outside the range, and 3 is Big, the
  // primary key that Other.Ref refers to. Each must throw and leave the field count unchanged.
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
  // The 32 one-letter suffixes start at 'A' and run through consecutive character codes, so the
  // names are distinct. These fields use up the first 32-bit null word, and the next field needs a
  // second one.
  for (int i = 0; i < 32; ++i) t->AddField((u"i" + std::u16string(1, char16_t(u'A' + i))).c_str(), FIELDTYPE_INT);
  std::vector<FileAddress> records;
  for (int n = 0; n < 5; ++n) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      db_->BeginAtom();
      // Only the last of the 32 fields gets a value, 7 to 11. Its null bit lies in the old word,
      // so it shows whether the old bits and cells survive when the record grows.
      t->GetField(32)->DirectSetInteger(r.get(), n + 7);
      db_->EndAtom();
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  const int size = t->RecordSize();
  ASSERT_EQ(t->AddField(u"last", FIELDTYPE_INT), 33);
  // The growth is 4 bytes for the int cell and 4 for the second null word.
  EXPECT_EQ(t->RecordSize(), size + 8);
  for (const FileAddress& at : Records(t)) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    EXPECT_TRUE(t->GetField(33)->GetNull(r.get()));
    // The new null word is zero but for the new field's null bit.
    const int bit = t->GetField(33)->GetFieldStru()->nullFlagIndex;
    ASSERT_EQ(bit / 32, 1);
    // The new null word occupies the last four bytes of the record. Comparing the whole word also
    // catches stray bits left over from the copy: for bit number 32 it has to be exactly 1.
    EXPECT_EQ(utilon::Load<uint32_t>(r->Data() + t->RecordSize() - 4), 1u << (bit % 32));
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

// ---- key, index and reference rules ----------------------------------------

// Main (Id int64, the primary key), Prop (a property table), T (i int,
// d double, l int64, "[VRDRecNo]" int64, m int64) and Back (r int64, an
// aggregation foreign key into T once T has a key).
struct KeyTables {
  // Builds the schema in the constructor, where the ASSERT macros cannot be used because they
  // return. Being a plain struct, it can serve as part of a fixture and also be created afresh for
  // each case of a table. Fields of T are numbered i 1, d 2, l 3, "[VRDRecNo]" 4 and m 5.
  KeyTables() {
    main_ = NewTable(u"Main");
    main_->AddField(u"Id", FIELDTYPE_INT64);
    EXPECT_TRUE(main_->GetField(1)->SetPrimaryKeyField());
    prop_ = NewTable(u"Prop", TABLETYPE_PROP);
    prop_->AddField(u"x", FIELDTYPE_INT64);
    t_ = NewTable(u"T");
    for (auto [name, type] : std::vector<std::pair<const char16_t*, FieldType>>{
             {u"i", FIELDTYPE_INT}, {u"d", FIELDTYPE_DOUBLE}, {u"l", FIELDTYPE_INT64},
             {u"[VRDRecNo]", FIELDTYPE_INT64}, {u"m", FIELDTYPE_INT64}}) {
      t_->AddField(name, type);
    }
    back_ = NewTable(u"Back");
    back_->AddField(u"r", FIELDTYPE_INT64);
  }
  CDBTable* NewTable(const char16_t* name, TableType type = TABLETYPE_NORMAL) {
    return db_->GetTable(db_->AddTable(name, type));
  }
  // Works through t_, so a test that reopens the database has to fetch t_ again before it calls T.
  CDBField* T(const char16_t* name) { return t_->GetField(name); }
  FileAddress AddRow(CDBTable* t, const std::function<void(CDBRecord*)>& fill) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      db_->BeginAtom();
      fill(r.get());
      db_->EndAtom();
    }
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  // The primary-key check on T.l over rows holding these values (-1 null).
  std::u16string PrimaryKeyRefusal(const std::vector<int64_t>& values) {
    for (int64_t v : values) {
      AddRow(t_, [&](CDBRecord* r) {
        if (v != -1) T(u"l")->DirectSetInt64(r, v);
      });
    }
    std::u16string message;
    EXPECT_FALSE(T(u"l")->CanSetPrimaryKeyField(message));
    EXPECT_FALSE(T(u"l")->SetPrimaryKeyField());
    EXPECT_TRUE(db_.Log().Has(message));
    return message;
  }

  vorntest::DbFixture db_;
  CDBTable* main_ = nullptr;
  CDBTable* prop_ = nullptr;
  CDBTable* t_ = nullptr;
  CDBTable* back_ = nullptr;
};

class KeyRulesTest : public ::testing::Test, public KeyTables {};

TEST_F(KeyRulesTest, RefusalsAreLoggedWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<bool(KeyTables&)> attempt;
    const char16_t* message;
  };
  const std::vector<Case> cases = {
      {"unindex a primary key", [](KeyTables& k) { return k.main_->GetField(1)->SetIndexField(false); },
       u"InnerID/主键/外键不允许取消索引！"},
      {"index in a property table", [](KeyTables& k) { return k.prop_->GetField(1)->SetIndexField(true); },
       u"属性表不能设置索引字段！"},
      {"extend an int index", [](KeyTables& k) { return k.T(u"i")->SetIndexExtend(FIELDINDEX_WITH_RECADDR); },
       u"仅int64类型支持扩展索引！"},
      {"extend a primary key",
       [](KeyTables& k) { return k.main_->GetField(1)->SetIndexExtend(FIELDINDEX_WITH_RECADDR); },
       u"主键不支持扩展索引！"},
      {"double primary key", [](KeyTables& k) { return k.T(u"d")->SetPrimaryKeyField(); },
       u"仅支持int/int64类型设置主键字段！"},
      {"property primary key", [](KeyTables& k) { return k.prop_->GetField(1)->SetPrimaryKeyField(); },
       u"属性表不能设置主键字段！"},
      {"second primary key",
       [](KeyTables& k) {
         k.main_->AddField(u"Other", FIELDTYPE_INT64);
         return k.main_->GetField(2)->SetPrimaryKeyField();
       },
       u"该表或继承表已有主键，设置失败！"},
      {"main table without key", [](KeyTables& k) { return k.T(u"l")->SetForeignKeyField(k.back_); },
       u"该外键对应的主表没有主键！"},
      {"key of another type", [](KeyTables& k) { return k.T(u"i")->SetForeignKeyField(k.main_); },
       u"该外键字段类型与对应主表的主键类型不同！"},
      {"row-number field", [](KeyTables& k) { return k.T(u"[VRDRecNo]")->SetForeignKeyField(k.main_); },
       u"行号字段不能设置为外键"},
      {"null main table", [](KeyTables& k) { return k.T(u"l")->SetForeignKeyField(nullptr); }, u"主表为空！"},
      {"aggregation cycle",
       [](KeyTables& k) {
         // The keys are set from the referenced end: T and Back need a primary key before a
         // foreign key may point at them. With T.m into Main and Back.toT into T in place, the
         // last call is the one expected to fail.
         EXPECT_TRUE(k.T(u"l")->SetPrimaryKeyField());
         EXPECT_TRUE(k.T(u"m")->SetForeignKeyField(k.main_));
         EXPECT_TRUE(k.back_->GetField(1)->SetPrimaryKeyField());
         k.back_->AddField(u"toT", FIELDTYPE_INT64);
         EXPECT_TRUE(k.back_->GetField(2)->SetForeignKeyField(k.t_));
         k.main_->AddField(u"toBack", FIELDTYPE_INT64);
         // Main -> Back -> T -> Main would close a loop of aggregations.
         return k.main_->GetField(2)->SetForeignKeyField(k.back_);
       },
       u"互相引用的表不能互相添加聚合外键！"},
      {"aggregation in a property table",
       [](KeyTables& k) { return k.prop_->GetField(1)->SetAggregationForeignKey(true); },
       u"属性表不允许设置聚合外键"},
      {"quick main record of a plain field", [](KeyTables& k) { return k.T(u"l")->SetQuickMainRecord(true); },
       u"字段非外键，设置快速查找主记录失败"},
      {"quick main record without aggregation",
       [](KeyTables& k) {
         EXPECT_TRUE(k.T(u"m")->SetForeignKeyField(k.main_));
         // A foreign key starts out as an aggregation, so the flag has to be taken away to reach
         // this refusal.
         EXPECT_TRUE(k.T(u"m")->SetAggregationForeignKey(false));
         return k.T(u"m")->SetQuickMainRecord(true);
       },
       u"字段非聚合，设置快速查找主记录失败"},
      {"script InnerID", [](KeyTables& k) { return k.t_->GetField(0)->SetScriptField(true); },
       u"innerID不允许设置为脚本字段！\n"},
      {"script primary key", [](KeyTables& k) { return k.main_->GetField(1)->SetScriptField(true); },
       u"主键字段不允许设置为脚本字段！\n"},
      {"script row number", [](KeyTables& k) { return k.T(u"[VRDRecNo]")->SetScriptField(true); },
       u"行号字段不允许设置为脚本字段！\n"},
      {"delay a plain field",
       [](KeyTables& k) {
         std::u16string message;
         const bool done = k.T(u"i")->SetDelayCalc(message);
         // The text handed back to the caller is not the one written to the log, so both are
         // checked, the logged one through the case's message.
         EXPECT_EQ(message, u"字段不是脚本字段或者字段为索引字段，延迟计算设置失败");
         return done;
       },
       u"字段不是脚本字段，延迟计算设置失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a database of its own. The attempts alter the schema, and a shared log could
    // satisfy a check with the text of an earlier refusal.
    KeyTables k;
    EXPECT_FALSE(c.attempt(k));
    EXPECT_TRUE(k.db_.Log().Has(c.message));
  }
}

TEST_F(KeyRulesTest, PrimaryKeyOverDuplicatesNamesTheWholeValue) {
  EXPECT_EQ(PrimaryKeyRefusal({5, 7, 5}), u"字段有重复值5，不能设置为主键");
}

TEST_F(KeyRulesTest, PrimaryKeyOverLargeDuplicatesPrintsAllDigits) {
  // The value needs more than 32 bits, so a message built from a narrowed number would show other
  // digits.
  EXPECT_EQ(PrimaryKeyRefusal({5000000000, 5000000000}), u"字段有重复值5000000000，不能设置为主键");
}

TEST_F(KeyRulesTest, PrimaryKeyOverANullCellIsRefused) {
  EXPECT_EQ(PrimaryKeyRefusal({-1, 3}), u"字段有空值，不能设置为主键");
}

TEST_F(KeyRulesTest, IndexedPrimaryKeyCountsNullCellsAndDuplicates) {
  ASSERT_TRUE(T(u"l")->SetIndexField(true));
  // The two null cells are reported as null and not as duplicates of one another, even though the
  // check has an index to work with.
  EXPECT_EQ(PrimaryKeyRefusal({1, 2, -1, 4, 5, 6, -1, 8, 9, 10}), u"字段有空值，不能设置为主键");
  vorntest::DbFixture other;
  CDBTable* t = other->GetTable(other->AddTable(u"U", TABLETYPE_NORMAL));
  t->AddField(u"v", FIELDTYPE_INT64);
  ASSERT_TRUE(t->GetField(1)->SetIndexField(true));
  for (int64_t v : {4, 4}) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      other->BeginAtom();
      t->GetField(1)->DirectSetInt64(r.get(), v);
      other->EndAtom();
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  std::u16string message;
  EXPECT_FALSE(t->GetField(1)->CanSetPrimaryKeyField(message));
  // With an index the refusal does not name the repeated value, unlike the text for a field
  // without one. A second database is used because T already holds rows with null cells.
  EXPECT_EQ(message, u"索引字段有重复值，不能设置为主键");
}

// A derived table's records belong to the key's family: a duplicate or a
// null there refuses the primary key as one in the table itself does,
// indexed or not. Once the key is set, a foreign key into the derived
// table keeps the key and the derived table.
TEST(PrimaryKeyOverAFamily, DerivedRecordsAndReferencesCount) {
  struct Case {
    const char* name;
    bool indexed;
    std::vector<int64_t> own, derived;  // -1: a null cell
    const char16_t* message;            // null: the key is taken
  };
  const Case cases[] = {
      {"duplicate across the family", false, {1, 2}, {3, 2}, u"字段有重复值2，不能设置为主键"},
      {"null in the derived table", false, {1, 2}, {3, -1}, u"字段有空值，不能设置为主键"},
      {"indexed duplicate across the family", true, {1, 2}, {2}, u"索引字段有重复值，不能设置为主键"},
      {"indexed null in the derived table", true, {1, 2}, {-1}, u"字段有空值，不能设置为主键"},
      {"distinct values", false, {1, 2}, {3}, nullptr},
      {"indexed distinct values", true, {1, 2}, {3}, nullptr},
  };
  // Each case sets the optional index before the records are added, then asks for the key. A
  // refused case must leave the table without a primary key; an accepted one goes on to the
  // references.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorntest::DbFixture db;
    vorntest::SchemaBuilder(db).Table(u"T").Int64(u"k").Derived(u"D", u"T").Int(u"x").Table(u"L").Int64(u"r").Build();
    CDBTable* t = vorntest::Table(db, u"T");
    CDBTable* d = vorntest::Table(db, u"D");
    CDBField* key = t->GetField(u"k");
    if (c.indexed) {
      ASSERT_TRUE(key->SetIndexField(true));
    }
    auto add = [&](CDBTable* table, int64_t v) {
      const FileAddress at = table->NewRecord();
      if (v != -1) {
        RecordFreeGuard r(table->CreateRecordMap(at));
        db->BeginAtom();
        table->GetField(u"k")->DirectSetInt64(r.get(), v);
        r->SetDataChanged();
        db->EndAtom();
      }
      ASSERT_TRUE(table->AddRecord(at, true));
    };
    for (int64_t v : c.own) add(t, v);
    for (int64_t v : c.derived) add(d, v);
    std::u16string message;
    EXPECT_EQ(key->CanSetPrimaryKeyField(message), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
      EXPECT_FALSE(key->SetPrimaryKeyField());
      EXPECT_EQ(t->PrimaryKeyField(), nullptr);
      continue;
    }
    ASSERT_TRUE(key->SetPrimaryKeyField());
    // The derived table reports its own copy of field k as primary key, not the field object of T.
    EXPECT_EQ(d->PrimaryKeyField(), d->GetField(u"k"));
    // L refers to the derived table D, not to T, where the key is defined. That reference alone
    // must keep D from being deleted and the key of T from being turned back into a normal field.
    ASSERT_TRUE(vorntest::Field(db, u"L", u"r")->SetForeignKeyField(d));
    EXPECT_EQ(db->CanDeleteTable(d->Index()), 3);
    EXPECT_FALSE(key->CanSetNormalField());
    EXPECT_FALSE(key->SetNormalField());
    EXPECT_EQ(t->PrimaryKeyField(), key);
  }
}

TEST_F(KeyRulesTest, UniqueKeyOverRecordsBuildsItsIndex) {
  for (int64_t v : {3, 9, 27}) AddRow(t_, [&](CDBRecord* r) { T(u"l")->DirectSetInt64(r, v); });
  ASSERT_TRUE(T(u"l")->SetPrimaryKeyField());
  EXPECT_EQ(t_->PrimaryKeyField(), T(u"l"));
  // The rows were added before the field had an index, so three entries show that setting the key
  // files the existing records too.
  auto* tree = dynamic_cast<CBPTree*>(T(u"l")->IndexTreeEx());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->Count(), 3);
  db_.Reopen();
  t_ = db_->GetTable(u"T");
  EXPECT_EQ(t_->PrimaryKeyField(), T(u"l"));
  EXPECT_EQ(T(u"l")->GetFieldStru()->isDuplicate, 0);
}

TEST_F(KeyRulesTest, SwitchingTheIndexAllowsDuplicatesAgain) {
  CDBField* i = T(u"i");
  ASSERT_TRUE(i->SetIndexField(true));
  ASSERT_TRUE(i->SetDuplicate(false));
  EXPECT_FALSE(i->IsDuplicate());
  // Removing the index also drops the ban on duplicates: after it is switched on again, the field
  // allows them until SetDuplicate(false) is called once more.
  ASSERT_TRUE(i->SetIndexField(false));
  ASSERT_TRUE(i->SetIndexField(true));
  EXPECT_TRUE(i->IsDuplicate());
  EXPECT_EQ(i->IndexTreeEx() != nullptr, true);
}

TEST_F(KeyRulesTest, RenamingReachesDerivedTablesAndCutsLongNames) {
  CDBTable* child = db_->GetTable(db_->AddTable(u"TChild", TABLETYPE_NORMAL, t_));
  ASSERT_NE(child, nullptr);
  // A field may keep its current name, result 0; a name taken by another field of the table gives
  // 1.
  EXPECT_EQ(T(u"i")->CanSetFieldName(u"i"), 0);
  EXPECT_EQ(T(u"i")->CanSetFieldName(u"d"), 1);
  const std::u16string longName(200, u'n');
  // The rename is made on the derived table's field and must reach the defining one. Of the 200
  // characters 127 are kept, and the lookups have to use the shortened name.
  ASSERT_TRUE(child->GetField(1)->SetFieldName(longName.c_str()));
  EXPECT_EQ(std::u16string(t_->GetField(1)->Name()), longName.substr(0, 127));
  EXPECT_EQ(std::u16string(child->GetField(1)->Name()), longName.substr(0, 127));
  EXPECT_EQ(child->FindField(longName.substr(0, 127).c_str()), 1);
  EXPECT_EQ(t_->FindField(u"i"), -1);
  db_.Reopen();
  EXPECT_EQ(db_->GetTable(u"TChild")->FindField(longName.substr(0, 127).c_str()), 1);
}

TEST_F(KeyRulesTest, QuickMainRecordWidensTheCellAndMovesLaterCells) {
  ASSERT_TRUE(T(u"m")->SetForeignKeyField(main_));
  // i of T sits before m; add a cell after m to see it move.
  t_->AddField(u"after", FIELDTYPE_DOUBLE);
  const FileAddress mainRow = AddRow(main_, [&](CDBRecord* r) { main_->GetField(1)->DirectSetInt64(r, 42); });
  (void)mainRow;
  for (int n = 0; n < 20; ++n) {
    AddRow(t_, [&](CDBRecord* r) {
      T(u"m")->DirectSetInt64(r, 42);
      T(u"after")->DirectSetDouble(r, n + 0.25);
    });
  }
  // Width and offset are taken before the switch, as the cell of m gains 8 bytes and the cell
  // behind it moves by the same amount. Switching back at the end must restore both numbers.
  const int widthBefore = T(u"m")->Width();
  const int afterOffset = T(u"after")->Offset();
  ASSERT_TRUE(T(u"m")->SetQuickMainRecord(true));
  EXPECT_EQ(T(u"m")->Width(), widthBefore + 8);
  EXPECT_EQ(T(u"after")->Offset(), afterOffset + 8);
  // Taken after the first switch, which rewrites the records. Equal addresses after the second
  // call show that asking for a state already in force leaves the records where they are.
  const std::vector<FileAddress> moved = Records(t_);
  ASSERT_TRUE(T(u"m")->SetQuickMainRecord(true));
  EXPECT_EQ(Records(t_), moved) << "a second call rewrites nothing";
  db_.Reopen();
  t_ = db_->GetTable(u"T");
  EXPECT_EQ(T(u"m")->Width(), widthBefore + 8);
  std::vector<double> values;
  for (const FileAddress& at : Records(t_)) {
    RecordFreeGuard r(t_->CreateRecordMap(at));
    EXPECT_EQ(T(u"m")->GetInt64(r.get()), 42);
    values.push_back(T(u"after")->GetDouble(r.get()));
    // Main holds a row with the key 42, so each row of T must lead to a main record.
    EXPECT_FALSE(T(u"m")->GetSpecifiedRecAddr(r.get()).IsNull());
  }
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), 20u);
  EXPECT_DOUBLE_EQ(values.front(), 0.25);
  EXPECT_DOUBLE_EQ(values.back(), 19.25);
  ASSERT_TRUE(T(u"m")->SetQuickMainRecord(false));
  EXPECT_EQ(T(u"m")->Width(), widthBefore);
  EXPECT_EQ(T(u"after")->Offset(), afterOffset);
}

TEST_F(KeyRulesTest, ForeignKeySetThroughADerivedFieldCascadesFromTheDefiningTable) {
  CDBTable* child = db_->GetTable(db_->AddTable(u"TChild", TABLETYPE_NORMAL, t_));
  // The key is set on the inherited field of TChild, but Main lists the field of T that defines
  // it, and both tables' fields change kind. Clearing the key through T later resets the child's
  // field too.
  ASSERT_TRUE(child->GetField(u"m")->SetForeignKeyField(main_));
  EXPECT_EQ(main_->FirstReferencingForeignKey(), T(u"m")) << "the defining field is listed";
  EXPECT_EQ(child->GetField(u"m")->Kind(), FIELDKIND_FOREIGNKEY);
  const FileAddress mainRow = AddRow(main_, [&](CDBRecord* r) { main_->GetField(1)->DirectSetInt64(r, 7); });
  AddRow(t_, [&](CDBRecord* r) { T(u"m")->DirectSetInt64(r, 7); });
  AddRow(child, [&](CDBRecord* r) { child->GetField(u"m")->DirectSetInt64(r, 7); });
  ASSERT_EQ(Records(t_, false).size(), 2u);
  // One deletion has to remove the row of T and the row of TChild, both of which hold the value 7.
  ASSERT_TRUE(main_->DeleteRecord(mainRow));
  EXPECT_TRUE(Records(t_, false).empty()) << "both referencing records follow the main record";
  ASSERT_TRUE(T(u"m")->SetNormalField());
  EXPECT_EQ(main_->FirstReferencingForeignKey(), nullptr);
  EXPECT_EQ(child->GetField(u"m")->Kind(), FIELDKIND_NORMAL);
}

TEST_F(SchemaChangeTest, CombinedIndexesFollowInsertedAndDeletedMembers) {
  CDBTable* t = db_->GetTable(db_->AddTable(u"Boxes", TABLETYPE_NORMAL));
  t->AddField(u"box", FIELDTYPE_BOX);  // 1
  t->AddField(u"a", FIELDTYPE_INT);    // 2
  t->AddField(u"b", FIELDTYPE_INT64);  // 3
  for (int n = 0; n < 30; ++n) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      db_->BeginAtom();
      t->GetField(1)->DirectSetBox(r.get(), CBox3<double>{{double(n), 0, 0}, {n + 1.0, 1, 1}});
      t->GetField(2)->DirectSetInteger(r.get(), n);
      t->GetField(3)->DirectSetInt64(r.get(), -n);
      db_->EndAtom();
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  // AddCombIndex returns the position of the new index. The members are field numbers, so they
  // have to be renumbered whenever a field in front of them comes or goes.
  ASSERT_EQ(t->AddCombIndex({1, 2}), 0);
  ASSERT_EQ(t->AddCombIndex({1, 3}), 1);
  ASSERT_TRUE(t->InsertField(1, u"first", FIELDTYPE_DOUBLE));
  ASSERT_EQ(t->GetCombIndexCount(), 2);
  EXPECT_EQ(t->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t->GetCombIndex(1)->GetFieldIndexes(), (std::vector<int>{2, 4}));
  // The fields are now InnerID, first, box, a, b. The index {2, 3} contains the deleted field 3
  // and is dropped; {2, 4} becomes {2, 3}, where 3 now means b.
  t->DeleteField(3);  // a: the first combined index goes, the second lowers b
  ASSERT_EQ(t->GetCombIndexCount(), 1);
  EXPECT_EQ(t->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{2, 3}));
  db_.Reopen();
  t = db_->GetTable(u"Boxes");
  ASSERT_EQ(t->GetCombIndexCount(), 1);
  EXPECT_EQ(t->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t->GetField(3)->Name(), std::u16string(u"b"));
  for (const FileAddress& at : Records(t)) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    const CBox3<double> box = t->GetField(2)->GetBox(r.get());
    // Row n was given a box starting at x = n and b = -n, so the two cells check each other
    // whatever the order of the records.
    EXPECT_EQ(t->GetField(3)->GetInt64(r.get()), -static_cast<int64_t>(box.min.x));
  }
}

TEST_F(KeyRulesTest, ClearingRecordsAndFieldsDropsKeysIntoTheTable) {
  ASSERT_TRUE(T(u"l")->SetPrimaryKeyField());
  ASSERT_TRUE(back_->GetField(1)->SetForeignKeyField(t_));
  for (int64_t v : {1, 2}) AddRow(t_, [&](CDBRecord* r) { T(u"l")->DirectSetInt64(r, v); });
  CDBTable* child = db_->GetTable(db_->AddTable(u"MainChild", TABLETYPE_NORMAL, main_));
  ASSERT_NE(child, nullptr);
  // A table with a derived table refuses to be cleared, and so does the derived table itself.
  EXPECT_FALSE(main_->ClearRecordsAndFields());
  EXPECT_TRUE(db_.Log().Has(u"该表有父表，不能删除！\n"));
  EXPECT_FALSE(child->ClearRecordsAndFields());
  // A foreign key into the table does not prevent the clearing. T keeps InnerID alone, and the
  // field in Back that referred to it becomes a normal field, so no key is left pointing at a
  // table without a primary key.
  ASSERT_TRUE(t_->ClearRecordsAndFields());
  EXPECT_EQ(t_->FieldCount(), 1);
  EXPECT_EQ(t_->RecordCount(), 0);
  EXPECT_EQ(back_->GetField(1)->Kind(), FIELDKIND_NORMAL);
  EXPECT_EQ(t_->FirstReferencingForeignKey(), nullptr);
  db_.Reopen();
  EXPECT_EQ(db_->GetTable(u"T")->FieldCount(), 1);
  EXPECT_EQ(db_->GetTable(u"Back")->GetField(1)->Kind(), FIELDKIND_NORMAL);
}

}  // namespace
