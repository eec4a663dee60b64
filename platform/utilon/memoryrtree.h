// In-memory R-trees over values of the memory R-tree value family: a
// Guttman R-tree with the quadratic split that measures boxes by the volume
// of their circumscribed sphere. RTreeCore is the shared tree; ZyRTree
// (zyrtree.h) allocates its nodes one by one, CMemoryRTree takes them from a
// node pool that several trees share.
//
// A tree owns its values: removing one deletes the stored object, Clear and
// the destructor delete them all. Values are matched by the stored value's
// equality operator applied to the given one, not by pointer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"

// ---- values -------------------------------------------------------------------

class CMemoryRTreeValue {
 public:
  virtual ~CMemoryRTreeValue();
  // Whether this stored value is the one other names (removal).
  virtual bool operator==(const CMemoryRTreeValue& other) const = 0;
  // The same test for update and existence.
  virtual bool IsSame(const CMemoryRTreeValue* other) const = 0;
};

// A record address.
class CMemoryRTreeValue_FileAddress : public CMemoryRTreeValue {
 public:
  explicit CMemoryRTreeValue_FileAddress(const FileAddress& address) : address_(address) {}
  bool operator==(const CMemoryRTreeValue& other) const override;
  bool IsSame(const CMemoryRTreeValue* other) const override;
  const FileAddress& GetFileAddress() const { return address_; }

 private:
  FileAddress address_;
};

// A record address with a block of extra bytes (owned); values compare by
// address alone, so a probe without extra bytes finds the stored value.
class CMemoryRTreeValue_FileAddressEx : public CMemoryRTreeValue_FileAddress {
 public:
  // Takes the bytes (allocated with new[]); null and 0 for none.
  CMemoryRTreeValue_FileAddressEx(const FileAddress& address, char* extra, int size)
      : CMemoryRTreeValue_FileAddress(address), extra_(extra), size_(extra != nullptr ? size : 0) {}
  ~CMemoryRTreeValue_FileAddressEx() override;
  CMemoryRTreeValue_FileAddressEx(const CMemoryRTreeValue_FileAddressEx&) = delete;
  CMemoryRTreeValue_FileAddressEx& operator=(const CMemoryRTreeValue_FileAddressEx&) = delete;
  const char* GetExtraData() const { return extra_; }
  int GetExtraSize() const { return size_; }

 private:
  char* extra_;
  int size_;
};

// ---- the shared tree --------------------------------------------------------------

namespace utilon {

template <typename Value, typename Coord, int Dims, int Max>
struct RTreeNode {
  struct Branch {
    Coord min[Dims];
    Coord max[Dims];
    RTreeNode* child;
    Value value;
  };
  int32_t count = 0;
  int32_t level = 0;  // 0 for a leaf
  Branch branches[Max];
  bool IsLeaf() const { return level == 0; }
};

template <typename Node>
struct HeapNodes {
  Node* New() { return new Node(); }
  void Delete(Node* node) { delete node; }
};

// The tree without locks; its owner locks. NodeSource supplies New() and
// Delete(node).
template <typename Value, typename Coord, int Dims, typename Vol, int Max, int Min,
          typename NodeSource>
class RTreeCore {
 public:
  using Node = RTreeNode<Value, Coord, Dims, Max>;
  using Branch = typename Node::Branch;
  static constexpr Vol kUnitSphereVolume = static_cast<Vol>(4.1887898445129395);

  RTreeCore(NodeSource source, double validity, double removal)
      : source_(source), validity_(validity), removal_(removal) {
    root_ = NewNode(0);
  }
  ~RTreeCore() {
    FreeAll(root_);
    root_ = nullptr;
  }
  RTreeCore(const RTreeCore&) = delete;
  RTreeCore& operator=(const RTreeCore&) = delete;

  Node* Root() const { return root_; }
  double RemovalTolerance() const { return removal_; }
  int NodeCount() const { return nodes_; }

  // A box whose minimum exceeds its maximum by more than the validity
  // tolerance on an axis (or holds a NaN) is refused.
  bool Valid(const Coord* min, const Coord* max) const {
    for (int d = 0; d < Dims; ++d) {
      if (!(min[d] <= max[d] + validity_)) return false;
    }
    return true;
  }

  // False (the caller keeps the value) for a refused box.
  bool Insert(const Coord* min, const Coord* max, Value value) {
    if (!Valid(min, max)) return false;
    Branch b{};
    std::memcpy(b.min, min, sizeof b.min);
    std::memcpy(b.max, max, sizeof b.max);
    b.child = nullptr;
    b.value = value;
    InsertAtLevel(b, 0);
    return true;
  }

  // Removes and deletes the stored value equal to value; false when none.
  bool Remove(const Coord* min, const Coord* max, const Value& value) {
    if (!Valid(min, max)) return false;
    std::vector<Node*> reinsert;
    if (!RemoveFrom(root_, min, max, value, reinsert)) return false;
    for (auto it = reinsert.rbegin(); it != reinsert.rend(); ++it) {
      Node* n = *it;
      for (int i = 0; i < n->count; ++i) InsertAtLevel(n->branches[i], n->level);
      DeleteNode(n);
    }
    if (!root_->IsLeaf() && root_->count == 1) {
      Node* old = root_;
      root_ = old->branches[0].child;
      DeleteNode(old);
    }
    return true;
  }

  template <typename Sink>
  int Search(const Coord* min, const Coord* max, Sink& sink, double tolerance) const {
    if (!Valid(min, max)) return 0;
    Query q;
    for (int d = 0; d < Dims; ++d) {
      q.min[d] = min[d];
      q.high[d] = max[d] + tolerance;
    }
    q.t = tolerance;
    int found = 0;
    SearchNode(root_, q, sink, found);
    return found;
  }

  // Enters every inner branch whose box passes enter(min, max); calls
  // leaf(branch) for each leaf branch that passes it; leaf returns true to
  // stop the walk.
  template <typename Enter, typename Leaf>
  bool Walk(Enter& enter, Leaf& leaf) const {
    return WalkNode(root_, enter, leaf);
  }

  void Clear() {
    FreeAll(root_);
    root_ = NewNode(0);
  }

  bool TotalBox(Coord* min, Coord* max) const {
    if (root_ == nullptr) return false;
    if (root_->count == 0) {
      for (int d = 0; d < Dims; ++d) {
        min[d] = std::numeric_limits<Coord>::infinity();
        max[d] = -std::numeric_limits<Coord>::infinity();
      }
      return true;
    }
    Branch cover = Cover(root_);
    std::memcpy(min, cover.min, sizeof cover.min);
    std::memcpy(max, cover.max, sizeof cover.max);
    return true;
  }

  static bool Overlap(const Coord* amin, const Coord* amax, const Coord* bmin, const Coord* bmax,
                      double t) {
    for (int d = 0; d < Dims; ++d) {
      if (!(amin[d] <= bmax[d] + t && bmin[d] <= amax[d] + t)) return false;
    }
    return true;
  }

 private:
  Node* NewNode(int level) {
    Node* n = source_.New();
    n->count = 0;
    n->level = level;
    ++nodes_;
    return n;
  }
  void DeleteNode(Node* n) {
    --nodes_;
    source_.Delete(n);
  }
  void FreeAll(Node* n) {
    if (n == nullptr) return;
    for (int i = 0; i < n->count; ++i) {
      if (n->IsLeaf()) {
        delete n->branches[i].value;
      } else {
        FreeAll(n->branches[i].child);
      }
    }
    DeleteNode(n);
  }

  static Vol Volume(const Branch& b) {
    Vol r2 = 0;
    for (int d = 0; d < Dims; ++d) {
      const Vol h = static_cast<Vol>((b.max[d] - b.min[d]) / 2);
      r2 += h * h;
    }
    const Vol r = std::sqrt(r2);
    return r * r * r * kUnitSphereVolume;
  }
  static Branch Combine(const Branch& a, const Branch& b) {
    Branch c{};
    for (int d = 0; d < Dims; ++d) {
      c.min[d] = a.min[d] < b.min[d] ? a.min[d] : b.min[d];
      c.max[d] = a.max[d] > b.max[d] ? a.max[d] : b.max[d];
    }
    return c;
  }
  static Branch Cover(const Node* n) {
    Branch c = n->branches[0];
    for (int i = 1; i < n->count; ++i) c = Combine(c, n->branches[i]);
    c.child = nullptr;
    return c;
  }
  static void SetBox(Branch& to, const Branch& from) {
    std::memcpy(to.min, from.min, sizeof to.min);
    std::memcpy(to.max, from.max, sizeof to.max);
  }

  int ChooseBranch(const Node* n, const Branch& b) const {
    int best = 0;
    Vol bestIncrease = 0;
    Vol bestVolume = 0;
    for (int i = 0; i < n->count; ++i) {
      const Vol v = Volume(n->branches[i]);
      const Vol increase = Volume(Combine(n->branches[i], b)) - v;
      if (i == 0 || increase < bestIncrease || (increase == bestIncrease && v < bestVolume)) {
        best = i;
        bestIncrease = increase;
        bestVolume = v;
      }
    }
    return best;
  }

  // Adds b to n; a full node splits and *split receives the new node.
  void AddBranch(Node* n, const Branch& b, Node** split) {
    if (n->count < Max) {
      n->branches[n->count++] = b;
      *split = nullptr;
      return;
    }
    *split = SplitNode(n, b);
  }

  Node* SplitNode(Node* n, const Branch& extra) {
    constexpr int kAll = Max + 1;
    Branch entries[kAll];
    for (int i = 0; i < Max; ++i) entries[i] = n->branches[i];
    entries[Max] = extra;
    Branch all = entries[0];
    for (int i = 1; i < kAll; ++i) all = Combine(all, entries[i]);
    const Vol coverVolume = Volume(all);
    Vol vols[kAll];
    for (int i = 0; i < kAll; ++i) vols[i] = Volume(entries[i]);

    int seed0 = 0;
    int seed1 = 1;
    Vol worst = -coverVolume - 1;
    for (int i = 0; i < kAll - 1; ++i) {
      for (int j = i + 1; j < kAll; ++j) {
        const Vol waste = Volume(Combine(entries[i], entries[j])) - vols[i] - vols[j];
        if (waste > worst) {
          worst = waste;
          seed0 = i;
          seed1 = j;
        }
      }
    }
    int group[kAll];
    for (int i = 0; i < kAll; ++i) group[i] = -1;
    int counts[2] = {0, 0};
    Branch covers[2];
    Vol coverVols[2] = {0, 0};
    auto assign = [&](int i, int g) {
      group[i] = g;
      covers[g] = counts[g] == 0 ? entries[i] : Combine(covers[g], entries[i]);
      ++counts[g];
      coverVols[g] = Volume(covers[g]);
    };
    assign(seed0, 0);
    assign(seed1, 1);
    constexpr int kLimit = kAll - Min;
    while (counts[0] + counts[1] < kAll && counts[0] < kLimit && counts[1] < kLimit) {
      int chosen = -1;
      int chosenGroup = 0;
      Vol best = -1;
      for (int i = 0; i < kAll; ++i) {
        if (group[i] >= 0) continue;
        const Vol g0 = Volume(Combine(entries[i], covers[0])) - coverVols[0];
        const Vol g1 = Volume(Combine(entries[i], covers[1])) - coverVols[1];
        const int prefer = g1 - g0 >= 0 ? 0 : 1;
        const Vol diff = std::fabs(g1 - g0);
        // The first unassigned entry is taken when no difference compares
        // (NaN volumes of unbounded boxes).
        if (chosen < 0 || diff > best || (diff == best && counts[prefer] < counts[chosenGroup])) {
          chosen = i;
          chosenGroup = prefer;
          best = diff;
        }
      }
      assign(chosen, chosenGroup);
    }
    if (counts[0] + counts[1] < kAll) {
      const int g = counts[0] >= kLimit ? 1 : 0;
      for (int i = 0; i < kAll; ++i) {
        if (group[i] < 0) assign(i, g);
      }
    }
    Node* other = NewNode(n->level);
    n->count = 0;
    for (int i = 0; i < kAll; ++i) {
      if (group[i] == 0) {
        n->branches[n->count++] = entries[i];
      } else {
        other->branches[other->count++] = entries[i];
      }
    }
    return other;
  }

  // Inserts b into n's subtree at level; *split as AddBranch.
  void InsertInto(Node* n, const Branch& b, int level, Node** split) {
    if (n->level > level) {
      const int i = ChooseBranch(n, b);
      Node* childSplit = nullptr;
      InsertInto(n->branches[i].child, b, level, &childSplit);
      if (childSplit != nullptr) {
        SetBox(n->branches[i], Cover(n->branches[i].child));
        Branch nb = Cover(childSplit);
        nb.child = childSplit;
        nb.value = Value{};
        AddBranch(n, nb, split);
        return;
      }
      SetBox(n->branches[i], Combine(n->branches[i], b));
      *split = nullptr;
      return;
    }
    AddBranch(n, b, split);
  }

  void InsertAtLevel(const Branch& b, int level) {
    Node* split = nullptr;
    InsertInto(root_, b, level, &split);
    if (split == nullptr) return;
    Node* top = NewNode(root_->level + 1);
    Branch b0 = Cover(root_);
    b0.child = root_;
    b0.value = Value{};
    Branch b1 = Cover(split);
    b1.child = split;
    b1.value = Value{};
    top->branches[0] = b0;
    top->branches[1] = b1;
    top->count = 2;
    root_ = top;
  }

  bool RemoveFrom(Node* n, const Coord* min, const Coord* max, const Value& value,
                  std::vector<Node*>& reinsert) {
    if (n->IsLeaf()) {
      for (int i = 0; i < n->count; ++i) {
        if (!(*n->branches[i].value == *value)) continue;
        delete n->branches[i].value;
        n->branches[i] = n->branches[n->count - 1];
        --n->count;
        return true;
      }
      return false;
    }
    for (int i = 0; i < n->count; ++i) {
      Branch& b = n->branches[i];
      if (!Overlap(b.min, b.max, min, max, removal_)) continue;
      if (!RemoveFrom(b.child, min, max, value, reinsert)) continue;
      if (b.child->count >= Min) {
        SetBox(b, Cover(b.child));
      } else {
        reinsert.push_back(b.child);
        n->branches[i] = n->branches[n->count - 1];
        --n->count;
      }
      return true;
    }
    return false;
  }

  // A box search's query: its minimum and its maximum grown by the
  // tolerance, the very sums Overlap makes.
  struct Query {
    Coord min[Dims];
    double high[Dims];
    double t;
  };

  // Overlap's test, all comparisons made (no branch per axis: their
  // outcomes are unpredictable). The branches that pass are taken in
  // order; children are asked for from memory before the first is entered.
  template <typename Sink>
  static void SearchNode(const Node* n, const Query& q, Sink& sink, int& found) {
    const int count = n->count;
    int pass[Max];
    int m = 0;
    for (int i = 0; i < count; ++i) {
      const Branch& b = n->branches[i];
      int in = 1;
      for (int d = 0; d < Dims; ++d) {
        in &= b.min[d] <= q.high[d];
        in &= q.min[d] <= b.max[d] + q.t;
      }
      pass[m] = i;
      m += in;
    }
    if (n->IsLeaf()) {
      found += m;
      for (int k = 0; k < m; ++k) sink(n->branches[pass[k]].value);
      return;
    }
    for (int k = 0; k < m; ++k) {
      const char* child = reinterpret_cast<const char*>(n->branches[pass[k]].child);
      for (int at = 0; at < kPrefetchBytes; at += 64) __builtin_prefetch(child + at);
    }
    for (int k = 0; k < m; ++k) SearchNode(n->branches[pass[k]].child, q, sink, found);
  }
  // The first lines of a child (its count, level and first branches); the
  // hardware follows on with the rest. The whole node would crowd out the
  // other children's first lines.
  static constexpr int kPrefetchBytes = sizeof(Node) < 1024 ? static_cast<int>(sizeof(Node)) : 1024;

  template <typename Enter, typename Leaf>
  static bool WalkNode(const Node* n, Enter& enter, Leaf& leaf) {
    for (int i = 0; i < n->count; ++i) {
      const Branch& b = n->branches[i];
      if (!enter(b.min, b.max)) continue;
      if (n->IsLeaf()) {
        if (leaf(const_cast<Branch&>(b))) return true;
      } else if (WalkNode(b.child, enter, leaf)) {
        return true;
      }
    }
    return false;
  }

  NodeSource source_;
  double validity_;
  double removal_;
  Node* root_ = nullptr;
  int nodes_ = 0;
};

}  // namespace utilon

// ---- the pooled tree ---------------------------------------------------------------

using CMemoryRTreeNode = utilon::RTreeNode<CMemoryRTreeValue*, double, 3, 40>;

// Nodes for the trees that share the pool; freed nodes wait for reuse until
// the pool goes. Safe for trees used from different threads.
class CMemoryRTreeNodePool {
 public:
  CMemoryRTreeNodePool() = default;
  ~CMemoryRTreeNodePool();
  CMemoryRTreeNodePool(const CMemoryRTreeNodePool&) = delete;
  CMemoryRTreeNodePool& operator=(const CMemoryRTreeNodePool&) = delete;

  CMemoryRTreeNode* New();
  void Delete(CMemoryRTreeNode* node);
  // Nodes handed out and not given back.
  int LiveCount() const;
  // Whether the trees' own node count differs from what the pool handed out.
  bool MemoryLeak(int nodeCount) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CMemoryRTreeNode*> free_;
  int live_ = 0;
};

struct MemoryRTreeBox {
  double min[3];
  double max[3];
};

using MemoryRTreeTestFunc = bool (*)(const MemoryRTreeBox& box, void* userData);

// A box tree of values on a shared node pool. It takes no lock: its owner
// guards it. Every box is taken, also an empty one (which no search finds).
class CMemoryRTree {
 public:
  CMemoryRTree(CMemoryRTreeNodePool* pool, double tolerance);
  ~CMemoryRTree();
  CMemoryRTree(const CMemoryRTree&) = delete;
  CMemoryRTree& operator=(const CMemoryRTree&) = delete;

  // The tree takes the value.
  void Insert(const MemoryRTreeBox& box, CMemoryRTreeValue* value);
  // Deletes the stored value equal to value (the caller keeps its own).
  bool Delete(const MemoryRTreeBox& box, CMemoryRTreeValue* value);
  // The stored value IsSame as oldValue, in a leaf whose box contains box,
  // is deleted and replaced by newValue (taken); false (newValue not taken)
  // when there is none.
  bool Update(const MemoryRTreeBox& box, CMemoryRTreeValue* oldValue, CMemoryRTreeValue* newValue);
  bool Exist(const MemoryRTreeBox& box, CMemoryRTreeValue* value) const;
  int Search(const MemoryRTreeBox& box, std::vector<CMemoryRTreeValue*>* list,
             double tolerance) const;
  int Search(void* userData, std::vector<CMemoryRTreeValue*>* list, MemoryRTreeTestFunc test) const;
  // Values whose box, grown by tolerance, meets the segment p0-p1.
  int Search(const double* p0, const double* p1, std::vector<CMemoryRTreeValue*>* list,
             double tolerance) const;
  MemoryRTreeBox TotalBox() const;
  void Clear();
  int NodeCount() const;

  // Separating-axis test of box grown by t against segment p0-p1.
  static bool BoxSegmentOverlap(const double* min, const double* max, const double* p0,
                                const double* p1, double t);

 private:
  struct PoolNodes {
    CMemoryRTreeNodePool* pool;
    CMemoryRTreeNode* New() { return pool->New(); }
    void Delete(CMemoryRTreeNode* node) { pool->Delete(node); }
  };
  using Core = utilon::RTreeCore<CMemoryRTreeValue*, double, 3, double, 40, 20, PoolNodes>;
  Core core_;
  double tolerance_;
};
