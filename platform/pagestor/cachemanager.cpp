// The shared page cache. Frames are keyed by (file, logical page). A frame
// that nobody holds sits on the LRU list; when the cache is full the least
// recently used one goes, a changed one only after its file has spilled it
// (into the journal, or straight into an unprotected file). Frames that cannot
// go (held, or changed in a read-only file) let the cache grow past its size.
#include "platform/pagestor/pagefile_internal.h"

CCacheManager::CCacheManager(int cachePages) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = cachePages > 16 ? cachePages : 16;
}

CCacheManager::~CCacheManager() = default;

int CCacheManager::GetCapacity() const { return impl_->capacity; }

void CCacheManager::SetCapacity(int pages) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->capacity = pages > 16 ? pages : 16;
  impl_->MakeRoom();
}

int CCacheManager::GetCachedPageCount() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->frames.size());
}

void CCacheManager::ClearFreeMemory() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->DropClean(nullptr);
}

CPageFrame* CCacheManager::Impl::Find(const void* owner, int page) {
  auto it = frames.find(Key{owner, page});
  return it == frames.end() ? nullptr : it->second.get();
}

CPageFrame* CCacheManager::Impl::Insert(CFileManager::Impl* owner, int page) {
  MakeRoom();
  auto f = std::make_unique<CPageFrame>();
  f->owner = owner;
  f->page = page;
  f->data = std::make_unique<char[]>(PAGESTOR_PAGE_SIZE);
  f->rec.data = f->data.get();
  f->rec.page = page;
  CPageFrame* raw = f.get();
  frames[Key{owner, page}] = std::move(f);
  lru.push_back(raw);
  raw->lruIt = std::prev(lru.end());
  raw->inLru = true;
  return raw;
}

void CCacheManager::Impl::Pin(CPageFrame* f) {
  if (f->inLru) {
    lru.erase(f->lruIt);
    f->inLru = false;
  }
  ++f->rec.usedCount;
}

void CCacheManager::Impl::Unpin(CPageFrame* f) {
  if (f->rec.usedCount <= 0) return;
  if (--f->rec.usedCount == 0) {
    lru.push_back(f);
    f->lruIt = std::prev(lru.end());
    f->inLru = true;
  }
}

void CCacheManager::Impl::Remove(CPageFrame* f) {
  if (f->inLru) lru.erase(f->lruIt);
  frames.erase(Key{f->owner, f->page});
}

void CCacheManager::Impl::Orphan(CPageFrame* f) {
  if (f->inLru) {
    lru.erase(f->lruIt);
    f->inLru = false;
  }
  auto it = frames.find(Key{f->owner, f->page});
  if (it == frames.end()) return;
  if (f->rec.usedCount > 0) orphans.push_back(std::move(it->second));
  frames.erase(it);
}

bool CCacheManager::Impl::ReleaseOrphan(const void* owner, int page) {
  for (size_t i = 0; i < orphans.size(); ++i) {
    CPageFrame* f = orphans[i].get();
    if (f->owner != owner || f->page != page) continue;
    if (--f->rec.usedCount <= 0) orphans.erase(orphans.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

void CCacheManager::Impl::MakeRoom() {
  auto it = lru.begin();
  while (static_cast<int>(frames.size()) >= capacity && it != lru.end()) {
    CPageFrame* f = *it;
    ++it;
    if (f->dirty && !f->owner->SpillFrame(f)) continue;
    Remove(f);
  }
}

void CCacheManager::Impl::DropOwner(const void* owner) {
  for (auto it = frames.begin(); it != frames.end();) {
    CPageFrame* f = it->second.get();
    if (f->owner != owner) {
      ++it;
      continue;
    }
    if (f->inLru) lru.erase(f->lruIt);
    it = frames.erase(it);
  }
  for (size_t i = orphans.size(); i-- > 0;) {
    if (orphans[i]->owner == owner) orphans.erase(orphans.begin() + static_cast<long>(i));
  }
}

void CCacheManager::Impl::DropClean(const void* owner) {
  for (auto it = lru.begin(); it != lru.end();) {
    CPageFrame* f = *it;
    ++it;
    if (f->dirty || (owner && f->owner != owner)) continue;
    Remove(f);
  }
}

int CCacheManager::Impl::CountOwner(const void* owner) const {
  int n = 0;
  for (const auto& [key, f] : frames) n += key.owner == owner ? 1 : 0;
  return n;
}
