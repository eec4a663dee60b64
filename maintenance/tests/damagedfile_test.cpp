// Damaged files: a clean database, closed, then bytes written at fixed
// offsets; the file and structure layers run on the file opened for
// inspection, as the repairer runs them, and report exact lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/tests/checkertestutil.h"
#include "platform/os/file.h"
#include "platform/os/format.h"
#include "platform/pagestor/block.h"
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

// Builds a small two-table database for each test, damages a copy of its bytes and compares what
// the file and structure layers report. SetUp keeps the clean bytes in clean and the logical
// addresses of the structures in layout. A case changes a copy of clean and hands it to Check,
// which writes it to path, runs the layers and returns a CheckRun. The slot tests skip Check and
// ask the checker about single addresses. Address translation reads the file now at path, not
// clean, so the order of writing and translating matters.
constexpr int kPage = 4096;

// What one run leaves, copied out so that it can be compared after the checker is gone.
struct CheckRun {
  bool ok = false;
  std::vector<std::u16string> lines;
  uint32_t flags = 0;
  int64_t realFileSize = 0;
  CFileAddressList structureAddrs;
  size_t firstScriptAddrs = 0;
};

// Where the clean file keeps what the cases damage.
struct Layout {
  // Logical addresses, a page and an offset in it. Wall's macro chain runs from macro (m) to
  // bigMacro (big), and macroText and bigText are where their texts start. wallField is height,
  // which is not the first field of Wall: an InnerID field comes before it.
  FileAddress wall, door, wallField, macro, macroText, bigMacro, bigText;
  // Turns a logical address into a position in the file through the page map of whatever file is
  // at path when it is called. That file must still have a readable map, even if a case has
  // already damaged other parts of it.
  int64_t Offset(const std::u16string& path, FileAddress at) const {
    CFileManager fm(256, 1 << 20, 8192, 100);
    EXPECT_TRUE(fm.OpenInspect(path.c_str()));
    // The added 1 skips the title page at the start of the file: physical page 2 with offset 32
    // lies at 3 * 4096 + 32 = 12320. The page number is widened first so that the product is
    // computed in 64 bits.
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
      // A text past one slot page: a large block of two pages.
      ASSERT_GE(wall->AddMacro(u"big", std::u16string(3000, u'x').c_str(), errors), 0);
      // The addresses have to be taken while the database is open, whereas the bytes are read only
      // after it is closed.
      layout.wall = wall->DescriptorAddress();
      layout.door = vorntest::Table(db, u"Door")->DescriptorAddress();
      layout.wallField = vorntest::Field(db, u"Wall", u"height")->DescriptorAddress();
      layout.macro = wall->GetTableStru()->firstMacro;
      db.Close();
    }
    ASSERT_EQ(os::ReadWholeFile(path, &clean), os::Status::Ok);
    std::string bytes = clean;
    qor::MacroStru macro;
    // The remaining addresses come from the raw records: code leads to a macro's text and next
    // leads from m to big.
    std::memcpy(&macro, bytes.data() + layout.Offset(path, layout.macro), sizeof macro);
    layout.macroText = macro.code;
    layout.bigMacro = macro.next;
    std::memcpy(&macro, bytes.data() + layout.Offset(path, layout.bigMacro), sizeof macro);
    layout.bigText = macro.code;
  }
  int64_t At(FileAddress a) const { return layout.Offset(path, a); }
  // Reads a T that starts field bytes into the structure at a. It copies with memcpy because the
  // position need not be aligned for T, so T must be trivially copyable. The value comes from
  // clean, but its position is found through the file at path.
  template <typename T>
  T Read(FileAddress a, int field) const {
    T v;
    std::memcpy(&v, clean.data() + At(a) + field, sizeof v);
    return v;
  }

  // Runs the file and structure layers on the damaged file.
  CheckRun Check(const std::string& bytes, bool checkAll, bool repair,
                 qor::EnCheckLevel level = qor::CHECKLEVEL_STRUCTURE) {
    // The damaged file stays at path after the run, and later address translations go through it.
    EXPECT_EQ(os::WriteWholeFile(path, bytes, false), os::Status::Ok);
    TestChecker checker;
    checker.SetCheckLevel(level);
    if (checkAll) checker.SetCheckAll();
    if (repair) checker.SetRepairMode();
    CFileManager fm(256, 1 << 20, 8192, 100);
    EXPECT_TRUE(fm.OpenInspect(path.c_str()));
    checker.BeginCheck(true);
    CheckRun run;
    run.ok = checker.CheckFileManager(&fm);
    // Without check-all a failed file layer ends the run, so a wrong page title gives one line;
    // with check-all the structure layer adds its own. The call stands left of the && so that an
    // earlier failure cannot skip it, and a failure in either layer makes the result false.
    if (run.ok || checkAll) run.ok = checker.CheckDBStructure(&fm) && run.ok;
    run.flags = checker.repairFlags;
    run.realFileSize = checker.realFileSize;
    run.structureAddrs = checker.errorStructureAddrs;
    run.firstScriptAddrs = checker.errorFirstScriptAddrs.size();
    checker.EndCheck();
    // Read only after EndCheck has closed the report, so that every line is in the file.
    run.lines = report.Lines();
    return run;
  }

  // The file as it is now, to show whether a call wrote to it.
  std::string Bytes() const {
    std::string out;
    EXPECT_EQ(os::ReadWholeFile(path, &out), os::Status::Ok);
    return out;
  }
  static void Put16(std::string& bytes, int64_t offset, uint16_t value) {
    std::memcpy(bytes.data() + offset, &value, 2);
  }
  // Overwrites four bytes in place. Nothing checks the range, so offset + 4 must not pass the end
  // of bytes.
  static void Put(std::string& bytes, int64_t offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
  }

  vorntest::TempDir dir;
  ReportFolder report{dir};
  std::u16string path = dir.wfile("model.vrd");
  std::string clean;
  Layout layout;
};

// Takes numbers only; lines with names in them call os::FormatWide directly.
std::u16string Fmt(const char16_t* format, int a = 0, int b = 0, int c = 0) {
  return os::FormatWide(format, a, b, c);
}

TEST_F(DamagedFileTest, CleanFilePassesWithCheckAllAndRepairMode) {
  CheckRun run = Check(clean, true, true);
  EXPECT_TRUE(run.ok);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(run.lines.empty()) << os::Utf16ToUtf8Lossy(run.lines.front());
  EXPECT_EQ(run.flags, 0u);
}

// Result, lines and flags must all match exactly. Equal damage appears under different switches to
// show their effect: a segment-table count of 255 gives the same line both times, but flag 0x4
// only with check-all and repair mode. A file one page too long passes with flag 0x8, while one
// page too short fails with no flag.
TEST_F(DamagedFileTest, TableOfDamages) {
  const int64_t segTable0 = kPage;        // physical page 0
  const int64_t firstEntry = kPage + 16;  // its entry 0
  const int64_t segPage0 = 257 * kPage;   // physical page 256
  // Fetches a clean value that an expected line has to quote.
  auto Get = [&](int64_t offset) {
    int32_t v;
    std::memcpy(&v, clean.data() + offset, 4);
    return v;
  };
  // Worked out once, while the clean file is still at path; the segment offsets above are physical
  // and need no map.
  const int64_t wallPage = layout.Offset(path, {layout.wall.page, 0});
  // The title page is not counted: a file of 300 pages has a count of 299, and a PageCount of 300
  // is then one too many.
  const int64_t fileCount = static_cast<int64_t>(clean.size()) / kPage - 1;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool checkAll, repair;
    bool ok;
    std::vector<std::u16string> lines;
    uint32_t flags;
  };
  // The first four bytes of a page name the logical page it belongs to. The cases write 999 there,
  // so the page claims another owner than the map gives it.
  const std::u16string titleLine =
      Fmt(u"逻辑页%d 的PageTitle记录的逻辑页却是 %d ", layout.wall.page, 999);
  // The empty names still leave their blanks in the line, and the comparison is exact.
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
         // The chain starts at entry 0 and entry 0 names itself as the next, so following the
         // links alone would never end.
         Put(b, segTable0 + 4, 0);
         Put(b, firstEntry + 8, 0);
       },
       // The map then makes no page readable: the structure layer cannot read page 0.
       true, false, false, {u"空闲段非法！", u"逻辑页0无法读取 "}, 0},
      {"entry count beyond the page", [&](std::string& b) { Put(b, segTable0, 1000); }, true, false, false,
       {u"段表页0的段数1000非法！"}, 0},
      {"StartSegTablePage negative", [](std::string& b) { Put(b, 28, -5); }, false, false, false,
       {u"FileTitle数据非法 StartSegTablePage < 0！"}, 0},
      {"allocated slots beyond the page", [&](std::string& b) { Put(b, segPage0 + 8, 5000); }, false, false, false,
       {Fmt(u"段页256的页数非法 使用页数%d 分配页数%d！", Get(segPage0 + 4), 5000)}, 0},
      {"free slot chain loops",
       [&](std::string& b) {
         // The same loop one level down: slot 0 is both the head and its own successor.
         Put(b, segPage0 + 12, 0);
         Put(b, segPage0 + 16, 0);
       },
       false, false, false, {u"空闲页非法！"}, 0},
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
    // The file of the previous case is still at path here. The version case translates an address
    // through it, which works because the case before changes only a page title and leaves the map
    // alone. Reordering the cases must keep this true.
    c.damage(bytes);
    CheckRun run = Check(bytes, c.checkAll, c.repair);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.flags, c.flags);
    // The real size is compared only where flag 0x8 is expected, and it includes the title page.
    if (c.flags & 0x8) {
      EXPECT_EQ(run.realFileSize, static_cast<int64_t>(bytes.size()));
    }
  }
}

// The structure walk takes any last two digits; the version match wants the
// current text.
TEST_F(DamagedFileTest, VersionMatchWantsTheCurrentText) {
  TestChecker checker;
  std::string version;
  EXPECT_TRUE(checker.IsDatabaseVersionMatch(path.c_str(), version));
  EXPECT_EQ(version, "000.000.000.007");
  std::string bytes = clean;
  // Sixteen bytes are the 15 characters and their closing zero.
  std::memcpy(bytes.data() + layout.Offset(path, {0, 4}), "000.000.000.005", 16);
  CheckRun run = Check(bytes, true, true);
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.lines.empty());
  // On a mismatch the caller still receives the version found; for a missing file, below, the
  // string is left as it was.
  EXPECT_FALSE(checker.IsDatabaseVersionMatch(path.c_str(), version));
  EXPECT_EQ(version, "000.000.000.005");
  EXPECT_EQ(Bytes(), bytes);  // asking changed nothing
  version = "untouched";
  EXPECT_FALSE(checker.IsDatabaseVersionMatch(dir.wfile("missing.vrd").c_str(), version));
  EXPECT_EQ(version, "untouched");
}

// A field's first script item on an overwritten page: the overwritten-page
// line, the first-address line and the field line, in that order, and the
// item listed for the repairer in every mode.
TEST_F(DamagedFileTest, FirstScriptItemOnAnOverwrittenPage) {
  std::string bytes = clean;
  Put(bytes, At({layout.macro.page, 0}), 999);
  // The field now points at the macro m, a well-formed address whose page title was just set to
  // 999. Only the title makes it wrong. The 8 bytes are the page and the offset.
  std::memcpy(bytes.data() + At(layout.wallField) + offsetof(qor::FieldStru, firstScriptAddr), &layout.macro, 8);
  const std::u16string expected[] = {
      os::FormatWide(u"%s %s %s 地址(%d,%d)! 对应的逻辑页被逻辑页%d覆盖", u"Wall", u"height", u"脚本", layout.macro.page,
                     layout.macro.offset, 999),
      os::FormatWide(u"表名:Wall 字段:height 的脚本首地址(%d, %d)非法！ ", layout.macro.page, layout.macro.offset),
      u"表名:Wall 字段:height 的地址非法！ ",
  };
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair mode" : "check mode");
    CheckRun run = Check(bytes, true, repair);
    EXPECT_FALSE(run.ok);
    // The macro m lies on the same page and may cause lines of its own, so the first expected line
    // is searched for and the other two must follow it directly.
    auto at = std::find(run.lines.begin(), run.lines.end(), expected[0]);
    ASSERT_NE(at, run.lines.end());
    // Guards the reads of at[1] and at[2].
    ASSERT_GE(run.lines.end() - at, 3);
    EXPECT_EQ(at[1], expected[1]);
    EXPECT_EQ(at[2], expected[2]);
    EXPECT_EQ(run.firstScriptAddrs, 1u);
    // The item is listed in both modes, but flag 0x800 is set in repair mode only.
    EXPECT_EQ((run.flags & 0x800) != 0, repair);
  }
}

TEST_F(DamagedFileTest, OverwrittenStructuresAreListed) {
  std::string bytes = clean;
  Put(bytes, layout.Offset(path, {layout.wall.page, 0}), 999);
  CheckRun run = Check(bytes, true, true);
  EXPECT_FALSE(run.ok);
  ASSERT_GE(run.structureAddrs.GetCount(), 1);
  // Other structures on the page may be listed too; Wall's descriptor has to come first.
  EXPECT_EQ(run.structureAddrs[0], layout.wall);
}

TEST_F(DamagedFileTest, StructureCases) {
  using qor::CHECKLEVEL_CONTENT;
  using qor::CHECKLEVEL_STRUCTURE;
  const FileAddress wallFirstField = Read<FileAddress>(layout.wall, offsetof(qor::TableStru, firstField));
  const FileAddress wallIndexWord = Read<FileAddress>(layout.wall, offsetof(qor::TableStru, indexWord));
  const int32_t wallIndex = Read<int32_t>(wallIndexWord, 0);
  const int32_t fieldCount = Read<int32_t>(layout.wall, offsetof(qor::TableStru, fieldCount));
  const int64_t root = At({0, 32});
  // Translates when a case runs, through the file the previous case left. The damages here touch
  // records and page headers but not the page map, so the result stays the same. For an address
  // member, adding 4 reaches its offset half.
  auto tableAt = [&](int field) { return At(layout.wall) + field; };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool checkAll;
    qor::EnCheckLevel level;
    bool ok;
    std::vector<std::u16string> lines;
  };
  // tableAt(2) is the second UTF-16 unit of the table name, so the 'a' of Wall becomes 7. Its
  // three cases show that the name is judged only with check-all and the content level together:
  // either one alone passes.
  const Case cases[] = {
      {"fieldCount one too many", [&](std::string& b) { Put(b, tableAt(offsetof(qor::TableStru, fieldCount)), fieldCount + 1); },
       false, CHECKLEVEL_STRUCTURE, false, {u"表Wall 字段数错误!! "}},
      {"field chain into a slot header",
       [&](std::string& b) { Put(b, tableAt(offsetof(qor::TableStru, firstField) + 4), 20); }, false,
       CHECKLEVEL_STRUCTURE, false,
       {os::FormatWide(u" Wall (表,字段) 地址(%d,20)错误!! ", wallFirstField.page)}},
      {"equal index words, check-all",
       [&](std::string& b) {
         // Door now shares Wall's index word, so both tables yield the same ID, and the line names
         // Door, the second to use it.
         std::memcpy(b.data() + At(layout.door) + offsetof(qor::TableStru, indexWord), &wallIndexWord, 8);
       },
       true, CHECKLEVEL_STRUCTURE, false, {os::FormatWide(u"表:Door 表索引ID = %d重复!! ", wallIndex)}},
      {"empty macro text at level 0", [&](std::string& b) { Put(b, At(layout.macroText), 0); }, false,
       CHECKLEVEL_STRUCTURE, false,
       {os::FormatWide(u"表名:Wall 宏:m脚本为空!!, 表地址(%d,%d),宏地址(%d,%d),宏字符串地址(%d,%d)", layout.wall.page,
                       layout.wall.offset, layout.macro.page, layout.macro.offset, layout.macroText.page,
                       layout.macroText.offset)}},
      {"control character in a table name, level 1", [&](std::string& b) { Put16(b, tableAt(2), 7); }, false,
       CHECKLEVEL_CONTENT, true, {}},
      {"control character in a table name, check-all level 0", [&](std::string& b) { Put16(b, tableAt(2), 7); },
       true, CHECKLEVEL_STRUCTURE, true, {}},
      {"control character in a table name, check-all level 1",
       [&](std::string& b) { Put16(b, tableAt(2), 7); }, true, CHECKLEVEL_CONTENT, false,
       {u"表:W\x07ll 表名错误!! "}},
      {"InnerID field of kind 1",
       [&](std::string& b) { Put(b, At(wallFirstField) + offsetof(qor::FieldStru, kind), 1); }, false,
       CHECKLEVEL_STRUCTURE, false, {u"表名:Wall 字段:~%@InnerID@%的结构非法！ "}},
      {"macro chain loops",
       [&](std::string& b) {
         // Sends big's next back to m, and the line names m, the address reached for the second
         // time.
         std::memcpy(b.data() + At(layout.bigMacro) + offsetof(qor::MacroStru, next), &layout.macro, 8);
       },
       false, CHECKLEVEL_STRUCTURE, false,
       {os::FormatWide(u"表 Wall 宏 地址(%d,%d)链表成环!! ", layout.macro.page, layout.macro.offset)}},
      {"large block chain loops",
       [&](std::string& b) { Put(b, At({layout.bigText.page, 12}), layout.bigText.page); }, false,
       CHECKLEVEL_STRUCTURE, false,
       {os::FormatWide(u"big Wall (表,宏脚本) 地址(%d,16)错误!! ", layout.bigText.page)}},
      {"sysIncludeVersion 0", [&](std::string& b) { Put(b, root + offsetof(qor::DatabaseStru, sysIncludeVersion), 0); },
       false, CHECKLEVEL_STRUCTURE, false, {u"数据库结构体不正确，版本号不正确 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = clean;
    c.damage(bytes);
    CheckRun run = Check(bytes, c.checkAll, false, c.level);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.lines, c.lines);
  }
}

// Slot addresses: the slot lies past the 28-byte header, below the
// allocated count, and the count fits the page (floor(4068 / size)).
TEST_F(DamagedFileTest, SlotAddressBounds) {
  struct Case {
    int32_t size, used, firstFree, alloc, offset;
    bool valid;
  };
  // With 4-byte slots 4068 / 4 = 1017 fit, the last at 28 + 1016 * 4 = 4092; with 8-byte slots 508
  // fit, and 509 would need 4072 bytes. With 10 slots allocated, offset 28 + 10 * 4 = 68 would be
  // slot 10, one past the last. The other refusals come from the header: a size of 6, a first free
  // slot of 11 among 10, and 10 used of 9 allocated.
  const Case cases[] = {
      {4, 1017, -1, 1017, 28 + 1016 * 4, true}, {4, 1018, -1, 1018, 28, false},
      {8, 508, -1, 508, 28 + 507 * 8, true},    {8, 509, -1, 509, 28, false},
      {4, 10, -1, 10, 20, false},               {4, 10, -1, 10, 24, false},
      {4, 10, -1, 10, 28 + 9 * 4, true},        {4, 10, -1, 10, 28 + 10 * 4, false},
      {6, 10, -1, 10, 28, false},               {4, 5, 2, 10, 28, true},
      {4, 5, 11, 10, 28, false},                {4, 10, -1, 9, 28, false},
  };
  const int64_t page = At({layout.wall.page, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.alloc << "@" << c.offset);
    std::string bytes = clean;
    // These four header values are set together, as the address is judged against all of them and
    // not by its offset alone.
    Put(bytes, page + 4, c.size);
    Put(bytes, page + 16, c.used);
    Put(bytes, page + 20, c.firstFree);
    Put(bytes, page + 24, c.alloc);
    ASSERT_EQ(os::WriteWholeFile(path, bytes, false), os::Status::Ok);
    CFileManager fm(256, 1 << 20, 8192, 100);
    ASSERT_TRUE(fm.OpenInspect(path.c_str()));
    CBlock block(&fm, Read<int32_t>({0, 32}, 0));
    TestChecker checker;
    EXPECT_EQ(checker.IsLogicFileAddrValid(&block, {layout.wall.page, c.offset}, true), c.valid);
  }
}

TEST_F(DamagedFileTest, PageCountItselfIsNotInUse) {
  CFileManager fm(256, 1 << 20, 8192, 100);
  ASSERT_TRUE(fm.OpenInspect(path.c_str()));
  const int last = fm.GetPageCount() - 1;
  int logical = -1;
  // The map leads only from logical to physical pages, so the owner of the last physical page is
  // found by trying logical pages in turn.
  for (int page = 0; page < 4 * 1020 && logical < 0; ++page) {
    if (fm.GetPageAddr(page) == last) logical = page;
  }
  ASSERT_GE(logical, 0);
  // Closed before the file is rewritten; the same manager then opens the changed file.
  fm.Close();
  std::string bytes = clean;
  Put(bytes, 20, last);  // PageCount now names the page's own physical number
  ASSERT_EQ(os::WriteWholeFile(path, bytes, false), os::Status::Ok);
  ASSERT_TRUE(fm.OpenInspect(path.c_str()));
  CBlock block(&fm, Read<int32_t>({0, 32}, 0));
  TestChecker checker;
  // If PageCount was 300, last is 299 and the count now says 299, so the highest page in use is
  // 298. Offset 28 is the first slot position, which leaves the page number as the reason for the
  // refusal.
  EXPECT_FALSE(checker.IsLogicFileAddrValid(&block, {logical, 28}, false));
}

}  // namespace
