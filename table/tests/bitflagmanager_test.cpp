/*
 * Checks a bit mask that hands out free flag numbers and grows when none is left. Most cases start
 * from a 4-byte mask, allocate or mark bits, then read them back along with the byte length. The
 * last case works on a plain word array through static calls instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "table/bitflagmanager.h"

namespace {

using qor::CBitFlagManager;

TEST(BitFlagManager, HandsOutBitsInOrderThenGrowsByAWord) {
  CBitFlagManager m(4);
  for (int expected = 0; expected < 32; ++expected) {
    int oldLength = -1;
    int grown = -1;
    EXPECT_EQ(m.AllocFlag(oldLength, grown), expected);
    EXPECT_EQ(oldLength, 4);
    EXPECT_EQ(grown, 0);
  }
  int oldLength = 0;
  int grown = 0;
  // All 32 bits of the 4-byte mask are taken, so this call adds one 4-byte word: oldLength reports
  // 4, grown reports 4, and the length becomes 8.
  EXPECT_EQ(m.AllocFlag(oldLength, grown), 32);
  EXPECT_EQ(oldLength, 4);
  EXPECT_EQ(grown, 4);
  EXPECT_EQ(m.Length(), 8);
  for (int bit = 0; bit <= 32; ++bit) EXPECT_TRUE(m.IsFlagSet(bit)) << bit;
  EXPECT_FALSE(m.IsFlagSet(33));
}

TEST(BitFlagManager, ReusesGapsAroundBitsTakenFromTheFile) {
  CBitFlagManager m(4);
  m.MarkFlag(5);
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) {
    int oldLength = 0;
    int grown = 0;
    got.push_back(m.AllocFlag(oldLength, grown));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 6}));
}

TEST(BitFlagManager, MarkingABitBeyondTheMaskGrowsIt) {
  CBitFlagManager m(4);
  m.MarkFlag(40);
  EXPECT_EQ(m.Length(), 9);  // 40 / 8 + 4
  EXPECT_TRUE(m.IsFlagSet(40));
  m.MarkFlag(-1);  // no bit: nothing
  EXPECT_EQ(m.Length(), 9);
}

TEST(BitFlagManager, ResizeKeepsBitsAndIgnoresSameOrEmptyLength) {
  CBitFlagManager m(8);
  m.MarkFlag(3);
  m.MarkFlag(60);
  m.Resize(8);
  m.Resize(0);
  m.Resize(-4);
  EXPECT_EQ(m.Length(), 8);
  m.Resize(12);
  EXPECT_TRUE(m.IsFlagSet(3));
  EXPECT_TRUE(m.IsFlagSet(60));
  // Bit 60 lives in byte 60 / 8 = 7, which is cut off when bytes 0 to 3 remain; bit 3 is in byte
  // 0.
  m.Resize(4);  // shrinking keeps the bits of the remaining bytes
  EXPECT_EQ(m.Length(), 4);
  EXPECT_TRUE(m.IsFlagSet(3));
  EXPECT_FALSE(m.IsFlagSet(60));
}

TEST(BitFlagManager, TestFlagReadsLittleEndianWords) {
  uint32_t words[2] = {0, 0};
  CBitFlagManager::SetFlag(words, 0, true);
  CBitFlagManager::SetFlag(words, 31, true);
  // Bit 33 is bit 33 - 32 = 1 of the second word, hence 0x2 there.
  CBitFlagManager::SetFlag(words, 33, true);
  EXPECT_EQ(words[0], 0x80000001U);
  EXPECT_EQ(words[1], 0x2U);
  EXPECT_TRUE(CBitFlagManager::TestFlag(words, 33));
  CBitFlagManager::SetFlag(words, 31, false);
  EXPECT_FALSE(CBitFlagManager::TestFlag(words, 31));
  EXPECT_EQ(words[0], 0x1U);
}

}  // namespace
