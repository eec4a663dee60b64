/*
 * Pins the containers behind the relationship engine without a database: the hashed set of cells,
 * the balanced tree of changed cells, the stack of indexes, the calculate list and the vertex
 * array. Besides contents, the tests fix bucket indexes, block counts, capacities and tree shapes,
 * so a change of allocation or rebalancing shows here. Tree shapes are read in pre-order and
 * compared with a simple recursive model, or with a second tree object whose root is held by the
 * test. The shape matters because the engine takes the roots of a round in that order.
 */
#include "calc/relcontainers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qor {
namespace {

// The addresses are invented, with no record behind them. The table comes last and defaults to 0,
// as most tests here need just an address and a field.
DBRelGraphVertex Vertex(int page, int offset, int field, int table = 0) {
  DBRelGraphVertex v;
  v.address = FileAddress{page, offset};
  v.tableIndex = static_cast<uint16_t>(table);
  v.fieldIndex = static_cast<uint16_t>(field);
  return v;
}

// Case 1: 1 x 1111 + 16 x 11 + 2 = 1289, already below 112121. Case 2: -1111 wraps to 4294966185,
// the mask leaves 2147482537, and the remainder is 29024. The larger cases are computed in
// unsigned arithmetic, because signed overflow is undefined in C++.
TEST(VertexHash, IndexWrapsInUnsigned32Bits) {
  struct Case {
    int page, offset, field, index;
  } cases[] = {
      {1, 16, 2, 1289},
      {-1, 0, 0, 29024},
      // 3,000,000 x 1111 does not fit in int32.
      {3000000, 4000, 7, static_cast<int>(((3000000u * 1111u + 4000u * 11u + 7u) & 0x7FFFFFFFu) % 112121u)},
      {0x7FFFFFFF, -16, 65535,
       static_cast<int>(((0x7FFFFFFFu * 1111u + static_cast<uint32_t>(-16) * 11u + 65535u) & 0x7FFFFFFFu) %
                        112121u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CDBRelGraphVertexHash::CalcHashIndex(FileAddress{c.page, c.offset}, c.field), c.index)
        << c.page << "," << c.offset << "," << c.field;
  }
}

// Filed with table 1 and deleted with table 9: address and field alone find the entry. The
// changed-cell tree differs, since its key includes the table index.
TEST(VertexHash, CellIdentityIgnoresTableIndex) {
  CDBRelGraphVertexHash hash;
  hash.Add(Vertex(5, 100, 3, 1), 0);
  EXPECT_NE(hash.Find(FileAddress{5, 100}, 3), nullptr);
  EXPECT_EQ(hash.Find(FileAddress{5, 100}, 4), nullptr);
  EXPECT_EQ(hash.Find(FileAddress{5, 101}, 3), nullptr);
  hash.Delete(Vertex(5, 100, 3, 9));
  EXPECT_TRUE(hash.IsEmpty());
}

// The second block is allocated as soon as the 102nd entry is taken, not when a 103rd is asked
// for. Pointers to entries aside, the test follows the slot numbers, which start at 0 and start
// there again after Clear.
TEST(VertexHash, BlocksGrowAtTheLastEntryAndSlotsAreReused) {
  CDBRelGraphVertexHash hash;
  EXPECT_EQ(hash.BlockCount(), 1);
  for (int i = 0; i < 101; ++i) hash.Add(Vertex(1, 16 + i, 0), -1);
  EXPECT_EQ(hash.BlockCount(), 1);
  hash.Add(Vertex(1, 16 + 101, 0), -1);  // the 102nd entry
  EXPECT_EQ(hash.BlockCount(), 2);
  EXPECT_EQ(hash.Count(), 102);

  // Freed slots come back before fresh ones: no third block.
  hash.Delete(FileAddress{1, 16}, 1);
  hash.Delete(FileAddress{1, 17}, 1);
  DBRelGraphVertexHashItem* reused = hash.Add(Vertex(9, 16, 0), 5);
  // Slots 0 and 1 were freed by the two deletes. Either may come back first; the test does not fix
  // which.
  EXPECT_LT(reused->slot, 2);
  // One of these takes the remaining freed slot and 100 take fresh ones, so 202 slots are in use.
  // Without reuse it would be 102 + 1 + 101 = 204, which fills the second block and brings a
  // third.
  for (int i = 0; i < 101; ++i) hash.Add(Vertex(2, 16 + i, 0), -1);
  EXPECT_EQ(hash.BlockCount(), 2);
  EXPECT_EQ(hash.Find(FileAddress{9, 16}, 0)->state, 5);

  hash.Clear();
  EXPECT_EQ(hash.BlockCount(), 1);
  EXPECT_TRUE(hash.IsEmpty());
  EXPECT_EQ(hash.Find(FileAddress{9, 16}, 0), nullptr);
  EXPECT_EQ(hash.Add(Vertex(3, 16, 0), 0)->slot, 0);
}

// The second argument is a field count, not a field: 3 removes fields 0, 1 and 2. Field 3 and the
// other record's cell remain, which makes 2.
TEST(VertexHash, DeleteByRecordTakesEveryFieldBelowTheCount) {
  CDBRelGraphVertexHash hash;
  for (int f = 0; f < 4; ++f) hash.Add(Vertex(7, 32, f), 0);
  hash.Add(Vertex(7, 48, 0), 0);
  hash.Delete(FileAddress{7, 32}, 3);
  EXPECT_EQ(hash.Count(), 2);
  EXPECT_NE(hash.Find(FileAddress{7, 32}, 3), nullptr);
  EXPECT_NE(hash.Find(FileAddress{7, 48}, 0), nullptr);
}

// Past one cell per bucket the set looks cells up through a filter: every
// filed cell is still found, with the state it was filed with, before and
// after the filter starts, after deletes and re-adds, and never after Clear.
TEST(VertexHash, ManyCellsAreFoundExactlyAcrossTheFilter) {
  // Twice as many cells as buckets, so the load passes one cell per bucket halfway through and
  // both ways of looking up are used.
  constexpr int kCells = CDBRelGraphVertexHash::m_VertexHashItemCount * 2;
  CDBRelGraphVertexHash hash;
  // Gives each i its own address: i = 250 becomes page 3, offset 16 + 50 x 40 = 2016, field 1. The
  // fields stay within 0 to 2, and the offsets on a page are 40 apart.
  auto cell = [](int i) { return Vertex(1 + i / 100, 16 + (i % 100) * 40, i % 3); };
  auto filed = [&](int i) {
    const DBRelGraphVertex v = cell(i);
    const DBRelGraphVertexHashItem* item = hash.Find(v.address, v.fieldIndex);
    return item != nullptr ? item->state : -100;
  };
  for (int i = 0; i < kCells; ++i) {
    // Every other cell is filed by the look-up that adds what it misses.
    if (i % 2 == 0) {
      hash.Add(cell(i), i);
    } else {
      bool added = false;
      hash.FindOrAdd(cell(i), i, added);
      ASSERT_TRUE(added) << i;
    }
    // The cell just filed, and the first, across the start of the filter.
    ASSERT_EQ(filed(i), i);
    ASSERT_EQ(filed(0), 0);
  }
  // Mismatches are summed and checked once, so a broad failure prints one line instead of one per
  // cell.
  int wrong = 0;
  for (int i = 0; i < kCells; ++i) wrong += filed(i) != i;
  EXPECT_EQ(wrong, 0);
  // Looked up again, each gives its entry as it is and adds nothing.
  wrong = 0;
  for (int i = 0; i < kCells; ++i) {
    // Starts as true so that FindOrAdd has to clear it. The state of -7 must be ignored, because a
    // cell that is already filed keeps its own.
    bool added = true;
    const DBRelGraphVertexHashItem* item = hash.FindOrAdd(cell(i), -7, added);
    wrong += added || item->state != i;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(hash.Count(), kCells);
  // Same addresses, other fields; other offsets: none is filed.
  int found = 0;
  for (int i = 0; i < kCells; ++i) {
    const DBRelGraphVertex v = cell(i);
    // Fields 3 to 5 are outside the range used, and an offset moved by 8 falls between two steps
    // of 40, so a hit here would be a false one.
    found += hash.Find(v.address, v.fieldIndex + 3) != nullptr;
    found += hash.Find(FileAddress{v.address.page, v.address.offset + 8}, v.fieldIndex) != nullptr;
  }
  EXPECT_EQ(found, 0);
  for (int i = 0; i < kCells; i += 2) hash.Delete(cell(i));
  // Half of the deleted cells come back with a negative state. Afterwards cell 4 has -4, cell 6 is
  // missing and cell 7 still has 7.
  for (int i = 0; i < kCells; i += 4) hash.Add(cell(i), -i);
  wrong = 0;
  for (int i = 0; i < kCells; ++i) wrong += filed(i) != (i % 4 == 0 ? -i : i % 2 == 0 ? -100 : i);
  EXPECT_EQ(wrong, 0);
  hash.Clear();
  found = 0;
  for (int i = 0; i < kCells; ++i) found += filed(i) != -100;
  EXPECT_EQ(found, 0);
  // A set that was cleared after the filter had started must file and find again.
  hash.Add(cell(7), 70);
  EXPECT_EQ(filed(7), 70);
}

// The root comes first, then its left and its right subtree. For distinct pages this sequence
// determines the shape of a search tree, so comparing it compares shapes.
std::vector<int> PreOrderPages(const CRelChangedVertexAVLTree& tree) {
  std::vector<DBRelChangedVertexNode*> nodes;
  tree.GetAllRelChangedVertex(nodes);
  std::vector<int> pages;
  for (const DBRelChangedVertexNode* n : nodes) pages.push_back(n->vertex.address.page);
  return pages;
}

// Checks heights and balance below node; gives the height.
int CheckBalanced(const DBRelChangedVertexNode* node) {
  // A missing child has height -1, which gives a leaf height 0.
  if (node == nullptr) return -1;
  const int l = CheckBalanced(node->left);
  const int r = CheckBalanced(node->right);
  EXPECT_LE(std::abs(l - r), 1);
  EXPECT_EQ(node->height, 1 + std::max(l, r));
  return node->height;
}

// Each insertion goes to the right edge, so single left rotations alone build this tree: seven
// nodes end up perfectly balanced under page 4.
TEST(ChangedTree, AscendingPagesGiveTheBalancedPreOrder) {
  CRelChangedVertexAVLTree tree;
  for (int page = 1; page <= 7; ++page) tree.Add(FileAddress{page, 16}, 0, 1, true);
  EXPECT_EQ(PreOrderPages(tree), (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
  EXPECT_EQ(tree.Count(), 7);
}

// In {3, 1, 2} page 2 lands to the right of 1, on the inner side below 3. It is first rotated
// above 1 and then above 3, which makes it the root.
TEST(ChangedTree, DoubleRotationsKeepTheOrder) {
  struct Case {
    std::vector<int> inserted;
    std::vector<int> preOrder;
  } cases[] = {
      {{3, 1, 2}, {2, 1, 3}},  // left-right
      {{1, 3, 2}, {2, 1, 3}},  // right-left
      {{7, 6, 5, 4, 3, 2, 1}, {4, 2, 1, 3, 6, 5, 7}},
  };
  for (const Case& c : cases) {
    CRelChangedVertexAVLTree tree;
    for (int page : c.inserted) tree.Add(FileAddress{page, 16}, 0, 0, true);
    EXPECT_EQ(PreOrderPages(tree), c.preOrder);
  }
}

// The textbook recursive AVL insertion, rebalancing at every level on the
// way back: the tree's shape (and so the order of a round's roots) must be
// exactly this one.
struct ModelNode {
  int page;
  int height = 0;
  std::unique_ptr<ModelNode> left, right;
};

int ModelHeight(const std::unique_ptr<ModelNode>& n) { return n == nullptr ? -1 : n->height; }

void ModelFix(ModelNode& n) { n.height = 1 + std::max(ModelHeight(n.left), ModelHeight(n.right)); }

// Lifts the left child above n if leftUp is set, otherwise the right one. The lifted node's inner
// subtree moves over to n, which keeps the key order. n refers to the owning pointer in the
// parent, so the last assignment links the new top in place.
void ModelRotate(std::unique_ptr<ModelNode>& n, bool leftUp) {
  std::unique_ptr<ModelNode> top = std::move(leftUp ? n->left : n->right);
  (leftUp ? n->left : n->right) = std::move(leftUp ? top->right : top->left);
  // The old top goes first, as the height of the new top is derived from it.
  ModelFix(*n);
  (leftUp ? top->right : top->left) = std::move(n);
  ModelFix(*top);
  n = std::move(top);
}

void ModelInsert(std::unique_ptr<ModelNode>& n, int page) {
  if (n == nullptr) {
    n = std::make_unique<ModelNode>();
    n->page = page;
    return;
  }
  // A repeated key changes nothing, so the levels above find no imbalance and recompute the same
  // heights.
  if (page == n->page) return;
  const bool left = page < n->page;
  ModelInsert(left ? n->left : n->right, page);
  // Insertion can unbalance a node only toward the side that has just grown, so one signed
  // difference is enough.
  if (ModelHeight(left ? n->left : n->right) - ModelHeight(left ? n->right : n->left) == 2) {
    std::unique_ptr<ModelNode>& child = left ? n->left : n->right;
    // True if the key went to the inner side of the child, which calls for the double rotation.
    // For {3, 1, 2} at node 3, left is true and 2 < 1 is false, so 2 is lifted above 1 before it
    // is lifted above 3.
    if ((page < child->page) != left) ModelRotate(child, !left);
    ModelRotate(n, left);
  }
  // Needed where no rotation took place; after one, n is the new top and gets the same height
  // again.
  ModelFix(*n);
}

// Writes the height beside the page, so a comparison also catches a tree of the right shape with
// wrong stored heights.
void ModelPreOrder(const std::unique_ptr<ModelNode>& n, std::vector<std::pair<int, int>>& out) {
  if (n == nullptr) return;
  out.emplace_back(n->page, n->height);
  ModelPreOrder(n->left, out);
  ModelPreOrder(n->right, out);
}

// Zigzag inserts 0, 9999, 2, 9997 and so on, closing in from both ends. The scattered case makes
// 20,000 insertions over 6007 different pages, so the other 13,993 are repeats and must leave
// shape and count alone.
TEST(ChangedTree, ShapeIsThatOfRecursiveInsertion) {
  struct Case {
    const char* name;
    int count;
    int (*page)(int i);
  } cases[] = {
      {"ascending", 5000, [](int i) { return i; }},
      {"descending", 5000, [](int i) { return 5000 - i; }},
      {"zigzag", 5000, [](int i) { return i % 2 == 0 ? i : 10000 - i; }},
      {"scattered, with repeats", 20000, [](int i) { return static_cast<int>((i * 7919u) % 6007u); }},
      // 0, 0, 1, 3, 3, 2, 6, 6, 4, ...: a new greatest, the greatest again,
      // one below it.
      {"ascending with repeats and older keys between", 6000, [](int i) { return i % 3 == 2 ? i / 2 : i - i % 3; }},
  };
  for (const Case& c : cases) {
    CRelChangedVertexAVLTree tree;
    std::unique_ptr<ModelNode> model;
    for (int i = 0; i < c.count; ++i) {
      tree.Add(FileAddress{c.page(i), 16}, 0, 0, true);
      ModelInsert(model, c.page(i));
    }
    std::vector<std::pair<int, int>> want;
    ModelPreOrder(model, want);
    std::vector<DBRelChangedVertexNode*> nodes;
    tree.GetAllRelChangedVertex(nodes);
    std::vector<std::pair<int, int>> got;
    for (const DBRelChangedVertexNode* n : nodes) got.emplace_back(n->vertex.address.page, n->height);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(tree.Count(), static_cast<int>(want.size())) << c.name;
  }
}

// Takes the root rather than the tree, so that it also reads a root held outside.
std::vector<std::pair<int, int>> PreOrderWithHeights(DBRelChangedVertexNode* root) {
  std::vector<std::pair<int, int>> out;
  CRelChangedVertexAVLTree::ForEachPreOrder(
      root, [&out](DBRelChangedVertexNode* n) { out.emplace_back(n->vertex.address.page, n->height); });
  return out;
}

// Ascending runs take a shortcut down the right edge, which deletes and
// outside changes of the root must not leave stale: the same steps on a
// root held outside the tree take the plain walk every time.
TEST(ChangedTree, AscendingRunsAfterDeletesAndRootChangesKeepTheShape) {
  // Both objects get the same steps. The second one's own Root() is not used: its nodes hang from
  // plainRoot, which is passed in with each call.
  CRelChangedVertexAVLTree tree;
  CRelChangedVertexAVLTree plain;
  DBRelChangedVertexNode* plainRoot = nullptr;
  auto add = [&](int page) {
    tree.Add(FileAddress{page, 16}, 0, 0, true);
    plain.InsertAVL(plainRoot, FileAddress{page, 16}, 0, 0, true);
  };
  auto remove = [&](int page) {
    tree.Delete(FileAddress{page, 16});
    plain.DeleteNode(plainRoot, FileAddress{page, 16});
  };
  for (int page = 1; page <= 3000; ++page) add(page);
  for (int page = 2990; page <= 3000; ++page) remove(page);  // the greatest and the right edge go
  // Takes out 1, 8, 15 and so on up to 498, so rotations on the left side can change the upper
  // levels before the next ascending run.
  for (int page = 1; page <= 500; page += 7) remove(page);
  for (int page = 3001; page <= 5000; ++page) add(page);
  add(4000);  // a repeat
  add(2);     // below the greatest
  for (int page = 5001; page <= 6000; ++page) add(page);
  EXPECT_EQ(PreOrderWithHeights(tree.Root()), PreOrderWithHeights(plainRoot));
  EXPECT_EQ(tree.Count(), static_cast<int>(PreOrderWithHeights(plainRoot).size()));
  // A caller removing the greatest through Root() changes the right edge.
  for (int page = 6000; page >= 5990; --page) {
    // Goes around Delete and changes the root through the reference that Root() returns. Anything
    // the tree remembers about its right edge has to be noticed as outdated by the insertions that
    // follow.
    tree.DeleteNode(tree.Root(), FileAddress{page, 16}, 0, 0, true);
    plain.DeleteNode(plainRoot, FileAddress{page, 16}, 0, 0, true);
  }
  for (int page = 6001; page <= 7000; ++page) {
    tree.InsertAVL(tree.Root(), FileAddress{page, 16}, 0, 0, true);
    plain.InsertAVL(plainRoot, FileAddress{page, 16}, 0, 0, true);
  }
  for (int page = 7001; page <= 8000; ++page) add(page);
  EXPECT_EQ(PreOrderWithHeights(tree.Root()), PreOrderWithHeights(plainRoot));
  // After Clear the remembered edge would point at released nodes, so an ascending run from page 1
  // must build a new tree, here checked against the model.
  tree.Clear();
  std::unique_ptr<ModelNode> model;
  for (int page = 1; page <= 100; ++page) {
    tree.Add(FileAddress{page, 16}, 0, 0, true);
    ModelInsert(model, page);
  }
  std::vector<std::pair<int, int>> want;
  ModelPreOrder(model, want);
  EXPECT_EQ(PreOrderWithHeights(tree.Root()), want);
}

// The second argument of Add is the table and the third the field. Field 2 of table 3 therefore
// sorts before field 5 of table 0, and tables matter only between equal fields. Page -1 sorts
// first, so pages compare as signed numbers.
TEST(ChangedTree, KeyOrderIsPageOffsetFieldThenTable) {
  CRelChangedVertexAVLTree tree;
  tree.Add(FileAddress{2, 16}, 0, 0, true);
  tree.Add(FileAddress{1, 32}, 0, 0, true);
  tree.Add(FileAddress{1, 16}, 3, 2, true);
  tree.Add(FileAddress{1, 16}, 1, 2, true);
  tree.Add(FileAddress{1, 16}, 0, 5, true);
  tree.Add(FileAddress{-1, 0}, 0, 0, true);
  std::vector<DBRelChangedVertexNode*> nodes;
  tree.GetAllRelChangedVertex(nodes);
  // In-order from the pre-order of a search tree: sort by the compare.
  std::vector<DBRelChangedVertexNode*> sorted = nodes;
  std::sort(sorted.begin(), sorted.end(), [](const DBRelChangedVertexNode* a, const DBRelChangedVertexNode* b) {
    // A positive result means that the key passed in comes before the node's key, so this is true
    // when a sorts before b.
    return CRelChangedVertexAVLTree::Compare(b, a->vertex.address, a->vertex.tableIndex, a->vertex.fieldIndex,
                                             a->calculateThis) > 0;
  });
  std::vector<std::vector<int>> keys;
  for (const DBRelChangedVertexNode* n : sorted) {
    keys.push_back({n->vertex.address.page, n->vertex.address.offset, n->vertex.fieldIndex, n->vertex.tableIndex});
  }
  EXPECT_EQ(keys, (std::vector<std::vector<int>>{
                      {-1, 0, 0, 0}, {1, 16, 2, 1}, {1, 16, 2, 3}, {1, 16, 5, 0}, {1, 32, 0, 0}, {2, 16, 0, 0}}));
}

// The second Add finds the same key and leaves the flag at false, although it passes true. With
// table 2 the key differs, and a second node appears.
TEST(ChangedTree, SameKeyKeepsTheFirstFlagAndTableIndexMakesTwoNodes) {
  CRelChangedVertexAVLTree tree;
  tree.Add(FileAddress{4, 16}, 1, 2, false);
  tree.Add(FileAddress{4, 16}, 1, 2, true);
  EXPECT_EQ(tree.Count(), 1);
  EXPECT_FALSE(tree.Root()->calculateThis);
  tree.Add(FileAddress{4, 16}, 2, 2, true);
  EXPECT_EQ(tree.Count(), 2);
}

TEST(ChangedTree, DeleteByRecordRemovesEveryCellAndStaysBalanced) {
  CRelChangedVertexAVLTree tree;
  for (int page = 1; page <= 40; ++page) tree.Add(FileAddress{page, 16}, 0, 0, true);
  for (int f = 0; f < 3; ++f) tree.Add(FileAddress{20, 32}, 0, f, true);
  // Delete by address has no field to go by and must find all three cells of the record, while
  // page 20 at offset 16 stays.
  tree.Delete(FileAddress{20, 32});
  EXPECT_EQ(tree.Count(), 40);
  CheckBalanced(tree.Root());
  for (int page = 1; page <= 40; page += 2) tree.Delete(FileAddress{page, 16});
  EXPECT_EQ(tree.Count(), 20);
  CheckBalanced(tree.Root());
  std::vector<int> pages = PreOrderPages(tree);
  std::sort(pages.begin(), pages.end());
  // With the odd pages gone, 2, 4, ..., 40 remain, so index i holds 2i + 2.
  for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i], 2 * static_cast<int>(i) + 2);
}

TEST(ChangedTree, FreedNodesAreReusedAndClearKeepsOneBlock) {
  CRelChangedVertexAVLTree tree;
  for (int page = 1; page <= 64; ++page) tree.Add(FileAddress{page, 16}, 0, 0, true);
  EXPECT_EQ(tree.BlockCount(), 2);  // the 64th node allocated the next block
  for (int page = 1; page <= 10; ++page) tree.Delete(FileAddress{page, 16});
  for (int page = 100; page < 110; ++page) tree.Add(FileAddress{page, 16}, 0, 0, true);
  EXPECT_EQ(tree.BlockCount(), 2);
  EXPECT_EQ(tree.Count(), 64);
  tree.Clear();
  // Clear gives back the blocks beyond the first, even though all 64 nodes were in use.
  EXPECT_EQ(tree.BlockCount(), 1);
  EXPECT_EQ(tree.Count(), 0);
  EXPECT_EQ(tree.Root(), nullptr);
}

// The 257th push is the first to grow the stack: 256 + 128 + 32 = 416. An empty stack pops -1,
// which the indexes pushed here, from 0 upward, cannot be mistaken for.
TEST(VertexStack, GrowsByHalfPlus32AndPopsLastInFirst) {
  CDBRelVertexStack stack;
  EXPECT_EQ(stack.Pop(), -1);
  EXPECT_TRUE(stack.Empty());
  for (int i = 0; i < 256; ++i) stack.Push(i);
  EXPECT_EQ(stack.Capacity(), 256);
  stack.Push(256);
  EXPECT_EQ(stack.Capacity(), 416);
  for (int i = 256; i >= 0; --i) ASSERT_EQ(stack.Pop(), i);
  EXPECT_EQ(stack.Pop(), -1);
}

// Add returns the index of the new item. An item made from a vertex takes over its pending count
// and the same link pointer, without copying the links; one made from an address starts with a
// pending count of 0. After Clear even index 0 is refused.
TEST(CalculateList, ItemsCopyTheVertexAndRefuseIndexesPastTheEnd) {
  CDBRelCalculateList list;
  DBRelGraphLink link{7, nullptr};
  DBRelGraphVertex v = Vertex(3, 16, 2, 1);
  v.pendingCount = 4;
  v.links = &link;
  EXPECT_EQ(list.Add(FileAddress{1, 16}, 0, 1), 0);
  EXPECT_EQ(list.Add(v), 1);
  EXPECT_EQ(list.GetItem(1).vertex.pendingCount, 4);
  EXPECT_EQ(list.GetItem(1).vertex.links, &link);
  EXPECT_FALSE(list.GetItem(1).computed);
  EXPECT_EQ(list.GetItem(0).vertex.pendingCount, 0);
  EXPECT_THROW(list.GetItem(2), std::out_of_range);
  EXPECT_THROW(list.GetItem(-1), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_THROW(list.GetItem(0), std::out_of_range);
}

// The evaluation holds an item while the ordering of a later round may add.
TEST(CalculateList, ItemsStayInPlaceAsTheListGrowsAndAfterClear) {
  CDBRelCalculateList list;
  // Holds the addresses of the items across all later additions; a list that moved its storage
  // while growing would leave them dangling.
  std::vector<const DBRelCalculateItem*> kept;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(list.Add(FileAddress{i, 16}, 0, 1), i);
    kept.push_back(&list.GetItem(i));
  }
  int moved = 0;
  for (int i = 0; i < 10000; ++i) {
    moved += &list.GetItem(i) != kept[static_cast<size_t>(i)] || list.GetItem(i).vertex.address.page != i;
  }
  EXPECT_EQ(moved, 0);
  list.Clear();
  // Items are used again after Clear, so the new first item must show the new address and not a
  // computed flag from before.
  EXPECT_EQ(list.Add(FileAddress{7, 16}, 0, 1), 0);
  EXPECT_EQ(list.GetItem(0).vertex.address.page, 7);
  EXPECT_FALSE(list.GetItem(0).computed);
}

// The first block holds 4096 / 24 = 170 vertices. The 171st asks for 259 x 24 = 6216 bytes,
// rounded up to 8192, which holds 341.
TEST(VertexArray, GrowsToWholeBlocksAndDeletesARecordFromTheSetToo) {
  CDBRelGraphVertexList list;
  EXPECT_EQ(list.Capacity(), 170);
  for (int i = 0; i < 171; ++i) list.Add(FileAddress{1 + i % 3, 16}, 0, i);
  // (170 x 3 / 2 + 4) vertices of 24 bytes round up to two blocks of 4096.
  EXPECT_EQ(list.Capacity(), 2 * 4096 / 24);
  CDBRelGraphVertexHash set;
  set.Add(Vertex(2, 16, 1), 0);
  set.Add(Vertex(2, 16, 4), 0);
  // The 171 vertices are spread evenly over pages 1 to 3, 57 each, so 114 are left. The set held
  // fields 1 and 4 of this record, both also in the list, and loses them in the same call.
  list.Delete(FileAddress{2, 16}, &set);
  EXPECT_EQ(list.Count(), 114);
  EXPECT_TRUE(set.IsEmpty());
  for (int i = 0; i < list.Count(); ++i) EXPECT_NE(list.GetItem(i).address.page, 2);
}

}  // namespace
}  // namespace qor
