// Replaying commands a block at a time: before a block of commands replays,
// the assist data of all of them is read ahead in few large reads (see
// CCommandLog::ReadAssistAhead), so that a command reading its own data one
// value at a time costs no file read. Internal to the layer.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/undora/cmdrecord.h"
#include "platform/undora/commandfactory.h"
#include "platform/undora/commandlog.h"

namespace undora_detail {

// A block ends after this many commands or once its assist data reaches
// this many bytes (a block holds at least one command).
inline constexpr size_t kReplayBlockCommands = 4096;
inline constexpr int64_t kReplayBlockBytes = 4 << 20;

// Frees a replayed command through the factory, also when its replay throws.
class CommandHolder {
 public:
  CommandHolder(CCommandFactory* factory, CDbCommand* command) : factory_(factory), command_(command) {}
  ~CommandHolder();
  CommandHolder(const CommandHolder&) = delete;
  CommandHolder& operator=(const CommandHolder&) = delete;
  CDbCommand* get() const { return command_; }

 private:
  CCommandFactory* factory_;
  CDbCommand* command_;
};

// Drops what was read ahead when a replay ends, also by an exception.
class ReadAheadScope {
 public:
  explicit ReadAheadScope(CCommandLog* log) : log_(log) {}
  ~ReadAheadScope() {
    if (log_ != nullptr) log_->DropAssistAhead();
  }
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;

 private:
  CCommandLog* log_;
};

// Adds where a command's data lies while it lives only in the assist file
// (for a group, its children's); answers the bytes added.
int64_t AddAssistSpans(const CDbCommand* command, std::vector<CCommandLog::AssistSpan>* spans);

// Reads ahead the assist data of the block of live commands that starts at
// `from` and walks towards older (backwards) or newer ones, at most `limit`
// commands; answers how many commands the block holds (0 only for null).
int ReadAheadLive(CCommandLog* log, CDbCommand* from, bool backwards, int limit,
                  std::vector<CCommandLog::AssistSpan>* spans);

// Undoes the live commands from `from` to the oldest, or redoes them from
// `from` to the newest, with each block's assist data read ahead.
void ReplayLive(CCommandLog* log, CDbCommand* from, bool undo);

// Replays the entries [begin, end) of a group record at `base`, newest first
// for undo, each made from its record, replayed and freed (one alive at a
// time), with each block's assist data read ahead through `log` (null: none).
// An entry that cannot be made is skipped, or with `strict` ends the replay
// with false.
bool ReplayEntries(CCommandLog* log, CCommandFactory* factory, unsigned char* base,
                   const std::vector<CommandEntry>& entries, size_t begin, size_t end, bool undo,
                   bool strict);

}  // namespace undora_detail
