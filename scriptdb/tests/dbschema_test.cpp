// The schema the compiler asks of a live database: names of tables, fields,
// the row-number field, macros (inherited ones too), filter managers, and
// the properties of tables.
#include <gtest/gtest.h>

#include <string>

#include "compiler/schema.h"
#include "field/field.h"
#include "scriptdb/dbschema.h"
#include "table/macro.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

class DbSchemaTest : public ::testing::Test {
 protected:
  // The tables are built first because the macro and the derived table need Wall. Area is added to
  // Wall alone, so finding it on FireWall can only come from inheritance. Each index is checked,
  // as a negative one means that the addition failed.
  void SetUp() override {
    schema_ = InstallDatabaseCompilerSchema();
    SchemaBuilder(db_).Table(u"Wall").Int(u"ID", vorntest::PrimaryKey).Double(u"Width")
        .Derived(u"FireWall", u"Wall").Double(u"Rating")
        .Table(u"Window").Int(u"WallID", vorntest::ForeignKeyTo(u"Wall")).Build();
    ASSERT_GE(db_->AddTable(u"Project", TABLETYPE_PROP), 0);
    ASSERT_GE(Wall()->AddMacro(u"Area"), 0);
    ASSERT_GE(db_->AddFilterManager(u"Visible", 8), 0);
  }
  CDBTable* Wall() { return vorntest::Table(db_, u"Wall"); }
  CDBTable* FireWall() { return vorntest::Table(db_, u"FireWall"); }

  DbFixture db_;
  CCompilerSchema* schema_ = nullptr;
};

TEST_F(DbSchemaTest, InstalledOnceAndAnswersTheCompiler) {
  EXPECT_EQ(CompilerSchema(), schema_);
  EXPECT_EQ(InstallDatabaseCompilerSchema(), schema_);
}

TEST_F(DbSchemaTest, FindsFieldsAndTablesByExactName) {
  struct Case {
    const char16_t* table;
    const char16_t* field;
    bool found;
  };
  // Names are case-sensitive. Inheritance works downwards only: FireWall finds Width of its
  // parent, but Wall does not find Rating of its child.
  for (const Case& c : {Case{u"Wall", u"Width", true}, Case{u"Wall", u"width", false},
                        Case{u"Wall", u"Rating", false}, Case{u"FireWall", u"Width", true},
                        Case{u"FireWall", u"Rating", true}, Case{u"Window", u"WallID", true}}) {
    CDBTable* table = vorntest::Table(db_, c.table);
    int index = schema_->FindField(table, c.field);
    if (!c.found) {
      // The range covers one character, so a failure shows the first letter of the field name.
      EXPECT_EQ(index, -1) << std::string(c.field, c.field + 1);
      continue;
    }
    ASSERT_GE(index, 0);
    EXPECT_EQ(std::u16string(table->GetField(index)->Name()), c.field);
  }
  EXPECT_EQ(schema_->FindTable(db_.get(), u"Window"), db_->FindTable(u"Window"));
  EXPECT_EQ(schema_->FindTable(db_.get(), u"Door"), -1);
  // Wall has no row-number field, which is reported as -1.
  EXPECT_EQ(schema_->RecordNoFieldIndex(Wall()), -1);
}

TEST_F(DbSchemaTest, MacrosAreFoundOnTheTableOrAnAncestor) {
  CDBMacro* area = schema_->FindMacro(Wall(), u"Area");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(std::u16string(area->Name()), u"Area");
  // The derived table gives the same macro object as its parent, not a copy of it.
  EXPECT_EQ(schema_->FindMacro(FireWall(), u"Area"), area);
  EXPECT_EQ(schema_->FindMacro(vorntest::Table(db_, u"Window"), u"Area"), nullptr);
  EXPECT_EQ(schema_->FindMacro(Wall(), u"Volume"), nullptr);
}

TEST_F(DbSchemaTest, TablePropertiesAndFilterManagers) {
  CDBTable* project = vorntest::Table(db_, u"Project");
  EXPECT_TRUE(schema_->IsPropertyTable(project));
  EXPECT_FALSE(schema_->IsPropertyTable(Wall()));
  EXPECT_EQ(schema_->TableDatabase(Wall()), db_.get());
  EXPECT_NE(schema_->TableObjectID(Wall()), schema_->TableObjectID(FireWall()));
  EXPECT_EQ(schema_->FindFilterManager(db_.get(), u"Visible"), db_->FindFilterManager(u"Visible"));
  // The comparison above would also hold if both lookups failed with -1, so the index itself is
  // checked too.
  EXPECT_GE(schema_->FindFilterManager(db_.get(), u"Visible"), 0);
  EXPECT_EQ(schema_->FindFilterManager(db_.get(), u"Hidden"), -1);
  // A new database holds only the built-in include unit.
  CCompilerInclude* first = schema_->FirstInclude(db_.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string(schema_->IncludeName(first)), u"vornsys");
  // A null pointer ends the chain of includes.
  EXPECT_EQ(schema_->NextInclude(first), nullptr);
}

TEST_F(DbSchemaTest, FieldObjectsForPaths) {
  CDBTable* window = vorntest::Table(db_, u"Window");
  CDBField* key = schema_->GetField(window, schema_->FindField(window, u"WallID"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(schema_->FieldType(key), FIELDTYPE_INT);
  // A foreign key field leads to the table it refers to; an ordinary field such as Width gives
  // null.
  EXPECT_EQ(schema_->ForeignKeyTable(key), Wall());
  CDBField* width = schema_->GetField(Wall(), schema_->FindField(Wall(), u"Width"));
  EXPECT_EQ(schema_->FieldType(width), FIELDTYPE_DOUBLE);
  EXPECT_EQ(schema_->ForeignKeyTable(width), nullptr);
  // The -1 of a failed FindField may be passed straight on to GetField, which answers null. The
  // same goes for an index one past the last field.
  EXPECT_EQ(schema_->GetField(Wall(), -1), nullptr);
  EXPECT_EQ(schema_->GetField(Wall(), Wall()->FieldCount()), nullptr);
  EXPECT_EQ(schema_->ParentTable(FireWall()), Wall());
  EXPECT_EQ(schema_->ParentTable(Wall()), nullptr);
  EXPECT_EQ(schema_->GetTable(db_.get(), db_->FindTable(u"Window")), window);
  // The count is one past the last valid table index and gives null, not an error.
  EXPECT_EQ(schema_->GetTable(db_.get(), db_->TableCount()), nullptr);
  EXPECT_NE(schema_->FilterManager(db_.get(), db_->FindFilterManager(u"Visible")), nullptr);
}

}  // namespace
