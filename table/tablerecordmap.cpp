// Lending record handles: the pooled road (record cache off), the record
// cache road, the property table's record and the mapping statistics.
#include <climits>
#include <memory>
#include <new>
#include <set>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstream.h"
#include "table/record.h"
#include "table/recordcache.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

uint64_t Cfg(EnCfgItemID item) { return CCfgParamManager::GetCfgValue(item); }

}  // namespace

// A table without a database takes the pooled road.
bool CDBTable::UsesRecordCache() const {
  return storage_.database != nullptr && storage_.database->UseRecordCache();
}

// Lends a handle that the caller gives back with Free. Null means no usable record: page -1, an
// address the database rejects, one absent from the cache, data that cannot be mapped or, under
// the strict setting, a record of an unrelated table.
CDBRecord* CDBTable::CreateRecordMap(const FileAddress& address) {
  if (address.page == -1) return nullptr;
  if (UsesRecordCache()) return GetRecordForCahceByAddr(address);
  if (dataBlock_ == nullptr) return nullptr;
  if (storage_.database != nullptr && !storage_.database->IsRecAddrValid(address)) return nullptr;
  CDBRecord* record = MapPooled(address);
  if (record->Data() == nullptr) {
    record->Free();
    return nullptr;
  }
  if (Cfg(CFG_STRICT_TABLE_ID) == 1) {
    const int32_t id = record->GetTableID();
    CTableSortTree* tree = storage_.sortTree;
    // Base and derived tables may read each other's records, in either direction; two tables
    // derived from the same base may not. Without a sort tree only the table's own ID passes.
    const bool related = id == ID() ||
                         (tree != nullptr && tree->IsValidID(id) && tree->IsValidID(ID()) &&
                          (tree->inherit(ID(), id) || tree->inherit(id, ID())));
    if (!related) {
      LogTableError(*this, address, u"地址记录与表不匹配，CreateRecordMap失败！\n", 0);
      record->Free();
      return nullptr;
    }
  }
  return record;
}

// Takes a returned handle if there is one and makes a new one otherwise. The result is not null,
// but its Data() can be, which the caller must test.
CDBRecord* CDBTable::MapPooled(const FileAddress& address) {
  CDBRelLockerGuard guard(recordPoolLock_);
  if (freeList_ != nullptr) {
    CDBRecordSimple* handle = freeList_;
    freeList_ = handle->Next();
    handle->SetNext(nullptr);
    handle->SetData(this, address, nullptr);
    return handle;
  }
  return new CDBRecordSimple(this, address, nullptr);
}

void CDBTable::PushFreeHandle(CDBRecordSimple* handle) {
  CDBRelLockerGuard guard(recordPoolLock_);
  handle->SetNext(freeList_);
  freeList_ = handle;
}

int CDBTable::FreeListLength() {
  CDBRelLockerGuard guard(recordPoolLock_);
  int n = 0;
  for (CDBRecordSimple* h = freeList_; h != nullptr; h = h->Next()) ++n;
  return n;
}

// Reaches only handles that were given back; those still lent are not in the list.
void CDBTable::DeleteFreeHandles() {
  CDBRelLockerGuard guard(recordPoolLock_);
  while (freeList_ != nullptr) {
    CDBRecordSimple* gone = freeList_;
    freeList_ = gone->Next();
    delete gone;
  }
}

// The whole family shares the root's cache, so a derived table searches there. An address missing
// from it gives null without a look at the file. Each successful call maps the record once and
// needs one Free.
CDBRecord* CDBTable::GetRecordForCahceByAddr(const FileAddress& address) {
  CDBTable* root = RootTable();
  if (root->recordCache_ == nullptr) return nullptr;
  auto* record = static_cast<CDBRecordForCache*>(root->recordCache_->Find(address));
  if (record == nullptr) return nullptr;
  record->Map();
  if (record->Data() == nullptr) {
    record->Free();
    return nullptr;
  }
  return record;
}

bool CDBTable::HoldsRecord(const FileAddress& address, int size) const {
  if (size >= RecordSize()) return true;
  LogTableError(*this, address, u"记录地址处的数据小于表的记录长度！\n", 0);
  return false;
}

// The first record of this very table, kept mapped for later calls, so callers must not free it.
// RewriteRecords and ReleaseRecordHandles let it go. An empty table gives null, and the next call
// looks again.
CDBRecord* CDBTable::GetPropRecord() {
  if (propRecord_ != nullptr) return propRecord_;
  CDBField* id = GetField(0);
  if (id == nullptr) return nullptr;
  CFileAddressList list;
  GetAllInstanceRecords(&list);
  if (list.IsEmpty()) return nullptr;
  propRecord_ = CreateRecordMap(list[0]);
  return propRecord_;
}

// Fills the cache once, for a root table only, by walking the leaves of the InnerID index and
// making a handle for each usable record of the family.
void CDBTable::CreateRecordCache() {
  if (recordCache_ != nullptr || parentTable_ != nullptr || !UsesRecordCache()) return;
  CDBField* idField = GetField(0);
  if (idField == nullptr) return;
  idField->InitIndexTree();
  recordCache_ = std::make_unique<VORNRecordCacheArrayListArray>(this);
  // The InnerID index holds {table ID, 0, InnerID} keys in family order.
  auto* tree = dynamic_cast<CBPTree*>(idField->IndexTree());
  int count = 0;
  if (tree != nullptr) {
    int32_t lastID = INT32_MIN;
    CDBTable* owner = this;
    std::set<int> seen;
    // A page met twice ends the walk, so a leaf chain damaged into a loop cannot run forever.
    for (int page = tree->GetFirstLeafPage(); page != -1 && seen.insert(page).second;) {
      CBPTreeNode* node = tree->GetNode(page);
      if (node == nullptr) break;
      const int keys = node->KeyCount();
      for (int i = 0; i < keys; ++i) {
        const auto tableID = utilon::Load<int32_t>(node->GetKey(i));
        // In a leaf, the address for key i is child i + 1.
        const FileAddress address = node->GetChild(i + 1);
        // A damaged index can name a place no record can be: it stays out.
        if (!storage_.database->IsRecAddrValid(address) || !VORNRecordCacheArrayListArray::Reachable(address)) {
          continue;
        }
        // Keys of one table lie together, so the owner is looked up only when the ID changes: IDs
        // 5, 5, 5, 7, 7 need two lookups. An ID the sort tree does not know falls to the root.
        if (tableID != lastID) {
          lastID = tableID;
          owner = this;
          CTableSortTree* sort = storage_.sortTree;
          if (sort != nullptr && sort->IsValidID(tableID)) {
            CDBTable* t = storage_.database->GetTable(sort->index(tableID));
            if (t != nullptr) owner = t;
          }
        }
        // The handle is built in its owner's arena but filed in the root's cache.
        CDBRecordForCache* handle = owner->CreateRecordForCache(address);
        recordCache_->Add(address, handle);
        ++count;
      }
      // Read before the node is released, after which it must not be touched.
      const int next = node->GetTitle()->next;
      tree->ReleaseNode(node);
      page = next;
    }
  }
  // The index decides, and skipped addresses do not count. The total covers the family, so it
  // equals the table's own instance count only when nothing derives from it.
  if (count != descriptor_->recordCount) {
    descriptor_->recordCount = count;
    if (firstDerivativeTable_ == nullptr) descriptor_->instanceRecordCount = count;
    SetDataChanged();
  }
}

// Maps a freshly allocated item and stamps it with this table's ID. On the cache road the handle
// is not yet in the cache; the caller files it with AddRecordItem, as RewriteRecords does.
CDBRecord* CDBTable::CreateNewRecord(const FileAddress& address) {
  CDBRecord* record;
  if (UsesRecordCache()) {
    CDBRecordForCache* cached = CreateRecordForCache(address);
    cached->Map();
    record = cached;
  } else {
    // Taken from the free list like any map, so creating many records does
    // not grow the list by one handle each.
    CDBRecordSimple* handle = nullptr;
    {
      CDBRelLockerGuard guard(recordPoolLock_);
      if (freeList_ != nullptr) {
        handle = freeList_;
        freeList_ = handle->Next();
        handle->SetNext(nullptr);
      }
    }
    if (handle != nullptr) {
      handle->SetData(this, address, this);
    } else {
      handle = new CDBRecordSimple(this, address, this);
    }
    record = handle;
  }
  if (record->Data() == nullptr) {
    record->Free();
    return nullptr;
  }
  // The ID takes the first four bytes of the record, where the family and strict checks look for
  // it.
  utilon::Store<int32_t>(record->Data(), ID());
  record->SetDataChanged();
  return record;
}

// Handles are placed one after another in chunks of 4096 bytes and live as long as the table's
// arena, so none of them may be deleted singly.
CDBRecordForCache* CDBTable::CreateRecordForCache(const FileAddress& address) {
  if (recordCacheBuffer_ == nullptr) recordCacheBuffer_ = std::make_unique<CRecordCacheBuffer>();
  CRecordCacheBuffer& arena = *recordCacheBuffer_;
  constexpr uint64_t kSize = sizeof(CDBRecordForCacheEx);
  static_assert(kSize <= 4096, "a cached handle fits an arena chunk");
  // A handle of one cache line starts on one: a map touches one line.
  constexpr uint64_t kAlign = kSize % CRecordCacheBuffer::kAlign == 0 ? CRecordCacheBuffer::kAlign : 8;
  const uint64_t at = reinterpret_cast<uintptr_t>(arena.current);
  // Bytes up to the next aligned address: with an alignment of 8, address 1004 gets a pad of 4.
  const uint64_t pad = at % kAlign == 0 ? 0 : kAlign - at % kAlign;
  char* place;
  // What is left of the old chunk is given up. A new chunk gets no pad, so Alloc has to return
  // aligned memory.
  if (arena.remaining < pad + kSize) {
    place = arena.Alloc(4096);
    arena.current = place + kSize;
    arena.remaining = 4096 - kSize;
  } else {
    place = arena.current + pad;
    arena.current += pad + kSize;
    arena.remaining -= pad + kSize;
  }
  return new (place) CDBRecordForCacheEx(this, address);
}

void CDBTable::AddRecordItem(const FileAddress& address, CDBRecord* record) {
  CDBTable* root = RootTable();
  if (root->recordCache_ != nullptr) root->recordCache_->Add(address, record);
}

void CDBTable::RemoveRecordItem(const FileAddress& address) {
  CDBTable* root = RootTable();
  if (root->recordCache_ != nullptr) root->recordCache_->Remove(address);
}

// Derived tables have no cache of their own, so for them this does nothing.
void CDBTable::FreeRecords() {
  if (recordCache_ != nullptr) recordCache_->FreeRecord();
}

// ---- mapping statistics ------------------------------------------------------------

void CDBTable::StatisticsMappingRecord(const FileAddress& address) {
  // A bad offset is logged and still counted, so that its release finds an entry.
  if (address.offset >= 4096) {
    LogTableError(*this, kNoRecordPlace, u"记录地址存在误差！\n", 0);
  }
  CWriteLockGuard guard(statisticsLock_);
  mappingStatistics_[address.page][address.offset] += 1;
}

bool CDBTable::RemoveMappingRecord(const FileAddress& address) {
  // Test and decrement share one write lock, so two threads cannot both take the last count. It is
  // unlocked by hand to let the debug break run outside it.
  statisticsLock_.WriteLock();
  if (!CheckRepeatFreeRecord(address)) {
    statisticsLock_.WriteUnlock();
    BreakIfConfigured();
    return false;
  }
  mappingStatistics_[address.page][address.offset] -= 1;
  statisticsLock_.WriteUnlock();
  return true;
}

// True means the record is mapped and may be released. The caller must hold the statistics lock,
// as none is taken here.
bool CDBTable::CheckRepeatFreeRecord(const FileAddress& address) {
  auto page = mappingStatistics_.find(address.page);
  if (page != mappingStatistics_.end()) {
    auto offset = page->second.find(address.offset);
    if (offset != page->second.end() && offset->second > 0) return true;
  }
  LogTableError(*this, kNoRecordPlace, u"企图释放一个没有被映射或者已被释放的记录！\n", 0);
  return false;
}

// True lets the deletion go on: no mapping is counted, or counting does not apply because the
// cache is on or statistics are off.
bool CDBTable::BeforeDeleteRecordCheck(const FileAddress& address) {
  if (UsesRecordCache() || Cfg(CFG_RECORD_MAP_STATISTICS) == 0) return true;
  CReadLockGuard guard(statisticsLock_);
  auto page = mappingStatistics_.find(address.page);
  if (page == mappingStatistics_.end()) return true;
  auto offset = page->second.find(address.offset);
  return offset == page->second.end() || offset->second == 0;
}

void CDBTable::ReportLeftMaps() {
  CReadLockGuard guard(statisticsLock_);
  for (const auto& [page, offsets] : mappingStatistics_) {
    for (const auto& [offset, count] : offsets) {
      // Released records keep their entry with a count of zero.
      if (count == 0) continue;
      LogTableError(*this, FileAddress{page, offset}, u"存在还未被释放的记录\n", 0);
    }
  }
}

// Drops everything this table lent or cached. Cached handles of a family
// live in the arenas of their own tables but in the root's cache, so the
// database releases every table's handles before it deletes any table.
void CDBTable::ReleaseRecordHandles() {
  // The property record goes first, since its handle can return to the free list that is emptied
  // at the end.
  if (propRecord_ != nullptr) {
    propRecord_->Free();
    propRecord_ = nullptr;
  }
  if (recordCache_ != nullptr) {
    recordCache_->ReleaseAllData();
    recordCache_.reset();
  }
  DeleteFreeHandles();
}

// Findings go to the error log; the result is true either way. Each record is checked with the
// fields of its own table, as a derived one can have more stream fields than this table.
bool CDBTable::CheckStreamFields(bool includeTemporary) {
  CFileAddressList list;
  GetAllRecords(&list);
  for (int i = 0; i < list.GetCount(); ++i) {
    CDBRecord* record = CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    RecordFreeGuard guard(record);
    CDBTable* own = record->Table();
    for (int f = 0; f < own->FieldCount(); ++f) {
      CDBField* field = own->GetField(f);
      if (field == nullptr || field->Type() != FIELDTYPE_STREAM) continue;
      const FileAddress item = utilon::Load<FileAddress>(field->GetCellPtr(record));
      // A negative page means no stream; a negative offset marks a temporary one, checked only on
      // request.
      if (item.page < 0 || (item.offset < 0 && !includeTemporary)) continue;
      CStream* stream = field->CreateStreamMap(record);
      if (stream == nullptr) continue;
      if (!stream->CheckFormat()) {
        CErrorReportLog::GetInstance()->SetFieldErrorIntoFile(
            storage_.dbName, own->Name(), own->Index(), field->Name(), f, u"流字段格式错误! \n", 1);
      }
      stream->FreeReference();
    }
  }
  return true;
}

}  // namespace qor
