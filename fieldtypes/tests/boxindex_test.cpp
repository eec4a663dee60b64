// Box fields and their spatial indexes, paged (options byte 0) and in memory
// (1): a model of random adds, deletes, box changes, undo and redo over a
// table and two derived tables whose box, segment and callback searches and
// total box must equal a scan of the records, also after reopening; the box
// cell's null rule, text and equality; clearing; the stored way chain;
// combined indexes; searches from eight threads beside an editing thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "fieldtypes/boxfield.h"
#include "fieldtypes/datasignature.h"
#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/combindex.h"
#include "table/indexkeys.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/forwarding_fs.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// Serves as the bounds of searches over all space, as the limits of a walk over all keys and,
// turned inside out, as the total box of no records.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the low corner and then the high one and does not sort them, so the tests can build
// reversed and empty boxes with it.
CBox3<double> Box(double x0, double y0, double z0, double x1, double y1, double z1) {
  return CBox3<double>{{x0, y0, z0}, {x1, y1, z1}};
}

// Allows a reversal of up to 1e-4 on an axis: min 2.00005 with max 2 passes, min 2.0002 does not.
// A NaN makes a comparison false, so such a box counts as empty. The scan uses this to decide
// which records an index should hold.
bool NonEmpty(const CBox3<double>& b) {
  return b.min.x <= b.max.x + 1e-4 && b.min.y <= b.max.y + 1e-4 && b.min.z <= b.max.z + 1e-4;
}

// Grows the query by t on every side, with touching counted as a hit. A box ending at x = 10 and a
// query starting at 10.5 meet for t = 0.5 but not for t = 0.
bool Overlaps(const CBox3<double>& b, const CBox3<double>& q, double t) {
  return b.max.x >= q.min.x - t && b.min.x <= q.max.x + t && b.max.y >= q.min.y - t &&
         b.min.y <= q.max.y + t && b.max.z >= q.min.z - t && b.min.z <= q.max.z + t;
}

// Slab clipping of the segment against the grown box: independent of the
// separating-axis test the indexes use.
bool SegmentMeets(const CBox3<double>& b, const CVec3<double>& p0, const CVec3<double>& p1,
                  double t) {
  const double lo[3] = {b.min.x - t, b.min.y - t, b.min.z - t};
  const double hi[3] = {b.max.x + t, b.max.y + t, b.max.z + t};
  const double a[3] = {p0.x, p0.y, p0.z};
  const double d[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
  // A point of the segment is p0 + s * d with s from 0 to 1. Every axis narrows the range [enter,
  // leave]: a slab from 2 to 3 against a segment running from 0 to 10 leaves s between 0.2 and
  // 0.3.
  double enter = 0, leave = 1;
  for (int i = 0; i < 3; ++i) {
    // The segment does not move along this axis, so dividing by d would be useless. Its start must
    // already lie within the slab, and the range stays as it is.
    if (std::fabs(d[i]) < 1e-300) {
      if (a[i] < lo[i] || a[i] > hi[i]) return false;
      continue;
    }
    double s0 = (lo[i] - a[i]) / d[i], s1 = (hi[i] - a[i]) / d[i];
    // A segment running towards lower values meets the upper face first, so the two parameters are
    // put in order.
    if (s0 > s1) std::swap(s0, s1);
    enter = std::max(enter, s0);
    leave = std::min(leave, s1);
    // An equal enter and leave is a single common point and still counts as a meeting.
    if (enter > leave) return false;
  }
  return true;
}

// A multiset, so that a search which hands out a record twice differs from the scan, while the
// order of the results does not matter.
std::multiset<FileAddress> AsSet(const CFileAddressList& list) {
  return std::multiset<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
}

// Writes the options byte of page 0 (DatabaseStru at 32, options at 108).
void SetOptionsByte(CDatabase* db, uint8_t value) {
  // The byte is written straight into the page, and the callers reopen the database afterwards
  // before they rely on the new index kind. A failed ASSERT ends only this helper, not the calling
  // test.
  ASSERT_TRUE(db->BeginAtom());
  CFileManager* fm = db->FileManager();
  char* page = fm->GetCache(0, 1);
  ASSERT_NE(page, nullptr);
  page[32 + offsetof(DatabaseStru, options)] = static_cast<char>(value);
  fm->ReleaseChangedCache(0, 1, false);
  ASSERT_TRUE(db->EndAtom());
}

// Base <- Mid <- Leaf, each record with a box (indexed in Base) and a tag.
class BoxIndexTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    CDatabase* db = db_.get();
    CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base, nullptr);
    // The positions returned by AddField are pinned to the constants, since the other helpers
    // address the fields by kBox, kTag and kRank.
    ASSERT_EQ(base->AddField(u"box", FIELDTYPE_BOX), kBox);
    ASSERT_EQ(base->AddField(u"tag", FIELDTYPE_INT), kTag);
    ASSERT_EQ(base->AddField(u"rank", FIELDTYPE_INT64), kRank);
    ASSERT_TRUE(db->BeginAtom());
    base->GetField(kBox)->GetFieldStru()->isIndex = 1;
    base->GetField(kBox)->SetDataChanged();
    ASSERT_TRUE(db->EndAtom());
    SetOptionsByte(db, static_cast<uint8_t>(GetParam()));
    // The options byte is in place before the derived tables are made, and the database and table
    // pointers are fetched again after each reopen.
    db_.Reopen();
    db = db_.get();
    ASSERT_NE(db->AddTable(u"Mid", TABLETYPE_NORMAL, db->GetTable(u"Base")), -1);
    db_.Reopen();
    ASSERT_NE(db_->AddTable(u"Leaf", TABLETYPE_NORMAL, db_->GetTable(u"Mid")), -1);
    db_.Reopen();
    Refresh();
    // Confirms that the parameter took effect; otherwise both variants could run over the same
    // kind of index unnoticed.
    ASSERT_EQ(db_->Options().memoryBoxIndex, GetParam());
  }
  // tables_ holds pointers from the current opening of the database, so this must run after each
  // Reopen before T() is used.
  void Refresh() {
    tables_ = {db_->GetTable(u"Base"), db_->GetTable(u"Mid"), db_->GetTable(u"Leaf")};
  }
  CDBTable* T(int i) const { return tables_[static_cast<size_t>(i)]; }
  CDBBoxField* BoxField(int i = 0) const { return static_cast<CDBBoxField*>(T(i)->GetField(kBox)); }
  // All searches go through the index of Base's field; the records of Mid and Leaf are reached by
  // passing their table ID to it.
  CMultiWayRTreeIntf* Index() const { return BoxField(0)->BoxIndex(); }

  // The cells are filled before AddRecord, so the record has its box when it enters the table. The
  // rank cell is not set and stays null, which the combined index test relies on.
  FileAddress Add(int table, const CBox3<double>& box, int tag) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return at;
    RecordFreeGuard free(r);
    EXPECT_TRUE(t->GetField(kBox)->SetBox(r, box));
    EXPECT_TRUE(t->GetField(kTag)->SetInteger(r, tag));
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  // The record is mapped through Base whatever its table, and then written through the field of
  // its own table.
  bool SetBoxOf(const FileAddress& at, const CBox3<double>& box) {
    CDBRecord* r = T(0)->CreateRecordMap(at);
    if (r == nullptr) return false;
    RecordFreeGuard free(r);
    return r->Table()->GetField(kBox)->SetBox(r, box);
  }

  struct Rec {
    FileAddress at;
    int table;  // 0, 1, 2
    CBox3<double> box;
  };
  // Reads the boxes straight from the records without touching the index, which makes the result
  // an independent answer to compare with.
  std::vector<Rec> Scan() const {
    std::vector<Rec> out;
    CFileAddressList list;
    T(0)->GetAllRecords(&list);
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* r = T(0)->CreateRecordMap(list[i]);
      if (r == nullptr) continue;
      RecordFreeGuard free(r);
      // Finds the position of the record's own table by pointer; 3 would mean that it belongs to
      // none of the three.
      int table = 0;
      while (table < 3 && T(table) != r->Table()) ++table;
      out.push_back({list[i], table, r->Table()->GetField(kBox)->DirectGetBox(r)});
    }
    return out;
  }
  // Mid and Leaf derive from Base, Leaf from Mid.
  static bool InRange(int recordTable, int queryTable, bool instanceOnly) {
    // The tables form a chain numbered from the base up, so a higher number derives from each
    // lower one. A query on Mid (1) takes records of Leaf (2) but not of Base (0), and with
    // instanceOnly just those of Mid.
    if (recordTable == queryTable) return true;
    return !instanceOnly && recordTable > queryTable;
  }

  // Every search form, every query table, both flags, against the scan.
  void CheckAgainstScan(std::mt19937_64& rng, const char* when) {
    SCOPED_TRACE(when);
    CMultiWayRTreeIntf* index = Index();
    ASSERT_NE(index, nullptr);
    // One scan serves all the queries below, as nothing is edited in between.
    const std::vector<Rec> records = Scan();
    // The range reaches beyond the area where the random boxes lie, so queries can also fall
    // partly or wholly outside it.
    std::uniform_real_distribution<double> pos(-10, 110);
    for (int q = 0; q < 6; ++q) {
      const double x = pos(rng), y = pos(rng), z = pos(rng);
      const CBox3<double> query = Box(x, y, z, x + 25, y + 25, z + 25);
      const CVec3<double> p0{pos(rng), pos(rng), pos(rng)}, p1{pos(rng), pos(rng), pos(rng)};
      // The six rounds use the tolerances 0, 0.5 and 3 twice: round 4 has 4 % 3 = 1 and takes 0.5.
      const double t = q % 3 == 0 ? 0.0 : (q % 3 == 1 ? 0.5 : 3.0);
      for (int table = 0; table < 3; ++table) {
        for (bool instanceOnly : {false, true}) {
          std::multiset<FileAddress> wantBox, wantSegment, wantTest;
          for (const Rec& r : records) {
            if (!NonEmpty(r.box) || !InRange(r.table, table, instanceOnly)) continue;
            if (Overlaps(r.box, query, t)) wantBox.insert(r.at);
            if (SegmentMeets(r.box, p0, p1, t)) wantSegment.insert(r.at);
            // Uses no tolerance, because the callback form has no such argument and the callback
            // itself tests with 0.
            if (Overlaps(r.box, query, 0)) wantTest.insert(r.at);
          }
          const int id = T(table)->ID();
          CFileAddressList got;
          index->Search(id, query, &got, t, instanceOnly);
          EXPECT_EQ(AsSet(got), wantBox) << "box, table " << table << " t " << t;
          got.Clear();
          index->Search(p0, p1, id, &got, t, instanceOnly);
          EXPECT_EQ(AsSet(got), wantSegment) << "segment, table " << table << " t " << t;
          got.Clear();
          auto test = [](const CBox3<double>& b, void* data) {
            return Overlaps(b, *static_cast<const CBox3<double>*>(data), 0);
          };
          // The callback receives its data as a non-const pointer, so it is given a copy of the
          // constant query.
          CBox3<double> q2 = query;
          // The unary plus turns the lambda into a plain function pointer; this works because the
          // lambda captures nothing and gets the query through data.
          index->Search(id, &q2, &got, +test, instanceOnly);
          EXPECT_EQ(AsSet(got), wantTest) << "callback, table " << table;
        }
      }
    }
    // Starts inside out, so the first box replaces every bound. With no indexed records it stays
    // like this, and the index must then report the same reversed infinities.
    CBox3<double> total = Box(kInf, kInf, kInf, -kInf, -kInf, -kInf);
    for (const Rec& r : records) {
      if (!NonEmpty(r.box)) continue;
      total.min.x = std::min(total.min.x, r.box.min.x);
      total.min.y = std::min(total.min.y, r.box.min.y);
      total.min.z = std::min(total.min.z, r.box.min.z);
      total.max.x = std::max(total.max.x, r.box.max.x);
      total.max.y = std::max(total.max.y, r.box.max.y);
      total.max.z = std::max(total.max.z, r.box.max.z);
    }
    const CBox3<double> got = BoxField(0)->TotalBox();
    // Compares the bits and not the values: the total box must be made of exactly the coordinates
    // stored in the records, with no widening or rounding.
    EXPECT_EQ(std::memcmp(&got, &total, sizeof got), 0)
        << got.min.x << " " << got.max.x << " want " << total.min.x << " " << total.max.x;
  }

  static constexpr int kBox = 1;
  static constexpr int kTag = 2;
  static constexpr int kRank = 3;
  vorntest::DbFixture db_;
  std::vector<CDBTable*> tables_;
};

// Drives the index through random edits and compares it with a fresh scan along the way. The undo
// and redo steps matter most, since they have to bring the index back together with the records.
TEST_P(BoxIndexTest, RandomEditsUndoRedoAndReopenAgreeWithAScan) {
  // The seed depends on the parameter, so the two index kinds see different sequences, and each of
  // them repeats from run to run.
  std::mt19937_64 rng(1234 + GetParam());
  std::uniform_real_distribution<double> pos(0, 100), size(0, 8);
  auto randomBox = [&] {
    const double x = pos(rng), y = pos(rng), z = pos(rng);
    return Box(x, y, z, x + size(rng), y + size(rng), z + size(rng));
  };
  CheckAgainstScan(rng, "empty");
  int tag = 0;
  for (int step = 0; step < 160; ++step) {
    // Out of ten values five add, two delete, two change a box and one undoes or redoes with equal
    // chance. Without any records the step adds in every case.
    const int what = static_cast<int>(rng() % 10);
    std::vector<Rec> records = Scan();
    if (what < 5 || records.empty()) {
      // About one new record in eight gets an empty box, and the box changes below use one in six,
      // so records move into and out of the index by edits as well.
      Add(static_cast<int>(rng() % 3), rng() % 8 == 0 ? CDBBoxField::EmptyBox() : randomBox(), ++tag);
    } else if (what < 7) {
      const Rec& r = records[rng() % records.size()];
      ASSERT_TRUE(T(r.table)->DeleteRecord(r.at));
    } else if (what < 9) {
      const Rec& r = records[rng() % records.size()];
      ASSERT_TRUE(SetBoxOf(r.at, rng() % 6 == 0 ? CDBBoxField::EmptyBox() : randomBox()));
    } else if (rng() % 2 == 0) {
      db_->Undo();
    } else {
      db_->Redo();
    }
    // Checks after steps 0, 8, 16 and so on up to 152, which makes 20 comparisons.
    if (step % 8 == 0) CheckAgainstScan(rng, "after a step");
    // An ASSERT inside CheckAgainstScan ends only that function, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  CheckAgainstScan(rng, "after the steps");
  db_.Reopen();
  Refresh();
  CheckAgainstScan(rng, "after reopening");
  // These steps were recorded before the reopen, so the undo works on an index that was newly
  // loaded.
  for (int i = 0; i < 5; ++i) db_->Undo();
  CheckAgainstScan(rng, "after undoing past the reopen");
}

// The cell's null rule decides what the index holds: a table of boxes.
TEST_P(BoxIndexTest, CellNullRuleTextEqualityAndClear) {
  // Checks the border between null and non-null boxes cell by cell: the field's GetNull and the
  // presence in the index must agree, so a box counted as null is not found either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CBox3<double> box;
    bool null;
  };
  // The reversed cases lie on both sides of the 1e-4 slack: 0.00005 is still a box, 0.0002 is
  // null. Different axes are used, so a rule that looks at x alone would fail.
  const Case cases[] = {
      {"unit", Box(0, 0, 0, 1, 1, 1), false},
      {"point", Box(5, 5, 5, 5, 5, 5), false},
      {"min x above max x by 0.00005", Box(2.00005, 0, 0, 2, 1, 1), false},
      {"min y above max y by 0.00005", Box(0, 2.00005, 0, 1, 2, 1), false},
      {"min x above max x by 0.0002", Box(2.0002, 0, 0, 2, 1, 1), true},
      {"min z above max z by 0.0002", Box(0, 0, 2.0002, 1, 1, 2), true},
      {"a NaN", Box(0, nan, 0, 1, 1, 1), true},
      {"empty", CDBBoxField::EmptyBox(), true},
  };
  std::vector<FileAddress> at;
  int tag = 0;
  // The comma keeps the increment inside the loop body; tag % 3 spreads the cases over the three
  // tables.
  for (const Case& c : cases) at.push_back(Add(tag % 3, c.box, tag)), ++tag;
  CFileAddressList all;
  for (int i = 0; i < 3; ++i) {
    // Everything lies within the big box; only non-null cells are found.
    Index()->Search(T(0)->ID(), Box(-10, -10, -10, 10, 10, 10), &all, 0.0, false);
    break;
  }
  // All the boxes lie within the query, so a missing address can only come from the null rule.
  const std::multiset<FileAddress> found = AsSet(all);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    CDBRecord* r = T(0)->CreateRecordMap(at[i]);
    ASSERT_NE(r, nullptr);
    RecordFreeGuard free(r);
    EXPECT_EQ(r->Table()->GetField(kBox)->GetNull(r), cases[i].null);
    // Asks for exactly one hit, so an entry stored twice fails as well as one left out.
    EXPECT_EQ(found.count(at[i]), cases[i].null ? 0u : 1u);
  }

  // Text and equality.
  const FileAddress text = Add(0, Box(0, 0, 0, 1, 2, 3), 99);
  {
    CDBRecord* r = T(0)->CreateRecordMap(text);
    ASSERT_NE(r, nullptr);
    RecordFreeGuard free(r);
    CString* s = BoxField()->CreateStringMap(r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s->GetText()),
              u"Box3d=[(0.00000000000000000000 0.00000000000000000000 0.00000000000000000000),"
              u"(1.00000000000000000000 2.00000000000000000000 3.00000000000000000000)]");
    // The string came from CreateStringMap and its reference is given back here, once the text has
    // been compared.
    s->Unref();
    // Equality allows a tiny difference: 3 + 1e-9 is the same box, 3.1 is not.
    EXPECT_TRUE(BoxField()->SameBoxValue(r, Box(0, 0, 0, 1, 2, 3 + 1e-9)));
    EXPECT_FALSE(BoxField()->SameBoxValue(r, Box(0, 0, 0, 1, 2, 3.1)));
    // The last case is the empty box, so at.back() names its record.
    CDBRecord* empty = T(0)->CreateRecordMap(at.back());
    ASSERT_NE(empty, nullptr);
    RecordFreeGuard freeEmpty(empty);
    EXPECT_FALSE(empty->Table()->GetField(kBox)->SameBoxValue(empty, CDBBoxField::EmptyBox()))
        << "two empty boxes differ";
  }

  // Clearing the table leaves nothing that a search could hand out.
  ASSERT_TRUE(T(0)->ClearRecord(false));
  for (int table = 0; table < 3; ++table) {
    CFileAddressList list;
    Index()->Search(T(table)->ID(), Box(-kInf, -kInf, -kInf, kInf, kInf, kInf), &list, 1.0, false);
    // Adds to the same list as the box search above, so a count of 0 means that neither search
    // found anything.
    Index()->Search(CVec3<double>{-100, -100, -100}, CVec3<double>{100, 100, 100}, T(table)->ID(),
                    &list, 1.0, false);
    EXPECT_EQ(list.GetCount(), 0) << "table " << table;
  }
  const CBox3<double> none = BoxField()->TotalBox();
  const CBox3<double> empty = CDBBoxField::EmptyBox();
  EXPECT_EQ(std::memcmp(&none, &empty, sizeof none), 0);
}

// Combined indexes: which member lists are valid, the entries' extra bytes,
// and their upkeep by box changes and integer members.
TEST_P(BoxIndexTest, CombinedIndexValidityEntriesAndUpkeep) {
  // Works through a combined index from the member rules to its removal. The R-tree kind used here
  // has its entries placed by box and carries the other members as extra bytes.
  CDBTable* base = T(0);
  struct Case {
    std::vector<int> members;
    bool valid;
  };
  // The refused lists break one rule each: the box is not first, the box stands alone, the box
  // repeats, another member repeats, and 0 and 17 name no usable field.
  const Case cases[] = {
      {{kBox, kTag}, true},         {{kBox, kTag, kRank}, true}, {{kTag, kBox}, false},
      {{kBox}, false},              {{kBox, kBox}, false},       {{kBox, kTag, kTag}, false},
      {{kBox, 0}, false},           {{kBox, 17}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CDBCombIndex::IsValid(base, c.members), c.valid);
  // A refusal comes back as a code, with its reason in the log; nothing is added.
  EXPECT_EQ(base->CanAddCombIndex({kTag, kBox}), 13);
  EXPECT_TRUE(db_.Log().Has(u"组合索引不合法，添加失败！"));

  // The records exist before the index does, so AddCombIndex has to fill it from the table. They
  // cover the base table, a derived table and a box without an entry.
  const FileAddress a = Add(0, Box(0, 0, 0, 1, 1, 1), 5);
  const FileAddress b = Add(2, Box(10, 10, 10, 11, 11, 11), 6);
  Add(1, CDBBoxField::EmptyBox(), 7);
  ASSERT_EQ(base->AddCombIndex({kBox, kTag, kRank}), 0);
  EXPECT_EQ(base->CanAddCombIndex({kBox, kTag, kRank}), 2);
  EXPECT_TRUE(db_.Log().Has(u"组合索引添加重复！"));
  EXPECT_EQ(base->FindCombIndex({kBox, kTag, kRank}), 0);
  // The order of the members belongs to the identity of an index, and the first part of a list
  // does not match the whole.
  EXPECT_EQ(base->FindCombIndex({kBox, kRank, kTag}), -1);
  EXPECT_EQ(base->FindCombIndex({kBox}), -1);

  // Reads the entries of one table alone, because the last argument limits the search to its own
  // records. The extra bytes are copied out, so a result can be compared after later edits.
  auto entries = [&](int table) {
    auto* index = static_cast<CDBRTreeCombIndex*>(T(0)->GetCombIndex(0));
    std::vector<std::pair<FileAddress, std::vector<char>>> out;
    std::vector<CMemoryRTreeValue*> values;
    index->GetCombIndexTree()->Search(T(table)->ID(), Box(-kInf, -kInf, -kInf, kInf, kInf, kInf),
                                      &values, 0.0, true);
    for (CMemoryRTreeValue* v : values) {
      auto* ex = static_cast<CMemoryRTreeValue_FileAddressEx*>(v);
      out.push_back({ex->GetFileAddress(),
                     std::vector<char>(ex->GetExtraData(), ex->GetExtraData() + ex->GetExtraSize())});
    }
    return out;
  };
  // Builds the expected bytes: the 4-byte tag and then the 8-byte rank, in member order and
  // without padding, 12 in all.
  auto extra = [](int32_t tag, int64_t rank) {
    std::vector<char> bytes(12);
    utilon::Store(bytes.data(), tag);
    utilon::Store(bytes.data() + 4, rank);
    return bytes;
  };
  {
    CDBCombIndex* index = base->GetCombIndex(0);
    // The tree's root slot lies inside the descriptor, 16 bytes in: two int32 values and one
    // address of 8 bytes come before it.
    EXPECT_EQ(index->GetCombIndexTreeRootAddr(),
              (FileAddress{index->GetAddr().page, index->GetAddr().offset + 16}));
  }
  // The rank member is null: no entry has all its members, yet the box
  // alone makes the entry; its rank bytes read the cell's null value.
  auto setInt = [&](const FileAddress& at, int field, int64_t v) {
    CDBRecord* r = base->CreateRecordMap(at);
    ASSERT_NE(r, nullptr);
    RecordFreeGuard free(r);
    CDBField* f = r->Table()->GetField(field);
    // The two fields have different widths, so each needs its own setter.
    ASSERT_TRUE(field == kTag ? f->SetInteger(r, static_cast<int32_t>(v)) : f->SetInt64(r, v));
  };
  // The rank goes first: while it is null a change of the tag is ignored, as b shows below.
  setInt(a, kRank, 50);
  setInt(a, kTag, 8);
  ASSERT_EQ(entries(0).size(), 1u);
  EXPECT_EQ(entries(0)[0].first, a);
  EXPECT_EQ(entries(0)[0].second, extra(8, 50)) << "an int member change replaces the extra bytes";
  // b's rank is null: its tag change is ignored.
  const std::vector<char> before = entries(2).at(0).second;
  setInt(b, kTag, 60);
  ASSERT_EQ(entries(2).size(), 1u) << "a derived record sits in its own table's way";
  EXPECT_EQ(entries(2)[0].second, before);
  EXPECT_TRUE(entries(1).empty()) << "a null box has no entry";
  // Box changes move the entry; deleting the record removes it.
  ASSERT_TRUE(SetBoxOf(a, Box(2.00005, 0, 0, 2, 1, 1)));
  // 2.00005 against 2 is within the null rule's slack, so the entry stays; the empty box that
  // follows takes it out.
  EXPECT_EQ(entries(0).size(), 1u);
  ASSERT_TRUE(SetBoxOf(a, CDBBoxField::EmptyBox()));
  EXPECT_TRUE(entries(0).empty());
  ASSERT_TRUE(base->DeleteRecord(b));
  EXPECT_TRUE(entries(2).empty());
  // Gives the record a box again, so that the rebuild at the next open has an entry to produce.
  ASSERT_TRUE(SetBoxOf(a, Box(3, 3, 3, 4, 4, 4)));

  // Loaded again at open, rebuilt from the records.
  db_.Reopen();
  Refresh();
  ASSERT_EQ(T(0)->GetCombIndexCount(), 1);
  ASSERT_EQ(entries(0).size(), 1u);
  EXPECT_EQ(entries(0)[0].second, extra(8, 50));
  // The field keeps count of the combined indexes it belongs to: 1 now, and 0 again once the index
  // has been deleted below.
  EXPECT_EQ(T(0)->GetField(kTag)->GetCombIndexListCount(), 1);
  // Clearing the family's records leaves no entry naming a freed record.
  Add(2, Box(5, 5, 5, 6, 6, 6), 70);
  // Shows that the derived record did get an entry; without this the empty result after the
  // clearing would prove nothing.
  ASSERT_EQ(entries(2).size(), 1u);
  ASSERT_TRUE(T(0)->ClearRecord(false));
  EXPECT_TRUE(entries(0).empty());
  EXPECT_TRUE(entries(2).empty());
  // The error for a position without an index is a thrown text pointer and not a std::exception,
  // so a handler for the latter would miss it.
  EXPECT_THROW(T(0)->DeleteCombIndex(3), const char16_t*);
  T(0)->DeleteCombIndex(0);
  EXPECT_EQ(T(0)->GetCombIndexCount(), 0);
  EXPECT_EQ(T(0)->GetField(kTag)->GetCombIndexListCount(), 0);
  db_.Reopen();
  Refresh();
  EXPECT_EQ(T(0)->GetCombIndexCount(), 0);
  // A page of -1 in the stored table head means that no descriptor is linked, so the deletion has
  // reached the file.
  EXPECT_EQ(T(0)->GetTableStru()->firstCombIndex.page, -1);
}

// Searches from eight threads while the editing thread adds and deletes.
TEST_P(BoxIndexTest, EightSearchThreadsBesideAnEditingThread) {
  // The searches that run during the edits have no fixed right answer. The test asks that they run
  // through and that the index is exact once the editing has ended.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> pos(0, 100);
  for (int i = 0; i < 200; ++i) {
    const double x = pos(rng), y = pos(rng), z = pos(rng);
    Add(i % 3, Box(x, y, z, x + 2, y + 2, z + 2), i);
  }
  CMultiWayRTreeIntf* index = Index();
  const int baseID = T(0)->ID();
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 8; ++k) {
    // k is captured by value, because the loop variable changes while the threads are starting;
    // everything else is shared by reference.
    readers.emplace_back([&, k] {
      long n = 0;
      for (int round = 0; !stop.load(); ++round) {
        CFileAddressList list;
        // Moves the window differently in every thread: thread 2 in round 3 starts at (26 + 21) %
        // 90 = 47.
        const double x = (k * 13 + round * 7) % 90;
        index->Search(baseID, Box(x, 0, 0, x + 20, 100, 100), &list, 0.0, false);
        index->Search(CVec3<double>{x, 0, 0}, CVec3<double>{100 - x, 100, 100}, baseID, &list, 0.5,
                      round % 2 == 0);
        n += list.GetCount();
      }
      // Every thread adds its own sum once at the end, so the shared counter does not slow the
      // searches.
      found += n;
    });
  }
  int tag = 1000;
  std::vector<std::pair<int, FileAddress>> added;
  // Two steps out of three add and the third deletes a record made by this loop: 80 adds and 40
  // deletes. As i % 3 is 0 or 1 for the adds, they go to Base and Mid.
  for (int i = 0; i < 120; ++i) {
    if (i % 3 == 2 && !added.empty()) {
      const size_t k = rng() % added.size();
      ASSERT_TRUE(T(added[k].first)->DeleteRecord(added[k].second));
      added.erase(added.begin() + static_cast<long>(k));
    } else {
      const double x = pos(rng), y = pos(rng), z = pos(rng);
      added.push_back({i % 3, Add(i % 3, Box(x, y, z, x + 2, y + 2, z + 2), ++tag)});
    }
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  // Makes sure that the searches really returned records and did not all run over nothing.
  EXPECT_GT(found.load(), 0);
  std::mt19937_64 check(9);
  // All threads have ended, so the index can now be compared exactly.
  CheckAgainstScan(check, "after the threads");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, BoxIndexTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the two parameters readable names in the test output in place
                           // of 0 and 1.
                           return info.param == 0 ? std::string("Paged") : std::string("InMemory");
                         });

}  // namespace

namespace {

// The paged trees' stored bytes, over a database's main block and its
// derivation tree: Base <- Mid <- Leaf, Base <- Side.
class PagedTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_->AddTable(u"Base", TABLETYPE_NORMAL);
    db_.Reopen();
    db_->AddTable(u"Mid", TABLETYPE_NORMAL, db_->GetTable(u"Base"));
    db_.Reopen();
    db_->AddTable(u"Leaf", TABLETYPE_NORMAL, db_->GetTable(u"Mid"));
    db_->AddTable(u"Side", TABLETYPE_NORMAL, db_->GetTable(u"Base"));
    db_.Reopen();
    // The tests pick a table by position in this list, often with i % 4, so the order Base, Mid,
    // Leaf, Side is part of the fixture.
    for (const char16_t* name : {u"Base", u"Mid", u"Leaf", u"Side"}) ids_.push_back(db_->GetTable(name)->ID());
    // The tests change the block directly, so the atom stays open for the whole test and is ended
    // in TearDown.
    ASSERT_TRUE(db_->BeginAtom());
    slot_ = db_->Block()->Alloc(8);
    char* data = db_->Block()->GetData(slot_);
    ASSERT_NE(data, nullptr);
    // The 8-byte slot holds the address of the tree's root, or of the first way; a page of -1
    // means that there is none yet.
    utilon::Store(data, FileAddress{-1, 0});
    db_->Block()->ReleaseData(slot_, true);
  }
  void TearDown() override { EXPECT_TRUE(db_->EndAtom()); }

  template <typename T>
  T Read(const FileAddress& at, int offset) {
    // Each GetData is paired with a ReleaseData, here marked as unchanged. When the address gives
    // no data, the check fails and a zero value is returned, so the test can go on.
    const char* data = db_->Block()->GetData(at);
    EXPECT_NE(data, nullptr);
    if (data == nullptr) return T{};
    const T v = utilon::Load<T>(data + offset);
    db_->Block()->ReleaseData(at, false);
    return v;
  }
  FileAddress Root() { return Read<FileAddress>(slot_, 0); }
  static CBox3<double> Cell(int i) {
    // Lays unit cubes on a grid eight wide with a spacing of 10, so that no two cells touch.
    // Cell(10) has its low corner at x = 20, y = 10.
    const double x = (i % 8) * 10, y = (i / 8) * 10;
    return Box(x, y, 0, x + 1, y + 1, 1);
  }

  vorntest::DbFixture db_;
  std::vector<int> ids_;  // Base, Mid, Leaf, Side
  FileAddress slot_{-1, 0};
};

// Pins the node layout and the split point of the tree that keeps a table ID in every entry, then
// the search by derivation and the merging of thin leaves. The expected offsets are the stored
// format, so changing them would break existing files.
TEST_F(PagedTreesTest, TableIDTreeStoresIDsSplitsAndFiltersByDerivation) {
  CRTreeEx tree(db_->Block(), slot_, db_->TableSortTree());
  CFileAddressList list;
  tree.Search(RTreeKeyEx{Box(-1e9, -1e9, -1e9, 1e9, 1e9, 1e9), ids_[0]}, &list, 0, false);
  EXPECT_EQ(list.GetCount(), 0);
  const CBox3<double> empty = tree.TotalBox();
  EXPECT_EQ(empty.min.x, kInf);
  EXPECT_EQ(empty.max.x, -kInf);
  // 63 entries fill one node: 8 + 63 * 64 = 4040 bytes. The tables take turns, so every fourth
  // entry belongs to the same one.
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(tree.Insert(RTreeKeyEx{Cell(i), ids_[static_cast<size_t>(i % 4)]}, FileAddress{1000 + i, 8}));
  }
  FileAddress root = Root();
  // Byte 0 is 1 for a leaf and the int32 at 4 is the entry count. From byte 8 on come entries of
  // 64 bytes: 48 of box, the table ID at 48 and the address at 56.
  EXPECT_EQ(Read<uint8_t>(root, 0), 1);
  EXPECT_EQ(Read<int32_t>(root, 4), 63);
  for (int i = 0; i < 63; ++i) {
    EXPECT_EQ(Read<int32_t>(root, 8 + 64 * i + 48), ids_[static_cast<size_t>(i % 4)]);
    EXPECT_EQ(Read<FileAddress>(root, 8 + 64 * i + 56), (FileAddress{1000 + i, 8}));
  }
  // The 64th entry no longer fits. The leaf splits into two of 32, and a new root with the kind
  // byte 0 points to both.
  ASSERT_TRUE(tree.Insert(RTreeKeyEx{Cell(63), ids_[3]}, FileAddress{1063, 8}));
  root = Root();
  ASSERT_EQ(Read<uint8_t>(root, 0), 0);
  ASSERT_EQ(Read<int32_t>(root, 4), 2);
  // An inner entry keeps its child's address where a leaf entry keeps the record's, at byte 56.
  const FileAddress leaves[2] = {Read<FileAddress>(root, 8 + 56), Read<FileAddress>(root, 8 + 64 + 56)};
  EXPECT_EQ(Read<int32_t>(leaves[0], 4), 32);
  EXPECT_EQ(Read<int32_t>(leaves[1], 4), 32);

  // Derivation: Mid with its derived tables is Mid and Leaf.
  struct Case {
    int query;
    bool instanceOnly;
    std::set<int> tables;
  };
  // Mid has just Leaf below it, while Side hangs directly under Base. A query on Mid must
  // therefore leave out Side, although Side was created later.
  const Case cases[] = {{0, false, {0, 1, 2, 3}}, {0, true, {0}}, {1, false, {1, 2}},
                        {1, true, {1}},           {2, false, {2}}, {3, false, {3}}};
  for (const Case& c : cases) {
    CFileAddressList found;
    tree.Search(RTreeKeyEx{Box(-1, -1, -1, 100, 100, 100), ids_[static_cast<size_t>(c.query)]}, &found,
                0, c.instanceOnly);
    CFileAddressList segment;
    tree.Search(CVec3<double>{-1, -1, 0.5}, CVec3<double>{100, 100, 0.5}, ids_[static_cast<size_t>(c.query)],
                &segment, 0.0, c.instanceOnly);
    std::multiset<FileAddress> want, wantSegment;
    for (int i = 0; i < 64; ++i) {
      // Entry i was stored under table i % 4, so the record's number alone tells whether the query
      // should find it.
      if (!c.tables.count(i % 4)) continue;
      want.insert(FileAddress{1000 + i, 8});
      // The diagonal meets the cells whose x and y bands cross it.
      if (SegmentMeets(Cell(i), CVec3<double>{-1, -1, 0.5}, CVec3<double>{100, 100, 0.5}, 0.0)) {
        wantSegment.insert(FileAddress{1000 + i, 8});
      }
    }
    EXPECT_EQ(AsSet(found), want) << "query " << c.query;
    EXPECT_EQ(AsSet(segment), wantSegment) << "query " << c.query;
  }
  // Exist looks through derived tables; Update moves the address.
  EXPECT_TRUE(tree.Exist(RTreeKeyEx{Cell(2), ids_[0]}, FileAddress{1002, 8}));
  // Cell(1) belongs to Mid, which does not derive from Side, so looking from Side must miss it
  // although the box and the address are right.
  EXPECT_FALSE(tree.Exist(RTreeKeyEx{Cell(1), ids_[3]}, FileAddress{1001, 8}));
  // The new page keeps the same remainder modulo 1000, which boxOf below needs to find the cell
  // again.
  ASSERT_TRUE(tree.Update(RTreeKeyEx{Cell(2), ids_[2]}, FileAddress{1002, 8}, FileAddress{2002, 8}));
  EXPECT_FALSE(tree.Exist(RTreeKeyEx{Cell(2), ids_[2]}, FileAddress{1002, 8}));
  EXPECT_TRUE(tree.Exist(RTreeKeyEx{Cell(2), ids_[2]}, FileAddress{2002, 8}));

  // Deleting from a leaf of 32 leaves 31; the next delete there dissolves
  // it and the other 30 go back in.
  std::vector<FileAddress> inLeaf;
  // The leaf's addresses are read before the deletes, because the leaf itself goes away on the
  // second one.
  for (int i = 0; i < 32; ++i) inLeaf.push_back(Read<FileAddress>(leaves[0], 8 + 64 * i + 56));
  std::set<FileAddress> remaining;
  for (int i = 0; i < 64; ++i) remaining.insert(i == 2 ? FileAddress{2002, 8} : FileAddress{1000 + i, 8});
  // The page number modulo 1000 is the cell number: 1002 and the moved 2002 both give 2.
  auto boxOf = [](const FileAddress& a) { return Cell((a.page % 1000)); };
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(tree.Delete(RTreeKeyEx{boxOf(inLeaf[static_cast<size_t>(k)]), 0}, inLeaf[static_cast<size_t>(k)]));
    remaining.erase(inLeaf[static_cast<size_t>(k)]);
  }
  CFileAddressList all;
  tree.Search(RTreeKeyEx{Box(-1, -1, -1, 100, 100, 100), ids_[0]}, &all, 0, false);
  // The set shows that no entry was lost when the leaf dissolved, and the count of 62 that none
  // was put back twice.
  EXPECT_EQ(std::set<FileAddress>(all.GetData(), all.GetData() + all.GetCount()), remaining);
  EXPECT_EQ(all.GetCount(), 62);
}

// Covers the chain that gives each table a tree of its own: how its links are stored, how loading
// copes with damage, and what is left after ways are removed from the front, the end and the last
// place. Each stage starts from the chain the previous one left.
TEST_F(PagedTreesTest, WayChainKeepsItsStoredLinksAndFreesWholeTrees) {
  const int maxID = db_->MaxTableID();
  auto index = std::make_unique<CMultiWayRTree>(db_->Block(), slot_, db_->TableSortTree(), maxID);
  EXPECT_EQ(Root().page, -1);
  // Base gets a tree of several nodes, Mid and Leaf one box each.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(index->Insert(ids_[0], Cell(i % 64), FileAddress{3000 + i, 8}));
  ASSERT_TRUE(index->Insert(ids_[1], Cell(1), FileAddress{4001, 8}));
  ASSERT_TRUE(index->Insert(ids_[2], Cell(2), FileAddress{4002, 8}));
  // A way holds its tree's root address at 0, the next way's address at 8 and its table ID at 16.
  // The ways stand in the order of the first insert for each table.
  const FileAddress wayBase = Root();
  const FileAddress wayMid = Read<FileAddress>(wayBase, 8);
  const FileAddress wayLeaf = Read<FileAddress>(wayMid, 8);
  EXPECT_EQ(Read<int32_t>(wayBase, 16), ids_[0]);
  EXPECT_EQ(Read<int32_t>(wayMid, 16), ids_[1]);
  EXPECT_EQ(Read<int32_t>(wayLeaf, 16), ids_[2]);
  EXPECT_EQ(Read<FileAddress>(wayLeaf, 8), (FileAddress{-1, 0})) << "a new way's next";
  CFileAddressList found;
  index->Search(ids_[0], Box(-1, -1, -1, 100, 100, 100), &found, 0, false);
  // Base's own 200 and one each from Mid and Leaf, so the search goes on into the ways of the
  // derived tables.
  EXPECT_EQ(found.GetCount(), 202);
  const CBox3<double> total = index->TotalBox(ids_[1]);
  // Mid's total takes in Mid and Leaf, with cells at x = 10 and x = 20, so the minimum is 10.
  // Base's cell at 0 must not enter it.
  EXPECT_EQ(total.min.x, Cell(1).min.x);

  // The loaded chain is the stored one; a damaged one is cut short.
  index = std::make_unique<CMultiWayRTree>(db_->Block(), slot_, db_->TableSortTree(), maxID);
  EXPECT_EQ(index->WayCount(), 3);
  {
    char* data = db_->Block()->GetData(wayMid);
    // Puts an ID into the stored way that no table can have. Only this way is dropped: its link is
    // still followed, so Leaf's way behind it is loaded.
    utilon::Store<int32_t>(data + 16, maxID + 5);
    db_->Block()->ReleaseData(wayMid, true);
    CMultiWayRTree damaged(db_->Block(), slot_, db_->TableSortTree(), maxID);
    EXPECT_EQ(damaged.WayCount(), 2) << "a way beyond the highest table ID is left out";
    EXPECT_TRUE(db_.Log().Has(u"R树索引的表ID错误，该表的索引被忽略\n"));
    data = db_->Block()->GetData(wayMid);
    utilon::Store<int32_t>(data + 16, ids_[1]);
    // The ID is put right first, so the loop is the only damage. The chain now runs Base, Mid,
    // Base, and loading must count two ways and stop.
    utilon::Store(data + 8, wayBase);
    db_->Block()->ReleaseData(wayMid, true);
    CMultiWayRTree looped(db_->Block(), slot_, db_->TableSortTree(), maxID);
    EXPECT_EQ(looped.WayCount(), 2) << "the walk stops at a way it has seen";
    data = db_->Block()->GetData(wayMid);
    // Restores the stored link, since the deletions below work on the same chain.
    utilon::Store(data + 8, wayLeaf);
    db_->Block()->ReleaseData(wayMid, true);
  }

  // The first way goes: the second is the head. Its whole tree is freed.
  const FileAddress baseRoot = Read<FileAddress>(wayBase, 0);
  ASSERT_EQ(Read<uint8_t>(baseRoot, 0), 0) << "Base's tree has inner nodes";
  std::vector<FileAddress> nodes = {baseRoot};
  // Collects the root and its children while they can still be read; after the deletion their
  // addresses serve only to ask whether they are still valid.
  for (int i = 0; i < Read<int32_t>(baseRoot, 4); ++i) nodes.push_back(Read<FileAddress>(baseRoot, 8 + 64 * i + 56));
  index->deleteOneWay(ids_[0]);
  EXPECT_EQ(Root(), wayMid);
  for (const FileAddress& n : nodes) EXPECT_FALSE(db_->Block()->IsValidAddress(n)) << n.page << "/" << n.offset;
  // The last goes: its predecessor's next is {-1, -1}.
  index->deleteOneWay(ids_[2]);
  EXPECT_EQ(Read<FileAddress>(wayMid, 8), (FileAddress{-1, -1}));
  // The only one goes: the head is {-1, 0}.
  index->deleteOneWay(ids_[1]);
  EXPECT_EQ(Root(), (FileAddress{-1, 0}));
  // Neither this ID nor the one far beyond the highest has a way now; both calls must return
  // without doing anything.
  index->deleteOneWay(ids_[1]);
  index->deleteOneWay(maxID + 100);
  // A table ID beyond those seen grows the vector.
  ASSERT_TRUE(index->Insert(maxID + 3, Cell(0), FileAddress{5000, 8}));
  EXPECT_TRUE(index->Exist(maxID + 3, Cell(0), FileAddress{5000, 8}));
  EXPECT_EQ(Read<int32_t>(Root(), 16), maxID + 3);
}

}  // namespace

namespace {

// A power cut at every write and sync of one edit that adds 2,000 boxed
// records (paged index): the reopened file holds none or all of them, and
// the index answers as a scan of the records does.
TEST(BoxIndexPowerCut, EveryWriteAndSyncOfALargeEditShowsNoneOrAll) {
  // Enough records for one edit to cause many writes and syncs, each of which becomes a place to
  // cut.
  constexpr int kRecords = 2000;
  auto box = [](int i) {
    // Spreads the boxes by a fixed rule and not by chance, so every run writes the same records.
    const double x = (i * 37) % 100, y = (i * 11) % 100, z = i % 7;
    return Box(x, y, z, x + 1.5, y + 1.5, z + 1);
  };
  const CBox3<double> world = Box(-1, -1, -1, 200, 200, 200);
  // One run: the schema, then the edit with the power failing at event cut
  // of the edit (0: no cut). Answers the events the edit made.
  auto run = [&](uint64_t cut, int* count, int* indexed, bool* open) -> uint64_t {
    // The file systems are declared before the database, so it is destroyed first, while the
    // swapped file system is still in place.
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 100 + cut);
    os::ScopedFileSystem swap(&fault);
    fault.CreateDirectory(u"/db");
    vorntest::DbFixture db(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
    CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
    const int field = base->AddField(u"box", FIELDTYPE_BOX);
    db->BeginAtom();
    base->GetField(field)->GetFieldStru()->isIndex = 1;
    base->GetField(field)->SetDataChanged();
    db->EndAtom();
    SetOptionsByte(db.get(), 0);
    db.Reopen();
    db->AddTable(u"Derived", TABLETYPE_NORMAL, db->GetTable(u"Base"));
    db.Reopen();
    CDBTable* tables[2] = {db->GetTable(u"Base"), db->GetTable(u"Derived")};
    // The count starts after the schema is ready, so that the events and the cut positions belong
    // to the edit alone.
    const uint64_t start = fault.EventCount();
    if (cut > 0) fault.InjectAt(cut, os::FaultKind::PowerLoss);
    db->BeginEdit();
    // Stops adding once the cut has happened; more work on a dead file system would show nothing.
    for (int i = 0; i < kRecords && !fault.IsDead(); ++i) {
      CDBTable* t = tables[i % 2];
      const FileAddress at = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(at);
      if (r == nullptr) break;
      // The setters and adds used here do not commit one by one: all the records belong to the
      // edit opened above, which makes none or all the right expectation.
      t->GetField(field)->DirectSetBox(r, box(i));
      t->InnerAddRecord(r, true);
      r->Free();
    }
    db->EndEdit(u"add", u"add");
    const uint64_t events = fault.EventCount() - start;
    if (cut == 0) {
      *open = true;
    } else {
      // The power is cut and the old database given up before the file system is revived, so Open
      // works from what had reached the file.
      fault.PowerCut();
      db.Abandon();
      fault.Revive();
      db.Open();
    }
    CDBTable* t = db->GetTable(u"Base");
    *open = t != nullptr;
    // Without the table the counters keep the -1 set by the caller, and open tells it that the
    // file did not come back whole.
    if (t == nullptr) return events;
    *count = static_cast<int>(t->RecordCount());
    auto* f = static_cast<CDBBoxField*>(t->GetField(field));
    CFileAddressList found;
    f->BoxIndex()->Search(t->ID(), world, &found, 0.0, false);
    *indexed = found.GetCount();
    // The index and the records agree record by record.
    CFileAddressList all;
    t->GetAllRecords(&all);
    // Comparing addresses and not just counts catches an index that has the right size but names
    // other records.
    EXPECT_EQ(AsSet(found), AsSet(all)) << "cut at " << cut;
    CFileAddressList some;
    // A small window makes the search depend on the boxes stored in the tree; the search over the
    // whole world would also pass with wrong boxes.
    f->BoxIndex()->Search(t->ID(), Box(10, 10, 0, 30, 30, 3), &some, 0.0, false);
    int want = 0;
    for (int i = 0; i < all.GetCount(); ++i) {
      CDBRecord* r = t->CreateRecordMap(all[i]);
      if (r == nullptr) continue;
      if (Overlaps(f->DirectGetBox(r), Box(10, 10, 0, 30, 30, 3), 0.0)) ++want;
      r->Free();
    }
    EXPECT_EQ(some.GetCount(), want) << "cut at " << cut;
    return events;
  };
  int count = 0, indexed = 0;
  bool open = false;
  // The run without a cut counts the events, which then sets the range of the loop below.
  const uint64_t events = run(0, &count, &indexed, &open);
  ASSERT_EQ(count, kRecords);
  ASSERT_EQ(indexed, kRecords);
  ASSERT_GT(events, 1u);
  RecordProperty("events", static_cast<int>(events));
  std::printf("power cuts at %d events\n", static_cast<int>(events));
  for (uint64_t cut = 1; cut <= events; ++cut) {
    // Values that no run can give, so a run that leaves them untouched fails the checks.
    count = indexed = -1;
    run(cut, &count, &indexed, &open);
    ASSERT_TRUE(open) << "cut at " << cut;
    EXPECT_TRUE(count == 0 || count == kRecords) << "cut at " << cut << ": " << count;
    EXPECT_EQ(indexed, count) << "cut at " << cut;
    // One failing cut is enough to study, and the remaining runs would repeat the whole edit every
    // time.
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

// A box field indexed while the database is open gets its memory index on
// first use, filled from the records: the add that made it, and every one
// after, gives exactly one entry per record.
TEST(BoxIndexLater, AMemoryIndexMadeOnFirstUseHoldsEachRecordOnce) {
  vorntest::DbFixture db;
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const int field = t->AddField(u"box", FIELDTYPE_BOX);
  // The test is about the memory kind, so it makes sure that a new database uses it without any
  // change to the options.
  ASSERT_EQ(db->Options().memoryBoxIndex, 1);
  auto add = [&](double x) {
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_TRUE(t->GetField(field)->SetBox(r, Box(x, 0, 0, x + 1, 1, 1)));
    // The map is given back before the record is added by its address.
    r->Free();
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  };
  // Two records come before the field is marked as indexed and two after it, so both ways into the
  // index are used.
  const FileAddress first = add(0);
  add(2);
  ASSERT_TRUE(db->BeginAtom());
  t->GetField(field)->GetFieldStru()->isIndex = 1;
  t->GetField(field)->SetDataChanged();
  ASSERT_TRUE(db->EndAtom());
  add(4);
  add(6);
  ASSERT_TRUE(t->DeleteRecord(first));
  CFileAddressList found;
  static_cast<CDBBoxField*>(t->GetField(field))
      ->BoxIndex()
      ->Search(t->ID(), Box(-1, -1, -1, 10, 2, 2), &found, 0.0, false);
  CFileAddressList all;
  t->GetAllRecords(&all);
  EXPECT_EQ(AsSet(found), AsSet(all));
  // Four adds less the deleted first one. An entry made both by the fill and by the add would
  // raise the count.
  EXPECT_EQ(found.GetCount(), 3);
}

// Combined-index descriptors: a moved descriptor is relinked, a damaged one
// is reported and left out when the table loads.
TEST(CombinedIndexDescriptors, MovedOnesAreRelinkedDamagedOnesLeftOut) {
  vorntest::DbFixture db;
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const int box = t->AddField(u"box", FIELDTYPE_BOX);
  const int a = t->AddField(u"a", FIELDTYPE_INT);
  const int b = t->AddField(u"b", FIELDTYPE_INT64);
  ASSERT_EQ(t->AddCombIndex({box, a, b}), 0);
  ASSERT_EQ(t->AddCombIndex({box, b}), 1);
  ASSERT_TRUE(db->BeginAtom());
  // Shortens the stored member list of the first descriptor; the table's link must name wherever
  // that descriptor lies afterwards.
  t->GetCombIndex(0)->DeleteOneFieldIndex(b);
  t->GetCombIndex(1)->DeleteOneFieldIndex(a);  // not a member: nothing
  ASSERT_TRUE(db->EndAtom());
  EXPECT_EQ(t->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{box, a}));
  EXPECT_EQ(t->GetTableStru()->firstCombIndex, t->GetCombIndex(0)->GetAddr());
  db.Reopen();
  t = db->GetTable(u"T");
  ASSERT_EQ(t->GetCombIndexCount(), 2);
  EXPECT_EQ(t->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{box, a}));
  EXPECT_EQ(t->GetCombIndex(1)->GetFieldIndexes(), (std::vector<int>{box, b}));
  // The second descriptor names a field the table does not have.
  const FileAddress second = t->GetCombIndex(1)->GetAddr();
  ASSERT_TRUE(db->BeginAtom());
  char* data = db->Block()->GetData(second);
  // The member positions follow the 24-byte head as int32 values, so + 4 is the second member. The
  // table has no field 40.
  utilon::Store<int32_t>(data + 24 + 4, 40);
  db->Block()->ReleaseData(second, true);
  ASSERT_TRUE(db->EndAtom());
  db.Reopen();
  t = db->GetTable(u"T");
  // The damage is in the second descriptor, so the first one stays in use.
  EXPECT_EQ(t->GetCombIndexCount(), 1);
  EXPECT_TRUE(db.Log().Has(u"组合索引描述错误，后面的组合索引被忽略\n"));
}

}  // namespace

namespace {

// The B+ tree form, as a file holds it: built from the records, keyed by the
// members' signature.
TEST(CombinedIndexBPTree, BuildsFromTheRecordsKeyedByTheMembersSignature) {
  vorntest::DbFixture db;
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const int a = t->AddField(u"a", FIELDTYPE_INT);
  const int b = t->AddField(u"b", FIELDTYPE_INT64);
  const FileAddress at = t->NewRecord();
  CDBRecord* r = t->CreateRecordMap(at);
  // Sets a alone and leaves b null, to see how a null member enters the key.
  ASSERT_TRUE(t->GetField(a)->SetInteger(r, 5));
  r->Free();
  ASSERT_TRUE(t->AddRecord(at, true));
  // A stored descriptor of the B+ tree kind over {a, b}.
  ASSERT_TRUE(db->BeginAtom());
  // The descriptor is a head of 24 bytes followed by one int32 for each of the two members.
  const FileAddress d = db->Block()->Alloc(24 + 8);
  char* data = db->Block()->GetData(d);
  const CombIndexTitle head{0, 2, FileAddress{-1, 0}, FileAddress{-1, 0}};
  utilon::Store(data, head);
  utilon::Store<int32_t>(data + 24, a);
  utilon::Store<int32_t>(data + 28, b);
  db->Block()->ReleaseData(d, true);
  // Links the descriptor into the table by hand; the table object takes it up at the reopen below.
  t->GetTableStru()->firstCombIndex = d;
  t->GetTableStru()->combIndexCount = 1;
  t->SetDataChanged();
  ASSERT_TRUE(db->EndAtom());
  db.Reopen();
  t = db->GetTable(u"T");
  // The cast succeeds for the B+ tree kind alone, so it also checks how the stored head was
  // understood.
  auto* index = dynamic_cast<CDBBPTreeCombIndex*>(t->GetCombIndex(0));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->GetCombIndexTree(), nullptr) << "not built when loaded";
  // Called while no tree is open, so Clear has to cope with a null tree.
  index->Clear();
  ASSERT_TRUE(db->BeginAtom());
  index->BuildCombIndexTree();
  ASSERT_TRUE(db->EndAtom());
  ASSERT_NE(index->GetCombIndexTree(), nullptr);
  DataSignature expected;
  expected.Push(int32_t{5});
  // The null 64-bit member is expected to enter the signature as a 32-bit 0 and not as eight
  // bytes.
  expected.Push(int32_t{0});
  CDBRecord* rec = t->CreateRecordMap(at);
  ASSERT_NE(rec, nullptr);
  std::vector<int> members = index->GetFieldIndexes();
  const double key = CDBBPTreeCombIndex::CreateHashSignature(t, rec, index->GetCombIndexTitle(), members.data());
  EXPECT_EQ(key, expected.GetSignature());
  EXPECT_TRUE(CDBBPTreeCombIndex::CompareTwoField(t, rec, rec, index->GetCombIndexTitle(), members.data()));
  rec->Free();
  // The tree takes a pointer to the key and gives back the address of the record stored under it.
  EXPECT_EQ(index->GetCombIndexTree()->Search(&key), at);
  const int both[2] = {a, b};
  const int reversed[2] = {b, a};
  EXPECT_TRUE(index->CompareIndexes(2, both));
  // The same fields in another order make another index.
  EXPECT_FALSE(index->CompareIndexes(2, reversed));
}

}  // namespace

namespace {

// The B+ tree form kept current by record edits: random adds (in a table and
// its derived table), deletes, member changes, undo, redo and reopening;
// after each step the stored entries equal what a rebuild from the records
// would hold.
class CombinedIndexBPTreeUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    CDBTable* base = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_EQ(base->AddField(u"a", FIELDTYPE_INT), kA);
    ASSERT_EQ(base->AddField(u"b", FIELDTYPE_INT64), kB);
    ASSERT_EQ(base->AddField(u"c", FIELDTYPE_DOUBLE), kC);
    db_.Reopen();
    ASSERT_NE(db_->AddTable(u"Sub", TABLETYPE_NORMAL, db_->GetTable(u"Base")), -1);
    db_.Reopen();
    // Base over {a, b}, Sub over {c, a}: a Sub record enters both.
    Describe(db_->GetTable(u"Base"), {kA, kB});
    Describe(db_->GetTable(u"Sub"), {kC, kA});
    db_.Reopen();
    ASSERT_TRUE(db_->BeginAtom());
    for (CDBTable* t : Tables()) {
      ASSERT_EQ(t->GetCombIndexCount(), 1);
      // The trees are built while the tables are empty, so every entry found later comes from the
      // upkeep and not from the build.
      t->GetCombIndex(0)->BuildCombIndexTree();
    }
    ASSERT_TRUE(db_->EndAtom());
  }
  // Writes a descriptor and makes it the table's only one. It takes effect when the table is
  // loaded, so a Reopen has to follow.
  void Describe(CDBTable* t, const std::vector<int>& members) {
    ASSERT_TRUE(db_->BeginAtom());
    const int n = static_cast<int>(members.size());
    const FileAddress d = db_->Block()->Alloc(24 + 4 * n);
    char* data = db_->Block()->GetData(d);
    utilon::Store(data, CombIndexTitle{0, n, FileAddress{-1, 0}, FileAddress{-1, 0}});
    for (int i = 0; i < n; ++i) utilon::Store<int32_t>(data + 24 + 4 * i, members[static_cast<size_t>(i)]);
    db_->Block()->ReleaseData(d, true);
    t->GetTableStru()->firstCombIndex = d;
    t->GetTableStru()->combIndexCount = 1;
    t->SetDataChanged();
    ASSERT_TRUE(db_->EndAtom());
  }
  // Looked up by name on each call, because a reopen replaces the table objects.
  std::vector<CDBTable*> Tables() { return {db_->GetTable(u"Base"), db_->GetTable(u"Sub")}; }

  using Entries = std::multiset<std::pair<double, FileAddress>>;
  // Walks the tree from minus to plus infinity, which takes in every ordinary key, and collects
  // pairs of key and address.
  static Entries Stored(CDBBPTreeCombIndex* index) {
    Entries out;
    const double lo = -kInf, hi = kInf;
    EXPECT_TRUE(WalkKeyRange(index->GetCombIndexTree(), &lo, &hi, [&](const char* key, const FileAddress& at) {
      double k;
      // The key arrives as raw bytes, so it is copied out and not read through a cast pointer.
      std::memcpy(&k, key, sizeof k);
      out.emplace(k, at);
      return true;
    }));
    return out;
  }
  // Computes the keys with the index's own signature function. The comparison therefore tests
  // whether the entries were kept up, not whether the signature is right.
  static Entries FromRecords(CDBBPTreeCombIndex* index) {
    Entries out;
    CDBTable* t = index->GetTable();
    std::vector<int> members = index->GetFieldIndexes();
    CFileAddressList list;
    t->GetAllRecords(&list);
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* r = t->CreateRecordMap(list[i]);
      if (r == nullptr) continue;
      RecordFreeGuard free(r);
      out.emplace(CDBBPTreeCombIndex::CreateHashSignature(t, r, index->GetCombIndexTitle(), members.data()),
                  list[i]);
    }
    return out;
  }
  void Check(const char* when) {
    SCOPED_TRACE(when);
    for (CDBTable* t : Tables()) {
      auto* index = dynamic_cast<CDBBPTreeCombIndex*>(t->GetCombIndex(0));
      ASSERT_NE(index, nullptr);
      const Entries want = FromRecords(index);
      // A reopened index opens its stored tree on first use.
      if (index->GetCombIndexTree() == nullptr) continue;
      // Counts the comparisons really made, since an index whose tree is still unopened is passed
      // over above.
      ++checked_;
      EXPECT_EQ(Stored(index), want) << "table " << t->ID();
    }
  }
  // A random value, null one time in five.
  bool SetMember(CDBRecord* r, int field, std::mt19937_64& rng) {
    CDBField* f = r->Table()->GetField(field);
    if (rng() % 5 == 0) return f->SetNull(r);
    // Seven values for each field make equal keys common, so the tree has to tell records apart by
    // address under one key.
    const int v = static_cast<int>(rng() % 7);
    if (field == kA) return f->SetInteger(r, v);
    // Places the value above the low 32 bits, so a key made from only the lower half would not
    // change with it.
    if (field == kB) return f->SetInt64(r, int64_t{v} << 40);
    return f->SetDouble(r, v * 0.25);
  }

  static constexpr int kA = 1;
  static constexpr int kB = 2;
  static constexpr int kC = 3;
  vorntest::DbFixture db_;
  int checked_ = 0;
};

// Runs the edits in both tables and compares after every step, so a failure points to the edit
// that caused it. A Sub record has to be kept in two trees with different member lists.
TEST_F(CombinedIndexBPTreeUpkeep, RandomEditsUndoRedoAndReopenMatchARebuild) {
  std::mt19937_64 rng(77);
  Check("built empty");
  for (int step = 0; step < 150; ++step) {
    CDBTable* base = db_->GetTable(u"Base");
    CFileAddressList all;
    base->GetAllRecords(&all);
    // Of twelve values five add, two delete, three change one member, one undoes and one redoes.
    // An empty table gets an add in every case.
    const int what = static_cast<int>(rng() % 12);
    if (what < 5 || all.GetCount() == 0) {
      CDBTable* t = Tables()[rng() % 2];
      const FileAddress at = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(at);
      ASSERT_NE(r, nullptr);
      for (int field : {kA, kB, kC}) ASSERT_TRUE(SetMember(r, field, rng));
      r->Free();
      ASSERT_TRUE(t->AddRecord(at, true));
    } else if (what < 7) {
      const FileAddress at = all[static_cast<int>(rng() % static_cast<uint64_t>(all.GetCount()))];
      // The address may belong to a Sub record; deleting it through Base must clear its entries
      // from both trees.
      ASSERT_TRUE(base->DeleteRecord(at));
    } else if (what < 10) {
      const FileAddress at = all[static_cast<int>(rng() % static_cast<uint64_t>(all.GetCount()))];
      CDBRecord* r = base->CreateRecordMap(at);
      ASSERT_NE(r, nullptr);
      RecordFreeGuard free(r);
      // Adds 0, 1 or 2 to kA and so picks one of the three fields. Field b is not a member of
      // Sub's index and c not of Base's, so some edits concern a single tree.
      ASSERT_TRUE(SetMember(r, kA + static_cast<int>(rng() % 3), rng));
    } else if (what == 10) {
      db_->Undo();
    } else {
      db_->Redo();
    }
    // Reopens after every 25th step, six times in all, the last time right after the final step.
    if (step % 25 == 24) db_.Reopen();
    Check("after a step");
    if (HasFatalFailure()) return;
  }
  // The checks so far could make at most 151 * 2 = 302 comparisons. Asking for over 200 keeps the
  // test from passing merely because the trees were unopened.
  EXPECT_GT(checked_, 200);
  // The loop above ended with a reopen, so these undo steps begin with trees that no edit has
  // opened.
  for (int i = 0; i < 6; ++i) {
    db_->Undo();
    Check("undoing after the steps");
  }
  // A cleared family leaves no entry behind.
  ASSERT_TRUE(db_->GetTable(u"Base")->ClearRecord(false));
  Check("after clearing");
}

}  // namespace

namespace {

// Reaches the stored and the rebuilt entries of a B+ tree combined index.
struct CombEntries : CombinedIndexBPTreeUpkeep {
  using CombinedIndexBPTreeUpkeep::Entries;
  using CombinedIndexBPTreeUpkeep::FromRecords;
  using CombinedIndexBPTreeUpkeep::Stored;
};

// Gives table t a stored B+ tree combined index over these members, as an
// older writer did.
void DescribeBPTreeIndex(CDatabase* db, CDBTable* t, const std::vector<int>& members) {
  // The checks end this helper and not the caller, which goes on to its own assertions about the
  // index.
  ASSERT_TRUE(db->BeginAtom());
  const int n = static_cast<int>(members.size());
  const FileAddress d = db->Block()->Alloc(24 + 4 * n);
  char* data = db->Block()->GetData(d);
  utilon::Store(data, CombIndexTitle{0, n, FileAddress{-1, 0}, FileAddress{-1, 0}});
  for (int i = 0; i < n; ++i) utilon::Store<int32_t>(data + 24 + 4 * i, members[static_cast<size_t>(i)]);
  db->Block()->ReleaseData(d, true);
  // Replaces whatever list the table had by this single descriptor.
  t->GetTableStru()->firstCombIndex = d;
  t->GetTableStru()->combIndexCount = 1;
  t->SetDataChanged();
  ASSERT_TRUE(db->EndAtom());
}

// The entries of a B+ tree combined index's stored tree, read through a
// tree of its own over the same root slot (the index may not have opened
// it since the load); false when the tree is damaged.
bool StoredEntries(CDatabase* db, CDBBPTreeCombIndex* index, CombEntries::Entries* out) {
  // The tree is opened for this read alone. The index's own tree pointer stays null, which the
  // callers need in order to test an index that has not been used since the load.
  CPropOwningTree<CBPTree> stored(db->FileManager(), index->GetCombIndexTreeRootAddr(),
                                  std::make_unique<CBPTreeProp_Double>());
  const double lo = -kInf, hi = kInf;
  return WalkKeyRange(&stored, &lo, &hi, [&](const char* key, const FileAddress& where) {
    double k;
    std::memcpy(&k, key, sizeof k);
    out->emplace(k, where);
    return true;
  });
}

// A fault at every write and sync of one edit that adds records to a table
// and its derived table, each with a B+ tree combined index: the reopened
// file holds none or all of the records, and each stored tree holds exactly
// the entries a rebuild from the records gives.
TEST(CombinedIndexBPTreeFaults, EveryWriteAndSyncOfAnAddingEditShowsNoneOrAll) {
  constexpr int kRecords = 2000;
  // The defaults describe a failed run, so an outcome that is never filled in cannot pass. entries
  // collects a note for every problem found in the indexes.
  struct Outcome {
    bool open = false;
    int base = -1;     // records of the family
    int derived = -1;  // of the derived table alone
    std::string entries;
    uint64_t events = 0;
  };
  // One run with the fault at event `at` of the edit (0: none); answers the
  // events the edit made.
  auto run = [&](uint64_t at, os::FaultKind kind, Outcome* out) {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 300 + at);
    os::ScopedFileSystem swap(&fault);
    fault.CreateDirectory(u"/db");
    vorntest::DbFixture db(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
    CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
    const int a = base->AddField(u"a", FIELDTYPE_INT);
    const int b = base->AddField(u"b", FIELDTYPE_INT64);
    db.Reopen();
    db->AddTable(u"Sub", TABLETYPE_NORMAL, db->GetTable(u"Base"));
    db.Reopen();
    DescribeBPTreeIndex(db.get(), db->GetTable(u"Base"), {a, b});
    DescribeBPTreeIndex(db.get(), db->GetTable(u"Sub"), {b, a});
    db.Reopen();
    CDBTable* tables[2] = {db->GetTable(u"Base"), db->GetTable(u"Sub")};
    EXPECT_TRUE(db->BeginAtom());
    // Builds empty trees before the edit, so the edit has to keep them up record by record.
    for (CDBTable* t : tables) t->GetCombIndex(0)->BuildCombIndexTree();
    EXPECT_TRUE(db->EndAtom());
    // A small journal: the edit's commit checkpoints on its way.
    db->FileManager()->SetJournalLimit(1 << 16);
    // Events are counted from here, which leaves the schema and the empty trees out of the range
    // of the faults.
    const uint64_t start = fault.EventCount();
    if (at > 0) fault.InjectAt(at, kind);
    db->BeginEdit();
    for (int i = 0; i < kRecords && !fault.IsDead(); ++i) {
      CDBTable* t = tables[i % 2];
      const FileAddress where = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(where);
      if (r == nullptr) break;
      t->GetField(a)->DirectSetInteger(r, i % 17);
      // Repeats a every 17 records and leaves b null in every fifth, so the trees get equal
      // members and null ones as well.
      if (i % 5 != 0) t->GetField(b)->DirectSetInt64(r, int64_t{i} << 33);
      t->InnerAddRecord(r, true);
      r->Free();
    }
    db->EndEdit(u"add", u"add");
    out->events = fault.EventCount() - start;
    // After a power cut the database is given up and opened from what survived; after an I/O error
    // it is closed and reopened in the normal way. The run without a fault also takes the second
    // path, because at is 0.
    if (kind == os::FaultKind::PowerLoss && at > 0) {
      fault.PowerCut();
      db.Abandon();
      fault.Revive();
      db.Open();
    } else {
      db.Reopen();
    }
    CDBTable* t = db->GetTable(u"Base");
    CDBTable* sub = db->GetTable(u"Sub");
    out->open = t != nullptr && sub != nullptr;
    if (!out->open) return;
    CFileAddressList all, own;
    t->GetAllRecords(&all);
    // Counts the derived table's own records apart from the family's, so a half that is missing
    // from one table shows up.
    sub->GetAllInstanceRecords(&own);
    out->base = all.GetCount();
    out->derived = own.GetCount();
    for (CDBTable* x : {t, sub}) {
      auto* index = dynamic_cast<CDBBPTreeCombIndex*>(x->GetCombIndex(0));
      if (index == nullptr) {
        out->entries += " no index;";
        continue;
      }
      // The reopened index has not opened its stored tree yet: it is read
      // through a tree of its own over the same root slot.
      const CombEntries::Entries want = CombEntries::FromRecords(index);
      // Proves that the index was not opened on the way, so the entries below really come from the
      // stored tree.
      ASSERT_EQ(index->GetCombIndexTree(), nullptr);
      CombEntries::Entries got;
      if (!StoredEntries(db.get(), index, &got)) out->entries += " damaged tree;";
      if (got != want) {
        out->entries += " table " + std::to_string(x->ID()) + ": " + std::to_string(got.size()) + " stored, " +
                        std::to_string(want.size()) + " from the records;";
      }
    }
  };
  Outcome whole;
  // The kind has no effect here, as no fault is set for event 0. The run gives the event count and
  // shows that the full edit passes.
  run(0, os::FaultKind::PowerLoss, &whole);
  const uint64_t events = whole.events;
  ASSERT_TRUE(whole.open);
  ASSERT_EQ(whole.base, kRecords);
  ASSERT_EQ(whole.derived, kRecords / 2);
  ASSERT_EQ(whole.entries, "");
  ASSERT_GT(events, 1u);
  std::printf("faults at %d events\n", static_cast<int>(events));
  int wrong = 0;
  // Each event is hit twice, once by a power cut and once by an I/O error, with a fresh database
  // for every run.
  for (os::FaultKind kind : {os::FaultKind::PowerLoss, os::FaultKind::IOError}) {
    for (uint64_t at = 1; at <= events; ++at) {
      Outcome o;
      run(at, kind, &o);
      const bool whole = o.base == kRecords && o.derived == kRecords / 2;
      const bool none = o.base == 0 && o.derived == 0;
      // wrong goes up only for a failed run, and the first ten are reported, so a general fault
      // does not flood the output. All the runs are still made.
      if ((!o.open || !(whole || none) || !o.entries.empty()) && ++wrong <= 10) {
        ADD_FAILURE() << (kind == os::FaultKind::PowerLoss ? "power cut" : "I/O error") << " at event " << at
                      << " of " << events << ": open " << o.open << ", " << o.base << " records, " << o.derived
                      << " derived," << o.entries;
      }
    }
  }
}

}  // namespace

namespace {

// Notes the page of every read of each file.
class PageReadLog : public vorntest::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    const os::Status st = base()->Open(path, mode, options, out);
    // Wraps each file that was opened, so its reads pass through Watched; a failed open is
    // returned as it is.
    if (st == os::Status::Ok) *out = std::make_unique<Watched>(std::move(*out), this, std::u16string(path));
    return st;
  }
  // Returns a copy made under the lock, so the caller can look at it while other reads go on being
  // noted.
  std::set<int64_t> PagesRead(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_[path];
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.clear();
  }

 private:
  class Watched : public vorntest::ForwardingFile {
   public:
    Watched(std::unique_ptr<os::File> inner, PageReadLog* log, std::u16string path)
        : ForwardingFile(std::move(inner)), log_(log), path_(std::move(path)) {}
    os::Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
      {
        // The lock covers the note alone and is gone before the real read, so parallel reads do
        // not wait for each other.
        std::lock_guard<std::mutex> lock(log_->mutex_);
        // Notes each page of a longer read: two pages read from the start of page 3 give 3 and 4.
        for (uint64_t at = offset; at < offset + n; at += PAGESTOR_PAGE_SIZE) {
          log_->reads_[path_].insert(static_cast<int64_t>(at / PAGESTOR_PAGE_SIZE));
        }
      }
      return ForwardingFile::Read(offset, buf, n, got);
    }

   private:
    // A plain pointer without ownership, so the log has to outlive the files; the test declares it
    // before the database.
    PageReadLog* log_;
    std::u16string path_;
  };
  std::mutex mutex_;
  std::map<std::u16string, std::set<int64_t>> reads_;
};

// A reopened file with the paged box index answers box and segment searches
// of the table and its derived table from the tree pages alone: no page that
// holds a record is read.
TEST(PagedBoxIndexReopened, SearchesReadNoRecordPage) {
  os::MemFileSystem mem;
  PageReadLog log(&mem);
  os::ScopedFileSystem swap(&log);
  log.CreateDirectory(u"/db");
  vorntest::DbFixture db(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
  CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
  const int field = base->AddField(u"box", FIELDTYPE_BOX);
  ASSERT_TRUE(db->BeginAtom());
  base->GetField(field)->GetFieldStru()->isIndex = 1;
  base->GetField(field)->SetDataChanged();
  ASSERT_TRUE(db->EndAtom());
  // Chooses the paged kind, whose tree lies in the file; the memory kind would have to be filled
  // from the records.
  SetOptionsByte(db.get(), 0);
  db.Reopen();
  ASSERT_NE(db->AddTable(u"Derived", TABLETYPE_NORMAL, db->GetTable(u"Base")), -1);
  db.Reopen();
  CDBTable* tables[2] = {db->GetTable(u"Base"), db->GetTable(u"Derived")};
  db->BeginEdit();
  for (int i = 0; i < 600; ++i) {
    CDBTable* t = tables[i % 2];
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    ASSERT_NE(r, nullptr);
    const double x = (i * 37) % 100, y = (i * 11) % 100, z = i % 7;
    t->GetField(field)->DirectSetBox(r, Box(x, y, z, x + 1.5, y + 1.5, z + 1));
    t->InnerAddRecord(r, true);
    r->Free();
  }
  db->EndEdit(u"add", u"add");
  // Where the records live, and what each search must answer.
  std::set<int64_t> recordPages;
  // For a segment query, box.min and box.max are the two end points and not the corners of a box.
  struct Query {
    bool segment;
    CBox3<double> box;
    int table;
    bool instanceOnly;
    std::multiset<FileAddress> want;
  };
  std::vector<Query> queries = {
      {false, Box(10, 10, 0, 40, 30, 3), 0, false, {}}, {false, Box(10, 10, 0, 40, 30, 3), 0, true, {}},
      {false, Box(-5, -5, -5, 200, 200, 200), 1, true, {}}, {true, Box(0, 0, 0, 100, 100, 7), 0, false, {}},
      {true, Box(50, 0, 3, 50, 100, 3), 1, false, {}},
  };
  auto search = [&](CDatabase* d, const Query& q) {
    CDBTable* t = d->GetTable(q.table == 0 ? u"Base" : u"Derived");
    // The field comes from Base for both tables; the table ID passed to Search does the limiting.
    auto* f = static_cast<CDBBoxField*>(d->GetTable(u"Base")->GetField(field));
    CFileAddressList found;
    if (q.segment) {
      f->BoxIndex()->Search(q.box.min, q.box.max, t->ID(), &found, 0.5, q.instanceOnly);
    } else {
      f->BoxIndex()->Search(t->ID(), q.box, &found, 0.0, q.instanceOnly);
    }
    return AsSet(found);
  };
  for (Query& q : queries) {
    // The answers are taken before the reopen and serve afterwards as the expected ones.
    q.want = search(db.get(), q);
    // An empty answer would make the later comparison, and the claim about the pages, worth
    // little.
    EXPECT_FALSE(q.want.empty());
  }
  {
    CFileAddressList all;
    db->GetTable(u"Base")->GetAllRecords(&all);
    ASSERT_EQ(all.GetCount(), 600);
    for (int i = 0; i < all.GetCount(); ++i) {
      // A record's address names a logical page, while the log notes places in the file, so the
      // page is translated first.
      const int phys = db->FileManager()->GetPageAddr(all[i].page);
      ASSERT_GE(phys, 0);
      recordPages.insert(phys + 1);  // the file's first page is its header
    }
  }
  db.Reopen();
  const std::u16string path = db->FileManager()->GetPath();
  // Opening the file reads pages too. They are dropped here, so that what is left comes from the
  // searches.
  log.Forget();
  for (const Query& q : queries) EXPECT_EQ(search(db.get(), q), q.want);
  const std::set<int64_t> read = log.PagesRead(path);
  EXPECT_FALSE(read.empty()) << "the tree pages come from the file";
  std::vector<int64_t> both;
  // Both inputs are sets and therefore sorted, which set_intersection requires.
  std::set_intersection(read.begin(), read.end(), recordPages.begin(), recordPages.end(), std::back_inserter(both));
  // The message is put together only when the check fails, and then both has a first element to
  // show.
  EXPECT_TRUE(both.empty()) << both.size() << " record pages read, the first " << both.front();
  // Mapping a found record does read its page: the watch sees record reads.
  CFileAddressList one;
  db->GetTable(u"Base")->GetAllRecords(&one);
  ASSERT_GT(one.GetCount(), 0);
  {
    RecordFreeGuard r(db->GetTable(u"Base")->CreateRecordMap(one[0]));
    ASSERT_NE(r.get(), nullptr);
  }
  const std::set<int64_t> after = log.PagesRead(path);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](int64_t p) { return recordPages.count(p) != 0; }));
}

}  // namespace

namespace {

// Fields inserted and deleted in a family whose tables have B+ tree
// combined indexes, the stored trees not yet opened since the file was
// opened: the rewrite rebuilds each tree from the moved records, so the
// stored entries are exactly the records' again, with no entry left naming
// an old address. Clearing the records right after an open empties them.
TEST(CombinedIndexBPTreeFieldChanges, RebuiltTreesHoldOnlyTheMovedRecords) {
  vorntest::DbFixture db;
  CDBTable* base = db->GetTable(db->AddTable(u"Base", TABLETYPE_NORMAL));
  const int a = base->AddField(u"a", FIELDTYPE_INT);
  const int b = base->AddField(u"b", FIELDTYPE_INT64);
  db.Reopen();
  ASSERT_NE(db->AddTable(u"Sub", TABLETYPE_NORMAL, db->GetTable(u"Base")), -1);
  db.Reopen();
  DescribeBPTreeIndex(db.get(), db->GetTable(u"Base"), {a, b});
  DescribeBPTreeIndex(db.get(), db->GetTable(u"Sub"), {b, a});
  db.Reopen();
  ASSERT_TRUE(db->BeginAtom());
  for (const char16_t* name : {u"Base", u"Sub"}) db->GetTable(name)->GetCombIndex(0)->BuildCombIndexTree();
  ASSERT_TRUE(db->EndAtom());
  for (int i = 0; i < 200; ++i) {
    // Even numbers go to Base and odd ones to Sub, 100 records each.
    CDBTable* t = db->GetTable(i % 2 == 0 ? u"Base" : u"Sub");
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      // The map lives in a block of its own, so it is given back before AddRecord takes the record
      // by address.
      ASSERT_TRUE(t->GetField(u"a")->SetInteger(r.get(), i % 13));
      ASSERT_TRUE(t->GetField(u"b")->SetInt64(r.get(), int64_t{i} << 35));
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  // Each stored tree, read through a tree of its own, against the records.
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char16_t* name : {u"Base", u"Sub"}) {
      CDBTable* t = db->GetTable(name);
      ASSERT_EQ(t->GetCombIndexCount(), 1);
      auto* index = dynamic_cast<CDBBPTreeCombIndex*>(t->GetCombIndex(0));
      ASSERT_NE(index, nullptr);
      CombEntries::Entries got;
      ASSERT_TRUE(StoredEntries(db.get(), index, &got));
      const CombEntries::Entries want = CombEntries::FromRecords(index);
      EXPECT_EQ(got, want) << "table " << t->ID() << ": " << got.size() << " stored, " << want.size()
                           << " from the records";
    }
  };
  check("built");
  // Reopened so that the insert meets trees that have not been opened since the load. The rewrite
  // moves the records, so entries kept from before would name old addresses.
  db.Reopen();
  ASSERT_TRUE(db->GetTable(u"Base")->InsertField(1, u"first", FIELDTYPE_DOUBLE));
  // The new field takes position 1 and moves both members up by one; the stored member list has to
  // follow.
  EXPECT_EQ(db->GetTable(u"Base")->GetCombIndex(0)->GetFieldIndexes(), (std::vector<int>{a + 1, b + 1}));
  check("inserted after reopening");
  db.Reopen();
  check("inserted, reopened");
  // Removes the field inserted above, so the records are rewritten once more. No reopen is made
  // before the next check, which reads the stored trees directly.
  db->GetTable(u"Base")->DeleteField(1);
  check("deleted");
  db.Reopen();
  check("deleted, reopened");
  // Clearing the family right after an open empties the stored trees too.
  db.Reopen();
  ASSERT_TRUE(db->GetTable(u"Base")->ClearRecord(false));
  check("cleared after reopening");
  db.Reopen();
  check("cleared, reopened");
}

// A deleted B+ tree combined index gives its tree's pages back, opened or
// not since the load: made and deleted over and over, the file stops
// growing.
TEST(CombinedIndexBPTreeDelete, TheTreePagesAreFreed) {
  vorntest::DbFixture db;
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  const int a = t->AddField(u"a", FIELDTYPE_INT);
  // Gives each record its own key, so the rebuilt tree gets 3000 different entries in every round.
  for (int i = 0; i < 3000; ++i) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      ASSERT_TRUE(t->GetField(a)->SetInteger(r.get(), i));
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  std::vector<int> pages;
  for (int round = 0; round < 6; ++round) {
    // The previous round deleted its index, so every round starts again from a table without one.
    DescribeBPTreeIndex(db.get(), db->GetTable(u"T"), {a});
    db.Reopen();
    t = db->GetTable(u"T");
    ASSERT_EQ(t->GetCombIndexCount(), 1);
    ASSERT_TRUE(db->BeginAtom());
    t->GetCombIndex(0)->BuildCombIndexTree();
    ASSERT_TRUE(db->EndAtom());
    // Every other round the tree is left unopened before the delete.
    if (round % 2 == 1) {
      // In odd rounds the delete meets a tree known only by its stored root; in even rounds it
      // meets the one just built.
      db.Reopen();
      t = db->GetTable(u"T");
    }
    t->DeleteCombIndex(0);
    ASSERT_EQ(t->GetCombIndexCount(), 0);
    pages.push_back(db->FileManager()->GetPageCount());
  }
  // Compared with round 1 and not round 0, because by then both kinds of delete have run once and
  // the room they need exists. Any page kept back in rounds 2 to 5 would show as growth.
  EXPECT_EQ(pages.back(), pages[1]) << "the file grew from " << pages[1] << " to " << pages.back() << " pages";
}

}  // namespace
