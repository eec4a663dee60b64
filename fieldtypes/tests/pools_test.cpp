// The shared text and coordinate-system pools and the fields over them:
// hashes, sharing and reference counts, the stored chain across reopens
// (removal, IDs, damaged chains), log forms byte for byte, a random model
// of sets, nulls, deletes, undo and redo whose counts must equal the cells
// holding each ID, and eight threads writing texts at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "field/field.h"
#include "fieldtypes/poolfields.h"
#include "fieldtypes/refpools.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filestream.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::SchemaBuilder;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the origin varies; the axes are the unit vectors. NaN, infinities and -0.0 pass through
// unchanged, which the hash and sharing tests depend on.
CCoord3<double> Coord(double ox, double oy = 0, double oz = 0) {
  CCoord3<double> c;
  c.origin = {ox, oy, oz};
  c.xAxis = {1, 0, 0};
  c.yAxis = {0, 1, 0};
  c.zAxis = {0, 0, 1};
  return c;
}

// A freed slot of size bytes is handed out again before the block grows by
// more than a page of such slots; one still in use never is.
bool WasFreed(CBlock* block, const FileAddress& item, int size) {
  // Slots stay taken until the search ends, since one freed at once could be handed out again on
  // the next turn and hide the rest. Size 24 allows 341 tries and size 8 allows 1024. Alloc and
  // Free change the block, so callers run this between BeginAtom and EndAtom.
  std::vector<FileAddress> taken;
  bool found = false;
  for (int i = 0; i < 2 * 4096 / size && !found; ++i) {
    taken.push_back(block->Alloc(size));
    found = taken.back() == item;
  }
  for (const FileAddress& a : taken) block->Free(a);
  return found;
}

std::vector<unsigned char> Bytes(std::initializer_list<unsigned> list) {
  std::vector<unsigned char> out;
  for (unsigned b : list) out.push_back(static_cast<unsigned char>(b));
  return out;
}

TEST(PoolHashes, TextsAndCoordinateSystems) {
  // Each character is weighted by its position counted from 1: 97*1 + 98*2 + 99*3 = 590.
  EXPECT_EQ(RefStringHash(u"abc"), 590u);
  EXPECT_EQ(RefStringHash(u""), 0u);
  // Products past 2^31 wrap as 32-bit signed products: 39999 ones, then
  // 40000 * 0xFFFF, which wraps to -1673567296.
  std::u16string longText(39999, u'\x1');
  longText += u'\xFFFF';
  // The ones add up to 39999 * 40000 / 2 = 799980000, and the wrapped last product brings the sum
  // to -873587296. A negative sum is what makes the mask on the next line matter: it clears the
  // top bit of the 64-bit value.
  const int64_t sum = int64_t{39999} * 40000 / 2 - 1673567296;
  EXPECT_EQ(RefStringHash(longText), static_cast<uint64_t>(sum) & 0x7FFFFFFFFFFFFFFFULL);

  // Equal hashes do not mean a shared entry: the pool keeps origins +0.0 and -0.0 apart although
  // they hash alike.
  EXPECT_EQ(RefCoordHash(Coord(0, 0, 0)), RefCoordHash(Coord(-0.0, 0, 0)));
  CCoord3<double> zero{};
  EXPECT_EQ(RefCoordHash(zero), 1ULL << 63);
  // Not finite, or too small for e^-ceil(ln a): one fixed hash, no UB.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RefCoordHash(Coord(kNaN)), RefCoordHash(Coord(inf)));
  EXPECT_EQ(RefCoordHash(Coord(-inf)), RefCoordHash(Coord(kNaN)));
  // All axes are zero here because unit axes would swamp so small a value in the sum. Its
  // logarithm is about -744.4, so the scale factor would be e^744, beyond the largest double
  // (about e^709.8).
  const CCoord3<double> tiny = [] {
    CCoord3<double> c{};
    c.origin.x = std::numeric_limits<double>::denorm_min();
    return c;
  }();
  EXPECT_EQ(RefCoordHash(tiny), RefCoordHash(Coord(kNaN)));
  // Equal sums hash alike; the value lies in [2^63 / e, 2^63].
  const uint64_t h = RefCoordHash(Coord(3.5));
  // Scaling a by e^-ceil(ln a) leaves a factor between 1/e and 1, which times 2^63 gives these two
  // bounds.
  EXPECT_GE(h, static_cast<uint64_t>(9223372036854775808.0 / std::exp(1.0)));
  EXPECT_LE(h, 1ULL << 63);
}

// A database with table T of two text fields, a coordinate field, an int
// and a variant.
class PoolsTest : public ::testing::Test {
 public:
  void SetUp() override {
    SchemaBuilder(db_)
        .Table(u"T")
        .Add(u"a", FIELDTYPE_MEMO)
        .Add(u"b", FIELDTYPE_MEMO)
        .Coord3d(u"c")
        .Int(u"n")
        .Add(u"v", FIELDTYPE_VARIANT)
        .Build();
  }
  // The guards free record maps that belong to db_, so they are dropped while the database still
  // exists.
  void TearDown() override { handles_.clear(); }

  CDBTable* T() { return vorntest::Table(db_, u"T"); }
  CDBField* F(const std::u16string& name) { return vorntest::Field(db_, u"T", name); }
  CRefStringDBObjectPool* Strings() { return db_->stringPool(); }
  CRefCoorDBObjectPool* Coords() { return db_->coorPool(); }
  // The cast is unchecked, so pass only the pooled fields a, b and c. The variant v is not one of
  // them; CountProblems reads its cell directly. A result of -1 means the cell refers to no entry.
  int32_t ID(const std::u16string& field, CDBRecord* r) {
    return static_cast<CDBPoolIDField*>(F(field))->GetRefIndex(r);
  }

  // EXPECT is used because gtest's ASSERT macros need a function returning void; a failed add is
  // therefore reported, but the code still goes on to map the address.
  CDBRecord* Added() {
    const FileAddress at = T()->NewRecord();
    EXPECT_TRUE(T()->AddRecord(at, true));
    return Map(at);
  }
  // The map stays owned by handles_, so callers must not free it. The pointer is good until
  // handles_ is cleared, which Reopen, TearDown and some steps of the model test do.
  CDBRecord* Map(const FileAddress& at) {
    CDBRecord* r = T()->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    handles_.push_back(std::make_unique<RecordFreeGuard>(r));
    return r;
  }
  std::vector<FileAddress> Records() {
    CFileAddressList list;
    T()->GetAllRecords(&list);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  // Maps are released before the database closes. Every CDBRecord pointer taken earlier is dead
  // afterwards, so tests that go on past a reopen keep FileAddress values and map them again.
  void Reopen() {
    handles_.clear();
    db_.Reopen();
  }
  // The text is copied before the CString is freed. The marker "<null>" keeps a null cell distinct
  // from an empty text.
  std::u16string Text(const std::u16string& field, CDBRecord* r) {
    CString* s = F(field)->CreateStringMap(r);
    if (s == nullptr) return u"<null>";
    std::u16string t(s->View());
    s->Free();
    return t;
  }
  // The log form of a cell as bytes.
  std::vector<unsigned char> LogForm(CDBField* f, CDBRecord* r) {
    // The buffer has exactly the size GetLogSize announces, so the comparison below checks that
    // the announced size and the bytes written agree.
    std::vector<signed char> form(static_cast<size_t>(f->GetLogSize(r)));
    EXPECT_EQ(f->SaveDataToLog(r, form.data()), static_cast<int>(form.size()));
    return std::vector<unsigned char>(form.begin(), form.end());
  }

  // Every entry's count equals the cells holding its ID, over the text
  // fields, the variant's texts and the coordinate field, and the stored chains hold exactly the
  // referenced entries.
  std::string CountProblems() {
    // The expected counts are built from the cells alone, then compared with the stored chain and
    // with the pool in memory. The result is a text naming each mismatch, empty when all agree, so
    // a failed comparison with "" prints the details.
    std::map<int32_t, int32_t> texts, coords;
    for (const FileAddress& at : Records()) {
      CDBRecord* r = T()->CreateRecordMap(at);
      if (r == nullptr) return "unmappable record";
      // A local guard frees the map at the end of each turn. Going through Map would pile up
      // handles, since the model test calls this after every step.
      RecordFreeGuard free(r);
      for (const char16_t* name : {u"a", u"b"}) {
        if (ID(name, r) != -1) ++texts[ID(name, r)];
      }
      if (ID(u"c", r) != -1) ++coords[ID(u"c", r)];
      // A variant cell holds a pool ID only while its type is text; an integer's bytes, read the
      // same way, would be counted as a reference to some unrelated ID.
      if (F(u"v")->DataType(r) == FIELDTYPE_MEMO && !F(u"v")->DirectGetNull(r)) {
        ++texts[utilon::Load<int32_t>(F(u"v")->GetCellPtr(r))];
      }
    }
    std::string problems;
    // The pool is an auto parameter because the text and coordinate pools are different classes
    // that offer the same calls.
    const auto check = [&](const char* what, const std::map<int32_t, int32_t>& cells, auto* pool) {
      std::map<int32_t, int32_t> stored;
      for (const auto& [id, count] : pool->storedChain()) {
        if (!stored.emplace(id, count).second) problems += std::string(what) + " ID twice in chain; ";
        if (pool->refCount(id) != count) problems += std::string(what) + " memory count differs; ";
      }
      // Comparing whole maps finds faults in both directions: an entry no cell refers to, a cell
      // whose ID is not stored, and a count that differs.
      if (stored != cells) {
        problems += std::string(what) + " chain:";
        for (const auto& [id, n] : stored) problems += " " + std::to_string(id) + "x" + std::to_string(n);
        problems += " cells:";
        for (const auto& [id, n] : cells) problems += " " + std::to_string(id) + "x" + std::to_string(n);
        problems += "; ";
      }
      // The chain says nothing of entries that exist only in memory; comparing the pool's size
      // with the number of distinct IDs in use does.
      if (pool->size() != static_cast<int>(cells.size())) problems += std::string(what) + " pool size; ";
    };
    check("text", texts, Strings());
    check("coord", coords, Coords());
    return problems;
  }

  vorntest::DbFixture db_;
  // Declared after db_, so that it is also destroyed before it.
  std::vector<std::unique_ptr<RecordFreeGuard>> handles_;
};

TEST_F(PoolsTest, EqualTextsShareOneStoredEntryUntilTheLastReferenceGoes) {
  CDBRecord* r1 = Added();
  CDBRecord* r2 = Added();
  ASSERT_TRUE(F(u"a")->SetString(r1, u"abc"));
  ASSERT_TRUE(F(u"b")->SetString(r2, u"abc"));
  // The two cells lie in different fields and different records, which shows that sharing spans
  // the whole database rather than one field.
  const int32_t id = ID(u"a", r1);
  EXPECT_EQ(ID(u"b", r2), id);
  EXPECT_EQ(Strings()->refCount(id), 2);
  EXPECT_EQ(Strings()->storedChain(), (std::vector<std::pair<int32_t, int32_t>>{{id, 2}}));
  // One 24-byte entry whose text item holds "abc" and its terminator.
  const FileAddress entry = db_->Block()->GetData(db_->GetDatabaseStru()->stringPoolRoot) != nullptr
                                ? db_->GetDatabaseStru()->stringPoolRoot
                                : FileAddress{-1, 0};
  ASSERT_NE(entry.page, -1);
  // Pairs with the GetData in the condition above. The flag is false where the bytes were only
  // read, and true where a test has changed them.
  db_->Block()->ReleaseData(entry, false);
  EXPECT_EQ(db_->Block()->Size(entry), CBlock::NormalSize(24));
  char* item = db_->Block()->GetData(entry);
  // In the 24-byte entry the ID is at offset 0, the address of the text item at 8 and the address
  // of the next entry at 16.
  const auto textAt = utilon::Load<FileAddress>(item + 8);
  db_->Block()->ReleaseData(entry, false);
  char* text = db_->Block()->GetData(textAt);
  // Eight bytes are three UTF-16 units plus the terminator.
  EXPECT_EQ(std::memcmp(text, u"abc", 8), 0);
  db_->Block()->ReleaseData(textAt, false);

  // An unchanged text keeps the ID and the count.
  ASSERT_TRUE(F(u"a")->SetString(r1, u"abc"));
  EXPECT_EQ(Strings()->refCount(id), 2);
  ASSERT_TRUE(F(u"a")->SetNull(r1));
  EXPECT_EQ(Strings()->refCount(id), 1);
  // The cell in field b still holds the ID, so deleting the record has to give up its reference
  // just as SetNull does. This was the last one, so the entry goes and the root returns to page
  // -1, the mark of an empty chain.
  ASSERT_TRUE(T()->DeleteRecord(r2->Addr()));
  EXPECT_EQ(Strings()->size(), 0);
  EXPECT_EQ(db_->GetDatabaseStru()->stringPoolRoot.page, -1);
  ASSERT_TRUE(db_->BeginAtom());
  EXPECT_TRUE(WasFreed(db_->Block(), entry, 24)) << "the entry's item";
  EXPECT_TRUE(WasFreed(db_->Block(), textAt, 8)) << "the text's item";
  ASSERT_TRUE(db_->EndAtom());
  EXPECT_EQ(Strings()->indexOf(u"abc"), -1);
  EXPECT_EQ(CountProblems(), "");
  Reopen();
  EXPECT_EQ(Strings()->size(), 0);
}

TEST_F(PoolsTest, RemovalRelinksTheStoredChainAndIDsGoOnAfterTheLargest) {
  std::vector<FileAddress> at;
  for (const char16_t* t : {u"first", u"middle", u"last"}) {
    CDBRecord* r = Added();
    ASSERT_TRUE(F(u"a")->SetString(r, t));
    at.push_back(r->Addr());
  }
  // Removing the middle entry makes the first one link to the last. Nulling at[0] further down
  // removes the head instead, so the root itself has to move.
  ASSERT_TRUE(F(u"a")->SetNull(Map(at[1])));
  Reopen();
  EXPECT_EQ(Strings()->storedChain(), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {2, 1}}));
  EXPECT_EQ(Text(u"a", Map(at[2])), u"last");
  ASSERT_TRUE(F(u"a")->SetNull(Map(at[0])));
  Reopen();
  EXPECT_EQ(Strings()->storedChain(), (std::vector<std::pair<int32_t, int32_t>>{{2, 1}}));
  EXPECT_EQ(CountProblems(), "");

  // An emptied pool starts again at 0 once reopened; stored IDs 0, 3 and 7
  // make the next value 8.
  ASSERT_TRUE(F(u"a")->SetNull(Map(at[2])));
  Reopen();
  for (int i = 0; i < 8; ++i) {
    CDBRecord* r = Added();
    // The texts "t0" to "t7" all differ, as an equal one would share an ID. Freed IDs are not
    // given out again in the same session: "t1" gives up ID 1 at once, yet "t2" still gets 2.
    ASSERT_TRUE(F(u"b")->SetString(r, (u"t" + std::u16string(1, char16_t(u'0' + i))).c_str()));
    EXPECT_EQ(ID(u"b", r), i);
    if (i != 0 && i != 3 && i != 7) {
      ASSERT_TRUE(F(u"b")->SetNull(r));
    }
  }
  Reopen();
  // On opening, the last ID is the largest one stored, so the gaps at 1, 2, 4, 5 and 6 stay unused
  // and the next text gets 8.
  EXPECT_EQ(Strings()->lastID(), 7);
  CDBRecord* r = Added();
  ASSERT_TRUE(F(u"a")->SetString(r, u"new"));
  EXPECT_EQ(ID(u"a", r), 8);
  EXPECT_EQ(CountProblems(), "");
}

TEST_F(PoolsTest, CoordinateSystemsShareByOriginBytesAndEqualDoubles) {
  CDBRecord* r1 = Added();
  CDBRecord* r2 = Added();
  CDBRecord* r3 = Added();
  ASSERT_TRUE(F(u"c")->SetCoord3(r1, Coord(0.0)));
  ASSERT_TRUE(F(u"c")->SetCoord3(r2, Coord(-0.0)));
  EXPECT_NE(ID(u"c", r1), ID(u"c", r2)) << "+0.0 and -0.0 origins are two entries";
  CCoord3<double> negativeAxis = Coord(0.0);
  negativeAxis.xAxis.y = -0.0;
  ASSERT_TRUE(F(u"c")->SetCoord3(r3, negativeAxis));
  EXPECT_EQ(ID(u"c", r3), ID(u"c", r1)) << "axes +0.0 and -0.0 are one entry";
  EXPECT_EQ(Coords()->refCount(ID(u"c", r1)), 2);

  // A system with a NaN is never shared (the pool alone: the field refuses it).
  CCoord3<double> withNaN = Coord(1.0);
  withNaN.zAxis.z = kNaN;
  // Calling the pool directly bypasses the field, so the test opens the atom itself.
  ASSERT_TRUE(db_->BeginAtom());
  int32_t first = -1, second = -1;
  ASSERT_TRUE(Coords()->setCoor(&first, withNaN, -1));
  ASSERT_TRUE(Coords()->setCoor(&second, withNaN, -1));
  EXPECT_NE(first, second);
  // NaN compares unequal even to itself, so a search by value cannot find such an entry; only its
  // ID reaches it.
  EXPECT_EQ(Coords()->indexOf(withNaN), -1);
  // No cell holds these IDs, so without both releases the entries would remain and CountProblems
  // would report them at the end.
  ASSERT_TRUE(Coords()->unRef(first));
  ASSERT_TRUE(Coords()->unRef(second));
  ASSERT_TRUE(db_->EndAtom());

  // An ID the pool lacks reads as origin (NaN, 0, 0) with the unit axes.
  const CCoord3<double> none = Coords()->getCoor(-1);
  EXPECT_TRUE(std::isnan(none.origin.x));
  EXPECT_EQ(none.origin.y, 0.0);
  EXPECT_EQ(none.origin.z, 0.0);
  const CCoord3<double> unit = Coord(0);
  // 72 bytes are three axes of three doubles, compared in one go from xAxis onwards.
  EXPECT_EQ(std::memcmp(&none.xAxis, &unit.xAxis, 72), 0);
  EXPECT_TRUE(F(u"c")->GetNull(Added()));
  EXPECT_TRUE(std::isnan(F(u"c")->GetCoord3(Added()).origin.x));

  // r1 leaves the entry it shared with r3, whose count falls from 2 to 1, and takes a new one.
  ASSERT_TRUE(F(u"c")->SetCoord3(r1, Coord(5.0)));
  EXPECT_EQ(Coords()->refCount(ID(u"c", r3)), 1);
  EXPECT_TRUE(F(u"c")->SameCoord3Value(r1, Coord(5.0)));
  Reopen();
  EXPECT_EQ(CountProblems(), "");
  // The three are origin +0.0 from r3, -0.0 from r2 and 5.0 from r1; the records added for the
  // null checks hold none.
  EXPECT_EQ(Coords()->size(), 3);
}

TEST_F(PoolsTest, LogFormsByteForByte) {
  CDBRecord* r = Added();
  ASSERT_TRUE(F(u"a")->SetString(r, u"ab"));
  // The leading 0x0A is the size of what follows: a 4-byte count plus three 2-byte units, 10
  // bytes. The count of 3 includes the terminator. The null cell below has size 4 and count 0,
  // with no text at all.
  EXPECT_EQ(LogForm(F(u"a"), r), Bytes({0x0A, 0, 0, 0, 3, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0}));
  EXPECT_EQ(LogForm(F(u"b"), r), Bytes({4, 0, 0, 0, 0, 0, 0, 0}));
  auto* memo = static_cast<CDBRefMemoField*>(F(u"a"));
  EXPECT_EQ(memo->GetDataSize(r), 10);
  // GetData returns the log form without its leading size, in memory that the caller releases with
  // free.
  char* data = memo->GetData(r);
  EXPECT_EQ(std::memcmp(data, "\x03\0\0\0a\0b\0\0\0", 10), 0);
  std::free(data);

  // An ID the pool lacks: count 0 and a lone terminator, as the size says.
  CDBRecord* lost = Added();
  ASSERT_TRUE(db_->BeginAtom());
  // The ID is written straight into the cell, so no entry or count stands behind it. The form then
  // has size 6: the 4-byte count and a 2-byte terminator.
  utilon::Store<int32_t>(F(u"b")->GetCellPtr(lost), 99);
  ASSERT_TRUE(db_->EndAtom());
  EXPECT_EQ(LogForm(F(u"b"), lost), Bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Text(u"b", lost), u"<null>");
  ASSERT_TRUE(db_->BeginAtom());
  // SetNull would try to release a reference that was never taken. Clearing only the cell removes
  // the false ID before CountProblems looks at it.
  static_cast<CDBRefMemoField*>(F(u"b"))->ClearRefIndex(lost);
  ASSERT_TRUE(db_->EndAtom());

  // Loading: the form of "ab" into another record, count 0 makes -1, and a
  // count past the logged size reads no further than the size.
  CDBRecord* other = Added();
  const std::vector<unsigned char> ab = LogForm(F(u"a"), r);
  // The return value is the number of bytes consumed, 4 for the size plus 10. Loading looks the
  // text up in the pool, so the second record shares the ID and the count rises to 2.
  EXPECT_EQ(F(u"a")->LoadDataFromLog(other, reinterpret_cast<const signed char*>(ab.data())), 14);
  EXPECT_EQ(ID(u"a", other), ID(u"a", r));
  EXPECT_EQ(Strings()->refCount(ID(u"a", r)), 2);
  const std::vector<unsigned char> empty = Bytes({4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(F(u"a")->LoadDataFromLog(other, reinterpret_cast<const signed char*>(empty.data())), 8);
  EXPECT_EQ(ID(u"a", other), -1);
  // The size 8 leaves 4 bytes after the count, room for two units, while the count claims 0x3E8 =
  // 1000. Loading stops at "xy" and consumes 4 + 8 = 12 bytes.
  const std::vector<unsigned char> overlong = Bytes({8, 0, 0, 0, 0xE8, 3, 0, 0, 0x78, 0, 0x79, 0});
  EXPECT_EQ(F(u"a")->LoadDataFromLog(other, reinterpret_cast<const signed char*>(overlong.data())), 12);
  EXPECT_EQ(Text(u"a", other), u"xy");

  // A null coordinate cell: 96 bytes that load back as null.
  CDBField* c = F(u"c");
  const std::vector<unsigned char> nullCoord = LogForm(c, r);
  // 96 bytes are twelve doubles; unlike texts, this form has no leading size.
  ASSERT_EQ(nullCoord.size(), 96u);
  // The cell gets a value first, so that loading the null form has something to replace.
  ASSERT_TRUE(c->SetCoord3(other, Coord(2.0)));
  EXPECT_EQ(c->LoadDataFromLog(other, reinterpret_cast<const signed char*>(nullCoord.data())), 96);
  EXPECT_TRUE(c->GetNull(other));
  ASSERT_TRUE(c->SetCoord3(r, Coord(7.0)));
  const std::vector<unsigned char> seven = LogForm(c, r);
  EXPECT_EQ(c->LoadDataFromLog(other, reinterpret_cast<const signed char*>(seven.data())), 96);
  EXPECT_EQ(ID(u"c", other), ID(u"c", r));
  EXPECT_EQ(CountProblems(), "");
}

TEST_F(PoolsTest, ClearingTheRefIndexLeavesTheCount) {
  CDBRecord* r = Added();
  ASSERT_TRUE(F(u"a")->SetString(r, u"kept"));
  const int32_t id = ID(u"a", r);
  ASSERT_TRUE(db_->BeginAtom());
  // Unlike SetNull, this sets the cell to -1 without releasing the reference, so the entry stays
  // at count 1 with no cell holding it. A caller has to account for that reference itself;
  // CountProblems would report this state.
  static_cast<CDBRefMemoField*>(F(u"a"))->ClearRefIndex(r);
  ASSERT_TRUE(db_->EndAtom());
  EXPECT_EQ(ID(u"a", r), -1);
  EXPECT_EQ(Strings()->refCount(id), 1);
}

TEST_F(PoolsTest, DamagedChainsEndAndRepeatedIDsAreReported) {
  std::vector<FileAddress> at;
  for (const char16_t* t : {u"x", u"y", u"z"}) {
    CDBRecord* r = Added();
    ASSERT_TRUE(F(u"a")->SetString(r, t));
    at.push_back(r->Addr());
  }
  // The second entry takes the first's ID; the third links back to the first.
  const FileAddress first = db_->GetDatabaseStru()->stringPoolRoot;
  // Only the stored bytes are altered; the pool in memory keeps its old entries until Reopen reads
  // the chain again.
  ASSERT_TRUE(db_->BeginAtom());
  char* item = db_->Block()->GetData(first);
  const FileAddress second = utilon::Load<FileAddress>(item + 16);
  db_->Block()->ReleaseData(first, false);
  item = db_->Block()->GetData(second);
  utilon::Store<int32_t>(item, 0);
  const FileAddress third = utilon::Load<FileAddress>(item + 16);
  db_->Block()->ReleaseData(second, true);
  item = db_->Block()->GetData(third);
  // The chain now reads ID 0, ID 0 again, ID 2, then back to the start. Loading has to drop the
  // repeated ID and stop at the entry it has already seen, which leaves two entries.
  utilon::Store(item + 16, first);
  db_->Block()->ReleaseData(third, true);
  ASSERT_TRUE(db_->EndAtom());
  Reopen();
  EXPECT_TRUE(db_.Log().Has(u"字符串池的ID重复或无效！\n"));
  EXPECT_TRUE(db_.Log().Has(u"字符串池的链出现循环！\n"));
  EXPECT_EQ(Strings()->size(), 2);
  // The first entry with ID 0 wins, so its cell still reads "x". The third entry is reached
  // although the one before it was dropped.
  EXPECT_EQ(Text(u"a", Map(at[0])), u"x");
  EXPECT_EQ(Text(u"a", Map(at[2])), u"z");
  EXPECT_EQ(Strings()->lastID(), 2);
}

TEST_F(PoolsTest, CompactStreamsCarryIDsCountsAndValues) {
  CDBRecord* r1 = Added();
  CDBRecord* r2 = Added();
  ASSERT_TRUE(F(u"a")->SetString(r1, u"q"));
  ASSERT_TRUE(F(u"b")->SetString(r2, u"q"));
  ASSERT_TRUE(F(u"c")->SetCoord3(r1, Coord(4.0)));
  const vorntest::TempDir dir;
  const std::u16string path = vorntest::Widen(dir.file("pools.bin"));
  std::vector<std::pair<int, int>> told;
  {
    CFileStream out;
    ASSERT_TRUE(out.New(path.c_str()));
    ASSERT_TRUE(Strings()->saveToStream(out, [&](const FileAddress&, int size, int kind) {
      told.emplace_back(size, kind);
    }));
    ASSERT_TRUE(Coords()->saveToStream(out, nullptr));
    ASSERT_TRUE(out.Close());
  }
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{24, 8}, {2, 8}}));
  std::string bytes;
  {
    std::ifstream in(dir.file("pools.bin"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // int32 1, ID 0, count 2, then the text as the stream writes it.
  ASSERT_GE(bytes.size(), 12u);
  // The explicit length is needed because the literal contains zero bytes, at the first of which
  // the string would otherwise end.
  EXPECT_EQ(bytes.substr(0, 12), std::string("\1\0\0\0\0\0\0\0\2\0\0\0", 12));
  // The total is 128 bytes, 96 of them the twelve doubles of the one coordinate system.
  EXPECT_EQ(bytes.size(), 12u + 4 + 4 + 4 + 4 + 4 + 96);

  // Read into a second database: the entries come back with their IDs and counts.
  vorntest::DbFixture other;
  CFileStream in;
  ASSERT_TRUE(in.Open(path.c_str()));
  ASSERT_TRUE(other->BeginAtom());
  // The pools are read in the order they were saved, since both share one stream and nothing seeks
  // between them.
  ASSERT_TRUE(other->stringPool()->loadFromStream(in));
  ASSERT_TRUE(other->coorPool()->loadFromStream(in));
  ASSERT_TRUE(other->EndAtom());
  EXPECT_EQ(other->stringPool()->getString(0), std::u16string(u"q"));
  EXPECT_EQ(other->stringPool()->refCount(0), 2);
  EXPECT_EQ(other->coorPool()->getCoor(0).origin.x, 4.0);
  EXPECT_EQ(other->stringPool()->lastID(), -1) << "a loaded stream leaves the last ID";
  // Reopening shows that the loaded entries were also written to the stored chain, from which the
  // last ID is then taken.
  other.Reopen();
  EXPECT_EQ(other->stringPool()->storedChain(), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
  EXPECT_EQ(other->stringPool()->lastID(), 0);
}

// Random sets, nulls, copies, adds, deletes, undo and redo over both text
// fields, the coordinate field and the variant; after every step the counts equal the cells.
TEST_F(PoolsTest, ModelOfSetsNullsDeletesUndoAndRedoKeepsCountsExact) {
  // The fixed seed makes each run repeat the same steps, so the step number in a failure message
  // is enough to find it again.
  std::mt19937 rng(7);
  const std::u16string words[] = {u"", u"a", u"b", u"shared", u"长文本"};
  for (int step = 0; step < 300; ++step) {
    const int pick = static_cast<int>(rng() % 100);
    std::vector<FileAddress> records = Records();
    std::string what;
    // A pick whose condition fails falls through to the next branch: 5 with nothing to undo
    // becomes a redo if there is one, otherwise an add.
    if (pick < 10 && db_->CommandLog()->GetUndoCount() > 0) {
      what = "undo";
      // No record map is held while undo, redo or delete may take away the record under it.
      handles_.clear();
      db_->Undo();
    } else if (pick < 17 && db_->CommandLog()->GetRedoCount() > 0) {
      what = "redo";
      handles_.clear();
      db_->Redo();
    } else if (pick < 30 || records.empty()) {
      // An empty table also comes here, so the later branches can take a remainder by
      // records.size() without dividing by zero.
      what = "add";
      Added();
    } else if (pick < 38) {
      what = "delete";
      handles_.clear();
      ASSERT_TRUE(T()->DeleteRecord(records[rng() % records.size()]));
    } else {
      CDBRecord* r = Map(records[rng() % records.size()]);
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 2) {
        what = "null";
        ASSERT_TRUE(F(kind == 0 ? u"a" : u"c")->SetNull(r));
      } else if (kind < 4) {
        what = "coord";
        // Three origins and five words are few enough that entries are shared and released all the
        // time.
        ASSERT_TRUE(F(u"c")->SetCoord3(r, Coord(static_cast<double>(rng() % 3))));
      } else if (kind < 6) {
        what = "copy";
        // The source may be the target record itself, so copying a cell onto itself must leave its
        // count unchanged too.
        CDBRecord* from = Map(records[rng() % records.size()]);
        const char16_t* name = kind == 4 ? u"a" : (rng() % 2 == 0 ? u"c" : u"v");
        if (!F(name)->GetNull(from)) {
          F(name)->CopyData(r, from);
        }
      } else if (kind == 6) {
        what = "variant";
        bool done = false;
        // The variant changes between integer, stream, null and text. Leaving a text has to
        // release its reference, and taking one has to add it.
        switch (rng() % 4) {
          case 0: done = F(u"v")->SetInteger(r, 5); break;
          case 1: done = F(u"v")->SetStream(r, "bytes", 5); break;
          case 2: done = F(u"v")->SetNull(r); break;
          default: done = F(u"v")->SetString(r, words[rng() % 5].c_str()); break;
        }
        ASSERT_TRUE(done);
      } else {
        what = "text";
        // Kind 7 sets b and kind 8 sets a; kind 9 sets b and then a inside one edit, so that a
        // single undo may have to restore two references.
        db_->BeginEdit();
        ASSERT_TRUE(F(kind % 2 == 0 ? u"a" : u"b")->SetString(r, words[rng() % 5].c_str()));
        if (kind == 9) {
          ASSERT_TRUE(F(u"a")->SetString(r, words[rng() % 5].c_str()));
        }
        ASSERT_TRUE(db_->EndEdit(u"", u""));
      }
    }
    const std::string problems = CountProblems();
    ASSERT_EQ(problems, "") << "step " << step << " (" << what << ")";
    // Steps 59, 119, 179, 239 and 299 reopen the database, checking that the counts on disk match
    // and not just those in memory.
    if (step % 60 == 59) {
      Reopen();
      ASSERT_EQ(CountProblems(), "") << "after reopen at step " << step;
    }
  }
  // Guards against a run that ends with no texts, where the last comparisons would have had little
  // to compare.
  EXPECT_GT(Strings()->size(), 0);
}

// Eight threads write and read texts of their own fields of the same
// records at once (the raw cell writers that calculation workers reach, in
// one edit of the main thread); the shared entries' counts stay exact.
class PoolThreadsTest : public ::testing::Test {
 public:
  static constexpr int kThreads = 8;
  void SetUp() override {
    SchemaBuilder b(db_);
    b.Table(u"T");
    // Each name ends in a single digit character, which limits kThreads to ten.
    for (int i = 0; i < kThreads; ++i) b.Add(u"f" + std::u16string(1, char16_t(u'0' + i)), FIELDTYPE_MEMO);
    b.Build();
  }
  vorntest::DbFixture db_;
};

TEST_F(PoolThreadsTest, WritersOfDifferentFieldsShareOnePoolSafely) {
  CDBTable* t = vorntest::Table(db_, u"T");
  std::vector<CDBRecord*> records;
  for (int i = 0; i < 40; ++i) {
    const FileAddress at = t->NewRecord();
    ASSERT_TRUE(t->AddRecord(at, true));
    // The maps are made before the threads start and freed after they are joined, so the threads
    // only share them and never create or release one.
    records.push_back(t->CreateRecordMap(at));
  }
  db_->BeginEdit();
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // k is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, k] {
      // f0 is at index 1. Each thread keeps to its own field, so no two touch the same cell and
      // what they contend for is the pool.
      CDBField* f = t->GetField(1 + k);
      std::mt19937 rng(static_cast<unsigned>(k));
      for (int i = 0; i < 400; ++i) {
        CDBRecord* r = records[rng() % records.size()];
        const int pick = static_cast<int>(rng() % 6);
        if (pick == 0) {
          f->DirectSetNull(r);
        } else if (pick == 1) {
          CString* s = f->DirectCreateStringMap(r);
          if (s != nullptr) s->Free();
        } else {
          // With only "w0" to "w4" to choose from, all threads keep adding and dropping references
          // to the same five entries, where a lost update would show as a wrong count.
          const std::u16string text = u"w" + std::u16string(1, char16_t(u'0' + rng() % 5));
          f->DirectSetString(r, text.c_str(), false);
        }
      }
    });
  }
  // All threads must be finished before the main thread ends the edit and reads the cells.
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  std::map<int32_t, int32_t> cells;
  for (CDBRecord* r : records) {
    for (int k = 0; k < kThreads; ++k) {
      const int32_t id = static_cast<CDBPoolIDField*>(t->GetField(1 + k))->GetRefIndex(r);
      if (id != -1) ++cells[id];
    }
    r->Free();
  }
  std::map<int32_t, int32_t> stored;
  for (const auto& [id, count] : db_->stringPool()->storedChain()) stored[id] = count;
  EXPECT_EQ(stored, cells);
  // Five distinct texts allow at most five entries; more would mean that two threads had each
  // added the same text.
  EXPECT_LE(db_->stringPool()->size(), 5);
}

}  // namespace
