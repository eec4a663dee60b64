// The index checks: the structure of B+ tree indexes (fill, level links,
// outer links and, from the content level on, child addresses and key
// order) and the agreement of a root table's InnerID index with the records
// it points to.
//
// Every walk over a stored tree is bounded and loop-checked: a node met
// twice, a level chain that runs back, or a tree deeper than a page
// number's worth of levels ends the walk with a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"

class CBlock;
class CBPTree;
class CBPTreeNode;
class CFileAddressList;
class CFileManager;
struct BPTreeNodeTitle;

namespace qor {

class CDatabase;
class CDBField;
class CDBRecord;
class CDBTable;
class CTableSortTree;
struct CIDExKey;
struct DatabaseStru;
struct FieldStru;
struct TableStru;

// What the index and record checks need of the checker that runs them: its
// switches, the address rule of the layout checks and the findings they add
// to. A rule that fails returns false; the caller goes on only while
// checkAll is set.
struct CheckHost {
  EnCheckLevel level = CHECKLEVEL_STRUCTURE;
  bool checkAll = false;
  bool repairMode = false;
  bool writeLog = true;
  // The database being checked (null for a bare file); its table order keys
  // the comparisons of table-ID indexes.
  CDatabase* database = nullptr;
  // The full address rule; null: only the number ranges are checked.
  std::function<bool(CBlock*, const FileAddress&)> checkFileAddress;
  // Pages that a stored structure uses although another page overwrote them.
  std::function<bool(int)> isErrorStructurePage;
  // Damaged records (repair mode); an address already present keeps its kind.
  std::function<void(const FileAddress&, uint32_t)> addErrorRecord;

  // Writes one report line while writeLog is set.
  void Report(CDBTable* table, CDBField* field, CDBRecord* record, const WString& text) const;
  void Report(const WString& text) const { Report(nullptr, nullptr, nullptr, text); }
};

// Record kinds the checks put into the damaged records.
inline constexpr uint32_t kErrorRecordAddress = 1;
inline constexpr uint32_t kErrorRecordInnerID = 4;

class CIndexCheck {
 public:
  explicit CIndexCheck(const CheckHost& host) : host_(host) {}

  // Every index of every table (the fields each table declares itself):
  // B+ trees, and the R-trees of box fields when the database keeps them in
  // the file.
  bool CheckBPTree(CDatabase* database);
  // One tree: fill and links, the outer links of every level and, from the
  // content level on, child addresses and key order. A tree without a root
  // passes.
  bool CheckBPTree(CBlock* block, CBPTree* tree);

  bool SimpleCheckBPTreeNodeTitle(const BPTreeNodeTitle* title, int maxKeys);
  bool CheckBPTreeFirstNodePrev(CBPTree* tree, CBPTreeNode* node);
  bool CheckBPTreeLastNodeNext(CBPTree* tree, CBPTreeNode* node);
  // The number ranges of the address rule (page >= 0, offset a multiple of
  // 4 in 16..4095, physical page 256..PageCount - 1) and, with full, the
  // address rule itself.
  bool CheckBPTreeNodeAddrValid(CBlock* block, const FileAddress& address, bool full);

  // A root table's InnerID index against its records: the index header
  // lies in the InnerID field's descriptor at fieldAddress.
  bool CheckInnerID(CBlock* block, const DatabaseStru* database, TableStru* table,
                    FieldStru* field, const FileAddress& fieldAddress);
  bool CheckIndexTrees(CBlock* block, TableStru* table, FieldStru* field, CBPTree* tree,
                       int maxTableID);
  bool CheckIndexTreeNode(CBlock* block, TableStru* table, int cellOffset,
                          const FileAddress& record, const CIDExKey& key, int maxTableID);

  // One paged R-tree from its root node: item counts 1..63 (31 at least
  // below the root), child boxes inside their item's box, leaves at one
  // depth, valid node and record addresses. Adds the leaf entries to
  // *entries. A root of page -1 is an empty tree.
  bool CheckRTree(CBlock* block, const FileAddress& root, int64_t* entries);

  // A box field's paged index: every way's R-tree, and as many leaf
  // entries as the family has non-empty boxes.
  bool CheckBoxIndex(CDBTable* table, CDBField* field);

  // Leaf entries along the leaf chain; -1 when the chain is damaged.
  static int GetRecordNum(CBPTree* tree);
  // Every leaf entry in leaf order; false for an empty tree or a damaged
  // chain.
  static bool GetAll(CBPTree* tree, CFileAddressList& records, std::vector<CIDExKey>& keys);

 private:
  struct Walk;
  bool CheckSubtree(Walk& walk, int page, int depth, const char* low, const char* high);
  bool CheckNodeData(Walk& walk, CBPTreeNode* node, const char* low, const char* high);
  bool OuterLink(CBPTree* tree, CBPTreeNode* node, bool last);
  CBPTreeNode* FetchNode(CBPTree* tree, int page);
  struct RWalk;
  bool CheckRNode(RWalk& walk, const FileAddress& node, int depth, const void* bound);

  const CheckHost& host_;
};

}  // namespace qor
