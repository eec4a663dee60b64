// The three lock kinds of the library.
//
// CLocker: a recursive mutual-exclusion lock (the owning thread may lock it
// again; each Lock needs its Unlock).
// CReadWriteLocker: many readers or one writer; not recursive, and a reader
// must not ask for the write lock while it reads. Writers go first: while a
// writer waits no new reader gets in, so a stream of readers cannot keep a
// writer out (a reader that locks again while a writer waits would wait for
// good).
// CDBRelLocker: a short spin lock for the calculation engine's hot paths
// (vertex stacks, record-handle pools); not recursive; held only for a few
// instructions.
//
// Copying a locker makes a new, unlocked locker; assigning one changes
// nothing. Objects that hold a locker can thus keep their copy semantics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CLocker {
 public:
  CLocker() = default;
  CLocker(const CLocker&) {}
  CLocker& operator=(const CLocker&) { return *this; }

  // wait != 0 blocks until the lock is held and returns true; wait == 0 only
  // tries and returns whether the lock was taken.
  bool Lock(int wait = 1);
  void Unlock();

 private:
  std::recursive_mutex mutex_;
};

class CReadWriteLocker {
 public:
  CReadWriteLocker() = default;
  CReadWriteLocker(const CReadWriteLocker&) {}
  CReadWriteLocker& operator=(const CReadWriteLocker&) { return *this; }

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();
  // Never wait; false when the lock is not free for that use at once (a
  // reader is refused while a writer holds the lock or waits for it).
  bool TryReadLock();
  bool TryWriteLock();

 private:
  // state_: readers holding the lock (bits 0..31), writers waiting (bits
  // 32..61), a writer holding it (bit 62). The lock is taken and given back
  // with atomic operations alone; mutex_ and changed_ only serve threads that
  // must wait.
  static constexpr uint64_t kReaderOne = 1;
  static constexpr uint64_t kReaderMask = 0xFFFFFFFFull;
  static constexpr uint64_t kWaitOne = uint64_t{1} << 32;
  static constexpr uint64_t kWaitMask = ((uint64_t{1} << 30) - 1) << 32;
  static constexpr uint64_t kWriter = uint64_t{1} << 62;

  void WakeWaiters();

  std::atomic<uint64_t> state_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

class CDBRelLocker {
 public:
  CDBRelLocker() = default;
  CDBRelLocker(const CDBRelLocker&) {}
  CDBRelLocker& operator=(const CDBRelLocker&) { return *this; }

  void Lock();
  bool TryLock() { return !flag_.test_and_set(std::memory_order_acquire); }
  void Unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// Scope guards: the lock is held from construction to destruction.
class CLockerGuard {
 public:
  explicit CLockerGuard(CLocker& locker) : locker_(locker) { locker_.Lock(1); }
  ~CLockerGuard() { locker_.Unlock(); }
  CLockerGuard(const CLockerGuard&) = delete;
  CLockerGuard& operator=(const CLockerGuard&) = delete;
 private:
  CLocker& locker_;
};

class CReadLockGuard {
 public:
  explicit CReadLockGuard(CReadWriteLocker& locker) : locker_(locker) { locker_.ReadLock(); }
  ~CReadLockGuard() { locker_.ReadUnlock(); }
  CReadLockGuard(const CReadLockGuard&) = delete;
  CReadLockGuard& operator=(const CReadLockGuard&) = delete;
 private:
  CReadWriteLocker& locker_;
};

class CWriteLockGuard {
 public:
  explicit CWriteLockGuard(CReadWriteLocker& locker) : locker_(locker) { locker_.WriteLock(); }
  ~CWriteLockGuard() { locker_.WriteUnlock(); }
  CWriteLockGuard(const CWriteLockGuard&) = delete;
  CWriteLockGuard& operator=(const CWriteLockGuard&) = delete;
 private:
  CReadWriteLocker& locker_;
};

class CDBRelLockerGuard {
 public:
  explicit CDBRelLockerGuard(CDBRelLocker& locker) : locker_(locker) { locker_.Lock(); }
  ~CDBRelLockerGuard() { locker_.Unlock(); }
  CDBRelLockerGuard(const CDBRelLockerGuard&) = delete;
  CDBRelLockerGuard& operator=(const CDBRelLockerGuard&) = delete;
 private:
  CDBRelLocker& locker_;
};
