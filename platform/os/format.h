// Bounded printf-style formatting in place of wsprintfW.
//
// Supported conversions: %s (UTF-16 text for the wide formatter, narrow text
// for the narrow one), %hs (narrow UTF-8 text), %ls (UTF-16 text in the narrow
// formatter), %d %i %u %x %X with flags '-', '0', width, and the 64-bit
// length prefixes I64 and ll, %f %g %e with precision, %c, %p, %%.
// Output is cut at the limit (never overflows); 64-bit values stay 64-bit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace os {

inline constexpr size_t kFormatLimit = 1024;  // units, including the NUL

// Writes at most cap units including the terminating NUL; returns the units
// written without the NUL. cap 0 writes nothing.
size_t FormatW(char16_t* out, size_t cap, const char16_t* fmt, ...);
size_t VFormatW(char16_t* out, size_t cap, const char16_t* fmt, va_list ap);
size_t FormatA(char* out, size_t cap, const char* fmt, ...);
size_t VFormatA(char* out, size_t cap, const char* fmt, va_list ap);

// Owned results cut at kFormatLimit - 1 units.
std::u16string FormatWide(const char16_t* fmt, ...);
std::string FormatNarrow(const char* fmt, ...);

}  // namespace os
