/*
 * Checks the conversion of text between UTF-16 and byte charsets, through free functions that open
 * or are given an iconv descriptor, and through a converter object that keeps its charset from
 * call to call. Most expected values are spelled out as bytes or code units, so a fault that
 * cancels out over both directions still shows. Errors are treated differently by direction and by
 * layer: a '?' in place of the bad part, a Latin-1 reading of the whole input, an errno or an
 * exception. The iconv binding is shared by the whole process, so the fixture that replaces it
 * must restore it before other tests run.
 */
#include "foundation/charset/obx_ansi_unicode_converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"

namespace {

// Takes ints because a value such as 0xF0 in braces would be a narrowing error where char is
// signed. Values belong in 0 to 255.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A descriptor opened for one test and closed with it.
class Descriptor {
 public:
  // The target charset comes first, as in iconv_open: (charset, kIconvInternalName) encodes
  // UTF-16, and the swapped order decodes to it.
  Descriptor(const char* to, const char* from) : cd_(IconvOpenDescriptor(to, from)) {}
  // Also runs when a failed ASSERT leaves the test early, so the descriptor is not leaked.
  ~Descriptor() { IconvCloseDescriptor(cd_); }
  // A copy would close the same descriptor a second time.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Text and bytes must be exact images of each other, since each is used both as input and as
// expected result. Characters that the charset cannot hold therefore do not belong here.
struct RoundTrip {
  const char* charset;
  std::u16string text;
  std::string bytes;
};

}  // namespace

TEST(AnsiUnicodeConverter, RoundTripsPerCharset) {
  const RoundTrip cases[] = {
      {"KOI8-R", u"Привет, мир!",
       Bytes({0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4, ',', ' ', 0xCD, 0xC9, 0xD2, '!'})},
      {"KOI8-R", u"аЪ", Bytes({0xC1, 0xFF})},
      {"CP1251", u"Привет", Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
      {"CP1251", u"№ 5 €", Bytes({0xB9, ' ', '5', ' ', 0x88})},
      {"ISO-8859-1", u"café ÿ", Bytes({'c', 'a', 'f', 0xE9, ' ', 0xFF})},
      {"UTF-8", u"A\U0001F600", Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80})},
      {"UTF-8", u"中é", Bytes({0xE4, 0xB8, 0xAD, 0xC3, 0xA9})},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.charset);
    TAnsiUnicodeConverter conv;
    conv.SetOptions(0);
    // The names are ASCII, so widening them char by char is enough. The length leaves out the
    // terminating NUL, which would otherwise become part of the name.
    conv.SetCharset(
        std::u16string(c.charset, c.charset + std::char_traits<char>::length(c.charset)));
    ASSERT_TRUE(conv.IsConverting());
    EXPECT_EQ(conv.UnicodeToAnsi(c.text), c.bytes);
    EXPECT_EQ(conv.AnsiToUnicode(c.bytes), c.text);
    EXPECT_EQ(conv.BufToUnicode(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text);

    // The one-shot functions must agree with the bound converter. They return 0 for success and
    // deliver the text through the output argument.
    std::string bytes;
    EXPECT_EQ(UnicodeToCharset(c.text, bytes, c.charset), 0);
    EXPECT_EQ(bytes, c.bytes);
    std::u16string text;
    EXPECT_EQ(CharsetToUnicode(c.bytes, text, c.charset), 0);
    EXPECT_EQ(text, c.text);
    // Emptied so that the next check cannot pass on the text left by the previous call.
    text.clear();
    EXPECT_EQ(
        CharsetBufToUnicode(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), text, c.charset),
        0);
    EXPECT_EQ(text, c.text);
  }
}

// Text above U+FFFF travels as a surrogate pair both ways.
TEST(AnsiUnicodeConverter, Utf8HelpersKeepPairs) {
  // U+1F600 is the pair D83D DE00, so three UTF-16 units become 1 + 4 = 5 bytes. Halves encoded
  // one by one could not give this four-byte sequence.
  const std::u16string text = u"A\U0001F600";
  EXPECT_EQ(UnicodeToUtf8Iconv(text), Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(Utf8ToUnicodeIconv(Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80})), text);
  const std::string utf8 = Bytes({0xD0, 0x96, 0xF0, 0x9F, 0x98, 0x80});
  EXPECT_EQ(Utf8BufToUnicodeIconv(utf8.data(), static_cast<int32_t>(utf8.size())), u"Ж\U0001F600");
}

// Whatever the target charset cannot hold, and any invalid UTF-16, becomes
// one '?' and the rest of the text is kept.
TEST(AnsiUnicodeConverter, UnconvertibleAndInvalidUnitsBecomeQuestionMarks) {
  struct Case {
    const char* charset;
    std::u16string text;
    std::string expected;
  } const cases[] = {
      {"ISO-8859-1", u"\u4E2D", "?"},
      {"ISO-8859-1", u"a\u4E2Db", "a?b"},
      {"ISO-8859-1", u"x\U0001F600y", "x?y"},  // one character, one '?'
      {"KOI8-R", u"éЖ", Bytes({'?', 0xF6})},
      {"UTF-8", std::u16string(u"A") + char16_t(0xDC00) + u"B", "A?B"},  // lone low half
      {"UTF-8", std::u16string(u"A") + char16_t(0xD83D) + u"B", "A?B"},  // high half, no low
      {"UTF-8", std::u16string(u"A") + char16_t(0xD83D), "A?"},          // cut-off pair at the end
      {"ISO-8859-1", std::u16string(u"é") + char16_t(0xD83D), Bytes({0xE9, '?'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Descriptor cd(c.charset, kIconvInternalName);
    ASSERT_NE(cd.get(), NoIconvDescriptor());
    // Starts non-empty to show that the result replaces the old content and is not appended to it.
    std::string out = "stale";
    // A substituted character is no error in this direction: the call returns 0 even where '?' was
    // written. Decoding, tested below, does report it.
    EXPECT_EQ(IconvUnicodeToAnsi(cd.get(), c.text, out), 0);
    EXPECT_EQ(out, c.expected);

    TAnsiUnicodeConverter conv;
    conv.SetCharset(
        std::u16string(c.charset, c.charset + std::char_traits<char>::length(c.charset)));
    EXPECT_EQ(conv.UnicodeToAnsi(c.text), c.expected);
  }
}

// An invalid or cut-off byte sequence becomes '?' and the conversion goes on;
// the result still reports the failure, so that the system-charset helpers
// keep their Latin-1 fallback of the whole input.
TEST(AnsiUnicodeConverter, InvalidBytesBecomeQuestionMarksAndReportTheError) {
  // EILSEQ stands for a wrong sequence, EINVAL for input that ends inside one. In 'A', 0xC3, 'A'
  // the 0xC3 opens a two-byte sequence that 'A' cannot continue, so only 0xC3 becomes '?' and the
  // second 'A' is decoded by itself.
  struct Case {
    std::string bytes;
    std::u16string expected;
    int error;
  } const cases[] = {
      {Bytes({'A', 0xC3, 'A'}), u"A?A", EILSEQ},
      {Bytes({'A', 0xC3}), u"A?", EINVAL},
      {Bytes({0xFF, 'o', 'k'}), u"?ok", EILSEQ},
      {Bytes({'a', 0xC3, 0xA9}), u"aé", 0},
  };
  // One descriptor and one converter serve all cases in turn, so the valid last case also shows
  // that three failures before it left nothing behind.
  Descriptor cd(kIconvInternalName, "UTF-8");
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"utf-8");
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_EQ(IconvAnsiToUnicode(cd.get(), c.bytes, out), c.error);
    EXPECT_EQ(out, c.expected);
    out.clear();
    EXPECT_EQ(
        IconvBufToUnicode(cd.get(), c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out),
        c.error);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(conv.AnsiToUnicode(c.bytes), c.expected);

    // Failure: the whole text widens byte for byte.
    std::u16string widened;
    // The step through uint8_t matters where char is signed: 0xC3 would otherwise widen to U+FFC3
    // instead of U+00C3.
    for (char b : c.bytes) widened += static_cast<char16_t>(static_cast<uint8_t>(b));
    // For 'A', 0xC3 the descriptor functions give "A?", while the UTF-8 helpers drop that result
    // and give U+0041 U+00C3.
    const std::u16string sound = c.error == 0 ? c.expected : widened;
    EXPECT_EQ(Utf8ToUnicodeIconv(c.bytes), sound);
    EXPECT_EQ(Utf8BufToUnicodeIconv(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), sound);
  }
}

TEST(AnsiUnicodeConverter, EmptyInputGivesEmptyOutputWithoutIconv) {
  // "NOPE" cannot be opened, so a return of 0 together with an unchanged count shows that empty
  // input is settled before iconv is asked.
  const uint64_t opened = IconvOpenCount();
  std::string a = "x";
  std::u16string u = u"x";
  EXPECT_EQ(UnicodeToCharset(u"", a, "NOPE"), 0);
  EXPECT_EQ(a, "");
  EXPECT_EQ(CharsetToUnicode("", u, "NOPE"), 0);
  EXPECT_EQ(u, u"");
  u = u"x";
  EXPECT_EQ(CharsetBufToUnicode("abc", 0, u, "NOPE"), 0);
  EXPECT_EQ(u, u"");
  EXPECT_EQ(UnicodeToEnvCharset(u""), "");
  EXPECT_EQ(SystemToUnicode(""), u"");
  // A negative length counts as empty, and the buffer is not converted.
  EXPECT_EQ(Utf8BufToUnicodeIconv("abc", -1), u"");
  EXPECT_EQ(IconvOpenCount(), opened);

  // Comes after the count was compared, because from here on descriptors are opened on purpose.
  Descriptor cd("UTF-8", kIconvInternalName);
  a = "x";
  EXPECT_EQ(IconvUnicodeToAnsi(cd.get(), u"", a), 0);
  EXPECT_EQ(a, "");
  u = u"x";
  EXPECT_EQ(IconvAnsiToUnicode(cd.get(), "", u), 0);
  EXPECT_EQ(u, u"");

  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"KOI8-R");
  EXPECT_EQ(conv.UnicodeToAnsi(u""), "");
  EXPECT_EQ(conv.AnsiToUnicode(""), u"");
  EXPECT_EQ(conv.BufToUnicode("abc", 0), u"");
}

// Where iconv refuses the charset, the one-shot helpers give the Latin-1
// fallback and the errno; a closed descriptor gives the fallback and 0.
TEST(AnsiUnicodeConverter, Latin1Fallback) {
  // Latin-1 keeps units up to 0xFF as the byte of the same value and turns the others into '?'.
  // The non-zero return is what tells the caller that this is a fallback.
  std::string a;
  EXPECT_NE(UnicodeToCharset(u"é\u4E2Dz", a, "NOPE"), 0);
  EXPECT_EQ(a, Bytes({0xE9, '?', 'z'}));
  std::u16string u;
  EXPECT_NE(CharsetToUnicode(Bytes({0xE9, 'z'}), u, "NOPE"), 0);
  EXPECT_EQ(u, u"éz");

  // The two sides of the limit: U+00FF is the last unit that fits one byte, U+0100 the first that
  // does not.
  EXPECT_EQ(IconvUnicodeToAnsi(NoIconvDescriptor(), u"\u00FF\u0100", a), 0);
  EXPECT_EQ(a, Bytes({0xFF, '?'}));
  EXPECT_EQ(IconvAnsiToUnicode(NoIconvDescriptor(), Bytes({0x80, 0xFF}), u), 0);
  EXPECT_EQ(u, u"\u0080\u00FF");

  TAnsiUnicodeConverter closed;  // never bound: Latin-1 both ways
  EXPECT_EQ(closed.UnicodeToAnsi(u"é\u4E2D"), Bytes({0xE9, '?'}));
  EXPECT_EQ(closed.AnsiToUnicode(Bytes({0xE9})), u"é");
}

TEST(AnsiUnicodeConverter, BinIsByteForByte) {
  TAnsiUnicodeConverter conv;
  // Blanks around the name and its letter case do not count. BIN is then a bound charset that
  // needs no iconv, hence binary but not converting.
  conv.SetCharset(u" bin ");
  EXPECT_TRUE(conv.IsBinary());
  EXPECT_FALSE(conv.IsConverting());
  EXPECT_EQ(conv.CharsetName(), "BIN");
  std::string bytes;
  std::u16string units;
  // The upper half is where sign extension would show, with 0x80 turning into U+FF80.
  for (int b = 0x80; b <= 0xFF; ++b) {
    bytes += static_cast<char>(b);
    units += static_cast<char16_t>(b);
  }
  EXPECT_EQ(conv.AnsiToUnicode(bytes), units);
  EXPECT_EQ(conv.BufToUnicode(bytes.data(), static_cast<int32_t>(bytes.size())), units);
  EXPECT_EQ(conv.UnicodeToAnsi(units), bytes);
  EXPECT_EQ(conv.UnicodeToAnsi(u"a\u0100b"), "a?b");
}

TEST(AnsiUnicodeConverter, TheSameNameOpensTheDescriptorsOnce) {
  TAnsiUnicodeConverter conv;
  // The counter runs on through the whole process, so only differences from this value mean
  // something.
  const uint64_t before = IconvOpenCount();
  conv.SetCharset(u"cp1251");
  // One descriptor for each direction.
  EXPECT_EQ(IconvOpenCount(), before + 2);
  EXPECT_EQ(conv.CharsetName(), "CP1251");
  // Names are compared after trimming and upper-casing, so this spelling equals the bound one and
  // opens nothing.
  conv.SetCharset(u" CP1251");
  EXPECT_EQ(IconvOpenCount(), before + 2);
  EXPECT_TRUE(conv.IsConverting());
  EXPECT_EQ(conv.UnicodeToAnsi(u"Ж"), Bytes({0xC6}));
  conv.SetCharset(u"KOI8-R");
  EXPECT_EQ(IconvOpenCount(), before + 4);
  EXPECT_EQ(conv.UnicodeToAnsi(u"Ж"), Bytes({0xF6}));
}

// A name that failed is not remembered: repeating it raises again instead of
// leaving every later conversion silently in Latin-1.
TEST(AnsiUnicodeConverter, AnUnknownNameRaisesEveryTime) {
  TAnsiUnicodeConverter conv;
  // Bound to a working charset first, to show that a failed change also drops the old one: Ж gives
  // '?' below, not the 0xF6 of KOI8-R.
  conv.SetCharset(u"KOI8-R");
  // The second round repeats the name. Had the first failure stored it, the same-name shortcut
  // would return without raising.
  for (int round = 0; round < 2; ++round) {
    try {
      conv.SetCharset(u" Nope ");
      ADD_FAILURE() << "no exception in round " << round;
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
      // The message quotes the name as it was passed, blanks included, not the trimmed form.
      EXPECT_STREQ(e.what(), "Invalid or unknown charset name:  Nope ");
    }
    EXPECT_FALSE(conv.IsConverting());
    EXPECT_EQ(conv.CharsetName(), "");
    EXPECT_EQ(conv.UnicodeToAnsi(u"Ж"), "?");
  }
  // Non-ASCII names are never narrowed into a valid one ("ŕ" is 0x155).
  EXPECT_THROW(conv.SetCharset(u"\u0155TF-8"), EAnsiUnicodeConverterInvalidCharsetName);
  // The explicit length 7 carries the NUL and the X into the name. Code that stops at the NUL
  // would see a valid "UTF-8".
  EXPECT_THROW(conv.SetCharset(std::u16string(u"UTF-8\0X", 7)),
               EAnsiUnicodeConverterInvalidCharsetName);
  // The converter stays usable after failures: a good name binds it again.
  conv.SetCharset(u"KOI8-R");
  EXPECT_EQ(conv.UnicodeToAnsi(u"Ж"), Bytes({0xF6}));
}

TEST(AnsiUnicodeConverter, CheckCharsetNamePrefixesTheMessageAndKeepsTheClass) {
  EXPECT_NO_THROW(CheckCharsetName(u"koi8-r", u"[Auth] CharsetName", 0));
  // BIN is handled by the converter itself, so the check has to accept it beside the iconv names.
  EXPECT_NO_THROW(CheckCharsetName(u"BIN", u"", 0));
  struct Case {
    std::u16string name, prefix;
    const char* message;
  } const cases[] = {
      {u"NOPE", u"", "Invalid or unknown charset name: NOPE"},
      {u"NOPE", u"P", "P: Invalid or unknown charset name: NOPE"},
      {u" nOpe", u"[Server] CharsetName",
       "[Server] CharsetName: Invalid or unknown charset name:  nOpe"},
  };
  // An empty prefix must not leave a stray ": " in front. The name keeps its case and leading
  // blank, which gives two spaces after the colon in the last case.
  for (const Case& c : cases) {
    try {
      CheckCharsetName(c.name, c.prefix, 7);
      ADD_FAILURE() << c.message;
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A descriptor is reset before each conversion: one left in a shifted state
// (here by a raw iconv call that stops inside JIS X 0208 mode) does not
// corrupt the next text.
TEST(AnsiUnicodeConverter, StatefulCharsetStartsEachConversionClean) {
  Descriptor cd(kIconvInternalName, "ISO-2022-JP");
  ASSERT_NE(cd.get(), NoIconvDescriptor());
  char shift[] = "\x1b$B";
  // The pointer and the count are advanced by iconv, so it needs variables of its own. The count
  // of 3 leaves out the terminating NUL of the array.
  char* in = shift;
  size_t in_left = 3;
  char16_t buf[8];
  char* out = reinterpret_cast<char*>(buf);
  size_t out_left = sizeof buf;
  // Makes sure the escape sequence was accepted. Otherwise the descriptor would still be in ASCII
  // mode and the check below would prove nothing.
  ASSERT_NE(iconv(cd.get(), &in, &in_left, &out, &out_left), static_cast<size_t>(-1));
  std::u16string text;
  // Still in JIS mode, "abcd" would be taken as two double-byte characters.
  EXPECT_EQ(IconvAnsiToUnicode(cd.get(), "abcd", text), 0);
  EXPECT_EQ(text, u"abcd");

  // 0x30 0x21 in JIS X 0208 is U+4E9C.
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"ISO-2022-JP");
  // The input has no closing escape, so the converter's own descriptor is left shifted too, and
  // the next call has to start clean.
  EXPECT_EQ(conv.AnsiToUnicode("\x1b$B\x30\x21"), u"\u4E9C");
  EXPECT_EQ(conv.AnsiToUnicode("abcd"), u"abcd");
  // The encoder shifts back to ASCII at the end, and before a '?' (written
  // raw inside JIS mode it would pair with the next byte).
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u4E9C"), "\x1b$B\x30\x21\x1b(B");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u4E9C\U0001F600"), "\x1b$B\x30\x21\x1b(B?");
  // The encoder also starts in ASCII mode, so plain text gets no escape sequence.
  EXPECT_EQ(conv.UnicodeToAnsi(u"ab"), "ab");
}

TEST(AnsiUnicodeConverter, LongTextsGrowTheirBuffers) {
  std::u16string text;
  std::string utf8;
  // Every third character takes four bytes and the others three: 6667 * 4 + 13333 * 3 = 66667
  // bytes, from 26667 UTF-16 units. The mixed widths make it likely that a buffer fills up in the
  // middle of a character.
  for (int i = 0; i < 20000; ++i) {
    text += i % 3 == 0 ? u"\U0001F600" : u"中";
    utf8 += i % 3 == 0 ? "\xF0\x9F\x98\x80" : "\xE4\xB8\xAD";
  }
  EXPECT_EQ(UnicodeToUtf8Iconv(text), utf8);
  EXPECT_EQ(Utf8ToUnicodeIconv(utf8), text);
  // Each bad byte yields one unit on both paths, but the helper widens the whole input as Latin-1
  // while the converter writes 5000 question marks.
  std::string bad(5000, '\xFF');
  EXPECT_EQ(Utf8ToUnicodeIconv(bad).size(), 5000u);
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  EXPECT_EQ(conv.AnsiToUnicode(bad), std::u16string(5000, u'?'));
}

// The form into a caller's string gives what UnicodeToAnsi gives, whatever
// the string held before, and reuses its storage once it is large enough.
TEST(AnsiUnicodeConverter, IntoReusesTheCallersStorage) {
  struct Case {
    const char16_t* charset;  // nullptr: never bound
    std::u16string text;
  };
  // The spellings of UTF-8 and the plain ASCII rows guard against shortcuts taken for the wrong
  // charset. In UTF-16LE even "plain ASCII" takes two bytes a character, 22 in all, so copying it
  // unchanged would be wrong there.
  const Case cases[] = {
      {u"UTF-8", u"Привет, мир \U0001F600"},
      {u"UTF8", u"lone \xD800 and \xDC00, cut \xD83D"},
      {u"utf-8", u"\uFFFF\uFFFE\u0800\u07FF\u0080\u007F"},
      {u"UTF-8", u"plain ASCII"},
      {u"CP1251", u"plain ASCII"},
      {u"ISO-2022-JP", u"plain ASCII"},
      {u"UTF-16LE", u"plain ASCII"},
      {u"CP1251", u"Ж\u4E2Dz"},
      {u"ISO-2022-JP", u"a\u3042b"},
      {u"BIN", u"a\u0100\u00FFb"},
      {nullptr, u"é\u4E2D"},
      {u"UTF-8", u""},
  };
  for (const Case& c : cases) {
    TAnsiUnicodeConverter conv;
    if (c.charset != nullptr) conv.SetCharset(c.charset);
    std::string out = "left over from before";
    conv.UnicodeToAnsiInto(c.text.data(), c.text.size(), out);
    // UnicodeToAnsi serves as the reference here, its own results being checked in the tests
    // above.
    EXPECT_EQ(out, conv.UnicodeToAnsi(c.text)) << (c.charset ? "bound" : "closed");
  }
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  std::string out;
  // Each Ж takes two bytes in UTF-8, so 300 of them need 600, far more than the short text that
  // follows.
  const std::u16string long_text(300, u'Ж');
  conv.UnicodeToAnsiInto(long_text.data(), long_text.size(), out);
  // Only compared, never read through. The short text in between must neither shrink nor replace
  // the storage, or the last comparison could fail.
  const char* storage = out.data();
  const std::u16string short_text = u"short line";
  conv.UnicodeToAnsiInto(short_text.data(), short_text.size(), out);
  EXPECT_EQ(out, "short line");
  conv.UnicodeToAnsiInto(long_text.data(), long_text.size(), out);
  EXPECT_EQ(out.size(), 600u);
  EXPECT_EQ(out.data(), storage);
}

// The lookup takes its scope and library names, so "not found" can be forced.
class IconvBindingTest : public ::testing::Test {
 protected:
  // Runs after a failed test too. Without it the tests that follow would find iconv missing and
  // get Latin-1 results.
  void TearDown() override { InitIconv(TSymbolScope::Process, DefaultIconvLibraries()); }
};

TEST_F(IconvBindingTest, FoundInTheProcessScopeAtStart) {
  // Here 1 goes with a binding found in the process scope, and 0 below with none at all.
  EXPECT_EQ(IconvFound(), 1);
  EXPECT_EQ(InitIconv(), 1);
  DoneIconv();  // nothing was opened: the binding stays
  EXPECT_EQ(IconvFound(), 1);
  EXPECT_EQ(UnicodeToUtf8Iconv(u"é"), "\xC3\xA9");
}

TEST_F(IconvBindingTest, MissingIconvFallsBackToLatin1Everywhere) {
  // With no scope and no library names there is nowhere to look, which simulates a system without
  // iconv.
  EXPECT_EQ(InitIconv(TSymbolScope::None, {}), 0);
  EXPECT_EQ(IconvFound(), 0);
  EXPECT_EQ(InitIconv(TSymbolScope::None, {"c", "libzuv-no-such-library.so"}), 0);
  EXPECT_EQ(UnicodeToUtf8Iconv(u"é\u4E2D"), Bytes({0xE9, '?'}));
  // Each byte becomes a unit of its own, so the two bytes of é come out as two characters.
  EXPECT_EQ(Utf8ToUnicodeIconv("\xC3\xA9"), u"\u00C3\u00A9");
  TAnsiUnicodeConverter conv;
  // Without iconv even UTF-8 counts as an unknown charset. The converter remains usable
  // afterwards, as Latin-1.
  EXPECT_THROW(conv.SetCharset(u"UTF-8"), EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_EQ(conv.UnicodeToAnsi(u"é"), Bytes({0xE9}));
}

TEST_F(IconvBindingTest, ALibraryOpenedByNameIsHeldUntilDone) {
  // The missing first library does not end the search. The name libc.so.6 fits glibc, where iconv
  // is part of the C library.
  EXPECT_EQ(InitIconv(TSymbolScope::None, {"libzuv-no-such-library.so", "libc.so.6"}), 2);
  EXPECT_EQ(UnicodeToUtf8Iconv(u"Ж"), "\xD0\x96");
  // Unlike the binding found in the process scope, this one ends with DoneIconv, and conversions
  // drop to the Latin-1 fallback.
  DoneIconv();
  EXPECT_EQ(IconvFound(), 0);
  EXPECT_EQ(UnicodeToUtf8Iconv(u"Ж"), "?");
}

// The one-shot helpers and the tick are called from every thread; each
// worker owns its converter.
TEST(CharsetThreaded, HelpersAndConvertersInManyThreads) {
  // Shared by the workers, so it is atomic. They only count, and the total is checked after the
  // join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      // An iconv descriptor holds conversion state, so two threads must not convert through the
      // same one at once.
      TAnsiUnicodeConverter conv;
      conv.SetCharset(u"KOI8-R");
      uint32_t last = GetTickMs();
      for (int i = 0; i < 500; ++i) {
        if (UnicodeToUtf8Iconv(u"Ж\U0001F600") != "\xD0\x96\xF0\x9F\x98\x80") ++failures;
        if (Utf8ToUnicodeIconv("\xD0\x96") != u"Ж") ++failures;
        if (UnicodeToEnvCharset(u"plain") != "plain") ++failures;
        if (conv.AnsiToUnicode(conv.UnicodeToAnsi(u"Привет")) != u"Привет") ++failures;
        const uint32_t now = GetTickMs();
        if (TicksElapsed(last, now) > 60000) ++failures;  // never runs backwards
        // Moves along with each pass, so the limit of 60000 applies to one pass and not to the
        // whole run.
        last = now;
      }
    });
  }
  // The workers hold a reference to the counter, so they must end before it is read and goes out
  // of scope.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
