/*
 * Exercises the growable, fixed and read-only forms of YMemStream, comparing content, position and
 * return values after each kind of write, read and seek. The growable form is checked against a
 * plain vector that receives the same chunks.
 */
#include "platform/basix/memstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(BasixMemStream, GrowableWritesAndReadsBack) {
  YMemStream s(true, nullptr, -1);
  EXPECT_EQ(s.GetDataSize(), 0u);
  // A fixed seed makes each run write the same chunks; a chunk may be empty, and writing it must
  // still succeed.
  std::mt19937 rng(4);
  std::vector<unsigned char> model;
  for (int i = 0; i < 200; ++i) {
    std::vector<unsigned char> chunk(rng() % 300);
    for (auto& b : chunk) b = static_cast<unsigned char>(rng());
    ASSERT_TRUE(s.Write(chunk.data(), chunk.size()));
    model.insert(model.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(s.GetDataSize(), model.size());
  EXPECT_EQ(std::memcmp(s.GetData(), model.data(), model.size()), 0);
  ASSERT_TRUE(s.Seek(10));
  unsigned char buf[5];
  EXPECT_EQ(s.Read(buf, 5), 5u);
  EXPECT_EQ(std::memcmp(buf, model.data() + 10, 5), 0);
  ASSERT_TRUE(s.Seek(model.size() - 2));
  EXPECT_EQ(s.Read(buf, 5), 2u);  // short at the end
  EXPECT_FALSE(s.Seek(model.size() + 1));
}

TEST(BasixMemStream, OverwriteInsideAndWriteOwnBytes) {
  YMemStream s(true);
  s.Write("abcdef", 6);
  s.Seek(2);
  s.Write("XY", 2);
  EXPECT_EQ(s.GetDataSize(), 6u);
  EXPECT_EQ(std::memcmp(s.GetData(), "abXYef", 6), 0);
  s.Seek(6);
  // The source lies in the buffer being grown, so a reallocation must not lose the bytes before
  // they are copied.
  s.Write(s.GetData(), 6);  // its own bytes, while the buffer grows
  EXPECT_EQ(std::memcmp(s.GetData(), "abXYefabXYef", 12), 0);
}

TEST(BasixMemStream, InitialContentIsCopied) {
  char buf[4] = {'w', 'x', 'y', 'z'};
  YMemStream s(true, buf, 4);
  buf[0] = 'q';
  EXPECT_EQ(s.GetDataSize(), 4u);
  EXPECT_EQ(s.GetData()[0], 'w');
}

TEST(BasixMemStream, FixedWindowNeverGrows) {
  unsigned char buf[8] = {};
  YMemStream s(false, buf, 8);
  EXPECT_TRUE(s.Write("12345", 5));
  EXPECT_FALSE(s.Write("6789", 4));  // does not fit: nothing written
  // The refused write left the position at 5, so the three remaining bytes can still be filled
  // exactly.
  EXPECT_EQ(s.Tell(), 5u);
  EXPECT_TRUE(s.Write("678", 3));
  EXPECT_EQ(std::memcmp(buf, "12345678", 8), 0);
  EXPECT_EQ(s.GetDataSize(), 8u);
  // Without a buffer the window has no room at all.
  YMemStream none(false);
  EXPECT_FALSE(none.Write("a", 1));
}

TEST(BasixMemStream, ReadOnlyRefusesWrites) {
  const char data[] = "const";
  YMemStream s(data, 5);
  EXPECT_FALSE(s.Write("x", 1));
  char out[6] = {};
  EXPECT_EQ(s.Read(out, 10), 5u);
  EXPECT_STREQ(out, "const");
}

}  // namespace
