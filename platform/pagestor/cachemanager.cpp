// The shared page cache. Each file keeps its frames in a table indexed by
// logical page; the cache counts them and links them into one intrusive
// recency list, so a hit allocates nothing and costs two indexings.
//
// A hit takes frameLock shared (its own thread's shard), finds the frame
// and counts a holder; a release takes no lock: it stamps the frame, puts
// it on a lock-free stack once and drops its hold. Whoever next needs the
// recency list (a miss making room, a drop) sorts the stack by stamp into
// the list's tail, so the list orders one thread's releases exactly and
// those of concurrent threads roughly (see NextReleaseStamp).
// Held frames keep their place and are passed over; a frame is freed only
// while nobody holds it and no release of it waits on the stack.
//
// When the cache is full the least recently released unheld frame goes, a
// changed one only after its file has spilled it (into the journal, or
// straight into an unprotected file), together with the changed frames due
// to go soon after it. Frames that cannot go (held, or
// changed in a read-only file) let the cache grow past its size.
#include <algorithm>
#include <cstdint>

#include "platform/os/system.h"
#include "platform/pagestor/pagefile_internal.h"

namespace {

// The frames of every cache come from 2 MiB slabs, aligned to their size so
// that a frame finds its slab by rounding down. The first slot of a slab
// holds its head; free slots form a list in each slab, and slabs with a
// free slot a list of their own. An empty slab goes back to the system
// unless it is the only one with room, so a cache that shrinks gives its
// memory back. Under AddressSanitizer frames take the ordinary heap, which
// it watches.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFrameSlabs = false;
#else
constexpr bool kFrameSlabs = true;
#endif

class FrameSlabs {
 public:
  static FrameSlabs& Get() {
    // Never destroyed: frames of static caches may go after it would.
    static FrameSlabs* slabs = new FrameSlabs;
    return *slabs;
  }

  void* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slab* s = open_;
    if (s == nullptr) {
      void* memory = os::AllocAlignedMemory(kSlabBytes);
      if (memory == nullptr) throw std::bad_alloc();
      s = new (memory) Slab;
      Link(s);
      ++count_;
    }
    void* slot;
    if (s->free != nullptr) {
      slot = s->free;
      s->free = s->free->next;
    } else {
      slot = reinterpret_cast<char*>(s) + s->carved++ * kSlot;
    }
    ++s->used;
    if (s->free == nullptr && s->carved == kSlots) Unlink(s);
    return slot;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  void Give(void* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(slot) & ~(kSlabBytes - 1));
    auto* node = static_cast<FreeSlot*>(slot);
    node->next = s->free;
    s->free = node;
    if (!s->listed) Link(s);
    if (--s->used == 0 && !(open_ == s && s->next == nullptr)) {
      Unlink(s);
      os::FreeAlignedMemory(s, kSlabBytes);
      --count_;
    }
  }

 private:
  static constexpr size_t kSlabBytes = size_t{2} << 20;
  static constexpr size_t kSlot = sizeof(CPageFrame);
  static constexpr size_t kSlots = kSlabBytes / kSlot;
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Slab {
    FreeSlot* free = nullptr;
    size_t used = 0;
    size_t carved = 1;  // slot 0 is this head
    Slab* prev = nullptr;
    Slab* next = nullptr;
    bool listed = false;
  };
  static_assert(sizeof(Slab) <= kSlot && kSlot % alignof(CPageFrame) == 0);

  void Link(Slab* s) {
    s->prev = nullptr;
    s->next = open_;
    if (open_ != nullptr) open_->prev = s;
    open_ = s;
    s->listed = true;
  }
  void Unlink(Slab* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (open_ == s) open_ = s->next;
    s->prev = s->next = nullptr;
    s->listed = false;
  }

  std::mutex mutex_;
  Slab* open_ = nullptr;  // slabs with a free slot
  size_t count_ = 0;
};

}  // namespace

namespace {
std::atomic<uint64_t> g_framesMade{0};
std::atomic<unsigned> g_threadShards{0};
}  // namespace

// Threads take shards in turn, so the workers of one wave, started
// together, each write a line of their own.
unsigned pagestor_internal::ShardedSharedLock::NextShard() {
  return g_threadShards.fetch_add(1, std::memory_order_relaxed) % kShards;
}

void pagestor_internal::ShardedSharedLock::WaitForWriter() const {
  for (int spins = 0; writer_.load(std::memory_order_relaxed); ++spins) {
    if (spins >= 64) os::YieldThread();
  }
}

void pagestor_internal::ShardedSharedLock::lock() {
  int spins = 0;
  for (bool idle = false; !writer_.compare_exchange_weak(idle, true); idle = false) {
    if (++spins >= 64) os::YieldThread();
  }
  for (const Shard& s : shards_) {
    while (s.readers.load() != 0) {
      if (++spins >= 64) os::YieldThread();
    }
  }
}

uint64_t pagestor_internal::FramesMade() { return g_framesMade.load(std::memory_order_relaxed); }

size_t pagestor_internal::FrameSlabCount() { return FrameSlabs::Get().Count(); }

void* CPageFrame::operator new(size_t size) {
  g_framesMade.fetch_add(1, std::memory_order_relaxed);
  if (!kFrameSlabs) return ::operator new(size, std::align_val_t{alignof(CPageFrame)});
  return FrameSlabs::Get().Take();
}

void* CPageFrame::operator new(size_t size, std::align_val_t) { return operator new(size); }

void CPageFrame::operator delete(void* frame) noexcept {
  if (frame == nullptr) return;
  if (!kFrameSlabs) return ::operator delete(frame, std::align_val_t{alignof(CPageFrame)});
  FrameSlabs::Get().Give(frame);
}

void CPageFrame::operator delete(void* frame, std::align_val_t) noexcept { operator delete(frame); }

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
  impl_->spareFrames.clear();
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

std::unique_ptr<CPageFrame> CCacheManager::Impl::NewFrame(CFileManager::Impl* owner, int page) {
  std::unique_ptr<CPageFrame> f;
  if (spareFrames.empty()) {
    f = std::make_unique<CPageFrame>();
  } else {
    // An evicted frame: nobody can reach it any more, so only its state
    // needs to be as new (the caller fills the whole image).
    f = std::move(spareFrames.back());
    spareFrames.pop_back();
    f->dirty = f->inLru = false;
    f->lruPrev = f->lruNext = f->pendingNext = nullptr;
    f->released.store(0);
    f->pending.store(false);
    f->rec().usedCount = 0;
    f->rec().changed = false;
  }
  f->cache = this;
  f->owner = owner;
  f->page = page;
  f->rec().page = page;
  return f;
}

void CCacheManager::Impl::Publish(std::unique_ptr<CPageFrame> f) {
  CPageFrame* raw = f.get();
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  if (CPageFrame* old = raw->owner->frameTable.Get(raw->page)) {
    if (old->inLru) Unlink(old);
    --frames.n;
    // The new frame takes the old one's place among the changed frames.
    if (old->dirty) {
      raw->dirty = true;
      raw->dirtyAt = old->dirtyAt;
      raw->owner->dirtyFrames[old->dirtyAt] = raw;
    }
  }
  raw->owner->frameTable.Put(std::move(f));
  ++frames.n;
  Append(raw);
}

CPageFrame* CCacheManager::Impl::Insert(CFileManager::Impl* owner, int page) {
  return InsertFilled(owner, page, [](char*) { return true; });
}

CPageFrame* CCacheManager::Impl::PinCached(const CFileManager::Impl* owner, int page) {
  std::shared_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  CPageFrame* f = owner->frameTable.Get(page);
  if (f == nullptr) return nullptr;
  // The image's first line (a node's title) and its middle (a binary
  // search's first probe) load while the locked add waits for the frame.
  __builtin_prefetch(f->image);
  __builtin_prefetch(f->image + PAGESTOR_PAGE_SIZE / 2);
  Pin(f);
  return f;
}

CPageFrame* CCacheManager::Impl::FindHeld(const CFileManager::Impl* owner, int page) {
  std::shared_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  CPageFrame* f = owner->frameTable.Get(page);
  return f != nullptr && Holders(f) > 0 ? f : nullptr;
}

bool CCacheManager::Impl::Release(CPageFrame* f, bool cold) {
  std::atomic_ref<int> count = Count(f);
  int held = count.load();
  if ((held & (kOrphan - 1)) == 0) return false;
  // Stamp and stack before the hold goes: once it has, the frame may be
  // freed, and a frame on the stack never is. Stamps only order releases,
  // so concurrent ones may share a stamp. A frame still on the stack is not
  // stacked again: the drain clears pending before it reads the stamp (both
  // sequentially consistent), so it reads this one.
  f->released.store(cold ? kColdStamp : NextReleaseStamp());
  if (!f->pending.load() && !f->pending.exchange(true)) {
    CPageFrame* head = releaseHead.load();
    do {
      f->pendingNext = head;
    } while (!releaseHead.compare_exchange_weak(head, f));
  }
  while (!count.compare_exchange_weak(held, held - 1)) {
    if ((held & (kOrphan - 1)) == 0) return false;
  }
  if (held - 1 == kOrphan) {
    // The last hold of an orphan: free it now.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Drain();
  }
  return true;
}

void CCacheManager::Impl::Drain() {
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  DrainLocked();
}

void CCacheManager::Impl::DrainLocked() {
  CPageFrame* f = releaseHead.exchange(nullptr);
  drainBuffer.clear();
  while (f != nullptr) {
    CPageFrame* next = f->pendingNext;
    // Cleared before the stamp is read: a release after this line stacks again.
    f->pending.store(false);
    drainBuffer.emplace_back(f->released.load(), f);
    f = next;
  }
  std::sort(drainBuffer.begin(), drainBuffer.end());
  // Later releases stamp past all of these, on whichever thread.
  if (!drainBuffer.empty() && drainBuffer.back().first >= releaseClock.load(std::memory_order_relaxed)) {
    releaseClock.store(drainBuffer.back().first + 1, std::memory_order_relaxed);
  }
  // Cold releases sort first and go to the front of the list.
  for (const auto& entry : drainBuffer) {
    CPageFrame* g = entry.second;
    if (!g->inLru) continue;  // an orphan
    Unlink(g);
    if (entry.first == kColdStamp) {
      Prepend(g);
    } else {
      Append(g);
    }
  }
  for (size_t i = orphans.size(); i-- > 0;) {
    CPageFrame* o = orphans[i].get();
    if (Count(o).load() == kOrphan && !o->pending.load()) orphans.erase(orphans.begin() + static_cast<long>(i));
  }
}

bool CCacheManager::Impl::Remove(CPageFrame* f) {
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  if (!Idle(f)) return false;
  if (f->inLru) Unlink(f);
  if (f->owner->frameTable.Get(f->page) != f) return true;
  std::unique_ptr<CPageFrame> gone = f->owner->frameTable.Take(f->page);
  --frames.n;
  if (spareFrames.size() < kSpareFrames) spareFrames.push_back(std::move(gone));
  return true;
}

void CCacheManager::Impl::Orphan(CPageFrame* f) {
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  if (f->inLru) Unlink(f);
  if (f->owner->frameTable.Get(f->page) != f) return;
  std::unique_ptr<CPageFrame> owned = f->owner->frameTable.Take(f->page);
  --frames.n;
  // From here no hit finds the frame; whoever still holds it frees it.
  const int before = Count(f).fetch_add(kOrphan);
  if (before == 0 && !f->pending.load()) return;
  // A frame on the release stack lives until a drain takes it off. The
  // drain sorts the whole stack, so it runs once per kOrphanDrain orphans,
  // not at every deleted page.
  orphans.push_back(std::move(owned));
  if (orphans.size() >= kOrphanDrain) DrainLocked();
}

bool CCacheManager::Impl::ReleaseOrphan(const CFileManager::Impl* owner, int page) {
  CPageFrame* found = nullptr;
  for (const auto& o : orphans) {
    if (o->owner == owner && o->page == page && Holders(o.get()) > 0) {
      found = o.get();
      break;
    }
  }
  return found != nullptr && Release(found);
}

void CCacheManager::Impl::MakeRoom() {
  // Below capacity nothing goes, so the release stack may wait: its stamps
  // keep the order. Orphans waiting to be freed are freed once they are many.
  if (static_cast<int>(frames.n) < capacity && orphans.size() < kOrphanDrain) return;
  Drain();
  CPageFrame* f = lruHead;
  while (static_cast<int>(frames.n) >= capacity && f != nullptr) {
    CPageFrame* next = f->lruNext;
    if (Idle(f) && (!f->dirty || SpillIdle(f))) Remove(f);
    f = next;
  }
}

bool CCacheManager::Impl::SpillIdle(CPageFrame* f) {
  // No hit may take a frame while its image goes out: its holder could
  // change the image under the write, and a change marked while the frame
  // is still listed as changed would be forgotten when the spill unlists it.
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  return Idle(f) && SpillFrom(f);
}

bool CCacheManager::Impl::SpillFrom(CPageFrame* f) {
  // The changed frames that go next go out with f in one write; they stay
  // cached, clean, so their own eviction writes nothing and a hit on them
  // reads nothing back. The window is short and close to the list's head,
  // so few of them are changed again before they go.
  const int window = std::clamp(capacity / 4, 1, kSpillWindow);
  spillBuffer.clear();
  spillBuffer.push_back(f);
  int seen = 1;
  for (CPageFrame* g = f->lruNext; g != nullptr && seen < window && static_cast<int>(spillBuffer.size()) < kSpillBatch;
       g = g->lruNext, ++seen) {
    if (g->dirty && g->owner == f->owner && Idle(g)) spillBuffer.push_back(g);
  }
  return f->owner->SpillFrames(spillBuffer);
}

void CCacheManager::Impl::DropOwner(CFileManager::Impl* owner) {
  std::unique_lock<pagestor_internal::ShardedSharedLock> lock(frameLock);
  DrainLocked();
  std::vector<CPageFrame*> all;
  owner->frameTable.ForEach([&all](CPageFrame* f) { all.push_back(f); });
  for (CPageFrame* f : all) {
    if (f->inLru) Unlink(f);
    std::unique_ptr<CPageFrame> owned = owner->frameTable.Take(f->page);
    --frames.n;
    // A frame still held outlives the file until its last release.
    const int before = Count(f).fetch_add(kOrphan);
    if (before != 0 || f->pending.load()) orphans.push_back(std::move(owned));
  }
  owner->frameTable.Clear();
  for (size_t i = orphans.size(); i-- > 0;) {
    CPageFrame* o = orphans[i].get();
    if (o->owner == owner && Count(o).load() == kOrphan && !o->pending.load()) {
      orphans.erase(orphans.begin() + static_cast<long>(i));
    }
  }
}

void CCacheManager::Impl::DropClean(const CFileManager::Impl* owner) {
  Drain();
  for (CPageFrame* f = lruHead; f != nullptr;) {
    CPageFrame* next = f->lruNext;
    if (!f->dirty && (owner == nullptr || f->owner == owner)) Remove(f);
    f = next;
  }
}

int CCacheManager::Impl::CountOwner(const CFileManager::Impl* owner) const {
  return static_cast<int>(owner->frameTable.Size());
}
