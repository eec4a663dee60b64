/*
 * Files entries in singly linked chains chosen by the address of the watched field and threaded
 * through each entry's own next, so an entry can be in one chain at a time. First finds the start
 * of a field's entries and Next goes on from there; Delete looks in the chain of the field the
 * entry names now.
 */
#include "core/relrebuildinfo.h"

#include <cstdint>

#include "field/field.h"

namespace qor {

int CDBRelViewRebuildInfoHash::GetIndex(const CDBField* field) {
  const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field) & 0x7FFFFFFFu);
  return static_cast<int>(key % kBucketCount);
}

void CDBRelViewRebuildInfoHash::Insert(CDBRelViewRebuildInfo* info) {
  if (info->Field()->IsDelayCalc()) {
    const CDBRelView* view = info->Owner();
    ThrowDelayedFieldInput(info->Field(), view != nullptr && view->Owner() != nullptr ? view->Owner()->Field() : nullptr);
  }
  CDBRelViewRebuildInfo*& head = chains_[GetIndex(info->Field())];
  info->next = head;
  head = info;
}

void CDBRelViewRebuildInfoHash::Delete(CDBRelViewRebuildInfo* info) {
  for (CDBRelViewRebuildInfo** link = &chains_[GetIndex(info->Field())]; *link != nullptr;
       link = &(*link)->next) {
    if (*link == info) {
      *link = info->next;
      // Clearing next ends a walk that stands on this entry, so a caller of Next must step on
      // before deleting.
      info->next = nullptr;
      return;
    }
  }
}

CDBRelViewRebuildInfo* CDBRelViewRebuildInfoHash::FirstFrom(CDBRelViewRebuildInfo* at,
                                                            const CDBField* field) const {
  while (at != nullptr && at->Field() != field) at = at->next;
  return at;
}

CDBRelViewRebuildInfo* CDBRelViewRebuildInfoHash::First(const CDBField* field) const {
  return FirstFrom(chains_[GetIndex(field)], field);
}

CDBRelViewRebuildInfo* CDBRelViewRebuildInfoHash::Next(const CDBRelViewRebuildInfo* info) const {
  return FirstFrom(info->next, info->Field());
}

}  // namespace qor
