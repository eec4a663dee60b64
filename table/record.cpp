/*
 * Binds record handles to bytes in a table's record block and gives those bytes back. MapData
 * tries the slot road first and the block's general road second; held_ remembers which one served,
 * and marking or releasing must follow the same one. Pooled handles map in SetData and return to
 * their pool in Free, while cached handles count their users in Map and Free.
 */
#include "table/record.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "table/livehandles.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablesorttree.h"

namespace qor {

// ---- CDBRecord ------------------------------------------------------------------

CDBRecord::CDBRecord() { NoteLiveHandle(this, LiveHandleKind::kRecord, true); }

// held_ stays null in the copy, which is usable only while other keeps the bytes mapped.
CDBRecord::CDBRecord(const CDBRecord& other)
    : CReferenced(other),
      address_(other.address_),
      data_(other.data_),
      table_(other.table_),
      ownsMapping_(false) {
  NoteLiveHandle(this, LiveHandleKind::kRecord, true);
}

CDBRecord& CDBRecord::operator=(const CDBRecord& other) {
  if (this == &other) return *this;
  // The old mapping goes back first, because ReleaseData still needs the old address_ and table_.
  ReleaseData();
  CReferenced::operator=(other);
  address_ = other.address_;
  data_ = other.data_;
  table_ = other.table_;
  ownsMapping_ = false;
  return *this;
}

CDBRecord::~CDBRecord() {
  NoteLiveHandle(this, LiveHandleKind::kRecord, false);
  ReleaseData();
}

// A null data_ marks the mapping as given back, so the destructor can call this after Free without
// releasing twice.
bool CDBRecord::ReleaseData() {
  if (data_ == nullptr) return true;
  if (ownsMapping_ && table_ != nullptr) {
    if (held_ != nullptr) {
      table_->RecordBlock()->ReleaseSlotData(held_, false);
    } else {
      table_->RecordBlock()->ReleaseData(address_, false);
    }
  }
  data_ = nullptr;
  held_ = nullptr;
  return true;
}

void CDBRecord::MapData(CBlock* block, int* size) {
  *size = 0;
  held_ = nullptr;
  data_ = block->GetSlotData(address_, &held_, size);
  // Large items (and addresses the slot road refuses) take the block's road.
  if (data_ == nullptr) data_ = block->GetData(address_, size);
}

void CDBRecord::UnmapRefused(CBlock* block) {
  if (held_ != nullptr) {
    block->ReleaseSlotData(held_, false);
  } else {
    block->ReleaseData(address_, false);
  }
  data_ = nullptr;
  held_ = nullptr;
}

// BeforeFree may still read the address, and InnerFree comes last because it can hand this handle
// to the pool for reuse. Page -1 makes a second Free do nothing.
void CDBRecord::Free() {
  if (address_.page == -1) return;
  BeforeFree();
  ReleaseData();
  address_.page = -1;
  InnerFree();
}

CBlock* CDBRecord::Block() const { return table_->RecordBlock(); }

CBlock* CDBRecord::TempBlock() const { return table_->TempBlock(); }

void CDBRecord::SetDataChanged() {
  if (data_ == nullptr) return;
  if (held_ != nullptr) {
    table_->RecordBlock()->SetSlotDataChanged(held_);
  } else {
    table_->RecordBlock()->SetDataChanged(address_);
  }
}

bool CDBRecord::IsAlone() const { return utilon::Load<int64_t>(data_ + kInnerIDOffset) == -1; }

char* CDBRecord::BitFlagData() const { return data_ + table_->BitFlagOffset(); }

void CDBRecord::SetTableID(int32_t id) {
  utilon::Store<int32_t>(data_, id);
  SetDataChanged();
}

FileAddress CDBRecord::Clone() {
  CDBTable* table = table_;
  const FileAddress address = table->NewRecord();
  if (address.IsNull()) return address;
  CDBRecord* copy = table->CreateRecordMap(address);
  if (copy == nullptr) return address;
  RecordFreeGuard guard(copy);
  for (int i = 1; i < table->FieldCount(); ++i) {
    CDBField* field = table->GetField(i);
    if (field != nullptr) field->CopyData(copy, this);
  }
  return address;
}

void CDBRecord::UnBind() {
  address_.page = -1;
  data_ = nullptr;
  held_ = nullptr;
  table_ = nullptr;
}

// With three fields, where fields 1 and 2 have log sizes 4 and 10, the image takes 12 + 14 = 26
// bytes.
int CDBRecord::StreamSizeWithoutInnerID() {
  const int n = table_->FieldCount();
  int total = 4 * n;
  for (int i = 1; i < n; ++i) total += table_->GetField(i)->GetLogSize(this);
  return total;
}

// In that example the offset cells hold 12, 12 and 16: cell 0 gives the size of the offset table,
// the others where each field starts. GetLogSize must answer as it did for the total, or the
// writes leave the buffer.
void CDBRecord::SaveToStreamWithoutInnerID(char* image) {
  const int n = table_->FieldCount();
  if (n <= 0) return;
  utilon::Store<int32_t>(image, 4 * n);
  int at = 4 * n;
  for (int i = 1; i < n; ++i) {
    CDBField* field = table_->GetField(i);
    utilon::Store<int32_t>(image + 4 * i, at);
    field->SaveDataToLog(this, reinterpret_cast<signed char*>(image + at));
    at += field->GetLogSize(this);
  }
}

char* CDBRecord::SaveToStreamWithoutInnerID(int& length) {
  const int total = StreamSizeWithoutInnerID();
  // malloc(0) may return null, which would look like a failed allocation, so an empty image still
  // gets 4 bytes.
  char* image = static_cast<char*>(std::malloc(static_cast<size_t>(total > 0 ? total : 4)));
  if (image == nullptr) throw std::bad_alloc();
  SaveToStreamWithoutInnerID(image);
  length = total;
  return image;
}

// Skips the offset table without reading it; each field's return value moves the position on, so
// the fields must load in order.
void CDBRecord::LoadFromStreamWithoutInnerID(const char* image) {
  const int n = table_->FieldCount();
  const signed char* at = reinterpret_cast<const signed char*>(image) + 4 * n;
  for (int i = 1; i < n; ++i) at += table_->GetField(i)->LoadDataFromLog(this, at);
}

// ---- CDBRecordSimple --------------------------------------------------------------

CDBRecordSimple::CDBRecordSimple(CDBTable* poolTable, const FileAddress& address,
                                 CDBTable* table) {
  SetData(poolTable, address, table);
}

void CDBRecordSimple::SetData(CDBTable* poolTable, const FileAddress& address, CDBTable* table) {
  poolTable_ = poolTable;
  address_ = address;
  ownsMapping_ = true;
  int size = 0;
  MapData(poolTable->RecordBlock(), &size);
  table_ = table;
  if (table_ == nullptr) {
    table_ = poolTable;
    if (data_ != nullptr) {
      const int32_t id = GetTableID();
      CSchemaDatabase* db = poolTable->SchemaDatabase();
      if (id != poolTable->ID() && id != -1 && db != nullptr) {
        CTableSortTree* tree = db->TableSortTree();
        if (tree != nullptr && tree->IsValidID(id)) {
          CDBTable* own = db->GetTable(tree->index(id));
          if (own != nullptr) table_ = own;
        }
      }
    }
  }
  // The size is tested only now because the record's own table, resolved above, decides whether
  // the item is large enough. A refused item leaves Data() null.
  if (data_ != nullptr && !table_->HoldsRecord(address, size)) UnmapRefused(poolTable->RecordBlock());
  if (CCfgParamManager::GetCfgValue(CFG_RECORD_MAP_STATISTICS) != 0) {
    poolTable->StatisticsMappingRecord(address);
  }
}

void CDBRecordSimple::BeforeFree() {
  // A copy was never lent: it is neither counted nor pooled.
  if (!ownsMapping_) return;
  if (address_.page != -1 &&
      CCfgParamManager::GetCfgValue(CFG_RECORD_MAP_STATISTICS) != 0) {
    poolTable_->RemoveMappingRecord(address_);
  }
}

void CDBRecordSimple::InnerFree() {
  if (ownsMapping_) poolTable_->PushFreeHandle(this);
}

// ---- cached handles ------------------------------------------------------------------

void CDBRecordForCache::Map() {
  // Counted before the lock is taken: a Free in progress either sees this user and keeps the
  // bytes, or releases them, and then the test below finds data_ null and maps again.
  mapCount_.fetch_add(1, std::memory_order_acq_rel);
  MappingGuard guard(*this);
  if (data_ == nullptr && table_ != nullptr) {
    int size = 0;
    ownsMapping_ = true;
    MapData(table_->RecordBlock(), &size);
    if (data_ != nullptr && !table_->HoldsRecord(address_, size)) UnmapRefused(table_->RecordBlock());
  }
}

// With two users the first Free takes the count from 2 to 1 and keeps the bytes, the second
// reaches 0 and releases them. The address stays bound, so a later Map works again.
void CDBRecordForCache::Free() {
  MappingGuard guard(*this);
  int32_t count = mapCount_.load(std::memory_order_acquire);
  if (count > 0) count = mapCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count <= 0) ReleaseData();
}

CDBRecordForCacheEx::CDBRecordForCacheEx(CDBTable* table, const FileAddress& address) {
  table_ = table;
  address_ = address;
}

void CDBRecordForCacheEx::Free() {
  MappingGuard guard(*this);
  int32_t count = mapCount_.load(std::memory_order_acquire);
  if (count > 0) count = mapCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // An unbound handle has no table left to ask and no bytes to release.
  if (table_ == nullptr || count > 0) return;
  CSchemaDatabase* db = table_->SchemaDatabase();
  if (db != nullptr && db->KeepRecordDataWhenCalc()) return;
  ReleaseData();
}

void CDBRecordForCacheEx::FreeRecord() {
  if (mapCount_.load(std::memory_order_acquire) == 0 && data_ != nullptr) ReleaseData();
}

}  // namespace qor
