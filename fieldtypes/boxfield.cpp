/*
 * Reads, writes and compares boxes in record cells, and keeps the indexes over them in step. The
 * Direct setters write the cell and mark the record, while SetData and DirectCopyData go through
 * SetBox. BoxIndex finds the family's index in the defining field and has InitIndexTree make it on
 * first use, under one lock, published by an atomic store. Insert, delete and update take the box
 * from the cell, so a delete must run while the cell still holds the box that was entered.
 */
#include "fieldtypes/boxfield.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/combindex.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

constexpr double kNonEmptyTolerance = 1e-4;

// Readers may be the first to reach an index; it is made under this lock
// and published once complete.
std::mutex& IndexCreationLock() {
  // One mutex serves every box field, so first uses in different tables wait for each other too.
  static std::mutex lock;
  return lock;
}

// The acquire load pairs with the release store in InitIndexTree: whoever sees the pointer also
// sees the finished tree behind it.
CDBTree* LoadTree(CDBTree* const* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

}  // namespace

CDBBoxField::~CDBBoxField() = default;

// Taking minima and maxima against this box yields the other box unchanged, which lets
// DirectTotalBox start its running union from it.
CBox3<double> CDBBoxField::EmptyBox() {
  const double inf = std::numeric_limits<double>::infinity();
  return CBox3<double>{{inf, inf, inf}, {-inf, -inf, -inf}};
}

// With a maximum x of 1, a minimum x of 1.00005 still passes, while 1.0002 makes the box empty.
// Comparisons with a NaN are false, so one NaN corner value is enough to fail.
bool CDBBoxField::IsNonEmpty(const CBox3<double>& b) {
  const double e = kNonEmptyTolerance;
  return b.min.x <= b.max.x + e && b.min.y <= b.max.y + e && b.min.z <= b.max.z + e;
}

// ---- cell -----------------------------------------------------------------------------

void CDBBoxField::InitRecordValue(CDBRecord* record) { DirectSetBox(record, EmptyBox()); }

void CDBBoxField::SetData(CDBRecord* record, const void* bytes) {
  SetBox(record, utilon::Load<CBox3<double>>(static_cast<const char*>(bytes)));
}

// Null is judged from the box's shape, not from a stored flag, so writing any empty box makes the
// cell null.
bool CDBBoxField::DirectGetNull(CDBRecord* record) { return !IsNonEmpty(DirectGetBox(record)); }

CBox3<double> CDBBoxField::DirectGetBox(CDBRecord* record) {
  return utilon::Load<CBox3<double>>(GetCellPtr(record));
}

void CDBBoxField::DirectSetNull(CDBRecord* record) { DirectSetBox(record, EmptyBox()); }

void CDBBoxField::DirectSetBox(CDBRecord* record, const CBox3<double>& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

// SetBox is used here, not DirectSetBox as in the null write. An empty source box is passed on
// like any other, and the result is always true.
bool CDBBoxField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  SetBox(to, DirectGetBox(from));
  return true;
}

// Each corner is compared as a point, by squared distance. With a tolerance of 0.001, a corner off
// by 0.0008 on two axes gives 1.28e-6 against 1e-6 and differs, though each axis alone would pass.
bool CDBBoxField::SameBoxValue(CDBRecord* record, const CBox3<double>& value) {
  const CBox3<double> b = DirectGetBox(record);
  const double t = DBEpsilon(DBESPSILON_BOX);
  auto dist2 = [](const CVec3<double>& p, const CVec3<double>& q) {
    const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return dx * dx + dy * dy + dz * dz;
  };
  // A NaN distance (two empty boxes: inf - inf) compares false: they differ.
  return dist2(b.max, value.max) <= t * t && dist2(b.min, value.min) <= t * t;
}

CString* CDBBoxField::DirectCreateStringMap(CDBRecord* record) {
  const CBox3<double> b = DirectGetBox(record);
  std::vector<char> buffer(256);
  // A large double can print over 300 digits before its point, so the buffer doubles until the
  // text fits. The returned length leaves out the terminator: a length of 256 in a 256-character
  // buffer was cut short and needs another round.
  for (;;) {
    const int n = std::snprintf(buffer.data(), buffer.size(),
                                "Box3d=[(%.20lf %.20lf %.20lf),(%.20lf %.20lf %.20lf)]", b.min.x,
                                b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
    if (n < 0) return nullptr;
    if (static_cast<size_t>(n) < buffer.size()) break;
    buffer.resize(buffer.size() * 2);
  }
  try {
    // The text is plain ASCII, so widening it character by character is exact.
    std::u16string wide(buffer.data(), buffer.data() + std::char_traits<char>::length(buffer.data()));
    auto* text = new CString(wide.c_str());
    text->Ref();
    return text;
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// ---- the index ----------------------------------------------------------------------------

bool CDBBoxField::MemoryKind() const {
  CSchemaDatabase* db = table_->SchemaDatabase();
  return db != nullptr && db->Options().memoryBoxIndex != 0;
}

void CDBBoxField::InitIndexTree() {
  if (LoadTree(&indexTree_) != nullptr || isInheritedFromParentTable()) return;
  const TableStorage& storage = table_->Storage();
  if (storage.block == nullptr) return;
  CSchemaDatabase* db = table_->SchemaDatabase();
  // Without a usable ID from the database, the sort tree's length decides: 10 entries give 9. With
  // neither, -1 is passed on.
  int maxTableID = db != nullptr ? db->MaxTableID() : -1;
  if (maxTableID < 0 && storage.sortTree != nullptr) maxTableID = storage.sortTree->ArrayLength() - 1;
  try {
    CMultiWayRTreeIntf* tree = nullptr;
    if (MemoryKind()) {
      tree = new CComMultiWayMemoryRTreeIntf(this, storage.sortTree, maxTableID,
                                             DBEpsilon(DBESPSILON_BOX), true);
    } else {
      tree = new CMultiWayRTree(storage.block, GetIndexTreeRootAddr(), storage.sortTree, maxTableID,
                                storage.dbName, Name());
    }
    // This must stay the last step, since other threads use the tree as soon as the slot is set.
    __atomic_store_n(&indexTree_, static_cast<CDBTree*>(tree), __ATOMIC_RELEASE);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CMultiWayRTreeIntf* CDBBoxField::BoxIndex() { return BoxIndex(nullptr); }

CMultiWayRTreeIntf* CDBBoxField::BoxIndex(bool* filled) {
  if (filled != nullptr) *filled = false;
  if (!IsIndexField()) return nullptr;
  auto* defining = dynamic_cast<CDBBoxField*>(OrginalField());
  if (defining == nullptr) return nullptr;
  // The first look takes no lock. The second, under the lock, catches a tree another thread made
  // while this one waited; filled then stays false, because this call built nothing.
  CDBTree* tree = LoadTree(&defining->indexTree_);
  if (tree == nullptr) {
    std::lock_guard<std::mutex> guard(IndexCreationLock());
    if (LoadTree(&defining->indexTree_) == nullptr) {
      defining->InitIndexTree();
      if (filled != nullptr) *filled = MemoryKind();
    }
    tree = LoadTree(&defining->indexTree_);
  }
  return dynamic_cast<CMultiWayRTreeIntf*>(tree);
}

// The table clears its indexes when every record of the family goes; the
// records are then freed without leaving their indexes one by one.
void CDBBoxField::ClearIndexTree() {
  CMultiWayRTreeIntf* tree = BoxIndex();
  // A memory index is emptied too: its values name records that a clear
  // frees, and later searches would hand out their addresses.
  if (tree != nullptr) tree->Clear();
  // So are the combined indexes over this field, in every table of the family.
  CDBTable* root = table_;
  while (root->ParentTable() != nullptr) root = root->ParentTable();
  // The walk first climbs to the topmost table and then gathers its derived tables, so the
  // starting table does not matter.
  std::vector<CDBTable*> family{root};
  std::vector<int> derived;
  root->GetChildInstanceTableIndexes(derived);
  CSchemaDatabase* db = table_->SchemaDatabase();
  for (int i : derived) {
    CDBTable* t = db != nullptr ? db->GetTable(i) : nullptr;
    if (t != nullptr) family.push_back(t);
  }
  for (CDBTable* t : family) {
    for (int i = 0; i < t->GetCombIndexCount(); ++i) {
      CDBCombIndex* index = t->GetCombIndex(i);
      if (index != nullptr && index->Contains(index_)) index->Clear();
    }
  }
}

// The result speaks for the box index alone. An empty box gets no entry there and still counts as
// success, and the combined indexes are told in either case.
bool CDBBoxField::InsertToIndexTree(CDBRecord* record) {
  bool ok = true;
  // A memory index made by this call has filled itself from the records,
  // this one included: it gets no second entry.
  bool filled = false;
  CMultiWayRTreeIntf* tree = BoxIndex(&filled);
  if (tree != nullptr && !filled) {
    const CBox3<double> box = DirectGetBox(record);
    if (IsNonEmpty(box)) ok = tree->Insert(record->Table()->ID(), box, record->Addr());
  }
  InsertToCombIndexTree(record);
  return ok;
}

// The entry is looked up by table ID, box and address together, so the cell and the record's
// address must be those used at insertion. The tree's own answer is not passed on.
bool CDBBoxField::DeleteFromIndexTree(CDBRecord* record) {
  CMultiWayRTreeIntf* tree = BoxIndex();
  if (tree != nullptr && !record->IsAlone()) {
    const CBox3<double> box = DirectGetBox(record);
    if (IsNonEmpty(box)) tree->Delete(record->Table()->ID(), box, record->Addr());
  }
  DeleteFromCombIndexTree(record);
  return true;
}

// Only the address changes: the same box is given for the old and the new entry.
void CDBBoxField::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  CMultiWayRTreeIntf* tree = BoxIndex();
  if (tree == nullptr) return;
  const CBox3<double> box = DirectGetBox(record);
  if (IsNonEmpty(box)) tree->Update(record->Table()->ID(), box, oldAddress, record->Addr());
}

// This never creates an index. InitIndexTree leaves an inherited field's slot empty, so such a
// field takes the scan below.
CBox3<double> CDBBoxField::DirectTotalBox() {
  if (auto* tree = dynamic_cast<CMultiWayRTreeIntf*>(LoadTree(&indexTree_))) {
    return tree->TotalBox(table_->ID());
  }
  CBox3<double> total = EmptyBox();
  CFileAddressList list;
  table_->GetAllRecords(&list);
  for (int i = 0; i < list.GetCount(); ++i) {
    CDBRecord* record = table_->CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    RecordFreeGuard handle(record);
    CalculateBeforeGet(record);
    const CBox3<double> b = DirectGetBox(record);
    if (!IsNonEmpty(b)) continue;
    CMultiWayRTreeIntf::BoxUnion(total, b);
  }
  return total;
}

// ---- combined indexes --------------------------------------------------------------------

template <typename Call>
void CDBBoxField::ForCombIndexes(Call&& call) {
  // The climb relies on inherited fields keeping their position in derived tables. A field at
  // index 5 is unknown to a parent with 4 fields, so the walk stops there; a parent with 6 fields
  // is searched.
  for (CDBTable* t = table_; t != nullptr; t = t->ParentTable()) {
    if (index_ >= t->FieldCount()) break;
    for (int i = 0; i < t->GetCombIndexCount(); ++i) {
      CDBCombIndex* index = t->GetCombIndex(i);
      if (index != nullptr && index->Contains(index_)) call(index);
    }
  }
}

void CDBBoxField::InsertToCombIndexTree(CDBRecord* record) {
  ForCombIndexes([&](CDBCombIndex* index) { index->Insert(this, record); });
}

void CDBBoxField::DeleteFromCombIndexTree(CDBRecord* record) {
  ForCombIndexes([&](CDBCombIndex* index) { index->Delete(this, record); });
}

}  // namespace qor
