// Memory R-trees: ZyRTree's split, removal with reinsertion and root
// collapse, the validity tolerance, value ownership; CMemoryRTree and its
// node pool against a brute-force model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "platform/utilon/memoryrtree.h"
#include "platform/utilon/zyrtree.h"

namespace {

using Tree = ZyRTree<CMemoryRTreeValue*, double, 3, double, 40, 20>;

// Counts live values so that ownership mistakes show.
int g_live = 0;
// The id becomes the page of the stored address, so a search result can be traced to its insert.
// The overridden destructor also runs when a tree deletes the value through a base pointer.
class Counted : public CMemoryRTreeValue_FileAddress {
 public:
  explicit Counted(int id) : CMemoryRTreeValue_FileAddress(FileAddress{id, 0}) { ++g_live; }
  ~Counted() override { --g_live; }
};

struct Box {
  double min[3];
  double max[3];
};

Box Cube(double x, double y, double z, double size) {
  return Box{{x, y, z}, {x + size, y + size, z + size}};
}

// The cast holds because every value these tests insert is a CMemoryRTreeValue_FileAddress or
// derives from it. A set hides a value that was found twice.
std::set<int> Ids(const std::vector<CMemoryRTreeValue*>& values) {
  std::set<int> ids;
  for (CMemoryRTreeValue* v : values) {
    ids.insert(static_cast<CMemoryRTreeValue_FileAddress*>(v)->GetFileAddress().page);
  }
  return ids;
}

std::set<int> SearchIds(Tree& tree, const Box& q, double t) {
  std::vector<CMemoryRTreeValue*> found;
  tree.Search(q.min, q.max, found, t);
  return Ids(found);
}

class ZyRTreeTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local tree is gone, so the tree must have deleted every
  // value it still owned.
  void TearDown() override { EXPECT_EQ(g_live, 0) << "values leaked or deleted twice"; }
};

TEST_F(ZyRTreeTest, FortyFirstValueSplitsTheRootLeafIntoTwoLeavesOfAtLeastTwenty) {
  Tree tree(1e-12, 1e-6);
  for (int i = 0; i < 40; ++i) {
    // The cubes are 0.5 wide and 1 apart on x, so no two overlap.
    const Box b = Cube(i, 0, 0, 0.5);
    ASSERT_TRUE(tree.Insert(b.min, b.max, new Counted(i)));
  }
  EXPECT_EQ(tree.Root()->level, 0);
  EXPECT_EQ(tree.Root()->count, 40);
  const Box b = Cube(40, 0, 0, 0.5);
  // The root leaf is full at 40, so this insert must split it and put a new root above the halves.
  ASSERT_TRUE(tree.Insert(b.min, b.max, new Counted(40)));
  const auto* root = tree.Root();
  ASSERT_EQ(root->level, 1);
  ASSERT_EQ(root->count, 2);
  EXPECT_GE(root->branches[0].child->count, 20);
  EXPECT_GE(root->branches[1].child->count, 20);
  EXPECT_EQ(root->branches[0].child->count + root->branches[1].child->count, 41);
  EXPECT_EQ(SearchIds(tree, Cube(-1, -1, -1, 100), 0).size(), 41u);
}

TEST_F(ZyRTreeTest, RemovingAnEqualValueDeletesTheStoredOneAndReinsertsUnderfullLeaves) {
  Tree tree(1e-12, 1e-6);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    // Lays the values on a grid of 20 by 10: i = 47 lands at x = 7, y = 2.
    const Box b = Cube(i % 20, i / 20, 0, 0.5);
    ASSERT_TRUE(tree.Insert(b.min, b.max, new Counted(i)));
  }
  std::set<int> expected;
  for (int i = 0; i < kCount; ++i) expected.insert(i);
  std::mt19937 rng(7);
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < kCount; ++k) {
    const int i = order[static_cast<size_t>(k)];
    const Box b = Cube(i % 20, i / 20, 0, 0.5);
    // A different object naming the same record.
    CMemoryRTreeValue_FileAddress probe(FileAddress{i, 0});
    // The box leads to the entry and value equality picks it. The tree deletes its own stored
    // object; the probe lives on the stack and isn't a Counted, so it never affects g_live.
    ASSERT_TRUE(tree.Remove(b.min, b.max, &probe));
    expected.erase(i);
    // Exactly one value may go with each removal, even when an underfull leaf is dissolved and its
    // other values are inserted again.
    EXPECT_EQ(g_live, kCount - k - 1);
    // A full search runs on every 17th removal, and on each one once fewer than three values
    // remain.
    if (k % 17 == 0 || expected.size() < 3) {
      ASSERT_EQ(SearchIds(tree, Cube(-1, -1, -1, 100), 0), expected);
    }
    // A root with one branch is collapsed at once.
    EXPECT_TRUE(tree.Root()->level == 0 || tree.Root()->count >= 2);
  }
  EXPECT_EQ(tree.Root()->level, 0);
  EXPECT_EQ(tree.Root()->count, 0);
  CMemoryRTreeValue_FileAddress missing(FileAddress{1, 0});
  const Box b = Cube(0, 0, 0, 1);
  EXPECT_FALSE(tree.Remove(b.min, b.max, &missing));
}

TEST_F(ZyRTreeTest, ValidityToleranceAndSearchTolerance) {
  Tree tree(1e-12, 1e-6);
  Box inverted = Cube(0, 0, 0, 1);
  // On x the minimum is now 1.000001 against a maximum of 1, which the tree must refuse.
  inverted.min[0] = inverted.max[0] + 1e-6;
  Counted* refused = new Counted(1);
  EXPECT_FALSE(tree.Insert(inverted.min, inverted.max, refused));
  delete refused;  // the caller keeps a refused value
  std::vector<CMemoryRTreeValue*> found;
  EXPECT_EQ(tree.Search(inverted.min, inverted.max, found, 10.0), 0);

  const Box near = Cube(10, 0, 0, 1);
  ASSERT_TRUE(tree.Insert(near.min, near.max, new Counted(2)));
  // The query lies 0.5 past the box on x.
  const Box q = Cube(11.5, 0, 0, 1);
  // The stored box ends at x = 11 and the query starts at 11.5: a tolerance of 0.4 leaves a gap,
  // 0.6 closes it.
  EXPECT_TRUE(SearchIds(tree, q, 0.4).empty());
  EXPECT_EQ(SearchIds(tree, q, 0.6), std::set<int>{2});
  double mn[3], mx[3];
  ASSERT_TRUE(tree.TotalBox(mn, mx));
  EXPECT_EQ(mn[0], 10);
  EXPECT_EQ(mx[2], 1);
  tree.Clear();
  // A tolerance of 100 would easily reach the old box, so an empty result means the value is gone.
  EXPECT_TRUE(SearchIds(tree, q, 100).empty());
}

// CMemoryRTree on a shared pool: box, segment and callback searches,
// update, existence and delete against a model.
TEST(MemoryRTreeTest, AgreesWithABruteForceModelOnASharedPool) {
  // Declared outside the block so that it outlives both trees and can be checked after they are
  // destroyed.
  CMemoryRTreeNodePool pool;
  {
    CMemoryRTree a(&pool, 1e-6);
    CMemoryRTree b(&pool, 1e-6);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> pos(0, 100), size(0, 5);
    struct Entry {
      MemoryRTreeBox box;
      int id;
    };
    std::vector<Entry> model;
    for (int i = 0; i < 3000; ++i) {
      MemoryRTreeBox box;
      for (int d = 0; d < 3; ++d) {
        box.min[d] = pos(rng);
        box.max[d] = box.min[d] + size(rng);
      }
      (i % 2 == 0 ? a : b).Insert(box, new CMemoryRTreeValue_FileAddress(FileAddress{i, 0}));
      // Only the values of a enter the model. Those of b merely share the pool, so if nodes got
      // mixed up, odd ids would turn up in the results.
      if (i % 2 == 0) model.push_back({box, i});
    }
    // The pool serves both trees, so its nodes must match the sum of their counts.
    EXPECT_FALSE(pool.MemoryLeak(a.NodeCount() + b.NodeCount()));
    // Delete a third, move another third to new addresses.
    std::vector<Entry> kept;
    for (size_t k = 0; k < model.size(); ++k) {
      Entry e = model[k];
      CMemoryRTreeValue_FileAddress probe(FileAddress{e.id, 0});
      // By k % 3, entries are deleted (0), given a new address (1) or left as they are (2).
      if (k % 3 == 0) {
        ASSERT_TRUE(a.Delete(e.box, &probe));
        EXPECT_FALSE(a.Exist(e.box, &probe));
        continue;
      }
      if (k % 3 == 1) {
        // The box stays and only the value is exchanged: id 2 becomes 100002. Original ids are
        // below 3000, so the new ones can't collide with them.
        ASSERT_TRUE(a.Update(e.box, &probe, new CMemoryRTreeValue_FileAddress(FileAddress{e.id + 100000, 0})));
        e.id += 100000;
      }
      CMemoryRTreeValue_FileAddress now(FileAddress{e.id, 0});
      EXPECT_TRUE(a.Exist(e.box, &now));
      kept.push_back(e);
    }
    for (int q = 0; q < 100; ++q) {
      MemoryRTreeBox box;
      double p0[3], p1[3];
      for (int d = 0; d < 3; ++d) {
        box.min[d] = pos(rng);
        box.max[d] = box.min[d] + 10;
        p0[d] = pos(rng);
        p1[d] = pos(rng);
      }
      const double t = q % 2 == 0 ? 0.0 : 0.5;
      std::set<int> wantBox, wantSegment;
      for (const Entry& e : kept) {
        // The expected set uses the tree class's own overlap test, so this compares the tree's
        // search with a linear scan rather than checking the geometry.
        if (CMemoryRTree::BoxSegmentOverlap(e.box.min, e.box.max, p0, p1, t)) wantSegment.insert(e.id);
        bool in = true;
        // Boxes meet when their ranges overlap on all three axes. Touching counts, and t widens
        // the query on both sides.
        for (int d = 0; d < 3; ++d) in = in && e.box.max[d] >= box.min[d] - t && e.box.min[d] <= box.max[d] + t;
        if (in) wantBox.insert(e.id);
      }
      std::vector<CMemoryRTreeValue*> found;
      a.Search(box, &found, t);
      EXPECT_EQ(Ids(found), wantBox);
      found.clear();
      a.Search(p0, p1, &found, t);
      EXPECT_EQ(Ids(found), wantSegment);
      found.clear();
      auto test = [](const MemoryRTreeBox& b, void* data) {
        const auto* q = static_cast<const MemoryRTreeBox*>(data);
        for (int d = 0; d < 3; ++d) {
          if (b.max[d] < q->min[d] || b.min[d] > q->max[d]) return false;
        }
        return true;
      };
      // The unary plus turns the captureless lambda into a plain function pointer; the query box
      // reaches it through the data pointer.
      a.Search(&box, &found, +test);
      // The callback knows no tolerance, so it is compared with wantBox only for even q, where t
      // is 0.
      EXPECT_EQ(Ids(found), q % 2 == 0 ? wantBox : Ids(found));
    }
    EXPECT_FALSE(pool.MemoryLeak(a.NodeCount() + b.NodeCount()));
    a.Clear();
    // A cleared tree still keeps one node, its empty root.
    EXPECT_EQ(a.NodeCount(), 1);
  }
  // Both trees ended with the block above, so every node must be back in the pool.
  EXPECT_EQ(pool.LiveCount(), 0);
}

}  // namespace
