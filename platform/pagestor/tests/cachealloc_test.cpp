// A full page cache reuses the frames it evicts: misses over a file larger
// than the cache take nothing from the heap, and changed pages that spill
// take no frame and no list entry either. The binary counts operator new
// (C buffers are not counted, so that the count also works under the
// sanitizers, which own malloc).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/os/file.h"
#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"
#include "tests/testutil/newcount.h"

namespace {

constexpr int kCapacity = 32;
constexpr int kPages = 8 * kCapacity;

TEST(CacheAllocation, MissesOfAFullCacheReuseEvictedFrames) {
  os::MemFileSystem mem;
  os::ScopedFileSystem scope(&mem);
  CFileManager fm(kCapacity, 1 << 26, 8192, 100);
  ASSERT_TRUE(fm.New(u"a.vrd", u"a.log"));
  ASSERT_TRUE(fm.BeginAtom());
  for (int i = 0; i < kPages; ++i) {
    const int page = fm.NewPage();
    ASSERT_EQ(page, i);
    std::memset(fm.GetCache(page), i, 4096);
    fm.ReleaseChangedCache(page);
  }
  ASSERT_TRUE(fm.EndAtom());

  // Every read below misses: the pages go round a file eight times the cache.
  auto readAll = [&] {
    for (int i = 0; i < kPages; ++i) {
      const char* p = fm.GetCache(i);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p[100], static_cast<char>(i));
      fm.ReleaseCache(i);
    }
  };
  readAll();
  uint64_t before = vorntest::NewCount();
  readAll();
  EXPECT_EQ(vorntest::NewCount() - before, 0u) << "reads of " << kPages << " pages";

  // Changed pages spill in batches and rewrite their records in place; once
  // every page has its record in the atom and the lists of changed frames
  // and of records have grown, changing and spilling take nothing from the
  // heap.
  constexpr int kPasses = 3;
  ASSERT_TRUE(fm.BeginAtom());
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass == kPasses - 1) before = vorntest::NewCount();
    for (int i = 0; i < kPages; ++i) {
      std::memset(fm.GetCache(i), i + pass + 1, 4096);
      fm.ReleaseChangedCache(i);
    }
  }
  EXPECT_EQ(vorntest::NewCount() - before, 0u) << "changes of " << kPages << " pages";
  ASSERT_TRUE(fm.EndAtom());
  for (int i = 0; i < kPages; ++i) {
    ASSERT_EQ(fm.GetCache(i)[7], static_cast<char>(i + kPasses)) << i;
    fm.ReleaseCache(i);
  }
  ASSERT_TRUE(fm.Close());
}

}  // namespace
