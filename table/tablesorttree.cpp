/*
 * Turns the tables' parent and derived-table links into a node tree, then flattens that tree into
 * arrays indexed by table ID, so that a derivation test becomes a comparison of two numbers. A
 * rebuild makes the nodes first, then the order numbers and subtree ends, and last the
 * derived-table lists, since each step reads the one before. The lookups read just the arrays,
 * where -1 marks an ID without a table.
 */
#include "table/tablesorttree.h"

#include <new>

#include "platform/utilon/debugbreak.h"
#include "table/table.h"

namespace qor {

CTableSortTree::CTableSortTree(CDatabase* database)
    : database_(database), root_(std::make_unique<CTableSortTreeNode>(-1)) {}

CTableSortTree::~CTableSortTree() = default;

void CTableSortTree::reBuild(const std::vector<CDBTable*>& tables, int maxTableID) {
  try {
    root_ = std::make_unique<CTableSortTreeNode>(-1);
    for (CDBTable* table : tables) {
      // Derived tables are skipped here because insert reaches them through their parent; adding
      // them again would give them a second number.
      if (table != nullptr && table->ParentTable() == nullptr) insert(root_.get(), table);
    }
    rebuildArray(tables, maxTableID);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

void CTableSortTree::insert(CTableSortTreeNode* parent, CDBTable* table) {
  parent->Children().push_back(std::make_unique<CTableSortTreeNode>(table->ID()));
  // The node is owned through a pointer, so this address holds even when the parent's child vector
  // grows.
  CTableSortTreeNode* node = parent->Children().back().get();
  // The derived-table links are bounded by the table count: a chain that
  // loops back is cut rather than followed forever.
  int guard = 0;
  for (CDBTable* child = table->FirstDerivativeTable(); child != nullptr && guard < 1 << 20;
       child = child->NextDerivetiveTable(), ++guard) {
    insert(node, child);
  }
}

void CTableSortTree::freeAllArray() {
  order_.clear();
  boundary_.clear();
  index_.clear();
  derivedCount_.clear();
  derived_.clear();
}

void CTableSortTree::rebuildArray(const std::vector<CDBTable*>& tables, int maxTableID) {
  freeAllArray();
  if (tables.empty() || maxTableID < 0) return;
  const size_t length = static_cast<size_t>(maxTableID) + 1;
  order_.assign(length, -1);
  boundary_.assign(length, -1);
  index_.assign(length, -1);
  int counter = -1;
  // The counter starts at -1 and is raised before use, so the first root table gets 0. If table 0
  // has children 1 and 3, and 1 has child 4, the orders are 0:0, 1:1, 4:2, 3:3.
  for (const auto& child : root_->Children()) setCompareValueByDFS(child.get(), counter);
  for (const auto& child : root_->Children()) setTableIDBoundary(child.get());
  for (size_t i = 0; i < tables.size(); ++i) {
    const int id = tables[i] != nullptr ? tables[i]->ID() : -1;
    if (IsValidID(id)) index_[static_cast<size_t>(id)] = static_cast<int32_t>(i);
  }
  genDerivativeTableArr();
}

void CTableSortTree::setCompareValueByDFS(const CTableSortTreeNode* node, int& counter) {
  ++counter;
  if (IsValidID(node->TableID())) order_[static_cast<size_t>(node->TableID())] = counter;
  for (const auto& child : node->Children()) setCompareValueByDFS(child.get(), counter);
}

int CTableSortTree::setTableIDBoundary(const CTableSortTreeNode* node) {
  int boundary = node->TableID();
  // Each child overwrites the result, so the last child's boundary remains; a leaf returns its own
  // ID. In the example above, table 0 ends at 3 and table 1 at 4.
  for (const auto& child : node->Children()) boundary = setTableIDBoundary(child.get());
  if (IsValidID(node->TableID())) boundary_[static_cast<size_t>(node->TableID())] = boundary;
  return boundary;
}

int CTableSortTree::getDerivativeTableCount(const CTableSortTreeNode* node) {
  int count = 0;
  for (const auto& child : node->Children()) count += 1 + getDerivativeTableCount(child.get());
  if (IsValidID(node->TableID())) derivedCount_[static_cast<size_t>(node->TableID())] = count;
  return count;
}

void CTableSortTree::genDerivativeTableArr() {
  derivedCount_.assign(order_.size(), 0);
  derived_.assign(order_.size(), {});
  for (const auto& child : root_->Children()) getDerivativeTableCount(child.get());
  for (size_t id = 0; id < derivedCount_.size(); ++id) {
    // Counting first lets each list be allocated once at its final size.
    derived_[id].reserve(static_cast<size_t>(derivedCount_[id]));
  }
  std::vector<int32_t> ancestors;
  for (const auto& child : root_->Children()) innerGenDerivativeTableArrByDFS(child.get(), ancestors);
}

void CTableSortTree::innerGenDerivativeTableArrByDFS(const CTableSortTreeNode* node,
                                                     std::vector<int32_t>& ancestors) {
  ancestors.push_back(node->TableID());
  for (const auto& child : node->Children()) innerGenDerivativeTableArrByDFS(child.get(), ancestors);
  // Popped before the loop, so that a table is not listed as derived from itself. Table 0 of the
  // example gets 4, 1, 3.
  ancestors.pop_back();
  // After the subtree: this table joins the list of every ancestor.
  for (int32_t ancestor : ancestors) {
    if (IsValidID(ancestor)) derived_[static_cast<size_t>(ancestor)].push_back(node->TableID());
  }
}

// The pointer leads into the tree's own storage and holds only until the next rebuild.
const int32_t* CTableSortTree::derivativeTableIDArr(int tableID, int& count) const {
  count = derivedCount_[static_cast<size_t>(tableID)];
  return count == 0 ? nullptr : derived_[static_cast<size_t>(tableID)].data();
}

bool CTableSortTree::inherit(int baseTableID, int tableID) const {
  if (tableID == baseTableID) return true;
  const int base = order_[static_cast<size_t>(baseTableID)];
  const int t = order_[static_cast<size_t>(tableID)];
  // Must precede the next line: an ID without a table has boundary -1, which cannot serve as an
  // index.
  if (base < 0 || t < 0) return false;
  const int last = order_[static_cast<size_t>(boundary_[static_cast<size_t>(baseTableID)])];
  return base <= t && t <= last;
}

bool CTableSortTree::IsInRange(int tableID, int baseTableID, bool instanceOnly) const {
  if (tableID == baseTableID) return true;
  if (instanceOnly) return false;
  const int boundary = boundary_[static_cast<size_t>(baseTableID)];
  // A table that is its own boundary has no derived tables.
  if (boundary == baseTableID || boundary < 0) return false;
  const int base = order_[static_cast<size_t>(baseTableID)];
  const int t = order_[static_cast<size_t>(tableID)];
  if (t < 0) return false;
  return base < t && t <= order_[static_cast<size_t>(boundary)];
}

}  // namespace qor
