// R-tree: node layout and splits, box, segment and callback searches against
// a brute-force model with deletes and updates, reopen round trips, the
// empty tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/pagestor/tests/bptree_testutil.h"

namespace {

using bptreetest::kSanitized;
using bptreetest::Rec;
using bptreetest::TreeFile;

struct Item {
  RTreeBox box;
  FileAddress data;
};

// Sorted, a result can be compared with the model whatever order the tree was walked in. `from`
// leaves out entries that were in the list before the search.
std::vector<FileAddress> Sorted(const CFileAddressList& list, int from = 0) {
  std::vector<FileAddress> v(list.GetData() + from, list.GetData() + list.GetCount());
  std::sort(v.begin(), v.end());
  return v;
}

// All comparisons are inclusive, so boxes that merely touch overlap, and the tolerance widens the
// query on every side. With maxX 1, minX 1.5 and t 0.5 the first test reads 1 >= 1 and holds.
bool Overlaps(const RTreeBox& b, const RTreeBox& q, double t) {
  return b.maxX >= q.minX - t && b.minX <= q.maxX + t && b.maxY >= q.minY - t &&
         b.minY <= q.maxY + t && b.maxZ >= q.minZ - t && b.minZ <= q.maxZ + t;
}

// Independent segment test: clips the segment against the grown box slab by slab.
bool SegmentMeets(const RTreeBox& b, const RTreePoint& p0, const RTreePoint& p1, double t) {
  const double lo[3] = {b.minX - t, b.minY - t, b.minZ - t};
  const double hi[3] = {b.maxX + t, b.maxY + t, b.maxZ + t};
  const double a[3] = {p0.x, p0.y, p0.z};
  const double d[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
  // Points of the segment are p0 + s * d with s from 0 to 1, and each axis narrows that range.
  // Going from x = -1 to x = 2 through a slab 0..1 leaves s between 1/3 and 2/3.
  double enter = 0.0;
  double leave = 1.0;
  for (int i = 0; i < 3; ++i) {
    // Without movement along an axis the division below would be by zero, so the start alone
    // decides. When p0 equals p1, all three axes come through here and the test becomes point in
    // box.
    if (std::fabs(d[i]) < 1e-300) {
      if (a[i] < lo[i] || a[i] > hi[i]) return false;
      continue;
    }
    double s0 = (lo[i] - a[i]) / d[i];
    double s1 = (hi[i] - a[i]) / d[i];
    // A segment running in the negative direction meets the high face first, so the two parameters
    // trade places.
    if (s0 > s1) std::swap(s0, s1);
    enter = std::max(enter, s0);
    leave = std::min(leave, s1);
    // Only a strictly empty range misses; enter equal to leave is a touch in one point and counts.
    if (enter > leave) return false;
  }
  return true;
}

// Sizes are never negative, so each min is at most its max, and a maxSize of 0 gives points. Every
// coordinate is drawn in a statement of its own, which fixes the order of draws for a given seed.
RTreeBox RandomBox(std::mt19937_64& rng, double world, double maxSize) {
  std::uniform_real_distribution<double> pos(0.0, world);
  std::uniform_real_distribution<double> size(0.0, maxSize);
  RTreeBox b;
  b.minX = pos(rng);
  b.minY = pos(rng);
  b.minZ = pos(rng);
  b.maxX = b.minX + size(rng);
  b.maxY = b.minY + size(rng);
  b.maxZ = b.minZ + size(rng);
  return b;
}

// A paged file with a block and a tree whose root slot sits in the slot page.
class RTreeFile {
 public:
  // The block's root page is made and committed in an atom of its own before block and tree are
  // attached. Tests then open their own atoms for changes.
  bool Create() {
    if (!file.Create()) return false;
    if (!file.fm()->BeginAtom()) return false;
    blockRoot = CBlock::NewBlockRootPage(file.fm());
    if (!file.fm()->EndAtom() || blockRoot < 0) return false;
    Attach();
    return true;
  }
  bool Reopen() {
    // Tree and block hold pointers into the old file manager, so they are dropped before the file
    // is reopened. The block's root page number is kept in this object and used again by Attach.
    tree.reset();
    block.reset();
    if (!file.Reopen()) return false;
    Attach();
    return true;
  }
  void Attach() {
    block = std::make_unique<CBlock>(file.fm(), blockRoot);
    tree = std::make_unique<CRTree>(block.get(), file.slot());
  }
  CFileManager* fm() { return file.fm(); }

  // The declaration order matters: destruction runs backwards, from tree to block to file, so
  // nothing outlives what it points to.
  TreeFile file;
  int blockRoot = -1;
  std::unique_ptr<CBlock> block;
  std::unique_ptr<CRTree> tree;
};

// Reads node items straight from the block and checks the tree's shape:
// fill 31..63 below the root, inner boxes holding their children's boxes,
// equal leaf depth. Returns the leaf items.
::testing::AssertionResult CheckShape(CBlock& block, const FileAddress& root, std::vector<Item>* leafItems,
                                      int* nodes) {
  leafItems->clear();
  *nodes = 0;
  // A root page below zero marks an empty tree, which is valid and reports no items and no nodes.
  if (root.page < 0) return ::testing::AssertionSuccess();
  int leafDepth = -1;
  // Every node address may turn up once. Besides catching shared nodes, this ends the recursion if
  // child addresses form a loop.
  std::set<std::pair<int, int>> seen;
  struct Walk {
    CBlock& block;
    std::vector<Item>* out;
    int* nodes;
    int* leafDepth;
    std::set<std::pair<int, int>>* seen;
    std::string err;
    // Checks one node, then either collects its items, if it is a leaf, or descends into each
    // child with that child's box as the bound. The first failure unwinds the whole walk through
    // the false results.
    bool Node(const FileAddress& at, int depth, const RTreeBox* parentBox) {
      if (!seen->insert({at.page, at.offset}).second) return Fail("node twice");
      char* data = block.GetData(at);
      if (data == nullptr) return Fail("node unreadable");
      ++*nodes;
      RTreeNodeHeader h;
      std::memcpy(&h, data, sizeof h);
      // A negative count gives an empty vector here and is refused by the range check below.
      std::vector<RTreeNodeItem> items(static_cast<size_t>(std::max(h.count, 0)));
      if (h.count > 0) std::memcpy(items.data(), data + 8, items.size() * sizeof(RTreeNodeItem));
      // The items have been copied, so the node is released before the descent and the walk holds
      // no block data while it recurses.
      block.ReleaseData(at, false);
      if (h.leaf > 1 || h.unused[0] || h.unused[1] || h.unused[2]) return Fail("leaf word");
      if (h.count < 1 || h.count > kRTreeMaxItems) return Fail("count out of range");
      // The root is exempt from the minimum fill, but as an inner node it needs at least two
      // children.
      if (depth > 0 && h.count < kRTreeMinItems) return Fail("node below minimum fill");
      if (depth == 0 && h.leaf == 0 && h.count < 2) return Fail("inner root with one item");
      for (const auto& it : items) {
        // A parent's box may be larger than its children need. Only a child sticking out is wrong,
        // because a search that skips the parent would then miss it.
        if (parentBox && (it.box.minX < parentBox->minX || it.box.maxX > parentBox->maxX ||
                          it.box.minY < parentBox->minY || it.box.maxY > parentBox->maxY ||
                          it.box.minZ < parentBox->minZ || it.box.maxZ > parentBox->maxZ)) {
          return Fail("box outside its parent's box");
        }
        if (it.tag != 0) return Fail("tag not zero");
      }
      if (h.leaf == 1) {
        // The first leaf reached sets the depth, with -1 standing for not yet known, and all later
        // leaves must match it.
        if (*leafDepth < 0) *leafDepth = depth;
        if (*leafDepth != depth) return Fail("leaves at different depths");
        for (const auto& it : items) out->push_back(Item{it.box, it.address});
        return true;
      }
      for (const auto& it : items) {
        if (!Node(it.address, depth + 1, &it.box)) return false;
      }
      return true;
    }
    bool Fail(const char* what) {
      // The first message is kept, so the result names the original failure.
      if (err.empty()) err = what;
      return false;
    }
  } walk{block, leafItems, nodes, &leafDepth, &seen, {}};
  if (!walk.Node(root, 0, nullptr)) return ::testing::AssertionFailure() << walk.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameItems(std::vector<Item> got, std::vector<Item> want) {
  // Items are paired by address, so this works only while each address occurs once in a list.
  // Boxes are compared exactly, without a tolerance, because the tree has to store them unchanged.
  auto less = [](const Item& a, const Item& b) { return a.data < b.data; };
  std::sort(got.begin(), got.end(), less);
  std::sort(want.begin(), want.end(), less);
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " items, want " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].data != want[i].data || !(got[i].box == want[i].box))
      return ::testing::AssertionFailure() << "item " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// ---- layout and splits ------------------------------------------------------

TEST(RTreeLayout, SixtyFourthItemSplitsLeafIntoTwoOf32) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::mt19937_64 rng(1);
  std::vector<Item> items;
  ASSERT_TRUE(f.fm()->BeginAtom());
  // Fills the root leaf to its limit without splitting it: an 8-byte head and 63 items of 64 bytes
  // take 4040 of the node's 4096 bytes.
  for (int i = 0; i < kRTreeMaxItems; ++i) {
    items.push_back(Item{RandomBox(rng, 100, 5), Rec(i)});
    ASSERT_TRUE(f.tree->Insert(items.back().box, items.back().data));
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  const FileAddress leafRoot = f.tree->GetRootAddr();
  FileAddress slot;
  {
    // The slot is read straight from the page, so this checks what the file holds and not only
    // what the tree object reports.
    char* page = f.fm()->GetCache(f.file.slot().page, 1);
    std::memcpy(&slot, page + f.file.slot().offset, 8);
    f.fm()->ReleaseCache(f.file.slot().page, 1);
  }
  EXPECT_EQ(slot, leafRoot);
  {
    const char* node = f.block->GetData(leafRoot);
    ASSERT_NE(node, nullptr);
    int32_t word;
    std::memcpy(&word, node, 4);
    EXPECT_EQ(word, 1) << "leaf word";
    std::memcpy(&word, node + 4, 4);
    EXPECT_EQ(word, kRTreeMaxItems);
    FileAddress a;
    // Item 5 starts at 8 + 64 * 5 = 328 and its address lies 56 bytes further, at 384. A leaf that
    // has not split still has its items in insertion order, so this must be Rec(5).
    std::memcpy(&a, node + 8 + 56 + 64 * 5, 8);
    EXPECT_EQ(a, Rec(5));
    double minX;
    std::memcpy(&minX, node + 8 + 64 * 5, 8);
    EXPECT_EQ(minX, items[5].box.minX);
    f.block->ReleaseData(leafRoot, false);
  }
  EXPECT_EQ(f.tree->GetSize(), 4096);

  ASSERT_TRUE(f.fm()->BeginAtom());
  // One item more than a leaf can hold. The 64 items are shared out 32 and 32 under a new inner
  // root, making three nodes.
  items.push_back(Item{RandomBox(rng, 100, 5), Rec(99)});
  ASSERT_TRUE(f.tree->Insert(items.back().box, items.back().data));
  ASSERT_TRUE(f.fm()->EndAtom());
  const FileAddress root = f.tree->GetRootAddr();
  ASSERT_NE(root, leafRoot);
  const char* node = f.block->GetData(root);
  ASSERT_NE(node, nullptr);
  int32_t leaf;
  int32_t count;
  std::memcpy(&leaf, node, 4);
  std::memcpy(&count, node + 4, 4);
  EXPECT_EQ(leaf, 0);
  EXPECT_EQ(count, 2);
  FileAddress children[2];
  // An inner node uses the same 64-byte items as a leaf; the address field then names a child
  // node.
  std::memcpy(&children[0], node + 8 + 56, 8);
  std::memcpy(&children[1], node + 8 + 64 + 56, 8);
  f.block->ReleaseData(root, false);
  EXPECT_EQ(children[0], leafRoot) << "the old node stays the first half";
  for (const FileAddress& c : children) {
    const char* half = f.block->GetData(c);
    ASSERT_NE(half, nullptr);
    std::memcpy(&count, half + 4, 4);
    EXPECT_EQ(count, kRTreeSplitItems);
    f.block->ReleaseData(c, false);
  }
  std::vector<Item> leafItems;
  int nodes = 0;
  ASSERT_TRUE(CheckShape(*f.block, root, &leafItems, &nodes));
  EXPECT_EQ(nodes, 3);
  EXPECT_EQ(f.tree->GetSize(), 3 * 4096);
  EXPECT_TRUE(SameItems(leafItems, items));
}

TEST(RTreeLayout, EmptyTreeAndOnlyRecord) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  // The empty box has its minima at +infinity and its maxima at -infinity, so the first union with
  // a real box yields that box unchanged.
  const RTreeBox empty = f.tree->TotalBox();
  EXPECT_EQ(empty, RTreeBox::Empty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.minX, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty.maxZ, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.tree->GetSize(), 0);
  CFileAddressList list;
  f.tree->Search(RTreeBox{-1e9, -1e9, -1e9, 1e9, 1e9, 1e9}, &list, 0.0);
  EXPECT_EQ(list.GetCount(), 0);
  const RTreeBox b{1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(f.tree->Exist(b, Rec(1)));

  ASSERT_TRUE(f.fm()->BeginAtom());
  // Deleting from a tree without a root is refused and has no effect on the insert that follows.
  EXPECT_FALSE(f.tree->Delete(b, Rec(1)));
  ASSERT_TRUE(f.tree->Insert(b, Rec(1)));
  EXPECT_EQ(f.tree->TotalBox(), b);
  EXPECT_TRUE(f.tree->Exist(b, Rec(1)));
  // The box matches but the address does not, so the entry must stay.
  EXPECT_FALSE(f.tree->Delete(b, Rec(2)));
  EXPECT_TRUE(f.tree->Delete(RTreeBox{2, 3, 4, 3, 4, 5}, Rec(1))) << "a box inside the entry's box";
  ASSERT_TRUE(f.fm()->EndAtom());
  EXPECT_TRUE(f.tree->IsEmpty());
  FileAddress slot;
  char* page = f.fm()->GetCache(f.file.slot().page, 1);
  std::memcpy(&slot, page + f.file.slot().offset, 8);
  f.fm()->ReleaseCache(f.file.slot().page, 1);
  // Removing the last entry puts page -1 back in the slot, the same mark CheckShape takes for an
  // empty tree.
  EXPECT_EQ(slot.page, -1);
  EXPECT_EQ(f.tree->TotalBox(), RTreeBox::Empty());

  // Every ordered comparison with NaN is false, so no search could find such a box again. The
  // insert has to be refused and leave the tree empty.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(f.fm()->BeginAtom());
  EXPECT_FALSE(f.tree->Insert(RTreeBox{nan, 0, 0, 1, 1, 1}, Rec(3)));
  ASSERT_TRUE(f.fm()->EndAtom());
  EXPECT_TRUE(f.tree->IsEmpty());
}

TEST(RTreeLayout, DissolvedLeafItemsAreFoundAgain) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::mt19937_64 rng(3);
  std::vector<Item> items;
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (int i = 0; i < 64; ++i) {
    items.push_back(Item{RandomBox(rng, 100, 5), Rec(i)});
    ASSERT_TRUE(f.tree->Insert(items.back().box, items.back().data));
  }
  // Two leaves of 32: deleting two items of one leaf leaves 31, then dissolves it.
  std::vector<Item> leafItems;
  int nodes = 0;
  ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes));
  ASSERT_EQ(nodes, 3);
  for (int k = 0; k < 2; ++k) {
    // CheckShape lists the items leaf by leaf, so the first two come from the same leaf. Victims
    // from different leaves would leave 31 in each, and nothing would dissolve.
    const Item victim = leafItems[static_cast<size_t>(k)];
    ASSERT_TRUE(f.tree->Delete(victim.box, victim.data));
    items.erase(std::find_if(items.begin(), items.end(), [&](const Item& it) { return it.data == victim.data; }));
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes));
  // The second delete takes the leaf to 30, below the minimum of 31. Its items join the other 32,
  // and 62 fit in one node.
  EXPECT_EQ(nodes, 1) << "the 62 items fit in one leaf root again";
  EXPECT_TRUE(SameItems(leafItems, items));
  for (const Item& it : items) EXPECT_TRUE(f.tree->Exist(it.box, it.data));
}

// A tree under the plain insert rules, as the tree with table IDs uses them.
class PlainRTree : public CRTree {
 public:
  PlainRTree(CBlock* block, const FileAddress& rootSlot) : CRTree(block, rootSlot) { UsePlainInsertRules(); }
};

// Writes a node of the given items; its address, or page -1.
FileAddress WriteNode(CBlock& block, bool leaf, const std::vector<RTreeNodeItem>& items) {
  // Nodes are written by hand so that a test can set up an exact shape that ordinary inserts might
  // not produce. The caller must keep the item count within what a node holds.
  const FileAddress at = block.Alloc(kRTreeNodeSize);
  char* data = block.GetData(at);
  if (data == nullptr) return FileAddress{-1, 0};
  // The braces zero the unused header bytes, which CheckShape requires to be zero.
  RTreeNodeHeader h{};
  h.leaf = leaf ? 1 : 0;
  h.count = static_cast<int32_t>(items.size());
  std::memcpy(data, &h, sizeof h);
  if (!items.empty()) std::memcpy(data + sizeof h, items.data(), items.size() * sizeof(RTreeNodeItem));
  block.ReleaseData(at, true);
  return at;
}

// A box inside two leaves' boxes grows neither: the closer centre takes it
// (the large leaf around it), under the plain rules the smaller box.
TEST(RTreeLayout, GrowthTieGoesToCloserCentreOrPlainlyToSmallerBox) {
  // Leaf A spans 0..100 by its corners, leaf B 20..60 inside it.
  auto leafItems = [](double lo, double hi, int first) {
    std::vector<RTreeNodeItem> items;
    for (int i = 0; i < kRTreeMinItems; ++i) {
      // Unit boxes alternate between the low and the high corner, so their union is exactly
      // lo..hi: for 20 and 60 they are 20..21 and 59..60. At the minimum fill, one more item fits
      // without a split.
      const double c = i % 2 == 0 ? lo : hi - 1;
      items.push_back(RTreeNodeItem{RTreeBox{c, c, c, c + 1, c + 1, c + 1}, 0, 0, Rec(first + i)});
    }
    return items;
  };
  const RTreeBox boxA{0, 0, 0, 100, 100, 100};
  const RTreeBox boxB{20, 20, 20, 60, 60, 60};
  // The probe's centre is 58.5 on each axis, 8.5 from A's centre at 50 and 18.5 from B's at 40, so
  // A is closer. B is smaller, with a volume of 64000 against 1000000. The two rules therefore
  // pick different leaves.
  const RTreeBox probe{58, 58, 58, 59, 59, 59};
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain rules" : "closer centre");
    RTreeFile f;
    ASSERT_TRUE(f.Create());
    ASSERT_TRUE(f.fm()->BeginAtom());
    const FileAddress a = WriteNode(*f.block, true, leafItems(0, 100, 0));
    const FileAddress b = WriteNode(*f.block, true, leafItems(20, 60, 100));
    ASSERT_GE(a.page, 0);
    ASSERT_GE(b.page, 0);
    const FileAddress root = WriteNode(*f.block, false, {RTreeNodeItem{boxA, 0, 0, a}, RTreeNodeItem{boxB, 0, 0, b}});
    char* page = f.fm()->GetCache(f.file.slot().page, 1);
    ASSERT_NE(page, nullptr);
    // The hand-made root goes straight into the slot, where the tree created below finds it.
    std::memcpy(page + f.file.slot().offset, &root, 8);
    f.fm()->ReleaseChangedCache(f.file.slot().page, 1, false);
    ASSERT_TRUE(f.fm()->EndAtom());

    std::unique_ptr<CRTree> tree;
    if (plain) {
      tree = std::make_unique<PlainRTree>(f.block.get(), f.file.slot());
    } else {
      tree = std::make_unique<CRTree>(f.block.get(), f.file.slot());
    }
    ASSERT_TRUE(f.fm()->BeginAtom());
    ASSERT_TRUE(tree->Insert(probe, Rec(999)));
    ASSERT_TRUE(f.fm()->EndAtom());
    const FileAddress want = plain ? b : a;
    const char* node = f.block->GetData(want);
    ASSERT_NE(node, nullptr);
    RTreeNodeHeader h;
    std::memcpy(&h, node, sizeof h);
    FileAddress last{-1, 0};
    // An insert without a split appends, so the new record must be the last item of the chosen
    // leaf.
    if (h.count > 0) std::memcpy(&last, node + 8 + 64 * (h.count - 1) + 56, 8);
    f.block->ReleaseData(want, false);
    EXPECT_EQ(h.count, kRTreeMinItems + 1);
    EXPECT_EQ(last, Rec(999));
  }
}

// ---- random changes against brute force ----------------------------------------

struct Probe {
  RTreeBox box;
  RTreePoint p0, p1;
  double tolerance;
};

// Compares box, segment and callback searches with a scan over all items. The generator is taken
// by reference and moves on, so repeated calls in one test try different probes.
void ExpectSearchesMatch(CRTree& tree, const std::vector<Item>& items, std::mt19937_64& rng, int probes) {
  for (int i = 0; i < probes; ++i) {
    const double t = (i % 3 == 0) ? 0.0 : (i % 3 == 1 ? 0.5 : 8.0);
    const RTreeBox q = RandomBox(rng, 1000, 60);
    CFileAddressList got;
    // An entry placed in the list beforehand shows that a search adds to the list and neither
    // clears nor overwrites it. Sorted then starts at index 1 to leave it out.
    got.Add(FileAddress{1, 16});
    tree.Search(q, &got, t);
    ASSERT_EQ(got[0], (FileAddress{1, 16})) << "searches append";
    std::vector<FileAddress> want;
    for (const Item& it : items) {
      if (Overlaps(it.box, q, t)) want.push_back(it.data);
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(Sorted(got, 1), want) << "box probe " << i;

    std::uniform_real_distribution<double> pos(-50.0, 1050.0);
    const RTreePoint p0{pos(rng), pos(rng), pos(rng)};
    // Every fifth segment has no length and so tests a single point. The starts range from -50 to
    // 1050, so some lie outside the world of the boxes.
    const RTreePoint p1 = i % 5 == 0 ? p0 : RTreePoint{p0.x + pos(rng) / 10, p0.y - pos(rng) / 10, p0.z + pos(rng) / 20};
    CFileAddressList seg;
    tree.Search(p0, p1, &seg, t);
    want.clear();
    for (const Item& it : items) {
      if (SegmentMeets(it.box, p0, p1, t)) want.push_back(it.data);
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(Sorted(seg), want) << "segment probe " << i;
  }
  // Callback search: boxes whose centre lies in a half space.
  struct HalfSpace {
    double x;
  } half{500.0};
  // The test looks at maxX alone. Whenever it holds for a child it holds for the parent's larger
  // box too, so skipping inner nodes by it can lose no hit.
  auto test = [](const RTreeBox& b, void* user) { return b.maxX >= static_cast<HalfSpace*>(user)->x; };
  CFileAddressList got;
  tree.Search(&half, &got, test);
  std::vector<FileAddress> want;
  for (const Item& it : items) {
    if (it.box.maxX >= half.x) want.push_back(it.data);
  }
  std::sort(want.begin(), want.end());
  ASSERT_EQ(Sorted(got), want) << "callback search";
}

TEST(RTreeModel, RandomChangesMatchBruteForceAndSurviveReopen) {
  const int n = kSanitized ? 3000 : 20000;
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::mt19937_64 rng(17);
  std::vector<Item> items;
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (int i = 0; i < n; ++i) {
    // Mostly small boxes, some long thin ones, a few points.
    const double size = i % 10 == 0 ? 300 : (i % 10 == 1 ? 0.0 : 20);
    items.push_back(Item{RandomBox(rng, 1000, size), Rec(i)});
    ASSERT_TRUE(f.tree->Insert(items.back().box, items.back().data));
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  std::vector<Item> leafItems;
  int nodes = 0;
  ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes));
  ASSERT_TRUE(SameItems(leafItems, items));
  EXPECT_EQ(f.tree->GetSize(), nodes * 4096);
  ExpectSearchesMatch(*f.tree, items, rng, 60);

  // Delete a third (by a box inside the entry's box for some), update a
  // tenth of the addresses, probe entries that are gone.
  ASSERT_TRUE(f.fm()->BeginAtom());
  // After the shuffle the tail of the vector is a random third. Of 20000 items 6666 go and 13334
  // stay.
  std::shuffle(items.begin(), items.end(), rng);
  const size_t keep = items.size() - items.size() / 3;
  for (size_t i = keep; i < items.size(); ++i) {
    RTreeBox probe = items[i].box;
    // For even indexes the probe shrinks to a plane through the middle of the box. It still lies
    // inside the entry's box, so the entry must be found through the address.
    if (i % 2 == 0) {
      const double cx = (probe.minX + probe.maxX) / 2;
      probe.minX = probe.maxX = cx;
    }
    ASSERT_TRUE(f.tree->Delete(probe, items[i].data)) << i;
  }
  const std::vector<Item> gone(items.begin() + static_cast<long>(keep), items.end());
  items.resize(keep);
  for (size_t i = 0; i < items.size(); i += 10) {
    // The new addresses start at 1000000, above every index used so far, so they cannot clash with
    // an existing record. The boxes stay as they were.
    const FileAddress moved = Rec(1000000 + static_cast<int64_t>(i));
    ASSERT_TRUE(f.tree->Update(items[i].box, items[i].data, moved));
    items[i].data = moved;
  }
  // An update of an entry that has been deleted must fail and not add it again.
  EXPECT_FALSE(f.tree->Update(gone[0].box, gone[0].data, Rec(5)));
  ASSERT_TRUE(f.fm()->EndAtom());
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_FALSE(f.tree->Exist(gone[i].box, gone[i].data));
    EXPECT_TRUE(f.tree->Exist(items[i].box, items[i].data));
  }
  // From here the checks depend on what was stored in the file, since block and tree are built
  // anew.
  ASSERT_TRUE(f.Reopen());
  ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes));
  ASSERT_TRUE(SameItems(leafItems, items));
  ExpectSearchesMatch(*f.tree, items, rng, 60);
  RTreeBox total = RTreeBox::Empty();
  // A union only picks minima and maxima and does no rounding, so the total can be compared
  // exactly. It also shows that the root's box has shrunk after the deletes.
  for (const Item& it : items) CRTree::BoxUnion(total, it.box);
  EXPECT_EQ(f.tree->TotalBox(), total);

  // Delete everything that is left; the tree ends empty with nothing leaked.
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(f.tree->Delete(items[i].box, items[i].data)) << i;
    // A full walk after every delete would be too slow, so the shape is checked at every 2000th.
    // The model is then what follows index i, as everything up to it has been deleted.
    if (i % 2000 == 0) {
      std::vector<Item> rest(items.begin() + static_cast<long>(i) + 1, items.end());
      ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes));
      ASSERT_TRUE(SameItems(leafItems, rest));
    }
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  EXPECT_TRUE(f.tree->IsEmpty());
  EXPECT_EQ(f.tree->TotalBox(), RTreeBox::Empty());
}

// Boxes on an integer grid share faces, edges and corners exactly, and so do
// the inner nodes' boxes above them: every comparison of a search meets its
// equal case. Searched full and again after half the boxes went, when nodes
// hold fewer items.
TEST(RTreeModel, GridSearchesAtTouchingEdgesMatchBruteForce) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::vector<Item> items;
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (int x = 0; x < 40; ++x) {
    for (int y = 0; y < 40; ++y) {
      for (int z = 0; z < 4; ++z) {
        // The running number, 0 to 6399 for 40 * 40 * 4 cells, serves as the record and also
        // chooses which boxes collapse to a point or a flat face.
        const int i = static_cast<int>(items.size());
        RTreeBox b{double(x), double(y), double(z), x + 1.0, y + 1.0, z + 1.0};
        if (i % 7 == 0) b = RTreeBox{b.minX, b.minY, b.minZ, b.minX, b.minY, b.minZ};  // a corner point
        if (i % 11 == 0) b.maxZ = b.minZ;                                               // a flat face
        items.push_back(Item{b, Rec(i)});
        ASSERT_TRUE(f.tree->Insert(b, items.back().data));
      }
    }
  }
  ASSERT_TRUE(f.fm()->EndAtom());

  struct Case {
    const char* what;
    RTreeBox q;
    double t;
  };
  // The coordinates, apart from the 1e-9 case, are exact in binary, so touching means equality:
  // -0.5 with a tolerance of 0.5 reaches exactly 0.
  const Case cases[] = {
      {"one cell, faces of its neighbours", {3, 3, 1, 4, 4, 2}, 0},
      {"corner of the world from outside", {-1, -1, -1, 0, 0, 0}, 0},
      {"just short of the world", {-1, -1, -1, -1e-9, -1e-9, -1e-9}, 0},
      {"short, reached by the tolerance", {-1, -1, -1, -0.5, -0.5, -0.5}, 0.5},
      {"far outside", {100, 100, 100, 101, 101, 101}, 0},
      {"a point on shared corners", {5, 5, 2, 5, 5, 2}, 0},
      {"a plane between layers", {0, 0, 2, 40, 40, 2}, 0},
      {"a line along shared edges", {7, 0, 1, 7, 40, 1}, 0},
      {"the far faces of the world", {40, 40, 4, 41, 41, 5}, 0},
      {"an empty query box", RTreeBox::Empty(), 0},
      {"the whole world", {0, 0, 0, 40, 40, 4}, 0},
  };
  std::mt19937_64 rng(5);
  // Cells from -2 to 41 place some probes partly or wholly outside the world of 0 to 40. For z the
  // remainder by 6 gives -2 to 5 around layers 0 to 4.
  std::uniform_int_distribution<int> cell(-2, 41);
  std::uniform_int_distribution<int> span(0, 3);
  for (int round = 0; round < 2; ++round) {
    auto expectMatch = [&](const RTreeBox& q, double t, const std::string& what) {
      CFileAddressList got;
      f.tree->Search(q, &got, t);
      std::vector<FileAddress> want;
      for (const Item& it : items) {
        if (Overlaps(it.box, q, t)) want.push_back(it.data);
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Sorted(got), want) << what << ", round " << round;
    };
    for (const Case& c : cases) expectMatch(c.q, c.t, c.what);
    for (int i = 0; i < 200; ++i) {
      const int x = cell(rng), y = cell(rng), z = cell(rng) % 6;
      const RTreeBox q{double(x), double(y), double(z), double(x + span(rng)), double(y + span(rng)),
                       double(z + span(rng))};
      expectMatch(q, i % 4 == 0 ? 1.0 : 0.0, "random grid probe " + std::to_string(i));
    }
    ASSERT_TRUE(f.fm()->BeginAtom());
    // The index runs downwards so that erasing an item does not shift those still to be visited.
    // Even positions go, which leaves 3200 items for the second round.
    for (size_t i = items.size(); i-- > 0;) {
      if (i % 2 == 1) continue;
      ASSERT_TRUE(f.tree->Delete(items[i].box, items[i].data)) << i;
      items.erase(items.begin() + static_cast<long>(i));
    }
    ASSERT_TRUE(f.fm()->EndAtom());
  }
}

// A full node other than the root gives the items farthest from its centre
// back for insertion again, at the leaves and at the inner level above them.
// Those distances are undefined for empty and unbounded boxes and all equal
// for copies of one box. Each kind, mixed with ordinary boxes, keeps the
// shape and the finds of a brute-force model through inserts and deletes.
TEST(RTreeModel, OutlyingItemsOfOddBoxesAreFoundAgain) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below can capture nothing. That is why the
    // unbounded case fetches infinity itself and does not use `inf`.
    RTreeBox (*odd)(std::mt19937_64& rng, int i);
  };
  const Case cases[] = {
      {"empty boxes", [](std::mt19937_64&, int) { return RTreeBox::Empty(); }},
      {"empty on one axis",
       [](std::mt19937_64& rng, int) {
         RTreeBox b = RandomBox(rng, 1000, 20);
         // The box is turned inside out on y alone, while x and z stay ordinary.
         b.maxY = b.minY - 1;
         return b;
       }},
      {"unbounded on one axis",
       [](std::mt19937_64& rng, int) {
         RTreeBox b = RandomBox(rng, 1000, 20);
         b.minX = -std::numeric_limits<double>::infinity();
         b.maxX = std::numeric_limits<double>::infinity();
         return b;
       }},
      {"points", [](std::mt19937_64& rng, int) { return RandomBox(rng, 1000, 0); }},
      {"copies of one box", [](std::mt19937_64&, int) { return RTreeBox{400, 400, 400, 410, 410, 410}; }},
      {"boxes inside one another",
       [](std::mt19937_64&, int i) {
         // All these boxes share the centre 500 and grow with i, so each encloses the earlier ones
         // and centre distances cannot tell them apart.
         const double s = 0.01 * i;
         return RTreeBox{500 - s, 500 - s, 500 - s, 500 + s, 500 + s, 500 + s};
       }},
  };
  const int n = 8000;  // enough leaves for the inner level under the root to overflow
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTreeFile f;
    ASSERT_TRUE(f.Create());
    std::mt19937_64 rng(29);
    std::vector<Item> items;
    ASSERT_TRUE(f.fm()->BeginAtom());
    for (int i = 0; i < n; ++i) {
      // A third of the items are odd, so nodes hold both kinds together.
      const RTreeBox b = i % 3 == 0 ? c.odd(rng, i) : RandomBox(rng, 1000, 20);
      items.push_back(Item{b, Rec(i)});
      ASSERT_TRUE(f.tree->Insert(b, items.back().data)) << i;
    }
    ASSERT_TRUE(f.fm()->EndAtom());
    for (int round = 0; round < 2; ++round) {
      std::vector<Item> leafItems;
      int nodes = 0;
      ASSERT_TRUE(CheckShape(*f.block, f.tree->GetRootAddr(), &leafItems, &nodes)) << round;
      ASSERT_TRUE(SameItems(leafItems, items)) << round;
      if (round == 0) {
        // A root, two inner nodes and 63 leaves under each make 1 + 2 + 126 = 129 nodes at most.
        // Any more needs a third inner node, so one must have split.
        ASSERT_GT(nodes, 2 * kRTreeMaxItems + 3) << "the inner level under the root overflowed";
      }
      for (int i = 0; i < 40; ++i) {
        // The first probe is unbounded and has to return every item. Even an empty box qualifies,
        // because -infinity >= -infinity holds in the comparison.
        const RTreeBox q = i == 0 ? RTreeBox{-inf, -inf, -inf, inf, inf, inf} : RandomBox(rng, 1000, 80);
        CFileAddressList got;
        f.tree->Search(q, &got, i % 2 == 0 ? 0.0 : 1.0);
        std::vector<FileAddress> want;
        for (const Item& it : items) {
          if (Overlaps(it.box, q, i % 2 == 0 ? 0.0 : 1.0)) want.push_back(it.data);
        }
        std::sort(want.begin(), want.end());
        ASSERT_EQ(Sorted(got), want) << "probe " << i << ", round " << round;
      }
      for (size_t i = 0; i < items.size(); i += 7) {
        EXPECT_TRUE(f.tree->Exist(items[i].box, items[i].data)) << i;
      }
      // Every other item goes; dissolved nodes put theirs back.
      ASSERT_TRUE(f.fm()->BeginAtom());
      // Survivors are collected in a second vector, so the indexes stay valid while the tree
      // shrinks. The second round then checks the 4000 that remain.
      std::vector<Item> kept;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i % 2 == 0) {
          kept.push_back(items[i]);
        } else {
          ASSERT_TRUE(f.tree->Delete(items[i].box, items[i].data)) << i;
        }
      }
      ASSERT_TRUE(f.fm()->EndAtom());
      items = kept;
    }
  }
}

// Fills a tree, clears it and inserts the same items again. The page count from before the clear
// is the yardstick: if the nodes were not given back, the refill would need about as many pages
// again.
TEST(RTreeModel, ClearFreesNodesAndTreeRefills) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::mt19937_64 rng(23);
  std::vector<Item> items;
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (int i = 0; i < 3000; ++i) {
    items.push_back(Item{RandomBox(rng, 1000, 20), Rec(i)});
    ASSERT_TRUE(f.tree->Insert(items.back().box, items.back().data));
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  const int pages = f.fm()->GetPageCount();
  ASSERT_TRUE(f.fm()->BeginAtom());
  f.tree->Clear();
  ASSERT_TRUE(f.fm()->EndAtom());
  EXPECT_TRUE(f.tree->IsEmpty());
  EXPECT_EQ(f.tree->GetSize(), 0);
  ASSERT_TRUE(f.fm()->BeginAtom());
  for (const Item& it : items) ASSERT_TRUE(f.tree->Insert(it.box, it.data));
  ASSERT_TRUE(f.fm()->EndAtom());
  // Two pages of slack are allowed, as the second fill need not use space in exactly the same way.
  EXPECT_LE(f.fm()->GetPageCount(), pages + 2) << "freed nodes are reused";
  ExpectSearchesMatch(*f.tree, items, rng, 20);
}

TEST(RTreeBoxes, SegmentOverlapAndUnion) {
  const RTreeBox unit{0, 0, 0, 1, 1, 1};
  struct Case {
    RTreePoint p0, p1;
    double t;
    bool meets;
  };
  const Case cases[] = {
      {{-1, 0.5, 0.5}, {2, 0.5, 0.5}, 0, true},     // through
      {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 0, true},  // a point inside
      {{2, 2, 2}, {3, 3, 3}, 0, false},             // beyond a corner, on the diagonal
      {{-1, 1.2, 0.5}, {2, 1.2, 0.5}, 0.1, false},  // passes 0.2 above
      {{-1, 1.2, 0.5}, {2, 1.2, 0.5}, 0.25, true},  // within the tolerance
      {{1.5, -1, 0.5}, {2.5, 1, 0.5}, 0, false},    // skew, off to the side
      {{0.2, -1, 0.5}, {1.2, 2, 0.5}, 0, true},     // skew, crossing
  };
  // The reference test used by the model tests runs against the same hand-worked answers as the
  // tree's own routine, so a shared mistake would show here.
  for (const Case& c : cases) {
    EXPECT_EQ(CRTree::BoxSegmentOverlap(unit, c.p0, c.p1, c.t), c.meets);
    EXPECT_EQ(SegmentMeets(unit, c.p0, c.p1, c.t), c.meets);
  }
  RTreeBox b = RTreeBox::Empty();
  CRTree::BoxUnion(b, unit);
  EXPECT_EQ(b, unit);
  // The union works axis by axis: y goes from 0..1 to 0..3 while z stays 0..1, since 0.5 already
  // lies inside.
  CRTree::BoxUnion(b, RTreeBox{-1, 0.5, 0.5, 0.5, 3, 0.5});
  EXPECT_EQ(b, (RTreeBox{-1, 0, 0, 1, 3, 1}));
}

// A box unbounded on an axis goes in before or after thousands of bounded
// ones; every insert succeeds and every box, the unbounded one included,
// stays in the tree.
TEST(RTreeUnbounded, EveryInsertFindsAPlaceAndNoBoxIsLost) {
  const double inf = std::numeric_limits<double>::infinity();
  // The box has no finite width or centre on x, so size and distance sums that involve it become
  // infinite or undefined, yet an insert still has to choose a child.
  const RTreeBox wide{-inf, 10, 10, inf, 20, 20};
  const RTreeBox all{-inf, -inf, -inf, inf, inf, inf};
  // The box arrives as the very first item, after a few leaves have formed, or in the middle of a
  // large tree.
  for (int unboundedAt : {0, 199, 2500}) {
    SCOPED_TRACE(unboundedAt);
    RTreeFile f;
    ASSERT_TRUE(f.Create());
    std::mt19937_64 rng(11 + unboundedAt);
    ASSERT_TRUE(f.fm()->BeginAtom());
    for (int i = 0; i < 5000; ++i) {
      const RTreeBox box = i == unboundedAt ? wide : RandomBox(rng, 1000, 20);
      ASSERT_TRUE(f.tree->Insert(box, Rec(i))) << "insert " << i;
      if (i >= unboundedAt && i % 50 == 0) {
        CFileAddressList found;
        f.tree->Search(all, &found, 0.0);
        // Every insert so far has succeeded, so the count must be i + 1. A smaller number means
        // that a split or a reinsertion dropped something.
        ASSERT_EQ(found.GetCount(), i + 1) << "insert " << i;
        ASSERT_TRUE(f.tree->Exist(wide, Rec(unboundedAt))) << "insert " << i;
      }
    }
    ASSERT_TRUE(f.fm()->EndAtom());
  }
}

// An insert refused on the way (a damaged node below the root) leaves every
// box that was in the tree in it.
TEST(RTreeFailedInsert, ARefusedInsertLosesNoOtherBox) {
  RTreeFile f;
  ASSERT_TRUE(f.Create());
  std::mt19937_64 rng(5);
  ASSERT_TRUE(f.fm()->BeginAtom());
  // 378 items cannot fit in one leaf of 63, so the root is an inner node and its first item leads
  // to a child.
  for (int i = 0; i < 63 * 6; ++i) ASSERT_TRUE(f.tree->Insert(RandomBox(rng, 1000, 20), Rec(i)));
  // The root's first child no longer reads as a node.
  char* root = f.block->GetData(f.tree->GetRootAddr());
  RTreeNodeItem first;
  std::memcpy(&first, root + sizeof(RTreeNodeHeader), sizeof first);
  f.block->ReleaseData(f.tree->GetRootAddr(), false);
  char* child = f.block->GetData(first.address);
  // The first byte tells leaf from inner node, and 7 is neither 0 nor 1.
  child[0] = 7;
  f.block->ReleaseData(first.address, true);
  const RTreeBox all{-1e9, -1e9, -1e9, 1e9, 1e9, 1e9};
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    // The damaged child hides its own entries, so the count is taken before each insert and not
    // worked out from the number inserted.
    CFileAddressList before;
    f.tree->Search(all, &before, 0.0);
    // Inserts that take a path around the damaged node may succeed. Only refused ones are
    // compared.
    if (f.tree->Insert(RandomBox(rng, 1000, 20), Rec(100000 + i))) continue;
    ++refused;
    CFileAddressList after;
    f.tree->Search(all, &after, 0.0);
    ASSERT_EQ(after.GetCount(), before.GetCount()) << "insert " << i;
  }
  ASSERT_TRUE(f.fm()->EndAtom());
  // Without at least one refusal the loop would have compared nothing.
  EXPECT_GT(refused, 0);
}

}  // namespace
