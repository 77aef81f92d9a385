/*
 * Checks the text helpers for number parsing and formatting, booleans, trimming, searching,
 * Latin-1 and UTF-8 conversion, and stderr redirection. Many tests loop over a table and send one
 * case through the 8-bit, 16-bit and counted forms of a helper, which must agree. Expected 16-bit
 * texts are often widened from the 8-bit ones with WidenLatin1, so a fault there shows up in many
 * tests besides its own. Output variables usually start at a marker value, which shows whether a
 * refused input left them alone. The stderr tests change state of the whole process, descriptor 2
 * and the umask, and have to put it back before other tests run.
 */
#include "foundation/text/obx_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "tests/support/test_support.h"

namespace {

// Bytes of a literal, NULs included.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  // Appending byte by byte keeps a zero in the middle; a string built from a plain char pointer
  // would end there. Values above 0x7F, such as 0xE9, keep their bit pattern through the cast.
  for (int c : b) s += static_cast<char>(c);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- parsing

struct Int32Case {
  const char* text;
  bool ok;
  // Compared only when ok is true; the 0 in refused rows is a filler.
  int32_t value;
};

// The grammar these rows pin down: leading blanks, one optional sign, then decimal digits up to
// the very end. Trailing blanks are refused although leading ones are skipped. 21474836470 is the
// int32 maximum with one more digit, so the overflow must be noticed while digits are still being
// added, not just at the last allowed place.
const Int32Case kInt32Cases[] = {
    {" -2147483648", true, INT32_MIN},
    {" +2147483647", true, INT32_MAX},
    {"0", true, 0},
    {"-0", true, 0},
    {"007", true, 7},
    {"\t\r\n 42", true, 42},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"21474836470", false, 0},
    {"99999999999999999999", false, 0},
    {"12 ", false, 0},
    {"1 2", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {" -", false, 0},
    {"", false, 0},
    {"   ", false, 0},
    {"0x10", false, 0},
    {"1e3", false, 0},
    {"--1", false, 0},
    {"+-1", false, 0},
    {"\xC2\xA0"
     "1",
     false, 0},  // bytes >= 0x80 are not blanks
};

TEST(TryParseInt, Table) {
  for (const Int32Case& c : kInt32Cases) {
    SCOPED_TRACE(c.text);
    const std::string a = c.text;
    const std::u16string w = WidenLatin1(a);
    // No row has 12345 as its value, so finding it afterwards proves that nothing was stored.
    const int32_t untouched = 12345;
    int32_t v1 = untouched, v2 = untouched, v3 = untouched, v4 = untouched, v5 = untouched,
            v6 = untouched;
    // Each form gets its own variable, so a value stored by one cannot hide a missing store in
    // another.
    EXPECT_EQ(TryParseInt(c.text, v1), c.ok);
    EXPECT_EQ(TryParseIntAnsi(c.text, v2), c.ok);
    EXPECT_EQ(TryParseIntW(w.c_str(), v3), c.ok);
    EXPECT_EQ(TryParseIntW(w, v4), c.ok);
    EXPECT_EQ(TryParseIntBuf(a.data(), static_cast<int32_t>(a.size()), v5), c.ok);
    EXPECT_EQ(TryParseIntA(a, v6), c.ok);
    const int32_t expect = c.ok ? c.value : untouched;
    for (int32_t v : {v1, v2, v3, v4, v5, v6}) EXPECT_EQ(v, expect);
  }
}

TEST(TryParseInt, Int64Bounds) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } const cases[] = {
      {" -9223372036854775808", true, INT64_MIN},
      {"+9223372036854775807", true, INT64_MAX},
      {"4294967296", true, 4294967296LL},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"92233720368547758070", false, 0},
      {"5 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::u16string w = WidenLatin1(c.text);
    // -1 is not the value of any row, so it serves as the marker for an untouched output here.
    int64_t a = -1, b = -1, d = -1;
    EXPECT_EQ(TryParseInt64W(w.c_str(), a), c.ok);
    EXPECT_EQ(TryParseInt64W(w, b), c.ok);
    EXPECT_EQ(TryParseInt64Buf(c.text, static_cast<int32_t>(std::strlen(c.text)), d), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.value);
      EXPECT_EQ(b, c.value);
      EXPECT_EQ(d, c.value);
    } else {
      EXPECT_EQ(a, -1);
    }
  }
}

TEST(TryParseInt, NullsAndCountedBuffers) {
  int32_t v = 9;
  EXPECT_FALSE(TryParseInt(nullptr, v));
  EXPECT_FALSE(TryParseIntW(static_cast<const char16_t*>(nullptr), v));
  // The null pointer comes with a positive length, so the pointer itself has to be checked and not
  // just the count.
  EXPECT_FALSE(TryParseIntBuf(nullptr, 5, v));
  EXPECT_FALSE(TryParseIntBuf("12", 0, v));
  EXPECT_FALSE(TryParseIntBuf("12", -3, v));
  EXPECT_EQ(v, 9);
  // The counted form stops at its length, not at a terminator.
  EXPECT_TRUE(TryParseIntBuf("1234", 2, v));
  EXPECT_EQ(v, 12);
  // Whole texts refuse an embedded NUL, also a leading one.
  EXPECT_FALSE(TryParseIntA(Bytes({'1', 0, '2'}), v));
  EXPECT_FALSE(TryParseIntA(Bytes({0, '2'}), v));
  // The length of 2 makes the NUL part of the text, so it counts as a character after the digit
  // and the text is refused.
  EXPECT_FALSE(TryParseIntW(std::u16string(u"7\0", 2), v));
  // The zero-terminated form ends at the NUL.
  EXPECT_TRUE(TryParseInt("15\0 x", v));
  // Only "15" is seen; the blank and the x behind the NUL would otherwise make the parse fail.
  EXPECT_EQ(v, 15);
}

// A port is an integer parse followed by a range check for 1 to 65535: "0", "65536" and "-1" are
// well-formed integers but are refused. " 80" passes even without a trim because the integer parse
// skips leading blanks, while " 80 " passes only in the trimming form.
TEST(ParsePort, Table) {
  struct Case {
    const char* text;
    bool ok_u;  // ParsePort / ParsePortBuf
    bool ok_a;  // ParsePortA trims first
    uint16_t port;
  } const cases[] = {
      {"1", true, true, 1},       {"65535", true, true, 65535}, {"0", false, false, 0},
      {"65536", false, false, 0}, {"-1", false, false, 0},      {"", false, false, 0},
      {" 80 ", false, true, 80},  {" 80", true, true, 80},      {"   ", false, false, 0},
      {"8o", false, false, 0},    {"+443", true, true, 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is no port in the table, so it marks an output that was not written.
    uint16_t p1 = 7, p2 = 7, p3 = 7;
    EXPECT_EQ(ParsePort(WidenLatin1(c.text), p1), c.ok_u);
    EXPECT_EQ(ParsePortBuf(c.text, static_cast<int32_t>(std::strlen(c.text)), p2), c.ok_u);
    EXPECT_EQ(ParsePortA(c.text, p3), c.ok_a);
    EXPECT_EQ(p1, c.ok_u ? c.port : 7);
    EXPECT_EQ(p2, c.ok_u ? c.port : 7);
    EXPECT_EQ(p3, c.ok_a ? c.port : 7);
  }
}

// ---------------------------------------------------------------- digits

TEST(WriteDec, Values) {
  const int32_t v32[] = {0, 7, -7, 10, 2147483647, INT32_MIN, -100};
  const char* t32[] = {"0", "7", "-7", "10", "2147483647", "-2147483648", "-100"};
  for (size_t i = 0; i < std::size(v32); ++i) {
    // 12 is the exact need of the longest value: "-2147483648" has 11 characters, plus the closing
    // zero.
    char buf[12];
    std::memset(buf, 'x', sizeof buf);
    int32_t count = -1;
    const char* p = WriteDecA(buf, 12, v32[i], count);
    EXPECT_STREQ(p, t32[i]);
    EXPECT_EQ(count, static_cast<int32_t>(std::strlen(t32[i])));
    // The text is right-aligned in the buffer, so the returned pointer is usually not the start of
    // it. For -100 the count is 4 and the pointer is buf + 7, with the zero in buf[11].
    EXPECT_EQ(p + count, buf + 11);  // digits end right before the zero
    char16_t wbuf[12];
    const char16_t* w = WriteDecW(wbuf, 12, v32[i], count);
    // Built from pointer and count, so this comparison does not depend on a closing zero.
    EXPECT_EQ(std::u16string(w, count), WidenLatin1(t32[i]));
    EXPECT_EQ(IntToStrA(v32[i]), t32[i]);
    EXPECT_EQ(Int32ToStrA(v32[i]), t32[i]);
    EXPECT_EQ(IntToStrU(v32[i]), WidenLatin1(t32[i]));
  }
  const int64_t v64[] = {0, INT64_MIN, INT64_MAX, 4294967296LL, -1};
  const char* t64[] = {"0", "-9223372036854775808", "9223372036854775807", "4294967296", "-1"};
  for (size_t i = 0; i < std::size(v64); ++i) {
    // "-9223372036854775808" has 20 characters, which with the closing zero makes 21.
    char buf[21];
    char16_t wbuf[21];
    int32_t count = -1;
    EXPECT_STREQ(WriteDec64A(buf, 21, v64[i], count), t64[i]);
    EXPECT_EQ(count, static_cast<int32_t>(std::strlen(t64[i])));
    const char16_t* w = WriteDec64W(wbuf, 21, v64[i], count);
    EXPECT_EQ(std::u16string(w, count), WidenLatin1(t64[i]));
    EXPECT_EQ(Int64ToStrA(v64[i]), t64[i]);
    EXPECT_EQ(Int64ToStrU(v64[i]), WidenLatin1(t64[i]));
  }
}

TEST(WriteDec, TooSmallBufferIsRefused) {
  char buf[21];
  int32_t count = 5;
  // The value 1 would fit easily, but the buffer must have room for the longest possible number.
  // The size is judged before the value, so a short buffer fails on every call and not only on
  // rare large numbers.
  EXPECT_THROW(WriteDecA(buf, 11, 1, count), EConvertError);
  EXPECT_THROW(WriteDec64A(buf, 20, 1, count), EConvertError);
  // The count went in as 5, so a refusal also clears it and a caller that catches the exception
  // holds no stale length.
  EXPECT_EQ(count, 0);
}

// The result has exactly width digits: shorter numbers get zeros in front, longer ones lose their
// leading digits (1234 at width 2 gives "34"). The sign is dropped, so -7 at width 3 gives "007".
// A width of zero or less writes nothing. INT32_MIN is the hard row, since its magnitude
// 2147483648 does not fit in an int32.
TEST(ZeroPad, Table) {
  struct Case {
    int32_t value, width;
    const char* text;
  } const cases[] = {
      {-7, 3, "007"},    {1234, 2, "34"},
      {0, 1, "0"},       {5, 0, ""},
      {5, -2, ""},       {INT32_MIN, 10, "2147483648"},
      {42, 6, "000042"}, {INT32_MAX, 12, "002147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    char* end = ZeroPadDecA(buf, c.value, c.width);
    EXPECT_EQ(std::string(buf, end), c.text);
    // The largest width in the table is 12 and the buffer holds 16, so this index stays inside it.
    // It also shows that no closing zero is added; the caller must use the returned end.
    EXPECT_EQ(buf[end - buf], '#');  // nothing written past the width
    char16_t wbuf[16];
    char16_t* wend = ZeroPadDecW(wbuf, c.value, c.width);
    EXPECT_EQ(std::u16string(wbuf, wend), WidenLatin1(c.text));
    EXPECT_EQ(ZeroPadIntToStrU(c.value, c.width), WidenLatin1(c.text));
  }
}

TEST(ParseFixedDigits, ReadsExactlyCount) {
  int32_t v = 0;
  const char* s = "20241231x";
  const char* p = ParseFixedDigitsA(s, 4, v);
  EXPECT_EQ(v, 2024);
  EXPECT_EQ(p, s + 4);
  p = ParseFixedDigitsA(p, 2, v);
  // Starting from 2024, the digits 1 and 2 give 20241 and then 202412. A caller that wants a
  // separate field must set the value to 0 first.
  EXPECT_EQ(v, 202412);  // the value continues from where it was
  v = 3;
  EXPECT_EQ(ParseFixedDigitsA(s, 0, v), s);
  EXPECT_EQ(v, 3);
  v = 0;
  try {
    // Reads "31x": two digits pass and the third character raises the exception.
    ParseFixedDigitsA(s + 6, 3, v);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Not digit character");
  }
  // A leading blank is an error here, unlike in the TryParseInt family.
  EXPECT_THROW(ParseFixedDigitsA(" 1", 2, v), EConvertError);
}

// ---------------------------------------------------------------- booleans

TEST(StrToBoolEx, Table) {
  // Words match in any letter case but must stand alone, so " yes" and "yes " fail. Numbers go by
  // the integer rules, where leading blanks are allowed: " 0" is false and each nonzero number,
  // also -1, is true. A number too large for the parse is refused and not taken as true.
  struct Case {
    const char16_t* text;
    bool ok, value;
  } const cases[] = {
      {u"yes", true, true},    {u"YES", true, true},    {u"True", true, true},
      {u"on", true, true},     {u"t", true, true},      {u"Y", true, true},
      {u"0", true, false},     {u"2", true, true},      {u"-1", true, true},
      {u" 0", true, false},    {u"no", true, false},    {u"False", true, false},
      {u"OFF", true, false},   {u"f", true, false},     {u"n", true, false},
      {u" yes", false, false}, {u"yes ", false, false}, {u"", false, false},
      {u"ja", false, false},   {u"oui", false, false},  {u"99999999999999999999", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowLatin1(c.text));
    // The opposite start values make a missing store visible: on success one of the two has to
    // change, and on failure both must stay as they are.
    bool v1 = true, v2 = false;
    EXPECT_EQ(StrToBoolEx(c.text, v1), c.ok);
    EXPECT_EQ(StrToBoolEx(c.text, v2), c.ok);
    if (c.ok) {
      EXPECT_EQ(v1, c.value);
      EXPECT_EQ(v2, c.value);
    } else {
      EXPECT_TRUE(v1);  // unchanged
      EXPECT_FALSE(v2);
    }
  }
  EXPECT_EQ(BoolToYesNoU(true), u"Yes");
  EXPECT_EQ(BoolToYesNoU(false), u"No");
}

// ---------------------------------------------------------------- trims

TEST(TextTrims, EightBitAndPointer) {
  EXPECT_EQ(TrimA(" \t a b \r\n"), "a b");
  // Control characters below the blank are trimmed too, not just tabs and line ends.
  EXPECT_EQ(TrimAnsi("\x01x\x1f"), "x");
  EXPECT_EQ(TrimA("   "), "");
  EXPECT_EQ(TrimA(""), "");
  EXPECT_EQ(TrimA("\xA0x\xA0"), "\xA0x\xA0");  // bytes >= 0x80 stay
  EXPECT_EQ(TrimLeftU(u" \u00A0x "), u"\u00A0x ");

  const char* text = "  ab c \n";
  const char* p = text;
  int32_t len = 8;
  // Both the pointer and the length are updated in place. Two blanks go at the front and a blank
  // and a line feed at the back, so 8 becomes 4 and p ends at text + 2.
  EXPECT_EQ(TrimPtr(p, len), 4);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(p, len), "ab c");
  p = text;
  len = 8;
  EXPECT_EQ(TrimLeftPtr(p, len), 6);
  EXPECT_EQ(p, text + 2);
  p = "   ";
  len = 3;
  EXPECT_EQ(TrimPtr(p, len), 0);
  len = -4;
  EXPECT_EQ(TrimPtr(p, len), 0);
  // A negative length is set to 0, so the caller can go on using it as a count.
  EXPECT_EQ(len, 0);
}

TEST(TextStrings, CopiesAndEscapes) {
  EXPECT_EQ(PCharToStrA(nullptr), "");
  EXPECT_EQ(PCharToStrA("abc"), "abc");
  EXPECT_EQ(SetStringA("a\0b", 3), std::string("a\0b", 3));
  EXPECT_EQ(SetStringAnsi("abc", 0), "");
  EXPECT_EQ(SetStringA(nullptr, 4), "");
  EXPECT_EQ(EscapeControlChars(u"\t"), u"\\x0009");
  // The backslash is escaped as well, so a literal backslash in the text cannot be mistaken for
  // the start of an escape.
  EXPECT_EQ(EscapeControlChars(u"\\"), u"\\x005C");
  EXPECT_EQ(EscapeControlChars(std::u16string(u"a\0b\x1f\x20\u00e9", 6)),
            u"a\\x0000b\\x001F \u00e9");
}

TEST(TextBytes, ControlAndZero) {
  // Tab is the exception among the control characters; CR, LF and NUL count, while 0x7F and bytes
  // from 0x80 up do not.
  EXPECT_FALSE(HasControlChars("a\tb", 3));
  EXPECT_TRUE(HasControlChars("a\rb", 3));
  EXPECT_TRUE(HasControlChars("a\n", 2));
  EXPECT_TRUE(HasControlChars(Bytes({'a', 0}).data(), 2));
  EXPECT_FALSE(HasControlChars("\x7f\x80 ", 3));
  EXPECT_FALSE(HasControlChars("\n", 0));
  std::vector<uint8_t> zeros(37, 0);
  for (size_t len = 0; len <= zeros.size(); ++len) {
    EXPECT_FALSE(HasNonZeroByte(zeros.data(), static_cast<int32_t>(len)));
  }
  for (size_t at = 0; at < zeros.size(); ++at) {
    zeros[at] = 0x80;
    EXPECT_TRUE(HasNonZeroByte(zeros.data(), static_cast<int32_t>(zeros.size()))) << at;
    // The length ends just before the nonzero byte, so a search that reads even one byte too far
    // returns true and fails here.
    EXPECT_FALSE(HasNonZeroByte(zeros.data(), static_cast<int32_t>(at)));
    zeros[at] = 0;
  }
}

// ---------------------------------------------------------------- searches

TEST(TextSearch, Chars) {
  // Positions count from 1, which leaves 0 free for "not found": "host.example" has 12 characters,
  // so the colon is number 13.
  EXPECT_EQ(CharPosU(u':', u"host.example:10022"), 13);
  EXPECT_EQ(CharPosU(u':', u"host"), 0);
  EXPECT_EQ(CharPosU(u':', u""), 0);
  const char16_t text[] = u"abcabc";
  EXPECT_EQ(FindWideChar(text, u'c', 6), text + 2);
  EXPECT_EQ(FindWideChar(text, u'c', 2), nullptr);
  EXPECT_EQ(FindWideChar(text, u'z', 6), nullptr);
  EXPECT_EQ(FindWideChar(text, u'a', 0), nullptr);
  EXPECT_EQ(FindWideCharPtr(u'b', text, 6), text + 1);
  EXPECT_EQ(CountWideChar(text, 6, u'a'), 2);
  EXPECT_EQ(CountWideChar(text, -1, u'a'), 0);
}

TEST(TextSearch, BytesAtEveryOffset) {
  // Cover every alignment and tail length of the searches.
  std::vector<char> buf(70, 'x');
  for (size_t len = 0; len <= buf.size(); ++len) {
    EXPECT_EQ(FindLF(buf.data(), static_cast<int32_t>(len)), nullptr);
    for (size_t at = 0; at < len; ++at) {
      buf[at] = '\n';
      EXPECT_EQ(FindLF(buf.data(), static_cast<int32_t>(len)), buf.data() + at);
      EXPECT_EQ(FindByte(10, buf.data(), static_cast<int32_t>(len)), buf.data() + at);
      EXPECT_EQ(CountByte(buf.data(), static_cast<int32_t>(len), 10), 1);
      // Put the filler back, or the next round would find this earlier line feed first and count
      // two.
      buf[at] = 'x';
    }
  }
  const char hi[] = "ab\xFF";
  // Where char is signed, this byte reads as -1, so the search has to compare unsigned bytes to
  // match 255.
  EXPECT_EQ(FindByte(0xFF, hi, 3), hi + 2);
  EXPECT_EQ(FindByte('a', nullptr, 3), nullptr);
  EXPECT_EQ(FindLF("\n", -1), nullptr);
  EXPECT_EQ(CountByte("aXaXa", 5, 'a'), 3);
}

TEST(TextBytes, CompareMoveReverse) {
  EXPECT_EQ(CompareBytes("abc", "abc", 3), 0);
  EXPECT_EQ(CompareBytes("abd", "abc", 3), 1);
  // The result is the difference of the first unequal bytes, here -254, and not just a sign.
  EXPECT_EQ(CompareBytes("a\x01", "a\xFF", 2), 1 - 255);  // unsigned bytes
  EXPECT_EQ(CompareBytes("\xFF", "\x00", 1), 255);
  EXPECT_EQ(CompareBytes("ab", "xy", 0), 0);

  char dst[16] = {};
  EXPECT_EQ(MoveBytes(dst, "0123456789abc", 13), dst + 13);
  EXPECT_EQ(std::string(dst, 13), "0123456789abc");
  EXPECT_EQ(MoveBytes(dst, "zz", 0), dst);
  EXPECT_EQ(MoveBytes(dst, "zz", -5), dst);
  // Overlapping shift inside one buffer keeps the bytes.
  char s[] = "abcdefgh";
  // Source and target overlap with the target ahead. A plain front-to-back copy would read bytes
  // it had already overwritten and give "abababab".
  MoveBytes(s + 2, s, 6);
  EXPECT_STREQ(s, "ababcdef");

  char r[5] = {};
  ReverseCopy(r, "abcd", 4);
  EXPECT_EQ(std::string(r, 4), "dcba");
}

// ---------------------------------------------------------------- ASCII, Latin-1

TEST(TextAscii, CaseAndRange) {
  EXPECT_TRUE(IsAsciiA(""));
  EXPECT_TRUE(IsAsciiA("abc\x7f"));
  EXPECT_FALSE(IsAsciiAnsi("ab\x80"));
  // The characters { @ ` sit directly beside the letter ranges, so a bound that is off by one
  // would change them.
  EXPECT_EQ(AsciiUpperCaseU(u"abz\u00e9{@`"), u"ABZ\u00e9{@`");
  EXPECT_EQ(AsciiUpperCaseA("abz\xe9{"), "ABZ\xe9{");
  EXPECT_EQ(AsciiLowerCaseU(u"AZ\u00c9[@"), u"az\u00c9[@");
}

TEST(TextLatin1, WidenNarrow) {
  const std::string bytes = Bytes({'A', 0, 0xE9, 0xFF});
  const std::u16string wide(u"A\0\u00e9\u00ff", 4);
  EXPECT_EQ(WidenLatin1(bytes), wide);
  EXPECT_EQ(WidenLatin1Ansi(bytes), wide);
  EXPECT_EQ(WidenLatin1Buf(bytes.data(), 4), wide);
  EXPECT_EQ(WidenLatin1Buf(bytes.data(), 0), u"");
  EXPECT_EQ(NarrowLatin1(wide), bytes);
  // Narrowing loses data above U+00FF: 0x20AC becomes 0xAC, with no error reported.
  EXPECT_EQ(NarrowLatin1(u"\u20ac"), "\xAC");  // low byte only
  char16_t w[4];
  EXPECT_EQ(WidenBuf(w, reinterpret_cast<const uint8_t*>(bytes.data()), 4), w + 4);
  EXPECT_EQ(std::u16string(w, 4), wide);
  uint8_t n[4];
  EXPECT_EQ(NarrowBuf(n, wide.data(), 4), n + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(n), 4), bytes);
}

// ---------------------------------------------------------------- UTF-8

TEST(TextUtf8, Decode) {
  // Decoding stops at the first malformed or cut sequence and returns what came before it; nothing
  // is replaced or skipped, so the 0x42 after FF is lost. For the pair, F0 9F 98 80 is U+1F600;
  // less 0x10000 that is 0xF600, whose upper ten bits give D83D and lower ten DE00.
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  } const cases[] = {
      {"two-byte", Bytes({0x41, 0xC3, 0xA9, 0x42}), u"A\u00e9B"},
      {"bad continuation", Bytes({0x41, 0xC3, 0x41}), u"A"},
      {"stray continuation", Bytes({0x41, 0x80}), u"A"},
      {"three-byte", Bytes({0xE2, 0x82, 0xAC}), u"\u20ac"},
      {"four-byte to pair", Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\xD83D\xDE00"},
      {"highest", Bytes({0xF4, 0x8F, 0xBF, 0xBF, 0x41}),
       u"\xDBFF\xDFFF"
       u"A"},
      {"above U+10FFFF", Bytes({0x41, 0xF4, 0x90, 0x80, 0x80}), u"A"},
      {"F5 lead", Bytes({0x41, 0xF5, 0x80, 0x80, 0x80}), u"A"},
      {"overlong two-byte", Bytes({0x41, 0xC0, 0xAF}), u"A"},
      {"overlong C1", Bytes({0x41, 0xC1, 0xBF}), u"A"},
      {"overlong three-byte", Bytes({0x41, 0xE0, 0x80, 0xAF}), u"A"},
      {"overlong four-byte", Bytes({0x41, 0xF0, 0x8F, 0xBF, 0xBF}), u"A"},
      {"encoded surrogate", Bytes({0x41, 0xED, 0xA0, 0x80}), u"A"},
      {"last below surrogates", Bytes({0xED, 0x9F, 0xBF}), u"\uD7FF"},
      {"cut two-byte", Bytes({0x41, 0xC3}), u"A"},
      {"cut four-byte", Bytes({0x41, 0xF0, 0x9F, 0x98}), u"A"},
      {"FF", Bytes({0x41, 0xFF, 0x42}), u"A"},
      {"NUL kept", Bytes({0x41, 0x00, 0x42}), std::u16string(u"A\0B", 3)},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8BufToUnicode(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text);
    EXPECT_EQ(Utf8StrToUnicode(c.bytes), c.text);
    EXPECT_EQ(Utf8DecodeU(c.bytes), c.text);
  }
  EXPECT_EQ(Utf8BufToUnicode(nullptr, 5), u"");
  EXPECT_EQ(Utf8BufToUnicode("ab", -1), u"");
}

TEST(TextUtf8, DecodeReadsNothingPastTheLength) {
  // A lead byte at the very end of an exact-size heap block: ASan reports a
  // read past it.
  for (const int lead : {0xC3, 0xE2, 0xF0}) {
    std::vector<uint8_t> v = {0x41, static_cast<uint8_t>(lead)};
    auto* heap = new uint8_t[v.size()];
    std::memcpy(heap, v.data(), v.size());
    EXPECT_EQ(Utf8BufToUnicode(heap, static_cast<int32_t>(v.size())), u"A");
    // Five characters are asked for but the block ends after two bytes, so the result is capped at
    // the length even though the last character is cut.
    EXPECT_EQ(Utf8PrefixBytes(heap, static_cast<int32_t>(v.size()), 5), 2);
    delete[] heap;
  }
}

TEST(TextUtf8, Length) {
  // A surrogate without its partner counts as 3 bytes, and a proper pair as 4. In "high high low"
  // the first unit stands alone and the other two pair up, which gives 7.
  struct Case {
    const char* name;
    std::u16string text;
    int64_t bytes;
  } const cases[] = {
      {"e-acute and euro", u"\u00e9\u20ac", 5},
      {"ascii", u"abc", 3},
      {"edges", u"\u007f\u0080\u07ff\u0800\uffff", 1 + 2 + 2 + 3 + 3},
      {"pair", u"\xD83D\xDE00", 4},
      {"pair between", u"a\xD83D\xDE00z", 6},
      {"lone high", u"\xD83D", 3},
      {"lone low", u"\xDE00", 3},
      {"low then high", u"\xDE00\xD83D", 6},
      {"high high low", u"\xD83D\xD83D\xDE00", 3 + 4},
      {"empty", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8LengthU(c.text), c.bytes);
  }
}

TEST(TextUtf8, LengthMatchesDecodedBytes) {
  // For a valid text the measure equals the byte count of its encoding.
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(Utf8LengthU(Utf8StrToUnicode(utf8)), static_cast<int64_t>(utf8.size()));
}

TEST(TextUtf8, PrefixBytes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, U+00E9, U+20AC
  const int32_t len = static_cast<int32_t>(s.size());
  // Indexed by the number of characters wanted: two take 1 + 2 = 3 bytes and three take 6. Asking
  // for more than the text holds gives its full length.
  const int32_t expect[] = {0, 1, 3, 6, 6, 6};
  for (int32_t n = 0; n < 6; ++n) EXPECT_EQ(Utf8PrefixBytes(s.data(), len, n), expect[n]) << n;
  EXPECT_EQ(Utf8PrefixBytes(s.data(), len, -1), 0);
  EXPECT_EQ(Utf8PrefixBytes(s.data(), 0, 3), 0);
  // Continuation bytes at the start belong to no character.
  EXPECT_EQ(Utf8PrefixBytes("\x80\x80"
                            "ab",
                            4, 1),
            3);
}

// ---------------------------------------------------------------- stderr

TEST(TextStderr, RedirectToFileCreates0600AndRestores) {
  testsupport::TempDir dir;
  const std::string path = dir.File("err.log");
  struct stat before {};
  ASSERT_EQ(fstat(2, &before), 0);
  // With a mask of 077, even a file created with 0666 would end up as 0600 and the check below
  // would prove nothing.
  const mode_t old_mask = umask(0);  // the mode must not depend on the umask
  const int saved = RedirectStderrToFile(path);
  // Put back before the assertion, which leaves the test on failure and would keep the mask at 0
  // for the rest of the process.
  umask(old_mask);
  ASSERT_GE(saved, 0);
  // The saved copy of the old stderr must not leak into programs started while the redirection is
  // active.
  EXPECT_EQ(fcntl(saved, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(2, "hello\n", 6), 6);
  RestoreStderr(saved);
  EXPECT_EQ(fcntl(saved, F_GETFD), -1);  // closed
  struct stat after {};
  ASSERT_EQ(fstat(2, &after), 0);
  // Inode and device together identify a file, so both are compared to show that descriptor 2 is
  // the old stderr again.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(path), "hello\n");

  // An existing file is truncated.
  const int again = RedirectStderrToFile(path);
  ASSERT_GE(again, 0);
  ASSERT_EQ(write(2, "x", 1), 1);
  RestoreStderr(again);
  // The file held 6 bytes from the first run; without truncation it would now read "xello" and a
  // line feed.
  EXPECT_EQ(testsupport::ReadFile(path), "x");
}

TEST(TextStderr, RedirectToNullAndFailures) {
  const int saved = RedirectStderrToNull();
  ASSERT_GE(saved, 0);
  struct stat st {};
  ASSERT_EQ(fstat(2, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  RestoreStderr(saved);

  testsupport::TempDir dir;
  EXPECT_EQ(RedirectStderrToFile(dir.File("no/such/dir/f")), -1);
  RestoreStderr(-1);  // does nothing
  // Neither the failed redirect nor the restore with -1 may close descriptor 2.
  ASSERT_EQ(fstat(2, &st), 0);
}
