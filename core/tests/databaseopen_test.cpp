// Opening a database: version checks and their codes, the temporary file,
// write-through, read-only opens.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/tests/coretestutil.h"
#include "platform/os/file.h"
#include "platform/utilon/cfgparam.h"
#include "tests/testutil/forwarding_fs.h"

using coretest::DbFiles;
using coretest::LogCapture;
using qor::CDatabase;

namespace {

// Opens databases that were made, and often altered, beforehand, and checks the result, the error
// code, the logged message and which temporary file is in use. The helpers first create a closed
// file set and patch page 0 through a separate CFileManager; the test then opens the set with a
// CDatabase of its own. A successful open can still carry a nonzero code when the temporary file
// is missing or foreign, so code and return value are checked separately. For write-through, a
// forwarding file system records the paths opened that way.
class DatabaseOpenTest : public ::testing::Test {
 protected:
  // The database is destroyed on return, so the files are free for patching or reopening. An
  // ASSERT in a helper leaves just the helper; the calling test goes on.
  void MakeDatabase(const DbFiles& f, bool withTemp = true) {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(db, f, withTemp));
  }

  // Rewrites bytes of page 0 through a file manager of its own.
  void PatchPageZero(const DbFiles& f, int offset, const void* bytes, int size) {
    CFileManager fm(1024, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(f.path.c_str(), f.protection.c_str()));
    // The change is made inside an atom, and page 0 is marked as changed before it is released.
    // Closing the manager then frees the file for the database under test.
    ASSERT_TRUE(fm.BeginAtom());
    char* p = fm.GetCache(0, 1);
    ASSERT_NE(p, nullptr);
    std::memcpy(p + offset, bytes, static_cast<size_t>(size));
    fm.SetCacheChanged(0);
    fm.ReleaseCache(0, 1, false);
    ASSERT_TRUE(fm.EndAtom());
    ASSERT_TRUE(fm.Close());
  }
  void PatchVersion(const DbFiles& f, const char* version) {
    // The buffer starts zeroed and takes 15 characters, so byte 15 remains the terminator. The
    // version passed in must therefore have at least 15 characters, as in 000.000.000.005.
    char text[16] = {};
    std::memcpy(text, version, 15);
    PatchPageZero(f, 4, text, 16);
  }

  // Returns the whole contents, so a test can compare a file byte by byte before and after an
  // open.
  static std::string Bytes(const std::u16string& path) {
    std::string out;
    os::ReadWholeFile(path, &out);
    return out;
  }

  // The log and the paths are built from dir, so it must stay the first of the three members.
  vorntest::TempDir dir;
  LogCapture log{dir};
  DbFiles files{dir.wpath()};
};

// Remembers which paths were opened write-through.
class RecordingFileSystem : public vorntest::ForwardingFileSystem {
 public:
  explicit RecordingFileSystem(os::FileSystem* base) : ForwardingFileSystem(base) {}
  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    // The path is noted before the call is forwarded, so an open that then fails is recorded too.
    // The lock is held until the base call returns, which also makes opens through this object run
    // one at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (options.writeThrough) writeThrough_.insert(std::u16string(path));
    return base()->Open(path, mode, options, out);
  }

  std::set<std::u16string> WriteThroughPaths() {
    // Returns a copy made under the lock, so the caller can walk through it while files are still
    // being opened.
    std::lock_guard<std::mutex> lock(mutex_);
    return writeThrough_;
  }
  // Separates the phases of a test: paths seen by an earlier database would otherwise count for
  // the next one.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    writeThrough_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::u16string> writeThrough_;
};

}  // namespace

TEST_F(DatabaseOpenTest, ReopensWhatNewWrote) {
  MakeDatabase(files);
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  EXPECT_EQ(db.GetOpenDBErrorCode(), 0);
  EXPECT_TRUE(db.IsOpen());
  // The 16 bytes include the terminating zero, so trailing text would also be noticed.
  EXPECT_EQ(std::memcmp(db.VersionText(), "000.000.000.007", 16), 0);
  ASSERT_NE(db.GetDatabaseStru(), nullptr);
  EXPECT_EQ(db.GetDatabaseStru()->tableCount, 0);
  EXPECT_EQ(db.GetDatabaseStru()->maxTableID, -1);
  EXPECT_EQ(db.Options().memoryBoxIndex, 1);
  EXPECT_EQ(db.TableCount(), 0);
  EXPECT_EQ(db.Relationship(), nullptr);
  // The matching temporary file is opened with a manager of its own.
  ASSERT_NE(db.TempFileManager(), nullptr);
  EXPECT_NE(db.TempFileManager(), db.FileManager());
  EXPECT_NE(db.TempBlock(), db.Block());
  EXPECT_TRUE(db.LogEnabled());
  EXPECT_TRUE(db.CommandLog()->Actived());
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  EXPECT_FALSE(db.NeedCompileAll());
  EXPECT_EQ(db.GetOpenDBCompleteFlag(), 0);
}

TEST_F(DatabaseOpenTest, VersionsOutsideTheRangeAreRefusedAndLeaveNoFileOpen) {
  struct Case {
    const char* version;
    int code;
    const char16_t* message;
  } cases[] = {
      {"000.000.000.008", qor::kOpenErrWrongVersion, u"数据库版本错误打开失败！\n"},
      {"000.000.000.000", qor::kOpenErrWrongVersion, u"数据库版本错误打开失败！\n"},
      {"000.001.000.007", qor::kOpenErrWrongVersion, u"数据库版本错误打开失败！\n"},
      {"999.999.999.999", qor::kOpenErrWrongVersion, u"数据库版本错误打开失败！\n"},
      // Formats before the fifth need an upgrade that is not available.
      {"000.000.000.001", qor::kOpenErrUpgradeFailed, u"数据库格式升级失败！\n"},
      {"000.000.000.004", qor::kOpenErrUpgradeFailed, u"数据库格式升级失败！\n"},
  };
  // An intact database under a name of its own, opened after each refusal to show that the object
  // still works.
  MakeDatabase(files, false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case gets its own files, v0 to v5, so a patched version cannot carry over to the next
    // case.
    DbFiles f(dir.wpath(), u"v" + vorntest::Widen(std::to_string(n++)));
    MakeDatabase(f);
    PatchVersion(f, c.version);
    CDatabase db(256, false, false);
    // Several cases expect the same message and the log spans the whole test, so the count must
    // rise by exactly one; a plain search would find the message of an earlier case.
    int before = log.CountOf(c.message);
    EXPECT_FALSE(coretest::OpenFiles(db, f));
    EXPECT_EQ(db.GetOpenDBErrorCode(), c.code);
    EXPECT_EQ(log.CountOf(c.message), before + 1);
    EXPECT_FALSE(db.IsOpen());
    // A refusal must also release what was already loaded, so neither the structure nor a command
    // log remains.
    EXPECT_EQ(db.GetDatabaseStru(), nullptr);
    EXPECT_EQ(db.CommandLog(), nullptr);
    // The object is usable again.
    ASSERT_TRUE(coretest::OpenFiles(db, files, false));
    EXPECT_EQ(db.GetOpenDBErrorCode(), 0);
  }
}

TEST_F(DatabaseOpenTest, FifthAndSixthFormatsOpenWithTheCurrentVersion) {
  int n = 0;
  // A fifth-format file reads 000 in its third group.
  for (const char* version : {"000.000.000.005", "000.000.000.006", "000.000.999.005"}) {
    SCOPED_TRACE(version);
    DbFiles f(dir.wpath(), u"w" + vorntest::Widen(std::to_string(n++)));
    MakeDatabase(f);
    PatchVersion(f, version);
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, f)) << db.GetOpenDBErrorCode();
    // After the open the object reports the current version, not the older one that was patched
    // into the file.
    EXPECT_EQ(std::memcmp(db.VersionText(), "000.000.000.007", 16), 0);
  }
}

TEST_F(DatabaseOpenTest, FailedOpenClosesThePreviousDatabase) {
  MakeDatabase(files);
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  // No files exist under this name. The failed open must not leave the first database in place, so
  // the object ends up closed.
  DbFiles missing(dir.wpath(), u"missing");
  EXPECT_FALSE(coretest::OpenFiles(db, missing));
  EXPECT_NE(db.GetOpenDBErrorCode(), 0);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(log.Has(u"数据库文件升级失败！\n"));
}

TEST_F(DatabaseOpenTest, DamagedFileFailsWithThePagedFileCode) {
  // The file holds 5000 letters instead of pages. The code must be negative and differ from the
  // general open failure, so the caller learns the reason given by the paged file.
  os::WriteWholeFile(files.path, std::string(5000, 'x'), true);
  CDatabase db(256, false, false);
  EXPECT_FALSE(coretest::OpenFiles(db, files));
  EXPECT_LT(db.GetOpenDBErrorCode(), 0);
  EXPECT_NE(db.GetOpenDBErrorCode(), qor::kOpenErrOpenFailed);
  EXPECT_TRUE(log.Has(u"数据库文件升级失败！\n"));
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(DatabaseOpenTest, ForeignProtectionFileIsRefused) {
  MakeDatabase(files, false);
  DbFiles other(dir.wpath(), u"other");
  MakeDatabase(other, false);
  // Leave a committed change in the other protection file.
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, other, false));
    coretest::NewCell(db, 5);
    // The session ends through CloseFileHandle right after the commit, so that the change stays in
    // the protection file.
    db.CloseFileHandle();
  }
  // Pairs the main file of one database with the protection file of the other.
  DbFiles mixed = files;
  mixed.protection = other.protection;
  int code = 0;
  // The paged file is asked first. If it accepts the pair there is no refusal to test; otherwise
  // its code is the one that Open must report below.
  if (CFileManager::IsMatch1(mixed.path.c_str(), mixed.protection.c_str(), &code)) {
    GTEST_SKIP() << "the paged file accepts this protection file";
  }
  CDatabase db(256, false, false);
  EXPECT_FALSE(coretest::OpenFiles(db, mixed, false));
  EXPECT_EQ(db.GetOpenDBErrorCode(), code);
  EXPECT_TRUE(log.Has(u"数据库文件与断电保护文件不匹配，打开失败！\n"));
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(DatabaseOpenTest, MissingTemporaryFileOpensWithCodeMinus988) {
  // The blocks below build on each other: the first two must leave the temporary file missing, the
  // third creates it and the last open finds it.
  MakeDatabase(files, false);
  {
    // Without relationship support the file cannot be rebuilt: the main file serves.
    CDatabase db(256, false, false);
    // The open succeeds although the code is not 0: the code reports the missing file, while the
    // return value tells whether the database can be used.
    ASSERT_TRUE(coretest::OpenFiles(db, files));
    EXPECT_EQ(db.GetOpenDBErrorCode(), qor::kOpenErrTempMissing);
    EXPECT_TRUE(log.Has(
        u"vrd文件与temp文件不匹配，重新生成时发现isSupportRelShip参数为false，生成失败！\n"));
    EXPECT_EQ(db.TempFileManager(), db.FileManager());
    EXPECT_EQ(db.TempBlock(), db.Block());
  }
  {
    CDatabase db(256, false, false);
    // With the last argument set to true the main file serves as well, and the code is the same.
    ASSERT_TRUE(coretest::OpenFiles(db, files, true, FILEMODE_NORMAL, true));
    EXPECT_EQ(db.GetOpenDBErrorCode(), qor::kOpenErrTempMissing);
    EXPECT_EQ(db.TempFileManager(), db.FileManager());
  }
  // Neither of the two opens may have created the file, or the next block would not test the
  // rebuilding.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(files.temp)));
  {
    // With relationship support a new temporary file is made.
    CDatabase db(256, true, false);
    ASSERT_TRUE(coretest::OpenFiles(db, files));
    EXPECT_EQ(db.GetOpenDBErrorCode(), qor::kOpenErrTempMissing);
    ASSERT_NE(db.TempFileManager(), nullptr);
    EXPECT_NE(db.TempFileManager(), db.FileManager());
    EXPECT_TRUE(db.LogEnabled());
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(files.temp)));
  // The file made by the previous block now matches, so even a database without relationship
  // support opens it and reports 0.
  CDatabase db(256, false, false);
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  EXPECT_EQ(db.GetOpenDBErrorCode(), 0);
  EXPECT_NE(db.TempFileManager(), db.FileManager());
}

TEST_F(DatabaseOpenTest, ShortTemporaryPathsUseTheMainFile) {
  MakeDatabase(files);
  // Both paths are too short to name a temporary file, so none is expected and the code stays 0,
  // in contrast to a proper path whose file is missing.
  for (const char16_t* temp : {u"", u"t"}) {
    CDatabase db(256, false, false);
    ASSERT_TRUE(db.Open(files.path.c_str(), files.protection.c_str(), FILEMODE_NORMAL, false,
                        false, temp, false, false, nullptr));
    EXPECT_EQ(db.GetOpenDBErrorCode(), 0);
    EXPECT_EQ(db.TempFileManager(), db.FileManager());
    EXPECT_EQ(db.TempBlock(), db.Block());
  }
}

TEST_F(DatabaseOpenTest, TemporaryFileOfAnotherDatabaseIsNotUsed) {
  MakeDatabase(files, false);
  DbFiles other(dir.wpath(), u"other");
  MakeDatabase(other);
  // The main file of one database is combined with the temporary pair of the other, which is
  // intact but belongs elsewhere.
  DbFiles mixed = files;
  mixed.temp = other.temp;
  mixed.tempProtection = other.tempProtection;
  CDatabase db(256, false, false);
  int code = 0;
  // The status tells a foreign file from a missing one, and the code gives the reason.
  EXPECT_EQ(db.CheckTempFile(mixed.path.c_str(), mixed.temp.c_str(), mixed.tempProtection.c_str(),
                             &code),
            qor::TEMPFILE_MISMATCH);
  EXPECT_NE(code, 0);
  ASSERT_TRUE(coretest::OpenFiles(db, mixed, true, FILEMODE_NORMAL, true));
  // The mismatch code stays with the successful open.
  EXPECT_NE(db.GetOpenDBErrorCode(), 0);
  EXPECT_EQ(db.TempFileManager(), db.FileManager());
}

TEST_F(DatabaseOpenTest, CheckTempFileStatuses) {
  MakeDatabase(files);
  CDatabase db(256, false, false);
  // Starts at 5 so that an untouched code can be told from one set to 0.
  int code = 5;
  // A null or one-character path means that no temporary file was asked for: the status is none
  // and the code is left alone.
  EXPECT_EQ(db.CheckTempFile(files.path.c_str(), nullptr, nullptr, &code), qor::TEMPFILE_NONE);
  EXPECT_EQ(db.CheckTempFile(files.path.c_str(), u"a", nullptr, &code), qor::TEMPFILE_NONE);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(db.CheckTempFile(files.path.c_str(), files.temp.c_str(), files.tempProtection.c_str(),
                             &code),
            qor::TEMPFILE_MATCHED);
  std::u16string gone = dir.wpath() + u"/gone.tmp";
  // A proper path without a file gives the same status, so the code alone tells the two situations
  // apart. The next call shows that the code pointer may be null.
  EXPECT_EQ(db.CheckTempFile(files.path.c_str(), gone.c_str(), nullptr, &code), qor::TEMPFILE_NONE);
  EXPECT_EQ(code, qor::kOpenErrTempMissing);
  EXPECT_EQ(db.CheckTempFile(files.path.c_str(), gone.c_str(), nullptr, nullptr), qor::TEMPFILE_NONE);
  // With the first argument true, the second decides between using the main file and making a new
  // temporary one.
  EXPECT_EQ(db.GetTempFileStrategy(true, true), qor::TEMPSTRATEGY_USE_MAIN);
  EXPECT_EQ(db.GetTempFileStrategy(true, false), qor::TEMPSTRATEGY_NEW_AND_CALC);
}

TEST_F(DatabaseOpenTest, FailedTemporaryStepFallsBackToTheMainFile) {
  MakeDatabase(files);
  // A temporary file that exists and matches but whose page 0 is not a
  // temporary file's: opening it fails.
  {
    CFileManager fm(1024, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(files.temp.c_str(), files.tempProtection.c_str()));
    fm.BeginAtom();
    char* p = fm.GetCache(0, 1);
    ASSERT_NE(p, nullptr);
    // A newly made temporary file holds 4 at this place.
    int32_t bad = 9;
    std::memcpy(p + 4, &bad, 4);
    fm.SetCacheChanged(0);
    fm.ReleaseCache(0, 1, false);
    fm.EndAtom();
    fm.Close();
  }
  CDatabase db(256, false, false);
  int code = 0;
  // The matching check still passes, which proves that the failure below comes from opening the
  // file and not from a mismatch.
  ASSERT_EQ(db.CheckTempFile(files.path.c_str(), files.temp.c_str(), files.tempProtection.c_str(),
                             &code),
            qor::TEMPFILE_MATCHED);
  // The failed step is logged but does not fail the open, because the main file takes over.
  ASSERT_TRUE(coretest::OpenFiles(db, files));
  EXPECT_TRUE(log.Has(u"temp文件正常打开失败！\n"));
  EXPECT_EQ(db.TempFileManager(), db.FileManager());
  EXPECT_EQ(db.TempBlock(), db.Block());
}

TEST_F(DatabaseOpenTest, ReadOnlyOpenHasNoCommandLogAndWritesNothing) {
  MakeDatabase(files);
  // A new file stores -1 here, so without this patch the check for -1 below would pass even if the
  // open left the stored value alone. The address is byte 36, the second integer of the structure
  // at 32.
  int32_t logId = 5;
  PatchPageZero(files, 32 + 4, &logId, 4);
  // The copies are taken after the patch and before the open, so a difference later can come from
  // the read-only session alone.
  std::string main = Bytes(files.path), prot = Bytes(files.protection), temp = Bytes(files.temp);
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, files, true, FILEMODE_READONLY));
    EXPECT_TRUE(db.IsReadOnly());
    EXPECT_EQ(db.CommandLog(), nullptr);
    EXPECT_EQ(db.CommandFactory(), nullptr);
    EXPECT_FALSE(db.LogEnabled());
    // The ID is reset in memory, while the 5 in the file stays, as the comparison of the bytes
    // confirms.
    EXPECT_EQ(db.GetDatabaseStru()->fileLogId, -1);
    // Edits, switching the log on, undo and flush must all be harmless here, even though there is
    // no command log behind them.
    db.BeginEdit();
    EXPECT_TRUE(db.EndEdit(u"", u""));
    db.SetLogEnabled(true);
    EXPECT_FALSE(db.LogEnabled());
    db.Undo();
    EXPECT_TRUE(db.Flush());
  }
  // Compared after the database is gone, so anything written while closing would be found too.
  EXPECT_EQ(Bytes(files.path), main);
  EXPECT_EQ(Bytes(files.protection), prot);
  EXPECT_EQ(Bytes(files.temp), temp);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(files.path + u".vornlog")));
}

TEST_F(DatabaseOpenTest, WriteThroughOnlyForNamedDatabases) {
  DbFiles beta(dir.wpath(), u"beta");
  DbFiles prefix = beta;  // a database named "beta": only the beginning of "beta.vrd"
  prefix.path = dir.wpath() + u"/beta";
  prefix.protection = dir.wpath() + u"/beta.p";
  prefix.temp = dir.wpath() + u"/beta.t";
  prefix.tempProtection = dir.wpath() + u"/beta.tp";
  MakeDatabase(beta);
  MakeDatabase(prefix);
  CScopedCfgValue none(CFG_WRITETHROUGH_DBNAMES, 0);
  // The list separates its names with an ampersand. A name must match an entry in full: beta.vrd
  // does, beta does not.
  CCfgParamManager::SetCfgText(CFG_WRITETHROUGH_DBNAMES, u"alpha.vrd&beta.vrd");

  RecordingFileSystem recording(os::CurrentFileSystem());
  // Swapped in after the databases were made, so their creation is not recorded. It is declared
  // after the recording object and is therefore undone before that object is destroyed.
  os::ScopedFileSystem swap(&recording);
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, beta));
    std::set<std::u16string> paths = recording.WriteThroughPaths();
    // The main file must be among the recorded paths. Its protection file may be, but a temporary
    // or log file must not.
    EXPECT_TRUE(paths.count(beta.path));
    for (const std::u16string& p : paths) {
      EXPECT_TRUE(p == beta.path || p == beta.protection) << os::Utf16ToUtf8Lossy(p);
    }
    // The same object opening another database drops the switch.
    recording.Reset();
    ASSERT_TRUE(coretest::OpenFiles(db, prefix));
    EXPECT_TRUE(recording.WriteThroughPaths().empty());
  }
  recording.Reset();
  {
    // Repeats the check with a fresh object, so that the result cannot come from a switch reset by
    // the earlier open.
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, prefix));
    EXPECT_TRUE(recording.WriteThroughPaths().empty());
  }
  // New creates a named database write-through too, and only its main pair.
  recording.Reset();
  // This name is in the list but has no files yet, so it tests the path through New.
  DbFiles alpha(dir.wpath(), u"alpha");
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(db, alpha));
    std::set<std::u16string> paths = recording.WriteThroughPaths();
    EXPECT_TRUE(paths.count(alpha.path));
    for (const std::u16string& p : paths) {
      EXPECT_TRUE(p == alpha.path || p == alpha.protection) << os::Utf16ToUtf8Lossy(p);
    }
  }
  // Clears the text set above, so that later tests in the same process do not inherit the list.
  CCfgParamManager::SetCfgText(CFG_WRITETHROUGH_DBNAMES, u"");
}

TEST_F(DatabaseOpenTest, NewGuidOnRequestAndTheFileKeepsItsOwnOtherwise) {
  MakeDatabase(files, false);
  std::string original;
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(coretest::OpenFiles(db, files, false));
    original = db.GetGuid()->text;
    EXPECT_EQ(original.size(), 38u);
  }
  CDatabase db(256, false, false);
  // The fifth argument is true here and asks for a new GUID.
  ASSERT_TRUE(db.Open(files.path.c_str(), files.protection.c_str(), FILEMODE_NORMAL, false, true,
                      nullptr, false, false, nullptr));
  std::string renewed = db.GetGuid()->text;
  EXPECT_NE(renewed, original);
  // The file manager must hold the new value as well, or the object and its file would disagree
  // about the identity.
  EXPECT_EQ(std::string(db.FileManager()->GetGuid().text), renewed);
}
