/*
 * Exercises the field classes of a table against a real storage block, with a fresh fixture in
 * each test. A test first adds tables and fields, then creates records, maps each one through
 * MappedRecord and calls field methods on the raw record. Where persistence matters it calls
 * Reopen; table pointers are then fetched anew, while a FileAddress taken before still finds its
 * record. Nulls matter throughout: int and int64 cells own a bit in the flag area at the end of
 * the record, and the other types have no such bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "field/field.h"
#include "fieldtypes/fixedfields.h"
#include "fieldtypes/integerfields.h"
#include "fieldtypes/boxfield.h"
#include "fieldtypes/layoutfields.h"
#include "fieldtypes/varlenfields.h"
#include "fieldtypes/poolfields.h"
#include "fieldtypes/variantfield.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/refstring.h"
#include "table/bitflagmanager.h"
#include "table/record.h"
#include "table/storedint.h"
#include "table/table.h"
#include "table/tests/storagefixture.h"

namespace {

using namespace qor;
using vorntest::MappedRecord;

// One row of expectations: the type code handed to AddField, the class that must be built for it,
// and the bytes its cell takes inside the record. The class is held by reference because
// std::type_info cannot be copied.
struct TypeCase {
  FieldType type;
  const char16_t* name;
  const std::type_info& cls;
  int width;
};

// Order matters: the rows are added as fields in this order after the ID field, so field i of the
// table belongs to row i - 1. View data and procedure share one class and take no bytes in the
// record.
const TypeCase kAllTypes[] = {
    {FIELDTYPE_INT, u"int", typeid(CDBIntField), 4},
    {FIELDTYPE_DOUBLE, u"double", typeid(CDBDoubleField), 8},
    {FIELDTYPE_MEMO, u"memo", typeid(CDBRefMemoField), 4},
    {FIELDTYPE_CURVE2D, u"curve2d", typeid(CDBCurve2dField), 8},
    {FIELDTYPE_CURVE3D, u"curve3d", typeid(CDBCurve3dField), 8},
    {FIELDTYPE_SURFACE, u"surface", typeid(CDBSurfaceField), 8},
    {FIELDTYPE_COEDGELIST, u"coedges", typeid(CDBCoedgeListField), 8},
    {FIELDTYPE_POLYGON, u"polygon", typeid(CDBPolygonField), 8},
    {FIELDTYPE_BODY, u"body", typeid(CDBBodyField), 8},
    {FIELDTYPE_BOX, u"box", typeid(CDBBoxField), 48},
    {FIELDTYPE_VECTOR2D, u"vec2", typeid(CDBVector2dField), 16},
    {FIELDTYPE_VECTOR3D, u"vec3", typeid(CDBVector3dField), 24},
    {FIELDTYPE_STREAM, u"stream", typeid(CDBStreamField), 8},
    {FIELDTYPE_INT64, u"int64", typeid(CDBInt64Field), 8},
    {FIELDTYPE_BOOL, u"bool", typeid(CDBBoolField), 4},
    {FIELDTYPE_FILEADDRESS, u"address", typeid(CDBFileAddressField), 8},
    {FIELDTYPE_VIEWDATA, u"view", typeid(CDBProcedureField), 0},
    {FIELDTYPE_VARIANT, u"variant", typeid(CDBVariantField), 104},
    {FIELDTYPE_PROCEDURE, u"procedure", typeid(CDBProcedureField), 0},
    {FIELDTYPE_DISPLAY, u"display", typeid(CDBUnboundDisplayField), 16},
    {FIELDTYPE_COORD3D, u"coord", typeid(CDBRefCoord3Field), 4},
};

// Consumes the caller's reference: the text is copied out before Unref, since the string may be
// gone afterwards. A null pointer gives a visible marker, so a failed conversion shows up as a
// mismatch and not as a crash.
std::u16string Text(CString* s) {
  std::u16string t = s != nullptr ? std::u16string(s->GetText()) : u"<null>";
  if (s != nullptr) s->Unref();
  return t;
}

// Compares every descriptor byte for byte across a reopen and recomputes the record layout
// independently, so a change in a cell's width, the field order or the bit allocation shows up
// here.
TEST(Cells, EveryTypeStoresItsDescriptorAndLoadsBack) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"all");
  for (const TypeCase& c : kAllTypes) fx.AddField(0, c.name, c.type);
  CDBTable* table = fx.Table(0);
  // Stops the test on a mismatch, because the loop below pairs fields with rows purely by index.
  // The extra one is the ID field at index 0.
  ASSERT_EQ(table->FieldCount(), 1 + static_cast<int>(std::size(kAllTypes)));

  std::vector<FieldStru> before;
  // The descriptors are copied by value, so the comparison after Reopen does not depend on storage
  // that belonged to the earlier session.
  for (int i = 0; i < table->FieldCount(); ++i) before.push_back(*table->GetField(i)->GetFieldStru());
  const int recordSize = table->RecordSize();
  fx.Reopen();
  table = fx.Table(0);
  ASSERT_EQ(table->RecordSize(), recordSize);

  // The first added field starts at byte 12, after the space ahead of it in the record; each later
  // one follows directly on the previous, without padding.
  int offset = 12;
  int bit = 0;
  for (int i = 1; i < table->FieldCount(); ++i) {
    const TypeCase& c = kAllTypes[i - 1];
    CDBField* f = table->GetField(i);
    SCOPED_TRACE(std::string(c.cls.name()));
    EXPECT_EQ(std::memcmp(f->GetFieldStru(), &before[static_cast<size_t>(i)], sizeof(FieldStru)), 0);
    // Dereferencing gives the dynamic type, so this checks which class was chosen from the stored
    // type code when the table was loaded.
    EXPECT_EQ(typeid(*f), c.cls);
    EXPECT_EQ(f->Index(), i);
    EXPECT_EQ(table->FindField(c.name), i);
    EXPECT_EQ(f->Offset(), offset);
    EXPECT_EQ(f->Width(), c.width);
    const bool hasBit = c.type == FIELDTYPE_INT || c.type == FIELDTYPE_INT64;
    // Bits are handed out in field order: int gets 0 and int64, thirteen rows later, gets 1. All
    // other types must report -1.
    EXPECT_EQ(f->NullFlagIndex(), hasBit ? bit : -1);
    if (hasBit) ++bit;
    offset += c.width;
  }
  // The flags follow the last cell. The widths in the table add up to 304, so the flag area starts
  // at 12 + 304 = 316 and the record is 320 bytes long with its 4 flag bytes.
  EXPECT_EQ(table->BitFlagOffset(), offset);
  EXPECT_EQ(table->RecordSize(), offset + 4);
  // The loaded fields took their bits again: the next one is free.
  int oldLength = 0, grown = 0;
  EXPECT_EQ(table->BitFlagManager()->AllocFlag(oldLength, grown), bit);
}

// The record is created before the reopen and read after it, so the null state must come from the
// stored bytes and not from anything kept in memory.
TEST(Cells, NewRecordsOfEveryTypeAreNull) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"all");
  for (const TypeCase& c : kAllTypes) fx.AddField(0, c.name, c.type);
  CDBTable* table = fx.Table(0);
  const FileAddress a = table->DirectNewRecord();
  ASSERT_FALSE(a.IsNull());
  fx.Reopen();
  table = fx.Table(0);
  MappedRecord r(table, a);
  ASSERT_TRUE(r.get() != nullptr);
  EXPECT_EQ(r->GetTableID(), table->ID());
  // Creating a record does not give it an inner ID; that happens when the ID field's
  // InitRecordValue is called.
  EXPECT_TRUE(CDBIDField::IsAlone(r.get()));
  for (int i = 1; i < table->FieldCount(); ++i) {
    EXPECT_TRUE(table->GetField(i)->DirectGetNull(r.get())) << i;
  }
  // A null variant still reports a concrete type, so DataType cannot be used to detect null.
  EXPECT_EQ(table->GetField(u"variant")->DataType(r.get()), FIELDTYPE_INT);
}

// One value per integer and fixed-width type, written raw and read after
// the file is closed and opened again; the null cases too.
TEST(Cells, DirectValuesSurviveReopen) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fi = fx.AddField(0, u"i", FIELDTYPE_INT);
  const int fl = fx.AddField(0, u"l", FIELDTYPE_INT64);
  const int fd = fx.AddField(0, u"d", FIELDTYPE_DOUBLE);
  const int fb = fx.AddField(0, u"b", FIELDTYPE_BOOL);
  const int f2 = fx.AddField(0, u"v2", FIELDTYPE_VECTOR2D);
  const int f3 = fx.AddField(0, u"v3", FIELDTYPE_VECTOR3D);
  const int fa = fx.AddField(0, u"a", FIELDTYPE_FILEADDRESS);
  const int fx2 = fx.AddField(0, u"box", FIELDTYPE_BOX);
  CDBTable* t = fx.Table(0);
  const FileAddress set = t->DirectNewRecord();
  const FileAddress nul = t->DirectNewRecord();
  const CBox3<double> box{{1, 2, 3}, {4, 5, 6}};
  {
    MappedRecord r(t, set);
    t->GetField(fi)->DirectSetInteger(r.get(), -7);
    // The low 32 bits of this value are all zero, so a store or load that went through a 32-bit
    // integer would come back as 0.
    t->GetField(fl)->DirectSetInt64(r.get(), int64_t{1} << 40);
    t->GetField(fd)->DirectSetDouble(r.get(), 2.5);
    t->GetField(fb)->DirectSetBool(r.get(), true);
    t->GetField(f2)->DirectSetVector2d(r.get(), {1.5, -2.5});
    t->GetField(f3)->DirectSetVector3d(r.get(), {1, 2, 3});
    t->GetField(fa)->DirectSetFileAddress(r.get(), FileAddress{12, 340});
    t->GetField(fx2)->DirectSetBox(r.get(), box);
    MappedRecord n(t, nul);
    // Set, then null: the null state must be what survives.
    t->GetField(fi)->DirectSetInteger(n.get(), 3);
    t->GetField(fl)->DirectSetInt64(n.get(), 3);
    t->GetField(fd)->DirectSetDouble(n.get(), 3);
    for (int f : {fi, fl, fd, fb, f2, f3, fa, fx2}) t->GetField(f)->DirectSetNull(n.get());
  }
  fx.Reopen();
  t = fx.Table(0);
  MappedRecord r(t, set);
  EXPECT_EQ(t->GetField(fi)->DirectGetInteger(r.get()), -7);
  EXPECT_EQ(t->GetField(fl)->DirectGetInt64(r.get()), int64_t{1} << 40);
  EXPECT_EQ(t->GetField(fd)->DirectGetDouble(r.get()), 2.5);
  EXPECT_TRUE(t->GetField(fb)->DirectGetBool(r.get()));
  EXPECT_EQ(t->GetField(f2)->DirectGetVector2d(r.get()).y, -2.5);
  EXPECT_EQ(t->GetField(f3)->DirectGetVector3d(r.get()).z, 3.0);
  EXPECT_EQ(t->GetField(fa)->DirectGetFileAddress(r.get()), (FileAddress{12, 340}));
  EXPECT_EQ(t->GetField(fx2)->DirectGetBox(r.get()).max.y, 5.0);
  for (int f : {fi, fl, fd, fb, f2, f3, fa, fx2}) EXPECT_FALSE(t->GetField(f)->DirectGetNull(r.get())) << f;

  MappedRecord n(t, nul);
  for (int f : {fi, fl, fd, fb, f2, f3, fa, fx2}) EXPECT_TRUE(t->GetField(f)->DirectGetNull(n.get())) << f;
  // Null integers read as -1, which is also a valid stored value. Only DirectGetNull, which the
  // null bit backs, tells the two apart.
  EXPECT_EQ(t->GetField(fi)->DirectGetInteger(n.get()), -1);
  EXPECT_EQ(t->GetField(fl)->DirectGetInt64(n.get()), -1);
  uint64_t bits;
  const double d = t->GetField(fd)->DirectGetDouble(n.get());
  // The bits are compared because a NaN never equals itself, so EXPECT_EQ on the doubles would
  // fail even for the right value.
  std::memcpy(&bits, &d, sizeof bits);
  EXPECT_EQ(bits, 0x7FF8000000000000ULL);  // the quiet NaN
  EXPECT_EQ(t->GetField(fa)->DirectGetFileAddress(n.get()), kNullFileAddress);
  // A null bool reads the same as a stored false, so here too DirectGetNull is needed to see the
  // difference.
  EXPECT_FALSE(t->GetField(fb)->DirectGetBool(n.get()));
  EXPECT_EQ(t->GetField(fb)->DirectGetInteger(n.get()), 0);
}

// Fixes the conversion rules between cell types. Each block reuses one record, and each setter
// must fully replace the value and null state left by the one before it.
TEST(Cells, ConversionsAndTextForms) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fi = fx.AddField(0, u"i", FIELDTYPE_INT);
  const int fl = fx.AddField(0, u"l", FIELDTYPE_INT64);
  const int fd = fx.AddField(0, u"d", FIELDTYPE_DOUBLE);
  const int fb = fx.AddField(0, u"b", FIELDTYPE_BOOL);
  const int fa = fx.AddField(0, u"a", FIELDTYPE_FILEADDRESS);
  CDBTable* t = fx.Table(0);
  MappedRecord r(t, t->DirectNewRecord());
  CDBField* i = t->GetField(fi);
  CDBField* l = t->GetField(fl);
  CDBField* d = t->GetField(fd);
  CDBField* b = t->GetField(fb);

  EXPECT_EQ(Text(i->DirectCreateStringMap(r.get())), u"-1");  // a null int prints -1
  i->DirectSetInteger(r.get(), 5);
  EXPECT_FALSE(i->DirectGetNull(r.get()));
  // Conversion truncates toward zero: -2.7 becomes -2, where rounding down would give -3.
  i->DirectSetDouble(r.get(), -2.7);
  EXPECT_EQ(i->DirectGetInteger(r.get()), -2);
  i->DirectSetBool(r.get(), true);
  EXPECT_EQ(i->DirectGetInteger(r.get()), 1);
  EXPECT_EQ(i->DirectGetInt64(r.get()), 1);
  // 4294967297 is 2^32 + 1, so keeping the low half leaves 1.
  i->DirectSetInt64(r.get(), 4294967297LL);  // low 32 bits
  EXPECT_EQ(i->DirectGetInteger(r.get()), 1);
  i->DirectSetInteger(r.get(), -3);
  // A negative integer reads false, so this is not the usual rule that any nonzero value is true.
  EXPECT_FALSE(i->DirectGetBool(r.get()));
  EXPECT_EQ(i->DirectGetInt64(r.get()), -3);  // sign-extended

  l->DirectSetInt64(r.get(), 4294967297LL);
  EXPECT_EQ(l->DirectGetInteger(r.get()), 1);
  EXPECT_EQ(Text(l->DirectCreateStringMap(r.get())), u"4294967297");
  l->DirectSetInteger(r.get(), -5);
  EXPECT_EQ(l->DirectGetInt64(r.get()), -5);

  d->DirectSetDouble(r.get(), 0.0);
  EXPECT_FALSE(d->DirectGetNull(r.get()));
  EXPECT_FALSE(d->DirectGetBool(r.get()));
  d->DirectSetDouble(r.get(), -2.7);
  EXPECT_EQ(d->DirectGetInteger(r.get()), -2);
  EXPECT_EQ(Text(d->DirectCreateStringMap(r.get())), u"-2.700000");
  // A double has no null bit, so storing a NaN is the same as storing null. Zero, tested above,
  // stays an ordinary value.
  d->DirectSetDouble(r.get(), std::nan(""));
  EXPECT_TRUE(d->DirectGetNull(r.get()));
  EXPECT_TRUE(d->DirectGetBool(r.get()));  // a NaN reads true
  // Comparison has a tolerance: a difference of 5e-13 counts as equal, while the next check
  // differs by about 4.5e-12 and does not.
  d->DirectSetDouble(r.get(), 1.0 + 5e-13);
  EXPECT_TRUE(d->SameDoubleValue(r.get(), 1.0));
  EXPECT_FALSE(d->SameDoubleValue(r.get(), 1.0 + 5e-12));
  d->DirectSetNull(r.get());
  // A null cell matches nothing, not even a NaN argument.
  EXPECT_FALSE(d->SameDoubleValue(r.get(), std::nan("")));

  // Any nonzero fraction becomes true; going through an integer first would have cut 0.5 to 0.
  b->DirectSetDouble(r.get(), 0.5);
  EXPECT_EQ(b->DirectGetInteger(r.get()), 1);
  b->DirectSetDouble(r.get(), std::nan(""));
  EXPECT_TRUE(b->DirectGetBool(r.get()));
  EXPECT_EQ(Text(b->DirectCreateStringMap(r.get())), u"1");
  b->DirectSetInt64(r.get(), 0);
  EXPECT_FALSE(b->DirectGetBool(r.get()));
  EXPECT_FALSE(b->DirectGetNull(r.get()));

  CDBField* a = t->GetField(fa);
  a->DirectSetFileAddress(r.get(), FileAddress{3, 44});
  EXPECT_EQ(Text(a->DirectCreateStringMap(r.get())), u"FileAddress[Page:3 Offset:44]");
  EXPECT_TRUE(a->SameFileAddressValue(r.get(), FileAddress{3, 44}));
  EXPECT_FALSE(a->SameFileAddressValue(r.get(), FileAddress{3, 45}));
}

TEST(Cells, UnsupportedTypesThrowTheTypeError) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fv = fx.AddField(0, u"v", FIELDTYPE_VECTOR2D);
  CDBTable* t = fx.Table(0);
  MappedRecord r(t, t->DirectNewRecord());
  // The error is thrown as a plain C string, so the handler catches const char* and compares the
  // contents. An exception of another type passes through and fails the test by itself.
  auto expectTypeError = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no throw";
    } catch (const char* text) {
      EXPECT_STREQ(text, kDataTypeError);
    }
  };
  CDBField* v = t->GetField(fv);
  CDBField* id = t->GetField(0);
  expectTypeError([&] { v->DirectGetInteger(r.get()); });
  expectTypeError([&] { v->DirectSetDouble(r.get(), 1.0); });
  expectTypeError([&] { id->DirectSetNull(r.get()); });
  expectTypeError([&] { id->DirectGetDouble(r.get()); });
  expectTypeError([&] { v->DirectTotalBox(); });
  // The comparison methods differ from the getters and setters: on an unsupported type this one
  // answers false instead of throwing.
  EXPECT_FALSE(v->SameBoxValue(r.get(), CBox3<double>{}));
}

// InitRecordValue and DirectSetNull both make a cell null, but the first may write just the part
// that marks it. Leftover values in the rest of the cell are therefore expected, and null must be
// judged by the marker alone.
TEST(Cells, FixedWidthNullMarkers) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int f3 = fx.AddField(0, u"v3", FIELDTYPE_VECTOR3D);
  const int fa = fx.AddField(0, u"a", FIELDTYPE_FILEADDRESS);
  const int f2 = fx.AddField(0, u"v2", FIELDTYPE_VECTOR2D);
  const int fp = fx.AddField(0, u"p", FIELDTYPE_PROCEDURE);
  CDBTable* t = fx.Table(0);
  MappedRecord r(t, t->DirectNewRecord());
  CDBField* v3 = t->GetField(f3);
  v3->DirectSetVector3d(r.get(), {1, 2, 3});
  v3->InitRecordValue(r.get());  // only x becomes NaN
  EXPECT_TRUE(v3->DirectGetNull(r.get()));
  EXPECT_EQ(v3->DirectGetVector3d(r.get()).y, 2.0);
  EXPECT_EQ(v3->DirectGetVector3d(r.get()).z, 3.0);

  CDBField* a = t->GetField(fa);
  a->DirectSetFileAddress(r.get(), FileAddress{8, 77});
  a->InitRecordValue(r.get());  // page -1, offset untouched
  EXPECT_EQ(a->DirectGetFileAddress(r.get()), (FileAddress{-1, 77}));
  // Unlike InitRecordValue, this rewrites the whole address, so the old offset 77 is cleared as
  // well.
  a->DirectSetNull(r.get());
  EXPECT_EQ(a->DirectGetFileAddress(r.get()), (FileAddress{-1, 0}));

  CDBField* v2 = t->GetField(f2);
  v2->DirectSetVector2d(r.get(), {1.0, 1.0});
  EXPECT_TRUE(v2->SameVector2dValue(r.get(), {1.0 + 1e-6, 1.0}));  // exactly epsilon 3 away
  EXPECT_FALSE(v2->SameVector2dValue(r.get(), {1.0 + 3e-6, 1.0}));

  CDBField* p = t->GetField(fp);
  // A procedure cell occupies no bytes, so it is permanently null, logs nothing, and copying it
  // succeeds without any work.
  EXPECT_TRUE(p->DirectGetNull(r.get()));
  EXPECT_EQ(p->InnerGetLogSize(r.get()), 0);
  MappedRecord other(t, t->DirectNewRecord());
  EXPECT_TRUE(p->DirectCopyData(other.get(), r.get()));
}

// Moves values between two records through the log buffer alone. Saving and loading must both
// return the size announced by InnerGetLogSize, since callers could otherwise not step from one
// field to the next.
TEST(Cells, IntegerLogFormRoundTrips) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fi = fx.AddField(0, u"i", FIELDTYPE_INT);
  const int fl = fx.AddField(0, u"l", FIELDTYPE_INT64);
  const int fd = fx.AddField(0, u"d", FIELDTYPE_DOUBLE);
  CDBTable* t = fx.Table(0);
  MappedRecord from(t, t->DirectNewRecord());
  MappedRecord to(t, t->DirectNewRecord());
  t->GetField(fl)->DirectSetInt64(from.get(), -9);
  t->GetField(fd)->DirectSetDouble(from.get(), 0.25);
  t->GetField(fi)->DirectSetInteger(to.get(), 4);  // from's int is null: the copy must null it
  for (int f : {fi, fl, fd}) {
    CDBField* field = t->GetField(f);
    std::vector<signed char> log(static_cast<size_t>(field->InnerGetLogSize(from.get())));
    EXPECT_EQ(field->InnerSaveDataToLog(from.get(), log.data()), static_cast<int>(log.size()));
    EXPECT_EQ(field->InnerLoadDataFromLog(to.get(), log.data()), static_cast<int>(log.size()));
  }
  EXPECT_EQ(t->GetField(fi)->InnerGetLogSize(from.get()), 8);  // flag + 4 bytes
  EXPECT_TRUE(t->GetField(fi)->DirectGetNull(to.get()));
  EXPECT_EQ(t->GetField(fl)->DirectGetInt64(to.get()), -9);
  EXPECT_FALSE(t->GetField(fl)->DirectGetNull(to.get()));
  EXPECT_EQ(t->GetField(fd)->DirectGetDouble(to.get()), 0.25);
}

// A child table has field objects of its own, with the same index as in the base. A base field
// given a child record must use the child's null bit, or the two views of one cell would disagree.
TEST(Cells, DerivedRecordsKeepNullBitsOfTheirOwnTable) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  const int fi = fx.AddField(0, u"i", FIELDTYPE_INT);
  fx.AddDerivedTable(u"child", 0);
  CDBTable* base = fx.Table(0);
  CDBTable* child = fx.Table(1);
  EXPECT_EQ(child->RecordBlock(), base->RecordBlock());
  MappedRecord r(child, child->DirectNewRecord());
  // The base field reads and writes the derived record through the child's field.
  CDBField* baseField = base->GetField(fi);
  EXPECT_TRUE(baseField->DirectGetNull(r.get()));
  baseField->DirectSetInteger(r.get(), 9);
  EXPECT_FALSE(child->GetField(fi)->DirectGetNull(r.get()));
  EXPECT_EQ(child->GetField(fi)->DirectGetInteger(r.get()), 9);
  EXPECT_EQ(child->GetField(fi)->OrginalField(), baseField);
}

// One counter serves the whole family: the calls on base, child and base yield 0, 1 and 2. Copying
// an ID is refused, because a copy would break that uniqueness.
TEST(Cells, InnerIDsAreUniqueOverTheFamily) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  fx.AddDerivedTable(u"child", 0);
  CDBTable* base = fx.Table(0);
  CDBTable* child = fx.Table(1);
  MappedRecord a(base, base->DirectNewRecord());
  MappedRecord b(child, child->DirectNewRecord());
  MappedRecord c(base, base->DirectNewRecord());
  EXPECT_TRUE(CDBIDField::IsAlone(a.get()));
  base->GetField(0)->InitRecordValue(a.get());
  child->GetField(0)->InitRecordValue(b.get());
  base->GetField(0)->InitRecordValue(c.get());
  EXPECT_EQ(base->GetField(0)->DirectGetInt64(a.get()), 0);
  EXPECT_EQ(child->GetField(0)->DirectGetInt64(b.get()), 1);
  EXPECT_EQ(base->GetField(0)->DirectGetInt64(c.get()), 2);
  EXPECT_FALSE(base->GetField(0)->DirectCopyData(a.get(), c.get()));
}

// The counter holds the largest value used, and a new record takes the next one. It starts at -1,
// so the first record gets 0; writing 500 raises it, and the next record, though in the child
// table, gets 501.
TEST(Cells, AutoIncrementCountsAndRaises) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fl = fx.AddField(0, u"serial", FIELDTYPE_INT64);
  fx.AddDerivedTable(u"child", 0);
  CDBTable* t = fx.Table(0);
  CDBTable* child = fx.Table(1);
  CDBField* f = t->GetField(fl);
  EXPECT_EQ(f->MaxID(), -1);
  f->SetAutoIncrement(true);
  EXPECT_TRUE(child->GetField(fl)->AutoIncrement());  // written down the family
  MappedRecord a(t, t->DirectNewRecord());
  EXPECT_EQ(f->DirectGetInt64(a.get()), 0);
  EXPECT_FALSE(f->DirectGetNull(a.get()));
  f->DirectSetInt64(a.get(), 500);
  MappedRecord b(child, child->DirectNewRecord());
  EXPECT_EQ(child->GetField(fl)->DirectGetInt64(b.get()), 501);
  f->DirectSetInt64(a.get(), 7);  // a smaller value never lowers the counter
  EXPECT_EQ(f->MaxID(), 501);
  f->SetAutoIncrement(false);
  EXPECT_EQ(f->MaxID(), -1);
  // Switching the feature off hides the counter behind -1 but leaves the stored number in the
  // descriptor.
  EXPECT_EQ(LoadStored64(f->GetFieldStru(), kFieldMaxIDOffset), 501);
}

// Calculation workers write cells of one auto-increment field at once: the
// counter must end at the largest value written by any of them.
TEST(Cells, ConcurrentRaisesKeepTheLargestValue) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fl = fx.AddField(0, u"serial", FIELDTYPE_INT64);
  CDBTable* t = fx.Table(0);
  CDBField* f = t->GetField(fl);
  f->SetAutoIncrement(true);
  constexpr int kThreads = 8;
  constexpr int kWrites = 2000;
  std::vector<FileAddress> records;
  // Records are made before the threads start, and each worker writes its own, so the counter is
  // the only thing they contend for. The serials taken here, 0 to 7, stay below every value
  // written later.
  for (int i = 0; i < kThreads; ++i) records.push_back(t->DirectNewRecord());
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    // The worker number is captured by value because the loop changes it while threads run; the
    // other captures outlive the joins.
    workers.emplace_back([&, w] {
      MappedRecord r(t, records[static_cast<size_t>(w)]);
      for (int i = 0; i < kWrites; ++i) f->DirectSetInt64(r.get(), int64_t{i} * kThreads + w + 100);
    });
  }
  for (std::thread& th : workers) th.join();
  // Worker 7 writes the maximum, 1999 * 8 + 7 + 100 = 16099. Worker 0 may finish later with 16092,
  // so a plain overwrite or a lost update would leave a smaller number.
  EXPECT_EQ(f->MaxID(), int64_t{kWrites - 1} * kThreads + (kThreads - 1) + 100);
}

TEST(Cells, UnknownTypeCodesAreRefused) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  CDBTable* t = fx.Table(0);
  for (int code : {22, -1}) {
    FieldStru stru;
    // A valid int descriptor is built first and only its type code is spoiled, so nothing else can
    // be the cause of the refusal.
    InitNewFieldStru(&stru, u"bad", FIELDTYPE_INT, 12, -1);
    stru.type = code;
    // BuildField takes the address of a stored descriptor, so the bytes are placed in the block
    // and released before the call.
    const FileAddress a = fx.Block()->Alloc(kFieldStruSize);
    std::memcpy(fx.Block()->GetData(a), &stru, sizeof stru);
    fx.Block()->ReleaseData(a, true);
    try {
      // Deleting the result frees the field if the bad code is wrongly accepted, before the
      // failure is recorded.
      delete CDBField::BuildField(t, nullptr, a, 1);
      ADD_FAILURE() << code;
    } catch (const char* text) {
      EXPECT_STREQ(text, kDataTypeError);
    }
  }
}

}  // namespace
