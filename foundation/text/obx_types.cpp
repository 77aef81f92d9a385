/*
 * Converts between texts and numbers, searches and copies raw spans, changes encodings and
 * redirects stderr. The public parsers feed one span parser that works on an unsigned magnitude,
 * and the decimal writers share one backward digit loop, so 8-bit and UTF-16 forms follow the same
 * rules. Parsers report bad input by returning false and leave the caller's value alone, while the
 * digit writers and the fixed-width reader throw EConvertError. The stderr part is the one with
 * process-wide effect: a redirect returns a saved descriptor that has to be handed to
 * RestoreStderr.
 */
#include "foundation/text/obx_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/base/obx_exception.h"

namespace {

// ---------------------------------------------------------------- parsing

// Unsigned value of one unit, so that bytes 0x80..0xFF of a signed char are
// never taken for blanks.
inline uint32_t Unit(char c) {
  return static_cast<unsigned char>(c);
}
inline uint32_t Unit(char16_t c) {
  return c;
}

// The common integer parser over a counted span. max_positive is the
// largest value; the negative bound is one more in magnitude.
template <typename C>
bool ParseSpan(const C* p, size_t len, uint64_t max_positive, bool& negative, uint64_t& magnitude) {
  // Accepts leading blanks, one optional sign and then digits up to the end; a trailing blank or
  // any other unit refuses the whole span. negative may already be written when the result is
  // false, so callers use the outputs only on true.
  if (p == nullptr) return false;
  size_t i = 0;
  while (i < len && Unit(p[i]) < 33) ++i;
  if (i == len) return false;
  negative = false;
  if (p[i] == '+' || p[i] == '-') {
    negative = p[i] == '-';
    ++i;
    // A sign alone is not a number.
    if (i == len) return false;
  }
  // For 32 bits the bounds are 2147483647 and 2147483648. At the last digit of 2147483648 v is
  // 214748364: the positive limit (2147483647 - 8) / 10 is 214748363 and refuses it, the negative
  // one is 214748364 and lets it through.
  const uint64_t bound = negative ? max_positive + 1 : max_positive;
  uint64_t v = 0;
  for (; i < len; ++i) {
    const uint32_t u = Unit(p[i]);
    if (u < '0' || u > '9') return false;
    const uint32_t d = u - '0';
    // Checked before the step, so the accumulator never passes the bound.
    if (v > (bound - d) / 10) return false;
    v = v * 10 + d;
  }
  magnitude = v;
  return true;
}

template <typename C>
bool ParseInt32Span(const C* p, size_t len, int32_t& value) {
  bool neg;
  uint64_t mag;
  if (!ParseSpan(p, len, INT32_MAX, neg, mag)) return false;
  // Negated as unsigned, because magnitude 2147483648 has no positive int32_t; 0 - 0x80000000
  // stays 0x80000000, the bit pattern of the smallest value.
  value = neg ? static_cast<int32_t>(0 - static_cast<uint32_t>(mag)) : static_cast<int32_t>(mag);
  return true;
}

template <typename C>
bool ParseInt64Span(const C* p, size_t len, int64_t& value) {
  bool neg;
  uint64_t mag;
  if (!ParseSpan(p, len, INT64_MAX, neg, mag)) return false;
  // The same unsigned negation covers the smallest 64-bit value.
  value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

inline size_t SpanLen(int32_t len) {
  // A negative length counts as an empty span, which the parser refuses, instead of becoming a
  // huge size.
  return len > 0 ? static_cast<size_t>(len) : 0;
}

template <typename C>
size_t ZLen(const C* s) {
  // length must not be given a null pointer; ParseSpan refuses the null itself.
  return s == nullptr ? 0 : std::char_traits<C>::length(s);
}

// ---------------------------------------------------------------- digits

// Digits of the magnitude, a '-' for negatives, and the terminating zero,
// written backwards into buf[0..size-1].
template <typename C, typename T>
C* WriteDec(C* buf, int32_t size, T v, int32_t& count) {
  using U = std::make_unsigned_t<T>;
  // digits10 is one less than the longest digit count: 9 + 3 = 12 for int32_t (sign, ten digits,
  // zero) and 18 + 3 = 21 for int64_t. The full size is demanded for short values as well.
  constexpr int32_t kNeed = std::numeric_limits<T>::digits10 + 3;  // sign, digits, zero
  if (buf == nullptr || size < kNeed) {
    count = 0;
    throw EConvertError("Buffer too small for a decimal number");
  }
  C* p = buf + size - 1;
  *p = 0;
  // The magnitude in unsigned arithmetic covers the most negative value.
  U mag = v < 0 ? static_cast<U>(0 - static_cast<U>(v)) : static_cast<U>(v);
  // The test comes after the step, so 0 still writes one digit.
  do {
    *--p = static_cast<C>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (v < 0) *--p = '-';
  // The text sits at the end of buf and the caller must start from the returned pointer. -42 in 32
  // units puts the zero at 31 and the '-' at 28, so count is 31 - 28 = 3.
  count = static_cast<int32_t>(buf + size - 1 - p);
  return p;
}

template <typename C, typename T>
std::basic_string<C> DecText(T v) {
  // Large enough for either integer width, so WriteDec does not throw here.
  C buf[32];
  int32_t count;
  const C* p = WriteDec(buf, 32, v, count);
  return std::basic_string<C>(p, static_cast<size_t>(count));
}

template <typename C>
C* ZeroPad(C* buf, int32_t value, int32_t width) {
  // Writes exactly width digits, without sign or terminating zero. Higher digits that do not fit
  // are cut: 7 in width 3 gives "007", 1234 in width 2 gives "34", -5 in width 2 gives "05".
  if (width < 1) return buf;
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  for (int32_t i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<C>('0' + mag % 10);
    mag /= 10;
  }
  // The place after the last digit, so that the next part can be written there.
  return buf + width;
}

// ---------------------------------------------------------------- misc

template <typename S>
S TrimBelow33(const S& s) {
  size_t b = 0, e = s.size();
  while (b < e && Unit(s[b]) < 33) ++b;
  while (e > b && Unit(s[e - 1]) < 33) --e;
  // For an all-blank text the first loop stops at the end and the second does not run, which
  // leaves an empty result.
  if (b == 0 && e == s.size()) return s;
  return s.substr(b, e - b);
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// ====================================================================== parsing

bool TryParseInt(const char* s, int32_t& value) {
  // A null s gives false.
  return ParseInt32Span(s, ZLen(s), value);
}
bool TryParseIntAnsi(const char* s, int32_t& value) {
  return ParseInt32Span(s, ZLen(s), value);
}
bool TryParseIntW(const char16_t* s, int32_t& value) {
  return ParseInt32Span(s, ZLen(s), value);
}
bool TryParseIntBuf(const char* p, int32_t len, int32_t& value) {
  // Counted, so no NUL is needed after the digits. A NUL inside the span is below 33: skipped like
  // a blank in front, refused after a digit.
  return ParseInt32Span(p, SpanLen(len), value);
}
bool TryParseInt64W(const char16_t* s, int64_t& value) {
  return ParseInt64Span(s, ZLen(s), value);
}
bool TryParseInt64Buf(const char* p, int32_t len, int64_t& value) {
  return ParseInt64Span(p, SpanLen(len), value);
}

// A NUL inside a whole text is refused explicitly: the span parser would
// otherwise take a leading one for a blank.
bool TryParseIntW(const std::u16string& s, int32_t& value) {
  if (s.find(u'\0') != std::u16string::npos) return false;
  return ParseInt32Span(s.data(), s.size(), value);
}
bool TryParseInt64W(const std::u16string& s, int64_t& value) {
  if (s.find(u'\0') != std::u16string::npos) return false;
  return ParseInt64Span(s.data(), s.size(), value);
}
bool TryParseIntA(const std::string& s, int32_t& value) {
  if (s.find('\0') != std::string::npos) return false;
  return ParseInt32Span(s.data(), s.size(), value);
}

namespace {
bool PortInRange(bool parsed, int32_t v, uint16_t& port) {
  // v is looked at only after a successful parse, and port is written only for 1..65535; port 0 is
  // refused.
  if (!parsed || v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

bool ParsePort(const std::u16string& s, uint16_t& port) {
  int32_t v = 0;
  // Not trimmed: leading blanks pass through the parser, but "80 " is refused, unlike in
  // ParsePortA.
  const bool ok = TryParseIntW(s, v);
  return PortInRange(ok, v, port);
}

bool ParsePortA(const std::string& s, uint16_t& port) {
  // Trimming also takes NULs off both ends, before TryParseIntA looks for one inside.
  const std::string t = TrimA(s);
  if (t.empty()) return false;
  int32_t v = 0;
  const bool ok = TryParseIntA(t, v);
  return PortInRange(ok, v, port);
}

bool ParsePortBuf(const char* p, int32_t len, uint16_t& port) {
  int32_t v = 0;
  // Blanks follow the parser's rule here too: allowed in front, refused behind.
  const bool ok = TryParseIntBuf(p, len, v);
  return PortInRange(ok, v, port);
}

// ====================================================================== digits

char* WriteDecA(char* buf, int32_t size, int32_t v, int32_t& count) {
  return WriteDec(buf, size, v, count);
}
char* WriteDec64A(char* buf, int32_t size, int64_t v, int32_t& count) {
  return WriteDec(buf, size, v, count);
}
char16_t* WriteDecW(char16_t* buf, int32_t size, int32_t v, int32_t& count) {
  return WriteDec(buf, size, v, count);
}
char16_t* WriteDec64W(char16_t* buf, int32_t size, int64_t v, int32_t& count) {
  return WriteDec(buf, size, v, count);
}

std::string IntToStrA(int32_t v) {
  return DecText<char>(v);
}
std::string Int32ToStrA(int32_t v) {
  return DecText<char>(v);
}
std::string Int64ToStrA(int64_t v) {
  return DecText<char>(v);
}
std::u16string IntToStrU(int32_t v) {
  return DecText<char16_t>(v);
}
std::u16string Int64ToStrU(int64_t v) {
  return DecText<char16_t>(v);
}

char* ZeroPadDecA(char* buf, int32_t value, int32_t width) {
  // buf needs room for width characters; nothing is written after them.
  return ZeroPad(buf, value, width);
}
char16_t* ZeroPadDecW(char16_t* buf, int32_t value, int32_t width) {
  return ZeroPad(buf, value, width);
}
std::u16string ZeroPadIntToStrU(int32_t value, int32_t width) {
  // Checked before width becomes the size of the string.
  if (width < 1) return std::u16string();
  std::u16string s(static_cast<size_t>(width), u'0');
  ZeroPad(s.data(), value, width);
  return s;
}

const char* ParseFixedDigitsA(const char* p, int32_t count, int32_t& value) {
  if (count < 1) return p;
  // Unsigned arithmetic: a long run of digits wraps instead of overflowing.
  uint32_t v = static_cast<uint32_t>(value);
  for (int32_t i = 0; i < count; ++i, ++p) {
    const char c = *p;
    // A short text ends here on its NUL instead of being read further. value is stored only after
    // the loop and so is unchanged by the throw.
    if (c < '0' || c > '9') throw EConvertError("Not digit character");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  value = static_cast<int32_t>(v);
  return p;
}

// ====================================================================== booleans

bool StrToBoolEx(const std::u16string& s, bool& value) {
  int64_t n;
  // Numbers come first, and any non-zero one is true: "0" is false, "-1" is true. Leading blanks
  // are accepted for numbers only, since the words below must match the whole text.
  if (TryParseInt64W(s, n)) {
    value = n != 0;
    return true;
  }
  const std::u16string u = AsciiUpperCaseU(s);
  static const char16_t* const kTrue[] = {u"TRUE", u"YES", u"ON", u"T", u"Y"};
  static const char16_t* const kFalse[] = {u"FALSE", u"NO", u"OFF", u"F", u"N"};
  for (const char16_t* w : kTrue) {
    if (u == w) {
      value = true;
      return true;
    }
  }
  for (const char16_t* w : kFalse) {
    if (u == w) {
      value = false;
      return true;
    }
  }
  // Neither a number nor a listed word: value stays as the caller had it.
  return false;
}

std::u16string BoolToYesNoU(bool v) {
  return v ? u"Yes" : u"No";
}

// ====================================================================== trims

std::string TrimA(const std::string& s) {
  return TrimBelow33(s);
}
std::string TrimAnsi(const std::string& s) {
  return TrimBelow33(s);
}

std::u16string TrimLeftU(const std::u16string& s) {
  // Only units below 33 are removed here; U+00A0 and U+3000 stay, unlike in TrimU.
  size_t b = 0;
  while (b < s.size() && s[b] < 33) ++b;
  return b == 0 ? s : s.substr(b);
}

int32_t TrimLeftPtr(const char*& p, int32_t& len) {
  // Moves the caller's pointer and length over the blanks without copying. A null p or a negative
  // len ends as length 0.
  if (p == nullptr || len < 1) {
    len = 0;
    return 0;
  }
  while (len > 0 && Unit(*p) < 33) {
    ++p;
    --len;
  }
  return len;
}

int32_t TrimPtr(const char*& p, int32_t& len) {
  // This sets len to 0 for a null p, so the loop below never reads through it. " ab " with length
  // 4 becomes "ab" with length 2.
  TrimLeftPtr(p, len);
  while (len > 0 && Unit(p[len - 1]) < 33) --len;
  return len;
}

std::string PCharToStrA(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

std::string SetStringA(const void* p, int32_t len) {
  if (p == nullptr || len < 1) return std::string();
  // Copies by count, so NUL bytes inside the span are kept.
  return std::string(static_cast<const char*>(p), static_cast<size_t>(len));
}
std::string SetStringAnsi(const void* p, int32_t len) {
  return SetStringA(p, len);
}

std::u16string EscapeControlChars(const std::u16string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (const char16_t c : s) {
    // The backslash is escaped as well, so that one already in the text cannot be mistaken for the
    // start of an escape. A tab becomes \x0009 and a backslash \x005C, always six units.
    if (c < 32 || c == u'\\') {
      const char16_t esc[] = {u'\\',
                              u'x',
                              static_cast<char16_t>(kHex[(c >> 12) & 15]),
                              static_cast<char16_t>(kHex[(c >> 8) & 15]),
                              static_cast<char16_t>(kHex[(c >> 4) & 15]),
                              static_cast<char16_t>(kHex[c & 15])};
      out.append(esc, 6);
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControlChars(const void* buf, int32_t len) {
  if (buf == nullptr) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (int32_t i = 0; i < len; ++i) {
    // The tab is let through; CR and LF count as control characters, 127 and above do not.
    if (p[i] < 32 && p[i] != 9) return true;
  }
  return false;
}

bool HasNonZeroByte(const void* buf, int32_t len) {
  if (buf == nullptr || len < 1) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  const size_t n = static_cast<size_t>(len);
  size_t i = 0;
  // Takes eight bytes per step and leaves at most seven to the loop below: 20 bytes are two words
  // and four single bytes. memcpy lets the word be read from an unaligned address.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// ====================================================================== searches

int32_t CharPosU(char16_t c, const std::u16string& s) {
  const size_t i = s.find(c);
  return i == std::u16string::npos ? 0 : static_cast<int32_t>(i + 1);
}

const char16_t* FindWideChar(const char16_t* buf, char16_t c, int32_t count) {
  // count is in UTF-16 units, not bytes.
  if (buf == nullptr || count < 1) return nullptr;
  return std::char_traits<char16_t>::find(buf, static_cast<size_t>(count), c);
}

const char16_t* FindWideCharPtr(char16_t c, const char16_t* buf, int32_t count) {
  return FindWideChar(buf, c, count);
}

// memchr is vectorised by the C library; nothing hand-written beats it.
const char* FindByte(uint8_t b, const void* buf, int32_t len) {
  if (buf == nullptr || len < 1) return nullptr;
  return static_cast<const char*>(std::memchr(buf, b, static_cast<size_t>(len)));
}

const char* FindLF(const void* buf, int32_t len) {
  return FindByte(10, buf, len);
}

int32_t CountByte(const void* buf, int32_t len, uint8_t b) {
  if (buf == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t n = 0;
  for (int32_t i = 0; i < len; ++i) n += p[i] == b;
  return n;
}

int32_t CountWideChar(const char16_t* buf, int32_t count, char16_t c) {
  if (buf == nullptr) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += buf[i] == c;
  return n;
}

int32_t CompareBytes(const void* a, const void* b, int32_t count) {
  if (count < 1) return 0;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  // Both spans must hold count bytes. The result is the difference of the first unequal pair,
  // taken as unsigned: 0x80 against 0x7F gives 1.
  const auto m = std::mismatch(pa, pa + count, pb);
  if (m.first == pa + count) return 0;
  return static_cast<int32_t>(*m.first) - static_cast<int32_t>(*m.second);
}

char* MoveBytes(void* dst, const void* src, int32_t count) {
  if (count < 1) return static_cast<char*>(dst);
  // memmove: callers shift text inside one buffer as well.
  std::memmove(dst, src, static_cast<size_t>(count));
  // The end of the written bytes, so that calls can be chained; for count < 1 that is dst itself.
  return static_cast<char*>(dst) + count;
}

void ReverseCopy(void* dst, const void* src, int32_t count) {
  if (count < 1) return;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // 12 34 56 becomes 56 34 12. The two ranges must not overlap, as reverse_copy requires.
  std::reverse_copy(s, s + count, d);
}

// ====================================================================== ASCII, Latin-1

bool IsAsciiA(const std::string& s) {
  for (const char c : s) {
    if (Unit(c) >= 128) return false;
  }
  return true;
}
bool IsAsciiAnsi(const std::string& s) {
  return IsAsciiA(s);
}

std::u16string AsciiUpperCaseU(const std::u16string& s) {
  std::u16string r(s);
  for (char16_t& c : r) {
    // Only a..z change, by the fixed ASCII distance of 32, so the result has the same length and
    // does not depend on the locale.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return r;
}

std::string AsciiUpperCaseA(const std::string& s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

std::u16string AsciiLowerCaseU(const std::u16string& s) {
  std::u16string r(s);
  for (char16_t& c : r) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return r;
}

std::u16string WidenLatin1Buf(const void* p, int32_t len) {
  if (p == nullptr || len < 1) return std::u16string();
  std::u16string r(static_cast<size_t>(len), u'\0');
  // Latin-1 bytes equal the code points U+0000..U+00FF, so widening each byte is the whole
  // conversion.
  WidenBuf(r.data(), static_cast<const uint8_t*>(p), len);
  return r;
}
std::u16string WidenLatin1(const std::string& s) {
  // The span form takes a 32-bit length, so a longer text is cut at INT32_MAX bytes.
  return WidenLatin1Buf(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)));
}
std::u16string WidenLatin1Ansi(const std::string& s) {
  return WidenLatin1(s);
}

std::string NarrowLatin1(const std::u16string& s) {
  std::string r(s.size(), '\0');
  // Keeps the low byte only: U+0141 becomes 0x41, 'A'. Text outside Latin-1 does not survive the
  // way back.
  for (size_t i = 0; i < s.size(); ++i) r[i] = static_cast<char>(s[i] & 0xFF);
  return r;
}

char16_t* WidenBuf(char16_t* dst, const uint8_t* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = src[i];
  // A negative count must not move the returned end in front of dst.
  return count > 0 ? dst + count : dst;
}

uint8_t* NarrowBuf(uint8_t* dst, const char16_t* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] & 0xFF);
  return count > 0 ? dst + count : dst;
}

// ====================================================================== UTF-8

std::u16string Utf8BufToUnicode(const void* p, int32_t len) {
  // Decodes up to the first malformed or incomplete sequence and returns what came before it,
  // without an error sign or a replacement character.
  if (p == nullptr || len < 1) return std::u16string();
  const auto* s = static_cast<const uint8_t*>(p);
  const size_t n = static_cast<size_t>(len);
  // Every byte gives at most one unit (a four-byte form gives two), so the
  // byte count is always enough.
  std::u16string out(n, u'\0');
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    const uint32_t b = s[i];
    if (b < 0x80) {
      out[o++] = static_cast<char16_t>(b);
      ++i;
      continue;
    }
    size_t follow;
    uint32_t cp;
    // Smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800, and
    // is refused as overlong.
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {  // C0 and C1 could only start overlong forms
      follow = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      follow = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {  // F5..F7 would lie above U+10FFFF
      follow = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      break;  // a continuation byte out of place, or F5..FF
    }
    if (follow > n - i - 1) break;  // cut off: nothing past the end is read
    bool ok = true;
    for (size_t k = 1; k <= follow; ++k) {
      const uint32_t c = s[i + k];
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each following byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // D800..DFFF are halves of UTF-16 pairs and are not valid as code points in UTF-8.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    if (cp >= 0x10000) {
      // Twenty bits are left, ten for each half: U+1F600 becomes 0xF600, then D83D and DE00.
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(cp);
    }
    i += follow + 1;
  }
  // Cuts off the units that were reserved but not written.
  out.resize(o);
  return out;
}

std::u16string Utf8StrToUnicode(const std::string& s) {
  // If the cut at INT32_MAX falls inside a sequence, the decoder drops that sequence.
  return Utf8BufToUnicode(s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)));
}

std::u16string Utf8DecodeU(const std::string& s) {
  return Utf8StrToUnicode(s);
}

int64_t Utf8LengthU(const std::u16string& s) {
  // Counts the bytes without encoding anything; an unpaired surrogate falls to the last branch and
  // counts 3.
  int64_t n = 0;
  const size_t len = s.size();
  for (size_t i = 0; i < len; ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      n += 4;  // the pair is one code point above U+FFFF
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

int32_t Utf8PrefixBytes(const void* buf, int32_t len, int32_t n) {
  if (n < 1 || buf == nullptr || len < 1) return 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t chars = 0;
  for (int32_t i = 0; i < len; ++i) {
    // Characters are counted by their first bytes; nothing is checked for validity.
    if ((p[i] & 0xC0) == 0x80) continue;
    if (++chars == n) {
      // Takes in the rest of the nth character so that the cut never splits it. For 61 C3 A9 62
      // and n = 2 the result is 3.
      ++i;
      while (i < len && (p[i] & 0xC0) == 0x80) ++i;
      return i;
    }
  }
  // Fewer than n characters: the whole span.
  return len;
}

// ====================================================================== stderr

namespace {
int RedirectStderrTo(int fd) {
  // Takes over fd and closes it on every path below. The result is a copy of the old stderr, or -1
  // with stderr left as it was.
  if (fd < 0) return -1;
  // The copy must exist before dup2 replaces descriptor 2. It is close-on-exec, so started
  // programs do not inherit it.
  const int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    close(fd);
    return -1;
  }
  if (dup2(fd, 2) < 0) {
    close(fd);
    close(saved);
    return -1;
  }
  // Descriptor 2 now refers to the same open file, so the first one is not needed any more.
  close(fd);
  return saved;
}
}  // namespace

int RedirectStderrToNull() {
  // A failed open gives -1, which RedirectStderrTo passes on.
  return RedirectStderrTo(open("/dev/null", O_WRONLY | O_CLOEXEC));
}

int RedirectStderrToFile(const std::string& file_name) {
  // Empties an existing file; with O_APPEND each write goes to the current end. A new file is
  // readable and writable by its owner only.
  return RedirectStderrTo(
      open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
}

void RestoreStderr(int saved) {
  // Accepts the -1 of a failed redirect. A valid descriptor is closed below, so it may be restored
  // only once.
  if (saved < 0) return;
  dup2(saved, 2);
  close(saved);
}

bool HasIPv6() {
  // Linux provides this file only while its IPv6 support is loaded; existence is tested, not
  // whether an address is usable.
  return access("/proc/net/if_inet6", F_OK) == 0;
}
