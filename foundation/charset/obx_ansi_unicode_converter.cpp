#include "foundation/charset/obx_ansi_unicode_converter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/obx_format.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

// The charset of the environment. "@modifier" is cut because iconv refuses
// names such as "UTF-8@euro", which would send the log and console into the
// Latin-1 fallback.
std::string CharsetFromEnvironment() {
  std::string v;
  for (const char* var : {"LANG", "LANGUAGE", "MM_CHARSET"}) {
    const char* s = std::getenv(var);
    if (s != nullptr && *s != '\0') {
      v = s;
      break;
    }
  }
  const size_t dot = v.find('.');
  if (dot != std::string::npos) v.erase(0, dot + 1);
  const size_t at = v.find('@');
  if (at != std::string::npos) v.erase(at);
  const std::string upper = AsciiUpperCaseA(v);
  if (upper.empty() || upper == "POSIX" || upper == "C") return "UTF-8";
  return v;
}

namespace {

using TIconvOpenFunc = iconv_t (*)(const char*, const char*);
using TIconvFunc = size_t (*)(iconv_t, char**, size_t*, char**, size_t*);
using TIconvCloseFunc = int (*)(iconv_t);

// Set at start-up (and by tests) before other threads run; read-only after.
struct TIconvBinding {
  uint8_t found = 0;
  TIconvOpenFunc open = nullptr;
  TIconvFunc conv = nullptr;
  TIconvCloseFunc close = nullptr;
  void* library = nullptr;
};
TIconvBinding g_iconv;
std::atomic<uint64_t> g_open_count{0};

constexpr size_t kIconvFailed = static_cast<size_t>(-1);
// No single conversion buffer grows past this; beyond it EOutOfMemory.
constexpr size_t kMaxConvertBytes = size_t{1} << 34;

void DoneIconvImpl() {
  if (g_iconv.library == nullptr) return;
  void* lib = g_iconv.library;
  g_iconv = TIconvBinding{};
  CloseLibrary(lib);
}

bool TakeFunctions(void* (*find)(void*, const char*), void* where) {
  auto* open = reinterpret_cast<TIconvOpenFunc>(find(where, "iconv_open"));
  auto* conv = reinterpret_cast<TIconvFunc>(find(where, "iconv"));
  auto* close = reinterpret_cast<TIconvCloseFunc>(find(where, "iconv_close"));
  if (open == nullptr || conv == nullptr || close == nullptr) return false;
  g_iconv.open = open;
  g_iconv.conv = conv;
  g_iconv.close = close;
  return true;
}

uint8_t LookupIconvImpl(TSymbolScope scope, const std::vector<std::string>& libraries) {
  DoneIconvImpl();
  g_iconv = TIconvBinding{};
  if (scope == TSymbolScope::Process &&
      TakeFunctions([](void*, const char* s) { return FindProcessSymbol(s); }, nullptr)) {
    g_iconv.found = 1;
    return 1;
  }
  for (const std::string& name : libraries) {
    void* lib = OpenLibraryLazy(name);
    if (lib == nullptr) continue;
    if (TakeFunctions(&FindLibrarySymbol, lib)) {
      g_iconv.library = lib;
      g_iconv.found = 2;
      return 2;
    }
    CloseLibrary(lib);
  }
  return 0;
}

uint8_t DefaultLookupIconvImpl() {
  if (TestHookReportsMissing("iconv")) return LookupIconvImpl(TSymbolScope::None, {});
  return LookupIconvImpl(TSymbolScope::Process, DefaultIconvLibraries());
}

// Process-wide state of the unit, alive from the first use (at the latest
// when the program loads, see below) to process end, whatever the order in
// which the static objects of other units start.
struct TUnitState {
  std::string system_charset;
  std::string system_charset_copy;
  TUnitState() {
    DefaultLookupIconvImpl();
    system_charset = CharsetFromEnvironment();
    system_charset_copy = system_charset;
  }
  ~TUnitState() { DoneIconvImpl(); }
  TUnitState(const TUnitState&) = delete;
  TUnitState& operator=(const TUnitState&) = delete;
};

TUnitState& State() {
  static TUnitState state;
  return state;
}

[[maybe_unused]] const bool g_bound_at_load = (State(), true);

size_t CheckedSum(size_t a, size_t b) {
  if (a > kMaxConvertBytes || b > kMaxConvertBytes - a) throw EOutOfMemory();
  return a + b;
}

size_t CheckedGrowth(size_t in_left, size_t factor, size_t extra) {
  if (in_left > kMaxConvertBytes / factor) throw EOutOfMemory();
  return CheckedSum(in_left * factor, extra);
}

void Latin1FallbackInto(const char16_t* s, size_t n, std::string& out) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = s[i] < 0x100 ? static_cast<char>(s[i]) : '?';
}

std::string Latin1Fallback(const char16_t* s, size_t n) {
  std::string out;
  Latin1FallbackInto(s, n, out);
  return out;
}

std::u16string WidenBytes(const char* p, size_t len) {
  if (len <= static_cast<size_t>(INT32_MAX)) return WidenLatin1Buf(p, static_cast<int32_t>(len));
  return WidenLatin1(std::string(p, len));
}

void ResetDescriptor(iconv_t cd) {
  g_iconv.conv(cd, nullptr, nullptr, nullptr, nullptr);
}

char16_t UnitAt(const char* p) {
  char16_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

// UTF-16 to UTF-8 as the iconv loop gives it: a pair is one 4-byte
// character, a lone surrogate one '?'. out is resized within its storage.
void EncodeUtf8Into(const char16_t* s, size_t n, std::string& out) {
  out.resize(CheckedGrowth(n, 3, 0));
  char* q = &out[0];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    if (c < 0x80) {
      *q++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *q++ = static_cast<char>(0xC0 | (c >> 6));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0xD800 || c > 0xDFFF) {
      *q++ = static_cast<char>(0xE0 | (c >> 12));
      *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
      *q++ = static_cast<char>(0xF0 | (cp >> 18));
      *q++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *q++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *q++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *q++ = '?';
    }
  }
  out.resize(static_cast<size_t>(q - &out[0]));
}

namespace {

// Output buffer of the UTF-16 to 8-bit loop: the caller's string, so a
// reused one that is already large enough is never reallocated.
struct TByteOut {
  explicit TByteOut(std::string& storage) : buf(storage) { buf.clear(); }
  std::string& buf;
  size_t left = 0;  // free bytes at the end
  char* Pos() { return &buf[0] + (buf.size() - left); }
  void Grow(size_t by) {
    const size_t size = CheckedSum(buf.size(), by);
    buf.resize(size);
    left += by;
  }
};

// Writes the replacement '?' through the descriptor itself, so that a
// stateful charset first shifts back to where '?' is a plain byte; when the
// charset has no '?' at all, the byte is written as it is.
void WriteQuestionMark(iconv_t cd, TByteOut& out, size_t in_left) {
  static const char16_t kQuestion = u'?';
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(&kQuestion));
    size_t in_bytes = sizeof kQuestion;
    char* pos = out.Pos();
    if (g_iconv.conv(cd, &in, &in_bytes, &pos, &out.left) != kIconvFailed) return;
    if (errno != E2BIG) break;
    out.Grow(CheckedGrowth(in_left, 6, 6));
  }
  if (out.left == 0) out.Grow(CheckedGrowth(in_left, 6, 6));
  *out.Pos() = '?';
  --out.left;
}

// The loop into storage, whose contents are undefined after a failure (-1).
int32_t UnicodeToAnsiLoopInto(iconv_t cd, const char16_t* src, size_t units, std::string& storage) {
  if (units == 0) {
    storage.clear();
    return 0;
  }
  State();
  if (cd == NoIconvDescriptor() || g_iconv.conv == nullptr) {
    Latin1FallbackInto(src, units, storage);
    return 0;
  }
  ResetDescriptor(cd);
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(src));
  size_t in_left = CheckedGrowth(units, 2, 0);
  TByteOut out(storage);
  out.Grow(CheckedGrowth(in_left, 6, 6));
  while (in_left > 0) {
    const size_t before = in_left;
    char* pos = out.Pos();
    if (g_iconv.conv(cd, &in, &in_left, &pos, &out.left) != kIconvFailed) {
      if (in_left == before) return -1;  // no progress and no error: give up
      continue;
    }
    const int e = errno;
    if (e == E2BIG) {
      out.Grow(CheckedGrowth(in_left, 6, 6));
    } else if (e == EILSEQ || e == EINVAL) {
      // EILSEQ: an invalid unit, or a character the charset cannot hold; a
      // whole pair is one character and one '?'. EINVAL: a pair cut off at
      // the end of the text.
      size_t skip = 2;
      if (e == EINVAL) {
        skip = in_left;
      } else if (in_left >= 4 && IsHighSurrogate(UnitAt(in)) && IsLowSurrogate(UnitAt(in + 2))) {
        skip = 4;
      }
      in += skip;
      in_left -= skip;
      WriteQuestionMark(cd, out, in_left);
    } else {
      return -1;
    }
  }
  // Flush: a stateful charset writes its closing shift sequence.
  char* pos = out.Pos();
  if (g_iconv.conv(cd, nullptr, nullptr, &pos, &out.left) == kIconvFailed && errno == E2BIG) {
    out.Grow(6);
    pos = out.Pos();
    g_iconv.conv(cd, nullptr, nullptr, &pos, &out.left);
  }
  out.buf.resize(out.buf.size() - out.left);
  return 0;
}

int32_t UnicodeToAnsiLoop(iconv_t cd, const char16_t* src, size_t units, std::string& result) {
  std::string converted;
  const int32_t r = UnicodeToAnsiLoopInto(cd, src, units, converted);
  if (r == 0) result = std::move(converted);
  return r;
}

// Output buffer of the 8-bit to UTF-16 loop, counted in bytes.
struct TUnitOut {
  std::u16string buf;
  size_t left = 0;  // free bytes at the end (always even)
  char* Pos() { return reinterpret_cast<char*>(&buf[0]) + (buf.size() * 2 - left); }
  void GrowUnits(size_t units) {
    buf.resize(CheckedSum(buf.size(), units));
    left += units * 2;
  }
};

int32_t AnsiToUnicodeLoop(iconv_t cd, const char* src, size_t len, std::u16string& result) {
  if (len == 0) {
    result.clear();
    return 0;
  }
  State();
  if (cd == NoIconvDescriptor() || g_iconv.conv == nullptr) {
    result = WidenBytes(src, len);
    return 0;
  }
  ResetDescriptor(cd);
  char* in = const_cast<char*>(src);
  size_t in_left = len;
  TUnitOut out;
  out.GrowUnits(CheckedGrowth(len, 3, 5));
  int32_t first_error = 0;
  while (in_left > 0) {
    const size_t before = in_left;
    char* pos = out.Pos();
    if (g_iconv.conv(cd, &in, &in_left, &pos, &out.left) != kIconvFailed) {
      if (in_left == before) {
        first_error = first_error != 0 ? first_error : EILSEQ;
        break;
      }
      continue;
    }
    const int e = errno;
    if (e == E2BIG) {
      out.GrowUnits(CheckedGrowth(in_left, 3, 5));
      continue;
    }
    if (first_error == 0) first_error = e != 0 ? e : EILSEQ;
    if (e != EILSEQ && e != EINVAL) break;  // keep what was converted so far
    // An invalid byte sequence becomes '?' and the rest is converted; a
    // sequence cut off at the end becomes one '?'.
    const size_t skip = e == EINVAL ? in_left : 1;
    in += skip;
    in_left -= skip;
    if (out.left < 2) out.GrowUnits(CheckedGrowth(in_left, 3, 5));
    const char16_t q = u'?';
    std::memcpy(out.Pos(), &q, sizeof q);
    out.left -= 2;
  }
  char* pos = out.Pos();
  if (g_iconv.conv(cd, nullptr, nullptr, &pos, &out.left) == kIconvFailed && errno == E2BIG) {
    out.GrowUnits(5);
    pos = out.Pos();
    g_iconv.conv(cd, nullptr, nullptr, &pos, &out.left);
  }
  out.buf.resize(out.buf.size() - out.left / 2);
  result = std::move(out.buf);
  return first_error;
}

int32_t OpenFailure() {
  return errno != 0 ? errno : EINVAL;
}

int32_t CharsetBytesToUnicode(const char* p, size_t len, std::u16string& out,
                              const std::string& charset) {
  if (len == 0) {
    out.clear();
    return 0;
  }
  errno = 0;
  iconv_t cd = IconvOpenDescriptor(kIconvInternalName, charset);
  if (cd == NoIconvDescriptor()) {
    const int32_t e = OpenFailure();
    out = WidenBytes(p, len);
    return e;
  }
  const int32_t r = AnsiToUnicodeLoop(cd, p, len, out);
  IconvCloseDescriptor(cd);
  return r;
}

std::string ToCharsetOrLatin1(const std::u16string& s, const std::string& charset) {
  std::string out;
  if (UnicodeToCharset(s, out, charset) != 0) out = Latin1Fallback(s.data(), s.size());
  return out;
}

std::u16string FromCharsetOrLatin1(const char* p, size_t len, const std::string& charset) {
  std::u16string out;
  if (CharsetBytesToUnicode(p, len, out, charset) != 0) out = WidenBytes(p, len);
  return out;
}

}  // namespace

// ---- Binding

uint8_t IconvFound() {
  return State(), g_iconv.found;
}

const std::vector<std::string>& DefaultIconvLibraries() {
  static const std::vector<std::string> names = {"c"};
  return names;
}

uint8_t InitIconv(TSymbolScope scope, const std::vector<std::string>& libraries) {
  State();
  return LookupIconvImpl(scope, libraries);
}

uint8_t InitIconv() {
  State();
  return DefaultLookupIconvImpl();
}

void DoneIconv() {
  State();
  DoneIconvImpl();
}

uint64_t IconvOpenCount() {
  return g_open_count.load(std::memory_order_relaxed);
}

iconv_t IconvOpenDescriptor(const std::string& to, const std::string& from) {
  State();
  if (g_iconv.open == nullptr) {
    errno = ENOSYS;
    return NoIconvDescriptor();
  }
  if (to.find('\0') != std::string::npos || from.find('\0') != std::string::npos) {
    errno = EINVAL;
    return NoIconvDescriptor();
  }
  iconv_t cd = g_iconv.open(to.c_str(), from.c_str());
  if (cd != NoIconvDescriptor()) g_open_count.fetch_add(1, std::memory_order_relaxed);
  return cd;
}

void IconvCloseDescriptor(iconv_t cd) {
  if (cd == NoIconvDescriptor() || g_iconv.close == nullptr) return;
  g_iconv.close(cd);
}

// ---- Loops and one-shot helpers

int32_t IconvUnicodeToAnsi(iconv_t cd, const std::u16string& s, std::string& out) {
  return UnicodeToAnsiLoop(cd, s.data(), s.size(), out);
}

int32_t IconvAnsiToUnicode(iconv_t cd, const std::string& s, std::u16string& out) {
  return AnsiToUnicodeLoop(cd, s.data(), s.size(), out);
}

int32_t IconvBufToUnicode(iconv_t cd, const void* p, int32_t len, std::u16string& out) {
  if (p == nullptr || len < 1) {
    out.clear();
    return 0;
  }
  return AnsiToUnicodeLoop(cd, static_cast<const char*>(p), static_cast<size_t>(len), out);
}

int32_t UnicodeToCharset(const std::u16string& s, std::string& out, const std::string& charset) {
  if (s.empty()) {
    out.clear();
    return 0;
  }
  errno = 0;
  iconv_t cd = IconvOpenDescriptor(charset, kIconvInternalName);
  if (cd == NoIconvDescriptor()) {
    const int32_t e = OpenFailure();
    out = Latin1Fallback(s.data(), s.size());
    return e;
  }
  const int32_t r = UnicodeToAnsiLoop(cd, s.data(), s.size(), out);
  IconvCloseDescriptor(cd);
  return r;
}

int32_t CharsetToUnicode(const std::string& s, std::u16string& out, const std::string& charset) {
  return CharsetBytesToUnicode(s.data(), s.size(), out, charset);
}

int32_t CharsetBufToUnicode(const void* p, int32_t len, std::u16string& out,
                            const std::string& charset) {
  if (p == nullptr || len < 1) {
    out.clear();
    return 0;
  }
  return CharsetBytesToUnicode(static_cast<const char*>(p), static_cast<size_t>(len), out, charset);
}

// ---- System charset

const std::string& SystemCharset() {
  return State().system_charset;
}

const std::string& SystemCharsetCopy() {
  return State().system_charset_copy;
}

std::string UnicodeToEnvCharset(const std::u16string& s) {
  return ToCharsetOrLatin1(s, SystemCharset());
}

std::string UnicodeToSystem(const std::u16string& s) {
  return ToCharsetOrLatin1(s, SystemCharsetCopy());
}

std::u16string SystemToUnicode(const std::string& s) {
  return FromCharsetOrLatin1(s.data(), s.size(), SystemCharset());
}

std::u16string Utf8ToUnicodeIconv(const std::string& s) {
  return FromCharsetOrLatin1(s.data(), s.size(), "UTF-8");
}

std::string UnicodeToUtf8Iconv(const std::u16string& s) {
  return ToCharsetOrLatin1(s, "UTF-8");
}

std::u16string Utf8BufToUnicodeIconv(const void* p, int32_t len) {
  if (p == nullptr || len < 1) return std::u16string();
  return FromCharsetOrLatin1(static_cast<const char*>(p), static_cast<size_t>(len), "UTF-8");
}

std::string UnicodeToExceptionText(const std::u16string& s) {
  return UnicodeToEnvCharset(s);
}

// ---- TAnsiUnicodeConverter

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() {
  Close();
}

void TAnsiUnicodeConverter::SetOptions(int32_t value) {
  (void)value;
}

void TAnsiUnicodeConverter::SetCharset(const std::u16string& name) {
  const std::u16string n = AsciiUpperCaseU(TrimU(name));
  if (n == name_u_) return;
  Close();
  binary_ = false;
  name_u_ = n;
  name_ = NarrowLatin1(n);
  if (n == u"BIN") {
    binary_ = true;
    return;
  }
  // Charset names are ASCII: narrowing any other unit byte by byte could
  // turn an invalid name into a valid one ("\u0155TF-8" into "UTF-8").
  bool ascii = true;
  for (char16_t c : n) ascii = ascii && c != 0 && c < 0x80;
  if (ascii) {
    to_charset_ = IconvOpenDescriptor(name_, kIconvInternalName);
    if (to_charset_ != NoIconvDescriptor()) {
      from_charset_ = IconvOpenDescriptor(kIconvInternalName, name_);
    }
  }
  if (to_charset_ == NoIconvDescriptor() || from_charset_ == NoIconvDescriptor()) {
    // A name that failed is not remembered: the same name raises again
    // instead of leaving every later conversion silently in Latin-1.
    Close();
    name_u_.clear();
    name_.clear();
    throw EAnsiUnicodeConverterInvalidCharsetName(
        Format("Invalid or unknown charset name: %s", UnicodeToExceptionText(name)));
  }
  converting_ = true;
  ProbeFastPaths();
}

void TAnsiUnicodeConverter::ProbeFastPaths() {
  ascii_same_ = false;
  utf8_ = false;
  // The charset writes ASCII as ASCII: a text of ASCII alone may be copied.
  std::u16string ascii;
  std::string ascii_bytes;
  for (char16_t c = 1; c < 0x80; ++c) {
    ascii += c;
    ascii_bytes += static_cast<char>(c);
  }
  std::string out;
  ascii_same_ =
      UnicodeToAnsiLoop(to_charset_, ascii.data(), ascii.size(), out) == 0 && out == ascii_bytes;
  // UTF-8 itself (by name, and the conversion agrees): encoded here.
  if (ascii_same_ && (name_ == "UTF-8" || name_ == "UTF8")) {
    const std::u16string probe = u"\u00E9\u4E2D\U0001F600\xD800";
    std::string mine;
    EncodeUtf8Into(probe.data(), probe.size(), mine);
    utf8_ = UnicodeToAnsiLoop(to_charset_, probe.data(), probe.size(), out) == 0 && out == mine;
  }
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(const std::string& s) {
  if (s.empty()) return std::u16string();
  std::u16string out;
  if (converting_) {
    AnsiToUnicodeLoop(from_charset_, s.data(), s.size(), out);
  } else {
    out = WidenBytes(s.data(), s.size());
  }
  return out;
}

std::u16string TAnsiUnicodeConverter::BufToUnicode(const void* p, int32_t len) {
  if (p == nullptr || len < 1) return std::u16string();
  const char* bytes = static_cast<const char*>(p);
  std::u16string out;
  if (converting_) {
    AnsiToUnicodeLoop(from_charset_, bytes, static_cast<size_t>(len), out);
  } else {
    out = WidenBytes(bytes, static_cast<size_t>(len));
  }
  return out;
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(const std::u16string& s) {
  if (s.empty()) return std::string();
  std::string out;
  if (converting_) {
    UnicodeToAnsiLoop(to_charset_, s.data(), s.size(), out);
  } else {
    out = Latin1Fallback(s.data(), s.size());
  }
  return out;
}

void TAnsiUnicodeConverter::UnicodeToAnsiInto(const char16_t* s, size_t n, std::string& out) {
  if (n == 0) {
    out.clear();
    return;
  }
  if (converting_ && utf8_) {
    EncodeUtf8Into(s, n, out);
    return;
  }
  if (converting_ && ascii_same_) {
    size_t i = 0;
    while (i < n && s[i] < 0x80) ++i;
    if (i == n) {
      out.resize(n);
      for (i = 0; i < n; ++i) out[i] = static_cast<char>(s[i]);
      return;
    }
  }
  if (converting_) {
    if (UnicodeToAnsiLoopInto(to_charset_, s, n, out) == 0) return;
    // As UnicodeToAnsi: a failed conversion gives what was converted, and
    // that is nothing once the storage was reused.
    out.clear();
    return;
  }
  Latin1FallbackInto(s, n, out);
}

void TAnsiUnicodeConverter::Close() {
  IconvCloseDescriptor(to_charset_);
  IconvCloseDescriptor(from_charset_);
  to_charset_ = NoIconvDescriptor();
  from_charset_ = NoIconvDescriptor();
  converting_ = false;
}

// ---- CheckCharsetName

void CheckCharsetName(const std::u16string& name, const std::u16string& prefix, int32_t option) {
  TAnsiUnicodeConverter converter;
  converter.SetOptions(option);
  if (prefix.empty()) {
    converter.SetCharset(name);
    return;
  }
  const std::string lead = UnicodeToExceptionText(prefix) + ": ";
  // The message gets the prefix; the class stays what was raised.
  try {
    converter.SetCharset(name);
  } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
    throw EAnsiUnicodeConverterInvalidCharsetName(lead + e.Message());
  } catch (const EAnsiUnicodeConverterError& e) {
    throw EAnsiUnicodeConverterError(lead + e.Message());
  } catch (const EOutOfMemory& e) {
    throw EOutOfMemory(lead + e.Message());
  } catch (const EConvertError& e) {
    throw EConvertError(lead + e.Message());
  } catch (const Exception& e) {
    throw Exception(lead + e.Message());
  }
}
