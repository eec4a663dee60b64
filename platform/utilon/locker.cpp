#include "platform/utilon/locker.h"

#include "platform/os/system.h"

bool CLocker::Lock(int wait) {
  if (wait == 0) return mutex_.try_lock();
  mutex_.lock();
  return true;
}

void CLocker::Unlock() { mutex_.unlock(); }

void CDBRelLocker::Lock() {
  // Spin briefly, then give the processor away: a holder on a preempted
  // thread must get to run.
  for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins >= 64) os::YieldThread();
  }
}
