// The shared page cache. Each file keeps its frames in a table indexed by
// logical page; the cache counts them and links the frames nobody holds into
// one intrusive LRU list, so a hit allocates nothing and costs two indexings.
// When the cache is full the least recently used unheld frame goes, a changed one only after its file has spilled it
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

void CFrameTable::Put(std::unique_ptr<CPageFrame> f) {
  const size_t c = static_cast<size_t>(f->page) / kChunk;
  if (c >= chunks_.size()) chunks_.resize(c + 1);
  if (!chunks_[c]) chunks_[c] = std::make_unique<Chunk>();
  std::unique_ptr<CPageFrame>& slot = chunks_[c]->slots[static_cast<size_t>(f->page) % kChunk];
  if (!slot) {
    ++chunks_[c]->used;
    ++count_;
  }
  slot = std::move(f);
}

std::unique_ptr<CPageFrame> CFrameTable::Take(int page) {
  if (Get(page) == nullptr) return nullptr;
  const size_t c = static_cast<size_t>(page) / kChunk;
  std::unique_ptr<CPageFrame> f = std::move(chunks_[c]->slots[static_cast<size_t>(page) % kChunk]);
  --count_;
  if (--chunks_[c]->used == 0) chunks_[c].reset();
  return f;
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
  if (CPageFrame* old = owner->frameTable.Get(page)) {
    if (old->inLru) Unlink(old);
    --frames.n;
  }
  owner->frameTable.Put(std::move(f));
  ++frames.n;
  Append(raw);
  return raw;
}

void CCacheManager::Impl::Remove(CPageFrame* f) {
  if (f->inLru) Unlink(f);
  if (f->owner->frameTable.Get(f->page) != f) return;
  f->owner->frameTable.Take(f->page);
  --frames.n;
}

void CCacheManager::Impl::Orphan(CPageFrame* f) {
  if (f->inLru) Unlink(f);
  if (f->owner->frameTable.Get(f->page) != f) return;
  std::unique_ptr<CPageFrame> owned = f->owner->frameTable.Take(f->page);
  --frames.n;
  if (owned->rec.usedCount > 0) orphans.push_back(std::move(owned));
}

bool CCacheManager::Impl::ReleaseOrphan(const CFileManager::Impl* owner, int page) {
  for (size_t i = 0; i < orphans.size(); ++i) {
    CPageFrame* f = orphans[i].get();
    if (f->owner != owner || f->page != page) continue;
    if (--f->rec.usedCount <= 0) orphans.erase(orphans.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

void CCacheManager::Impl::MakeRoom() {
  CPageFrame* f = lruHead;
  while (static_cast<int>(frames.n) >= capacity && f != nullptr) {
    CPageFrame* next = f->lruNext;
    if (!f->dirty || f->owner->SpillFrame(f)) Remove(f);
    f = next;
  }
}

void CCacheManager::Impl::DropOwner(CFileManager::Impl* owner) {
  owner->frameTable.ForEach([this](CPageFrame* f) {
    if (f->inLru) Unlink(f);
  });
  frames.n -= owner->frameTable.Size();
  owner->frameTable.Clear();
  for (size_t i = orphans.size(); i-- > 0;) {
    if (orphans[i]->owner == owner) orphans.erase(orphans.begin() + static_cast<long>(i));
  }
}

void CCacheManager::Impl::DropClean(const CFileManager::Impl* owner) {
  for (CPageFrame* f = lruHead; f != nullptr;) {
    CPageFrame* next = f->lruNext;
    if (!f->dirty && (owner == nullptr || f->owner == owner)) Remove(f);
    f = next;
  }
}

int CCacheManager::Impl::CountOwner(const CFileManager::Impl* owner) const {
  return static_cast<int>(owner->frameTable.Size());
}
