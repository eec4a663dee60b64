// Paged three-dimensional R-tree: boxes mapping to FileAddress data, nodes
// stored as items of a CBlock.
//
// Node item (4040 bytes = 8 + 63 * 64):
//   0   uint8 leaf flag (1 leaf, 0 inner), 3 bytes 0
//   4   int32 item count, 0..63
//   8   63 items of 64 bytes: box (min x, y, z, max x, y, z as doubles),
//       int32 tag (written 0, moved with the item), 4 unused bytes,
//       FileAddress (a leaf's data, an inner node's child node)
// An inner item's box is the union of the boxes below it. A split makes two
// nodes of 32 items; a node other than the root that would drop below 31
// items is dissolved and its items are inserted again at their level.
#pragma once

#include <cstdint>

#include "platform/pagestor/dbtree.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/fileaddresslist.h"

class CBlock;

// Minimum corner then maximum corner. A box whose minimum exceeds its maximum
// on an axis is empty; Empty() is (+inf, +inf, +inf, -inf, -inf, -inf).
struct RTreeBox {
  double minX, minY, minZ;
  double maxX, maxY, maxZ;

  static RTreeBox Empty();
  bool IsEmpty() const { return minX > maxX || minY > maxY || minZ > maxZ; }
  friend bool operator==(const RTreeBox&, const RTreeBox&) = default;
};
static_assert(sizeof(RTreeBox) == 48, "RTreeBox is stored: 48 bytes");

struct RTreePoint {
  double x, y, z;
};

// Search test: whether the entries under a box may match (inner nodes) or
// match (leaf entries).
using RTreeTestFunc = bool (*)(const RTreeBox& box, void* userData);

struct RTreeNodeItem {
  RTreeBox box;
  int32_t tag;
  int32_t unused;
  FileAddress address;
};
static_assert(sizeof(RTreeNodeItem) == 64, "RTreeNodeItem is stored: 64 bytes");

struct RTreeNodeHeader {
  uint8_t leaf;
  uint8_t unused[3];
  int32_t count;
};
static_assert(sizeof(RTreeNodeHeader) == 8, "RTreeNodeHeader is stored: 8 bytes");

inline constexpr int kRTreeMaxItems = 63;
inline constexpr int kRTreeMinItems = 31;
inline constexpr int kRTreeSplitItems = 32;
inline constexpr int kRTreeNodeSize = 8 + kRTreeMaxItems * 64;
static_assert(kRTreeNodeSize == 4040, "R-tree node item: 4040 bytes");
// Tolerance of containment tests and of the subtree choice.
inline constexpr double kRTreeEpsilon = 1e-6;

// The root node's FileAddress lives in an 8-byte slot in the file that the
// owner gives (page -1 for an empty tree). Insert, Delete, Update and Clear
// hold the tree's write lock, the searches, Exist, TotalBox and GetSize its
// read lock. Changes run inside a file atom. The block is not owned.
class CRTree : public CDBTree {
 public:
  CRTree(CBlock* block, const FileAddress& rootSlot);
  ~CRTree() override;

  // Adds box -> address; false on a file failure or a damaged tree.
  bool Insert(const RTreeBox& box, const FileAddress& address);
  // Removes the entry of address whose box contains box; false when none.
  bool Delete(const RTreeBox& box, const FileAddress& address);
  // Gives the entry of oldAddress whose box contains box the data newAddress.
  bool Update(const RTreeBox& box, const FileAddress& oldAddress, const FileAddress& newAddress);
  // Whether an entry of address has a box containing box.
  bool Exist(const RTreeBox& box, const FileAddress& address);

  // Appends the data of the entries whose box overlaps box grown by tolerance.
  void Search(const RTreeBox& box, CFileAddressList* result, double tolerance);
  // Appends the data of the entries whose box, grown by tolerance, meets the
  // segment p0-p1.
  void Search(const RTreePoint& p0, const RTreePoint& p1, CFileAddressList* result,
              double tolerance);
  // Appends the data of the entries whose box passes test; the same test
  // decides which inner nodes are entered.
  void Search(void* userData, CFileAddressList* result, RTreeTestFunc test);

  // Union of all boxes; the empty box for an empty tree.
  RTreeBox TotalBox();
  // Frees every node.
  void Clear() override;
  // 4096 bytes per node.
  int GetSize();
  bool IsEmpty() const { return root_.page < 0; }
  const FileAddress& GetRootAddr() const { return root_; }
  CBlock* GetBlock() const { return block_; }

  // Grows box to contain other.
  static void BoxUnion(RTreeBox& box, const RTreeBox& other);
  // Separating-axis test of box grown by tolerance against segment p0-p1.
  static bool BoxSegmentOverlap(const RTreeBox& box, const RTreePoint& p0, const RTreePoint& p1,
                                double tolerance);

 protected:
  // A test of a leaf entry's tag that a search or Exist applies besides the
  // box test; trees whose tags carry meaning (table IDs) pass one.
  struct TagFilter {
    bool (*pass)(const void* context, int32_t tag);
    const void* context;
  };
  bool InsertTagged(const RTreeBox& box, int32_t tag, const FileAddress& address);
  // Plain insert rules: the subtree choice breaks ties by the smaller item
  // box and takes the weights' difference as it is.
  void UsePlainInsertRules() { plainRules_ = true; }
  bool ExistFiltered(const RTreeBox& box, const FileAddress& address, const TagFilter* filter);
  void SearchFiltered(const RTreeBox& box, CFileAddressList* result, double tolerance,
                      const TagFilter* filter);
  void SearchFiltered(const RTreePoint& p0, const RTreePoint& p1, CFileAddressList* result,
                      double tolerance, const TagFilter* filter);
  void SearchFiltered(void* userData, CFileAddressList* result, RTreeTestFunc test,
                      const TagFilter* filter);

 private:
  struct Node;
  struct Reinsert;
  enum class Step { Done, Split, Failed };
  static constexpr int kMaxDepth = 32;

  bool Map(Node& node, const FileAddress& address);
  void Release(Node& node);
  FileAddress CreateNode();
  void WriteRoot(const FileAddress& root);
  bool TreeInsert(const RTreeNodeItem& item, int level, int* heightChange);
  Step InsertNode(Node& node, const RTreeNodeItem& item, int level, RTreeNodeItem* halves,
                  int depth);
  bool SplitNode(Node& node, const RTreeNodeItem& item, RTreeNodeItem* halves);
  int ChooseItem(Node& node, const RTreeBox& box);
  bool ReserveNodes(const RTreeNodeItem& item, int level);
  void DropReserve();
  int BuildReinsertRoot(const RTreeBox& box, const FileAddress& address, int* heightChange,
                        Reinsert* list);
  int BuildReinsertNode(Node& node, const RTreeBox& box, const FileAddress& address, int level,
                        Reinsert* list);
  bool UpdateNode(Node& node, const RTreeBox& box, const FileAddress& oldAddress,
                  const FileAddress& newAddress, bool write, const TagFilter* filter, int depth);
  template <typename Test>
  void SearchNode(Node& node, Test& test, CFileAddressList* result, const TagFilter* filter,
                  int depth);
  void FreeNode(const FileAddress& address, int depth);
  int SizeNode(Node& node, int depth);

  CBlock* block_;
  FileAddress root_{-1, 0};
  bool usable_ = false;
  FileAddress reserve_[kMaxDepth + 2];
  int choice_[kMaxDepth + 2];  // insertion path recorded by ReserveNodes
  int reserveCount_ = 0;
  bool plainRules_ = false;
};
