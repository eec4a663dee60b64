/*
 * Checks atomic adds on 32-bit and 64-bit integers that return the value from before the add, and
 * the matching reads. One thread checks the results directly; then eight threads add to shared
 * counters, which are examined after all have joined.
 */
#include "platform/utilon/lockadd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kAdds = 10000;

TEST(UtilonLockAdd, ReturnsThePreviousValue) {
  int32_t v = 5;
  EXPECT_EQ(LockAdd(&v, 3), 5);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(LockAdd(&v, -10), 8);
  EXPECT_EQ(v, -2);
  // A value beyond 32 bits shows whether the wide form carries its upper half.
  int64_t w = int64_t{1} << 40;
  EXPECT_EQ(LockAdd64(&w, 1), int64_t{1} << 40);
  EXPECT_EQ(w, (int64_t{1} << 40) + 1);
}

// Under threads every add sees a distinct previous value: together they are
// exactly 0 .. n-1, which is what ID allocation relies on.
TEST(UtilonLockAdd, PreviousValuesAreDistinctUnderThreads) {
  int32_t counter = 0;
  int64_t counter64 = 0;
  // Each thread appends only to its own inner vector, and the outer one never changes size, so
  // recording needs no lock.
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::vector<int64_t>> seen64(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        seen[t].push_back(LockAdd(&counter, 1));
        seen64[t].push_back(LockAdd64(&counter64, 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto* all : {&seen, &seen64}) {
    std::vector<int64_t> merged;
    for (auto& v : *all) merged.insert(merged.end(), v.begin(), v.end());
    std::sort(merged.begin(), merged.end());
    ASSERT_EQ(merged.size(), size_t{kThreads} * kAdds);
    // After sorting, value i must stand at place i; a lost update would repeat a value and break
    // this.
    for (size_t i = 0; i < merged.size(); ++i) ASSERT_EQ(merged[i], static_cast<int64_t>(i));
  }
  EXPECT_EQ(LockRead(&counter), kThreads * kAdds);
  EXPECT_EQ(LockRead64(&counter64), int64_t{kThreads} * kAdds);
}

TEST(UtilonLockAdd, WorksInsideByteBuffers) {
  // Counters kept in mapped file bytes: 8-byte aligned slots of a page.
  alignas(8) unsigned char page[64] = {};
  // Offset 16 in an 8-aligned buffer keeps the counter on an 8-byte boundary.
  auto* id = reinterpret_cast<int64_t*>(page + 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([id] {
      for (int i = 0; i < kAdds; ++i) LockAdd64(id, 2);
    });
  }
  for (auto& th : threads) th.join();
  int64_t v;
  std::memcpy(&v, page + 16, 8);
  EXPECT_EQ(v, int64_t{2} * kThreads * kAdds);
}

}  // namespace
