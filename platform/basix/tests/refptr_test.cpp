/*
 * Follows reference counts through CRefPtr's copies, moves, resets and conversions, using a Node
 * type whose constructor and destructor keep a global tally of live objects. RefCount shows how
 * many holders there are, and the tally shows whether the object was deleted at the right moment.
 * The last test repeats this with threads sharing the objects.
 */
#include "platform/basix/refptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/basix/referenced.h"
#include "platform/utilon/refstring.h"

namespace {

// Atomic because the last Unref, and with it the destructor, may run on any of the test threads.
std::atomic<int> g_alive{0};

class Node : public CReferenced {
 public:
  Node() { g_alive.fetch_add(1); }
  ~Node() override { g_alive.fetch_sub(1); }
  int value = 0;
};

class Derived : public Node {};

TEST(BasixRefPtr, HoldsOneReferencePerPointer) {
  g_alive = 0;
  {
    CRefPtr<Node> a(new Node);
    EXPECT_EQ(a->RefCount(), 1);
    CRefPtr<Node> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    CRefPtr<Node> c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(a->RefCount(), 2);
    c = a;  // same object
    EXPECT_EQ(a->RefCount(), 2);
    // Self-assignment goes through reset, which takes a reference before dropping one: 2, 3, 2.
    c = c;
    EXPECT_EQ(a->RefCount(), 2);
    c.reset();
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(g_alive.load(), 1);
  }
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(BasixRefPtr, ReleaseAdoptAndConversions) {
  g_alive = 0;
  CRefPtr<Derived> d(new Derived);
  CRefPtr<Node> n = d;  // derived to base shares the object
  EXPECT_EQ(n->RefCount(), 2);
  // release passes the reference to raw without changing the count, and Adopt below takes it over
  // without a Ref; a plain CRefPtr(raw) would leave one reference too many.
  Node* raw = n.release();
  EXPECT_EQ(raw->RefCount(), 2);
  CRefPtr<Node> adopted = CRefPtr<Node>::Adopt(raw);
  EXPECT_EQ(adopted->RefCount(), 2);
  EXPECT_TRUE(adopted == d.get());
  d = nullptr;
  EXPECT_EQ(g_alive.load(), 1);
  adopted = nullptr;
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(BasixRefPtr, WorksOverUtilonStrings) {
  CRefPtr<CString> s(new CString(u"文本"));
  CRefPtr<CString> t = s;
  EXPECT_EQ(s->RefCount(), 2);
  EXPECT_EQ(t->View(), u"文本");
}

TEST(BasixRefPtr, ReassignmentToTheObjectItHoldsKeepsItAlive) {
  g_alive = 0;
  CRefPtr<Node> a(new Node);
  Node* p = a.get();
  // The count goes 1, 2, 1. Dropping the old reference first would reach 0 and delete the object
  // before it is taken again.
  a = p;  // the only reference, reassigned to itself
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(a->RefCount(), 1);
}

// Eight threads copy and drop pointers to shared objects; every object must
// die exactly once, when its last pointer goes.
TEST(BasixRefPtr, CountingAcrossEightThreads) {
  g_alive = 0;
  constexpr int kObjects = 16;
  std::vector<CRefPtr<Node>> shared;
  for (int i = 0; i < kObjects; ++i) shared.emplace_back(new Node);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      std::vector<CRefPtr<Node>> mine;
      for (int i = 0; i < 20000; ++i) {
        // Adding t makes the threads start at different objects while all of them still visit the
        // same 16.
        mine.push_back(shared[static_cast<size_t>((i + t) % kObjects)]);
        // At 33 pointers the oldest 16 are dropped, so copies, moves and releases keep mixing
        // across threads.
        if (mine.size() > 32) mine.erase(mine.begin(), mine.begin() + 16);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread's own vector is gone after the join, leaving only the reference in shared.
  for (auto& p : shared) EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(g_alive.load(), kObjects);
  // Hand every object to the threads alone; they drop the last references.
  std::vector<std::vector<CRefPtr<Node>>> handed(8);
  for (int t = 0; t < 8; ++t) handed[static_cast<size_t>(t)] = shared;
  // Each object had 9 references, one here and one in each of the eight vectors; now the threads
  // hold the last 8.
  shared.clear();
  threads.clear();
  for (int t = 0; t < 8; ++t) threads.emplace_back([&handed, t] { handed[static_cast<size_t>(t)].clear(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_alive.load(), 0);
}

}  // namespace
