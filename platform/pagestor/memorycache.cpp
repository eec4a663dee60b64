// Memory caches of a file manager: a list of the caches holding data, oldest
// first, and a budget. When an allocation takes the total over the budget,
// unpinned caches lose their data (their observers are told) until the total
// fits again. The caches' own locks are only tried, so that a holder that has
// its cache locked and calls the file manager cannot deadlock with the trim.
#include "platform/pagestor/memorycache.h"

#include <algorithm>
#include <cstring>

#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/pagefile_internal.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Keeps the order of the remaining caches, which the trim relies on to go oldest first. The byte
// total is left to the caller.
void Unlist(CFileManager::Impl::MemoryState& ms, CMemoryCache* cache) {
  ms.caches.erase(std::remove(ms.caches.begin(), ms.caches.end(), cache), ms.caches.end());
}

}  // namespace

CMemoryCache::CMemoryCache(CFileManager* fm) : fm_(fm) {}

// An empty cache never touches the manager here. One with data must leave the list, which holds
// plain pointers; observers are not told, as the object is going away.
CMemoryCache::~CMemoryCache() {
  if (listed_ && fm_) Delete(fm_, this, false);
}

// A pin taken under the lock comes either before the trim's second look at the count, and keeps
// the data, or after the drop, and then finds Data() null.
void CMemoryCache::IncUsedCount(int count, bool lock) {
  if (lock) mutex_.lock();
  used_ += count;
  if (lock) mutex_.unlock();
}

// The choice to drop is made under the lock, but Delete runs after this call's unlock, so the
// manager's mutex is not waited for with that lock still taken here.
void CMemoryCache::DecUsedCount(int count, bool lock, bool release) {
  if (lock) mutex_.lock();
  used_ -= count;
  bool drop = release && used_.load() <= 0;
  if (lock) mutex_.unlock();
  if (drop && fm_) Delete(fm_, this, true);
}

bool CMemoryCache::HasObserver(const CCacheObserver* observer) const {
  return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
}

// Zeroes size_, so callers subtract it from the manager's total first. The block is gone before
// observers run, and they run over a copy of the list, so a callback may add or remove observers.
void CMemoryCache::DropData(bool notify) {
  if (!data_) return;
  data_.reset();
  size_ = 0;
  if (!notify) return;
  std::vector<CCacheObserver*> observers = observers_;
  for (CCacheObserver* o : observers) o->OnCacheDataChanged(this);
}

bool CMemoryCache::Allocate(CFileManager* fm, CMemoryCache* cache, int size, bool zero) {
  if (fm == nullptr || cache == nullptr || cache->fm_ != fm || size <= 0) return false;
  CFileManager::Impl* m = fm->impl();
  Guard lock(m->Mutex());
  auto& ms = m->memory;
  // A cache that already has a block gives it up first, which keeps its bytes from being counted
  // twice and moves it to the newest end of the list.
  if (cache->listed_) {
    ms.bytes -= cache->size_;
    cache->DropData(false);
    Unlist(ms, cache);
    cache->listed_ = false;
  }
  try {
    cache->data_ = std::make_unique<char[]>(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    // The earlier block is already gone and uncounted, so a failure leaves the cache empty and
    // unlisted.
    return false;
  }
  if (zero) std::memset(cache->data_.get(), 0, static_cast<size_t>(size));
  cache->size_ = size;
  cache->listed_ = true;
  ms.caches.push_back(cache);
  ms.bytes += size;
  // Over budget: unpinned caches go, oldest first, down to the share kept.
  const int64_t budget = int64_t{m->memoryLimitKB} * 1024;
  // Trimming starts above the budget but goes on down to this share. With 8192 KB and memoryBlocks
  // 75, it starts above 8388608 bytes and stops at 6291456 or less.
  const int64_t keep = budget * std::clamp(m->memoryBlocks, 1, 100) / 100;
  if (ms.bytes <= budget) return true;
  // A copy, because Unlist and the observers can change the real list during the loop.
  std::vector<CMemoryCache*> list = ms.caches;
  for (CMemoryCache* c : list) {
    if (ms.bytes <= keep) break;
    if (c == cache || c->used_.load() > 0 || !c->TryLock()) continue;
    // Looked at again under the lock, since a holder may have pinned the block between the first
    // test and TryLock.
    if (c->used_.load() == 0) {
      ms.bytes -= c->size_;
      Unlist(ms, c);
      c->listed_ = false;
      c->DropData(true);
    }
    c->Unlock();
  }
  // Still true when pinned or locked caches keep the total over the budget: the new block itself
  // was allocated.
  return true;
}

bool CMemoryCache::Delete(CFileManager* fm, CMemoryCache* cache, bool notify) {
  if (fm == nullptr || cache == nullptr || cache->fm_ != fm) return false;
  CFileManager::Impl* m = fm->impl();
  Guard lock(m->Mutex());
  // With nothing listed there is nothing to uncount, so deleting an empty cache again succeeds.
  if (!cache->listed_) return cache->data_ == nullptr;
  m->memory.bytes -= cache->size_;
  Unlist(m->memory, cache);
  cache->listed_ = false;
  cache->DropData(notify);
  return true;
}

// The same pass as the trim in Allocate, but without a budget to stop it. fm must not be null.
void CMemoryCache::FreeUnused(CFileManager* fm) {
  CFileManager::Impl* m = fm->impl();
  Guard lock(m->Mutex());
  std::vector<CMemoryCache*> list = m->memory.caches;
  for (CMemoryCache* c : list) {
    if (c->used_.load() > 0 || !c->TryLock()) continue;
    if (c->used_.load() == 0) {
      m->memory.bytes -= c->size_;
      Unlist(m->memory, c);
      c->listed_ = false;
      c->DropData(true);
    }
    c->Unlock();
  }
}

void CMemoryCache::DeleteAll(CFileManager* fm) {
  CFileManager::Impl* m = fm->impl();
  Guard lock(m->Mutex());
  std::vector<CMemoryCache*> list = m->memory.caches;
  // The whole list and total are reset at once, so the loop has no per-cache subtraction to do.
  m->memory.caches.clear();
  m->memory.bytes = 0;
  for (CMemoryCache* c : list) {
    c->listed_ = false;
    c->DropData(true);
  }
}

// Adding an observer twice succeeds but stores it once, so one RemoveObserver is enough to end its
// calls.
bool CMemoryCache::AddObserver(CMemoryCache* cache, CCacheObserver* observer) {
  if (cache == nullptr || observer == nullptr) return false;
  Guard lock(cache->mutex_);
  if (!cache->HasObserver(observer)) cache->observers_.push_back(observer);
  return true;
}

bool CMemoryCache::RemoveObserver(CMemoryCache* cache, CCacheObserver* observer) {
  if (cache == nullptr) return false;
  Guard lock(cache->mutex_);
  auto it = std::find(cache->observers_.begin(), cache->observers_.end(), observer);
  if (it == cache->observers_.end()) return false;
  cache->observers_.erase(it);
  return true;
}

// The file manager's side of memory caches.

bool CFileManager::GetMemory(CMemoryCache* cache, int size, int /*mode*/, bool zero) {
  return CMemoryCache::Allocate(this, cache, size, zero);
}

bool CFileManager::DeleteMemory(CMemoryCache* cache, bool notify, bool /*force*/) {
  return CMemoryCache::Delete(this, cache, notify);
}

bool CFileManager::RegisterMemoryCacheObserver(CMemoryCache* cache, CCacheObserver* observer) {
  return CMemoryCache::AddObserver(cache, observer);
}

bool CFileManager::UnregisterMemoryCacheObserver(CMemoryCache* cache, CCacheObserver* observer) {
  return CMemoryCache::RemoveObserver(cache, observer);
}

std::u16string CFileManager::GetMemoryInfo(bool detail) const {
  Guard lock(impl_->Mutex());
  auto num = [](int64_t v) {
    std::string s = std::to_string(v);
    // Decimal digits and the minus sign are ASCII, so widening each char gives valid UTF-16.
    return std::u16string(s.begin(), s.end());
  };
  const CCacheManager::Impl* c = impl_->cache->impl();
  // The cache manager can serve several files: the first number counts the frames of all of them,
  // the second only this file's.
  std::u16string text = u"pages cached: " + num(static_cast<int64_t>(c->frames.size())) +
                        u", of this file: " + num(c->CountOwner(impl_.get())) +
                        u", changed: " + num(static_cast<int64_t>(impl_->dirtyFrames.size())) +
                        u", memory caches: " + num(static_cast<int64_t>(impl_->memory.caches.size())) +
                        u" (" + num(impl_->memory.bytes) + u" bytes)";
  if (detail) {
    text += u"\nfile: " + impl_->path + u", pages in use: " + num(GetPageCount()) +
            u", cache capacity: " + num(c->capacity) + u", atom depth: " + num(impl_->atomDepth);
  }
  return text;
}
