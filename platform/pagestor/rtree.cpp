#include "platform/pagestor/rtree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/memoryrtree.h"

namespace {

constexpr FileAddress kNoNode{-1, 0};

double Weight(const RTreeBox& b) { return (b.maxX - b.minX) + (b.maxY - b.minY) + (b.maxZ - b.minZ); }

RTreeBox Union(RTreeBox a, const RTreeBox& b) {
  CRTree::BoxUnion(a, b);
  return a;
}

// Weight(Union(a, b)) without building the box: the same comparisons and
// the same sums in the same order, so the very same value.
inline double UnionWeight(const RTreeBox& a, const RTreeBox& b) {
  return (std::max(a.maxX, b.maxX) - std::min(a.minX, b.minX)) +
         (std::max(a.maxY, b.maxY) - std::min(a.minY, b.minY)) +
         (std::max(a.maxZ, b.maxZ) - std::min(a.minZ, b.minZ));
}

// How far the sides of a move to take in b, summed: the growth of a box
// unbounded on an axis, where the difference of the weights is undefined.
constexpr double kLargestGrowth = 1e99;  // below ChooseItem's starting best

double SideGrowth(const RTreeBox& a, const RTreeBox& b) {
  auto low = [](double from, double to) { return to < from ? from - to : 0.0; };
  auto high = [](double from, double to) { return to > from ? to - from : 0.0; };
  return low(a.minX, b.minX) + low(a.minY, b.minY) + low(a.minZ, b.minZ) + high(a.maxX, b.maxX) +
         high(a.maxY, b.maxY) + high(a.maxZ, b.maxZ);
}

// Squared distance between the centres of two boxes, doubled on each axis;
// infinite where a centre is undefined (empty or unbounded boxes).
double CentreDistance(const RTreeBox& a, const RTreeBox& b) {
  const double dx = a.minX + a.maxX - b.minX - b.maxX;
  const double dy = a.minY + a.maxY - b.minY - b.maxY;
  const double dz = a.minZ + a.maxZ - b.minZ - b.maxZ;
  const double d = dx * dx + dy * dy + dz * dz;
  return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

// Whether outer, grown by the tolerance, contains inner.
bool Contains(const RTreeBox& outer, const RTreeBox& inner) {
  const double e = kRTreeEpsilon;
  return inner.minX >= outer.minX - e && inner.minY >= outer.minY - e &&
         inner.minZ >= outer.minZ - e && inner.maxX <= outer.maxX + e &&
         inner.maxY <= outer.maxY + e && inner.maxZ <= outer.maxZ + e;
}

// Coordinate i (min x, y, z, max x, y, z) of a stored box; the bytes need
// not be aligned.
inline double Coord(const char* box, int i) { return utilon::Load<double>(box + 8 * i); }

bool HasNaN(const RTreeBox& b) {
  return std::isnan(b.minX) || std::isnan(b.minY) || std::isnan(b.minZ) || std::isnan(b.maxX) ||
         std::isnan(b.maxY) || std::isnan(b.maxZ);
}

}  // namespace

RTreeBox RTreeBox::Empty() {
  const double inf = std::numeric_limits<double>::infinity();
  return RTreeBox{inf, inf, inf, -inf, -inf, -inf};
}

// A mapped node. Items are copied in and out: the node's bytes need not be
// aligned for doubles.
struct CRTree::Node {
  CBlock* block = nullptr;
  FileAddress addr{-1, 0};
  CPageCache* held = nullptr;
  char* data = nullptr;
  bool changed = false;
  bool cold = false;  // released to the front of the cache's recency list

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { Detach(); }
  // Maps the node at address (giving back what was mapped before); false,
  // with nothing mapped, for a bad address or bytes that are not a node.
  // prefetch: the lines of the node's items are asked for at once.
  bool Attach(CBlock* owner, const FileAddress& address, bool prefetch) {
    Detach();
    if (address.page < 0) return false;
    // A node is a slot item: held through its page, released without a lookup.
    char* bytes = owner->GetSlotData(address, &held);
    if (bytes == nullptr) return false;
    block = owner;
    addr = address;
    data = bytes;
    changed = false;
    if (H()->leaf > 1 || Count() < 0 || Count() > kRTreeMaxItems) {
      Detach();
      return false;
    }
    if (prefetch) Prefetch();
    return true;
  }
  void Detach() {
    if (data == nullptr) return;
    block->ReleaseSlotData(held, changed, cold);
    held = nullptr;
    data = nullptr;
    changed = false;
    cold = false;
  }
  RTreeNodeHeader* H() const { return reinterpret_cast<RTreeNodeHeader*>(data); }
  int Count() const { return H()->count; }
  bool Leaf() const { return H()->leaf == 1; }
  char* At(int i) const { return data + sizeof(RTreeNodeHeader) + i * sizeof(RTreeNodeItem); }
  RTreeNodeItem Item(int i) const { return utilon::Load<RTreeNodeItem>(At(i)); }
  RTreeBox Box(int i) const { return utilon::Load<RTreeBox>(At(i)); }
  FileAddress Addr(int i) const { return utilon::Load<FileAddress>(At(i) + offsetof(RTreeNodeItem, address)); }
  void SetItem(int i, const RTreeNodeItem& item) {
    utilon::Store(At(i), item);
    changed = true;
  }
  void SetBox(int i, const RTreeBox& box) {
    utilon::Store(At(i), box);
    changed = true;
  }
  void SetAddr(int i, const FileAddress& a) {
    utilon::Store(At(i) + offsetof(RTreeNodeItem, address), a);
    changed = true;
  }
  void Swap(int i, int j) {
    if (i == j) return;
    const RTreeNodeItem a = Item(i);
    SetItem(i, Item(j));
    SetItem(j, a);
  }
  // Asks the processor to fetch the lines of the node's items ahead of their
  // use. Only the items in use: a node is two thirds full on average, and
  // memory bandwidth bounds a search. The count's own line is in already.
  void Prefetch() const {
    const uintptr_t end = reinterpret_cast<uintptr_t>(At(Count()));
    uintptr_t line = (reinterpret_cast<uintptr_t>(data) | 63) + 1;
    for (; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
  void SetCount(int n) {
    H()->count = n;
    changed = true;
  }
  // Union of the item boxes with the tag of item 0.
  RTreeNodeItem Key() const {
    RTreeNodeItem key{};
    key.box = RTreeBox::Empty();
    for (int i = 0; i < Count(); ++i) BoxUnion(key.box, Box(i));
    if (Count() > 0) key.tag = Item(0).tag;
    return key;
  }
};

struct CRTree::Reinsert {
  std::vector<std::pair<RTreeNodeItem, int>> entries;  // the head is the back
};

CRTree::CRTree(CBlock* block, const FileAddress& rootSlot) : CDBTree(rootSlot), block_(block) {
  if (block_ == nullptr || rootSlot.page < 0 || rootSlot.offset < 0 ||
      rootSlot.offset > 4096 - 8) {
    return;
  }
  CFileManager* fm = block_->GetFileManager();
  const char* slot = fm->GetCache(rootSlot.page, 1);
  if (slot == nullptr) return;
  root_ = utilon::Load<FileAddress>(slot + rootSlot.offset);
  fm->ReleaseCache(rootSlot.page, 1);
  if (root_.page < 0) root_ = kNoNode;
  usable_ = true;
}

CRTree::~CRTree() = default;

bool CRTree::Map(Node& node, const FileAddress& address) {
  return node.Attach(block_, address, false);
}

void CRTree::Release(Node& node) { node.Detach(); }

FileAddress CRTree::CreateNode() {
  if (reserveCount_ > 0) return reserve_[--reserveCount_];
  return block_->Alloc(kRTreeNodeSize);
}

void CRTree::WriteRoot(const FileAddress& root) {
  root_ = root.page < 0 ? kNoNode : root;
  CFileManager* fm = block_->GetFileManager();
  char* slot = fm->GetCache(rootSlot_.page, 1);
  if (slot == nullptr) return;
  utilon::Store(slot + rootSlot_.offset, root_);
  fm->ReleaseChangedCache(rootSlot_.page, 1, false);
}

void CRTree::BoxUnion(RTreeBox& box, const RTreeBox& other) {
  if (other.minX < box.minX) box.minX = other.minX;
  if (other.minY < box.minY) box.minY = other.minY;
  if (other.minZ < box.minZ) box.minZ = other.minZ;
  if (other.maxX > box.maxX) box.maxX = other.maxX;
  if (other.maxY > box.maxY) box.maxY = other.maxY;
  if (other.maxZ > box.maxZ) box.maxZ = other.maxZ;
}

bool CRTree::BoxSegmentOverlap(const RTreeBox& box, const RTreePoint& p0, const RTreePoint& p1,
                               double t) {
  const double min[3] = {box.minX, box.minY, box.minZ};
  const double max[3] = {box.maxX, box.maxY, box.maxZ};
  const double a[3] = {p0.x, p0.y, p0.z};
  const double b[3] = {p1.x, p1.y, p1.z};
  return CMemoryRTree::BoxSegmentOverlap(min, max, a, b, t);
}

// ---- insertion -------------------------------------------------------------

// The item whose box grows least (where the difference of the weights is
// undefined or infinite, by how far its sides move, and an infinite move
// counts as the largest finite one, so that an unbounded box still finds a
// place); among items that grow alike, the one whose centre lies closest to
// the box's (plain rules: the smallest item box). A box inside several
// overlapping items so goes to the one around it rather than to the
// smallest, which keeps the leaves' boxes apart.
int CRTree::ChooseItem(Node& node, const RTreeBox& box) {
  int choice = -1;
  double bestGrowth = 1e100;
  double bestTie = 1e100;
  for (int i = node.Count() - 1; i >= 0; --i) {
    const RTreeBox itemBox = node.Box(i);
    const double weight = Weight(itemBox);
    double growth = UnionWeight(itemBox, box) - weight;
    if (!std::isfinite(growth) && !plainRules_) {
      growth = std::min(SideGrowth(itemBox, box), kLargestGrowth);
    }
    if (!(growth < bestGrowth + kRTreeEpsilon)) continue;  // most items: no tie to weigh
    const double tie = plainRules_ ? weight : CentreDistance(itemBox, box);
    if (growth < bestGrowth - kRTreeEpsilon || tie < bestTie) {
      choice = i;
      bestGrowth = growth;
      bestTie = tie;
    }
  }
  return choice;
}

// Walks the insertion path once, recording the item chosen at each depth,
// and takes the nodes that its splits will need before any node changes, so
// that a full file leaves the tree as it was.
bool CRTree::ReserveNodes(const RTreeNodeItem& item, int level) {
  reserveCount_ = 0;
  int fullRun = 0;
  int pathLength = 0;
  Node node;
  FileAddress at = root_;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth || !Map(node, at)) return false;
    ++pathLength;
    fullRun = node.Count() >= kRTreeMaxItems ? fullRun + 1 : 0;
    if (level == 0 || node.Leaf()) break;
    const int i = ChooseItem(node, item.box);
    if (i < 0) return false;
    choice_[depth] = i;
    at = node.Addr(i);
    --level;
  }
  Release(node);
  const int needed = fullRun + (fullRun == pathLength ? 1 : 0);
  for (int i = 0; i < needed; ++i) {
    const FileAddress a = block_->Alloc(kRTreeNodeSize);
    if (a.page < 0) {
      DropReserve();
      return false;
    }
    reserve_[reserveCount_++] = a;
  }
  return true;
}

void CRTree::DropReserve() {
  while (reserveCount_ > 0) block_->Free(reserve_[--reserveCount_]);
}

bool CRTree::TreeInsert(const RTreeNodeItem& item, int level, int* heightChange) {
  *heightChange = 0;
  if (root_.page < 0) {
    const FileAddress a = CreateNode();
    Node root;
    if (a.page < 0) return false;
    if (!Map(root, a)) {
      block_->Free(a);
      return false;
    }
    root.H()->leaf = 1;
    root.H()->unused[0] = root.H()->unused[1] = root.H()->unused[2] = 0;
    root.SetCount(0);
    Release(root);
    WriteRoot(a);
    *heightChange = 1;
  }
  if (!ReserveNodes(item, level)) return false;
  Node root;
  if (!Map(root, root_)) {
    DropReserve();
    return false;
  }
  RTreeNodeItem halves[2];
  const Step step = InsertNode(root, item, level, halves, 0);
  bool ok = step != Step::Failed;
  if (step == Step::Split) {
    const FileAddress a = CreateNode();
    Node top;
    if (a.page >= 0 && Map(top, a)) {
      top.H()->leaf = 0;
      top.H()->unused[0] = top.H()->unused[1] = top.H()->unused[2] = 0;
      top.SetCount(2);
      top.SetItem(0, halves[0]);
      top.SetItem(1, halves[1]);
      Release(top);
      Release(root);
      WriteRoot(a);
      *heightChange += 1;
    } else {
      ok = false;
    }
  }
  DropReserve();
  return ok;
}

CRTree::Step CRTree::InsertNode(Node& node, const RTreeNodeItem& item, int level,
                                RTreeNodeItem* halves, int depth) {
  if (depth > kMaxDepth) return Step::Failed;
  const int n = node.Count();
  if (level == 0 || node.Leaf()) {
    if (n >= kRTreeMaxItems) return SplitNode(node, item, halves) ? Step::Split : Step::Failed;
    node.SetItem(n, item);
    node.SetCount(n + 1);
    return Step::Done;
  }
  const int i = choice_[depth];  // chosen by ReserveNodes on the same nodes
  if (i < 0 || i >= n) return Step::Failed;
  Node child;
  if (!Map(child, node.Addr(i))) return Step::Failed;
  RTreeNodeItem childHalves[2];
  const Step step = InsertNode(child, item, level - 1, childHalves, depth + 1);
  if (step == Step::Failed) return Step::Failed;
  if (step == Step::Split) {
    node.SetItem(i, childHalves[0]);
    if (n >= kRTreeMaxItems) {
      Release(child);
      return SplitNode(node, childHalves[1], halves) ? Step::Split : Step::Failed;
    }
    node.SetItem(n, childHalves[1]);
    node.SetCount(n + 1);
  } else {
    node.SetBox(i, Union(node.Box(i), item.box));
  }
  return Step::Done;
}

// Splits a full node plus one new entry into two nodes of 32 items; halves
// receive the keys and addresses of the old (0) and the new (1) node.
bool CRTree::SplitNode(Node& node, const RTreeNodeItem& item, RTreeNodeItem* halves) {
  constexpr int kNew = kRTreeMaxItems;  // index of the new entry among the 64
  RTreeBox boxes[kRTreeMaxItems + 1];
  for (int i = 0; i < kRTreeMaxItems; ++i) boxes[i] = node.Box(i);
  boxes[kNew] = item.box;

  double best = -1.0;
  int seedA = 0;
  int seedB = kNew;
  for (int k = kRTreeMaxItems - 1; k >= 0; --k) {
    const double w = UnionWeight(item.box, boxes[k]);
    if (w > best) {
      best = w;
      seedA = k;
      seedB = kNew;
    }
  }
  for (int a = kRTreeMaxItems - 1; a >= 0; --a) {
    for (int b = a - 1; b >= 0; --b) {
      const double w = UnionWeight(boxes[a], boxes[b]);
      if (w > best) {
        best = w;
        seedA = b;
        seedB = a;
      }
    }
  }

  const FileAddress newAddr = CreateNode();
  if (newAddr.page < 0) return false;
  Node other;
  if (!Map(other, newAddr)) {
    block_->Free(newAddr);
    return false;
  }

  const RTreeNodeItem a = node.Item(seedA);
  halves[0] = RTreeNodeItem{a.box, a.tag, 0, node.addr};
  node.Swap(seedA, 0);
  other.H()->leaf = node.H()->leaf;
  other.H()->unused[0] = other.H()->unused[1] = other.H()->unused[2] = 0;
  if (seedB == kNew) {
    halves[1] = RTreeNodeItem{item.box, item.tag, 0, newAddr};
    other.SetItem(0, item);
  } else {
    const RTreeNodeItem b = node.Item(seedB);
    halves[1] = RTreeNodeItem{b.box, b.tag, 0, newAddr};
    other.SetItem(0, b);
    node.SetItem(seedB, item);
  }

  int count = kRTreeMaxItems;
  int k = 1;
  int m = 1;
  while (k < count) {
    double bestDiff = -1.0;
    int bestJ = k;
    bool bestToA = true;
    for (int j = k; j < count; ++j) {
      const RTreeBox box = node.Box(j);
      const double growA = UnionWeight(halves[0].box, box) - Weight(halves[0].box);
      const double growB = UnionWeight(halves[1].box, box) - Weight(halves[1].box);
      const double diff = std::fabs(growA - growB);
      if (diff > bestDiff) {
        bestDiff = diff;
        bestJ = j;
        bestToA = growA <= growB;
      }
    }
    node.Swap(bestJ, k);
    if (bestToA) {
      BoxUnion(halves[0].box, node.Box(k));
      ++k;
      if (k == kRTreeSplitItems) {
        for (int j = k; j < count; ++j) {
          BoxUnion(halves[1].box, node.Box(j));
          other.SetItem(m++, node.Item(j));
        }
        count = k;
        break;
      }
    } else {
      BoxUnion(halves[1].box, node.Box(k));
      other.SetItem(m++, node.Item(k));
      node.SetItem(k, node.Item(count - 1));
      --count;
      if (m == kRTreeSplitItems) {
        for (int j = k; j < count; ++j) BoxUnion(halves[0].box, node.Box(j));
        break;
      }
    }
  }
  node.SetCount(count);
  other.SetCount(m);
  return true;
}

bool CRTree::Insert(const RTreeBox& box, const FileAddress& address) {
  return InsertTagged(box, 0, address);
}

bool CRTree::InsertTagged(const RTreeBox& box, int32_t tag, const FileAddress& address) {
  if (!usable_ || HasNaN(box)) return false;
  WriteGuard guard(*this);
  RTreeNodeItem item{box, tag, 0, address};
  int heightChange = 0;
  return TreeInsert(item, -1, &heightChange);
}

// ---- deletion ----------------------------------------------------------------

int CRTree::BuildReinsertRoot(const RTreeBox& box, const FileAddress& address, int* heightChange,
                              Reinsert* list) {
  *heightChange = 0;
  Node root;
  if (!Map(root, root_)) return 0;
  const int n = root.Count();
  for (int i = 0; i < n; ++i) {
    if (!Contains(root.Box(i), box)) continue;
    if (root.Leaf()) {
      if (root.Addr(i) != address) continue;
      if (n == 1) {
        const FileAddress old = root.addr;
        Release(root);
        block_->Free(old);
        WriteRoot(kNoNode);
        *heightChange = -1;
        return 1;
      }
      root.SetItem(i, root.Item(n - 1));
      root.SetCount(n - 1);
      return 1;
    }
    Node child;
    if (!Map(child, root.Addr(i))) continue;
    if (BuildReinsertNode(child, box, address, 1, list) == 0) continue;
    if (child.Count() > 0) {
      const RTreeNodeItem key = child.Key();
      RTreeNodeItem it = root.Item(i);
      it.box = key.box;
      it.tag = key.tag;
      root.SetItem(i, it);
      return 1;
    }
    const FileAddress childAddr = child.addr;
    Release(child);
    block_->Free(childAddr);
    if (n == 2) {
      const FileAddress survivor = root.Addr(1 - i);
      const FileAddress old = root.addr;
      Release(root);
      block_->Free(old);
      WriteRoot(survivor);
      *heightChange = -1;
      return 1;
    }
    root.SetItem(i, root.Item(n - 1));
    root.SetCount(n - 1);
    return 1;
  }
  return 0;
}

int CRTree::BuildReinsertNode(Node& node, const RTreeBox& box, const FileAddress& address,
                              int level, Reinsert* list) {
  if (level > kMaxDepth) return 0;
  const int n = node.Count();
  for (int i = 0; i < n; ++i) {
    if (!Contains(node.Box(i), box)) continue;
    if (node.Leaf()) {
      if (node.Addr(i) != address) continue;
    } else {
      Node child;
      if (!Map(child, node.Addr(i))) continue;
      if (BuildReinsertNode(child, box, address, level + 1, list) == 0) continue;
      if (child.Count() > 0) {
        const RTreeNodeItem key = child.Key();
        RTreeNodeItem it = node.Item(i);
        it.box = key.box;
        it.tag = key.tag;
        node.SetItem(i, it);
        return 1;
      }
      const FileAddress childAddr = child.addr;
      Release(child);
      block_->Free(childAddr);
    }
    // Item i goes: fill the gap, or dissolve the node when it would run low.
    if (n > kRTreeMinItems) {
      node.SetItem(i, node.Item(n - 1));
      node.SetCount(n - 1);
    } else {
      for (int j = 0; j < n; ++j) {
        if (j != i) list->entries.emplace_back(node.Item(j), level);
      }
      node.SetCount(0);
    }
    return 1;
  }
  return 0;
}

bool CRTree::Delete(const RTreeBox& box, const FileAddress& address) {
  if (!usable_ || HasNaN(box)) return false;
  WriteGuard guard(*this);
  if (root_.page < 0) return false;
  Reinsert list;
  int heightChange = 0;
  if (BuildReinsertRoot(box, address, &heightChange, &list) == 0) return false;
  int adjust = heightChange;
  bool ok = true;
  for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) {
    int h = 0;
    if (!TreeInsert(it->first, adjust + it->second, &h)) ok = false;
    adjust += h;
  }
  return ok;
}

// ---- lookups -------------------------------------------------------------------

bool CRTree::UpdateNode(Node& node, const RTreeBox& box, const FileAddress& oldAddress,
                        const FileAddress& newAddress, bool write, const TagFilter* filter,
                        int depth) {
  if (depth > kMaxDepth) return false;
  const int n = node.Count();
  for (int i = 0; i < n; ++i) {
    if (!Contains(node.Box(i), box)) continue;
    if (node.Leaf()) {
      if (node.Addr(i) != oldAddress) continue;
      if (filter != nullptr && !filter->pass(filter->context, node.Item(i).tag)) continue;
      if (write) node.SetAddr(i, newAddress);
      return true;
    }
    Node child;
    if (Map(child, node.Addr(i)) &&
        UpdateNode(child, box, oldAddress, newAddress, write, filter, depth + 1)) {
      return true;
    }
  }
  return false;
}

bool CRTree::Update(const RTreeBox& box, const FileAddress& oldAddress,
                    const FileAddress& newAddress) {
  if (!usable_ || HasNaN(box)) return false;
  WriteGuard guard(*this);
  Node root;
  return Map(root, root_) && UpdateNode(root, box, oldAddress, newAddress, true, nullptr, 0);
}

bool CRTree::Exist(const RTreeBox& box, const FileAddress& address) {
  return ExistFiltered(box, address, nullptr);
}

bool CRTree::ExistFiltered(const RTreeBox& box, const FileAddress& address,
                           const TagFilter* filter) {
  if (!usable_ || HasNaN(box)) return false;
  ReadGuard guard(*this);
  Node root;
  return Map(root, root_) && UpdateNode(root, box, address, address, false, filter, 0);
}

// Each node's items are tested first (the test takes the item's bytes); the
// children that pass are then searched in item order. Nodes are prefetched
// when mapped, and each child is mapped while the one before it is searched,
// so that its bytes are on their way from memory meanwhile.
template <typename Test>
void CRTree::SearchNode(Node& node, Test& test, CFileAddressList* result,
                        const TagFilter* filter, int depth) {
  if (depth > kMaxDepth) return;
  const int n = node.Count();
  int pass[kRTreeMaxItems];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    pass[m] = i;
    m += test(node.At(i)) ? 1 : 0;
  }
  if (node.Leaf()) {
    // A search passes a leaf once, and the next search most likely needs
    // other leaves but the same inner nodes: the leaf goes first from a
    // full cache.
    node.cold = true;
    if (filter == nullptr) {
      for (int k = 0; k < m; ++k) result->Add(node.Addr(pass[k]));
      return;
    }
    for (int k = 0; k < m; ++k) {
      const char* item = node.At(pass[k]);
      if (filter->pass(filter->context, utilon::Load<int32_t>(item + offsetof(RTreeNodeItem, tag)))) {
        result->Add(node.Addr(pass[k]));
      }
    }
    return;
  }
  Node nodes[2];
  Node* cur = &nodes[0];
  Node* next = &nodes[1];
  bool curMapped = m > 0 && cur->Attach(block_, node.Addr(pass[0]), true);
  for (int k = 0; k < m; ++k) {
    const bool nextMapped = k + 1 < m && next->Attach(block_, node.Addr(pass[k + 1]), true);
    if (curMapped) SearchNode(*cur, test, result, filter, depth + 1);
    std::swap(cur, next);
    curMapped = nextMapped;
  }
}

void CRTree::Search(const RTreeBox& box, CFileAddressList* result, double tolerance) {
  SearchFiltered(box, result, tolerance, nullptr);
}

void CRTree::Search(const RTreePoint& p0, const RTreePoint& p1, CFileAddressList* result,
                    double tolerance) {
  SearchFiltered(p0, p1, result, tolerance, nullptr);
}

void CRTree::Search(void* userData, CFileAddressList* result, RTreeTestFunc testFunc) {
  SearchFiltered(userData, result, testFunc, nullptr);
}

void CRTree::SearchFiltered(const RTreeBox& box, CFileAddressList* result, double tolerance,
                            const TagFilter* filter) {
  if (!usable_ || result == nullptr || root_.page < 0) return;
  ReadGuard guard(*this);
  const double t = tolerance;
  const double lowX = box.minX - t;
  const double lowY = box.minY - t;
  const double lowZ = box.minZ - t;
  const double highX = box.maxX + t;
  const double highY = box.maxY + t;
  const double highZ = box.maxZ + t;
  // Every comparison is made (no early exit): the outcome of each is
  // unpredictable, a branch per comparison costs more than the comparisons.
  auto test = [=](const char* item) {
    int in = Coord(item, 3) >= lowX;
    in &= Coord(item, 0) <= highX;
    in &= Coord(item, 4) >= lowY;
    in &= Coord(item, 1) <= highY;
    in &= Coord(item, 5) >= lowZ;
    in &= Coord(item, 2) <= highZ;
    return in != 0;
  };
  Node root;
  if (root.Attach(block_, root_, true)) SearchNode(root, test, result, filter, 0);
}

void CRTree::SearchFiltered(const RTreePoint& p0, const RTreePoint& p1, CFileAddressList* result,
                            double tolerance, const TagFilter* filter) {
  if (!usable_ || result == nullptr || root_.page < 0) return;
  ReadGuard guard(*this);
  auto test = [&p0, &p1, tolerance](const char* item) {
    return BoxSegmentOverlap(utilon::Load<RTreeBox>(item), p0, p1, tolerance);
  };
  Node root;
  if (root.Attach(block_, root_, true)) SearchNode(root, test, result, filter, 0);
}

void CRTree::SearchFiltered(void* userData, CFileAddressList* result, RTreeTestFunc testFunc,
                            const TagFilter* filter) {
  if (!usable_ || result == nullptr || testFunc == nullptr || root_.page < 0) return;
  ReadGuard guard(*this);
  auto test = [userData, testFunc](const char* item) {
    return testFunc(utilon::Load<RTreeBox>(item), userData);
  };
  Node root;
  if (root.Attach(block_, root_, true)) SearchNode(root, test, result, filter, 0);
}

RTreeBox CRTree::TotalBox() {
  RTreeBox total = RTreeBox::Empty();
  if (!usable_ || root_.page < 0) return total;
  ReadGuard guard(*this);
  Node root;
  if (Map(root, root_)) total = root.Key().box;
  return total;
}

void CRTree::FreeNode(const FileAddress& address, int depth) {
  if (depth > kMaxDepth) return;
  Node node;
  if (!Map(node, address)) return;
  if (!node.Leaf()) {
    FileAddress children[kRTreeMaxItems];
    const int n = node.Count();
    for (int i = 0; i < n; ++i) children[i] = node.Addr(i);
    Release(node);
    for (int i = 0; i < n; ++i) FreeNode(children[i], depth + 1);
  }
  Release(node);
  block_->Free(address);
}

void CRTree::Clear() {
  if (!usable_) return;
  WriteGuard guard(*this);
  if (root_.page >= 0) FreeNode(root_, 0);
  WriteRoot(kNoNode);
}

int CRTree::SizeNode(Node& node, int depth) {
  int size = 4096;
  if (node.Leaf() || depth > kMaxDepth) return size;
  Node child;
  for (int i = 0; i < node.Count(); ++i) {
    if (Map(child, node.Addr(i))) size += SizeNode(child, depth + 1);
  }
  return size;
}

int CRTree::GetSize() {
  if (!usable_ || root_.page < 0) return 0;
  ReadGuard guard(*this);
  Node root;
  return Map(root, root_) ? SizeNode(root, 0) : 0;
}
