// Record handles: a small counted object that binds one record address to
// the record's bytes, mapped from its table's record block, and to the table
// the record belongs to (for a record of a derived table, that table).
//
// Handles are lent by CDBTable::CreateRecordMap / CreateNewRecord and given
// back with Free, or by dropping the last reference taken with Ref; users
// never delete them. Without the record cache a handle is a pooled
// CDBRecordSimple that returns to its table's free list; with the cache each
// record has one CDBRecordForCacheEx for the table's life, and mapping and
// freeing only count users.
//
// Thread use: a pooled handle belongs to one user at a time; a cached handle
// may be mapped by several threads (its map count is interlocked and its
// bytes are mapped and released under its own spin lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/basix/referenced.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "vorn/vornexport.h"

class CBlock;
struct CPageCache;

namespace qor {

class CDBTable;

class VORN_API CDBRecord : public CReferenced {
 public:
  // A copy binds the same record and bytes but does not own the mapping:
  // freeing or destroying it releases nothing.
  CDBRecord(const CDBRecord& other);
  CDBRecord& operator=(const CDBRecord& other);
  ~CDBRecord() override;

  // ---- virtual operations in slot order ---------------------------------
  // Unref: dropping the last reference frees the handle, never deletes it.
  bool BeforeDestroy() override {
    Free();
    return false;
  }
  // Unmaps the bytes; true when nothing was mapped, else the block's answer.
  virtual bool ReleaseData();
  virtual void InnerFree() {}
  virtual void BeforeFree() {}
  // Unmaps and unbinds; nothing for an unbound handle.
  virtual void Free();
  virtual void FreeRecord() {}

  // ---- accessors ----------------------------------------------------------
  const FileAddress& Addr() const { return address_; }
  char* Data() const { return data_; }
  CDBTable* Table() const { return table_; }
  // The record block shared by a table family.
  CBlock* Block() const;
  // The database's temporary calculation block.
  CBlock* TempBlock() const;
  void SetDataChanged();
  // The InnerID cell holds -1: created, not yet added.
  bool IsAlone() const;
  int32_t GetTableID() const { return utilon::Load<int32_t>(data_); }
  char* BitFlagData() const;

  // A new alone record of this record's table holding copies of fields
  // 1..N-1 as each field's CopyData gives them (a unique field's cell stays
  // as a new record has it); its address (page -1 when the table refuses a
  // new record).
  FileAddress Clone();
  // Forgets address, bytes and table without releasing anything (the
  // record cache, when its record leaves the cache).
  void UnBind();
  // The record image: N int32 offsets, then the log forms of fields
  // 1..N-1. The buffer comes from malloc; the caller frees it with free.
  char* SaveToStreamWithoutInnerID(int& length);
  // The same image into a caller's buffer of StreamSizeWithoutInnerID()
  // bytes, so that a caller with room of its own allocates nothing.
  int StreamSizeWithoutInnerID();
  void SaveToStreamWithoutInnerID(char* image);
  // Reads an image of the same table layout; lengths are not checked.
  void LoadFromStreamWithoutInnerID(const char* image);
  // Every field's name, type and value as narrow text (array new; the
  // caller frees it).
  const char* toString();

 protected:
  CDBRecord();
  void SetTableID(int32_t id);

  // Whether this handle mapped data_ itself; a copy shares the bytes of the
  // handle it was copied from and must not release them.
  bool MapsOwnData() const { return ownsMapping_; }

  // Maps the record's bytes from block into data_, holding a slot item's
  // page so that marking and releasing need no second lookup; *size the
  // item's byte count. The caller has set address_ and ownsMapping_.
  void MapData(CBlock* block, int* size);
  // Gives back what MapData mapped for an item too small for the record.
  void UnmapRefused(CBlock* block);

  FileAddress address_ = kNullFileAddress;
  char* data_ = nullptr;
  CDBTable* table_ = nullptr;
  // The page data_ lies in while this handle maps a slot item itself.
  CPageCache* held_ = nullptr;
  bool ownsMapping_ = true;
};

// The pooled handle of a database without the record cache.
class CDBRecordSimple : public CDBRecord {
 public:
  CDBRecordSimple(CDBTable* poolTable, const FileAddress& address, CDBTable* table);

  // Binds to address: maps the bytes from the pool table's block and
  // resolves the record's own table from its table ID unless one is given.
  void SetData(CDBTable* poolTable, const FileAddress& address, CDBTable* table);
  CDBRecordSimple* Next() const { return next_; }
  void SetNext(CDBRecordSimple* next) { next_ = next; }
  CDBTable* PoolTable() const { return poolTable_; }

 protected:
  void InnerFree() override;
  void BeforeFree() override;

 private:
  CDBRecordSimple* next_ = nullptr;
  CDBTable* poolTable_ = nullptr;
};

// The handle of a database with the record cache: one per record.
class CDBRecordForCache : public CDBRecord {
 public:
  ~CDBRecordForCache() override = default;
  void Free() override;

  int32_t MapCount() const { return mapCount_.load(std::memory_order_acquire); }
  // Counts one more user and maps the bytes when none are mapped.
  void Map();
  CDBRelLocker& Locker() { return locker_; }

 protected:
  CDBRecordForCache() = default;

  // Held across one map or free: at most a page's lookup or load, so a
  // spin lock does; a recursive mutex would make the handle span two cache
  // lines and cost two calls per lock.
  class MappingGuard {
   public:
    explicit MappingGuard(CDBRecordForCache& record) : locker_(record.locker_) {
      if (!locker_.TryLock()) locker_.Lock();
    }
    ~MappingGuard() { locker_.Unlock(); }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

   private:
    CDBRelLocker& locker_;
  };

  std::atomic<int32_t> mapCount_{0};
  CDBRelLocker locker_;
};

class CDBRecordForCacheEx : public CDBRecordForCache {
 public:
  // Unmapped, map count 0.
  CDBRecordForCacheEx(CDBTable* table, const FileAddress& address);
  // Keeps the bytes at map count 0 while the database keeps record data.
  void Free() override;
  // Drops bytes kept at map count 0; takes no lock.
  void FreeRecord() override;
};

// Frees a lent handle when the scope ends, while armed.
class RecordFreeGuard {
 public:
  explicit RecordFreeGuard(CDBRecord* record, bool armed = true)
      : record_(record), armed_(armed) {}
  ~RecordFreeGuard() {
    if (armed_ && record_ != nullptr) record_->Free();
  }
  RecordFreeGuard(const RecordFreeGuard&) = delete;
  RecordFreeGuard& operator=(const RecordFreeGuard&) = delete;
  CDBRecord* get() const { return record_; }
  CDBRecord* operator->() const { return record_; }
  void Disarm() { armed_ = false; }

 private:
  CDBRecord* record_;
  bool armed_;
};

// Frees the handle when the scope ends unless the watched flag is true.
class RecordFreeUnlessGuard {
 public:
  RecordFreeUnlessGuard(CDBRecord* record, const bool& keep) : record_(record), keep_(keep) {}
  ~RecordFreeUnlessGuard() {
    if (!keep_ && record_ != nullptr) record_->Free();
  }
  RecordFreeUnlessGuard(const RecordFreeUnlessGuard&) = delete;
  RecordFreeUnlessGuard& operator=(const RecordFreeUnlessGuard&) = delete;

 private:
  CDBRecord* record_;
  const bool& keep_;
};

// Releases a cached record's locker when the scope ends, while armed.
class RecordLockGuard {
 public:
  RecordLockGuard(CDBRecordForCache* record, bool armed) : record_(record), armed_(armed) {}
  ~RecordLockGuard() {
    if (armed_ && record_ != nullptr) record_->Locker().Unlock();
  }
  RecordLockGuard(const RecordLockGuard&) = delete;
  RecordLockGuard& operator=(const RecordLockGuard&) = delete;

 private:
  CDBRecordForCache* record_;
  bool armed_;
};

}  // namespace qor
