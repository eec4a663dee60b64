// The command log of one writable database, kept in two files beside it:
// the log file (the path given, the database path followed by ".vornlog")
// holding the undo and redo steps, and the assist file (the same path
// followed by ".assist") holding bulky command data. The history lives only
// while the object does: the files are created afresh on first use, and
// Close empties them.
//
// Log file format (all integers little-endian):
//   file head, 16 bytes: "VORNCLOG", uint32 version 1, uint32 step head size 32.
//   then step records, each:
//     step head, 32 bytes:
//       0  uint32 magic "VSTP"
//       4  uint32 number of commands in the step
//       8  uint32 undo caption length, 12 uint32 redo caption length (UTF-16 units)
//       16 uint64 body size (bytes after the head)
//       24 uint32 CRC-32 of the body, 28 uint32 CRC-32 of head bytes 0..27
//     body: the undo caption, the redo caption (UTF-16, no terminator), then
//     the group record of the step: per command int32 type, int32 size and
//     the command's own record (WriteData) of that size. The commands a
//     large edit paged out stay in the assist file: an entry of type -1
//     stands for each such run (int64 position, int32 bytes, int32
//     commands, uint32 CRC-32 of the run, uint32 0), so they are written once.
//   Bytes appended by WriteCmdLogFileData lie between step records.
// Steps are found through an index kept in memory (offset, size and assist
// end per step: 24 bytes a step), so the log file needs no directory; every
// record read back is checked against its head, its CRCs and the index.
//
// A step is stored only when every write of its data succeeded: a step with
// data missing is lost alone (EndLogCommand answers false) rather than kept
// in a form that cannot be undone.
//
// A new step after undos drops the redo steps from the index and cuts both
// files back to the end of the last undo step when the open step has not
// written into them yet; otherwise the dropped bytes stay unused until Close.
//
// Thread use: one editing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/undora/cmdrecord.h"
#include "platform/undora/commandlog.h"

class CFileCommandLog : public CCommandLog {
 public:
  // path: the log file's full path (null or empty: a log that cannot store).
  explicit CFileCommandLog(const char16_t* path);
  ~CFileCommandLog() override;

  const std::u16string& GetPath() const { return path_; }
  const std::u16string& GetAssistPath() const { return assistPath_; }

  void Close() override;
  int GetUndoCount() const override;
  int GetRedoCount() const override;

  int64_t GetCurAssistFilePos() override;
  bool WriteAssistData(const void* data, int size) override;
  bool ReadAssistData(void* data, int size, int64_t position) override;
  // Reads the spans' bytes that are in the file, merging spans that lie
  // close together into one read each (at most kAheadLimit bytes in all).
  void ReadAssistAhead(std::vector<AssistSpan>* spans) override;
  void DropAssistAhead() override;

  // Writes the assist bytes buffered while the step is open. false when the
  // file refuses them: they stay readable for a rollback, and the step
  // cannot be stored.
  bool FlushAssistData();

  // Drops the steps after the cursor (an undone step that must not be
  // redone, such as one whose edit could not be committed).
  void DropRedoSteps();

  os::File* GetCmdLogFileHandle() override;
  int64_t WriteCmdLogFileData(const void* data, int size) override;

  int64_t GetCurSavePos() override;
  CDbCommand* LoadCommand(int64_t& position) override;

 protected:
  void OnStepOpened() override;
  bool CommitStep(CGroupCommand* group, std::u16string_view undoCaption,
                  std::u16string_view redoCaption) override;
  bool ReplayStep(bool undo) override;

 private:
  struct Step {
    uint64_t offset = 0;     // of the step head in the log file
    uint64_t size = 0;       // head and body
    uint64_t assistEnd = 0;  // assist file size when the step was stored
  };

  bool EnsureOpen();
  void DropFiles();
  void DiscardRedoSteps();
  bool ReplayInBlocks(size_t index, bool undo);
  // A run of commands in the assist file that step `index` names.
  struct RunRef {
    uint64_t position;
    uint32_t bytes;
    uint32_t count;
    uint32_t crc;
  };
  // Takes a run entry's bytes; false when malformed or outside the assist
  // data the step was stored with.
  bool RunOfStep(size_t index, const unsigned char* entry, int size, RunRef* run) const;
  // Reads a run and splits it; false when unreadable, damaged or short.
  bool ReadRun(const RunRef& run, std::vector<unsigned char>* bytes,
               std::vector<undora_detail::CommandEntry>* entries) const;

  // Steps above this size are replayed without being read whole.
  static constexpr uint64_t kLargeStepBytes = 4 << 20;
  // Reads and checks step i; *commands and *commandsSize locate its group
  // record inside *bytes.
  bool ReadStep(size_t i, std::vector<unsigned char>* bytes, uint32_t* commandCount,
                size_t* commands, size_t* commandsSize);
  uint64_t UndoEnd() const;
  // Writes the buffered assist bytes; false (bytes kept) when the file refuses.
  bool FlushAssist();
  // Moves the logical end of the assist data, dropping buffered bytes past it.
  void SetAssistEnd(uint64_t end);

  // Forgets what was read ahead when it reaches at or past `from`, where
  // the file is about to change.
  void ForgetAssistAhead(uint64_t from);

  static constexpr size_t kAssistWriteBuffer = 1 << 20;
  // Spans closer than this are read as one; bytes read ahead at most.
  static constexpr uint64_t kAheadGap = 4096;
  static constexpr uint64_t kAheadLimit = 8 << 20;
  static constexpr size_t kAssistDirectWrite = 64 << 10;

  std::u16string path_;
  std::u16string assistPath_;
  std::unique_ptr<os::File> log_;
  std::unique_ptr<os::File> assist_;
  std::vector<Step> steps_;
  size_t cursor_ = 0;  // steps before it are undo steps, from it redo steps
  uint64_t logEnd_ = 0;
  uint64_t assistEnd_ = 0;  // logical end: file bytes, then the buffered ones
  // Assist bytes from pendingStart_ on are buffered; a failed write keeps
  // them (readable) and refuses further writes until they are dropped.
  std::vector<char> pending_;
  uint64_t pendingStart_ = 0;
  bool pendingFailed_ = false;
  // Assist file bytes read ahead for a replay: pieces in file order, each
  // at its `at` in ahead_; aheadEnd_ is where the last one ends.
  struct AheadPiece {
    uint64_t position;
    uint64_t size;
    size_t at;
  };
  std::vector<AheadPiece> aheadPieces_;
  std::vector<char> ahead_;
  uint64_t aheadEnd_ = 0;
  // The open step wrote into the log file / the assist file, or a write of
  // its data failed (the step then cannot be stored).
  bool stepWroteLog_ = false;
  bool stepWroteAssist_ = false;
  bool stepWriteFailed_ = false;
};
