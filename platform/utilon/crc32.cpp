#include "platform/utilon/crc32.h"

#include <array>

#include "platform/utilon/bytes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint32_t Sliced(const unsigned char* p, size_t size, uint32_t c) {
  for (; size >= kSlices; p += kSlices, size -= kSlices) c = Step16(p, c);
  for (; size > 0; --size, ++p) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
inline __m128i Load16(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// x times x^n and x^m (the two halves of k) added to next.
[[gnu::target("pclmul,sse4.1")]] inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Fold constants: x^(n+32) and x^(n-32) modulo the polynomial, bit-reflected
// and shifted left by one, for a fold over n bits.
alignas(16) constexpr uint64_t k1k2[] = {0x0154442BD4, 0x01C6E41596};  // 512
alignas(16) constexpr uint64_t k3k4[] = {0x01751997D0, 0x00CCAA009E};  // 128
alignas(16) constexpr uint64_t k5k0[] = {0x0163CD6124, 0x0000000000};
alignas(16) constexpr uint64_t poly[] = {0x01DB710641, 0x01F7011641};

// The lanes after 64-byte folds to 32 bits; size is a multiple of 16.
[[gnu::target("pclmul,sse4.1")]] uint32_t FoldTail(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                   const unsigned char* p, size_t size) {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; size >= 64; p += 64, size -= 64) {
    x1 = Fold(x1, k, Load16(p));
    x2 = Fold(x2, k, Load16(p + 16));
    x3 = Fold(x3, k, Load16(p + 32));
    x4 = Fold(x4, k, Load16(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  for (; size >= 16; p += 16, size -= 16) x1 = Fold(x1, k, Load16(p));

  // 128 bits to 64.
  __m128i x = _mm_clmulepi64_si128(x1, k, 0x10);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x);

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00);
  x1 = _mm_xor_si128(x1, x);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Carry-less multiplication folds 64 bytes at a time in four lanes, then
// one lane, then reduces to 32 bits (Barrett), in the bit-reflected domain
// of the same polynomial. Takes and returns the inverted running value;
// size is a multiple of 16, at least 64.
[[gnu::target("pclmul,sse4.1")]] uint32_t Folded(const unsigned char* p, size_t size, uint32_t c) {
  const __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  return FoldTail(x1, Load16(p + 16), Load16(p + 32), Load16(p + 48), p + 64, size - 64);
}

// The same with 256-bit multiplications: 128 bytes a step in four lanes of
// two, which then fold into the four lanes of Folded. Size at least 256.
[[gnu::target("pclmul,sse4.1,avx2,vpclmulqdq")]] inline __m256i Load32(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
[[gnu::target("pclmul,sse4.1,avx2,vpclmulqdq")]] inline __m256i Fold2(__m256i x, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), _mm256_clmulepi64_epi128(x, k, 0x00)),
                          next);
}

[[gnu::target("pclmul,sse4.1,avx2,vpclmulqdq")]] uint32_t FoldedWide(const unsigned char* p, size_t size, uint32_t c) {
  const auto load = Load32;
  const auto fold = Fold2;
  __m256i y1 = _mm256_xor_si256(load(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m256i y2 = load(p + 32);
  __m256i y3 = load(p + 64);
  __m256i y4 = load(p + 96);
  p += 128;
  size -= 128;
  const __m256i k1024 = _mm256_set_epi64x(0x014A7FE880, 0x01E88EF372, 0x014A7FE880, 0x01E88EF372);
  for (; size >= 128; p += 128, size -= 128) {
    y1 = fold(y1, k1024, load(p));
    y2 = fold(y2, k1024, load(p + 32));
    y3 = fold(y3, k1024, load(p + 64));
    y4 = fold(y4, k1024, load(p + 96));
  }
  const __m256i k512 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k1k2)));
  y3 = fold(y1, k512, y3);
  y4 = fold(y2, k512, y4);
  return FoldTail(_mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1), _mm256_castsi256_si128(y4),
                  _mm256_extracti128_si256(y4, 1), p, size);
}

bool HasWideFolding() {
  static const bool has = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
                          __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

bool HasFolding() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t UtilonCrc32(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (size >= 256 && HasWideFolding()) {
    const size_t whole = size & ~size_t{15};
    c = FoldedWide(p, whole, c);
    p += whole;
    size -= whole;
  } else if (size >= 64 && HasFolding()) {
    const size_t whole = size & ~size_t{15};
    c = Folded(p, whole, c);
    p += whole;
    size -= whole;
  }
#endif
  return ~Sliced(p, size, c);
}
