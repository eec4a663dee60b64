/*
 * Checks the stored index trees of a database against their own structure and against the records
 * they point to, and reports what it finds through the host. The database-wide CheckBPTree picks
 * the indexed fields and sends each B+ tree through a recursive walk from the root, followed by a
 * check of the outer edges; box fields go to the R-tree walk instead. CheckInnerID opens a table's
 * InnerID tree directly from its root slot in the file and compares its entries with the record
 * count and the record bytes. State that spans nodes, such as pages met and leaf depth, lives in a
 * walk object made afresh for each tree. The host's level decides how deep the checks go, and its
 * checkAll whether they go on after a fault.
 */
#include "maintenance/indexcheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>

#include "field/field.h"
#include "field/fieldstru.h"
#include "fieldtypes/boxfield.h"
#include "maintenance/errorlogfile.h"
#include "platform/os/format.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/idtree.h"
#include "platform/pagestor/rtree.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/indexkeys.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tablestru.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

namespace qor {

namespace {

// No stored tree is this deep; a deeper walk follows a loop.
constexpr int kMaxTreeDepth = 64;
// Physical pages below this are the segment tables.
constexpr int kFirstDataPhysicalPage = 256;

WString Format(const char16_t* format, ...) {
  char16_t buffer[os::kFormatLimit];
  va_list args;
  va_start(args, format);
  os::VFormatW(buffer, os::kFormatLimit, format, args);
  va_end(args);
  return WString(buffer);
}

// Gives a node back to its tree when the scope ends.
class NodeGuard {
 public:
  // A null node is accepted and nothing is released for it, so a fetch can be wrapped before its
  // result is tested.
  NodeGuard(CBPTree* tree, CBPTreeNode* node) : tree_(tree), node_(node) {}
  ~NodeGuard() {
    if (node_ != nullptr) tree_->ReleaseNode(node_);
  }
  // A copy would release the same node twice.
  NodeGuard(const NodeGuard&) = delete;
  NodeGuard& operator=(const NodeGuard&) = delete;
  CBPTreeNode* get() const { return node_; }

 private:
  CBPTree* tree_;
  CBPTreeNode* node_;
};

// Makes a field's index tree when nobody has used it yet: the checker must
// see the stored tree, not a missing object.
struct FieldTreeAccess : CDBField {
  static CDBTree* Tree(CDBField* field) {
    CDBField* defining = field->OrginalField();
    if (defining == nullptr) return nullptr;
    // Taking the member's address through the derived struct satisfies protected access, while the
    // pointer still applies to a plain CDBField.
    if (defining->IndexTree() == nullptr) (defining->*&FieldTreeAccess::InitIndexTree)();
    return defining->IndexTree();
  }
};

// A page's place in the file: -1 when the logical page is not in use.
bool InUse(CFileManager* fm, int page) {
  if (page < 0) return false;
  // Accepted are physical pages from 256 up to the page count, exclusive: with 1000 pages, 256 and
  // 999 pass, 255 and 1000 do not. A negative result fails the same test.
  const int physical = fm->GetPageAddr(page);
  return physical >= kFirstDataPhysicalPage && physical < fm->GetPageCount();
}

// Leaf pages in chain order from the first leaf; false on a loop or a page
// that is not a node.
template <typename Visit>
bool WalkLeaves(CBPTree* tree, Visit&& visit) {
  // On false the leaves before the break have been visited already, so a caller's totals or lists
  // are then partial. A tree whose first leaf page is -1 visits nothing and returns true.
  int page = tree->GetFirstLeafPage();
  std::unordered_set<int> seen;
  while (page != -1) {
    if (!seen.insert(page).second) return false;
    NodeGuard node(tree, tree->GetNode(page));
    BPTreeNodeTitle* title = node.get() != nullptr ? node.get()->GetTitle() : nullptr;
    if (title == nullptr) return false;
    if (title->leaf != 1) return false;
    visit(node.get(), title->keyCount);
    page = title->next;
  }
  return true;
}

// A stored name, cut at its buffer even when the file lost its terminator.
WString StoredName(const WChar* name) {
  size_t n = 0;
  while (n < static_cast<size_t>(kNameUnits) && name[n] != 0) ++n;
  return WString(name, n);
}

}  // namespace

void CheckHost::Report(CDBTable* table, CDBField* field, CDBRecord* record,
                       const WString& text) const {
  if (!writeLog) return;
  // WriteLog empties the string it is given, so it gets a copy.
  WString line = text;
  CErrorLogFile::WriteLog(table, field, record, line);
}

// One walk over a tree: the nodes met (a second meeting is a loop), the
// last node of every level (its next link and last key, so that the level
// chains and the key order are checked across parents) and the leaves'
// depth.
struct CIndexCheck::Walk {
  CBlock* block = nullptr;
  CBPTree* tree = nullptr;
  bool data = false;  // child addresses and key order
  int maxKeys = 0;
  // -1 until the first leaf is met; that leaf then sets the depth for all the others.
  int leafDepth = -1;
  std::unordered_set<int> seen;
  struct Level {
    // -1 means that no node of this level has been met yet.
    int lastPage = -1;
    int lastNext = -1;
    std::vector<char> lastKey;
  };
  std::vector<Level> levels;
};

// Returns a node the caller must release, or null. The raw read only serves the report: even when
// both bounds hold there, the result stays null and the walk fails.
CBPTreeNode* CIndexCheck::FetchNode(CBPTree* tree, int page) {
  CBPTreeNode* node = tree->GetNode(page);
  if (node != nullptr) return node;
  // The tree refuses a header beyond its bounds; read it raw so that the
  // report says which bound.
  CFileManager* fm = tree->GetFileManager();
  if (page < 0 || fm->GetPageAddr(page) < 0) return nullptr;
  const char* image = fm->GetCache(page);
  if (image == nullptr) return nullptr;
  BPTreeNodeTitle title;
  // Copied out, because the image may not be used once the cache page is released.
  std::memcpy(&title, image + kBPTreeTitleOffset, sizeof title);
  fm->ReleaseCache(page);
  SimpleCheckBPTreeNodeTitle(&title, tree->MaxKeys());
  return nullptr;
}

bool CIndexCheck::SimpleCheckBPTreeNodeTitle(const BPTreeNodeTitle* title, int maxKeys) {
  // Both tests run, so a header that breaks both bounds is reported twice.
  bool ok = true;
  if (title->keyCount > maxKeys) {
    host_.Report(u"索引树节点数大于所允许的最大个数!");
    ok = false;
  }
  if (title->leaf > 1) {
    host_.Report(u"索引树节点叶子节点标识不正确!");
    ok = false;
  }
  return ok;
}

// Offsets must be multiples of 4 from 16 to 4092: 16 and 4092 pass, 12 and 18 fail. With full set
// the host's own tests are asked too, and a host function that is not set counts as agreement.
// Callers use full for record addresses and leave it off for tree nodes.
bool CIndexCheck::CheckBPTreeNodeAddrValid(CBlock* block, const FileAddress& address, bool full) {
  if (address.page < 0 || address.offset % 4 != 0 || address.offset < 16 || address.offset > 4095) {
    return false;
  }
  if (!InUse(block->GetFileManager(), address.page)) return false;
  if (!full) return true;
  if (host_.isErrorStructurePage && host_.isErrorStructurePage(address.page)) return false;
  return !host_.checkFileAddress || host_.checkFileAddress(block, address);
}

// A node has n keys and children 0 to n. In a leaf the records are children 1 to n, so child 0 is
// neither tested nor compared there. The caller must have made sure that n is at least 1, since
// the first and last keys are read without a test.
bool CIndexCheck::CheckNodeData(Walk& walk, CBPTreeNode* node, const char* low,
                                const char* high) {
  BPTreeNodeTitle* title = node->GetTitle();
  const int n = title->keyCount;
  const bool leaf = title->leaf == 1;
  if (!leaf && !CheckBPTreeNodeAddrValid(walk.block, node->GetChild(0), false)) {
    host_.Report(u"索引树非叶节点第一个子节点FileAddress错误");
    return false;
  }
  for (int i = 1; i <= n; ++i) {
    if (!CheckBPTreeNodeAddrValid(walk.block, node->GetChild(i), leaf)) {
      host_.Report(u"索引树某个节点（非第一个）FileAddress错误");
      return false;
    }
  }
  // Keys ascend inside the node and stay within the parent's separators.
  CBPTree* tree = walk.tree;
  // Only the first key is held against low and only the last against high; the ascending order
  // covers those between. Equal keys are allowed: with low 10 and high 25, the keys 10, 20, 20
  // pass, while 10, 30, 20 fail inside the node.
  bool ordered = low == nullptr || tree->CompareKeys(low, node->GetKey(0)) <= 0;
  for (int i = 1; ordered && i < n; ++i) ordered = tree->CompareKeys(node->GetKey(i - 1), node->GetKey(i)) <= 0;
  if (ordered && high != nullptr) ordered = tree->CompareKeys(node->GetKey(n - 1), high) <= 0;
  if (!ordered) {
    host_.Report(u"索引树结点键值顺序错误");
    return false;
  }
  // No child (a node or a record) twice.
  std::vector<FileAddress> children;
  for (int i = leaf ? 1 : 0; i <= n; ++i) children.push_back(node->GetChild(i));
  // Sorting brings equal addresses together, so comparing neighbours finds each repeat.
  std::sort(children.begin(), children.end());
  if (std::adjacent_find(children.begin(), children.end()) != children.end()) {
    host_.Report(u"索引树值重复");
    return false;
  }
  return true;
}

// Goes depth first and from left to right, so the nodes of a level arrive in the order of their
// chain, which the comparisons with walk.levels rely on. Some faults return false without a
// message of their own; CheckBPTree then adds the general one.
bool CIndexCheck::CheckSubtree(Walk& walk, int page, int depth, const char* low, const char* high) {
  if (depth >= kMaxTreeDepth || !walk.seen.insert(page).second) return false;
  NodeGuard guard(walk.tree, FetchNode(walk.tree, page));
  CBPTreeNode* node = guard.get();
  if (node == nullptr) return false;
  BPTreeNodeTitle* title = node->GetTitle();
  if (title == nullptr) return false;
  // Must precede everything that reads key 0 or key n - 1.
  if (title->keyCount < 1) {
    host_.Report(u"索引树结点KeyCount小于1");
    return false;
  }
  if (!SimpleCheckBPTreeNodeTitle(title, walk.maxKeys)) return false;
  // A node less than half full is allowed only when it has no neighbour on its level, as with the
  // root. With maxKeys 11 the limit is 5: a node of 4 keys fails as soon as prev or next names a
  // page.
  if (title->keyCount < walk.maxKeys / 2 && (title->prev != -1 || title->next != -1)) {
    host_.Report(u"索引树结点未合并");
    return false;
  }
  const bool leaf = title->leaf == 1;
  if (leaf) {
    if (walk.leafDepth == -1) walk.leafDepth = depth;
    if (walk.leafDepth != depth) return false;
  } else if (walk.leafDepth != -1 && depth >= walk.leafDepth) {
    return false;
  }
  if (walk.levels.size() <= static_cast<size_t>(depth)) walk.levels.resize(static_cast<size_t>(depth) + 1);
  Walk::Level& level = walk.levels[static_cast<size_t>(depth)];
  // The link must hold from both sides: after page 300, page 301 passes only if 300 has next 301
  // and 301 has prev 300. The first node of a level has nothing to compare with here; its prev,
  // and the last node's next, are left to OuterLink.
  if (level.lastPage != -1 && (level.lastNext != page || title->prev != level.lastPage)) {
    host_.Report(u"索引树链接错误，前后节点没有互指");
    return false;
  }
  if (walk.data) {
    // Compares with the last key of the node to the left, which may hang under another parent.
    // Equal keys pass.
    if (!level.lastKey.empty() && walk.tree->CompareKeys(level.lastKey.data(), node->GetKey(0)) > 0) {
      host_.Report(u"索引树结点键值顺序错误");
      return false;
    }
    if (!CheckNodeData(walk, node, low, high)) return false;
  }
  const int n = title->keyCount;
  // The level is brought up to date before the descent: a deeper call may resize walk.levels and
  // move its elements, so the reference must not be used once the loop below has started.
  level.lastPage = page;
  level.lastNext = title->next;
  // The bytes are copied, since the node is released when this call returns and its right
  // neighbour is compared later.
  level.lastKey.assign(node->GetKey(n - 1), node->GetKey(n - 1) + walk.tree->KeySize());
  if (leaf) return true;
  // Key i - 1 and key i bound child i: with keys 10 and 20, child 0 gets low to 10, child 1 gets
  // 10 to 20 and child 2 gets 20 to high. The bounds point into this node, so the guard has to
  // hold it until the children are done.
  for (int i = 0; i <= n; ++i) {
    const char* childLow = i == 0 ? low : node->GetKey(i - 1);
    const char* childHigh = i == n ? high : node->GetKey(i);
    if (!CheckSubtree(walk, node->GetChild(i).page, depth + 1, childLow, childHigh)) return false;
  }
  return true;
}

// Goes down one edge of the tree, through child 0 or child keyCount, and wants -1 as the outward
// link on each level down to the leaf. The start node only supplies its page; each level is
// fetched and released here.
bool CIndexCheck::OuterLink(CBPTree* tree, CBPTreeNode* start, bool last) {
  int page = start->GetPage();
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    NodeGuard guard(tree, tree->GetNode(page));
    BPTreeNodeTitle* title = guard.get() != nullptr ? guard.get()->GetTitle() : nullptr;
    if (title == nullptr) return false;
    if ((last ? title->next : title->prev) != -1) {
      host_.Report(last ? u"索引树该层最后一个结点Next不等于-1" : u"索引树该层第一个结点Prev不等于-1");
      return false;
    }
    if (title->leaf == 1) return true;
    page = guard.get()->GetChild(last ? title->keyCount : 0).page;
  }
  return false;
}

bool CIndexCheck::CheckBPTreeFirstNodePrev(CBPTree* tree, CBPTreeNode* node) {
  return OuterLink(tree, node, false);
}

bool CIndexCheck::CheckBPTreeLastNodeNext(CBPTree* tree, CBPTreeNode* node) {
  return OuterLink(tree, node, true);
}

bool CIndexCheck::CheckBPTree(CBlock* block, CBPTree* tree) {
  // A tree without a root page is an empty one and passes.
  if (tree == nullptr || tree->GetRootPage() < 0) return true;
  Walk walk;
  walk.block = block;
  walk.tree = tree;
  // Each key takes its own bytes and 8 more. With a payload of 4000 and 8-byte keys that would be
  // 250 keys, and the half-full limit in CheckSubtree would be 125.
  walk.maxKeys = kBPTreePayload / (tree->KeySize() + 8);
  // Key order needs the table order of a database for table-keyed trees.
  walk.data = host_.level >= CHECKLEVEL_CONTENT && host_.database != nullptr;
  if (!CheckSubtree(walk, tree->GetRootPage(), 0, nullptr, nullptr)) {
    host_.Report(u"索引树结构错误");
    return false;
  }
  NodeGuard root(tree, tree->GetRootNode());
  if (root.get() == nullptr) {
    host_.Report(u"索引树结构错误");
    return false;
  }
  // Both edges are checked before the result is used, so a fault on the left does not hide one on
  // the right.
  const bool first = CheckBPTreeFirstNodePrev(tree, root.get());
  const bool last = CheckBPTreeLastNodeNext(tree, root.get());
  if (!first || !last) {
    host_.Report(u"索引树结构错误");
    return false;
  }
  return true;
}

// With checkAll set the loop goes on after a bad tree and still returns false at the end;
// otherwise the first bad tree ends it.
bool CIndexCheck::CheckBPTree(CDatabase* database) {
  bool ok = true;
  // Box indexes are checked in the file only when this option is 0; otherwise box fields are
  // passed over.
  const bool pagedBoxes = database->GetDatabaseStru()->options.memoryBoxIndex == 0;
  for (int t = 0; t < database->TableCount(); ++t) {
    CDBTable* table = database->GetTable(t);
    if (table == nullptr) continue;
    // A child table's fields begin with those of its parent, so they are skipped here: with 5
    // parent fields the loop starts at index 5.
    const int from = table->ParentTable() != nullptr ? table->ParentTable()->FieldCount() : 0;
    for (int f = from; f < table->FieldCount(); ++f) {
      CDBField* field = table->GetField(f);
      if (field == nullptr) continue;
      const FieldStru* stru = field->GetFieldStru();
      // Primary and foreign keys are checked even when isIndex is 0.
      if (stru->isIndex == 0 && stru->kind != FIELDKIND_PRIMARYKEY && stru->kind != FIELDKIND_FOREIGNKEY) {
        continue;
      }
      if (stru->type == FIELDTYPE_BOX) {
        if (pagedBoxes && !CheckBoxIndex(table, field)) {
          ok = false;
          if (!host_.checkAll) return false;
        }
        continue;
      }
      auto* tree = dynamic_cast<CBPTree*>(FieldTreeAccess::Tree(field));
      // Null stands for no tree as well as for a tree of another kind; neither counts as a fault.
      if (tree == nullptr) continue;
      if (!CheckBPTree(table->DatabaseBlock(), tree)) {
        host_.Report(table, field, nullptr, u"该字段的对应的索引树非法！");
        ok = false;
        if (!host_.checkAll) return false;
      }
    }
  }
  return ok;
}

// One walk over an R-tree: the nodes met and the leaves' depth.
struct CIndexCheck::RWalk {
  CBlock* block = nullptr;
  int leafDepth = -1;
  int64_t entries = 0;
  // Whole addresses, not pages: an R-tree node is found by page and offset.
  std::set<FileAddress> seen;
};

namespace {

bool Inside(const RTreeBox& inner, const RTreeBox& outer) {
  // The slack lets a box stick out by rounding: if the epsilon were 0.001, an inner minX of 4.9995
  // would pass against an outer 5. A NaN coordinate fails its comparison, so such a box is never
  // inside.
  const double e = kRTreeEpsilon;
  return inner.minX >= outer.minX - e && inner.minY >= outer.minY - e && inner.minZ >= outer.minZ - e &&
         inner.maxX <= outer.maxX + e && inner.maxY <= outer.maxY + e && inner.maxZ <= outer.maxZ + e;
}

}  // namespace

// Checks one node and everything below it. The bound is the RTreeBox that the parent stores for
// this node, null for the root. The address is entered in walk.seen and tested before any bytes
// are read, so a loop ends at its first repeat.
bool CIndexCheck::CheckRNode(RWalk& walk, const FileAddress& address, int depth, const void* bound) {
  auto addressError = [&] {
    host_.Report(u"R树结点地址非法");
    return false;
  };
  if (depth >= kMaxTreeDepth || !walk.seen.insert(address).second) return addressError();
  if (!CheckBPTreeNodeAddrValid(walk.block, address, false) || !walk.block->IsValidAddress(address)) {
    return addressError();
  }
  int size = 0;
  const char* bytes = walk.block->GetData(address, &size);
  if (bytes == nullptr) return addressError();
  // A copy: the children are read while this node is looked at.
  std::vector<char> node(bytes, bytes + std::min(size, kRTreeNodeSize));
  walk.block->ReleaseData(address, false);
  if (size < kRTreeNodeSize) return addressError();
  RTreeNodeHeader header;
  std::memcpy(&header, node.data(), sizeof header);
  if (header.leaf > 1) return addressError();
  // The root may hold fewer than kRTreeMinItems but needs at least one; an empty tree is expressed
  // by a root page of -1 in CheckRTree.
  if (header.count < 1 || header.count > kRTreeMaxItems || (depth > 0 && header.count < kRTreeMinItems)) {
    host_.Report(u"R树结点个数非法");
    return false;
  }
  const bool leaf = header.leaf == 1;
  if (leaf && walk.leafDepth == -1) walk.leafDepth = depth;
  if ((leaf && walk.leafDepth != depth) || (!leaf && walk.leafDepth != -1 && depth >= walk.leafDepth)) {
    host_.Report(u"R树叶结点层数不一致");
    return false;
  }
  for (int i = 0; i < header.count; ++i) {
    RTreeNodeItem item;
    std::memcpy(&item, node.data() + sizeof header + static_cast<size_t>(i) * sizeof item, sizeof item);
    // Holds the items to the box stored one level up. Only containment is tested, so a parent's
    // box larger than needed passes.
    if (bound != nullptr && !Inside(item.box, *static_cast<const RTreeBox*>(bound))) {
      host_.Report(u"R树子结点包围盒越界");
      return false;
    }
    if (leaf) {
      // A leaf item points to a record and gets the full address test; an inner item's address is
      // tested at the start of the call for that child.
      if (!CheckBPTreeNodeAddrValid(walk.block, item.address, true)) return addressError();
      ++walk.entries;
    } else if (!CheckRNode(walk, item.address, depth + 1, &item.box)) {
      return false;
    }
  }
  return true;
}

// Adds the leaf items to the caller's count, so several trees can be summed. Each tree has its own
// walk, so the leaf depths of two trees need not agree.
bool CIndexCheck::CheckRTree(CBlock* block, const FileAddress& root, int64_t* entries) {
  if (root.page == -1) return true;
  RWalk walk;
  walk.block = block;
  const bool ok = CheckRNode(walk, root, 0, nullptr);
  *entries += walk.entries;
  return ok;
}

// First checks each R-tree in the chain, then compares their summed entries with the records whose
// box is not empty: two trees of 3 and 2 entries need 5 such records. The count is taken only when
// all trees are sound.
bool CIndexCheck::CheckBoxIndex(CDBTable* table, CDBField* field) {
  CBlock* block = table->DatabaseBlock();
  // The ways, one per table of the family, chained from the field's index
  // slot; each holds the root slot of its R-tree.
  bool sound = true;
  int64_t entries = 0;
  std::set<FileAddress> seen;
  for (FileAddress way = field->GetFieldStru()->indexRoot; sound && way.page >= 0;) {
    int size = 0;
    // A way met a second time, or at an invalid address, leaves bytes null and is reported below
    // as a bad address, which also ends a looping chain.
    const char* bytes = seen.insert(way).second && block->IsValidAddress(way) ? block->GetData(way, &size) : nullptr;
    MultiWayRTreeWayStru stored{};
    if (bytes != nullptr) {
      if (size >= static_cast<int>(sizeof stored)) std::memcpy(&stored, bytes, sizeof stored);
      block->ReleaseData(way, false);
    }
    if (bytes == nullptr || size < static_cast<int>(sizeof stored)) {
      host_.Report(u"R树结点地址非法");
      sound = false;
      break;
    }
    sound = CheckRTree(block, stored.root, &entries);
    way = stored.next;
  }
  if (!sound) {
    host_.Report(table, field, nullptr, u"该字段的对应的索引树非法！");
    return false;
  }
  CFileAddressList records;
  table->GetAllRecords(&records);
  int64_t boxes = 0;
  for (int i = 0; i < records.GetCount(); ++i) {
    CDBRecord* record = table->CreateRecordMap(records[i]);
    if (record == nullptr) continue;
    RecordFreeGuard free(record);
    // A record whose box cannot be read counts as having none, so it can show up as a difference
    // in the totals; only running out of memory stops the check.
    try {
      if (CDBBoxField::IsNonEmpty(field->GetBox(record))) ++boxes;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
  }
  if (boxes != entries) {
    host_.Report(table, field, nullptr, u"R树记录数与Box值个数不一致");
    return false;
  }
  return true;
}

int CIndexCheck::GetRecordNum(CBPTree* tree) {
  // Summed in 64 bits, then capped at INT32_MAX. A broken leaf chain gives -1, which no valid
  // count equals, while an empty tree gives 0.
  int64_t total = 0;
  if (!WalkLeaves(tree, [&](CBPTreeNode*, int count) { total += count; })) return -1;
  return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

// Appends to both lists in step, so keys[i] belongs to records[i]; key i goes with child i + 1.
// The tree's keys must be at least as large as CIDExKey. False can mean a broken chain or simply
// no entries, so CheckIndexTrees ignores it and compares the count.
bool CIndexCheck::GetAll(CBPTree* tree, CFileAddressList& records, std::vector<CIDExKey>& keys) {
  const bool walked = WalkLeaves(tree, [&](CBPTreeNode* node, int count) {
    for (int i = 0; i < count; ++i) {
      CIDExKey key;
      std::memcpy(&key, node->GetKey(i), sizeof key);
      keys.push_back(key);
      records.Add(node->GetChild(i + 1));
    }
  });
  return walked && !keys.empty();
}

bool CIndexCheck::CheckInnerID(CBlock* block, const DatabaseStru* database, TableStru* table,
                               FieldStru* field, const FileAddress& fieldAddress) {
  CTableSortTree* order = host_.database != nullptr ? host_.database->TableSortTree() : nullptr;
  // Declared before the tree that is given its address, so it is destroyed after it.
  CBPTreePropWithTableID_ID prop(order);
  CIDTree tree(block->GetFileManager(), FileAddress{fieldAddress.page, fieldAddress.offset + kFieldIndexRootOffset},
               &prop);
  return CheckIndexTrees(block, table, field, &tree, database->maxTableID);
}

// At the structure level only the entry count is compared, taken from the leaf chain. Above that
// the whole tree is checked first, and the entries are read only if it passes. A wrong count ends
// the check unless checkAll is set, in which case the entries found are still compared one by one.
bool CIndexCheck::CheckIndexTrees(CBlock* block, TableStru* table, FieldStru* field, CBPTree* tree,
                                  int maxTableID) {
  auto countMessage = [&](int entries) {
    host_.Report(Format(u"%s pTableStru->RecordCount=%d 与索引树记录数%d不一致!\n", StoredName(table->name).c_str(),
                        table->recordCount, entries));
  };
  if (host_.level == CHECKLEVEL_STRUCTURE) {
    const int entries = GetRecordNum(tree);
    if (entries != table->recordCount) {
      countMessage(entries);
      return false;
    }
    return true;
  }
  bool ok = true;
  if (!CheckBPTree(block, tree)) {
    host_.Report(Format(u"表名: %s TableID  = %d, 字段: %s 主索引树错误!\n", StoredName(table->name).c_str(), table->tableID,
                        StoredName(field->name).c_str()));
    return false;
  }
  CFileAddressList records;
  std::vector<CIDExKey> keys;
  GetAll(tree, records, keys);
  if (static_cast<int>(keys.size()) != table->recordCount) {
    countMessage(static_cast<int>(keys.size()));
    if (!host_.checkAll) return false;
    ok = false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!CheckIndexTreeNode(block, table, field->offset, records[static_cast<int>(i)], keys[i], maxTableID)) {
      ok = false;
      if (!host_.checkAll) return false;
    }
  }
  return ok;
}

// Compares one index entry with the record it points to. The item starts with the table ID in 4
// bytes; the 8-byte InnerID lies at cellOffset.
bool CIndexCheck::CheckIndexTreeNode(CBlock* block, TableStru* table, int cellOffset,
                                     const FileAddress& record, const CIDExKey& key, int maxTableID) {
  const WString name = StoredName(table->name);
  auto fail = [&](uint32_t kind, const WString& text) {
    // In repair mode the address is also handed to the host, with the kind of fault.
    if (host_.repairMode && host_.addErrorRecord) host_.addErrorRecord(record, kind);
    host_.Report(text);
    return false;
  };
  auto addressError = [&] {
    return fail(kErrorRecordAddress, Format(u"表%s记录地址(%d,%d)错误！ \n", name.c_str(), record.page, record.offset));
  };
  if (!CheckBPTreeNodeAddrValid(block, record, true)) return addressError();
  int size = 0;
  const char* bytes = block->GetData(record, &size);
  if (bytes == nullptr) return addressError();
  if (size < 4) {
    block->ReleaseData(record, false);
    return addressError();
  }
  const int32_t tableID = utilon::Load<int32_t>(bytes);
  // A stored offset that does not leave the InnerID inside the item fails
  // before anything is read there.
  const bool idInside = cellOffset >= 4 && cellOffset <= size - 8;
  const int64_t innerID = idInside ? utilon::Load<int64_t>(bytes + cellOffset) : 0;
  // Both values have been copied out by now, as bytes may not be used after the release.
  block->ReleaseData(record, false);
  if (!idInside) return addressError();
  // Tested before the comparison with the key, so an impossible table ID gets its own message,
  // though both cases count as the same kind of fault.
  if (tableID < 0 || tableID > maxTableID) {
    return fail(kErrorRecordInnerID, Format(u"表%s 记录地址(%d,%d) TableID = %d 错误！ \n", name.c_str(),
                                            record.page, record.offset, tableID));
  }
  if (tableID != key.table || innerID != key.id) {
    return fail(kErrorRecordInnerID,
                Format(u"表%s 记录地址(%d,%d) TableID=%d,InnerID=%I64d,与主索引树TableID=%d,InnerID=%I64d 不一致! \n",
                       name.c_str(), record.page, record.offset, tableID, innerID, key.table, key.id));
  }
  return true;
}

}  // namespace qor
