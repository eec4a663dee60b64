// Conversions between the library's UTF-16 text and the narrow "ANSI" text
// (code page 936, GBK) of messages and geometry text forms. Both are
// lenient: a character that has no form in the target becomes '?' (narrow)
// or U+FFFD (wide), so something can always be shown.
#pragma once

#include <string>
#include <string_view>

class YStdStringTrans {
 public:
  static std::string WstringToString(std::u16string_view text);
  static std::string WstringToString(const char16_t* text);  // null: empty
  static std::u16string AnsiToUnicode(std::string_view text);
  static std::u16string AnsiToUnicode(const char* text);  // null: empty
};
