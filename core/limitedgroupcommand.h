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
// The compress level (configuration item 11 at construction) is stored; new
// commands are appended without merging.
//
// Thread use: the editing thread only.
#pragma once

#include <cstdint>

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
  // Appends the command (false, nothing taken, for null or a command of
  // another group) and spills when the memory sum reaches the limit.
  bool Add(CDbCommand* command) override;

  int32_t GetMemoryLimit() const { return kMemoryLimit; }
  // Memory sizes of the children added since the last spill or Clear.
  int64_t GetMemorySum() const { return memorySum_; }
  // A spill of the current content could not write a child's data.
  bool SpillFailed() const { return spillFailed_; }

 private:
  // Saves the data of every child of `group`, nested groups included, oldest
  // first; false at the first child whose data could not be written.
  static bool SaveChildren(CGroupCommand* group);
  void Spill();

  int64_t memorySum_ = 0;
  bool spillFailed_ = false;
};

}  // namespace qor
