/*
 * Checks the archive's binary format by storing values into a YMemStream and loading them from a
 * second stream over the same bytes. Sample uses one routine for both directions, so the tests can
 * compare whole records, cut the stored bytes short, or inspect them directly. The remaining tests
 * cover text counts larger than the data, full streams and calls in the wrong direction.
 */
#include "platform/basix/archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/basix/memstream.h"

namespace {

// One record of every primitive, written and read through Serialize so the
// same routine serves both directions.
struct Sample {
  bool b = false;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  char16_t c = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  std::u16string wide;
  std::string narrow;

  // The order of the calls is the layout, so a field moved here moves in both directions. Single
  // results are ignored because a failure sticks in the archive and the one Failed check at the
  // end catches it.
  bool Serialize(YDbArchive& ar) {
    ar.Serialize(b);
    ar.Serialize(i8);
    ar.Serialize(u8);
    ar.Serialize(i16);
    ar.Serialize(u16);
    ar.Serialize(c);
    ar.Serialize(i32);
    ar.Serialize(u32);
    ar.Serialize(i64);
    ar.Serialize(u64);
    ar.Serialize(f);
    ar.Serialize(d);
    ar.Serialize(wide);
    ar.Serialize(narrow);
    return !ar.Failed();
  }
};

Sample Extremes(bool low) {
  Sample s;
  s.b = !low;
  s.i8 = low ? INT8_MIN : INT8_MAX;
  s.u8 = low ? 0 : UINT8_MAX;
  s.i16 = low ? INT16_MIN : INT16_MAX;
  s.u16 = low ? 0 : UINT16_MAX;
  s.c = low ? u'\0' : u'\xFFFF';
  s.i32 = low ? INT32_MIN : INT32_MAX;
  s.u32 = low ? 0 : UINT32_MAX;
  s.i64 = low ? INT64_MIN : INT64_MAX;
  s.u64 = low ? 0 : UINT64_MAX;
  s.f = low ? -std::numeric_limits<float>::infinity() : 3.5f;
  // -0.0 equals 0.0 in a comparison, so only its sign bit shows whether the exact bits survived.
  s.d = low ? -0.0 : std::numeric_limits<double>::max();
  s.wide = low ? u"" : u"几何\xD83D\xDE00";
  // The explicit length 3 keeps the zero byte inside the text; without it the string would end
  // after "a".
  s.narrow = low ? std::string() : std::string("a\0b", 3);
  return s;
}

void ExpectSame(const Sample& a, const Sample& b) {
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.i8, b.i8);
  EXPECT_EQ(a.u8, b.u8);
  EXPECT_EQ(a.i16, b.i16);
  EXPECT_EQ(a.u16, b.u16);
  EXPECT_EQ(a.c, b.c);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.u32, b.u32);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.u64, b.u64);
  // Floating values are compared as bytes, since == would accept 0.0 in place of -0.0.
  EXPECT_EQ(std::memcmp(&a.f, &b.f, 4), 0);
  EXPECT_EQ(std::memcmp(&a.d, &b.d, 8), 0);
  EXPECT_EQ(a.wide, b.wide);
  EXPECT_EQ(a.narrow, b.narrow);
}

TEST(BasixArchive, EveryPrimitiveRoundTrips) {
  for (bool low : {true, false}) {
    Sample in = Extremes(low);
    YMemStream stream(true, nullptr, -1);
    YDbArchiveImpl out(&stream, true);
    ASSERT_TRUE(in.Serialize(out));
    YMemStream readBack(stream.GetData(), stream.GetDataSize());
    YDbArchiveImpl ar(&readBack, false);
    Sample back;
    ASSERT_TRUE(back.Serialize(ar));
    ExpectSame(in, back);
    // Nothing may be left over: loading must consume exactly as many bytes as storing produced.
    EXPECT_EQ(readBack.Remaining(), 0u);
  }
}

TEST(BasixArchive, ByteLayoutIsLittleEndian) {
  YMemStream stream(true);
  YDbArchiveImpl ar(&stream);
  ar << int32_t{0x01020304} << int16_t{-2} << true << std::u16string(u"A") << 1.0;
  // Expected bytes: four for the int32, FE FF for -2, one for the bool, a four-byte count 1 and 41
  // 00 for the text, then eight for 1.0, 21 in all.
  const unsigned char expected[] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0x01, 0x01, 0x00, 0x00,
                                    0x00, 0x41, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  ASSERT_EQ(stream.GetDataSize(), sizeof(expected));
  EXPECT_EQ(std::memcmp(stream.GetData(), expected, sizeof(expected)), 0);
}

TEST(BasixArchive, TruncatedInputFailsEveryLaterRead) {
  YMemStream stream(true);
  YDbArchiveImpl out(&stream);
  Sample in = Extremes(false);
  in.Serialize(out);
  // The cuts leave nothing, only the bool, everything before i32 (1+1+1+2+2+2 = 9 bytes), and all
  // but the last byte of the narrow text.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{9}, stream.GetDataSize() - 1}) {
    YMemStream part(stream.GetData(), cut);
    YDbArchiveImpl ar(&part, false);
    Sample back;
    EXPECT_FALSE(back.Serialize(ar)) << cut;
    EXPECT_TRUE(ar.Failed());
    // Starts at 77 to show that a failed read sets its target to zero instead of leaving it alone.
    int32_t later = 77;
    EXPECT_FALSE(ar.Read(later));
    EXPECT_EQ(later, 0);
  }
}

TEST(BasixArchive, HostileTextCountsAreRefusedWithoutAllocating) {
  // A count of 3 separates the two text kinds: three UTF-16 units need 6 bytes and fail with 4
  // left, while three narrow characters fit.
  for (int32_t count : {-1, INT32_MAX, 3}) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, &count, 4);  // a count, then only 4 bytes
    YMemStream s(bytes, sizeof(bytes));
    YDbArchiveImpl ar(&s, false);
    std::u16string text = u"old";
    EXPECT_FALSE(ar.Read(text)) << count;
    EXPECT_TRUE(text.empty());
    YMemStream s2(bytes, sizeof(bytes));
    YDbArchiveImpl ar2(&s2, false);
    std::string narrow;
    EXPECT_EQ(ar2.Read(narrow), count >= 0 && count <= 4) << count;
  }
}

TEST(BasixArchive, WrongDirectionAndFullStreamFail) {
  unsigned char buf[4];
  YMemStream fixed(false, buf, 4);
  YDbArchiveImpl ar(&fixed, true);
  EXPECT_TRUE(ar.Write(int32_t{1}));
  // The int32 filled the four-byte window, so even one more byte must fail.
  EXPECT_FALSE(ar.Write(int8_t{1}));
  EXPECT_TRUE(ar.Failed());
  YMemStream s(true);
  YDbArchiveImpl loading(&s, false);
  EXPECT_FALSE(loading.Write(int32_t{1}));
  YDbArchiveImpl storing(&s, true);
  int32_t v = 5;
  EXPECT_FALSE(storing.Read(v));
  EXPECT_TRUE(storing.IsStoring());
  EXPECT_TRUE(loading.IsLoading());
}

}  // namespace
