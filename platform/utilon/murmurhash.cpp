/*
 * Hashes a byte buffer and a seed to 32 bits in the manner of MurmurHash3: whole four-byte blocks
 * first, then up to three tail bytes, then the length and a final mix.
 */
#include "platform/utilon/murmurhash.h"

#include "platform/utilon/bytes.h"

namespace {

constexpr uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

constexpr uint32_t Mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

void MurmurHashBlock(const void* data, int32_t length, uint32_t seed, uint32_t* out) {
  constexpr uint32_t c1 = 0xCC9E2D51u;
  constexpr uint32_t c2 = 0x1B873593u;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // A negative length counts as 0, leaving just the mixed seed.
  const uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0u;
  uint32_t h = seed;
  const uint32_t blocks = n / 4;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint32_t k = utilon::Load<uint32_t>(bytes + 4 * i);
    k *= c1;
    k = Rotl(k, 15);
    k *= c2;
    h ^= k;
    h = Rotl(h, 13);
    h = h * 5 + 0xE6546B64u;
  }
  const unsigned char* tail = bytes + 4 * blocks;
  uint32_t k = 0;
  switch (n & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = Rotl(k, 15);
      k *= c2;
      h ^= k;
      break;
    default: break;
  }
  // Zero tail bytes leave h unchanged, so the length is what tells inputs with different numbers
  // of them apart.
  h ^= n;
  *out = Mix(h);
}
