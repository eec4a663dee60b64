#include "platform/undora/cmdrecord.h"

#include "platform/utilon/crc32.h"

namespace undora_detail {

void PutU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc) { return UtilonCrc32(data, size, crc); }

bool SplitEntries(const unsigned char* data, size_t size, std::vector<CommandEntry>* out) {
  out->clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < kEntryHeadSize) return false;
    CommandEntry e;
    e.type = static_cast<int32_t>(GetU32(data + at));
    e.size = static_cast<int32_t>(GetU32(data + at + 4));
    at += kEntryHeadSize;
    if (e.size < 0 || static_cast<size_t>(e.size) > size - at) return false;
    e.offset = at;
    at += static_cast<size_t>(e.size);
    out->push_back(e);
  }
  return true;
}

}  // namespace undora_detail
