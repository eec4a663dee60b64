/*
 * Checks how a field's stored descriptor decides its behaviour, from the defaults of a new one to
 * the layout of a cell. Except for the first test, each builds small tables in a storage fixture
 * and asks the field objects over them. Some tests write to the descriptor directly; where the
 * layout depends on it, the tables are reopened so that offsets are worked out afresh.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/utilon/bytes.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tests/storagefixture.h"

namespace {

using namespace qor;
using vorntest::MappedRecord;

TEST(Field, DescriptorDefaultsOfANewField) {
  FieldStru s;
  // Filled with a nonzero pattern first, so that a member the initialiser leaves out shows up
  // instead of passing as 0.
  std::memset(static_cast<void*>(&s), 0x5A, sizeof s);
  InitNewFieldStru(&s, std::u16string(300, u'f').c_str(), FIELDTYPE_INT64, 20, 3);
  // A name of 300 characters is cut to 127.
  EXPECT_EQ(std::u16string(s.name), std::u16string(127, u'f'));
  EXPECT_EQ(s.offset, 20);
  EXPECT_EQ(s.width, 8);
  EXPECT_EQ(s.isDuplicate, 1);
  EXPECT_EQ(s.isIndex, 0);
  EXPECT_EQ(int64_t{s.maxID}, -1);
  EXPECT_EQ(s.transparentCalculatorScript, 1);
  EXPECT_EQ(s.aggregationForeignKey, 1);
  EXPECT_EQ(s.defaultExprInherited, 1);
  EXPECT_EQ(s.nullExprInherited, 1);
  EXPECT_EQ(s.nullFlagIndex, 3);
  EXPECT_TRUE(s.indexRoot.IsNull());
  EXPECT_TRUE(s.next.IsNull());
  EXPECT_TRUE(s.firstAfterUpdateTrigger.IsNull());
  EXPECT_EQ(s.pad274[0], 0);  // padding written 0
  const int widths[] = {8, 4, 8, 4, 8, 8, 8, 8, 8, 8, 48, 16, 24, 8, 8, 4, 8, 0, 104, 0, 16, 4};
  for (int type = 0; type < 22; ++type) EXPECT_EQ(FieldValueWidth(type), widths[type]) << type;
  EXPECT_EQ(FieldValueWidth(22), -1);
}

TEST(Field, SlotsOfAQuickMainRecordScriptCell) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  fx.AddField(0, u"a", FIELDTYPE_INT);   // offset 12
  fx.AddField(0, u"b", FIELDTYPE_INT);   // offset 16
  const int fk = fx.AddField(0, u"fk", FIELDTYPE_INT);  // offset 20
  FieldStru* s = fx.Table(0)->GetField(fk)->GetFieldStru();
  s->kind = FIELDKIND_FOREIGNKEY;
  s->quickMainRecord = 1;
  s->isScriptField = 1;
  // The cell holds the integer (4), the main record's address (8) and the script ID (4). From
  // offset 20 these lie at 20, 24 and 32, and the bit flags follow at 36.
  s->width = 4 + 8 + 4;
  fx.Table(0)->GetField(fk)->SetDataChanged();
  fx.Reopen();
  CDBTable* t = fx.Table(0);
  CDBField* f = t->GetField(fk);
  ASSERT_EQ(f->Offset(), 20);
  EXPECT_EQ(t->BitFlagOffset(), 36);
  MappedRecord r(t, t->DirectNewRecord());
  EXPECT_EQ(f->GetMainRecordPtr(r.get()) - r->Data(), 24);
  EXPECT_EQ(f->GetScriptPtr(r.get()) - r->Data(), 32);
  EXPECT_EQ(utilon::Load<int32_t>(f->GetScriptPtr(r.get())), -1);  // a new record has no cell script
  EXPECT_TRUE(f->CanSetQuickMainRecord());

  utilon::Store(f->GetMainRecordPtr(r.get()), FileAddress{5, 60});
  f->DirectSetInteger(r.get(), 3);
  // Writing a new key makes the remembered main record stale, so its address is reset to null.
  EXPECT_EQ(utilon::Load<FileAddress>(f->GetMainRecordPtr(r.get())), (FileAddress{-1, 0}));
  EXPECT_EQ(f->DirectGetInteger(r.get()), 3);
  EXPECT_EQ(utilon::Load<int32_t>(f->GetScriptPtr(r.get())), -1);  // the script slot is untouched
}

TEST(Field, AutoIncrementOnlyWhereTheTypeAllowsIt) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  const int fd = fx.AddField(0, u"d", FIELDTYPE_DOUBLE);
  const int fl = fx.AddField(0, u"l", FIELDTYPE_INT64);
  CDBTable* t = fx.Table(0);
  t->GetField(fl)->GetFieldStru()->maxID = 77;
  EXPECT_EQ(t->GetField(fl)->MaxID(), -1);  // off: -1 whatever the counter holds
  EXPECT_FALSE(t->GetField(fd)->CanSetAutoIncrement());
  EXPECT_TRUE(t->GetField(fl)->CanSetAutoIncrement());
  // Switching off is accepted for any type here; only switching on throws, and it throws a plain C
  // string.
  t->GetField(fd)->SetAutoIncrement(false);
  try {
    t->GetField(fd)->SetAutoIncrement(true);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_STREQ(text, "该字段不能设置自增长");
  }
}

TEST(Field, DefiningFieldIsFoundOnceAndCached) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"grand");
  fx.AddField(0, u"a", FIELDTYPE_INT);
  fx.AddField(0, u"b", FIELDTYPE_INT);  // the grandparent has 3 fields
  fx.AddDerivedTable(u"parent", 0);
  fx.AddField(1, u"c", FIELDTYPE_INT);
  fx.AddField(1, u"d", FIELDTYPE_INT);  // the parent has 5
  fx.AddDerivedTable(u"child", 1);
  // Index 3 is the parent's first own field, as the grandparent's three take 0 to 2.
  CDBField* f3 = fx.Table(2)->GetField(3);
  EXPECT_EQ(f3->OrginalField(), fx.Table(1)->GetField(3));
  EXPECT_EQ(fx.Table(2)->GetField(2)->OrginalField(), fx.Table(0)->GetField(2));
  EXPECT_EQ(fx.Table(0)->GetField(1)->OrginalField(), fx.Table(0)->GetField(1));
  // Cached: unlinking the tables does not change the answer.
  fx.Table(2)->ClearDerivation();
  EXPECT_EQ(f3->OrginalField(), fx.Table(1)->GetField(3));
  // OrginalTable was not asked before the unlinking, so it answers from the present state: the
  // child itself.
  EXPECT_EQ(f3->OrginalTable(), fx.Table(2));
}

}  // namespace
