// The temporary calculation file, the format upgrade of older files, the
// command-log file name and the repair switch.
#include <cstring>
#include <memory>
#include <new>

#include "core/dbrepairer.h"
#include "platform/os/file.h"
#include "platform/os/text.h"
#include "platform/pagestor/atomscope.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr char kLastWideningVersion[kDBVersionTextSize] = "000.000.000.004";

// A null, empty or one-character path means that no separate temporary file is wanted. The second
// character is read only after the first is known not to be the terminator.
bool IsUsableTempPath(const WChar* tempPath) {
  return tempPath != nullptr && tempPath[0] != 0 && tempPath[1] != 0;
}

}  // namespace

void CDatabase::UseMainAsTemp() {
  // A separate file is closed before the two pointers are redirected. From then on they are
  // borrowed from the main file, which CloseTempFile must not close.
  if (HasSeparateTemp()) CloseTempFile();
  tempFileManager_ = fileManager_.get();
  tempBlock_ = block_.get();
}

void CDatabase::CloseTempFile() {
  tempBlock_ = nullptr;
  tempFileManager_ = nullptr;
  if (HasSeparateTemp()) {
    // The block goes before the file manager it was built on. Page 0 is then given back, since
    // OpenTempFile and MakeNewTempFile keep it held after success.
    separateTempBlock_.reset();
    separateTempFileManager_->ReleaseCache(0, 1, false);
    if (refusing_) {
      // What waits in memory is not to be written: the file keeps its commits.
      separateTempFileManager_->CloseFileHandle();
    } else if (!separateTempFileManager_->Close()) {
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"temp文件关闭时写文件失败！\n", 0);
    }
    separateTempFileManager_.reset();
  }
}

TempFileStatus CDatabase::CheckTempFile(const WChar* path, const WChar* tempPath,
                                        const WChar* tempProtectionPath, int* code) {
  // TEMPFILE_NONE covers both an unusable path and a missing file; only the missing file sets the
  // code.
  if (!IsUsableTempPath(tempPath)) return TEMPFILE_NONE;
  if (!os::CurrentFileSystem()->Exists(tempPath)) {
    if (code != nullptr) *code = kOpenErrTempMissing;
    return TEMPFILE_NONE;
  }
  int scratch = 0;
  int* out = code != nullptr ? code : &scratch;
  // The second check, which pairs the main file with the temporary one, runs only if the temporary
  // file passed the check against its own protection file.
  if (CFileManager::IsMatch1(tempPath, tempProtectionPath, out) &&
      CFileManager::IsMatch2(path, tempPath, out)) {
    return TEMPFILE_MATCHED;
  }
  return TEMPFILE_MISMATCH;
}

TempFileStrategyWhenError CDatabase::GetTempFileStrategy(bool /*unused*/, bool useMainFile) const {
  // Only these two strategies are chosen here; CreateAndCalcTempFile also accepts the other two
  // from its caller.
  return useMainFile ? TEMPSTRATEGY_USE_MAIN : TEMPSTRATEGY_NEW_AND_CALC;
}

bool CDatabase::OpenTempFile(const WChar* tempPath, const WChar* tempProtectionPath,
                             EnFileMode mode, bool openFlag, bool regenerateGuid) {
  auto fm = std::make_unique<CFileManager>(fileManager_->GetCacheManager());
  // The temporary file must not replace the database's GUID with its own.
  FileGuid guid = guid_;
  if (!fm->Open(tempPath, tempProtectionPath, false, &guid, static_cast<uint32_t>(timeStamp_),
                mode, openFlag, regenerateGuid)) {
    return false;
  }
  auto* page = reinterpret_cast<TempFileRootPage*>(fm->GetCache(0, 1));
  // A file that opens but lacks the marker on page 0 is turned away. The page is released only if
  // it was obtained, and the members are still untouched at this point.
  if (page == nullptr || page->marker != kTempFileMarker) {
    if (page != nullptr) fm->ReleaseCache(0, 1, false);
    fm->Close();
    return false;
  }
  // Moving fm passes on the same manager object, so the page stays mapped and its rootPage can be
  // read in the same call.
  AdoptTempFile(std::move(fm), page->rootPage);
  return true;
}

void CDatabase::AdoptTempFile(std::unique_ptr<CFileManager> fileManager, int blockRootPage) {
  // Held before the block is made, so that CloseTempFile also closes it
  // when making the block fails.
  separateTempFileManager_ = std::move(fileManager);
  tempFileManager_ = separateTempFileManager_.get();
  separateTempBlock_ = std::make_unique<CBlock>(tempFileManager_, blockRootPage);
  tempBlock_ = separateTempBlock_.get();
}

bool CDatabase::MakeNewTempFile(const WChar* tempPath, const WChar* tempProtectionPath) {
  auto fm = std::make_unique<CFileManager>(fileManager_->GetCacheManager());
  // The new file gets the database's own GUID and time stamp, the same two values that
  // OpenTempFile passes when it opens one.
  if (!fm->New(tempPath, tempProtectionPath, 256, &guid_, static_cast<uint32_t>(timeStamp_))) {
    return false;
  }
  AtomScope atom(fm.get());
  int page0 = fm->NewPage();
  // The root record must sit on page 0, where OpenTempFile looks for it. If the first page gets
  // another number, rootPage becomes -1, page stays null and the file is given up below.
  int rootPage = page0 == 0 ? CBlock::NewBlockRootPage(fm.get()) : -1;
  auto* page = rootPage >= 0 ? reinterpret_cast<TempFileRootPage*>(fm->GetCache(0, 1)) : nullptr;
  if (page != nullptr) {
    page->marker = kTempFileMarker;
    page->rootPage = rootPage;
    fm->SetCacheChanged(0);
  }
  // atom.End() comes first in the test so that the atom is ended even when there is no root page.
  if (!atom.End() || page == nullptr) {
    if (page != nullptr) fm->ReleaseCache(0, 1, false);
    fm->CloseFileHandle();
    return false;
  }
  AdoptTempFile(std::move(fm), rootPage);
  return true;
}

void CDatabase::RecalculateTempValues() {
  if (logEnabled_) SetLogEnabled(false);
  // Each table's calculated variable-length cells become rebuild vertices
  // here; a database without tables has none.
  if (relationship_ != nullptr) RelCalculate(true);
  // The temporary values may live in the main file after UseMainAsTemp; the flush goes to
  // whichever file holds them, before logging is switched on.
  if (tempFileManager_ != nullptr) tempFileManager_->Flush();
  SetLogEnabled(true);
}

bool CDatabase::CreateAndCalcTempFile(const WChar* tempPath, const WChar* tempProtectionPath,
                                      bool scriptsFailed, TempFileStatus status,
                                      TempFileStrategyWhenError strategy, EnFileMode mode,
                                      bool openFlag, bool regenerateGuid) {
  // Starting with no temporary file means that a failure further down leaves none open from
  // before.
  CloseTempFile();
  if (!IsUsableTempPath(tempPath)) {
    UseMainAsTemp();
    return true;
  }
  // A null message returns false without a log entry or a break.
  auto fail = [this](const char16_t* message) {
    if (message != nullptr) {
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, message, 0);
      BreakIfConfigured(true);
    }
    return false;
  };
  // A matched file is opened as it is, with no recalculation; strategy matters only for the other
  // statuses.
  if (status == TEMPFILE_MATCHED) {
    if (!OpenTempFile(tempPath, tempProtectionPath, mode, openFlag, regenerateGuid)) {
      return fail(u"temp文件正常打开失败！\n");
    }
    return true;
  }
  switch (strategy) {
    case TEMPSTRATEGY_USE_MAIN:
      UseMainAsTemp();
      return true;
    case TEMPSTRATEGY_NEW_AND_CALC:
    case TEMPSTRATEGY_MAIN_AND_CALC:
      // Recalculation needs relationships and compiled scripts. Both are tested before
      // MakeNewTempFile, so a refusal here creates no file. The empty-file strategy calculates
      // nothing and skips these tests.
      if (!supportRelShip_) {
        return fail(
            u"vrd文件与temp文件不匹配，重新生成时发现isSupportRelShip参数为false，生成失败！\n");
      }
      if (scriptsFailed) {
        return fail(u"vrd文件与temp文件不匹配，重新生成时发现脚本编译失败，生成失败！\n");
      }
      if (strategy == TEMPSTRATEGY_NEW_AND_CALC) {
        if (!MakeNewTempFile(tempPath, tempProtectionPath)) return fail(nullptr);
      } else {
        UseMainAsTemp();
      }
      RecalculateTempValues();
      return true;
    case TEMPSTRATEGY_NEW_EMPTY:
      return MakeNewTempFile(tempPath, tempProtectionPath) || fail(nullptr);
  }
  return false;
}

void CDatabase::syncWriteTime() {
  if (!HasSeparateTemp()) return;
  // The time is read once and written to both files, so their stamps are equal.
  timeStamp_ = CFileManager::GetTime();
  fileManager_->WriteTime(static_cast<uint32_t>(timeStamp_));
  tempFileManager_->WriteTime(static_cast<uint32_t>(timeStamp_));
}

bool CDatabase::UpgradeSchema(bool& needsReopen, const WChar* /*path*/,
                              const WChar* /*protectionPath*/, const WChar* /*tempPath*/,
                              const WChar* /*tempProtectionPath*/, TempFileStatus /*status*/) {
  // False is returned with the main file closed. needsReopen then tells the cases apart: true for
  // a format too old to widen in place, false when widening failed or the file is read-only.
  needsReopen = false;
  if (std::memcmp(versionText_, kDBCurrentVersion, kDBVersionTextSize) == 0) return true;
  bool widenInPlace = std::memcmp(versionText_, kLastWideningVersion, kDBVersionTextSize) > 0;
  if (!widenInPlace) {
    needsReopen = true;
    // Copied out because versionText_ is cleared before the file is closed.
    std::memcpy(upgradeVersion_, versionText_, kDBVersionTextSize);
  }
  // The fifth and sixth formats are widened in place, in one atom, so a
  // power cut leaves the old file; a read-only open writes nothing. The
  // conversion of the older formats is not available yet.
  bool widened = false;
  if (widenInPlace && !fileManager_->isReadOnly() && fileManager_->BeginAtom()) {
    widened = UpdateSchema();
    // A widening stopped halfway must not commit: the file stays as it was.
    if (!widened) fileManager_->Refuse();
    // EndAtom stands first so that it runs even after a failed UpdateSchema; the other order would
    // skip it and leave the atom open.
    widened = fileManager_->EndAtom() && widened;
  }
  if (widened) return true;
  // Page 0 is released and the pointers are cleared before the close, so neither is left pointing
  // into a closed file.
  fileManager_->ReleaseCache(0, 1, false);
  root_ = nullptr;
  versionText_ = nullptr;
  fileManager_->Close();
  return false;
}

WChar* CDatabase::InitLogFileManager() {
  try {
    std::u16string path = fileManager_->GetPath() + u".vornlog";
    // The caller receives an array made with new[] and must free it with delete[]. The extra
    // element holds the terminator: a path "a.vrd" gives "a.vrd.vornlog", 13 characters in 14
    // elements.
    WChar* text = new WChar[path.size() + 1];
    std::memcpy(text, path.c_str(), (path.size() + 1) * sizeof(WChar));
    return text;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

bool CDatabase::IsReadOnly() const { return fileManager_->isReadOnly(); }

void CDatabase::SetRepair(CDBRepairer* repairer) {
  // The database owns the repairer and deletes the previous one, except when the same pointer is
  // set again.
  if (repairer_ != nullptr && repairer_ != repairer) delete repairer_;
  repairer_ = repairer;
  // Exceptions are on exactly while there is no repairer. The setting is passed to the main file
  // and to a separate temporary one; when the main file serves as both, one call is enough.
  throwException_ = repairer == nullptr;
  fileManager_->InnerSetThrowException(throwException_);
  if (HasSeparateTemp()) tempFileManager_->InnerSetThrowException(throwException_);
}

}  // namespace qor
