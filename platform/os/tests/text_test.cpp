/*
 * Checks the text conversions with tables of cases: valid text must survive both directions
 * between UTF-16 and UTF-8 or GBK, and malformed text must be refused by the strict functions. The
 * lossy functions run on the same tables, where they must agree with the strict ones on valid text
 * and insert U+FFFD on bad text. Each table row becomes a separately named test.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// name becomes the suffix of the test name, so it must be unique in its table and use only
// letters, digits and underscores.
struct RoundTrip {
  const char* name;
  std::u16string wide;
  std::string utf8;
};

class Utf8RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each direction is compared with the table and not merely with the other, so two errors that
// cancel out are still caught.
TEST_P(Utf8RoundTrip, BothDirectionsAgree) {
  const RoundTrip& c = GetParam();
  std::optional<std::string> narrow = os::Utf16ToUtf8(c.wide);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(*narrow, c.utf8);
  std::optional<std::u16string> back = os::Utf8ToUtf16(c.utf8);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c.wide);
  EXPECT_EQ(os::Utf16ToUtf8Lossy(c.wide), c.utf8);
  EXPECT_EQ(os::Utf8ToUtf16Lossy(c.utf8), c.wide);
}

// The rows sit at the limits of the encoded lengths: U+07FF is the last two-byte value, U+FFFF the
// last three-byte one and U+10FFFF the last of all. In "mixed" the literal is split before "b",
// because b is a hex digit and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8RoundTrip,
    ::testing::Values(
        RoundTrip{"empty", u"", ""},
        RoundTrip{"ascii", u"abc 123", "abc 123"},
        RoundTrip{"embedded_nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        RoundTrip{"two_byte", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
        RoundTrip{"chinese", u"数据库", "\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93"},
        RoundTrip{"bmp_edge", u"\uffff\ue000", "\xef\xbf\xbf\xee\x80\x80"},
        RoundTrip{"surrogate_pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        RoundTrip{"max_code_point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        RoundTrip{"mixed", u"a\U00020000中b", "a\xf0\xa0\x80\x80\xe4\xb8\xad" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUtf16 {
  const char* name;
  std::u16string wide;
  std::string lossy;
};

class Utf16Invalid : public ::testing::TestWithParam<BadUtf16> {};

// GBK conversion is checked here too, since it must refuse the same broken UTF-16.
TEST_P(Utf16Invalid, StrictRefusesLossyReplaces) {
  const BadUtf16& c = GetParam();
  EXPECT_FALSE(os::Utf16ToUtf8(c.wide).has_value());
  EXPECT_FALSE(os::Utf16ToGbk(c.wide).has_value());
  EXPECT_EQ(os::Utf16ToUtf8Lossy(c.wide), c.lossy);
}

// A bad unit is replaced alone and decoding resumes at the next one. In "two_highs" the first
// 0xD800 becomes U+FFFD, while the second pairs with 0xDC00 and yields U+10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16Invalid,
    ::testing::Values(
        BadUtf16{"lone_high", std::u16string{u'a', 0xD800, u'b'}, "a\xef\xbf\xbd" "b"},
        BadUtf16{"lone_low", std::u16string{0xDC00}, "\xef\xbf\xbd"},
        BadUtf16{"high_at_end", std::u16string{u'x', 0xDBFF}, "x\xef\xbf\xbd"},
        BadUtf16{"reversed_pair", std::u16string{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},
        BadUtf16{"two_highs", std::u16string{0xD800, 0xD800, 0xDC00},
                 "\xef\xbf\xbd\xf0\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUtf8 {
  const char* name;
  std::string utf8;
  std::u16string lossy;
};

class Utf8Invalid : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(Utf8Invalid, StrictRefusesLossyReplaces) {
  const BadUtf8& c = GetParam();
  EXPECT_FALSE(os::Utf8ToUtf16(c.utf8).has_value());
  EXPECT_EQ(os::Utf8ToUtf16Lossy(c.utf8), c.lossy);
}

// The number of U+FFFD shows how many bytes each error consumes. 0xC0 and 0xF8 cannot lead, so
// they and every byte after them are replaced singly. "overlong_three" has a proper lead and
// continuations, so its three bytes give one replacement. In "truncated_mid" the z is kept because
// it is not part of the bad prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Invalid,
    ::testing::Values(
        BadUtf8{"stray_continuation", "a\x80" "b", u"a\uFFFDb"},
        BadUtf8{"invalid_byte", "\xff", u"\uFFFD"},
        BadUtf8{"overlong_slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
        BadUtf8{"overlong_three", "\xe0\x80\xaf", u"\uFFFD"},
        BadUtf8{"encoded_surrogate", "\xed\xa0\x80", u"\uFFFD"},
        BadUtf8{"beyond_max", "\xf4\x90\x80\x80", u"\uFFFD"},
        BadUtf8{"truncated_at_end", "ok\xe4\xb8", u"ok\uFFFD"},
        BadUtf8{"truncated_mid", "\xe4\xb8" "z", u"\uFFFDz"},
        BadUtf8{"five_byte_lead", "\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GbkCase {
  const char* name;
  std::u16string wide;
  std::string gbk;
};

class GbkRoundTrip : public ::testing::TestWithParam<GbkCase> {};

// Goes through the strict functions only; the lossy ones exist for UTF-8 alone.
TEST_P(GbkRoundTrip, BothDirectionsAgree) {
  const GbkCase& c = GetParam();
  std::optional<std::string> narrow = os::Utf16ToGbk(c.wide);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(*narrow, c.gbk);
  std::optional<std::u16string> back = os::GbkToUtf16(c.gbk);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c.wide);
}

// ASCII stays one byte and Chinese characters take two. The euro sign is the single byte 0x80 in
// code page 936.
INSTANTIATE_TEST_SUITE_P(
    Cases, GbkRoundTrip,
    ::testing::Values(
        GbkCase{"empty", u"", ""},
        GbkCase{"ascii", u"Field_1", "Field_1"},
        GbkCase{"chinese", u"中文", "\xd6\xd0\xce\xc4"},
        GbkCase{"mixed", u"表A1", "\xb1\xed" "A1"},
        GbkCase{"euro_sign", u"\u20ac", "\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GbkInvalid, MalformedOrUnmappableGivesNullopt) {
  const std::vector<std::string> badBytes = {
      "\x81",          // lead byte without trail
      "ab\xd6",        // truncated at end
      "\x81\x20",      // trail outside the allowed range
      "\xff\x41",      // 0xFF is never a lead byte
  };
  for (const std::string& b : badBytes) {
    EXPECT_FALSE(os::GbkToUtf16(b).has_value()) << "bytes of length " << b.size();
  }
  // Outside the code page: an emoji (surrogate pair) and a Korean syllable.
  EXPECT_FALSE(os::Utf16ToGbk(u"a\U0001F600").has_value());
  EXPECT_FALSE(os::Utf16ToGbk(u"\uD55C").has_value());
}

// Each round adds a two-byte and a one-byte character, so 5000 rounds give 15000 bytes. Comparing
// the way back shows that nothing is lost or cut in a long buffer.
TEST(GbkLong, LongTextConvertsWhole) {
  std::u16string wide;
  for (int i = 0; i < 5000; ++i) wide += u"中a";
  std::optional<std::string> narrow = os::Utf16ToGbk(wide);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->size(), 15000u);
  std::optional<std::u16string> back = os::GbkToUtf16(*narrow);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, wide);
}

TEST(WStrLen, CountsUnitsToNul) {
  EXPECT_EQ(os::WStrLen(u""), 0u);
  // Units are counted, not characters: the emoji is a surrogate pair, so it gives 2 and the x
  // gives 1.
  EXPECT_EQ(os::WStrLen(u"\U0001F600x"), 3u);
  EXPECT_EQ(os::WStrLen(nullptr), 0u);
}

}  // namespace
