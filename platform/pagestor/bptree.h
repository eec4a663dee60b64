// Paged B+ tree: fixed-size keys mapping to FileAddress data, one node per
// logical page of a CFileManager.
//
// Node page (4096 bytes):
//   0..3    page title (the file manager's; never written here)
//   4..19   BPTreeNodeTitle
//   20      child 0 (FileAddress)
//   28+i*S  key i (KeySize bytes) followed by child i+1, S = KeySize + 8
// A node holds at most 4068 / S keys; every node but the root holds at least
// half of that. In a leaf, child i+1 is the data of key i and child 0 is
// unused ({-1, 0}). The nodes of each level are chained by prev/next pages.
// Keys are ordered by the property's CompareKey; equal keys keep their order
// of insertion (a new key goes after the keys equal to it). For an inner key
// k_i, every key below child i is <= k_i <= every key below child i+1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/pagestor/bptreeprop.h"
#include "platform/pagestor/dbtree.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/fileaddresslist.h"

class CFileManager;
class CBPTree;
struct CPageCache;

// Node header as stored at byte 4 of a node page.
struct BPTreeNodeTitle {
  uint8_t leaf;        // 1 leaf, 0 inner node
  uint8_t unused[3];   // written 0
  int32_t keyCount;
  int32_t prev;        // page of the previous node on the same level, -1 none
  int32_t next;        // page of the next node on the same level, -1 none
};
static_assert(sizeof(BPTreeNodeTitle) == 16, "BPTreeNodeTitle is stored: 16 bytes");
static_assert(offsetof(BPTreeNodeTitle, keyCount) == 4 && offsetof(BPTreeNodeTitle, prev) == 8 &&
                  offsetof(BPTreeNodeTitle, next) == 12,
              "BPTreeNodeTitle layout");

inline constexpr int kBPTreePageSize = 4096;
inline constexpr int kBPTreeTitleOffset = 4;
inline constexpr int kBPTreeChild0Offset = 20;
inline constexpr int kBPTreePairOffset = 28;
inline constexpr int kBPTreePayload = 4068;  // room for keys and children but child 0
// Largest key size that still leaves room for three keys per node.
inline constexpr int kMaxBPTreeKeySize = kBPTreePayload / 3 - 8;
// Offset part of the FileAddress under which a node page is referenced.
inline constexpr int32_t kBPTreeNodeOffset = 16;
static_assert(kBPTreeChild0Offset == kBPTreeTitleOffset + int(sizeof(BPTreeNodeTitle)),
              "child 0 follows the title");
static_assert(kBPTreePairOffset + kBPTreePayload == kBPTreePageSize + 0,
              "keys and children fill the page");

// A handle on one mapped node page. Obtained from CBPTree::GetNode and given
// back with CBPTree::ReleaseNode; the page stays mapped in between. A handle
// is used by one thread at a time.
class CBPTreeNode {
 public:
  CBPTreeNode() = default;
  ~CBPTreeNode();
  CBPTreeNode(const CBPTreeNode&) = delete;
  CBPTreeNode& operator=(const CBPTreeNode&) = delete;

  // The header, or null when the handle maps no page.
  BPTreeNodeTitle* GetTitle();
  // Key i (0 <= i < key count), null outside.
  char* GetKey(int i);
  // Child i (0 <= i <= key count); {-1, 0} outside. In a leaf, child i + 1 is
  // the data of key i.
  FileAddress GetChild(int i);
  // Overwrites child i in place (0 <= i <= key count) and marks the page
  // changed; false outside the range. The caller keeps the tree consistent.
  bool SetChild(int i, const FileAddress& child);
  // Marks the page changed so that ReleaseNode writes it back.
  void SetChanged() { changed_ = true; }
  int GetPage() const { return page_; }
  bool IsLeaf() const;
  int KeyCount() const;

 private:
  friend class CBPTree;
  char* PairAt(int i) const { return data_ + kBPTreePairOffset + i * stride_; }
  char* ChildPtr(int i) const {
    return i == 0 ? data_ + kBPTreeChild0Offset : PairAt(i - 1) + keySize_;
  }
  BPTreeNodeTitle* T() const { return reinterpret_cast<BPTreeNodeTitle*>(data_ + kBPTreeTitleOffset); }

  CFileManager* fm_ = nullptr;
  CPageCache* held_ = nullptr;  // the page as pinned: released without a lookup
  char* data_ = nullptr;
  int page_ = -1;
  int keySize_ = 0;
  int stride_ = 0;
  bool changed_ = false;
};

// The tree keeps its root page in an 8-byte slot in the file (a FileAddress
// whose page is -1 for an empty tree), given by its owner. The property is
// not owned and must outlive the tree. Changes hold the tree's write lock,
// searches its read lock; GetNode/ReleaseNode take no lock. Changes must run
// inside a file atom of the file manager.
class CBPTree : public CDBTree {
 public:
  CBPTree(CFileManager* fileManager, const FileAddress& header, CBPTreeProp* prop);
  ~CBPTree() override;

  // Adds key -> data. False when CanInsert refuses it or on a file failure.
  bool Insert(const void* key, const FileAddress& data);
  // Removes the entry key -> data; false when there is none.
  bool Delete(const void* key, const FileAddress& data);
  // Gives the entry key -> oldData the data newData, in place; false when
  // there is none.
  bool Update(const void* key, const FileAddress& oldData, const FileAddress& newData);

  // Appends, in key order, the data of the keys between low and high (each
  // bound inclusive or not) that pass the property's CompareKeyEx. False on
  // bad arguments or a damaged tree (what was found so far stays appended).
  bool Search(const void* low, bool lowInclusive, const void* high, bool highInclusive,
              CFileAddressList* result);
  // Finds the first key k with low <= k <= high that passes CompareKeyEx.
  // On success node is a mapped leaf (release it with ReleaseNode) and the
  // data is node->GetChild(index + 1); otherwise node is null.
  bool Search(const void* low, const void* high, CBPTreeNode*& node, int& index);
  // The data of that first key, or page -1; maps nothing on the heap.
  FileAddress SearchFirst(const void* low, const void* high);
  // Data of the first key equal to key; page -1 when none.
  FileAddress Search(const void* key);
  // Visits, in key order and under the read lock, every key k with low <= k
  // <= high (CompareKey, no filter) with its data until visit answers
  // false. False for a damaged tree (a bad page, a loop, too deep); the keys
  // visited until then stand. visit must not call the tree.
  bool Visit(const void* low, const void* high,
             const std::function<bool(const char* key, const FileAddress& data)>& visit);

  // 1: no two keys may be duplicates (AreDuplicateKeys); 0 (default): allowed.
  void SetDuplicateType(int type) { duplicateType_ = type; }
  int GetDuplicateType() const { return duplicateType_; }
  // Whether two neighbouring keys are duplicates (AreDuplicateKeys).
  bool HasDuplicate();
  // Number of keys stored (-1 for a damaged tree).
  int Count();
  // Frees every node; the tree is empty afterwards.
  void Clear() override;
  CBPTree* AsBPTree() final { return this; }

  int GetFirstLeafPage();  // -1 when empty
  int GetLastLeafPage();   // -1 when empty
  int GetRootPage() const { return root_; }
  // Mapped node on a page, or null (bad page or not a node); give it back
  // with ReleaseNode.
  CBPTreeNode* GetNode(int page);
  void ReleaseNode(CBPTreeNode* node);
  // The root node (GetNode of the root page), null for an empty tree.
  CBPTreeNode* GetRootNode() { return root_ < 0 ? nullptr : GetNode(root_); }

  CBPTreeProp* GetProp() const { return prop_; }
  // The property's key order, compared inline for the layouts it names.
  int CompareKeys(const void* a, const void* b) const;
  CFileManager* GetFileManager() const { return fm_; }
  int KeySize() const { return keySize_; }
  // Capacity of a node in keys.
  int MaxKeys() const { return maxKeys_; }
  // Whether the tree can work: a valid header slot and key size.
  bool IsUsable() const { return usable_; }

 protected:
  // Asked before key goes into leaf at position (0..key count). The base
  // refuses, with duplicate type 1, a key that AreDuplicateKeys finds equal to
  // a neighbour of the position, also across the leaf's edges.
  virtual bool CanInsert(CBPTreeNode* leaf, int position, const void* key,
                         const FileAddress& address);
  // Copies the first (last true) key of the node on page into key, which
  // holds KeySize() bytes; false for a page that maps no node or an empty
  // node. Maps nothing on the heap.
  bool EdgeKeyOf(int page, bool last, char* key);

 private:
  static constexpr int kMaxDepth = 40;
  struct PathStep {
    int page;
    int index;
    int count;
  };

  // Descents a thread made lately are remembered with the separators that
  // bound them, so that a change following a search (an update's unique
  // check, then its delete and insert) finds its leaf without walking from
  // the root again. A remembered descent holds while shape_ is unchanged.
  struct Descent;
  static Descent* DescentSlots();
  template <class Cmp>
  bool DescentHolds(const Descent& d, const void* key, bool upper, Cmp cmp) const;
  Descent* RememberedDescent(const void* key, bool upper);
  bool TakeDescent(const Descent& d, PathStep* path, int* depth, CBPTreeNode& leaf);
  // A thread's point lookups of a tree remember the leaf and position of
  // the last answer: lookups of neighbouring keys (a chain of foreign keys)
  // find theirs beside it. The leaf is trusted only while shape_ is
  // unchanged, and a position only when its neighbours bound the key.
  struct PointHint;
  static PointHint* PointHintSlots();
  bool HintedFirst(const void* low, const void* high, bool filtered, CBPTreeNode& leaf, int* index);
  void RememberPoint(const CBPTreeNode& leaf, int index);
  // Likewise a thread's key-range walks remember where the last one
  // stopped (the first key above its range): the walks of a chain of
  // foreign keys, key i then key i + 1, start there. Trusted as the hints
  // of point lookups are.
  static PointHint* WalkHintSlots();
  bool HintedWalkStart(const void* low, CBPTreeNode& leaf, int* index);
  void RememberWalkStop(const CBPTreeNode& leaf, int index);
  void RememberIn(PointHint* slots, int* next, const CBPTreeNode& leaf, int index);
  // And a thread's searches that miss their key (a unique check before its
  // insert) remember the leaf and position where the key would go; the
  // insert that follows checks the position against the neighbours there.
  static PointHint* MissHintSlots();
  int HintedInsertPosition(const void* key, CBPTreeNode& leaf);
  void PutInLeaf(CBPTreeNode& leaf, int pos, const void* key, const FileAddress& data);
  const PointHint* MapHintedLeaf(const PointHint* slots, CBPTreeNode& leaf);
  void ShapeChanged() { shape_.fetch_add(1, std::memory_order_relaxed); }
  bool Map(CBPTreeNode& node, int page);
  void Unmap(CBPTreeNode& node);
  int LowerBound(CBPTreeNode& node, const void* key);
  int UpperBound(CBPTreeNode& node, const void* key);
  bool DescendTo(const void* key, bool upper, PathStep* path, int* depth, CBPTreeNode& leaf);
  bool NextLeaf(PathStep* path, int depth, CBPTreeNode& leaf);
  bool FindEntry(const void* key, const FileAddress& data, PathStep* path, int* depth,
                 CBPTreeNode& leaf, int* pos);
  bool FindFirstInRange(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                        CBPTreeNode& leaf, int* pos);
  bool StepLeaf(CBPTreeNode& leaf);
  bool FindFirstPassing(const void* low, const void* high, CBPTreeNode& leaf, int* index);
  bool InsertIntoParents(PathStep* path, int depth, char* sepKey, int rightPage, int* spare);
  bool InsertThroughLeft(const PathStep& up, CBPTreeNode& leaf, int pos, const void* key,
                         const FileAddress& data);
  bool SplitLeaf(CBPTreeNode& leaf, int pos, const void* key, const FileAddress& data,
                 char* sepKey, int* rightPage);
  bool SplitInner(CBPTreeNode& node, int pos, const char* key, int child, char* sepKey,
                  int* rightPage);
  bool LinkAfter(CBPTreeNode& left, CBPTreeNode& right);
  bool Rebalance(PathStep* path, int depth, int page);
  bool NewNode(CBPTreeNode& node, bool leaf);
  void WriteRoot(int page);
  void FreeSubtree(int page, int depth);
  bool EdgeLeaf(bool last, int* page);
  bool InHighBound(const char* k, const void* high, bool inclusive);
  template <class Less>
  int Bound(const CBPTreeNode& node, Less less) const;

  CFileManager* fm_;
  CBPTreeProp* prop_;
  BPTreeKeyLayout layout_ = BPTreeKeyLayout::kCustom;  // chosen once, at open
  const std::vector<int32_t>* tableOrder_ = nullptr;
  int keySize_ = 0;
  int stride_ = 0;
  int maxKeys_ = 0;
  int minKeys_ = 0;
  int root_ = -1;
  int duplicateType_ = 0;
  std::atomic<int64_t> count_{-1};  // -1 until first counted
  // Rises whenever an inner node, the root or the set of leaves changes,
  // and when a node handed out by GetNode comes back changed.
  std::atomic<uint64_t> shape_{0};
  // The shape at the last search of any thread that missed its key: an
  // insert at another shape has no position to take.
  std::atomic<uint64_t> missShape_{~uint64_t{0}};
  uint64_t serial_ = 0;        // this tree among every tree of the process
  bool rememberDescents_ = false;  // key orders that are strict and exact only
  bool usable_ = false;
};
