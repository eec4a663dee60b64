#include "platform/utilon/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The plain byte-at-a-time form, as stored checksums were always made.
uint32_t Reference(const unsigned char* p, size_t n, uint32_t crc) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(UtilonCrc32, KnownValues) {
  EXPECT_EQ(UtilonCrc32("", 0), 0u);
  EXPECT_EQ(UtilonCrc32("123456789", 9), 0xCBF43926u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(UtilonCrc32(fox.data(), fox.size()), 0x414FA339u);
}

// Stored checksums of the sizes the journal and the log seal (record heads,
// page images, whole records), over bytes i * 31 + 7: fixed values, so no
// faster form can drift from what files already hold.
TEST(UtilonCrc32, StoredSizesKeepTheirValues) {
  const struct {
    size_t n;
    uint32_t crc;
  } cases[] = {{1, 0x4C667A2Eu},  {15, 0x8F77FABBu},  {16, 0x0636A895u},   {17, 0x71B8D951u},
               {31, 0x45D69B08u}, {60, 0xD5C9E614u}, {4096, 0x5D1C4EE3u}, {4160, 0x46BD01F6u}};
  for (const auto& c : cases) {
    std::vector<unsigned char> data(c.n);
    for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    EXPECT_EQ(UtilonCrc32(data.data(), data.size()), c.crc) << c.n;
  }
}

TEST(UtilonCrc32, EveryLengthAndAlignmentMatchesTheByteForm) {
  std::mt19937 rng(5);
  std::vector<unsigned char> data(300);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (size_t start = 0; start < 16; ++start) {
    for (size_t n = 0; start + n <= data.size(); n += 7) {
      EXPECT_EQ(UtilonCrc32(data.data() + start, n, 0x1234u),
                Reference(data.data() + start, n, 0x1234u))
          << start << " " << n;
    }
  }
}

// Long runs take the widest folds: several of their steps, then every
// remainder the narrower steps and the byte loop finish.
TEST(UtilonCrc32, LongRunsMatchTheByteForm) {
  std::mt19937 rng(9);
  std::vector<unsigned char> data(4200);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (size_t start : {0, 1, 13}) {
    for (size_t n = 200; n <= 1100; ++n) {
      EXPECT_EQ(UtilonCrc32(data.data() + start, n, 0x89ABu), Reference(data.data() + start, n, 0x89ABu))
          << start << " " << n;
    }
    for (size_t n : {4095, 4096, 4097, 4160, 4180}) {
      EXPECT_EQ(UtilonCrc32(data.data() + start, n), Reference(data.data() + start, n, 0)) << start << " " << n;
    }
  }
}

TEST(UtilonCrc32, ContinuingEqualsOneCall) {
  const std::string text(1000, 'q');
  const uint32_t whole = UtilonCrc32(text.data(), text.size());
  const uint32_t first = UtilonCrc32(text.data(), 333);
  EXPECT_EQ(UtilonCrc32(text.data() + 333, text.size() - 333, first), whole);
}

}  // namespace
