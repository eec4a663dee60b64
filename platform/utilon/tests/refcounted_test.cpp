/*
 * Tests the counting of CRefCountedObject through a subclass whose destructor adds to a global
 * counter, so a test can tell how often an object was deleted after it is gone. Objects start at
 * count 0, the Unref from 1 to 0 deletes, and UnrefNoDelete only counts. Tests that read the
 * counter set it to 0 first.
 */
#include "platform/utilon/refcounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Atomic, since in the concurrent test a wrong deletion could come from a worker thread.
std::atomic<int> g_deleted{0};

class Counted : public CRefCountedObject {
 public:
  ~Counted() override { g_deleted.fetch_add(1); }
};

TEST(UtilonRefCounted, LastUnrefDeletesOnce) {
  g_deleted = 0;
  auto* p = new Counted;
  EXPECT_EQ(p->RefCount(), 0);
  p->Ref();
  p->Ref();
  p->Unref();
  EXPECT_EQ(g_deleted.load(), 0);
  p->Unref();
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST(UtilonRefCounted, UnrefNoDeleteNeverDeletes) {
  g_deleted = 0;
  auto* lent = new Counted;  // a lent object with count 0
  lent->Ref();
  EXPECT_EQ(lent->UnrefNoDelete(), 0);
  EXPECT_EQ(lent->UnrefNoDelete(), 0);
  EXPECT_EQ(lent->Unref(), 0);  // count already 0: nothing happens
  EXPECT_EQ(g_deleted.load(), 0);
  delete lent;
}

TEST(UtilonRefCounted, CopyStartsUnreferenced) {
  auto* a = new Counted;
  a->Ref();
  auto* b = new Counted(*a);
  EXPECT_EQ(b->RefCount(), 0);
  *b = *a;
  // Neither copying nor assigning takes over the count of 1 held on a.
  EXPECT_EQ(b->RefCount(), 0);
  a->Unref();
  delete b;
}

TEST(UtilonRefCounted, ConcurrentRefUnrefDeletesExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    g_deleted = 0;
    auto* p = new Counted;
    p->Ref();  // the test's own reference
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([p] {
        for (int i = 0; i < 2000; ++i) {
          p->Ref();
          p->Unref();
        }
      });
    }
    // Each worker pairs its Ref with an Unref, so only the test's reference is left.
    for (auto& th : threads) th.join();
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(g_deleted.load(), 0);
    p->Unref();
    EXPECT_EQ(g_deleted.load(), 1);
  }
}

}  // namespace

namespace {

TEST(UtilonRefCounted, FreeReferenceGivesBackHeldAndUnheldObjects) {
  g_deleted = 0;
  auto* held = new Counted;
  held->Ref();
  held->Ref();
  held->FreeReference();  // another holder remains
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(held->RefCount(), 1);
  held->FreeReference();
  EXPECT_EQ(g_deleted.load(), 1);
  auto* never = new Counted;  // handed out without a reference
  // At count 0 FreeReference still deletes, where Unref does nothing.
  never->FreeReference();
  EXPECT_EQ(g_deleted.load(), 2);
}

}  // namespace
