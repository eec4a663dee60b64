/*
 * Checks what table objects report once they are built from stored descriptors: record layout,
 * inheritance, ID allocation, name rules, damaged chains, foreign keys and copied scripts. Tests
 * create tables through the storage fixture, edit descriptors directly where it offers no call,
 * and mostly reopen or reload so that the assertions see stored data. Since that deletes the old
 * table objects, pointers are fetched again afterwards. The error report test instead points the
 * shared log at a temporary file and looks for the expected lines in it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/dbnameindex.h"
#include "table/storedint.h"
#include "table/table.h"
#include "table/tablename.h"
#include "table/scriptstru.h"
#include "table/tabledesc.h"
#include "table/tests/storagefixture.h"
#include "tests/testutil/tempdir.h"

namespace {

using namespace qor;

TEST(Table, NewRootTableLayout) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"first", TABLETYPE_PROP);
  fx.Reopen();
  CDBTable* t = fx.Table(0);
  const TableStru* s = t->GetTableStru();
  EXPECT_EQ(t->ID(), 0);
  EXPECT_EQ(t->Index(), 0);
  EXPECT_EQ(t->Type(), TABLETYPE_PROP);
  EXPECT_EQ(t->FieldCount(), 1);
  // The inner ID field starts at 4 and is 8 wide, so the flags begin at 12; with their 4 bytes the
  // record comes to 16.
  EXPECT_EQ(t->RecordSize(), 16);
  EXPECT_EQ(t->BitFlagOffset(), 12);
  // A root table has a record block of its own, whereas a derived one keeps -1 here.
  EXPECT_NE(s->blockRootPage, -1);
  EXPECT_EQ(s->bitFlagLength, 4);
  // A fresh counter stands at -1, and the first AllocID then returns 0.
  EXPECT_EQ(int64_t{s->idCounter}, -1);
  EXPECT_TRUE(s->parentIndexWord.IsNull());
  EXPECT_TRUE(s->firstMacro.IsNull());
  CDBField* id = t->GetField(0);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::u16string(id->Name()), kInnerIDFieldName);
  EXPECT_EQ(id->Type(), FIELDTYPE_ID);
  EXPECT_EQ(id->Offset(), 4);
  EXPECT_EQ(id->Width(), 8);
  EXPECT_TRUE(id->IsIndexField());
  EXPECT_FALSE(id->IsDuplicate());
  EXPECT_EQ(id->NullFlagIndex(), -1);
  EXPECT_EQ(int64_t{id->GetFieldStru()->maxID}, -1);
  // The address points into the field's own descriptor, 276 bytes from its start, so this line
  // also pins the stored layout: a member inserted before that place would shift it.
  EXPECT_EQ(id->GetIndexTreeRootAddr().offset, id->DescriptorAddress().offset + 276);
}

TEST(Table, LongNamesAreCutAt127) {
  vorntest::StorageFixture fx;
  const std::u16string longName(200, u'x');
  fx.AddRootTable(longName.c_str());
  EXPECT_EQ(std::u16string(fx.Table(0)->Name()), std::u16string(127, u'x'));
  // The same cut is available without a table, so a long name can be brought to its stored form
  // before it is compared.
  EXPECT_EQ(BoundedName(longName.c_str()), std::u16string(127, u'x'));
}

TEST(Table, DerivedTablesInheritFieldsAtTheSamePlaces) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  fx.AddField(0, u"count", FIELDTYPE_INT);
  fx.AddField(0, u"size", FIELDTYPE_DOUBLE);
  fx.AddField(0, u"serial", FIELDTYPE_INT64);
  // The child is derived after the base has all its fields, because AddField does not extend
  // tables that already have derived ones. The same order holds for the child and the grandchild.
  fx.AddDerivedTable(u"child", 0);
  fx.AddField(1, u"own", FIELDTYPE_INT);
  fx.AddDerivedTable(u"grandchild", 1);
  fx.Reopen();
  CDBTable* base = fx.Table(0);
  CDBTable* child = fx.Table(1);
  CDBTable* grand = fx.Table(2);
  // The inner ID plus count, size and serial make 4 fields, and own makes 5; the grandchild adds
  // none and inherits all 5.
  ASSERT_EQ(child->FieldCount(), 5);
  ASSERT_EQ(grand->FieldCount(), 5);
  for (int i = 0; i < base->FieldCount(); ++i) {
    const FieldStru* p = base->GetField(i)->GetFieldStru();
    for (CDBTable* derived : {child, grand}) {
      const FieldStru* d = derived->GetField(i)->GetFieldStru();
      EXPECT_EQ(std::u16string(d->name), std::u16string(p->name));
      EXPECT_EQ(d->type, p->type);
      EXPECT_EQ(d->offset, p->offset);
      EXPECT_EQ(d->width, p->width);
      EXPECT_EQ(d->nullFlagIndex, p->nullFlagIndex);
      EXPECT_EQ(derived->FindField(p->name), i);
      // For an inherited field the original is the one in the table that first defined it, not the
      // one in the direct parent: the grandchild's copies lead to base as well.
      EXPECT_EQ(derived->GetField(i)->OrginalField(), base->GetField(i));
      EXPECT_TRUE(derived->GetField(i)->isInheritedFromParentTable());
    }
  }
  // The child's own field follows the inherited ones and takes a fresh bit.
  const FieldStru* own = child->GetField(4)->GetFieldStru();
  // The inherited fields keep their offsets, and the new field takes the place where the base has
  // its flags.
  EXPECT_EQ(own->offset, base->BitFlagOffset());
  // Bit numbers do not follow field positions: own is field 4 but has bit 2, since a bit is
  // allocated just for types that have one.
  EXPECT_EQ(own->nullFlagIndex, 2);
  EXPECT_EQ(child->GetField(4)->OrginalField(), child->GetField(4));
  EXPECT_EQ(grand->GetField(4)->OrginalField(), child->GetField(4));
  EXPECT_EQ(grand->GetField(4)->OrginalTable(), child);
  EXPECT_FALSE(base->GetField(1)->isInheritedFromParentTable());
  // Only the 4 bytes of own are added; its null bit fits into the flag bytes already there.
  EXPECT_EQ(child->RecordSize(), base->RecordSize() + 4);
  // Derived tables keep their records in the root's block.
  EXPECT_EQ(child->GetTableStru()->blockRootPage, -1);
  EXPECT_EQ(grand->RecordBlock(), base->RecordBlock());
  EXPECT_EQ(grand->RootTable(), base);
}

// The counter is kept in the root table, so calls through either table draw from one sequence:
// child 0, base 1, child 2.
TEST(Table, AllocIDIsSharedByTheFamily) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  fx.AddDerivedTable(u"child", 0);
  EXPECT_EQ(fx.Table(1)->AllocID(), 0);
  EXPECT_EQ(fx.Table(0)->AllocID(), 1);
  EXPECT_EQ(fx.Table(1)->AllocID(), 2);
  fx.Reopen();
  // The sequence continues at 3 although the test marked nothing as changed, so AllocID itself has
  // to see to it that the counter is stored.
  EXPECT_EQ(fx.Table(0)->AllocID(), 3);
  EXPECT_EQ(int64_t{fx.Table(1)->GetTableStru()->idCounter}, -1);  // only the root counts
}

TEST(Table, DescriptionTextIsBounded) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  CDBTable* t = fx.Table(0);
  // Filled beforehand to show that a failed read clears the output instead of leaving old text in
  // it.
  std::u16string out = u"stale";
  EXPECT_FALSE(t->GetDescriptionName(out));
  EXPECT_TRUE(out.empty());
  // 63 characters is the longest text accepted. Unlike a table name, a longer description is
  // refused and not cut.
  const std::u16string fits(63, u'd');
  EXPECT_TRUE(t->SetDescriptionName(fits.c_str()));
  EXPECT_FALSE(t->SetDescriptionName(std::u16string(64, u'e').c_str()));
  EXPECT_FALSE(t->SetDescriptionName(nullptr));
  // The text read back is still the accepted one, so the two refused calls left it untouched, and
  // the setter needs no SetDataChanged from its caller.
  fx.Reopen();
  ASSERT_TRUE(fx.Table(0)->GetDescriptionName(out));
  EXPECT_EQ(out, fits);
}

TEST(Table, FieldLookups) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  fx.AddField(0, u"a", FIELDTYPE_INT);
  CDBTable* t = fx.Table(0);
  EXPECT_EQ(t->GetField(-1), nullptr);
  // The field count is one past the last valid index.
  EXPECT_EQ(t->GetField(t->FieldCount()), nullptr);
  EXPECT_EQ(t->GetField(u"missing"), nullptr);
  // Both lookups must give the same object, not an equal copy.
  EXPECT_EQ(t->GetField(u"a"), t->GetField(1));
  EXPECT_EQ(t->FindField(u"missing"), -1);
}

TEST(Table, DerivationQueries) {
  vorntest::StorageFixture fx;
  const int root = fx.AddRootTable(u"root");
  const int left = fx.AddDerivedTable(u"left", root);
  const int right = fx.AddDerivedTable(u"right", root);
  const int leaf = fx.AddDerivedTable(u"leaf", left);
  const int other = fx.AddRootTable(u"other");
  std::vector<int> indexes;
  fx.Table(leaf)->GetChildInstanceTableIndexes(indexes);
  EXPECT_TRUE(indexes.empty());
  fx.Table(root)->GetChildInstanceTableIndexes(indexes);
  // A new derived table is put first in its parent's list, so right, made after left, comes before
  // it. The leaf follows its parent left.
  EXPECT_EQ(indexes, (std::vector<int>{right, left, leaf}));
  fx.Table(root)->GetChildInstanceTableIndexes(indexes);  // nothing twice
  EXPECT_EQ(indexes.size(), 3u);

  CDBTable* l = fx.Table(leaf);
  EXPECT_TRUE(l->IsEqualOrInheritedFromTable(l));
  EXPECT_TRUE(l->IsEqualOrInheritedFromTable(fx.Table(left)));
  EXPECT_TRUE(l->IsEqualOrInheritedFromTable(fx.Table(root)));
  EXPECT_FALSE(l->IsEqualOrInheritedFromTable(fx.Table(right)));
  EXPECT_FALSE(l->IsEqualOrInheritedFromTable(fx.Table(other)));
  EXPECT_FALSE(l->IsEqualOrInheritedFromTable(nullptr));
  // This second database also has a table called root at index 0, which shows that ancestry goes
  // by the table object and not by name or position.
  vorntest::StorageFixture elsewhere;
  elsewhere.AddRootTable(u"root");
  EXPECT_FALSE(elsewhere.Table(0)->IsEqualOrInheritedFromTable(fx.Table(root)));
  EXPECT_FALSE(fx.Table(root)->HasPKInDerivativeTables());
}

TEST(Table, NameChecks) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  fx.AddField(0, u"inherited", FIELDTYPE_INT);
  fx.AddDerivedTable(u"child", 0);
  fx.AddField(1, u"onlyInChild", FIELDTYPE_INT);
  CDBTable* base = fx.Table(0);
  CDBTable* child = fx.Table(1);
  // 131 characters long, with the first 127 equal to an entry in the name index below.
  const std::u16string longName = std::u16string(127, u'n') + u"tail";
  // Codes expected here: 0 accepted, 1 name in use, 2 ID type not allowed, 15 null name, 16 empty
  // name.
  struct Case {
    const CDBTable* table;
    const char16_t* name;
    int type;
    int code;
  };
  // The type is checked before the name: a null name with the ID type gives 2 and not 15. A name
  // counts as taken when the table, a table it derives from or a table derived from it uses it.
  const Case fieldCases[] = {
      {base, u"fresh", FIELDTYPE_INT, 0},
      {base, u"anything", FIELDTYPE_ID, 2},
      {base, nullptr, FIELDTYPE_ID, 2},
      {base, u"inherited", FIELDTYPE_DOUBLE, 1},
      {child, u"inherited", FIELDTYPE_DOUBLE, 1},
      {base, u"onlyInChild", FIELDTYPE_INT, 1},  // a derived table has it
      {base, kInnerIDFieldName, FIELDTYPE_INT, 1},
      {base, nullptr, FIELDTYPE_INT, 15},
      {base, u"", FIELDTYPE_INT, 16},
  };
  for (const Case& c : fieldCases) {
    // A null name is replaced in the message, as its length could not be taken.
    EXPECT_EQ(c.table->CanAddField(c.name, c.type), c.code)
        << (c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "null");
  }

  CDBNameIndex tables;
  tables.Add(std::u16string(127, u'n').c_str(), 0);
  tables.Add(u"used", 1);
  struct TableCase {
    const char16_t* name;
    int code;
  };
  const TableCase tableCases[] = {
      {u"new", 0}, {u"used", 1}, {nullptr, 15}, {u"", 16},
      {longName.c_str(), 1},  // stored cut at 127: the same name as entry 0
  };
  for (const TableCase& c : tableCases) EXPECT_EQ(CanAddTableName(c.name, &tables), c.code);

  // Renaming follows the same rules as adding, except that a field may keep the name it already
  // has.
  CDBField* inherited = base->GetField(1);
  EXPECT_EQ(inherited->CanSetFieldName(u"inherited"), 0);  // its own name
  EXPECT_EQ(inherited->CanSetFieldName(kInnerIDFieldName), 1);
  // Refused although base has no such field: the derived child does, and the base field is present
  // there too.
  EXPECT_EQ(inherited->CanSetFieldName(u"onlyInChild"), 1);
  EXPECT_EQ(inherited->CanSetFieldName(u"free"), 0);
  EXPECT_EQ(inherited->CanSetFieldName(u""), 16);
  // The static form is given a name index instead of a table and looks the name up there.
  EXPECT_EQ(CDBField::CanAddField(u"inherited", FIELDTYPE_INT, base->FieldNames()), 1);
  EXPECT_EQ(CDBField::CanAddField(u"x", FIELDTYPE_ID, base->FieldNames()), 2);
  EXPECT_EQ(base->CanAddMacro(u"m"), 0);
  EXPECT_EQ(base->CanAddMacro(nullptr), 15);
}

TEST(Table, BrokenFieldChainsLoadWhatTheyCan) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"t");
  fx.AddField(0, u"a", FIELDTYPE_INT);
  CDBTable* t = fx.Table(0);
  // The chain holds 2 fields, the inner ID and a, so positions 2 to 4 have nothing to load.
  t->GetTableStru()->fieldCount = 5;  // more than the chain holds
  t->SetDataChanged();
  fx.ReloadTables();
  t = fx.Table(0);
  EXPECT_EQ(t->GetField(1)->Type(), FIELDTYPE_INT);
  // Missing positions read as null, so code that walks up to a damaged count has to test the
  // pointer.
  EXPECT_EQ(t->GetField(2), nullptr);
  // A chain that loops back to its start stops there.
  t->GetField(1)->GetFieldStru()->next = t->GetTableStru()->firstField;
  // With the last field linked back to the first, a count this large would keep a loader going
  // round if it did not notice the repeat.
  t->GetTableStru()->fieldCount = 1000000;
  fx.ReloadTables();
  EXPECT_EQ(fx.Table(0)->GetField(2), nullptr);
}

}  // namespace

namespace {

using namespace qor;

TEST(Table, ForeignKeysAreLinkedOnceInTheDefiningTable) {
  vorntest::StorageFixture fx;
  const int main = fx.AddRootTable(u"main");
  const int refs = fx.AddRootTable(u"refs");
  const int fk = fx.AddField(refs, u"owner", FIELDTYPE_INT);
  fx.AddField(refs, u"plain", FIELDTYPE_INT);
  // AddField makes an ordinary field, so the key is set up by hand in its descriptor. This pointer
  // is good until AddDerivedTable reloads the tables.
  FieldStru* s = fx.Table(refs)->GetField(fk)->GetFieldStru();
  s->kind = FIELDKIND_FOREIGNKEY;
  // The main table is stored as the address of its descriptor, which still holds after a reopen,
  // unlike an object pointer.
  s->mainTable = fx.Table(main)->DescriptorAddress();
  fx.Table(refs)->GetField(fk)->SetDataChanged();
  const int derived = fx.AddDerivedTable(u"refs2", refs);  // copies the key
  const int mainChild = fx.AddDerivedTable(u"mainChild", main);
  fx.Reopen();
  CDBTable* m = fx.Table(main);
  CDBField* key = fx.Table(refs)->GetField(fk);
  EXPECT_EQ(key->MainTable(), m);
  // The inherited copy resolves to the same main table, even though it is left out of that table's
  // list of referencing keys.
  EXPECT_EQ(fx.Table(derived)->GetField(fk)->MainTable(), m);
  EXPECT_EQ(m->FirstReferencingForeignKey(), key);
  EXPECT_EQ(key->NextReferencingField(), nullptr);  // the copy is not listed
  EXPECT_EQ(fx.Table(refs)->GetAllForeignKeys(), (std::vector<CDBField*>{key}));
  // A key that refers to a table also counts as external for the tables derived from it: mainChild
  // reports the key that points at main.
  EXPECT_EQ(fx.Table(mainChild)->GetAllExternalForeignKeys(), (std::vector<CDBField*>{key}));
  // A key defined in refs is not external to it; that list holds keys that point at the table.
  EXPECT_TRUE(fx.Table(refs)->GetAllExternalForeignKeys().empty());
}

}  // namespace

namespace {

using namespace qor;

TEST(Table, DerivedDescriptorsCopyScriptsAndShareExpressions) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"base");
  const int f = fx.AddField(0, u"f", FIELDTYPE_INT);
  FieldStru* s = fx.Table(0)->GetField(f)->GetFieldStru();
  // The text goes into the block, and the descriptor keeps just its address, which is what allows
  // two descriptors to share one text.
  s->calculatorScript = StoreNewText(fx.Block(), u"return 1;");
  s->defaultExpr = StoreNewText(fx.Block(), u"7");
  // A value other than the initial -1, to show that the derived field starts over instead of
  // copying it.
  s->maxID = 40;
  fx.Table(0)->GetField(f)->SetDataChanged();
  const int child = fx.AddDerivedTable(u"child", 0);
  fx.Reopen();
  const FieldStru* p = fx.Table(0)->GetField(f)->GetFieldStru();
  const FieldStru* c = fx.Table(child)->GetField(f)->GetFieldStru();
  // The script is duplicated: a different address with the same text, so the two tables do not
  // depend on one stored item.
  EXPECT_NE(c->calculatorScript, p->calculatorScript);
  EXPECT_EQ(ReadStoredText(fx.Block(), c->calculatorScript), u"return 1;");
  // The default expression is not duplicated. Both descriptors hold one address, and the flag
  // checked next marks it as inherited, so code that changes or releases the text must look at
  // that flag first.
  EXPECT_EQ(c->defaultExpr, p->defaultExpr);
  EXPECT_EQ(c->defaultExprInherited, 1);
  EXPECT_EQ(int64_t{c->maxID}, -1);
  // Addresses that are null in the base stay null in the derived descriptor.
  EXPECT_TRUE(c->resolverScript.IsNull());
  EXPECT_TRUE(c->indexRoot.IsNull());
  EXPECT_NE(fx.Table(child)->GetTableStru()->indexWord, fx.Table(0)->GetTableStru()->indexWord);
  EXPECT_EQ(fx.Table(child)->Index(), child);
}

}  // namespace

namespace {

using namespace qor;

// Read in binary mode so that line ends and multibyte text arrive unchanged. A file that cannot be
// opened gives an empty string, and the searches below then fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every record-level report names its place; a table or field a stored step
// names may be gone, and the line then keeps the index it had.
TEST(Table, ErrorReportsNameTheirTableFieldAndRecord) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"walls");
  const int height = fx.AddField(0, u"height", FIELDTYPE_INT);
  vorntest::TempDir dir;
  const std::string path = dir.file("errors.log");
  // The log is one object for the whole process, so its path stays in force until it is set again.
  CErrorReportLog::GetInstance()->SetLogFilePath(vorntest::Widen(path));
  CDBTable* walls = fx.Table(0);
  LogTableError(*walls, FileAddress{3, 40}, u"t1\n", 0);
  // Without a record place the line leaves out the page and offset and goes straight on to the
  // message.
  LogTableError(*walls, kNoRecordPlace, u"t2\n", 0);
  LogCellError(*walls->GetField(height), FileAddress{5, 8}, u"c1\n", 1);
  // With no table object the caller supplies the database name and the index: the line has an
  // empty table name and Index=7.
  LogTableError(u"db", nullptr, 7, FileAddress{1, 2}, u"t3\n", 1);
  // Here the table is known but the field is not, so the table's name is printed while the field
  // is left with just its index, 9.
  LogCellError(u"db", walls, 0, nullptr, 9, kNoRecordPlace, u"c2\n", 1);
  // The path is changed before the file is read, and before the temporary folder goes away at the
  // end of the test.
  CErrorReportLog::GetInstance()->SetLogFilePath(u"");
  const std::string text = ReadFile(path);
  // The search compares bytes, so the log has to use the same encoding as these literals.
  for (const char* line : {"数据库为fixture,表为walls,Index=0,记录Page=3,offset=40,t1\n",
                           "数据库为fixture,表为walls,Index=0,t2\n",
                           "数据库为fixture,表为walls,Index=0,字段为height,Index=1,记录Page=5,offset=8,c1\n",
                           "数据库为db,表为,Index=7,记录Page=1,offset=2,t3\n",
                           "数据库为db,表为walls,Index=0,字段为,Index=9,c2\n"}) {
    // Looks for each line anywhere in the file, so other text around it does not matter, and shows
    // the whole log on failure.
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

}  // namespace
