// The paged file manager: opening and recovery, the page map (segment tables
// and segment pages), page allocation with dense physical pages, atoms and
// the commit and checkpoint of the journal.
//
// Physical page p lies at file offset (p + 1) * 4096. Pages 0..255 are the
// segment tables, 256..255+SegCount the segment pages, data pages follow up
// to PageCount - 1 without holes: a new segment page takes the place of the
// data page after the last segment (which moves to the end), a freed data page
// takes the last data page.
#include <algorithm>

#include "platform/os/system.h"
#include "platform/pagestor/memorycache.h"
#include "platform/pagestor/pagefile_internal.h"

using namespace pagestor_internal;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool EmptyPath(const char16_t* p) { return p == nullptr || p[0] == 0; }

std::unique_ptr<char[]> NewImage() {
  auto p = std::make_unique<char[]>(kPage);
  std::memset(p.get(), 0, kPage);
  return p;
}

// Chain ends are marked with -1 because 0 is a valid entry or table number; a page left all zero
// would read as chains starting at entry 0, and LoadLayout would reject it.
void InitEmptySegTable(char* st) {
  std::memset(st, 0, kPage);
  Store<int32_t>(st + kStCount, 0);
  Store<int32_t>(st + kStFirstFree, -1);
  Store<int32_t>(st + kStFirstAvail, -1);
  Store<int32_t>(st + kStNextTable, -1);
}

// A full disk keeps its own code, as CommitFailed passes it on to the caller; the refusals to open
// share one code and whatever is not listed counts as an I/O error.
int ErrorOf(os::Status st) {
  switch (st) {
    case os::Status::Ok: return PAGESTOR_OK;
    case os::Status::NotFound: return PAGESTOR_ERR_NOFILE;
    case os::Status::Access:
    case os::Status::Exists:
    case os::Status::Invalid:
    case os::Status::Unsupported: return PAGESTOR_ERR_OPEN;
    case os::Status::NoSpace: return PAGESTOR_ERR_DISKFULL;
    default: return PAGESTOR_ERR_IO;
  }
}

// Header checks that need no other page. rawPages: pages after the header in
// the file; extraPages: distinct pages the journal can supply.
int CheckHeader(const char* h, uint64_t rawPages, uint64_t extraPages) {
  // The checks run from identity to ranges to size, so that the code tells what kind of mismatch
  // came first. With 256 segment tables, a page count of 300 and 2 segments leave 42 data pages
  // and pass; 300 pages with 45 segments fail, as only 44 places follow the tables.
  if (Load<uint32_t>(h + kHdrMagic) != kFileMagic || Load<int32_t>(h + kHdrVersion) != kFileVersion) {
    return PAGESTOR_ERR_HEADER;
  }
  if (Load<int32_t>(h + kHdrSegTableNum) != DEF_SEGTABLE_NUM) return PAGESTOR_ERR_SEGTABLE;
  int32_t fc = Load<int32_t>(h + kHdrFileCount);
  int32_t pc = Load<int32_t>(h + kHdrPageCount);
  int32_t sc = Load<int32_t>(h + kHdrSegCount);
  int32_t start = Load<int32_t>(h + kHdrStartSegTable);
  int32_t first = Load<int32_t>(h + kHdrFirstSegTable);
  if (fc < DEF_SEGTABLE_NUM || pc > fc || sc < 0 || pc < DEF_SEGTABLE_NUM ||
      int64_t{pc} - DEF_SEGTABLE_NUM < sc) {
    return PAGESTOR_ERR_HEADER;
  }
  // A table count of 256 is allowed for the started tables but not for the first table with room,
  // which is an index (0 to 255) or -1 for none. The started tables must offer enough entries for
  // the segments claimed.
  if (start < 0 || start > DEF_SEGTABLE_NUM || first < -1 || first >= DEF_SEGTABLE_NUM ||
      int64_t{sc} > int64_t{start} * PAGESTOR_SEGTABLE_ENTRIES) {
    return PAGESTOR_ERR_SEGTABLE;
  }
  // A journal may hold pages the file has not grown to yet, so they count towards the pages in
  // use. Without a journal the file must already have its full announced length: a file count of
  // 300 needs 301 * 4096 = 1232896 bytes, the header included.
  if (static_cast<uint64_t>(pc) > rawPages + extraPages) return PAGESTOR_ERR_SIZE;
  if (extraPages == 0 && static_cast<uint64_t>(fc) > rawPages) return PAGESTOR_ERR_SIZE;
  return PAGESTOR_OK;
}

struct RawHeader {
  std::vector<char> bytes = std::vector<char>(kPage, 0);
  uint64_t size = 0;
};

// Reads the header without a manager and without changing the file. The size is tested before the
// read so that a file shorter than one page reports a bad header and not an I/O error. The segment
// tables are not looked at.
int ReadRawHeader(const char16_t* path, RawHeader* out) {
  if (EmptyPath(path)) return PAGESTOR_ERR_NOFILE;
  os::FileSystem* fs = os::CurrentFileSystem();
  std::unique_ptr<os::File> f;
  os::Status st = fs->Open(path, os::OpenMode::ReadOnly, os::OpenOptions{}, &f);
  if (st != os::Status::Ok) return st == os::Status::NotFound ? PAGESTOR_ERR_NOFILE : PAGESTOR_ERR_OPEN;
  if (f->Size(&out->size) != os::Status::Ok) return PAGESTOR_ERR_IO;
  if (out->size < static_cast<uint64_t>(kPage)) return PAGESTOR_ERR_HEADER;
  if (f->ReadExact(0, out->bytes.data(), kPage) != os::Status::Ok) return PAGESTOR_ERR_IO;
  if (Load<uint32_t>(out->bytes.data()) != kFileMagic || Load<int32_t>(out->bytes.data() + kHdrVersion) != kFileVersion) {
    return PAGESTOR_ERR_HEADER;
  }
  return PAGESTOR_OK;
}

// Whether a loaded journal belongs to a file whose header is `raw`:
// 1 it does, 0 it is foreign but holds nothing to replay, -1 it is foreign.
int JournalBelongs(const Journal& j, os::File* jf, const char* raw) {
  std::string fileGuid = GuidString(raw + kHdrGuid);
  if (j.Guid() == fileGuid) return 1;
  if (!j.HasRecords()) return 0;
  // Open can give a file a new GUID: the changed header goes into a journal that still carries the
  // old GUID, and the checkpoint then writes the file's header before it resets the journal.
  // Stopped between the two, file and journal differ in GUID, but the journaled header image (page
  // -1) has the file's and proves that they belong together.
  uint64_t at = 0;
  if (j.Find(-1, &at)) {
    std::vector<char> h(kPage);
    if (jf->ReadExact(at, h.data(), kPage) == os::Status::Ok && GuidString(h.data() + kHdrGuid) == fileGuid) {
      return 1;
    }
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and settings

CFileManager::CFileManager(int cachePages, int journalLimit, int memoryLimitKB, int memoryBlocks)
    : impl_(std::make_unique<Impl>(this)) {
  // A cache of its own lives as long as the manager. The journal limit is at least 65536 bytes, so
  // a limit of 0 or below does not cause a checkpoint after each small commit; the memory settings
  // fall back to defaults when not positive.
  impl_->ownCache = std::make_unique<CCacheManager>(cachePages);
  impl_->cache = impl_->ownCache.get();
  impl_->journalLimit = std::max<int64_t>(journalLimit, 1 << 16);
  impl_->memoryLimitKB = memoryLimitKB > 0 ? memoryLimitKB : 8192;
  impl_->memoryBlocks = memoryBlocks > 0 ? memoryBlocks : 100;
}

// A shared cache is only borrowed: it must live until this manager has closed, because closing
// drops the manager's frames from it. A null argument gives the manager a cache of its own.
CFileManager::CFileManager(CCacheManager* sharedCache) : impl_(std::make_unique<Impl>(this)) {
  if (sharedCache == nullptr) {
    impl_->ownCache = std::make_unique<CCacheManager>(65536);
    sharedCache = impl_->ownCache.get();
  }
  impl_->cache = sharedCache;
}

CFileManager::~CFileManager() {
  // An exception leaving a destructor would end the program, so it is swallowed here. The result
  // of Close is lost as well: a caller that must know whether the last commit succeeded calls
  // Close itself first.
  try {
    Close();
  } catch (...) {
  }
}

// Read when a file is opened, so a change affects the next New or Open and not the file that is
// open now.
void CFileManager::SetWriteThrough(bool on) { impl_->writeThrough = on; }
void CFileManager::SetJournalLimit(int bytes) {
  Lock lock(impl_->Mutex());
  impl_->journalLimit = std::max<int64_t>(bytes, 1 << 16);
}
// With FLUSHCONTROL_FLUSH the outermost EndAtom returns without committing; the changes then stay
// in memory (or spilled) until a Flush, a Close or an EndAtom under another mode commits them.
void CFileManager::SetFlushControlStatus(FlushControlStatus status) {
  Lock lock(impl_->Mutex());
  impl_->flushMode = status;
}
FlushControlStatus CFileManager::GetFlushControlStatus() const { return impl_->flushMode; }
void CFileManager::SetCheckAtomCountWhenFlush(bool on) { impl_->checkAtomOnFlush = on; }
void CFileManager::SetCheckRefCountBeforeDel(bool on) { impl_->checkRefOnDel = on; }
void CFileManager::InnerSetThrowException(bool on) { impl_->throwOnError = on; }

// A clock at or before zero gives 1, because Open takes a time of 0 to mean that the stored time
// stays as it is.
uint32_t CFileManager::GetTime() {
  int64_t t = os::WallTimeSeconds();
  return t > 0 ? static_cast<uint32_t>(t) : 1u;
}

bool CFileManager::IsOpen() const { return impl_->open; }
bool CFileManager::isReadOnly() const { return impl_->readOnly; }
bool CFileManager::isDataComplete() const { return impl_->open && impl_->dataComplete; }
// False also after a commit that failed but can be repeated (commitPending): the changes are still
// in memory, and the next successful Commit makes this true again.
bool CFileManager::IsTransactionComplete() const {
  return impl_->atomDepth == 0 && !impl_->failed && !impl_->commitPending;
}
const std::u16string& CFileManager::GetPath() const { return impl_->path; }
const std::u16string& CFileManager::GetProtectionPath() const { return impl_->protPath; }
// Read without the mutex; the acquire pairs with the release stores in Republish.
int CFileManager::GetPageCount() const { return impl_->pageCount.load(std::memory_order_acquire); }
CCacheManager* CFileManager::GetCacheManager() const { return impl_->cache; }
int CFileManager::GetLastError() const { return impl_->lastError; }
const FileGuid& CFileManager::GetGuid() const { return impl_->guid; }
int CFileManager::GetAtomDepth() const { return impl_->atomDepth; }

int CFileManager::GetTotalExternalPage() const { return impl_->cache->GetCachedPageCount(); }

void CFileManager::ClearFreeMemory() {
  Lock lock(impl_->Mutex());
  impl_->cache->impl()->DropClean(impl_.get());
  CMemoryCache::FreeUnused(this);
}

// ---------------------------------------------------------------------------
// Inner state

os::OpenOptions CFileManager::Impl::Options() const {
  os::OpenOptions o;
  o.writeThrough = writeThrough;
  return o;
}

// Writes nothing: whatever is still listed as changed is dropped, so callers commit first if they
// want it kept. The error code is left alone, and so are the settings and paths. RepublishAll
// comes last because it needs open to be false already: Lookup then answers -1, which clears the
// published addresses, and the count becomes 0.
void CFileManager::Impl::ResetState() {
  cache->impl()->DropOwner(this);
  if (db) db->Close();
  if (jf) jf->Close();
  db.reset();
  jf.reset();
  journal = Journal{};
  open = readOnly = failed = protectedMode = spillBlocked = commitPending = false;
  dataComplete = true;
  atomDepth = 0;
  rawSize = 0;
  header.clear();
  segTables.clear();
  segPages.clear();
  rev.clear();
  dirtyMeta.clear();
  dirtyFrames.clear();
  headerDirty = false;
  RepublishAll();
}

// Maps a physical page number to the memory image of a segment table or segment page. Page 3 is
// segment table 3, page 258 is segPages[2]. A number past the last segment gives null, and so does
// a negative one, which turns into a huge index.
char* CFileManager::Impl::Meta(int phys) {
  if (phys >= 0 && phys < DEF_SEGTABLE_NUM) return segTables[phys].get();
  size_t i = static_cast<size_t>(phys - DEF_SEGTABLE_NUM);
  return i < segPages.size() ? segPages[i].get() : nullptr;
}

// The journal is asked first because it holds newer images than the file, among them pages that an
// open atom has spilled. Otherwise page p is read behind the header page: page 299 lies at 300 *
// 4096 = 1228800.
bool CFileManager::Impl::ReadPhysical(int phys, char* buf) {
  uint64_t at = 0;
  if (jf && journal.Find(phys, &at)) return jf->ReadExact(at, buf, kPage) == os::Status::Ok;
  uint64_t off = (static_cast<uint64_t>(phys) + 1) * kPage;
  if (off + kPage > rawSize) {
    // Past the end of a file whose journal extends it: never written, zero.
    if (jf && journal.HasRecords()) {
      std::memset(buf, 0, kPage);
      return true;
    }
    return false;
  }
  return db->ReadExact(off, buf, kPage) == os::Status::Ok;
}

// Writes neighbouring physical pages with one call and without a sync. rawSize follows a write
// past the end, since ReadPhysical uses it to tell whether a page exists in the file.
bool CFileManager::Impl::WritePhysicalDirect(int phys, const char* buf, size_t pages) {
  const uint64_t off = (static_cast<uint64_t>(phys) + 1) * kPage;
  const uint64_t n = pages * kPage;
  if (db->Write(off, buf, n) != os::Status::Ok) return false;
  rawSize = std::max(rawSize, off + n);
  return true;
}

// Translates a logical page number to its physical page, or -1. The number is split into table t,
// segment s within the table and slot k within the segment; AllocPage builds it the same way
// round. The caller holds the mutex, as the images and rev change under it; readers without the
// mutex use the published addresses.
int CFileManager::Impl::Lookup(int page) const {
  if (!open || page < 0) return -1;
  int t = page / PAGESTOR_PAGES_PER_SEGTABLE;
  int r = page % PAGESTOR_PAGES_PER_SEGTABLE;
  int s = r / PAGESTOR_SEG_SLOTS;
  int k = r % PAGESTOR_SEG_SLOTS;
  // The bounds beyond Open's checks keep an inspected file's reads inside its images.
  if (t >= H(kHdrStartSegTable) || t >= DEF_SEGTABLE_NUM) return -1;
  const char* st = segTables[t].get();
  if (s >= Load<int32_t>(st + kStCount)) return -1;
  int segPhys = Load<int32_t>(st + StEntry(s));
  int sc = H(kHdrSegCount);
  if (segPhys < DEF_SEGTABLE_NUM || segPhys - DEF_SEGTABLE_NUM >= sc) return -1;
  const char* sg = const_cast<Impl*>(this)->Meta(segPhys);
  if (sg == nullptr || k >= Load<int32_t>(sg + kSgAlloc)) return -1;
  int v = Load<int32_t>(sg + SgSlot(k));
  if (v < DEF_SEGTABLE_NUM + sc || v >= H(kHdrPageCount) || static_cast<size_t>(v) >= rev.size()) return -1;
  // The slot of a deleted page holds the number of the next free slot, which could pass for a
  // physical page. The reverse map settles it: a result counts only if that physical page names
  // this logical page.
  return rev[v] == page ? v : -1;
}

// Relaxed loads are enough, as no reader may be left when the table is destroyed.
pagestor_internal::PageAddrs::~PageAddrs() {
  for (auto& t : tables_) {
    Table* table = t.load(std::memory_order_relaxed);
    if (table == nullptr) continue;
    for (auto& s : table->segments) delete s.load(std::memory_order_relaxed);
    delete table;
  }
}

// Writers must hold the manager's mutex: two at once could each make a chunk for the same place.
// Readers take no lock, so a new chunk is published with a release store, and a reader that gets
// the pointer with an acquire load sees a fully built chunk.
void pagestor_internal::PageAddrs::Set(int page, int phys) {
  if (Get(page) == phys) return;  // also keeps unmapped pages from making chunks
  std::atomic<Table*>& t = tables_[page / PAGESTOR_PAGES_PER_SEGTABLE];
  if (t.load(std::memory_order_relaxed) == nullptr) t.store(new Table, std::memory_order_release);
  const int r = page % PAGESTOR_PAGES_PER_SEGTABLE;
  std::atomic<Segment*>& s = t.load(std::memory_order_relaxed)->segments[r / PAGESTOR_SEG_SLOTS];
  if (s.load(std::memory_order_relaxed) == nullptr) s.store(new Segment, std::memory_order_release);
  s.load(std::memory_order_relaxed)->phys[r % PAGESTOR_SEG_SLOTS].store(phys, std::memory_order_release);
}

// Publishes the new addresses of the given pages and the page count for readers without the mutex.
// Call it after the map is consistent again. Negative numbers are skipped, so callers may pass the
// -1 of a failed allocation or of a place without a data page.
void CFileManager::Impl::Republish(std::initializer_list<int> pages) {
  // A grown count goes first and a shrunk one last: a reader that sees an
  // address then reads a count above it, as when every read took the mutex.
  const int count = open ? H(kHdrPageCount) : 0;
  if (count > pageCount.load(std::memory_order_relaxed)) pageCount.store(count, std::memory_order_release);
  for (int page : pages) {
    if (page >= 0) addrs.Set(page, Lookup(page));
  }
  // Covers the shrinking case and a closed file, for which the count is 0; after growth it repeats
  // the value stored above.
  pageCount.store(count, std::memory_order_release);
}

// Needed when the whole map may have changed, as on opening, closing or a raw header write. The
// first pass corrects addresses published earlier, the second adds pages not known yet. Its cost
// grows with the file, so single allocations use Republish.
void CFileManager::Impl::RepublishAll() {
  // A page Lookup finds is one that rev names; the others only need clearing.
  addrs.ForEachKnown([this](int page) { addrs.Set(page, Lookup(page)); });
  for (int32_t page : rev) {
    if (page >= 0) addrs.Set(page, Lookup(page));
  }
  Republish({});
}

// The caller holds the mutex. The frame remembers its place in the list so that UnlistDirty can
// remove it without a search.
void CFileManager::Impl::MarkDirty(CPageFrame* f) {
  f->rec().changed = true;
  if (f->dirty) return;  // a dirty frame is listed already
  f->dirty = true;
  f->dirtyAt = dirtyFrames.size();
  dirtyFrames.push_back(f);
}

// Removes in constant time by moving the last entry into the gap: taking B out of A, B, C, D
// leaves A, D, C, and D now remembers place 1. The order of the list is therefore arbitrary, which
// is why Commit sorts. When the frame is itself the last one, the move changes nothing.
void CFileManager::Impl::UnlistDirty(CPageFrame* f) {
  if (!f->dirty) return;
  CPageFrame* last = dirtyFrames.back();
  dirtyFrames[f->dirtyAt] = last;
  last->dirtyAt = f->dirtyAt;
  dirtyFrames.pop_back();
  f->dirty = false;
}

// Finds or reads a page; the caller holds the mutex and gets a frame that is not pinned. The
// search comes first because another thread may have loaded the page while this one waited for the
// mutex. Null without an error code set here means that the page does not exist; a failed read
// sets the I/O error.
CPageFrame* CFileManager::Impl::LoadFrame(int page) {
  CCacheManager::Impl* c = cache->impl();
  if (CPageFrame* f = c->Find(this, page)) return f;
  int phys = Lookup(page);
  if (phys < 0) return nullptr;
  // Filled before it is published: hits on other threads take no mutex.
  CPageFrame* f = c->InsertFilled(this, page, [&](char* image) { return ReadPhysical(phys, image); });
  if (f == nullptr) SetError(PAGESTOR_ERR_IO);
  return f;
}

// Writes changed frames out ahead of the commit so that the cache can reuse them. In protected
// mode they go to the journal as part of the uncommitted atom, otherwise straight into the file.
// Only on true are the frames unchanged and listed no more; on false they must stay in memory, as
// their content may exist nowhere else.
bool CFileManager::Impl::SpillFrames(const std::vector<CPageFrame*>& frames) {
  if (readOnly || failed || !open || spillBlocked) return false;
  std::vector<std::pair<int, const char*>>& images = writeImages;
  images.clear();
  for (CPageFrame* f : frames) {
    int phys = Lookup(f->page);
    if (phys >= 0) images.emplace_back(phys, f->image);
  }
  os::Status st = os::Status::Ok;
  if (protectedMode) {
    st = journal.Append(jf.get(), images);
  } else {
    for (const auto& [phys, image] : images) {
      if (!WritePhysicalDirect(phys, image)) {
        st = os::Status::IO;
        break;
      }
    }
  }
  // A failed sync of the data file is graver than a failed append: pages that an earlier
  // checkpoint copied there are in doubt, and writing this atom again would not bring them back.
  // The manager therefore refuses from here on instead of merely blocking spills.
  if (journal.DataSyncFailed()) return Fail(PAGESTOR_ERR_IO), false;
  if (st != os::Status::Ok) {
    // The pages stay changed in memory, over the cache's size if need be;
    // the commit writes them. No further spill is tried in this atom.
    spillBlocked = true;
    SetError(ErrorOf(st));
    return false;
  }
  for (CPageFrame* f : frames) {
    UnlistDirty(f);
    f->rec().changed = false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Loading the page map

bool CFileManager::Impl::LoadLayout() {
  // Loads the segment tables and segment pages named by the header and proves that the map is one
  // to one before anything relies on it: each segment page has one table entry, and each data page
  // one slot. The result is rev, the logical page of each physical one. Then the chains of
  // segments with room are built anew.
  const int sc = H(kHdrSegCount);
  const int pc = H(kHdrPageCount);
  const int start = H(kHdrStartSegTable);
  segTables.resize(DEF_SEGTABLE_NUM);
  for (int t = 0; t < DEF_SEGTABLE_NUM; ++t) {
    segTables[t] = NewImage();
    if (!ReadPhysical(t, segTables[t].get())) {
      SetError(PAGESTOR_ERR_IO);
      return false;
    }
  }
  // Segment tables: counts, free chains, segment page numbers.
  std::vector<std::pair<int, int>> segOf(static_cast<size_t>(sc), {-1, -1});
  int used = 0;
  for (int t = 0; t < DEF_SEGTABLE_NUM; ++t) {
    const char* st = segTables[t].get();
    int count = Load<int32_t>(st + kStCount);
    int firstFree = Load<int32_t>(st + kStFirstFree);
    if (t >= start) {
      // Tables not started yet must be empty. NewSegment clears one when it starts it, so content
      // here would be lost without notice.
      if (count != 0 || firstFree != -1) return SetError(PAGESTOR_ERR_SEGTABLE), false;
      continue;
    }
    if (count < 0 || count > PAGESTOR_SEGTABLE_ENTRIES) return SetError(PAGESTOR_ERR_SEGTABLE), false;
    std::vector<bool> isFree(PAGESTOR_SEGTABLE_ENTRIES, false);
    // Marking visited entries ends the walk on a damaged chain: 2, 5, 2 stops at the second 2
    // instead of going round for good.
    for (int cur = firstFree, steps = 0; cur != -1; ++steps) {
      if (cur < 0 || cur >= count || isFree[cur] || steps > PAGESTOR_SEGTABLE_ENTRIES) {
        return SetError(PAGESTOR_ERR_SEGTABLE), false;
      }
      isFree[cur] = true;
      cur = Load<int32_t>(st + StEntry(cur) + 8);
    }
    for (int s = 0; s < count; ++s) {
      if (isFree[s]) continue;
      int phys = Load<int32_t>(st + StEntry(s));
      int i = phys - DEF_SEGTABLE_NUM;
      if (i < 0 || i >= sc || segOf[i].first != -1) return SetError(PAGESTOR_ERR_SEGTABLE), false;
      segOf[i] = {t, s};
      ++used;
    }
  }
  // No segment page was named twice and each number was in range, so an equal count means that
  // each has its entry. The loop below can thus use segOf[i] without a test.
  if (used != sc) return SetError(PAGESTOR_ERR_SEGTABLE), false;

  // Segment pages: counts, free chains, the physical page of every logical one.
  segPages.resize(static_cast<size_t>(sc));
  rev.assign(static_cast<size_t>(pc), -1);
  int64_t dataPages = 0;
  for (int i = 0; i < sc; ++i) {
    segPages[i] = NewImage();
    char* sg = segPages[i].get();
    if (!ReadPhysical(DEF_SEGTABLE_NUM + i, sg)) return SetError(PAGESTOR_ERR_IO), false;
    int usedSlots = Load<int32_t>(sg + kSgUsed);
    int alloc = Load<int32_t>(sg + kSgAlloc);
    if (usedSlots < 0 || alloc < usedSlots || alloc > PAGESTOR_SEG_SLOTS) {
      return SetError(PAGESTOR_ERR_SEGTABLE), false;
    }
    std::vector<bool> isFree(PAGESTOR_SEG_SLOTS, false);
    int freeCount = 0;
    for (int cur = Load<int32_t>(sg + kSgFirstFree); cur != -1; ++freeCount) {
      if (cur < 0 || cur >= alloc || isFree[cur]) return SetError(PAGESTOR_ERR_SEGTABLE), false;
      isFree[cur] = true;
      cur = Load<int32_t>(sg + SgSlot(cur));
    }
    // Free slots are exactly those handed out once and not in use now. A difference would make
    // AllocPage run out of the chain too early or give out a slot that is in use.
    if (freeCount != alloc - usedSlots) return SetError(PAGESTOR_ERR_SEGTABLE), false;
    auto [t, s] = segOf[i];
    int base = t * PAGESTOR_PAGES_PER_SEGTABLE + s * PAGESTOR_SEG_SLOTS;
    for (int k = 0; k < alloc; ++k) {
      if (isFree[k]) continue;
      int v = Load<int32_t>(sg + SgSlot(k));
      // A data page lies behind the last segment page and below the page count, and no two slots
      // may share one; otherwise a write to one logical page would change another.
      if (v < DEF_SEGTABLE_NUM + sc || v >= pc || rev[v] != -1) return SetError(PAGESTOR_ERR_SEGTABLE), false;
      rev[v] = base + k;
    }
    dataPages += usedSlots;
  }
  // The slots name distinct places within the data range, so an equal count leaves no hole. With
  // 300 pages and 2 segments there must be 300 - 2 - 256 = 42. Allocation and deletion depend on
  // this when they move the first or the last data page.
  if (dataPages != int64_t{pc} - sc - DEF_SEGTABLE_NUM) return SetError(PAGESTOR_ERR_SEGTABLE), false;

  // The chains of segments with free slots are bookkeeping: rebuild them.
  int firstTable = -1;
  int prevTable = -1;
  for (int t = 0; t < start; ++t) {
    char* st = segTables[t].get();
    std::vector<char> before(st, st + kPage);
    int count = Load<int32_t>(st + kStCount);
    int head = -1;
    // Walking down and pushing at the front leaves the chain in ascending order. If segments 1 and
    // 3 of four have room, 3 is pushed first and points to -1, then 1 points to 3 and becomes the
    // head.
    for (int s = count - 1; s >= 0; --s) {
      int phys = Load<int32_t>(st + StEntry(s));
      int i = phys - DEF_SEGTABLE_NUM;
      if (i < 0 || i >= sc || segOf[i] != std::make_pair(t, s)) continue;  // a free entry
      bool avail = Load<int32_t>(segPages[i].get() + kSgUsed) < PAGESTOR_SEG_SLOTS;
      if (!avail) {
        Store<int32_t>(st + StEntry(s) + 8, -1);
        continue;
      }
      Store<int32_t>(st + StEntry(s) + 8, head);
      head = s;
    }
    Store<int32_t>(st + kStFirstAvail, head);
    Store<int32_t>(st + kStNextTable, -1);
    if (head != -1) {
      if (prevTable == -1) {
        firstTable = t;
      } else {
        Store<int32_t>(segTables[prevTable].get() + kStNextTable, t);
        // The previous table was compared with its old content before its successor was known, so
        // this later change has to be marked separately.
        MarkMeta(prevTable);
      }
      prevTable = t;
    }
    // Tables whose bytes stayed the same are not marked, which spares the first commit from
    // writing them.
    if (std::memcmp(before.data(), st, kPage) != 0) MarkMeta(t);
  }
  if (H(kHdrFirstSegTable) != firstTable) SetH(kHdrFirstSegTable, firstTable);
  return true;
}

// ---------------------------------------------------------------------------
// New, Open, Close

bool CFileManager::New(const char16_t* path, const char16_t* protectionPath, int pages,
                       const FileGuid* guid, uint32_t time) {
  // An open file is closed before anything else, so even a call that fails afterwards ends with no
  // file open. An existing file at the path is replaced. Fewer than 256 pages are raised to 256,
  // the room the segment tables need.
  Close();
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  m.lastError = 0;
  if (EmptyPath(path)) return m.SetError(PAGESTOR_ERR_OPEN), false;
  if (pages < DEF_SEGTABLE_NUM) pages = DEF_SEGTABLE_NUM;
  os::FileSystem* fs = os::CurrentFileSystem();
  os::OpenOptions opts = m.Options();
  opts.exclusive = true;
  os::Status st = fs->Open(path, os::OpenMode::CreateAlways, opts, &m.db);
  if (st != os::Status::Ok) return m.SetError(ErrorOf(st)), false;
  m.path = path;
  m.protPath = EmptyPath(protectionPath) ? u"" : protectionPath;

  m.header.assign(kPage, 0);
  Store<uint32_t>(m.header.data() + kHdrMagic, kFileMagic);
  Store<int32_t>(m.header.data() + kHdrVersion, kFileVersion);
  Store<uint32_t>(m.header.data() + kHdrTime, time);
  Store<int32_t>(m.header.data() + kHdrFileCount, pages);
  Store<int32_t>(m.header.data() + kHdrPageCount, DEF_SEGTABLE_NUM);
  Store<int32_t>(m.header.data() + kHdrSegCount, 0);
  Store<int32_t>(m.header.data() + kHdrStartSegTable, 0);
  Store<int32_t>(m.header.data() + kHdrFirstSegTable, -1);
  Store<int32_t>(m.header.data() + kHdrComplete, 0);
  Store<int32_t>(m.header.data() + kHdrSegTableNum, DEF_SEGTABLE_NUM);
  // The header was zeroed and at most 63 bytes are copied, so the last of the 64 bytes stays zero
  // and ends the text.
  if (guid) std::memcpy(m.header.data() + kHdrGuid, guid->text, 63);
  std::vector<char> image(static_cast<size_t>(kPage) * (DEF_SEGTABLE_NUM + 1));
  std::memcpy(image.data(), m.header.data(), kPage);
  m.segTables.resize(DEF_SEGTABLE_NUM);
  for (int t = 0; t < DEF_SEGTABLE_NUM; ++t) {
    m.segTables[t] = NewImage();
    InitEmptySegTable(m.segTables[t].get());
    std::memcpy(image.data() + static_cast<size_t>(t + 1) * kPage, m.segTables[t].get(), kPage);
  }
  // The requested length is reserved at once, header included: 256 pages make 257 * 4096 = 1052672
  // bytes. Only the header and the segment tables are written; Truncate extends the file over the
  // rest.
  m.rawSize = (static_cast<uint64_t>(pages) + 1) * kPage;
  st = m.db->Write(0, image.data(), image.size());
  if (st == os::Status::Ok) st = m.db->Truncate(m.rawSize);
  if (st == os::Status::Ok) st = m.db->Sync();
  if (st == os::Status::Ok && !m.protPath.empty()) {
    st = fs->Open(m.protPath, os::OpenMode::CreateAlways, opts, &m.jf);
    if (st == os::Status::Ok) {
      st = m.journal.Reset(m.jf.get(), GuidString(m.header.data() + kHdrGuid),
                           Load<FileTitle>(m.header.data() + kHdrFileCount), Journal::ResetMode::Shrink);
    }
  }
  // ResetState closes the handles that were opened so far. The code is worked out before and
  // stored after it, so that the caller sees the reason for the failure.
  if (st != os::Status::Ok) {
    int code = ErrorOf(st);
    m.ResetState();
    m.SetError(code);
    return false;
  }
  std::memcpy(m.guid.text, m.header.data() + kHdrGuid, 64);
  // The segment tables take part in the physical numbering but belong to no logical page, hence
  // -1. From here on rev has one element for each physical page in use.
  m.rev.assign(DEF_SEGTABLE_NUM, -1);
  m.protectedMode = m.jf != nullptr;
  m.open = true;
  // On the disk the flag is still 0, as in a file that was closed properly; the 1 of an open file
  // is written with the next commit.
  m.SetH(kHdrComplete, 1);
  m.RepublishAll();
  return true;
}

bool CFileManager::Open(const char16_t* path, const char16_t* protectionPath, bool /*hasTempFile*/,
                        FileGuid* guid, uint32_t time, EnFileMode mode, bool /*openFlag*/,
                        bool regenerateGuid) {
  // Closes the previous file even if the new one turns out not to open. After a failure the state
  // is reset and only the error code remains, with PAGESTOR_ERR_OPEN as the fallback when no step
  // set one.
  Close();
  Lock lock(impl_->Mutex());
  impl_->lastError = 0;
  if (impl_->DoOpen(path, protectionPath, guid, time, mode, regenerateGuid)) return true;
  int code = impl_->lastError ? impl_->lastError : PAGESTOR_ERR_OPEN;
  impl_->ResetState();
  impl_->lastError = code;
  return false;
}

bool CFileManager::Impl::DoOpen(const char16_t* p, const char16_t* prot, FileGuid* g, uint32_t time,
                                EnFileMode mode, bool regenerateGuid) {
  if (EmptyPath(p)) return SetError(PAGESTOR_ERR_NOFILE), false;
  os::FileSystem* fs = os::CurrentFileSystem();
  path = p;
  protPath = EmptyPath(prot) ? u"" : prot;
  readOnly = mode == FILEMODE_READONLY;
  os::OpenOptions opts = Options();
  os::Status st = os::Status::Access;
  // A file with the read-only attribute, or one that denies write access, is opened read-only
  // instead of failing; callers see this through isReadOnly. Other errors, such as a missing file,
  // are reported as they are.
  if (!readOnly) {
    bool roAttr = false;
    if (fs->IsReadOnly(path, &roAttr) == os::Status::Ok && roAttr) {
      readOnly = true;
    } else {
      opts.exclusive = true;
      st = fs->Open(path, os::OpenMode::ReadWrite, opts, &db);
      if (st == os::Status::Access) readOnly = true;
    }
  }
  if (readOnly) {
    opts.exclusive = false;
    st = fs->Open(path, os::OpenMode::ReadOnly, opts, &db);
  }
  if (st != os::Status::Ok) return SetError(ErrorOf(st)), false;
  if (db->Size(&rawSize) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  if (rawSize < static_cast<uint64_t>(kPage)) return SetError(PAGESTOR_ERR_HEADER), false;
  header.assign(kPage, 0);
  if (db->ReadExact(0, header.data(), kPage) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  if (Load<uint32_t>(header.data()) != kFileMagic || H(kHdrVersion) != kFileVersion) {
    return SetError(PAGESTOR_ERR_HEADER), false;
  }
  // Taken from the file's own header before the journal's copy replaces it. A flag of 0 means that
  // the last session closed the file; the raw header is also kept because its GUID decides whether
  // the journal belongs to the file.
  const bool rawComplete = H(kHdrComplete) == 0;
  std::vector<char> rawHeader = header;

  // The protection file: replay what it committed.
  bool usable = false;
  protectedMode = !protPath.empty();
  if (protectedMode) {
    if (fs->Exists(protPath)) {
      st = fs->Open(protPath, readOnly ? os::OpenMode::ReadOnly : os::OpenMode::ReadWrite, opts, &jf);
      if (st != os::Status::Ok) {
        // Reading can go on without the journal; dataComplete then tells whether the file alone
        // was closed properly. For writing, the journal is required.
        if (!readOnly) return SetError(ErrorOf(st)), false;
        jf.reset();
      }
    }
    if (jf) {
      bool valid = false;
      if (journal.Load(jf.get(), &valid) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
      uint64_t jsize = 0;
      jf->Size(&jsize);
      // A journal shorter than its header sector cannot hold a committed record and counts as
      // empty. A longer one that does not load may be some other file, so it is refused and not
      // overwritten.
      if (!valid && jsize >= static_cast<uint64_t>(kJrnSector)) return SetError(PAGESTOR_ERR_PROTECTION), false;
      int belongs = valid ? JournalBelongs(journal, jf.get(), rawHeader.data()) : 0;
      if (belongs < 0) return SetError(PAGESTOR_ERR_PROTECTION), false;
      usable = belongs > 0;
      // The journal belongs to another file but has nothing to replay: its state is forgotten, and
      // the Reset further down takes the file over for this one.
      if (!usable) journal.Forget();
    }
    if (!usable && readOnly) jf.reset();
  }
  uint64_t at = 0;
  // The last committed header may exist only in the journal. It must be in place before
  // CheckHeader and LoadLayout, which take the page and segment counts from it.
  if (usable && journal.Find(-1, &at)) {
    if (jf->ReadExact(at, header.data(), kPage) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  }
  dataComplete = rawComplete || usable;
  uint64_t rawPages = rawSize / kPage - 1;
  int code = CheckHeader(header.data(), rawPages, usable ? journal.Index().size() : 0);
  if (code != PAGESTOR_OK) return SetError(code), false;
  if (!LoadLayout()) return false;
  open = true;
  RepublishAll();
  std::memcpy(guid.text, header.data() + kHdrGuid, 64);
  guid.text[63] = 0;

  // Nothing is replayed here: a usable journal stays attached, and ReadPhysical goes on serving
  // its pages from there. The marks that LoadLayout set while rebuilding the chains are dropped,
  // as they can never be written.
  if (readOnly) {
    if (g) std::memcpy(g->text, guid.text, 64);
    headerDirty = false;
    dirtyMeta.clear();
    return true;
  }
  // Bring the file up to date, then take over the protection file.
  if (protectedMode && !jf) {
    st = fs->Open(protPath, os::OpenMode::CreateAlways, opts, &jf);
    if (st != os::Status::Ok) return SetError(ErrorOf(st)), false;
  }
  uint64_t journalSize = 0;
  if (jf && jf->Size(&journalSize) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  // Committed records are first copied into the file, which also gives the journal a fresh start.
  // Only without such records is a bare Reset enough, as nothing would be lost by it.
  if (usable && journal.HasRecords()) {
    if (!Checkpoint()) return false;
  } else if (protectedMode && (!usable || journalSize > journal.End())) {
    // A tail of records that never committed gets a new epoch, so that the
    // numbers of new atoms cannot meet its numbers.
    const auto title = Load<FileTitle>(rawHeader.data() + kHdrFileCount);
    if (journal.Reset(jf.get(), GuidString(rawHeader.data() + kHdrGuid), title, Journal::ResetMode::Shrink) !=
        os::Status::Ok) {
      return SetError(PAGESTOR_ERR_IO), false;
    }
  }
  // A new GUID is taken only when asked for and not empty. Otherwise the caller's structure
  // receives the GUID of the file.
  if (g && regenerateGuid && g->text[0] != 0) {
    std::memset(header.data() + kHdrGuid, 0, 64);
    std::memcpy(header.data() + kHdrGuid, g->text, 63);
    headerDirty = true;
    std::memcpy(guid.text, header.data() + kHdrGuid, 64);
  } else if (g) {
    std::memcpy(g->text, guid.text, 64);
  }
  if (time != 0) SetH(kHdrTime, static_cast<int32_t>(time));
  // Committed before Open returns, so that a session that ends without Close leaves the flag at 1
  // and the next Open can tell.
  SetH(kHdrComplete, 1);
  if (!Commit()) return false;
  // A new GUID must reach the protection file's header too.
  if (protectedMode && journal.Guid() != GuidString(guid.text) && !Checkpoint()) return false;
  return true;
}

// Commits with the flag back at 0, then copies the journal into the file, so that a closed file is
// complete without its journal. The state is reset even if a step fails; false then is the only
// sign that the last changes may be missing. Cached objects go first, while the file is still
// open.
bool CFileManager::Close() {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  if (!m.open) return true;
  CMemoryCache::DeleteAll(this);
  bool ok = !m.failed;
  if (!m.readOnly && !m.failed) {
    if (m.atomDepth > 0) {
      // An atom left open is not committed: only earlier atoms reach the file.
      ok = m.Checkpoint();
    } else {
      m.SetH(kHdrComplete, 0);
      ok = m.Commit();
      if (ok && m.protectedMode) ok = m.Checkpoint();
    }
  }
  m.ResetState();
  return ok;
}

// Lets go of the file without a commit: changes since the last one are lost, and the flag for a
// proper close is not set back. Committed atoms in the journal are replayed at the next Open with
// it.
void CFileManager::CloseFileHandle() {
  Lock lock(impl_->Mutex());
  if (!impl_->open) return;
  CMemoryCache::DeleteAll(this);
  impl_->ResetState();
}

// ---------------------------------------------------------------------------
// Commit and checkpoint

bool CFileManager::Impl::Commit() {
  if (!open || failed) return false;
  if (readOnly) return true;
  std::vector<std::pair<int, const char*>>& pages = writeImages;
  pages.clear();
  for (CPageFrame* f : dirtyFrames) {
    const int phys = Lookup(f->page);
    if (phys >= 0) pages.emplace_back(phys, f->image);
  }
  // Page order turns the writes into mostly forward ones. No two frames share a physical page, so
  // the pointers in the pairs never decide the order. The header is added last under the number
  // -1.
  std::sort(pages.begin(), pages.end());
  for (int phys : dirtyMeta) {
    if (char* img = Meta(phys)) pages.emplace_back(phys, img);
  }
  if (headerDirty) pages.emplace_back(-1, header.data());
  // Spilled pages are no longer listed as changed, yet their records still need a commit record;
  // the journal's pending state keeps such an atom from being skipped.
  if (pages.empty() && !journal.HasPending()) return true;
  if (protectedMode) {
    os::Status st = journal.Append(jf.get(), pages);
    if (st == os::Status::Ok) st = journal.Commit(jf.get());
    if (journal.DataSyncFailed()) return Fail(PAGESTOR_ERR_IO), false;
    if (st != os::Status::Ok) return CommitFailed(st);
  } else {
    for (const auto& [phys, img] : pages) {
      os::Status st = phys < 0 ? db->Write(0, img, kPage) : os::Status::Ok;
      if (phys >= 0 && !WritePhysicalDirect(phys, img)) st = os::Status::IO;
      if (st != os::Status::Ok) return CommitFailed(st);
    }
    // The file is kept at the length its header announces, because without a journal CheckHeader
    // refuses a shorter one.
    uint64_t need = (static_cast<uint64_t>(H(kHdrFileCount)) + 1) * kPage;
    if (rawSize < need) {
      os::Status st = db->Truncate(need);
      if (st != os::Status::Ok) return CommitFailed(st);
    }
    rawSize = std::max(rawSize, need);
    os::Status st = db->Sync();
    if (st != os::Status::Ok) return CommitFailed(st);
  }
  for (CPageFrame* f : dirtyFrames) {
    f->dirty = false;
    f->rec().changed = false;
  }
  dirtyFrames.clear();
  dirtyMeta.clear();
  headerDirty = false;
  commitPending = false;
  // The atom is durable from here on; a checkpoint that fails leaves the
  // manager refusing, but does not undo the commit. Below twice the limit the
  // journal keeps its length and the next epoch writes over it in place.
  const auto size = static_cast<int64_t>(journal.Size());
  // With a limit of 65536, a journal of 100000 bytes is checkpointed and keeps its length, while
  // one of 140000 is beyond 131072 and is cut back as well.
  if (protectedMode && atomDepth == 0 && size > journalLimit) Checkpoint(size > 2 * journalLimit);
  return true;
}

// A commit that did not reach its synced commit record: the changed pages,
// segment pages and header stay changed in memory, so the next commit writes
// them all again, and the journal gives up the failed atom's records. Pages
// spilled into that atom live only in those records: they come back into the
// cache as changed pages first (a read that fails there leaves the manager
// refusing).
bool CFileManager::Impl::CommitFailed(os::Status st) {
  const int code = ErrorOf(st) == PAGESTOR_ERR_DISKFULL ? PAGESTOR_ERR_DISKFULL : PAGESTOR_ERR_IO;
  if (protectedMode) {
    // Bringing pages back fills the cache, which could otherwise push out changed frames into the
    // very records that are about to be given up.
    spillBlocked = true;
    for (int phys : journal.PendingPages()) {
      // Segment pages and the header are still marked in memory, and a place without a logical
      // page has nothing to save; only data pages have to be fetched.
      if (phys < 0 || phys >= static_cast<int>(rev.size()) || rev[phys] < 0) continue;
      CPageFrame* f = LoadFrame(rev[phys]);
      if (f == nullptr) {
        Fail(PAGESTOR_ERR_IO);
        return false;
      }
      MarkDirty(f);
    }
    // Must follow the loop: LoadFrame reads the spilled images out of the records that this call
    // gives up.
    journal.Rewind();
  }
  commitPending = true;
  SetError(code);
  return false;
}

// Returns the cached image of a physical page if it equals the committed one, else null. This
// relies on two rules: a page that moves is marked changed, so a stale place is not taken for
// committed, and Checkpoint does not run while spilled, uncommitted pages are pending, since those
// look unchanged too.
const char* CFileManager::Impl::CommittedFrameImage(int phys) const {
  if (phys < 0 || static_cast<size_t>(phys) >= rev.size() || rev[phys] < 0) return nullptr;
  const CPageFrame* f = cache->impl()->Find(this, rev[phys]);
  // A holder may be changing the image before it marks the frame changed.
  if (f == nullptr || f->dirty.load() || CCacheManager::Impl::Holders(const_cast<CPageFrame*>(f)) != 0) return nullptr;
  return f->image;
}

// Copies the committed journal pages into the file and starts the journal anew. The order matters:
// pages, then header, then the file's length, and the journal's Reset at the very end. If it stops
// earlier, the records are still there and the next Open copies them again, which gives the same
// result.
bool CFileManager::Impl::Checkpoint(bool shrink) {
  if (readOnly || !protectedMode || failed) return !failed;
  if (journal.HasPending()) return true;  // spilled pages of an open atom: later
  std::vector<char> hdr(header);
  const std::vector<std::pair<int, uint64_t>> index = journal.Index();
  // Neighbouring pages go into the file with one write, in page order, and
  // images that lie in neighbouring records (as an atom's appended pages
  // do) come out of the journal with one read: pages spilled in random
  // order still cost one write per run, not one per page. A page cached
  // unchanged and unheld holds its latest committed image already, so it is
  // not read back.
  constexpr size_t kRun = 64;
  std::vector<char> in;
  std::vector<char> out;
  for (size_t from = 0; from < index.size();) {
    // The header has the number -1 and forms a run of its own; the condition on first keeps it
    // from being joined with page 0.
    const int first = index[from].first;
    size_t n = 1;
    while (first >= 0 && from + n < index.size() && n < kRun && index[from + n].first == first + static_cast<int>(n)) ++n;
    out.resize(n * kPage);
    for (size_t i = 0; i < n;) {
      const uint64_t at = index[from + i].second;
      char* to = out.data() + i * kPage;
      if (const char* image = CommittedFrameImage(index[from + i].first)) {
        std::memcpy(to, image, kPage);
        ++i;
        continue;
      }
      // Extends the read while the next image lies exactly one record further on and is not at
      // hand in the cache. Pages 300, 301 and 302 in neighbouring records come in with one read.
      size_t m = 1;
      while (i + m < n && index[from + i + m].second == at + m * kRecPageSize &&
             CommittedFrameImage(index[from + i + m].first) == nullptr) {
        ++m;
      }
      if (m == 1) {
        if (jf->ReadExact(at, to, kPage) != os::Status::Ok) return Fail(PAGESTOR_ERR_IO), false;
      } else {
        // The span covers m - 1 whole records and the image of the last one. The bytes between the
        // images are read along and skipped when the pages are copied out.
        in.resize((m - 1) * kRecPageSize + kPage);
        if (jf->ReadExact(at, in.data(), in.size()) != os::Status::Ok) return Fail(PAGESTOR_ERR_IO), false;
        for (size_t k = 0; k < m; ++k) std::memcpy(to + k * kPage, in.data() + k * kRecPageSize, kPage);
      }
      i += m;
    }
    from += n;
    if (first < 0) {
      std::memcpy(hdr.data(), out.data(), kPage);
      continue;
    }
    if (!WritePhysicalDirect(first, out.data(), n)) return Fail(PAGESTOR_ERR_IO), false;
  }
  if (journal.HasRecords() && db->Write(0, hdr.data(), kPage) != os::Status::Ok) {
    return Fail(PAGESTOR_ERR_IO), false;
  }
  // Pages that were allocated in advance and never written leave the file short. It is extended to
  // the announced length, which CheckHeader demands once the journal has no records.
  uint64_t need = (static_cast<uint64_t>(Load<int32_t>(hdr.data() + kHdrFileCount)) + 1) * kPage;
  if (rawSize < need) {
    if (db->Truncate(need) != os::Status::Ok) return Fail(PAGESTOR_ERR_IO), false;
    rawSize = need;
  }
  const auto title = Load<FileTitle>(hdr.data() + kHdrFileCount);
  // Past the limit in an edit, the new epoch's header goes out with the next
  // commit's sync, and the file's sync just before it: such an edit costs
  // one sync more, not two, and the copy goes to the disk meanwhile.
  const Journal::ResetMode mode = shrink ? Journal::ResetMode::Shrink : Journal::ResetMode::Defer;
  // Starts moving the copied pages to the disk early, so the sync that the next commit has to wait
  // for finds less to do.
  if (mode == Journal::ResetMode::Defer) db->StartWriteback();
  if (journal.Reset(jf.get(), GuidString(hdr.data() + kHdrGuid), title, mode, db.get()) != os::Status::Ok) {
    return Fail(PAGESTOR_ERR_IO), false;
  }
  return true;
}

// Outside an atom it commits and empties the journal into the file. Inside an atom nothing of that
// atom may become durable yet, so it only copies earlier atoms, or fails if the check for open
// atoms is switched on.
bool CFileManager::Flush() {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  if (!m.open || m.failed) return false;
  if (m.readOnly) return true;
  if (m.atomDepth > 0) {
    if (m.checkAtomOnFlush) return m.SetError(PAGESTOR_ERR_STATE), false;
    return m.Checkpoint();
  }
  return m.Commit() && m.Checkpoint();
}

bool CFileManager::WriteTime(uint32_t time) {
  Lock lock(impl_->Mutex());
  if (!impl_->open || impl_->readOnly) return false;
  impl_->SetH(kHdrTime, static_cast<int32_t>(time));
  // Inside an atom the new time is only in memory and is committed together with the atom; true
  // does not mean that it is on the disk.
  if (impl_->atomDepth > 0) return true;
  return Flush();
}

uint32_t CFileManager::GetFileTime() const {
  return impl_->open ? Load<uint32_t>(impl_->header.data() + kHdrTime) : 0;
}

// Atoms nest by counting. Spilling is allowed again when an outermost atom starts, after an
// earlier failure had blocked it. A refusing manager still counts the atom although it returns
// false, and EndAtom lowers the count again.
bool CFileManager::BeginAtom() {
  Lock lock(impl_->Mutex());
  if (!impl_->open) return false;
  if (impl_->atomDepth++ == 0) impl_->spillBlocked = false;
  return !impl_->failed;
}

bool CFileManager::EndAtom() {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  if (!m.open || m.atomDepth <= 0) return m.SetError(PAGESTOR_ERR_STATE), false;
  // Only the outermost end commits: two begins and two ends take the depth through 1, 2, 1, 0, and
  // the commit happens at 0. An inner end returns true without anything being durable.
  if (--m.atomDepth > 0 || m.failed) return !m.failed;
  if (m.flushMode == FLUSHCONTROL_FLUSH) return true;
  return m.Commit();
}

bool CFileManager::IsFailed() const { return impl_->open && impl_->failed; }

void CFileManager::Refuse() {
  Lock lock(impl_->Mutex());
  if (impl_->open) impl_->Fail(PAGESTOR_ERR_STATE);
}

// ---------------------------------------------------------------------------
// Page allocation

bool CFileManager::Impl::NewSegment(int* tOut, int* sOut) {
  // Adds a segment page directly behind the existing ones. With 2 segments and 300 pages the new
  // one takes place 258; the data page there moves to place 300 and the count becomes 301. Only
  // the table started last is tried for a free entry, and when it is full the next table is
  // started.
  int start = H(kHdrStartSegTable);
  int t = start - 1;
  if (t < 0 || Load<int32_t>(segTables[t].get() + kStCount) >= PAGESTOR_SEGTABLE_ENTRIES) {
    t = start;
    if (t >= DEF_SEGTABLE_NUM) return SetError(PAGESTOR_ERR_FULL), false;
    SetH(kHdrStartSegTable, start + 1);
    InitEmptySegTable(segTables[t].get());
  }
  char* st = segTables[t].get();
  int s = Load<int32_t>(st + kStCount);
  int sc = H(kHdrSegCount);
  int pc = H(kHdrPageCount);
  int newPhys = DEF_SEGTABLE_NUM + sc;
  if (newPhys < pc) {
    // The first data page moves to the end to make room.
    int moved = rev[newPhys];
    // Loaded before the map changes, because Lookup and the read still need the old place. Marking
    // the frame as changed further down makes the next commit write the image to its new place.
    CPageFrame* f = LoadFrame(moved);
    if (f == nullptr) return Fail(PAGESTOR_ERR_IO), false;
    int mt = moved / PAGESTOR_PAGES_PER_SEGTABLE;
    int mr = moved % PAGESTOR_PAGES_PER_SEGTABLE;
    int mphys = Load<int32_t>(segTables[mt].get() + StEntry(mr / PAGESTOR_SEG_SLOTS));
    Store<int32_t>(Meta(mphys) + SgSlot(mr % PAGESTOR_SEG_SLOTS), pc);
    MarkMeta(mphys);
    rev.push_back(moved);
    rev[newPhys] = -1;
    MarkDirty(f);
  } else {
    // There is no data page to move, but rev must still grow by one element to match the page
    // count.
    rev.push_back(-1);
  }
  SetH(kHdrPageCount, pc + 1);
  if (pc + 1 > H(kHdrFileCount)) SetH(kHdrFileCount, pc + 1);
  SetH(kHdrSegCount, sc + 1);
  Store<int32_t>(st + kStCount, s + 1);
  auto seg = NewImage();
  Store<int32_t>(seg.get() + kSgBase, t * PAGESTOR_PAGES_PER_SEGTABLE + s * PAGESTOR_SEG_SLOTS);
  Store<int32_t>(seg.get() + kSgFirstFree, -1);
  segPages.push_back(std::move(seg));
  Store<int32_t>(st + StEntry(s), newPhys);
  Store<int32_t>(st + StEntry(s) + 4, 0);
  int head = Load<int32_t>(st + kStFirstAvail);
  Store<int32_t>(st + StEntry(s) + 8, head);
  Store<int32_t>(st + kStFirstAvail, s);
  // The table had no segment with room and so was not in the chain of tables; it now becomes the
  // first one.
  if (head == -1) {
    Store<int32_t>(st + kStNextTable, H(kHdrFirstSegTable));
    SetH(kHdrFirstSegTable, t);
  }
  MarkMeta(t);
  MarkMeta(newPhys);
  *tOut = t;
  *sOut = s;
  return true;
}

// Hands out a logical page number from the first segment with room and puts the page at the end of
// the physical ones. Inconsistent chains make the manager refuse, since going on could give one
// slot to two pages. The caller holds the mutex and republishes the addresses afterwards.
int CFileManager::Impl::AllocPage() {
  int t = H(kHdrFirstSegTable);
  int s = -1;
  if (t == -1) {
    if (!NewSegment(&t, &s)) return -1;
  } else {
    s = Load<int32_t>(segTables[t].get() + kStFirstAvail);
    if (t >= H(kHdrStartSegTable) || s < 0 || s >= Load<int32_t>(segTables[t].get() + kStCount)) {
      Fail(PAGESTOR_ERR_SEGTABLE);
      return -1;
    }
  }
  char* st = segTables[t].get();
  int segPhys = Load<int32_t>(st + StEntry(s));
  char* sg = Meta(segPhys);
  if (sg == nullptr || segPhys < DEF_SEGTABLE_NUM) return Fail(PAGESTOR_ERR_SEGTABLE), -1;
  int used = Load<int32_t>(sg + kSgUsed);
  int alloc = Load<int32_t>(sg + kSgAlloc);
  int k = Load<int32_t>(sg + kSgFirstFree);
  // Freed slots are used again before new ones, the last freed first: after slots 5 and 9 were
  // freed in this order, 9 is given out next and then 5. Page numbers therefore come back, and an
  // old number kept after a deletion may later name another page.
  if (k != -1) {
    if (k < 0 || k >= alloc) return Fail(PAGESTOR_ERR_SEGTABLE), -1;
    Store<int32_t>(sg + kSgFirstFree, Load<int32_t>(sg + SgSlot(k)));
  } else {
    if (alloc >= PAGESTOR_SEG_SLOTS) return Fail(PAGESTOR_ERR_SEGTABLE), -1;
    k = alloc;
    Store<int32_t>(sg + kSgAlloc, alloc + 1);
  }
  Store<int32_t>(sg + kSgUsed, ++used);
  if (used >= PAGESTOR_SEG_SLOTS) {
    // The segment is full: off the chain, and its table too when it was the last.
    int next = Load<int32_t>(st + StEntry(s) + 8);
    Store<int32_t>(st + StEntry(s) + 8, -1);
    Store<int32_t>(st + kStFirstAvail, next);
    if (next == -1) {
      SetH(kHdrFirstSegTable, Load<int32_t>(st + kStNextTable));
      Store<int32_t>(st + kStNextTable, -1);
    }
    MarkMeta(t);
  }
  int page = t * PAGESTOR_PAGES_PER_SEGTABLE + s * PAGESTOR_SEG_SLOTS + k;
  int pc = H(kHdrPageCount);
  // The new page takes place pc, the first one behind those in use, so no hole can arise; rev and
  // the page count grow with it.
  Store<int32_t>(sg + SgSlot(k), pc);
  MarkMeta(segPhys);
  rev.push_back(page);
  SetH(kHdrPageCount, pc + 1);
  if (pc + 1 > H(kHdrFileCount)) SetH(kHdrFileCount, pc + 1);
  CCacheManager::Impl* c = cache->impl();
  CPageFrame* f = c->Find(this, page);
  if (f == nullptr) f = c->Insert(this, page);
  // A reused frame or number must not show old content. The page starts with its own number in the
  // first four bytes and zeros behind it, and is marked as changed so that it gets written even if
  // the caller never touches it.
  std::memset(f->image, 0, kPage);
  Store<int32_t>(f->image, page);
  MarkDirty(f);
  return page;
}

// Frees the slot and closes the gap in the file. Of 300 pages, deleting the one at place 270 moves
// the page at 299 to 270 and leaves 299 pages. The file itself is not made shorter.
bool CFileManager::Impl::FreePage(int page) {
  int phys = Lookup(page);
  if (phys < 0) return SetError(PAGESTOR_ERR_STATE), false;
  CCacheManager::Impl* c = cache->impl();
  CPageFrame* f = c->Find(this, page);
  // Tested before the map is touched, so a refusal leaves everything as it was. With the check
  // off, a held page may be deleted, and its holders keep the frame as an orphan.
  if (f && CCacheManager::Impl::Holders(f) > 0 && checkRefOnDel) return SetError(PAGESTOR_ERR_STATE), false;
  int t = page / PAGESTOR_PAGES_PER_SEGTABLE;
  int r = page % PAGESTOR_PAGES_PER_SEGTABLE;
  int s = r / PAGESTOR_SEG_SLOTS;
  int k = r % PAGESTOR_SEG_SLOTS;
  char* st = segTables[t].get();
  int segPhys = Load<int32_t>(st + StEntry(s));
  char* sg = Meta(segPhys);
  int used = Load<int32_t>(sg + kSgUsed);
  // The freed slot now holds the former head of the free chain and becomes the head itself;
  // AllocPage reads it back in the same way.
  Store<int32_t>(sg + SgSlot(k), Load<int32_t>(sg + kSgFirstFree));
  Store<int32_t>(sg + kSgFirstFree, k);
  Store<int32_t>(sg + kSgUsed, used - 1);
  MarkMeta(segPhys);
  // A full segment was in no chain, so the first slot freed in it puts it back, and its table too
  // if that one had no other segment with room.
  if (used >= PAGESTOR_SEG_SLOTS) {
    int head = Load<int32_t>(st + kStFirstAvail);
    Store<int32_t>(st + StEntry(s) + 8, head);
    Store<int32_t>(st + kStFirstAvail, s);
    if (head == -1) {
      Store<int32_t>(st + kStNextTable, H(kHdrFirstSegTable));
      SetH(kHdrFirstSegTable, t);
    }
    MarkMeta(t);
  }
  // Taken off the changed list first, so that no commit or spill writes the image of a page that
  // no longer exists.
  if (f) {
    UnlistDirty(f);
    c->Orphan(f);
  }
  rev[phys] = -1;
  int last = H(kHdrPageCount) - 1;
  if (phys != last) {
    // The last page fills the hole.
    int moved = rev[last];
    // The page is read while the map still names its old place, and marked as changed because its
    // image has to be written at the new one.
    CPageFrame* mf = LoadFrame(moved);
    if (mf == nullptr) return Fail(PAGESTOR_ERR_IO), false;
    int mt = moved / PAGESTOR_PAGES_PER_SEGTABLE;
    int mr = moved % PAGESTOR_PAGES_PER_SEGTABLE;
    int mphys = Load<int32_t>(segTables[mt].get() + StEntry(mr / PAGESTOR_SEG_SLOTS));
    Store<int32_t>(Meta(mphys) + SgSlot(mr % PAGESTOR_SEG_SLOTS), phys);
    MarkMeta(mphys);
    rev[phys] = moved;
    MarkDirty(mf);
  }
  rev.pop_back();
  SetH(kHdrPageCount, last);
  return true;
}

// A page moves only when a new segment takes its place (the first data page)
// or a deleted page leaves a hole (the last page fills it).
int CFileManager::NewPage() {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  if (!m.open || m.failed) return -1;
  const size_t firstData = static_cast<size_t>(DEF_SEGTABLE_NUM + m.H(kHdrSegCount));
  // Looked up before the allocation, as afterwards another page or a segment page may stand there.
  const int mayMove = firstData < m.rev.size() ? m.rev[firstData] : -1;
  const int page = m.AllocPage();
  // Runs even when no page was allocated: a new segment may have been added and a page moved
  // before the failure.
  m.Republish({page, mayMove});
  return page;
}

bool CFileManager::DeletePage(int page) {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  if (!m.open || m.failed) return false;
  const size_t last = static_cast<size_t>(m.H(kHdrPageCount) - 1);
  // The last page is noted before it can move into the hole. Republishing the deleted page clears
  // its address, as Lookup finds it no more.
  const int mayMove = last < m.rev.size() ? m.rev[last] : -1;
  const bool deleted = m.FreePage(page);
  m.Republish({page, mayMove});
  return deleted;
}

int CFileManager::GetPageAddr(int page) const { return impl_->addrs.Get(page); }

// ---------------------------------------------------------------------------
// Page access

char* CFileManager::GetCache(int page, int /*mode*/) {
  CPageCache* rec = GetCacheToReady(page);
  return rec ? rec->data : nullptr;
}

CPageCache* CFileManager::GetCacheToReady(int page, int /*mode*/) {
  CCacheManager::Impl* c = impl_->cache->impl();
  // Pages already in the cache are pinned without the mutex. Otherwise the page is loaded under it
  // and pinned before the mutex is given up.
  if (CPageFrame* f = c->PinCached(impl_.get(), page)) return &f->rec();
  Lock lock(impl_->Mutex());
  if (!impl_->open) return nullptr;
  CPageFrame* f = impl_->LoadFrame(page);
  if (f == nullptr) {
    // A page that does not exist gives null even when exceptions are on; only a mapped page that
    // could not be loaded throws.
    if (impl_->throwOnError && impl_->Lookup(page) >= 0) throw "pagestor: page cannot be read";
    return nullptr;
  }
  c->Pin(f);
  return &f->rec();
}

void CFileManager::ReleaseCache(int page, int /*mode*/, bool /*flag*/) {
  CCacheManager::Impl* c = impl_->cache->impl();
  // A page deleted while held is not found under its number any more; the second path lets go of
  // such an orphan.
  if (CPageFrame* f = c->FindHeld(impl_.get(), page)) {
    c->Release(f);
    return;
  }
  Lock lock(impl_->Mutex());
  c->ReleaseOrphan(impl_.get(), page);
}

void CFileManager::ReleaseChangedCache(int page, int /*mode*/, bool /*flag*/) {
  CCacheManager::Impl* c = impl_->cache->impl();
  if (CPageFrame* f = c->FindHeld(impl_.get(), page); f != nullptr && f->dirty.load(std::memory_order_acquire)) {
    c->Release(f);
    return;
  }
  // The frame is marked before it is released. The other way round, it could be dropped from the
  // cache as unchanged in between and the change would be lost.
  Lock lock(impl_->Mutex());
  CPageFrame* f = c->Find(impl_.get(), page);
  if (f && impl_->open) impl_->MarkDirty(f);
  if (f && CCacheManager::Impl::Holders(f) > 0) {
    c->Release(f);
    return;
  }
  c->ReleaseOrphan(impl_.get(), page);
}

// Works on the record itself and not on a page number, so a frame orphaned by a deletion needs no
// separate search.
void CFileManager::ReleasePage(CPageCache* held, bool changed, bool cold) {
  if (held == nullptr) return;
  auto* f = static_cast<CPageFrame*>(held);
  if (changed) SetPageChanged(held);
  // A changed page would have to be spilled to go first: it keeps its turn.
  f->cache->Release(f, cold && !changed && !f->dirty.load(std::memory_order_acquire));
}

void CFileManager::SetPageChanged(CPageCache* held) {
  if (held == nullptr) return;
  auto* f = static_cast<CPageFrame*>(held);
  // A frame listed as changed already needs no mutex: only a commit, a spill
  // of an unheld frame or a deleted page unlists it.
  if (f->dirty.load(std::memory_order_acquire)) return;
  Lock lock(impl_->Mutex());
  // An orphan (its page deleted while held) has nothing left to write.
  if (impl_->open && impl_->frameTable.Get(f->page) == f) impl_->MarkDirty(f);
}

// Marks the page and keeps the hold, unlike ReleaseChangedCache; the caller still has to release
// it.
void CFileManager::SetCacheChanged(int page) {
  if (CPageFrame* f = impl_->cache->impl()->FindHeld(impl_.get(), page); f != nullptr && f->dirty.load(std::memory_order_acquire)) {
    return;
  }
  Lock lock(impl_->Mutex());
  if (!impl_->open) return;
  if (CPageFrame* f = impl_->cache->impl()->Find(impl_.get(), page)) impl_->MarkDirty(f);
}

// ---------------------------------------------------------------------------
// Raw header access and layout views

bool CFileManager::WriteFileData(int64_t offset, const void* data, int size) {
  Lock lock(impl_->Mutex());
  Impl& m = *impl_;
  // Only the header page can be written this way: offset 4000 takes up to 96 bytes, and 97 are
  // refused.
  if (!m.open || m.readOnly || offset < 0 || size < 0 || offset + size > kPage) return false;
  if (m.db->Write(static_cast<uint64_t>(offset), data, static_cast<size_t>(size)) != os::Status::Ok ||
      m.db->Sync() != os::Status::Ok) {
    m.SetError(PAGESTOR_ERR_IO);
    return false;
  }
  std::memcpy(m.header.data() + offset, data, static_cast<size_t>(size));
  m.headerDirty = true;
  m.RepublishAll();
  return true;
}

int64_t CFileManager::RealFileSize() const {
  Lock lock(impl_->Mutex());
  if (!impl_->db) return 0;
  uint64_t size = 0;
  if (impl_->db->Size(&size) != os::Status::Ok) return 0;
  // Committed pages still in the journal reach the file at the next
  // checkpoint, which extends it to the title's length: until then the
  // journal makes up the rest.
  if (impl_->jf && impl_->journal.HasRecords()) {
    const uint64_t extended = (static_cast<uint64_t>(Load<int32_t>(impl_->header.data() + kHdrFileCount)) + 1) * kPage;
    size = std::max(size, extended);
  }
  return static_cast<int64_t>(size);
}

FileTitle CFileManager::GetFileTitle() const {
  Lock lock(impl_->Mutex());
  return impl_->open ? Load<FileTitle>(impl_->header.data() + kHdrFileCount) : FileTitle{};
}

int CFileManager::GetSegTableCount() const { return impl_->open ? impl_->H(kHdrSegTableNum) : 0; }
bool CFileManager::GetDBCompleteFlag() const { return impl_->open && impl_->H(kHdrComplete) != 0; }

// Gives a view into the manager's own image, not a copy: later allocations change it, and closing
// the file ends its life.
const char* CFileManager::GetSegTablePage(int t) const {
  if (!impl_->open || t < 0 || t >= DEF_SEGTABLE_NUM) return nullptr;
  return impl_->segTables[t].get();
}

const char* CFileManager::GetSegPage(int physicalPage) const {
  if (!impl_->open || physicalPage < DEF_SEGTABLE_NUM) return nullptr;
  return impl_->Meta(physicalPage);
}

// Takes a physical place and not a page number. Segment tables and segment pages have no logical
// page and give 0, as does a data page that is not in the cache.
int CFileManager::GetPageUsedCount(int physicalPage) const {
  Lock lock(impl_->Mutex());
  if (!impl_->open || physicalPage < 0 || physicalPage >= static_cast<int>(impl_->rev.size())) return 0;
  int page = impl_->rev[physicalPage];
  if (page < 0) return 0;
  CPageFrame* f = impl_->cache->impl()->Find(impl_.get(), page);
  return f ? CCacheManager::Impl::Holders(f) : 0;
}

// ---------------------------------------------------------------------------
// File pair checks

bool CFileManager::Upgrade(const char16_t* path, const char16_t* /*protectionPath*/,
                           const FileGuid* /*guid*/, bool /*hasTempFile*/, int* errorCode) {
  // Only tests that the header can be read and has the current format; the file is opened for
  // reading and nothing is converted.
  RawHeader h;
  int code = ReadRawHeader(path, &h);
  if (errorCode) *errorCode = code;
  return code == PAGESTOR_OK;
}

bool CFileManager::IsMatch1(const char16_t* path, const char16_t* protectionPath, int* errorCode) {
  auto result = [errorCode](int code) {
    if (errorCode) *errorCode = code;
    return code == PAGESTOR_OK;
  };
  RawHeader h;
  int code = ReadRawHeader(path, &h);
  if (code != PAGESTOR_OK) return result(code);
  if (EmptyPath(protectionPath)) return result(PAGESTOR_OK);
  bool complete = Load<int32_t>(h.bytes.data() + kHdrComplete) == 0;
  os::FileSystem* fs = os::CurrentFileSystem();
  std::unique_ptr<os::File> jf;
  if (!fs->Exists(protectionPath) ||
      fs->Open(protectionPath, os::OpenMode::ReadOnly, os::OpenOptions{}, &jf) != os::Status::Ok) {
    // A file that was closed properly needs no journal, so a missing one is accepted; after an
    // interrupted session it could hold the only copy of committed pages.
    return result(complete ? PAGESTOR_OK : PAGESTOR_ERR_PROTECTION);
  }
  Journal j;
  bool valid = false;
  if (j.Load(jf.get(), &valid) != os::Status::Ok) return result(PAGESTOR_ERR_IO);
  uint64_t size = 0;
  jf->Size(&size);
  if (!valid) {
    if (size >= static_cast<uint64_t>(kJrnSector)) return result(PAGESTOR_ERR_PROTECTION);
    return result(complete ? PAGESTOR_OK : PAGESTOR_ERR_PROTECTION);
  }
  int belongs = JournalBelongs(j, jf.get(), h.bytes.data());
  if (belongs < 0) return result(PAGESTOR_ERR_PROTECTION);
  // The journal is foreign but empty. That does no harm to a properly closed file, while an
  // interrupted one still lacks the journal that belongs to it.
  if (belongs == 0 && !complete) return result(PAGESTOR_ERR_PROTECTION);
  return result(PAGESTOR_OK);
}

bool CFileManager::IsMatch2(const char16_t* path, const char16_t* tempPath, int* errorCode) {
  auto result = [errorCode](int code) {
    if (errorCode) *errorCode = code;
    return code == PAGESTOR_OK;
  };
  RawHeader a;
  RawHeader b;
  int code = ReadRawHeader(path, &a);
  if (code == PAGESTOR_OK) code = ReadRawHeader(tempPath, &b);
  if (code != PAGESTOR_OK) return result(code);
  // The GUID is compared before the time: files of different origin report the GUID error whatever
  // their times are, and a time error means two states of the same file.
  if (GuidString(a.bytes.data() + kHdrGuid) != GuidString(b.bytes.data() + kHdrGuid)) {
    return result(PAGESTOR_ERR_GUID);
  }
  if (Load<uint32_t>(a.bytes.data() + kHdrTime) != Load<uint32_t>(b.bytes.data() + kHdrTime)) return result(PAGESTOR_ERR_TIME);
  return result(PAGESTOR_OK);
}
