#include "platform/pagestor/bptree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>

#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace {

constexpr FileAddress kNoChild{-1, 0};
// Leaves one chain walk may visit; a damaged chain that loops stops here.
constexpr int kMaxLeafSteps = 1 << 26;
// Halving steps of a binary search over at most INT32_MAX keys.
constexpr int kMaxBoundSteps = 32;

FileAddress NodeAddr(int page) { return FileAddress{page, kBPTreeNodeOffset}; }

// The common key sizes are copied inline: a descent copies two keys a level.
inline void CopyKey(char* to, const char* from, int size) {
  switch (size) {
    case 8: std::memcpy(to, from, 8); return;
    case 12: std::memcpy(to, from, 12); return;
    case 16: std::memcpy(to, from, 16); return;
    default: std::memcpy(to, from, static_cast<size_t>(size));
  }
}

std::atomic<uint64_t> g_treeSerials{0};
// The next slot of a thread's searches that missed their key.
thread_local int t_nextMissHint = 0;

}  // namespace

// ---- CBPTreeNode ---------------------------------------------------------

CBPTreeNode::~CBPTreeNode() {
  if (data_ != nullptr) fm_->ReleasePage(held_, changed_);
}

BPTreeNodeTitle* CBPTreeNode::GetTitle() { return data_ == nullptr ? nullptr : T(); }

char* CBPTreeNode::GetKey(int i) {
  if (data_ == nullptr || i < 0 || i >= T()->keyCount) return nullptr;
  return PairAt(i);
}

FileAddress CBPTreeNode::GetChild(int i) {
  if (data_ == nullptr || i < 0 || i > T()->keyCount) return kNoChild;
  return utilon::Load<FileAddress>(ChildPtr(i));
}

bool CBPTreeNode::SetChild(int i, const FileAddress& child) {
  if (data_ == nullptr || i < 0 || i > T()->keyCount) return false;
  utilon::Store<FileAddress>(ChildPtr(i), child);
  changed_ = true;
  return true;
}

bool CBPTreeNode::IsLeaf() const { return data_ != nullptr && T()->leaf == 1; }

int CBPTreeNode::KeyCount() const { return data_ == nullptr ? 0 : T()->keyCount; }

// ---- CBPTree: construction and node access --------------------------------

CBPTree::CBPTree(CFileManager* fileManager, const FileAddress& header, CBPTreeProp* prop)
    : CDBTree(header), fm_(fileManager), prop_(prop) {
  if (fm_ == nullptr || prop_ == nullptr) return;
  keySize_ = prop_->KeySize();
  if (keySize_ < 1 || keySize_ > kMaxBPTreeKeySize) return;
  // A layout whose size the property contradicts compares through the property.
  if (bptreekeys::Size(prop_->Layout()) == keySize_) {
    layout_ = prop_->Layout();
    tableOrder_ = prop_->TableOrderArray();
  }
  // A remembered descent is checked against its separators; that gives the
  // walk's own answer only for an exact order (not for doubles compared
  // within a tolerance, nor for orders of the property's own).
  rememberDescents_ = layout_ != BPTreeKeyLayout::kCustom && layout_ != BPTreeKeyLayout::kDoubleTable;
  serial_ = ++g_treeSerials;
  stride_ = keySize_ + 8;
  maxKeys_ = kBPTreePayload / stride_;
  minKeys_ = maxKeys_ / 2;
  if (header.page < 0 || header.offset < 0 || header.offset > kBPTreePageSize - 8) return;
  const char* slot = fm_->GetCache(header.page, 1);
  if (slot == nullptr) return;
  const FileAddress root = utilon::Load<FileAddress>(slot + header.offset);
  fm_->ReleaseCache(header.page, 1);
  root_ = root.page < 0 ? -1 : root.page;
  usable_ = true;
}

CBPTree::~CBPTree() = default;

bool CBPTree::Map(CBPTreeNode& node, int page) {
  Unmap(node);
  if (page < 0) return false;
  CPageCache* held = fm_->GetCacheToReady(page, 1);
  if (held == nullptr) return false;
  node.fm_ = fm_;
  node.held_ = held;
  node.data_ = held->data;
  node.page_ = page;
  node.keySize_ = keySize_;
  node.stride_ = stride_;
  node.changed_ = false;
  const BPTreeNodeTitle* t = node.T();
  if (t->leaf > 1 || t->keyCount < 0 || t->keyCount > maxKeys_) {
    Unmap(node);
    return false;
  }
  return true;
}

void CBPTree::Unmap(CBPTreeNode& node) {
  if (node.data_ == nullptr) return;
  fm_->ReleasePage(node.held_, node.changed_);
  node.held_ = nullptr;
  node.data_ = nullptr;
  node.page_ = -1;
  node.changed_ = false;
}

CBPTreeNode* CBPTree::GetNode(int page) {
  if (!usable_) return nullptr;
  auto* node = new CBPTreeNode;
  if (!Map(*node, page)) {
    delete node;
    return nullptr;
  }
  return node;
}

void CBPTree::ReleaseNode(CBPTreeNode* node) {
  if (node == nullptr) return;
  // Its owner may have changed any node: no remembered descent holds.
  if (node->changed_) ShapeChanged();
  Unmap(*node);
  delete node;
}

bool CBPTree::NewNode(CBPTreeNode& node, bool leaf) {
  Unmap(node);
  const int page = fm_->NewPage();
  if (page < 0) return false;
  if (!Map(node, page)) {
    fm_->DeletePage(page);
    return false;
  }
  BPTreeNodeTitle* t = node.T();
  t->leaf = leaf ? 1 : 0;
  t->unused[0] = t->unused[1] = t->unused[2] = 0;
  t->keyCount = 0;
  t->prev = -1;
  t->next = -1;
  utilon::Store<FileAddress>(node.ChildPtr(0), kNoChild);
  node.changed_ = true;
  return true;
}

void CBPTree::WriteRoot(int page) {
  ShapeChanged();
  root_ = page < 0 ? -1 : page;
  char* slot = fm_->GetCache(rootSlot_.page, 1);
  if (slot == nullptr) return;
  utilon::Store<FileAddress>(slot + rootSlot_.offset, root_ < 0 ? kNoChild : NodeAddr(root_));
  fm_->ReleaseChangedCache(rootSlot_.page, 1, false);
}

namespace {

template <BPTreeKeyLayout L>
struct KeyCmp {
  const std::vector<int32_t>* order;
  int operator()(const void* a, const void* b) const { return bptreekeys::Compare<L>(order, a, b); }
};

struct PropCmp {
  CBPTreeProp* prop;
  int operator()(const void* a, const void* b) const { return prop->CompareKey(a, b); }
};

// Calls fn with the comparison of a layout, so that a search loop is compiled
// once per layout and compares without an indirect call.
template <class Fn>
int WithKeyCmp(BPTreeKeyLayout layout, const std::vector<int32_t>* o, CBPTreeProp* prop, Fn fn) {
  using K = BPTreeKeyLayout;
  switch (layout) {
    case K::kDouble: return fn(KeyCmp<K::kDouble>{o});
    case K::kInt64: return fn(KeyCmp<K::kInt64>{o});
    case K::kInt32Table: return fn(KeyCmp<K::kInt32Table>{o});
    case K::kInt64Table: return fn(KeyCmp<K::kInt64Table>{o});
    case K::kInt64TableTie: return fn(KeyCmp<K::kInt64TableTie>{o});
    case K::kDoubleTable: return fn(KeyCmp<K::kDoubleTable>{o});
    case K::kTableInt64: return fn(KeyCmp<K::kTableInt64>{o});
    case K::kInt64AfterTable: return fn(KeyCmp<K::kInt64AfterTable>{o});
    case K::kFileAddressTable: return fn(KeyCmp<K::kFileAddressTable>{o});
    case K::kInt64Word: return fn(KeyCmp<K::kInt64Word>{o});
    case K::kCustom: break;
  }
  return fn(PropCmp{prop});
}

}  // namespace

int CBPTree::CompareKeys(const void* a, const void* b) const {
  return WithKeyCmp(layout_, tableOrder_, prop_, [a, b](auto cmp) { return cmp(a, b); });
}

// First position whose key is not less(key). The search halves without a
// branch and fetches ahead the keys later steps may probe. Inner nodes are
// few and stay in the processor's caches: fetching the two keys of the next
// step is enough there. A leaf is mostly a load from memory per probe: it
// fetches the four keys of the step after next, so that its loads are
// waited for about once per two steps instead of once per step.
template <class Less>
int CBPTree::Bound(const CBPTreeNode& node, Less less) const {
  const int n = node.T()->keyCount;
  if (n == 0) return 0;
  const char* const first = node.PairAt(0);
  const char* base = first;
  const int s = stride_;
  if (node.T()->leaf != 1) {
    for (int len = n; len > 1;) {
      const int half = len >> 1;
      const int next = (len - half) >> 1;
      __builtin_prefetch(base + next * s);
      __builtin_prefetch(base + (half + next) * s);
      const char* mid = base + half * s;
      base = less(mid) ? mid : base;
      len -= half;
    }
    return static_cast<int>((base - first) / s) + (less(base) ? 1 : 0);
  }
  // The probe distances depend only on n.
  int halves[kMaxBoundSteps + 2] = {};
  int steps = 0;
  for (int len = n; len > 1; len -= len >> 1) halves[steps++] = len >> 1;
  __builtin_prefetch(base + halves[0] * s);
  __builtin_prefetch(base + halves[1] * s);
  __builtin_prefetch(base + (halves[0] + halves[1]) * s);
  for (int k = 0; k < steps; ++k) {
    // Probes closer than a cache line share the lines fetched before.
    if (k + 2 < steps && halves[k + 2] * s >= 64) {
      const int a = halves[k] * s;
      const int b = halves[k + 1] * s;
      const char* c = base + halves[k + 2] * s;
      __builtin_prefetch(c);
      __builtin_prefetch(c + a);
      __builtin_prefetch(c + b);
      __builtin_prefetch(c + a + b);
    }
    const char* mid = base + halves[k] * s;
    base = less(mid) ? mid : base;
  }
  return static_cast<int>((base - first) / s) + (less(base) ? 1 : 0);
}

int CBPTree::LowerBound(CBPTreeNode& node, const void* key) {
  return WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
    return Bound(node, [&](const char* k) { return cmp(k, key) < 0; });
  });
}

int CBPTree::UpperBound(CBPTreeNode& node, const void* key) {
  return WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
    return Bound(node, [&](const char* k) { return cmp(k, key) <= 0; });
  });
}

// ---- remembered descents ------------------------------------------------------

struct CBPTree::Descent {
  static constexpr int kLevels = 8;
  static constexpr int kKey = 24;
  struct Level {
    int page;
    int index;
    int count;
    char low[kKey];   // key index - 1 of the node, when index > 0
    char high[kKey];  // key index of the node, when index < count
  };
  uint64_t serial = 0;  // 0: nothing remembered
  uint64_t shape = 0;
  int depth = 0;
  int leaf = -1;
  Level level[kLevels];
};

namespace {
constexpr int kRememberedDescents = 4;
thread_local int t_nextDescent = 0;
}  // namespace

CBPTree::Descent* CBPTree::DescentSlots() {
  thread_local Descent slots[kRememberedDescents];
  return slots;
}

// Whether a walk for key would take d's child at every level: the binary
// search of a node picks child j exactly when key lies between keys j - 1
// and j in the sense of the bound searched.
template <class Cmp>
bool CBPTree::DescentHolds(const Descent& d, const void* key, bool upper, Cmp cmp) const {
  for (int l = 0; l < d.depth; ++l) {
    const Descent::Level& v = d.level[l];
    if (v.index > 0) {
      const int c = cmp(v.low, key);
      if (upper ? c > 0 : c >= 0) return false;
    }
    if (v.index < v.count) {
      const int c = cmp(v.high, key);
      if (upper ? c <= 0 : c < 0) return false;
    }
  }
  return true;
}

CBPTree::Descent* CBPTree::RememberedDescent(const void* key, bool upper) {
  if (!rememberDescents_) return nullptr;
  Descent* slots = DescentSlots();
  const uint64_t shape = shape_.load(std::memory_order_relaxed);
  const int found = WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
    for (int i = 0; i < kRememberedDescents; ++i) {
      const Descent& d = slots[i];
      if (d.serial == serial_ && d.shape == shape && DescentHolds(d, key, upper, cmp)) return i;
    }
    return -1;
  });
  return found < 0 ? nullptr : &slots[found];
}

bool CBPTree::TakeDescent(const Descent& d, PathStep* path, int* depth, CBPTreeNode& leaf) {
  for (int l = 0; l < d.depth; ++l) path[l] = PathStep{d.level[l].page, d.level[l].index, d.level[l].count};
  *depth = d.depth;
  if (Map(leaf, d.leaf) && leaf.IsLeaf()) return true;
  Unmap(leaf);
  return false;
}

// Descends from the root to the leaf where key's run begins (upper false) or
// ends (upper true), recording the inner nodes passed.
bool CBPTree::DescendTo(const void* key, bool upper, PathStep* path, int* depth,
                        CBPTreeNode& leaf) {
  if (Descent* known = RememberedDescent(key, upper)) {
    if (TakeDescent(*known, path, depth, leaf)) return true;
    known->serial = 0;
  }
  // The walk is written straight into the next slot, which holds nothing
  // until the walk reaches its leaf.
  Descent* into = rememberDescents_ && keySize_ <= Descent::kKey ? &DescentSlots()[t_nextDescent] : nullptr;
  if (into != nullptr) into->serial = 0;
  int page = root_;
  for (int d = 0;; ++d) {
    if (!Map(leaf, page)) return false;
    if (leaf.IsLeaf()) {
      *depth = d;
      if (into != nullptr && d > 0) {
        into->shape = shape_.load(std::memory_order_relaxed);
        into->depth = d;
        into->leaf = page;
        into->serial = serial_;
        t_nextDescent = (t_nextDescent + 1) % kRememberedDescents;
      }
      return true;
    }
    if (d >= kMaxDepth) break;
    const int j = upper ? UpperBound(leaf, key) : LowerBound(leaf, key);
    const int count = leaf.T()->keyCount;
    path[d] = PathStep{page, j, count};
    if (into != nullptr && d >= Descent::kLevels) into = nullptr;
    if (into != nullptr) {
      Descent::Level& v = into->level[d];
      v.page = page;
      v.index = j;
      v.count = count;
      if (j > 0) CopyKey(v.low, leaf.PairAt(j - 1), keySize_);
      if (j < count) CopyKey(v.high, leaf.PairAt(j), keySize_);
    }
    page = utilon::Load<FileAddress>(leaf.ChildPtr(j)).page;
  }
  Unmap(leaf);
  return false;
}

// Moves a recorded path to the next leaf on the right; false at the end.
bool CBPTree::NextLeaf(PathStep* path, int depth, CBPTreeNode& leaf) {
  Unmap(leaf);
  CBPTreeNode node;
  int level = depth - 1;
  for (; level >= 0; --level) {
    if (!Map(node, path[level].page)) return false;
    if (path[level].index < node.T()->keyCount) {
      path[level].index++;
      break;
    }
  }
  if (level < 0) return false;
  int page = utilon::Load<FileAddress>(node.ChildPtr(path[level].index)).page;
  for (int l = level + 1; l < depth; ++l) {
    if (!Map(node, page) || node.IsLeaf()) return false;
    path[l] = PathStep{page, 0, node.T()->keyCount};
    page = utilon::Load<FileAddress>(node.ChildPtr(0)).page;
  }
  Unmap(node);
  return Map(leaf, page) && leaf.IsLeaf();
}

bool CBPTree::FindEntry(const void* key, const FileAddress& data, PathStep* path, int* depth,
                        CBPTreeNode& leaf, int* pos) {
  if (root_ < 0 || !DescendTo(key, false, path, depth, leaf)) return false;
  int i = LowerBound(leaf, key);
  for (;;) {
    const int n = leaf.T()->keyCount;
    for (; i < n; ++i) {
      if (CompareKeys(leaf.PairAt(i), key) != 0) return false;
      if (utilon::Load<FileAddress>(leaf.ChildPtr(i + 1)) == data) {
        *pos = i;
        return true;
      }
    }
    if (!NextLeaf(path, *depth, leaf)) return false;
    i = 0;
  }
}

// Follows a leaf's next link, refusing links that do not point back or that
// break the key order.
bool CBPTree::StepLeaf(CBPTreeNode& leaf) {
  const int from = leaf.page_;
  const int next = leaf.T()->next;
  const int n = leaf.T()->keyCount;
  char last[kMaxBPTreeKeySize];
  if (n > 0) std::memcpy(last, leaf.PairAt(n - 1), keySize_);
  if (next < 0 || next == from || !Map(leaf, next)) {
    Unmap(leaf);
    return false;
  }
  if (!leaf.IsLeaf() || leaf.T()->prev != from ||
      (n > 0 && leaf.T()->keyCount > 0 && CompareKeys(leaf.PairAt(0), last) < 0)) {
    Unmap(leaf);
    return false;
  }
  return true;
}

bool CBPTree::InHighBound(const char* k, const void* high, bool inclusive) {
  const int c = CompareKeys(k, high);
  return inclusive ? c <= 0 : c < 0;
}

// Maps the leaf holding the first key after the low bound; false when none.
bool CBPTree::FindFirstInRange(const void* low, bool lowInclusive, const void* high,
                               bool highInclusive, CBPTreeNode& leaf, int* pos) {
  PathStep path[kMaxDepth];
  int depth = 0;
  if (root_ < 0 || !DescendTo(low, !lowInclusive, path, &depth, leaf)) return false;
  int i = lowInclusive ? LowerBound(leaf, low) : UpperBound(leaf, low);
  int steps = 0;
  while (i >= leaf.T()->keyCount) {
    if (++steps > kMaxLeafSteps || !StepLeaf(leaf)) return false;
    i = 0;
  }
  if (!InHighBound(leaf.PairAt(i), high, highInclusive)) {
    // A miss of a unique check: its insert goes here.
    if (rememberDescents_) {
      RememberIn(MissHintSlots(), &t_nextMissHint, leaf, i);
      missShape_.store(shape_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    Unmap(leaf);
    return false;
  }
  *pos = i;
  return true;
}

// ---- changes ---------------------------------------------------------------

inline void CBPTree::PutInLeaf(CBPTreeNode& leaf, int pos, const void* key, const FileAddress& data) {
  BPTreeNodeTitle* t = leaf.T();
  char* at = leaf.PairAt(pos);
  std::memmove(at + stride_, at, static_cast<size_t>(t->keyCount - pos) * stride_);
  std::memcpy(at, key, keySize_);
  utilon::Store<FileAddress>(at + keySize_, data);
  t->keyCount++;
  leaf.changed_ = true;
  if (count_.load() >= 0) count_.fetch_add(1);
}

bool CBPTree::Insert(const void* key, const FileAddress& data) {
  if (!usable_ || key == nullptr) return false;
  WriteGuard guard(*this);
  CBPTreeNode leaf;
  if (root_ < 0) {
    if (!NewNode(leaf, true)) return false;
    if (!CanInsert(&leaf, 0, key, data)) {
      const int page = leaf.page_;
      Unmap(leaf);
      fm_->DeletePage(page);
      return false;
    }
    std::memcpy(leaf.PairAt(0), key, keySize_);
    utilon::Store<FileAddress>(leaf.ChildPtr(1), data);
    leaf.T()->keyCount = 1;
    const int page = leaf.page_;
    Unmap(leaf);
    WriteRoot(page);
    count_.store(1);
    return true;
  }

  // A unique check that missed the key leaves its position: a leaf with
  // room takes the key there without a descent.
  const bool missed = missShape_.load(std::memory_order_relaxed) == shape_.load(std::memory_order_relaxed);
  if (const int hinted = missed ? HintedInsertPosition(key, leaf) : -1; hinted >= 0) {
    if (!CanInsert(&leaf, hinted, key, data)) return false;
    PutInLeaf(leaf, hinted, key, data);
    return true;
  }

  PathStep path[kMaxDepth];
  int depth = 0;
  if (!DescendTo(key, true, path, &depth, leaf)) return false;
  const int pos = UpperBound(leaf, key);
  if (!CanInsert(&leaf, pos, key, data)) return false;

  if (leaf.T()->keyCount < maxKeys_) {
    PutInLeaf(leaf, pos, key, data);
    return true;
  }

  // A full leaf first fills its left sibling, so that ascending keys
  // (InnerIDs above all) leave full leaves, not half-full ones.
  if (depth > 0 && InsertThroughLeft(path[depth - 1], leaf, pos, key, data)) {
    if (count_.load() >= 0) count_.fetch_add(1);
    return true;
  }

  // Full leaf: take every page the splits up the path need before changing
  // anything, so that a full file leaves the tree as it was.
  int pages[kMaxDepth + 2];
  int needed = 1;
  int level = depth - 1;
  while (level >= 0 && path[level].count >= maxKeys_) {
    ++needed;
    --level;
  }
  if (level < 0) ++needed;  // a new root
  for (int i = 0; i < needed; ++i) {
    pages[i] = fm_->NewPage();
    if (pages[i] < 0) {
      for (int k = 0; k < i; ++k) fm_->DeletePage(pages[k]);
      return false;
    }
  }
  char sep[kMaxBPTreeKeySize];
  if (!SplitLeaf(leaf, pos, key, data, sep, &pages[0])) return false;
  Unmap(leaf);
  if (!InsertIntoParents(path, depth, sep, pages[0], pages + 1)) return false;
  if (count_.load() >= 0) count_.fetch_add(1);
  return true;
}

bool CBPTree::LinkAfter(CBPTreeNode& left, CBPTreeNode& right) {
  BPTreeNodeTitle* lt = left.T();
  BPTreeNodeTitle* rt = right.T();
  rt->prev = left.page_;
  rt->next = lt->next;
  lt->next = right.page_;
  left.changed_ = right.changed_ = true;
  if (rt->next < 0) return true;
  CBPTreeNode after;
  if (!Map(after, rt->next)) return false;
  after.T()->prev = right.page_;
  after.changed_ = true;
  return true;
}

// Adds key -> data at pos to the full leaf below parent step `up` by moving
// the leaf's first keys (the new one among them when pos is early) to the
// end of its left sibling under the same parent, which becomes full. Only a
// sibling with a quarter of a node free takes them, so a leaf is not
// rewritten for every few inserts. False when nothing moved; the caller
// splits then.
bool CBPTree::InsertThroughLeft(const PathStep& up, CBPTreeNode& leaf, int pos, const void* key,
                                const FileAddress& data) {
  if (up.index <= 0) return false;
  CBPTreeNode parent;
  if (!Map(parent, up.page) || parent.IsLeaf() || up.index > parent.T()->keyCount) return false;
  CBPTreeNode left;
  const int leftPage = utilon::Load<FileAddress>(parent.ChildPtr(up.index - 1)).page;
  if (leftPage == leaf.page_ || !Map(left, leftPage) || !left.IsLeaf() || left.T()->next != leaf.page_) {
    return false;
  }
  const int n = leaf.T()->keyCount;
  const int move = std::min(maxKeys_ - left.T()->keyCount, maxKeys_ - minKeys_);
  if (move * 4 < maxKeys_) return false;
  ShapeChanged();
  char buf[kBPTreePayload + kMaxBPTreeKeySize + 8];
  std::memcpy(buf, leaf.PairAt(0), static_cast<size_t>(pos) * stride_);
  std::memcpy(buf + pos * stride_, key, keySize_);
  utilon::Store<FileAddress>(buf + pos * stride_ + keySize_, data);
  std::memcpy(buf + (pos + 1) * stride_, leaf.PairAt(pos), static_cast<size_t>(n - pos) * stride_);
  const int leftCount = left.T()->keyCount;
  std::memcpy(left.PairAt(leftCount), buf, static_cast<size_t>(move) * stride_);
  left.T()->keyCount = leftCount + move;
  std::memcpy(leaf.PairAt(0), buf + move * stride_, static_cast<size_t>(n + 1 - move) * stride_);
  leaf.T()->keyCount = n + 1 - move;
  std::memcpy(parent.PairAt(up.index - 1), leaf.PairAt(0), keySize_);
  left.changed_ = leaf.changed_ = parent.changed_ = true;
  return true;
}

// Splits a full leaf while adding key -> data at pos; *rightPage is a fresh
// page that becomes the right half. sepKey receives the right half's first key.
bool CBPTree::SplitLeaf(CBPTreeNode& leaf, int pos, const void* key, const FileAddress& data,
                        char* sepKey, int* rightPage) {
  ShapeChanged();
  CBPTreeNode right;
  if (!Map(right, *rightPage)) return false;
  BPTreeNodeTitle* rt = right.T();
  rt->leaf = 1;
  rt->unused[0] = rt->unused[1] = rt->unused[2] = 0;
  rt->prev = rt->next = -1;
  utilon::Store<FileAddress>(right.ChildPtr(0), kNoChild);

  const int n = leaf.T()->keyCount;
  const int total = n + 1;
  char buf[kBPTreePayload + kMaxBPTreeKeySize + 8];
  std::memcpy(buf, leaf.PairAt(0), static_cast<size_t>(pos) * stride_);
  std::memcpy(buf + pos * stride_, key, keySize_);
  utilon::Store<FileAddress>(buf + pos * stride_ + keySize_, data);
  std::memcpy(buf + (pos + 1) * stride_, leaf.PairAt(pos), static_cast<size_t>(n - pos) * stride_);

  const int leftCount = (total + 1) / 2;
  const int rightCount = total - leftCount;
  std::memcpy(leaf.PairAt(0), buf, static_cast<size_t>(leftCount) * stride_);
  std::memcpy(right.PairAt(0), buf + leftCount * stride_, static_cast<size_t>(rightCount) * stride_);
  leaf.T()->keyCount = leftCount;
  rt->keyCount = rightCount;
  std::memcpy(sepKey, right.PairAt(0), keySize_);
  LinkAfter(leaf, right);
  return true;
}

// Splits a full inner node while adding the pair (key, child) at pos; the
// middle key moves up into sepKey.
bool CBPTree::SplitInner(CBPTreeNode& node, int pos, const char* key, int child, char* sepKey,
                         int* rightPage) {
  CBPTreeNode right;
  if (!Map(right, *rightPage)) return false;
  BPTreeNodeTitle* rt = right.T();
  rt->leaf = 0;
  rt->unused[0] = rt->unused[1] = rt->unused[2] = 0;
  rt->prev = rt->next = -1;

  const int n = node.T()->keyCount;
  const int total = n + 1;
  char buf[kBPTreePayload + kMaxBPTreeKeySize + 8];
  std::memcpy(buf, node.PairAt(0), static_cast<size_t>(pos) * stride_);
  std::memcpy(buf + pos * stride_, key, keySize_);
  utilon::Store<FileAddress>(buf + pos * stride_ + keySize_, NodeAddr(child));
  std::memcpy(buf + (pos + 1) * stride_, node.PairAt(pos), static_cast<size_t>(n - pos) * stride_);

  const int leftCount = total / 2;
  const char* middle = buf + leftCount * stride_;
  std::memcpy(sepKey, middle, keySize_);
  std::memcpy(right.ChildPtr(0), middle + keySize_, 8);
  const int rightCount = total - leftCount - 1;
  std::memcpy(node.PairAt(0), buf, static_cast<size_t>(leftCount) * stride_);
  std::memcpy(right.PairAt(0), middle + stride_, static_cast<size_t>(rightCount) * stride_);
  node.T()->keyCount = leftCount;
  rt->keyCount = rightCount;
  LinkAfter(node, right);
  return true;
}

// Adds the separator of a split below path[depth - 1] and splits upwards as
// needed; spare holds the fresh pages reserved for the inner splits and root.
bool CBPTree::InsertIntoParents(PathStep* path, int depth, char* sepKey, int rightPage,
                                int* spare) {
  ShapeChanged();
  char key[kMaxBPTreeKeySize];
  std::memcpy(key, sepKey, keySize_);
  int child = rightPage;
  CBPTreeNode node;
  for (int level = depth - 1; level >= 0; --level) {
    if (!Map(node, path[level].page)) return false;
    const int j = path[level].index;
    BPTreeNodeTitle* t = node.T();
    if (t->keyCount < maxKeys_) {
      char* at = node.PairAt(j);
      std::memmove(at + stride_, at, static_cast<size_t>(t->keyCount - j) * stride_);
      std::memcpy(at, key, keySize_);
      utilon::Store<FileAddress>(at + keySize_, NodeAddr(child));
      t->keyCount++;
      node.changed_ = true;
      return true;
    }
    char up[kMaxBPTreeKeySize];
    if (!SplitInner(node, j, key, child, up, spare)) return false;
    std::memcpy(key, up, keySize_);
    child = *spare++;
  }
  // The root was split: a new root over the two halves.
  if (!Map(node, *spare)) return false;
  BPTreeNodeTitle* t = node.T();
  t->leaf = 0;
  t->unused[0] = t->unused[1] = t->unused[2] = 0;
  t->prev = t->next = -1;
  t->keyCount = 1;
  utilon::Store<FileAddress>(node.ChildPtr(0), NodeAddr(root_));
  std::memcpy(node.PairAt(0), key, keySize_);
  utilon::Store<FileAddress>(node.ChildPtr(1), NodeAddr(child));
  node.changed_ = true;
  const int page = node.page_;
  Unmap(node);
  WriteRoot(page);
  return true;
}

bool CBPTree::Delete(const void* key, const FileAddress& data) {
  if (!usable_ || key == nullptr) return false;
  WriteGuard guard(*this);
  PathStep path[kMaxDepth];
  int depth = 0;
  int pos = 0;
  CBPTreeNode leaf;
  if (!FindEntry(key, data, path, &depth, leaf, &pos)) return false;
  BPTreeNodeTitle* t = leaf.T();
  char* at = leaf.PairAt(pos);
  std::memmove(at, at + stride_, static_cast<size_t>(t->keyCount - pos - 1) * stride_);
  t->keyCount--;
  leaf.changed_ = true;
  const int page = leaf.page_;
  // Most removals leave the leaf full enough: no second pin to find that out.
  const bool underfull = depth == 0 ? t->keyCount == 0 : t->keyCount < minKeys_;
  Unmap(leaf);
  if (count_.load() > 0) count_.fetch_sub(1);
  if (underfull) Rebalance(path, depth, page);
  return true;
}

bool CBPTree::Update(const void* key, const FileAddress& oldData, const FileAddress& newData) {
  if (!usable_ || key == nullptr) return false;
  WriteGuard guard(*this);
  PathStep path[kMaxDepth];
  int depth = 0;
  int pos = 0;
  CBPTreeNode leaf;
  if (!FindEntry(key, oldData, path, &depth, leaf, &pos)) return false;
  utilon::Store<FileAddress>(leaf.ChildPtr(pos + 1), newData);
  leaf.changed_ = true;
  return true;
}

// Restores the fill of the node on `page` (at path level `depth`) after a
// removal, borrowing from or merging with a sibling, up to the root.
bool CBPTree::Rebalance(PathStep* path, int depth, int page) {
  CBPTreeNode node;
  CBPTreeNode parent;
  CBPTreeNode sib;
  for (int level = depth;; --level) {
    if (!Map(node, page)) return false;
    BPTreeNodeTitle* nt = node.T();
    if (level == 0) {
      if (nt->keyCount > 0) return true;
      const bool leaf = node.IsLeaf();
      const int child = utilon::Load<FileAddress>(node.ChildPtr(0)).page;
      Unmap(node);
      fm_->DeletePage(page);
      WriteRoot(leaf ? -1 : child);
      return true;
    }
    if (nt->keyCount >= minKeys_) return true;
    ShapeChanged();

    const int parentPage = path[level - 1].page;
    const int j = path[level - 1].index;
    if (!Map(parent, parentPage)) return false;
    BPTreeNodeTitle* pt = parent.T();
    if (j > pt->keyCount || pt->keyCount < 1) return false;
    const bool useLeft = j > 0;
    const int s = useLeft ? j - 1 : j;  // separator between the two
    if (!Map(sib, utilon::Load<FileAddress>(parent.ChildPtr(useLeft ? j - 1 : j + 1)).page)) return false;
    BPTreeNodeTitle* st = sib.T();
    if (st->leaf != nt->leaf) return false;
    const bool leaf = nt->leaf == 1;
    char* sepKey = parent.PairAt(s);

    if (st->keyCount > minKeys_) {
      if (useLeft) {
        std::memmove(node.PairAt(1), node.PairAt(0), static_cast<size_t>(nt->keyCount) * stride_);
        char* last = sib.PairAt(st->keyCount - 1);
        if (leaf) {
          std::memcpy(node.PairAt(0), last, stride_);
          std::memcpy(sepKey, node.PairAt(0), keySize_);
        } else {
          std::memcpy(node.PairAt(0), sepKey, keySize_);
          std::memcpy(node.PairAt(0) + keySize_, node.ChildPtr(0), 8);
          std::memcpy(node.ChildPtr(0), last + keySize_, 8);
          std::memcpy(sepKey, last, keySize_);
        }
      } else {
        char* first = sib.PairAt(0);
        if (leaf) {
          std::memcpy(node.PairAt(nt->keyCount), first, stride_);
          std::memmove(first, first + stride_, static_cast<size_t>(st->keyCount - 1) * stride_);
          std::memcpy(sepKey, first, keySize_);
        } else {
          char* end = node.PairAt(nt->keyCount);
          std::memcpy(end, sepKey, keySize_);
          std::memcpy(end + keySize_, sib.ChildPtr(0), 8);
          std::memcpy(sepKey, first, keySize_);
          std::memcpy(sib.ChildPtr(0), first + keySize_, 8);
          std::memmove(first, first + stride_, static_cast<size_t>(st->keyCount - 1) * stride_);
        }
      }
      nt->keyCount++;
      st->keyCount--;
      node.changed_ = sib.changed_ = parent.changed_ = true;
      return true;
    }

    // Merge the right one of the pair into the left one.
    CBPTreeNode& left = useLeft ? sib : node;
    CBPTreeNode& right = useLeft ? node : sib;
    BPTreeNodeTitle* lt = left.T();
    BPTreeNodeTitle* rt = right.T();
    char* end = left.PairAt(lt->keyCount);
    if (!leaf) {
      std::memcpy(end, sepKey, keySize_);
      std::memcpy(end + keySize_, right.ChildPtr(0), 8);
      end += stride_;
      lt->keyCount++;
    }
    std::memcpy(end, right.PairAt(0), static_cast<size_t>(rt->keyCount) * stride_);
    lt->keyCount += rt->keyCount;
    lt->next = rt->next;
    left.changed_ = true;
    const int leftPage = left.page_;
    const int rightPage = right.page_;
    const int after = rt->next;
    Unmap(node);
    Unmap(sib);
    if (after >= 0) {
      CBPTreeNode next;
      if (Map(next, after)) {
        next.T()->prev = leftPage;
        next.changed_ = true;
      }
    }
    fm_->DeletePage(rightPage);
    std::memmove(sepKey, sepKey + stride_, static_cast<size_t>(pt->keyCount - s - 1) * stride_);
    pt->keyCount--;
    parent.changed_ = true;
    Unmap(parent);
    page = parentPage;
  }
}

// ---- searches --------------------------------------------------------------

bool CBPTree::Search(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                     CFileAddressList* result) {
  if (!usable_ || low == nullptr || high == nullptr || result == nullptr) return false;
  ReadGuard guard(*this);
  if (root_ < 0) return true;
  CBPTreeNode leaf;
  int i = 0;
  if (!FindFirstInRange(low, lowInclusive, high, highInclusive, leaf, &i)) return true;
  int steps = 0;
  for (;;) {
    const int n = leaf.T()->keyCount;
    for (; i < n; ++i) {
      const char* k = leaf.PairAt(i);
      if (!InHighBound(k, high, highInclusive)) return true;
      if (prop_->CompareKeyEx(k, low, high)) result->Add(utilon::Load<FileAddress>(k + keySize_));
    }
    if (leaf.T()->next < 0) return true;
    if (++steps > kMaxLeafSteps || !StepLeaf(leaf)) return false;
    i = 0;
  }
}

// Maps the leaf of the first key in [low, high] that passes CompareKeyEx.
bool CBPTree::FindFirstPassing(const void* low, const void* high, CBPTreeNode& leaf, int* index) {
  int i = 0;
  if (!FindFirstInRange(low, true, high, true, leaf, &i)) return false;
  int steps = 0;
  for (;;) {
    const int n = leaf.T()->keyCount;
    for (; i < n; ++i) {
      const char* k = leaf.PairAt(i);
      if (!InHighBound(k, high, true)) break;
      if (prop_->CompareKeyEx(k, low, high)) {
        *index = i;
        return true;
      }
    }
    if (i < n || leaf.T()->next < 0 || ++steps > kMaxLeafSteps || !StepLeaf(leaf)) break;
    i = 0;
  }
  Unmap(leaf);
  return false;
}

bool CBPTree::Search(const void* low, const void* high, CBPTreeNode*& node, int& index) {
  node = nullptr;
  index = -1;
  if (!usable_ || low == nullptr || high == nullptr) return false;
  ReadGuard guard(*this);
  if (root_ < 0) return false;
  auto* leaf = new CBPTreeNode;
  if (!FindFirstPassing(low, high, *leaf, &index)) {
    index = -1;
    delete leaf;
    return false;
  }
  node = leaf;
  return true;
}

// ---- point lookups beside the last one ---------------------------------------

struct CBPTree::PointHint {
  uint64_t serial = 0;  // 0: nothing remembered
  uint64_t shape = 0;
  int leaf = -1;
  int index = 0;
};

namespace {
constexpr int kPointHints = 4;
thread_local int t_nextPointHint = 0;
}  // namespace

CBPTree::PointHint* CBPTree::PointHintSlots() {
  thread_local PointHint slots[kPointHints];
  return slots;
}

// Maps the leaf of the answer FindFirstPassing would give when the last
// answer's leaf still holds it: a position i whose key k_i lies in [low,
// high] and passes CompareKeyEx, with k_(i-1) < low. Every key before k_i
// in the tree is then below low, so k_i is the first key of the range. Any
// other case (the run crosses a leaf, a key that fails the filter) is left
// to the walk. Without the filter, the answer is the first key of [low, high].
bool CBPTree::HintedFirst(const void* low, const void* high, bool filtered, CBPTreeNode& leaf,
                          int* index) {
  const PointHint* hint = MapHintedLeaf(PointHintSlots(), leaf);
  if (hint == nullptr) return false;
  const int n = leaf.T()->keyCount;
  const int found = WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
    // The next key first: ascending lookups walk the leaf, descending ones
    // (an undo's) step back.
    for (const int i : {hint->index + 1, hint->index, hint->index - 1}) {
      if (i < 1 || i >= n) continue;
      const char* k = leaf.PairAt(i);
      if (cmp(leaf.PairAt(i - 1), low) < 0 && cmp(k, low) >= 0) {
        return cmp(k, high) <= 0 && (!filtered || prop_->CompareKeyEx(k, low, high)) ? i : -1;
      }
    }
    return -1;
  });
  if (found < 0) {
    Unmap(leaf);
    return false;
  }
  *index = found;
  return true;
}

// This tree's hint in a thread's table while the tree keeps its shape, with
// its leaf mapped; null (nothing mapped) otherwise.
const CBPTree::PointHint* CBPTree::MapHintedLeaf(const PointHint* slots, CBPTreeNode& leaf) {
  if (!rememberDescents_) return nullptr;
  const uint64_t shape = shape_.load(std::memory_order_relaxed);
  const PointHint* hint = nullptr;
  for (int s = 0; s < kPointHints && hint == nullptr; ++s) {
    if (slots[s].serial == serial_ && slots[s].shape == shape) hint = &slots[s];
  }
  if (hint == nullptr) return nullptr;
  if (!Map(leaf, hint->leaf) || !leaf.IsLeaf()) {
    Unmap(leaf);
    return nullptr;
  }
  return hint;
}

// This tree's slot of a thread's table, else the next one in turn.
void CBPTree::RememberIn(PointHint* slots, int* next, const CBPTreeNode& leaf, int index) {
  if (!rememberDescents_) return;
  PointHint* into = nullptr;
  for (int s = 0; s < kPointHints && into == nullptr; ++s) {
    if (slots[s].serial == serial_) into = &slots[s];
  }
  if (into == nullptr) {
    into = &slots[*next];
    *next = (*next + 1) % kPointHints;
  }
  *into = PointHint{serial_, shape_.load(std::memory_order_relaxed), leaf.page_, index};
}

void CBPTree::RememberPoint(const CBPTreeNode& leaf, int index) {
  RememberIn(PointHintSlots(), &t_nextPointHint, leaf, index);
}

FileAddress CBPTree::SearchFirst(const void* low, const void* high) {
  if (!usable_ || low == nullptr || high == nullptr) return kNoChild;
  ReadGuard guard(*this);
  if (root_ < 0) return kNoChild;
  CBPTreeNode leaf;
  int i = 0;
  if (!HintedFirst(low, high, true, leaf, &i)) {
    if (!FindFirstPassing(low, high, leaf, &i)) return kNoChild;
  }
  RememberPoint(leaf, i);
  return utilon::Load<FileAddress>(leaf.ChildPtr(i + 1));
}

FileAddress CBPTree::Search(const void* key) {
  if (!usable_ || key == nullptr) return kNoChild;
  ReadGuard guard(*this);
  if (root_ < 0) return kNoChild;
  CBPTreeNode leaf;
  int i = 0;
  if (!HintedFirst(key, key, false, leaf, &i)) {
    if (!FindFirstInRange(key, true, key, true, leaf, &i)) return kNoChild;
  }
  RememberPoint(leaf, i);
  return utilon::Load<FileAddress>(leaf.ChildPtr(i + 1));
}

// ---- inserts where a search missed their key ----------------------------------

CBPTree::PointHint* CBPTree::MissHintSlots() {
  thread_local PointHint slots[kPointHints];
  return slots;
}

// Maps the leaf and gives the position at which key goes, when the last
// missed search's leaf has room and a position p inside it with k_(p-1) <=
// key < k_p. Every key of the leaves before it is then <= key and every key
// after it > key: the descent of an insert reaches this leaf and its upper
// bound is p, so the key lands where a walk from the root would put it.
// Positions at a leaf's edges are left to the walk. -1 (nothing mapped)
// otherwise.
int CBPTree::HintedInsertPosition(const void* key, CBPTreeNode& leaf) {
  const PointHint* hint = MapHintedLeaf(MissHintSlots(), leaf);
  if (hint == nullptr) return -1;
  const int p = hint->index;
  const int n = leaf.T()->keyCount;
  const bool holds = n < maxKeys_ && p >= 1 && p < n && WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
                       return cmp(leaf.PairAt(p - 1), key) <= 0 && cmp(leaf.PairAt(p), key) > 0 ? 1 : 0;
                     }) != 0;
  if (!holds) {
    Unmap(leaf);
    return -1;
  }
  return p;
}

// ---- key-range walks beside the last one ------------------------------------

namespace {
thread_local int t_nextWalkHint = 0;
}  // namespace

CBPTree::PointHint* CBPTree::WalkHintSlots() {
  thread_local PointHint slots[kPointHints];
  return slots;
}

// Maps the leaf and gives the position at which a walk from low starts,
// when the last walk's stop still holds it: a position i with k_(i-1) <
// low <= k_i in its leaf. Every key before k_i in the tree is then below
// low, so k_i is the first key not below it, the one a descent finds.
bool CBPTree::HintedWalkStart(const void* low, CBPTreeNode& leaf, int* index) {
  const PointHint* hint = MapHintedLeaf(WalkHintSlots(), leaf);
  if (hint == nullptr) return false;
  const int i = hint->index;
  const bool holds = i >= 1 && i < leaf.T()->keyCount && WithKeyCmp(layout_, tableOrder_, prop_, [&](auto cmp) {
                       return cmp(leaf.PairAt(i - 1), low) < 0 && cmp(leaf.PairAt(i), low) >= 0 ? 1 : 0;
                     }) != 0;
  if (!holds) {
    Unmap(leaf);
    return false;
  }
  *index = i;
  return true;
}

void CBPTree::RememberWalkStop(const CBPTreeNode& leaf, int index) {
  RememberIn(WalkHintSlots(), &t_nextWalkHint, leaf, index);
}

bool CBPTree::Visit(const void* low, const void* high,
                    const std::function<bool(const char* key, const FileAddress& data)>& visit) {
  if (!usable_ || low == nullptr || high == nullptr) return false;
  ReadGuard guard(*this);
  if (root_ < 0) return true;
  CBPTreeNode leaf;
  int i = 0;
  if (!HintedWalkStart(low, leaf, &i)) {
    PathStep path[kMaxDepth];
    int depth = 0;
    if (!DescendTo(low, false, path, &depth, leaf)) return false;
    i = LowerBound(leaf, low);
  }
  // Most walks stay in their first leaf: the set of leaves seen, which
  // stops a looping chain, starts only with the second.
  const int first = leaf.page_;
  std::optional<std::set<int>> seen;
  for (;;) {
    const int n = leaf.T()->keyCount;
    for (; i < n; ++i) {
      const char* k = leaf.PairAt(i);
      if (CompareKeys(k, high) > 0) {
        RememberWalkStop(leaf, i);
        return true;
      }
      if (!visit(k, utilon::Load<FileAddress>(k + keySize_))) return true;
    }
    const int next = leaf.T()->next;
    if (next < 0) return true;
    if (!seen) seen.emplace();
    if (next == first || !seen->insert(next).second) return false;
    if (!Map(leaf, next) || !leaf.IsLeaf()) return false;
    i = 0;
  }
}

bool CBPTree::EdgeLeaf(bool last, int* page) {
  *page = -1;
  if (root_ < 0) return true;
  CBPTreeNode node;
  int p = root_;
  for (int d = 0; d <= kMaxDepth; ++d) {
    if (!Map(node, p)) return false;
    if (node.IsLeaf()) {
      *page = p;
      return true;
    }
    p = utilon::Load<FileAddress>(node.ChildPtr(last ? node.T()->keyCount : 0)).page;
  }
  return false;
}

int CBPTree::GetFirstLeafPage() {
  if (!usable_) return -1;
  ReadGuard guard(*this);
  int page = -1;
  return EdgeLeaf(false, &page) ? page : -1;
}

int CBPTree::GetLastLeafPage() {
  if (!usable_) return -1;
  ReadGuard guard(*this);
  int page = -1;
  return EdgeLeaf(true, &page) ? page : -1;
}

int CBPTree::Count() {
  if (!usable_) return -1;
  ReadGuard guard(*this);
  const int64_t known = count_.load();
  if (known >= 0) return known > INT32_MAX ? INT32_MAX : static_cast<int>(known);
  int page = -1;
  if (!EdgeLeaf(false, &page)) return -1;
  int64_t total = 0;
  if (page >= 0) {
    CBPTreeNode leaf;
    if (!Map(leaf, page)) return -1;
    for (int steps = 0;; ++steps) {
      total += leaf.T()->keyCount;
      if (leaf.T()->next < 0) break;
      if (steps > kMaxLeafSteps || !StepLeaf(leaf)) return -1;
    }
  }
  count_.store(total);
  return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

bool CBPTree::HasDuplicate() {
  if (!usable_) return false;
  ReadGuard guard(*this);
  int page = -1;
  if (!EdgeLeaf(false, &page) || page < 0) return false;
  CBPTreeNode leaf;
  if (!Map(leaf, page)) return false;
  char last[kMaxBPTreeKeySize];
  bool haveLast = false;
  for (int steps = 0;; ++steps) {
    const int n = leaf.T()->keyCount;
    for (int i = 0; i < n; ++i) {
      const char* k = leaf.PairAt(i);
      if (haveLast && prop_->AreDuplicateKeys(last, k)) return true;
      std::memcpy(last, k, keySize_);
      haveLast = true;
    }
    if (leaf.T()->next < 0 || steps > kMaxLeafSteps || !StepLeaf(leaf)) return false;
  }
}

// ---- clearing and the insert veto -------------------------------------------

void CBPTree::FreeSubtree(int page, int depth) {
  if (depth > kMaxDepth) return;
  CBPTreeNode node;
  if (!Map(node, page)) return;
  if (!node.IsLeaf()) {
    int children[kBPTreePayload / 9 + 2];
    const int n = node.T()->keyCount;
    for (int i = 0; i <= n; ++i) children[i] = utilon::Load<FileAddress>(node.ChildPtr(i)).page;
    Unmap(node);
    for (int i = 0; i <= n; ++i) FreeSubtree(children[i], depth + 1);
  }
  Unmap(node);
  fm_->DeletePage(page);
}

void CBPTree::Clear() {
  if (!usable_) return;
  WriteGuard guard(*this);
  if (root_ >= 0) FreeSubtree(root_, 0);
  WriteRoot(-1);
  count_.store(0);
}

bool CBPTree::EdgeKeyOf(int page, bool last, char* key) {
  if (page < 0) return false;
  CBPTreeNode node;
  if (!Map(node, page)) return false;
  const int n = node.T()->keyCount;
  if (n <= 0) return false;
  std::memcpy(key, node.PairAt(last ? n - 1 : 0), keySize_);
  return true;
}

bool CBPTree::CanInsert(CBPTreeNode* leaf, int position, const void* key, const FileAddress&) {
  if (duplicateType_ != 1) return true;
  const int n = leaf->KeyCount();
  const BPTreeNodeTitle* t = leaf->GetTitle();
  char edge[kMaxBPTreeKeySize];
  if (position >= n) {
    if (n > 0 && prop_->AreDuplicateKeys(key, leaf->GetKey(n - 1))) return false;
    return !(EdgeKeyOf(t->next, false, edge) && prop_->AreDuplicateKeys(key, edge));
  }
  if (prop_->AreDuplicateKeys(key, leaf->GetKey(position))) return false;
  if (position > 0) return !prop_->AreDuplicateKeys(key, leaf->GetKey(position - 1));
  return !(EdgeKeyOf(t->prev, true, edge) && prop_->AreDuplicateKeys(key, edge));
}
