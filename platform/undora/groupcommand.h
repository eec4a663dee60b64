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
// Thread use: the editing thread only.
#pragma once

#include "platform/undora/commandfactory.h"
#include "platform/undora/dbcommand.h"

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
  // Nothing happens for an index outside 0..child count.
  virtual void RollbackTo(int index);

  // Appends without merging. False (nothing done) for null or a command that
  // already belongs to a group.
  bool InnerAdd(CDbCommand* command);
  int RollbackIndex() const { return rollbackIndex_; }
  CCmdLogCompressLevel GetCompressLevel() const { return compressLevel_; }
  CCommandFactory* GetCommandFactory() const { return factory_; }
  CDbCommand* GetFirstCommand() const { return first_; }
  CDbCommand* GetLastCommand() const { return last_; }
  int GetCommandCount() const { return count_; }

  // A command of `type` from the factory; for the group type without a
  // registered prototype, a plain group on that factory. Null otherwise.
  static CDbCommand* CreateByType(CCommandFactory* factory, int type);

 private:
  friend class CDbCommand;
  // A child being destroyed leaves the group.
  void Detach(CDbCommand* command);
  void Unlink(CDbCommand* command);
  void FreeChild(CDbCommand* command);

  CCommandFactory* factory_;
  CDbCommand* first_ = nullptr;
  CDbCommand* last_ = nullptr;
  int count_ = 0;
  int rollbackIndex_ = 0;
  CCmdLogCompressLevel compressLevel_ = CMDLOG_COMPRESS_SIMPLE;
};
