/*
 * Pins down the byte order and bit patterns that the load and store helpers produce, at aligned
 * and unaligned addresses.
 */
#include "platform/utilon/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

// Every stored format relies on this byte order; a change here changes files.
TEST(Bytes, StoresLittleEndianAtAnyOffset) {
  // Eight successive offsets cover every remainder modulo 8. The last one writes bytes 7 to 20,
  // inside the 24-byte buffer.
  for (int offset = 0; offset < 8; ++offset) {
    unsigned char buf[24] = {};
    utilon::Store<uint32_t>(buf + offset, 0x04030201u);
    // In two's complement -2 is 0xFE followed by seven 0xFF bytes in little-endian order.
    utilon::Store<int64_t>(buf + offset + 4, -2);
    utilon::Store<uint16_t>(buf + offset + 12, 0xBBAA);
    const unsigned char want[14] = {1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(buf[offset + i], want[i]) << "offset " << offset << " byte " << i;
    EXPECT_EQ(utilon::Load<uint32_t>(buf + offset), 0x04030201u);
    EXPECT_EQ(utilon::Load<int64_t>(buf + offset + 4), -2);
    // Stored unsigned and loaded signed, the same two bytes must give -17494.
    EXPECT_EQ(utilon::Load<int16_t>(buf + offset + 12), static_cast<int16_t>(0xBBAA));
  }
}

TEST(Bytes, DoublesAndPlainStructsKeepTheirBits) {
  struct Pair {
    int32_t a;
    double b;
  };
  unsigned char buf[40] = {};
  utilon::Store(buf + 3, 1.5);  // IEEE 754: 0x3FF8000000000000
  EXPECT_EQ(utilon::Load<uint64_t>(buf + 3), 0x3FF8000000000000u);
  EXPECT_EQ(utilon::Load<double>(buf + 3), 1.5);
  // An odd offset again, so the struct is copied to and from an address that does not suit its
  // double.
  utilon::Store(buf + 13, Pair{-7, -0.25});
  const Pair p = utilon::Load<Pair>(buf + 13);
  EXPECT_EQ(p.a, -7);
  EXPECT_EQ(p.b, -0.25);
}
