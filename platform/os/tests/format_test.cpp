/*
 * Checks the wide and narrow printf-style formatters with two parameterized suites and a group of
 * limit tests. A table row wraps one formatter call in a lambda and pairs it with the text it must
 * give; the suite body runs it on a stack buffer of os::kFormatLimit units and checks the text,
 * the returned length and the NUL after it. The FormatLimit tests then use small buffers or
 * oversized input to pin down where output is cut, what length is reported and what stays
 * untouched.
 */
#include "platform/os/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// Format arguments differ in type and number from row to row, so a row stores a callable that
// already holds them and takes only the buffer and its capacity.
struct WideCase {
  const char* name;
  std::function<size_t(char16_t*, size_t)> run;
  std::u16string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const WideCase& c, std::ostream* out) { *out << c.name; }

class WideFormat : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideFormat, ProducesExpectedText) {
  const WideCase& c = GetParam();
  char16_t buf[os::kFormatLimit];
  size_t n = c.run(buf, os::kFormatLimit);
  // The length excludes the NUL, so the string is built from n units instead of stopping at the
  // first zero. Reading buf[n] relies on n staying below the capacity.
  EXPECT_EQ(std::u16string(buf, n), c.expected);
  EXPECT_EQ(buf[n], u'\0');
}

#define WCASE(label, expected, ...) \
  WideCase { label, [](char16_t* b, size_t cap) { return os::FormatW(b, cap, __VA_ARGS__); }, expected }

// Labels become test names, so they must be unique in the suite and use only letters, digits and
// underscores. In i64_then_int the %d must still read 3 after a 64-bit argument. A star width of
// -4 means left-justify in 4, giving "7" and three spaces. In precision_keeps_pair two units would
// end inside the surrogate pair, so only "a" comes out. Unknown directives, %n and a lone trailing
// percent sign are copied as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideFormat,
    ::testing::Values(
        WCASE("plain", u"no directives", u"no directives"),
        WCASE("wide_text", u"[表A]", u"[%s]", u"表A"),
        WCASE("narrow_text", u"<中文>", u"<%hs>", "\xe4\xb8\xad\xe6\x96\x87"),
        WCASE("upper_s_is_narrow", u"x=ab", u"x=%S", "ab"),
        WCASE("null_text", u"(null)", u"%s", static_cast<const char16_t*>(nullptr)),
        WCASE("int", u"-5 7", u"%d %i", -5, 7),
        WCASE("int_min", u"-2147483648", u"%d", INT32_MIN),
        WCASE("unsigned", u"4294967295", u"%u", UINT32_MAX),
        WCASE("i64_min", u"-9223372036854775808", u"%I64d", INT64_MIN),
        WCASE("i64_max_unsigned", u"18446744073709551615", u"%I64u", UINT64_MAX),
        WCASE("ll", u"1099511627776", u"%lld", static_cast<long long>(1) << 40),
        WCASE("i64_then_int", u"5000000000/3", u"%I64d/%d", static_cast<int64_t>(5000000000), 3),
        WCASE("hex_lower", u"ff", u"%x", 255),
        WCASE("hex_08X", u"0000BEEF", u"%08X", 0xBEEFu),
        WCASE("hex_08X_full", u"DEADBEEF", u"%08X", 0xDEADBEEFu),
        WCASE("hex_i64", u"FFFFFFFFFF", u"%I64X", static_cast<uint64_t>(0xFFFFFFFFFFull)),
        WCASE("alt_hex", u"0x1f", u"%#x", 31),
        WCASE("left_width", u"42   |", u"%-5d|", 42),
        WCASE("plus_space", u"+3| 3", u"%+d|% d", 3, 3),
        WCASE("star_width", u"   7", u"%*d", 4, 7),
        WCASE("negative_star_left", u"7   |", u"%*d|", -4, 7),
        WCASE("text_width", u"   ab|ab   ", u"%5s|%-5s", u"ab", u"ab"),
        WCASE("text_precision", u"abc", u"%.3s", u"abcdef"),
        WCASE("precision_keeps_pair", u"a", u"%.2s", u"a\U0001F600"),
        WCASE("float", u"1.500000", u"%f", 1.5),
        WCASE("float_precision", u"3.14", u"%.2f", 3.14159),
        WCASE("float_width", u"  2.5", u"%5.1f", 2.5),
        WCASE("exp", u"1.000000e+03", u"%e", 1000.0),
        WCASE("general", u"0.25", u"%g", 0.25),
        WCASE("lf_twenty", u"0.10000000000000000555", u"%.20lf", 0.1),
        WCASE("lg", u"2.5|1e+20", u"%lg|%lg", 2.5, 1e20),
        WCASE("g_fifteen", u"3.14159265358979", u"%.15g", 3.14159265358979323846),
        WCASE("hex_02X", u"05FF", u"%02X%02X", 5u, 255u),
        WCASE("char", u"中!", u"%c%c", u'中', u'!'),
        WCASE("percent", u"100%", u"%d%%", 100),
        WCASE("unknown_kept", u"%q", u"%q"),
        WCASE("percent_n_not_written", u"%n", u"%n"),
        WCASE("trailing_percent", u"a%", u"a%")),
    [](const auto& info) { return std::string(info.param.name); });

#undef WCASE

struct NarrowCase {
  const char* name;
  std::function<size_t(char*, size_t)> run;
  std::string expected;
};

void PrintTo(const NarrowCase& c, std::ostream* out) { *out << c.name; }

class NarrowFormat : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowFormat, ProducesExpectedText) {
  const NarrowCase& c = GetParam();
  char buf[os::kFormatLimit];
  size_t n = c.run(buf, os::kFormatLimit);
  EXPECT_EQ(std::string(buf, n), c.expected);
  EXPECT_EQ(buf[n], '\0');
}

// The arguments are expanded inside the lambda body, so they are evaluated when the row runs. A
// temporary such as the string behind c_str() in lossy_wide therefore lives until the formatter
// has returned.
#define NCASE(label, expected, ...) \
  NarrowCase { label, [](char* b, size_t cap) { return os::FormatA(b, cap, __VA_ARGS__); }, expected }

// %S takes the opposite width to the function's own text: UTF-16 here, narrow in the wide suite.
// The lone surrogate 0xD800 has no UTF-8 form and must come out as U+FFFD, the bytes EF BF BD.
// 4294967296 is 2^32, which would print as 0 if cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowFormat,
    ::testing::Values(
        NCASE("narrow_text", "file a.vrd", "file %s", "a.vrd"),
        NCASE("wide_text", "\xe4\xb8\xad\xe6\x96\x87!", "%ls!", u"中文"),
        NCASE("upper_s_is_wide", "ab", "%S", u"ab"),
        NCASE("hs_narrow", "x", "%hs", "x"),
        NCASE("lossy_wide", "\xef\xbf\xbd", "%ls", std::u16string{0xD800}.c_str()),
        NCASE("i64", "-1 4294967296", "%I64d %I64d", static_cast<int64_t>(-1),
              static_cast<int64_t>(4294967296LL)),
        NCASE("size_t", "123456789012", "%zu", static_cast<size_t>(123456789012ULL)),
        NCASE("hex", "0000002A", "%08X", 42),
        NCASE("float", "0.125000", "%f", 0.125)),
    [](const auto& info) { return std::string(info.param.name); });

#undef NCASE

// Cutting at the limit: the exact number of units, a NUL after them, and
// nothing written past cap.
TEST(FormatLimit, CutsExactlyAndPlacesNul) {
  struct Cut {
    size_t cap;
    std::u16string expected;
  };
  // The cap includes the NUL, so cap 5 leaves four units and stops exactly between the two
  // arguments, while cap 9 is the smallest that holds all eight.
  const Cut cuts[] = {{1, u""}, {2, u"a"}, {5, u"abcd"}, {8, u"abcdefg"}, {9, u"abcdefgh"}, {20, u"abcdefgh"}};
  for (const Cut& c : cuts) {
    char16_t buf[32];
    // The filler makes a write past the cap visible to the loop below, which checks from index cap
    // to the end. Caps in the table must not exceed the 32 units of buf.
    std::fill(std::begin(buf), std::end(buf), u'#');
    size_t n = os::FormatW(buf, c.cap, u"%s%s", u"abcd", u"efgh");
    EXPECT_EQ(n, c.expected.size()) << "cap " << c.cap;
    EXPECT_EQ(std::u16string(buf, n), c.expected) << "cap " << c.cap;
    EXPECT_EQ(buf[n], u'\0') << "cap " << c.cap;
    for (size_t i = c.cap; i < 32; ++i) ASSERT_EQ(buf[i], u'#') << "cap " << c.cap << " unit " << i;
  }
}

TEST(FormatLimit, ZeroCapWritesNothing) {
  // With a cap of 0 there is no room even for the NUL, so the filler must survive.
  char16_t w = u'#';
  EXPECT_EQ(os::FormatW(&w, 0, u"abc"), 0u);
  EXPECT_EQ(w, u'#');
  char a = '#';
  EXPECT_EQ(os::FormatA(&a, 0, "abc"), 0u);
  EXPECT_EQ(a, '#');
}

TEST(FormatLimit, NumbersAndPaddingCutToo) {
  // Six units hold five of text and the NUL. 0x1F under %08X is 0000001F, so the cut leaves five
  // zeros, and 3.000000 becomes 3.000. The result is the length written, not the full length that
  // snprintf would report.
  char16_t buf[6];
  EXPECT_EQ(os::FormatW(buf, 6, u"%I64d", static_cast<int64_t>(1234567890123LL)), 5u);
  EXPECT_EQ(std::u16string(buf), u"12345");
  EXPECT_EQ(os::FormatW(buf, 6, u"%08X", 0x1Fu), 5u);
  EXPECT_EQ(std::u16string(buf), u"00000");
  EXPECT_EQ(os::FormatW(buf, 6, u"%f", 3.0), 5u);
  EXPECT_EQ(std::u16string(buf), u"3.000");
}

TEST(FormatLimit, OwnedResultsStopAtLimit) {
  std::u16string longWide(3000, u'x');
  std::u16string w = os::FormatWide(u"%s|%s", longWide.c_str(), longWide.c_str());
  EXPECT_EQ(w.size(), os::kFormatLimit - 1);
  // The expected text has no '|', so this relies on kFormatLimit - 1 being at most 3000. Raising
  // the limit beyond that needs longer inputs here.
  EXPECT_EQ(w, std::u16string(os::kFormatLimit - 1, u'x'));

  std::string longNarrow(3000, 'y');
  std::string n = os::FormatNarrow("%s", longNarrow.c_str());
  EXPECT_EQ(n, std::string(os::kFormatLimit - 1, 'y'));

  // A width far past the limit is cut, not an overflow.
  std::u16string padded = os::FormatWide(u"%5000d", 1);
  EXPECT_EQ(padded.size(), os::kFormatLimit - 1);
  EXPECT_EQ(os::FormatNarrow("%.5000f", 1.0).size(), os::kFormatLimit - 1);
}

TEST(FormatLimit, CutNeverSplitsACharacter) {
  char16_t w[3];
  // U+1F600 needs two UTF-16 units, but after "a" and the NUL only one of the three is left, so
  // the whole character is dropped.
  EXPECT_EQ(os::FormatW(w, 3, u"a%s", u"\U0001F600"), 1u);
  EXPECT_EQ(std::u16string(w), u"a");
  char a[4];
  EXPECT_EQ(os::FormatA(a, 4, "a%ls", u"中"), 1u);  // 3 bytes do not fit in the 2 left
  EXPECT_EQ(std::string(a), "a");
  // One more byte than above is enough: "a", the three bytes of the character and the NUL fill all
  // five.
  char b[5];
  EXPECT_EQ(os::FormatA(b, 5, "a%ls", u"中"), 4u);
  EXPECT_EQ(std::string(b), "a\xe4\xb8\xad");
}

}  // namespace
