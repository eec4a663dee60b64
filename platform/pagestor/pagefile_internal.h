// Inner parts of the paged file manager shared by its source files (not part
// of the layer's interface): page image helpers, the journal in the
// protection file, cache frames and the file manager's state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/file.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace pagestor_internal {

constexpr int kPage = PAGESTOR_PAGE_SIZE;

using utilon::Load;
using utilon::Store;

uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

// Cache frames made so far by every cache of the process, and the 2 MiB
// slabs their memory takes now (none under AddressSanitizer).
uint64_t FramesMade();
size_t FrameSlabCount();

// File header page.
constexpr int kHdrMagic = 0;
constexpr int kHdrVersion = 4;
constexpr int kHdrTime = 8;
constexpr int kHdrFileCount = 16;
constexpr int kHdrPageCount = 20;
constexpr int kHdrSegCount = 24;
constexpr int kHdrStartSegTable = 28;
constexpr int kHdrFirstSegTable = 32;
constexpr int kHdrComplete = 36;
constexpr int kHdrSegTableNum = 40;
constexpr int kHdrGuid = 44;
constexpr uint32_t kFileMagic = 0x50445256;  // "VRDP"
constexpr int32_t kFileVersion = 1;

// Segment-table page: header words, then 340 entries of 12 bytes.
constexpr int kStCount = 0;
constexpr int kStFirstFree = 4;
constexpr int kStFirstAvail = 8;
constexpr int kStNextTable = 12;
constexpr int kStEntries = 16;
constexpr int kStEntrySize = 12;
inline int StEntry(int s) { return kStEntries + s * kStEntrySize; }

// Segment page: header words, then 1020 slots.
constexpr int kSgBase = 0;
constexpr int kSgUsed = 4;
constexpr int kSgAlloc = 8;
constexpr int kSgFirstFree = 12;
constexpr int kSgSlots = 16;
inline int SgSlot(int k) { return kSgSlots + k * 4; }

static_assert(kStEntries + PAGESTOR_SEGTABLE_ENTRIES * kStEntrySize == kPage, "segment-table page is full");
static_assert(kSgSlots + PAGESTOR_SEG_SLOTS * 4 == kPage, "segment page is full");

// Largest logical page number + 1.
constexpr int64_t kMaxLogical = int64_t{DEF_SEGTABLE_NUM} * PAGESTOR_PAGES_PER_SEGTABLE;

// Copies a NUL-terminated text of at most 64 bytes.
inline std::string GuidString(const char* p) {
  size_t n = 0;
  while (n < 64 && p[n] != 0) ++n;
  return std::string(p, n);
}

// Protection file: a header page (its first 512-byte sector carries all that
// matters) and then the records of committed atoms.
constexpr uint32_t kJrnMagic = 0x4A505256;     // "VRPJ"
constexpr uint32_t kRecPageMagic = 0x47415052;  // "RPAG"
constexpr uint32_t kRecCommitMagic = 0x544D4352;  // "RCMT"
constexpr int kJrnHdrEpoch = 4;
constexpr int kJrnHdrVersion = 8;
constexpr int kJrnHdrCrc = 12;
constexpr int kJrnHdrGuid = 16;
constexpr int kJrnHdrTitle = 80;
constexpr int kJrnHdrStart = 100;  // version 2: offset of the epoch's first record
constexpr int kJrnSector = 512;
constexpr int kRecHeader = 64;
constexpr int kRecPageSize = kRecHeader + kPage;

// Journal offsets by physical page (-1, the header page, included), in
// chunks made on first use: a lookup is two indexings and takes nothing
// from the heap, where pages are dense.
class PageOffsets {
 public:
  // The offset of a page's image; 0 when there is none.
  uint64_t Get(int phys) const {
    const size_t i = Slot(phys);
    const size_t c = i / kChunk;
    return c < chunks_.size() && chunks_[c] ? chunks_[c]->at[i % kChunk] : 0;
  }
  // Sets a page's offset; 0 removes it.
  void Set(int phys, uint64_t at);
  size_t Size() const { return count_; }
  void Clear() {
    chunks_.clear();
    count_ = 0;
  }
  // Calls fn(phys, offset) for every page, by ascending physical page.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (!chunks_[c]) continue;
      for (size_t k = 0; k < kChunk; ++k) {
        if (chunks_[c]->at[k] != 0) fn(static_cast<int>(c * kChunk + k) - 1, chunks_[c]->at[k]);
      }
    }
  }

 private:
  static constexpr size_t kChunk = 1024;
  static size_t Slot(int phys) { return static_cast<size_t>(static_cast<int64_t>(phys) + 1); }
  struct Chunk {
    uint64_t at[kChunk] = {};
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t count_ = 0;
};

// The journal: writes records, finds committed images, replays.
class Journal {
 public:
  // Reads the header and the committed records. Returns Ok with *valid false
  // when the file holds no usable header.
  os::Status Load(os::File* file, bool* valid);
  // Starts an empty journal of a new epoch carrying the GUID and title. The
  // header must be durable before a new record may overwrite an older
  // epoch's committed one: otherwise a power cut could leave the old header
  // over a prefix of its atoms, and replaying that prefix would take pages
  // back in time. Shrink cuts the file back to its header page and Sync
  // syncs the header. Defer leaves the header to the next sync of the
  // journal (the next commit's): until then the new epoch's records go
  // where the old epoch has none, before its first record or after its
  // last, and a record that would reach the old epoch's syncs first.
  // `data` (optional) is the file the old epoch's images were copied into:
  // it is synced before the new header is written, since from then on no
  // replay restores those images. With Defer that sync waits for the
  // header's, so the copy reaches the disk while the next atom is built.
  enum class ResetMode { Shrink, Sync, Defer };
  os::Status Reset(os::File* file, const std::string& guid, const FileTitle& title, ResetMode mode,
                   os::File* data = nullptr);
  // True once the sync of a deferred reset's data file failed: the new
  // header is never written, every later sync of the journal fails, and
  // only a reopen (which replays the old epoch) goes on.
  bool DataSyncFailed() const { return dataSyncFailed_; }
  // Writes page images (physical page, -1 the header page) into the open
  // atom; not synced.
  os::Status Append(os::File* file, const std::vector<std::pair<int, const char*>>& pages);
  // Appends the commit record of what was appended since the last one and
  // syncs. When the sync fails the record is overwritten (best effort), so
  // that a commit that answered failure is not found by a later Load.
  os::Status Commit(os::File* file);
  // Gives up the records appended since the last commit: the next ones go
  // where they began, under a fresh atom number, so that no stale record of
  // the failed atom can be taken for one of a later atom.
  void Rewind();
  // Physical pages whose latest image is an uncommitted record.
  std::vector<int> PendingPages() const;
  // Reads the latest image of a physical page; false when there is none.
  bool Find(int phys, uint64_t* offset) const;

  uint64_t End() const { return end_; }
  // Bytes of the epoch's records.
  uint64_t Size() const { return end_ - start_; }
  bool HasRecords() const { return index_.Size() != 0; }
  bool HasPending() const { return !pending_.empty(); }
  // Physical page and offset of every latest image, by physical page.
  std::vector<std::pair<int, uint64_t>> Index() const;
  const std::string& Guid() const { return guid_; }
  const FileTitle& TitleCopy() const { return title_; }
  uint32_t Epoch() const { return epoch_; }
  void Forget();

 private:
  uint32_t epoch_ = 0;
  // After a load the next epoch skips one number: a header left unsynced by
  // a deferred reset may have lost the power cut while records of its epoch
  // reached the disk.
  bool skipEpoch_ = false;
  uint32_t seq_ = 0;
  uint64_t start_ = kPage;  // the epoch's first record
  // While the header is not durable, a write that reaches past this offset
  // syncs the journal first (the old epoch's committed records lie there).
  uint64_t guard_ = UINT64_MAX;
  // A deferred header, written again before every sync until one succeeds:
  // a failed sync may have dropped it from the system's cache, and a later
  // sync that succeeds says nothing about it.
  std::vector<char> header_;
  bool headerPending_ = false;
  // The data file the pending header waits for (see Reset).
  os::File* dataBarrier_ = nullptr;
  bool dataSyncFailed_ = false;
  uint64_t end_ = kPage;
  uint64_t committedEnd_ = kPage;  // end of the last committed atom
  // The open atom's records in file order from committedEnd_: physical page
  // and image checksum, chained into the commit record.
  std::vector<std::pair<int, uint32_t>> pending_;
  // Physical page -> offset of its latest image; an offset past
  // committedEnd_ is a record of the open atom.
  PageOffsets index_;
  // The pages of the open atom's records, each once, with the committed
  // offset its record shadows (0: none), to put back at Rewind.
  std::vector<std::pair<int, uint64_t>> shadowed_;
  std::string guid_;
  FileTitle title_{};
  // Kept between appends: the records of one write, and which pages of an
  // append rewrite a record of the open atom (by its place) or add one.
  std::vector<char> scratch_;
  std::vector<std::pair<size_t, const char*>> rewrites_;
  std::vector<std::pair<int, const char*>> appends_;
  void MakeRecord(char* rec, int phys, const char* image, uint32_t imageCrc) const;
  os::Status WriteGuarded(os::File* file, uint64_t at, const void* data, size_t n);
  // Syncs the journal, the pending header with it; after it the guard is off.
  os::Status SyncWithHeader(os::File* file);
};

// A reader-writer lock whose readers write only their thread's shard, so
// page hits on different threads share no written cache line; a writer
// raises one flag and waits until every shard is empty. Writers are rare
// (publishing a miss, eviction, draining releases, dropping a file). Not
// recursive.
class ShardedSharedLock {
 public:
  void lock_shared() {
    std::atomic<int>& readers = shards_[ThisThreadShard()].readers;
    for (;;) {
      // Both sequentially consistent: the reader sees the flag or the writer
      // sees the count.
      readers.fetch_add(1);
      if (!writer_.load()) return;
      readers.fetch_sub(1, std::memory_order_release);
      WaitForWriter();
    }
  }
  void unlock_shared() { shards_[ThisThreadShard()].readers.fetch_sub(1, std::memory_order_release); }
  void lock();
  void unlock() { writer_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kShards = 16;
  struct alignas(128) Shard {
    std::atomic<int> readers{0};
  };
  static unsigned ThisThreadShard() {
    static thread_local unsigned shard = kShards;
    if (shard == kShards) shard = NextShard();
    return shard;
  }
  static unsigned NextShard();
  void WaitForWriter() const;

  alignas(128) std::atomic<bool> writer_{false};
  Shard shards_[kShards];
};

// The physical page of every logical page, as the segment maps give it,
// readable on any thread without the file's mutex: checking a record's
// address must not serialise the calculation workers. Written only under
// the mutex, one entry at a time, so a reader sees each page before or
// after a change. Entries of unmapped pages hold -1. Chunks live as long as
// the file manager, so a reader never sees one go.
class PageAddrs {
 public:
  PageAddrs() = default;
  PageAddrs(const PageAddrs&) = delete;
  PageAddrs& operator=(const PageAddrs&) = delete;
  ~PageAddrs();

  int Get(int page) const {
    if (page < 0 || page >= kMaxLogical) return -1;
    const Table* t = tables_[page / PAGESTOR_PAGES_PER_SEGTABLE].load(std::memory_order_acquire);
    if (t == nullptr) return -1;
    const int r = page % PAGESTOR_PAGES_PER_SEGTABLE;
    const Segment* s = t->segments[r / PAGESTOR_SEG_SLOTS].load(std::memory_order_acquire);
    return s == nullptr ? -1 : s->phys[r % PAGESTOR_SEG_SLOTS].load(std::memory_order_acquire);
  }
  void Set(int page, int phys);
  // Calls fn(page) for every page whose entry may hold an address.
  template <class Fn>
  void ForEachKnown(Fn fn) const {
    for (int t = 0; t < DEF_SEGTABLE_NUM; ++t) {
      const Table* table = tables_[t].load(std::memory_order_relaxed);
      if (table == nullptr) continue;
      for (int s = 0; s < PAGESTOR_SEGTABLE_ENTRIES; ++s) {
        if (table->segments[s].load(std::memory_order_relaxed) == nullptr) continue;
        const int base = t * PAGESTOR_PAGES_PER_SEGTABLE + s * PAGESTOR_SEG_SLOTS;
        for (int k = 0; k < PAGESTOR_SEG_SLOTS; ++k) fn(base + k);
      }
    }
  }

 private:
  struct Segment {
    Segment() {
      for (auto& p : phys) p.store(-1, std::memory_order_relaxed);
    }
    std::atomic<int32_t> phys[PAGESTOR_SEG_SLOTS];
  };
  struct Table {
    std::atomic<Segment*> segments[PAGESTOR_SEGTABLE_ENTRIES] = {};
  };
  std::atomic<Table*> tables_[DEF_SEGTABLE_NUM] = {};
};

}  // namespace pagestor_internal

// A cached page of one file; the CPageCache part is what callers hold. All
// frames sit in the cache's recency list; a held frame keeps its place there
// until it is released, and eviction passes over held frames.
//
// The fields a hit and a release touch share the frame's first cache line,
// and the image follows it in the same allocation: a hit knows where the
// image lies before it has read the frame, so both come from memory at once.
struct alignas(64) CPageFrame : CPageCache {
  CPageFrame() { data = image; }
  CPageFrame(const CPageFrame&) = delete;
  CPageFrame& operator=(const CPageFrame&) = delete;

  CPageCache& rec() { return *this; }  // the caller's view of this frame

  // Frames are carved from 2 MiB slabs the kernel may back with huge pages:
  // with 4 KiB pages a hit on a large cache would miss the TLB on almost
  // every frame it touches.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::align_val_t);
  static void operator delete(void* frame) noexcept;
  static void operator delete(void* frame, std::align_val_t) noexcept;

  CCacheManager::Impl* cache = nullptr;
  // Releases take no lock: each stamps the frame and puts it once on the
  // cache's release stack; the stack is brought into the recency list, in
  // stamp order, before the list is used (see CCacheManager::Impl::Drain).
  std::atomic<uint64_t> released{0};
  CPageFrame* pendingNext = nullptr;
  std::atomic<bool> pending{false};
  // Listed in the owner's dirtyFrames. Changed under the cache's mutex only;
  // a changed release of a frame listed already reads it without the mutex.
  std::atomic<bool> dirty{false};
  int page = -1;
  CFileManager::Impl* owner = nullptr;

  alignas(64) char image[PAGESTOR_PAGE_SIZE];  // not zeroed: its filler writes all of it

  size_t dirtyAt = 0;  // its place in the owner's dirtyFrames while dirty
  bool inLru = false;
  CPageFrame* lruPrev = nullptr;
  CPageFrame* lruNext = nullptr;
};

// The cached frames of one file by logical page: one chunk of slots per
// segment's worth of pages, made on first use and dropped when empty, so a
// lookup is two indexings and the table stays small for sparse page numbers.
// Changed under the cache's mutex and frameLock together; read under either.
class CFrameTable {
 public:
  static constexpr int kChunk = PAGESTOR_SEG_SLOTS;

  CPageFrame* Get(int page) const {
    if (page < 0) return nullptr;
    const size_t c = static_cast<size_t>(page) / kChunk;
    if (c >= chunks_.size() || !chunks_[c]) return nullptr;
    return chunks_[c]->slots[static_cast<size_t>(page) % kChunk].get();
  }
  // Stores a frame under its page, replacing (and destroying) any earlier one.
  void Put(std::unique_ptr<CPageFrame> f);
  // Takes the frame of a page out of the table; null when there is none.
  std::unique_ptr<CPageFrame> Take(int page);
  size_t Size() const { return count_; }
  // Calls fn(CPageFrame*) for every frame; fn must not change the table.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (const auto& chunk : chunks_) {
      if (!chunk) continue;
      for (const auto& f : chunk->slots) {
        if (f) fn(f.get());
      }
    }
  }
  void Clear() {
    chunks_.clear();
    count_ = 0;
  }

 private:
  struct Chunk {
    std::unique_ptr<CPageFrame> slots[kChunk];
    int used = 0;
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t count_ = 0;
};

struct CCacheManager::Impl {
  // Held by everything but page hits and releases: misses, changes, eviction.
  std::recursive_mutex mutex;
  // Guards the frame tables and the recency list against page hits: hits
  // take it shared, changes to the tables or the list take it exclusively
  // while holding mutex too. Releases take neither.
  pagestor_internal::ShardedSharedLock frameLock;
  int capacity = 65536;

  // Frames of all files; they live in their files' tables.
  struct FrameCount {
    size_t n = 0;
    size_t size() const { return n; }
  };
  FrameCount frames;
  // Every frame of the tables, least recently released first (intrusive list).
  CPageFrame* lruHead = nullptr;
  CPageFrame* lruTail = nullptr;
  std::vector<std::unique_ptr<CPageFrame>> orphans;  // deleted while held or stacked
  static constexpr size_t kOrphanDrain = 64;
  std::atomic<CPageFrame*> releaseHead{nullptr};     // release stack
  // Release stamps start at this clock, which only a drain advances (past
  // every stamp it took), so releases read it but never write it. Between
  // drains each thread counts on from its own last stamp: one thread's
  // releases keep their exact order, while concurrent releases of different
  // threads are ordered only roughly until the next drain.
  alignas(128) std::atomic<uint64_t> releaseClock{1};
  static constexpr uint64_t kColdStamp = 0;
  uint64_t NextReleaseStamp() {
    static thread_local uint64_t last = 0;
    last = std::max(last + 1, releaseClock.load(std::memory_order_relaxed));
    return last;
  }
  std::vector<std::pair<uint64_t, CPageFrame*>> drainBuffer;
  // Changed frames leave the cache in batches: up to kSpillBatch of one
  // file among the kSpillWindow least recently released frames.
  static constexpr int kSpillBatch = 64;
  static constexpr int kSpillWindow = 256;
  std::vector<CPageFrame*> spillBuffer;
  // Frames evicted lately, for the next misses: a full cache takes nothing
  // from the heap per miss.
  static constexpr size_t kSpareFrames = 64;
  std::vector<std::unique_ptr<CPageFrame>> spareFrames;

  // Holder count of a frame; an orphan carries kOrphan on top of its holders.
  static constexpr int kOrphan = 1 << 30;
  static std::atomic_ref<int> Count(CPageFrame* f) { return std::atomic_ref<int>(f->usedCount); }
  static int Holders(CPageFrame* f) { return Count(f).load() & (kOrphan - 1); }

  CPageFrame* Find(const CFileManager::Impl* owner, int page) const;
  // A page hit: the frame, held, or null when the page is not cached. Takes
  // frameLock shared only.
  CPageFrame* PinCached(const CFileManager::Impl* owner, int page);
  // The cached frame of a page when somebody holds it (frameLock shared).
  CPageFrame* FindHeld(const CFileManager::Impl* owner, int page);
  // A new frame, published in its file's table (mutex held); makes room
  // first. Its image is undefined: the caller writes all of it.
  CPageFrame* Insert(CFileManager::Impl* owner, int page);
  // As Insert, but the frame is filled by fill before any reader can see it
  // (fill writes the whole image); null when fill fails.
  template <class Fill>
  CPageFrame* InsertFilled(CFileManager::Impl* owner, int page, Fill fill);
  void Pin(CPageFrame* f) { Count(f).fetch_add(1); }
  // Gives back one hold; no lock, except for the last hold of an orphan.
  // False when the frame was not held. cold: the frame goes to the front of
  // the recency list, to be the first to go (stamp kColdStamp).
  bool Release(CPageFrame* f, bool cold = false);
  // Brings the release stack into the recency list and frees orphans nobody
  // holds (mutex held).
  void Drain();
  // Unpublishes and frees an unheld frame; false (nothing done) when held.
  bool Remove(CPageFrame* f);
  // Removes a frame that may still be held: kept until its last release.
  void Orphan(CPageFrame* f);
  bool ReleaseOrphan(const CFileManager::Impl* owner, int page);
  void MakeRoom();
  // Spills the changed, unheld frame f and changed, unheld frames of its file
  // that follow it closely in the recency list; true when f is clean after.
  bool SpillFrom(CPageFrame* f);
  // SpillFrom with hits kept out; false when f is held again.
  bool SpillIdle(CPageFrame* f);
  void DropOwner(CFileManager::Impl* owner);
  // Drops unheld clean frames of one file, or of every file when owner is null.
  void DropClean(const CFileManager::Impl* owner);
  int CountOwner(const CFileManager::Impl* owner) const;

 private:
  // Whether nobody holds f and no release of it waits on the stack.
  static bool Idle(CPageFrame* f) { return Count(f).load() == 0 && !f->pending.load(); }
  void DrainLocked();
  void Publish(std::unique_ptr<CPageFrame> f);
  std::unique_ptr<CPageFrame> NewFrame(CFileManager::Impl* owner, int page);
  void Unlink(CPageFrame* f) {
    (f->lruPrev ? f->lruPrev->lruNext : lruHead) = f->lruNext;
    (f->lruNext ? f->lruNext->lruPrev : lruTail) = f->lruPrev;
    f->lruPrev = f->lruNext = nullptr;
    f->inLru = false;
  }
  void Prepend(CPageFrame* f) {
    f->lruNext = lruHead;
    f->lruPrev = nullptr;
    (lruHead ? lruHead->lruPrev : lruTail) = f;
    lruHead = f;
    f->inLru = true;
  }
  void Append(CPageFrame* f) {
    f->lruPrev = lruTail;
    f->lruNext = nullptr;
    (lruTail ? lruTail->lruNext : lruHead) = f;
    lruTail = f;
    f->inLru = true;
  }
};

struct CFileManager::Impl {
  explicit Impl(CFileManager* s) : self(s) {}
  // Close has dropped the frames already; this only keeps a frame that was
  // left from staying linked into a shared cache after the file is gone.
  ~Impl() {
    if (frameTable.Size() == 0 || cache == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    cache->impl()->DropOwner(this);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  CFileManager* self;
  CCacheManager* cache = nullptr;
  std::unique_ptr<CCacheManager> ownCache;
  std::recursive_mutex& Mutex() { return cache->impl()->mutex; }
  CFrameTable frameTable;  // this file's cached pages (cachemanager.cpp)

  // Settings.
  int64_t journalLimit = CFileManager::kDefaultJournalLimit;
  bool writeThrough = false;
  FlushControlStatus flushMode = FLUSHCONTROL_ATOM;
  bool checkAtomOnFlush = false;
  bool checkRefOnDel = false;
  bool throwOnError = false;

  // State of the open file.
  bool open = false;
  bool readOnly = false;
  // Refusing: a fault left the file in a state only a reopen can restore
  // (a failed checkpoint, a failed read inside an atom).
  bool failed = false;
  // A spill failed in this atom: changed pages stay in memory until it ends.
  bool spillBlocked = false;
  // A commit failed and its changes wait in memory for the next one.
  bool commitPending = false;
  bool dataComplete = true;
  bool protectedMode = false;  // a protection file journals the atoms
  int lastError = 0;
  int atomDepth = 0;
  std::u16string path;
  std::u16string protPath;
  std::unique_ptr<os::File> db;
  std::unique_ptr<os::File> jf;
  pagestor_internal::Journal journal;
  uint64_t rawSize = 0;
  std::vector<char> header;
  std::vector<std::unique_ptr<char[]>> segTables;
  std::vector<std::unique_ptr<char[]>> segPages;  // by physical page - 256
  std::vector<int32_t> rev;  // physical page -> logical page, -1 for none
  // What Lookup answers and the page count (0 while closed), kept for
  // readers that take no mutex; see Republish.
  pagestor_internal::PageAddrs addrs;
  std::atomic<int> pageCount{0};
  std::set<int> dirtyMeta;   // physical pages of changed segment tables and segments
  bool headerDirty = false;
  // The frames changed since the last commit, each at its dirtyAt: listing
  // and unlisting take nothing from the heap once the list has grown. A
  // listed frame stays in the file's table (only clean frames are evicted).
  std::vector<CPageFrame*> dirtyFrames;
  // The images of one spill or commit as {physical page, image}; kept so
  // that a write takes nothing from the heap.
  std::vector<std::pair<int, const char*>> writeImages;
  FileGuid guid{};

  // Memory caches (memorycache.cpp).
  struct MemoryState {
    std::vector<CMemoryCache*> caches;  // caches holding memory, oldest first
    int64_t bytes = 0;
  };
  MemoryState memory;
  int memoryLimitKB = 8192;
  int memoryBlocks = 100;

  // Header fields.
  int32_t H(int off) const { return pagestor_internal::Load<int32_t>(header.data() + off); }
  void SetH(int off, int32_t v) {
    pagestor_internal::Store<int32_t>(header.data() + off, v);
    headerDirty = true;
  }
  char* Meta(int phys);
  void MarkMeta(int phys) { dirtyMeta.insert(phys); }

  void SetError(int code) { lastError = code; }
  void Fail(int code) {
    failed = true;
    lastError = code;
  }

  // filemanager.cpp
  bool DoOpen(const char16_t* path, const char16_t* protPath, FileGuid* guid, uint32_t time,
              EnFileMode mode, bool regenerateGuid);
  bool LoadLayout();
  bool DoOpenInspect(const char16_t* path);  // inspectopen.cpp
  void ResetState();
  int Lookup(int page) const;
  // Brings addrs up to Lookup for the given pages, and the page count up to
  // the header; after every change of the layout (mutex held).
  void Republish(std::initializer_list<int> pages);
  // The same for every page: after opening, closing or a raw header write.
  void RepublishAll();
  bool ReadPhysical(int phys, char* buf);
  // Writes pages images of neighbouring physical pages from phys on.
  bool WritePhysicalDirect(int phys, const char* buf, size_t pages = 1);
  bool Commit();
  bool CommitFailed(os::Status st);
  // Copies the committed images into the file, syncs it, then starts a new
  // journal epoch; shrink also cuts the protection file back to one page and
  // syncs its header, which otherwise goes out with the next commit.
  bool Checkpoint(bool shrink = true);
  // The image of the cached frame of a physical page when it is the page's
  // latest committed image (the frame is unchanged and nobody holds it);
  // null otherwise (mutex held).
  const char* CommittedFrameImage(int phys) const;
  // Writes changed, unheld frames out of the cache (into the journal as
  // uncommitted records, or straight into an unprotected file), in as few
  // writes as the journal allows; they are clean afterwards. False, with
  // every frame still changed, when nothing may be or could be written.
  bool SpillFrames(const std::vector<CPageFrame*>& frames);
  CPageFrame* LoadFrame(int page);
  void MarkDirty(CPageFrame* f);
  // Takes a frame off dirtyFrames and marks it clean (its image is written).
  void UnlistDirty(CPageFrame* f);
  bool NewSegment(int* tOut, int* sOut);
  int AllocPage();
  bool FreePage(int page);
  os::OpenOptions Options() const;
};

inline CPageFrame* CCacheManager::Impl::Find(const CFileManager::Impl* owner, int page) const {
  return owner->frameTable.Get(page);
}

template <class Fill>
CPageFrame* CCacheManager::Impl::InsertFilled(CFileManager::Impl* owner, int page, Fill fill) {
  MakeRoom();
  std::unique_ptr<CPageFrame> f = NewFrame(owner, page);
  if (!fill(f->image)) return nullptr;
  CPageFrame* raw = f.get();
  Publish(std::move(f));
  return raw;
}
