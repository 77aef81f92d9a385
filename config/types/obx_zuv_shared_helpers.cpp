/*
 * Turns configuration words, delimiter characters and decimal floats into typed values, and builds
 * and reads the hex-length and angle-tag field encodings. Word parsing runs from a trimmed or
 * upper-cased copy of the text through ParseWord or FindExact over constant tables, and the bool
 * word parsers write their result only on success. Field writers share PutHeader and the length
 * readers share ReadHeader, so the two sides agree on one header format. ParseTaggedFields fills a
 * caller-owned record that FindTaggedField then searches. The remaining functions limit or filter
 * text, compose status lines, write lines to a file and check number ranges. The tables are
 * constant, so calls share no mutable state here.
 */
#include "config/types/obx_zuv_shared_helpers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_texts.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_hex.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_strutils.h"
#include "foundation/text/obx_types.h"

namespace {

// ---- Word tables of the configuration parsers.

struct TWordRow {
  std::u16string_view Keyword;
  // Fewest characters that must agree. It keeps words with a common beginning apart: SOCKS4 and
  // SOCKS5 demand 6, so "SOCKS" matches neither of them.
  int32_t MinLength;
  // Enum value stored as a byte so that one row type serves several enums; ParseWord casts it
  // back. Values must therefore fit in 0 to 255.
  uint8_t Value;
};

// First row whose keyword the prepared text abbreviates (or begins with).
template <size_t N>
bool MatchWordRows(const TWordRow (&rows)[N], std::u16string_view prepared, uint8_t& value) {
  for (const TWordRow& row : rows) {
    if (MatchAbbreviation(row.Keyword, prepared, row.MinLength)) {
      value = row.Value;
      return true;
    }
  }
  return false;
}

template <typename E, size_t N>
bool ParseWord(const TWordRow (&rows)[N], const std::u16string& prepared, E& value) {
  uint8_t v = 0;
  if (!MatchWordRows(rows, prepared, v)) return false;
  value = static_cast<E>(v);
  return true;
}

std::u16string TrimUpper(const std::u16string& text) {
  return AsciiUpperCaseU(TrimU(text));
}

const TWordRow kClientTypeRows[] = {{u"CROSSLINK", 1, clt_CROSSLINK},
                                    {u"CL", 1, clt_CROSSLINK},
                                    {u"PCONLY", 1, clt_PC},
                                    {u"GATEWAY", 1, clt_GATEWAY},
                                    {u"GW", 1, clt_GATEWAY}};

// "S" alone is refused, since SYSTEM, S4 and S5 each need two characters. "SY" gives the system
// proxy and "S4" the SOCKS4 one.
const TWordRow kProxyTypeRows[] = {
    {u"NONE", 1, ZUV_PROXY_TYPE_NONE}, {u"SYSTEM", 2, ZUV_PROXY_TYPE_SYSTEM},
    {u"HTTP", 1, ZUV_PROXY_TYPE_HTTP}, {u"SOCKS4", 6, ZUV_PROXY_TYPE_SOCKS4},
    {u"S4", 2, ZUV_PROXY_TYPE_SOCKS4}, {u"SOCKS5", 6, ZUV_PROXY_TYPE_SOCKS5},
    {u"S5", 2, ZUV_PROXY_TYPE_SOCKS5}};

const TWordRow kBackupServerModeRows[] = {
    {u"YES", 1, bsm_YES}, {u"NONE", 1, bsm_NO}, {u"FORCED", 1, bsm_FORCED}};

const TWordRow kDynamicPasswordModeRows[] = {
    {u"YES", 1, dpm_YES}, {u"NO", 1, dpm_NO}, {u"SOFT", 1, dpm_SOFT}};

const TWordRow kProtoListFormatRows[] = {{u"NONE", 1, fplf_NOLIST},
                                         {u"DIFFERENCIAL", 1, fplf_DIFF}};

const TWordRow kFileNameFormatRows[] = {{u"LONG", 1, fwff_LONG}, {u"SHORT", 1, fwff_SHORT}};

const TWordRow kInformerModeRows[] = {{u"SEQUENCE", 1, infm_Sequence}, {u"RANDOM", 1, infm_Random}};

const TWordRow kWireModeRows[] = {{u"INVERTED", 1, wim_INVERTED}, {u"NORMAL", 1, wim_NORMAL}};

// The forms differ only in their last character, so each MinLength equals the full keyword length
// and no shortened form is accepted. Longer text that begins with a keyword still matches.
const TWordRow kReopenLogSignalRows[] = {{u"SIGUSR1", 7, rls_SIGUSR1}, {u"USR1", 4, rls_SIGUSR1},
                                         {u"U1", 2, rls_SIGUSR1},      {u"SIGUSR2", 7, rls_SIGUSR2},
                                         {u"USR2", 4, rls_SIGUSR2},    {u"U2", 2, rls_SIGUSR2}};

// NONE and NUMBER share their first letter, as do OFF and ON, so these rows need two characters:
// "N" and "O" fail, while "NO" gives clsm_NONE and "NU" gives clsm_NUMBER.
const TWordRow kClientListShowModeRows[] = {{u"NONE", 2, clsm_NONE},     {u"OFF", 2, clsm_NONE},
                                            {u"ON", 2, clsm_NUMBER},     {u"YES", 1, clsm_NUMBER},
                                            {u"NUMBER", 2, clsm_NUMBER}, {u"FULL", 1, clsm_FULL},
                                            {u"ID", 1, clsm_ID}};

// Row for words that must match in full. Unlike TWordRow it allows neither abbreviations nor
// trailing text.
struct TExactRow {
  std::u16string_view Word;
  uint8_t Value;
};

const TExactRow kVisibleStatusRows[] = {{u"AVAILABLE", vs_Available},
                                        {u"AV", vs_Available},
                                        {u"NOTAVAILABLE", vs_NotAvailable},
                                        {u"NA", vs_NotAvailable},
                                        {u"ABSENT", vs_Absent},
                                        {u"AB", vs_Absent},
                                        {u"AS", vs_Absent}};

// The separators '_', '-' and '/' are interchangeable and select the same mode; only their
// positions matter. "Y-M-D" gives fwsm_YYYY_MM_DD, while "YM-D" gives fwsm_YYYYMM_DD. Prefix
// matching would not work here, because "Y" begins several different layouts.
const TExactRow kWriterSubdirModeRows[] = {{u"NONE", fwsm_NONE},
                                           {u"NO", fwsm_NONE},
                                           {u"N", fwsm_NONE},
                                           {u"YYYY_MM_DD", fwsm_YYYY_MM_DD},
                                           {u"YYYY-MM-DD", fwsm_YYYY_MM_DD},
                                           {u"YYYY/MM/DD", fwsm_YYYY_MM_DD},
                                           {u"Y_M_D", fwsm_YYYY_MM_DD},
                                           {u"Y-M-D", fwsm_YYYY_MM_DD},
                                           {u"Y/M/D", fwsm_YYYY_MM_DD},
                                           {u"YYYYMM_DD", fwsm_YYYYMM_DD},
                                           {u"YYYYMM-DD", fwsm_YYYYMM_DD},
                                           {u"YYYYMM/DD", fwsm_YYYYMM_DD},
                                           {u"YM_D", fwsm_YYYYMM_DD},
                                           {u"YM-D", fwsm_YYYYMM_DD},
                                           {u"YM/D", fwsm_YYYYMM_DD},
                                           {u"YYYYMMDD", fwsm_YYYYMMDD},
                                           {u"YMD", fwsm_YYYYMMDD},
                                           {u"YYYY_MMDD", fwsm_YYYY_MMDD},
                                           {u"YYYY-MMDD", fwsm_YYYY_MMDD},
                                           {u"YYYY/MMDD", fwsm_YYYY_MMDD},
                                           {u"Y_MD", fwsm_YYYY_MMDD},
                                           {u"Y-MD", fwsm_YYYY_MMDD},
                                           {u"Y/MD", fwsm_YYYY_MMDD}};
static_assert(std::size(kWriterSubdirModeRows) == 23);

template <size_t N>
bool FindExact(const TExactRow (&rows)[N], std::u16string_view word, uint8_t& value) {
  for (const TExactRow& row : rows) {
    if (row.Word == word) {
      value = row.Value;
      return true;
    }
  }
  return false;
}

void AppendName(std::u16string& text, std::u16string_view name) {
  if (!text.empty()) text += u", ";
  text += name;
}

// ---- Hex tables of the field encodings.

struct THexPairs {
  char Pairs[512];
};

constexpr THexPairs MakeHexPairs() {
  THexPairs t{};
  const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    t.Pairs[2 * i] = digits[i >> 4];
    t.Pairs[2 * i + 1] = digits[i & 15];
  }
  return t;
}
constexpr THexPairs kHexPairs = MakeHexPairs();

struct THexValues {
  int8_t Values[256];
};

// Maps a character code to its digit value, or to -1 for a character that is not a hex digit. Both
// letter cases are accepted, although the writers here emit upper-case only.
constexpr THexValues MakeHexValues() {
  THexValues t{};
  for (int i = 0; i < 256; ++i) t.Values[i] = -1;
  for (int i = 0; i < 10; ++i) t.Values['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t.Values['A' + i] = static_cast<int8_t>(10 + i);
    t.Values['a' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr THexValues kHexValues = MakeHexValues();

inline int HexValue(char c) {
  // The cast to uint8_t matters where char is signed: a byte from 0x80 up would otherwise become a
  // negative index.
  return kHexValues.Values[static_cast<uint8_t>(c)];
}

// The argument must be at most 255, as it indexes the pair table directly. Returns the position
// after the pair so that calls can be chained.
inline char* PutHexPair(char* dst, uint32_t byte) {
  dst[0] = kHexPairs.Pairs[2 * byte];
  dst[1] = kHexPairs.Pairs[2 * byte + 1];
  return dst + 2;
}

// Number of value bytes after the count byte (0 for the short form).
inline int HeaderValueBytes(uint32_t n) {
  if (n < 0x80) return 0;
  if (n < 0x100) return 1;
  if (n < 0x10000) return 2;
  if (n < 0x1000000) return 3;
  return 4;
}

inline size_t HeaderSize(uint32_t n) {
  return 2 + 2 * static_cast<size_t>(HeaderValueBytes(n));
}

// Writes the length as hex text. Below 0x80 it is one pair; otherwise a count byte of 0x80 plus
// the number of value bytes comes first, followed by the value, high byte first. So 127 gives
// "7F", 128 gives "8180" and 300 gives "82012C". The buffer must have HeaderSize(n) characters
// free, and no terminator is added.
char* PutHeader(char* dst, uint32_t n) {
  const int k = HeaderValueBytes(n);
  if (k == 0) return PutHexPair(dst, n);
  dst = PutHexPair(dst, 0x80 + static_cast<uint32_t>(k));
  for (int i = k - 1; i >= 0; --i) dst = PutHexPair(dst, (n >> (8 * i)) & 0xFF);
  return dst;
}

// Field values longer than this cannot be read back (the readers' limit).
constexpr size_t kMaxFieldValue = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Must run before a size is narrowed to uint32_t, since a larger size could otherwise wrap into a
// plausible but false length.
void CheckValueSize(size_t size) {
  if (size > kMaxFieldValue) throw EOutOfMemory("Field value too long for a hex length header");
}

// Reads one header at p, of which avail bytes lie in the input. Returns the
// header's size (2 to 10) with the count byte and the value, or 0 when the
// header is malformed, needs more than four value bytes, does not fit in
// avail, or has a value above 2147483647.
int32_t ReadHeader(const char* p, int64_t avail, uint32_t& countByte, int64_t& value) {
  if (avail < 2) return 0;
  const int hi = HexValue(p[0]);
  const int lo = HexValue(p[1]);
  if (hi < 0 || lo < 0) return 0;
  const uint32_t b = static_cast<uint32_t>(hi * 16 + lo);
  countByte = b;
  // "80" is accepted here with the value 128, although PutHeader writes 128 as "8180". The count
  // byte is handed out so that a stricter caller can tell the two forms apart.
  if (b <= 0x80) {
    value = b;
    return 2;
  }
  const int64_t k = b - 0x80;
  // A count above four bytes cannot be a 32-bit length; the callers' lengths
  // are signed, so the value must also stay below 2^31.
  if (k > 4 || avail - 2 < 2 * k) return 0;
  // Unsigned 64-bit arithmetic holds four full bytes without overflow, so the range check can wait
  // until after the loop. For "82012C" v becomes 1 and then 1 * 256 + 44 = 300. Leading zero bytes
  // are accepted, so "820005" reads as 5.
  uint64_t v = 0;
  for (int64_t i = 0; i < k; ++i) {
    const int h = HexValue(p[2 + 2 * i]);
    const int l = HexValue(p[3 + 2 * i]);
    if (h < 0 || l < 0) return 0;
    v = (v << 8) | static_cast<uint64_t>(h * 16 + l);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;
  value = static_cast<int64_t>(v);
  return static_cast<int32_t>(2 + 2 * k);
}

// Tags up to this length are matched at each '<'; longer ones through memmem.
constexpr size_t kShortTag = 16;

// First "</tag>" in [from, end), or nullptr.
const char* FindEndTag(const char* from, const char* end, const char* tag, size_t tagLength) {
  if (tagLength <= kShortTag) {
    // Short tags: check each '<'; a candidate costs at most kShortTag + 3
    // compares, so even a line full of '<' stays linear.
    const char* p = from;
    while (end - p >= static_cast<ptrdiff_t>(tagLength + 3)) {
      const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
      // A whole "</tag>" takes tagLength + 3 bytes. Checking this first keeps the reads at lt[1]
      // and lt[2 + tagLength] inside the range.
      if (lt == nullptr || end - lt < static_cast<ptrdiff_t>(tagLength + 3)) return nullptr;
      if (lt[1] == '/' && lt[2 + tagLength] == '>' && std::memcmp(lt + 2, tag, tagLength) == 0) {
        return lt;
      }
      p = lt + 1;
    }
    return nullptr;
  }
  // Long tags: search "tag>" and check the "</" before it. The tag holds no
  // '>', so two matches of "tag>" never overlap and the scan stays linear.
  const char* p = from + 2;
  while (p < end) {
    const void* hit = memmem(p, static_cast<size_t>(end - p), tag, tagLength + 1);
    if (hit == nullptr) return nullptr;
    const char* h = static_cast<const char*>(hit);
    if (h[-2] == '<' && h[-1] == '/') return h - 2;
    p = h + 1;
  }
  return nullptr;
}

inline bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

// ---- Configuration words.

bool MatchAbbreviation(std::u16string_view keyword, std::u16string_view text, int32_t minLength) {
  const size_t n = keyword.size() < text.size() ? keyword.size() : text.size();
  const size_t need = minLength > 1 ? static_cast<size_t>(minLength) : 1;
  if (n < need) return false;
  return keyword.compare(0, n, text, 0, n) == 0;
}

// The text is not trimmed here, unlike in ParseProxyType, so leading blanks take part in the
// comparison.
bool ParseClientType(const std::u16string& text, TZUVClientType& value) {
  return ParseWord(kClientTypeRows, AsciiUpperCaseU(text), value);
}

bool ParseProxyType(const std::u16string& text, TZUVProxyType& value) {
  return ParseWord(kProxyTypeRows, TrimUpper(text), value);
}

bool ParseIPVersion(const std::u16string& text, TSynapseListenerIPVersions& value) {
  const std::u16string t = TrimU(text);
  if (t == u"46" || t == u"64") {
    value = ipver_46;
  } else if (t == u"4") {
    value = ipver_4;
  } else if (t == u"6") {
    value = ipver_6;
  } else {
    return false;
  }
  return true;
}

// Has no failure result: an unknown word yields vs_Available. A number is tried first and taken as
// the enum's ordinal; words must match a row in full.
TZUVVisibleStatus ParseVisibleStatus(const std::u16string& text) {
  const std::u16string t = TrimUpper(text);
  int32_t number = 0;
  if (TryParseIntW(t, number)) {
    TZUVVisibleStatus status = vs_Available;
    TryEnumFromOrdinal(number, status);
    return status;
  }
  uint8_t v = vs_Available;
  FindExact(kVisibleStatusRows, t, v);
  return static_cast<TZUVVisibleStatus>(v);
}

bool TryParseBackupServerMode(const std::u16string& text, TZUVBackupServerMode& value) {
  return ParseWord(kBackupServerModeRows, TrimUpper(text), value);
}

bool TryParseDynamicPasswordMode(const std::u16string& text, TZUVDynamicPasswordMode& value) {
  return ParseWord(kDynamicPasswordModeRows, AsciiUpperCaseU(text), value);
}

bool TryParseProtoListFormat(const std::u16string& text, TZUVProtoListFormat& value) {
  const std::u16string t = TrimUpper(text);
  int32_t number = 0;
  // Text that parses as a number is decided here and does not go on to the word table, so an
  // unlisted number is an error.
  if (TryParseIntW(t, number)) {
    // Only the formats a client may ask for by number.
    if (number != fplf_NOLIST && number != fplf_DIFF) return false;
    value = static_cast<TZUVProtoListFormat>(number);
    return true;
  }
  return ParseWord(kProtoListFormatRows, t, value);
}

bool TryParseWriterSubdirMode(const std::u16string& text, TZUVWriterSubdirMode& value) {
  // Goes through a byte because FindExact knows nothing of the enum; value stays untouched when
  // the word is unknown.
  uint8_t v = 0;
  if (!FindExact(kWriterSubdirModeRows, AsciiUpperCaseU(text), v)) return false;
  value = static_cast<TZUVWriterSubdirMode>(v);
  return true;
}

bool TryParseFileNameFormat(const std::u16string& text, TZUVWriterFileNameFormat& value) {
  return ParseWord(kFileNameFormatRows, TrimUpper(text), value);
}

bool TryParseInformerMode(const std::u16string& text, TZUVCLIInformerMode& value) {
  return ParseWord(kInformerModeRows, TrimUpper(text), value);
}

bool TryParseClientListShowMode(const std::u16string& text, TZUVClientListShowMode& value) {
  return ParseWord(kClientListShowModeRows, TrimUpper(text), value);
}

bool TryParseWireInvertedMode(const std::u16string& text, TZUVWireInvertedMode& value) {
  const std::u16string t = TrimUpper(text);
  int64_t number = 0;
  if (TryParseInt64W(t, number)) {
    // Any non-zero number, negative ones included, selects the inverted mode.
    value = number != 0 ? wim_INVERTED : wim_NORMAL;
    return true;
  }
  return ParseWord(kWireModeRows, t, value);
}

bool TryParseRadioIfcType(const std::u16string& text, TZUVRadioIfcType& value) {
  const std::u16string t = TrimUpper(text);
  // Relies on ZUVRadioIfcTypeNames being indexed by the enum's ordinals from rit_COM to rit_CM108.
  // The input is upper-cased and the table entry is not, so only names stored in upper case can
  // match, and only in full.
  for (int i = rit_COM; i <= rit_CM108; ++i) {
    if (ZUVRadioIfcTypeNames[i].Name == t) {
      value = static_cast<TZUVRadioIfcType>(i);
      return true;
    }
  }
  return false;
}

char16_t ParseDelimiterChar(const std::u16string& text, char16_t def) {
  if (text.empty()) return def;
  // Tested on the original text, so only a lower-case 't' means tab. "\T" ends up in the decimal
  // branch, where it is not a number, and yields def.
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u't') return u'\t';
  const std::u16string up = AsciiUpperCaseU(text);
  bool parsed = false;
  int64_t number = -1;
  if (up.compare(0, 3, u"\\UX") == 0) {
    uint32_t v = 0;
    parsed = TryHexToCardinal(text.substr(3), v);
    number = v;
  } else if (up.compare(0, 2, u"\\X") == 0) {
    uint32_t v = 0;
    parsed = TryHexToCardinal(text.substr(2), v);
    number = v;
  } else if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') {
    return u'\\';
  } else if (text[0] != u'\\') {
    // Reached for text without a leading backslash; what follows the first character is ignored.
    return text[0];
  } else {
    int32_t v = 0;
    parsed = TryParseIntW(text.substr(1), v);
    number = v;
  }
  if (!parsed || number < 0 || number > 0xFFFF) return def;
  return static_cast<char16_t>(number);
}

// Lists the names of the set flags, separated by commas, in the fixed order of the tests below.
// The list format is a multi-bit value, so it is cut out by its mask and named as a whole.
std::u16string ExtendersToText(int32_t flags) {
  std::u16string text;
  if ((flags & ZUV_EXT_LIST_FORMAT_MASK) != 0) {
    AppendName(text, ZUVProtoListFormatName(flags & ZUV_EXT_LIST_FORMAT_MASK));
  }
  if (flags & ZUV_EXT_UTF8) AppendName(text, ZUVExtNameUTF8);
  if (flags & ZUV_EXT_SOUND_ACK) AppendName(text, ZUVExtNameSoundAck);
  if (flags & ZUV_EXT_SHORT_FRAMES) AppendName(text, ZUVExtNameShortFrames);
  if (flags & ZUV_EXT_NO_MESSAGES_FROM_SERVER) AppendName(text, ZUVExtNameNoMessagesFromServer);
  // Either of the two speaker flags, or both together, adds this one name once.
  if (flags & (ZUV_EXT_SPEAKER_INFO | ZUV_EXT_SPEAKER_CACHE)) {
    AppendName(text, ZUVExtNameSpeakerInfoCache);
  }
  if (flags & ZUV_EXT_TEMP_MUTE_BLOCK) AppendName(text, ZUVExtNameTempMuteBlock);
  if (flags & ZUV_EXT_NET_CHANGE_INFO) AppendName(text, ZUVExtNameNetChangeInfo);
  if (flags & ZUV_EXT_MOVE_CLIENT) AppendName(text, ZUVExtNameMoveClient);
  if (flags & ZUV_EXT_EXTENDER1) AppendName(text, ZUVExtNameExtender1);
  return text;
}

// Without list format bits, only bits 0, 1, 2, 4 and 6 survive. With a list format, ZUV_EXT_UTF8
// lets the flags through unchanged; without it bits 7, 9, 11, 13 and 14 are cleared and the rest
// stay.
int32_t MaskExtenders(int32_t flags) {
  if ((flags & ZUV_EXT_LIST_FORMAT_MASK) == 0) return flags & 0x57;
  if (flags & ZUV_EXT_UTF8) return flags;
  return flags & ~0x6A80;
}

// ---- Floats.

bool TryParseFloatDot(const std::u16string& text, double& value) {
  // Narrow to ASCII first: from_chars reads bytes, and no other unit can
  // belong to a number.
  std::string s;
  s.reserve(text.size());
  for (char16_t c : text) {
    if (c > 0x7F) return false;
    s += static_cast<char>(c);
  }
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  // from_chars takes '-' but not '+'; a '+' must be followed by the number.
  if (b < e && s[b] == '+') {
    ++b;
    // Without this test "+-1" would be read as -1, because the '+' has already been skipped.
    if (b < e && s[b] == '-') return false;
  }
  if (b == e) return false;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data() + b, s.data() + e, v, std::chars_format::general);
  // The whole text must be used up, so "1.5x" and "1,5" fail. from_chars also accepts "inf" and
  // "nan", which the isfinite test refuses; a number too large for a double, such as "1e400",
  // fails through ec.
  if (ec != std::errc() || ptr != s.data() + e || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// This to_chars form gives the shortest text that reads back as the same double, so 0.1 becomes
// "0.1" without stray digits. It ignores the locale, and its output is ASCII, so widening each
// character is enough. An infinity gives "inf", which TryParseFloatDot does not accept.
std::u16string FloatToStrDot(double value) {
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  std::u16string out;
  if (ec != std::errc()) return out;
  out.reserve(static_cast<size_t>(ptr - buf));
  for (const char* p = buf; p < ptr; ++p) out += static_cast<char16_t>(*p);
  return out;
}

// ---- Field encodings.

std::string HexEncodeLength(int32_t n) {
  // Zero and negative lengths both become "00".
  return HexEncodeLengthUnsigned(n < 1 ? 0u : static_cast<uint32_t>(n));
}

// Accepts the full 32-bit range, but ReadHeader refuses values above 2147483647, so larger ones
// cannot be read back with the readers below.
std::string HexEncodeLengthUnsigned(uint32_t n) {
  std::string out(HeaderSize(n), '\0');
  PutHeader(out.data(), n);
  return out;
}

// The length counts bytes: "abc" gives "03abc", and an empty value gives "00".
std::string HexLengthPrefixed(std::string_view value) {
  CheckValueSize(value.size());
  const uint32_t n = static_cast<uint32_t>(value.size());
  std::string out(HeaderSize(n) + value.size(), '\0');
  char* p = PutHeader(out.data(), n);
  // An empty view may carry a null pointer, which must not be passed to memcpy.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return out;
}

// One tag byte, the length header and the value: tag 'N' with "abc" gives "N03abc". An empty value
// produces no field at all rather than one of length zero, so a reader sees it as absent.
std::string TlvField(uint8_t tag, std::string_view value) {
  if (value.empty()) return std::string();
  CheckValueSize(value.size());
  const uint32_t n = static_cast<uint32_t>(value.size());
  std::string out(1 + HeaderSize(n) + value.size(), '\0');
  out[0] = static_cast<char>(tag);
  char* p = PutHeader(out.data() + 1, n);
  std::memcpy(p, value.data(), value.size());
  return out;
}

std::string Utf8TlvField(uint8_t tag, const std::u16string& text) {
  // The conversion comes first, so the header counts UTF-8 bytes and not UTF-16 units.
  return TlvField(tag, UnicodeToUtf8Iconv(text));
}

// Builds "<tag>value</tag>". An empty value still gives a field, unlike in TlvField. The value is
// copied without escaping, so it must not contain its own end tag, which ParseTaggedFields would
// take as the end of the field.
std::string TaggedField(std::string_view tag, std::string_view value) {
  if (tag.empty()) return std::string();
  std::string out;
  // The 5 stands for the characters of "<", ">", "</" and ">".
  out.reserve(2 * tag.size() + value.size() + 5);
  out += '<';
  out += tag;
  out += '>';
  out += value;
  out += "</";
  out += tag;
  out += '>';
  return out;
}

std::string TaggedCharField(std::string_view tag, uint8_t c) {
  const char value = static_cast<char>(c);
  // The explicit length of 1 lets a zero byte through as a value.
  return TaggedField(tag, std::string_view(&value, 1));
}

// Checks only that the header itself lies before end. The value may exceed the bytes that follow,
// so the caller must compare them before reading on. The cursor moves past the header on success
// and stays put on failure.
bool ReadHexLengthUnbounded(const char*& cursor, const char* end, int32_t& value) {
  if (cursor == nullptr || end == nullptr || end < cursor) return false;
  uint32_t countByte = 0;
  int64_t v = 0;
  const int32_t size = ReadHeader(cursor, end - cursor, countByte, v);
  if (size == 0) return false;
  cursor += size;
  value = static_cast<int32_t>(v);
  return true;
}

// Same reading with a byte count instead of an end pointer. Cursor and remaining move together,
// and only on success. Value is not compared with remaining; ReadHexLengthChecked does that. A
// negative remaining fails like an empty input.
bool ReadHexLength(const char*& cursor, int32_t& remaining, int32_t& value) {
  if (cursor == nullptr) return false;
  uint32_t countByte = 0;
  int64_t v = 0;
  const int32_t size = ReadHeader(cursor, remaining, countByte, v);
  if (size == 0) return false;
  cursor += size;
  remaining -= size;
  value = static_cast<int32_t>(v);
  return true;
}

bool ReadHexLengthCmd(const char*& cursor, int32_t& remaining, int32_t& value) {
  return ReadHexLength(cursor, remaining, value);
}

bool ReadHexLengthChecked(const char*& cursor, int32_t& remaining, int32_t& value) {
  if (cursor == nullptr) return false;
  uint32_t countByte = 0;
  int64_t v = 0;
  const int32_t size = ReadHeader(cursor, remaining, countByte, v);
  // "80" is not a header the writer produces.
  if (size == 0 || countByte == 0x80) return false;
  // The value must fit in what is left after the header. For "05abc" with remaining 5, three bytes
  // are left, so a length of 5 is refused and the cursor does not move.
  const int64_t after = static_cast<int64_t>(remaining) - size;
  if (v > after) return false;
  cursor += size;
  remaining -= size;
  value = static_cast<int32_t>(v);
  return true;
}

bool HexToUInt32(const char* chars, int32_t count, uint32_t& value) {
  uint32_t v = 0;
  for (int32_t i = 0; i < count; ++i) {
    // A non-zero top digit would be shifted out by the next step. "123456789" throws at the ninth
    // character, while leading zeros do no harm however many there are. The test precedes the
    // digit check, so a ninth character that is not hex also throws here instead of returning
    // false. A count of 0 yields 0.
    if (v & 0xF0000000u) throw EOverflow();
    const int d = HexValue(chars[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

// Splits text such as "<A>1</A> <B></B>" into fields and returns the number stored, here 2, or -1
// for malformed text. Only spaces and tabs may stand between fields. Items point into buffer
// without copying, so buffer must outlive the record. After -1 the fields found before the error
// remain in the record.
int32_t ParseTaggedFields(TTaggedFields& record, const char* buffer, int32_t length) {
  record.Text = buffer;
  record.Length = length;
  record.Count = 0;
  if (buffer == nullptr || length < 1) return 0;
  // With no item array the capacity is 0: the text is still checked, but nothing is stored and
  // well-formed text returns 0.
  const int32_t capacity = record.Items != nullptr && record.Capacity > 0 ? record.Capacity : 0;
  const char* p = buffer;
  const char* const end = buffer + length;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) break;
    // "<A></A>" is the shortest field.
    if (end - p < 7) return -1;
    if (p[0] != '<' || p[1] == '/') return -1;
    const char* const tag = p + 1;
    const char* q = tag;
    while (q < end && *q != '>') {
      if (*q == ' ' || *q == '\t') return -1;
      ++q;
    }
    if (q == end || q == tag) return -1;
    const size_t tagLength = static_cast<size_t>(q - tag);
    const char* const value = q + 1;
    // An empty rest cannot hold an end tag, and FindEndTag relies on at least one byte being
    // there.
    if (value == end) return -1;
    const char* const close = FindEndTag(value, end, tag, tagLength);
    if (close == nullptr) return -1;
    // Fields beyond the capacity are still checked but dropped, so a result equal to the capacity
    // may mean that there were more.
    if (record.Count < capacity) {
      TTaggedField& item = record.Items[record.Count];
      item.Tag = tag;
      item.Value = value;
      item.TagLength = static_cast<int32_t>(tagLength);
      item.ValueLength = static_cast<int32_t>(close - value);
      ++record.Count;
    }
    // Steps over the end tag, whose "</" and '>' add 3 to the tag's length.
    p = close + tagLength + 3;
  }
  return record.Count;
}

// Returns the first field whose tag matches exactly, case included, so later duplicates are
// hidden. The pointer refers to the record's own item array and is valid only as long as that
// array.
const TTaggedField* FindTaggedField(const TTaggedFields& record, const char* tag,
                                    int32_t tagLength) {
  if (record.Items == nullptr || tag == nullptr || tagLength < 1) return nullptr;
  const int32_t count = record.Count < record.Capacity ? record.Count : record.Capacity;
  for (int32_t i = 0; i < count; ++i) {
    const TTaggedField& item = record.Items[i];
    // Comparing the lengths first keeps memcmp inside the stored tag, which has no terminator.
    if (item.TagLength == tagLength &&
        std::memcmp(item.Tag, tag, static_cast<size_t>(tagLength)) == 0) {
      return &item;
    }
  }
  return nullptr;
}

// ---- Byte-level texts.

std::string EncodeTextLimited(TAnsiUnicodeConverter& converter, int32_t maxBytes,
                              const std::u16string& text) {
  std::string out = converter.UnicodeToAnsi(text);
  // Text that already fits is returned untrimmed; blanks are removed only once something has to be
  // cut.
  if (static_cast<int64_t>(out.size()) <= maxBytes) return out;
  // Cut [b, e) one code point at a time, trimming after each cut. A
  // surrogate pair goes whole: half a pair fails the conversion. Every
  // charset spends at least one byte on a character, so no conversion is
  // tried while more code points remain than bytes are allowed.
  size_t b = 0;
  size_t e = text.size();
  int64_t points = 0;
  for (size_t i = 0; i < e; ++i) {
    if (!(IsLowSurrogate(text[i]) && i > 0 && IsHighSurrogate(text[i - 1]))) ++points;
  }
  // For "ab cd" with 3 bytes allowed in a single-byte charset, the first cut leaves "ab c". Its 4
  // code points exceed 3, so no conversion is tried. The next cut leaves "ab ", trimmed to "ab",
  // which converts to 2 bytes and is returned.
  for (;;) {
    if (e - b >= 2 && IsLowSurrogate(text[e - 1]) && IsHighSurrogate(text[e - 2])) {
      e -= 2;
    } else {
      e -= 1;
    }
    --points;
    while (b < e && IsBlankCharU(text[b])) {
      ++b;
      --points;
    }
    while (e > b && IsBlankCharU(text[e - 1])) {
      --e;
      --points;
    }
    // Nothing but blanks was left. Returning here also guarantees that the next pass has at least
    // one unit to cut.
    if (b == e) return std::string();
    if (points > maxBytes) continue;
    out = converter.UnicodeToAnsi(text.substr(b, e - b));
    if (static_cast<int64_t>(out.size()) <= maxBytes) return out;
  }
}

std::u16string StripControlChars(const std::u16string& text,
                                 [[maybe_unused]] TAnsiUnicodeConverter& converter) {
  // Tested on the UTF-16 units, not on the converted bytes: with a
  // multi-byte charset the byte positions do not match the characters.
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // Tab is the one character below 32 that is kept.
    if (c < 32 && c != u'\t') continue;
    out += c;
  }
  return out;
}

void ReplaceControlChars(char* buffer, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters. Tabs become spaces too, and the length stays the same, so the buffer can be
    // edited in place.
    if (static_cast<uint8_t>(buffer[i]) < 32) buffer[i] = ' ';
  }
}

// Changes only 'a' to 'z', which lie 32 above their capitals. UTF-8 sequences stay intact, as
// their bytes are all 0x80 or higher.
void UpperCaseAsciiBytes(char* buffer, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 32);
  }
}

// ---- Reopen-log signal.

bool ParseReopenLogSignal(const std::u16string& text, TZUVReopenLogSignal& value) {
  const std::u16string prepared = TrimUpper(text);
  int64_t number = 0;
  if (TryParseInt64W(prepared, number)) {
    // The number is cast straight to the enum, so 0 and 1 must remain the ordinals of its two
    // signals.
    if (number != 0 && number != 1) return false;
    value = static_cast<TZUVReopenLogSignal>(number);
    return true;
  }
  return ParseWord(kReopenLogSignalRows, prepared, value);
}

// ---- Status lines.

std::u16string BackupServerModeText(bool on) {
  return on ? u"Backup server mode: ON" : u"Backup server mode: OFF";
}

std::u16string ConnectingToServerText(const std::u16string& address, int32_t port) {
  return MsgConnectingToServer() + u": " + FormatHostPort(address, IntToStrU(port)) + u" ...";
}

std::u16string ConnectingToProxyText(TZUVProxyType proxy_type, const std::u16string& address,
                                     int32_t port) {
  return MsgConnectingToProxy() + u": " + std::u16string(ZUVProxyTypeName(proxy_type)) + u":" +
         FormatHostPort(address, IntToStrU(port)) + u" ...";
}

std::u16string DynamicPasswordRequestedText(bool with_detail, const std::u16string& detail) {
  std::u16string text = u"Dynamic password is requested";
  // The flag alone decides: with an empty detail the text still ends in ": ".
  if (with_detail) text += u": " + detail;
  return text;
}

std::u16string StaticPasswordRequestedText(bool with_detail, const std::u16string& detail) {
  std::u16string text = u"Static password is requested";
  if (with_detail) text += u": " + detail;
  return text;
}

// ---- Line output.

int32_t TextWriteLn(TTextFile& file, const std::string& text) {
  // In pieces that a 32-bit count can hold.
  constexpr size_t kPiece = 1u << 30;
  for (size_t pos = 0; pos < text.size(); pos += kPiece) {
    const size_t n = std::min(kPiece, text.size() - pos);
    const int32_t code = TextWriteBuf(file, text.data() + pos, static_cast<int32_t>(n));
    if (code != 0) return code;
  }
  const char lf = '\n';
  return TextWriteBuf(file, &lf, 1);
}

// Flushes even after a failed write, and reports the write's code ahead of the flush's, since the
// write failed first.
int32_t TextWriteLnFlush(TTextFile& file, const std::string& text) {
  const int32_t code = TextWriteLn(file, text);
  const int32_t flushed = TextFlush(file);
  return code != 0 ? code : flushed;
}

int32_t TextFlush(TTextFile& file) {
  return file.FlushBuffer();
}

// ---- Number checks.

bool IsPortNumber(int32_t value) {
  return value >= 1 && value <= 65535;
}

// A negative value returns false and stays unchanged. A value above the int32_t range is lowered
// to the maximum and still counts as success: 3000000000 becomes 2147483647.
bool LimitToInt32(int64_t& value) {
  if (value < 0) return false;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return true;
}
