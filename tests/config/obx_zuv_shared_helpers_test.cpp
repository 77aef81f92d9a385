/*
 * Exercises the helpers that turn setting words into enumeration values, write and read
 * length-prefixed and tagged fields, cut and clean texts, and build status lines. Most tests are
 * tables of input and expected result, run through a shared loop or helper. A rule repeated
 * throughout is that a refused input leaves its output untouched, so outputs start at a marker
 * value that no valid case yields. Writers and readers are also checked against each other, and
 * input is copied into buffers of its exact size so that memory checkers notice reads past the
 * end.
 */
#include "config/types/obx_zuv_shared_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/text/obx_text_buf.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------- words

TEST(ZuvWordParsers, MatchAbbreviation) {
  struct Case {
    const char16_t* keyword;
    const char16_t* text;
    int32_t min;
    bool match;
  };
  // The keyword and the text must agree over the length of the shorter one, and that length must
  // reach the minimum. So "NONEXYZ" matches NONE, "SY" matches SYSTEM, and "SOCKS" with minimum 6
  // does not match SOCKS4. An empty text or keyword fails even with minimum 0, and case counts.
  const Case cases[] = {
      {u"SYSTEM", u"SY", 2, true},     {u"SYSTEM", u"S", 2, false},
      {u"NONE", u"NONEXYZ", 1, true},  {u"NONE", u"N", 1, true},
      {u"NONE", u"", 1, false},        {u"NONE", u"", 0, false},
      {u"NONE", u"X", 0, false},       {u"NONE", u"n", 1, false},
      {u"SOCKS4", u"SOCKS", 6, false}, {u"SOCKS4", u"SOCKS4", 6, true},
      {u"S4", u"SOCKS4", 2, false},    {u"ON", u"O", 2, false},
      {u"PCONLY", u"PC", 1, true},     {u"", u"A", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchAbbreviation(c.keyword, c.text, c.min), c.match)
        << "keyword "
        << std::string(c.keyword, c.keyword + std::char_traits<char16_t>::length(c.keyword))
        << " min " << c.min;
  }
}

// A parser case: the text, whether it is accepted, and the value (ordinal).
struct WordCase {
  // The value is ignored when ok is false, so refused rows simply carry 0.
  const char16_t* text;
  bool ok;
  int value;
};

// Runs a parser over a table; a rejected text must leave the output alone,
// so the output starts at a sentinel that no case expects.
template <typename E, typename Parser>
void RunWordCases(Parser parse, const std::vector<WordCase>& cases, E sentinel, const char* name) {
  for (const WordCase& c : cases) {
    // Set anew for each case; otherwise a value written by an earlier accepted case could hide a
    // parser that writes on failure.
    E value = sentinel;
    const bool ok = parse(std::u16string(c.text), value);
    // The distance from the first element is the case index. It is printed instead of the UTF-16
    // text.
    EXPECT_EQ(ok, c.ok) << name << " case #" << (&c - cases.data());
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(value), c.value) << name << " case #" << (&c - cases.data());
    } else {
      EXPECT_EQ(value, sentinel) << name << " case #" << (&c - cases.data());
    }
  }
}

TEST(ZuvWordParsers, ClientType) {
  // The text is not trimmed: " GW" fails on its first character. "GW " still passes, because a
  // text may run on after a complete keyword.
  RunWordCases(ParseClientType,
               {{u"pc", true, clt_PC},
                {u"PCONLY", true, clt_PC},
                {u" GW", false, 0},
                {u"G", true, clt_GATEWAY},
                {u"gw", true, clt_GATEWAY},
                {u"C", true, clt_CROSSLINK},
                {u"cl", true, clt_CROSSLINK},
                {u"Crosslink", true, clt_CROSSLINK},
                {u"GW ", true, clt_GATEWAY},  // begins with the whole keyword
                {u"", false, 0},
                {u"X", false, 0}},
               static_cast<TZUVClientType>(99), "ParseClientType");
}

TEST(ZuvWordParsers, ProxyType) {
  // "S" could begin SYSTEM or a SOCKS type, and "SOCKS" leaves 4 or 5 open, so both are refused.
  // "SY" is enough for SYSTEM, and "S4" and "S5" are short forms of their own. Unlike the client
  // type, leading blanks are dropped here.
  RunWordCases(ParseProxyType,
               {{u"S", false, 0},
                {u"SY", true, ZUV_PROXY_TYPE_SYSTEM},
                {u"SOCKS", false, 0},
                {u"socks5 ", true, ZUV_PROXY_TYPE_SOCKS5},
                {u"SOCKS4", true, ZUV_PROXY_TYPE_SOCKS4},
                {u"S4", true, ZUV_PROXY_TYPE_SOCKS4},
                {u" s5", true, ZUV_PROXY_TYPE_SOCKS5},
                {u"n", true, ZUV_PROXY_TYPE_NONE},
                {u"h", true, ZUV_PROXY_TYPE_HTTP},
                {u"HTTPS", true, ZUV_PROXY_TYPE_HTTP},  // begins with HTTP
                {u"NONEXYZ", true, ZUV_PROXY_TYPE_NONE},
                {u"XHTTP", false, 0},
                {u"", false, 0}},
               static_cast<TZUVProxyType>(99), "ParseProxyType");
}

TEST(ZuvWordParsers, IPVersion) {
  // The digits name the address families in either order, so "46" and "64" mean the same. They are
  // not ordinals: "4" gives ipver_4, whose ordinal is 1, and "0" is refused.
  RunWordCases(ParseIPVersion,
               {{u"46", true, ipver_46},
                {u" 64 ", true, ipver_46},
                {u"4", true, ipver_4},
                {u"6", true, ipver_6},
                {u"0", false, 0},
                {u"466", false, 0},
                {u"", false, 0}},
               static_cast<TSynapseListenerIPVersions>(99), "ParseIPVersion");
}

// This parser has no failure result: whatever it does not recognise, including an empty text or a
// number such as 7, becomes vs_Available. Words must match in full, as "ab" and "absent" give
// vs_Absent while "ABS" falls back to vs_Available.
TEST(ZuvWordParsers, VisibleStatus) {
  struct Case {
    const char16_t* text;
    TZUVVisibleStatus status;
  };
  const Case cases[] = {
      {u"7", vs_Available},    {u"busy", vs_Available},  {u"as", vs_Absent},
      {u"1", vs_NotAvailable}, {u" 2 ", vs_Absent},      {u"0", vs_Available},
      {u"-1", vs_Available},   {u"na", vs_NotAvailable}, {u"NotAvailable", vs_NotAvailable},
      {u"ab", vs_Absent},      {u"absent", vs_Absent},   {u"ABS", vs_Available},
      {u"", vs_Available}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVisibleStatus(c.text), c.status) << (&c - cases);
  }
}

TEST(ZuvWordParsers, BackupServerMode) {
  // Blanks around the word are dropped and one letter is enough. "OFF" is refused, since the words
  // are NO, YES and FORCED.
  RunWordCases(TryParseBackupServerMode,
               {{u"NO", true, bsm_NO},
                {u"N", true, bsm_NO},
                {u"y", true, bsm_YES},
                {u" forced ", true, bsm_FORCED},
                {u"OFF", false, 0},
                {u"", false, 0}},
               static_cast<TZUVBackupServerMode>(99), "TryParseBackupServerMode");
}

TEST(ZuvWordParsers, DynamicPasswordMode) {
  // A leading blank is an error here, unlike in the backup server mode. The trailing blank in "YES
  // " does no harm because the whole keyword comes before it.
  RunWordCases(TryParseDynamicPasswordMode,
               {{u"S", true, dpm_SOFT},
                {u"Y", true, dpm_YES},
                {u"no", true, dpm_NO},
                {u" YES", false, 0},
                {u"YES ", true, dpm_YES},
                {u"", false, 0}},
               static_cast<TZUVDynamicPasswordMode>(99), "TryParseDynamicPasswordMode");
}

TEST(ZuvWordParsers, ProtoListFormat) {
  // Of the numbers, 1 and 3 are accepted while 0, 2 and 4 are not. The word for fplf_NOLIST is
  // "NONE"; "NOLIST" itself fails, because it departs from "NONE" at the third letter.
  RunWordCases(TryParseProtoListFormat,
               {{u"2", false, 0},
                {u"0", false, 0},
                {u"3", true, fplf_DIFF},
                {u" 1 ", true, fplf_NOLIST},
                {u"D", true, fplf_DIFF},
                {u"diff", true, fplf_DIFF},
                {u"NONE", true, fplf_NOLIST},
                {u"NOLIST", false, 0},
                {u"COUNT", false, 0},
                {u"4", false, 0}},
               static_cast<TZUVProtoListFormat>(99), "TryParseProtoListFormat");
}

TEST(ZuvWordParsers, WriterSubdirMode) {
  // The mode depends on where the separators stand, not on which of "_", "-" or "/" is used:
  // "Y/M/D" has two, "YM/D" and "Y/MD" one each. Texts are matched whole and untrimmed, so "NON"
  // and " Y/M/D" are refused, but letter case is ignored.
  RunWordCases(TryParseWriterSubdirMode,
               {{u"N", true, fwsm_NONE},
                {u"no", true, fwsm_NONE},
                {u"NONE", true, fwsm_NONE},
                {u"yyyy_mm_dd", true, fwsm_YYYY_MM_DD},
                {u"YYYY-MM-DD", true, fwsm_YYYY_MM_DD},
                {u"YYYY/MM/DD", true, fwsm_YYYY_MM_DD},
                {u"Y_M_D", true, fwsm_YYYY_MM_DD},
                {u"Y-M-D", true, fwsm_YYYY_MM_DD},
                {u"y/m/d", true, fwsm_YYYY_MM_DD},
                {u"YYYYMM_DD", true, fwsm_YYYYMM_DD},
                {u"YYYYMM-DD", true, fwsm_YYYYMM_DD},
                {u"YYYYMM/DD", true, fwsm_YYYYMM_DD},
                {u"YM_D", true, fwsm_YYYYMM_DD},
                {u"YM-D", true, fwsm_YYYYMM_DD},
                {u"YM/D", true, fwsm_YYYYMM_DD},
                {u"YYYYMMDD", true, fwsm_YYYYMMDD},
                {u"ymd", true, fwsm_YYYYMMDD},
                {u"YYYY_MMDD", true, fwsm_YYYY_MMDD},
                {u"YYYY-MMDD", true, fwsm_YYYY_MMDD},
                {u"YYYY/MMDD", true, fwsm_YYYY_MMDD},
                {u"Y_MD", true, fwsm_YYYY_MMDD},
                {u"Y-MD", true, fwsm_YYYY_MMDD},
                {u"Y/MD", true, fwsm_YYYY_MMDD},
                {u" Y/M/D", false, 0},
                {u"Y/M/D ", false, 0},
                {u"NON", false, 0},
                {u"", false, 0}},
               static_cast<TZUVWriterSubdirMode>(99), "TryParseWriterSubdirMode");
}

TEST(ZuvWordParsers, FileNameFormatAndInformerMode) {
  RunWordCases(TryParseFileNameFormat,
               {{u"l", true, fwff_LONG}, {u" Short ", true, fwff_SHORT}, {u"X", false, 0}},
               static_cast<TZUVWriterFileNameFormat>(99), "TryParseFileNameFormat");
  RunWordCases(TryParseInformerMode,
               {{u"seq", true, infm_Sequence}, {u"R", true, infm_Random}, {u"", false, 0}},
               static_cast<TZUVCLIInformerMode>(99), "TryParseInformerMode");
}

TEST(ZuvWordParsers, ClientListShowMode) {
  // "O" could mean ON or OFF and "N" could mean NO or NUMBER, so a second letter is needed. The
  // yes-like words "Y" and "ON" choose clsm_NUMBER, and the no-like words choose clsm_NONE.
  RunWordCases(TryParseClientListShowMode,
               {{u"O", false, 0},
                {u"N", false, 0},
                {u"Y", true, clsm_NUMBER},
                {u"ON", true, clsm_NUMBER},
                {u"of", true, clsm_NONE},
                {u"NO", true, clsm_NONE},
                {u"NU", true, clsm_NUMBER},
                {u"F", true, clsm_FULL},
                {u" i ", true, clsm_ID},
                {u"", false, 0}},
               static_cast<TZUVClientListShowMode>(99), "TryParseClientListShowMode");
}

TEST(ZuvWordParsers, WireInvertedMode) {
  // Any number other than zero means inverted, negative ones included. The value 10000000000 does
  // not fit 32 bits and guards against a narrow conversion that would refuse or wrap it.
  RunWordCases(TryParseWireInvertedMode,
               {{u"i", true, wim_INVERTED},
                {u"X", false, 0},
                {u"n", true, wim_NORMAL},
                {u" Normal ", true, wim_NORMAL},
                {u"1", true, wim_INVERTED},
                {u"-5", true, wim_INVERTED},
                {u"10000000000", true, wim_INVERTED},
                {u"0", true, wim_NORMAL},
                {u" 0 ", true, wim_NORMAL},
                {u"", false, 0}},
               static_cast<TZUVWireInvertedMode>(99), "TryParseWireInvertedMode");
}

TEST(ZuvWordParsers, RadioIfcType) {
  // Abbreviations and longer words are both refused here, as "CO" and "COMX" show. "UNKNOWN" is
  // refused as well, although the type table has a name for it, so a setting cannot select it.
  RunWordCases(TryParseRadioIfcType,
               {{u" com ", true, rit_COM},
                {u"vox", true, rit_VOX},
                {u"FILE", true, rit_FILE},
                {u"Ctrl", true, rit_CTRL},
                {u"SINUS", true, rit_SINUS},
                {u"cm108", true, rit_CM108},
                {u"UNKNOWN", false, 0},
                {u"CO", false, 0},
                {u"COMX", false, 0},
                {u"", false, 0}},
               static_cast<TZUVRadioIfcType>(99), "TryParseRadioIfcType");
}

TEST(ZuvWordParsers, DelimiterChar) {
  // Besides the text itself, a case needs the expected code unit. The default is a visible "|",
  // which makes a fallback easy to tell from a parsed character.
  struct Case {
    std::u16string text;
    char16_t expected;
  };
  const char16_t def = u'|';
  // A backslash starts an escape: "t" for tab, "x" or "ux" before hex digits, or plain decimal
  // digits, so "\59" and "\x3B" are both ";". Without one, the first character counts. Codes above
  // 0xFFFF give the default, as does a blank after the digits, while one before them is accepted.
  // "\0" is a real NUL and not the default.
  const Case cases[] = {
      {u"\\t", u'\t'},      {u"\\tab", u'\t'},    {u"\\x3B", u';'},  {u"\\X3b", u';'},
      {u"\\ux003B", u';'},  {u"\\UX003b", u';'},  {u"\\59", u';'},   {u";abc", u';'},
      {u"\\\\", u'\\'},     {u"", def},           {u"\\-1", def},    {u"\\x10000", def},
      {u"\\xFFFF", 0xFFFF}, {u"\\65535", 0xFFFF}, {u"\\65536", def}, {u"\\", def},
      {u"\\x", def},        {u"\\xZZ", def},      {u"\\T", def},     {u"\\ 32", u' '},
      {u"\\x 41", u'A'},    {u"\\x41 ", def},     {u"\\0", u'\0'},   {u"a", u'a'},
      {u"\\ux", def},
  };
  for (const Case& c : cases) {
    // Compared as int so that a failure prints character codes, which also shows control
    // characters.
    EXPECT_EQ(static_cast<int>(ParseDelimiterChar(c.text, def)), static_cast<int>(c.expected))
        << "case #" << (&c - cases);
  }
}

TEST(ZuvExtenders, ExtendersToTextFollowsTheFixedOrder) {
  struct Case {
    int32_t flags;
    const char16_t* text;
  };
  // 0x88B is 0x800 + 0x80 + 0x8 + 0x3: format 3 gives "DIFF", 0x8 gives "UTF8", and the two
  // speaker bits share one text that appears once. The order is not that of the bits, since UTF8
  // (0x8) precedes SoundAck (0x4). The bits 0x20, 0x2000 and 0x4000 have no text.
  const Case cases[] = {
      {0, u""},
      {0x88B, u"DIFF, UTF8, SpeakerInfo/Cache"},
      {0x1FFF,
       u"DIFF, UTF8, SoundAck, ShortFrames, NoMessagesFromServer, SpeakerInfo/Cache, "
       u"TempMuteBlock, NetChangeInfo, MoveClient, Extender1"},
      {0x1, u"NOLIST"},
      {0x2, u"COUNT"},
      {0x0C, u"UTF8, SoundAck"},
      {0x80, u"SpeakerInfo/Cache"},
      {0x800, u"SpeakerInfo/Cache"},
      {0x20 | 0x2000 | 0x4000, u""},
      {0x6040, u"NoMessagesFromServer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendersToText(c.flags), std::u16string(c.text)) << std::hex << c.flags;
  }
}

TEST(ZuvExtenders, MaskExtenders) {
  struct Case {
    int32_t flags;
    int32_t masked;
  };
  // Two conditions decide what survives. Without a list format in the low two bits, only 0x54 can
  // stay, so 0x0C becomes 0x04. Without UTF8 (0x8), the bits of 0x6A80 are cleared, so 0x281
  // becomes 0x01. With both present, as in 0x289, nothing is removed.
  const Case cases[] = {{0x0C, 0x04},   {0x281, 0x01},    {0x289, 0x289},
                        {0x7FFC, 0x54}, {0x7FFF, 0x7FFF}, {0x7FF7, 0x7FF7 & ~0x6A80},
                        {0, 0},         {0x43, 0x43}};
  for (const Case& c : cases) {
    EXPECT_EQ(MaskExtenders(c.flags), c.masked) << std::hex << c.flags;
  }
}

// ---------------------------------------------------------------- floats

TEST(ZuvFloats, ParseAndWriteWithDot) {
  struct Case {
    const char16_t* text;
    bool ok;
    double value;
  };
  // After blanks around it are dropped, the whole text must be a decimal number with a dot. Group
  // separators, hex notation, "inf", "nan", non-ASCII digits and values too large for a double are
  // refused.
  const Case cases[] = {
      {u"1.5", true, 1.5},    {u" 1.5 ", true, 1.5},  {u"-0.25", true, -0.25}, {u"+2", true, 2.0},
      {u"1e3", true, 1000.0}, {u".5", true, 0.5},     {u"1,5", false, 0},      {u"1 000", false, 0},
      {u"", false, 0},        {u"+-1", false, 0},     {u"abc", false, 0},      {u"inf", false, 0},
      {u"nan", false, 0},     {u"1e999", false, 0},   {u"1.5x", false, 0},     {u"0x10", false, 0},
      {u"\u0661", false, 0},  {u"1,000.5", false, 0},
  };
  for (const Case& c : cases) {
    // No accepted case has the value 42, so finding it afterwards shows that a refused text wrote
    // nothing.
    double v = 42.0;
    EXPECT_EQ(TryParseFloatDot(c.text, v), c.ok) << "case #" << (&c - cases);
    EXPECT_EQ(v, c.ok ? c.value : 42.0) << "case #" << (&c - cases);
  }
  EXPECT_EQ(FloatToStrDot(1.5), u"1.5");
  EXPECT_EQ(FloatToStrDot(0.1), u"0.1");
  EXPECT_EQ(FloatToStrDot(100.0), u"100");
  EXPECT_EQ(FloatToStrDot(-2.25), u"-2.25");
  EXPECT_EQ(FloatToStrDot(1234567.5), u"1234567.5");
  // The comparison is exact, so the writer must give enough digits to restore the same double. A
  // fixed small number of decimals would lose 1.0 / 3.0.
  for (double d : {0.01, 1.0 / 3.0, 12345.678, 1e-7, 3.5e20}) {
    double back = 0;
    ASSERT_TRUE(TryParseFloatDot(FloatToStrDot(d), back)) << d;
    EXPECT_EQ(back, d);
  }
}

// The process locale must not matter: a child switches to German (decimal
// comma) and reports what the helpers do there.
TEST(ZuvFloats, IgnoreTheProcessLocale) {
  // The locale belongs to a whole process, so the switch happens in a separate program and cannot
  // affect the other tests in this one.
  const std::string command = testsupport::TestBinDir() + "/obx_zuv_float_locale_prog";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so closing the pipe does not cut the child off
  // while it is still writing. The result is a wait status, which is why WIFEXITED comes before
  // WEXITSTATUS.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  // Exit code 77 is how the child reports a missing locale. It counts as a failure and not as a
  // skip, so the check cannot drop out unnoticed.
  ASSERT_NE(WEXITSTATUS(status), 77)
      << "the locale de_DE.UTF-8 is missing: generate it (localedef -i de_DE -f UTF-8 "
         "de_DE.UTF-8) as the set-up script does";
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out,
            "decimal=, parse(1,5)=no parse(1.5)=1.5 write(1.5)=1.5 write(1234567.25)=1234567.25\n");
}

// ---------------------------------------------------------------- writers

TEST(ZuvFieldWriters, HexEncodeLength) {
  struct Case {
    int32_t n;
    const char* header;
  };
  // Up to 127 the length is one byte in hex. Above that, the first byte is 0x80 plus the number of
  // value bytes that follow: 300 is 0x012C, two bytes, hence "82" and then "012C". Negative
  // lengths are written as "00".
  const Case cases[] = {{0, "00"},
                        {1, "01"},
                        {127, "7F"},
                        {128, "8180"},
                        {255, "81FF"},
                        {256, "820100"},
                        {300, "82012C"},
                        {65535, "82FFFF"},
                        {65536, "83010000"},
                        {16777215, "83FFFFFF"},
                        {16777216, "8401000000"},
                        {2147483647, "847FFFFFFF"},
                        {-1, "00"},
                        {-2147483647 - 1, "00"}};
  for (const Case& c : cases) EXPECT_EQ(HexEncodeLength(c.n), c.header) << c.n;
  // The unsigned form covers the upper half of the 32-bit range, which the signed one writes as
  // "00". These headers can be written, but the readers tested below refuse lengths above
  // 2147483647.
  EXPECT_EQ(HexEncodeLengthUnsigned(0xFFFFFFFFu), "84FFFFFFFF");
  EXPECT_EQ(HexEncodeLengthUnsigned(0x80000000u), "8480000000");
  EXPECT_EQ(HexEncodeLengthUnsigned(0u), "00");
  EXPECT_EQ(HexEncodeLengthUnsigned(171u), "81AB");
}

// The text buffer writes the same header in its own TLV appender.
TEST(ZuvFieldWriters, HeaderMatchesTheTextBufferTlv) {
  // The sizes lie on both sides of the points where the header grows. Zero is left out, because
  // TlvField writes nothing at all for an empty value.
  for (int32_t n : {1, 2, 127, 128, 129, 200, 255, 256, 4095, 65535, 65536, 70000}) {
    const std::string value(static_cast<size_t>(n), 'v');
    TTextBuf buf;
    TextBufInit(buf, 0);
    TextBufAppendTlv(buf, 'N', value);
    // Copied out before the buffer is freed, since the comparisons below still need the bytes. The
    // explicit length keeps the copy independent of a terminator.
    const std::string fromBuf(buf.Data, static_cast<size_t>(buf.Length));
    TextBufFree(buf);
    EXPECT_EQ(fromBuf, "N" + HexEncodeLength(n) + value) << n;
    EXPECT_EQ(TlvField('N', value), fromBuf) << n;
  }
}

TEST(ZuvFieldWriters, PrefixedTlvAndTaggedFields) {
  EXPECT_EQ(HexLengthPrefixed(""), "00");
  EXPECT_EQ(HexLengthPrefixed("abc"), "03abc");
  const std::string v200(200, 'x');
  EXPECT_EQ(HexLengthPrefixed(v200), "81C8" + v200);
  const std::string binary("\0\r\n\xFF", 4);
  EXPECT_EQ(HexLengthPrefixed(binary), "04" + binary);

  // An empty value drops the whole field, tag included, whereas HexLengthPrefixed writes "00" for
  // it. A reader therefore cannot tell an empty field from an absent one.
  EXPECT_EQ(TlvField('N', ""), "");
  EXPECT_EQ(TlvField('N', "hello"), "N05hello");
  EXPECT_EQ(TlvField('N', v200), "N81C8" + v200);
  // The literal is split because "\001a" in one piece would be read as an octal escape. The
  // expected bytes are a NUL tag, the length "01" and the letter "a", four in all, so the size is
  // given explicitly.
  EXPECT_EQ(TlvField(0, "a"), std::string("\0"
                                          "01a",
                                          4));

  // Two Cyrillic letters are four UTF-8 bytes.
  EXPECT_EQ(Utf8TlvField('2', u"\u0416\u0431"), "204\xD0\x96\xD0\xB1");
  EXPECT_EQ(Utf8TlvField('2', u""), "");
  // Reads as tag "8", length "02" and value "AB"; the leading "80" is not a long-form length byte.
  EXPECT_EQ(Utf8TlvField('8', u"AB"), "802AB");

  EXPECT_EQ(TaggedField("VX", "2014004"), "<VX>2014004</VX>");
  EXPECT_EQ(TaggedField("MS", ""), "<MS></MS>");
  // Without a tag there is no field, so the value is dropped as well. An empty value, in contrast,
  // keeps its pair of tags.
  EXPECT_EQ(TaggedField("", "value"), "");
  // Written as given: removing end tags from user text is the caller's job.
  EXPECT_EQ(TaggedField("MS", "a</MS>b"), "<MS>a</MS>b</MS>");
  EXPECT_EQ(TaggedCharField("CL", '1'), "<CL>1</CL>");
  // The NUL is written like any other character: four bytes of start tag, one NUL and five bytes
  // of end tag make ten.
  EXPECT_EQ(TaggedCharField("CL", 0), std::string("<CL>\0</CL>", 10));
  EXPECT_EQ(TaggedCharField("", '1'), "");
}

// ---------------------------------------------------------------- readers

enum Reader { kUnbounded, kPlain, kCmd, kChecked };
// Indexed by Reader, so the names must stay in the order of that enumeration.
const char* const kReaderNames[] = {"Unbounded", "ReadHexLength", "ReadHexLengthCmd",
                                    "ReadHexLengthChecked"};

// Runs one reader over the whole input; returns success, the value, the
// bytes consumed and the remaining count after the call.
struct ReadResult {
  // A failed read is reported with the marker value -7 and zero bytes consumed. For the unbounded
  // reader the remaining count is just the input size, as that reader does not take one.
  bool ok;
  int32_t value;
  int64_t consumed;
  int32_t remaining;
};

// Gives the four readers one calling form and checks their shared promise that a failed read
// changes neither cursor, value nor remaining count. A caller may thus try again once more bytes
// have arrived. The position is returned as a distance, because the copied buffer ends with this
// call.
ReadResult RunReader(Reader reader, const std::string& input) {
  // A copy of exactly the input's size, so ASan sees any over-read.
  std::vector<char> bytes(input.begin(), input.end());
  const char* start = bytes.data();
  const char* cursor = start;
  int32_t remaining = static_cast<int32_t>(bytes.size());
  int32_t value = -7;
  bool ok = false;
  switch (reader) {
    case kUnbounded:
      // This reader is bounded by an end pointer instead of a count, and so it has nothing to
      // reduce after a success.
      ok = ReadHexLengthUnbounded(cursor, start + bytes.size(), value);
      break;
    case kPlain:
      ok = ReadHexLength(cursor, remaining, value);
      break;
    case kCmd:
      ok = ReadHexLengthCmd(cursor, remaining, value);
      break;
    case kChecked:
      ok = ReadHexLengthChecked(cursor, remaining, value);
      break;
  }
  if (!ok) {
    EXPECT_EQ(value, -7) << kReaderNames[reader] << " changed the value on failure";
    EXPECT_EQ(cursor, start) << kReaderNames[reader] << " moved the cursor on failure";
    EXPECT_EQ(remaining, static_cast<int32_t>(bytes.size()))
        << kReaderNames[reader] << " changed remaining on failure";
  }
  return {ok, value, cursor - start, remaining};
}

TEST(ZuvFieldReaders, TableOfHeaders) {
  // Expected per reader: value, or -1 for a failure. consumed is the
  // header's size on success.
  struct Case {
    std::string input;
    int32_t unbounded, plain, checked;
    int64_t consumed;
  };
  const std::string ten(10, 'z');
  // In "8105" the first byte says that one value byte follows, which gives 5 after four digits.
  // Longer forms than needed are accepted, as "8100" and "840000000a" show. "80" names no value
  // bytes and reads as 128, except in the checked reader, which refuses it even with 200 bytes
  // behind it. That reader also fails when fewer bytes follow than the length announces.
  const Case cases[] = {
      {"00", 0, 0, 0, 2},
      {"05abcde", 5, 5, 5, 2},
      {"05abcd", 5, 5, -1, 2},  // 4 bytes after the header
      {"7f" + std::string(127, 'q'), 127, 127, 127, 2},
      {"80", 128, 128, -1, 2},
      {"80" + std::string(200, 'q'), 128, 128, -1, 2},
      {"8105" + ten, 5, 5, 5, 4},
      {"8105abc", 5, 5, -1, 4},
      {"81c8", 200, 200, -1, 4},
      {"82012C", 300, 300, -1, 6},
      {"82012c" + std::string(300, 'q'), 300, 300, 300, 6},
      {"847FFFFFFF", 2147483647, 2147483647, -1, 10},
      {"84FFFFFFFF", -1, -1, -1, 0},  // above 2^31 - 1
      {"8480000000", -1, -1, -1, 0},
      {"850000000001", -1, -1, -1, 0},  // count above four bytes
      {"85" + std::string(10, '0'), -1, -1, -1, 0},
      {"FF", -1, -1, -1, 0},
      {"8101", 1, 1, -1, 4},
      {"810", -1, -1, -1, 0},
      {"81", -1, -1, -1, 0},
      {"8", -1, -1, -1, 0},
      {"", -1, -1, -1, 0},
      {"0G", -1, -1, -1, 0},
      {"G0", -1, -1, -1, 0},
      {"81G0", -1, -1, -1, 0},
      {" 5", -1, -1, -1, 0},
      {"-1", -1, -1, -1, 0},
      {"8100", 0, 0, 0, 4},
      {"840000000a" + ten, 10, 10, 10, 10},
  };
  for (const Case& c : cases) {
    // Indexed by Reader. The plain column appears twice because ReadHexLength and ReadHexLengthCmd
    // must behave alike.
    const int32_t expected[] = {c.unbounded, c.plain, c.plain, c.checked};
    for (Reader r : {kUnbounded, kPlain, kCmd, kChecked}) {
      const ReadResult got = RunReader(r, c.input);
      const std::string where = std::string(kReaderNames[r]) + " of \"" + c.input.substr(0, 12) +
                                "\" (" + std::to_string(c.input.size()) + " bytes)";
      EXPECT_EQ(got.ok, expected[r] != -1) << where;
      // After a wrong success or failure the remaining values mean nothing, so they are compared
      // only when both sides agree on success.
      if (got.ok && expected[r] != -1) {
        EXPECT_EQ(got.value, expected[r]) << where;
        EXPECT_EQ(got.consumed, c.consumed) << where;
        if (r != kUnbounded) {
          EXPECT_EQ(got.remaining, static_cast<int32_t>(c.input.size() - c.consumed)) << where;
        }
      }
    }
  }
}

TEST(ZuvFieldReaders, UnboundedStopsAtTheGivenEnd) {
  const char text[] = "8101";
  const char* cursor = text;
  int32_t value = -7;
  // The end after "810": the second value digit lies outside.
  EXPECT_FALSE(ReadHexLengthUnbounded(cursor, text + 3, value));
  EXPECT_EQ(cursor, text);
  EXPECT_TRUE(ReadHexLengthUnbounded(cursor, text + 4, value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(cursor, text + 4);
  // With the end lying before the cursor, a distance computed without a sign would look huge. The
  // reader has to treat this as no input.
  const char* c2 = text + 2;
  EXPECT_FALSE(ReadHexLengthUnbounded(c2, text, value));  // end before cursor
  const char* none = nullptr;
  EXPECT_FALSE(ReadHexLengthUnbounded(none, text, value));
}

TEST(ZuvFieldReaders, RemainingSmallerThanTheBuffer) {
  // The remaining count, not the buffer, bounds the header.
  const std::string input = "8105abcdefghij";
  const char* cursor = input.data();
  // Three characters cover just "810" of the four-character header "8105". The buffer holds more,
  // but reading on would ignore the limit set by the caller.
  int32_t remaining = 3;
  int32_t value = 0;
  EXPECT_FALSE(ReadHexLength(cursor, remaining, value));
  EXPECT_FALSE(ReadHexLengthChecked(cursor, remaining, value));
  remaining = 1;
  EXPECT_FALSE(ReadHexLength(cursor, remaining, value));
  // A negative count must act as empty input and not turn into a large unsigned size.
  remaining = -5;
  EXPECT_FALSE(ReadHexLength(cursor, remaining, value));
  EXPECT_EQ(cursor, input.data());
  remaining = 9;  // header (4) + 5 value bytes exactly
  EXPECT_TRUE(ReadHexLengthChecked(cursor, remaining, value));
  EXPECT_EQ(value, 5);
  // The count is reduced by the header alone, 9 - 4 = 5. The value bytes are still unread and
  // remain for the caller to take.
  EXPECT_EQ(remaining, 5);
}

TEST(ZuvFieldReaders, EveryWrittenLengthReadsBack) {
  for (int64_t n : {0LL, 1LL, 127LL, 128LL, 255LL, 256LL, 65535LL, 65536LL, 16777215LL, 16777216LL,
                    2147483647LL}) {
    const std::string header = HexEncodeLength(static_cast<int32_t>(n));
    // The checked reader is left out, because the input is a bare header without the bytes that it
    // announces.
    for (Reader r : {kUnbounded, kPlain, kCmd}) {
      const ReadResult got = RunReader(r, header);
      EXPECT_TRUE(got.ok) << kReaderNames[r] << " " << n;
      EXPECT_EQ(got.value, n) << kReaderNames[r];
      EXPECT_EQ(got.consumed, static_cast<int64_t>(header.size()));
    }
    // A value of n bytes is really built here, so large lengths are skipped; the biggest in the
    // list would need 2 GB.
    if (n <= 300) {
      const std::string field = HexLengthPrefixed(std::string(static_cast<size_t>(n), 'v'));
      const ReadResult got = RunReader(kChecked, field);
      EXPECT_TRUE(got.ok) << n;
      EXPECT_EQ(got.value, n);
      EXPECT_EQ(got.remaining, n);
    }
  }
}

TEST(ZuvFieldReaders, HexToUInt32) {
  uint32_t v = 7;
  EXPECT_TRUE(HexToUInt32("FFFFFFFF", 8, v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_TRUE(HexToUInt32("00ab", 4, v));
  EXPECT_EQ(v, 0xABu);
  EXPECT_TRUE(HexToUInt32("000000000001", 12, v));  // leading zeros are not significant
  EXPECT_EQ(v, 1u);
  v = 7;
  EXPECT_FALSE(HexToUInt32("12G4", 4, v));
  EXPECT_EQ(v, 7u);
  // With a count of zero no character is looked at, so "zzz" is no error and the result is 0. The
  // call with a null pointer and a negative count below relies on the same rule.
  EXPECT_TRUE(HexToUInt32("zzz", 0, v));
  EXPECT_EQ(v, 0u);
  v = 7;
  EXPECT_TRUE(HexToUInt32(nullptr, -3, v));
  EXPECT_EQ(v, 0u);
  v = 7;
  // Caught by hand because the message is checked too. Nine digits starting with 1 need 33 bits,
  // so this overflow raises an exception, while a wrong digit merely returns false.
  try {
    HexToUInt32("100000000", 9, v);
    ADD_FAILURE() << "no exception";
  } catch (const EOverflow& e) {
    EXPECT_STREQ(e.what(), "Integer overflow");
  }
  EXPECT_EQ(v, 7u);
  // The overflow is raised before the ninth character is looked at.
  EXPECT_THROW(HexToUInt32("10000000G", 9, v), EOverflow);
  // EOverflow is one of the program's own exceptions.
  EXPECT_THROW(HexToUInt32("FFFFFFFF0", 9, v), Exception);
}

// ---------------------------------------------------------------- tagged

struct Field {
  // Tag and value are owned copies, so they can outlive the parsed buffer, into which a
  // TTaggedField merely points.
  std::string tag;
  std::string value;
  // Needed so that EXPECT_EQ can compare whole vectors of fields.
  bool operator==(const Field& o) const { return tag == o.tag && value == o.value; }
};

// Parses a copy of exactly the text's size with the given capacity.
int32_t Parse(const std::string& text, int32_t capacity, std::vector<Field>& fields) {
  std::vector<char> bytes(text.begin(), text.end());
  // At least one item is allocated even for capacity 0, so that Items is a real pointer. The
  // record still gets the requested capacity, which the parser has to respect.
  std::vector<TTaggedField> items(static_cast<size_t>(capacity > 0 ? capacity : 1));
  TTaggedFields record;
  record.Items = items.data();
  record.Capacity = capacity;
  const int32_t result =
      ParseTaggedFields(record, bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(record.Text, bytes.data());
  EXPECT_EQ(record.Length, static_cast<int32_t>(bytes.size()));
  fields.clear();
  // Count is read even when the result is -1: fields completed before the error remain in the
  // record, and the cases below rely on it.
  for (int32_t i = 0; i < record.Count; ++i) {
    const TTaggedField& f = items[static_cast<size_t>(i)];
    // Tag and value must lie inside the input, as the record refers to the caller's buffer and
    // holds no text of its own.
    EXPECT_GE(f.Tag, bytes.data());
    EXPECT_LE(f.Value + f.ValueLength, bytes.data() + bytes.size());
    fields.push_back({std::string(f.Tag, static_cast<size_t>(f.TagLength)),
                      std::string(f.Value, static_cast<size_t>(f.ValueLength))});
  }
  return result;
}

TEST(ZuvTaggedFields, Cases) {
  struct Case {
    std::string text;
    int32_t capacity;
    int32_t result;
    std::vector<Field> fields;
  };
  // A value runs to the first end tag with exactly the same name, so "</ABC>" does not close AB
  // and inner tags stay plain text. Fields beyond the capacity are not stored, yet their syntax is
  // still checked: with room for one, a complete second field gives 1 and a broken one gives -1.
  // Blanks are allowed between fields but not inside a tag.
  const Case cases[] = {
      {"<X>a<Y>b</Y></X><Z></Z>", 8, 2, {{"X", "a<Y>b</Y>"}, {"Z", ""}}},
      {"<AB>1</ABC></AB>", 8, 1, {{"AB", "1</ABC>"}}},
      {"<A>1</A><B>2</B>", 1, 1, {{"A", "1"}}},
      {"<A>1</A><B>2</B", 1, -1, {{"A", "1"}}},
      {"<A>1</A><B>2", 8, -1, {{"A", "1"}}},
      {" \t<A>1</A>\t <B>2</B>  ", 8, 2, {{"A", "1"}, {"B", "2"}}},
      {"<A B>x</A B>", 8, -1, {}},
      {"<A\tB>x</A\tB>", 8, -1, {}},
      {"<A></A", 8, -1, {}},     // under 7 bytes
      {"</A>x</A>", 8, -1, {}},  // begins with "</"
      {"x<A>1</A>", 8, -1, {}},
      {"<>1</>", 8, -1, {}},
      {"<>12345</>", 8, -1, {}},  // empty tag
      {"<ABCDEFG", 8, -1, {}},    // no '>'
      {"<ABCDEF>", 8, -1, {}},    // nothing after '>'
      {"<A>1</a>", 8, -1, {}},    // end tags are case-sensitive
      {"", 8, 0, {}},
      {"   \t ", 8, 0, {}},
      {"<A>x</A><B>y</B><C>z</C>", 0, 0, {}},
      {"<A><A></A>", 8, 1, {{"A", "<A>"}}},
      {"<A>1</A>junk", 8, -1, {{"A", "1"}}},
      {"<A></A></A>", 8, -1, {{"A", ""}}},
      {"<T>a</T</T>", 8, 1, {{"T", "a</T"}}},
      {"<SV>2.1</SV><AL>OK</AL><NT>room</NT>",
       64,
       3,
       {{"SV", "2.1"}, {"AL", "OK"}, {"NT", "room"}}},
  };
  for (const Case& c : cases) {
    std::vector<Field> fields;
    EXPECT_EQ(Parse(c.text, c.capacity, fields), c.result) << c.text;
    EXPECT_EQ(fields, c.fields) << c.text;
  }
}

TEST(ZuvTaggedFields, LongTags) {
  const std::string t(40, 'T');
  // The value holds "T...T>" without "</" and "</T...Tx>": neither ends it.
  const std::string value = "a" + t + ">" + "</" + t + "x>";
  std::vector<Field> fields;
  // Two fields are found, so the search went past the lookalike end tag inside the value and
  // stopped at the real one.
  EXPECT_EQ(Parse("<" + t + ">" + value + "</" + t + "><B>1</B>", 4, fields), 2);
  EXPECT_EQ(fields, (std::vector<Field>{{t, value}, {"B", "1"}}));
  // The end tag lacks its ">", so the first field never closes and nothing is stored.
  EXPECT_EQ(Parse("<" + t + ">" + value + "</" + t, 4, fields), -1);
  EXPECT_TRUE(fields.empty());
}

TEST(ZuvTaggedFields, FindIsExactAndPointsIntoTheBuffer) {
  const std::string text = "<NTU>a</NTU><nt>b</nt><NT>c</NT><NT>d</NT>";
  TTaggedField items[8];
  TTaggedFields record;
  record.Items = items;
  record.Capacity = 8;
  ASSERT_EQ(ParseTaggedFields(record, text.data(), static_cast<int32_t>(text.size())), 4);
  // Names are compared with case and over their full length, so NTU and nt, which come earlier,
  // are passed over. Of the two NT fields the first one wins.
  const TTaggedField* nt = FindTaggedField(record, "NT", 2);
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(std::string(nt->Value, nt->ValueLength), "c");  // the first NT
  // Compares addresses, not text: the result refers to the parsed buffer, which must therefore
  // stay alive while the field is in use.
  EXPECT_EQ(nt->Value, text.data() + text.find("c</NT>"));
  const TTaggedField* lower = FindTaggedField(record, "nt", 2);
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(std::string(lower->Value, lower->ValueLength), "b");
  const TTaggedField* ntu = FindTaggedField(record, "NTU", 3);
  ASSERT_NE(ntu, nullptr);
  EXPECT_EQ(std::string(ntu->Value, ntu->ValueLength), "a");
  EXPECT_EQ(FindTaggedField(record, "N", 1), nullptr);
  EXPECT_EQ(FindTaggedField(record, "NTUX", 4), nullptr);
  EXPECT_EQ(FindTaggedField(record, "NT", 0), nullptr);

  // A record that was never parsed has no fields, so a search in it finds nothing and needs no
  // earlier call to the parser.
  TTaggedFields empty;
  EXPECT_EQ(FindTaggedField(empty, "NT", 2), nullptr);
}

// ---------------------------------------------------------------- texts

class ConvertedTexts : public ::testing::Test {
 protected:
  // GoogleTest creates the fixture anew for each test, so no converter state passes from one test
  // to the next. UTF-8 needs two bytes for a Cyrillic letter and CP1251 one, which shows that
  // limits count bytes and not characters.
  void SetUp() override {
    utf8_.SetOptions(0);
    utf8_.SetCharset(u"UTF-8");
    cp1251_.SetOptions(0);
    cp1251_.SetCharset(u"CP1251");
  }
  TAnsiUnicodeConverter utf8_;
  TAnsiUnicodeConverter cp1251_;
};

TEST_F(ConvertedTexts, EncodeTextLimited) {
  // Fits: returned as converted, blanks and all.
  EXPECT_EQ(EncodeTextLimited(utf8_, 10, u" ab "), " ab ");
  EXPECT_EQ(EncodeTextLimited(utf8_, 0, u""), "");
  // Cut, then trimmed at both ends: never ends in a blank.
  EXPECT_EQ(EncodeTextLimited(utf8_, 4, u" ab cd"), "ab c");
  // Leading blanks do not use up the limit: " ab cd" cut to four bytes gives "ab c". At three
  // bytes the cut falls right after the inner blank, which is then trimmed, leaving "ab".
  EXPECT_EQ(EncodeTextLimited(utf8_, 3, u" ab cd"), "ab");
  EXPECT_EQ(EncodeTextLimited(utf8_, 5, u"abc   def"), "abc");
  // Two-byte letters in UTF-8, one byte in CP1251.
  const std::u16string cyr = u"\u0416\u0416\u0416";  // ЖЖЖ
  // Two letters take four bytes and a third would make six, so the fifth byte stays unused. Half a
  // letter is not written.
  EXPECT_EQ(EncodeTextLimited(utf8_, 5, cyr), "\xD0\x96\xD0\x96");
  EXPECT_EQ(EncodeTextLimited(cp1251_, 5, cyr), "\xC6\xC6\xC6");
  EXPECT_EQ(EncodeTextLimited(cp1251_, 2, cyr), "\xC6\xC6");
  // A surrogate pair (4 UTF-8 bytes) is one character and goes whole.
  const std::u16string emoji = u"ab\U0001F600";
  EXPECT_EQ(EncodeTextLimited(utf8_, 6, emoji), "ab\xF0\x9F\x98\x80");
  // "ab" and the emoji need 2 + 4 = 6 bytes. With five, both halves of the surrogate pair are
  // dropped together, as one alone would not be a valid character.
  EXPECT_EQ(EncodeTextLimited(utf8_, 5, emoji), "ab");
  EXPECT_EQ(EncodeTextLimited(utf8_, 3, u"a\U0001F600\U0001F600"), "a");
  // Nothing fits: the text empties and the loop ends.
  EXPECT_EQ(EncodeTextLimited(utf8_, 0, u"abc"), "");
  EXPECT_EQ(EncodeTextLimited(utf8_, -1, u"abc"), "");
  EXPECT_EQ(EncodeTextLimited(utf8_, 1, u"\u0416"), "");
  // A long text is cut in one pass, not one conversion per character.
  const std::u16string longText(200000, u'x');
  EXPECT_EQ(EncodeTextLimited(utf8_, 3, longText), "xxx");
  // Unicode blanks are trimmed too.
  EXPECT_EQ(EncodeTextLimited(utf8_, 3, u"a\u00A0\u3000bc"), "a");
}

TEST_F(ConvertedTexts, StripControlCharsTestsCharactersNotBytes) {
  // "é\u0001B": in UTF-8 é is two bytes, so a byte test would hit the B.
  for (TAnsiUnicodeConverter* conv : {&utf8_, &cp1251_}) {
    EXPECT_EQ(StripControlChars(u"\u00E9\u0001B", *conv), u"\u00E9B");
    EXPECT_EQ(StripControlChars(u"a\tb", *conv), u"a\tb");
    // Nine characters, given by count because the first is NUL. Controls below 0x20 are removed
    // except the tab tested above, while the blank and 0x7F stay.
    EXPECT_EQ(StripControlChars(std::u16string(u"\0\x08x\x0A\x0D\x1F y\x7F", 9), *conv),
              u"x y\x7F");
    EXPECT_EQ(StripControlChars(u"\u0416\u0001\u0436\U0001F600", *conv), u"\u0416\u0436\U0001F600");
    EXPECT_EQ(StripControlChars(u"", *conv), u"");
  }
}

TEST(ZuvByteTexts, ReplaceControlCharsAndUpperCase) {
  std::string s("a\x01\x1F\t\r\n \x7F\x80z", 10);
  // Works in place and keeps the length: the five control bytes become blanks and join the one
  // already there, making six. The tab is replaced too, unlike in StripControlChars, while 0x7F
  // and higher bytes stay.
  ReplaceControlChars(s.data(), static_cast<int32_t>(s.size()));
  EXPECT_EQ(s, "a" + std::string(6, ' ') + "\x7F\x80z");
  ReplaceControlChars(nullptr, 0);

  // The literal is split after \xE0, because the digits "09" would otherwise be read as part of
  // the hex escape.
  std::string u(
      "abz AZ{`\xE9\xE0"
      "09",
      12);
  // Only the bytes a to z change. The neighbours "{" and "`" test the edges of that range, and
  // bytes above 0x7F stay, since their meaning depends on the charset.
  UpperCaseAsciiBytes(u.data(), static_cast<int32_t>(u.size()));
  EXPECT_EQ(u, std::string("ABZ AZ{`\xE9\xE0"
                           "09",
                           12));
  UpperCaseAsciiBytes(nullptr, -1);
}

// ---------------------------------------------------------------- reopen-log signal

TEST(ZuvWordParsers, ReopenLogSignal) {
  // The digit at the end selects the signal, so "SIGUSR", "USR" and "U" are refused without it.
  // Plain numbers are ordinals and not system signal numbers: "0" is SIGUSR1 and "1" is SIGUSR2.
  RunWordCases(ParseReopenLogSignal,
               {{u"0", true, rls_SIGUSR1},
                {u" 1 ", true, rls_SIGUSR2},
                {u"2", false, 0},
                {u"-1", false, 0},
                {u"sigusr1", true, rls_SIGUSR1},
                {u"SIGUSR", false, 0},
                {u"usr1", true, rls_SIGUSR1},
                {u"USR", false, 0},
                {u" u1", true, rls_SIGUSR1},
                {u"U", false, 0},
                {u"SIGUSR2", true, rls_SIGUSR2},
                {u"Usr2", true, rls_SIGUSR2},
                {u"u2", true, rls_SIGUSR2},
                {u"HUP", false, 0},
                {u"", false, 0}},
               static_cast<TZUVReopenLogSignal>(99), "ParseReopenLogSignal");
}

// ---------------------------------------------------------------- status texts

std::string AsUtf8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

TEST(ZuvStatusTexts, Lines) {
  struct Case {
    std::u16string got;
    const char* want;
  };
  // IPv6 addresses get square brackets, as the port after "::1" could not be told apart otherwise.
  // In the password texts the flag alone decides whether the address is shown: false drops a given
  // address, and true with an empty one still writes the colon and blank.
  const Case cases[] = {
      {BackupServerModeText(true), "Backup server mode: ON"},
      {BackupServerModeText(false), "Backup server mode: OFF"},
      {ConnectingToServerText(u"::1", 10024), "Connecting to ZUV Server: [::1]:10024 ..."},
      {ConnectingToServerText(u"srv.example.org", 10024),
       "Connecting to ZUV Server: srv.example.org:10024 ..."},
      {ConnectingToProxyText(ZUV_PROXY_TYPE_SOCKS5, u"::1", 1080),
       "Connecting to proxy-server: SOCKS5:[::1]:1080 ..."},
      {ConnectingToProxyText(ZUV_PROXY_TYPE_HTTP, u"proxy.lan", 3128),
       "Connecting to proxy-server: HTTP:proxy.lan:3128 ..."},
      {DynamicPasswordRequestedText(false, u"ignored"), "Dynamic password is requested"},
      {DynamicPasswordRequestedText(true, u"a@b.org"), "Dynamic password is requested: a@b.org"},
      {DynamicPasswordRequestedText(true, u""), "Dynamic password is requested: "},
      {StaticPasswordRequestedText(false, u"x"), "Static password is requested"},
      {StaticPasswordRequestedText(true, u"x"), "Static password is requested: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsUtf8(c.got), c.want);
}

// ---------------------------------------------------------------- line output

TEST(ZuvTextOutput, LinesBufferedAndFlushed) {
  testsupport::TempDir dir;
  const std::string name = dir.File("out.txt");
  TTextFile file;
  ASSERT_EQ(RewriteTextFileNamedCode(file, name), 0);
  EXPECT_EQ(TextWriteLn(file, "abc"), 0);
  EXPECT_EQ(TextWriteLn(file, ""), 0);
  EXPECT_EQ(TextWriteLn(file, "\xC3\xA9"), 0);
  // Still in the buffer until a flush.
  EXPECT_EQ(testsupport::ReadFile(name), "");
  // The empty file seen just before and the three lines seen after show that the flush is what
  // writes the data.
  EXPECT_EQ(TextFlush(file), 0);
  EXPECT_EQ(testsupport::ReadFile(name), "abc\n\n\xC3\xA9\n");
  EXPECT_EQ(TextWriteLnFlush(file, "last"), 0);
  EXPECT_EQ(testsupport::ReadFile(name), "abc\n\n\xC3\xA9\nlast\n");
  // Nothing is waiting any more, and flushing an empty buffer succeeds.
  EXPECT_EQ(TextFlush(file), 0);
}

TEST(ZuvTextOutput, NoLineFeedAfterAFailedWrite) {
  // /dev/full refuses every write. A text of the buffer's size goes
  // straight to the device, so a line feed written after the failure would
  // be left waiting in the empty buffer.
  char buffer[4];
  TTextFile file;
  ASSERT_EQ(RewriteTextFileNamedBufCode(file, "/dev/full", buffer, sizeof buffer), 0);
  // Eight bytes do not fit the four-byte buffer, so the write reaches the device at once and the
  // error comes back from this call. The position of 0 checked next shows that no line feed was
  // queued after it.
  EXPECT_EQ(TextWriteLn(file, "abcdefgh"), ENOSPC);
  EXPECT_EQ(file.BufPos, 0);
  EXPECT_EQ(TextWriteLnFlush(file, "abcdefgh"), ENOSPC);
  EXPECT_EQ(file.BufPos, 0);

  // A line that fits is buffered with its line feed; the flush reports.
  EXPECT_EQ(TextWriteLn(file, "ab"), 0);
  // Two letters and the line feed fill three of the four bytes, so nothing has reached the device
  // yet. The error therefore appears at the flush, and a caller that checks only the write would
  // miss it.
  EXPECT_EQ(file.BufPos, 3);
  EXPECT_EQ(TextFlush(file), ENOSPC);

  // A file variable that was never opened reports EBADF from both calls, so no separate check for
  // an open file is needed before them.
  TTextFile closed;
  EXPECT_EQ(TextWriteLn(closed, "x"), EBADF);
  EXPECT_EQ(TextFlush(closed), EBADF);
}

// ---------------------------------------------------------------- number checks

TEST(ZuvNumberChecks, PortAndInt32Limit) {
  // The first two values and the smallest int32 lie below the range and 65536 lies just above it.
  // Port 0 does not count as a port number.
  for (const int32_t v : {0, -1, 65536, std::numeric_limits<int32_t>::min()}) {
    EXPECT_FALSE(IsPortNumber(v)) << v;
  }
  for (const int32_t v : {1, 10024, 65535}) EXPECT_TRUE(IsPortNumber(v)) << v;

  struct Case {
    int64_t in;
    bool ok;
    int64_t out;
  };
  // Large values are lowered to 2147483647 and still count as success, so 5000000000 becomes that
  // limit. Negative values are refused and left as they were.
  const Case cases[] = {
      {5000000000LL, true, 2147483647},
      {2147483648LL, true, 2147483647},
      {2147483647, true, 2147483647},
      {0, true, 0},
      {3600, true, 3600},
      {-1, false, -1},
      {std::numeric_limits<int64_t>::min(), false, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    // A copy, because the function changes its argument in place and the original is still needed
    // for the failure message.
    int64_t v = c.in;
    EXPECT_EQ(LimitToInt32(v), c.ok) << c.in;
    EXPECT_EQ(v, c.out) << c.in;
  }
}

}  // namespace
