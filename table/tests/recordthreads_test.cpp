// What calculation workers and the editing thread share without a common
// lock: record cache lookups beside a writer, and the record commands'
// blocks taken on one thread and given back on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "table/record.h"
#include "table/recordcache.h"
#include "table/recordcommands.h"

namespace {

using namespace qor;

struct Probe : CDBRecordForCacheEx {
  Probe() : CDBRecordForCacheEx(nullptr, FileAddress{-1, 0}) {}
};

// Readers look up records that stay while a writer adds and removes others
// in the same and in new slots and chunks: a stable record is always found,
// a changing address gives its own record or nothing.
TEST(RecordCacheThreads, FindBesideAddAndRemoveSeesWhole) {
  constexpr int kStable = 512;
  constexpr int kRounds = 200;
  VORNRecordCacheArrayListArray cache(nullptr);
  std::deque<Probe> stable(kStable);
  auto stableAt = [](int i) { return FileAddress{i * 37 % 6000, 16 * (i % 8)}; };
  for (int i = 0; i < kStable; ++i) cache.Add(stableAt(i), &stable[static_cast<size_t>(i)]);
  // Changing addresses sit beside the stable ones and in chunks and slots
  // the stable ones never use.
  auto changingAt = [](int i) { return FileAddress{(i * 53 + 1) % 9000 + (i % 3) * 2048, 16 * (i % 11) + 8}; };
  constexpr int kChanging = 300;
  std::deque<Probe> changing(kChanging);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (!done.load(std::memory_order_acquire)) {
        i = (i + 7) % kStable;
        if (cache.Find(stableAt(i)) != &stable[static_cast<size_t>(i)]) faults.fetch_add(1);
        const int c = i % kChanging;
        CDBRecord* seen = cache.Find(changingAt(c));
        if (seen != nullptr && seen != &changing[static_cast<size_t>(c)]) faults.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kChanging; ++c) cache.Add(changingAt(c), &changing[static_cast<size_t>(c)]);
    for (int c = 0; c < kChanging; ++c) EXPECT_TRUE(cache.Remove(changingAt(c))) << c;
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  for (int c = 0; c < kChanging; ++c) EXPECT_EQ(cache.Find(changingAt(c)), nullptr);
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(cache.Find(stableAt(i)), &stable[static_cast<size_t>(i)]);
}

constexpr size_t kBlockSize = sizeof(CUpdateRecordCommand);

// Blocks given back come out again, none twice: on one thread, after
// another thread gave them back and ended, and while threads take, fill,
// check and give back at once.
TEST(RecordCommandBlockThreads, BlocksAreNeverHandedOutTwiceNorLost) {
  constexpr int kCount = 1000;  // more than a thread keeps for itself
  std::vector<void*> first;
  for (int i = 0; i < kCount; ++i) first.push_back(RecordCommandBlocks::Take(kBlockSize));
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()).size(), first.size());

  // Given back on a thread that ends: its list goes back to the shared one.
  std::thread([&] {
    for (void* b : first) RecordCommandBlocks::Give(b, kBlockSize);
  }).join();
  // This thread's own short list may serve first; past it come the blocks
  // the ended thread gave back.
  constexpr int kOwnListAtMost = 256;
  std::vector<void*> again;
  for (int i = 0; i < kCount + kOwnListAtMost; ++i) again.push_back(RecordCommandBlocks::Take(kBlockSize));
  const std::set<void*> taken(again.begin(), again.end());
  EXPECT_EQ(taken.size(), again.size());
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [&](void* b) { return taken.count(b) == 1; }))
      << "the blocks given back serve the next takes";
  for (void* block : again) RecordCommandBlocks::Give(block, kBlockSize);

  // Each thread marks its blocks and checks the mark before giving them
  // back, sometimes to another thread's list through a shared hand-over.
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> held;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 40 + t * 50; ++i) {
          auto* block = static_cast<unsigned char*>(RecordCommandBlocks::Take(kBlockSize));
          std::memset(block, t + 1, kBlockSize);
          held.push_back(block);
        }
        for (unsigned char* block : held) {
          if (std::count(block, block + kBlockSize, static_cast<unsigned char>(t + 1)) !=
              static_cast<long>(kBlockSize)) {
            overlaps.fetch_add(1);
          }
          RecordCommandBlocks::Give(block, kBlockSize);
        }
        held.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
