// Table listings, searches and finds: the append contract, row order by the
// row-number field, merged family listings, index and scan roads of the
// integer and box searches, first-match finds and type mismatches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::SchemaBuilder;
using vorntest::Unique;

// R has row numbers and a derived table RD; P has none and derives PD; U
// holds indexed fields; O is another table.
class TableSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaBuilder(db_)
        .Table(u"R").Int(u"[VRDRecNo]").Int(u"a")
        .Derived(u"RD", u"R")
        .Table(u"P").Int(u"a").Int64(u"l").Box(u"box")
        .Derived(u"PD", u"P")
        .Table(u"U").Int(u"a", Unique).Int64(u"l", Unique).Add(u"box", FIELDTYPE_BOX, Unique)
        .Table(u"O").Int(u"x")
        .Build();
  }
  CDBTable* T(const std::u16string& name) { return vorntest::Table(db_, name); }
  // Search and Find take a field's index, not its name, so the tests look the index up from the
  // table each time.
  int Index(const std::u16string& table, const std::u16string& field) {
    return T(table)->FindField(field.c_str());
  }
  // Adds a record and sets its cells through fill.
  FileAddress Add(const std::u16string& table, const std::function<void(CDBTable*, CDBRecord*)>& fill = {}) {
    // The record joins the table first and gets its cells afterwards, so in U the indexed fields
    // change on a record that is already added. Without fill no cell is set, which is how the
    // tests make null cells.
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one.
    EXPECT_TRUE(t->AddRecord(at, true));
    if (fill) {
      CDBRecord* r = t->CreateRecordMap(at);
      fill(t, r);
      r->Free();
    }
    return at;
  }
  FileAddress AddInt(const std::u16string& table, const std::u16string& field, int value) {
    return Add(table, [&](CDBTable* t, CDBRecord* r) { EXPECT_TRUE(t->GetField(field.c_str())->SetInteger(r, value)); });
  }
  FileAddress AddBox(const std::u16string& table, const CBox3<double>& box) {
    return Add(table, [&](CDBTable* t, CDBRecord* r) { EXPECT_TRUE(t->GetField(u"box")->SetBox(r, box)); });
  }
  // Copies the addresses out in list order, so comparing the result with a vector checks order and
  // count as well as content.
  static std::vector<FileAddress> Items(const CFileAddressList& list) {
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }

  vorntest::DbFixture db_;
};

TEST_F(TableSearchTest, ListingsAppendAndPutOnlyTheNewPartInRowOrder) {
  // The rows are created as 2, 0, 1, with row 0 in the derived table, so the possible orders
  // differ: creation gives r2, r0, r1, row numbers give r0, r1, r2, and table by table gives r2,
  // r1, r0.
  const FileAddress other = AddInt(u"O", u"x", 1);
  const FileAddress r2 = AddInt(u"R", u"[VRDRecNo]", 2);
  const FileAddress r0 = AddInt(u"RD", u"[VRDRecNo]", 0);
  const FileAddress r1 = AddInt(u"R", u"[VRDRecNo]", 1);
  struct Case {
    const char* name;
    bool sortFlag;
    std::vector<FileAddress> expected;
  };
  const Case cases[] = {
      {"row order", true, {other, r0, r1, r2}},
      // Index order: the table's own records, then the derived table's.
      {"sort flag off", false, {other, r2, r1, r0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T(u"R")->SetIfSortAllRecordList(c.sortFlag);
    CFileAddressList list;
    // The entry stands in the list before the call. It must still be first afterwards, in both
    // cases, which shows that the listing neither clears the list nor sorts what was there.
    list.Add(other);
    T(u"R")->GetAllRecords(&list);
    EXPECT_EQ(Items(list), c.expected);
  }
  T(u"R")->SetIfSortAllRecordList(true);
}

TEST_F(TableSearchTest, WithoutRowNumbersTheFamilyComesMergedByInnerID) {
  // Creation alternates between the derived table and its base. Listing P's own records before
  // PD's would give own, derivedFirst, derivedLater, so only a real merge gives the expected
  // order.
  const FileAddress derivedFirst = AddInt(u"PD", u"a", 1);
  const FileAddress own = AddInt(u"P", u"a", 2);
  const FileAddress derivedLater = AddInt(u"PD", u"a", 3);
  CFileAddressList list;
  T(u"P")->GetAllRecords(&list);
  EXPECT_EQ(Items(list), (std::vector<FileAddress>{derivedFirst, own, derivedLater}));
  CFileAddressList instances;
  T(u"P")->GetAllInstanceRecords(&instances);
  EXPECT_EQ(Items(instances), (std::vector<FileAddress>{own}));
  CDBRecord* r = T(u"P")->CreateRecordMap(own);
  // Field 0 holds the inner ID here: the value read from it is what FindByInnerID is given below.
  const int64_t id = T(u"P")->GetField(0)->GetInt64(r);
  r->Free();
  EXPECT_EQ(T(u"P")->FindByInnerID(id), own);
  // The ID belongs to a record of P, and a lookup through the derived table must not climb to its
  // base.
  EXPECT_TRUE(T(u"PD")->FindByInnerID(id).IsNull()) << "this very table only";
}

TEST_F(TableSearchTest, IntegerSearchesByIndexAndByScan) {
  const FileAddress other = AddInt(u"O", u"x", 5);
  // p5 takes all three records of P, the one with 3 included, so the matches are p5[0] and p5[2];
  // u5 takes only the matching record.
  std::vector<FileAddress> p5, u5;
  for (int v : {5, 3, 5}) p5.push_back(AddInt(u"P", u"a", v));
  Add(u"P");  // a null cell never matches
  const FileAddress pd5 = AddInt(u"PD", u"a", 5);
  // Field a of U is declared Unique, so 5 is stored there once and the index case expects a single
  // record.
  for (int v : {3, 5}) {
    const FileAddress at = AddInt(u"U", u"a", v);
    if (v == 5) u5.push_back(at);
  }
  struct Case {
    const char* name;
    std::u16string table;
    bool instanceOnly;
    std::vector<FileAddress> expected;
  };
  const Case cases[] = {
      {"scan, family", u"P", false, {p5[0], p5[2], pd5}},
      {"scan, this table", u"P", true, {p5[0], p5[2]}},
      {"index", u"U", false, u5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFileAddressList list;
    list.Add(other);  // an earlier entry of another table stays as it is
    T(c.table)->Search(Index(c.table, u"a"), 5, &list, c.instanceOnly);
    std::vector<FileAddress> expected = {other};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(Items(list), expected);
  }
}

TEST_F(TableSearchTest, AnInt64SearchOnAnIntFieldIsReportedAndStillMatches) {
  const FileAddress five = AddInt(u"P", u"a", 5);
  // A second value guards against a search that reports the mismatch and then matches everything.
  AddInt(u"P", u"a", 6);
  CFileAddressList list;
  // The int64_t argument picks the 64-bit overload although field a was built as an int, which is
  // what triggers the message.
  T(u"P")->Search(Index(u"P", u"a"), int64_t{5}, &list, false);
  EXPECT_TRUE(db_.Log().Has(u"传入的值为int64,与传入的字段类型不匹配！"));
  EXPECT_EQ(Items(list), (std::vector<FileAddress>{five}));
  CFileAddressList ints;
  // The reverse case, an int searched in the 64-bit field l. Only the message is checked, since
  // neither record has l set.
  T(u"P")->Search(Index(u"P", u"l"), 5, &ints, false);
  EXPECT_TRUE(db_.Log().Has(u"传入的值为int,与传入的字段类型不匹配！"));
}

TEST_F(TableSearchTest, FindGivesTheFirstMatchAndSkipsNulls) {
  // The empty record comes first and the value searched is 0, so a null cell read as zero would be
  // returned in place of the first real match.
  Add(u"P");
  const FileAddress first = AddInt(u"P", u"a", 0);
  AddInt(u"P", u"a", 0);
  const FileAddress indexed = AddInt(u"U", u"a", 0);
  // 1 << 40 does not fit in 32 bits; its low 32 bits are all zero, so a key cut to an int would be
  // searched as 0.
  const FileAddress wide = Add(u"U", [](CDBTable* t, CDBRecord* r) { EXPECT_TRUE(t->GetField(u"l")->SetInt64(r, 1LL << 40)); });
  FileAddress out = kNullFileAddress;
  EXPECT_TRUE(T(u"P")->Find(Index(u"P", u"a"), 0, out, false));
  EXPECT_EQ(out, first);
  EXPECT_TRUE(T(u"U")->Find(Index(u"U", u"a"), 0, out, false));
  EXPECT_EQ(out, indexed);
  EXPECT_TRUE(T(u"U")->Find(Index(u"U", u"l"), int64_t{1} << 40, out, false));
  EXPECT_EQ(out, wide);
  // At this point out holds the address found last, so a scan that cleared it on a miss would
  // show. The two roads differ here, and a caller has to go by the returned bool, not by out.
  const FileAddress before = out;
  EXPECT_FALSE(T(u"P")->Find(Index(u"P", u"a"), 9, out, false));
  EXPECT_EQ(out, before) << "a scan leaves out alone when nothing matches";
  EXPECT_FALSE(T(u"U")->Find(Index(u"U", u"a"), 9, out, false));
  EXPECT_TRUE(out.IsNull()) << "the index answers the null address";
}

// The context must point to a double that outlives the search. With 4 the box starting at z 0 is
// refused and the one starting at z 5 is accepted.
bool AcceptHighBoxes(const CBox3<double>& box, void* context) {
  return box.min.z >= *static_cast<double*>(context);
}

TEST_F(TableSearchTest, BoxSearchesByIndexAndByScan) {
  // The box field is indexed in U but not in P, and both must answer the same searches alike.
  for (const std::u16string table : {u"P", u"U"}) {
    SCOPED_TRACE(table == u"P" ? "scan" : "index");
    const FileAddress low = AddBox(table, {{0, 0, 0}, {1, 1, 1}});
    const FileAddress high = AddBox(table, {{0, 0, 5}, {1, 1, 6}});
    const int box = Index(table, u"box");
    CFileAddressList touching;
    // Only touches the unit box once grown by the tolerance.
    T(table)->Search(box, CBox3<double>{{1.05, 0, 0}, {2, 1, 1}}, &touching, 0.1, false);
    // The high box stays out because it starts at z 5, while the searched box ends at z 1, or 1.1
    // when grown.
    EXPECT_EQ(Items(touching), (std::vector<FileAddress>{low}));
    CFileAddressList apart;
    // The low box ends at x 1 and the searched one starts at 1.05, a gap of 0.05: the tolerance
    // 0.1 bridges it and 0.01 does not.
    T(table)->Search(box, CBox3<double>{{1.05, 0, 0}, {2, 1, 1}}, &apart, 0.01, false);
    EXPECT_TRUE(apart.IsEmpty());
    CFileAddressList crossed;
    // The two points bound a segment: it runs through the low box and stops at z 3. An endless
    // line would also hit the high box at z 5.
    T(table)->Search(box, CVec3<double>{0.5, 0.5, -3}, CVec3<double>{0.5, 0.5, 3}, &crossed, 0, false);
    EXPECT_EQ(Items(crossed), (std::vector<FileAddress>{low}));
    CFileAddressList missed;
    // The segment covers the z range of both boxes, but it stays at x 3 while both end at x 1.
    T(table)->Search(box, CVec3<double>{3, 3, -3}, CVec3<double>{3, 4, 9}, &missed, 0, false);
    EXPECT_TRUE(missed.IsEmpty());
    double floor = 4;
    CFileAddressList accepted;
    T(table)->Search(box, &floor, &accepted, &AcceptHighBoxes, false);
    EXPECT_EQ(Items(accepted), (std::vector<FileAddress>{high}));
  }
}

}  // namespace
