// Index upkeep of the InnerID, int, int64, double and file-address fields,
// and the record counters and listings that the InnerID index keeps for
// its tables.
//
// One tree serves a table family. It is made by the defining field (the
// topmost table's field of the index) and kept in its indexTree_; every
// field of the family reaches it through OrginalField() on each call, so a
// tree that the schema code deletes leaves no stale pointer behind.

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "field/field.h"
#include "fieldtypes/fixedfields.h"
#include "fieldtypes/integerfields.h"
#include "platform/pagestor/idtree.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/locker.h"
#include "table/indexkeys.h"
#include "table/record.h"
#include "table/storedint.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

// The slots and members the upkeep needs of fields of other classes (the
// defining field, a foreign key) are protected in CDBField; member pointers
// formed through a derived class reach them.
struct FieldAccess : CDBField {
  // Returns the slot itself by reference, so LoadTree and PublishTree can run their atomic
  // operations on its address. The member pointer has a CDBField type and works on a field of
  // another class.
  static CDBTree*& Tree(CDBField* field) { return field->*(&FieldAccess::indexTree_); }
  // InitIndexTree is virtual and stays virtual through a member pointer, so the field's own class
  // picks the tree kind and key property.
  static void InitTree(CDBField* field) { (field->*(&FieldAccess::InitIndexTree))(); }
  static void Calculate(CDBField* field, CDBRecord* record) {
    (field->*(&FieldAccess::CalculateBeforeGet))(record);
  }
};

// Calculation workers may be the first to search an index; its tree is
// made under this lock, and the pointer is published once complete.
CLocker& TreeCreationLock() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe, so the lock is ready before any caller takes it.
  static CLocker lock;
  return lock;
}

// The acquire pairs with the release in PublishTree: a thread that sees the pointer also sees the
// finished tree behind it, so the common path takes no lock.
CDBTree* LoadTree(CDBField* field) { return __atomic_load_n(&FieldAccess::Tree(field), __ATOMIC_ACQUIRE); }

void PublishTree(CDBField* field, CDBTree* tree) {
  __atomic_store_n(&FieldAccess::Tree(field), tree, __ATOMIC_RELEASE);
}

// The family's tree; made on first use. Null for a field without index
// (unless always) or storage without a file manager.
CBPTree* FamilyTree(CDBField* field, bool always = false) {
  // The InnerID methods pass always = true, so their tree is used whatever the index flag says;
  // the other field kinds get null here and treat that as having no index.
  if (!always && !field->IsIndexField()) return nullptr;
  CDBField* defining = field->OrginalField();
  CDBTree* tree = LoadTree(defining);
  if (tree == nullptr) {
    // There is no second test of the slot here because MakeIndexTree makes it: a thread that
    // waited for the lock finds the tree present, creates nothing and just reloads the pointer.
    CLockerGuard guard(TreeCreationLock());
    FieldAccess::InitTree(defining);
    tree = LoadTree(defining);
  }
  // Still null when creation declined, for example without a file manager, so callers must test
  // the result.
  return tree != nullptr ? tree->AsBPTree() : nullptr;
}

// The kinds differ in tree class and duplicate handling. kUnique follows the field's duplicates
// switch, kPlain leaves its tree's setting alone, and kInnerID is built even when the field is not
// marked as an index.
enum class TreeKind { kUnique, kPlain, kInnerID };

// Makes the defining field's tree once, over the main file with its root
// in the field's indexRoot slot.
void MakeIndexTree(CDBField* field, TreeKind kind,
                   std::unique_ptr<CBPTreeProp> (*makeProp)(CDBField*, CTableSortTree*)) {
  // An inherited field must not build a second tree; it reaches the family's through FamilyTree.
  // An existing tree is kept, which makes repeated calls harmless.
  if (LoadTree(field) != nullptr || field->isInheritedFromParentTable()) return;
  if (kind != TreeKind::kInnerID && !field->IsIndexField()) return;
  const TableStorage& storage = field->Table()->Storage();
  if (storage.fileManager == nullptr) return;
  try {
    // The key property is held by a unique_ptr until the tree takes it over, so an exception
    // before that point frees it.
    std::unique_ptr<CBPTreeProp> prop = makeProp(field, storage.sortTree);
    const FileAddress header = field->GetIndexTreeRootAddr();
    CBPTree* tree = nullptr;
    switch (kind) {
      case TreeKind::kUnique:
        tree = new CPropOwningTree<CBPTreeEx>(storage.fileManager, header, std::move(prop));
        // Mode 0 admits equal keys, mode 1 refuses them.
        tree->SetDuplicateType(field->IsDuplicate() ? 0 : 1);
        break;
      case TreeKind::kPlain:
        tree = new CPropOwningTree<CBPTree>(storage.fileManager, header, std::move(prop));
        break;
      case TreeKind::kInnerID:
        tree = new CPropOwningTree<CIDTree>(storage.fileManager, header, std::move(prop));
        break;
    }
    // Published last, after the duplicate mode is set, because other threads may use the tree as
    // soon as the slot is filled.
    PublishTree(field, tree);
  } catch (const std::bad_alloc&) {
    // The slot is still null at this point, so after the rethrow a later call can attempt the
    // creation again.
    BreakIfConfigured();
    throw;
  }
}

// Follows the field's duplicates switch; the schema code may change it
// after the tree was made.
void FollowDuplicateSwitch(CDBField* field, CBPTree* tree) {
  // Run before the insertions of the int, int64 and double fields, so the switch's current state
  // decides whether an equal value is refused, not its state at creation.
  tree->SetDuplicateType(field->IsDuplicate() ? 0 : 1);
}

// Deleting such a record from an index reports success without touching the tree, and updating it
// does nothing.
bool IsAloneRecord(CDBRecord* record) { return CDBIDField::IsAlone(record); }

// The table-ID range of a search from the field's table.
struct TableRange {
  // Both ends are inclusive.
  int32_t low;
  int32_t high;
};

// The range runs from the field's own table to the boundary the sort tree gives for it. With
// instanceOnly, without a sort tree, or with an ID the sort tree does not know, it shrinks to the
// own table. Tables above the field's table are not searched.
TableRange FamilyRange(CDBField* field, bool instanceOnly) {
  const int32_t own = field->Table()->ID();
  if (instanceOnly) return {own, own};
  CTableSortTree* tree = field->Table()->Storage().sortTree;
  if (tree == nullptr || !tree->IsValidID(own)) return {own, own};
  return {own, tree->tableIDBoundary(own)};
}

// The first key of [low, high] inside the table range, or page -1.
FileAddress FirstInRange(CBPTree* tree, const void* low, const void* high) {
  // Any negative page becomes the one null address, so callers can rely on IsNull.
  const FileAddress found = tree->SearchFirst(low, high);
  return found.page < 0 ? kNullFileAddress : found;
}

// ---- value forms of the B+ tree keys -------------------------------------------

// What the value-keyed fields share: the key of a value in a table, how a
// stored key's value compares to a value, and the bounds of a value range.
struct Int32Keys {
  using Value = int32_t;
  using Key = CInt32ExKey;
  // Low and High give the same layout here; a search range over one value comes from the two table
  // IDs passed in. For value 5 and tables 4 to 6 the bounds are {5, 4} and {5, 6}.
  static Key Low(Value v, int32_t table) { return Key{v, table}; }
  static Key High(Value v, int32_t table) { return Key{v, table}; }
  // The value sits at the start of the stored key and is loaded from raw bytes.
  static bool SameValue(const char* key, Value v) { return utilon::Load<int32_t>(key) == v; }
  static bool Usable(Value) { return true; }
};

struct Int64Keys {
  using Value = int64_t;
  using Key = CInt64AndRecAddrExKey;  // the plain layout with its zero word as the tie
  // The bounds take the extreme tie words so that one search form fits both layouts. For value 5
  // in table 3, {5, 3, INT32_MIN} and {5, 3, INT32_MAX} enclose the plain key {5, 3, 0} as well as
  // an extended key with any address word.
  static Key Low(Value v, int32_t table) { return Key{v, table, INT32_MIN}; }
  static Key High(Value v, int32_t table) { return Key{v, table, INT32_MAX}; }
  static bool SameValue(const char* key, Value v) { return utilon::Load<int64_t>(key) == v; }
  static bool Usable(Value) { return true; }
};

struct DoubleKeys {
  using Value = double;
  using Key = CDoubleExKey;
  static Key Low(Value v, int32_t table) { return Key{v, table, 0}; }
  static Key High(Value v, int32_t table) { return Key{v, table, 0}; }
  // Must use the same tolerance as the index, or an exclusive bound would let through values the
  // tree counts as equal to it. With 1e-12, 2.0 and 2.0000000000005 are the same value, while
  // 2.000000000002 is a different one.
  static bool SameValue(const char* key, Value v) {
    return std::fabs(utilon::Load<double>(key) - v) <= kDoubleKeyTolerance;
  }
  // No index holds a NaN, and NaN bounds have no order.
  static bool Usable(Value v) { return !std::isnan(v); }
};

template <class Keys>
FileAddress ExactSearch(CDBField* field, CBPTree* tree, typename Keys::Value v, bool instanceOnly) {
  // A missing index and a NaN both end as "not found", so callers need no test of their own.
  if (tree == nullptr || !Keys::Usable(v)) return kNullFileAddress;
  const TableRange r = FamilyRange(field, instanceOnly);
  // One value over a span of tables: the low key carries the first table of the range and the high
  // key the last. Where duplicates exist, the first match alone is returned; AllEqual collects
  // them all.
  const typename Keys::Key low = Keys::Low(v, r.low);
  const typename Keys::Key high = Keys::High(v, r.high);
  return FirstInRange(tree, &low, &high);
}

// Every record whose value lies between lo and hi, in key order. An
// exclusive bound leaves out the bound's value in every table of the
// family, not only in the field's own table.
template <class Keys>
void RangeSearch(CDBField* field, CBPTree* tree, typename Keys::Value lo, bool loInclusive,
                 typename Keys::Value hi, bool hiInclusive, CFileAddressList* list, bool instanceOnly) {
  // A missing tree, a missing list or a NaN bound adds nothing and raises no error.
  if (tree == nullptr || list == nullptr || !Keys::Usable(lo) || !Keys::Usable(hi)) return;
  const TableRange r = FamilyRange(field, instanceOnly);
  // The bounds are built as inclusive ones; the visitor leaves out excluded values afterwards.
  const typename Keys::Key low = Keys::Low(lo, r.low);
  const typename Keys::Key high = Keys::High(hi, r.high);
  struct Walk {
    CBPTreeProp* prop;
    const typename Keys::Key* low;
    const typename Keys::Key* high;
    typename Keys::Value lo;
    typename Keys::Value hi;
    bool loInclusive;
    bool hiInclusive;
    CFileAddressList* list;
  };
  // The visitor keeps a pointer to this object, so it must stay alive until the walk has ended.
  const Walk w{tree->GetProp(), &low, &high, lo, hi, loInclusive, hiInclusive, list};
  // One pointer captured, so the visitor needs no allocation per search.
  WalkKeyRange(tree, &low, &high, [at = &w](const char* key, const FileAddress& data) {
    // Keys start with the value, so a walk can pass entries of foreign tables. Searching values 3
    // to 7 in tables 4 to 6 may meet {5, 9}, which fits by value but not by table; this test drops
    // it. Returning true goes on to the next key.
    if (!at->prop->CompareKeyEx(key, at->low, at->high)) return true;
    // Compares the value alone. With 3 excluded, {3, 4}, {3, 5} and {3, 6} are all skipped, where
    // a comparison with the low key would have caught just {3, 4}.
    if (!at->loInclusive && Keys::SameValue(key, at->lo)) return true;
    if (!at->hiInclusive && Keys::SameValue(key, at->hi)) return true;
    // Appends to the list; whatever the caller had in it stays.
    at->list->Add(data);
    return true;
  });
}

template <class Keys>
void AllEqual(CDBField* field, CBPTree* tree, typename Keys::Value v, CFileAddressList* list,
              bool instanceOnly) {
  // Both bounds have to be inclusive: with lo and hi equal, an exclusive one would reject every
  // match.
  RangeSearch<Keys>(field, tree, v, true, v, true, list, instanceOnly);
}

// Reads the other field's cell after its pending calculation; false for a
// null cell.
template <typename T>
bool ReadOther(CDBField* other, CDBRecord* record, T (CDBField::*get)(CDBRecord*), T& value) {
  if (other == nullptr || record == nullptr) return false;
  // On a false return the output value is untouched, and callers stop before searching, so a null
  // foreign key matches no record.
  if (other->DirectGetNull(record)) return false;
  FieldAccess::Calculate(other, record);
  // The getter is chosen by the searching field, so the other field's value arrives in the type of
  // this index's keys.
  value = (other->*get)(record);
  return true;
}

// Removes a key, or moves its entry to a new address, when the record is
// in the index.
template <typename Key>
void DeleteKey(CBPTree* tree, const Key& key, CDBRecord* record) {
  // The address goes along with the key because several records may share an equal key.
  if (tree != nullptr) tree->Delete(&key, record->Addr());
}

template <typename Key>
void MoveKey(CBPTree* tree, const Key& key, const FileAddress& oldAddress, CDBRecord* record) {
  // The key stays as it is and just the stored address changes. This suits keys that do not
  // contain the address; the extended int64 layout needs the separate path in
  // CDBInt64Field::UpdateIndexTree.
  if (tree != nullptr) tree->Update(&key, oldAddress, record->Addr());
}

// ---- key properties of each field kind ---------------------------------------

std::unique_ptr<CBPTreeProp> Int32Prop(CDBField*, CTableSortTree* t) {
  return std::make_unique<CBPTreePropWithTableID_Int32>(t);
}
std::unique_ptr<CBPTreeProp> Int64Prop(CDBField* field, CTableSortTree* t) {
  // Int64Key tests the same setting on the defining field, so the keys written match the property
  // that compares them. Both must change together.
  if (field->IndexExtend() == FIELDINDEX_WITH_RECADDR) {
    return std::make_unique<CBPTreePropWithTableID_Int64AndRecAddr>(t);
  }
  return std::make_unique<CBPTreePropWithTableID_Int64>(t);
}
std::unique_ptr<CBPTreeProp> DoubleProp(CDBField*, CTableSortTree* t) {
  return std::make_unique<CBPTreePropWithTableID_Double>(t);
}
std::unique_ptr<CBPTreeProp> FileAddressProp(CDBField*, CTableSortTree* t) {
  return std::make_unique<CBPTreePropWithTableID_FileAddress>(t);
}
std::unique_ptr<CBPTreeProp> IDProp(CDBField*, CTableSortTree* t) {
  return std::make_unique<CBPTreePropWithTableID_ID>(t);
}

// Here the table comes before the id, the reverse of the value-keyed fields. GetAllRecordsSorted
// reads the two parts back by their offsets in this layout.
CIDExKey IDKey(int32_t table, int64_t id) {
  CIDExKey key;
  key.table = table;
  key.id = id;
  return key;
}

}  // namespace

// ---- InnerID --------------------------------------------------------------------

void CDBIDField::InitIndexTree() { MakeIndexTree(this, TreeKind::kInnerID, IDProp); }

// Emptying the shared tree removes the records of the whole family, so the counters are reset from
// the defining field's table downwards to stay in step with it.
void CDBIDField::ClearIndexTree() {
  CBPTree* tree = FamilyTree(this, true);
  if (tree != nullptr) tree->Clear();
  OrginalField()->Table()->ResetRecordCount();
}

FileAddress CDBIDField::SearchByIndexTree(const void* key, bool instanceOnly) {
  CBPTree* tree = FamilyTree(this, true);
  if (tree == nullptr || key == nullptr) return kNullFileAddress;
  // The key argument must point to an int64; its type cannot be checked here.
  const int64_t id = utilon::Load<int64_t>(static_cast<const char*>(key));
  const int32_t own = table_->ID();
  CIDExKey k = IDKey(own, id);
  FileAddress found = tree->Search(&k);
  // The own table is tried first and wins if derived tables hold the same id.
  if (!found.IsNull() || instanceOnly) return found;
  CTableSortTree* sort = table_->Storage().sortTree;
  if (sort == nullptr || !sort->IsValidID(own)) return found;
  int count = 0;
  // With the table leading the key, one id in several tables is not a single run of keys, so each
  // derived table gets its own lookup. For id 12 in table 4 with derived tables 5 and 7, the
  // lookups are {4, 12}, {5, 12} and {7, 12}, stopping at the first hit.
  const int32_t* derived = sort->derivativeTableIDArr(own, count);
  for (int i = 0; derived != nullptr && i < count; ++i) {
    k.table = derived[i];
    found = tree->Search(&k);
    if (!found.IsNull()) return found;
  }
  return kNullFileAddress;
}

void CDBIDField::SearchByIndexTree(const void*, bool, const void*, bool, CFileAddressList*, bool) {
  // Throws a string literal, so it is caught as const char*; a handler for std::exception does not
  // see it.
  throw "InnerID doesn't support search by range";
}

void CDBIDField::SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                                   bool instanceOnly) {
  int64_t id = 0;
  // Adds at most one address, since the id lookup stops at its first hit.
  if (list == nullptr || !ReadOther(valueField, record, &CDBField::DirectGetInt64, id)) return;
  const FileAddress found = SearchByIndexTree(&id, instanceOnly);
  if (!found.IsNull()) list->Add(found);
}

FileAddress CDBIDField::FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) {
  int64_t id = 0;
  if (!ReadOther(foreignKey, record, &CDBField::DirectGetInt64, id)) return kNullFileAddress;
  return SearchByIndexTree(&id, instanceOnly);
}

bool CDBIDField::InsertToIndexTree(CDBRecord* record) {
  CBPTree* tree = FamilyTree(this, true);
  // A missing tree is a failure here, whereas the other field kinds return true because an absent
  // index leaves them nothing to do.
  if (tree == nullptr) return false;
  // The id may still await calculation; it has to be final before it goes into the key.
  CalculateBeforeGet(record);
  const CIDExKey key = IDKey(record->GetTableID(), DirectGetInt64(record));
  // The counters move after the insertion has succeeded. A refused key leaves them unchanged,
  // which keeps them equal to the entries in the tree.
  if (!tree->Insert(&key, record->Addr())) return false;
  // The count belongs to the record's own table, which may be a derived one; this field's table
  // stands in when the record has none.
  CDBTable* own = record->Table() != nullptr ? record->Table() : table_;
  own->SyncRecordCount(1);
  return true;
}

bool CDBIDField::DeleteFromIndexTree(CDBRecord* record) {
  // Returns before the counters, so such a record does not lower them.
  if (IsAloneRecord(record)) return true;
  CBPTree* tree = FamilyTree(this, true);
  if (tree == nullptr) return false;
  const CIDExKey key = IDKey(record->GetTableID(), DirectGetInt64(record));
  // If no entry was removed the count stays, and the caller gets false.
  if (!tree->Delete(&key, record->Addr())) return false;
  CDBTable* own = record->Table() != nullptr ? record->Table() : table_;
  own->SyncRecordCount(-1);
  return true;
}

void CDBIDField::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  if (IsAloneRecord(record)) return;
  // A move changes where the record lies, not how many there are, so the counters are left alone.
  MoveKey(FamilyTree(this, true), IDKey(record->GetTableID(), DirectGetInt64(record)), oldAddress,
          record);
}

namespace {

struct IDRange {
  CIDExKey low;
  CIDExKey high;
};

// The extreme ids make the range cover all ids of the tables from low to high.
IDRange IDFamilyRange(CDBField* field, bool instanceOnly) {
  const TableRange r = FamilyRange(field, instanceOnly);
  return {IDKey(r.low, INT64_MIN), IDKey(r.high, INT64_MAX)};
}

}  // namespace

void CDBIDField::GetAllRecords(CFileAddressList* list, bool sorted) {
  if (list == nullptr) return;
  // Within one table the keys already run by id, so merging is needed only where a table belongs
  // to a family. Without it, a family's records come out table after table.
  if (sorted && (table_->ParentTable() != nullptr || table_->HasDerivativeTable())) {
    GetAllRecordsSorted(list);
    return;
  }
  CBPTree* tree = FamilyTree(this, true);
  if (tree == nullptr) return;
  const IDRange r = IDFamilyRange(this, false);
  tree->Search(&r.low, true, &r.high, true, list);
}

void CDBIDField::GetAllInstanceRecords(CFileAddressList* list) {
  CBPTree* tree = FamilyTree(this, true);
  if (tree == nullptr || list == nullptr) return;
  // With instanceOnly both keys carry the own table's ID, which leaves out records of derived
  // tables.
  const IDRange r = IDFamilyRange(this, true);
  tree->Search(&r.low, true, &r.high, true, list);
}

void CDBIDField::GetAllRecordsSorted(CFileAddressList* list) {
  CBPTree* tree = FamilyTree(this, true);
  if (tree == nullptr || list == nullptr) return;
  const IDRange r = IDFamilyRange(this, false);
  CBPTreeProp* prop = tree->GetProp();
  // The walk delivers one ascending run of ids per table. If table 4 holds ids 1 and 6 and table 5
  // holds 2 and 9, they arrive as 1, 6, 2, 9 and are merged into 1, 2, 6, 9.
  CIDRunMerger merger;
  WalkKeyRange(tree, &r.low, &r.high, [&](const char* key, const FileAddress& data) {
    if (prop->CompareKeyEx(key, &r.low, &r.high)) {
      // Reads the key by its layout: the table ID at byte 0, the id at byte 8. A change to
      // CIDExKey must be carried over here.
      merger.Add(utilon::Load<int64_t>(key + 8), utilon::Load<int32_t>(key), data);
    }
    return true;
  });
  // The list receives nothing until the walk is complete, because a later table may hold the
  // smallest id.
  merger.Merge(list);
}

// ---- Int ------------------------------------------------------------------------

namespace {

// Uses the record's table ID, not the field's, so a derived table's record is filed under its own
// table and instance searches can tell them apart.
CInt32ExKey IntKey(CDBField* field, CDBRecord* record) {
  return CInt32ExKey{field->DirectGetInteger(record), record->GetTableID()};
}

}  // namespace

void CDBIntField::InitIndexTree() { MakeIndexTree(this, TreeKind::kUnique, Int32Prop); }

void CDBIntField::ClearIndexTree() {
  // The tree is shared, so this empties the index for all tables of the family; a field without
  // index is left as it is.
  if (CBPTree* tree = FamilyTree(this)) tree->Clear();
}

FileAddress CDBIntField::SearchByIndexTree(const void* key, bool instanceOnly) {
  // The key must point to an int32, the same width as the cell value.
  if (key == nullptr) return kNullFileAddress;
  return ExactSearch<Int32Keys>(this, FamilyTree(this), utilon::Load<int32_t>(static_cast<const char*>(key)),
                                instanceOnly);
}

void CDBIntField::SearchByIndexTree(const void* low, bool lowInclusive, const void* high,
                                    bool highInclusive, CFileAddressList* list, bool instanceOnly) {
  if (low == nullptr || high == nullptr) return;
  RangeSearch<Int32Keys>(this, FamilyTree(this), utilon::Load<int32_t>(static_cast<const char*>(low)),
                         lowInclusive, utilon::Load<int32_t>(static_cast<const char*>(high)), highInclusive,
                         list, instanceOnly);
}

void CDBIntField::SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                                    bool instanceOnly) {
  int32_t v = 0;
  // A null value in the other field adds nothing; it is not treated as a search for 0.
  if (!ReadOther(valueField, record, &CDBField::DirectGetInteger, v)) return;
  AllEqual<Int32Keys>(this, FamilyTree(this), v, list, instanceOnly);
}

FileAddress CDBIntField::FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) {
  int32_t v = 0;
  if (!ReadOther(foreignKey, record, &CDBField::DirectGetInteger, v)) return kNullFileAddress;
  return ExactSearch<Int32Keys>(this, FamilyTree(this), v, instanceOnly);
}

bool CDBIntField::InsertToIndexTree(CDBRecord* record) {
  CBPTree* tree = FamilyTree(this);
  // No index means nothing to keep up, which counts as success. False is left for a key the tree
  // refuses, such as a duplicate in a unique index.
  if (tree == nullptr) return true;
  FollowDuplicateSwitch(this, tree);
  const CInt32ExKey key = IntKey(this, record);
  return tree->Insert(&key, record->Addr());
}

bool CDBIntField::DeleteFromIndexTree(CDBRecord* record) {
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return true;
  // The key is rebuilt from the cell, so this must run while the cell still holds the indexed
  // value. The true below does not tell whether an entry was found.
  DeleteKey(FamilyTree(this), IntKey(this, record), record);
  return true;
}

void CDBIntField::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return;
  // Expects the record to be at its new address already; the old one comes from the caller.
  MoveKey(FamilyTree(this), IntKey(this, record), oldAddress, record);
}

// ---- Int64 ----------------------------------------------------------------------

namespace {

// The stored key: the plain layout writes 0 where the extended one keeps
// the record address word.
CInt64AndRecAddrExKey Int64Key(CDBField* field, CDBRecord* record, const FileAddress& at) {
  // Asks the defining field, since its setting shaped the shared tree. Value 9 in table 4 gives
  // {9, 4, 0} in the plain layout and {9, 4, tie of the address} in the extended one.
  const bool extended = field->OrginalField()->IndexExtend() == FIELDINDEX_WITH_RECADDR;
  return CInt64AndRecAddrExKey{field->DirectGetInt64(record), record->GetTableID(),
                               extended ? RecordAddressTie(at) : 0};
}

}  // namespace

void CDBInt64Field::InitIndexTree() { MakeIndexTree(this, TreeKind::kUnique, Int64Prop); }

void CDBInt64Field::ClearIndexTree() {
  if (CBPTree* tree = FamilyTree(this)) tree->Clear();
}

FileAddress CDBInt64Field::SearchByIndexTree(const void* key, bool instanceOnly) {
  if (key == nullptr) return kNullFileAddress;
  return ExactSearch<Int64Keys>(this, FamilyTree(this), utilon::Load<int64_t>(static_cast<const char*>(key)),
                                instanceOnly);
}

void CDBInt64Field::SearchByIndexTree(const void* low, bool lowInclusive, const void* high,
                                      bool highInclusive, CFileAddressList* list, bool instanceOnly) {
  if (low == nullptr || high == nullptr) return;
  RangeSearch<Int64Keys>(this, FamilyTree(this), utilon::Load<int64_t>(static_cast<const char*>(low)),
                         lowInclusive, utilon::Load<int64_t>(static_cast<const char*>(high)), highInclusive,
                         list, instanceOnly);
}

void CDBInt64Field::SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                                      bool instanceOnly) {
  int64_t v = 0;
  if (!ReadOther(valueField, record, &CDBField::DirectGetInt64, v)) return;
  AllEqual<Int64Keys>(this, FamilyTree(this), v, list, instanceOnly);
}

FileAddress CDBInt64Field::FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) {
  int64_t v = 0;
  if (!ReadOther(foreignKey, record, &CDBField::DirectGetInt64, v)) return kNullFileAddress;
  return ExactSearch<Int64Keys>(this, FamilyTree(this), v, instanceOnly);
}

bool CDBInt64Field::InsertToIndexTree(CDBRecord* record) {
  CBPTree* tree = FamilyTree(this);
  if (tree == nullptr) return true;
  FollowDuplicateSwitch(this, tree);
  const CInt64AndRecAddrExKey key = Int64Key(this, record, record->Addr());
  return tree->Insert(&key, record->Addr());
}

bool CDBInt64Field::DeleteFromIndexTree(CDBRecord* record) {
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return true;
  DeleteKey(FamilyTree(this), Int64Key(this, record, record->Addr()), record);
  return true;
}

void CDBInt64Field::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return;
  CBPTree* tree = FamilyTree(this);
  if (tree == nullptr) return;
  // In the plain layout the third word is 0 before and after the move, so the key is unchanged and
  // moving the entry is enough.
  if (OrginalField()->IndexExtend() != FIELDINDEX_WITH_RECADDR) {
    MoveKey(tree, Int64Key(this, record, record->Addr()), oldAddress, record);
    return;
  }
  // The address word changes with the address: out with the old key, in
  // with the new one.
  const CInt64AndRecAddrExKey oldKey = Int64Key(this, record, oldAddress);
  // A record that was not in the index under its old address stays out of it.
  if (!tree->Delete(&oldKey, oldAddress)) return;
  const CInt64AndRecAddrExKey newKey = Int64Key(this, record, record->Addr());
  tree->Insert(&newKey, record->Addr());
}

int64_t CDBInt64Field::LargestStoredValue() {
  // Works on the topmost table's field, so the result covers the whole family even when called on
  // a derived table's field.
  auto* defining = static_cast<CDBInt64Field*>(OrginalField());
  int64_t largest = -1;
  if (defining->IsIndexField()) {
    // The value leads the key, so the last key in the tree holds the largest one and no record has
    // to be read. With an empty tree the result stays -1.
    LastLeafKey(FamilyTree(defining), [&](const char* key) { largest = utilon::Load<int64_t>(key); });
    return largest;
  }
  CDBTable* table = defining->Table();
  CFileAddressList list;
  // Without an index, every listed record is mapped and read, which costs time in proportion to
  // the family's size.
  table->GetAllRecords(&list);
  for (int i = 0; i < list.GetCount(); ++i) {
    CDBRecord* record = table->CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    // Releases the record at the end of each pass, also when the calculation throws.
    RecordFreeGuard release(record);
    defining->CalculateBeforeGet(record);
    const int64_t v = defining->DirectGetInt64(record);
    if (v > largest) largest = v;
  }
  return largest;
}

// ---- Double -----------------------------------------------------------------------

namespace {

// The third member is 0 in stored keys and in the search bounds alike, so it does not affect a
// match.
CDoubleExKey DoubleKey(CDBField* field, CDBRecord* record) {
  return CDoubleExKey{field->DirectGetDouble(record), record->GetTableID(), 0};
}

}  // namespace

void CDBDoubleField::InitIndexTree() { MakeIndexTree(this, TreeKind::kUnique, DoubleProp); }

void CDBDoubleField::ClearIndexTree() {
  if (CBPTree* tree = FamilyTree(this)) tree->Clear();
}

FileAddress CDBDoubleField::SearchByIndexTree(const void* key, bool instanceOnly) {
  if (key == nullptr) return kNullFileAddress;
  // Matches within the tolerance, so the record found may hold a value slightly different from the
  // one asked for.
  return ExactSearch<DoubleKeys>(this, FamilyTree(this), utilon::Load<double>(static_cast<const char*>(key)),
                                 instanceOnly);
}

void CDBDoubleField::SearchByIndexTree(const void* low, bool lowInclusive, const void* high,
                                       bool highInclusive, CFileAddressList* list, bool instanceOnly) {
  if (low == nullptr || high == nullptr) return;
  RangeSearch<DoubleKeys>(this, FamilyTree(this), utilon::Load<double>(static_cast<const char*>(low)),
                          lowInclusive, utilon::Load<double>(static_cast<const char*>(high)), highInclusive,
                          list, instanceOnly);
}

void CDBDoubleField::SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                                       bool instanceOnly) {
  double v = 0;
  if (!ReadOther(valueField, record, &CDBField::DirectGetDouble, v)) return;
  AllEqual<DoubleKeys>(this, FamilyTree(this), v, list, instanceOnly);
}

FileAddress CDBDoubleField::FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) {
  double v = 0;
  // A null foreign key, and likewise a NaN read from it, ends as "not found".
  if (!ReadOther(foreignKey, record, &CDBField::DirectGetDouble, v)) return kNullFileAddress;
  return ExactSearch<DoubleKeys>(this, FamilyTree(this), v, instanceOnly);
}

bool CDBDoubleField::InsertToIndexTree(CDBRecord* record) {
  CBPTree* tree = FamilyTree(this);
  if (tree == nullptr) return true;
  FollowDuplicateSwitch(this, tree);
  const CDoubleExKey key = DoubleKey(this, record);
  // In a unique index, a value within the tolerance of a stored one counts as equal and is
  // refused.
  return tree->Insert(&key, record->Addr());
}

bool CDBDoubleField::DeleteFromIndexTree(CDBRecord* record) {
  // A null cell is a NaN, which has no place in the key order, so it is never looked up.
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return true;
  DeleteKey(FamilyTree(this), DoubleKey(this, record), record);
  return true;
}

void CDBDoubleField::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  if (!IsIndexField() || IsAloneRecord(record) || DirectGetNull(record)) return;
  MoveKey(FamilyTree(this), DoubleKey(this, record), oldAddress, record);
}

// ---- FileAddress ------------------------------------------------------------------

namespace {

CFileAddressExKey AddressKey(CDBField* field, CDBRecord* record) {
  return CFileAddressExKey{field->DirectGetFileAddress(record), record->GetTableID()};
}

}  // namespace

// The plain kind admits equal addresses, so many records may refer to the same target; for this
// reason the insertion below does not consult the duplicates switch.
void CDBFileAddressField::InitIndexTree() { MakeIndexTree(this, TreeKind::kPlain, FileAddressProp); }

void CDBFileAddressField::ClearIndexTree() {
  if (CBPTree* tree = FamilyTree(this)) tree->Clear();
}

bool CDBFileAddressField::InsertToIndexTree(CDBRecord* record) {
  CBPTree* tree = FamilyTree(this);
  if (tree == nullptr) return true;
  const CFileAddressExKey key = AddressKey(this, record);
  return tree->Insert(&key, record->Addr());
}

bool CDBFileAddressField::DeleteFromIndexTree(CDBRecord* record) {
  // Unlike the numeric fields, null cells are not skipped: a null address forms a key with page -1
  // like any other.
  if (!IsIndexField() || IsAloneRecord(record)) return true;
  DeleteKey(FamilyTree(this), AddressKey(this, record), record);
  return true;
}

void CDBFileAddressField::UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) {
  if (!IsIndexField() || IsAloneRecord(record)) return;
  MoveKey(FamilyTree(this), AddressKey(this, record), oldAddress, record);
}

// ---- the table's record counters and listings -------------------------------------

void CDBTable::SyncRecordCount(int delta) {
  if (delta == 0) return;
  // recordCount covers a table and those derived from it, while instanceRecordCount covers its own
  // records alone. For a record added to C, derived from B, derived from A, C gains 1 in both, and
  // B and A gain 1 in recordCount.
  descriptor_->recordCount += delta;
  descriptor_->instanceRecordCount += delta;
  SetDataChanged();
  SyncParentTableRecordCount(delta);
}

void CDBTable::SyncParentTableRecordCount(int delta) {
  if (delta == 0) return;
  // Climbs to the topmost table. The starting table is not included, as its own counters are the
  // caller's business.
  for (CDBTable* t = parentTable_; t != nullptr; t = t->parentTable_) {
    t->descriptor_->recordCount += delta;
    t->SetDataChanged();
  }
}

void CDBTable::ResetRecordCount() {
  descriptor_->recordCount = 0;
  descriptor_->instanceRecordCount = 0;
  SetDataChanged();
  // Goes down the tree of derived tables but does not correct the parents' totals. The InnerID
  // field starts it at the topmost table, where there are none above.
  for (CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    t->ResetRecordCount();
  }
}

void CDBTable::GetAllRecords(CFileAddressList* list, bool sorted) {
  // The counter decides before the index is touched: at zero the listing is empty whatever the
  // tree holds, so the counters must be kept in step with it.
  if (list == nullptr || descriptor_->recordCount <= 0) return;
  // The listing relies on the InnerID being field 0; with another field kind there, the list is
  // left as it came.
  auto* id = dynamic_cast<CDBIDField*>(GetField(0));
  if (id != nullptr) id->GetAllRecords(list, sorted);
}

void CDBTable::GetAllInstanceRecords(CFileAddressList* list) {
  // Tests the table's own count, so a table whose records all lie in derived tables returns at
  // once.
  if (list == nullptr || descriptor_->instanceRecordCount <= 0) return;
  auto* id = dynamic_cast<CDBIDField*>(GetField(0));
  if (id != nullptr) id->GetAllInstanceRecords(list);
}

}  // namespace qor
