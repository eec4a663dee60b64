// The paged file layout rules: file title, segment tables, segment pages,
// page titles and the addresses of stored items.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "maintenance/dbchecker.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace qor {

namespace {

using utilon::Load;

// A segment table keeps its entry count at byte 0, the head of its free chain at 4 and 12-byte
// entries from 16, each with the physical segment page first and the next free entry at +8. A
// segment page keeps its used count, allocated count and first free slot at 4, 8 and 12, and its
// 4-byte links from 16.
constexpr int kPage = PAGESTOR_PAGE_SIZE;
constexpr int kEntries = PAGESTOR_SEGTABLE_ENTRIES;
constexpr int kSlots = PAGESTOR_SEG_SLOTS;

// A page held for reading, released on every path.
class HeldPage {
 public:
  // The image can be null, so image() has to be tested before At(), which reads through the
  // pointer without a test. A null image is not released either.
  HeldPage(CFileManager* fm, int page) : fm_(fm), page_(page), image_(fm->GetCache(page, 1)) {}
  ~HeldPage() {
    if (image_ != nullptr) fm_->ReleaseCache(page_, 1, false);
  }
  // A copy would give the same page back twice.
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;
  const char* image() const { return image_; }
  int32_t At(int offset) const { return Load<int32_t>(image_, offset); }

 private:
  CFileManager* fm_;
  int page_;
  const char* image_;
};

// Walks a free chain of `capacity` links; false when a link lies outside
// 0..capacity-1 or the chain comes back to a link it met.
template <typename Next>
bool WalkFreeChain(int first, int capacity, std::vector<bool>& isFree, Next next) {
  // The flags are reset here, so one vector can serve table after table. After a false result they
  // cover only the links walked so far.
  isFree.assign(static_cast<size_t>(capacity), false);
  // The flags bound the walk to capacity steps. For links 3 -> 5 -> 3 the second visit to 3 finds
  // its flag set and the chain fails.
  for (int cur = first; cur != -1; cur = next(cur)) {
    if (cur < 0 || cur >= capacity || isFree[cur]) return false;
    isFree[cur] = true;
  }
  return true;
}

}  // namespace

// Logical pages are numbered by table, then segment, then slot. With 1020 slots to a segment,
// table 0, segment 2, slot 5 is page 2 * 1020 + 5 = 2045.
int CDBChecker::GetLogicalPage(int t, int s, int k) {
  return t * PAGESTOR_PAGES_PER_SEGTABLE + s * kSlots + k;
}

// A null or closed file passes. The title goes first because the segment pass measures its totals
// against the title's counts.
bool CDBChecker::CheckFileManager(CFileManager* fileManager) {
  if (fileManager == nullptr || !fileManager->IsOpen()) return true;
  bool ok = CheckFileTitle(fileManager);
  if (!ok && Stops()) return false;
  if (!CheckSegPageTable(fileManager)) ok = false;
  return ok;
}

bool CDBChecker::CheckFileTitle(CFileManager* fileManager) {
  const FileTitle title = fileManager->GetFileTitle();
  bool ok = true;
  if (title.FileCount < 1) {
    Report(u"文件总页数错误");
    if (Stops()) return false;
    ok = false;
  }
  if (title.PageCount > title.FileCount) {
    Report(u"文件长度错误 PageCount > FileCount");
    if (Stops()) return false;
    ok = false;
  }
  // Pages the protection file still holds count as the file's.
  const int64_t real = fileManager->RealFileSize();
  // The file is one page longer than FileCount: a count of 300 means 301 pages of bytes. The count
  // is widened before the product, so a large file does not overflow an int.
  const int64_t expected = (int64_t{title.FileCount} + 1) * kPage;
  if (real != expected) {
    Report(u"文件头FileCount与文件实际大小不符\n");
    // Only a file shorter than expected fails the check. A longer one is reported, and noted in
    // repair mode, but still passes.
    if (real < expected) {
      if (Stops()) return false;
      ok = false;
    }
    if (repairMode) {
      repairFlags |= CHECKREPAIR_FILESIZE;
      realFileSize = real;
    }
  }
  return ok;
}

// Adds up the live segments and their used pages over the tables in use, then compares both sums
// with the title. Damage to a bound or a free chain returns at once even under check-all, because
// the later reads index by those values; a wrong segment address or sum lets the walk go on.
bool CDBChecker::CheckSegPageTable(CFileManager* fileManager) {
  if (fileManager == nullptr || !fileManager->IsOpen()) return true;
  // CheckSegAddr sets this when a segment page's own header is unusable; it is cleared so that an
  // earlier run cannot end this one.
  haltWalk = false;
  if (fileManager->GetSegTableCount() != DEF_SEGTABLE_NUM) {
    if (repairMode) repairFlags |= CHECKREPAIR_SEGTABLECOUNT;
    Report(u"段表页数非法！");
    return false;
  }
  const FileTitle title = fileManager->GetFileTitle();
  if (title.FirstSegTablePage < -1) {
    Report(u"FileTitle数据非法 oFileTitle.FirstSegTablePage < -1！");
    return false;
  }
  if (title.StartSegTablePage > DEF_SEGTABLE_NUM) {
    Report(u"FileTitle数据非法 StartSegTablePage > DEF_SEGTABLE_NUM！");
    return false;
  }
  if (title.StartSegTablePage < 0) {
    Report(u"FileTitle数据非法 StartSegTablePage < 0！");
    return false;
  }
  bool ok = true;
  int usedSum = 0;
  int64_t segTotal = 0;
  std::vector<bool> isFree;
  for (int t = 0; t < title.StartSegTablePage; ++t) {
    const char* table = fileManager->GetSegTablePage(t);
    const int32_t count = Load<int32_t>(table, 0);
    // The count bounds the entry loop below, so a larger one would read past the table.
    if (count < 0 || count > kEntries) {
      Report(u"段表页%d的段数%d非法！", t, count);
      return false;
    }
    if (!WalkFreeChain(Load<int32_t>(table, 4), kEntries, isFree,
                       [&](int e) { return Load<int32_t>(table, 16 + e * 12 + 8); })) {
      Report(u"空闲段非法！");
      return false;
    }
    const bool noFree = Load<int32_t>(table, 4) == -1;
    for (int s = 0; s < count; ++s) {
      if (!noFree && isFree[s]) continue;
      ++segTotal;
      const int32_t phys = Load<int32_t>(table, 16 + s * 12);
      // Segment pages directly follow the 256 table pages: with SegCount 3 the valid ones are 256,
      // 257 and 258. The sum is made in 64 bits so that a damaged SegCount cannot wrap it.
      if (phys < DEF_SEGTABLE_NUM || int64_t{phys} > int64_t{DEF_SEGTABLE_NUM} - 1 + title.SegCount) {
        Report(u"段页地址非法！");
        if (Stops()) return false;
        ok = false;
        continue;
      }
      if (!CheckSegAddr(fileManager, t, s, usedSum)) {
        if (haltWalk || Stops()) return false;
        ok = false;
      }
    }
  }
  // PageCount covers table pages, segment pages and data pages. With PageCount 1000 and 2
  // segments, 1000 - 2 - 256 = 742 data pages have to be in use.
  if (int64_t{usedSum} != int64_t{title.PageCount} - title.SegCount - DEF_SEGTABLE_NUM) {
    Report(u"段中存储的数据页总数不合法！");
    if (Stops()) return false;
    ok = false;
  }
  if (segTotal != title.SegCount) {
    Report(u"段表页统计的段数与FileTitle中记录的SegCount不一致!");
    if (Stops()) return false;
    ok = false;
  }
  // Tables from StartSegTablePage on have to be in their blank state, with no entries and no free
  // chain; anything else means the title's start value is wrong.
  for (int t = title.StartSegTablePage; t < DEF_SEGTABLE_NUM; ++t) {
    const char* table = fileManager->GetSegTablePage(t);
    if (Load<int32_t>(table, 0) != 0 || Load<int32_t>(table, 4) != -1) {
      Report(u"段页表数目不对!");
      return false;
    }
  }
  return ok;
}

// Expects a live entry whose physical page has passed the range test. The used count joins usedSum
// only after the counts and the free chain hold.
bool CDBChecker::CheckSegAddr(CFileManager* fileManager, int tablePage, int entry, int& usedSum) {
  const char* table = fileManager->GetSegTablePage(tablePage);
  const int32_t phys = Load<int32_t>(table, 16 + entry * 12);
  const char* seg = fileManager->GetSegPage(phys);
  if (seg == nullptr) {
    Report(u"段页地址非法！");
    return false;
  }
  const int32_t used = Load<int32_t>(seg, 4);
  const int32_t alloc = Load<int32_t>(seg, 8);
  const int32_t firstFree = Load<int32_t>(seg, 12);
  // Counts beyond the page's 1020 slots: nothing of the page can be trusted.
  if (used < 0 || used > kSlots || alloc < 0 || alloc > kSlots) {
    Report(u"段页%d的页数非法 使用页数%d 分配页数%d！", phys, used, alloc);
    haltWalk = true;
    return false;
  }
  std::vector<bool> isFree;
  if (!WalkFreeChain(firstFree, kSlots, isFree, [&](int k) { return Load<int32_t>(seg, 16 + k * 4); })) {
    Report(u"空闲页非法！");
    haltWalk = true;
    return false;
  }
  usedSum += used;
  // Without a free chain the used slots are the first `used` ones. With one they lie scattered
  // below `alloc`: used 3, alloc 5 and free slots 1 and 4 leave 0, 2 and 3 to check.
  const int last = firstFree == -1 ? used : alloc;
  bool ok = true;
  for (int k = 0; k < last; ++k) {
    if (firstFree != -1 && isFree[k]) continue;
    const int logical = GetLogicalPage(tablePage, entry, k);
    HeldPage page(fileManager, logical);
    // An unreadable page has no title: it reads as -1.
    const int32_t found = page.image() != nullptr ? page.At(0) : -1;
    if (found != logical) {
      Report(u"逻辑页%d 的PageTitle记录的逻辑页却是 %d \n", logical, found);
      // Stored one higher than the number found, so an unreadable page is kept as 0;
      // CheckStruFileAddress takes the one off again. The entry is made before the stop test, so
      // it is there for the structure checks either way.
      errorPageTitles[logical] = found + 1;
      if (Stops()) return false;
      ok = false;
    }
  }
  return ok;
}

// Stops at the first negative count whatever the switches say.
bool CDBChecker::CheckPageUsedCount(CFileManager* fileManager) {
  const FileTitle title = fileManager->GetFileTitle();
  for (int phys = 0; phys < title.FileCount; ++phys) {
    if (fileManager->GetPageUsedCount(phys) < 0) {
      Report(u"第%d页PageCache的UsedCount为负！", phys);
      return false;
    }
  }
  return true;
}

// Without readPage only the number ranges and the page mapping are tested. With it the page's own
// header has to agree that an item can start at this offset.
bool CDBChecker::IsLogicFileAddrValid(CBlock* block, FileAddress address, bool readPage) {
  if (block == nullptr) return false;
  CFileManager* fm = block->GetFileManager();
  if (address.page < 0 || address.offset % 4 != 0 || address.offset < 16 || address.offset > kPage - 1) {
    return false;
  }
  // Pages in use are physical 256..PageCount-1.
  const int phys = fm->GetPageAddr(address.page);
  if (phys < DEF_SEGTABLE_NUM || phys >= fm->GetFileTitle().PageCount) return false;
  if (!readPage) return true;
  HeldPage first(fm, address.page);
  if (first.image() == nullptr || first.At(0) != address.page) return false;

  // This offset marks a large item: byte 4 of its first page holds the length and byte 12 the next
  // page.
  if (address.offset == PAGESTOR_LARGE_HEADER) {
    int64_t remaining = first.At(4);
    if (remaining < PAGESTOR_LARGE_PAYLOAD) return false;
    std::unordered_set<int> met{address.page};
    int next = first.At(12);
    // A length of 2.5 payloads takes two turns, leaving 1.5 and then 0.5, so two pages follow the
    // first. The last page's own link is not looked at.
    while (remaining > PAGESTOR_LARGE_PAYLOAD) {
      if (next == -1 || !met.insert(next).second) return false;  // cut short, or a loop
      remaining -= PAGESTOR_LARGE_PAYLOAD;
      HeldPage page(fm, next);
      if (page.image() == nullptr || page.At(0) != next) return false;
      next = page.At(12);
    }
    return true;
  }

  // A slot page: offset 28 + i * size with i below the allocated count.
  const int32_t size = first.At(4);
  const int32_t used = first.At(16);
  const int32_t firstFree = first.At(20);
  const int32_t alloc = first.At(24);
  // The size has to be positive before it is used as a divisor below.
  if (size <= 0 || size % 4 != 0 || size > PAGESTOR_MAX_SLOT_ITEM) return false;
  // With size 40 the slots start at 28, 68, 108; offset 112 leaves a remainder of 4 and is
  // refused.
  if (address.offset < PAGESTOR_SLOT_HEADER || (address.offset - PAGESTOR_SLOT_HEADER) % size != 0) return false;
  if (firstFree == -1) {
    if (alloc != used) return false;
  } else if (firstFree < 0 || alloc < used || alloc < firstFree) {
    return false;
  }
  // The allocated count is held to what fits on a page before it serves as the limit for the slot
  // number.
  if (alloc < 0 || alloc > PAGESTOR_MAX_SLOT_ITEM / size) return false;
  return (address.offset - PAGESTOR_SLOT_HEADER) / size < alloc;
}

// Pages already known to be overwritten are refused before anything is read.
bool CDBChecker::CheckFileAddress(CBlock* block, FileAddress address) {
  if (errorStructurePages.count(address.page) != 0) return false;
  return IsLogicFileAddrValid(block, address, true);
}

bool CDBChecker::CheckStruFileAddress(CBlock* block, FileAddress address, const WChar* name, const WChar* owner,
                                      const WChar* kind) {
  // This lookup comes before the general rule so that the report can name the page that overwrote
  // this one. The page also goes into errorStructurePages, which makes CheckFileAddress refuse
  // later addresses on it.
  auto title = errorPageTitles.find(address.page);
  if (title != errorPageTitles.end()) {
    errorStructureAddrs.Add(address);
    errorStructurePages[address.page] = 1;
    Report(u"%s %s %s 地址(%d,%d)! 对应的逻辑页被逻辑页%d覆盖\n", owner, name, kind, address.page, address.offset,
           title->second - 1);
    return false;
  }
  if (!CheckFileAddress(block, address)) {
    Report(u"%s %s %s 地址(%d,%d)错误!! \n", owner, name, kind, address.page, address.offset);
    return false;
  }
  return true;
}

bool CDBChecker::IsDatabaseVersionMatch(const WChar* path, std::string& version) {
  CFileManager fm(65536, 1048576, 8192, 100);
  fm.InnerSetThrowException(false);
  // Read-only: asking for the version must not change the file.
  if (!fm.Open(path, nullptr, false, nullptr, 0, FILEMODE_READONLY, false, true)) return false;
  bool match = false;
  if (const char* page = fm.GetCache(0, 1)) {
    const char* text = page + kDBRootVersionOffset;
    // The length is capped at the end of the page, so a text without its terminator is not read
    // beyond it. The version is handed out even when it does not match.
    version.assign(text, strnlen(text, kPage - kDBRootVersionOffset));
    match = std::memcmp(text, kDBCurrentVersion, kDBVersionTextSize) == 0;
    fm.ReleaseCache(0, 1, false);
  }
  fm.Close();
  return match;
}

}  // namespace qor
