// The checker's life cycle: its switches, the report it writes, the stop
// rule and the findings it leaves behind.
#include <gtest/gtest.h>

#include "maintenance/tests/checkertestutil.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"

using checkertest::ReportFolder;
using checkertest::TestChecker;
using qor::CErrorLogFile;
using qor::CDatabase;

namespace {

// Runs the checker on freshly made databases, or on none, and looks at its result, at the report
// file and at whether the static error log is still open afterwards. Some tests go through the
// database's own checker, others hold a TestChecker to reach its switches and findings. The
// members depend on their order: dir must exist before the log capture, the report folder and the
// database files that use it. It is destroyed last, so the report is closed before its folder
// goes.
class CheckerTest : public ::testing::Test {
 protected:
  vorntest::TempDir dir;
  vorntest::LogCapture log{dir};
  ReportFolder report{dir};
  vorntest::DbFiles files{dir.wpath()};
};

TEST_F(CheckerTest, NullDatabasePassesWithoutAReport) {
  TestChecker checker;
  EXPECT_TRUE(checker.Check(nullptr, qor::CHECKLEVEL_FOREIGNKEY, false));
  EXPECT_FALSE(report.Exists());
  EXPECT_FALSE(CErrorLogFile::IsOpen());
}

TEST_F(CheckerTest, CleanDatabasePassesEveryLevelWithAnEmptyReport) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(vorntest::NewFiles(db, files, false));
  ASSERT_NE(db.GetChecker(), nullptr);
  db.GetChecker()->SetCheckAll();
  // The levels run in turn on one database, so each round also shows that the round before left
  // the log closed and no text behind. The report is created even when there is nothing to write.
  for (auto level : {qor::CHECKLEVEL_STRUCTURE, qor::CHECKLEVEL_CONTENT, qor::CHECKLEVEL_FOREIGNKEY}) {
    EXPECT_TRUE(db.DatabaseCheck(level, false)) << level;
    EXPECT_EQ(db.GetChecker()->GetCheckLevel(), level);
    EXPECT_TRUE(report.Exists());
    EXPECT_EQ(report.Text(), "");
    EXPECT_FALSE(CErrorLogFile::IsOpen());
  }
}

// A macro made without a text stores none; that is no damage.
TEST_F(CheckerTest, MacroWithoutATextPasses) {
  vorntest::DbFixture db;
  vorntest::SchemaBuilder(db).Table(u"T").Int(u"a").Build();
  ASSERT_GE(vorntest::Table(db, u"T")->AddMacro(u"m"), 0);
  db->GetChecker()->SetCheckAll();
  EXPECT_TRUE(db->DatabaseCheck(qor::CHECKLEVEL_FOREIGNKEY, false));
  EXPECT_EQ(report.Text(), "");
}

TEST_F(CheckerTest, ClosedDatabaseFails) {
  CDatabase db(256, false, false);
  // The object exists but has no files yet, which counts as a failure just as the closed database
  // does below.
  EXPECT_FALSE(db.DatabaseCheck(qor::CHECKLEVEL_STRUCTURE, false));
  ASSERT_TRUE(vorntest::NewFiles(db, files, false));
  EXPECT_TRUE(db.DatabaseCheck(qor::CHECKLEVEL_CONTENT, false));
  db.Close();
  EXPECT_FALSE(db.DatabaseCheck(qor::CHECKLEVEL_CONTENT, false));
}

TEST_F(CheckerTest, ExistingLogSwitchDecidesWhoClosesTheReport) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(vorntest::NewFiles(db, files, false));
  const std::u16string own = dir.wfile("own.txt");
  {
    // Off: a report another party opened receives the check and is closed.
    TestChecker checker;
    CErrorLogFile::GenerateLocalErrorLogFile(own.c_str());
    ASSERT_TRUE(CErrorLogFile::IsOpen());
    EXPECT_TRUE(checker.Check(&db, qor::CHECKLEVEL_STRUCTURE, false));
    EXPECT_FALSE(CErrorLogFile::IsOpen());
    // The lines went to own.txt, so the default report file was never created.
    EXPECT_FALSE(report.Exists());
  }
  {
    TestChecker checker;
    checker.SetUseExistErrorLogFile();
    CErrorLogFile::GenerateLocalErrorLogFile(own.c_str());
    ASSERT_TRUE(CErrorLogFile::IsOpen());
    EXPECT_TRUE(checker.Check(&db, qor::CHECKLEVEL_CONTENT, false));
    // With the switch on, the check leaves the log open under the name its opener gave it, and the
    // opener has to close it.
    EXPECT_TRUE(CErrorLogFile::IsOpen());
    EXPECT_EQ(std::u16string(CErrorLogFile::GetErrorFileFullName()), own);
    CErrorLogFile::Close();
  }
}

TEST_F(CheckerTest, SwitchesAndFindingsAroundACheck) {
  TestChecker checker;
  EXPECT_FALSE(checker.IsCheckAll());
  EXPECT_FALSE(checker.IsRepairMode());
  EXPECT_EQ(checker.GetCheckLevel(), qor::CHECKLEVEL_STRUCTURE);
  EXPECT_TRUE(checker.FindingsEmpty());

  // Findings left by a repairer's walk are cleared by the next check.
  checker.repairFlags = 0x8;
  checker.realFileSize = 12;
  // The rest value of rootPage is -1, not 0, so clearing must restore a different value here than
  // for the file size and the flags.
  checker.rootPage = 3;
  checker.errorPageTitles[7] = 1;
  checker.errorMacroTables.push_back({});
  checker.errorFirstScriptAddrs.push_back({});
  // The switches are set beside the findings to show that a check clears the findings and keeps
  // the switches.
  checker.SetRepairMode();
  checker.SetCheckAll();
  CDatabase db(256, false, false);
  ASSERT_TRUE(vorntest::NewFiles(db, files, false));
  EXPECT_TRUE(checker.Check(&db, qor::CHECKLEVEL_FOREIGNKEY, false));
  EXPECT_TRUE(checker.FindingsEmpty());
  EXPECT_TRUE(checker.IsRepairMode());
  EXPECT_TRUE(checker.IsCheckAll());

  // Without a check the write-log switch opens the report.
  TestChecker quiet;
  quiet.SetWriteLogFlag(true);
  EXPECT_TRUE(CErrorLogFile::IsOpen());
  quiet.EndCheck();
  EXPECT_FALSE(CErrorLogFile::IsOpen());
}

TEST_F(CheckerTest, RecordFindingsKeepTheirFirstKind) {
  qor::CheckAddressMap map;
  struct Probe : TestChecker {
    using CDBChecker::AddFileAddrToMap;
  };
  // The same address comes twice, first as kind 1 and then as kind 4. The second call must neither
  // add an entry nor replace the 1; only offset 68 makes a new entry.
  Probe::AddFileAddrToMap({120, 64}, map, 1);
  Probe::AddFileAddrToMap({120, 64}, map, 4);
  Probe::AddFileAddrToMap({120, 68}, map, 4);
  ASSERT_EQ(map.size(), 2u);
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ((map[{120, 64}]), 1u);
  EXPECT_EQ((map[{120, 68}]), 4u);
}

}  // namespace
