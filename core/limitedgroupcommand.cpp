#include "core/limitedgroupcommand.h"

#include "platform/utilon/cfgparam.h"

namespace qor {

CGroupCommandWithLimitedMemory::CGroupCommandWithLimitedMemory(CCommandFactory* factory)
    : CGroupCommand(factory),
      none_(std::make_unique<CCommandCompressOperator>(this)),
      simple_(std::make_unique<CSimpleCompressOperator>(this)),
      quick_(std::make_unique<CQuickCompressOperator>(this)),
      max_(std::make_unique<CMaxCompressOperator>(this)),
      current_(simple_.get()) {
  // A value the base refuses keeps its default level; a value too wide for
  // a level must not wrap into one.
  uint64_t level = CCfgParamManager::GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL);
  if (level <= static_cast<uint64_t>(CMDLOG_COMPRESS_MAX)) {
    SetCompressLevel(static_cast<CCmdLogCompressLevel>(level));
  }
}

CGroupCommandWithLimitedMemory::~CGroupCommandWithLimitedMemory() = default;

void CGroupCommandWithLimitedMemory::Clear() {
  memorySum_ = 0;
  spillFailed_ = false;
  current_->ClearCandidates();
  CGroupCommand::Clear();
}

bool CGroupCommandWithLimitedMemory::Add(CDbCommand* command) {
  if (command == nullptr || command->IsInGroup()) return false;
  CommandList candidates;
  if (current_->FindMergeCandidates(candidates, command) &&
      ApplyCommandMerge(this, candidates, command)) {
    return true;
  }
  return AddUnmerged(command);
}

bool CGroupCommandWithLimitedMemory::AddUnmerged(CDbCommand* command) {
  if (!InnerAdd(command)) return false;
  current_->OnCommandAdded(command);
  // A size too large to tell counts as the whole limit.
  int size = command->MemorySize();
  memorySum_ += size >= 0 ? size : kMemoryLimit;
  if (memorySum_ >= kMemoryLimit) Spill();
  return true;
}

bool CGroupCommandWithLimitedMemory::Remove(CDbCommand* command, bool free) {
  if (command == nullptr || !command->IsInGroup()) return false;
  current_->OnCommandRemoved(command);
  return CGroupCommand::Remove(command, free);
}

int CGroupCommandWithLimitedMemory::SetRollbackFlag() {
  current_->ClearCandidates();
  return CGroupCommand::SetRollbackFlag();
}

void CGroupCommandWithLimitedMemory::RollbackTo(int index) {
  current_->ClearCandidates();
  CGroupCommand::RollbackTo(index);
}

bool CGroupCommandWithLimitedMemory::SetCompressLevel(CCmdLogCompressLevel level) {
  if (!CGroupCommand::SetCompressLevel(level)) return false;
  // The operator left behind hears of no more children: nothing may stay in
  // its index.
  current_->ClearCandidates();
  switch (level) {
    case CMDLOG_COMPRESS_NONE: current_ = none_.get(); break;
    case CMDLOG_COMPRESS_QUICK: current_ = quick_.get(); break;
    case CMDLOG_COMPRESS_MAX: current_ = max_.get(); break;
    default: current_ = simple_.get(); break;
  }
  current_->ClearCandidates();
  return true;
}

void CGroupCommandWithLimitedMemory::Spill() {
  if (!SaveChildren(this)) {
    spillFailed_ = true;
  } else {
    // The saved children leave memory too, so that an edit of any size
    // holds no more than a limit's worth of commands. Merges cannot reach
    // paged children.
    current_->ClearCandidates();
    if (!PageOut(InMemoryCount())) spillFailed_ = true;
  }
  // After a failure too: the next attempt waits for another limit's worth
  // of commands instead of retrying the whole group on every Add.
  memorySum_ = 0;
}

bool CGroupCommandWithLimitedMemory::SaveChildren(CGroupCommand* group) {
  for (CDbCommand* c = group->GetFirstCommand(); c != nullptr; c = c->m_next) {
    if (c->Type() == DBCOMMAND_TYPE_GROUP) {
      if (auto* inner = dynamic_cast<CGroupCommand*>(c)) {
        if (!SaveChildren(inner)) return false;
        continue;
      }
    }
    if (c->SaveAssistData() < 0) return false;
  }
  return true;
}

}  // namespace qor
