// Memory caches: blocks of memory that a file manager hands out and may take
// back (when over its memory budget) while nobody has them pinned. An
// observer learns when a block's data changes or goes.
//
// Thread use: Lock/Unlock exclude the file manager's own work on the block;
// a holder pins the data under the lock before using it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CFileManager;
class CMemoryCache;

class CCacheObserver {
 public:
  virtual ~CCacheObserver() = default;
  // The block's data changed or was dropped (Data() is then null).
  virtual void OnCacheDataChanged(CMemoryCache* cache) = 0;
};

class CMemoryCache {
 public:
  // The file manager outlives the cache's data; closing it drops the data.
  explicit CMemoryCache(CFileManager* fm);
  virtual ~CMemoryCache();
  CMemoryCache(const CMemoryCache&) = delete;
  CMemoryCache& operator=(const CMemoryCache&) = delete;

  // The data, or null before GetMemory and after it was dropped.
  char* Data() const { return data_.get(); }
  int Size() const { return data_ ? size_ : 0; }
  CFileManager* GetFileManager() const { return fm_; }

  // Pinned data is never dropped. lock: take the cache's lock meanwhile.
  void IncUsedCount(int count = 1, bool lock = false);
  // release: drop the data when the count reaches 0.
  void DecUsedCount(int count = 1, bool lock = false, bool release = false);
  int GetUsedCount() const { return used_.load(); }

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool TryLock() { return mutex_.try_lock(); }

  bool HasObserver(const CCacheObserver* observer) const;

  // File manager side.
  static bool Allocate(CFileManager* fm, CMemoryCache* cache, int size, bool zero);
  static bool Delete(CFileManager* fm, CMemoryCache* cache, bool notify);
  static void FreeUnused(CFileManager* fm);
  static void DeleteAll(CFileManager* fm);
  static bool AddObserver(CMemoryCache* cache, CCacheObserver* observer);
  static bool RemoveObserver(CMemoryCache* cache, CCacheObserver* observer);

 private:
  void DropData(bool notify);

  CFileManager* fm_;
  std::unique_ptr<char[]> data_;
  int size_ = 0;
  std::atomic<int> used_{0};
  bool listed_ = false;  // in its file manager's list
  std::recursive_mutex mutex_;
  std::vector<CCacheObserver*> observers_;
};
