// Whether an item of a block is still allocated, read from its slot page.
#pragma once

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace coretest {

// Whether the slot item at `at` is allocated: its page is a slot page that
// still counts items, the slot lies below the page's high mark and is not
// on the page's free list. (Slot page head: title @0, slot size @4, used
// @16, first free @20, allocated @24; a free slot holds the next free one.)
inline bool Allocated(CBlock* block, const FileAddress& at) {
  CFileManager* fm = block->GetFileManager();
  if (at.page < 0 || fm->GetPageAddr(at.page) < 0) return false;
  const char* page = fm->GetCache(at.page);
  if (page == nullptr) return false;
  bool live = false;
  const int size = utilon::Load<int32_t>(page + 4);
  const int used = utilon::Load<int32_t>(page + 16);
  const int alloc = utilon::Load<int32_t>(page + 24);
  const int rel = at.offset - PAGESTOR_SLOT_HEADER;
  if (utilon::Load<int32_t>(page) == at.page && size > 0 && used > 0 && rel >= 0 && rel % size == 0 &&
      rel / size < alloc) {
    live = true;
    int free = utilon::Load<int32_t>(page + 20);
    for (int steps = 0; free >= 0 && free < alloc && steps <= alloc; ++steps) {
      if (free == rel / size) {
        live = false;
        break;
      }
      free = utilon::Load<int32_t>(page + PAGESTOR_SLOT_HEADER + free * size);
    }
  }
  fm->ReleaseCache(at.page);
  return live;
}

}  // namespace coretest
