// The database object: page 0 of a new file, the name rules, closing, and
// the small services.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/dbrepairer.h"
#include "core/tests/coretestutil.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"

using coretest::DbFiles;
using coretest::LogCapture;
using qor::CDatabase;

namespace {

// Exercises the database object from outside: creating, naming, closing and flushing files, then
// services that need no file, such as tolerances and the command data cache. Tests that touch the
// disk use this fixture, which gives each of them a fresh directory, a log capture to search for
// messages, and paths for the main file, the temporary file and their protection files. Stored
// bytes are checked by closing the database and reading the page through a separate CFileManager,
// so the result does not depend on the object that wrote it. The DatabaseServices tests work on a
// bare CDatabase.
class DatabaseTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The log and the file paths take
  // their location from dir, so dir has to come first and outlives both.
  vorntest::TempDir dir;
  LogCapture log{dir};
  DbFiles files{dir.wpath()};
};

}  // namespace

// The offsets below are the stored format itself. A failure after a structure change means that
// files already on disk would be read differently.
TEST_F(DatabaseTest, NewWritesPageZeroAsStored) {
  {
    // The scope and the Close end the writing object before a second manager opens the same file.
    // The complete flag reads 0 while the database is open and -1 once it is closed.
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(db, files));
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(db.GetOpenDBCompleteFlag(), 0);
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.GetOpenDBCompleteFlag(), -1);
  }
  // Read the stored page through a file manager of its own.
  CFileManager fm(1024, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(files.path.c_str(), files.protection.c_str()));
  const char* p = fm.GetCache(0, 1);
  ASSERT_NE(p, nullptr);
  // Compares 16 bytes, the 15 characters and their terminating zero, so the text fills bytes 4 to
  // 19 and the next integer starts at 20.
  EXPECT_EQ(std::memcmp(p + 4, "000.000.000.007", 16), 0);
  EXPECT_EQ(utilon::Load<int32_t>(p, 20), 112);
  EXPECT_EQ(utilon::Load<int32_t>(p, 24), 384);
  EXPECT_EQ(utilon::Load<int32_t>(p, 28), 456);
  // The offsets from here on are relative to byte 32 of the page. The relGraphRoot at r + 20 is
  // therefore byte 52, the slot that GetRelGraphRootAddr reports.
  const char* r = p + 32;
  int32_t rootPage = utilon::Load<int32_t>(r, 0);
  EXPECT_GT(rootPage, 0);
  EXPECT_EQ(utilon::Load<int32_t>(r, 4), -1);    // fileLogId
  EXPECT_EQ(utilon::Load<int32_t>(r, 8), 0);     // tableCount
  EXPECT_EQ(utilon::Load<int32_t>(r, 12), -1);   // firstTable.page
  EXPECT_EQ(utilon::Load<int32_t>(r, 20), -1);   // relGraphRoot.page
  // The initialisation made the view-state head: {68; none}.
  FileAddress head = utilon::Load<FileAddress>(r, 28);
  EXPECT_GE(head.page, 0);
  EXPECT_EQ(utilon::Load<int32_t>(r, 36), 48);   // scriptItemSize
  EXPECT_EQ(utilon::Load<int32_t>(r, 40), 272);  // includeStruSize
  EXPECT_EQ(utilon::Load<int32_t>(r, 44), -1);   // firstInclude.page
  EXPECT_EQ(utilon::Load<int32_t>(r, 52), 272);  // macroStruSize
  EXPECT_EQ(utilon::Load<uint8_t>(r, 56), 0);    // needCompile
  EXPECT_EQ(utilon::Load<int32_t>(r, 60), 272);  // triggerStruSize
  EXPECT_EQ(utilon::Load<int32_t>(r, 64), 280);  // filterMgrStruSize
  EXPECT_EQ(utilon::Load<int32_t>(r, 68), 0);    // filterManagerCount
  EXPECT_EQ(utilon::Load<int32_t>(r, 72), -1);   // firstFilterManager.page
  EXPECT_EQ(utilon::Load<int32_t>(r, 80), 8);    // sysIncludeVersion: set when the includes are built
  EXPECT_EQ(utilon::Load<int32_t>(r, 84), 0);
  EXPECT_EQ(utilon::Load<int32_t>(r, 88), -1);   // stringPoolRoot
  EXPECT_EQ(utilon::Load<int32_t>(r, 92), -1);
  EXPECT_EQ(utilon::Load<int32_t>(r, 96), -1);   // coordPoolRoot
  EXPECT_EQ(utilon::Load<int32_t>(r, 100), -1);
  EXPECT_EQ(utilon::Load<int32_t>(r, 104), -1);  // maxTableID
  EXPECT_EQ(utilon::Load<uint8_t>(r, 108), 1);   // options
  // The root page and the head address were copied out of the page, so nothing below reads through
  // p or r after this release.
  fm.ReleaseCache(0, 1, false);

  // The head address is resolved in a block built from the stored root page, which shows that the
  // two values from page 0 lead to readable data.
  CBlock block(&fm, rootPage);
  ASSERT_TRUE(block.IsValid());
  const char* h = block.GetData(head);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(utilon::Load<int32_t>(h, 0), 68);
  EXPECT_EQ(utilon::Load<int32_t>(h, 4), -1);
  block.ReleaseData(head, false);
  fm.Close();
}

TEST_F(DatabaseTest, NewMakesAnEmptyTemporaryFile) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files));
  ASSERT_NE(db.TempFileManager(), nullptr);
  EXPECT_NE(db.TempFileManager(), db.FileManager());
  ASSERT_NE(db.TempBlock(), nullptr);
  EXPECT_NE(db.TempBlock(), db.Block());
  // The two files have managers and blocks of their own but share one cache manager.
  EXPECT_EQ(db.TempFileManager()->GetCacheManager(), db.FileManager()->GetCacheManager());
  db.Close();

  CFileManager fm(1024, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(files.temp.c_str(), files.tempProtection.c_str()));
  const char* p = fm.GetCache(0, 1);
  ASSERT_NE(p, nullptr);
  // The open test for a failed temporary step overwrites this same integer with 9 to make the
  // temporary file unusable. The root page number follows it at byte 8.
  EXPECT_EQ(utilon::Load<int32_t>(p, 4), 4);
  int32_t root = utilon::Load<int32_t>(p, 8);
  fm.ReleaseCache(0, 1, false);
  CBlock block(&fm, root);
  EXPECT_TRUE(block.IsValid());
  fm.Close();
}

TEST_F(DatabaseTest, WithoutTemporaryPathTheMainFileServes) {
  // A null, an empty and a one-character path all count as no temporary file. The passes use the
  // same main path, so New must also accept a path where a database already exists.
  for (const char16_t* temp : {static_cast<const char16_t*>(nullptr), u"", u"x"}) {
    CDatabase db(256, false, false);
    ASSERT_TRUE(db.New(files.path.c_str(), files.protection.c_str(), temp, nullptr, 0));
    EXPECT_EQ(db.TempFileManager(), db.FileManager());
    EXPECT_EQ(db.TempBlock(), db.Block());
  }
}

TEST_F(DatabaseTest, FailedTemporaryFileFallsBackToTheMainFile) {
  // The folder does not exist, so the temporary file cannot be created. New must still succeed,
  // because the main file can take over its role.
  std::u16string temp = dir.wpath() + u"/no-such-folder/model.tmp";
  CDatabase db(256, false, false);
  ASSERT_TRUE(db.New(files.path.c_str(), files.protection.c_str(), temp.c_str(),
                     (temp + u"p").c_str(), 0));
  EXPECT_EQ(db.TempFileManager(), db.FileManager());
  EXPECT_EQ(db.TempBlock(), db.Block());
  // Covers an edit while the main and the temporary block are one and the same object.
  db.BeginEdit();
  EXPECT_TRUE(db.EndEdit(u"", u""));
}

TEST_F(DatabaseTest, PageCountBelowOneGives256Pages) {
  DbFiles other(dir.wpath(), u"other");
  CDatabase a(256, false, false), b(256, false, false);
  ASSERT_TRUE(a.New(files.path.c_str(), files.protection.c_str(), nullptr, nullptr, 0));
  ASSERT_TRUE(b.New(other.path.c_str(), other.protection.c_str(), nullptr, nullptr, 256));
  // Database a asks for 0 pages, b for 256 and c for -5. Equal file counts for a and b, and for a
  // and c, show that 0 and -5 are both taken as 256.
  EXPECT_EQ(a.FileManager()->GetFileTitle().FileCount, b.FileManager()->GetFileTitle().FileCount);
  CDatabase c(256, false, false);
  DbFiles third(dir.wpath(), u"third");
  ASSERT_TRUE(c.New(third.path.c_str(), third.protection.c_str(), nullptr, nullptr, -5));
  EXPECT_EQ(a.FileManager()->GetFileTitle().FileCount, c.FileManager()->GetFileTitle().FileCount);
}

TEST_F(DatabaseTest, NameIsTheFilePartOfAtMost63Characters) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files, false));
  EXPECT_EQ(std::u16string(db.DBName()), u"model.vrd");

  // 59 letters and the 4 characters of the extension make 63, the longest name that is accepted.
  std::u16string name63(59, u'n');
  name63 += u".vrd";
  ASSERT_EQ(name63.size(), 63u);
  std::u16string path63 = dir.wpath() + u"/" + name63;
  ASSERT_TRUE(db.New(path63.c_str(), (path63 + u"p").c_str(), nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(db.DBName()), name63);
  EXPECT_FALSE(log.Has(u"数据库名称过长！"));

  // One more character makes 64. New still succeeds and logs the message, but DBName keeps the
  // name of the previous New. The leading m would show if the new name had been cut to its first
  // 63 characters.
  std::u16string name64 = u"m" + name63;
  std::u16string path64 = dir.wpath() + u"/" + name64;
  ASSERT_TRUE(db.New(path64.c_str(), (path64 + u"p").c_str(), nullptr, nullptr, 0));
  EXPECT_TRUE(log.Has(u"数据库名称过长！"));
  EXPECT_EQ(std::u16string(db.DBName()), name63);
}

TEST_F(DatabaseTest, NameTakesBackslashAndSlashAlike) {
  // The path mixes both separators, and the last one decides: the name is inner.vrd, without the
  // part before the backslash.
  std::u16string path = dir.wpath() + u"/sub\\inner.vrd";
  CDatabase db(256, false, false);
  // Whether or not the file system accepts the name, the name is extracted first.
  db.New(path.c_str(), (path + u"p").c_str(), nullptr, nullptr, 0);
  EXPECT_EQ(std::u16string(db.DBName()), u"inner.vrd");
}

TEST_F(DatabaseTest, CreationFailureIsLoggedAndLeavesNoFile) {
  // The parent folder is missing, so the main file cannot be created. Unlike a failed temporary
  // file, this makes New return false and leaves the object closed.
  std::u16string path = dir.wpath() + u"/missing-folder/a.vrd";
  CDatabase db(256, false, false);
  EXPECT_FALSE(db.New(path.c_str(), (path + u"p").c_str(), nullptr, nullptr, 0));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(log.Has(u"新建失败！"));
}

TEST_F(DatabaseTest, GuidIsFormattedWithLowerCaseThirdGroup) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files, false));
  std::string guid = db.GetGuid()->text;
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters, with the hyphens at 9, 14,
  // 19 and 24.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[i], '-');
  for (size_t i = 1; i < 37; ++i) {
    if (guid[i] == '-') continue;
    // Indexes 15 to 18 are the third group, between the hyphens at 14 and 19. Decimal digits pass
    // in every group, so the letters alone reveal the case.
    bool lower = (i >= 15 && i < 19);
    char c = guid[i];
    bool digit = c >= '0' && c <= '9';
    if (lower) EXPECT_TRUE(digit || (c >= 'a' && c <= 'f')) << guid;
    else EXPECT_TRUE(digit || (c >= 'A' && c <= 'F')) << guid;
  }
  EXPECT_EQ(std::string(db.FileManager()->GetGuid().text), guid);
}

TEST_F(DatabaseTest, CloseIsIdempotentAndNewFollowsOnTheSameObject) {
  CDatabase db(256, false, false);
  // Close has to be harmless before the first New and when called twice. Afterwards the accessors
  // return null instead of pointers to released objects.
  db.Close();
  ASSERT_TRUE(coretest::NewFiles(db, files));
  db.Close();
  db.Close();
  EXPECT_EQ(db.Block(), nullptr);
  EXPECT_EQ(db.TempFileManager(), nullptr);
  EXPECT_EQ(db.CommandLog(), nullptr);
  EXPECT_EQ(db.GetDatabaseStru(), nullptr);
  EXPECT_FALSE(db.LogEnabled());
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(DatabaseTest, FlushOfAReadOnlyDatabaseIsTrue) {
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(db, files, false));
  }
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::OpenFiles(db, files, false, FILEMODE_READONLY));
  ASSERT_TRUE(db.IsReadOnly());
  // There is nothing to write in this mode, yet Flush reports success, so a caller need not ask
  // for the mode first.
  EXPECT_TRUE(db.Flush());
}

TEST_F(DatabaseTest, FlushWithTemporaryFileStampsBothFiles) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files));
  EXPECT_TRUE(db.Flush());
  // One flush gives both files the same time, and GetTimeStamp returns that value too.
  EXPECT_EQ(db.FileManager()->GetFileTime(), db.TempFileManager()->GetFileTime());
  EXPECT_EQ(static_cast<uint64_t>(db.FileManager()->GetFileTime()), db.GetTimeStamp());
}

TEST(DatabaseServices, Tolerances) {
  CDatabase db(256, false, false);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_DOUBLE), 1e-12);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_COORD3), std::ldexp(1.0, -52));
  // The box tolerance serves as the reference: both vector kinds start with the same value, and
  // the unknown kind 7 falls back to it.
  double dist = db.GetDBEpsilon(qor::DBESPSILON_BOX);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_VECTOR2D), dist);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_VECTOR3D), dist);
  EXPECT_EQ(db.GetDBEpsilon(static_cast<qor::dbESPSILON>(7)), dist);

  db.SetDBEpsilon(qor::DBESPSILON_DOUBLE, 0.5);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_DOUBLE), 0.5);
  // 11 and -1 lie outside the accepted range and are ignored, so 0.5 stays. 10 is still accepted.
  db.SetDBEpsilon(qor::DBESPSILON_DOUBLE, 11);
  db.SetDBEpsilon(qor::DBESPSILON_DOUBLE, -1);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_DOUBLE), 0.5);
  db.SetDBEpsilon(qor::DBESPSILON_DOUBLE, 10);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_DOUBLE), 10);
  // Zero does not become the tolerance; it brings back the default of 1e-12.
  db.SetDBEpsilon(qor::DBESPSILON_DOUBLE, 0);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_DOUBLE), 1e-12);
  db.SetDBEpsilon(static_cast<qor::dbESPSILON>(7), 0.25);
  EXPECT_EQ(db.GetDBEpsilon(static_cast<qor::dbESPSILON>(7)), dist);
  // The kinds are stored separately: changing the box value leaves the 3D vector value alone,
  // although both began equal.
  db.SetDBEpsilon(qor::DBESPSILON_BOX, 0.125);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_BOX), 0.125);
  EXPECT_EQ(db.GetDBEpsilon(qor::DBESPSILON_VECTOR3D), dist);
}

TEST(DatabaseServices, SwitchesAndReadMode) {
  CDatabase plain(256, false, false);
  // The third constructor argument decides: without the record cache the switch is refused and
  // stays off.
  EXPECT_FALSE(plain.SetMultiThreadCalc(true));
  EXPECT_FALSE(plain.InMultiThreadCalc());
  CDatabase cached(256, false, true);
  EXPECT_TRUE(cached.SetMultiThreadCalc(true));
  EXPECT_TRUE(cached.InMultiThreadCalc());

  EXPECT_TRUE(plain.EnterMultiThreadReadMode(true));
  // Entering with true gives mode 3, with false mode 1. A second Enter while a mode is active
  // returns false and changes nothing, so one Exit is enough to return to 0.
  EXPECT_EQ(plain.MultiThreadReadMode(), 3);
  EXPECT_FALSE(plain.EnterMultiThreadReadMode(false));
  EXPECT_EQ(plain.MultiThreadReadMode(), 3);
  plain.ExitMultiThreadReadMode();
  EXPECT_EQ(plain.MultiThreadReadMode(), 0);
  EXPECT_TRUE(plain.EnterMultiThreadReadMode(false));
  EXPECT_EQ(plain.MultiThreadReadMode(), 1);

  EXPECT_TRUE(plain.GetNeedUpdateRelation());
  EXPECT_TRUE(plain.IsDuplicateCheck());
  EXPECT_FALSE(plain.IsSupportRelShip());
  EXPECT_TRUE(cached.UseRecordCache());
}

TEST(DatabaseServices, ForeignKeyLevelAndLocalConfiguration) {
  {
    // The process-wide value holds for this scope, and the database made after it sees level 0
    // again.
    CScopedCfgValue level(CFG_FOREIGN_KEY_CHECK_LEVEL, 2);
    CDatabase db(256, false, false);
    EXPECT_EQ(db.CheckForeignKeyLevel(), 2);
    db.SetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL, 3);
    EXPECT_EQ(db.GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 3u);
    // The process-wide item is untouched by the local set.
    EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 0u);
  }
  CDatabase db(256, false, false);
  EXPECT_EQ(db.CheckForeignKeyLevel(), 0);
}

TEST(DatabaseServices, CommandDataCacheGrowsByHalvesAndShrinks) {
  CDatabase db(256, false, false);
  EXPECT_EQ(db.CmdDataCache(), nullptr);
  db.GrowCmdDataCache(100000);
  // The size steps through 65536, 98304 and 147456, growing by half each time, and stops at the
  // first one that covers 100000.
  EXPECT_EQ(db.CmdDataCacheSize(), 147456);
  std::memset(db.CmdDataCache(), 0x5A, 147456);
  db.GrowCmdDataCache(1000);  // already covered
  EXPECT_EQ(db.CmdDataCacheSize(), 147456);
  db.DecreaseCmdDataCache();
  // 147456 * 0.67 is 98795.52, cut to 98795 and then lowered to the multiple of 4, 98792.
  EXPECT_EQ(db.CmdDataCacheSize(), static_cast<int>(147456 * 0.67) / 4 * 4);
  EXPECT_EQ(db.CmdDataCacheSize() % 4, 0);
  db.FreeCmdDataCache();
  EXPECT_EQ(db.CmdDataCache(), nullptr);
  EXPECT_EQ(db.CmdDataCacheSize(), 0);

  db.GrowCmdDataCache(0);
  EXPECT_EQ(db.CmdDataCacheSize(), 65536);
  // Marks the last byte of the old size, so the check after growing shows that the copy reaches
  // the end of the old contents.
  db.CmdDataCache()[65535] = 7;
  db.GrowCmdDataCache(-1);  // one step of 1.5, the contents kept
  EXPECT_EQ(db.CmdDataCacheSize(), 98304);
  EXPECT_EQ(db.CmdDataCache()[65535], 7);
  // One byte more than the current 98304 is enough to force the next step.
  db.GrowCmdDataCache(98305);
  EXPECT_EQ(db.CmdDataCacheSize(), 147456);
  db.GrowCmdDataCache(147457);
  EXPECT_EQ(db.CmdDataCacheSize(), 221184);
  // Growth rounds up to a multiple of 4.
  db.FreeCmdDataCache();
  db.GrowCmdDataCache(0);
  // 65536 * 0.67 is 43909.12, lowered to 43908. Half as much again is 65862, which growth raises
  // to 65864.
  db.DecreaseCmdDataCache();
  EXPECT_EQ(db.CmdDataCacheSize(), 43908);
  db.GrowCmdDataCache(-1);
  EXPECT_EQ(db.CmdDataCacheSize(), 65864);
}

TEST(DatabaseServices, CommandDataCacheRefusesAHugeRequest) {
  CDatabase db(256, false, false);
  db.GrowCmdDataCache(16);
  EXPECT_THROW(db.GrowCmdDataCache(std::numeric_limits<int>::max()), std::bad_alloc);
  try {
    db.GrowCmdDataCache(std::numeric_limits<int>::max());
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  // The refused requests leave the size as it was.
  EXPECT_EQ(db.CmdDataCacheSize(), 65536);
}

TEST_F(DatabaseTest, RecordAddressChecks) {
  CDatabase db(256, false, false);
  EXPECT_FALSE(db.IsRecAddrValid(FileAddress{0, 16}));
  ASSERT_TRUE(coretest::NewFiles(db, files, false));
  // A page in use beyond the segment tables.
  db.BeginEdit();
  // The new item supplies the number of a page that is really in use, so the cases below depend on
  // the offset alone.
  FileAddress item = db.Block()->Alloc(8);
  db.EndEdit(u"", u"");
  ASSERT_GE(item.page, 0);
  ASSERT_TRUE(db.IsRecPageValid(item.page));
  struct Case {
    int offset;
    bool valid;
  } cases[] = {{16, true}, {15, false}, {4096, true}, {4097, false}, {100, true}, {-16, false}};
  // Offsets 16 and 4096 are the inclusive bounds, and 100 shows that no multiple of 16 is
  // required.
  for (const Case& c : cases) {
    EXPECT_EQ(db.IsRecAddrValid(FileAddress{item.page, c.offset}), c.valid) << c.offset;
  }
  EXPECT_FALSE(db.IsRecAddrValid(FileAddress{-1, 16}));
  EXPECT_FALSE(db.IsRecPageValid(-1));
  EXPECT_FALSE(db.IsRecPageValid(1 << 30));
  // Logical pages whose physical page lies below 256 are refused.
  for (int page = 0; page < 4; ++page) {
    // The rule concerns the physical page, so the logical number is translated first and pages
    // mapped elsewhere are passed over.
    int physical = db.FileManager()->GetPageAddr(page);
    if (physical >= 0 && physical < 256) {
      EXPECT_FALSE(db.IsRecPageValid(page)) << page;
    }
  }
}

TEST_F(DatabaseTest, RelGraphRootSlotIsInPageZero) {
  CDatabase db(256, false, false);
  // The slot is a fixed place, 32 + 20 = 52, and can be asked for before a file is open.
  FileAddress slot = db.GetRelGraphRootAddr();
  EXPECT_EQ(slot.page, 0);
  EXPECT_EQ(slot.offset, 52);
}

// The checker comes with the maintenance part (its own tests); the core
// alone has none and refuses a check.
TEST_F(DatabaseTest, CoreAloneHasNoCheckerAndADebugLogger) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files, false));
  EXPECT_EQ(db.GetChecker(), nullptr);
  EXPECT_FALSE(db.DatabaseCheck(qor::CHECKLEVEL_CONTENT, false));
  EXPECT_NE(db.DebugLogger(), nullptr);
}

TEST_F(DatabaseTest, LogFileNameFollowsTheDatabasePath) {
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::NewFiles(db, files, false));
  // The returned name is an array that the caller owns and must free with delete[].
  qor::WChar* name = db.InitLogFileManager();
  EXPECT_EQ(std::u16string(name), files.path + u".vornlog");
  delete[] name;
  ASSERT_NE(db.CommandLog(), nullptr);
  EXPECT_EQ(db.CommandLog()->GetPath(), files.path + u".vornlog");
  EXPECT_TRUE(db.LogEnabled());
  EXPECT_TRUE(db.CommandLog()->Actived());
}

TEST_F(DatabaseTest, RepairerIsReplacedAndTheThrowSwitchFollows) {
  // Counts destructor runs, which makes the ownership rules of SetRepair visible.
  struct CountingRepairer : qor::CDBRepairer {
    explicit CountingRepairer(int* deaths) : deaths_(deaths) {}
    ~CountingRepairer() override { ++*deaths_; }
    int* deaths_;
  };
  int deaths = 0;
  CDatabase db(256, false, false);
  auto* first = new CountingRepairer(&deaths);
  db.SetRepair(first);
  // Setting the current repairer again must not delete it, or the database would keep a dangling
  // pointer.
  db.SetRepair(first);
  EXPECT_EQ(deaths, 0);
  // The database owns its repairer: replacing it or setting null deletes the previous one, so the
  // caller must not delete it as well.
  db.SetRepair(new CountingRepairer(&deaths));
  EXPECT_EQ(deaths, 1);
  db.SetRepair(nullptr);
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(db.GetRepairer(), nullptr);
}
