// Objects cached per stored item. A block keeps at most one object per item;
// its users are counted through the object's owner (the block's record of the
// item) or, once detached from the block, in the object itself.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/utilon/fileaddress.h"

class CCacheObject;

// Counts the users of a cached object on behalf of whoever keeps it.
class CCacheObjectOwner {
 public:
  virtual ~CCacheObjectOwner() = default;
  // locked: the caller holds the object's lock (CCacheObject::Lock).
  virtual void IncUsedCount(int count, bool locked);
  virtual void DecUsedCount(int count, bool locked);
  int GetUsedCount() const { return usedCount_.load(); }

 protected:
  std::atomic<int> usedCount_{0};
};

// Base of cached objects: a lock and a use count of its own for when it has
// no owner.
class CCacheObject {
 public:
  explicit CCacheObject(CCacheObjectOwner* owner = nullptr) : owner_(owner) {}
  CCacheObject(const CCacheObject& other);
  CCacheObject(CCacheObject&& other) noexcept;
  CCacheObject& operator=(const CCacheObject& other);
  CCacheObject& operator=(CCacheObject&& other) noexcept;
  virtual ~CCacheObject() = default;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  void IncUsedCount(int count = 1) { usedCount_ += count; }
  void DecUsedCount(int count = 1) { usedCount_ -= count; }
  int GetUsedCount() const { return usedCount_.load(); }
  CCacheObjectOwner* GetOwner() const { return owner_; }
  void SetOwner(CCacheObjectOwner* owner) { owner_ = owner; }

 private:
  std::mutex mutex_;
  std::atomic<int> usedCount_{0};
  CCacheObjectOwner* owner_;
};

// An object loaded from a block item and stored back into it.
class CBlockCacheObject : public CCacheObject {
 public:
  explicit CBlockCacheObject(CCacheObjectOwner* owner = nullptr) : CCacheObject(owner) {}
  CBlockCacheObject(const CBlockCacheObject& other) = default;
  CBlockCacheObject(CBlockCacheObject&& other) noexcept = default;
  CBlockCacheObject& operator=(const CBlockCacheObject& other) = default;
  CBlockCacheObject& operator=(CBlockCacheObject&& other) noexcept = default;
  ~CBlockCacheObject() override = default;

  // Bytes of memory the object takes (for the block's cache budget).
  virtual int MemorySize() = 0;
  // Bytes Write needs.
  virtual int SizeOfWrite() = 0;
  // Loads the object from its item's bytes.
  virtual void Read(const char* bytes) = 0;
  // Stores the object into SizeOfWrite() bytes.
  virtual void Write(char* bytes) = 0;

  // Stores the object into its item (resized as needed) and returns the
  // item's address, which may have moved; {-1, 0} when the object is not
  // kept by a block or storing failed.
  FileAddress SetChanged();
};

// What a block calls to make an object for an item (nullptr: none) and to let
// go of one (destroy: delete it; otherwise only detach it from the block).
using CreateCacheObjectFunc = CBlockCacheObject* (*)(CCacheObjectOwner* owner, const char* itemBytes);
using FreeCacheObjectFunc = void (*)(CBlockCacheObject* object, bool destroy);
