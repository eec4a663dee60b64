// Damaged files: a clean database, closed, then bytes written at fixed
// offsets; the file and structure layers run on the file opened for
// inspection, as the repairer runs them, and report exact lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/tests/checkertestutil.h"
#include "platform/os/file.h"
#include "platform/os/format.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "table/table.h"
#include "table/tablestru.h"
#include "field/field.h"
#include "tests/testutil/dbfixture.h"

using checkertest::ReportFolder;
using checkertest::TestChecker;
using qor::CDBTable;

namespace {

constexpr int kPage = 4096;

struct CheckRun {
  bool ok = false;
  std::vector<std::u16string> lines;
  uint32_t flags = 0;
  int64_t realFileSize = 0;
  CFileAddressList structureAddrs;
};

// Where the clean file keeps what the cases damage.
struct Layout {
  FileAddress wall, door, wallField, macro, macroText;
  int64_t Offset(const std::u16string& path, FileAddress at) const {
    CFileManager fm(256, 1 << 20, 8192, 100);
    EXPECT_TRUE(fm.OpenInspect(path.c_str()));
    return (int64_t{fm.GetPageAddr(at.page)} + 1) * kPage + at.offset;
  }
};

class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      vorntest::DbFixture db(vorntest::DbOptions().Folder(dir.wpath()));
      vorntest::SchemaBuilder(db).Table(u"Wall").Int(u"height").Table(u"Door").Int(u"width").Build();
      qor::CCompilerErrorList errors;
      CDBTable* wall = vorntest::Table(db, u"Wall");
      ASSERT_GE(wall->AddMacro(u"m", u"a = 1;", errors), 0);
      layout.wall = wall->DescriptorAddress();
      layout.door = vorntest::Table(db, u"Door")->DescriptorAddress();
      layout.wallField = vorntest::Field(db, u"Wall", u"height")->DescriptorAddress();
      layout.macro = wall->GetTableStru()->firstMacro;
      db.Close();
    }
    ASSERT_EQ(os::ReadWholeFile(path, &clean), os::Status::Ok);
    std::string bytes = clean;
    qor::MacroStru macro;
    std::memcpy(&macro, bytes.data() + layout.Offset(path, layout.macro), sizeof macro);
    layout.macroText = macro.code;
  }

  // Runs the file and structure layers on the damaged file.
  CheckRun Check(const std::string& bytes, bool checkAll, bool repair) {
    EXPECT_EQ(os::WriteWholeFile(path, bytes, false), os::Status::Ok);
    TestChecker checker;
    if (checkAll) checker.SetCheckAll();
    if (repair) checker.SetRepairMode();
    CFileManager fm(256, 1 << 20, 8192, 100);
    EXPECT_TRUE(fm.OpenInspect(path.c_str()));
    checker.BeginCheck(true);
    CheckRun run;
    run.ok = checker.CheckFileManager(&fm);
    if (run.ok || checkAll) run.ok = checker.CheckDBStructure(&fm) && run.ok;
    run.flags = checker.repairFlags;
    run.realFileSize = checker.realFileSize;
    run.structureAddrs = checker.errorStructureAddrs;
    checker.EndCheck();
    run.lines = report.Lines();
    return run;
  }

  static void Put(std::string& bytes, int64_t offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
  }

  vorntest::TempDir dir;
  ReportFolder report{dir};
  std::u16string path = dir.wfile("model.vrd");
  std::string clean;
  Layout layout;
};

std::u16string Fmt(const char16_t* format, int a = 0, int b = 0, int c = 0) {
  return os::FormatWide(format, a, b, c);
}

TEST_F(DamagedFileTest, CleanFilePassesWithCheckAllAndRepairMode) {
  CheckRun run = Check(clean, true, true);
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.lines.empty()) << os::Utf16ToUtf8Lossy(run.lines.front());
  EXPECT_EQ(run.flags, 0u);
}

TEST_F(DamagedFileTest, TableOfDamages) {
  const int64_t segTable0 = kPage;        // physical page 0
  const int64_t firstEntry = kPage + 16;  // its entry 0
  const int64_t wallPage = layout.Offset(path, {layout.wall.page, 0});
  const int64_t fileCount = static_cast<int64_t>(clean.size()) / kPage - 1;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool checkAll, repair;
    bool ok;
    std::vector<std::u16string> lines;
    uint32_t flags;
  };
  const std::u16string titleLine =
      Fmt(u"逻辑页%d 的PageTitle记录的逻辑页却是 %d ", layout.wall.page, 999);
  const std::u16string overwritten = os::FormatWide(u"%s %s %s 地址(%d,%d)! 对应的逻辑页被逻辑页%d覆盖", u"",
                                                    u"首表地址", u"", layout.wall.page, layout.wall.offset, 999);
  const Case cases[] = {
      {"FileCount 0", [](std::string& b) { Put(b, 16, 0); }, false, false, false, {u"文件总页数错误"}, 0},
      {"PageCount beyond FileCount", [&](std::string& b) { Put(b, 20, static_cast<int32_t>(fileCount + 1)); },
       false, false, false, {u"文件长度错误 PageCount > FileCount"}, 0},
      {"one page longer", [](std::string& b) { b.append(kPage, '\0'); }, false, true, true,
       {u"文件头FileCount与文件实际大小不符"}, 0x8},
      {"one page shorter", [](std::string& b) { b.resize(b.size() - kPage); }, false, true, false,
       {u"文件头FileCount与文件实际大小不符"}, 0},
      {"segment-table count 255", [](std::string& b) { Put(b, 40, 255); }, false, false, false,
       {u"段表页数非法！"}, 0},
      {"segment-table count 255, check-all", [](std::string& b) { Put(b, 40, 255); }, true, true, false,
       {u"段表页数非法！"}, 0x4},
      {"free entry chain to 340, check-all", [&](std::string& b) { Put(b, segTable0 + 4, 340); }, true, false,
       false, {u"空闲段非法！"}, 0},
      {"free entry chain loops, check-all",
       [&](std::string& b) {
         Put(b, segTable0 + 4, 0);
         Put(b, firstEntry + 8, 0);
       },
       // The map then makes no page readable: the structure layer cannot read page 0.
       true, false, false, {u"空闲段非法！", u"逻辑页0无法读取 "}, 0},
      {"wrong page title under a table", [&](std::string& b) { Put(b, wallPage, 999); }, false, false, false,
       {titleLine}, 0},
      {"wrong page title under a table, check-all", [&](std::string& b) { Put(b, wallPage, 999); }, true, false,
       false, {titleLine, overwritten}, 0},
      {"version 000.000.001.007, check-all",
       [&](std::string& b) { std::memcpy(b.data() + layout.Offset(path, {0, 4}), "000.000.001.007", 16); }, true,
       true, false, {u"逻辑页0,DatabaseVersion不正确,已修改并保存"}, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = clean;
    c.damage(bytes);
    CheckRun run = Check(bytes, c.checkAll, c.repair);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.flags, c.flags);
    if (c.flags & 0x8) {
      EXPECT_EQ(run.realFileSize, static_cast<int64_t>(bytes.size()));
    }
  }
}

TEST_F(DamagedFileTest, OverwrittenStructuresAreListed) {
  std::string bytes = clean;
  Put(bytes, layout.Offset(path, {layout.wall.page, 0}), 999);
  CheckRun run = Check(bytes, true, true);
  EXPECT_FALSE(run.ok);
  ASSERT_GE(run.structureAddrs.GetCount(), 1);
  EXPECT_EQ(run.structureAddrs[0], layout.wall);
}

}  // namespace
