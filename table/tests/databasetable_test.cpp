// A table built over a real database object's storage.
#include <gtest/gtest.h>

#include "table/tests/storagefixture.h"

#include <string>

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tabledesc.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::MappedRecord;

TEST(DatabaseTable, TakesStorageAndTolerancesFromTheDatabase) {
  vorntest::TempDir dir;
  const std::u16string path = dir.wfile("db.vrd");
  const std::u16string protection = dir.wfile("db.vrp");
  CDatabase db;
  ASSERT_TRUE(db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0));
  db.FileManager()->BeginAtom();
  // The table structure is written straight into the database's block inside the open atom; its
  // address is all that the table object below is built from.
  const FileAddress a = NewRootTableStru(db.FileManager(), db.Block(), u"t", TABLETYPE_NORMAL, 0, 0);
  ASSERT_FALSE(a.IsNull());
  {
    // The inner scope ends the mapped record first and the table second, both before EndAtom and
    // Close, so neither outlives the database it points into.
    CDBTable table(&db, a);
    EXPECT_EQ(table.Database(), &db);
    EXPECT_EQ(table.DatabaseBlock(), db.Block());
    EXPECT_NE(table.RecordBlock(), nullptr);
    // No field was added, so 16 bytes is the size of a bare record.
    EXPECT_EQ(table.RecordSize(), 16);
    const FileAddress r = table.DirectNewRecord();
    MappedRecord record(&table, r);
    ASSERT_TRUE(record.get() != nullptr);
    EXPECT_EQ(record->GetTableID(), 0);
  }
  db.FileManager()->EndAtom();
  db.Close();
}

}  // namespace
