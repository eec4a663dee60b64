// The inspect open: a damaged file read as it lies, for the checker and the
// repairer. Open refuses a file whose header or page map does not add up;
// here the header and the segment pages are taken as they are, bounded only
// so far that every read stays inside the file and inside each page. The
// rules that judge them are the checker's.
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/pagestor/pagefile_internal.h"

using namespace pagestor_internal;

bool CFileManager::OpenInspect(const char16_t* path) {
  Close();
  std::lock_guard<std::recursive_mutex> lock(impl_->Mutex());
  impl_->lastError = 0;
  if (impl_->DoOpenInspect(path)) return true;
  int code = impl_->lastError ? impl_->lastError : PAGESTOR_ERR_OPEN;
  impl_->ResetState();
  impl_->lastError = code;
  return false;
}

bool CFileManager::Impl::DoOpenInspect(const char16_t* p) {
  if (p == nullptr || p[0] == 0) return SetError(PAGESTOR_ERR_NOFILE), false;
  os::FileSystem* fs = os::CurrentFileSystem();
  path = p;
  protPath.clear();
  readOnly = true;
  protectedMode = false;
  os::Status st = fs->Open(path, os::OpenMode::ReadOnly, os::OpenOptions{}, &db);
  if (st != os::Status::Ok) return SetError(st == os::Status::NotFound ? PAGESTOR_ERR_NOFILE : PAGESTOR_ERR_OPEN), false;
  if (db->Size(&rawSize) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  if (rawSize < static_cast<uint64_t>(kPage)) return SetError(PAGESTOR_ERR_HEADER), false;
  header.assign(kPage, 0);
  if (db->ReadExact(0, header.data(), kPage) != os::Status::Ok) return SetError(PAGESTOR_ERR_IO), false;
  // A file of another kind is not inspected.
  if (Load<uint32_t>(header.data()) != kFileMagic || H(kHdrVersion) != kFileVersion) {
    return SetError(PAGESTOR_ERR_HEADER), false;
  }
  const int64_t rawPages = static_cast<int64_t>(rawSize / kPage) - 1;

  // Segment-table pages; one beyond the end of the file reads as zeros.
  segTables.resize(DEF_SEGTABLE_NUM);
  for (int t = 0; t < DEF_SEGTABLE_NUM; ++t) {
    segTables[t] = std::make_unique<char[]>(kPage);
    std::memset(segTables[t].get(), 0, kPage);
    if (t < rawPages && !ReadPhysical(t, segTables[t].get())) return SetError(PAGESTOR_ERR_IO), false;
  }
  // Segment pages: as many of SegCount as lie inside the file.
  const int64_t sc = H(kHdrSegCount);
  const int64_t loadable = std::clamp<int64_t>(std::min<int64_t>(sc, rawPages - DEF_SEGTABLE_NUM), 0,
                                               int64_t{DEF_SEGTABLE_NUM} * PAGESTOR_SEGTABLE_ENTRIES);
  segPages.resize(static_cast<size_t>(loadable));
  for (int64_t i = 0; i < loadable; ++i) {
    segPages[i] = std::make_unique<char[]>(kPage);
    if (!ReadPhysical(DEF_SEGTABLE_NUM + static_cast<int>(i), segPages[i].get())) {
      return SetError(PAGESTOR_ERR_IO), false;
    }
  }

  // The map from physical to logical pages, for the pages in use that lie
  // inside the file; a page claimed twice keeps its first owner.
  const int64_t pc = H(kHdrPageCount);
  rev.assign(static_cast<size_t>(std::clamp<int64_t>(std::min(pc, rawPages), 0, INT32_MAX)), -1);
  const int start = std::clamp(H(kHdrStartSegTable), 0, DEF_SEGTABLE_NUM);
  std::vector<bool> isFree;
  for (int t = 0; t < start; ++t) {
    const char* table = segTables[t].get();
    const int count = std::clamp(Load<int32_t>(table + kStCount), 0, PAGESTOR_SEGTABLE_ENTRIES);
    isFree.assign(PAGESTOR_SEGTABLE_ENTRIES, false);
    for (int cur = Load<int32_t>(table + kStFirstFree); cur >= 0 && cur < PAGESTOR_SEGTABLE_ENTRIES && !isFree[cur];) {
      isFree[cur] = true;
      cur = Load<int32_t>(table + StEntry(cur) + 8);
    }
    for (int s = 0; s < count; ++s) {
      if (isFree[s]) continue;
      const int phys = Load<int32_t>(table + StEntry(s));
      const char* seg = phys >= DEF_SEGTABLE_NUM ? Meta(phys) : nullptr;
      if (seg == nullptr) continue;
      const int alloc = std::clamp(Load<int32_t>(seg + kSgAlloc), 0, PAGESTOR_SEG_SLOTS);
      std::vector<bool> slotFree(PAGESTOR_SEG_SLOTS, false);
      for (int cur = Load<int32_t>(seg + kSgFirstFree); cur >= 0 && cur < PAGESTOR_SEG_SLOTS && !slotFree[cur];) {
        slotFree[cur] = true;
        cur = Load<int32_t>(seg + SgSlot(cur));
      }
      const int base = t * PAGESTOR_PAGES_PER_SEGTABLE + s * PAGESTOR_SEG_SLOTS;
      for (int k = 0; k < alloc; ++k) {
        if (slotFree[k]) continue;
        int v = Load<int32_t>(seg + SgSlot(k));
        if (v < DEF_SEGTABLE_NUM + sc || static_cast<size_t>(v) >= rev.size() || rev[v] != -1) continue;
        rev[v] = base + k;
      }
    }
  }
  std::memcpy(guid.text, header.data() + kHdrGuid, 64);
  guid.text[63] = 0;
  open = true;
  RepublishAll();
  return true;
}
