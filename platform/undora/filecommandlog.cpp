/*
 * Stores each finished edit step as one checksummed record in a log file and its bulky data in a
 * second, assist file, and replays or loads those records on demand. An in-memory index of steps,
 * split by a cursor into undo and redo parts, is the sole directory, so it is reset whenever the
 * files are made afresh. Assist data gathers in a buffer that logically continues the file, and
 * reads join the two. Committing cuts off the redo steps, saves assist data and flushes it, then
 * appends the record; replaying checks the whole step first, then runs its commands and moves the
 * cursor.
 */
#include "platform/undora/filecommandlog.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/undora/cmdrecord.h"
#include "platform/undora/replayblocks.h"
#include "platform/utilon/bytes.h"

using undora_detail::CommandEntry;
using undora_detail::CommandHolder;
using undora_detail::Crc32;
using utilon::Load;
using utilon::Store;

namespace {

// Also the offset where log data starts: an empty history ends here, and Close cuts the log back
// to this size so that the head survives.
constexpr size_t kFileHeadSize = 16;
constexpr size_t kStepHeadSize = 32;
constexpr uint32_t kVersion = 1;
constexpr char kFileMagic[8] = {'V', 'O', 'R', 'N', 'C', 'L', 'O', 'G'};
constexpr uint32_t kStepMagic = 0x50545356u;  // "VSTP"
using undora_detail::kEntryHeadSize;
// A stored step names each run of paged children by an entry of this type,
// which no command has: int64 position in the assist file, int32 bytes,
// int32 commands, uint32 CRC-32 of the run, uint32 0.
constexpr int32_t kRunEntryType = -1;
constexpr size_t kRunEntrySize = 24;

// Writes two bytes per UTF-16 unit and no terminator, so the caller must have 2 * text.size()
// bytes ready at p; the lengths are kept in the step head.
void PutCaption(unsigned char* p, std::u16string_view text) {
  for (char16_t c : text) {
    Store<uint16_t>(p, static_cast<uint16_t>(c));
    p += 2;
  }
}

}  // namespace

// Touches no file. A null or empty path leaves both paths empty, and EnsureOpen then refuses every
// use.
CFileCommandLog::CFileCommandLog(const char16_t* path) {
  if (path != nullptr) path_ = path;
  if (!path_.empty()) assistPath_ = path_ + u".assist";
}

CFileCommandLog::~CFileCommandLog() { DropFiles(); }

// Leaves either both files open or neither. Existing content is discarded, because the index that
// would give it meaning lives only in memory.
bool CFileCommandLog::EnsureOpen() {
  if (log_ && assist_) return true;
  DropFiles();
  if (path_.empty()) return false;
  os::FileSystem* fs = os::CurrentFileSystem();
  os::OpenOptions options;
  if (fs->Open(path_, os::OpenMode::CreateAlways, options, &log_) != os::Status::Ok ||
      fs->Open(assistPath_, os::OpenMode::CreateAlways, options, &assist_) != os::Status::Ok) {
    DropFiles();
    return false;
  }
  unsigned char head[kFileHeadSize];
  std::memcpy(head, kFileMagic, sizeof kFileMagic);
  Store<uint32_t>(head + 8, kVersion);
  Store<uint32_t>(head + 12, static_cast<uint32_t>(kStepHeadSize));
  if (log_->Write(0, head, sizeof head) != os::Status::Ok) {
    DropFiles();
    return false;
  }
  // The old offsets pointed into files that have just been emptied, so the index has to start over
  // together with them.
  steps_.clear();
  cursor_ = 0;
  logEnd_ = kFileHeadSize;
  SetAssistEnd(0);
  return true;
}

void CFileCommandLog::DropFiles() {
  DropAssistAhead();
  if (log_) log_->Close();
  if (assist_) assist_->Close();
  log_.reset();
  assist_.reset();
}

// Does nothing during a replay, which is still reading steps and assist data from these files.
void CFileCommandLog::Close() {
  if (IsReplaying()) return;
  CCommandLog::Close();
  steps_.clear();
  cursor_ = 0;
  stepWroteLog_ = false;
  stepWroteAssist_ = false;
  stepWriteFailed_ = false;
  // Done before the early return below, so buffered bytes and a failed-write mark are cleared even
  // when no file is open.
  SetAssistEnd(0);
  if (!log_ || !assist_) return;
  if (log_->Truncate(kFileHeadSize) != os::Status::Ok ||
      assist_->Truncate(0) != os::Status::Ok) {
    // Made afresh on the next use.
    DropFiles();
    return;
  }
  logEnd_ = kFileHeadSize;
  SetAssistEnd(0);
}

int CFileCommandLog::GetUndoCount() const { return static_cast<int>(cursor_); }

int CFileCommandLog::GetRedoCount() const { return static_cast<int>(steps_.size() - cursor_); }

// Counts buffered bytes too, so a position taken just before WriteAssistData is where that data
// will lie, whether it is buffered or written directly.
int64_t CFileCommandLog::GetCurAssistFilePos() {
  if (!EnsureOpen()) return -1;
  return static_cast<int64_t>(assistEnd_);
}

// While a step is open, small writes gather in memory and reach the file a
// buffer at a time; the database flushes them before it decides the edit.
bool CFileCommandLog::WriteAssistData(const void* data, int size) {
  if (size < 0 || (size > 0 && data == nullptr)) return false;
  // After a failed flush nothing more is accepted, as new bytes would have to follow ones that
  // never reached the file. Within a step the refusal is remembered, and CommitStep then declines
  // the step.
  if (!EnsureOpen() || pendingFailed_) {
    if (IsLogging()) stepWriteFailed_ = true;
    return false;
  }
  if (size == 0) return true;
  // Outside a step nothing is buffered, since no commit would follow to flush it. Within one, 64
  // KiB or more skips the buffer: a 70,000 byte block is written at once, a 500 byte one waits.
  if (static_cast<size_t>(size) >= kAssistDirectWrite || !IsLogging()) {
    // Large data goes straight to the file, after what is buffered.
    ForgetAssistAhead(assistEnd_);
    // The buffer must go out first because its bytes lie before assistEnd_. If the direct write
    // then fails, assistEnd_ has not moved, so a partly written tail lies beyond the logical end
    // and is written over later.
    if (!FlushAssist() ||
        assist_->Write(assistEnd_, data, static_cast<size_t>(size)) != os::Status::Ok) {
      if (IsLogging()) stepWriteFailed_ = true;
      return false;
    }
    assistEnd_ += static_cast<uint64_t>(size);
    // With an empty buffer both ends must agree, or ReadAssistData would look in pending_ for
    // bytes that are in the file.
    pendingStart_ = assistEnd_;
    if (IsLogging()) stepWroteAssist_ = true;
    return true;
  }
  const char* bytes = static_cast<const char*>(data);
  pending_.insert(pending_.end(), bytes, bytes + size);
  assistEnd_ += static_cast<uint64_t>(size);
  // The buffer is flushed once it reaches 1 MiB: with 1,048,000 bytes waiting, a write of 1,000
  // makes 1,049,000, past 1,048,576, and everything goes out in one write.
  if (pending_.size() < kAssistWriteBuffer || FlushAssist()) {
    if (IsLogging()) stepWroteAssist_ = true;
    return true;
  }
  // The caller keeps its data, so this write's bytes are not needed; the
  // earlier buffered ones stay readable.
  pending_.resize(pending_.size() - static_cast<size_t>(size));
  assistEnd_ -= static_cast<uint64_t>(size);
  if (pending_.empty()) pendingFailed_ = false;
  if (IsLogging()) stepWriteFailed_ = true;
  return false;
}

// Differs from FlushAssist in marking the open step as failed, so that CommitStep cannot store it
// later.
bool CFileCommandLog::FlushAssistData() {
  if (FlushAssist()) return true;
  if (IsLogging()) stepWriteFailed_ = true;
  return false;
}

// Bytes that did not reach the file stay readable in memory, so a group
// whose spill failed can still be rolled back from its data.
bool CFileCommandLog::FlushAssist() {
  if (pending_.empty()) return true;
  ForgetAssistAhead(pendingStart_);
  // A failed write is not tried again: the mark holds until SetAssistEnd drops the buffered bytes
  // from pendingStart_ on.
  if (pendingFailed_ || !assist_ ||
      assist_->Write(pendingStart_, pending_.data(), pending_.size()) != os::Status::Ok) {
    pendingFailed_ = true;
    return false;
  }
  pending_.clear();
  pendingStart_ = assistEnd_;
  return true;
}

// Changes only the state in memory; cutting the file is up to the caller. The end must not lie
// past assistEnd_. With pendingStart_ 1000 and assistEnd_ 1300, an end of 1200 keeps 200 buffered
// bytes, while 800 empties the buffer, moves pendingStart_ to 800 and clears a failed-write mark.
void CFileCommandLog::SetAssistEnd(uint64_t end) {
  ForgetAssistAhead(end);
  if (end <= pendingStart_) {
    pending_.clear();
    pendingStart_ = end;
    pendingFailed_ = false;
  } else if (end < assistEnd_) {
    pending_.resize(static_cast<size_t>(end - pendingStart_));
  }
  assistEnd_ = end;
}

bool CFileCommandLog::ReadAssistData(void* data, int size, int64_t position) {
  if (size < 0 || position < 0 || (size > 0 && data == nullptr)) return false;
  if (size == 0) return true;
  if (!assist_) return false;
  uint64_t pos = static_cast<uint64_t>(position);
  // Compares against the remaining length instead of adding, and the first test keeps that
  // subtraction from wrapping below zero.
  if (pos > assistEnd_ || static_cast<uint64_t>(size) > assistEnd_ - pos) return false;
  char* out = static_cast<char*>(data);
  uint64_t end = pos + static_cast<uint64_t>(size);
  if (end <= aheadEnd_) {
    // Pieces are sorted and do not overlap, so only the last one starting at or before pos can
    // hold the range. It must hold all of it; a partial hit is read from the file as usual.
    auto it = std::upper_bound(aheadPieces_.begin(), aheadPieces_.end(), pos,
                               [](uint64_t p, const AheadPiece& piece) { return p < piece.position; });
    if (it != aheadPieces_.begin() && end <= (--it)->position + it->size) {
      std::memcpy(out, ahead_.data() + it->at + (pos - it->position), static_cast<size_t>(size));
      return true;
    }
  }
  // A range may straddle the file and the buffer. With pendingStart_ 1000, reading 200 bytes at
  // 900 takes 100 from the file and then 100 from the start of pending_.
  if (pos < pendingStart_) {
    uint64_t fileEnd = end < pendingStart_ ? end : pendingStart_;
    if (assist_->ReadExact(pos, out, static_cast<size_t>(fileEnd - pos)) != os::Status::Ok) {
      return false;
    }
    out += fileEnd - pos;
    pos = fileEnd;
  }
  if (pos < end) std::memcpy(out, pending_.data() + (pos - pendingStart_), static_cast<size_t>(end - pos));
  return true;
}

void CFileCommandLog::ReadAssistAhead(std::vector<AssistSpan>* spans) {
  aheadPieces_.clear();
  ahead_.clear();
  aheadEnd_ = 0;
  if (!assist_) return;
  // Sorts the caller's vector in place. Position order lets merging look at the last piece alone
  // and keeps aheadPieces_ fit for the binary search in ReadAssistData.
  std::sort(spans->begin(), spans->end(),
            [](const AssistSpan& a, const AssistSpan& b) { return a.position < b.position; });
  // Buffered bytes are in memory already: only the file's are read.
  std::vector<AheadPiece> pieces;
  uint64_t total = 0;
  for (const AssistSpan& span : *spans) {
    if (span.position < 0 || span.size <= 0) continue;
    const uint64_t from = static_cast<uint64_t>(span.position);
    const uint64_t to = std::min(from + static_cast<uint64_t>(span.size), pendingStart_);
    if (from >= to) continue;
    // Reading a small gap along is accepted to save a separate read: spans 0..100 and 4000..4200
    // become one piece 0..4200, as 4000 is within 100 + 4096. Overlapping and duplicate spans
    // merge the same way.
    if (!pieces.empty() && from <= pieces.back().position + pieces.back().size + kAheadGap) {
      AheadPiece& last = pieces.back();
      const uint64_t grown = std::max(to, last.position + last.size) - last.position;
      // Counts the piece at its new size in place of its old one. At the limit the loop stops, and
      // the remaining spans are left to ordinary reads; the pieces gathered so far are still
      // loaded.
      if (total - last.size + grown > kAheadLimit) break;
      total += grown - last.size;
      last.size = grown;
      continue;
    }
    if (total + (to - from) > kAheadLimit) break;
    // Pieces are packed end to end in ahead_, so the running total is the next piece's place. Only
    // the last piece ever grows, which keeps the earlier places valid.
    pieces.push_back(AheadPiece{from, to - from, static_cast<size_t>(total)});
    total += to - from;
  }
  ahead_.resize(static_cast<size_t>(total));
  for (const AheadPiece& piece : pieces) {
    // A piece that cannot be read is left out: its commands read on their own.
    if (assist_->ReadExact(piece.position, ahead_.data() + piece.at, static_cast<size_t>(piece.size)) !=
        os::Status::Ok) {
      continue;
    }
    aheadPieces_.push_back(piece);
    // Set only for pieces that were read, in rising order, so it ends as the end of the highest
    // usable piece.
    aheadEnd_ = piece.position + piece.size;
  }
}

// Asks for the memory back as well, unlike ForgetAssistAhead, which keeps the capacity for the
// next read-ahead.
void CFileCommandLog::DropAssistAhead() {
  aheadPieces_.clear();
  aheadPieces_.shrink_to_fit();
  ahead_.clear();
  ahead_.shrink_to_fit();
  aheadEnd_ = 0;
}

void CFileCommandLog::ForgetAssistAhead(uint64_t from) {
  // Pieces ending at or before the change are still true. If any reaches past it, all are dropped,
  // including those that lie before it.
  if (aheadEnd_ <= from) return;
  aheadPieces_.clear();
  ahead_.clear();
  aheadEnd_ = 0;
}

// The log keeps ownership, and the pointer dies when DropFiles runs. Writes made through it do not
// advance logEnd_, so later records may be placed over them.
os::File* CFileCommandLog::GetCmdLogFileHandle() { return EnsureOpen() ? log_.get() : nullptr; }

// Returns the log offset where the data begins, or -1. Size 0 writes nothing and returns the
// current end.
int64_t CFileCommandLog::WriteCmdLogFileData(const void* data, int size) {
  if (size < 0 || (size > 0 && data == nullptr)) return -1;
  if (!EnsureOpen()) {
    if (IsLogging()) stepWriteFailed_ = true;
    return -1;
  }
  uint64_t at = logEnd_;
  if (size > 0 && log_->Write(at, data, static_cast<size_t>(size)) != os::Status::Ok) {
    if (IsLogging()) stepWriteFailed_ = true;
    return -1;
  }
  // Advanced only after success, so the next write covers whatever a failed one left behind.
  logEnd_ += static_cast<uint64_t>(size);
  if (IsLogging()) stepWroteLog_ = true;
  return static_cast<int64_t>(at);
}

void CFileCommandLog::OnStepOpened() {
  // Bytes whose write failed belong to a step that was never stored.
  if (pendingFailed_) SetAssistEnd(pendingStart_);
  // Marks left by the previous step would otherwise keep DiscardRedoSteps from cutting the files,
  // or make CommitStep refuse a sound step.
  stepWroteLog_ = false;
  stepWroteAssist_ = false;
  stepWriteFailed_ = false;
}

// Bytes added by WriteCmdLogFileData after the last undo step are not counted, so this can be less
// than logEnd_.
uint64_t CFileCommandLog::UndoEnd() const {
  if (cursor_ == 0) return kFileHeadSize;
  const Step& s = steps_[cursor_ - 1];
  return s.offset + s.size;
}

// Does nothing while a step is open. Between steps the stepWrote marks are still those of the last
// step opened, so file bytes may be kept, but the index is cut either way.
void CFileCommandLog::DropRedoSteps() {
  if (IsLogging() || log_ == nullptr || assist_ == nullptr) return;
  DiscardRedoSteps();
}

void CFileCommandLog::DiscardRedoSteps() {
  if (cursor_ == steps_.size()) return;
  steps_.resize(cursor_);
  // Bytes after the last undo step belong to dropped steps, to groups that
  // were rolled back, or to the open step; only the open step's must stay.
  if (!stepWroteLog_) {
    // If the cut fails, logEnd_ stays where it was and new records go after the dropped ones,
    // which nothing refers to any more.
    uint64_t keep = UndoEnd();
    if (log_->Truncate(keep) == os::Status::Ok) logEnd_ = keep;
  }
  if (!stepWroteAssist_) {
    // With two steps stored at assist ends 500 and 900 and one undone, cursor_ is 1 and 500 bytes
    // are kept.
    uint64_t keep = cursor_ == 0 ? 0 : steps_[cursor_ - 1].assistEnd;
    // The file needs cutting only when the kept end lies inside it; otherwise dropping buffered
    // bytes is enough. When the cut fails, the logical end is left alone and writing goes on after
    // the old data.
    if (keep < pendingStart_ && assist_->Truncate(keep) != os::Status::Ok) return;
    SetAssistEnd(keep);
  }
}

bool CFileCommandLog::CommitStep(CGroupCommand* group, std::u16string_view undoCaption,
                                 std::u16string_view redoCaption) {
  if (!EnsureOpen()) return false;
  // Must come before the assist data is saved: that saving can set stepWroteAssist_, after which
  // the redo steps' assist bytes could no longer be cut away. The redo steps stay dropped even if
  // the commit fails further on.
  DiscardRedoSteps();
  // Each record holds only where its bulky data lies, so that goes first.
  SaveAllAssistData(group);
  // The record must not name bytes that exist only in memory: RunOfStep rejects a run reaching
  // past pendingStart_.
  if (!FlushAssist()) stepWriteFailed_ = true;
  if (stepWriteFailed_) return false;
  // Paged runs stay in the assist file, where they were written while the
  // edit ran: the step names them instead of holding a second copy.
  const std::vector<CGroupCommand::PagedRun>& runs = group->PagedRuns();
  const int liveSize = group->InMemoryDataSize();
  if (liveSize < 0) return false;
  // With each caption at most UINT32_MAX / 4 units, the two take at most 4,294,967,292 bytes, so
  // the lengths fit their uint32 fields and the byte count cannot overflow.
  if (undoCaption.size() > UINT32_MAX / 4 || redoCaption.size() > UINT32_MAX / 4) return false;
  size_t captionBytes = 2 * (undoCaption.size() + redoCaption.size());
  // Two captions of 4 units, 2 runs and 300 bytes of commands give 16 + 2 * (8 + 24) + 300 = 380
  // bytes, and a record of 412 with the step head.
  size_t bodySize = captionBytes + runs.size() * (kEntryHeadSize + kRunEntrySize) + static_cast<size_t>(liveSize);
  std::vector<unsigned char> record(kStepHeadSize + bodySize);
  unsigned char* body = record.data() + kStepHeadSize;
  PutCaption(body, undoCaption);
  PutCaption(body + 2 * undoCaption.size(), redoCaption);
  unsigned char* p = body + captionBytes;
  // Entries are replayed in the order stored, or backward for undo, so runs placed here come
  // before the commands still in memory.
  for (const CGroupCommand::PagedRun& run : runs) {
    Store<uint32_t>(p, static_cast<uint32_t>(kRunEntryType));
    Store<uint32_t>(p + 4, static_cast<uint32_t>(kRunEntrySize));
    Store<int64_t>(p + 8, run.position);
    Store<int32_t>(p + 16, run.bytes);
    Store<int32_t>(p + 20, run.count);
    Store<uint32_t>(p + 24, run.crc);
    Store<uint32_t>(p + 28, 0);
    p += kEntryHeadSize + kRunEntrySize;
  }
  // Has to fill exactly the liveSize bytes left at p, the room that was reserved for it above.
  group->WriteInMemoryData(p);

  unsigned char* head = record.data();
  Store<uint32_t>(head, kStepMagic);
  // Includes the commands in paged runs, because ReplayInBlocks and LoadCommand compare this
  // number with the total after following the runs.
  Store<uint32_t>(head + 4, static_cast<uint32_t>(group->GetCommandCount()));
  Store<uint32_t>(head + 8, static_cast<uint32_t>(undoCaption.size()));
  Store<uint32_t>(head + 12, static_cast<uint32_t>(redoCaption.size()));
  Store<uint64_t>(head + 16, bodySize);
  // The body checksum goes in before the head checksum, which covers the first 28 bytes and so
  // this field too.
  Store<uint32_t>(head + 24, Crc32(body, bodySize));
  Store<uint32_t>(head + 28, Crc32(head, 28));

  // The index, cursor and end change only once the record is written. After a failure the log
  // still describes the earlier steps, and the next record starts at the same offset.
  if (log_->Write(logEnd_, record.data(), record.size()) != os::Status::Ok) return false;
  steps_.push_back(Step{logEnd_, record.size(), assistEnd_});
  cursor_ = steps_.size();
  logEnd_ += record.size();
  return true;
}

bool CFileCommandLog::ReadStep(size_t i, std::vector<unsigned char>* bytes,
                               uint32_t* commandCount, size_t* commands, size_t* commandsSize) {
  if (!log_ || i >= steps_.size()) return false;
  const Step& s = steps_[i];
  if (s.size < kStepHeadSize) return false;
  bytes->resize(static_cast<size_t>(s.size));
  if (log_->ReadExact(s.offset, bytes->data(), bytes->size()) != os::Status::Ok) return false;
  const unsigned char* head = bytes->data();
  // The head is verified before its lengths are used to find anything in the body.
  if (Load<uint32_t>(head) != kStepMagic || Load<uint32_t>(head + 28) != Crc32(head, 28)) return false;
  uint64_t bodySize = Load<uint64_t>(head + 16);
  if (bodySize != s.size - kStepHeadSize) return false;
  const unsigned char* body = head + kStepHeadSize;
  if (Load<uint32_t>(head + 24) != Crc32(body, static_cast<size_t>(bodySize))) return false;
  // Widened to 64 bits before adding, so two large lengths cannot wrap. Captions of 3 and 5 units
  // take 16 bytes, which puts the commands at offset 48 of the record.
  uint64_t captionBytes = 2 * (static_cast<uint64_t>(Load<uint32_t>(head + 8)) + Load<uint32_t>(head + 12));
  if (captionBytes > bodySize) return false;
  uint64_t size = bodySize - captionBytes;
  // The entries are later handled with int sizes, so a larger group record is refused.
  if (size > static_cast<uint64_t>(INT_MAX)) return false;
  *commandCount = Load<uint32_t>(head + 4);
  *commands = kStepHeadSize + static_cast<size_t>(captionBytes);
  *commandsSize = static_cast<size_t>(size);
  return true;
}

namespace {

// Reads a byte range of a file forward through a buffer of its own,
// keeping a checksum of everything it read.
class RangeReader {
 public:
  RangeReader(os::File* file, uint64_t from, uint64_t to) : file_(file), pos_(from), end_(to) {}
  // A null out skips the bytes but still checksums them. A read may cross buffer refills, and one
  // that fails partway has already used up some input.
  bool Read(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (at_ == buffer_.size() && !Fill()) return false;
      const size_t take = n < buffer_.size() - at_ ? n : buffer_.size() - at_;
      if (p != nullptr) {
        std::memcpy(p, buffer_.data() + at_, take);
        p += take;
      }
      at_ += take;
      n -= take;
    }
    return true;
  }
  // Where the next byte comes from in the file.
  uint64_t Position() const { return pos_ - (buffer_.size() - at_); }
  // Only when this holds does Checksum cover exactly the whole range, since bytes are added a full
  // buffer at a time rather than as they are handed out.
  bool AtEnd() const { return at_ == buffer_.size() && pos_ == end_; }
  uint32_t Checksum() const { return crc_; }

 private:
  // Overwrites the buffer, so it may run only when every byte in it has been taken. The last chunk
  // is shortened to stop at end_.
  bool Fill() {
    if (pos_ >= end_) return false;
    const uint64_t n = end_ - pos_ < kChunk ? end_ - pos_ : kChunk;
    buffer_.resize(static_cast<size_t>(n));
    if (file_->ReadExact(pos_, buffer_.data(), buffer_.size()) != os::Status::Ok) return false;
    crc_ = Crc32(buffer_.data(), buffer_.size(), crc_);
    pos_ += n;
    at_ = 0;
    return true;
  }

  static constexpr uint64_t kChunk = 1 << 20;
  os::File* file_;
  uint64_t pos_;
  uint64_t end_;
  std::vector<unsigned char> buffer_;
  size_t at_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

bool CFileCommandLog::RunOfStep(size_t index, const unsigned char* entry, int size, RunRef* run) const {
  if (size != static_cast<int>(kRunEntrySize)) return false;
  const int64_t position = Load<int64_t>(entry);
  const int32_t bytes = Load<int32_t>(entry + 8);
  const int32_t count = Load<int32_t>(entry + 12);
  if (position < 0 || bytes < 0 || count < 0 || Load<uint32_t>(entry + 20) != 0) return false;
  // The run lies in the assist data the step was stored with, all in the file.
  const uint64_t end = static_cast<uint64_t>(position) + static_cast<uint64_t>(bytes);
  // The first limit keeps a step from naming data written after it was stored; the second matters
  // because runs are read straight from the file, past the write buffer.
  if (end > steps_[index].assistEnd || end > pendingStart_) return false;
  *run = RunRef{static_cast<uint64_t>(position), static_cast<uint32_t>(bytes), static_cast<uint32_t>(count),
                Load<uint32_t>(entry + 16)};
  return true;
}

bool CFileCommandLog::ReadRun(const RunRef& run, std::vector<unsigned char>* bytes,
                              std::vector<CommandEntry>* entries) const {
  bytes->resize(run.bytes);
  // The checksum is tested before the bytes are split, so damaged lengths are not followed.
  // Expects a run that RunOfStep accepted.
  return assist_ != nullptr && assist_->ReadExact(run.position, bytes->data(), bytes->size()) == os::Status::Ok &&
         Crc32(bytes->data(), bytes->size()) == run.crc &&
         undora_detail::SplitEntries(bytes->data(), bytes->size(), entries) && entries->size() == run.count;
}

// A large step, or one naming runs in the assist file, is replayed without
// holding it whole: a first pass checks its checksums and every command's
// record and notes where each block of commands lies; the second replays
// block by block, in either order.
bool CFileCommandLog::ReplayInBlocks(size_t index, bool undo) {
  const Step& s = steps_[index];
  unsigned char head[kStepHeadSize];
  if (log_->ReadExact(s.offset, head, sizeof head) != os::Status::Ok) return false;
  if (Load<uint32_t>(head) != kStepMagic || Load<uint32_t>(head + 28) != Crc32(head, 28)) return false;
  const uint64_t bodySize = Load<uint64_t>(head + 16);
  if (bodySize != s.size - kStepHeadSize) return false;
  const uint64_t captionBytes = 2 * (static_cast<uint64_t>(Load<uint32_t>(head + 8)) + Load<uint32_t>(head + 12));
  if (captionBytes > bodySize) return false;
  const uint32_t count = Load<uint32_t>(head + 4);

  // Bounds how many commands are held at once in the second pass: 10,000 consecutive commands in
  // the log make blocks of 4096, 4096 and 1808.
  constexpr uint32_t kBlock = 4096;
  const uint64_t bodyStart = s.offset + kStepHeadSize;
  const uint64_t bodyEnd = bodyStart + bodySize;
  // A stretch of whole entries in one file, from the head of its first entry up to, but not
  // including, the byte at `to`.
  struct Block {
    os::File* file;
    uint64_t from;
    uint64_t to;
  };
  std::vector<Block> blocks;
  CCommandFactory* factory = GetCommandFactory();
  {
    // One command per type checks the records in turn.
    std::vector<std::pair<int, std::unique_ptr<CommandHolder>>> checkers;
    // Reuses one command per type by loading record after record into it. A type the factory
    // cannot create is kept as a null holder, and the step is refused.
    auto check = [&](int type, unsigned char* record, int size) {
      for (auto& [t, holder] : checkers) {
        if (t == type) return holder->get() != nullptr && holder->get()->ReadData(record, size);
      }
      checkers.emplace_back(type, std::make_unique<CommandHolder>(factory, CGroupCommand::CreateByType(factory, type)));
      CDbCommand* c = checkers.back().second->get();
      return c != nullptr && c->ReadData(record, size);
    };
    std::vector<unsigned char> data;
    uint64_t seen = 0;
    // Reads entries to the reader's end, each checked and taken into a block
    // of `file` (a new block after `inBlock` reaches kBlock); a run entry is
    // handed to onRun instead (null: refused).
    auto scan = [&](RangeReader& reader, os::File* file, uint64_t end, auto&& onRun) {
      // Starting full makes the first command open a block of its own, so blocks.back() is never
      // used before a block in this file exists.
      uint32_t inBlock = kBlock;
      while (!reader.AtEnd()) {
        const uint64_t at = reader.Position();
        unsigned char entry[kEntryHeadSize];
        if (!reader.Read(entry, sizeof entry)) return false;
        const int32_t type = static_cast<int32_t>(Load<uint32_t>(entry));
        const int32_t size = static_cast<int32_t>(Load<uint32_t>(entry + 4));
        // Checked against what is left of the range before data is resized, so a damaged size
        // cannot ask for a huge buffer.
        if (size < 0 || static_cast<uint64_t>(size) > end - reader.Position()) return false;
        data.resize(static_cast<size_t>(size));
        if (!reader.Read(data.data(), data.size())) return false;
        if (type == kRunEntryType) {
          if (!onRun(size)) return false;
          // The run may have added blocks in the assist file, so the next command must open a new
          // one; extending the last block would mix offsets of two files.
          inBlock = kBlock;
          continue;
        }
        if (!check(type, data.data(), size)) return false;
        if (inBlock == kBlock) {
          blocks.push_back(Block{file, at, 0});
          inBlock = 0;
        }
        blocks.back().to = reader.Position();
        ++inBlock;
        ++seen;
      }
      return true;
    };
    // A run inside a run is refused, which limits the nesting of scan to one level.
    auto noRuns = [](int) { return false; };
    auto onRun = [&](int size) {
      RunRef run;
      // The entry is copied into run first, because the nested scan loads its own records into the
      // same data buffer.
      if (!RunOfStep(index, data.data(), size, &run)) return false;
      const uint64_t before = seen;
      const uint64_t end = run.position + run.bytes;
      RangeReader runReader(assist_.get(), run.position, end);
      return scan(runReader, assist_.get(), end, noRuns) && seen - before == run.count &&
             runReader.Checksum() == run.crc;
    };
    RangeReader reader(log_.get(), bodyStart, bodyEnd);
    // The captions are not needed here, but the body checksum covers them, so they have to pass
    // through the reader.
    if (!reader.Read(nullptr, static_cast<size_t>(captionBytes))) return false;
    if (!scan(reader, log_.get(), bodyEnd, onRun)) return false;
    // The last check before anything is replayed: up to here a damaged step is refused with the
    // database untouched.
    if (seen != count || reader.Checksum() != Load<uint32_t>(head + 24)) return false;
  }

  std::vector<unsigned char> bytes;
  std::vector<CommandEntry> entries;
  for (size_t k = 0; k < blocks.size(); ++k) {
    // Undo takes the blocks last to first, and ReplayEntries is given the same flag for the order
    // within a block. With 3 blocks, undo visits 2, 1, 0.
    const Block& b = blocks[undo ? blocks.size() - 1 - k : k];
    bytes.resize(static_cast<size_t>(b.to - b.from));
    if (b.file->ReadExact(b.from, bytes.data(), bytes.size()) != os::Status::Ok) return false;
    if (!undora_detail::SplitEntries(bytes.data(), bytes.size(), &entries) ||
        !undora_detail::ReplayEntries(this, factory, bytes.data(), entries, 0, entries.size(), undo,
                                      true)) {
      return false;
    }
  }
  // Moved only after every block has succeeded. Undoing step 2 takes the cursor from 3 to 2, and
  // redoing it takes it back to 3.
  cursor_ = undo ? index : index + 1;
  return true;
}

bool CFileCommandLog::ReplayStep(bool undo) {
  size_t index;
  if (undo) {
    if (cursor_ == 0) return false;
    index = cursor_ - 1;
  } else {
    if (cursor_ >= steps_.size()) return false;
    index = cursor_;
  }
  // Sends steps above 4 MiB to block replay before their bytes are loaded. Smaller ones are read
  // whole and go the same way only if they name a run.
  if (log_ && steps_[index].size > kLargeStepBytes) return ReplayInBlocks(index, undo);
  std::vector<unsigned char> bytes;
  uint32_t count = 0;
  size_t at = 0, size = 0;
  if (!ReadStep(index, &bytes, &count, &at, &size)) return false;
  unsigned char* records = bytes.data() + at;
  std::vector<CommandEntry> entries;
  if (!undora_detail::SplitEntries(records, size, &entries)) return false;
  for (const CommandEntry& e : entries) {
    if (e.type == kRunEntryType) return ReplayInBlocks(index, undo);
  }
  // Compared only after runs are ruled out, since one run entry stands for many commands.
  if (entries.size() != count) return false;

  // Every command must come back before any is replayed, so that a damaged
  // step is refused whole. Only one command is alive at a time.
  CCommandFactory* factory = GetCommandFactory();
  for (const CommandEntry& e : entries) {
    CommandHolder c(factory, CGroupCommand::CreateByType(factory, e.type));
    if (c.get() == nullptr || !c.get()->ReadData(records + e.offset, e.size)) return false;
  }
  if (!undora_detail::ReplayEntries(this, factory, records, entries, 0, entries.size(), undo, true)) {
    return false;
  }
  cursor_ = undo ? index : index + 1;
  return true;
}

// The starting position for walking the undo steps with LoadCommand. Without any, it is the end of
// the undo part, where LoadCommand finds nothing and the walk stops at once.
int64_t CFileCommandLog::GetCurSavePos() {
  if (cursor_ == 0) return static_cast<int64_t>(UndoEnd());
  return static_cast<int64_t>(steps_[0].offset);
}

// Returns a new group that the caller must release, and moves position on to the next undo step.
// On failure position is left unchanged.
CDbCommand* CFileCommandLog::LoadCommand(int64_t& position) {
  if (position < 0) return nullptr;
  uint64_t pos = static_cast<uint64_t>(position);
  // Only undo steps are searched. A redo step can begin right at UndoEnd, and without this bound
  // the walk would run on into it.
  auto end = steps_.begin() + static_cast<std::ptrdiff_t>(cursor_);
  auto it = std::lower_bound(steps_.begin(), end, pos,
                             [](const Step& s, uint64_t p) { return s.offset < p; });
  if (it == end || it->offset != pos) return nullptr;
  size_t index = static_cast<size_t>(it - steps_.begin());
  std::vector<unsigned char> bytes;
  uint32_t count = 0;
  size_t at = 0, size = 0;
  if (!ReadStep(index, &bytes, &count, &at, &size)) return nullptr;
  // Runs named by the step come back in place of their entries.
  std::vector<CommandEntry> entries;
  if (!undora_detail::SplitEntries(bytes.data() + at, size, &entries)) return nullptr;
  std::vector<unsigned char> whole;
  std::vector<unsigned char> runBytes;
  std::vector<CommandEntry> runEntries;
  for (const CommandEntry& e : entries) {
    // Entry offsets point at the record after its head, so this steps back to copy the head as
    // well; ReadData expects both.
    const unsigned char* from = bytes.data() + at + e.offset - undora_detail::kEntryHeadSize;
    if (e.type != kRunEntryType) {
      whole.insert(whole.end(), from, from + undora_detail::kEntryHeadSize + e.size);
      continue;
    }
    RunRef run;
    if (!RunOfStep(index, from + undora_detail::kEntryHeadSize, e.size, &run) ||
        !ReadRun(run, &runBytes, &runEntries)) {
      return nullptr;
    }
    whole.insert(whole.end(), runBytes.begin(), runBytes.end());
  }
  if (whole.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  auto* group = new CGroupCommand(GetCommandFactory());
  if (!group->ReadData(whole.data(), static_cast<int>(whole.size())) ||
      group->GetCommandCount() != static_cast<int>(count)) {
    delete group;
    return nullptr;
  }
  // Takes the next offset from the index instead of adding the record size, because bytes from
  // WriteCmdLogFileData may lie between two records.
  position = index + 1 < cursor_ ? static_cast<int64_t>(steps_[index + 1].offset)
                                 : static_cast<int64_t>(UndoEnd());
  return group;
}
