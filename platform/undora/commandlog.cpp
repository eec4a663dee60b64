/*
 * Runs the life cycle of a step and leaves storage and replay to the subclass through CommitStep
 * and ReplayStep. depth_ counts nested BeginLogCommand calls, so commands gather in one group
 * until the outermost end commits it. replaying_ is raised around each replay and rollback; while
 * it is up, AddCommand frees what it is given and Undo, Redo, RollbackTo and Close do nothing.
 */
#include "platform/undora/commandlog.h"

namespace {

// Sets a flag for the life of a scope (also when a replay throws).
class FlagScope {
 public:
  explicit FlagScope(bool* flag) : flag_(flag) { *flag_ = true; }
  // Clears the flag rather than restoring it, so scopes on one flag must not nest; the replaying_
  // checks before each use see to that.
  ~FlagScope() { *flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool* flag_;
};

std::u16string_view CaptionView(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

CCommandLog::CCommandLog() = default;

CCommandLog::~CCommandLog() = default;

void CCommandLog::SetGroupCommand(CGroupCommand* group) {
  if (group == group_.get()) return;
  group_.reset(group);
  if (group_) group_->AttachLog(this);
}

CGroupCommand* CCommandLog::GetGroupCommand() {
  if (!group_) group_ = std::make_unique<CGroupCommand>(&factory_);
  return group_.get();
}

void CCommandLog::BeginLogCommand() {
  if (depth_++ > 0) return;
  OnStepOpened();
}

bool CCommandLog::EndLogCommand(const char16_t* undoCaption, const char16_t* redoCaption) {
  if (depth_ == 0) return false;
  if (depth_ > 1) {
    --depth_;
    return true;
  }
  CGroupCommand* group = GetGroupCommand();
  // The step stays open while it is stored (its data writes belong to it);
  // the commands leave memory whether or not it could be stored.
  struct CloseOnExit {
    CGroupCommand* group;
    int* depth;
    ~CloseOnExit() {
      *depth = 0;
      group->Clear();
    }
  } close{group, &depth_};
  if (group->GetCommandCount() == 0) return true;
  return CommitStep(group, CaptionView(undoCaption), CaptionView(redoCaption));
}

bool CCommandLog::TryStoreStep(const char16_t* undoCaption, const char16_t* redoCaption) {
  // Only depth 1 may commit here: at depth 2 EndLogCommand just counts down to 1 and answers true.
  if (depth_ != 1) return EndLogCommand(undoCaption, redoCaption);
  CGroupCommand* group = GetGroupCommand();
  if (group->GetCommandCount() > 0 &&
      !CommitStep(group, CaptionView(undoCaption), CaptionView(redoCaption))) {
    // depth_ is still 1 and the group is not cleared here, so RollbackTo(0) remains possible.
    return false;
  }
  depth_ = 0;
  group->Clear();
  return true;
}

bool CCommandLog::AddCommand(CDbCommand* command) {
  if (command == nullptr || command->IsInGroup()) return false;
  if (depth_ == 0 || replaying_) {
    factory_.FreeCommand(command);
    return false;
  }
  if (GetGroupCommand()->Add(command)) return true;
  factory_.FreeCommand(command);
  return false;
}

bool CCommandLog::Undo() {
  if (replaying_) return false;
  // Commands in the open group are newer than the stored steps, so they would have to be undone
  // first. An open but empty step does not block.
  if (GetGroupCommand()->GetCommandCount() > 0) return false;
  FlagScope scope(&replaying_);
  return ReplayStep(true);
}

bool CCommandLog::Redo() {
  if (replaying_) return false;
  if (GetGroupCommand()->GetCommandCount() > 0) return false;
  FlagScope scope(&replaying_);
  return ReplayStep(false);
}

bool CCommandLog::RollbackTo(int index) {
  if (depth_ == 0 || replaying_) return false;
  CGroupCommand* group = GetGroupCommand();
  if (index < 0 || index > group->GetCommandCount()) return false;
  // Commands recorded while the children are undone are then freed by AddCommand instead of
  // joining the group being unwound.
  FlagScope scope(&replaying_);
  group->RollbackTo(index);
  return true;
}

void CCommandLog::ReadAssistAhead(std::vector<AssistSpan>*) {}

void CCommandLog::DropAssistAhead() {}

void CCommandLog::Close() {
  if (replaying_) return;
  depth_ = 0;
  if (group_) group_->Clear();
}

void CCommandLog::SaveAllAssistData(CGroupCommand* group) {
  for (CDbCommand* c = group->GetFirstCommand(); c != nullptr; c = c->m_next) {
    if (c->Type() == DBCOMMAND_TYPE_GROUP) {
      if (auto* inner = dynamic_cast<CGroupCommand*>(c)) {
        SaveAllAssistData(inner);
        continue;
      }
    }
    // Also reached by a command that reports the group type but is no CGroupCommand.
    c->SaveAssistData();
  }
}
