#include "core/limitedgroupcommand.h"

#include "platform/utilon/cfgparam.h"

namespace qor {

CGroupCommandWithLimitedMemory::CGroupCommandWithLimitedMemory(CCommandFactory* factory)
    : CGroupCommand(factory) {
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
  CGroupCommand::Clear();
}

bool CGroupCommandWithLimitedMemory::Add(CDbCommand* command) {
  if (!InnerAdd(command)) return false;
  // A size too large to tell counts as the whole limit.
  int size = command->MemorySize();
  memorySum_ += size >= 0 ? size : kMemoryLimit;
  if (memorySum_ >= kMemoryLimit) Spill();
  return true;
}

void CGroupCommandWithLimitedMemory::Spill() {
  if (!SaveChildren(this)) spillFailed_ = true;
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
