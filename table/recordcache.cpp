/*
 * Finds the one cached handle of a record address through a sparse index. The offset picks a slot,
 * the page's high bits a chunk in it and its low 11 bits the entry, and slots and chunks are made
 * on first use. Add and Remove take turns under writeLock_, while Find takes no lock and relies on
 * the release stores that publish each level. A separate buffer hands out aligned memory in chunks
 * it owns.
 */
#include "table/recordcache.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "table/record.h"

namespace qor {

void CRecordCacheBuffer::FreeDeleter::operator()(char* p) const noexcept { std::free(p); }

char* CRecordCacheBuffer::Alloc(uint64_t size) {
  // Owned at once, so the memory is freed if push_back throws.
  std::unique_ptr<char, FreeDeleter> chunk(static_cast<char*>(std::aligned_alloc(kAlign, size)));
  if (chunk == nullptr) throw std::bad_alloc();
  char* bytes = chunk.get();
  chunks.push_back(std::move(chunk));
  total += size;
  return bytes;
}

// Every pointer Alloc has returned is invalid after this.
void CRecordCacheBuffer::FreeAll() {
  chunks.clear();
  current = nullptr;
  remaining = 0;
}

VORNRecordCacheArrayListArray::Slot::~Slot() {
  for (std::atomic<Chunk*>& chunk : chunks) delete chunk.load(std::memory_order_relaxed);
}

VORNRecordCacheArrayListArray::VORNRecordCacheArrayListArray(CDBTable* table)
    : IVORNRecordCache(table), slots_(std::make_unique<std::atomic<Slot*>[]>(kOffsets)) {
  for (int i = 0; i < kOffsets; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

VORNRecordCacheArrayListArray::~VORNRecordCacheArrayListArray() { Clear(); }

bool VORNRecordCacheArrayListArray::Reachable(const FileAddress& address) {
  return address.page >= 0 && address.page < kPageLimit && address.offset >= 0 &&
         address.offset < kOffsets;
}

// Page 5000 goes to chunk 2 (5000 >> 11), entry 904 (5000 & 0x7FF). An unreachable address throws
// a string literal, which a handler for std::exception does not catch.
void VORNRecordCacheArrayListArray::Add(const FileAddress& address, CDBRecord* record) {
  if (!Reachable(address)) throw "record page out of cache reach";
  std::lock_guard<std::mutex> guard(writeLock_);
  std::atomic<Slot*>& slotAt = slots_[address.offset];
  Slot* slot = slotAt.load(std::memory_order_relaxed);
  if (slot == nullptr) {
    slot = new Slot;
    slotAt.store(slot, std::memory_order_release);
  }
  std::atomic<Chunk*>& chunkAt = slot->chunks[address.page >> 11];
  Chunk* chunk = chunkAt.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Chunk;
    chunkAt.store(chunk, std::memory_order_release);
  }
  std::atomic<CDBRecord*>& entry = chunk->records[address.page & 0x7FF];
  // The first record added for an address stays; a later one is ignored without notice to the
  // caller.
  if (entry.load(std::memory_order_relaxed) != nullptr) return;
  entry.store(record, std::memory_order_release);
}

bool VORNRecordCacheArrayListArray::Remove(const FileAddress& address) {
  if (!Reachable(address)) return false;
  std::lock_guard<std::mutex> guard(writeLock_);
  Slot* slot = slots_[address.offset].load(std::memory_order_relaxed);
  if (slot == nullptr) return false;
  Chunk* chunk = slot->chunks[address.page >> 11].load(std::memory_order_relaxed);
  if (chunk == nullptr) return false;
  std::atomic<CDBRecord*>& entry = chunk->records[address.page & 0x7FF];
  CDBRecord* record = entry.load(std::memory_order_relaxed);
  if (record == nullptr) return false;
  // UnBind releases no bytes, so a mapping has to be given back before its record is removed.
  record->UnBind();
  entry.store(nullptr, std::memory_order_release);
  return true;
}

CDBRecord* VORNRecordCacheArrayListArray::Find(const FileAddress& address) {
  if (!Reachable(address)) return nullptr;
  const Slot* slot = slots_[address.offset].load(std::memory_order_acquire);
  if (slot == nullptr) return nullptr;
  const Chunk* chunk = slot->chunks[address.page >> 11].load(std::memory_order_acquire);
  return chunk != nullptr ? chunk->records[address.page & 0x7FF].load(std::memory_order_acquire) : nullptr;
}

// The mutex holds off only Add and Remove; no Find or walk may be running while the slots are
// deleted.
void VORNRecordCacheArrayListArray::Clear() {
  std::lock_guard<std::mutex> guard(writeLock_);
  for (int i = 0; i < kOffsets; ++i) delete slots_[i].exchange(nullptr, std::memory_order_relaxed);
}

template <typename Fn>
void VORNRecordCacheArrayListArray::ForEachRecord(Fn&& fn) {
  for (int i = 0; i < kOffsets; ++i) {
    const Slot* slot = slots_[i].load(std::memory_order_acquire);
    if (slot == nullptr) continue;
    for (const std::atomic<Chunk*>& chunkAt : slot->chunks) {
      const Chunk* chunk = chunkAt.load(std::memory_order_acquire);
      if (chunk == nullptr) continue;
      for (const std::atomic<CDBRecord*>& entry : chunk->records) {
        CDBRecord* record = entry.load(std::memory_order_acquire);
        if (record != nullptr) fn(record);
      }
    }
  }
}

void VORNRecordCacheArrayListArray::FreeRecord() {
  ForEachRecord([](CDBRecord* record) { record->FreeRecord(); });
}

// Unlike FreeRecord above, this unmaps whatever the map counts say, so no user may still be
// reading record bytes.
void VORNRecordCacheArrayListArray::ReleaseAllData() {
  ForEachRecord([](CDBRecord* record) { record->ReleaseData(); });
}

}  // namespace qor
