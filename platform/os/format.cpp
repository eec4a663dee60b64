/*
 * Formats printf-style text into a bounded buffer of char or char16_t units, through one template
 * for both. FormatInto copies plain text and gives each directive to ParseSpec, then picks a
 * formatter by the conversion letter. Numbers are printed by snprintf from a rebuilt narrow
 * directive, while text is converted to the output encoding, cut and padded here. All of them draw
 * from one va_list, so arguments must be taken in directive order and with the right type. Sink
 * drops what does not fit and ends the result with a NUL, which the returned length leaves out.
 */
#include "platform/os/format.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/os/text.h"

namespace os {

namespace {

// Collects output up to cap-1 units; the rest is counted as cut.
template <typename Ch>
class Sink {
 public:
  // One unit is kept back for the NUL, so a cap of 1 leaves room for no text at all.
  Sink(Ch* out, size_t cap) : out_(out), room_(cap ? cap - 1 : 0) {}

  void Put(Ch c) {
    if (len_ < room_) {
      out_[len_++] = c;
    } else {
      cut_ = true;
    }
  }
  void Put(std::basic_string_view<Ch> s) {
    for (Ch c : s) Put(c);
  }
  void PutRepeated(Ch c, size_t n) {
    // Stops at the first unit that does not fit, so a huge width costs no more than the buffer.
    for (size_t i = 0; i < n && !cut_; ++i) Put(c);
  }
  // Places the NUL; a cut never leaves half a character at the end.
  size_t Finish(size_t cap) {
    if (cap == 0) return 0;
    // Only cut output can end in half a character made by the sink; complete output is left as it
    // was given.
    if (cut_) len_ = TrimPartial(out_, len_);
    out_[len_] = Ch(0);
    return len_;
  }

 private:
  static size_t TrimPartial(const char16_t* s, size_t n) {
    // A high surrogate at the end has lost its low half and goes too.
    if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) return n - 1;
    return n;
  }
  static size_t TrimPartial(const char* s, size_t n) {
    // Back over continuation bytes to the lead of the last sequence.
    size_t lead = n;
    size_t back = 0;
    // If E2 82 AC was cut after E2 82, one continuation byte is passed and the lead E2 needs 3
    // bytes. Only 2 are there, so the result ends before E2.
    while (lead > 0 && back < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) {
      --lead;
      ++back;
    }
    if (lead == 0) return n;
    auto c = static_cast<unsigned char>(s[lead - 1]);
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need == 1) return n;
    return back + 1 < need ? lead - 1 : n;
  }

  Ch* out_;
  size_t room_;
  size_t len_ = 0;
  bool cut_ = false;
};

// One parsed directive. -1 means that width or precision was not given, which differs from an
// explicit 0; conv stays 0 when no usable letter follows.
struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  int width = -1;
  int precision = -1;
  enum class Len { None, Char, Short, Long, LongLong, Size, Max, Ptrdiff, LongDouble, Wide32 } len =
      Len::None;
  char conv = 0;
};

// Widths beyond the output limit would only be cut.
constexpr int kMaxWidth = static_cast<int>(kFormatLimit);

template <typename Ch>
int ReadNumber(const Ch*& p) {
  long long v = 0;
  while (*p >= Ch('0') && *p <= Ch('9')) {
    // Stops growing once the limit is reached, so a long run of digits can't overflow, but the
    // digits are still consumed. With no digits the result is 0, which gives "%.f" a precision of
    // 0.
    if (v < kMaxWidth) v = v * 10 + (*p - Ch('0'));
    ++p;
  }
  return static_cast<int>(v < kMaxWidth ? v : kMaxWidth);
}

int ClampWidth(int w) { return w > kMaxWidth ? kMaxWidth : w; }

// Parses the part after '%' up to and including the conversion letter.
template <typename Ch>
Spec ParseSpec(const Ch*& p, va_list* ap) {
  Spec s;
  // Flags come in any order and may repeat. A leading 0 is taken here, so "%05d" yields the zero
  // flag and a width of 5.
  for (;; ++p) {
    if (*p == Ch('-')) s.left = true;
    else if (*p == Ch('0')) s.zero = true;
    else if (*p == Ch('+')) s.plus = true;
    else if (*p == Ch(' ')) s.space = true;
    else if (*p == Ch('#')) s.alt = true;
    else break;
  }
  if (*p == Ch('*')) {
    int w = va_arg(*ap, int);
    ++p;
    // As in C, a negative width argument means left alignment. INT32_MIN has no positive
    // counterpart, so it is replaced instead of negated.
    if (w < 0) {
      s.left = true;
      w = w == INT32_MIN ? kMaxWidth : -w;
    }
    s.width = ClampWidth(w);
  } else if (*p >= Ch('0') && *p <= Ch('9')) {
    s.width = ReadNumber(p);
  }
  if (*p == Ch('.')) {
    ++p;
    if (*p == Ch('*')) {
      int pr = va_arg(*ap, int);
      ++p;
      // A negative precision argument counts as none given.
      s.precision = pr < 0 ? -1 : ClampWidth(pr);
    } else {
      s.precision = ReadNumber(p);
    }
  }
  using L = Spec::Len;
  if (*p == Ch('h')) {
    ++p;
    s.len = L::Short;
    if (*p == Ch('h')) { ++p; s.len = L::Char; }
  } else if (*p == Ch('l')) {
    ++p;
    s.len = L::Long;
    if (*p == Ch('l')) { ++p; s.len = L::LongLong; }
  } else if (*p == Ch('I') && p[1] == Ch('6') && p[2] == Ch('4')) {
    // The longer I64 and I32 forms are tested before the bare I, which would otherwise match first
    // and leave the digits as the conversion letter.
    p += 3;
    s.len = L::LongLong;
  } else if (*p == Ch('I') && p[1] == Ch('3') && p[2] == Ch('2')) {
    p += 3;
    s.len = L::Wide32;
  } else if (*p == Ch('I')) {
    ++p;
    s.len = L::Size;
  } else if (*p == Ch('z')) {
    ++p;
    s.len = L::Size;
  } else if (*p == Ch('j')) {
    ++p;
    s.len = L::Max;
  } else if (*p == Ch('t')) {
    ++p;
    s.len = L::Ptrdiff;
  } else if (*p == Ch('L')) {
    ++p;
    s.len = L::LongDouble;
  } else if (*p == Ch('w')) {
    ++p;
    s.len = L::Long;  // %ws: wide text
  }
  // Only ASCII may be narrowed to char: the unit 0x0164 would otherwise become 0x64, the letter d,
  // and take an argument. At the end of the format p stays on the NUL, so the main loop stops
  // there.
  if (*p && static_cast<uint32_t>(*p) < 0x80) {
    s.conv = static_cast<char>(*p);
    ++p;
  }
  return s;
}

// printf directive for the numeric pieces, built from a parsed spec.
std::string NarrowDirective(const Spec& s, const char* length, char conv) {
  // Flags and numbers are written back in the order printf expects, with the length replaced by
  // the caller's. "%-8.3I64d" becomes "%-8.3lld".
  std::string d = "%";
  if (s.left) d += '-';
  if (s.zero) d += '0';
  if (s.plus) d += '+';
  if (s.space) d += ' ';
  if (s.alt) d += '#';
  if (s.width >= 0) d += std::to_string(s.width);
  if (s.precision >= 0) {
    d += '.';
    d += std::to_string(s.precision);
  }
  d += length;
  d += conv;
  return d;
}

// T must be the type that the directive's length and letter call for, since snprintf can't check
// it.
template <typename T>
std::string PrintNumber(const std::string& directive, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The first call returned the full length, so the second fits exactly, with one more byte for
  // the NUL that is then cut off.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string FormatInteger(const Spec& s, va_list* ap) {
  using L = Spec::Len;
  bool isSigned = s.conv == 'd' || s.conv == 'i';
  char conv = s.conv == 'i' ? 'd' : s.conv;
  switch (s.len) {
    case L::LongLong:
    case L::Max:
      if (isSigned) return PrintNumber(NarrowDirective(s, "ll", conv), static_cast<long long>(va_arg(*ap, long long)));
      return PrintNumber(NarrowDirective(s, "ll", conv), static_cast<unsigned long long>(va_arg(*ap, unsigned long long)));
    case L::Long:
      if (isSigned) return PrintNumber(NarrowDirective(s, "l", conv), va_arg(*ap, long));
      return PrintNumber(NarrowDirective(s, "l", conv), va_arg(*ap, unsigned long));
    case L::Size:
    case L::Ptrdiff:
      // Read at its own type, then widened to match the "ll" in the directive.
      if (isSigned) return PrintNumber(NarrowDirective(s, "ll", conv), static_cast<long long>(va_arg(*ap, ptrdiff_t)));
      return PrintNumber(NarrowDirective(s, "ll", conv), static_cast<unsigned long long>(va_arg(*ap, size_t)));
    case L::Short:
      if (isSigned) return PrintNumber(NarrowDirective(s, "", conv), static_cast<int>(static_cast<short>(va_arg(*ap, int))));
      return PrintNumber(NarrowDirective(s, "", conv), static_cast<unsigned>(static_cast<unsigned short>(va_arg(*ap, unsigned))));
    case L::Char:
      // Small types arrive promoted to int, so they are read as int and then narrowed: 300 under
      // %hhd prints 44.
      if (isSigned) return PrintNumber(NarrowDirective(s, "", conv), static_cast<int>(static_cast<signed char>(va_arg(*ap, int))));
      return PrintNumber(NarrowDirective(s, "", conv), static_cast<unsigned>(static_cast<unsigned char>(va_arg(*ap, unsigned))));
    default:
      if (isSigned) return PrintNumber(NarrowDirective(s, "", conv), va_arg(*ap, int));
      return PrintNumber(NarrowDirective(s, "", conv), va_arg(*ap, unsigned));
  }
}

std::string FormatFloat(const Spec& s, va_list* ap) {
  if (s.len == Spec::Len::LongDouble) {
    return PrintNumber(NarrowDirective(s, "L", s.conv), va_arg(*ap, long double));
  }
  // A float argument arrives as double, so %f and %lf are read alike.
  return PrintNumber(NarrowDirective(s, "", s.conv), va_arg(*ap, double));
}

std::string FormatPointer(const Spec& s, va_list* ap) {
  auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
  Spec hex = s;
  // Pointers print as upper-case hex without a prefix, filled with zeros to two digits per byte
  // unless a width is given. The precision is cleared because printf ignores the zero flag when
  // there is one.
  hex.zero = true;
  if (hex.width < 0) hex.width = static_cast<int>(sizeof(void*) * 2);
  hex.precision = -1;
  hex.alt = false;
  return PrintNumber(NarrowDirective(hex, "ll", 'X'), static_cast<unsigned long long>(v));
}

// Text arguments, converted to the sink's unit type.
std::u16string ToUnits(char16_t, std::string_view narrow) { return Utf8ToUtf16Lossy(narrow); }
// The first parameter is only a tag that selects the overload for the sink's unit type; its value
// is not used.
std::u16string ToUnits(char16_t, std::u16string_view wide) { return std::u16string(wide); }
std::string ToUnits(char, std::string_view narrow) { return std::string(narrow); }
std::string ToUnits(char, std::u16string_view wide) { return Utf16ToUtf8Lossy(wide); }

// Precision counts units but never splits a character.
size_t CutAtCharacter(const std::u16string& s, size_t n) {
  // The unit before the cut is a high surrogate whose partner would be lost, so the cut moves in
  // front of it.
  if (n > 0 && n < s.size() && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) return n - 1;
  return n;
}
size_t CutAtCharacter(const std::string& s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

template <typename Ch>
void PutPadded(Sink<Ch>& sink, const Spec& s, std::basic_string<Ch> text) {
  // Precision cuts first and width pads what is left: "%-5.2s" with "abcd" gives "ab" and three
  // spaces. Both count units of the output encoding, after conversion, and the padding is spaces
  // even with the zero flag.
  if (s.precision >= 0 && static_cast<size_t>(s.precision) < text.size()) {
    text.resize(CutAtCharacter(text, static_cast<size_t>(s.precision)));
  }
  size_t pad = s.width > 0 && static_cast<size_t>(s.width) > text.size()
                   ? static_cast<size_t>(s.width) - text.size()
                   : 0;
  if (!s.left) sink.PutRepeated(Ch(' '), pad);
  sink.Put(std::basic_string_view<Ch>(text));
  if (s.left) sink.PutRepeated(Ch(' '), pad);
}

template <typename Ch>
void PutAscii(Sink<Ch>& sink, const std::string& s) {
  // Goes through unsigned char so that a negative char is not sign-extended in a wide sink.
  for (char c : s) sink.Put(static_cast<Ch>(static_cast<unsigned char>(c)));
}

// Whether a %s-family directive takes UTF-16 text, for a sink of unit Ch.
template <typename Ch>
bool TakesWideText(const Spec& s) {
  using L = Spec::Len;
  // An h prefix forces narrow text and l or w forces wide. Without them %s follows the sink and %S
  // takes the other kind, so "%S" in a char format reads a char16_t string.
  if (s.len == L::Short || s.len == L::Char) return false;
  if (s.len == L::Long || s.len == L::LongLong) return true;
  bool upper = s.conv == 'S' || s.conv == 'C';
  bool wideSink = sizeof(Ch) == sizeof(char16_t);
  return upper ? !wideSink : wideSink;
}

template <typename Ch>
void PutText(Sink<Ch>& sink, const Spec& s, va_list* ap) {
  if (TakesWideText<Ch>(s)) {
    const char16_t* w = va_arg(*ap, const char16_t*);
    // A null pointer prints "(null)", still subject to width and precision.
    PutPadded(sink, s, ToUnits(Ch(), w ? std::u16string_view(w) : std::u16string_view(u"(null)")));
  } else {
    const char* n = va_arg(*ap, const char*);
    PutPadded(sink, s, ToUnits(Ch(), n ? std::string_view(n) : std::string_view("(null)")));
  }
}

template <typename Ch>
void PutChar(Sink<Ch>& sink, const Spec& s, va_list* ap) {
  // Both character kinds are promoted to int in a variable argument list, so int is read before
  // the kind is chosen.
  int v = va_arg(*ap, int);
  if (TakesWideText<Ch>(s)) {
    char16_t w = static_cast<char16_t>(v);
    PutPadded(sink, s, ToUnits(Ch(), std::u16string_view(&w, 1)));
  } else {
    char n = static_cast<char>(v);
    PutPadded(sink, s, ToUnits(Ch(), std::string_view(&n, 1)));
  }
}

template <typename Ch>
size_t FormatInto(Ch* out, size_t cap, const Ch* fmt, va_list ap) {
  if (cap == 0 || !out) return 0;
  Sink<Ch> sink(out, cap);
  if (!fmt) return sink.Finish(cap);
  va_list args;
  // Works on a copy, whose address has the type va_list* on every platform; a va_list parameter
  // may have decayed to a pointer. The caller still ends its own list.
  va_copy(args, ap);
  for (const Ch* p = fmt; *p;) {
    if (*p != Ch('%')) {
      sink.Put(*p++);
      continue;
    }
    // Kept so that an unknown directive can be shown from its % sign on.
    const Ch* start = p++;
    if (*p == Ch('%')) {
      sink.Put(Ch('%'));
      ++p;
      continue;
    }
    Spec s = ParseSpec(p, &args);
    switch (s.conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        PutAscii(sink, FormatInteger(s, &args));
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        PutAscii(sink, FormatFloat(s, &args));
        break;
      case 'p':
        PutAscii(sink, FormatPointer(s, &args));
        break;
      case 's': case 'S':
        PutText(sink, s, &args);
        break;
      case 'c': case 'C':
        PutChar(sink, s, &args);
        break;
      default:
        // Unknown directive (and %n, which would write through an argument):
        // shown as written, no argument taken.
        for (const Ch* q = start; q < p; ++q) sink.Put(*q);
        break;
    }
  }
  va_end(args);
  return sink.Finish(cap);
}

}  // namespace

size_t VFormatW(char16_t* out, size_t cap, const char16_t* fmt, va_list ap) {
  return FormatInto(out, cap, fmt, ap);
}

size_t FormatW(char16_t* out, size_t cap, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = VFormatW(out, cap, fmt, ap);
  va_end(ap);
  return n;
}

size_t VFormatA(char* out, size_t cap, const char* fmt, va_list ap) {
  return FormatInto(out, cap, fmt, ap);
}

size_t FormatA(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = VFormatA(out, cap, fmt, ap);
  va_end(ap);
  return n;
}

std::u16string FormatWide(const char16_t* fmt, ...) {
  char16_t buf[kFormatLimit];
  va_list ap;
  va_start(ap, fmt);
  size_t n = VFormatW(buf, kFormatLimit, fmt, ap);
  va_end(ap);
  // Built from the returned length. Results that reach kFormatLimit units are cut to one less, as
  // the buffer also holds the NUL.
  return std::u16string(buf, n);
}

std::string FormatNarrow(const char* fmt, ...) {
  char buf[kFormatLimit];
  va_list ap;
  va_start(ap, fmt);
  size_t n = VFormatA(buf, kFormatLimit, fmt, ap);
  va_end(ap);
  return std::string(buf, n);
}

}  // namespace os
