// The group that collects the commands of one outermost edit of a database:
// the command log's group with a memory limit. Once the memory sizes of the
// children added since the last spill reach the limit, every child moves its
// variable data to the log's assist file (SaveAssistData, oldest first) and
// keeps only its record, so a long edit holds at most about the limit of
// command data in memory.
//
// Contract with the children: SaveAssistData answers the assist size, or a
// negative value when the data could not be written; a child that answers so
// must keep its data in memory (and stay unsaved), so that the group can
// still be undone. A failed spill stops at that child and marks the group
// (SpillFailed); the database then fails and rolls back the edit, because
// the log cannot store a step whose data is missing.
//
// The compress level (configuration item 11 at construction, or
// SetCompressLevel) chooses the compress operator that merges a new record
// command into earlier children instead of adding it (see commandmerge.h):
// 0 none, 1 simple, 2 quick, 3 max; any other level the simple one. The
// operator hears of every child that comes and goes; its index is emptied
// by Clear, SetRollbackFlag and RollbackTo, so no merge reaches back over a
// rollback point. A merged command does not count towards the memory sum.
//
// Thread use: the editing thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "core/commandmerge.h"
#include "platform/undora/groupcommand.h"

namespace qor {

class CGroupCommandWithLimitedMemory : public CGroupCommand {
 public:
  static constexpr int32_t kMemoryLimit = 16 * 1024 * 1024;

  // The factory must outlive the group (see CGroupCommand).
  explicit CGroupCommandWithLimitedMemory(CCommandFactory* factory);
  ~CGroupCommandWithLimitedMemory() override;

  // Frees every child; the memory sum returns to 0 and a failed spill is
  // forgotten.
  void Clear() override;
  // Merges the command into earlier children or appends it (false, nothing
  // taken, for null or a command of another group); spills when the memory
  // sum reaches the limit.
  bool Add(CDbCommand* command) override;
  // The operator forgets the child first.
  bool Remove(CDbCommand* command, bool free) override;
  int SetRollbackFlag() override;
  // Switches the operator when the base takes the level; the new operator
  // starts with an empty index.
  bool SetCompressLevel(CCmdLogCompressLevel level) override;
  void RollbackTo(int index) override;

  CCommandCompressOperator* CurrentOperator() const { return current_; }
  // A merge could not write command data to the assist file: the log cannot
  // store the step, so the edit must fail as after a failed spill.
  void NoteAssistWriteFailed() { spillFailed_ = true; }

  int32_t GetMemoryLimit() const { return kMemoryLimit; }
  // Memory sizes of the children added since the last spill or Clear.
  int64_t GetMemorySum() const { return memorySum_; }
  // A spill (or a merge) of the current content could not write a child's
  // data.
  bool SpillFailed() const { return spillFailed_; }

 private:
  // Saves the data of every child of `group`, nested groups included, oldest
  // first; false at the first child whose data could not be written.
  static bool SaveChildren(CGroupCommand* group);
  void Spill();
  // Appends without merging, indexes and counts the command.
  bool AddUnmerged(CDbCommand* command);

  int64_t memorySum_ = 0;
  bool spillFailed_ = false;
  std::unique_ptr<CCommandCompressOperator> none_;
  std::unique_ptr<CSimpleCompressOperator> simple_;
  std::unique_ptr<CQuickCompressOperator> quick_;
  std::unique_ptr<CMaxCompressOperator> max_;
  CCommandCompressOperator* current_;
};

}  // namespace qor
