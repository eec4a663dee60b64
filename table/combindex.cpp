/*
 * Keeps a table's combined indexes, each described by a stored block: a title (kind, member count,
 * address of the next descriptor, tree root) followed by 32-bit field indexes, chained from the
 * table's firstCombIndex. LocalBuildIndexes walks that chain to make the objects, and
 * NewDBCombIndex picks the class by the kind. The R-tree form is filled from the records when
 * constructed; the B+ tree form opens its stored tree on first use and keys records by a hash of
 * their members. Old keys must be read before a value changes and new ones after, as KeyMove does.
 */
#include "table/combindex.h"

#include <memory>
#include <new>
#include <set>
#include <string>

#include "field/field.h"
#include "fieldtypes/datasignature.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/bptreeprop.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/indexkeys.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablesorttree.h"
#include "table/tablestru.h"

namespace qor {

namespace {

constexpr int kHeader = static_cast<int>(sizeof(CombIndexTitle));
// A page of -1 marks the end of the chain; LocalBuildIndexes stops at a page below 0.
constexpr FileAddress kNone{-1, 0};

bool IsIntegerMember(CDBField* f) {
  return f != nullptr && (f->Type() == FIELDTYPE_INT || f->Type() == FIELDTYPE_INT64);
}

int MemberWidth(CDBField* f) { return f->Type() == FIELDTYPE_INT ? 4 : 8; }

// A table's error report without a record.
void ReportTable(CDBTable* table, const WChar* text) {
  CErrorReportLog::GetInstance()->SetTableErrorIntoFile(
      table->Storage().dbName != nullptr ? table->Storage().dbName : u"", table->Name(),
      table->TableObjectID(), -2147483647, -2147483647, text, 1);
}

}  // namespace

// ---- the base ------------------------------------------------------------------------

CDBCombIndex::CDBCombIndex(CDBTable* table, const FileAddress& address)
    : table_(table), address_(address) {
  // title_ points into the block, and the descriptor stays held for as long as it is used; the
  // destructor and ModifyFieldIndexes give it back.
  title_ = table_->DatabaseBlock()->GetData(address_);
  if (title_ == nullptr) throw std::bad_alloc();
}

CDBCombIndex::~CDBCombIndex() {
  if (title_ != nullptr) table_->DatabaseBlock()->ReleaseData(address_, false);
}

int CDBCombIndex::Kind() const { return utilon::Load<int32_t>(title_); }
int CDBCombIndex::GetCount() const { return utilon::Load<int32_t>(title_ + 4); }
// Member i lies at kHeader + 4 * i, so member 2 is 8 bytes behind the end of the title. There is
// no range check: i must be below GetCount().
int CDBCombIndex::GetFieldIndex(int i) const { return utilon::Load<int32_t>(title_ + kHeader + 4 * i); }

std::vector<int> CDBCombIndex::GetFieldIndexes() const {
  std::vector<int> out(static_cast<size_t>(GetCount()));
  for (int i = 0; i < GetCount(); ++i) out[static_cast<size_t>(i)] = GetFieldIndex(i);
  return out;
}

void CDBCombIndex::SetDataChanged() { table_->DatabaseBlock()->SetDataChanged(address_); }

void CDBCombIndex::ModifyNextAddr(const FileAddress& next) {
  utilon::Store(title_ + offsetof(CombIndexTitle, next), next);
  SetDataChanged();
}

FileAddress CDBCombIndex::GetCombIndexTreeRootAddr() const {
  return FileAddress{address_.page, address_.offset + kCombIndexTreeRootOffset};
}

bool CDBCombIndex::Contains(int fieldIndex) const {
  for (int i = 0; i < GetCount(); ++i) {
    if (GetFieldIndex(i) == fieldIndex) return true;
  }
  return false;
}

// Order counts: {3, 5} and {5, 3} are different indexes.
bool CDBCombIndex::CompareIndexes(int count, const int* fieldIndexes) const {
  if (count != GetCount()) return false;
  for (int i = 0; i < count; ++i) {
    if (fieldIndexes[i] != GetFieldIndex(i)) return false;
  }
  return true;
}

// Renumbers members when field positions shift: with from 2 and delta 1, {0, 2, 5} becomes {0, 3,
// 6}. The members are the same fields under new numbers, so the tree is not rebuilt.
void CDBCombIndex::IncIndex(int from, int delta) {
  for (int i = 0; i < GetCount(); ++i) {
    const int v = GetFieldIndex(i);
    if (v >= from) utilon::Store<int32_t>(title_ + kHeader + 4 * i, v + delta);
  }
  SetDataChanged();
}

// The descriptor's size depends on the member count, so a new block replaces the old one instead
// of an edit in place. The new one is filled first, then linked, and the old one freed after that.
void CDBCombIndex::ModifyFieldIndexes(int count, const int* fieldIndexes) {
  // Runs first because for the B+ tree form the root still lies in the old descriptor, which is
  // freed below.
  Clear();
  CBlock* block = table_->DatabaseBlock();
  const FileAddress fresh = block->Alloc(kHeader + 4 * count);
  if (fresh.page < 0) throw std::bad_alloc();
  char* data = block->GetData(fresh);
  if (data == nullptr) {
    block->Free(fresh);
    throw std::bad_alloc();
  }
  // next is carried over so the rest of the chain stays reachable; the root starts empty.
  const CombIndexTitle head{Kind(), count, GetCombIndexTitle()->next, kNone};
  utilon::Store(data, head);
  for (int i = 0; i < count; ++i) utilon::Store<int32_t>(data + kHeader + 4 * i, fieldIndexes[i]);
  block->ReleaseData(fresh, true);
  // What led to the old descriptor leads to the new one.
  int position = -1;
  for (int i = 0; i < table_->GetCombIndexCount(); ++i) {
    if (table_->GetCombIndex(i) == this) position = i;
  }
  if (position > 0) {
    table_->GetCombIndex(position - 1)->ModifyNextAddr(fresh);
  } else if (position == 0) {
    table_->GetTableStru()->firstCombIndex = fresh;
    table_->SetDataChanged();
  }
  block->ReleaseData(address_, false);
  block->Free(address_);
  address_ = fresh;
  title_ = block->GetData(address_);
  if (title_ == nullptr) throw std::bad_alloc();
  SetDataChanged();
  BuildCombIndexTree();
  SetDataChanged();
}

// Renumbers as if the field were already gone: taking 3 from {1, 3, 5} gives {1, 4}. An index
// without the field returns at once, its higher numbers unshifted.
void CDBCombIndex::DeleteOneFieldIndex(int fieldIndex) {
  if (!Contains(fieldIndex)) return;
  std::vector<int> members;
  for (int i = 0; i < GetCount(); ++i) {
    const int v = GetFieldIndex(i);
    if (v == fieldIndex) continue;
    members.push_back(v > fieldIndex ? v - 1 : v);
  }
  ModifyFieldIndexes(static_cast<int>(members.size()), members.data());
}

// Accepts a box field first and then one or more different int or int64 fields. AddCombIndex
// depends on this test and so makes just the R-tree form; the B+ tree form comes from descriptors
// already stored.
bool CDBCombIndex::IsValid(CDBTable* table, const std::vector<int>& fields) {
  if (table == nullptr || table->Type() == TABLETYPE_PROP) return false;
  if (fields.size() < 2) return false;
  std::set<int> seen;
  for (int f : fields) {
    if (f < 0 || f >= table->FieldCount() || !seen.insert(f).second) return false;
  }
  CDBField* first = table->GetField(fields[0]);
  if (first == nullptr || first->Type() != FIELDTYPE_BOX) return false;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (!IsIntegerMember(table->GetField(fields[i]))) return false;
  }
  return true;
}

int CDBCombIndex::GetType(CDBTable* table, const std::vector<int>& fields) {
  if (table == nullptr || fields.empty()) return 0;
  CDBField* first = table->GetField(fields[0]);
  return first != nullptr && first->Type() == FIELDTYPE_BOX ? 1 : 0;
}

// The tests go in reading order: the size must cover the title before the count is read, and the
// count must be within the field count before the members are read. That bound also keeps 4 *
// count small. Once GetData has succeeded, ReleaseData is reached whatever the verdict.
bool CDBCombIndex::IsSoundDescriptor(CDBTable* table, const FileAddress& address) {
  CBlock* block = table->DatabaseBlock();
  if (block == nullptr || !block->IsValidAddress(address)) return false;
  int size = 0;
  const char* data = block->GetData(address, &size);
  if (data == nullptr) return false;
  bool sound = size >= kHeader;
  const int count = sound ? utilon::Load<int32_t>(data + 4) : 0;
  sound = sound && count >= 0 && count <= table->FieldCount() && size >= kHeader + 4 * count;
  for (int i = 0; sound && i < count; ++i) {
    const int f = utilon::Load<int32_t>(data + kHeader + 4 * i);
    sound = f >= 0 && f < table->FieldCount();
  }
  block->ReleaseData(address, false);
  return sound;
}

// The descriptor is mapped just to read the kind; the constructor maps it again for itself. Any
// kind but 0 gives the R-tree form, whose constructor throws a text when the members do not fit.
CDBCombIndex* CDBCombIndex::NewDBCombIndex(CDBTable* table, const FileAddress& descriptor) {
  CBlock* block = table->DatabaseBlock();
  const char* data = block->GetData(descriptor);
  if (data == nullptr) return nullptr;
  const int kind = utilon::Load<int32_t>(data);
  block->ReleaseData(descriptor, false);
  if (kind != 0) return new CDBRTreeCombIndex(table, descriptor);
  return new CDBBPTreeCombIndex(table, descriptor);
}

// ---- the R-tree form ------------------------------------------------------------------

CDBRTreeCombIndex::CDBRTreeCombIndex(CDBTable* table, const FileAddress& address)
    : CDBCombIndex(table, address) {
  const int n = GetCount();
  boxField_ = n > 0 ? table_->GetField(GetFieldIndex(0)) : nullptr;
  // On a throw here the base class is already complete, so its destructor gives the descriptor
  // back. LocalBuildIndexes catches the text, reports it and goes on.
  if (boxField_ == nullptr || boxField_->Type() != FIELDTYPE_BOX) {
    throw u"R树组合索引只支持Box + int/int64形式，其他暂不支持";
  }
  for (int i = 1; i < n; ++i) {
    CDBField* f = table_->GetField(GetFieldIndex(i));
    if (!IsIntegerMember(f)) throw u"R树组合索引只支持Box + int/int64，其他暂不支持";
    // Bytes of extra data per entry: an int and an int64 member make 4 + 8 = 12.
    extraSize_ += MemberWidth(f);
  }
  BuildCombIndexTree();
}

CDBRTreeCombIndex::~CDBRTreeCombIndex() { delete tree_; }

void CDBRTreeCombIndex::BuildCombIndexTree() {
  try {
    if (tree_ != nullptr) {
      tree_->Clear();
    } else {
      CSchemaDatabase* db = table_->SchemaDatabase();
      const TableStorage& storage = table_->Storage();
      int maxTableID = db != nullptr ? db->MaxTableID() : -1;
      // Without a database, or when it gives a negative number, the sort tree's last place serves
      // as the highest table ID.
      if (maxTableID < 0 && storage.sortTree != nullptr) {
        maxTableID = storage.sortTree->ArrayLength() - 1;
      }
      const double tolerance = db != nullptr ? db->GetDBEpsilon(DBESPSILON_BOX) : 1e-6;
      tree_ = new CComMultiWayMemoryRTreeIntf(boxField_, storage.sortTree, maxTableID, tolerance,
                                              false);
    }
    CFileAddressList list;
    table_->GetAllRecords(&list);
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* record = table_->CreateRecordMap(list[i]);
      if (record == nullptr) continue;
      RecordFreeGuard handle(record);
      Insert(boxField_, record);
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  SetDataChanged();
}

void CDBRTreeCombIndex::Clear() {
  if (tree_ != nullptr) tree_->Clear();
}

// Insert, Delete and Update ask the same test, so a record left out for its box is not looked for
// later. A min of 5.00005 with a max of 5 still passes within 1e-4; a min of 5.001 does not.
bool CDBRTreeCombIndex::BoxUsable(CDBRecord* record) {
  if (boxField_->GetNull(record)) return false;
  constexpr double e = 1e-4;
  const CBox3<double> b = boxField_->GetBox(record);
  return b.min.x <= b.max.x + e && b.min.y <= b.max.y + e && b.min.z <= b.max.z + e;
}

bool CDBRTreeCombIndex::AllFieldReady(CDBRecord* record) {
  for (int i = 0; i < GetCount(); ++i) {
    CDBField* f = table_->GetField(GetFieldIndex(i));
    if (f == nullptr || f->GetNull(record)) return false;
  }
  return true;
}

// Packs members 1 and up back to back, without padding: an int 7 and an int64 9 put 7 at byte 0
// and 9 at byte 4. With no extra members it returns null. The unique_ptr frees the buffer if a
// member of another type leads to the throw.
char* CDBRTreeCombIndex::GenExtraData(CDBRecord* record) {
  if (extraSize_ == 0) return nullptr;
  std::unique_ptr<char[]> extra(new char[static_cast<size_t>(extraSize_)]);
  int at = 0;
  for (int i = 1; i < GetCount(); ++i) {
    CDBField* f = table_->GetField(GetFieldIndex(i));
    if (f != nullptr && f->Type() == FIELDTYPE_INT) {
      utilon::Store<int32_t>(extra.get() + at, f->GetInteger(record));
      at += 4;
    } else if (f != nullptr && f->Type() == FIELDTYPE_INT64) {
      utilon::Store<int64_t>(extra.get() + at, f->GetInt64(record));
      at += 8;
    } else {
      throw u"R树组合索引只支持Box + int/int64，其他暂不支持";
    }
  }
  return extra.release();
}

bool CDBRTreeCombIndex::Insert(CDBField* field, CDBRecord* record) {
  if (tree_ == nullptr || field == nullptr || field->Type() != FIELDTYPE_BOX) return false;
  if (!BoxUsable(record)) return false;
  char* extra = GenExtraData(record);
  auto* value = new CMemoryRTreeValue_FileAddressEx(record->Addr(), extra, extraSize_);
  return tree_->Insert(record->GetTableID(), boxField_->GetBox(record), value);
}

// Searches with the box the record holds now, so call it before the box is changed; afterwards the
// entry would be sought in the wrong place.
void CDBRTreeCombIndex::Delete(CDBField* field, CDBRecord* record) {
  if (tree_ == nullptr || field == nullptr || field->Type() != FIELDTYPE_BOX) return;
  if (!BoxUsable(record)) return;
  CMemoryRTreeValue_FileAddressEx probe(record->Addr(), nullptr, 0);
  tree_->Delete(record->GetTableID(), boxField_->GetBox(record), &probe);
}

// For a change of an integer member, where the box stays the same: the entry for the given address
// is replaced with one for the record's present address and newly packed members.
void CDBRTreeCombIndex::Update(CDBField* field, CDBRecord* record, const FileAddress& address) {
  if (tree_ == nullptr || !IsIntegerMember(field) || !Contains(field->Index())) return;
  if (!AllFieldReady(record) || !BoxUsable(record)) return;
  CMemoryRTreeValue_FileAddressEx probe(address, nullptr, 0);
  char* extra = GenExtraData(record);
  auto* value = new CMemoryRTreeValue_FileAddressEx(record->Addr(), extra, extraSize_);
  tree_->Update(record->GetTableID(), boxField_->GetBox(record), &probe, value);
}

// ---- the B+ tree form ----------------------------------------------------------------------

CDBBPTreeCombIndex::CDBBPTreeCombIndex(CDBTable* table, const FileAddress& address)
    : CDBCombIndex(table, address) {}

CDBBPTreeCombIndex::~CDBBPTreeCombIndex() { delete tree_; }

void CDBBPTreeCombIndex::BuildCombIndexTree() {
  try {
    // A tree not opened since the load still holds its stored entries:
    // they go too, or the rebuild would keep entries of moved records.
    if (Tree() == nullptr) return;
    tree_->Clear();
    CFileAddressList list;
    table_->GetAllRecords(&list);
    std::vector<int> members = GetFieldIndexes();
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* record = table_->CreateRecordMap(list[i]);
      if (record == nullptr) continue;
      RecordFreeGuard handle(record);
      const double key = CreateHashSignature(table_, record, GetCombIndexTitle(), members.data());
      tree_->Insert(&key, list[i]);
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  SetDataChanged();
}

void CDBBPTreeCombIndex::Clear() {
  if (Tree() != nullptr) tree_->Clear();
}

// Opens the tree on first use; null when the storage has no file manager. Methods that use tree_
// directly rely on an earlier Tree() that was not null.
CBPTree* CDBBPTreeCombIndex::Tree() {
  if (tree_ == nullptr && table_->Storage().fileManager != nullptr) {
    tree_ = new CPropOwningTree<CBPTree>(table_->Storage().fileManager, GetCombIndexTreeRootAddr(),
                                         std::make_unique<CBPTreeProp_Double>());
  }
  return tree_;
}

// The key comes from the values the record holds at this moment, so the caller's timing decides
// whether it is the old or the new one.
double CDBBPTreeCombIndex::KeyOf(CDBRecord* record) {
  std::vector<int> members = GetFieldIndexes();
  return CreateHashSignature(table_, record, GetCombIndexTitle(), members.data());
}

// Different records can share a hash, so the search from key to key, ends included, may give
// several addresses, and the address decides.
bool CDBBPTreeCombIndex::Holds(const double& key, const FileAddress& address) {
  CFileAddressList found;
  tree_->Search(&key, true, &key, true, &found);
  for (int i = 0; i < found.GetCount(); ++i) {
    if (found[i] == address) return true;
  }
  return false;
}

// Visits the B+ tree indexes of the record's table and then of its parents. With a field, the walk
// ends at the first table too short to have it: field 6 stops at a parent with 5 fields. A step
// returning false stops the walk and gives false; indexes of the other form or without a tree are
// skipped.
template <typename Step>
bool CDBBPTreeCombIndex::ForEach(CDBRecord* record, CDBField* field, Step&& step) {
  for (CDBTable* t = record->Table(); t != nullptr; t = t->ParentTable()) {
    if (field != nullptr && field->Index() >= t->FieldCount()) break;
    for (int i = 0; i < t->GetCombIndexCount(); ++i) {
      auto* index = dynamic_cast<CDBBPTreeCombIndex*>(t->GetCombIndex(i));
      if (index == nullptr || (field != nullptr && !index->Contains(field->Index()))) continue;
      if (index->Tree() == nullptr) continue;
      if (!step(index)) return false;
    }
  }
  return true;
}

// If the third tree refuses its key, the keys in the first two are taken out again, using the
// values noted in done rather than a second hash.
bool CDBBPTreeCombIndex::AddRecordKeys(CDBRecord* record) {
  std::vector<std::pair<CDBBPTreeCombIndex*, double>> done;
  const bool ok = ForEach(record, nullptr, [&](CDBBPTreeCombIndex* index) {
    const double key = index->KeyOf(record);
    if (!index->tree_->Insert(&key, record->Addr())) return false;
    done.emplace_back(index, key);
    return true;
  });
  if (!ok) {
    for (auto& [index, key] : done) index->tree_->Delete(&key, record->Addr());
  }
  return ok;
}

// Must run while the record still holds its indexed values, since the keys to delete are computed
// from them. After a failure the keys already deleted are put back.
bool CDBBPTreeCombIndex::DeleteRecordKeys(CDBRecord* record) {
  std::vector<std::pair<CDBBPTreeCombIndex*, double>> done;
  // A tree that never held the record (made before it, never rebuilt) is
  // no failure.
  const bool ok = ForEach(record, nullptr, [&](CDBBPTreeCombIndex* index) {
    const double key = index->KeyOf(record);
    if (!index->Holds(key, record->Addr())) return true;
    if (!index->tree_->Delete(&key, record->Addr())) return false;
    done.emplace_back(index, key);
    return true;
  });
  if (!ok) {
    for (auto& [index, key] : done) index->tree_->Insert(&key, record->Addr());
  }
  return ok;
}

// Made before the field changes, to note the old key of each index that has the field as a member;
// Finish belongs after the change. The record must live until then, as its pointer is kept.
CDBBPTreeCombIndex::KeyMove::KeyMove(CDBField* field, CDBRecord* record) : record_(record) {
  ForEach(record, field, [&](CDBBPTreeCombIndex* index) {
    steps_.push_back({index, index->KeyOf(record)});
    return true;
  });
}

bool CDBBPTreeCombIndex::KeyMove::Finish() {
  const FileAddress at = record_->Addr();
  size_t moved = 0;
  std::vector<double> fresh;
  std::vector<bool> held;
  for (; moved < steps_.size(); ++moved) {
    const Step& s = steps_[moved];
    const double key = s.index->KeyOf(record_);
    fresh.push_back(key);
    // held tells whether the old entry was really there, so that neither this round nor the undo
    // adds an entry the tree never had.
    held.push_back(key != s.key && s.index->Holds(s.key, at));
    if (key == s.key) continue;
    if (held.back() && !s.index->tree_->Delete(&s.key, at)) break;
    if (!s.index->tree_->Insert(&key, at)) {
      // The failing index repairs itself here because the undo below covers just those before it:
      // on a failed insert in the third index moved is 2, so indexes 0 and 1 are undone there.
      if (held.back()) s.index->tree_->Insert(&s.key, at);
      break;
    }
  }
  if (moved == steps_.size()) return true;
  for (size_t i = 0; i < moved; ++i) {
    const Step& s = steps_[i];
    if (fresh[i] == s.key) continue;
    s.index->tree_->Delete(&fresh[i], at);
    if (held[i]) s.index->tree_->Insert(&s.key, at);
  }
  return false;
}

// fieldIndexes must hold as many entries as the title's count. The key depends on the order, type
// and form of each push, so changing any of these can make stored trees miss their entries until
// rebuilt.
double CDBBPTreeCombIndex::CreateHashSignature(CDBTable* table, CDBRecord* record,
                                               CombIndexTitle* title, int* fieldIndexes) {
  const int count = title != nullptr ? utilon::Load<int32_t>(reinterpret_cast<char*>(title) + 4) : 0;
  if (count <= 0) return 0;
  DataSignature signature;
  for (int i = 0; i < count; ++i) {
    CDBField* f = table->GetField(fieldIndexes[i]);
    if (f == nullptr) continue;
    // A null goes in as an int 0 rather than being left out, so it gives the same key as a real
    // int 0; Holds tells such records apart by address.
    if (f->GetNull(record)) {
      signature.Push(int32_t{0});
      continue;
    }
    switch (f->Type()) {
      case FIELDTYPE_INT:
        signature.Push(f->GetInteger(record));
        break;
      case FIELDTYPE_DOUBLE:
        signature.Push(f->GetDouble(record));
        break;
      case FIELDTYPE_BOX: {
        const CBox3<double> b = f->GetBox(record);
        for (double v : {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z}) signature.Push(v);
        break;
      }
      case FIELDTYPE_VECTOR2D: {
        const CVec2<double> v = f->GetVector2d(record);
        signature.Push(v.x);
        signature.Push(v.y);
        break;
      }
      case FIELDTYPE_VECTOR3D: {
        const CVec3<double> v = f->GetVector3d(record);
        signature.Push(v.x);
        signature.Push(v.y);
        signature.Push(v.z);
        break;
      }
      case FIELDTYPE_INT64: {
        // Pushed as decimal text, 42 as the characters 4 and 2, not as eight bytes.
        const std::string text = std::to_string(f->GetInt64(record));
        signature.Push(text.c_str());
        break;
      }
      case FIELDTYPE_BOOL:
        signature.Push(int32_t{f->GetBool(record) ? 1 : 0});
        break;
      case FIELDTYPE_FILEADDRESS: {
        const FileAddress a = f->GetFileAddress(record);
        signature.Push(a.offset);
        signature.Push(a.page);
        break;
      }
      // These types have no key and end the making of one with an exception, while unlisted types
      // add nothing to it.
      case FIELDTYPE_MEMO:
      case FIELDTYPE_CURVE2D:
      case FIELDTYPE_CURVE3D:
      case FIELDTYPE_SURFACE:
      case FIELDTYPE_COEDGELIST:
      case FIELDTYPE_POLYGON:
      case FIELDTYPE_BODY:
      case FIELDTYPE_STREAM:
        throw kDataTypeError;
      default:
        break;
    }
  }
  return signature.GetSignature();
}

bool CDBBPTreeCombIndex::CompareTwoField(CDBTable* table, CDBRecord* a, CDBRecord* b,
                                         CombIndexTitle* title, int* fieldIndexes) {
  if (a == b || (a != nullptr && b != nullptr && a->Addr() == b->Addr())) return true;
  const int count = title != nullptr ? utilon::Load<int32_t>(reinterpret_cast<char*>(title) + 4) : 0;
  for (int i = 0; i < count; ++i) {
    CDBField* f = table->GetField(fieldIndexes[i]);
    if (f == nullptr) continue;
    if (!f->GetNull(a) || !f->GetNull(b)) return false;
  }
  return true;
}

// ---- the table's combined indexes --------------------------------------------------------------

int CDBTable::GetCombIndexCount() const { return static_cast<int>(combIndexes_.size()); }

CDBCombIndex* CDBTable::GetCombIndex(int index) const {
  if (index < 0 || index >= GetCombIndexCount()) return nullptr;
  return combIndexes_[static_cast<size_t>(index)];
}

int CDBTable::FindCombIndex(const std::vector<int>& fields) const {
  if (fields.size() < 2) return -1;
  for (int i = 0; i < GetCombIndexCount(); ++i) {
    if (combIndexes_[static_cast<size_t>(i)]->CompareIndexes(static_cast<int>(fields.size()),
                                                              fields.data())) {
      return i;
    }
  }
  return -1;
}

int CDBTable::CanAddCombIndex(const std::vector<int>& fields) {
  if (!CDBCombIndex::IsValid(this, fields)) {
    ReportTable(this, u"组合索引不合法，添加失败！");
    return 13;
  }
  if (FindCombIndex(fields) >= 0) {
    ReportTable(this, u"组合索引添加重复！");
    return 2;
  }
  return 0;
}

void CDBTable::LinkCombIndexMembers(CDBCombIndex* index) {
  for (int i = 0; i < index->GetCount(); ++i) {
    CDBField* f = GetField(index->GetFieldIndex(i));
    if (f != nullptr) f->AddToCombIndexList(index);
  }
}

// The descriptor is stored, the object made from it, and then both are linked, so a failure before
// the linking needs just the block freed. The result is the position in the list, or -1.
int CDBTable::AddCombIndex(const std::vector<int>& fields) {
  if (CanAddCombIndex(fields) != 0) return -1;
  SchemaChange change(storage_, SchemaChange::kAtomsOnly);
  if (!change.Began()) return -1;
  CBlock* block = storage_.block;
  const int n = static_cast<int>(fields.size());
  const FileAddress address = block->Alloc(kHeader + 4 * n);
  if (address.page < 0) return -1;
  char* data = block->GetData(address);
  if (data == nullptr) {
    block->Free(address);
    return -1;
  }
  const CombIndexTitle head{CDBCombIndex::GetType(this, fields), n, kNone, kNone};
  utilon::Store(data, head);
  for (int i = 0; i < n; ++i) utilon::Store<int32_t>(data + kHeader + 4 * i, fields[static_cast<size_t>(i)]);
  block->ReleaseData(address, true);
  std::unique_ptr<CDBCombIndex> index;
  try {
    // Room is made before anything is linked, so the push_back below cannot throw once the index
    // has left its unique_ptr.
    combIndexes_.reserve(combIndexes_.size() + 1);
    index.reset(CDBCombIndex::NewDBCombIndex(this, address));
  } catch (const std::bad_alloc&) {
    block->Free(address);
    BreakIfConfigured();
    throw;
  } catch (...) {
    block->Free(address);
    throw;
  }
  if (index == nullptr) {
    block->Free(address);
    return -1;
  }
  if (combIndexes_.empty()) {
    descriptor_->firstCombIndex = address;
  } else {
    // back() is still the previous index, so this has to come before the push_back.
    combIndexes_.back()->ModifyNextAddr(address);
  }
  const int position = GetCombIndexCount();
  combIndexes_.push_back(index.release());
  LinkCombIndexMembers(combIndexes_.back());
  descriptor_->combIndexCount = static_cast<int32_t>(combIndexes_.size());
  SetDataChanged();
  return change.End() ? position : -1;
}

void CDBTable::RemoveCombIndexFromField(CDBCombIndex* index) {
  for (const auto& field : fields_) {
    if (field != nullptr) field->RemoveOneFromList(index);
  }
  SetDataChanged();
}

void CDBTable::DeleteCombIndex(int index) {
  if (index < 0 || index >= GetCombIndexCount()) throw u"InvalidIndex";
  SchemaChange change(storage_, SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  CDBCombIndex* gone = combIndexes_[static_cast<size_t>(index)];
  const FileAddress address = gone->GetAddr();
  // Read now, because it lies in the descriptor that is freed below. For a chain A, B, C, deleting
  // B makes A lead to C.
  const FileAddress next = gone->GetCombIndexTitle()->next;
  RemoveCombIndexFromField(gone);
  combIndexes_.erase(combIndexes_.begin() + index);
  descriptor_->combIndexCount = static_cast<int32_t>(combIndexes_.size());
  if (index > 0) {
    combIndexes_[static_cast<size_t>(index - 1)]->ModifyNextAddr(next);
  } else {
    descriptor_->firstCombIndex = combIndexes_.empty() ? kNone : combIndexes_.front()->GetAddr();
  }
  // The stored tree of the B+ tree kind goes with its descriptor.
  gone->Clear();
  // The destructor releases the descriptor it holds, so it runs before Free.
  delete gone;
  storage_.block->Free(address);
  SetDataChanged();
  change.End();
}

// Drops the objects but not their stored descriptors or trees, so LocalBuildIndexes can make them
// again. Each is unlinked from the fields before it is deleted, or they would keep a dangling
// pointer.
void CDBTable::FreeCombIndexes() {
  for (CDBCombIndex* index : combIndexes_) {
    RemoveCombIndexFromField(index);
    delete index;
  }
  combIndexes_.clear();
}

void CDBTable::LocalBuildIndexes() {
  for (const auto& field : fields_) {
    if (field != nullptr && field->IsIndexField()) field->InitIndexTree();
  }
  // Indexes already made are kept; a second call would otherwise add them twice.
  if (!combIndexes_.empty()) return;
  const int count = descriptor_->combIndexCount;
  if (count < 1 || storage_.block == nullptr) return;
  try {
    // Addresses already visited; without them a ring in the chain would load the same index again
    // until count is reached.
    std::set<FileAddress> seen;
    FileAddress at = descriptor_->firstCombIndex;
    for (int i = 0; i < count && at.page >= 0; ++i) {
      if (!seen.insert(at).second) {
        ReportTable(this, u"组合索引链成环，后面的组合索引被忽略\n");
        break;
      }
      if (!CDBCombIndex::IsSoundDescriptor(this, at)) {
        ReportTable(this, u"组合索引描述错误，后面的组合索引被忽略\n");
        break;
      }
      const char* data = storage_.block->GetData(at);
      // Taken before the object is made, so the walk can go on behind a descriptor whose
      // constructor throws a text.
      const FileAddress next = data != nullptr ? utilon::Load<FileAddress>(data + 8) : kNone;
      if (data != nullptr) storage_.block->ReleaseData(at, false);
      CDBCombIndex* index = nullptr;
      try {
        index = CDBCombIndex::NewDBCombIndex(this, at);
      } catch (const char16_t* text) {
        ReportTable(this, text);
      }
      if (index != nullptr) {
        combIndexes_.push_back(index);
        LinkCombIndexMembers(index);
      }
      at = next;
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

}  // namespace qor
