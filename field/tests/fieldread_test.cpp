// Reading cells through a field: the read guard, access checks against the
// derivation tree, script IDs and texts, foreign-key lookups through the
// quick main-record slot, and the command-log form of cells with its round
// trip through record images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/text.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tests/storagefixture.h"

namespace {

using namespace qor;

// Reaches the protected checks of a field.
struct FieldProbe : CDBField {
  // Naming a protected member through the derived class gives a pointer to member of CDBField
  // itself, so it can be applied to a plain field that is no FieldProbe. No cast of f is needed,
  // and no FieldProbe object is ever made.
  static bool CanGet(CDBField* f, CDBRecord* r) { return (f->*&FieldProbe::CanGetValue)(r); }
  static bool CanSet(CDBField* f, CDBRecord* r) { return (f->*&FieldProbe::CanSetValue)(r); }
  static void Init(CDBField* f, CDBRecord* r) { (f->*&FieldProbe::InitRecord)(r); }
};

// Table 0 "t": i (int), d (double), l (int64), s (int, script field, last).
class FieldReadTest : public ::testing::Test {
 protected:
  FieldReadTest() : log_(dir_) {}
  // The builder has no script flag for s, so the layout is changed by hand: the flag is set, the
  // width grows by the script slot, and SetDataChanged with Reopen makes the table load with it.
  // Since s is the last field, the wider cell runs into no other cell. The tests keep field
  // indexes and look the pointers up again through T() and F().
  void SetUp() override {
    fx_.AddRootTable(u"t");
    i_ = fx_.AddField(0, u"i", FIELDTYPE_INT);
    d_ = fx_.AddField(0, u"d", FIELDTYPE_DOUBLE);
    l_ = fx_.AddField(0, u"l", FIELDTYPE_INT64);
    s_ = fx_.AddField(0, u"s", FIELDTYPE_INT);
    FieldStru* stru = fx_.Table(0)->GetField(s_)->GetFieldStru();
    stru->isScriptField = 1;
    stru->width += kScriptSlotSize;
    fx_.Table(0)->GetField(s_)->SetDataChanged();
    fx_.Reopen();
  }
  CDBTable* T() { return fx_.Table(0); }
  CDBField* F(int index) { return T()->GetField(index); }
  // Makes a record that is not added to the table. The caller owns the handle and puts it in a
  // RecordFreeGuard. A failed mapping is only reported, because the ASSERT macros cannot be used
  // in a function that returns a value.
  CDBRecord* NewRecord(CDBTable* t = nullptr) {
    if (t == nullptr) t = T();
    CDBRecord* r = t->CreateRecordMap(t->DirectNewRecord());
    EXPECT_NE(r, nullptr);
    return r;
  }
  // Reads the slot as stored, past GetScriptID, so a test can tell -9 in the cell from the 7 that
  // GetScriptID makes of it.
  int32_t ScriptSlot(CDBRecord* r) { return utilon::Load<int32_t>(F(s_)->GetScriptPtr(r)); }
  void SetScriptSlot(CDBRecord* r, int32_t v) { utilon::Store(F(s_)->GetScriptPtr(r), v); }

  // The directory must be declared before log_, whose constructor takes it: members are built in
  // the order of declaration.
  vorntest::TempDir dir_;
  coretest::LogCapture log_;
  vorntest::StorageFixture fx_;
  int i_ = -1, d_ = -1, l_ = -1, s_ = -1;
};

TEST_F(FieldReadTest, GettersReturnWhatTheRawGettersGive) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  F(i_)->DirectSetInteger(r, -17);
  F(d_)->DirectSetDouble(r, 2.5);
  // A value above 32 bits, so a getter that narrowed to int on its way would give 0 here.
  F(l_)->DirectSetInt64(r, int64_t{1} << 40);
  EXPECT_EQ(F(i_)->GetInteger(r), -17);
  EXPECT_EQ(F(i_)->GetInt64(r), -17);
  EXPECT_DOUBLE_EQ(F(i_)->GetDouble(r), -17.0);
  // A nonzero integer does not read as true in an int cell: -17 gives false.
  EXPECT_FALSE(F(i_)->GetBool(r));
  EXPECT_DOUBLE_EQ(F(d_)->GetDouble(r), 2.5);
  EXPECT_EQ(F(l_)->GetInt64(r), int64_t{1} << 40);
  // The test cannot know the inner ID in advance, so the checked getter is compared with the raw
  // one.
  EXPECT_EQ(F(0)->GetInt64(r), F(0)->DirectGetInt64(r));
  CString* text = F(i_)->CreateStringMap(r);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(WString(text->GetText()) == u"-17");
  // CreateStringMap hands a reference to the caller, which has to be given back once the text has
  // been compared.
  text->Unref();
  // A type the class lacks: the raw getter's type error passes through.
  EXPECT_THROW(F(i_)->GetBox(r), const char*);
  EXPECT_THROW(F(d_)->GetFileAddress(r), const char*);
}

TEST_F(FieldReadTest, EveryReadOfANullRecordThrowsGetValueFailed) {
  const std::vector<std::function<void()>> reads = {
      [&] { F(i_)->GetNull(nullptr); },         [&] { F(i_)->GetInteger(nullptr); },
      [&] { F(i_)->GetInt64(nullptr); },        [&] { F(d_)->GetDouble(nullptr); },
      [&] { F(i_)->GetBool(nullptr); },         [&] { F(i_)->CreateStringMap(nullptr); },
      [&] { F(i_)->GetBox(nullptr); },          [&] { F(i_)->GetVector2d(nullptr); },
      [&] { F(i_)->GetVector3d(nullptr); },     [&] { F(i_)->GetFileAddress(nullptr); },
      [&] { F(i_)->CreateStreamMap(nullptr); }, [&] { F(i_)->GetCoord3(nullptr); },
      [&] { F(i_)->IsDataNull(nullptr); },
  };
  for (size_t k = 0; k < reads.size(); ++k) {
    SCOPED_TRACE(k);
    // EXPECT_THROW checks only the type of an exception, so the text is compared in a handler. An
    // exception of another type leaves the loop and fails the test.
    try {
      reads[k]();
      ADD_FAILURE() << "no throw";
    } catch (const char* text) {
      EXPECT_STREQ(text, "GetValue Failed");
    }
  }
  // The checks themselves answer a null record with false; it is the getters above that throw.
  EXPECT_FALSE(FieldProbe::CanGet(F(i_), nullptr));
  EXPECT_FALSE(FieldProbe::CanSet(F(i_), nullptr));
}

TEST_F(FieldReadTest, NullTestsFollowTheNullBit) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  EXPECT_TRUE(F(i_)->GetNull(r));
  EXPECT_TRUE(F(i_)->IsDataNull(r));
  // Zero is a value like others: writing it clears the null state.
  F(i_)->DirectSetInteger(r, 0);
  EXPECT_FALSE(F(i_)->GetNull(r));
  EXPECT_FALSE(F(i_)->IsDataNull(r));
  // A script ID that names no script item counts as no script.
  SetScriptSlot(r, 3);
  // The value of s has not been written yet, so with slot 3 leading nowhere the cell has neither a
  // script nor a value. The write below makes it not null although the slot still holds 3.
  EXPECT_TRUE(F(s_)->IsDataNull(r));
  F(s_)->DirectSetInteger(r, 9);
  EXPECT_FALSE(F(s_)->IsDataNull(r));
}

TEST_F(FieldReadTest, CanSetValueRefusesTheInnerIDAndCalculatedCells) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  // These refusals come back as false with a log text. The refusal for a record of an unrelated
  // table, in the strict mode tested further down, throws instead.
  EXPECT_FALSE(FieldProbe::CanSet(F(0), r));
  EXPECT_TRUE(log_.Has(u"innerID不允许外部设值"));
  EXPECT_TRUE(FieldProbe::CanSet(F(i_), r));
  EXPECT_FALSE(log_.Has(u"该单元格有计算脚本，设值失败"));

  // The address is put straight into the loaded field structure and leads to no script made here;
  // its presence alone turns writes away, while reads stay allowed. The old address goes back at
  // the end so that teardown sees the field as it was.
  FieldStru* stru = F(d_)->GetFieldStru();
  const FileAddress saved = stru->calculatorScript;
  stru->calculatorScript = FileAddress{1, 16};
  EXPECT_FALSE(FieldProbe::CanSet(F(d_), r));
  EXPECT_TRUE(log_.Has(u"该单元格有计算脚本，设值失败"));
  EXPECT_TRUE(FieldProbe::CanGet(F(d_), r));
  stru->calculatorScript = saved;
}

// A family: a (root) <- b (derived, one more field), c unrelated.
class FieldMatchTest : public ::testing::Test {
 protected:
  // Field 0 is the inner ID, so x has index 1 in a, and b takes it over at the same index. The
  // field y comes after it in b, at extra_, an index that a does not have. Table c has its own x
  // at index 1, which shows that an equal index and name are not enough for a match.
  void SetUp() override {
    fx_.AddRootTable(u"a");
    fx_.AddField(0, u"x", FIELDTYPE_INT);
    fx_.AddDerivedTable(u"b", 0);
    extra_ = fx_.AddField(1, u"y", FIELDTYPE_INT);
    fx_.AddRootTable(u"c");
    fx_.AddField(2, u"x", FIELDTYPE_INT);
  }
  vorntest::StorageFixture fx_;
  int extra_ = -1;
};

TEST_F(FieldMatchTest, MatchFollowsTheDerivationTree) {
  CDBTable* a = fx_.Table(0);
  CDBTable* b = fx_.Table(1);
  CDBTable* c = fx_.Table(2);
  RecordFreeGuard ra(a->CreateRecordMap(a->DirectNewRecord()));
  RecordFreeGuard rb(b->CreateRecordMap(b->DirectNewRecord()));
  RecordFreeGuard rc(c->CreateRecordMap(c->DirectNewRecord()));
  ASSERT_NE(ra.get(), nullptr);
  ASSERT_NE(rb.get(), nullptr);
  ASSERT_NE(rc.get(), nullptr);
  struct Case {
    CDBField* field;
    CDBRecord* record;
    bool match;
  };
  const Case cases[] = {
      {a->GetField(1), ra.get(), true},        // own table
      {a->GetField(1), rb.get(), true},        // record of a derived table
      {b->GetField(1), ra.get(), true},        // ancestor that has the index
      {b->GetField(extra_), ra.get(), false},  // ancestor without the index
      {a->GetField(1), rc.get(), false},       // unrelated
      {c->GetField(1), ra.get(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(os::Utf16ToUtf8Lossy(std::u16string(k.field->Table()->Name()) + u"." + k.field->Name()));
    EXPECT_EQ(k.field->Match(k.record), k.match);
    {
      // The inner block ends the setting 0 before the setting 1 is made below. With 0 even the
      // pairs that do not match pass the check.
      CScopedCfgValue strict(CFG_STRICT_TABLE_ID, 0);
      EXPECT_TRUE(FieldProbe::CanGet(k.field, k.record));  // only checked when strict
    }
    CScopedCfgValue strict(CFG_STRICT_TABLE_ID, 1);
    // A pair that matches must pass both checks in strict mode; the rest of the loop is for pairs
    // that must be refused.
    if (k.match) {
      EXPECT_TRUE(FieldProbe::CanGet(k.field, k.record));
      EXPECT_TRUE(FieldProbe::CanSet(k.field, k.record));
      continue;
    }
    // A mismatch throws wide text, unlike the narrow text for a null record, so the handler needs
    // its own type. The line break at the end belongs to the text.
    try {
      k.field->GetInteger(k.record);
      ADD_FAILURE() << "read not refused";
    } catch (const char16_t* text) {
      EXPECT_TRUE(std::u16string(text) == u"字段访问越界，取值失败\n");
    }
    // CanSetValue throws here by itself, so no setter is needed to see the refusal.
    try {
      FieldProbe::CanSet(k.field, k.record);
      ADD_FAILURE() << "write not refused";
    } catch (const char16_t* text) {
      EXPECT_TRUE(std::u16string(text) == u"字段访问越界，设值失败\n");
    }
  }
}

// A slot of -1 means no script and an ID from 0 up stands for itself. Values below -1 hold the
// same ID in a second form, read as -2 - slot: -2 gives 0 and -9 gives -2 + 9 = 7.
TEST_F(FieldReadTest, ScriptIDsAreReadInCleanForm) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  EXPECT_EQ(ScriptSlot(r), -1);
  EXPECT_EQ(F(s_)->GetScriptID(r), -1);
  const struct {
    int32_t slot;
    int id;
  } cases[] = {{-1, -1}, {0, 0}, {7, 7}, {-2, 0}, {-9, 7}};
  for (const auto& k : cases) {
    SetScriptSlot(r, k.slot);
    EXPECT_EQ(F(s_)->GetScriptID(r), k.id) << k.slot;
  }
  // Checked before the int field is asked, so that the text below can come only from the field
  // without scripts.
  EXPECT_FALSE(log_.Has(u"非脚本字段获取脚本ID失败"));
  EXPECT_EQ(F(i_)->GetScriptID(r), -1);
  EXPECT_TRUE(log_.Has(u"非脚本字段获取脚本ID失败"));
}

TEST_F(FieldReadTest, ACellWithoutScriptHasAnEmptyScriptText) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  for (int32_t slot : {-1, 4}) {  // none, and an ID that names no item
    SetScriptSlot(r, slot);
    // The size counts the terminator, so an empty text has size 1 and a buffer of one unit is
    // enough.
    EXPECT_EQ(F(s_)->ScriptSize(r), 1);
    WChar buffer[2] = {u'x', u'y'};
    F(s_)->LoadScript(r, buffer);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], u'y');  // only the terminator is written
    EXPECT_TRUE(F(s_)->GetScript(r).empty());
  }
}

// An int field that is no foreign key gives the null address and leaves the list empty. A null
// record is accepted here too, where the value getters would throw.
TEST_F(FieldReadTest, ForeignKeyLookupsOfOtherFieldsAndTheKeptMainRecord) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  EXPECT_EQ(F(i_)->GetSpecifiedRecAddr(r), kNullFileAddress);
  EXPECT_EQ(F(i_)->GetSpecifiedRecAddr(nullptr), kNullFileAddress);
  CFileAddressList list;
  F(i_)->SearchBySpecifiedRecAddr(r, &list);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(FieldReadQuickMain, TheKeptMainRecordIsReturnedWithoutALookup) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fk = fx.AddField(0, u"fk", FIELDTYPE_INT);
  FieldStru* s = fx.Table(0)->GetField(fk)->GetFieldStru();
  s->kind = FIELDKIND_FOREIGNKEY;
  s->quickMainRecord = 1;
  // The cell holds the 4 bytes of the int key plus the slot for the main record's address. The
  // width has to be changed together with the flag, or the slot would lie outside the cell.
  s->width = 4 + kMainRecordSlotSize;
  fx.Table(0)->GetField(fk)->SetDataChanged();
  fx.Reopen();
  CDBTable* t = fx.Table(0);
  CDBField* f = t->GetField(fk);
  // With no main table a lookup can give only the null address, so an address returned further
  // down must come from the slot.
  ASSERT_EQ(f->MainTable(), nullptr);  // no main table: a lookup finds nothing
  RecordFreeGuard r(t->CreateRecordMap(t->DirectNewRecord()));
  ASSERT_NE(r.get(), nullptr);

  EXPECT_EQ(f->GetSpecifiedRecAddr(r.get()), kNullFileAddress);
  // The lookup that found nothing has left the slot null.
  EXPECT_EQ(utilon::Load<FileAddress>(f->GetMainRecordPtr(r.get())), kNullFileAddress);
  // A made-up address. It is returned twice unchanged, so reading neither checks it against a
  // record nor uses it up.
  utilon::Store(f->GetMainRecordPtr(r.get()), FileAddress{5, 60});
  EXPECT_EQ(f->GetSpecifiedRecAddr(r.get()), (FileAddress{5, 60}));
  EXPECT_EQ(f->GetSpecifiedRecAddr(r.get()), (FileAddress{5, 60}));
}

// ---- the command-log form ------------------------------------------------------

int32_t Int32At(const std::vector<signed char>& bytes, size_t at) {
  // The bytes are copied because at is a byte offset that need not suit the alignment of an int.
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The buffer has 8 spare bytes, so a form somewhat longer than announced does not run out of it
// before the returned count is compared with GetLogSize. The result is cut to the written length.
std::vector<signed char> LogForm(CDBField* f, CDBRecord* r) {
  std::vector<signed char> out(static_cast<size_t>(f->GetLogSize(r)) + 8, 0x55);
  const int written = f->SaveDataToLog(r, out.data());
  EXPECT_EQ(written, f->GetLogSize(r));
  out.resize(static_cast<size_t>(written));
  return out;
}

TEST_F(FieldReadTest, LogFormsOfPlainAndScriptCells) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  F(i_)->DirectSetInteger(r, 0x01020304);
  F(s_)->DirectSetInteger(r, 77);

  // A plain field: the value form alone.
  std::vector<signed char> plain = LogForm(F(i_), r);
  // Four bytes for the null state and four for the int.
  ASSERT_EQ(plain.size(), 8u);
  EXPECT_EQ(Int32At(plain, 0), 0);  // not null
  EXPECT_EQ(Int32At(plain, 4), 0x01020304);

  // A script field without script: int32 0, then the value form.
  std::vector<signed char> script = LogForm(F(s_), r);
  ASSERT_EQ(static_cast<int>(script.size()), 4 + F(s_)->InnerGetLogSize(r));
  EXPECT_EQ(Int32At(script, 0), 0);
  EXPECT_EQ(Int32At(script, 4), 0);
  EXPECT_EQ(Int32At(script, 8), 77);

  // Loading it into a cell that names a script leaves the cell without one.
  CDBRecord* other = NewRecord();
  RecordFreeGuard otherGuard(other);
  // A slot that is set beforehand makes the reset to -1 visible; a new record would have -1
  // anyway.
  SetScriptSlot(other, 5);
  EXPECT_EQ(F(s_)->LoadDataFromLog(other, script.data()), static_cast<int>(script.size()));
  EXPECT_EQ(ScriptSlot(other), -1);
  EXPECT_EQ(F(s_)->DirectGetInteger(other), 77);
  EXPECT_EQ(F(i_)->LoadDataFromLog(other, plain.data()), 8);
  EXPECT_EQ(F(i_)->DirectGetInteger(other), 0x01020304);

  // A logged script text becomes the cell's script, also one that does not
  // compile here; the value is not in such a form.
  std::vector<signed char> withText(4 + 4, 0);
  // The length counts bytes and includes the terminator: the unit for a and the zero unit are 2 +
  // 2 = 4 bytes. The zero is already there from the vector's fill, and the whole form is 4 + 4 = 8
  // bytes.
  const int32_t length = 4;
  std::memcpy(withText.data(), &length, 4);
  const char16_t unit = u'a';
  std::memcpy(withText.data() + 4, &unit, 2);
  SetScriptSlot(other, 5);
  EXPECT_EQ(F(s_)->LoadDataFromLog(other, withText.data()), 8);
  EXPECT_NE(ScriptSlot(other), -1);
  EXPECT_EQ(F(s_)->GetScript(other), u"a");
  // The 77 is left from the form loaded before, since a form with a script carries no value.
  EXPECT_EQ(F(s_)->DirectGetInteger(other), 77);
}

TEST_F(FieldReadTest, ACalculatedFieldHasAnEmptyLogForm) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  F(d_)->DirectSetDouble(r, 4.25);
  FieldStru* stru = F(d_)->GetFieldStru();
  const FileAddress saved = stru->calculatorScript;
  stru->calculatorScript = FileAddress{1, 16};
  EXPECT_EQ(F(d_)->GetLogSize(r), 0);
  // The bytes show that saving writes nothing. Loading from them consumes 0 bytes and leaves 4.25
  // in the cell, although they are no valid form.
  signed char sentinel[4] = {9, 9, 9, 9};
  EXPECT_EQ(F(d_)->SaveDataToLog(r, sentinel), 0);
  EXPECT_EQ(sentinel[0], 9);
  EXPECT_EQ(F(d_)->LoadDataFromLog(r, sentinel), 0);
  EXPECT_DOUBLE_EQ(F(d_)->DirectGetDouble(r), 4.25);
  stru->calculatorScript = saved;
}

TEST_F(FieldReadTest, RecordImagesCarryEveryCellButTheInnerID) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  F(i_)->DirectSetInteger(r, 12);
  F(d_)->DirectSetDouble(r, -0.5);
  // l stays null
  F(s_)->DirectSetInteger(r, 99);
  int length = 0;
  char* image = r->SaveToStreamWithoutInnerID(length);
  ASSERT_NE(image, nullptr);
  const int n = T()->FieldCount();
  // The image starts with one int32 for each field, the inner ID included, followed by the log
  // forms of fields 1 to n - 1. With the five fields here the front part is 20 bytes, and its
  // first entry holds that same 20.
  int expected = 4 * n;
  for (int k = 1; k < n; ++k) expected += F(k)->GetLogSize(r);
  EXPECT_EQ(length, expected);
  int32_t first;
  std::memcpy(&first, image, 4);
  EXPECT_EQ(first, 4 * n);

  CDBRecord* copy = NewRecord();
  RecordFreeGuard copyGuard(copy);
  F(l_)->DirectSetInt64(copy, 5);  // loading brings the null back
  // The copy must keep its own ID, so the ID is taken before the image is loaded.
  const int64_t copyID = F(0)->DirectGetInt64(copy);
  copy->LoadFromStreamWithoutInnerID(image);
  // The image belongs to the caller and is released with free, not delete.
  std::free(image);
  EXPECT_EQ(F(0)->DirectGetInt64(copy), copyID);
  EXPECT_EQ(F(i_)->GetInteger(copy), 12);
  EXPECT_DOUBLE_EQ(F(d_)->GetDouble(copy), -0.5);
  EXPECT_TRUE(F(l_)->GetNull(copy));
  EXPECT_EQ(F(s_)->GetInteger(copy), 99);
  EXPECT_EQ(ScriptSlot(copy), -1);
}

TEST_F(FieldReadTest, InitRecordGivesANewCellItsInitialValueAndNoScript) {
  CDBRecord* r = NewRecord();
  RecordFreeGuard guard(r);
  // The cell gets a value and a slot first, so that both resets can be seen. The initial value of
  // these fields is null.
  F(s_)->DirectSetInteger(r, 3);
  SetScriptSlot(r, 8);
  FieldProbe::Init(F(s_), r);
  EXPECT_EQ(ScriptSlot(r), -1);
  EXPECT_TRUE(F(s_)->GetNull(r));
  F(i_)->DirectSetInteger(r, 3);
  FieldProbe::Init(F(i_), r);
  EXPECT_TRUE(F(i_)->GetNull(r));
}

}  // namespace
