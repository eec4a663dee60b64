// A full page cache reuses the frames it evicts: misses over a file larger
// than the cache take nothing from the heap, and changed pages that spill
// take no frame and no list entry either. The binary counts operator new
// (C buffers are not counted, so that the count also works under the
// sanitizers, which own malloc) and the frames made, which come from the
// frame slabs instead. Those slabs go back once their frames have gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/os/file.h"
#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/pagefile_internal.h"
#include "tests/testutil/newcount.h"

namespace {

constexpr int kCapacity = 32;
constexpr int kPages = 8 * kCapacity;

// Heap allocations and frames made so far.
uint64_t Taken() { return vorntest::NewCount() + pagestor_internal::FramesMade(); }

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
  uint64_t before = Taken();
  readAll();
  EXPECT_EQ(Taken() - before, 0u) << "reads of " << kPages << " pages";

  // Changed pages spill in batches and rewrite their records in place; once
  // every page has its record in the atom and the lists of changed frames
  // and of records have grown, changing and spilling take nothing from the
  // heap.
  constexpr int kPasses = 3;
  ASSERT_TRUE(fm.BeginAtom());
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass == kPasses - 1) before = Taken();
    for (int i = 0; i < kPages; ++i) {
      std::memset(fm.GetCache(i), i + pass + 1, 4096);
      fm.ReleaseChangedCache(i);
    }
  }
  EXPECT_EQ(Taken() - before, 0u) << "changes of " << kPages << " pages";
  ASSERT_TRUE(fm.EndAtom());
  for (int i = 0; i < kPages; ++i) {
    ASSERT_EQ(fm.GetCache(i)[7], static_cast<char>(i + kPasses)) << i;
    fm.ReleaseCache(i);
  }
  ASSERT_TRUE(fm.Close());
}

// Frames of several caches, filled and dropped in turn, take their memory
// in slabs and give each slab back once its last frame goes.
TEST(CacheAllocation, FrameSlabsGoBackWhenTheirFramesGo) {
  os::MemFileSystem mem;
  os::ScopedFileSystem scope(&mem);
  const size_t slabsBefore = pagestor_internal::FrameSlabCount();
  constexpr int kBig = 3000;  // several slabs' worth of frames
  {
    CFileManager a(kBig, 1 << 26, 8192, 100);
    CFileManager b(kBig, 1 << 26, 8192, 100);
    ASSERT_TRUE(a.New(u"a.vrd", u"a.log"));
    ASSERT_TRUE(b.New(u"b.vrd", u"b.log"));
    ASSERT_TRUE(a.BeginAtom());
    ASSERT_TRUE(b.BeginAtom());
    // Interleaved, so that each slab holds frames of both caches.
    for (int i = 0; i < kBig; ++i) {
      for (CFileManager* fm : {&a, &b}) {
        const int page = fm->NewPage();
        ASSERT_EQ(page, i);
        std::memset(fm->GetCache(page), (fm == &a ? 1 : 2) + i, 4096);
        fm->ReleaseChangedCache(page);
      }
    }
    ASSERT_TRUE(a.EndAtom());
    ASSERT_TRUE(b.EndAtom());
    if (pagestor_internal::FrameSlabCount() > 0) {
      EXPECT_GE(pagestor_internal::FrameSlabCount(), slabsBefore + 2 * kBig * sizeof(CPageFrame) / (size_t{2} << 20));
    }
    ASSERT_TRUE(a.Close());
    for (int i = 0; i < kBig; ++i) {
      const char* p = b.GetCache(i);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p[4000], static_cast<char>(2 + i)) << i;
      b.ReleaseCache(i);
    }
    ASSERT_TRUE(b.Close());
  }
  EXPECT_LE(pagestor_internal::FrameSlabCount(), slabsBefore + 1) << "an empty slab may stay for the next frames";
}

}  // namespace
