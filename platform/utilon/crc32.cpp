#include "platform/utilon/crc32.h"

#include <array>

#include "platform/utilon/bytes.h"

namespace {

// Sixteen tables, built at compile time: one step reads sixteen bytes
// (slicing by sixteen); the result is the byte-at-a-time one.
constexpr int kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < kSlices; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Four little-endian words (the first byte is the lowest) through the
// tables; table 15 takes the first byte, table 0 the last.
inline uint32_t Step16(const unsigned char* p, uint32_t c) {
  const auto& t = kTables;
  const uint32_t a = utilon::Load<uint32_t>(p) ^ c;
  const uint32_t b = utilon::Load<uint32_t>(p + 4);
  const uint32_t d = utilon::Load<uint32_t>(p + 8);
  const uint32_t e = utilon::Load<uint32_t>(p + 12);
  return t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
         t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
         t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
         t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
}

}  // namespace

uint32_t UtilonCrc32(const void* data, size_t size, uint32_t crc) {
  const auto& t = kTables;
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  for (; size >= kSlices; p += kSlices, size -= kSlices) c = Step16(p, c);
  for (; size > 0; --size, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}
