// The trees' own read/write locks: searches on several threads while one
// thread changes the tree always see a consistent tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "platform/os/thread.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/pagestor/tests/bptree_testutil.h"
#include "platform/utilon/bytes.h"

namespace {

using bptreetest::Int64Prop;
using bptreetest::kSanitized;
using bptreetest::Rec;
using bptreetest::StructureCheck;
using bptreetest::TreeFile;

constexpr int kReaders = 4;

// Stops the readers when the writer's part ends, also through a failed
// ASSERT: otherwise they spin on and the thread destructors never return.
class StopReaders {
 public:
  StopReaders(std::atomic<bool>& stop, std::vector<std::unique_ptr<os::Thread>>& readers)
      : stop_(stop), readers_(readers) {}
  ~StopReaders() { Now(); }
  void Now() {
    stop_.store(true);
    readers_.clear();  // each thread joins as it goes
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::unique_ptr<os::Thread>>& readers_;
};

TEST(DBTreeLock, BPTreeSearchesBesideAWriter) {
  const int64_t n = kSanitized ? 4000 : 20000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  Int64Prop prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  tree.SetDuplicateType(1);
  // Even keys stay for good; the writer adds odd keys and removes them again,
  // all in one atom (commits run while no other thread reads).
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t k = 0; k < 2 * n; k += 2) ASSERT_TRUE(tree.Insert(&k, Rec(k)));
  ASSERT_TRUE(file.fm()->EndAtom());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<os::Thread>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<os::Thread>([&, r] {
      std::mt19937_64 rng(static_cast<uint64_t>(r));
      CFileAddressList list;
      while (!stop.load()) {
        const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) * 2;
        if (tree.Search(&k) != Rec(k)) failures.fetch_add(1);
        const int64_t lo = k;
        const int64_t hi = k + 40;
        list.Clear();
        if (!tree.Search(&lo, true, &hi, true, &list)) failures.fetch_add(1);
        int evens = 0;
        for (int i = 0; i < list.GetCount(); ++i) {
          if (i > 0 && !(list[i - 1] < list[i])) failures.fetch_add(1);
          evens += (list[i].offset - 16) / 4 % 2 == 0;
        }
        if (evens != std::min<int64_t>(21, n - k / 2)) failures.fetch_add(1);
      }
    }));
  }
  StopReaders stopReaders(stop, readers);
  {
    std::mt19937_64 rng(77);
    ASSERT_TRUE(file.fm()->BeginAtom());
    for (int round = 0; round < 4; ++round) {
      std::vector<int64_t> odd;
      for (int64_t i = 0; i < n / 2; ++i) {
        const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) * 2 + 1;
        if (tree.Insert(&k, Rec(k))) odd.push_back(k);
      }
      for (int64_t k : odd) ASSERT_TRUE(tree.Delete(&k, Rec(k)));
    }
  }
  stopReaders.Now();
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(failures.load(), 0);
  std::vector<bptreetest::Entry> entries;
  EXPECT_TRUE(StructureCheck(tree).Run(&entries));
  EXPECT_EQ(static_cast<int64_t>(entries.size()), n);
}

// The writer beside readers of the even keys 0 .. 2n - 2: rounds of odd
// keys inserted at random and deleted again split and merge the leaves.
void SplitAndMergeOddKeys(CBPTree& tree, int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4; ++round) {
    std::vector<int64_t> odd;
    for (int64_t i = 0; i < n / 2; ++i) {
      const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) * 2 + 1;
      if (tree.Insert(&k, Rec(k))) odd.push_back(k);
    }
    for (int64_t k : odd) ASSERT_TRUE(tree.Delete(&k, Rec(k)));
  }
}

// Point lookups and key-range walks of neighbouring keys remember their
// leaf per thread; a writer on another thread splits and merges those
// leaves between them.
TEST(DBTreeLock, BPTreeNeighbouringLookupsBesideAWriter) {
  const int64_t n = kSanitized ? 4000 : 20000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  CBPTreeProp_Int64 prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  tree.SetDuplicateType(1);
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t k = 0; k < 2 * n; k += 2) ASSERT_TRUE(tree.Insert(&k, Rec(k)));
  ASSERT_TRUE(file.fm()->EndAtom());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<os::Thread>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<os::Thread>([&, r] {
      int64_t k = r * (n / kReaders);
      while (!stop.load()) {
        k = (k + 1) % (2 * n);
        const FileAddress found = tree.SearchFirst(&k, &k);
        // Even keys stay; an odd key is there or not, but never another's.
        if (k % 2 == 0 ? found != Rec(k) : (!found.IsNull() && found != Rec(k))) failures.fetch_add(1);
        std::vector<int64_t> walked;
        const int64_t high = k + 1;
        if (!tree.Visit(&k, &high, [&](const char* key, const FileAddress& data) {
              const int64_t v = utilon::Load<int64_t>(key);
              if (data != Rec(v)) failures.fetch_add(1);
              walked.push_back(v);
              return true;
            })) {
          failures.fetch_add(1);
        }
        // The even key of [k, k + 1] is always there, the odd one maybe.
        const int64_t even = k % 2 == 0 ? k : k + 1;
        const bool hasEven = std::count(walked.begin(), walked.end(), even) == 1 && even < 2 * n;
        if ((even < 2 * n) != hasEven || walked.size() > 2 || !std::is_sorted(walked.begin(), walked.end())) {
          failures.fetch_add(1);
        }
      }
    }));
  }
  StopReaders stopReaders(stop, readers);
  ASSERT_TRUE(file.fm()->BeginAtom());
  ASSERT_NO_FATAL_FAILURE(SplitAndMergeOddKeys(tree, n, 78));
  stopReaders.Now();
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(failures.load(), 0);
}

// Exact searches stepping up and down (their leaf hint looks both ways)
// beside a writer that splits and merges leaves.
TEST(DBTreeLock, ExactSearchesUpAndDownBesideAWriter) {
  const int64_t n = kSanitized ? 4000 : 20000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  CBPTreeProp_Int64 prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  tree.SetDuplicateType(1);
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t k = 0; k < 2 * n; k += 2) ASSERT_TRUE(tree.Insert(&k, Rec(k)));
  ASSERT_TRUE(file.fm()->EndAtom());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> probes{0};
  std::vector<std::unique_ptr<os::Thread>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<os::Thread>([&, r] {
      int64_t k = r * (n / kReaders);
      const int64_t step = r % 2 == 0 ? 1 : 2 * n - 1;  // up, or down
      while (!stop.load()) {
        k = (k + step) % (2 * n);
        const FileAddress found = tree.Search(&k);
        if (k % 2 == 0 ? found != Rec(k) : (!found.IsNull() && found != Rec(k))) failures.fetch_add(1);
        probes.fetch_add(1);
      }
    }));
  }
  StopReaders stopReaders(stop, readers);
  ASSERT_TRUE(file.fm()->BeginAtom());
  ASSERT_NO_FATAL_FAILURE(SplitAndMergeOddKeys(tree, n, 79));
  stopReaders.Now();
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(probes.load(), 0);
}

TEST(DBTreeLock, RTreeSearchesBesideAWriter) {
  const int n = kSanitized ? 1500 : 6000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  ASSERT_TRUE(file.fm()->BeginAtom());
  const int blockRoot = CBlock::NewBlockRootPage(file.fm());
  ASSERT_TRUE(file.fm()->EndAtom());
  CBlock block(file.fm(), blockRoot);
  CRTree tree(&block, file.slot());
  // A fixed set of unit boxes on a grid at z 0; the writer churns boxes at z 10.
  auto gridBox = [](int i) {
    const double x = i % 100;
    const double y = i / 100;
    return RTreeBox{x, y, 0, x + 0.5, y + 0.5, 0.5};
  };
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int i = 0; i < n; ++i) ASSERT_TRUE(tree.Insert(gridBox(i), Rec(i)));
  ASSERT_TRUE(file.fm()->EndAtom());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<os::Thread>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<os::Thread>([&, r] {
      std::mt19937_64 rng(static_cast<uint64_t>(r) + 10);
      CFileAddressList list;
      while (!stop.load()) {
        const int i = static_cast<int>(rng() % static_cast<uint64_t>(n));
        const RTreeBox b = gridBox(i);
        list.Clear();
        tree.Search(RTreeBox{b.minX + 0.1, b.minY + 0.1, 0.1, b.minX + 0.2, b.minY + 0.2, 0.2}, &list, 0.0);
        if (list.GetCount() != 1 || list[0] != Rec(i)) failures.fetch_add(1);
        if (!tree.Exist(b, Rec(i))) failures.fetch_add(1);
      }
    }));
  }
  StopReaders stopReaders(stop, readers);
  std::mt19937_64 rng(5);
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<RTreeBox, FileAddress>> added;
    for (int i = 0; i < n; ++i) {
      const double x = static_cast<double>(rng() % 1000) / 10.0;
      const double y = static_cast<double>(rng() % 600) / 10.0;
      const RTreeBox b{x, y, 10, x + 3, y + 3, 11};
      ASSERT_TRUE(tree.Insert(b, Rec(100000 + i)));
      added.emplace_back(b, Rec(100000 + i));
    }
    for (const auto& [b, a] : added) ASSERT_TRUE(tree.Delete(b, a));
  }
  stopReaders.Now();
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(failures.load(), 0);
  CFileAddressList all;
  tree.Search(RTreeBox{-1, -1, -1, 200, 200, 200}, &all, 0.0);
  EXPECT_EQ(all.GetCount(), n);
}

}  // namespace
