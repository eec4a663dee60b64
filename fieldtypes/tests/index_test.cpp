/*
 * Checks that the indexes of a family of inherited tables find the right records after adds,
 * deletes, moves, clears and reopening. An indexed field has one tree, held by the field of the
 * table that defines it; derived tables work on that same tree, and the table is part of the order
 * of its entries. The tests up to the database part build a Family, add records through its Add
 * and call the protected index methods through Slots, comparing the addresses found with those Add
 * returned. InnerID is special: its index also drives the record counters and refuses range
 * searches. The last part repeats the essentials through a database's public record calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "field/field.h"
#include "fieldtypes/fixedfields.h"
#include "fieldtypes/integerfields.h"
#include "platform/pagestor/bptree.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/indexkeys.h"
#include "table/record.h"
#include "table/storedint.h"
#include "table/table.h"
#include "table/tablesorttree.h"
#include "table/tests/storagefixture.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::MappedRecord;

// The index slots are protected; member pointers formed here reach them.
struct Slots : CDBField {
  // Access to a protected member is granted because it is named through Slots, yet the pointer
  // formed has the type of a CDBField member and so can be applied to a plain CDBField. This holds
  // only while Slots declares no member of the same name itself. Nothing is ever created as a
  // Slots object.
  static bool Insert(CDBField* f, CDBRecord* r) { return (f->*(&Slots::InsertToIndexTree))(r); }
  static bool Delete(CDBField* f, CDBRecord* r) { return (f->*(&Slots::DeleteFromIndexTree))(r); }
  static void Update(CDBField* f, CDBRecord* r, const FileAddress& old) {
    (f->*(&Slots::UpdateIndexTree))(r, old);
  }
  static void Clear(CDBField* f) { (f->*(&Slots::ClearIndexTree))(); }
  static void Init(CDBField* f) { (f->*(&Slots::InitIndexTree))(); }
  static FileAddress Exact(CDBField* f, const void* key, bool instanceOnly) {
    // SearchByIndexTree is overloaded, so the declared type of m is what selects the exact search
    // here, and the range search and the search by another field's value in the two methods below.
    FileAddress (CDBField::*m)(const void*, bool) = &Slots::SearchByIndexTree;
    return (f->*m)(key, instanceOnly);
  }
  static std::vector<FileAddress> Range(CDBField* f, const void* lo, bool loIn, const void* hi,
                                        bool hiIn, bool instanceOnly) {
    void (CDBField::*m)(const void*, bool, const void*, bool, CFileAddressList*, bool) =
        &Slots::SearchByIndexTree;
    CFileAddressList list;
    (f->*m)(lo, loIn, hi, hiIn, &list, instanceOnly);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  static std::vector<FileAddress> ByValue(CDBField* f, CDBField* valueField, CDBRecord* r,
                                          bool instanceOnly) {
    void (CDBField::*m)(CDBField*, CDBRecord*, CFileAddressList*, bool) = &Slots::SearchByIndexTree;
    CFileAddressList list;
    (f->*m)(valueField, r, &list, instanceOnly);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  // The key is the value that foreignKey holds in r; the index searched is that of f. The two
  // fields may belong to different tables, as long as r is a record of foreignKey's table.
  static FileAddress Find(CDBField* f, CDBField* foreignKey, CDBRecord* r, bool instanceOnly) {
    return (f->*(&Slots::FindByIndexTree))(foreignKey, r, instanceOnly);
  }
};

std::vector<FileAddress> Items(const CFileAddressList& list) {
  return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
}

// P with an int, an int64, a double and a file-address field, all indexed
// (the int unique); S and D derived from P, DD from D. Derived tables are
// visited from the last added, so the order is P, S, D, DD.
class Family {
 public:
  // Positions in a table's field list, in the order the constructor adds the fields. Position 0 is
  // the InnerID, and derived tables keep the same positions, so one constant serves all four
  // tables.
  static constexpr int kInt = 1;
  static constexpr int kInt64 = 2;
  static constexpr int kDouble = 3;
  static constexpr int kAddress = 4;
  static constexpr int kPlain = 5;  // an int without index

  explicit Family(bool uniqueInt = true, bool extendInt64 = false) {
    fx.AddRootTable(u"P");
    fx.AddField(0, u"i", FIELDTYPE_INT);
    fx.AddField(0, u"l", FIELDTYPE_INT64);
    fx.AddField(0, u"d", FIELDTYPE_DOUBLE);
    fx.AddField(0, u"a", FIELDTYPE_FILEADDRESS);
    fx.AddField(0, u"plain", FIELDTYPE_INT);
    // The index switches are set on P before the derived tables are made, so that those start with
    // them too. Once the tables exist, each has its own copy of the switches, and a test that
    // changes one has to do so on all four.
    for (int f : {kInt, kInt64, kDouble, kAddress}) fx.Table(0)->GetField(f)->GetFieldStru()->isIndex = 1;
    fx.Table(0)->GetField(kInt)->GetFieldStru()->isDuplicate = uniqueInt ? 0 : 1;
    // With this extension the int64 key also carries a word made from the record's address, which
    // orders equal values among themselves.
    if (extendInt64) fx.Table(0)->GetField(kInt64)->GetFieldStru()->indexExtend = FIELDINDEX_WITH_RECADDR;
    // The number is the fixture's position of the parent: 0 is P and, for DD below, 1 is D.
    fx.AddDerivedTable(u"D", 0);
    fx.AddDerivedTable(u"S", 0);
    fx.AddDerivedTable(u"DD", 1);
  }
  CDBTable* P() const { return fx.Table(0); }
  CDBTable* D() const { return fx.Table(1); }
  CDBTable* S() const { return fx.Table(2); }
  CDBTable* DD() const { return fx.Table(3); }
  // The table's place in the family order, by which entries with equal values are sorted. The
  // model in RangeSearchMatchesModel needs it to predict the result.
  int Order(CDBTable* t) { return fx.SortTree().order(t->ID()); }

  // A new record of table, filled by fill, given its InnerID and entered
  // into every index the way a table adds it: null cells stay out.
  // Page -1 when an index refuses it (the InnerID entry stays).
  FileAddress Add(CDBTable* table, const std::function<void(CDBRecord*)>& fill) {
    const FileAddress at = table->DirectNewRecord();
    MappedRecord r(table, at);
    if (r.get() == nullptr) return kNullFileAddress;
    fill(r.get());
    // The InnerID has to be set before the first insert, since it is the key of the entry made on
    // the next line. A record without one counts as not belonging to the table, and deletes pass
    // it over.
    table->GetField(0)->InitRecordValue(r.get());
    if (!Slots::Insert(table->GetField(0), r.get())) return kNullFileAddress;
    for (int i = 1; i < table->FieldCount(); ++i) {
      CDBField* f = table->GetField(i);
      if (f->DirectGetNull(r.get())) continue;
      // A refusal undoes nothing: entries already made for this record stay, so the InnerID
      // counters include it. Tests that count records therefore avoid refused adds.
      if (!Slots::Insert(f, r.get())) return kNullFileAddress;
    }
    return at;
  }
  FileAddress AddInt(CDBTable* table, int32_t v) {
    return Add(table, [&](CDBRecord* r) { table->GetField(kInt)->DirectSetInteger(r, v); });
  }
  FileAddress AddInt64(CDBTable* table, int64_t v) {
    return Add(table, [&](CDBRecord* r) { table->GetField(kInt64)->DirectSetInt64(r, v); });
  }
  FileAddress AddDouble(CDBTable* table, double v) {
    return Add(table, [&](CDBRecord* r) { table->GetField(kDouble)->DirectSetDouble(r, v); });
  }

  vorntest::StorageFixture fx;
};

// ---- int -------------------------------------------------------------------------

TEST(FieldIndex, TreeIsMadeOnceByTheDefiningField) {
  Family f;
  CDBField* parent = f.P()->GetField(Family::kInt);
  CDBField* derived = f.DD()->GetField(Family::kInt);
  // Asking a derived field to set up its index makes no tree, neither on itself nor on the parent.
  // The insert below, though it goes through DD, is what makes the tree appear on P's field.
  Slots::Init(derived);
  EXPECT_EQ(derived->IndexTree(), nullptr);  // inherited: the parent's tree serves
  EXPECT_EQ(parent->IndexTree(), nullptr);
  ASSERT_FALSE(f.AddInt(f.DD(), 3).IsNull());
  ASSERT_NE(parent->IndexTree(), nullptr);
  EXPECT_EQ(derived->IndexTree(), nullptr);
  CDBTree* tree = parent->IndexTree();
  // A second set-up keeps the existing tree object; replacing it would leave the tree pointer held
  // by others dangling.
  Slots::Init(parent);
  EXPECT_EQ(parent->IndexTree(), tree);
  // The tree's root is kept in the field's own stored structure, which is how the index is found
  // again after the file is reopened.
  EXPECT_EQ(tree->GetRootSlot(), parent->GetIndexTreeRootAddr());
  auto* bp = dynamic_cast<CBPTreeEx*>(tree);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->GetDuplicateType(), 1);
  EXPECT_EQ(bp->KeySize(), 8);
  // The file-address index is a plain tree that allows duplicates.
  f.Add(f.P(), [&](CDBRecord* r) { f.P()->GetField(Family::kAddress)->DirectSetFileAddress(r, {9, 16}); });
  auto* addr = dynamic_cast<CBPTree*>(f.P()->GetField(Family::kAddress)->IndexTree());
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(dynamic_cast<CBPTreeEx*>(addr), nullptr);
  EXPECT_EQ(addr->GetDuplicateType(), 0);
  // The key is a file address followed by a table ID, the CFileAddressExKey that
  // FileAddressIndexIsKeptButNotSearched builds by hand.
  EXPECT_EQ(addr->KeySize(), 12);
}

TEST(FieldIndex, UniqueIntRefusesAValueHeldElsewhereInTheFamily) {
  Family f;
  // Entries sort by value and then by table, so 5 in D and 5 in P are different places in the
  // tree. Uniqueness thus needs a look at the value across the whole family, which is tried here
  // from the parent, a sibling and a child of D.
  ASSERT_FALSE(f.AddInt(f.D(), 5).IsNull());
  EXPECT_TRUE(f.AddInt(f.P(), 5).IsNull());
  EXPECT_TRUE(f.AddInt(f.S(), 5).IsNull());
  EXPECT_TRUE(f.AddInt(f.DD(), 5).IsNull());
  EXPECT_FALSE(f.AddInt(f.P(), 6).IsNull());
  // Enough values to split leaves, each probed from every table.
  for (int v = 100; v < 1100; ++v) ASSERT_FALSE(f.AddInt(v % 2 ? f.D() : f.S(), v * 3).IsNull());
  // The values stored above are multiples of 3, so v * 3 is taken and v * 3 + 1 is free. For v =
  // 137, D holds 411: all four tables refuse it, while DD accepts 412.
  for (int v = 100; v < 1100; v += 37) {
    for (CDBTable* t : {f.P(), f.D(), f.S(), f.DD()}) EXPECT_TRUE(f.AddInt(t, v * 3).IsNull()) << v;
    EXPECT_FALSE(f.AddInt(f.DD(), v * 3 + 1).IsNull());
  }
}

TEST(FieldIndex, DuplicatesFollowTheFieldsSwitch) {
  Family f(false);
  const FileAddress a = f.AddInt(f.P(), 5);
  const FileAddress b = f.AddInt(f.DD(), 5);
  ASSERT_FALSE(a.IsNull());
  ASSERT_FALSE(b.IsNull());
  int32_t five = 5;
  EXPECT_EQ(Slots::Range(f.P()->GetField(Family::kInt), &five, true, &five, true, false),
            (std::vector<FileAddress>{a, b}));
  // The switch is read at insert time. Turning duplicates off leaves the two entries for 5 in
  // place but makes the next insert of 5 fail.
  for (CDBTable* t : {f.P(), f.D(), f.S(), f.DD()}) t->GetField(Family::kInt)->GetFieldStru()->isDuplicate = 0;
  EXPECT_TRUE(f.AddInt(f.S(), 5).IsNull());
}

TEST(FieldIndex, ExactSearchCoversDerivedTablesUnlessInstanceOnly) {
  Family f;
  const FileAddress inDD = f.AddInt(f.DD(), 7);
  const FileAddress inS = f.AddInt(f.S(), 8);
  int32_t seven = 7;
  int32_t eight = 8;
  CDBField* p = f.P()->GetField(Family::kInt);
  CDBField* d = f.D()->GetField(Family::kInt);
  CDBField* s = f.S()->GetField(Family::kInt);
  EXPECT_EQ(Slots::Exact(p, &seven, false), inDD);
  EXPECT_EQ(Slots::Exact(d, &seven, false), inDD);
  // With instanceOnly a record must belong to the very table whose field is asked. The 7 lies in
  // DD, so P misses it while DD, on the next line, finds it.
  EXPECT_EQ(Slots::Exact(p, &seven, true), kNullFileAddress);
  EXPECT_EQ(Slots::Exact(f.DD()->GetField(Family::kInt), &seven, true), inDD);
  EXPECT_EQ(Slots::Exact(s, &seven, false), kNullFileAddress);  // a sibling
  EXPECT_EQ(Slots::Exact(d, &eight, false), kNullFileAddress);
  EXPECT_EQ(Slots::Exact(p, &eight, false), inS);
}

// Many values in all four tables: the range search of each table, for
// closed and open bounds, gives the brute-force answer in key order (value,
// then table order, then insertion), and nothing from outside the family.
TEST(FieldIndex, RangeSearchMatchesModel) {
  Family f(false);
  std::vector<CDBTable*> tables{f.P(), f.D(), f.S(), f.DD()};
  struct Row {
    int32_t value;
    CDBTable* table;
    int seq;
    FileAddress at;
  };
  std::vector<Row> rows;
  std::mt19937 rng(3);
  for (int i = 0; i < 1200; ++i) {
    CDBTable* t = tables[rng() % tables.size()];
    // Values run from -30 to 29, so 1200 rows give about 20 per value, spread over the four
    // tables. That makes ties common enough to test the order by table and by insertion.
    const int32_t v = static_cast<int32_t>(rng() % 60) - 30;
    const FileAddress at = f.AddInt(t, v);
    ASSERT_FALSE(at.IsNull());
    rows.push_back({v, t, i, at});
  }
  // Besides plain ranges these include a single value (7 to 7), the full span (-30 to 29) and
  // three that must come out empty: the open range from 3 to 4, the reversed one from 10 to 2 and
  // the open one from 7 to 7.
  struct Bounds {
    int32_t lo;
    bool loIn;
    int32_t hi;
    bool hiIn;
  } bounds[] = {{7, true, 7, true},    {-5, true, 12, true}, {-5, false, 12, true},
                {-5, true, 12, false}, {3, false, 4, false}, {10, true, 2, true},
                {-30, true, 29, true}, {7, false, 7, false}};
  for (CDBTable* base : tables) {
    for (bool instanceOnly : {false, true}) {
      for (const Bounds& b : bounds) {
        // Sorting the tuples gives the promised key order directly: value, table order, insertion.
        // The insertion number differs in each row, so the address is only carried along and never
        // decides.
        std::vector<std::tuple<int32_t, int, int, FileAddress>> want;
        for (const Row& r : rows) {
          const bool member = instanceOnly ? r.table == base : r.table->IsEqualOrInheritedFromTable(base);
          const bool aboveLow = b.loIn ? r.value >= b.lo : r.value > b.lo;
          const bool belowHigh = b.hiIn ? r.value <= b.hi : r.value < b.hi;
          if (member && aboveLow && belowHigh) want.emplace_back(r.value, f.Order(r.table), r.seq, r.at);
        }
        std::sort(want.begin(), want.end());
        std::vector<FileAddress> expected;
        for (auto& w : want) expected.push_back(std::get<3>(w));
        EXPECT_EQ(Slots::Range(base->GetField(Family::kInt), &b.lo, b.loIn, &b.hi, b.hiIn, instanceOnly),
                  expected)
            << base->ID() << " " << b.lo << (b.loIn ? "[" : "(") << b.hi << (b.hiIn ? "]" : ")") << " "
            << instanceOnly;
      }
    }
  }
}

TEST(FieldIndex, DeleteAndUpdateKeepTheIndex) {
  Family f;
  const FileAddress a = f.AddInt(f.D(), 1);
  const FileAddress b = f.AddInt(f.D(), 2);
  CDBField* field = f.D()->GetField(Family::kInt);
  int32_t one = 1;
  int32_t two = 2;
  {
    MappedRecord r(f.D(), a);
    // Delete takes its key from the record's cells, so the record must still be mapped and hold
    // the indexed value when it is called.
    EXPECT_TRUE(Slots::Delete(field, r.get()));
  }
  EXPECT_EQ(Slots::Exact(field, &one, false), kNullFileAddress);
  EXPECT_EQ(Slots::Exact(field, &two, false), b);
  EXPECT_FALSE(f.AddInt(f.P(), 1).IsNull());  // the value is free again
  // A record rewritten to a new place: the entry follows it.
  {
    MappedRecord r(f.D(), b);
    // Update looks for the entry by value and old address. An old address that matches nothing
    // must not redirect the entry of another record that has the same value.
    Slots::Update(field, r.get(), FileAddress{b.page, b.offset + 4000});  // no such entry
    EXPECT_EQ(Slots::Exact(field, &two, false), b);
  }
  const FileAddress c = f.D()->DirectNewRecord();
  {
    MappedRecord moved(f.D(), c);
    // The copy needs both the value and an InnerID before Update: the value leads to the entry,
    // and a record without an InnerID would be skipped as an alone one.
    field->DirectSetInteger(moved.get(), 2);
    f.D()->GetField(0)->InitRecordValue(moved.get());
    Slots::Update(field, moved.get(), b);
  }
  EXPECT_EQ(Slots::Exact(field, &two, false), c);
  // Null cells and alone records are left alone.
  const FileAddress alone = f.D()->DirectNewRecord();
  {
    // This record holds 2, the value of c's entry, but has no InnerID. Delete reports success
    // because there is nothing to remove, and c must still be found afterwards.
    MappedRecord r(f.D(), alone);
    field->DirectSetInteger(r.get(), 2);
    EXPECT_TRUE(Slots::Delete(field, r.get()));
  }
  EXPECT_EQ(Slots::Exact(field, &two, false), c);
  // A field without an index has nothing to delete and reports success. The temporary MappedRecord
  // lives until the end of the full expression, so the record stays mapped during the call.
  EXPECT_TRUE(Slots::Delete(f.D()->GetField(Family::kPlain), MappedRecord(f.D(), c).get()));
}

TEST(FieldIndex, FieldWithoutIndexHasNoTree) {
  Family f;
  CDBField* plain = f.P()->GetField(Family::kPlain);
  const FileAddress a = f.Add(f.P(), [&](CDBRecord* r) { plain->DirectSetInteger(r, 4); });
  ASSERT_FALSE(a.IsNull());
  // The insert was accepted but made no tree. Searches then find nothing, and clearing must not
  // create a tree either.
  EXPECT_EQ(plain->IndexTree(), nullptr);
  int32_t four = 4;
  EXPECT_EQ(Slots::Exact(plain, &four, false), kNullFileAddress);
  EXPECT_TRUE(Slots::Range(plain, &four, true, &four, true, false).empty());
  Slots::Clear(plain);
  EXPECT_EQ(plain->IndexTree(), nullptr);
}

TEST(FieldIndex, ClearEmptiesTheFamilyTree) {
  Family f;
  for (int v = 0; v < 400; ++v) ASSERT_FALSE(f.AddInt(v % 2 ? f.P() : f.DD(), v).IsNull());
  CDBField* field = f.D()->GetField(Family::kInt);
  // The clear goes through D's field but empties the tree that P's field holds, including the
  // entries of P and DD. That is why 3, which P held as an odd value, can be added to S
  // afterwards.
  Slots::Clear(field);
  int32_t lo = 0;
  int32_t hi = 1000;
  EXPECT_TRUE(Slots::Range(f.P()->GetField(Family::kInt), &lo, true, &hi, true, false).empty());
  EXPECT_FALSE(f.AddInt(f.S(), 3).IsNull());
}

TEST(FieldIndex, IndexSurvivesReopen) {
  Family f;
  const FileAddress a = f.AddInt(f.DD(), 42);
  const FileAddress b = f.AddDouble(f.S(), 2.5);
  f.fx.Reopen();
  int32_t v = 42;
  double d = 2.5;
  // The tables are fetched through f again after the reopening instead of using pointers from
  // before it. The trees are then read from storage, and the refusal of 42 below shows that
  // uniqueness also works on what was read back.
  EXPECT_EQ(Slots::Exact(f.P()->GetField(Family::kInt), &v, false), a);
  EXPECT_EQ(Slots::Exact(f.P()->GetField(Family::kDouble), &d, false), b);
  EXPECT_TRUE(f.AddInt(f.P(), 42).IsNull());
}

// A foreign key's value finds the main record; the referring records are
// found from the main record's key.
TEST(FieldIndex, SearchWithAnotherFieldsValue) {
  Family f(false);
  const FileAddress main = f.AddInt(f.D(), 70);
  // The plain field has no index. It only supplies the value 70; the search runs in the index of
  // the int field.
  const FileAddress r1 = f.Add(f.S(), [&](CDBRecord* r) {
    f.S()->GetField(Family::kPlain)->DirectSetInteger(r, 70);
  });
  const FileAddress nullRef = f.Add(f.S(), [](CDBRecord*) {});
  CDBField* key = f.D()->GetField(Family::kInt);
  CDBField* ref = f.S()->GetField(Family::kPlain);
  {
    MappedRecord r(f.S(), r1);
    EXPECT_EQ(Slots::Find(key, ref, r.get(), false), main);
    EXPECT_EQ(Slots::ByValue(key, ref, r.get(), false), (std::vector<FileAddress>{main}));
    // The value 70 is in P's tree but belongs to a record of D, so a search limited to P's own
    // records misses it.
    EXPECT_EQ(Slots::Find(f.P()->GetField(Family::kInt), ref, r.get(), true), kNullFileAddress);
  }
  {
    // A null cell gives no key. It must find nothing rather than match records that hold some
    // default value.
    MappedRecord r(f.S(), nullRef);
    EXPECT_EQ(Slots::Find(key, ref, r.get(), false), kNullFileAddress);
    EXPECT_TRUE(Slots::ByValue(key, ref, r.get(), false).empty());
  }
  // The other way round: the records whose int equals the main record's
  // value, here two of them.
  const FileAddress twin = f.AddInt(f.DD(), 70);
  MappedRecord m(f.D(), main);
  // The main record holds 70 itself and so is part of the answer. It comes first because D
  // precedes DD in the table order.
  EXPECT_EQ(Slots::ByValue(f.P()->GetField(Family::kInt), key, m.get(), false),
            (std::vector<FileAddress>{main, twin}));
}

// Field objects built anew find their stored index; when several readers
// ask at once, the defining field makes one tree for them all.
TEST(FieldIndex, ConcurrentFirstSearchesShareOneTree) {
  Family f;
  std::vector<FileAddress> at;
  for (int v = 0; v < 300; ++v) at.push_back(f.AddInt(v % 2 ? f.D() : f.DD(), v));
  // Rebuilds the field objects so that no tree is loaded yet. Without this the adds above would
  // already have made the tree and the readers would have nothing to race for.
  f.fx.ReloadTables();
  ASSERT_EQ(f.P()->GetField(Family::kInt)->IndexTree(), nullptr);
  std::vector<CDBTable*> tables{f.P(), f.D(), f.DD(), f.S()};
  // One counter per thread. Each thread writes only its own element, so no lock is needed, and the
  // test reads them after joining.
  std::vector<int> misses(8, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      // The remainder leaves P, D and DD as starting points, so the readers ask for the one tree
      // from its defining table and from two levels below it.
      CDBTable* table = tables[static_cast<size_t>(t) % 3];
      CDBField* field = table->GetField(Family::kInt);
      // The family's root and defining field are cached on first use too.
      if (table->RootTable() != f.P() || field->OrginalField() != f.P()->GetField(Family::kInt)) {
        ++misses[static_cast<size_t>(t)];
      }
      for (int v = t; v < 300; v += 8) {
        // Odd values were added to D, the parent of DD, and a search from DD does not see them.
        if (tables[static_cast<size_t>(t) % 3] == f.DD() && v % 2) continue;
        if (Slots::Exact(field, &v, false) != at[static_cast<size_t>(v)]) ++misses[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(misses, std::vector<int>(8, 0));
  CDBTree* tree = f.P()->GetField(Family::kInt)->IndexTree();
  EXPECT_NE(tree, nullptr);
  // Although D and DD were searched by several threads, the tree sits on P's field alone.
  for (CDBTable* t : {f.D(), f.DD(), f.S()}) EXPECT_EQ(t->GetField(Family::kInt)->IndexTree(), nullptr);
}

// ---- int64 -----------------------------------------------------------------------

TEST(FieldIndex, ExtendedInt64OrdersEqualValuesByAddressAndFollowsMoves) {
  Family f(true, true);
  std::vector<FileAddress> added;
  for (int i = 0; i < 6; ++i) added.push_back(f.AddInt64(f.D(), 9));
  for (const FileAddress& a : added) ASSERT_FALSE(a.IsNull());
  CDBField* field = f.D()->GetField(Family::kInt64);
  auto* tree = dynamic_cast<CBPTree*>(f.P()->GetField(Family::kInt64)->IndexTree());
  ASSERT_NE(tree, nullptr);
  EXPECT_NE(dynamic_cast<CBPTreePropWithTableID_Int64AndRecAddr*>(tree->GetProp()), nullptr);
  int64_t nine = 9;
  std::vector<FileAddress> byTie = added;
  // All six values are 9, so the address word decides the order. It need not agree with the order
  // of insertion, hence the separate sort.
  std::sort(byTie.begin(), byTie.end(), [](const FileAddress& x, const FileAddress& y) {
    return RecordAddressTie(x) < RecordAddressTie(y);
  });
  EXPECT_EQ(Slots::Range(field, &nine, true, &nine, true, true), byTie);
  // Moving a record changes its address word: the old key goes, a new one comes.
  const FileAddress to = f.D()->DirectNewRecord();
  {
    MappedRecord moved(f.D(), to);
    field->DirectSetInt64(moved.get(), 9);
    f.D()->GetField(0)->InitRecordValue(moved.get());
    // The old address is part of the old key, so Update needs it to find the entry to remove. The
    // new key may belong elsewhere in the tree, which makes this a removal plus an insert; the
    // count stays at 6.
    Slots::Update(field, moved.get(), added[0]);
  }
  std::vector<FileAddress> now(added.begin() + 1, added.end());
  now.push_back(to);
  std::sort(now.begin(), now.end(), [](const FileAddress& x, const FileAddress& y) {
    return RecordAddressTie(x) < RecordAddressTie(y);
  });
  EXPECT_EQ(Slots::Range(field, &nine, true, &nine, true, true), now);
  EXPECT_EQ(tree->Count(), 6);
}

TEST(FieldIndex, Int64RangeAndExactSearch) {
  Family f;
  // 2^40 does not fit in 32 bits, and big and -big both have zeros in their low 32 bits. A
  // comparison that cut the keys short would take them for equal.
  const int64_t big = int64_t{1} << 40;
  const FileAddress a = f.AddInt64(f.P(), -big);
  const FileAddress b = f.AddInt64(f.DD(), big);
  const FileAddress c = f.AddInt64(f.S(), big + 1);
  CDBField* p = f.P()->GetField(Family::kInt64);
  int64_t lo = -big;
  int64_t hi = big + 1;
  EXPECT_EQ(Slots::Range(p, &lo, true, &hi, true, false), (std::vector<FileAddress>{a, b, c}));
  // Opening both ends drops -big and big + 1 and leaves big alone.
  EXPECT_EQ(Slots::Range(p, &lo, false, &hi, false, false), (std::vector<FileAddress>{b}));
  EXPECT_EQ(Slots::Range(f.D()->GetField(Family::kInt64), &lo, true, &hi, true, false),
            (std::vector<FileAddress>{b}));
  int64_t key = big;
  EXPECT_EQ(Slots::Exact(p, &key, false), b);
  EXPECT_EQ(Slots::Exact(p, &key, true), kNullFileAddress);
}

// ---- double ----------------------------------------------------------------------

TEST(FieldIndex, DoubleKeysMatchWithinTolerance) {
  Family f;
  const FileAddress one = f.AddDouble(f.D(), 1.0);
  const FileAddress two = f.AddDouble(f.P(), 2.0);
  CDBField* p = f.P()->GetField(Family::kDouble);
  // Keys that differ by 1e-13 count as equal, while the difference of 1e-11 tried below is too
  // much.
  for (double probe : {1.0, 1.0 + 1e-13, 1.0 - 1e-13}) EXPECT_EQ(Slots::Exact(p, &probe, false), one);
  double off = 1.0 + 1e-11;
  EXPECT_EQ(Slots::Exact(p, &off, false), kNullFileAddress);
  double lo = 1.0 + 1e-13;
  double hi = 2.0 - 1e-13;
  // The bounds lie just inside 1.0 and 2.0, yet within the tolerance they equal them. Closed
  // bounds therefore include both records, and the open ones on the next line exclude both.
  EXPECT_EQ(Slots::Range(p, &lo, true, &hi, true, false), (std::vector<FileAddress>{one, two}));
  EXPECT_TRUE(Slots::Range(p, &lo, false, &hi, false, false).empty());
  const double nan = std::nan("");
  EXPECT_EQ(Slots::Exact(p, &nan, false), kNullFileAddress);
  // NaN has no place in the key order, so a range with such a bound is empty instead of reaching
  // from the start of the tree.
  EXPECT_TRUE(Slots::Range(p, &nan, true, &hi, true, false).empty());
}

TEST(FieldIndex, DoubleNaNCellsStayOutOfTheIndex) {
  Family f;
  CDBField* field = f.P()->GetField(Family::kDouble);
  const FileAddress a = f.AddDouble(f.P(), 2.5);
  auto* tree = dynamic_cast<CBPTree*>(field->IndexTree());
  ASSERT_NE(tree, nullptr);
  double v = 2.5;
  // A moved record with a NaN leaves the index as it is; one with 2.5 takes
  // the entry over.
  const FileAddress b = f.P()->DirectNewRecord();
  {
    MappedRecord r(f.P(), b);
    // The double cell is left unset and reads as NaN. Only the InnerID is filled in, so it is the
    // NaN, not a missing InnerID, that makes Update and Delete pass the record over.
    f.P()->GetField(0)->InitRecordValue(r.get());
    Slots::Update(field, r.get(), a);  // still NaN
    EXPECT_EQ(Slots::Exact(field, &v, false), a);
    EXPECT_TRUE(Slots::Delete(field, r.get()));
    EXPECT_EQ(tree->Count(), 1);
    field->DirectSetDouble(r.get(), 2.5);
    Slots::Update(field, r.get(), a);
  }
  EXPECT_EQ(Slots::Exact(field, &v, false), b);
  EXPECT_EQ(tree->Count(), 1);
}

// ---- file address ------------------------------------------------------------------

TEST(FieldIndex, FileAddressIndexIsKeptButNotSearched) {
  Family f;
  CDBField* field = f.P()->GetField(Family::kAddress);
  auto add = [&](CDBTable* t, FileAddress v) {
    return f.Add(t, [&](CDBRecord* r) { t->GetField(Family::kAddress)->DirectSetFileAddress(r, v); });
  };
  const FileAddress a = add(f.P(), {5, 16});
  const FileAddress b = add(f.DD(), {5, 16});
  ASSERT_FALSE(a.IsNull());
  ASSERT_FALSE(b.IsNull());  // duplicates allowed
  auto* tree = dynamic_cast<CBPTree*>(field->IndexTree());
  ASSERT_NE(tree, nullptr);
  // The bounds hold the same address but different table IDs: P's own and the one that closes P's
  // family. Together they span the entries for that address in P and its derived tables.
  CFileAddressExKey lo{{5, 16}, f.P()->ID()};
  CFileAddressExKey hi{{5, 16}, f.fx.SortTree().tableIDBoundary(f.P()->ID())};
  CFileAddressList found;
  tree->Search(&lo, true, &hi, true, &found);
  EXPECT_EQ(Items(found), (std::vector<FileAddress>{a, b}));
  FileAddress probe{5, 16};
  // The entry exists, as the direct tree search has just shown, but the field's own search does
  // not use a file-address index and finds nothing.
  EXPECT_EQ(Slots::Exact(field, &probe, false), kNullFileAddress);
  {
    MappedRecord r(f.DD(), b);
    EXPECT_TRUE(Slots::Delete(f.DD()->GetField(Family::kAddress), r.get()));
  }
  EXPECT_EQ(tree->Count(), 1);
  Slots::Clear(field);
  // Clear empties the tree but keeps the object, so the pointer taken earlier is still good here.
  EXPECT_EQ(tree->Count(), 0);
}

// ---- InnerID -----------------------------------------------------------------------

struct Counts {
  // Records of the table together with those of its derived tables; instance counts the table's
  // own records only.
  int record;
  int instance;
  bool operator==(const Counts& o) const { return record == o.record && instance == o.instance; }
};
Counts CountsOf(CDBTable* t) { return {t->RecordCount(), t->InstanceRecordCount()}; }
// Lets the test library print both counters when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.record << ", " << c.instance << "}";
}

TEST(FieldIndex, InnerIDIndexKeepsTheRecordCounters) {
  Family f;
  const FileAddress inDD = f.Add(f.DD(), [](CDBRecord*) {});
  const FileAddress inS = f.Add(f.S(), [](CDBRecord*) {});
  const FileAddress inP = f.Add(f.P(), [](CDBRecord*) {});
  EXPECT_EQ(CountsOf(f.P()), (Counts{3, 1}));
  EXPECT_EQ(CountsOf(f.D()), (Counts{1, 0}));
  EXPECT_EQ(CountsOf(f.S()), (Counts{1, 1}));
  EXPECT_EQ(CountsOf(f.DD()), (Counts{1, 1}));
  CDBField* id = f.DD()->GetField(0);
  {
    MappedRecord r(f.DD(), inDD);
    // A repeated insert is refused, and the counters change only when an entry is really added or
    // removed. Otherwise P would show 4 records.
    EXPECT_FALSE(Slots::Insert(id, r.get()));  // already there: no count changes
    EXPECT_EQ(CountsOf(f.P()), (Counts{3, 1}));
    EXPECT_TRUE(Slots::Delete(id, r.get()));
    EXPECT_FALSE(Slots::Delete(id, r.get()));
  }
  // Deleting one DD record lowers the record counts of DD, D and P, but an instance count only in
  // DD. P therefore goes from {3, 1} to {2, 1}.
  EXPECT_EQ(CountsOf(f.P()), (Counts{2, 1}));
  EXPECT_EQ(CountsOf(f.D()), (Counts{0, 0}));
  EXPECT_EQ(CountsOf(f.DD()), (Counts{0, 0}));
  const FileAddress alone = f.P()->DirectNewRecord();
  {
    MappedRecord r(f.P(), alone);
    EXPECT_TRUE(Slots::Delete(f.P()->GetField(0), r.get()));
  }
  EXPECT_EQ(CountsOf(f.P()), (Counts{2, 1}));
  // Clearing from a derived table's field empties the family's tree and
  // every counter.
  Slots::Clear(f.S()->GetField(0));
  for (CDBTable* t : {f.P(), f.D(), f.S(), f.DD()}) EXPECT_EQ(CountsOf(t), (Counts{0, 0})) << t->ID();
  CFileAddressList list;
  auto* pid = static_cast<CDBIDField*>(f.P()->GetField(0));
  pid->GetAllRecords(&list, false);
  EXPECT_TRUE(list.IsEmpty());
  (void)inS;
  (void)inP;
}

TEST(FieldIndex, InnerIDSearchTriesDerivedTablesInOrder) {
  Family f;
  const FileAddress p0 = f.Add(f.P(), [](CDBRecord*) {});   // InnerID 0
  const FileAddress dd1 = f.Add(f.DD(), [](CDBRecord*) {}); // 1
  const FileAddress s2 = f.Add(f.S(), [](CDBRecord*) {});   // 2
  CDBField* p = f.P()->GetField(0);
  CDBField* d = f.D()->GetField(0);
  const int64_t ids[] = {0, 1, 2, 3};
  // InnerIDs are numbered across the whole family, so each value belongs to one record in one
  // table. P's own search finds just 0; reaching 1 in DD or 2 in S takes the search through the
  // derived tables.
  EXPECT_EQ(Slots::Exact(p, &ids[0], true), p0);
  EXPECT_EQ(Slots::Exact(p, &ids[1], true), kNullFileAddress);
  EXPECT_EQ(Slots::Exact(p, &ids[1], false), dd1);
  EXPECT_EQ(Slots::Exact(p, &ids[2], false), s2);
  EXPECT_EQ(Slots::Exact(d, &ids[1], false), dd1);
  EXPECT_EQ(Slots::Exact(d, &ids[2], false), kNullFileAddress);
  EXPECT_EQ(Slots::Exact(d, &ids[0], false), kNullFileAddress);
  // No record has InnerID 3 yet; the one added next receives it.
  EXPECT_EQ(Slots::Exact(p, &ids[3], false), kNullFileAddress);
  // With another field's value as the InnerID.
  const FileAddress refers = f.Add(f.S(), [&](CDBRecord* r) {
    f.S()->GetField(Family::kInt64)->DirectSetInt64(r, 1);
  });
  MappedRecord r(f.S(), refers);
  EXPECT_EQ(Slots::Find(p, f.S()->GetField(Family::kInt64), r.get(), false), dd1);
  EXPECT_EQ(Slots::ByValue(p, f.S()->GetField(Family::kInt64), r.get(), false),
            (std::vector<FileAddress>{dd1}));
}

TEST(FieldIndex, InnerIDRangeSearchThrows) {
  Family f;
  const int64_t lo = 0;
  const int64_t hi = 10;
  // The macro checks only the type of what is thrown, so the text needs the try block below, which
  // also asks from a derived table.
  EXPECT_THROW(Slots::Range(f.P()->GetField(0), &lo, true, &hi, true, false), const char*);
  try {
    Slots::Range(f.D()->GetField(0), &lo, true, &hi, true, false);
  } catch (const char* text) {
    EXPECT_STREQ(text, "InnerID doesn't support search by range");
  }
}

// Records of P and D whose InnerIDs interleave: index order lists the
// tables one after the other, the sorted walk merges them by InnerID.
TEST(FieldIndex, AllRecordsInIndexOrderAndSorted) {
  Family f;
  std::vector<FileAddress> byID;
  std::vector<FileAddress> ofP, ofD, ofDD, ofS;
  for (int i = 0; i < 700; ++i) {
    // The first InnerIDs go to P, D, DD, S, D, DD, P, D, DD. For D's family, index order is then
    // 1, 4, 7 and so on from D, followed by 2, 5, 8 from DD; sorted, it is 1, 2, 4, 5, 7, 8.
    CDBTable* t = i % 7 == 3 ? f.S() : (i % 3 == 0 ? f.P() : (i % 3 == 1 ? f.D() : f.DD()));
    const FileAddress at = f.Add(t, [](CDBRecord*) {});
    ASSERT_FALSE(at.IsNull());
    (t == f.P() ? ofP : t == f.D() ? ofD : t == f.DD() ? ofDD : ofS).push_back(at);
    if (t != f.S()) byID.push_back(at);
  }
  // D's family: D then DD in index order; merged by InnerID when sorted.
  CFileAddressList indexOrder;
  f.D()->GetAllRecords(&indexOrder, false);
  std::vector<FileAddress> expect = ofD;
  expect.insert(expect.end(), ofDD.begin(), ofDD.end());
  EXPECT_EQ(Items(indexOrder), expect);
  CFileAddressList sorted;
  f.D()->GetAllRecords(&sorted, true);
  std::vector<FileAddress> dFamily;
  for (const FileAddress& a : byID) {
    // byID leaves out S but still contains P, whose records are not part of D's family.
    if (std::find(ofP.begin(), ofP.end(), a) == ofP.end()) dFamily.push_back(a);
  }
  EXPECT_EQ(Items(sorted), dFamily);
  // The whole family, sorted, is every record by ascending InnerID.
  CFileAddressList all;
  f.P()->GetAllRecords(&all, true);
  ASSERT_EQ(all.GetCount(), 700);
  int64_t last = -1;
  for (int i = 0; i < all.GetCount(); ++i) {
    MappedRecord r(f.P(), all[i]);
    ASSERT_NE(r.get(), nullptr);
    const int64_t id = f.P()->GetField(0)->DirectGetInt64(r.get());
    // None of the 700 adds was refused, so the InnerIDs run from 0 to 699 without a gap. A missing
    // or repeated record would break the chain.
    EXPECT_EQ(id, last + 1);
    last = id;
  }
  CFileAddressList own;
  f.D()->GetAllInstanceRecords(&own);
  EXPECT_EQ(Items(own), ofD);
  CFileAddressList appended;
  // An entry placed in the list beforehand must survive in front: the call appends and does not
  // clear the list, and sorting must not touch what was there before.
  appended.Add({1, 16});
  f.S()->GetAllRecords(&appended, true);  // one table: a single run
  EXPECT_EQ(appended.GetCount(), 1 + static_cast<int>(ofS.size()));
  EXPECT_EQ(appended[0], (FileAddress{1, 16}));
}

// ---- auto-increment ----------------------------------------------------------------

TEST(FieldIndex, AutoIncrementRecountsFromTheIndex) {
  Family f;
  CDBField* serial = f.D()->GetField(Family::kInt64);
  ASSERT_FALSE(f.AddInt64(f.DD(), 100).IsNull());
  ASSERT_FALSE(f.AddInt64(f.S(), 40).IsNull());
  ASSERT_FALSE(f.AddInt64(f.P(), -7).IsNull());
  // Switching on takes the largest value in the whole family, not just in D's part of it: of 100
  // in DD, 40 in S and -7 in P it is 100. The next record, here in P, gets 101 without its cell
  // being filled by the test.
  serial->SetAutoIncrement(true);
  EXPECT_EQ(serial->MaxID(), 100);
  const FileAddress next = f.Add(f.P(), [](CDBRecord*) {});
  MappedRecord r(f.P(), next);
  EXPECT_EQ(f.P()->GetField(Family::kInt64)->DirectGetInt64(r.get()), 101);
}

TEST(FieldIndex, AutoIncrementOnAnEmptyIndexStartsAtZero) {
  Family f;
  CDBField* serial = f.P()->GetField(Family::kInt64);
  // Plants a leftover maximum. The -1 below shows that switching on counts afresh and overwrites
  // the 55, so the first value handed out is 0.
  StoreStored64(serial->GetFieldStru(), kFieldMaxIDOffset, 55);
  serial->SetAutoIncrement(true);
  EXPECT_EQ(serial->MaxID(), -1);
  const FileAddress first = f.Add(f.DD(), [](CDBRecord*) {});
  MappedRecord r(f.DD(), first);
  EXPECT_EQ(f.DD()->GetField(Family::kInt64)->DirectGetInt64(r.get()), 0);
}

TEST(FieldIndex, AutoIncrementWithoutIndexScansTheFamily) {
  Family f;
  // The index is switched off in each table before any record is added, so no tree exists and the
  // maximum has to come from reading the records. The null cell added below must not disturb it.
  for (CDBTable* t : {f.P(), f.D(), f.S(), f.DD()}) t->GetField(Family::kInt64)->GetFieldStru()->isIndex = 0;
  for (auto [t, v] : {std::pair{f.P(), int64_t{3}}, std::pair{f.DD(), int64_t{250}},
                      std::pair{f.S(), int64_t{17}}}) {
    ASSERT_FALSE(f.AddInt64(t, v).IsNull());
  }
  ASSERT_FALSE(f.Add(f.D(), [](CDBRecord*) {}).IsNull());  // a null cell
  EXPECT_EQ(f.P()->GetField(Family::kInt64)->IndexTree(), nullptr);
  CDBField* serial = f.S()->GetField(Family::kInt64);
  serial->SetAutoIncrement(true);
  EXPECT_EQ(serial->MaxID(), 250);
  serial->SetAutoIncrement(false);
  // While the switch is off the field reports -1, but the 250 stays in the stored structure of P's
  // field, although the switching was done through S.
  EXPECT_EQ(serial->MaxID(), -1);
  EXPECT_EQ(LoadStored64(f.P()->GetField(Family::kInt64)->GetFieldStru(), kFieldMaxIDOffset), 250);
}

// ---- through a database ---------------------------------------------------------

// The public record road of a database fills and empties the indexes and
// keeps the counters, with and without the record cache, and the indexes
// read back after the file is opened again.
class DatabaseIndex : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter says whether the database uses its record cache.
  DatabaseIndex() : db_(vorntest::DbOptions().RecordCache(GetParam())) {}
  void SetUp() override {
    base_ = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base_, nullptr);
    key_ = base_->AddField(u"Key", FIELDTYPE_INT);
    // Changes to the stored field structure are enclosed in an atom and marked with
    // SetDataChanged. They come before the child tables are made, so that Child and Sib start with
    // the unique index.
    db_->BeginAtom();
    base_->GetField(key_)->GetFieldStru()->isIndex = 1;
    base_->GetField(key_)->GetFieldStru()->isDuplicate = 0;
    base_->GetField(key_)->SetDataChanged();
    db_->EndAtom();
    ASSERT_GE(db_->AddTable(u"Child", TABLETYPE_NORMAL, base_), 0);
    ASSERT_GE(db_->AddTable(u"Sib", TABLETYPE_NORMAL, base_), 0);
    Tables();
  }
  // Looks the tables up by name. It must run again after each reopening, because the old table
  // pointers do not outlast it.
  void Tables() {
    base_ = db_->GetTable(u"Base");
    child_ = db_->GetTable(u"Child");
    sib_ = db_->GetTable(u"Sib");
  }
  FileAddress Add(CDBTable* t, int32_t key) {
    const FileAddress at = t->NewRecord();
    {
      // The block ends before AddRecord so that the guard has released this mapping by the time
      // the record is entered into the indexes.
      CDBRecord* r = t->CreateRecordMap(at);
      EXPECT_NE(r, nullptr);
      if (r == nullptr) return kNullFileAddress;
      RecordFreeGuard release(r);
      db_->BeginAtom();
      t->GetField(key_)->DirectSetInteger(r, key);
      db_->EndAtom();
    }
    // AddRecord does the index work and fails when the unique key is already held, which callers
    // see as a null address.
    return t->AddRecord(at, true) ? at : kNullFileAddress;
  }
  FileAddress Exact(CDBTable* t, int32_t key, bool instanceOnly) {
    return Slots::Exact(t->GetField(key_), &key, instanceOnly);
  }
  std::vector<int64_t> IDs(CDBTable* t, bool sorted) {
    CFileAddressList list;
    t->GetAllRecords(&list, sorted);
    std::vector<int64_t> ids;
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* r = t->CreateRecordMap(list[i]);
      // A record that cannot be mapped is skipped, so it shows up as a result that is too short.
      if (r == nullptr) continue;
      RecordFreeGuard release(r);
      ids.push_back(t->GetField(0)->DirectGetInt64(r));
    }
    return ids;
  }

  vorntest::DbFixture db_;
  CDBTable* base_ = nullptr;
  CDBTable* child_ = nullptr;
  CDBTable* sib_ = nullptr;
  int key_ = -1;
};

TEST_P(DatabaseIndex, RecordRoadKeepsIndexesAndCounters) {
  std::vector<FileAddress> inChild;
  for (int i = 0; i < 30; ++i) {
    // Each table gets ten of the keys 100 to 129. Child receives 101, 104 and so on, which makes
    // inChild[0] the record of 101 and inChild[1] that of 104.
    CDBTable* t = i % 3 == 0 ? base_ : (i % 3 == 1 ? child_ : sib_);
    const FileAddress at = Add(t, 100 + i);
    ASSERT_FALSE(at.IsNull()) << i;
    if (t == child_) inChild.push_back(at);
  }
  EXPECT_EQ(base_->RecordCount(), 30);
  EXPECT_EQ(base_->InstanceRecordCount(), 10);
  EXPECT_EQ(child_->RecordCount(), 10);
  EXPECT_TRUE(Add(sib_, 101).IsNull()) << "101 is held by Child";
  EXPECT_EQ(Exact(base_, 101, false), inChild[0]);
  EXPECT_EQ(Exact(base_, 101, true), kNullFileAddress);
  EXPECT_EQ(Exact(sib_, 101, false), kNullFileAddress);
  std::vector<int64_t> ascending(30);
  for (int i = 0; i < 30; ++i) ascending[static_cast<size_t>(i)] = i;
  // The three tables' records come back merged by InnerID. The refused add of 101 has left no
  // entry here, unlike a refused Family::Add.
  EXPECT_EQ(IDs(base_, true), ascending);
  ASSERT_TRUE(child_->DeleteRecord(inChild[0]));
  EXPECT_EQ(child_->RecordCount(), 9);
  EXPECT_EQ(base_->RecordCount(), 29);
  EXPECT_EQ(Exact(base_, 101, false), kNullFileAddress);
  EXPECT_FALSE(Add(sib_, 101).IsNull()) << "the value is free again";

  db_.Reopen();
  Tables();
  EXPECT_EQ(base_->RecordCount(), 30);
  EXPECT_EQ(child_->RecordCount(), 9);
  EXPECT_EQ(Exact(base_, 104, false), inChild[1]);
  EXPECT_TRUE(Add(base_, 104).IsNull());
  std::vector<int64_t> ids = IDs(base_, true);
  EXPECT_EQ(ids.size(), 30u);
  // Only the order is checked now, not an unbroken run: InnerID 1 went with the deleted record,
  // and the record that took over key 101 has a later one.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(IDs(child_, false).size(), 9u);
}

// Runs the test once without and once with the record cache; the results must be the same.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutRecordCache, DatabaseIndex, ::testing::Bool());

}  // namespace
