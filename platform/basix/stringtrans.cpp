#include "platform/basix/stringtrans.h"

#include "platform/os/text.h"

std::string YStdStringTrans::WstringToString(std::u16string_view text) {
  if (auto whole = os::Utf16ToGbk(text)) return *whole;
  // Convert piece by piece: one code point (a surrogate pair or one unit).
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      n = 2;
    }
    auto piece = os::Utf16ToGbk(text.substr(i, n));
    out += piece ? *piece : std::string("?");
    i += n;
  }
  return out;
}

std::string YStdStringTrans::WstringToString(const char16_t* text) {
  return text == nullptr ? std::string() : WstringToString(std::u16string_view(text));
}

std::u16string YStdStringTrans::AnsiToUnicode(std::string_view text) {
  if (auto whole = os::GbkToUtf16(text)) return *whole;
  // ASCII bytes stand alone; a GBK character is a lead byte 0x81..0xFE and
  // one trail byte (four-byte GB18030 forms are not part of code page 936).
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    if (i + 1 < text.size()) {
      if (auto piece = os::GbkToUtf16(text.substr(i, 2))) {
        out += *piece;
        i += 2;
        continue;
      }
    }
    out += u'\xFFFD';
    ++i;
  }
  return out;
}

std::u16string YStdStringTrans::AnsiToUnicode(const char* text) {
  return text == nullptr ? std::u16string() : AnsiToUnicode(std::string_view(text));
}
