// Block items in slot pages and large blocks. Every page image read from the
// file is checked before use (title, slot size, counts, chains), so a damaged
// item fails instead of reaching outside its page.
#include "platform/pagestor/block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "platform/utilon/bytes.h"

using utilon::Load;
using utilon::Store;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kRootMagic = 0x314B4C42;  // "BLK1"

// Root page: title, magic, class count, then the first slot page with free
// slots of each slot size.
constexpr int kRootMagicAt = 4;
// The class count guards the list heads behind it: ReadRoot refuses a root written with another
// number of slot sizes, since its heads would then belong to other sizes.
constexpr int kRootCountAt = 8;
constexpr int kRootHeads = 16;

// Slot page header.
constexpr int kSlTitle = 0;
constexpr int kSlSize = 4;
constexpr int kSlNext = 8;
constexpr int kSlPrev = 12;
// Slots in use. With kSlAlloc it gives the length of the free chain: 5 slots handed out and 3 in
// use leave 2 on the chain.
constexpr int kSlUsed = 16;
// The index of the first free slot, not a byte offset; -1 ends the chain. A free slot keeps the
// next index in its own first 4 bytes, so no slot may be smaller than that.
constexpr int kSlFirstFree = 20;
// Slots handed out so far, freed ones included. Slots from this index on are still unused and have
// no entry in the free chain.
constexpr int kSlAlloc = 24;

// Large block page header.
constexpr int kLgRemain = 4;
constexpr int kLgNext = 12;

// Unused cached objects kept for later readers.
constexpr size_t kMaxUnusedObjects = 512;

// Orders the uses of cached objects (least recently used go first).
std::atomic<uint64_t> g_useClock{0};

// Slot sizes: fine steps for small items, then the largest size for each
// slot count so that pages fill up.
const std::vector<int>& SlotSizes() {
  static const std::vector<int> sizes = [] {
    std::vector<int> v;
    for (int s = 4; s <= 32; s += 4) v.push_back(s);
    for (int s = 40; s <= 64; s += 8) v.push_back(s);
    for (int s = 80; s <= 128; s += 16) v.push_back(s);
    // For example, 30 slots give 4068 / 30 = 135, rounded down to 132 to stay a multiple of 4. A
    // count of 31 gives 128, which the steps above already hold, so the comparison skips it. The
    // result is 46 sizes in ascending order, as the binary searches need. A change here shifts the
    // heads stored in existing root pages.
    for (int k = 31; k >= 1; --k) {
      int s = (PAGESTOR_MAX_SLOT_ITEM / k) & ~3;
      if (s > v.back()) v.push_back(s);
    }
    return v;
  }();
  return sizes;
}

int Capacity(int slotSize) { return PAGESTOR_MAX_SLOT_ITEM / slotSize; }

}  // namespace

// Ties a cached object to its item and serves as the object's owner, through which its users are
// counted. The map objects_ owns the entry, and the block pointer lets a call tell its own entries
// from those of another block.
struct CBlock::ObjectEntry : public CCacheObjectOwner {
  CBlock* block = nullptr;
  FileAddress addr;
  CBlockCacheObject* object = nullptr;
  FreeCacheObjectFunc free = nullptr;
  uint64_t lastUse = 0;
};

// One contiguous copy of an item that spans several pages, shared by the callers that hold it.
// Edits stay in this copy until WriteBackLarge puts them into the pages.
struct CBlock::LargeBuffer {
  std::vector<char> data;
  std::vector<int> pages;
  int holds = 0;
};

// ---------------------------------------------------------------------------

CBlock::CBlock(CFileManager* fm, int rootPage) : fm_(fm), rootPage_(rootPage) { valid_ = ReadRoot(); }

CBlock::~CBlock() {
  // Objects still in use lose their owner and go to their free function with false, so they no
  // longer point into this block.
  Lock lock(mutex_);
  while (!objects_.empty()) DropObject(objects_.begin()->second.get());
}

bool CBlock::ReadRoot() {
  if (fm_ == nullptr || rootPage_ < 0) return false;
  char* img = fm_->GetCache(rootPage_);
  if (img == nullptr) return false;
  bool ok = Load<int32_t>(img) == rootPage_ && static_cast<uint32_t>(Load<int32_t>(img + kRootMagicAt)) == kRootMagic &&
            Load<int32_t>(img + kRootCountAt) == static_cast<int>(SlotSizes().size());
  fm_->ReleaseCache(rootPage_);
  return ok;
}

int CBlock::NewBlockRootPage(CFileManager* fm) {
  if (fm == nullptr) return -1;
  int page = fm->NewPage();
  if (page < 0) return -1;
  char* img = fm->GetCache(page);
  if (img == nullptr) return -1;
  // Byte 0 is not written here: the root relies on NewPage having put the page number there, which
  // ReadRoot compares.
  Store<int32_t>(img + kRootMagicAt, static_cast<int32_t>(kRootMagic));
  Store<int32_t>(img + kRootCountAt, static_cast<int32_t>(SlotSizes().size()));
  for (size_t c = 0; c < SlotSizes().size(); ++c) Store<int32_t>(img + kRootHeads + 4 * c, -1);
  fm->ReleaseChangedCache(page);
  return page;
}

bool CBlock::IsValid() const { return valid_; }

int CBlock::NormalSize(int size) {
  // Slot items round up to the next slot size: 33 gives 40, 129 gives 132, and 0 gives 4. Longer
  // items keep their exact length but take at least 4080, so 4069 gives 4080 and 5000 stays 5000.
  // Realloc compares this result with Size to see whether an item can stay where it is.
  if (size <= PAGESTOR_MAX_SLOT_ITEM) {
    const auto& sizes = SlotSizes();
    return *std::lower_bound(sizes.begin(), sizes.end(), std::max(size, 1));
  }
  return std::max(size, PAGESTOR_LARGE_PAYLOAD);
}

int CBlock::ClassOf(int size) const {
  const auto& sizes = SlotSizes();
  return static_cast<int>(std::lower_bound(sizes.begin(), sizes.end(), std::max(size, 1)) - sizes.begin());
}

// ---------------------------------------------------------------------------
// Slot pages

bool CBlock::CheckSlotAddress(FileAddress addr, const char* img, int* slotSize) {
  int size = Load<int32_t>(img + kSlSize);
  if (Load<int32_t>(img + kSlTitle) != addr.page || size <= 0 || size % 4 != 0 || size > PAGESTOR_MAX_SLOT_ITEM) {
    return false;
  }
  // Slots start at 28 plus a multiple of the slot size. With 40-byte slots, offset 108 gives 80 /
  // 40 = slot 2, which is accepted once at least 3 slots were handed out.
  int rel = addr.offset - PAGESTOR_SLOT_HEADER;
  // Mapping takes no block lock: the count of slots handed out may grow under
  // another thread's allocation in the same page, and is read as a whole.
  const int alloc = __atomic_load_n(reinterpret_cast<const int32_t*>(img + kSlAlloc), __ATOMIC_RELAXED);
  // The remainder refuses addresses that point inside a slot. A slot on the free chain still
  // passes here; FreeSlot walks the chain to tell it apart.
  if (rel < 0 || rel % size != 0 || alloc < 0 || alloc > Capacity(size) || rel / size >= alloc) return false;
  *slotSize = size;
  return true;
}

// Takes a page out of the list of its slot size. The caller holds img and releases it as changed
// afterwards, because the page's own links are reset here too.
void CBlock::UnlinkSlotPage(int cls, int page, char* img) {
  int next = Load<int32_t>(img + kSlNext);
  int prev = Load<int32_t>(img + kSlPrev);
  Store<int32_t>(img + kSlNext, -1);
  Store<int32_t>(img + kSlPrev, -1);
  // A neighbour is written only when its title is its own page number; otherwise its bytes are
  // left alone.
  auto relink = [this](int other, int at, int value) {
    if (other < 0) return;
    char* o = fm_->GetCache(other);
    if (o == nullptr) return;
    if (Load<int32_t>(o) == other) {
      Store<int32_t>(o + at, value);
      fm_->ReleaseChangedCache(other);
    } else {
      fm_->ReleaseCache(other);
    }
  };
  if (prev < 0) {
    char* root = fm_->GetCache(rootPage_);
    if (root == nullptr) return;
    // A page without a predecessor need not be the head: AllocSlot may have dropped the list it
    // was in. The head then names another page and has to stay.
    if (Load<int32_t>(root + kRootHeads + 4 * cls) == page) Store<int32_t>(root + kRootHeads + 4 * cls, next);
    fm_->ReleaseChangedCache(rootPage_);
  } else {
    relink(prev, kSlNext, next);
  }
  relink(next, kSlPrev, prev);
}

// Puts the page at the front of its list, so the next AllocSlot of this size tries it first. The
// caller holds img and releases it as changed.
void CBlock::LinkSlotPage(int cls, int page, char* img) {
  char* root = fm_->GetCache(rootPage_);
  if (root == nullptr) return;
  int head = Load<int32_t>(root + kRootHeads + 4 * cls);
  Store<int32_t>(img + kSlNext, head);
  Store<int32_t>(img + kSlPrev, -1);
  Store<int32_t>(root + kRootHeads + 4 * cls, page);
  fm_->ReleaseChangedCache(rootPage_);
  if (head >= 0) {
    char* h = fm_->GetCache(head);
    if (h == nullptr) return;
    if (Load<int32_t>(h) == head) {
      Store<int32_t>(h + kSlPrev, page);
      fm_->ReleaseChangedCache(head);
    } else {
      fm_->ReleaseCache(head);
    }
  }
}

bool CBlock::SlotPageSound(int page, const char* img, int size) {
  const int cap = Capacity(size);
  const int used = Load<int32_t>(img + kSlUsed);
  const int alloc = Load<int32_t>(img + kSlAlloc);
  // A full page fails as well as a damaged one, because a listed page must have at least one slot
  // to give.
  if (Load<int32_t>(img) != page || Load<int32_t>(img + kSlSize) != size || used < 0 || used >= cap || alloc < used || alloc > cap) {
    return false;
  }
  // The free chain holds exactly the handed-out slots not in use, once each.
  // Slots are at least 4 bytes; the marks live on the stack, as every
  // allocation checks its page.
  uint64_t seen[(PAGESTOR_MAX_SLOT_ITEM / 4 + 63) / 64] = {};
  // The marks take (1017 + 63) / 64 = 16 words, which is 1024 bits and enough for the 1017 slots
  // of 4 bytes a page can hold.
  if (alloc > static_cast<int>(sizeof seen * 8)) return false;
  int count = 0;
  for (int cur = Load<int32_t>(img + kSlFirstFree); cur != -1; ++count) {
    if (cur < 0 || cur >= alloc) return false;
    uint64_t& word = seen[cur >> 6];
    const uint64_t bit = uint64_t{1} << (cur & 63);
    // Meeting a slot twice means the chain loops. The marks also bound the walk, as it can pass
    // each of the alloc slots once.
    if ((word & bit) != 0) return false;
    word |= bit;
    cur = Load<int32_t>(img + PAGESTOR_SLOT_HEADER + cur * size);
  }
  return count == alloc - used;
}

FileAddress CBlock::AllocSlot(int cls) {
  const int size = SlotSizes()[cls];
  const int cap = Capacity(size);
  char* root = fm_->GetCache(rootPage_);
  if (root == nullptr) return kNullFileAddress;
  int page = Load<int32_t>(root + kRootHeads + 4 * cls);
  // The root is let go before the page is touched; LinkSlotPage and UnlinkSlotPage fetch it again
  // when they need to change the head.
  fm_->ReleaseCache(rootPage_);
  char* img = page >= 0 ? fm_->GetCache(page) : nullptr;
  if (page >= 0 && (img == nullptr || !SlotPageSound(page, img, size))) {
    // A damaged list head: the list is dropped (its pages keep their items)
    // and a new page starts it again.
    if (img) fm_->ReleaseCache(page);
    img = nullptr;
    if ((root = fm_->GetCache(rootPage_)) == nullptr) return kNullFileAddress;
    Store<int32_t>(root + kRootHeads + 4 * cls, -1);
    fm_->ReleaseChangedCache(rootPage_);
  }
  if (img == nullptr) {
    page = fm_->NewPage();
    if (page < 0) return kNullFileAddress;
    img = fm_->GetCache(page);
    if (img == nullptr) return kNullFileAddress;
    Store<int32_t>(img + kSlSize, size);
    Store<int32_t>(img + kSlUsed, 0);
    Store<int32_t>(img + kSlFirstFree, -1);
    Store<int32_t>(img + kSlAlloc, 0);
    // This also sets the new page's own links. Even a page with a single slot is listed here and
    // leaves the list again below, once that slot is taken.
    LinkSlotPage(cls, page, img);
  }
  int used = Load<int32_t>(img + kSlUsed);
  int alloc = Load<int32_t>(img + kSlAlloc);
  int slot = Load<int32_t>(img + kSlFirstFree);
  // Freed slots are used again before fresh ones. The next index has to be read from the slot
  // before the clearing below wipes it.
  if (slot != -1) {
    Store<int32_t>(img + kSlFirstFree, Load<int32_t>(img + PAGESTOR_SLOT_HEADER + slot * size));
  } else {
    slot = alloc;
    // Stored as a whole because CheckSlotAddress reads this count without the block lock.
    __atomic_store_n(reinterpret_cast<int32_t*>(img + kSlAlloc), alloc + 1, __ATOMIC_RELAXED);
  }
  Store<int32_t>(img + kSlUsed, used + 1);
  // A reused slot still holds its chain link and the old item's bytes, while Alloc promises zeros.
  std::memset(img + PAGESTOR_SLOT_HEADER + slot * size, 0, static_cast<size_t>(size));
  // A full page leaves the list, which keeps the rule that listed pages have room. FreeSlot links
  // it again when one of its slots comes back.
  if (used + 1 >= cap) UnlinkSlotPage(cls, page, img);
  fm_->ReleaseChangedCache(page);
  return FileAddress{page, PAGESTOR_SLOT_HEADER + slot * size};
}

void CBlock::FreeSlot(FileAddress addr) {
  char* img = fm_->GetCache(addr.page);
  if (img == nullptr) return;
  int size = 0;
  if (!CheckSlotAddress(addr, img, &size)) {
    fm_->ReleaseCache(addr.page);
    return;
  }
  const int cap = Capacity(size);
  const int slot = (addr.offset - PAGESTOR_SLOT_HEADER) / size;
  int used = Load<int32_t>(img + kSlUsed);
  int alloc = Load<int32_t>(img + kSlAlloc);
  // Refuse a slot that is already free (a double free would break the counts).
  for (int cur = Load<int32_t>(img + kSlFirstFree), steps = 0; cur != -1 && steps <= cap; ++steps) {
    if (cur == slot || cur < 0 || cur >= alloc) {
      fm_->ReleaseCache(addr.page);
      return;
    }
    cur = Load<int32_t>(img + PAGESTOR_SLOT_HEADER + cur * size);
  }
  if (used <= 0) {
    fm_->ReleaseCache(addr.page);
    return;
  }
  const int cls = ClassOf(size);
  const bool wasFull = used >= cap;
  // The slot goes to the front of the free chain, so it is the next one AllocSlot takes from this
  // page. The link overwrites the first 4 bytes of the freed item.
  Store<int32_t>(img + PAGESTOR_SLOT_HEADER + slot * size, Load<int32_t>(img + kSlFirstFree));
  Store<int32_t>(img + kSlFirstFree, slot);
  Store<int32_t>(img + kSlUsed, used - 1);
  // An empty page goes back to the file. If it was full before, as a page with one 4068-byte slot
  // is, it was in no list and there is nothing to unlink.
  if (used - 1 == 0) {
    if (!wasFull) UnlinkSlotPage(cls, addr.page, img);
    fm_->ReleaseChangedCache(addr.page);
    fm_->DeletePage(addr.page);
    return;
  }
  if (wasFull) LinkSlotPage(cls, addr.page, img);
  fm_->ReleaseChangedCache(addr.page);
}

// ---------------------------------------------------------------------------
// Large blocks

FileAddress CBlock::AllocLarge(int size) {
  const int length = std::max(size, PAGESTOR_LARGE_PAYLOAD);
  // Rounds up: 10000 bytes need (10000 + 4079) / 4080 = 3 pages, whose headers record 10000, 5920
  // and 1840 bytes left.
  const int count = (length + PAGESTOR_LARGE_PAYLOAD - 1) / PAGESTOR_LARGE_PAYLOAD;
  std::vector<int> pages;
  // All pages are taken before any header is written. If the file runs out halfway, the pages
  // taken so far are deleted and no partial chain remains.
  for (int i = 0; i < count; ++i) {
    int page = fm_->NewPage();
    if (page < 0) {
      for (int p : pages) fm_->DeletePage(p);
      return kNullFileAddress;
    }
    pages.push_back(page);
  }
  for (int i = 0; i < count; ++i) {
    char* img = fm_->GetCache(pages[i]);
    if (img == nullptr) continue;
    Store<int32_t>(img + kLgRemain, length - i * PAGESTOR_LARGE_PAYLOAD);
    Store<int32_t>(img + kLgNext, i + 1 < count ? pages[i + 1] : -1);
    fm_->ReleaseChangedCache(pages[i]);
  }
  return FileAddress{pages[0], PAGESTOR_LARGE_HEADER};
}

// Collects the pages of an item and its length, and fails at the first page that does not fit.
// Each page must record exactly 4080 bytes less than the one before it, so the walk ends even if
// the links form a loop.
bool CBlock::ReadLargeChain(int page, std::vector<int>* pages, int* length) {
  pages->clear();
  const int64_t limit = fm_->GetPageCount();
  int64_t remain = -1;
  while (true) {
    char* img = fm_->GetCache(page);
    if (img == nullptr) return false;
    int title = Load<int32_t>(img);
    int r = Load<int32_t>(img + kLgRemain);
    int next = Load<int32_t>(img + kLgNext);
    fm_->ReleaseCache(page);
    if (title != page) return false;
    // Negative only for the first page: the walk goes on only with more than 4080 bytes left, so
    // later values are at least 1.
    if (remain < 0) {
      if (r < PAGESTOR_LARGE_PAYLOAD || r / PAGESTOR_LARGE_PAYLOAD > limit) return false;
      *length = r;
    } else if (r != remain) {
      return false;
    }
    pages->push_back(page);
    // The last page is recognised by its byte count; its next link is not looked at.
    if (r <= PAGESTOR_LARGE_PAYLOAD) return true;
    if (next < 0 || static_cast<int64_t>(pages->size()) > limit) return false;
    remain = r - PAGESTOR_LARGE_PAYLOAD;
    page = next;
  }
}

int CBlock::LargeLength(int page) {
  char* img = fm_->GetCache(page);
  if (img == nullptr) return 0;
  int title = Load<int32_t>(img);
  int r = Load<int32_t>(img + kLgRemain);
  fm_->ReleaseCache(page);
  // Only this one page is read, so a break further along shows up in ReadLargeChain alone. The
  // first page of an item records at least 4080 bytes; a smaller count, as the tail of a chain may
  // have, is no item.
  return title == page && r >= PAGESTOR_LARGE_PAYLOAD ? r : 0;
}

void CBlock::FreeLarge(FileAddress addr) {
  std::vector<int> pages;
  int length = 0;
  // The whole chain is read before anything is deleted, so a broken chain loses no pages.
  if (!ReadLargeChain(addr.page, &pages, &length)) return;
  // The buffer goes even if someone still holds it, so pointers from GetData must be out of use by
  // now.
  large_.erase(addr);
  for (int p : pages) fm_->DeletePage(p);
}

bool CBlock::ResizeLargeInPlace(FileAddress addr, int size) {
  const int length = std::max(size, PAGESTOR_LARGE_PAYLOAD);
  std::vector<int> pages;
  int old = 0;
  // A buffer in large_ was built for the old length and page list, so an item held that way is not
  // resized in place.
  if (large_.count(addr) || !ReadLargeChain(addr.page, &pages, &old)) return false;
  const size_t count = static_cast<size_t>((length + PAGESTOR_LARGE_PAYLOAD - 1) / PAGESTOR_LARGE_PAYLOAD);
  // Going from 5000 to 8000 bytes stays on 2 pages and only rewrites the counts; 8161 bytes would
  // need a third page, and Realloc then moves the item.
  if (count != pages.size()) return false;
  for (size_t i = 0; i < pages.size(); ++i) {
    char* img = fm_->GetCache(pages[i]);
    if (img == nullptr) return false;
    Store<int32_t>(img + kLgRemain, length - static_cast<int>(i) * PAGESTOR_LARGE_PAYLOAD);
    fm_->ReleaseChangedCache(pages[i]);
  }
  return true;
}

// Copies the whole buffer, whichever bytes were changed. A buffer of 5000 bytes fills the first
// page with 4080 and puts 920 into the second.
bool CBlock::WriteBackLarge(FileAddress, LargeBuffer* buf) {
  size_t done = 0;
  for (int p : buf->pages) {
    char* img = fm_->GetCache(p);
    if (img == nullptr) return false;
    size_t n = std::min<size_t>(PAGESTOR_LARGE_PAYLOAD, buf->data.size() - done);
    std::memcpy(img + PAGESTOR_LARGE_HEADER, buf->data.data() + done, n);
    fm_->ReleaseChangedCache(p);
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Items

FileAddress CBlock::Alloc(int size) {
  Lock lock(mutex_);
  if (!valid_ || size < 0) return kNullFileAddress;
  // A size of 0 still takes a 4-byte slot, so an empty item has an address of its own.
  if (size <= PAGESTOR_MAX_SLOT_ITEM) return AllocSlot(ClassOf(size));
  return AllocLarge(size);
}

bool CBlock::IsValidAddress(FileAddress addr) { return Size(addr) > 0; }

int CBlock::Size(FileAddress addr) {
  Lock lock(mutex_);
  if (!valid_ || addr.page < 0) return 0;
  // Offset 16 marks a large item. Slots start at offset 28, so the two kinds of address cannot be
  // confused.
  if (addr.offset == PAGESTOR_LARGE_HEADER) return LargeLength(addr.page);
  char* img = fm_->GetCache(addr.page);
  if (img == nullptr) return 0;
  int size = 0;
  bool ok = CheckSlotAddress(addr, img, &size);
  fm_->ReleaseCache(addr.page);
  return ok ? size : 0;
}

void CBlock::Free(FileAddress addr) {
  Lock lock(mutex_);
  if (!valid_ || addr.page < 0) return;
  // The object goes first, so the cache keeps no entry for an address that a later Alloc may hand
  // out again.
  FreeCacheObject(addr);
  if (addr.offset == PAGESTOR_LARGE_HEADER) {
    FreeLarge(addr);
  } else {
    FreeSlot(addr);
  }
}

FileAddress CBlock::Realloc(FileAddress addr, int size) {
  // The mutex has to be recursive: Size and Alloc lock it again below, as GetData and ReleaseData
  // do for large items.
  Lock lock(mutex_);
  if (addr.page < 0) return Alloc(size);
  const int old = Size(addr);
  if (old <= 0 || size < 0) return kNullFileAddress;
  // A 40-byte slot asked to hold 33 bytes stays put, because NormalSize(33) is also 40.
  if (NormalSize(size) == old) return addr;
  if (addr.offset == PAGESTOR_LARGE_HEADER && size > PAGESTOR_MAX_SLOT_ITEM && ResizeLargeInPlace(addr, size)) {
    return addr;
  }
  // The new item is made before the old one is freed, so a failure here leaves the old item as it
  // was.
  FileAddress moved = Alloc(size);
  if (moved.IsNull()) return kNullFileAddress;
  char* src = GetData(addr);
  char* dst = GetData(moved);
  // Copies no more than the smaller item holds: 40 bytes when a 40-byte item grows to 200, and 40
  // again on the way back.
  if (src && dst) std::memcpy(dst, src, static_cast<size_t>(std::min(old, NormalSize(size))));
  if (dst) ReleaseData(moved, true);
  if (src) ReleaseData(addr, false);
  // A cached object follows its item.
  auto it = objects_.find(addr);
  if (it != objects_.end()) {
    // Moving the unique_ptr leaves the entry where it is in memory, so the object's owner pointer
    // still holds. The entry's addr has to change along with the map key, because DropObject
    // erases by it.
    std::unique_ptr<ObjectEntry> entry = std::move(it->second);
    objects_.erase(it);
    entry->addr = moved;
    objects_[moved] = std::move(entry);
  }
  large_.erase(addr);
  if (addr.offset == PAGESTOR_LARGE_HEADER) {
    FreeLarge(addr);
  } else {
    FreeSlot(addr);
  }
  return moved;
}

char* CBlock::GetData(FileAddress addr) {
  int size = 0;
  return GetData(addr, &size);
}

// A slot item needs no block lock (as GetSlotData), so threads mapping
// records of one table at once do not wait for each other.
char* CBlock::GetData(FileAddress addr, int* size) {
  *size = 0;
  if (!valid_ || addr.page < 0) return nullptr;
  if (addr.offset != PAGESTOR_LARGE_HEADER) {
    char* img = fm_->GetCache(addr.page);
    if (img == nullptr) return nullptr;
    if (!CheckSlotAddress(addr, img, size)) {
      fm_->ReleaseCache(addr.page);
      return nullptr;
    }
    // The page stays held, which keeps this pointer good until ReleaseData; each successful call
    // needs a release of its own.
    return img + addr.offset;
  }
  Lock lock(mutex_);
  // Later callers share the buffer of the first one, so they see each other's edits before these
  // reach the pages.
  auto it = large_.find(addr);
  if (it != large_.end()) {
    ++it->second->holds;
    *size = static_cast<int>(it->second->data.size());
    return it->second->data.data();
  }
  int length = LargeLength(addr.page);
  if (length <= 0) return nullptr;
  // An item that fits one page is given out in place and gets no buffer. ReleaseData and
  // SetDataChanged then find nothing in large_ and work on the page itself.
  if (length <= PAGESTOR_LARGE_PAYLOAD) {
    char* img = fm_->GetCache(addr.page);
    if (img != nullptr) *size = length;
    return img ? img + PAGESTOR_LARGE_HEADER : nullptr;
  }
  auto buf = std::make_unique<LargeBuffer>();
  if (!ReadLargeChain(addr.page, &buf->pages, &length)) return nullptr;
  buf->data.resize(static_cast<size_t>(length));
  size_t done = 0;
  for (int p : buf->pages) {
    char* img = fm_->GetCache(p);
    if (img == nullptr) return nullptr;
    size_t n = std::min<size_t>(PAGESTOR_LARGE_PAYLOAD, buf->data.size() - done);
    std::memcpy(buf->data.data() + done, img + PAGESTOR_LARGE_HEADER, n);
    fm_->ReleaseCache(p);
    done += n;
  }
  buf->holds = 1;
  // Taken before buf moves into the map; the move passes on the same heap object, so the pointer
  // stays good.
  char* data = buf->data.data();
  *size = length;
  large_[addr] = std::move(buf);
  return data;
}

// Slot pages are checked from their own bytes and valid_ is fixed at
// construction, so slot items need no block lock.
char* CBlock::GetSlotData(FileAddress addr, CPageCache** held, int* size) {
  *held = nullptr;
  if (size != nullptr) *size = 0;
  if (!valid_ || addr.page < 0 || addr.offset == PAGESTOR_LARGE_HEADER) return nullptr;
  CPageCache* page = fm_->GetCacheToReady(addr.page);
  if (page == nullptr) return nullptr;
  int slotSize = 0;
  if (!CheckSlotAddress(addr, page->data, &slotSize)) {
    // The page is held from GetCacheToReady on, so a refused address has to give it back.
    fm_->ReleasePage(page, false);
    return nullptr;
  }
  *held = page;
  if (size != nullptr) *size = slotSize;
  return page->data + addr.offset;
}

void CBlock::ReleaseSlotData(CPageCache* held, bool changed, bool cold) {
  fm_->ReleasePage(held, changed, cold);
}

void CBlock::SetSlotDataChanged(CPageCache* held) { fm_->SetPageChanged(held); }

// Releasing or marking a slot item reads nothing of the block's own: it
// takes no block lock.
void CBlock::ReleaseData(FileAddress addr, bool changed, bool /*flag*/) {
  if (!valid_ || addr.page < 0) return;
  if (addr.offset == PAGESTOR_LARGE_HEADER) {
    Lock lock(mutex_);
    auto it = large_.find(addr);
    if (it != large_.end()) {
      // The write-back comes before the count drops, since the last release destroys the buffer
      // and unwritten edits would go with it.
      if (changed) WriteBackLarge(addr, it->second.get());
      if (--it->second->holds <= 0) large_.erase(it);
      return;
    }
  }
  if (changed) {
    fm_->ReleaseChangedCache(addr.page);
  } else {
    fm_->ReleaseCache(addr.page);
  }
}

void CBlock::SetDataChanged(FileAddress addr) {
  if (!valid_ || addr.page < 0) return;
  if (addr.offset == PAGESTOR_LARGE_HEADER) {
    Lock lock(mutex_);
    auto it = large_.find(addr);
    if (it != large_.end()) {
      // The buffer is separate from the pages, so it is copied out now. Edits made after this call
      // need another call or a release with changed set.
      WriteBackLarge(addr, it->second.get());
      return;
    }
  }
  fm_->SetCacheChanged(addr.page);
}

// ---------------------------------------------------------------------------
// Cached objects

CBlockCacheObject* CBlock::GetCacheObject(FileAddress addr, CreateCacheObjectFunc create,
                                          FreeCacheObjectFunc free) {
  Lock lock(mutex_);
  auto it = objects_.find(addr);
  if (it != objects_.end()) {
    // A hit renews the object's age but counts no user; that is left to the caller, through the
    // owner.
    it->second->lastUse = ++g_useClock;
    return it->second->object;
  }
  // Without create the call is a plain lookup.
  if (create == nullptr) return nullptr;
  char* bytes = GetData(addr);
  if (bytes == nullptr) return nullptr;
  auto entry = std::make_unique<ObjectEntry>();
  entry->block = this;
  entry->addr = addr;
  entry->free = free;
  entry->lastUse = ++g_useClock;
  CBlockCacheObject* object = nullptr;
  // If create or Read throws, the item's bytes are still given back. The entry is not in objects_
  // yet, so the cache stays as it was.
  try {
    object = create(entry.get(), bytes);
    if (object) object->Read(bytes);
  } catch (...) {
    ReleaseData(addr, false);
    throw;
  }
  ReleaseData(addr, false);
  if (object == nullptr) return nullptr;
  object->SetOwner(entry.get());
  entry->object = object;
  objects_[addr] = std::move(entry);
  // Keep the number of unused objects bounded: the least recently used go.
  size_t unused = 0;
  for (const auto& [a, e] : objects_) unused += e->GetUsedCount() <= 0 ? 1 : 0;
  // The object just made may have no users yet: it then counts as unused but is spared. With 513
  // unused objects one other goes, the one with the smallest lastUse, and 512 remain. Each round
  // scans the whole map.
  while (unused > kMaxUnusedObjects) {
    ObjectEntry* oldest = nullptr;
    for (const auto& [a, e] : objects_) {
      if (e->GetUsedCount() <= 0 && e->object != object && (!oldest || e->lastUse < oldest->lastUse)) {
        oldest = e.get();
      }
    }
    if (oldest == nullptr) break;
    DropObject(oldest);
    --unused;
  }
  return object;
}

void CBlock::ReleaseCacheObject(CBlockCacheObject* object) {
  Lock lock(mutex_);
  if (object == nullptr) return;
  auto* entry = dynamic_cast<ObjectEntry*>(object->GetOwner());
  if (entry == nullptr || entry->block != this) return;  // detached: its own
  // Kept for the next reader; dropped once unused ones pile up.
  entry->lastUse = ++g_useClock;
}

void CBlock::DropObject(ObjectEntry* entry) {
  // These are copied out first because the erase destroys the entry they are read from.
  CBlockCacheObject* object = entry->object;
  FreeCacheObjectFunc free = entry->free;
  bool inUse = entry->GetUsedCount() > 0;
  FileAddress addr = entry->addr;
  objects_.erase(addr);  // destroys entry
  if (object == nullptr) return;
  if (inUse) {
    // Without an owner the object counts as detached: SetChanged returns the null address and
    // ReleaseCacheObject ignores it.
    object->SetOwner(nullptr);
    if (free) free(object, false);
  } else if (free) {
    free(object, true);
  } else {
    delete object;
  }
}

void CBlock::FreeCacheObject(FileAddress addr) {
  Lock lock(mutex_);
  auto it = objects_.find(addr);
  if (it != objects_.end()) DropObject(it->second.get());
}

void CBlock::ClearCacheObjects() {
  Lock lock(mutex_);
  for (auto it = objects_.begin(); it != objects_.end();) {
    // The iterator steps on before DropObject erases the element, since the erase invalidates
    // iterators to it.
    ObjectEntry* e = (it++)->second.get();
    if (e->GetUsedCount() <= 0) DropObject(e);
  }
}

int CBlock::GetCacheObjectCount() const {
  Lock lock(mutex_);
  return static_cast<int>(objects_.size());
}

FileAddress CBlockCacheObject::SetChanged() {
  // A detached object has no owner, so the cast gives null and there is no item to store into.
  auto* entry = dynamic_cast<CBlock::ObjectEntry*>(GetOwner());
  if (entry == nullptr || entry->block == nullptr) return kNullFileAddress;
  return entry->block->StoreCacheObject(this);
}

FileAddress CBlock::StoreCacheObject(CBlockCacheObject* object) {
  Lock lock(mutex_);
  if (object == nullptr) return kNullFileAddress;
  auto* entry = dynamic_cast<ObjectEntry*>(object->GetOwner());
  // Only the object its entry currently records may be stored, so a stray one cannot overwrite the
  // item.
  if (entry == nullptr || entry->block != this || entry->object != object) return kNullFileAddress;
  int size = object->SizeOfWrite();
  if (size < 0) return kNullFileAddress;
  // The item is resized first and may move, taking its cache entry along, so callers have to
  // replace the address they keep with the one returned. If this fails, nothing has been written
  // and the old item stays.
  FileAddress addr = Realloc(entry->addr, size);
  if (addr.IsNull()) return kNullFileAddress;
  char* bytes = GetData(addr);
  if (bytes == nullptr) return kNullFileAddress;
  object->Write(bytes);
  ReleaseData(addr, true);
  return addr;
}
