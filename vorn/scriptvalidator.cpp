#include "vorn/scriptvalidator.h"

namespace qor {

namespace {

bool IsScriptBlank(WChar c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

const WChar* SkipBlanks(const WChar* p) {
  while (IsScriptBlank(*p)) ++p;
  return p;
}

}  // namespace

bool IsValidScriptText(const WChar* text) {
  if (text == nullptr) return true;
  const WChar* p = text;
  for (;;) {
    p = SkipBlanks(p);
    // At most one line comment, then at most one block comment, before a
    // character is judged; the loop comes back for the next ones.
    if (p[0] == u'/' && p[1] == u'/') {
      p += 2;
      while (*p != 0 && *p != 0x0A && *p != 0x0D) ++p;
      p = SkipBlanks(p);
    }
    if (p[0] == u'/' && p[1] == u'*') {
      // The search starts right after "/*", so "/*/" is not closed.
      const WChar* q = p + 2;
      while (*q != 0 && !(q[0] == u'*' && q[1] == u'/')) ++q;
      if (*q == 0) return false;
      p = SkipBlanks(q + 2);
    }
    if (*p == 0) return true;
    if (!((*p >= 0x21 && *p <= 0x7E) || IsValidScriptChar(*p))) return false;
    ++p;
    if (*p == 0) return true;
  }
}

}  // namespace qor
