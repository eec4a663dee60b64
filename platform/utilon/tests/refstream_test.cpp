/*
 * Tests the two layers of stored byte streams: CStreamDM, which builds and checks a raw block of a
 * 12-byte header and the bytes, and CStream, which owns such a block or borrows one through
 * AttachData. The header holds the magic, the length and the hash that CheckFormat compares with
 * the content, so a change in place needs a Seal afterwards. Edits of a stream build a new block,
 * and a lent block keeps its content.
 */
#include "platform/utilon/refstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/utilon/bytes.h"

namespace {

// Seeded, so a failure repeats with the same bytes.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Records the hooks in call order: B for the start of an edit, M for a moved block, E for the end.
class HookedStream : public CStream {
 public:
  using CStream::CStream;
  void BeginEdit() override { events += "B"; }
  void EndEdit() override { events += "E"; }
  void AfterDataAddrChanged() override { events += "M"; }
  std::string events;
};

TEST(UtilonStreamDM, BlockIsNPlusTwelveWithTheDocumentedLayout) {
  for (int32_t n : {0, 1, 20, 4096}) {
    auto bytes = RandomBytes(static_cast<size_t>(n), static_cast<unsigned>(n));
    void* block = CStreamDM::NewData(bytes.data(), n);
    ASSERT_EQ(CStreamDM::DataSize(n), static_cast<size_t>(n) + 12);
    // In little-endian order the number lies in memory as 56 53 54 4D, the letters compared on the
    // next line.
    EXPECT_EQ(utilon::Load<uint32_t>(block, 0), 0x4D545356u);
    EXPECT_EQ(std::memcmp(block, "VSTM", 4), 0);
    EXPECT_EQ(utilon::Load<uint32_t>(block, 4), static_cast<uint32_t>(n));
    EXPECT_EQ(utilon::Load<uint32_t>(block, 8), CStreamDM::Hash(bytes.data(), bytes.size()));
    // An empty vector may give a null pointer, which memcmp must not get.
    if (n > 0) {
      EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(block) + 12, bytes.data(), bytes.size()), 0);
    }
    EXPECT_TRUE(CStreamDM::CheckFormat(block, CStreamDM::DataSize(n)));
    EXPECT_FALSE(CStreamDM::CheckFormat(block, CStreamDM::DataSize(n) - 1));
    CStreamDM::FreeData(block);
  }
  EXPECT_EQ(CStreamDM::Hash("", 0), 2166136261u);
  EXPECT_EQ(CStreamDM::Hash("a", 1), 0xE40C292Cu);  // FNV-1a 32 of "a"
}

TEST(UtilonStreamDM, CheckFormatFindsDamage) {
  auto bytes = RandomBytes(40, 3);
  void* block = CStreamDM::NewData(bytes.data(), 40);
  auto* b = static_cast<unsigned char*>(block);
  const size_t size = CStreamDM::DataSize(40);
  struct Case {
    size_t at;
    unsigned char mask;
  };
  // Any single flipped bit in header or bytes is seen.
  const Case cases[] = {{0, 0x01}, {3, 0x80}, {4, 0x02}, {7, 0x40}, {8, 0x01}, {12, 0x10}, {51, 0x01}};
  // The offsets touch the magic (0, 3), the length (4, 7), the hash (8) and the first and last
  // data byte (12 and 12 + 40 - 1 = 51).
  for (const Case& c : cases) {
    b[c.at] ^= c.mask;
    EXPECT_FALSE(CStreamDM::CheckFormat(block, size)) << c.at;
    // A second XOR with the same mask restores the byte, so each case starts from a whole block.
    b[c.at] ^= c.mask;
    ASSERT_TRUE(CStreamDM::CheckFormat(block, size));
  }
  // An in-place change is accepted once sealed.
  b[20] ^= 0xFF;
  EXPECT_FALSE(CStreamDM::CheckFormat(block, size));
  CStreamDM::Seal(block);
  EXPECT_TRUE(CStreamDM::CheckFormat(block, size));
  EXPECT_FALSE(CStreamDM::CheckFormat(block, 11));
  EXPECT_FALSE(CStreamDM::CheckFormat(nullptr, 100));
  CStreamDM::FreeData(block);
}

TEST(UtilonStream, RoundTripThroughBytes) {
  auto bytes = RandomBytes(300, 9);
  CStream s(bytes.data(), 300);
  EXPECT_EQ(s.GetLength(), 300);
  EXPECT_TRUE(s.CheckFormat());
  std::vector<unsigned char> stored(static_cast<size_t>(s.StreamSize()));
  ASSERT_EQ(stored.size(), 312u);
  s.WriteToStream(stored.data());
  EXPECT_TRUE(CStreamDM::CheckFormat(stored.data(), stored.size()));

  // Read back as a file item would be: a lent copy in a larger buffer.
  std::vector<unsigned char> item(stored);
  // 88 bytes of filler follow the 312 of the block, so the end has to come from the length in the
  // header.
  item.resize(400, 0xEE);
  CStream back;
  ASSERT_TRUE(back.AttachData(item.data(), item.size(), false));
  EXPECT_TRUE(back.CheckFormat());
  EXPECT_EQ(back, s);
  EXPECT_EQ(std::memcmp(back.GetBytes(), bytes.data(), bytes.size()), 0);
  back.DetachData();
}

TEST(UtilonStream, DamagedBlockIsAttachedButReportedAndBounded) {
  std::vector<unsigned char> item(64, 0);
  uint32_t magic = CStreamDM::kMagic, n = 1000;  // length beyond the item
  std::memcpy(item.data(), &magic, 4);
  std::memcpy(item.data() + 4, &n, 4);
  CStream s;
  ASSERT_TRUE(s.AttachData(item.data(), item.size(), false));
  EXPECT_FALSE(s.CheckFormat());
  EXPECT_EQ(s.GetLength(), 0);  // never reads past the item
  s.DetachData();
  // Less than a header is refused outright, while the bad length above was attached and then
  // reported.
  EXPECT_FALSE(s.AttachData(item.data(), 11, false));
  EXPECT_TRUE(CStream().CheckFormat());
}

TEST(UtilonStream, EditsBuildANewBlockAndLeaveALentOneAlone) {
  auto bytes = RandomBytes(10, 1);
  void* lent = CStreamDM::NewData(bytes.data(), 10);
  HookedStream s;
  ASSERT_TRUE(s.AttachData(lent, CStreamDM::DataSize(10), false));
  s.Append("xyz", 3);
  // The block is replaced inside the edit, between its begin and end hooks.
  EXPECT_EQ(s.events, "BME");
  EXPECT_EQ(s.GetLength(), 13);
  EXPECT_TRUE(s.IsDataOwned());
  EXPECT_EQ(std::memcmp(s.GetBytes(), bytes.data(), 10), 0);
  EXPECT_EQ(std::memcmp(s.GetBytes() + 10, "xyz", 3), 0);
  EXPECT_TRUE(CStreamDM::CheckFormat(lent, CStreamDM::DataSize(10)));
  EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(lent) + 12, bytes.data(), 10), 0);
  CStreamDM::FreeData(lent);
  // The source lies in the block being replaced, so its bytes must be copied before that block
  // goes: 13 + 13 = 26.
  s.Append(s.GetBytes(), s.GetLength());  // appending itself
  EXPECT_EQ(s.GetLength(), 26);
  EXPECT_EQ(std::memcmp(s.GetBytes(), s.GetBytes() + 13, 13), 0);
  s.SetData(nullptr, 4);
  EXPECT_EQ(s.GetLength(), 4);
  EXPECT_EQ(s.GetBytes()[3], 0);
  s.Clear();
  EXPECT_EQ(s.GetLength(), 0);
  EXPECT_TRUE(s.CheckFormat());
  CStream copy(s);
  EXPECT_EQ(copy, s);
}

}  // namespace
