// Edit transactions: nested BeginEdit/EndEdit with file atoms and command
// groups, rollback inside an edit, the needs-compilation mark and the pause
// and replay counters.
#include "core/limitedgroupcommand.h"
#include "core/relengine.h"
#include "platform/os/format.h"
#include "platform/pagestor/atomscope.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/lockadd.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr const char16_t* kEditCountMismatch =
    u"数据库的EndEdit数目多余了BeginEdit数目或者先写了EndEdit后写了BeginEdit！";
constexpr const char16_t* kStepNotStored = u"撤销步骤无法写入命令日志，编辑已撤销！\n";
constexpr const char16_t* kRefusedEdit = u"数据库写文件失败后拒绝编辑，请关闭后重新打开";
constexpr const char16_t* kCannotUndoCommit =
    u"数据库提交编辑失败且无法撤销，关闭并重新打开前拒绝一切编辑！\n";
constexpr const char16_t* kRecalculationFailed =
    u"撤销失败的编辑后重新计算失败，部分计算单元格可能未恢复！\n";

// The depth is only ever changed by interlocked adds.
void SetDepth(int32_t* depth, int32_t value) { LockAdd(depth, value - LockRead(depth)); }

// The log cannot store a step whose command data failed to reach the assist
// file; such an edit fails and is rolled back like one with errors, so that
// no change stays without its undo step.
bool GroupSpillFailed(CFileCommandLog* log) {
  auto* group = dynamic_cast<CGroupCommandWithLimitedMemory*>(log->GetGroupCommand());
  return group != nullptr && group->SpillFailed();
}

}  // namespace

int CDatabase::EditDepth() const { return LockRead(&editDepth_); }

void CDatabase::BeginEdit() {
  if (LockRead(&editDepth_) < 0) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, kEditCountMismatch, 0);
    BreakIfConfigured();
  }
  if (LockRead(&editDepth_) == 0) {
    const bool atomsOpen = BeginAtom();
    if (logEnabled_ && commandLog_ != nullptr) commandLog_->BeginLogCommand();
    editErrors_.Clear();
    commitFailed_ = false;
    // The recorded error makes the outermost EndEdit fail and undo the edit.
    if (IsOpen() && (!atomsOpen || IsRefusing())) ReportFileError(kRefusedEdit);
  }
  LockAdd(&editDepth_, 1);
}

void CDatabase::ReportFileError(const char16_t* what) {
  std::u16string text = os::FormatWide(u"%s(文件错误码%d)\n", what, lastFileError_);
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, text.c_str(), 0);
  editErrors_.Add(DBEDITERROR_GENERAL, DuplicateWideString(text.c_str()));
}

void CDatabase::Refuse(const char16_t* why) {
  refusing_ = true;
  // Nothing that waits in memory may reach the files any more.
  fileManager_->Refuse();
  if (HasSeparateTemp()) tempFileManager_->Refuse();
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, why, 0);
  BreakIfConfigured();
}

// The stored step of the edit is undone in an atom of its own and dropped,
// so that no step stays for an edit that failed. When that commit fails too,
// the undone state waits in memory and goes out with the next commit.
void CDatabase::UndoFailedCommit(bool stepStored) {
  if (IsRefusing()) return ReportFileError(kRefusedEdit);
  ReportFileError(u"数据库提交编辑失败，编辑已撤销");
  if (!stepStored) {
    // With the log on the group was undone already or recorded nothing;
    // without it the memory cannot go back to the file's state.
    if (!logEnabled_ || commandLog_ == nullptr) Refuse(kCannotUndoCommit);
    return;
  }
  bool undone = false;
  BeginAtom();
  try {
    SetDepth(&editDepth_, 1);
    undone = commandLog_->Undo();
    SetDepth(&editDepth_, 0);
    if (undone) {
      commandLog_->DropRedoSteps();
      RecalculateAfterFailedEdit();
    }
  } catch (...) {
    SetDepth(&editDepth_, 0);
    EndAtom();
    Refuse(kCannotUndoCommit);
    throw;
  }
  EndAtom();
  if (!undone) Refuse(kCannotUndoCommit);
}

void CDatabase::RecalculateAfterRollback() {
  if (!NeedCompileAll() && relationship_ != nullptr) RelCalculate(false);
}

// Calculated cells log nothing, so a rollback gives back only the inputs;
// the cells they feed, marked by the replay, are calculated from them again
// (through a cycle the data had before the edit too). A failure here (a
// calculator failing again) is logged and dropped: the engine's guard has
// ended that calculation, and the caller hears of the edit's own failure.
void CDatabase::RecalculateAfterFailedEdit() {
  if (NeedCompileAll() || engine_ == nullptr) return;
  try {
    engine_->CalculateAfterRollback();
  } catch (...) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, kRecalculationFailed, 0);
  }
}

// An exception left the outermost EndEdit: the edit must not stay half open.
// The group is rolled back unless that was already under way, what it fed is
// calculated again, the group is closed, and both atoms end, so that the
// database and the log are consistent again.
void CDatabase::AbortOutermostEdit(bool groupUndone) {
  SetDepth(&editDepth_, 1);
  if (logEnabled_ && commandLog_ != nullptr) {
    CGroupCommand* group = commandLog_->GetGroupCommand();
    try {
      if (!groupUndone) group->Undo();
    } catch (...) {
      // The original exception is the one the caller sees.
    }
    group->Clear();
  }
  SetDepth(&editDepth_, 0);
  if (logEnabled_ && commandLog_ != nullptr) {
    RecalculateAfterFailedEdit();
    commandLog_->EndLogCommand(u"", u"");
  }
  EndAtom();
}

bool CDatabase::EndEdit(const WChar* caption1, const WChar* caption2) {
  int32_t depth = LockAdd(&editDepth_, -1) - 1;
  if (depth < 0) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, kEditCountMismatch, 0);
    BreakIfConfigured();
    SetDepth(&editDepth_, 0);
    return false;
  }
  if (depth > 0) return true;

  bool result = true;
  bool groupUndone = false;
  try {
    if (!NeedCompileAll() && relationship_ != nullptr && !RelIsCalculating()) {
      RelCalculate(true);
    }
    bool spillFailed = logEnabled_ && commandLog_ != nullptr &&
                       (GroupSpillFailed(commandLog_.get()) || !commandLog_->FlushAssistData());
    if (editErrors_.Count() > 0 || spillFailed) {
      result = false;
      if (logEnabled_ && commandLog_ != nullptr) {
        CGroupCommand* group = commandLog_->GetGroupCommand();
        LockAdd(&editDepth_, 1);
        groupUndone = true;
        group->Undo();
        group->Clear();
        LockAdd(&editDepth_, -1);
        RecalculateAfterFailedEdit();
      }
    }
  } catch (...) {
    AbortOutermostEdit(groupUndone);
    throw;
  }
  if (LockRead(&editDepth_) == 0) {
    bool stepStored = false;
    const int undoSteps = commandLog_ != nullptr ? commandLog_->GetUndoCount() : 0;
    if (logEnabled_ && commandLog_ != nullptr && !commandLog_->TryStoreStep(caption1, caption2)) {
      // The undo step could not be stored: the edit is undone, so that no
      // change stays without its undo.
      result = false;
      CGroupCommand* group = commandLog_->GetGroupCommand();
      try {
        LockAdd(&editDepth_, 1);
        group->Undo();
        LockAdd(&editDepth_, -1);
        RecalculateAfterFailedEdit();
      } catch (...) {
        AbortOutermostEdit(true);
        throw;
      }
      group->Clear();
      commandLog_->EndLogCommand(u"", u"");
      editErrors_.Add(DBEDITERROR_GENERAL, DuplicateWideString(kStepNotStored));
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, kStepNotStored, 0);
    } else if (logEnabled_ && commandLog_ != nullptr) {
      stepStored = commandLog_->GetUndoCount() > undoSteps;
    }
    if (!EndAtom() && IsOpen()) {
      result = false;
      commitFailed_ = true;
      UndoFailedCommit(stepStored);
    }
  }
  return result;
}

void CDatabase::Rollback() {
  if (LockRead(&editDepth_) <= 0 || !logEnabled_ || commandLog_ == nullptr) return;
  CGroupCommand* group = commandLog_->GetGroupCommand();
  group->Undo();
  group->Clear();
  RecalculateAfterRollback();
}

int CDatabase::SetRollbackFlag() {
  if (LockRead(&editDepth_) <= 0 || !logEnabled_ || commandLog_ == nullptr) return 0;
  return commandLog_->GetGroupCommand()->SetRollbackFlag();
}

void CDatabase::RollbackTo(int index) {
  if (LockRead(&editDepth_) <= 0 || !logEnabled_ || commandLog_ == nullptr) return;
  commandLog_->RollbackTo(index);
  RecalculateAfterRollback();
}

void CDatabase::Calculate() {
  if (root_ == nullptr) return;
  if (!NeedCompileAll() && relationship_ != nullptr && !RelIsCalculating()) {
    RelCalculate(true);
  }
}

void CDatabase::SetNeedCompile() {
  if (root_ == nullptr) return;
  Calculate();
  root_->needCompile = 1;
  fileManager_->SetCacheChanged(0);
}

bool CDatabase::NeedCompileAll() const { return root_ != nullptr && root_->needCompile != 0; }

bool CDatabase::CompileAll(CCompilerErrorList* errors, bool all) {
  if (!supportRelShip_) {
    if (errors != nullptr) {
      errors->Add(-1, DuplicateWideString(u"当前数据库禁止了关联关系，因此不能进行全编译"));
    }
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(
        dbName_, u"该数据库禁止了关联关系，因此不能进行全编译!\n", 1);
    return false;
  }
  if (root_ == nullptr) return false;
  AtomScope atoms(fileManager_.get(), tempFileManager_);
  if (!atoms.Began()) return false;
  try {
    root_->needCompile = 0;
    if (!CompileAllScripts(errors)) {
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(
          dbName_, u"该数据库进行全编译时，脚本编译出错，不再进行计算！\n", 0);
      BreakIfConfigured();
      root_->needCompile = 1;
    }
    fileManager_->SetCacheChanged(0);
    if (root_->needCompile == 0) {
      if (all) CalculateAll();
      else CalculateSeparate();
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  if (!atoms.End()) {
    // Not compiled as far as the file knows; the next compilation tries again.
    lastFileError_ = atoms.LastError();
    root_->needCompile = 1;
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"全编译的结果未能写入文件！\n", 0);
    return false;
  }
  return root_->needCompile == 0;
}

void CDatabase::BeginPauseObserver() { LockAdd(&observerPause_, 1); }
void CDatabase::EndPauseObserver() { LockAdd(&observerPause_, -1); }
bool CDatabase::IsPausedObserver() const { return LockRead(&observerPause_) > 0; }
void CDatabase::BeginPauseCmdLog() { LockAdd(&cmdLogPause_, 1); }
void CDatabase::EndPauseCmdLog() { LockAdd(&cmdLogPause_, -1); }
bool CDatabase::IsPausedCmdLog() const { return LockRead(&cmdLogPause_) > 0; }
bool CDatabase::IsUndoing() const { return LockRead(&undoCount_) > 0; }
bool CDatabase::IsRedoing() const { return LockRead(&redoCount_) > 0; }
void CDatabase::AddUndoCount(int delta) { LockAdd(&undoCount_, delta); }
void CDatabase::AddRedoCount(int delta) { LockAdd(&redoCount_, delta); }

}  // namespace qor
