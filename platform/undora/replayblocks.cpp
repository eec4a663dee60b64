/*
 * Replays live commands or the entries of a group record in two passes per block: the first
 * collects where the commands' assist data lies and has it read ahead, the second undoes or redoes
 * them. ReplayLive walks linked objects, while ReplayEntries builds commands from their records;
 * both measure a block with Block and drop the read-ahead bytes through ReadAheadScope. The two
 * passes must visit the same commands in the same order, or the bytes read ahead would not be
 * those the replay asks for.
 */
#include "platform/undora/replayblocks.h"

#include <climits>
#include <memory>
#include <utility>

#include "platform/undora/groupcommand.h"

namespace undora_detail {

using AssistSpan = CCommandLog::AssistSpan;

CommandHolder::~CommandHolder() {
  if (command_ == nullptr) return;
  if (factory_ != nullptr) factory_->FreeCommand(command_); else delete command_;
}

// Works from the fields in memory without reading the file. A group adds its in-memory children
// only; its paged runs are not included.
int64_t AddAssistSpans(const CDbCommand* command, std::vector<AssistSpan>* spans) {
  if (command->Type() == DBCOMMAND_TYPE_GROUP) {
    if (const auto* group = dynamic_cast<const CGroupCommand*>(command)) {
      int64_t bytes = 0;
      for (const CDbCommand* c = group->GetFirstCommand(); c != nullptr; c = c->m_next) {
        bytes += AddAssistSpans(c, spans);
      }
      return bytes;
    }
  }
  if (!command->m_saved || command->m_assistPos < 0 || command->m_assistSize <= 0) return 0;
  spans->push_back(AssistSpan{command->m_assistPos, command->m_assistSize});
  return command->m_assistSize;
}

namespace {

// The commands of one block and the spans of their assist data.
class Block {
 public:
  explicit Block(std::vector<AssistSpan>* spans) : spans_(spans) { spans_->clear(); }
  // Takes the next command (null: one without a record) into the block;
  // false, leaving it out, when the block is full.
  bool Take(const CDbCommand* command) {
    if (count_ == kReplayBlockCommands) return false;
    const size_t before = spans_->size();
    const int64_t add = command != nullptr ? AddAssistSpans(command, spans_) : 0;
    // The first command is taken whatever its size, or one above 4 MiB could not be replayed at
    // all. With 3 MiB collected, a command of 2 MiB is left out, its spans are removed again, and
    // it opens the next block.
    if (count_ > 0 && bytes_ + add > kReplayBlockBytes) {
      spans_->resize(before);
      return false;
    }
    bytes_ += add;
    ++count_;
    return true;
  }
  size_t Count() const { return count_; }
  void ReadAhead(CCommandLog* log) {
    if (log != nullptr && !spans_->empty()) log->ReadAssistAhead(spans_);
  }

 private:
  std::vector<AssistSpan>* spans_;
  size_t count_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

int ReadAheadLive(CCommandLog* log, CDbCommand* from, bool backwards, int limit,
                  std::vector<AssistSpan>* spans) {
  Block block(spans);
  int n = 0;
  // Take comes last in the condition, so a command beyond the limit adds no spans.
  for (CDbCommand* c = from; c != nullptr && n < limit && block.Take(c);
       c = backwards ? c->m_prev : c->m_next) {
    ++n;
  }
  block.ReadAhead(log);
  return n;
}

void ReplayLive(CCommandLog* log, CDbCommand* from, bool undo) {
  ReadAheadScope scope(log);
  std::vector<AssistSpan> spans;
  int ahead = 0;
  // The neighbour is read after the replay, so a command must stay linked while it undoes or
  // redoes itself.
  for (CDbCommand* c = from; c != nullptr; c = undo ? c->m_prev : c->m_next, --ahead) {
    if (ahead == 0) ahead = ReadAheadLive(log, c, undo, INT_MAX, &spans);
    if (undo) c->Undo(); else c->Redo();
  }
}

bool ReplayEntries(CCommandLog* log, CCommandFactory* factory, unsigned char* base,
                   const std::vector<CommandEntry>& entries, size_t begin, size_t end, bool undo,
                   bool strict) {
  if (end <= begin) return true;
  ReadAheadScope scope(log);
  const size_t n = end - begin;
  // Maps replay order to record order: for an undo of 500 to 1000, k = 0 is entry 999 and k = 499
  // is entry 500.
  auto entry = [&](size_t k) -> const CommandEntry& { return entries[undo ? end - 1 - k : begin + k]; };
  std::vector<AssistSpan> spans;
  size_t done = 0;
  while (done < n) {
    // First the block's extent and its assist spans, one command alive at a
    // time; then the block replays.
    size_t blockEnd = n;
    if (log != nullptr) {
      Block block(&spans);
      {
        // One command per type reads the records in turn; they are gone
        // before the block replays.
        std::vector<std::pair<int, std::unique_ptr<CommandHolder>>> readers;
        auto reader = [&](int type) {
          for (auto& [t, holder] : readers) {
            if (t == type) return holder->get();
          }
          // A CommandHolder can be neither copied nor moved, so the vector keeps it by pointer. A
          // type that yields no command is remembered too and asked for once per block.
          readers.emplace_back(type, std::make_unique<CommandHolder>(
                                         factory, CGroupCommand::CreateByType(factory, type)));
          return readers.back().second->get();
        };
        for (bool more = true; more && done + block.Count() < n;) {
          const CommandEntry& e = entry(done + block.Count());
          CDbCommand* c = reader(e.type);
          const bool made = c != nullptr && c->ReadData(base + e.offset, e.size);
          // An entry that cannot be made still counts, which keeps block.Count() usable as an
          // index into the entries.
          more = block.Take(made ? c : nullptr);
        }
      }
      blockEnd = done + block.Count();
      block.ReadAhead(log);
    }
    for (; done < blockEnd; ++done) {
      const CommandEntry& e = entry(done);
      CommandHolder c(factory, CGroupCommand::CreateByType(factory, e.type));
      if (c.get() == nullptr || !c.get()->ReadData(base + e.offset, e.size)) {
        // Entries replayed before this one stay replayed.
        if (strict) return false;
        continue;
      }
      if (undo) c.get()->Undo(); else c.get()->Redo();
    }
  }
  return true;
}

}  // namespace undora_detail
