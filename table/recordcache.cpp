#include "table/recordcache.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "table/record.h"

namespace qor {

void CRecordCacheBuffer::FreeDeleter::operator()(char* p) const noexcept { std::free(p); }

char* CRecordCacheBuffer::Alloc(uint64_t size) {
  std::unique_ptr<char, FreeDeleter> chunk(static_cast<char*>(std::malloc(size)));
  if (chunk == nullptr) throw std::bad_alloc();
  char* bytes = chunk.get();
  chunks.push_back(std::move(chunk));
  total += size;
  return bytes;
}

void CRecordCacheBuffer::FreeAll() {
  chunks.clear();
  current = nullptr;
  remaining = 0;
}

VORNRecordCacheArrayListArray::VORNRecordCacheArrayListArray(CDBTable* table)
    : IVORNRecordCache(table), slots_(std::make_unique<std::unique_ptr<Slot>[]>(kOffsets)) {}

VORNRecordCacheArrayListArray::~VORNRecordCacheArrayListArray() { Clear(); }

bool VORNRecordCacheArrayListArray::Reachable(const FileAddress& address) {
  return address.page >= 0 && address.page < kPageLimit && address.offset >= 0 &&
         address.offset < kOffsets;
}

void VORNRecordCacheArrayListArray::Add(const FileAddress& address, CDBRecord* record) {
  if (!Reachable(address)) throw "record page out of cache reach";
  CWriteLockGuard guard(lock_);
  std::unique_ptr<Slot>& slot = slots_[address.offset];
  if (slot == nullptr) slot = std::make_unique<Slot>();
  std::unique_ptr<Chunk>& chunk = slot->chunks[address.page >> 11];
  if (chunk == nullptr) chunk = std::make_unique<Chunk>();
  CDBRecord*& entry = chunk->records[address.page & 0x7FF];
  if (entry != nullptr) return;
  entry = record;
  slot->recordCount += 1;
}

bool VORNRecordCacheArrayListArray::Remove(const FileAddress& address) {
  if (!Reachable(address)) return false;
  CWriteLockGuard guard(lock_);
  std::unique_ptr<Slot>& slot = slots_[address.offset];
  if (slot == nullptr) return false;
  Chunk* chunk = slot->chunks[address.page >> 11].get();
  if (chunk == nullptr) return false;
  CDBRecord*& entry = chunk->records[address.page & 0x7FF];
  if (entry == nullptr) return false;
  entry->UnBind();
  entry = nullptr;
  if (--slot->recordCount == 0) slot.reset();
  return true;
}

CDBRecord* VORNRecordCacheArrayListArray::Find(const FileAddress& address) {
  if (!Reachable(address)) return nullptr;
  CReadLockGuard guard(lock_);
  const Slot* slot = slots_[address.offset].get();
  if (slot == nullptr) return nullptr;
  const Chunk* chunk = slot->chunks[address.page >> 11].get();
  return chunk != nullptr ? chunk->records[address.page & 0x7FF] : nullptr;
}

void VORNRecordCacheArrayListArray::Clear() {
  CWriteLockGuard guard(lock_);
  for (int i = 0; i < kOffsets; ++i) slots_[i].reset();
}

template <typename Fn>
void VORNRecordCacheArrayListArray::ForEachRecord(Fn&& fn) {
  for (int i = 0; i < kOffsets; ++i) {
    const Slot* slot = slots_[i].get();
    if (slot == nullptr) continue;
    for (const std::unique_ptr<Chunk>& chunk : slot->chunks) {
      if (chunk == nullptr) continue;
      for (CDBRecord* record : chunk->records) {
        if (record != nullptr) fn(record);
      }
    }
  }
}

void VORNRecordCacheArrayListArray::FreeRecord() {
  ForEachRecord([](CDBRecord* record) { record->FreeRecord(); });
}

void VORNRecordCacheArrayListArray::ReleaseAllData() {
  ForEachRecord([](CDBRecord* record) { record->ReleaseData(); });
}

}  // namespace qor
