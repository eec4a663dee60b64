// Definitions shared by the whole library and its hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// The library's wide character: UTF-16 in the API, in memory and in files.
// Linux wchar_t is 4 bytes and is never stored.
using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

// Library version as "major.minor.patch".
const char* VersionText();

}  // namespace qor
