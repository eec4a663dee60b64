// Test helper: validates a paged file's bytes against the stored layout
// (header, segment tables, segment pages, page titles, dense physical pages,
// file size) and a protection file against its database file.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/utilon/bytes.h"

namespace pagestor_test {

// A read that would run past the end yields 0 instead of touching memory outside the string. A
// damaged page address therefore leads to a failed rule later, not to a crash, but callers cannot
// tell such a 0 from a stored one.
inline int32_t I32(const std::string& b, uint64_t off) {
  return off + 4 <= b.size() ? utilon::Load<int32_t>(b.data() + off) : 0;
}

// "" when the file holds; else the first rule broken.
inline std::string CheckLayout(const std::string& db) {
  constexpr int kPage = 4096;
  if (db.size() < static_cast<size_t>(kPage)) return "file shorter than its header";
  const int32_t fileCount = I32(db, 16);
  const int32_t pageCount = I32(db, 20);
  const int32_t segCount = I32(db, 24);
  const int32_t start = I32(db, 28);
  const int32_t first = I32(db, 32);
  if (fileCount < 1) return "FileCount < 1";
  if (pageCount > fileCount) return "PageCount > FileCount";
  // The header takes one page of its own in front of the counted pages: a FileCount of 300 needs
  // 301 * 4096 = 1232896 bytes.
  if (db.size() != (static_cast<uint64_t>(fileCount) + 1) * kPage) return "file size differs from FileCount";
  if (I32(db, 40) != 256) return "segment-table page count is not 256";
  if (first < -1) return "FirstSegTablePage < -1";
  if (start < 0 || start > 256) return "StartSegTablePage out of range";
  // The lower bound also makes pageCount positive, which the vector sized by it below depends on.
  if (segCount < 0 || pageCount < 256 + segCount) return "SegCount out of range";
  // Physical page 0 starts right after the header, at byte 4096, so every address is shifted by
  // one page.
  auto page = [&](int64_t phys) { return static_cast<uint64_t>(phys + 1) * kPage; };
  int64_t usedSum = 0;
  int64_t segTotal = 0;
  std::vector<int> physRefs(static_cast<size_t>(pageCount), 0);
  std::set<int> segPhysSeen;
  for (int t = 0; t < start; ++t) {
    uint64_t st = page(t);
    int32_t count = I32(db, st);
    int32_t firstFree = I32(db, st + 4);
    // A table page is a 16-byte head and 340 entries of 12 bytes: 16 + 340 * 12 = 4096.
    if (count < 0 || count > 340) return "segment-table entry count out of range";
    std::vector<bool> isFree(340, false);
    int steps = 0;
    // The third word of a free entry links to the next one and -1 ends the chain. The body checks
    // cur before the loop step uses it to compute an offset.
    for (int32_t cur = firstFree; cur != -1; cur = I32(db, st + 16 + 12 * cur + 8)) {
      if (cur < 0 || cur >= 340) return "free entry out of range";
      if (isFree[cur] || ++steps > 340) return "free entry chain loops";
      isFree[cur] = true;
    }
    for (int s = 0; s < count; ++s) {
      if (isFree[s]) continue;
      ++segTotal;
      int32_t segPhys = I32(db, st + 16 + 12 * s);
      // Segment pages fill the physical pages directly after the 256 table pages, so with SegCount
      // 3 they are 256, 257 and 258.
      if (segPhys < 256 || segPhys > 255 + segCount) return "segment page address out of range";
      if (!segPhysSeen.insert(segPhys).second) return "segment page used twice";
      uint64_t sg = page(segPhys);
      int32_t used = I32(db, sg + 4);
      int32_t alloc = I32(db, sg + 8);
      if (used < 0 || used > 1020 || alloc < 0 || alloc > 1020) return "segment counts out of range";
      std::vector<bool> slotFree(1020, false);
      steps = 0;
      for (int32_t cur = I32(db, sg + 12); cur != -1; cur = I32(db, sg + 16 + 4 * cur)) {
        if (cur < 0 || cur >= 1020) return "free slot out of range";
        if (slotFree[cur] || ++steps > 1020) return "free slot chain loops";
        slotFree[cur] = true;
      }
      usedSum += used;
      // Without a free chain the slots in use are the first `used` ones. With one, holes may lie
      // among them, so all allocated slots are visited and the free ones skipped.
      int visit = I32(db, sg + 12) == -1 ? used : alloc;
      for (int k = 0; k < visit; ++k) {
        if (slotFree[k]) continue;
        // One table covers 340 * 1020 = 346800 logical pages. Table 1, segment 2, slot 3 gives
        // 346800 + 2040 + 3 = 348843, which the page's first word must repeat.
        int64_t logical = int64_t{t} * 346800 + int64_t{s} * 1020 + k;
        int32_t phys = I32(db, sg + 16 + 4 * k);
        if (phys < 256 + segCount || phys >= pageCount) return "data page address out of range";
        if (++physRefs[phys] > 1) return "physical page used twice";
        if (I32(db, page(phys)) != logical) return "page title differs from its logical page";
      }
    }
  }
  if (usedSum != int64_t{pageCount} - segCount - 256) return "used page counts do not add up";
  if (segTotal != segCount) return "segment total differs from SegCount";
  for (int t = start; t < 256; ++t) {
    if (I32(db, page(t)) != 0 || I32(db, page(t) + 4) != -1) return "segment-table page beyond StartSegTablePage not empty";
  }
  // A second reference has already ended the check above, so what this loop catches is a page that
  // no slot points to.
  for (int p = 256 + segCount; p < pageCount; ++p) {
    if (physRefs[p] != 1) return "physical data page not referenced (pages not dense)";
  }
  return "";
}

// "" when the protection file carries the database's GUID and a title copy
// whose PageCount is at most the database's FileCount.
inline std::string CheckProtection(const std::string& db, const std::string& prot) {
  // The database's GUID field ends at 44 + 64 = 108, and the fields read from the protection file
  // end below 100.
  if (prot.size() < 100 || db.size() < 108) return "protection file too short";
  // strnlen stops at the first zero byte or after 64 bytes, so a field without a terminator is
  // still read within bounds.
  std::string a(prot.data() + 16, strnlen(prot.data() + 16, 64));
  std::string b(db.data() + 44, strnlen(db.data() + 44, 64));
  if (a != b) return "protection file GUID differs";
  if (I32(prot, 84) > I32(db, 16)) return "protection title PageCount above FileCount";
  return "";
}

}  // namespace pagestor_test
