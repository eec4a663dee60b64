/*
 * Stores cells in a chained hash set, an ordered AVL tree, a chunked list, index stacks and a flat
 * array. The set and the tree share one pooling scheme: slot n lives in block n / per-block, a
 * deleted slot joins a free chain, and new slots are taken in rising order. Both allocate the next
 * block as soon as the last slot of a block is handed out, so a slot number always has storage
 * when it is taken. Entries stay at fixed addresses because only the vector of block pointers is
 * ever moved. Growth allocates before it changes counts or links, so an allocation failure that is
 * rethrown leaves the stored cells as they were.
 */
#include "calc/relcontainers.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"

namespace qor {

namespace {

void LogAllocationFailure(const char16_t* text) {
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(u"", text, 0);
}

// The first 32 bits of a free entry or node keep the next free slot.
template <typename T>
int32_t NextFree(const T* item) {
  // The copy goes through memcpy because these bytes belong to a T and not to an int32_t. The
  // value is a slot number, and -1 ends the chain.
  int32_t next;
  std::memcpy(&next, item, sizeof next);
  return next;
}

template <typename T>
void SetNextFree(T* item, int32_t next) {
  std::memcpy(static_cast<void*>(item), &next, sizeof next);
}

}  // namespace

// ---- vertex hash ------------------------------------------------------------

CDBRelGraphVertexHash::CDBRelGraphVertexHash() {
  try {
    buckets_ = new DBRelGraphVertexHashItem*[m_VertexHashItemCount]();
    try {
      // A destructor does not run for an object whose constructor threw, so the inner handler
      // frees the bucket array itself before the outer one logs and rethrows.
      AllocateBlock();
    } catch (...) {
      delete[] buckets_;
      throw;
    }
  } catch (const std::bad_alloc&) {
    LogAllocationFailure(u"CDBRelGraphVertexHash::CDBRelGraphVertexHash() 分配内存失败！\n");
    BreakIfConfigured();
    throw;
  }
}

CDBRelGraphVertexHash::~CDBRelGraphVertexHash() {
  FreeBlocks();
  delete[] buckets_;
}

// Raw storage: an entry is written whole when its slot is taken, and a
// round fills a block per 102 cells.
void CDBRelGraphVertexHash::AllocateBlock() {
  // FreeBlocks returns raw memory without destroying entries, which is correct only while an entry
  // has nothing to destroy. A member that owns something must not be added without changing that.
  static_assert(std::is_trivially_destructible_v<DBRelGraphVertexHashItem>);
  // With room for the pointer reserved first, push_back cannot throw after the block is allocated
  // and lose it.
  ReserveOneMore(blocks_);
  blocks_.push_back(static_cast<DBRelGraphVertexHashItem*>(
      ::operator new(sizeof(DBRelGraphVertexHashItem) * kEntriesPerBlock)));
}

void CDBRelGraphVertexHash::FreeBlocks() {
  for (DBRelGraphVertexHashItem* block : blocks_) ::operator delete(block);
  blocks_.clear();
}

inline DBRelGraphVertexHashItem* CDBRelGraphVertexHash::SlotItem(int slot) const {
  return &blocks_[static_cast<size_t>(slot / kEntriesPerBlock)][slot % kEntriesPerBlock];
}

inline DBRelGraphVertexHashItem* CDBRelGraphVertexHash::TakeSlot() {
  // Freed slots are used before fresh ones. A reused entry still has its slot number from the
  // first time it was taken, since the free link overwrites just its first 32 bits.
  if (freeHead_ != -1) {
    DBRelGraphVertexHashItem* item = SlotItem(freeHead_);
    freeHead_ = NextFree(item);
    return item;
  }
  const int32_t s = nextFresh_;
  DBRelGraphVertexHashItem* item = SlotItem(s);
  item->slot = s;
  // The next block is added while the last slot of this one is taken: slot 101 brings in block 1,
  // where slot 102 will lie. The counter moves afterwards, so if the allocation throws, the same
  // slot is offered again next time.
  if (s % kEntriesPerBlock == kEntriesPerBlock - 1) AllocateBlock();
  ++nextFresh_;
  return item;
}

void CDBRelGraphVertexHash::FreeSlot(DBRelGraphVertexHashItem* item) {
  // The caller must have unlinked the entry from its bucket chain, because the slot may be handed
  // out again by the very next insertion.
  const int32_t slot = item->slot;
  SetNextFree(item, freeHead_);
  freeHead_ = slot;
}

// A bit per 4 bytes of the file, shifted per field: the cells of a round
// mostly lie in neighbouring records, whose bits then share cache lines.
inline size_t CDBRelGraphVertexHash::FilterBit(const FileAddress& address, int fieldIndex) {
  // Page 3, offset 40, field 0 gives 3 * 1024 + 10 = 3082, which is bit 10 of word 48. Unsigned
  // arithmetic lets large pages wrap, and the final mask keeps the result below 2^24.
  const uint32_t place = (static_cast<uint32_t>(address.page) << 10) + (static_cast<uint32_t>(address.offset) >> 2);
  const uint32_t bit = place + static_cast<uint32_t>(static_cast<uint16_t>(fieldIndex)) * 0x9E3779B1u;
  return bit & (kFilterBits - 1);
}

// Without memory for the filter the set works as before, only slower.
void CDBRelGraphVertexHash::StartFilter() {
  filter_.reset(new (std::nothrow) uint64_t[kFilterBits / 64]());
  if (filter_ == nullptr) return;
  // Entries filed before the filter existed must all be entered, or FindIn would take their clear
  // bits as proof that they are absent.
  for (int b = 0; b < m_VertexHashItemCount; ++b) {
    for (const DBRelGraphVertexHashItem* item = buckets_[b]; item != nullptr; item = item->next) {
      const size_t bit = FilterBit(item->vertex.address, item->vertex.fieldIndex);
      filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
}

DBRelGraphVertexHashItem* CDBRelGraphVertexHash::Add(const DBRelGraphVertex& vertex, int state) {
  return Insert(vertex, state, CalcHashIndex(vertex.address, vertex.fieldIndex));
}

// The bucket must be the one CalcHashIndex gives for this vertex, or later lookups will miss the
// entry. The same cell may be filed twice; the newer entry then stands first in the chain and is
// the one found.
inline DBRelGraphVertexHashItem* CDBRelGraphVertexHash::Insert(const DBRelGraphVertex& vertex, int state, int bucket) {
  DBRelGraphVertexHashItem* item;
  try {
    item = TakeSlot();
  } catch (const std::bad_alloc&) {
    LogAllocationFailure(u" CDBRelGraphVertexHash::Add  分配内存失败！\n");
    BreakIfConfigured();
    throw;
  }
  item->vertex = vertex;
  item->state = state;
  DBRelGraphVertexHashItem*& head = buckets_[bucket];
  // New entries go to the head of the chain, which needs no walk however long the chain has
  // become.
  item->next = head;
  head = item;
  ++count_;
  if (filter_ != nullptr) {
    const size_t bit = FilterBit(vertex.address, vertex.fieldIndex);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  } else if (count_ == m_VertexHashItemCount) {
    StartFilter();
  }
  return item;
}

DBRelGraphVertexHashItem* CDBRelGraphVertexHash::Find(const FileAddress& address, int fieldIndex) const {
  return FindIn(CalcHashIndex(address, fieldIndex), address, fieldIndex);
}

inline DBRelGraphVertexHashItem* CDBRelGraphVertexHash::FindIn(int bucket, const FileAddress& address,
                                                               int fieldIndex) const {
  if (filter_ != nullptr) {
    const size_t bit = FilterBit(address, fieldIndex);
    if ((filter_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return nullptr;
  }
  // Both the address and the field must be compared, since different cells can share a bucket and
  // also a filter bit.
  for (DBRelGraphVertexHashItem* item = buckets_[bucket]; item != nullptr; item = item->next) {
    if (item->vertex.address == address && item->vertex.fieldIndex == fieldIndex) return item;
  }
  return nullptr;
}

void CDBRelGraphVertexHash::Prefetch(const FileAddress& address, int fieldIndex) const {
  // These are only hints to the processor and change no result. The second argument announces a
  // write, as a lookup that fails in FindOrAdd goes on to change both places.
  __builtin_prefetch(&buckets_[CalcHashIndex(address, fieldIndex)], 1);
  if (filter_ != nullptr) __builtin_prefetch(&filter_[FilterBit(address, fieldIndex) / 64], 1);
}

DBRelGraphVertexHashItem* CDBRelGraphVertexHash::FindOrAdd(const DBRelGraphVertex& vertex, int state, bool& added) {
  // The bucket is computed once and handed to both steps. A cell that is already filed keeps its
  // vertex and state; the arguments are then used for the lookup alone.
  const int bucket = CalcHashIndex(vertex.address, vertex.fieldIndex);
  if (DBRelGraphVertexHashItem* item = FindIn(bucket, vertex.address, vertex.fieldIndex)) {
    added = false;
    return item;
  }
  added = true;
  return Insert(vertex, state, bucket);
}

bool CDBRelGraphVertexHash::DeleteCell(const FileAddress& address, int fieldIndex) {
  // The walk holds the address of the pointer that leads to the entry, so removing the first entry
  // of a bucket and one further down is the same assignment. It stops at the first match, so an
  // older duplicate would stay. The filter bit is left set because another cell may share it,
  // which costs at most a needless chain walk.
  for (DBRelGraphVertexHashItem** link = &buckets_[CalcHashIndex(address, fieldIndex)]; *link != nullptr;
       link = &(*link)->next) {
    DBRelGraphVertexHashItem* item = *link;
    if (item->vertex.address != address || item->vertex.fieldIndex != fieldIndex) continue;
    *link = item->next;
    FreeSlot(item);
    --count_;
    return true;
  }
  return false;
}

void CDBRelGraphVertexHash::Delete(const DBRelGraphVertex& vertex) {
  DeleteCell(vertex.address, vertex.fieldIndex);
}

void CDBRelGraphVertexHash::Delete(const FileAddress& address, int fieldCount) {
  // Fields that were never filed are simply not found. The count check ends the loop early once
  // the set is empty.
  for (int f = 0; f < fieldCount && count_ > 0; ++f) DeleteCell(address, f);
}

void CDBRelGraphVertexHash::Clear() {
  // The bucket array has 112121 pointers, so a set that was never used skips wiping it.
  if (count_ > 0 || nextFresh_ > 0) std::memset(buckets_, 0, sizeof(*buckets_) * m_VertexHashItemCount);
  freeHead_ = -1;
  // Restarting the numbering gives up every entry at once without visiting it. Pointers obtained
  // earlier must not be used after this, even when the block itself is kept.
  nextFresh_ = 0;
  count_ = 0;
  // The next filling starts without a filter and builds one again when its count reaches the
  // number of buckets.
  filter_.reset();
  if (blocks_.size() == 1) return;  // the one block a cleared set keeps
  FreeBlocks();
  try {
    AllocateBlock();
  } catch (const std::bad_alloc&) {
    LogAllocationFailure(u"CDBRelGraphVertexHash::Clear() 分配内存失败！\n");
    BreakIfConfigured();
    throw;
  }
}

// ---- changed-cell tree ------------------------------------------------------

CRelChangedVertexAVLTree::CRelChangedVertexAVLTree() {
  try {
    AllocateBlock();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CRelChangedVertexAVLTree::~CRelChangedVertexAVLTree() { FreeBlocks(); }

void CRelChangedVertexAVLTree::AllocateBlock() {
  // The pointer's place comes first, as in the hash, so that a failed reserve cannot leave a node
  // block without an owner.
  ReserveOneMore(blocks_);
  blocks_.push_back(new DBRelChangedVertexNode[kNodesPerBlock]);
}

void CRelChangedVertexAVLTree::FreeBlocks() {
  for (DBRelChangedVertexNode* block : blocks_) delete[] block;
  blocks_.clear();
}

DBRelChangedVertexNode* CRelChangedVertexAVLTree::SlotNode(int slot) const {
  return &blocks_[static_cast<size_t>(slot / kNodesPerBlock)][slot % kNodesPerBlock];
}

DBRelChangedVertexNode* CRelChangedVertexAVLTree::TakeSlot() {
  if (freeHead_ != -1) {
    DBRelChangedVertexNode* node = SlotNode(freeHead_);
    freeHead_ = NextFree(node);
    return node;
  }
  const int32_t s = nextFresh_;
  DBRelChangedVertexNode* node = SlotNode(s);
  node->slot = s;
  // With 64 nodes to a block, taking slot 63 already allocates the block for slot 64. If that
  // throws, the counter has not moved and the tree is unchanged.
  if (s % kNodesPerBlock == kNodesPerBlock - 1) AllocateBlock();
  ++nextFresh_;
  return node;
}

void CRelChangedVertexAVLTree::FreeSlot(DBRelChangedVertexNode* node) {
  const int32_t slot = node->slot;
  SetNextFree(node, freeHead_);
  freeHead_ = slot;
}

void CRelChangedVertexAVLTree::Fix(DBRelChangedVertexNode* node) {
  // A leaf has height 0 and a missing child counts as -1. Both children must have correct heights
  // before this is called.
  node->height = 1 + Max(Height(node->left), Height(node->right));
}

// The left child becomes the subtree's root.
DBRelChangedVertexNode* CRelChangedVertexAVLTree::SingRotateLeft(DBRelChangedVertexNode* node) {
  DBRelChangedVertexNode* top = node->left;
  node->left = top->right;
  top->right = node;
  // The lowered node must be fixed first, because its height goes into that of the node now above
  // it.
  Fix(node);
  Fix(top);
  return top;
}

// The mirror image: the right child rises, and its former left subtree, whose keys lie between the
// two nodes, moves under the lowered node.
DBRelChangedVertexNode* CRelChangedVertexAVLTree::SingRotateRight(DBRelChangedVertexNode* node) {
  DBRelChangedVertexNode* top = node->right;
  node->right = top->left;
  top->left = node;
  Fix(node);
  Fix(top);
  return top;
}

DBRelChangedVertexNode* CRelChangedVertexAVLTree::DoubleRotateLR(DBRelChangedVertexNode* node) {
  // Used when the left child is heavy on its right side. With 30 on top, 10 at its left and 20
  // below 10, the first turn puts 20 above 10 and the second lifts 20 over 30, leaving 10 and 30
  // as its children.
  node->left = SingRotateRight(node->left);
  return SingRotateLeft(node);
}

DBRelChangedVertexNode* CRelChangedVertexAVLTree::DoubleRotateRL(DBRelChangedVertexNode* node) {
  node->right = SingRotateLeft(node->right);
  return SingRotateRight(node);
}

// Walks down once and back up only as far as heights change: the same tree
// as inserting recursively and rebalancing at every level, without a call
// and a height update per level of a tree a million cells deep in keys.
bool CRelChangedVertexAVLTree::InsertAVL(DBRelChangedVertexNode*& root, const FileAddress& address,
                                         int tableIndex, int fieldIndex, bool calculateThis) {
  // An AVL tree of 2^31 nodes is less than 46 levels high.
  constexpr int kMaxHeight = 64;
  // The path stores the links rather than the nodes, so that a rotation on the way back can put
  // the new subtree root directly into its parent or into root.
  DBRelChangedVertexNode** path[kMaxHeight];
  int depth = 0;
  DBRelChangedVertexNode** link = &root;
  auto newLeaf = [&] {
    DBRelChangedVertexNode* node;
    try {
      node = TakeSlot();
    } catch (const std::bad_alloc&) {
      BreakIfConfigured();
      throw;
    }
    // A node from the pool may hold an earlier cell, so every field except its slot number is
    // written again.
    node->vertex = DBRelGraphVertex{};
    node->vertex.address = address;
    node->vertex.tableIndex = static_cast<uint16_t>(tableIndex);
    node->vertex.fieldIndex = static_cast<uint16_t>(fieldIndex);
    node->calculateThis = calculateThis;
    node->height = 0;
    node->left = nullptr;
    node->right = nullptr;
    return node;
  };
  // A key above the greatest (cells found in address order) goes down the
  // right edge: the same path, without a compare at every level.
  const bool own = &root == &root_;
  // The remembered greatest key describes only the tree at root_, so a call with another root
  // takes the ordinary descent.
  bool rightEdge = own && hasGreatest_ && Compare(&greatest_, address, tableIndex, fieldIndex, calculateThis) < 0;
  if (rightEdge && spineLength_ == 0) {
    // Collects the right edge once, and later ascending insertions extend it. An edge that fills
    // the array is not used, and the insertion then walks down the right links instead.
    for (DBRelChangedVertexNode* n = root_; n != nullptr && spineLength_ < kMaxSpine; n = n->right) {
      spine_[spineLength_++] = n;
    }
    if (spineLength_ == kMaxSpine) spineLength_ = 0;
  }
  if (rightEdge && (spineLength_ > 0 || root_ == nullptr)) {
    DBRelChangedVertexNode* node = newLeaf();
    AppendGreatest(node);
    return true;
  }
  // The rotations of an ordinary insertion may change the right edge, so the stored one is
  // dropped. The greatest key remains valid, because a smaller key does not alter it.
  spineLength_ = 0;
  if (rightEdge) {
    while (*link != nullptr) {
      path[depth++] = link;
      link = &(*link)->right;
    }
  } else {
    rightEdge = true;
    while (*link != nullptr) {
      const int c = Compare(*link, address, tableIndex, fieldIndex, calculateThis);
      // The key is address, field and table. A cell that differs only in calculateThis counts as
      // present, and its stored flag is not changed.
      if (c == 0) return false;
      path[depth++] = link;
      rightEdge = rightEdge && c < 0;
      link = c > 0 ? &(*link)->left : &(*link)->right;
    }
  }
  // The node is obtained before anything is linked, so a failed allocation leaves the tree as it
  // was.
  DBRelChangedVertexNode* node = newLeaf();
  *link = node;
  // A descent that never turned left ended beyond every other key, so the new cell is the
  // greatest.
  if (own && rightEdge) {
    greatest_.vertex = node->vertex;
    hasGreatest_ = true;
  }
  while (depth > 0) {
    DBRelChangedVertexNode*& at = *path[--depth];
    const int before = at->height;
    const int diff = Height(at->left) - Height(at->right);
    if (diff == 2) {
      // The side of the child on which the new key went decides the rotation. A key greater than
      // the left child lies in that child's right subtree, which needs the double turn.
      at = Compare(at->left, address, tableIndex, fieldIndex, calculateThis) < 0 ? DoubleRotateLR(at)
                                                                                 : SingRotateLeft(at);
    } else if (diff == -2) {
      at = Compare(at->right, address, tableIndex, fieldIndex, calculateThis) < 0 ? SingRotateRight(at)
                                                                                  : DoubleRotateRL(at);
    }
    Fix(at);
    // Above a subtree whose height stayed, nothing changes.
    if (at->height == before) break;
  }
  return true;
}

// The new greatest node goes below the right edge's end; going back up, a
// node two levels heavier on the right turns left (the only rotation a new
// greatest can cause), and its right child takes its place on the edge.
void CRelChangedVertexAVLTree::AppendGreatest(DBRelChangedVertexNode* node) {
  if (spineLength_ == 0) {
    root_ = node;
  } else {
    spine_[spineLength_ - 1]->right = node;
  }
  spine_[spineLength_++] = node;
  greatest_.vertex = node->vertex;
  hasGreatest_ = true;
  // With 10 and 20 on the edge and 30 appended, 20 grows to height 1, and 10 then has nothing on
  // its left against height 1 on its right. Turning it makes 20 the root at height 1, the height
  // 10 had before, so the climb stops.
  for (int k = spineLength_ - 2; k >= 0; --k) {
    DBRelChangedVertexNode* at = spine_[k];
    const int before = at->height;
    if (Height(at->left) - Height(at->right) == -2) {
      at = SingRotateRight(at);
      if (k == 0) {
        root_ = at;
      } else {
        spine_[k - 1]->right = at;
      }
      // The turned node is now a left child and no longer on the edge, so the entries below it
      // move up one place.
      for (int j = k; j + 1 < spineLength_; ++j) spine_[j] = spine_[j + 1];
      --spineLength_;
    }
    Fix(at);
    if (at->height == before) break;
  }
  // A full edge is walked again next time rather than overrun.
  if (spineLength_ == kMaxSpine) spineLength_ = 0;
}

void CRelChangedVertexAVLTree::Add(const FileAddress& address, int tableIndex, int fieldIndex,
                                   bool calculateThis) {
  if (InsertAVL(root_, address, tableIndex, fieldIndex, calculateThis)) ++count_;
}

void CRelChangedVertexAVLTree::Rebalance(DBRelChangedVertexNode*& node) {
  const int diff = Height(node->left) - Height(node->right);
  if (diff == 2) {
    DBRelChangedVertexNode* l = node->left;
    // A deletion has no new key to compare, so the heights below the child decide. Equal heights,
    // which a deletion on the opposite side can cause, need the single turn; a double one could
    // leave the child itself out of balance.
    node = Height(l->left) >= Height(l->right) ? SingRotateLeft(node) : DoubleRotateLR(node);
  } else if (diff == -2) {
    DBRelChangedVertexNode* r = node->right;
    node = Height(r->right) >= Height(r->left) ? SingRotateRight(node) : DoubleRotateRL(node);
  } else {
    Fix(node);
  }
}

int CRelChangedVertexAVLTree::DeleteNode(DBRelChangedVertexNode*& root, const FileAddress& address,
                                         int tableIndex, int fieldIndex, bool calculateThis) {
  // Removing a cell can take away the greatest node or turn the right edge, so both are forgotten
  // even if the key turns out to be missing.
  hasGreatest_ = false;
  spineLength_ = 0;
  if (root == nullptr) return 0;
  const int c = Compare(root, address, tableIndex, fieldIndex, calculateThis);
  int removed;
  if (c > 0) {
    removed = DeleteNode(root->left, address, tableIndex, fieldIndex, calculateThis);
  } else if (c < 0) {
    removed = DeleteNode(root->right, address, tableIndex, fieldIndex, calculateThis);
  } else if (root->left != nullptr && root->right != nullptr) {
    // The smallest node of the right subtree takes over this place. Its cell is copied here and
    // its own node is removed instead, so a node pointer kept by a caller may show a different
    // cell after a deletion.
    DBRelChangedVertexNode* next = root->right;
    while (next->left != nullptr) next = next->left;
    root->vertex = next->vertex;
    root->calculateThis = next->calculateThis;
    // This refers into the node about to be freed. The key is read only on the way down to that
    // node, before FreeSlot overwrites its first bytes.
    const DBRelGraphVertex& v = next->vertex;
    removed = DeleteNode(root->right, v.address, v.tableIndex, v.fieldIndex, root->calculateThis);
  } else {
    DBRelChangedVertexNode* gone = root;
    // With at most one child, that child's subtree moves up unchanged and is already balanced.
    // Only the levels above need rebalancing, which the returning calls do.
    root = root->left != nullptr ? root->left : root->right;
    FreeSlot(gone);
    return 1;
  }
  if (removed != 0) Rebalance(root);
  return removed;
}

int CRelChangedVertexAVLTree::DeleteNode(DBRelChangedVertexNode*& root, const FileAddress& address) {
  hasGreatest_ = false;
  spineLength_ = 0;
  if (root == nullptr) return 0;
  const int c = Compare(root, address);
  int removed;
  if (c > 0) {
    removed = DeleteNode(root->left, address);
  } else if (c < 0) {
    removed = DeleteNode(root->right, address);
  } else {
    // The key is copied because the deletion may replace the vertex in this very node. The result
    // is returned directly, since the inner call has already rebalanced here and root may now be
    // null.
    const DBRelGraphVertex v = root->vertex;
    return DeleteNode(root, v.address, v.tableIndex, v.fieldIndex, root->calculateThis);
  }
  if (removed != 0) Rebalance(root);
  return removed;
}

// Each pass removes one cell of the record and starts again from the root. A record with three
// changed fields takes three passes, and one more that finds nothing if other cells remain.
void CRelChangedVertexAVLTree::Delete(const FileAddress& address) {
  while (count_ > 0 && DeleteNode(root_, address) != 0) --count_;
}

void CRelChangedVertexAVLTree::DLR(DBRelChangedVertexNode* node, std::vector<DBRelChangedVertexNode*>& out) {
  // Nodes are appended to what out already holds. They belong to the tree, so the pointers must
  // not be used after cells are deleted or the tree is cleared.
  ForEachPreOrder(node, [&out](DBRelChangedVertexNode* n) { out.push_back(n); });
}

void CRelChangedVertexAVLTree::GetAllRelChangedVertex(std::vector<DBRelChangedVertexNode*>& out) const {
  DLR(root_, out);
}

void CRelChangedVertexAVLTree::Clear() {
  // All nodes are given up by resetting the counters, without a walk through the tree.
  count_ = 0;
  root_ = nullptr;
  hasGreatest_ = false;
  spineLength_ = 0;
  freeHead_ = -1;
  nextFresh_ = 0;
  if (blocks_.size() == 1) return;
  FreeBlocks();
  try {
    AllocateBlock();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

DBRelChangedVertexNode* CRelChangedVertexAVLTree::Get(const FileAddress&, int) const { return nullptr; }

void CRelChangedVertexAVLTree::FreeNode(DBRelChangedVertexNode* node) {
  if (node == nullptr) return;
  FreeNode(node->left);
  FreeNode(node->right);
  FreeSlot(node);
}

// ---- changed-vertex list ----------------------------------------------------

CDBRelChangedVertexList::CDBRelChangedVertexList() {
  try {
    // The tree allocates its first node block while it is constructed, so the failure caught here
    // may come from either allocation.
    tree_ = new CRelChangedVertexAVLTree;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CDBRelChangedVertexList::~CDBRelChangedVertexList() { delete tree_; }

void CDBRelChangedVertexList::Add(const FileAddress& address, int tableIndex, int fieldIndex,
                                  bool calculateThis) {
  tree_->Add(address, tableIndex, fieldIndex, calculateThis);
}

void CDBRelChangedVertexList::Delete(const FileAddress& address) { tree_->Delete(address); }

void CDBRelChangedVertexList::Clear() { tree_->Clear(); }

void CDBRelChangedVertexList::GetAllRelChangedVertex(std::vector<DBRelChangedVertexNode*>& out) const {
  tree_->GetAllRelChangedVertex(out);
}

int CDBRelChangedVertexList::Count() const { return tree_ != nullptr ? tree_->Count() : 0; }

// ---- calculate list ---------------------------------------------------------

int CDBRelCalculateList::Add(const FileAddress& address, int tableIndex, int fieldIndex) {
  // The item starts with no pending links and no successors, unlike the overload below, which
  // copies those from the given vertex.
  DBRelCalculateItem item;
  item.vertex.address = address;
  item.vertex.tableIndex = static_cast<uint16_t>(tableIndex);
  item.vertex.fieldIndex = static_cast<uint16_t>(fieldIndex);
  return Append(item);
}

// Filled in place: a round lists every cell.
int CDBRelCalculateList::Add(const DBRelGraphVertex& vertex) {
  // The list is full when the count reaches the total of its 4096-item chunks. Index 5000, for
  // example, lies in chunk 1 at place 904.
  if (static_cast<size_t>(count_) == chunks_.size() * kChunkItems) {
    ReserveOneMore(chunks_);
    chunks_.push_back(std::make_unique<DBRelCalculateItem[]>(kChunkItems));
  }
  DBRelCalculateItem& item =
      chunks_[static_cast<size_t>(count_) >> kChunkShift][static_cast<size_t>(count_) & (kChunkItems - 1)];
  item.vertex = vertex;
  // The first chunk is reused after Clear, so the flag may still be set from an item that stood
  // here before.
  item.computed = false;
  return count_++;
}

int CDBRelCalculateList::Append(const DBRelCalculateItem& item) {
  if (static_cast<size_t>(count_) == chunks_.size() * kChunkItems) {
    ReserveOneMore(chunks_);
    chunks_.push_back(std::make_unique<DBRelCalculateItem[]>(kChunkItems));
  }
  chunks_[static_cast<size_t>(count_) >> kChunkShift][static_cast<size_t>(count_) & (kChunkItems - 1)] = item;
  return count_++;
}

void CDBRelCalculateList::Clear() {
  count_ = 0;
  // Like a round's other containers, one block stays.
  if (chunks_.size() > 1) chunks_.resize(1);
}

void CDBRelCalculateList::OutOfRange(int index) const {
  // GetItem compares as unsigned, so a negative index also arrives here, and the message shows it
  // with its sign.
  throw std::out_of_range("calculate list index " + std::to_string(index) + " of " + std::to_string(count_));
}

// ---- vertex stacks ----------------------------------------------------------

CDBRelVertexStack::CDBRelVertexStack() {
  try {
    items_ = new int32_t[kInitialCapacity];
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CDBRelVertexStack::~CDBRelVertexStack() { delete[] items_; }

void CDBRelVertexStack::Push(int index) {
  // The lock covers a possible growth as well, because the array is replaced there and a Pop on
  // another thread must not read the old one.
  CDBRelLockerGuard hold(locker_);
  PushOwned(index);
}

void CDBRelVertexStack::PushOwned(int index) {
  if (top_ == capacity_) {
    // The first growth goes from 256 to 256 * 3 / 2 + 32 = 416 places and the next one to 656.
    const int32_t capacity = top_ * 3 / 2 + 32;
    int32_t* grown;
    try {
      grown = new int32_t[static_cast<size_t>(capacity)];
    } catch (const std::bad_alloc&) {
      BreakIfConfigured();
      throw;
    }
    // The old array is released only after the new one exists and is filled, so running out of
    // memory leaves the stack usable.
    std::memcpy(grown, items_, sizeof(int32_t) * static_cast<size_t>(top_));
    delete[] items_;
    items_ = grown;
    capacity_ = capacity;
  }
  items_[top_++] = index;
}

int CDBRelVertexStack::Pop() {
  // Checking for an empty stack and taking the top index happen under one lock, so two threads
  // using Pop cannot receive the same entry.
  CDBRelLockerGuard hold(locker_);
  return PopOwned();
}

bool CDBRelVertexStack::Empty() {
  locker_.Lock();
  // The answer holds only while the lock is held. Another thread may push or pop right after, so a
  // consumer has to rely on Pop returning -1.
  const bool empty = top_ == 0;
  locker_.Unlock();
  return empty;
}

// ---- vertex array -----------------------------------------------------------

CDBRelGraphVertexList::CDBRelGraphVertexList() {
  // The first array holds as many whole vertices as fit into 4096 bytes.
  capacity_ = kBlockSize / static_cast<int32_t>(sizeof(DBRelGraphVertex));
  try {
    items_ = new DBRelGraphVertex[static_cast<size_t>(capacity_)];
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CDBRelGraphVertexList::~CDBRelGraphVertexList() { delete[] items_; }

void CDBRelGraphVertexList::Grow() {
  const auto vertexSize = static_cast<int64_t>(sizeof(DBRelGraphVertex));
  // Capacity grows by half plus four, and the size is then rounded up to whole blocks. If a vertex
  // took 24 bytes, 170 of them would ask for 259 * 24 = 6216 bytes, rounded to 8192, which holds
  // 341. The products are computed in 64 bits so that they do not overflow before the division.
  int64_t bytes = (static_cast<int64_t>(capacity_) * 3 / 2 + 4) * vertexSize;
  bytes = (bytes + blockSize_ - 1) / blockSize_ * blockSize_;
  const auto capacity = static_cast<int32_t>(bytes / vertexSize);
  DBRelGraphVertex* grown;
  try {
    grown = new DBRelGraphVertex[static_cast<size_t>(capacity)];
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  for (int i = 0; i < count_; ++i) grown[i] = items_[i];
  // References obtained from GetItem point into this array and end here, so they must not be kept
  // across an Add.
  delete[] items_;
  items_ = grown;
  capacity_ = capacity;
  allocatedBytes_ = static_cast<int32_t>(bytes);
}

void CDBRelGraphVertexList::Add(const DBRelGraphVertex& vertex) {
  if (count_ == capacity_) Grow();
  items_[count_++] = vertex;
}

void CDBRelGraphVertexList::Add(const FileAddress& address, int tableIndex, int fieldIndex) {
  DBRelGraphVertex v;
  v.address = address;
  v.tableIndex = static_cast<uint16_t>(tableIndex);
  v.fieldIndex = static_cast<uint16_t>(fieldIndex);
  Add(v);
}

void CDBRelGraphVertexList::Delete(const FileAddress& address, CDBRelGraphVertexHash* set) {
  // Going from the end to the start means that closing a gap moves only vertices already examined,
  // so none is skipped. The remaining ones keep their order.
  for (int i = count_ - 1; i >= 0; --i) {
    if (items_[i].address != address) continue;
    // The set must be told first, because the shift below overwrites this vertex with the next
    // one.
    if (set != nullptr) set->Delete(items_[i]);
    for (int j = i + 1; j < count_; ++j) items_[j - 1] = items_[j];
    --count_;
  }
}

}  // namespace qor
