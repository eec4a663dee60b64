// Undo and redo of whole edits, the command-log switch, and the command log
// the database keeps beside its file.
#include <memory>

#include "core/limitedgroupcommand.h"
#include "platform/pagestor/atomscope.h"
#include "platform/undora/filecommandlog.h"
#include "platform/undora/filemanagercommandlog.h"
#include "platform/utilon/errorreportlog.h"
#include "table/recordcommands.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr const char16_t* kCannotReplayBack =
    u"数据库撤销或重做的提交失败且无法回退，关闭并重新打开前拒绝一切编辑！\n";

}  // namespace

void CDatabase::CreateCommandLog() {
  std::unique_ptr<WChar[]> path(InitLogFileManager());
  commandLog_ = std::make_unique<CFileCommandLog>(path.get());
  // The filter command types register their prototypes here once they come.
  CCommandFactory* factory = commandLog_->GetCommandFactory();
  RegisterRecordCommandPrototypes(this, factory);
  commandLog_->SetGroupCommand(new CGroupCommandWithLimitedMemory(factory));
}

void CDatabase::DeleteCommandLog() { commandLog_.reset(); }

void CDatabase::CloseCommandLogHistory(bool active) {
  commandLog_->Close();
  commandLog_->SetActived(active);
}

CCommandFactory* CDatabase::CommandFactory() const {
  return commandLog_ != nullptr ? commandLog_->GetCommandFactory() : nullptr;
}

// A command that throws while it is replayed must not leave the edit open:
// the edit is closed (its group is empty, replays record nothing) and the
// exception goes on to the caller.
bool CDatabase::ReplayInsideEdit(bool undo) {
  if (commandLog_ == nullptr) return false;
  try {
    return undo ? commandLog_->Undo() : commandLog_->Redo();
  } catch (...) {
    EndEdit(u"", u"");
    throw;
  }
}

// A replay whose commit failed is replayed back the other way, so that the
// history and the memory agree with the file again.
void CDatabase::ReplayEdit(bool undo) {
  if (!IsOpen()) return;
  BeginEdit();
  const bool replayed = ReplayInsideEdit(undo);
  CheckAllStreamFields();
  if (EndEdit(u"", u"")) return;
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(
      dbName_, undo ? u"数据库进行Undo失败！\n" : u"数据库进行Redo失败！\n", 1);
  if (!replayed || !commitFailed_ || IsRefusing()) return;
  BeginEdit();
  const bool back = ReplayInsideEdit(!undo);
  // A step that cannot be replayed back (the log is unreadable) leaves the
  // history and the memory ahead of the file until a commit takes them.
  if (!EndEdit(u"", u"") && !back) Refuse(kCannotReplayBack);
}

void CDatabase::Undo() { ReplayEdit(true); }

void CDatabase::Redo() { ReplayEdit(false); }

// The switch writes nothing of its own; its atom only carries what waits.
void CDatabase::SetLogEnabled(bool enable) {
  if (enable == logEnabled_ || commandLog_ == nullptr) return;
  AtomScope atoms(fileManager_.get(), tempFileManager_);
  logEnabled_ = enable;
  CloseCommandLogHistory(enable);
  if (!atoms.End()) lastFileError_ = atoms.LastError();
}

void CDatabase::ClearCommandLog() {
  if (commandLog_ == nullptr || !commandLog_->Actived()) return;
  AtomScope atoms(fileManager_.get(), tempFileManager_);
  SetLogEnabled(false);
  SetLogEnabled(true);
  if (!atoms.End()) lastFileError_ = atoms.LastError();
}

void CDatabase::ClearCommandLog(CFileManager* manager, DatabaseStru* root) {
  if (manager == nullptr || root == nullptr || root->fileLogId == -1) return;
  CFileManagerCommandLog::Clear(manager, root->fileLogId);
  root->fileLogId = -1;
  manager->SetCacheChanged(0);
}

}  // namespace qor
