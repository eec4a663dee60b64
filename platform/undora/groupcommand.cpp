/*
 * Keeps a group's children in two parts: older ones as runs of serialized records in the log's
 * assist data, newer ones as live objects on a linked list. PageOut moves children from the head
 * of the list to the end of the runs, so runs followed by list give the recording order. Undo
 * therefore takes the list before the runs, while Redo and the record writers start with the runs.
 * InnerAdd and Unlink keep the links, the owner pointer and count_ in step, and pagedCount_ must
 * equal the sum of the run counts. PageOut and the reading of runs need a log attached first.
 */
#include "platform/undora/groupcommand.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/undora/cmdrecord.h"
#include "platform/undora/commandlog.h"
#include "platform/undora/replayblocks.h"
#include "platform/utilon/bytes.h"

using undora_detail::CommandEntry;
using undora_detail::kEntryHeadSize;

namespace {

// Nesting of group records being read on this thread; a record nested deeper
// is refused so that a damaged record cannot exhaust the stack.
thread_local int g_readDepth = 0;
// The outermost ReadData sees depth 0, so 32 nested levels are read and the 33rd is refused.
constexpr int kMaxReadDepth = 32;

// Restores the depth on every way out of ReadData, an exception included; otherwise later reads on
// this thread would have fewer levels left.
struct DepthGuard {
  DepthGuard() { ++g_readDepth; }
  ~DepthGuard() { --g_readDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

CGroupCommand::CGroupCommand(CCommandFactory* factory) : factory_(factory) {}

CGroupCommand::~CGroupCommand() { CGroupCommand::Clear(); }

// Unlinks each child before freeing it, so the dying object holds no pointers into the list. The
// bytes of paged runs stay in the assist data; only their descriptions go.
void CGroupCommand::Clear() {
  while (last_ != nullptr) {
    CDbCommand* c = last_;
    Unlink(c);
    FreeChild(c);
  }
  paged_.clear();
  pagedCount_ = 0;
  rollbackIndex_ = 0;
}

int CGroupCommand::Type() const { return DBCOMMAND_TYPE_GROUP; }

CDbCommand* CGroupCommand::NewCommand() const { return new CGroupCommand(factory_); }

int CGroupCommand::DataSize() const {
  int64_t total = 0;
  for (const PagedRun& run : paged_) total += run.bytes;
  const int live = InMemoryDataSize();
  if (live < 0) return -1;
  total += live;
  return total > INT_MAX ? -1 : static_cast<int>(total);
}

int CGroupCommand::InMemoryDataSize() const {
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
  for (const PagedRun& run : paged_) {
    // An unreadable run still fills its run.bytes, so the record keeps the size DataSize announced
    // and the following runs land at their offsets.
    if (log_ == nullptr || !log_->ReadAssistData(p, run.bytes, run.position)) {
      std::memset(p, 0, static_cast<size_t>(run.bytes));  // reads back as refused entries
    }
    p += run.bytes;
  }
  WriteInMemoryData(p);
}

// The caller sizes the buffer by InMemoryDataSize, which must not have answered -1. Each child is
// asked for its size again here, so no child may change between the two calls.
void CGroupCommand::WriteInMemoryData(void* record) const {
  auto* p = static_cast<unsigned char*>(record);
  for (CDbCommand* c = first_; c != nullptr; c = c->m_next) {
    int size = c->DataSize();
    utilon::Store<uint32_t>(p, static_cast<uint32_t>(c->Type()));
    utilon::Store<uint32_t>(p + 4, static_cast<uint32_t>(size));
    p += kEntryHeadSize;
    if (size > 0) c->WriteData(p);
    p += size;
  }
}

// The old children go before the record is checked, so a refused record leaves the group empty,
// not as it was. Nested groups come back here through the child's own ReadData.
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
      // The failed child is not linked yet, so Clear would not reach it and it is freed here.
      if (factory_) factory_->FreeCommand(c); else delete c;
      Clear();
      return false;
    }
    InnerAdd(c);
  }
  return true;
}

void CGroupCommand::Undo() {
  undora_detail::ReplayLive(log_, last_, true);
  UndoPaged(pagedCount_, false);
}

void CGroupCommand::Redo() {
  RedoPaged();
  undora_detail::ReplayLive(log_, first_, false);
}

// ---- paged children -----------------------------------------------------------------

namespace {

// Bytes of a run written at a time.
constexpr size_t kPageOutPiece = 256 << 10;

}  // namespace

// Passes over the same oldest children three times: save their data and add up the sizes, write
// the records, free the objects. List and runs change only after the last piece is written, so a
// failure before that leaves both as they were.
bool CGroupCommand::PageOut(int count) {
  if (count > count_) count = count_;
  if (count <= 0) return true;
  if (log_ == nullptr) return false;
  int64_t bytes = 0;
  int n = 0;
  for (CDbCommand* c = first_; c != nullptr && n < count; c = c->m_next, ++n) {
    // The record names where the data lies, so the data goes first.
    if (c->Type() != DBCOMMAND_TYPE_GROUP && c->SaveAssistData() < 0) return false;
    const int size = c->DataSize();
    if (size < 0) return false;
    bytes += static_cast<int64_t>(kEntryHeadSize) + size;
    if (bytes > INT_MAX) return false;
  }
  // Taken after the saves, which may append assist data themselves, and before the first piece, so
  // it is where the run begins.
  const int64_t position = log_->GetCurAssistFilePos();
  if (position < 0) return false;
  // The run goes out a piece at a time, so a spill holds no copy of it
  // whole. A failed write leaves the children in memory; the bytes written
  // before it belong to no run.
  std::vector<unsigned char> piece;
  piece.reserve(kPageOutPiece);
  uint32_t crc = 0;
  auto write = [&] {
    // Each piece continues the checksum of the one before, so the result covers the run as a whole
    // wherever the pieces were cut.
    crc = undora_detail::Crc32(piece.data(), piece.size(), crc);
    const bool written = log_->WriteAssistData(piece.data(), static_cast<int>(piece.size()));
    piece.clear();
    return written;
  };
  n = 0;
  for (CDbCommand* c = first_; c != nullptr && n < count; c = c->m_next, ++n) {
    const int size = c->DataSize();
    const size_t at = piece.size();
    piece.resize(at + kEntryHeadSize + static_cast<size_t>(size));
    utilon::Store<uint32_t>(piece.data() + at, static_cast<uint32_t>(c->Type()));
    utilon::Store<uint32_t>(piece.data() + at + 4, static_cast<uint32_t>(size));
    if (size > 0) c->WriteData(piece.data() + at + kEntryHeadSize);
    // Pieces end on a record border and so can exceed 256 KiB: with 28-byte entries the first
    // write holds 9363 of them, 262164 bytes.
    if (piece.size() >= kPageOutPiece && !write()) return false;
  }
  if (!piece.empty() && !write()) return false;
  for (int i = 0; i < count; ++i) {
    CDbCommand* c = first_;
    // Unlink, not Remove: the children still count, now as paged ones, so the rollback index must
    // not move.
    Unlink(c);
    FreeChild(c);
  }
  paged_.push_back(PagedRun{position, static_cast<int32_t>(bytes), count, crc});
  pagedCount_ += count;
  return true;
}

bool CGroupCommand::LoadRun(const PagedRun& run, std::vector<unsigned char>* bytes,
                            std::vector<CommandEntry>* entries) const {
  bytes->resize(static_cast<size_t>(run.bytes));
  if (log_ == nullptr || !log_->ReadAssistData(bytes->data(), run.bytes, run.position)) return false;
  // The callers index the entries by run.count, so a run that splits into another number of
  // entries is refused.
  return undora_detail::SplitEntries(bytes->data(), bytes->size(), entries) &&
         static_cast<int>(entries->size()) == run.count;
}

// With runs of 1000, 1000 and 1000 and a count of 1500, the newest run is undone whole, then
// entries 999 down to 500 of the middle one. With forget, 1000 and 500 children stay recorded.
void CGroupCommand::UndoPaged(int count, bool forget) {
  std::vector<unsigned char> bytes;
  std::vector<CommandEntry> entries;
  size_t r = paged_.size();
  while (count > 0 && r > 0) {
    PagedRun& run = paged_[--r];
    const int take = count < run.count ? count : run.count;
    const bool loaded = LoadRun(run, &bytes, &entries);
    if (loaded) {
      undora_detail::ReplayEntries(log_, factory_, bytes.data(), entries,
                                   static_cast<size_t>(run.count - take),
                                   static_cast<size_t>(run.count), true, false);
    } else if (forget) {
      // Nothing of the run was undone, so it stays recorded whole, and
      // older children must not be undone before it.
      return;
    }
    count -= take;
    if (!forget) continue;
    pagedCount_ -= take;
    if (take == run.count) {
      // When forgetting, r is the index of the last run here, because every newer run was popped
      // before it.
      paged_.pop_back();
    } else {
      // The older records of the run stay: they end where the first undone
      // one began.
      const size_t first = static_cast<size_t>(run.count - take);
      // An entry's offset points behind its head, so the head is taken off as well. With 28-byte
      // entries and first = 500, the offset is 14008 and 14000 bytes remain.
      run.bytes = static_cast<int32_t>(entries[first].offset - kEntryHeadSize);
      run.count -= take;
      run.crc = undora_detail::Crc32(bytes.data(), static_cast<size_t>(run.bytes));
    }
  }
}

void CGroupCommand::RedoPaged() {
  std::vector<unsigned char> bytes;
  std::vector<CommandEntry> entries;
  for (const PagedRun& run : paged_) {
    if (!LoadRun(run, &bytes, &entries)) continue;
    undora_detail::ReplayEntries(log_, factory_, bytes.data(), entries, 0, entries.size(), false,
                                 false);
  }
}

bool CGroupCommand::Add(CDbCommand* command) { return InnerAdd(command); }

bool CGroupCommand::InnerAdd(CDbCommand* command) {
  if (command == nullptr) return false;
  // The owner pointer is the membership test; linking a command twice would overwrite the links of
  // the list it is in.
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
  rollbackIndex_ = GetCommandCount();
  return rollbackIndex_;
}

bool CGroupCommand::SetCompressLevel(CCmdLogCompressLevel level) {
  if (level < CMDLOG_COMPRESS_NONE || level > CMDLOG_COMPRESS_MAX) return false;
  compressLevel_ = level;
  return true;
}

// With 30000 paged and 10000 in-memory children and an index of 5000, the loop undoes the 10000
// and UndoPaged the newest 25000 paged ones.
void CGroupCommand::RollbackTo(int index) {
  if (index < 0 || index > GetCommandCount()) return;
  undora_detail::ReadAheadScope scope(log_);
  std::vector<CCommandLog::AssistSpan> spans;
  int ahead = 0;
  while (count_ > 0 && GetCommandCount() > index) {
    // Counts the tail children whose data is already read ahead; at 0 the next block is fetched,
    // limited to what this rollback will undo.
    if (ahead == 0) {
      ahead = undora_detail::ReadAheadLive(log_, last_, true, GetCommandCount() - index, &spans);
    }
    --ahead;
    CDbCommand* c = last_;
    // Unlinked before its undo, so the list and the counts are already consistent if that undo
    // throws.
    Unlink(c);
    // Freed also when its undo throws.
    struct FreeOnExit {
      CGroupCommand* group;
      CDbCommand* command;
      ~FreeOnExit() { group->FreeChild(command); }
    } free{this, c};
    c->Undo();
  }
  if (pagedCount_ > index) UndoPaged(pagedCount_ - index, true);
  if (rollbackIndex_ > index) rollbackIndex_ = index;
}

CDbCommand* CGroupCommand::CreateByType(CCommandFactory* factory, int type) {
  CDbCommand* c = factory ? factory->CreateCommand(type) : nullptr;
  if (c == nullptr && type == DBCOMMAND_TYPE_GROUP) c = new CGroupCommand(factory);
  return c;
}

// The walk starts at pagedCount_, the position of the first in-memory child. With 3 paged children
// and a mark at 5, removing the child at position 3 or 4 lowers the mark to 4; one at 5 leaves it.
void CGroupCommand::Detach(CDbCommand* command) {
  int seen = pagedCount_;
  for (CDbCommand* c = first_; c != nullptr && seen < rollbackIndex_; c = c->m_next, ++seen) {
    if (c == command) {
      --rollbackIndex_;
      break;
    }
  }
  Unlink(command);
}

// Leaves rollbackIndex_ to the caller and checks nothing: the command must be a child of this
// group.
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
