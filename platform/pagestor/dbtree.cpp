#include "platform/pagestor/dbtree.h"

#include "platform/os/system.h"

CDBTree::~CDBTree() = default;

void CDBTree::LockRead() {
  while (writersWaiting_.load(std::memory_order_acquire) > 0) os::YieldThread();
  locker_.ReadLock();
}

void CDBTree::LockWrite() {
  writersWaiting_.fetch_add(1, std::memory_order_acq_rel);
  locker_.WriteLock();
  writersWaiting_.fetch_sub(1, std::memory_order_acq_rel);
}
