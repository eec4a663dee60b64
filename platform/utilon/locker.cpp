#include "platform/utilon/locker.h"

#include "platform/os/system.h"

bool CLocker::Lock(int wait) {
  if (wait == 0) return mutex_.try_lock();
  mutex_.lock();
  return true;
}

void CLocker::Unlock() { mutex_.unlock(); }

void CReadWriteLocker::ReadLock() {
  // Another reader changing the count is no reason to sleep: retry until a
  // writer holds the lock or waits for it.
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & (kWriter | kWaitMask)) == 0) {
    if (state_.compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire)) return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWaitMask)) != 0) {
      changed_.wait(lock);
      continue;
    }
    if (state_.compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire)) return;
  }
}

void CReadWriteLocker::ReadUnlock() {
  const uint64_t s = state_.fetch_sub(kReaderOne, std::memory_order_release) - kReaderOne;
  // The last reader out lets a waiting writer in.
  if ((s & kReaderMask) == 0 && (s & kWaitMask) != 0) WakeWaiters();
}

void CReadWriteLocker::WriteLock() {
  uint64_t s = 0;
  if (state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire)) return;
  // Counted as waiting first: from here on no new reader gets in.
  state_.fetch_add(kWaitOne, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kReaderMask)) != 0) {
      changed_.wait(lock);
      continue;
    }
    if (state_.compare_exchange_weak(s, s - kWaitOne + kWriter, std::memory_order_acquire)) return;
  }
}

void CReadWriteLocker::WriteUnlock() {
  state_.fetch_and(~kWriter, std::memory_order_release);
  WakeWaiters();
}

bool CReadWriteLocker::TryReadLock() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & (kWriter | kWaitMask)) == 0) {
    if (state_.compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire)) return true;
  }
  return false;
}

bool CReadWriteLocker::TryWriteLock() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & (kWriter | kReaderMask)) == 0) {
    if (state_.compare_exchange_weak(s, s + kWriter, std::memory_order_acquire)) return true;
  }
  return false;
}

// Waiters test the state while holding the mutex and sleep in the same step,
// so taking the mutex here before the wake-up loses none of them.
void CReadWriteLocker::WakeWaiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void CDBRelLocker::Lock() {
  // Spin briefly, then give the processor away: a holder on a preempted
  // thread must get to run.
  for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins >= 64) os::YieldThread();
  }
}
