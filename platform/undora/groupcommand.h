// A command made of commands: the children of one undo step, in the order
// they were recorded. The command log collects each outermost edit in one
// group; the database specialises Add (merging, memory limit) in a subclass.
//
// The group owns its children and frees them through its factory. Rollback
// points are child counts: SetRollbackFlag marks the current count and
// RollbackTo(n) undoes and frees the children after the first n.
//
// Record of a group (DataSize/WriteData/ReadData): for each child in order,
// int32 type, int32 size, then the child's own record of that size.
//
// A large group keeps its memory bounded by paging out: the records of its
// oldest children go to the log's assist data in runs and the objects are
// freed; undo, rollback and writing the record read the runs back. Counts
// and rollback points count paged and in-memory children together.
//
// Thread use: the editing thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/undora/commandfactory.h"
#include "platform/undora/dbcommand.h"

class CCommandLog;

namespace undora_detail {
struct CommandEntry;
}

// How thoroughly a group merges new commands into earlier ones; the meaning
// of each level is the subclass's. The base accepts these four.
enum CCmdLogCompressLevel {
  CMDLOG_COMPRESS_NONE = 0,
  CMDLOG_COMPRESS_SIMPLE = 1,
  CMDLOG_COMPRESS_QUICK = 2,
  CMDLOG_COMPRESS_MAX = 3,
};

class CGroupCommand : public CDbCommand {
 public:
  // The factory makes the children when a record is read and frees them; it
  // must outlive the group.
  explicit CGroupCommand(CCommandFactory* factory);
  CGroupCommand(const CGroupCommand&) = delete;
  CGroupCommand& operator=(const CGroupCommand&) = delete;

  // Frees every child; the rollback index returns to 0.
  void Clear() override;
  ~CGroupCommand() override;
  int Type() const override;
  // An empty plain group on the same factory.
  CDbCommand* NewCommand() const override;
  // Size of the group record; -1 when it would not fit in an int.
  int DataSize() const override;
  // Replaces the children by commands made from the record's entries
  // (type 1 entries become groups). False, with no child kept, when an entry
  // is malformed, names a type without a prototype, or a child refuses its
  // record.
  bool ReadData(void* record, int size) override;
  void WriteData(void* record) const override;
  // Children newest first.
  void Undo() override;
  // Children oldest first.
  void Redo() override;

  // Slots after those of CDbCommand, in this order.
  // Takes a command into the group; the base appends it (InnerAdd). On true
  // the group owns the command, also when a subclass merges or drops it; on
  // false the group did not take it.
  virtual bool Add(CDbCommand* command);
  // Takes a child out of the group; with free it is destroyed, else the
  // caller owns it again. False (nothing changed) when it is not a child.
  virtual bool Remove(CDbCommand* command, bool free);
  // Marks a rollback point at the current child count and returns it.
  virtual int SetRollbackFlag();
  // Stores the level; false (unchanged) for a level outside 0..3.
  virtual bool SetCompressLevel(CCmdLogCompressLevel level);
  // Undoes and frees the children after the first `index`, newest first.
  // Nothing happens for an index outside 0..child count. Paged children
  // from a run that cannot be read back stay, with all before them.
  virtual void RollbackTo(int index);

  // Appends without merging. False (nothing done) for null or a command that
  // already belongs to a group.
  bool InnerAdd(CDbCommand* command);
  int RollbackIndex() const { return rollbackIndex_; }
  CCmdLogCompressLevel GetCompressLevel() const { return compressLevel_; }
  CCommandFactory* GetCommandFactory() const { return factory_; }
  CDbCommand* GetFirstCommand() const { return first_; }
  CDbCommand* GetLastCommand() const { return last_; }
  // Paged and in-memory children.
  int GetCommandCount() const { return pagedCount_ + count_; }
  int InMemoryCount() const { return count_; }
  int PagedCount() const { return pagedCount_; }

  // The log whose assist data holds paged children (set by the log).
  void AttachLog(CCommandLog* log) { log_ = log; }
  // Saves the data of the oldest `count` in-memory children, writes their
  // records as one run to the log's assist data and frees them. False, with
  // nothing changed, without a log or when a save or the write fails.
  bool PageOut(int count);

  // A run of paged children: their entries, as in the group record, lie at
  // `position` in the log's assist data. A log may store a step by naming
  // its runs instead of copying them.
  struct PagedRun {
    int64_t position;
    int32_t bytes;
    int32_t count;
    uint32_t crc;  // CRC-32 of the run's bytes
  };
  const std::vector<PagedRun>& PagedRuns() const { return paged_; }
  // The group record of the in-memory children alone (the paged runs come
  // before them in the whole record); -1 when it would not fit in an int.
  int InMemoryDataSize() const;
  void WriteInMemoryData(void* record) const;

  // A command of `type` from the factory; for the group type without a
  // registered prototype, a plain group on that factory. Null otherwise.
  static CDbCommand* CreateByType(CCommandFactory* factory, int type);

 private:
  friend class CDbCommand;
  // A child being destroyed leaves the group.
  void Detach(CDbCommand* command);
  void Unlink(CDbCommand* command);
  void FreeChild(CDbCommand* command);
  // Reads a run's entries; false when the bytes cannot be read or split.
  bool LoadRun(const PagedRun& run, std::vector<unsigned char>* bytes,
               std::vector<undora_detail::CommandEntry>* entries) const;
  // Undoes (and forgets) the newest `count` paged children, newest first.
  // Forgetting stops at a run that cannot be read: it stays whole, and so
  // do the runs before it.
  void UndoPaged(int count, bool forget);
  void RedoPaged();

  CCommandFactory* factory_;
  CDbCommand* first_ = nullptr;
  CDbCommand* last_ = nullptr;
  int count_ = 0;  // in memory
  int rollbackIndex_ = 0;
  CCommandLog* log_ = nullptr;
  std::vector<PagedRun> paged_;
  int pagedCount_ = 0;
  CCmdLogCompressLevel compressLevel_ = CMDLOG_COMPRESS_SIMPLE;
};
