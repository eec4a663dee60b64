// The record cache of a root table (used when the database runs with the
// record cache): one cached handle per record of the table family, found by
// address through three array levels, and the arena the handles live in.
//
// Thread use: Add, Remove and Clear take the cache's writers' lock, Find
// none (see below); FreeRecord runs without it (multi-thread calculation is off then). The
// arena has no lock: handles are carved on the editing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"

namespace qor {

class CDBTable;
class CDBRecord;

// Chunks of bytes handed out whole and freed together.
class CRecordCacheBuffer {
 public:
  CRecordCacheBuffer() = default;
  CRecordCacheBuffer(const CRecordCacheBuffer&) = delete;
  CRecordCacheBuffer& operator=(const CRecordCacheBuffer&) = delete;

  // Chunks start on a cache line.
  static constexpr uint64_t kAlign = 64;
  // size a multiple of kAlign.
  char* Alloc(uint64_t size);
  void FreeAll();

  struct FreeDeleter {
    void operator()(char* p) const noexcept;
  };
  char* current = nullptr;
  uint64_t remaining = 0;
  std::vector<std::unique_ptr<char, FreeDeleter>> chunks;
  uint64_t total = 0;
};

class IVORNRecordCache {
 public:
  explicit IVORNRecordCache(CDBTable* table) : table_(table) {}
  virtual ~IVORNRecordCache() = default;
  IVORNRecordCache(const IVORNRecordCache&) = delete;
  IVORNRecordCache& operator=(const IVORNRecordCache&) = delete;

  virtual void Add(const FileAddress& /*address*/, CDBRecord* /*record*/) {}
  virtual bool Remove(const FileAddress& /*address*/) { return false; }
  virtual CDBRecord* Find(const FileAddress& /*address*/) { return nullptr; }
  virtual void Clear() {}
  virtual void FreeRecord() {}
  // Unmaps every held record whatever its map count (the table goes away).
  virtual void ReleaseAllData() {}
  CDBTable* Table() const { return table_; }

 private:
  CDBTable* table_;
};

// Slots by in-page offset (0..4095), chunks by page >> 11, entries by
// page & 0x7FF: pages 0..4,194,303 are reachable.
//
// Find takes no lock: every calculation worker looks records up here, and
// a shared lock word would bounce between them. Add and Remove take the
// writers' lock and publish with release stores, and a slot or chunk, once
// made, stays until Clear, so a reader never meets freed arrays. Clear (and
// the destructor) must not run beside a Find.
class VORNRecordCacheArrayListArray : public IVORNRecordCache {
 public:
  static constexpr int kOffsets = 4096;
  static constexpr int kFanOut = 2048;
  static constexpr int32_t kPageLimit = kFanOut * kFanOut;

  explicit VORNRecordCacheArrayListArray(CDBTable* table);
  ~VORNRecordCacheArrayListArray() override;

  // Throws "record page out of cache reach" (narrow text) for a page the
  // arrays cannot hold; an occupied entry keeps its record.
  void Add(const FileAddress& address, CDBRecord* record) override;
  bool Remove(const FileAddress& address) override;
  CDBRecord* Find(const FileAddress& address) override;
  void Clear() override;
  void FreeRecord() override;
  void ReleaseAllData() override;
  // Whether the arrays can hold the address.
  static bool Reachable(const FileAddress& address);

 private:
  template <typename Fn>
  void ForEachRecord(Fn&& fn);
  struct Chunk {
    std::atomic<CDBRecord*> records[kFanOut] = {};
  };
  struct Slot {
    std::atomic<Chunk*> chunks[kFanOut] = {};
    ~Slot();
  };
  std::unique_ptr<std::atomic<Slot*>[]> slots_;
  std::mutex writeLock_;  // serialises Add, Remove and Clear
};

}  // namespace qor
