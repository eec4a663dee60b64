/*
 * Checks when a file manager takes back the memory it gave to cache objects, and whom it tells.
 * Both tests make a file in an in-memory file system, have the manager fill caches, and then force
 * the data out: by going over the budget, clearing free memory, deleting, releasing the last pin
 * or closing the file. A counting observer records how often data went and which cache lost it
 * last. The cache objects themselves stay alive throughout, so a null Data() shows that only the
 * memory is gone.
 */
#include "platform/pagestor/memorycache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"

namespace {

struct Counter : CCacheObserver {
  void OnCacheDataChanged(CMemoryCache* cache) override {
    ++calls;
    last = cache;
  }
  int calls = 0;
  CMemoryCache* last = nullptr;
};

class MemoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fm_.New(u"m.vrd", u"m.log")); }
  // Members are destroyed in reverse order, so the manager goes first, while the file system it
  // works on is still in place.
  os::MemFileSystem mem_;
  os::ScopedFileSystem scope_{&mem_};
  CFileManager fm_{64, 1048576, 64, 100};  // a 64 KB budget
};

// Over the budget, unpinned caches lose their data oldest first and their
// observers hear of it; pinned ones keep theirs.
TEST_F(MemoryCacheTest, UnpinnedDataGoesWhenOverBudget) {
  std::vector<std::unique_ptr<CMemoryCache>> caches;
  Counter seen;
  auto add = [&](int kb) {
    caches.push_back(std::make_unique<CMemoryCache>(&fm_));
    CMemoryCache* c = caches.back().get();
    ASSERT_TRUE(fm_.GetMemory(c, kb * 1024, 1, true));
    ASSERT_NE(c->Data(), nullptr);
    EXPECT_EQ(c->Data()[100], 0);
    ASSERT_TRUE(fm_.RegisterMemoryCacheObserver(c, &seen));
  };
  add(20);
  // The oldest cache is pinned, so the eviction below has to pass over it and take the second.
  caches[0]->IncUsedCount(1, true);
  add(20);
  add(20);
  EXPECT_EQ(seen.calls, 0) << "60 KB fit";
  add(20);
  // 80 KB: the oldest unpinned cache went.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.last, caches[1].get());
  EXPECT_EQ(caches[1]->Data(), nullptr);
  // 60 KB held plus 40 KB makes 100 KB. Dropping one 20 KB cache leaves 80, still over 64, so two
  // must go.
  add(40);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(caches[2]->Data(), nullptr);
  EXPECT_EQ(caches[3]->Data(), nullptr);
  EXPECT_NE(caches[0]->Data(), nullptr) << "pinned";
  EXPECT_NE(caches[4]->Data(), nullptr) << "the new one";
  caches[0]->DecUsedCount(1, true, false);
  fm_.ClearFreeMemory();
  EXPECT_EQ(caches[0]->Data(), nullptr);
  EXPECT_EQ(caches[4]->Data(), nullptr);
  EXPECT_EQ(seen.calls, 5);
}

TEST_F(MemoryCacheTest, ObserversDeletionAndClose) {
  Counter seen;
  auto cache = std::make_unique<CMemoryCache>(&fm_);
  ASSERT_TRUE(fm_.GetMemory(cache.get(), 1000, 1, true));
  ASSERT_TRUE(fm_.RegisterMemoryCacheObserver(cache.get(), &seen));
  EXPECT_TRUE(cache->HasObserver(&seen));
  ASSERT_TRUE(fm_.DeleteMemory(cache.get(), true, true));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.last, cache.get());
  EXPECT_EQ(cache->Data(), nullptr);
  ASSERT_TRUE(fm_.GetMemory(cache.get(), 1000, 1, true));
  ASSERT_TRUE(fm_.UnregisterMemoryCacheObserver(cache.get(), &seen));
  EXPECT_FALSE(fm_.UnregisterMemoryCacheObserver(cache.get(), &seen));
  // Releasing the last pin with the release flag drops the data.
  cache->IncUsedCount();
  cache->DecUsedCount(1, false, true);
  EXPECT_EQ(cache->Data(), nullptr);
  // Closing the file drops what is left; the cache outlives the file.
  ASSERT_TRUE(fm_.GetMemory(cache.get(), 1000, 1, true));
  ASSERT_TRUE(fm_.RegisterMemoryCacheObserver(cache.get(), &seen));
  ASSERT_TRUE(fm_.Close());
  EXPECT_EQ(cache->Data(), nullptr);
  // One call came from DeleteMemory and one from Close. The drop at the last pin fell while the
  // observer was unregistered.
  EXPECT_EQ(seen.calls, 2);
  cache.reset();
  CMemoryCache foreign(nullptr);
  EXPECT_FALSE(fm_.GetMemory(&foreign, 10, 1, true));
}

}  // namespace
