// Which characters a stored script text, or a table or field name, may
// hold. The checker, the exporter, the field model and the script lexer
// share these rules, so one text is judged the same everywhere.
#pragma once

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

namespace qor {

// The non-ASCII characters a script may use: the CJK unified ideographs up
// to U+9FA5, the arrows U+2190..U+2199 and 22 full-width or typographic
// punctuation marks. ASCII is not among them (the text rule admits it).
constexpr bool IsValidScriptChar(WChar c) {
  if (c >= 0x4E00 && c <= 0x9FA5) return true;
  if (c >= 0x2190 && c <= 0x2199) return true;
  switch (c) {
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x00B7: case 0x00D7: case 0x2014: case 0x2018: case 0x201C: case 0x201D: case 0x2026:
    case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x300E: case 0x300F: case 0x3010:
    case 0x3011:
      return true;
    default:
      return false;
  }
}

// A NUL-terminated text is valid when, outside comments and the blanks
// tab, LF, CR and space, every character is printable ASCII or passes
// IsValidScriptChar. Comments may hold anything, but a block comment must
// be closed. Null and empty texts are valid.
VORN_API bool IsValidScriptText(const WChar* text);

}  // namespace qor
