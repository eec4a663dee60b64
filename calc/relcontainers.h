// The relationship engine's vertex containers: a fixed-size chained hash of
// vertices with pooled entries, an AVL tree of changed cells with pooled
// nodes (its pre-order fixes the order of a round's roots), the calculate
// list and the lockable stacks of ready vertices. All are plain memory
// structures used by one thread at a time, except the stacks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "vorn/vornexport.h"

namespace qor {

// Makes room for one more block pointer before its block is allocated, so
// that a failed growth leaks nothing; geometric, since reserving exactly one
// more copies every pointer at each block of a million-cell round.
template <typename V>
void ReserveOneMore(V& blocks) {
  if (blocks.size() == blocks.capacity()) blocks.reserve(blocks.size() + blocks.size() / 2 + 16);
}

// One successor of a vertex: the calculate-list index of a cell that reads it.
struct DBRelGraphLink {
  int32_t index;
  DBRelGraphLink* next;
};

// A cell as the engine sees it. The table index names the table through
// which the record is mapped; a cell's identity is page, offset and field.
struct DBRelGraphVertex {
  FileAddress address;
  uint16_t tableIndex = 0;
  uint16_t fieldIndex = 0;
  // In the running round: links to this vertex from listed vertices that
  // have not finished.
  int32_t pendingCount = 0;
  // Successors, newest first.
  DBRelGraphLink* links = nullptr;
};

// An entry of a vertex set. State: -2 on the current depth-first path, -1
// visited and not listed, else the index in the calculate list.
struct DBRelGraphVertexHashItem {
  DBRelGraphVertex vertex;
  int32_t state;
  int32_t slot;
  DBRelGraphVertexHashItem* next;
};

struct DBRelCalculateItem {
  DBRelGraphVertex vertex;
  // Set once the vertex has run.
  bool computed = false;
};

class VORN_API CDBRelGraphVertexHash {
 public:
  static constexpr int m_VertexHashItemCount = 112121;
  static constexpr int kBlockSize = 4096;
  static constexpr int kEntriesPerBlock = 102;

  CDBRelGraphVertexHash();
  ~CDBRelGraphVertexHash();
  CDBRelGraphVertexHash(const CDBRelGraphVertexHash&) = delete;
  CDBRelGraphVertexHash& operator=(const CDBRelGraphVertexHash&) = delete;

  // Wrapping unsigned products: a page of millions times 1111 overflows
  // int32. Inline: every lookup and prefetch of a round's cells hashes.
  static int CalcHashIndex(const FileAddress& address, int fieldIndex) {
    const uint32_t h = static_cast<uint32_t>(address.page) * 1111u +
                       static_cast<uint32_t>(address.offset) * 11u + static_cast<uint32_t>(fieldIndex);
    return static_cast<int>((h & 0x7FFFFFFFu) % static_cast<uint32_t>(m_VertexHashItemCount));
  }
  // Files a copy of the vertex with the state; does not look for the cell.
  DBRelGraphVertexHashItem* Add(const DBRelGraphVertex& vertex, int state);
  DBRelGraphVertexHashItem* Find(const FileAddress& address, int fieldIndex) const;
  // The cell's entry, or a new one filed as Add does (added says which):
  // one hash for both.
  DBRelGraphVertexHashItem* FindOrAdd(const DBRelGraphVertex& vertex, int state, bool& added);
  // Starts loading what a lookup of the cell reads first (its bucket and
  // filter word): a round's cells are spread over the buckets, so each
  // lookup otherwise waits for memory.
  void Prefetch(const FileAddress& address, int fieldIndex) const;
  void Delete(const DBRelGraphVertex& vertex);
  // Every field 0 .. fieldCount - 1 of the record.
  void Delete(const FileAddress& address, int fieldCount);
  void Clear();

  bool IsEmpty() const { return count_ == 0; }
  int Count() const { return count_; }
  int HashItemCount() const { return m_VertexHashItemCount; }
  DBRelGraphVertexHashItem* const* Items() const { return buckets_; }
  int BlockCount() const { return static_cast<int>(blocks_.size()); }

 private:
  bool DeleteCell(const FileAddress& address, int fieldIndex);
  DBRelGraphVertexHashItem* FindIn(int bucket, const FileAddress& address, int fieldIndex) const;
  DBRelGraphVertexHashItem* Insert(const DBRelGraphVertex& vertex, int state, int bucket);
  DBRelGraphVertexHashItem* TakeSlot();
  void FreeSlot(DBRelGraphVertexHashItem* item);
  DBRelGraphVertexHashItem* SlotItem(int slot) const;
  void AllocateBlock();
  void FreeBlocks();

  // Beside the fixed buckets, once a set holds more cells than buckets: a
  // bit per cell under a second hash, so that looking up a cell that is not
  // filed (most lookups of a round) seldom walks a long chain. A set bit may
  // be another cell's; a clear one proves absence. Dropped by Clear.
  static constexpr int kFilterBits = 1 << 24;
  static size_t FilterBit(const FileAddress& address, int fieldIndex);
  void StartFilter();

  DBRelGraphVertexHashItem** buckets_;
  std::unique_ptr<uint64_t[]> filter_;
  int32_t blockSize_ = kBlockSize;
  int32_t entriesPerBlock_ = kEntriesPerBlock;
  int32_t freeHead_ = -1;
  int32_t nextFresh_ = 0;
  int32_t count_ = 0;
  std::vector<DBRelGraphVertexHashItem*> blocks_;
};

struct DBRelChangedVertexNode {
  DBRelGraphVertex vertex;
  bool calculateThis;
  int32_t height;
  DBRelChangedVertexNode* left;
  DBRelChangedVertexNode* right;
  int32_t slot;
};

class VORN_API CRelChangedVertexAVLTree {
 public:
  static constexpr int kBlockSize = 4096;
  static constexpr int kNodesPerBlock = 64;

  CRelChangedVertexAVLTree();
  ~CRelChangedVertexAVLTree();
  CRelChangedVertexAVLTree(const CRelChangedVertexAVLTree&) = delete;
  CRelChangedVertexAVLTree& operator=(const CRelChangedVertexAVLTree&) = delete;

  void Add(const FileAddress& address, int tableIndex, int fieldIndex, bool calculateThis);
  // True when inserted; an existing node of the key keeps its flag.
  bool InsertAVL(DBRelChangedVertexNode*& root, const FileAddress& address, int tableIndex,
                 int fieldIndex, bool calculateThis);
  // Removes every changed cell of the record.
  void Delete(const FileAddress& address);
  int DeleteNode(DBRelChangedVertexNode*& root, const FileAddress& address);
  int DeleteNode(DBRelChangedVertexNode*& root, const FileAddress& address, int tableIndex,
                 int fieldIndex, bool calculateThis);
  // 1 when the given key is smaller than the node's, -1 when greater, 0 equal.
  // Inline: an insertion compares at every level of the tree.
  static int Compare(const DBRelChangedVertexNode* node, const FileAddress& address) {
    const FileAddress& n = node->vertex.address;
    if (address.page != n.page) return address.page < n.page ? 1 : -1;
    if (address.offset != n.offset) return address.offset < n.offset ? 1 : -1;
    return 0;
  }
  static int Compare(const DBRelChangedVertexNode* node, const FileAddress& address, int tableIndex,
                     int fieldIndex, bool /*calculateThis*/) {
    const int c = Compare(node, address);
    if (c != 0) return c;
    const auto field = static_cast<uint16_t>(fieldIndex);
    if (field != node->vertex.fieldIndex) return field < node->vertex.fieldIndex ? 1 : -1;
    const auto table = static_cast<uint16_t>(tableIndex);
    if (table != node->vertex.tableIndex) return table < node->vertex.tableIndex ? 1 : -1;
    return 0;
  }
  // Pre-order: node, left subtree, right subtree.
  static void DLR(DBRelChangedVertexNode* node, std::vector<DBRelChangedVertexNode*>& out);
  // f(node) for each node in pre-order, with an explicit stack: the tree is
  // balanced, but the walk need not trust it.
  template <typename F>
  static void ForEachPreOrder(DBRelChangedVertexNode* node, F f) {
    std::vector<DBRelChangedVertexNode*> pending;
    if (node != nullptr) pending.push_back(node);
    while (!pending.empty()) {
      DBRelChangedVertexNode* n = pending.back();
      pending.pop_back();
      f(n);
      if (n->right != nullptr) pending.push_back(n->right);
      if (n->left != nullptr) pending.push_back(n->left);
    }
  }
  void GetAllRelChangedVertex(std::vector<DBRelChangedVertexNode*>& out) const;
  template <typename F>
  void ForEachPreOrder(F f) const {
    ForEachPreOrder(root_, f);
  }
  void Clear();
  DBRelChangedVertexNode* Get(const FileAddress& address, int fieldIndex) const;

  int Count() const { return count_; }
  const DBRelChangedVertexNode* Top() const { return root_; }
  // The tree may be changed through it: the greatest key is found again.
  DBRelChangedVertexNode*& Root() {
    hasGreatest_ = false;
    spineLength_ = 0;
    return root_;
  }
  int BlockCount() const { return static_cast<int>(blocks_.size()); }

 private:
  static int Height(const DBRelChangedVertexNode* node) { return node == nullptr ? -1 : node->height; }
  static int Max(int a, int b) { return a > b ? a : b; }
  static void Fix(DBRelChangedVertexNode* node);
  static DBRelChangedVertexNode* SingRotateLeft(DBRelChangedVertexNode* node);
  static DBRelChangedVertexNode* SingRotateRight(DBRelChangedVertexNode* node);
  static DBRelChangedVertexNode* DoubleRotateLR(DBRelChangedVertexNode* node);
  static DBRelChangedVertexNode* DoubleRotateRL(DBRelChangedVertexNode* node);
  static void Rebalance(DBRelChangedVertexNode*& node);
  void FreeNode(DBRelChangedVertexNode* node);
  DBRelChangedVertexNode* TakeSlot();
  void FreeSlot(DBRelChangedVertexNode* node);
  DBRelChangedVertexNode* SlotNode(int slot) const;
  void AllocateBlock();
  void FreeBlocks();
  void AppendGreatest(DBRelChangedVertexNode* node);

  DBRelChangedVertexNode* root_ = nullptr;
  // The greatest key of the tree at root_ (its vertex only), while known.
  DBRelChangedVertexNode greatest_{};
  bool hasGreatest_ = false;
  // The right edge from root_ down to the greatest node, kept while cells
  // come in ascending order, so that each costs no walk down the tree; 0
  // when unknown (a height-balanced tree of 2^31 nodes has under 46 levels).
  static constexpr int kMaxSpine = 64;
  DBRelChangedVertexNode* spine_[kMaxSpine];
  int spineLength_ = 0;
  int32_t count_ = 0;
  int32_t blockSize_ = kBlockSize;
  int32_t nodesPerBlock_ = kNodesPerBlock;
  int32_t freeHead_ = -1;
  int32_t nextFresh_ = 0;
  std::vector<DBRelChangedVertexNode*> blocks_;
};

class VORN_API CDBRelChangedVertexList {
 public:
  CDBRelChangedVertexList();
  ~CDBRelChangedVertexList();
  CDBRelChangedVertexList(const CDBRelChangedVertexList&) = delete;
  CDBRelChangedVertexList& operator=(const CDBRelChangedVertexList&) = delete;

  void Add(const FileAddress& address, int tableIndex, int fieldIndex, bool calculateThis);
  void Delete(const FileAddress& address);
  void Clear();
  void GetAllRelChangedVertex(std::vector<DBRelChangedVertexNode*>& out) const;
  int Count() const;
  CRelChangedVertexAVLTree* Tree() const { return tree_; }

 private:
  CRelChangedVertexAVLTree* tree_;
};

class VORN_API CDBRelCalculateList {
 public:
  CDBRelCalculateList() = default;
  ~CDBRelCalculateList() = default;
  CDBRelCalculateList(const CDBRelCalculateList&) = delete;
  CDBRelCalculateList& operator=(const CDBRelCalculateList&) = delete;

  int Add(const FileAddress& address, int tableIndex, int fieldIndex);
  int Add(const DBRelGraphVertex& vertex);
  // Throws std::out_of_range for an index not below the count. Inline: a
  // round reads an item for every cell and every link.
  DBRelCalculateItem& GetItem(int index) {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(count_)) OutOfRange(index);
    return chunks_[static_cast<size_t>(index) >> kChunkShift][static_cast<size_t>(index) & (kChunkItems - 1)];
  }
  const DBRelCalculateItem& GetItem(int index) const { return const_cast<CDBRelCalculateList*>(this)->GetItem(index); }
  int Count() const { return count_; }
  // Link nodes are not touched: the evaluation frees them as it passes.
  void Clear();

 private:
  // Items stay where they are while the list grows.
  static constexpr int kChunkShift = 12;
  static constexpr size_t kChunkItems = size_t{1} << kChunkShift;
  int Append(const DBRelCalculateItem& item);
  [[noreturn]] void OutOfRange(int index) const;

  std::vector<std::unique_ptr<DBRelCalculateItem[]>> chunks_;
  int32_t count_ = 0;
};

class VORN_API CDBRelVertexStack {
 public:
  static constexpr int kInitialCapacity = 256;

  CDBRelVertexStack();
  ~CDBRelVertexStack();
  CDBRelVertexStack(const CDBRelVertexStack&) = delete;
  CDBRelVertexStack& operator=(const CDBRelVertexStack&) = delete;

  void Push(int index);
  // -1 when empty.
  int Pop();
  // The same without the lock, for a stack only one thread uses.
  void PushOwned(int index);
  int PopOwned() { return top_ > 0 ? items_[--top_] : -1; }
  bool Empty();
  void Clear() { top_ = 0; }
  int Capacity() const { return capacity_; }
  int Top() const { return top_; }

 private:
  int32_t* items_;
  int32_t capacity_ = kInitialCapacity;
  int32_t top_ = 0;
  CDBRelLocker locker_;
};

// A growing vertex array.
class VORN_API CDBRelGraphVertexList {
 public:
  static constexpr int kBlockSize = 4096;

  CDBRelGraphVertexList();
  ~CDBRelGraphVertexList();
  CDBRelGraphVertexList(const CDBRelGraphVertexList&) = delete;
  CDBRelGraphVertexList& operator=(const CDBRelGraphVertexList&) = delete;

  void Add(const FileAddress& address, int tableIndex, int fieldIndex);
  void Add(const DBRelGraphVertex& vertex);
  DBRelGraphVertex& GetItem(int index) { return items_[index]; }
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  void Clear() { count_ = 0; }
  // Removes every vertex of the record, and the same cells from set when given.
  void Delete(const FileAddress& address, CDBRelGraphVertexHash* set);

 private:
  void Grow();

  DBRelGraphVertex* items_;
  int32_t blockSize_ = kBlockSize;
  int32_t allocatedBytes_ = kBlockSize;
  int32_t capacity_;
  int32_t count_ = 0;
};

}  // namespace qor
