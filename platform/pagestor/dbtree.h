// Base of the index trees: the address of the tree's root slot in the file
// and the tree's read/write lock.
#pragma once

#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"

class CBPTree;

// The root slot is an 8-byte place in the file that the tree's owner gives
// ({-1, 0} for a tree that keeps nothing in the file). A tree's operations
// take its lock themselves (each documents how); a caller must not hold the
// tree's lock while it calls them. Trees are not copied: two objects over
// one slot would each keep their own view of the root.
class CDBTree {
 public:
  explicit CDBTree(const FileAddress& rootSlot) : rootSlot_(rootSlot) {}
  virtual ~CDBTree();
  CDBTree(const CDBTree&) = delete;
  CDBTree& operator=(const CDBTree&) = delete;

  // Empties the tree.
  virtual void Clear() = 0;
  // The tree as a B+ tree, or null: cheaper than a dynamic_cast on paths
  // that reach an index on every record.
  virtual CBPTree* AsBPTree() { return nullptr; }

  const FileAddress& GetRootSlot() const { return rootSlot_; }
  // The lock, for owners that guard more than one call of the tree (they
  // then call only node-level functions such as GetNode inside).
  CReadWriteLocker& GetLocker() { return locker_; }

 protected:
  // The locker prefers writers: a stream of searches from other threads
  // cannot keep a change out for good.
  void LockRead() { locker_.ReadLock(); }
  void UnlockRead() { locker_.ReadUnlock(); }
  void LockWrite() { locker_.WriteLock(); }
  void UnlockWrite() { locker_.WriteUnlock(); }

  class ReadGuard {
   public:
    explicit ReadGuard(CDBTree& tree) : tree_(tree) { tree_.LockRead(); }
    ~ReadGuard() { tree_.UnlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
   private:
    CDBTree& tree_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(CDBTree& tree) : tree_(tree) { tree_.LockWrite(); }
    ~WriteGuard() { tree_.UnlockWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
   private:
    CDBTree& tree_;
  };

  FileAddress rootSlot_;
  CReadWriteLocker locker_;
};
