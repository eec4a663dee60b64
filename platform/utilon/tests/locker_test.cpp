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

// Four readers hand the read lock on to each other so that it is never
// free: each stays until another reader has come in after it (or a bounded
// wait ends). A writer must still get in long before they run out of rounds.
TEST(UtilonLocker, WriterGetsInWhileReadersKeepComing) {
  constexpr int kReaders = 4;
  constexpr long kReaderRounds = 200000;  // each; the writer needs a handful
  CReadWriteLocker rw;
  std::atomic<long> reads{0};
  std::atomic<long> entries{0};
  std::atomic<bool> writerDone{false};
  std::atomic<int> readersOutOfRounds{0};
  std::atomic<bool> writerAlone{true};
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      long i = 0;
      for (; i < kReaderRounds && !writerDone.load(); ++i) {
        rw.ReadLock();
        inside.fetch_add(1);
        const long mine = entries.fetch_add(1) + 1;
        for (int k = 0; k < 20000 && entries.load() == mine; ++k) {
        }
        reads.fetch_add(1);
        inside.fetch_sub(1);
        rw.ReadUnlock();
      }
      if (i == kReaderRounds) readersOutOfRounds.fetch_add(1);
    });
  }
  while (reads.load() < 1000 && readersOutOfRounds.load() == 0) std::this_thread::yield();
  rw.WriteLock();
  if (inside.load() != 0) writerAlone = false;
  const int outOfRounds = readersOutOfRounds.load();
  rw.WriteUnlock();
  writerDone = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(outOfRounds, 0) << "the readers kept the writer out";
  EXPECT_TRUE(writerAlone.load());
}

// A waiting writer turns new readers away; when it is done they get in again.
TEST(UtilonLocker, WaitingWriterGoesBeforeNewReaders) {
  CReadWriteLocker rw;
  rw.ReadLock();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    rw.WriteLock();
    writerIn = true;
    rw.WriteUnlock();
  });
  // Until the writer has asked, a second reader still gets in.
  bool refused = false;
  for (long i = 0; i < 2000000 && !refused; ++i) {
    const bool got = rw.TryReadLock();
    if (got) rw.ReadUnlock();
    refused = !got;
    if (!refused) std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writerIn.load());
  rw.ReadUnlock();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(rw.TryReadLock());
  rw.ReadUnlock();
  EXPECT_TRUE(rw.TryWriteLock());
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
