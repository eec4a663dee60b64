// Text conversions. Wide text is UTF-16 (char16_t) everywhere in the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/vornexport.h"

namespace os {

// Strict conversions: nullopt on malformed input (unpaired surrogate,
// invalid UTF-8 sequence, overlong form), never a crash.
VORN_API std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
VORN_API std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Lenient conversions: malformed units become U+FFFD ('?' in narrow output
// for code page 936). For messages and logs where something must be shown.
VORN_API std::string Utf16ToUtf8Lossy(std::u16string_view text);
VORN_API std::u16string Utf8ToUtf16Lossy(std::string_view text);

// Code page 936 (GBK), the narrow text the stored files and messages use
// where the system names "ANSI" text. Through glibc's iconv.
std::optional<std::string> Utf16ToGbk(std::u16string_view text);
std::optional<std::u16string> GbkToUtf16(std::string_view text);

// Length of a NUL-terminated UTF-16 string.
size_t WStrLen(const char16_t* s);

}  // namespace os
