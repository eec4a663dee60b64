/*
 * Checks MurmurHashBlock against fixed hash values and on two awkward inputs, a block that starts
 * at an odd offset and a negative length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/utilon/murmurhash.h"

namespace {

uint32_t Hash(const std::string& bytes, uint32_t seed) {
  uint32_t out = 0;
  MurmurHashBlock(bytes.data(), static_cast<int32_t>(bytes.size()), seed, &out);
  return out;
}

TEST(MurmurHash, GivesTheReferenceValues) {
  struct Case {
    std::string bytes;
    uint32_t seed;
    uint32_t expected;
  } cases[] = {
      {"", 0, 0u},
      {"", 1, 0x514E28B7u},
      {"hello", 0, 0x248BFA47u},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723u},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash(c.bytes, c.seed), c.expected) << c.bytes << " " << c.seed;
}

TEST(MurmurHash, ReadsBlocksAtAnyAlignmentAndIgnoresANegativeLength) {
  // 17 bytes make four 4-byte blocks and one tail byte, so both parts of the hash read from the
  // shifted copy.
  const std::string text = "0123456789abcdef!";
  char buffer[32];
  std::memcpy(buffer + 1, text.data(), text.size());
  uint32_t unaligned = 0;
  MurmurHashBlock(buffer + 1, static_cast<int32_t>(text.size()), 7, &unaligned);
  EXPECT_EQ(unaligned, Hash(text, 7));
  uint32_t none = 0;
  // A length of -5 must count as no bytes at all, under the same seed.
  MurmurHashBlock(text.data(), -5, 7, &none);
  EXPECT_EQ(none, Hash("", 7));
}

}  // namespace
