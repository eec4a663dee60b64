/*
 * Walks a group record's entry heads front to back and notes where each entry's bytes lie, without
 * copying or interpreting them.
 */
#include "platform/undora/cmdrecord.h"

#include "platform/utilon/bytes.h"
#include "platform/utilon/crc32.h"

namespace undora_detail {

uint32_t Crc32(const void* data, size_t size, uint32_t crc) { return UtilonCrc32(data, size, crc); }

bool SplitEntries(const unsigned char* data, size_t size, std::vector<CommandEntry>* out) {
  out->clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < kEntryHeadSize) return false;
    CommandEntry e;
    e.type = static_cast<int32_t>(utilon::Load<uint32_t>(data + at));
    e.size = static_cast<int32_t>(utilon::Load<uint32_t>(data + at + 4));
    at += kEntryHeadSize;
    // The subtraction cannot wrap because at never passes size. In a 20-byte record, a first entry
    // claiming 13 bytes has only 12 left and fails.
    if (e.size < 0 || static_cast<size_t>(e.size) > size - at) return false;
    e.offset = at;
    at += static_cast<size_t>(e.size);
    out->push_back(e);
  }
  return true;
}

}  // namespace undora_detail
