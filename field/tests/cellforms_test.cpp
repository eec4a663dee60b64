// The variant and text forms of cells and the debug entry points: exact
// record, cell and address texts, the guard against values that are not
// live handles, variant writes on alone and added records (index, undo,
// refused nulls, type errors) and variant reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/basix/variant.h"
#include "platform/utilon/refstring.h"
#include "table/debugtext.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::PrimaryKey;
using vorntest::SchemaBuilder;
using vorntest::Unique;

// Deriving from CDBField gives access to its non-public index search. The cast picks the overload
// by its signature, and the resulting pointer is called on an ordinary field, so no Probe object
// is ever made.
struct Probe : CDBField {
  static FileAddress Search(CDBField* f, const void* key) {
    auto fn = static_cast<FileAddress (CDBField::*)(const void*, bool)>(&Probe::SearchByIndexTree);
    return (f->*fn)(key, false);
  }
};

// Takes a text the library handed out and frees it.
std::string Take(const char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  delete[] text;
  return out;
}

// The debug entry points take handles as plain 64-bit integers.
int64_t AsInt(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

class CellFormsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the handles go back while db_ still exists.
  void TearDown() override {
    for (CDBRecord* r : handles_) r->Free();
  }
  CDBTable* Table(const std::u16string& name) { return vorntest::Table(db_, name); }
  CDBField* F(const std::u16string& table, const std::u16string& field) {
    return vorntest::Field(db_, table, field);
  }
  // The fixture keeps the handle and frees it in TearDown; a test must not free it as well. EXPECT
  // is used because ASSERT cannot return from a function that gives back a value.
  CDBRecord* Map(CDBTable* t, const FileAddress& at) {
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    handles_.push_back(r);
    return r;
  }
  // The record joins the table before it is mapped, so writes through this handle meet indexes and
  // undo.
  CDBRecord* Added(const std::u16string& table) {
    CDBTable* t = Table(table);
    const FileAddress at = t->NewRecord();
    EXPECT_TRUE(t->AddRecord(at, true));
    return Map(t, at);
  }
  // NewRecord without AddRecord: the record has an address but is not part of the table yet.
  CDBRecord* Alone(const std::u16string& table) {
    CDBTable* t = Table(table);
    return Map(t, t->NewRecord());
  }

  vorntest::DbFixture db_;
  std::vector<CDBRecord*> handles_;
};

TEST_F(CellFormsTest, RecordAndCellTextsArePutTogetherExactly) {
  SchemaBuilder(db_).Table(u"T").Int(u"f").Int64(u"big").Stream(u"s").Build();
  CDBRecord* r = Added(u"T");
  CDBRecord* second = Added(u"T");
  ASSERT_TRUE(F(u"T", u"f")->SetInteger(r, 7));
  const char bytes[3] = {1, 2, 3};
  ASSERT_TRUE(F(u"T", u"s")->SetStream(r, bytes, 3));
  // This number is beyond 2^53, so a detour through a double would change its last digits and fail
  // the comparison below.
  ASSERT_TRUE(F(u"T", u"big")->SetInt64(second, 1234567890123456789LL));
  EXPECT_EQ(Take(RecordToString(AsInt(r))),
            "{\n\tname:~%@InnerID@%,type:0,isScriptField:false,value:0\n"
            "\tname:f,type:1,isScriptField:false,value:7\n"
            "\tname:big,type:14,isScriptField:false,value:null value\n"
            "\tname:s,type:13,isScriptField:false,value:unknow type:13\n}");
  EXPECT_EQ(Take(FieldRecordToString(AsInt(F(u"T", u"f")), AsInt(second))),
            "{\nname:f,\ntype:1,\nisScriptField:false,\nvalue:null value\n,\n}");
  EXPECT_EQ(Take(FieldRecordToString(AsInt(F(u"T", u"big")), AsInt(second))),
            "{\nname:big,\ntype:14,\nisScriptField:false,\nvalue:1234567890123456789\n,\n}")
      << "64-bit values print whole";
  const FileAddress at = r->Addr();
  // The page sits in the low 32 bits and the offset in the high 32. Each goes through uint32_t
  // first, since a sign-extended page would overwrite the offset.
  const int64_t packed = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(at.page)) |
                                              (static_cast<uint64_t>(static_cast<uint32_t>(at.offset)) << 32));
  EXPECT_EQ(Take(FieldRecordAddrToString(AsInt(F(u"T", u"f")), packed)),
            "{\nname:f,\ntype:1,\nisScriptField:false,\nvalue:7\n,\n}");
  // Packed by the same layout: 16 * 2^32 + 300 = 68719477036, which must print as page 300 and
  // offset 16.
  EXPECT_EQ(Take(RecordAddrToString(300 | (int64_t{16} << 32))), "{\npage:300, offset:16\n}");
  const std::string field = Take(FieldToString(AsInt(F(u"T", u"f"))));
  // The index is 1 although f is the first field declared, because the inner id field shown above
  // holds place 0.
  EXPECT_EQ(field, "{\nname:f,\nindex:1,\ntype:1,\nkind:0,\nisScriptField:false,\ntable name:T,\ntable index:" +
                       std::to_string(Table(u"T")->Index()) + ",\n}");
}

TEST_F(CellFormsTest, DebugEntryPointsAnswerNullForAnythingButLiveHandles) {
  SchemaBuilder(db_).Table(u"T").Int(u"f").Build();
  CDBRecord* r = Added(u"T");
  const int64_t field = AsInt(F(u"T", u"f"));
  // The address of a local is readable memory but no handle, so the null answers must come from a
  // check of the handle itself.
  int stackValue = 0;
  const int64_t stranger = AsInt(&stackValue);
  EXPECT_EQ(RecordToString(0), nullptr);
  EXPECT_EQ(FieldToString(0), nullptr);
  EXPECT_EQ(RecordToString(stranger), nullptr);
  EXPECT_EQ(FieldToString(stranger), nullptr);
  EXPECT_EQ(RecordToString(field), nullptr) << "a field is no record";
  EXPECT_EQ(FieldToString(AsInt(r)), nullptr) << "a record is no field";
  EXPECT_EQ(FieldRecordToString(field, stranger), nullptr);
  EXPECT_EQ(FieldRecordToString(stranger, AsInt(r)), nullptr);
  EXPECT_EQ(FieldRecordAddrToString(stranger, 0), nullptr);
  // All bits set unpack to page -1 and offset -1. The next value, 1 << 62, unpacks to page 0 and
  // offset 2^30.
  EXPECT_EQ(FieldRecordAddrToString(field, -1), nullptr) << "negative page";
  EXPECT_EQ(FieldRecordAddrToString(field, int64_t{1} << 62), nullptr) << "no such record";
  // A handle given back is no longer held.
  CDBRecord* gone = Table(u"T")->CreateRecordMap(r->Addr());
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(gone, r);
  gone->Free();
  EXPECT_EQ(RecordToString(AsInt(gone)), nullptr);
}

TEST_F(CellFormsTest, AVariantOnAnAddedRecordTakesTheValueRoad) {
  SchemaBuilder(db_).Table(u"T").Int(u"u", Unique).Build();
  CDBField* u = F(u"T", u"u");
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(u->SetInteger(r, 1));
  CVariant five;
  five.SetInt(5);
  ASSERT_TRUE(u->SetVariant(r, five));
  EXPECT_EQ(u->GetInteger(r), 5);
  const int32_t one = 1, fiveKey = 5;
  EXPECT_EQ(Probe::Search(u, &fiveKey), r->Addr()) << "the new value entered the index";
  EXPECT_TRUE(Probe::Search(u, &one).IsNull()) << "the old value left it";
  // Takes back only the SetVariant edit. The earlier write of 1 stays, so both the cell and the
  // index must show 1 again and no longer 5.
  db_->Undo();
  EXPECT_EQ(u->GetInteger(r), 1);
  EXPECT_EQ(Probe::Search(u, &one), r->Addr());
  EXPECT_TRUE(Probe::Search(u, &fiveKey).IsNull());

  // The unique rule holds: another record cannot take the value.
  CDBRecord* other = Added(u"T");
  CVariant oneVariant;
  oneVariant.SetInt(1);
  // The cell of the other record was null before the refused write and must be null again, while
  // the index entry for 1 still leads to r.
  EXPECT_FALSE(u->SetVariant(other, oneVariant));
  EXPECT_TRUE(u->GetNull(other));
  EXPECT_EQ(Probe::Search(u, &one), r->Addr());
}

TEST_F(CellFormsTest, AVariantOnAnAloneRecordIsWrittenRaw) {
  SchemaBuilder(db_).Table(u"T").Int(u"u", Unique).Double(u"d").Build();
  CDBRecord* r = Alone(u"T");
  CVariant v;
  v.SetInt(9);
  ASSERT_TRUE(F(u"T", u"u")->SetVariant(r, v));
  EXPECT_EQ(F(u"T", u"u")->GetInteger(r), 9);
  const int32_t nine = 9;
  // The field is unique and the cell holds 9, yet the index finds nothing, because the record is
  // still alone.
  EXPECT_TRUE(Probe::Search(F(u"T", u"u"), &nine).IsNull());
  CVariant vector;
  vector.SetFixed(CVariant::kVector2d, CVec2<double>{1, 2});
  // Success here means only that nothing was refused: the vector does not fit a double field and
  // the cell stays null.
  EXPECT_TRUE(F(u"T", u"d")->SetVariant(r, vector)) << "vectors write nothing";
  EXPECT_TRUE(F(u"T", u"d")->GetNull(r));
  F(u"T", u"d")->SetVariantWithoutClearScript(r, CVariant());
  EXPECT_TRUE(F(u"T", u"d")->GetNull(r));
}

TEST_F(CellFormsTest, RefusedVariants) {
  SchemaBuilder(db_).Table(u"Main").Int(u"id", PrimaryKey).Table(u"T").Int(u"i").Build();
  CDBRecord* main = Alone(u"Main");
  // The key is written while the record is alone and the record is added afterwards, so the null
  // below meets an added record that holds 3.
  ASSERT_TRUE(F(u"Main", u"id")->SetInteger(main, 3));
  ASSERT_TRUE(Table(u"Main")->AddRecord(main->Addr(), true));
  EXPECT_FALSE(F(u"Main", u"id")->SetVariant(main, CVariant()));
  ASSERT_EQ(db_->EditErrorList().Count(), 1);
  EXPECT_EQ(db_->EditErrorList().GetError(0)->kind, DBEDITERROR_NULL);
  EXPECT_EQ(std::u16string(db_->EditErrorList().GetError(0)->text), u"不能为空");
  EXPECT_EQ(F(u"Main", u"id")->GetInteger(main), 3);
  // Empties the list so that the error of the primary key case does not carry over into the second
  // half.
  db_->EditErrorList().Clear();

  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"T", u"i")->SetInteger(r, 4));
  CVariant text;
  CString* s = new CString(u"x");
  text.SetDBValueRefPtr(s, CVariant::kMemo);
  bool threw = false;
  try {
    F(u"T", u"i")->SetVariant(r, text);
  } catch (const char* what) {
    // Compares the characters, not the pointers, because equal literals need not share an address.
    threw = std::string(what) == kDataTypeError;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(db_->EditDepth(), 0) << "the edit is closed";
  EXPECT_EQ(F(u"T", u"i")->GetInteger(r), 4);
  CVariant nullVariant;
  // The counterpart to the primary key case: an ordinary field accepts the null variant and is
  // emptied.
  ASSERT_TRUE(F(u"T", u"i")->SetVariant(r, nullVariant));
  EXPECT_TRUE(F(u"T", u"i")->GetNull(r));
}

TEST_F(CellFormsTest, GetVariantReadsByTheFieldsType) {
  SchemaBuilder(db_).Table(u"T").Int(u"i").Double(u"d").Add(u"m", FIELDTYPE_MEMO).Vector2d(u"v").Build();
  CDBRecord* r = Added(u"T");
  EXPECT_TRUE(F(u"T", u"i")->GetVariant(r).IsNull());
  ASSERT_TRUE(F(u"T", u"i")->SetInteger(r, -3));
  ASSERT_TRUE(F(u"T", u"d")->SetDouble(r, 2.5));
  ASSERT_TRUE(F(u"T", u"m")->SetString(r, u"hello"));
  ASSERT_TRUE(F(u"T", u"v")->SetVector2d(r, {1, 2}));
  EXPECT_EQ(F(u"T", u"i")->GetVariant(r).GetInt(), -3);
  EXPECT_EQ(F(u"T", u"d")->GetVariant(r).GetDouble(), 2.5);
  const CVariant m = F(u"T", u"m")->GetVariant(r);
  ASSERT_EQ(m.GetType(), CVariant::kMemo);
  EXPECT_EQ(m.GetObjectPtr<CString>()->View(), u"hello");
  // The cell does hold {1, 2}; a vector field still reads as a null variant.
  EXPECT_TRUE(F(u"T", u"v")->GetVariant(r).IsNull());
  // A variant read from one record writes into another.
  CDBRecord* copy = Added(u"T");
  ASSERT_TRUE(F(u"T", u"m")->SetVariant(copy, m));
  // This map is freed by hand at the end, as handles_ holds only records.
  CString* got = F(u"T", u"m")->CreateStringMap(copy);
  EXPECT_EQ(got->View(), u"hello");
  got->Free();
}

}  // namespace
