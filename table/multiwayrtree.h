// Per-table box indexes: one R-tree per table ID (a "way"), so that a search
// asks the query table's tree and, unless limited to that table, the trees
// of every table derived from it. CMultiWayRTree keeps its ways in the file;
// the two memory kinds keep them in memory and are rebuilt from the records
// whenever they are made.
//
// Stored way (a 20-byte item of the main block):
//   0  FileAddress root of the way's CRTree (its root slot); page -1 empty
//   8  FileAddress next way; page -1 for the last
//   16 int32 table ID
// The ways of an index form a chain in creation order whose head is the
// 8-byte slot the owner gives (a box field's FieldStru.indexRoot).
#pragma once

#include <cstdint>
#include <vector>

#include "field/cellvalues.h"
#include "platform/pagestor/dbtree.h"
#include "platform/pagestor/rtree.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/memoryrtree.h"
#include "platform/utilon/zyrtree.h"
#include "table/rtreeex.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CDBField;
class CTableSortTree;

struct MultiWayRTreeWayStru {
  FileAddress root;
  FileAddress next;
  int32_t tableID;
};
static_assert(sizeof(MultiWayRTreeWayStru) == 20, "MultiWayRTreeWayStru is stored: 20 bytes");

// The interface of a per-table box index. Changes return false when the
// file refused them (the edit then fails).
class VORN_API CMultiWayRTreeIntf : public CDBTree {
 public:
  explicit CMultiWayRTreeIntf(const FileAddress& headSlot) : CDBTree(headSlot) {}
  ~CMultiWayRTreeIntf() override;

  void Clear() override = 0;
  virtual bool Insert(int tableID, const CBox3<double>& box, const FileAddress& address) = 0;
  virtual bool Delete(int tableID, const CBox3<double>& box, const FileAddress& address) = 0;
  virtual bool Update(int tableID, const CBox3<double>& box, const FileAddress& oldAddress,
                      const FileAddress& newAddress) = 0;
  virtual bool Exist(int tableID, const CBox3<double>& box, const FileAddress& address) = 0;
  virtual void Search(int tableID, void* userData, CFileAddressList* result, RTreeExTestFunc test,
                      bool instanceOnly) = 0;
  virtual void Search(int tableID, const CBox3<double>& box, CFileAddressList* result,
                      double tolerance, bool instanceOnly) = 0;
  virtual void Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
                      CFileAddressList* result, double tolerance, bool instanceOnly) = 0;
  // The union of the table's boxes and its derived tables'.
  virtual CBox3<double> TotalBox(int tableID) = 0;
  virtual void deleteOneWay(int tableID) = 0;

  static CBox3<double> EmptyBox();
  static void BoxUnion(CBox3<double>& box, const CBox3<double>& other);
};

// One way of a CMultiWayRTree.
class VORN_API CMultiWayRTreeNode {
 public:
  // Loads the way at address; Valid() tells whether it could be read.
  CMultiWayRTreeNode(CBlock* block, const FileAddress& address);
  // Makes a new way of the table; Valid() false when the block refused it.
  CMultiWayRTreeNode(CBlock* block, int tableID);
  ~CMultiWayRTreeNode();
  CMultiWayRTreeNode(const CMultiWayRTreeNode&) = delete;
  CMultiWayRTreeNode& operator=(const CMultiWayRTreeNode&) = delete;

  bool Valid() const { return tree_ != nullptr; }
  void setNext(CMultiWayRTreeNode* next);
  void setPrev(CMultiWayRTreeNode* prev);
  CMultiWayRTreeNode* next() const { return next_; }
  CMultiWayRTreeNode* prev() const { return prev_; }
  const FileAddress& nextAddr() const { return storedNext_; }
  const FileAddress& address() const { return address_; }
  int tableID() const { return tableID_; }
  CRTree* tree() const { return tree_; }
  // Frees the way's whole tree and the way item.
  void remove();
  // Writes the table ID and the stored next into the way item.
  void dataChanged();
  // Only the in-memory links (the stored chain is written separately).
  void linkNext(CMultiWayRTreeNode* next) { next_ = next; }
  void linkPrev(CMultiWayRTreeNode* prev) { prev_ = prev; }

 private:
  FileAddress address_;
  FileAddress storedNext_{-1, 0};
  CMultiWayRTreeNode* next_ = nullptr;
  CMultiWayRTreeNode* prev_ = nullptr;
  CBlock* block_;
  CRTree* tree_ = nullptr;
  int32_t tableID_ = -1;
};

// The paged kind: one CRTree per way, each locking itself. Making and
// deleting ways belongs to the editing thread and holds the index's write
// lock; every other call holds its read lock, so searches may run on other
// threads.
class VORN_API CMultiWayRTree : public CMultiWayRTreeIntf {
 public:
  // Loads the chain. Ways whose table ID lies outside 0..maxTableID, repeats
  // and unreadable ways are reported and left out; the walk is bounded and
  // stops at a way it has seen. dbName and tableName name the reports.
  CMultiWayRTree(CBlock* block, const FileAddress& headSlot, CTableSortTree* sortTree,
                 int maxTableID, const WChar* dbName = nullptr, const WChar* tableName = nullptr);
  ~CMultiWayRTree() override;

  void Clear() override;
  bool Insert(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  bool Delete(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  bool Update(int tableID, const CBox3<double>& box, const FileAddress& oldAddress,
              const FileAddress& newAddress) override;
  bool Exist(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  void Search(int tableID, void* userData, CFileAddressList* result, RTreeExTestFunc test,
              bool instanceOnly) override;
  void Search(int tableID, const CBox3<double>& box, CFileAddressList* result, double tolerance,
              bool instanceOnly) override;
  void Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
              CFileAddressList* result, double tolerance, bool instanceOnly) override;
  CBox3<double> TotalBox(int tableID) override;
  void deleteOneWay(int tableID) override;

  bool addOneWay(int tableID);
  bool treeExist(int tableID) const;
  CMultiWayRTreeNode* Way(int tableID) const { return treeExist(tableID) ? ways_[tableID] : nullptr; }
  int WayCount() const;

 private:
  void innerAdd(CMultiWayRTreeNode* node);
  void WriteHead(const FileAddress& head);
  // The query table then, unless instanceOnly, its derived tables.
  template <typename Visit>
  void ForFamily(int tableID, bool instanceOnly, Visit&& visit);

  CTableSortTree* sortTree_;
  std::vector<CMultiWayRTreeNode*> ways_;
  CBlock* block_;
  CMultiWayRTreeNode* last_ = nullptr;
  int32_t length_ = 0;
};

using CMemoryBoxTree = ZyRTree<CMemoryRTreeValue*, double, 3, double, 40, 20>;

// How far a box's minimum may lie above its maximum and the box still count:
// the box field's own rule for a non-empty cell, so that the memory trees
// hold exactly the boxes the paged trees and a scan of the cells hold.
inline constexpr double kMemoryBoxValidity = 1e-4;
// Whether a box is non-empty by that rule (a NaN makes it empty).
VORN_API bool IsUsableBox(const CBox3<double>& box);

// The memory kinds, over one tree type. Changes hold the index's write lock,
// searches, Exist and TotalBox its read lock; the trees lock themselves
// inside as well (after the index). The value forms take and give the
// tree's values: Insert takes the value (a refused one is deleted), Delete
// leaves the given one with the caller.
template <typename Tree>
class VORN_API CMultiWayMemoryRTreeWays : public CMultiWayRTreeIntf {
 public:
  using ValueList = std::vector<CMemoryRTreeValue*>;
  using ValueTestFunc = RTreeExTestFunc;

  ~CMultiWayMemoryRTreeWays() override;

  void Clear() override;
  bool Insert(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  bool Delete(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  bool Update(int tableID, const CBox3<double>& box, const FileAddress& oldAddress,
              const FileAddress& newAddress) override;
  bool Exist(int tableID, const CBox3<double>& box, const FileAddress& address) override;
  void Search(int tableID, void* userData, CFileAddressList* result, RTreeExTestFunc test,
              bool instanceOnly) override;
  void Search(int tableID, const CBox3<double>& box, CFileAddressList* result, double tolerance,
              bool instanceOnly) override;
  void Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
              CFileAddressList* result, double tolerance, bool instanceOnly) override;
  CBox3<double> TotalBox(int tableID) override;
  void deleteOneWay(int tableID) override;

  bool Insert(int tableID, const CBox3<double>& box, CMemoryRTreeValue* value);
  bool Delete(int tableID, const CBox3<double>& box, CMemoryRTreeValue* value);
  // Replaces the stored value IsSame as oldValue by newValue (taken; deleted
  // when no value was replaced).
  bool Update(int tableID, const CBox3<double>& box, CMemoryRTreeValue* oldValue,
              CMemoryRTreeValue* newValue);
  bool Exist(int tableID, const CBox3<double>& box, CMemoryRTreeValue* value);
  // Values found stay the index's; they are valid until the next change.
  void Search(int tableID, void* userData, ValueList* result, RTreeExTestFunc test,
              bool instanceOnly);
  void Search(int tableID, const CBox3<double>& box, ValueList* result, double tolerance,
              bool instanceOnly);
  void Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID, ValueList* result,
              double tolerance, bool instanceOnly);

  void addOneWay(int tableID);
  bool treeExist(int tableID) const;
  Tree* Way(int tableID) const { return treeExist(tableID) ? trees_[tableID] : nullptr; }

 protected:
  CMultiWayMemoryRTreeWays(CTableSortTree* sortTree, int maxTableID, double tolerance);
  // Enters every record of the field's table and its derived tables.
  void Fill(CDBField* field, bool skipEmpty);
  virtual Tree* NewTree() = 0;
  void DeleteTrees();

  CTableSortTree* sortTree_;
  std::vector<Tree*> trees_;
  int32_t length_ = 0;
  double tolerance_;

 private:
  bool InsertLocked(int tableID, const CBox3<double>& box, CMemoryRTreeValue* value);
  template <typename Visit>
  void ForFamily(int tableID, bool instanceOnly, Visit&& visit);
  void SearchValues(int tableID, const CBox3<double>& box, ValueList* result, double tolerance,
                    bool instanceOnly);
  void SearchValues(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
                    ValueList* result, double tolerance, bool instanceOnly);
  void SearchValues(int tableID, void* userData, ValueList* result, RTreeExTestFunc test,
                    bool instanceOnly);
};

// The in-memory kind that box fields and combined indexes build: one
// ZyRTree per table (validity kMemoryBoxValidity, the index's tolerance for
// removals). With fill, every record's non-empty box is entered at once.
class VORN_API CComMultiWayMemoryRTreeIntf : public CMultiWayMemoryRTreeWays<CMemoryBoxTree> {
 public:
  CComMultiWayMemoryRTreeIntf(CDBField* field, CTableSortTree* sortTree, int maxTableID,
                              double tolerance, bool fill);
  ~CComMultiWayMemoryRTreeIntf() override;

 protected:
  CMemoryBoxTree* NewTree() override;
};

// The same over Utilon's CMemoryRTree, whose trees share one node pool.
class VORN_API CVORNMultiWayMemoryRTreeIntf : public CMultiWayMemoryRTreeWays<CMemoryRTree> {
 public:
  CVORNMultiWayMemoryRTreeIntf(CDBField* field, CTableSortTree* sortTree, int maxTableID,
                               double tolerance, bool fill);
  ~CVORNMultiWayMemoryRTreeIntf() override;
  // Whether the pool handed out other than the trees' nodes.
  bool MemoryLeak();

 protected:
  CMemoryRTree* NewTree() override;

 private:
  CMemoryRTreeNodePool pool_;
};

}  // namespace qor
