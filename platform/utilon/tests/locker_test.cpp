#include "platform/utilon/locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

// Each locker must make an unguarded read-modify-write safe across threads.
template <class Body>
long RunThreads(Body body) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) body(&counter);
    });
  }
  for (auto& th : threads) th.join();
  return counter;
}

TEST(UtilonLocker, MutualExclusionOfEveryKind) {
  CLocker locker;
  EXPECT_EQ(RunThreads([&](long* c) {
              CLockerGuard g(locker);
              *c += 1;
            }),
            long{kThreads} * kRounds);
  CDBRelLocker spin;
  EXPECT_EQ(RunThreads([&](long* c) {
              CDBRelLockerGuard g(spin);
              *c += 1;
            }),
            long{kThreads} * kRounds);
  CReadWriteLocker rw;
  EXPECT_EQ(RunThreads([&](long* c) {
              CWriteLockGuard g(rw);
              *c += 1;
            }),
            long{kThreads} * kRounds);
}

TEST(UtilonLocker, CLockerIsRecursiveAndTryLockSeesOtherOwners) {
  CLocker locker;
  ASSERT_TRUE(locker.Lock(1));
  ASSERT_TRUE(locker.Lock(0));  // the owner may lock again
  bool otherGot = true;
  std::thread([&] { otherGot = locker.Lock(0); }).join();
  EXPECT_FALSE(otherGot);
  locker.Unlock();
  locker.Unlock();
  std::thread([&] {
    otherGot = locker.Lock(0);
    if (otherGot) locker.Unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(UtilonLocker, ReadersShareWritersExclude) {
  CReadWriteLocker rw;
  rw.ReadLock();
  bool reader = false;
  bool writer = true;
  std::thread([&] {
    reader = rw.TryReadLock();
    if (reader) rw.ReadUnlock();
    writer = rw.TryWriteLock();
    if (writer) rw.WriteUnlock();
  }).join();
  EXPECT_TRUE(reader);
  EXPECT_FALSE(writer);
  rw.ReadUnlock();
  rw.WriteLock();
  std::thread([&] {
    reader = rw.TryReadLock();
    if (reader) rw.ReadUnlock();
  }).join();
  EXPECT_FALSE(reader);
  rw.WriteUnlock();
}

TEST(UtilonLocker, CopyMakesAFreshUnlockedLocker) {
  CDBRelLocker spin;
  spin.Lock();
  CDBRelLocker copy(spin);
  EXPECT_TRUE(copy.TryLock());
  copy.Unlock();
  spin.Unlock();
  CReadWriteLocker rw;
  rw.WriteLock();
  CReadWriteLocker rwCopy(rw);
  EXPECT_TRUE(rwCopy.TryWriteLock());
  rwCopy.WriteUnlock();
  rw.WriteUnlock();
}

}  // namespace
