#include "platform/undora/groupcommand.h"

#include <climits>
#include <vector>

#include "platform/undora/cmdrecord.h"

using undora_detail::CommandEntry;
using undora_detail::kEntryHeadSize;

namespace {

// Nesting of group records being read on this thread; a record nested deeper
// is refused so that a damaged record cannot exhaust the stack.
thread_local int g_readDepth = 0;
constexpr int kMaxReadDepth = 32;

struct DepthGuard {
  DepthGuard() { ++g_readDepth; }
  ~DepthGuard() { --g_readDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

CGroupCommand::CGroupCommand(CCommandFactory* factory) : factory_(factory) {}

CGroupCommand::~CGroupCommand() { CGroupCommand::Clear(); }

void CGroupCommand::Clear() {
  while (last_ != nullptr) {
    CDbCommand* c = last_;
    Unlink(c);
    FreeChild(c);
  }
  rollbackIndex_ = 0;
}

int CGroupCommand::Type() const { return DBCOMMAND_TYPE_GROUP; }

CDbCommand* CGroupCommand::NewCommand() const { return new CGroupCommand(factory_); }

int CGroupCommand::DataSize() const {
  int64_t total = 0;
  for (CDbCommand* c = first_; c != nullptr; c = c->m_next) {
    int size = c->DataSize();
    if (size < 0) return -1;
    total += static_cast<int64_t>(kEntryHeadSize) + size;
    if (total > INT_MAX) return -1;
  }
  return static_cast<int>(total);
}

void CGroupCommand::WriteData(void* record) const {
  auto* p = static_cast<unsigned char*>(record);
  for (CDbCommand* c = first_; c != nullptr; c = c->m_next) {
    int size = c->DataSize();
    undora_detail::PutU32(p, static_cast<uint32_t>(c->Type()));
    undora_detail::PutU32(p + 4, static_cast<uint32_t>(size));
    p += kEntryHeadSize;
    if (size > 0) c->WriteData(p);
    p += size;
  }
}

bool CGroupCommand::ReadData(void* record, int size) {
  Clear();
  if (size < 0 || (size > 0 && record == nullptr)) return false;
  if (g_readDepth >= kMaxReadDepth) return false;
  DepthGuard depth;
  auto* base = static_cast<unsigned char*>(record);
  std::vector<CommandEntry> entries;
  if (!undora_detail::SplitEntries(base, static_cast<size_t>(size), &entries)) return false;
  for (const CommandEntry& e : entries) {
    CDbCommand* c = CreateByType(factory_, e.type);
    if (c == nullptr || !c->ReadData(base + e.offset, e.size)) {
      if (factory_) factory_->FreeCommand(c); else delete c;
      Clear();
      return false;
    }
    InnerAdd(c);
  }
  return true;
}

void CGroupCommand::Undo() {
  for (CDbCommand* c = last_; c != nullptr; c = c->m_prev) c->Undo();
}

void CGroupCommand::Redo() {
  for (CDbCommand* c = first_; c != nullptr; c = c->m_next) c->Redo();
}

bool CGroupCommand::Add(CDbCommand* command) { return InnerAdd(command); }

bool CGroupCommand::InnerAdd(CDbCommand* command) {
  if (command == nullptr) return false;
  if (command->m_owner != nullptr) return false;
  command->m_owner = this;
  command->m_prev = last_;
  command->m_next = nullptr;
  if (last_ != nullptr) last_->m_next = command; else first_ = command;
  last_ = command;
  ++count_;
  return true;
}

bool CGroupCommand::Remove(CDbCommand* command, bool free) {
  if (command == nullptr || command->m_owner != this) return false;
  // A child before the rollback point moves the point down with it.
  Detach(command);
  if (free) FreeChild(command);
  return true;
}

int CGroupCommand::SetRollbackFlag() {
  rollbackIndex_ = count_;
  return rollbackIndex_;
}

bool CGroupCommand::SetCompressLevel(CCmdLogCompressLevel level) {
  if (level < CMDLOG_COMPRESS_NONE || level > CMDLOG_COMPRESS_MAX) return false;
  compressLevel_ = level;
  return true;
}

void CGroupCommand::RollbackTo(int index) {
  if (index < 0 || index > count_) return;
  while (count_ > index) {
    CDbCommand* c = last_;
    Unlink(c);
    // Freed also when its undo throws.
    struct FreeOnExit {
      CGroupCommand* group;
      CDbCommand* command;
      ~FreeOnExit() { group->FreeChild(command); }
    } free{this, c};
    c->Undo();
  }
  if (rollbackIndex_ > index) rollbackIndex_ = index;
}

CDbCommand* CGroupCommand::CreateByType(CCommandFactory* factory, int type) {
  CDbCommand* c = factory ? factory->CreateCommand(type) : nullptr;
  if (c == nullptr && type == DBCOMMAND_TYPE_GROUP) c = new CGroupCommand(factory);
  return c;
}

void CGroupCommand::Detach(CDbCommand* command) {
  int seen = 0;
  for (CDbCommand* c = first_; c != nullptr && seen < rollbackIndex_; c = c->m_next, ++seen) {
    if (c == command) {
      --rollbackIndex_;
      break;
    }
  }
  Unlink(command);
}

void CGroupCommand::Unlink(CDbCommand* command) {
  if (command->m_prev != nullptr) command->m_prev->m_next = command->m_next;
  else first_ = command->m_next;
  if (command->m_next != nullptr) command->m_next->m_prev = command->m_prev;
  else last_ = command->m_prev;
  command->m_prev = nullptr;
  command->m_next = nullptr;
  command->m_owner = nullptr;
  --count_;
}

void CGroupCommand::FreeChild(CDbCommand* command) {
  if (factory_ != nullptr) factory_->FreeCommand(command);
  else delete command;
}
