// Opening a database file and building the in-memory database that a new
// and an opened file share.
#include <cstring>
#include <memory>
#include <new>

#include "core/dbrepairer.h"
#include "platform/os/file.h"
#include "platform/os/text.h"
#include "platform/pagestor/atomscope.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr char kOldestVersion[kDBVersionTextSize] = "000.000.000.001";

bool HasTempPath(const WChar* tempPath) {
  return tempPath != nullptr && tempPath[0] != 0 && tempPath[1] != 0;
}

}  // namespace

bool CDatabase::FailOpen(const char16_t* message, int code) {
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, message, 0);
  BreakIfConfigured(true);
  if (code != 0) openErrorCode_ = code;
  // A failed open leaves no file open.
  if (root_ != nullptr || versionText_ != nullptr) fileManager_->ReleaseCache(0, 1, false);
  root_ = nullptr;
  versionText_ = nullptr;
  if (fileManager_->IsOpen()) fileManager_->Close();
  return false;
}

void CDatabase::MapRootPage() {
  char* image = fileManager_->GetCache(0, 1);
  if (image == nullptr) return;
  auto* page = reinterpret_cast<DatabaseRootPage*>(image);
  versionText_ = page->version;
  root_ = &page->root;
}

bool CDatabase::Open(const WChar* path, const WChar* protectionPath, EnFileMode mode,
                     bool openFlag, bool regenerateGuid, const WChar* tempPath,
                     bool /*reservedFlag*/, bool useMainOnTempMismatch,
                     const WChar* tempProtectionPath) {
  openErrorCode_ = 0;
  Close();
  ExtractDatabaseName(path);
  if (mode == FILEMODE_NORMAL && regenerateGuid) MakeGuidText();
  timeStamp_ = CFileManager::GetTime();

  bool tempGiven = tempPath != nullptr && tempPath[0] != 0;
  // Only a temporary file that exists can be upgraded; a missing one is
  // handled by the temporary file step.
  bool tempExists = HasTempPath(tempPath) && os::CurrentFileSystem()->Exists(tempPath);
  if (!CFileManager::Upgrade(path, protectionPath, &guid_, tempGiven, &openErrorCode_) ||
      (tempExists && !CFileManager::Upgrade(tempPath, tempProtectionPath, &guid_, false,
                                            &openErrorCode_))) {
    return FailOpen(u"数据库文件升级失败！\n", 0);
  }
  if (!CFileManager::IsMatch1(path, protectionPath, &openErrorCode_)) {
    return FailOpen(u"数据库文件与断电保护文件不匹配，打开失败！\n", 0);
  }
  TempFileStatus status = CheckTempFile(path, tempPath, tempProtectionPath, &openErrorCode_);
  TempFileStrategyWhenError strategy = GetTempFileStrategy(false, useMainOnTempMismatch);
  InitWriteThroughFlag();

  if (!fileManager_->Open(path, protectionPath, HasTempPath(tempPath), &guid_,
                          static_cast<uint32_t>(timeStamp_), mode, openFlag, regenerateGuid)) {
    return FailOpen(u"打开失败！\n", kOpenErrOpenFailed);
  }
  MapRootPage();
  if (versionText_ == nullptr) return FailOpen(u"打开失败！\n", kOpenErrOpenFailed);
  // A version of the fifth format reads 000 in its third group from now on.
  char* version = const_cast<char*>(versionText_);
  if (std::memcmp(version + 12, "005", 3) == 0) std::memcpy(version + 8, "000.", 4);
  if (std::memcmp(version, kOldestVersion, kDBVersionTextSize) < 0 ||
      std::memcmp(version, kDBCurrentVersion, kDBVersionTextSize) > 0) {
    return FailOpen(u"数据库版本错误打开失败！\n", kOpenErrWrongVersion);
  }

  bool needsReopen = false;
  if (!UpgradeSchema(needsReopen, path, protectionPath, tempPath, tempProtectionPath, status)) {
    return FailOpen(u"数据库格式升级失败！\n", kOpenErrUpgradeFailed);
  }
  if (needsReopen) {
    if (!fileManager_->Open(path, protectionPath, tempGiven, &guid_,
                            static_cast<uint32_t>(timeStamp_), mode, openFlag, regenerateGuid)) {
      return FailOpen(u"数据库升级后打开失败！\n", kOpenErrReopenFailed);
    }
    MapRootPage();
    if (versionText_ == nullptr) return FailOpen(u"数据库升级后打开失败！\n", kOpenErrReopenFailed);
  }

  bool scriptsFailed = false;
  InitDatabase(scriptsFailed);
  if (!CreateAndCalcTempFile(tempPath, tempProtectionPath, scriptsFailed, status, strategy, mode,
                             openFlag, regenerateGuid)) {
    // Variable-length values need a temporary block; the main file serves.
    UseMainAsTemp();
  }
  ShareTempBlockWithTables();
  CheckAllStreamFields();
  return true;
}

void CDatabase::InitDatabase(bool& scriptsFailed) {
  try {
    careCompileError_ = true;
    // The temporary file step comes later: only the main file's atom.
    AtomScope atoms(fileManager_.get());
    block_ = std::make_unique<CBlock>(fileManager_.get(), root_->rootPage);
    if (!IsReadOnly()) CreateCommandLog();
    options_ = root_->options;
    MakeRelationship();
    ResetRecordEventState();
    observerPause_ = 0;
    cmdLogPause_ = 0;
    undoCount_ = 0;
    redoCount_ = 0;
    editDepth_ = 0;
    if (root_->viewStateSetHead.page == -1 && !IsReadOnly()) {
      FileAddress head = block_->Alloc(12);
      char* data = head.page >= 0 ? block_->GetData(head) : nullptr;
      if (data != nullptr) {
        utilon::Store<int32_t>(data, 68);  // record size
        utilon::Store(data + 4, kNullFileAddress);  // first record
        block_->ReleaseData(head, true);
        root_->viewStateSetHead = head;
        fileManager_->SetCacheChanged(0);
      }
    }
    tableNameIndex_ = std::make_unique<CDBNameIndex>();
    LoadSchemaObjects();
    // Its answer is not read: units after a failing one stay uncompiled and
    // the full compile reports the scripts that need them.
    BuildCompilerIncludes();

    scriptsFailed = false;
    if (supportRelShip_ && !CompileAllScripts(nullptr)) {
      scriptsFailed = true;
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库编译脚本有错！\n", 1);
      if (repairer_ != nullptr) scriptsFailed = false;
    }
    if (IsReadOnly()) {
      // Only in memory: a read-only file is never written.
      root_->fileLogId = -1;
    } else if (!logEnabled_ && commandLog_ != nullptr) {
      logEnabled_ = true;
      CloseCommandLogHistory(true);
    }
    if (scriptsFailed && root_->needCompile == 0) {
      root_->needCompile = 1;
      fileManager_->SetCacheChanged(0);
    }
    // What could not be written waits in memory for the next commit.
    if (!atoms.End()) {
      lastFileError_ = atoms.LastError();
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库初始化时写文件失败！\n", 0);
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  if (repairer_ != nullptr) repairer_->RepairCheckAllRecords(this, true);
  if (!IsReadOnly()) fileManager_->Flush();
}

void CDatabase::InitWriteThroughFlag() {
  std::u16string names = CCfgParamManager::GetCfgText(CFG_WRITETHROUGH_DBNAMES);
  if (names.size() > 259) names.resize(259);
  std::u16string_view name(dbName_);
  // Set either way, so that a name opened earlier by this object does not linger.
  bool match = false;
  size_t start = 0;
  while (!names.empty() && !name.empty() && start <= names.size() && !match) {
    size_t end = names.find(u'&', start);
    if (end == std::u16string::npos) end = names.size();
    match = std::u16string_view(names).substr(start, end - start) == name;
    start = end + 1;
  }
  fileManager_->SetWriteThrough(match);
}

}  // namespace qor
