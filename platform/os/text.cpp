/*
 * Converts text between UTF-16, UTF-8 and GBK. The UTF-8 functions share one loop shape: decode a
 * code point, append it in the other encoding, advance by the units consumed. Strict versions stop
 * at the first error, while lossy ones put U+FFFD in its place and go on. GBK goes through iconv
 * as a byte buffer, with UTF-16 packed and unpacked by hand in little-endian order. No state is
 * kept between calls.
 */
#include "platform/os/text.h"

#include <cerrno>
#include <cstdint>

#include <iconv.h>

namespace os {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Expects a valid code point, as the decoders deliver. The lead byte marks the length and each
// later byte carries 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  // The 20 bits left after the subtraction are split in halves of 10. U+1F600 leaves 0xF600,
  // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// Decodes one code point of UTF-16 at i. Returns false for an unpaired
// surrogate; *used is the number of units consumed either way (at least 1).
bool DecodeUtf16(std::u16string_view s, size_t i, char32_t* cp, size_t* used) {
  char16_t u = s[i];
  *used = 1;
  if (IsLowSurrogate(u)) return false;
  if (!IsHighSurrogate(u)) {
    *cp = u;
    return true;
  }
  // Only the high unit counts as consumed here, so the unit after it is decoded afresh and may
  // itself begin a valid pair.
  if (i + 1 >= s.size() || !IsLowSurrogate(s[i + 1])) return false;
  *cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  *used = 2;
  return true;
}

// Decodes one UTF-8 sequence at i. Returns false for a malformed sequence
// (bad lead, missing or bad continuation, overlong form, surrogate, beyond
// U+10FFFF); *used is then the length of the maximal bad prefix (at least 1).
bool DecodeUtf8(std::string_view s, size_t i, char32_t* cp, size_t* used) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  *used = 1;
  if (c < 0x80) {
    *cp = c;
    return true;
  }
  size_t len;
  char32_t value;
  char32_t minimum;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms, and leads above 0xF4
  // would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; value = c & 0x1F; minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; value = c & 0x0F; minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; value = c & 0x07; minimum = 0x10000;
  } else {
    return false;
  }
  // Stops before the byte that is missing or does not fit, so that byte is not swallowed. For E4
  // B8 followed by z, k is 2 and decoding resumes at the z.
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      *used = k;
      return false;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  *used = len;
  // Catches what the byte patterns allow: E0 80 AF gives 0x2F, below the 0x800 minimum; ED A0 80
  // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000. The used length is already the full
  // sequence, so each counts as one error.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  return true;
}

bool IsValidUtf16(std::u16string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t used;
    if (!DecodeUtf16(text, i, &cp, &used)) return false;
    i += used;
  }
  return true;
}

// One iconv conversion of a whole buffer; nullopt on any invalid or
// incomplete input. A descriptor per call keeps it thread-safe.
std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A starting size only; the E2BIG branch enlarges it when needed. The constant keeps it above
  // zero for empty input, so that doubling always makes progress.
  out.resize(in.size() * 2 + 16);
  // iconv takes a non-const pointer but does not write to the input.
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t done = 0;
  bool ok = true;
  for (;;) {
    // Recomputed on every pass, because resize may have moved the buffer. Output continues after
    // the bytes already done.
    char* dst = out.data() + done;
    size_t dstLeft = out.size() - done;
    // iconv advances src and srcLeft itself, so the next pass resumes where this one stopped. With
    // no input left it receives null, which asks it to flush its state.
    size_t r = iconv(cd, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
    // Updated before the result is examined, since a call that ends in E2BIG may already have
    // produced output that must be kept.
    done = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (srcLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ, EINVAL (truncated input) or anything else
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  // Cuts off the unused tail of the buffer.
  out.resize(done);
  return out;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a first guess: a single UTF-16 unit may need up to 3 bytes, and the string grows by
  // itself.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t used;
    if (!DecodeUtf16(text, i, &cp, &used)) return std::nullopt;
    AppendUtf8(out, cp);
    i += used;
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t used;
    if (!DecodeUtf8(text, i, &cp, &used)) return std::nullopt;
    AppendUtf16(out, cp);
    i += used;
  }
  return out;
}

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t used;
    // The decoder leaves cp unset on failure, so it must be assigned here. It still sets used to
    // at least 1, which keeps the loop moving.
    if (!DecodeUtf16(text, i, &cp, &used)) cp = kReplacement;
    AppendUtf8(out, cp);
    i += used;
  }
  return out;
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t used;
    if (!DecodeUtf8(text, i, &cp, &used)) cp = kReplacement;
    AppendUtf16(out, cp);
    i += used;
  }
  return out;
}

std::optional<std::string> Utf16ToGbk(std::u16string_view text) {
  // Checked here so that no iconv quirk can let a lone surrogate through.
  if (!IsValidUtf16(text)) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 2);
  // Splitting by shifts gives low byte first on any host. The explicit "UTF-16LE" also means that
  // no byte order mark is expected.
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return Iconv("CP936", "UTF-16LE", bytes);
}

std::optional<std::u16string> GbkToUtf16(std::string_view text) {
  std::optional<std::string> bytes = Iconv("UTF-16LE", "CP936", text);
  // An odd count would make the loop below read one byte past the end.
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(bytes->size() / 2);
  for (size_t i = 0; i < bytes->size(); i += 2) {
    auto lo = static_cast<unsigned char>((*bytes)[i]);
    auto hi = static_cast<unsigned char>((*bytes)[i + 1]);
    out.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return out;
}

size_t WStrLen(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace os
