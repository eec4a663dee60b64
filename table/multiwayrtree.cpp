/*
 * Keeps one R-tree per table, called a way, so that a spatial search can cover a table alone or
 * together with its derived tables. The paged kind stores its ways as a linked chain that starts
 * at a head slot, while the memory kinds hold plain tree pointers and can be filled from a field's
 * records. Both index a vector by table ID, create a way on the first insert for a table and run
 * searches through ForFamily. Adding or deleting ways needs the write lock; inner steps that take
 * no lock themselves count on their caller to hold it.
 */
#include "table/multiwayrtree.h"

#include <limits>
#include <new>
#include <set>

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

// Both mean the end of the chain, because the walk stops at any negative page; kLostNext is what
// setNext writes when a way loses its successor.
constexpr FileAddress kNoWay{-1, 0};
constexpr FileAddress kLostNext{-1, -1};
// More ways than table IDs cannot be sound; the chain walk stops there.
constexpr int kMaxWays = 1 << 20;

RTreeBox ToRTree(const CBox3<double>& b) { return CRTreeEx::ToRTreeBox(b); }

MemoryRTreeBox ToMemory(const CBox3<double>& b) {
  return MemoryRTreeBox{{b.min.x, b.min.y, b.min.z}, {b.max.x, b.max.y, b.max.z}};
}

// The 8-byte address must fit in its 4096-byte page, so 4088 is the largest offset taken. On
// false, out is left as it was. A page got from GetCache is given back before returning.
bool ReadSlot(CBlock* block, const FileAddress& slot, FileAddress* out) {
  if (block == nullptr || slot.page < 0 || slot.offset < 0 || slot.offset > 4096 - 8) return false;
  CFileManager* fm = block->GetFileManager();
  const char* page = fm->GetCache(slot.page, 1);
  if (page == nullptr) return false;
  *out = utilon::Load<FileAddress>(page + slot.offset);
  fm->ReleaseCache(slot.page, 1);
  return true;
}

void WriteSlot(CBlock* block, const FileAddress& slot, const FileAddress& value) {
  if (block == nullptr || slot.page < 0 || slot.offset < 0 || slot.offset > 4096 - 8) return;
  CFileManager* fm = block->GetFileManager();
  char* page = fm->GetCache(slot.page, 1);
  if (page == nullptr) return;
  utilon::Store(page + slot.offset, value);
  fm->ReleaseChangedCache(slot.page, 1, false);
}

void Report(const WChar* dbName, const WChar* tableName, const FileAddress& at, const WChar* text) {
  CErrorReportLog::GetInstance()->SetTableErrorIntoFile(dbName != nullptr ? dbName : u"",
                                                        tableName != nullptr ? tableName : u"", -1,
                                                        at.page, at.offset, text, 1);
}

}  // namespace

CMultiWayRTreeIntf::~CMultiWayRTreeIntf() = default;

// A box may be inverted by up to kMemoryBoxValidity on an axis and still counts. EmptyBox and
// boxes with a NaN bound fail, because their comparisons are false.
bool IsUsableBox(const CBox3<double>& b) {
  constexpr double e = kMemoryBoxValidity;
  return b.min.x <= b.max.x + e && b.min.y <= b.max.y + e && b.min.z <= b.max.z + e;
}

// Start value for unions: its min lies above and its max below every finite number, so the first
// finite box joined in replaces it completely.
CBox3<double> CMultiWayRTreeIntf::EmptyBox() {
  const double inf = std::numeric_limits<double>::infinity();
  return CBox3<double>{{inf, inf, inf}, {-inf, -inf, -inf}};
}

void CMultiWayRTreeIntf::BoxUnion(CBox3<double>& box, const CBox3<double>& other) {
  RTreeBox b = ToRTree(box);
  CRTree::BoxUnion(b, ToRTree(other));
  box = CRTreeEx::FromRTreeBox(b);
}

// ---- one stored way ------------------------------------------------------------------

CMultiWayRTreeNode::CMultiWayRTreeNode(CBlock* block, const FileAddress& address)
    : address_(address), block_(block) {
  // Opens a way already in the file. Each early return leaves before tree_ is made; the chain walk
  // finds that out through Valid.
  if (block_ == nullptr || address.page < 0) return;
  int size = 0;
  const char* data = block_->GetData(address, &size);
  if (data == nullptr) return;
  if (size < static_cast<int>(sizeof(MultiWayRTreeWayStru))) {
    block_->ReleaseData(address, false, false);
    return;
  }
  tableID_ = utilon::Load<int32_t>(data + offsetof(MultiWayRTreeWayStru, tableID));
  storedNext_ = utilon::Load<FileAddress>(data + offsetof(MultiWayRTreeWayStru, next));
  block_->ReleaseData(address, true, false);
  tree_ = new CRTree(block_, address_);
}

CMultiWayRTreeNode::CMultiWayRTreeNode(CBlock* block, int tableID)
    : block_(block), tableID_(tableID) {
  // Makes a new way. A failure after Alloc frees the block again, so an unsuccessful attempt does
  // not leave a block behind that no chain leads to.
  if (block_ == nullptr) return;
  address_ = block_->Alloc(sizeof(MultiWayRTreeWayStru));
  if (address_.page < 0) return;
  char* data = block_->GetData(address_);
  if (data == nullptr) {
    block_->Free(address_);
    address_ = kNoWay;
    return;
  }
  const MultiWayRTreeWayStru way{kNoWay, kNoWay, tableID};
  utilon::Store(data, way);
  block_->ReleaseData(address_, true, false);
  try {
    tree_ = new CRTree(block_, address_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the block has to be
    // freed here.
    block_->Free(address_);
    throw;
  }
}

CMultiWayRTreeNode::~CMultiWayRTreeNode() { delete tree_; }

// Writes the table ID and the next address one by one; storing a whole MultiWayRTreeWayStru would
// also overwrite its other address, which is not kept up to date here.
void CMultiWayRTreeNode::dataChanged() {
  char* data = block_->GetData(address_);
  if (data == nullptr) return;
  utilon::Store<int32_t>(data + offsetof(MultiWayRTreeWayStru, tableID), tableID_);
  utilon::Store(data + offsetof(MultiWayRTreeWayStru, next), storedNext_);
  block_->ReleaseData(address_, true, false);
}

// Sets the link in memory and in the file. The stored address is written only when it differs, so
// joining ways that are already chained costs no page write. The new successor's prev_ is set here
// too.
void CMultiWayRTreeNode::setNext(CMultiWayRTreeNode* next) {
  if (next == nullptr) {
    storedNext_ = kLostNext;
    dataChanged();
    next_ = nullptr;
    return;
  }
  if (storedNext_ != next->address_) {
    storedNext_ = next->address_;
    dataChanged();
  }
  if (next_ != next) {
    next_ = next;
    next->prev_ = this;
  }
}

void CMultiWayRTreeNode::setPrev(CMultiWayRTreeNode* prev) {
  prev_ = prev;
  if (prev != nullptr) prev->setNext(this);
}

// The tree is cleared while its way still exists, then the block goes. address_ keeps its value,
// so this may be called only once; deleteOneWay deletes the node right after.
void CMultiWayRTreeNode::remove() {
  if (tree_ != nullptr) tree_->Clear();
  if (address_.page >= 0) block_->Free(address_);
}

// ---- the paged kind ---------------------------------------------------------------------

CMultiWayRTree::CMultiWayRTree(CBlock* block, const FileAddress& headSlot, CTableSortTree* sortTree,
                               int maxTableID, const WChar* dbName, const WChar* tableName)
    : CMultiWayRTreeIntf(headSlot), sortTree_(sortTree), block_(block) {
  const int maxID = maxTableID < 0 ? -1 : maxTableID;
  ways_.assign(static_cast<size_t>(maxID + 1), nullptr);
  length_ = static_cast<int32_t>(ways_.size());
  FileAddress at = kNoWay;
  if (!ReadSlot(block_, headSlot, &at)) return;
  std::set<FileAddress> seen;
  for (int n = 0; at.page >= 0 && n < kMaxWays; ++n) {
    // An address met twice means the chain leads back into itself; without the set the walk would
    // go round until kMaxWays.
    if (!seen.insert(at).second) {
      Report(dbName, tableName, at, u"R树索引的链表成环，后面的部分被忽略\n");
      break;
    }
    auto* node = new CMultiWayRTreeNode(block_, at);
    const int id = node->tableID();
    // Read before the node may be deleted, so that the walk can go on behind a skipped way.
    const FileAddress next = node->nextAddr();
    // A way that cannot be read gives no dependable next address, so the walk ends and keeps the
    // ways found so far.
    if (!node->Valid()) {
      Report(dbName, tableName, at, u"R树索引的链表无法读取，后面的部分被忽略\n");
      delete node;
      break;
    }
    // A wrong or repeated ID costs only this way: for a repeated one the first stays, and the walk
    // continues at next. The node is deleted without remove, so its block stays in the file.
    if (id < 0 || id > maxID || ways_[static_cast<size_t>(id)] != nullptr) {
      Report(dbName, tableName, at, u"R树索引的表ID错误，该表的索引被忽略\n");
      delete node;
      at = next;
      continue;
    }
    ways_[static_cast<size_t>(id)] = node;
    if (last_ != nullptr) {
      last_->linkNext(node);
      node->linkPrev(last_);
    }
    last_ = node;
    at = next;
  }
}

// Frees the objects only. The stored ways stay for the next opening, because remove, which gives
// their blocks back, is not called here.
CMultiWayRTree::~CMultiWayRTree() {
  for (CMultiWayRTreeNode* node : ways_) delete node;
}

bool CMultiWayRTree::treeExist(int tableID) const {
  return tableID >= 0 && tableID < length_ && ways_[static_cast<size_t>(tableID)] != nullptr;
}

int CMultiWayRTree::WayCount() const {
  int n = 0;
  for (CMultiWayRTreeNode* node : ways_) n += node != nullptr ? 1 : 0;
  return n;
}

void CMultiWayRTree::WriteHead(const FileAddress& head) { WriteSlot(block_, rootSlot_, head); }

// Appends at the end of the chain. ID 9 with six slots grows the vector to ten. When the chain is
// empty the address goes into the head slot instead, since there is no predecessor to store it.
void CMultiWayRTree::innerAdd(CMultiWayRTreeNode* node) {
  const int id = node->tableID();
  if (id >= length_) {
    ways_.resize(static_cast<size_t>(id) + 1, nullptr);
    length_ = static_cast<int32_t>(ways_.size());
  }
  ways_[static_cast<size_t>(id)] = node;
  if (last_ != nullptr) {
    last_->setNext(node);
  } else {
    WriteHead(node->address());
  }
  last_ = node;
}

// Runs under the caller's write lock and for an ID without a way; a second way would overwrite the
// pointer in the slot.
bool CMultiWayRTree::addOneWay(int tableID) {
  if (tableID < 0) return false;
  try {
    auto* node = new CMultiWayRTreeNode(block_, tableID);
    if (!node->Valid()) {
      delete node;
      return false;
    }
    innerAdd(node);
    return true;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// Only the editing thread makes or deletes ways, under the write lock, so
// that searches on other threads (under the read lock) never see the vector
// or the chain change.
bool CMultiWayRTree::Insert(int tableID, const CBox3<double>& box, const FileAddress& address) {
  // Testing without a lock works because the editing thread is the only one that changes the ways.
  // The write guard ends with its block, so the insert into the tree runs under the read lock,
  // shared with searches.
  if (!treeExist(tableID)) {
    WriteGuard guard(*this);
    if (!addOneWay(tableID)) return false;
  }
  ReadGuard guard(*this);
  return ways_[static_cast<size_t>(tableID)]->tree()->Insert(ToRTree(box), address);
}

// The way stays even when its last entry is gone; deleteOneWay is what takes it out of the chain.
bool CMultiWayRTree::Delete(int tableID, const CBox3<double>& box, const FileAddress& address) {
  ReadGuard guard(*this);
  if (!treeExist(tableID)) return false;
  return ways_[static_cast<size_t>(tableID)]->tree()->Delete(ToRTree(box), address);
}

bool CMultiWayRTree::Update(int tableID, const CBox3<double>& box, const FileAddress& oldAddress,
                            const FileAddress& newAddress) {
  ReadGuard guard(*this);
  if (!treeExist(tableID)) return false;
  return ways_[static_cast<size_t>(tableID)]->tree()->Update(ToRTree(box), oldAddress, newAddress);
}

bool CMultiWayRTree::Exist(int tableID, const CBox3<double>& box, const FileAddress& address) {
  ReadGuard guard(*this);
  if (!treeExist(tableID)) return false;
  return ways_[static_cast<size_t>(tableID)]->tree()->Exist(ToRTree(box), address);
}

// Visits the tree of tableID, then those of its derived tables that have one. If table 2 has the
// derived tables 5 and 6 and only 2 and 6 have ways, 2 and 6 are visited. A missing tree of
// tableID itself does not end the search. The caller holds the lock.
template <typename Visit>
void CMultiWayRTree::ForFamily(int tableID, bool instanceOnly, Visit&& visit) {
  if (treeExist(tableID)) visit(ways_[static_cast<size_t>(tableID)]->tree());
  if (instanceOnly || sortTree_ == nullptr || !sortTree_->IsValidID(tableID)) return;
  int count = 0;
  const int32_t* derived = sortTree_->derivativeTableIDArr(tableID, count);
  for (int i = 0; i < count; ++i) {
    if (treeExist(derived[i])) visit(ways_[static_cast<size_t>(derived[i])]->tree());
  }
}

namespace {
// Lets a test written for CBox3 run on the paged tree, which calls back with its own box type: the
// struct travels as the user data and ForwardTest unpacks it.
struct TestForward {
  RTreeExTestFunc test;
  void* userData;
};
bool ForwardTest(const RTreeBox& box, void* data) {
  const auto* f = static_cast<const TestForward*>(data);
  return f->test(CRTreeEx::FromRTreeBox(box), f->userData);
}
}  // namespace

void CMultiWayRTree::Search(int tableID, void* userData, CFileAddressList* result,
                            RTreeExTestFunc test, bool instanceOnly) {
  if (result == nullptr || test == nullptr) return;
  TestForward forward{test, userData};
  ReadGuard guard(*this);
  ForFamily(tableID, instanceOnly,
            [&](CRTree* tree) { tree->Search(&forward, result, &ForwardTest); });
}

void CMultiWayRTree::Search(int tableID, const CBox3<double>& box, CFileAddressList* result,
                            double tolerance, bool instanceOnly) {
  if (result == nullptr) return;
  const RTreeBox b = ToRTree(box);
  ReadGuard guard(*this);
  ForFamily(tableID, instanceOnly, [&](CRTree* tree) { tree->Search(b, result, tolerance); });
}

void CMultiWayRTree::Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
                            CFileAddressList* result, double tolerance, bool instanceOnly) {
  if (result == nullptr) return;
  const RTreePoint a{p0.x, p0.y, p0.z};
  const RTreePoint b{p1.x, p1.y, p1.z};
  ReadGuard guard(*this);
  ForFamily(tableID, instanceOnly, [&](CRTree* tree) { tree->Search(a, b, result, tolerance); });
}

// The result is EmptyBox, with min above max, when no table of the family has a way; IsUsableBox
// tells such a box apart.
CBox3<double> CMultiWayRTree::TotalBox(int tableID) {
  CBox3<double> total = EmptyBox();
  ReadGuard guard(*this);
  ForFamily(tableID, false,
            [&](CRTree* tree) { BoxUnion(total, CRTreeEx::FromRTreeBox(tree->TotalBox())); });
  return total;
}

// Empties the trees but keeps the ways and their chain, so the read lock is enough for the vector.
void CMultiWayRTree::Clear() {
  ReadGuard guard(*this);
  for (CMultiWayRTreeNode* node : ways_) {
    if (node != nullptr) node->tree()->Clear();
  }
}

void CMultiWayRTree::deleteOneWay(int tableID) {
  WriteGuard guard(*this);
  if (!treeExist(tableID)) return;
  CMultiWayRTreeNode* node = ways_[static_cast<size_t>(tableID)];
  CMultiWayRTreeNode* prev = node->prev();
  CMultiWayRTreeNode* next = node->next();
  // In the chain 3, 7, 9, deleting 7 stores the address of 9 in 3 and joins both in memory.
  // Deleting 9 makes 7 the last way and writes kLostNext there; deleting 3 puts the address of 7
  // into the head slot. The chain is rewritten before the block is freed, so that it does not lead
  // to a freed way.
  if (prev != nullptr && next != nullptr) {
    prev->setNext(next);
  } else if (prev != nullptr) {
    last_ = prev;
    prev->setNext(nullptr);
  } else if (next != nullptr) {
    WriteHead(next->address());
    next->linkPrev(nullptr);
  } else {
    WriteHead(kNoWay);
    last_ = nullptr;
  }
  // The whole tree goes with its way, not only its root node.
  node->remove();
  ways_[static_cast<size_t>(tableID)] = nullptr;
  delete node;
}

// ---- the memory kinds ----------------------------------------------------------------------

namespace {

// The operations that differ between the two tree types.
bool TreeInsert(CMemoryBoxTree* t, const CBox3<double>& b, CMemoryRTreeValue* v) {
  const MemoryRTreeBox m = ToMemory(b);
  return t->Insert(m.min, m.max, v);
}
// The insert of CMemoryRTree reports no refusal, so this overload answers true; the one above can
// fail, and then the value still has to be deleted by InsertLocked.
bool TreeInsert(CMemoryRTree* t, const CBox3<double>& b, CMemoryRTreeValue* v) {
  t->Insert(ToMemory(b), v);
  return true;
}
bool TreeRemove(CMemoryBoxTree* t, const CBox3<double>& b, CMemoryRTreeValue* v) {
  const MemoryRTreeBox m = ToMemory(b);
  return t->Remove(m.min, m.max, v);
}
bool TreeRemove(CMemoryRTree* t, const CBox3<double>& b, CMemoryRTreeValue* v) {
  return t->Delete(ToMemory(b), v);
}
void TreeSearch(CMemoryBoxTree* t, const CBox3<double>& b, std::vector<CMemoryRTreeValue*>* list,
                double tolerance) {
  const MemoryRTreeBox m = ToMemory(b);
  t->Search(m.min, m.max, *list, tolerance);
}
void TreeSearch(CMemoryRTree* t, const CBox3<double>& b, std::vector<CMemoryRTreeValue*>* list,
                double tolerance) {
  t->Search(ToMemory(b), list, tolerance);
}

// Walks a ZyRTree under its read (or write) lock.
template <typename Enter, typename Leaf>
bool ZyWalk(CMemoryBoxTree* t, Enter& enter, Leaf& leaf, bool write) {
  if (write) {
    CWriteLockGuard guard(t->Locker());
    return t->Walk(enter, leaf);
  }
  CReadLockGuard guard(t->Locker());
  return t->Walk(enter, leaf);
}

// Tells whether b lies inside the outer box grown by t on all sides. With t = 0.01, an outer min
// of 1 accepts a box min of 0.995 but not 0.98.
bool Contains(const double* outerMin, const double* outerMax, const CBox3<double>& b, double t) {
  return b.min.x >= outerMin[0] - t && b.min.y >= outerMin[1] - t && b.min.z >= outerMin[2] - t &&
         b.max.x <= outerMax[0] + t && b.max.y <= outerMax[1] + t && b.max.z <= outerMax[2] + t;
}

bool TreeUpdate(CMemoryBoxTree* t, const CBox3<double>& b, CMemoryRTreeValue* oldValue,
                CMemoryRTreeValue* newValue) {
  const double tol = t->RemovalTolerance();
  // Only branches whose box can hold b are entered, which spares the rest of the tree; the removal
  // tolerance allows for small differences between the given box and the stored bounds.
  auto enter = [&](const double* min, const double* max) { return Contains(min, max, b, tol); };
  auto leaf = [&](CMemoryBoxTree::Branch& br) {
    if (!br.value->IsSame(oldValue)) return false;
    // The tree owns its values, so the old one is deleted and the new one takes its place, while
    // the box of the branch stays. oldValue is only compared and may be a probe on the caller's
    // stack.
    delete br.value;
    br.value = newValue;
    return true;
  };
  return ZyWalk(t, enter, leaf, true);
}
bool TreeUpdate(CMemoryRTree* t, const CBox3<double>& b, CMemoryRTreeValue* oldValue,
                CMemoryRTreeValue* newValue) {
  return t->Update(ToMemory(b), oldValue, newValue);
}
bool TreeExist(CMemoryBoxTree* t, const CBox3<double>& b, CMemoryRTreeValue* value) {
  const double tol = t->RemovalTolerance();
  auto enter = [&](const double* min, const double* max) { return Contains(min, max, b, tol); };
  auto leaf = [&](CMemoryBoxTree::Branch& br) { return br.value->IsSame(value); };
  return ZyWalk(t, enter, leaf, false);
}
bool TreeExist(CMemoryRTree* t, const CBox3<double>& b, CMemoryRTreeValue* value) {
  return t->Exist(ToMemory(b), value);
}

CBox3<double> ToBox(const double* min, const double* max) {
  return CBox3<double>{{min[0], min[1], min[2]}, {max[0], max[1], max[2]}};
}

void TreeSearchTest(CMemoryBoxTree* t, void* userData, std::vector<CMemoryRTreeValue*>* list,
                    RTreeExTestFunc test) {
  auto enter = [&](const double* min, const double* max) { return test(ToBox(min, max), userData); };
  auto leaf = [&](CMemoryBoxTree::Branch& br) {
    // A search wants each match, so leaf answers false even after keeping a value; TreeUpdate
    // answers true because it is done after one hit.
    list->push_back(br.value);
    return false;
  };
  ZyWalk(t, enter, leaf, false);
}
struct MemoryTestForward {
  RTreeExTestFunc test;
  void* userData;
};
bool ForwardMemoryTest(const MemoryRTreeBox& b, void* data) {
  const auto* f = static_cast<const MemoryTestForward*>(data);
  return f->test(ToBox(b.min, b.max), f->userData);
}
void TreeSearchTest(CMemoryRTree* t, void* userData, std::vector<CMemoryRTreeValue*>* list,
                    RTreeExTestFunc test) {
  MemoryTestForward forward{test, userData};
  t->Search(&forward, list, &ForwardMemoryTest);
}

// The segment search of both kinds: a branch is entered, and a leaf kept,
// when its box grown by the tolerance meets the segment, exactly as the
// paged kind and the scan decide.
void TreeSearchSegment(CMemoryBoxTree* t, const double* p0, const double* p1,
                       std::vector<CMemoryRTreeValue*>* list, double tolerance) {
  auto enter = [&](const double* min, const double* max) {
    return CMemoryRTree::BoxSegmentOverlap(min, max, p0, p1, tolerance);
  };
  auto leaf = [&](CMemoryBoxTree::Branch& br) {
    list->push_back(br.value);
    return false;
  };
  ZyWalk(t, enter, leaf, false);
}
void TreeSearchSegment(CMemoryRTree* t, const double* p0, const double* p1,
                       std::vector<CMemoryRTreeValue*>* list, double tolerance) {
  t->Search(p0, p1, list, tolerance);
}

CBox3<double> TreeTotal(CMemoryBoxTree* t) {
  MemoryRTreeBox m;
  // Without a total the bounds in m are not read; EmptyBox leaves the union in TotalBox unchanged.
  if (!t->TotalBox(m.min, m.max)) return CMultiWayRTreeIntf::EmptyBox();
  return ToBox(m.min, m.max);
}
CBox3<double> TreeTotal(CMemoryRTree* t) {
  const MemoryRTreeBox m = t->TotalBox();
  return ToBox(m.min, m.max);
}

void AppendAddresses(const std::vector<CMemoryRTreeValue*>& values, CFileAddressList* result) {
  for (CMemoryRTreeValue* v : values) {
    // The cast is not checked: the address searches may be used only on trees whose values are
    // CMemoryRTreeValue_FileAddress objects, as Fill and the address form of Insert make them.
    result->Add(static_cast<CMemoryRTreeValue_FileAddress*>(v)->GetFileAddress());
  }
}

}  // namespace

template <typename Tree>
CMultiWayMemoryRTreeWays<Tree>::CMultiWayMemoryRTreeWays(CTableSortTree* sortTree, int maxTableID,
                                                         double tolerance)
    : CMultiWayRTreeIntf(kNoWay), sortTree_(sortTree), tolerance_(tolerance) {
  trees_.assign(static_cast<size_t>(maxTableID < 0 ? 0 : maxTableID + 1), nullptr);
  length_ = static_cast<int32_t>(trees_.size());
}

template <typename Tree>
CMultiWayMemoryRTreeWays<Tree>::~CMultiWayMemoryRTreeWays() {
  DeleteTrees();
}

// Sets each slot to null, which makes a second call do nothing. That is needed, since
// CVORNMultiWayMemoryRTreeIntf calls it in its destructor and the base destructor calls it again.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::DeleteTrees() {
  for (Tree*& t : trees_) {
    delete t;
    t = nullptr;
  }
}

// Indexes each record under the table ID read from the record itself, not under the ID of the
// field's table. A record that cannot be mapped or has a negative ID is left out, and with
// skipEmpty so is one whose box IsUsableBox turns down. The result of InsertLocked is not looked
// at, so a refused box is simply missing from the index.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Fill(CDBField* field, bool skipEmpty) {
  if (field == nullptr || field->Table() == nullptr) return;
  CDBTable* table = field->Table();
  CFileAddressList list;
  table->GetAllRecords(&list);
  WriteGuard guard(*this);
  for (int i = 0; i < list.GetCount(); ++i) {
    CDBRecord* record = table->CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    RecordFreeGuard handle(record);
    const int32_t id = record->GetTableID();
    if (id < 0) {
      LogTableError(*table, list[i], u"记录地址错误\n", 1);
      BreakIfConfigured();
      continue;
    }
    const CBox3<double> box = field->GetBox(record);
    if (skipEmpty && !IsUsableBox(box)) continue;
    InsertLocked(id, box, new CMemoryRTreeValue_FileAddress(list[i]));
  }
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::treeExist(int tableID) const {
  return tableID >= 0 && tableID < length_ && trees_[static_cast<size_t>(tableID)] != nullptr;
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::addOneWay(int tableID) {
  if (tableID < 0) return;
  try {
    if (tableID >= length_) {
      trees_.resize(static_cast<size_t>(tableID) + 1, nullptr);
      length_ = static_cast<int32_t>(trees_.size());
    }
    // The new tree is made before the old one is deleted, so a failed allocation leaves the slot
    // as it was. Replacing a tree loses its entries; InsertLocked calls this only for an empty
    // slot.
    Tree* tree = NewTree();
    delete trees_[static_cast<size_t>(tableID)];
    trees_[static_cast<size_t>(tableID)] = tree;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// Needs the write lock held and takes value over at once: a negative ID, a failed creation of the
// way and a refused box each end with value deleted. After false the caller must not touch it.
template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::InsertLocked(int tableID, const CBox3<double>& box,
                                                  CMemoryRTreeValue* value) {
  if (tableID < 0) {
    delete value;
    return false;
  }
  try {
    if (!treeExist(tableID)) addOneWay(tableID);
  } catch (...) {
    delete value;
    throw;
  }
  if (TreeInsert(trees_[static_cast<size_t>(tableID)], box, value)) return true;
  // A refused box: the value would belong to nobody.
  delete value;
  return false;
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Insert(int tableID, const CBox3<double>& box,
                                            CMemoryRTreeValue* value) {
  if (value == nullptr) return false;
  WriteGuard guard(*this);
  return InsertLocked(tableID, box, value);
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Insert(int tableID, const CBox3<double>& box,
                                            const FileAddress& address) {
  return Insert(tableID, box, new CMemoryRTreeValue_FileAddress(address));
}

// value serves only to find the entry and stays the caller's, which is why the address form can
// pass a probe from its own stack.
template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Delete(int tableID, const CBox3<double>& box,
                                            CMemoryRTreeValue* value) {
  if (value == nullptr) return false;
  WriteGuard guard(*this);
  if (!treeExist(tableID)) return false;
  return TreeRemove(trees_[static_cast<size_t>(tableID)], box, value);
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Delete(int tableID, const CBox3<double>& box,
                                            const FileAddress& address) {
  CMemoryRTreeValue_FileAddress probe(address);
  return Delete(tableID, box, &probe);
}

// A non-null newValue belongs to this call from the start and is deleted when no entry was
// replaced, be it for a null oldValue, a missing tree or no match. oldValue stays the caller's.
template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Update(int tableID, const CBox3<double>& box,
                                            CMemoryRTreeValue* oldValue,
                                            CMemoryRTreeValue* newValue) {
  if (newValue == nullptr) return false;
  bool done = false;
  {
    // Under the write lock: no search holds the value it replaces.
    WriteGuard guard(*this);
    if (oldValue != nullptr && treeExist(tableID)) {
      done = TreeUpdate(trees_[static_cast<size_t>(tableID)], box, oldValue, newValue);
    }
  }
  if (!done) delete newValue;
  return done;
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Update(int tableID, const CBox3<double>& box,
                                            const FileAddress& oldAddress,
                                            const FileAddress& newAddress) {
  CMemoryRTreeValue_FileAddress probe(oldAddress);
  return Update(tableID, box, &probe, new CMemoryRTreeValue_FileAddress(newAddress));
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Exist(int tableID, const CBox3<double>& box,
                                           CMemoryRTreeValue* value) {
  if (value == nullptr) return false;
  ReadGuard guard(*this);
  if (!treeExist(tableID)) return false;
  return TreeExist(trees_[static_cast<size_t>(tableID)], box, value);
}

template <typename Tree>
bool CMultiWayMemoryRTreeWays<Tree>::Exist(int tableID, const CBox3<double>& box,
                                           const FileAddress& address) {
  CMemoryRTreeValue_FileAddress probe(address);
  return Exist(tableID, box, &probe);
}

template <typename Tree>
template <typename Visit>
void CMultiWayMemoryRTreeWays<Tree>::ForFamily(int tableID, bool instanceOnly, Visit&& visit) {
  if (treeExist(tableID)) visit(trees_[static_cast<size_t>(tableID)]);
  if (instanceOnly || sortTree_ == nullptr || !sortTree_->IsValidID(tableID)) return;
  int count = 0;
  const int32_t* derived = sortTree_->derivativeTableIDArr(tableID, count);
  for (int i = 0; i < count; ++i) {
    if (treeExist(derived[i])) visit(trees_[static_cast<size_t>(derived[i])]);
  }
}

// The SearchValues forms take no lock, so each public Search locks first; the address forms need
// this to read the values under the same lock.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::SearchValues(int tableID, const CBox3<double>& box,
                                                  ValueList* result, double tolerance,
                                                  bool instanceOnly) {
  ForFamily(tableID, instanceOnly, [&](Tree* t) { TreeSearch(t, box, result, tolerance); });
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::SearchValues(const CVec3<double>& p0, const CVec3<double>& p1,
                                                  int tableID, ValueList* result, double tolerance,
                                                  bool instanceOnly) {
  const double a[3] = {p0.x, p0.y, p0.z};
  const double b[3] = {p1.x, p1.y, p1.z};
  ForFamily(tableID, instanceOnly,
            [&](Tree* t) { TreeSearchSegment(t, a, b, result, tolerance); });
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::SearchValues(int tableID, void* userData, ValueList* result,
                                                  RTreeExTestFunc test, bool instanceOnly) {
  if (test == nullptr) return;
  ForFamily(tableID, instanceOnly, [&](Tree* t) { TreeSearchTest(t, userData, result, test); });
}

// The pointers handed out still belong to the trees and the lock ends with the call, so a later
// change to the trees can make them invalid.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(int tableID, const CBox3<double>& box,
                                            ValueList* result, double tolerance,
                                            bool instanceOnly) {
  if (result == nullptr) return;
  ReadGuard guard(*this);
  SearchValues(tableID, box, result, tolerance, instanceOnly);
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(const CVec3<double>& p0, const CVec3<double>& p1,
                                            int tableID, ValueList* result, double tolerance,
                                            bool instanceOnly) {
  if (result == nullptr) return;
  ReadGuard guard(*this);
  SearchValues(p0, p1, tableID, result, tolerance, instanceOnly);
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(int tableID, void* userData, ValueList* result,
                                            RTreeExTestFunc test, bool instanceOnly) {
  if (result == nullptr) return;
  ReadGuard guard(*this);
  SearchValues(tableID, userData, result, test, instanceOnly);
}

// The address forms read the addresses before the lock goes: a change may
// delete the values right after.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(int tableID, const CBox3<double>& box,
                                            CFileAddressList* result, double tolerance,
                                            bool instanceOnly) {
  if (result == nullptr) return;
  ValueList values;
  ReadGuard guard(*this);
  SearchValues(tableID, box, &values, tolerance, instanceOnly);
  AppendAddresses(values, result);
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(const CVec3<double>& p0, const CVec3<double>& p1,
                                            int tableID, CFileAddressList* result,
                                            double tolerance, bool instanceOnly) {
  if (result == nullptr) return;
  ValueList values;
  ReadGuard guard(*this);
  SearchValues(p0, p1, tableID, &values, tolerance, instanceOnly);
  AppendAddresses(values, result);
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Search(int tableID, void* userData, CFileAddressList* result,
                                            RTreeExTestFunc test, bool instanceOnly) {
  if (result == nullptr) return;
  ValueList values;
  ReadGuard guard(*this);
  SearchValues(tableID, userData, &values, test, instanceOnly);
  AppendAddresses(values, result);
}

template <typename Tree>
CBox3<double> CMultiWayMemoryRTreeWays<Tree>::TotalBox(int tableID) {
  CBox3<double> total = EmptyBox();
  ReadGuard guard(*this);
  ForFamily(tableID, false, [&](Tree* t) { BoxUnion(total, TreeTotal(t)); });
  return total;
}

// Takes the write lock, unlike the paged kind, because it changes trees that searches walk under
// the read lock. The emptied trees keep their slots.
template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::Clear() {
  WriteGuard guard(*this);
  for (Tree* t : trees_) {
    if (t != nullptr) t->Clear();
  }
}

template <typename Tree>
void CMultiWayMemoryRTreeWays<Tree>::deleteOneWay(int tableID) {
  WriteGuard guard(*this);
  if (!treeExist(tableID)) return;
  delete trees_[static_cast<size_t>(tableID)];
  trees_[static_cast<size_t>(tableID)] = nullptr;
}

// The member templates are defined here and not in the header, so both tree types in use have to
// be instantiated here; another type would fail to link.
template class CMultiWayMemoryRTreeWays<CMemoryBoxTree>;
template class CMultiWayMemoryRTreeWays<CMemoryRTree>;

CComMultiWayMemoryRTreeIntf::CComMultiWayMemoryRTreeIntf(CDBField* field, CTableSortTree* sortTree,
                                                         int maxTableID, double tolerance, bool fill)
    : CMultiWayMemoryRTreeWays<CMemoryBoxTree>(sortTree, maxTableID, tolerance) {
  // Fill is called here and not in the base constructor, because it reaches NewTree, and a virtual
  // call from the base constructor would not get to this class. Boxes turned down by IsUsableBox
  // are skipped.
  if (fill) Fill(field, true);
}

CComMultiWayMemoryRTreeIntf::~CComMultiWayMemoryRTreeIntf() = default;

CMemoryBoxTree* CComMultiWayMemoryRTreeIntf::NewTree() {
  return new CMemoryBoxTree(kMemoryBoxValidity, tolerance_);
}

CVORNMultiWayMemoryRTreeIntf::CVORNMultiWayMemoryRTreeIntf(CDBField* field, CTableSortTree* sortTree,
                                                           int maxTableID, double tolerance, bool fill)
    : CMultiWayMemoryRTreeWays<CMemoryRTree>(sortTree, maxTableID, tolerance) {
  // Passing false offers records with unusable boxes to the trees as well, unlike the other memory
  // kind.
  if (fill) Fill(field, false);
}

CVORNMultiWayMemoryRTreeIntf::~CVORNMultiWayMemoryRTreeIntf() {
  // The trees give their nodes back to the pool before it goes.
  DeleteTrees();
}

CMemoryRTree* CVORNMultiWayMemoryRTreeIntf::NewTree() { return new CMemoryRTree(&pool_, tolerance_); }

// Adds up the nodes held by the trees and leaves the judgement to the pool they share. The read
// lock keeps ways from being made or deleted during the count.
bool CVORNMultiWayMemoryRTreeIntf::MemoryLeak() {
  ReadGuard guard(*this);
  int nodes = 0;
  for (CMemoryRTree* t : trees_) nodes += t != nullptr ? t->NodeCount() : 0;
  return pool_.MemoryLeak(nodes);
}

}  // namespace qor
