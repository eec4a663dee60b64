// The variant field: the cell of a new record, every value type through
// the typed setters and getters, conversions and refused conversions, text
// and stream values with their pool references and items, comparisons,
// the serialised and log forms byte for byte, copies, deletes, and undo of
// a change of type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "field/field.h"
#include "fieldtypes/refpools.h"
#include "fieldtypes/variantfield.h"
#include "platform/pagestor/block.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::SchemaBuilder;

// A freed slot is the first one its block hands out again.
bool WasFreed(CBlock* block, const FileAddress& item) {
  const FileAddress again = block->Alloc(block->Size(item));
  block->Free(again);
  return again == item;
}

class VariantTest : public ::testing::Test {
 public:
  void SetUp() override { SchemaBuilder(db_).Table(u"T").Add(u"v", FIELDTYPE_VARIANT).Add(u"w", FIELDTYPE_VARIANT).Build(); }
  void TearDown() override { handles_.clear(); }

  CDBTable* T() { return vorntest::Table(db_, u"T"); }
  CDBVariantField* V() { return static_cast<CDBVariantField*>(vorntest::Field(db_, u"T", u"v")); }
  CDBVariantField* W() { return static_cast<CDBVariantField*>(vorntest::Field(db_, u"T", u"w")); }
  CDBRecord* Added() {
    const FileAddress at = T()->NewRecord();
    EXPECT_TRUE(T()->AddRecord(at, true));
    CDBRecord* r = T()->CreateRecordMap(at);
    handles_.push_back(std::make_unique<RecordFreeGuard>(r));
    return r;
  }
  const char* Cell(CDBField* f, CDBRecord* r) { return f->GetCellPtr(r); }
  int32_t Word(CDBField* f, CDBRecord* r, int at = 0) { return utilon::Load<int32_t>(Cell(f, r) + at); }
  FileAddress Item(CDBField* f, CDBRecord* r) { return utilon::Load<FileAddress>(Cell(f, r)); }
  std::u16string Text(CDBField* f, CDBRecord* r) {
    CString* s = f->CreateStringMap(r);
    if (s == nullptr) return u"<null>";
    std::u16string t(s->View());
    s->Free();
    return t;
  }
  std::vector<unsigned char> LogForm(CDBField* f, CDBRecord* r) {
    std::vector<signed char> form(static_cast<size_t>(f->GetLogSize(r)));
    EXPECT_EQ(f->SaveDataToLog(r, form.data()), static_cast<int>(form.size()));
    return std::vector<unsigned char>(form.begin(), form.end());
  }
  CRefStringDBObjectPool* Strings() { return db_->stringPool(); }

  vorntest::DbFixture db_;
  std::vector<std::unique_ptr<RecordFreeGuard>> handles_;
};

TEST_F(VariantTest, ANewCellIsAnIntegerNull) {
  CDBRecord* r = Added();
  EXPECT_TRUE(V()->GetNull(r));
  EXPECT_EQ(V()->DataType(r), FIELDTYPE_INT);
  EXPECT_EQ(V()->DirectGetInteger(r), -1);
  EXPECT_EQ(utilon::Load<int64_t>(Cell(V(), r)), -1) << "the first 8 bytes are all ones";
  EXPECT_EQ(V()->GetLogSize(r), 108);
  EXPECT_EQ(V()->CreateStringMap(r), nullptr);
}

// Each value type: stored type, read back, and what the scalar getters make of it.
TEST_F(VariantTest, EveryTypeReadsBackAndConvertsOrThrows) {
  CDBRecord* r = Added();
  struct Case {
    const char* name;
    std::function<bool()> set;
    FieldType type;
    std::function<bool()> holds;
    bool scalar;  // the integer getters accept it
  };
  const CBox3<double> box{{0, 1, 2}, {3, 4, 5}};
  CCoord3<double> coord{};
  coord.origin = {7, 8, 9};
  const std::vector<Case> cases = {
      {"int", [&] { return V()->SetInteger(r, -7); }, FIELDTYPE_INT,
       [&] { return V()->GetInteger(r) == -7 && V()->GetInt64(r) == -7 && V()->GetDouble(r) == -7.0 && !V()->GetBool(r); }, true},
      {"int64", [&] { return V()->SetInt64(r, (int64_t{1} << 40) + 3); }, FIELDTYPE_INT64,
       [&] { return V()->GetInt64(r) == (int64_t{1} << 40) + 3 && V()->GetInteger(r) == 3 && V()->GetBool(r); }, true},
      {"double", [&] { return V()->SetDouble(r, -2.75); }, FIELDTYPE_DOUBLE,
       [&] { return V()->GetDouble(r) == -2.75 && V()->GetInteger(r) == -2 && V()->GetInt64(r) == -2; }, true},
      {"bool", [&] { return V()->SetBool(r, true); }, FIELDTYPE_BOOL,
       [&] { return V()->GetBool(r) && V()->GetInteger(r) == 1; }, true},
      {"box", [&] { return V()->SetBox(r, box); }, FIELDTYPE_BOX,
       [&] { return V()->GetBox(r).max.z == 5 && V()->SameBoxValue(r, box); }, false},
      {"vector2d", [&] { return V()->SetVector2d(r, {1, 2}); }, FIELDTYPE_VECTOR2D,
       [&] { return V()->GetVector2d(r).y == 2 && V()->GetVector3d(r).z == 0; }, false},
      {"vector3d", [&] { return V()->SetVector3d(r, {1, 2, 3}); }, FIELDTYPE_VECTOR3D,
       [&] { return V()->GetVector3d(r).z == 3; }, false},
      {"file address", [&] { return V()->SetFileAddress(r, {5, 100}); }, FIELDTYPE_FILEADDRESS,
       [&] { return V()->GetFileAddress(r) == FileAddress{5, 100} && Text(V(), r) == u"FileAddress[Page:5 Offset:100]"; }, false},
      {"coordinate system", [&] { return V()->SetCoord3(r, coord); }, FIELDTYPE_COORD3D,
       [&] { return V()->GetCoord3(r).origin.y == 8 && V()->SameCoord3Value(r, coord); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.set());
    EXPECT_EQ(V()->DataType(r), c.type);
    EXPECT_FALSE(V()->GetNull(r));
    EXPECT_TRUE(c.holds());
    EXPECT_EQ(V()->GetDataSize(r), 104);
    EXPECT_EQ(V()->GetLogSize(r), 108);
    if (!c.scalar) {
      EXPECT_THROW(V()->GetInteger(r), const char*);
      EXPECT_THROW(V()->GetDouble(r), const char*);
    }
    // Getters of other kinds give their empty values.
    if (c.type != FIELDTYPE_BOX) {
      EXPECT_GT(V()->GetBox(r).min.x, V()->GetBox(r).max.x);
    }
    if (c.type != FIELDTYPE_FILEADDRESS) {
      EXPECT_EQ(V()->GetFileAddress(r).page, -1);
    }
  }
  // The text form of an integer throws the type error.
  ASSERT_TRUE(V()->SetInteger(r, 3));
  try {
    CString* s = V()->CreateStringMap(r);
    if (s != nullptr) s->Free();
    ADD_FAILURE() << "no exception";
  } catch (const char* e) {
    EXPECT_STREQ(e, "数据类型错误");
  }
  // A double compares as a double only.
  EXPECT_FALSE(V()->SameDoubleValue(r, 3.0));
  ASSERT_TRUE(V()->SetDouble(r, 1.0));
  EXPECT_TRUE(V()->SameDoubleValue(r, 1.0));
  ASSERT_TRUE(V()->SetInteger(r, 1));
  EXPECT_FALSE(V()->SameDoubleValue(r, 1.0));
  EXPECT_TRUE(V()->SameIntegerValue(r, 1));
  ASSERT_TRUE(V()->SetNull(r));
  EXPECT_EQ(V()->DataType(r), FIELDTYPE_INT);
  EXPECT_EQ(V()->GetInteger(r), -1);
}

TEST_F(VariantTest, TextsHoldPoolReferences) {
  CDBRecord* r1 = Added();
  CDBRecord* r2 = Added();
  ASSERT_TRUE(V()->SetString(r1, u""));
  EXPECT_EQ(V()->DataType(r1), FIELDTYPE_MEMO);
  EXPECT_TRUE(V()->GetNull(r1));
  EXPECT_EQ(Word(V(), r1), -1);
  ASSERT_TRUE(V()->SetString(r1, u"ab"));
  EXPECT_FALSE(V()->GetNull(r1));
  const int32_t id = Word(V(), r1);
  EXPECT_EQ(Strings()->getString(id), std::u16string(u"ab"));
  ASSERT_TRUE(W()->SetString(r2, u"ab"));
  EXPECT_EQ(Word(W(), r2), id);
  EXPECT_EQ(Strings()->refCount(id), 2);
  EXPECT_TRUE(V()->SameStringValue(r1, u"ab"));
  EXPECT_FALSE(V()->SameStringValue(r1, u"a"));
  EXPECT_EQ(Text(V(), r1), u"ab");

  // Serialised: the cell, int32 2, "ab" and the terminator; 114 bytes.
  EXPECT_EQ(V()->GetDataSize(r1), 114);
  const std::vector<unsigned char> form = LogForm(V(), r1);
  ASSERT_EQ(form.size(), 118u);
  EXPECT_EQ(utilon::Load<int32_t>(reinterpret_cast<const char*>(form.data())), 114);
  EXPECT_EQ(std::memcmp(form.data() + 4, Cell(V(), r1), 104), 0);
  const unsigned char tail[] = {2, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0};
  EXPECT_EQ(std::memcmp(form.data() + 108, tail, sizeof tail), 0);

  // A text changed to an integer drops its reference; undo takes it again.
  const int steps = db_->CommandLog()->GetUndoCount();
  ASSERT_TRUE(V()->SetInteger(r1, 4));
  EXPECT_EQ(Strings()->refCount(id), 1);
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps + 1);
  db_->Undo();
  EXPECT_EQ(V()->DataType(r1), FIELDTYPE_MEMO);
  EXPECT_EQ(Text(V(), r1), u"ab");
  EXPECT_EQ(Strings()->refCount(Word(V(), r1)), 2) << "the count equals the cells holding the ID";
  db_->Redo();
  EXPECT_EQ(V()->GetInteger(r1), 4);
  EXPECT_EQ(Strings()->refCount(id), 1);

  // Deleting the record drops the other reference and the entry goes.
  ASSERT_TRUE(T()->DeleteRecord(r2->Addr()));
  EXPECT_EQ(Strings()->size(), 0);
}

TEST_F(VariantTest, StreamsAreItemsOfTheTableBlock) {
  CDBRecord* r = Added();
  CDBRecord* copy = Added();
  ASSERT_TRUE(V()->SetDouble(r, 2.0));
  const unsigned char bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(V()->SetStream(r, bytes, 20));
  EXPECT_EQ(V()->DataType(r), FIELDTYPE_STREAM);
  const FileAddress item = Item(V(), r);
  ASSERT_NE(item.page, -1);
  EXPECT_EQ(V()->GetDataSize(r), 104 + r->Block()->Size(item));
  CStream* map = V()->CreateStreamMap(r);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->GetLength(), 20);
  EXPECT_EQ(std::memcmp(map->GetBytes(), bytes, 20), 0);
  map->SetData("zz", 2);  // a copy: the cell keeps its bytes
  map->Free();
  EXPECT_FALSE(V()->SameStreamValue(r, bytes, 20)) << "streams never compare equal";

  // A copy gets an item of its own with the same bytes.
  ASSERT_TRUE(V()->CopyData(copy, r));
  EXPECT_NE(Item(V(), copy), item);
  CStream* copied = V()->CreateStreamMap(copy);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->GetLength(), 20);
  EXPECT_EQ(std::memcmp(copied->GetBytes(), bytes, 20), 0);
  copied->Free();

  // A deleted record frees its item; so does a stream changed to an integer.
  const FileAddress copiedItem = Item(V(), copy);
  ASSERT_TRUE(T()->DeleteRecord(copy->Addr()));
  EXPECT_TRUE(WasFreed(r->Block(), copiedItem));
  ASSERT_TRUE(V()->SetInteger(r, 1));
  EXPECT_TRUE(WasFreed(r->Block(), item));
  // A length of 0 stores a null stream.
  ASSERT_TRUE(V()->SetStream(r, bytes, 0));
  EXPECT_TRUE(V()->GetNull(r));
  EXPECT_EQ(V()->DataType(r), FIELDTYPE_STREAM);
}

// Log forms from elsewhere: a text count past the logged size reads no
// further than it, an item takes exactly the logged bytes, and a logged
// reference is never taken over.
TEST_F(VariantTest, RestoresAreBoundedByTheLoggedSize) {
  CDBRecord* r = Added();
  CDBRecord* target = Added();
  ASSERT_TRUE(V()->SetString(r, u"xyz"));
  std::vector<unsigned char> form = LogForm(V(), r);
  // Claim 1000 characters in a form that carries 3 and a terminator.
  utilon::Store<int32_t>(reinterpret_cast<char*>(form.data()) + 108, 1000);
  EXPECT_EQ(V()->LoadDataFromLog(target, reinterpret_cast<const signed char*>(form.data())),
            static_cast<int>(form.size()));
  EXPECT_EQ(Text(V(), target), u"xyz");
  EXPECT_EQ(Strings()->refCount(Word(V(), r)), 2);

  // A form cut to the bare cell: the text is gone, the cell is null.
  std::vector<unsigned char> cut(form.begin(), form.begin() + 108);
  utilon::Store<int32_t>(reinterpret_cast<char*>(cut.data()), 104);
  EXPECT_EQ(V()->LoadDataFromLog(target, reinterpret_cast<const signed char*>(cut.data())), 108);
  EXPECT_TRUE(V()->GetNull(target));
  EXPECT_EQ(Strings()->refCount(Word(V(), r)), 1);

  // A stream form: a new item of exactly the logged bytes.
  ASSERT_TRUE(V()->SetStream(r, "abcd", 4));
  const std::vector<unsigned char> stream = LogForm(V(), r);
  EXPECT_EQ(V()->LoadDataFromLog(target, reinterpret_cast<const signed char*>(stream.data())),
            static_cast<int>(stream.size()));
  EXPECT_NE(Item(V(), target), Item(V(), r));
  EXPECT_EQ(target->Block()->Size(Item(V(), target)), r->Block()->Size(Item(V(), r)));
  CStream* s = V()->CreateStreamMap(target);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->GetBytes()), 4), "abcd");
  s->Free();
}

}  // namespace
