// The table derivation tree of one database.
//
// Tables are numbered depth-first so that a table and everything derived
// from it, directly or not, hold one contiguous run of numbers. Index keys
// compare table IDs by these numbers, and a search over a table with its
// derived tables becomes one key range from the table to its boundary (the
// last table of its subtree).
//
// Pure memory, rebuilt from the tables whenever the set of tables changes.
// Thread use: rebuilt on the editing thread while no search runs; between
// rebuilds it is read without locks from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qor {

class CDatabase;
class CDBTable;

class CTableSortTreeNode {
 public:
  explicit CTableSortTreeNode(int32_t tableID) : tableID_(tableID) {}
  int32_t TableID() const { return tableID_; }
  std::vector<std::unique_ptr<CTableSortTreeNode>>& Children() { return children_; }
  const std::vector<std::unique_ptr<CTableSortTreeNode>>& Children() const { return children_; }

 private:
  int32_t tableID_;  // -1 for the root, which stands for no table
  std::vector<std::unique_ptr<CTableSortTreeNode>> children_;
};

class CTableSortTree {
 public:
  explicit CTableSortTree(CDatabase* database);
  virtual ~CTableSortTree();
  CTableSortTree(const CTableSortTree&) = delete;
  CTableSortTree& operator=(const CTableSortTree&) = delete;

  // Rebuilds nodes and arrays from the tables in table-array order. Root
  // tables are visited in that order, each table's derived tables in the
  // order of its derived-table list. maxTableID is the last table ID handed
  // out; the arrays cover 0..maxTableID. No table: the arrays stay empty.
  void reBuild(const std::vector<CDBTable*>& tables, int maxTableID);

  // The lookups take an ID in 0..ArrayLength()-1 of a rebuilt tree.
  // 1, -1 or 0 as the depth-first number of tableA is above, below or equal
  // to that of tableB.
  int compare(int tableA, int tableB) const {
    const int a = order_[tableA];
    const int b = order_[tableB];
    return a > b ? 1 : (a < b ? -1 : 0);
  }
  int order(int tableID) const { return order_[tableID]; }
  // The order numbers by table ID; index trees compare keys through it. The
  // array stays at its address for the tree's life.
  const std::vector<int32_t>* OrderArray() const { return &order_; }
  // Table ID of the last table of the subtree of tableID.
  int tableIDBoundary(int tableID) const { return boundary_[tableID]; }
  // Position of the table in the database's table array.
  int index(int tableID) const { return index_[tableID]; }
  // The derived tables (post-order) and their number; null when none.
  const int32_t* derivativeTableIDArr(int tableID, int& count) const;
  // tableID equals baseTableID or derives from it.
  bool inherit(int baseTableID, int tableID) const;
  // tableID equals baseTableID; else, unless instanceOnly, derives from it.
  bool IsInRange(int tableID, int baseTableID, bool instanceOnly) const;

  int ArrayLength() const { return static_cast<int>(order_.size()); }
  // Whether id lies in 0..ArrayLength()-1.
  bool IsValidID(int tableID) const { return tableID >= 0 && tableID < ArrayLength(); }
  CDatabase* Database() const { return database_; }

 private:
  void insert(CTableSortTreeNode* parent, CDBTable* table);
  void setCompareValueByDFS(const CTableSortTreeNode* node, int& counter);
  int setTableIDBoundary(const CTableSortTreeNode* node);
  void rebuildArray(const std::vector<CDBTable*>& tables, int maxTableID);
  void freeAllArray();
  int getDerivativeTableCount(const CTableSortTreeNode* node);
  void genDerivativeTableArr();
  void innerGenDerivativeTableArrByDFS(const CTableSortTreeNode* node,
                                       std::vector<int32_t>& ancestors);

  CDatabase* database_;
  std::unique_ptr<CTableSortTreeNode> root_;
  std::vector<int32_t> order_;
  std::vector<int32_t> boundary_;
  std::vector<int32_t> index_;
  std::vector<int32_t> derivedCount_;
  std::vector<std::vector<int32_t>> derived_;
};

}  // namespace qor
