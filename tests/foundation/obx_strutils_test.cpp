/*
 * Checks the text helpers that cut fields out of delimited lines, take pieces of strings, trim
 * blanks and replace or find substrings. Most cases sit in tables that pair an input with its
 * exact result, with emphasis on the edges: index 0, negative counts, empty text and trailing
 * delimiters. Indexes and positions are 1-based throughout, and the plain and escaped field
 * functions differ in how they treat a trailing delimiter.
 */
#include "foundation/text/obx_strutils.h"

#include <gtest/gtest.h>

#include "foundation/text/obx_types.h"

// A text that is not empty has one field more than it has delimiters, so "a|b|" has three, the
// last one empty, while "" has none.
TEST(TextFields, Plain) {
  struct Case {
    const char* text;
    int32_t index;
    bool found;
    const char* field;
  } const cases[] = {
      {"a|b|", 1, true, "a"},  {"a|b|", 2, true, "b"}, {"a|b|", 3, true, ""},
      {"a|b|", 4, false, ""},  {"a|b|", 0, false, ""}, {"a|b|", -1, false, ""},
      {"", 1, false, ""},      {"|", 1, true, ""},     {"|", 2, true, ""},
      {"abc", 1, true, "abc"}, {"abc", 2, false, ""},  {"a||c", 2, true, ""},
      {"a||c", 3, true, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.index));
    // The old content proves that a failed lookup clears the output instead of leaving it as it
    // was.
    std::string fa = "junk";
    std::u16string fu = u"junk";
    EXPECT_EQ(GetFieldA(c.text, '|', c.index, fa), c.found);
    EXPECT_EQ(GetFieldU(WidenLatin1(c.text), u'|', c.index, fu), c.found);
    EXPECT_EQ(fa, c.field);
    EXPECT_EQ(fu, WidenLatin1(c.field));
  }
  EXPECT_EQ(FieldCountU(u"", u'|'), 0);
  EXPECT_EQ(FieldCountA("", '|'), 0);
  EXPECT_EQ(FieldCountU(u"a", u'|'), 1);
  EXPECT_EQ(FieldCountU(u"a|b|", u'|'), 3);
  EXPECT_EQ(FieldCountA("||", '|'), 3);
}

// The field is returned with its escape characters still in place, apart from a lone one at the
// end; RemoveEscapeCharU is the separate step that turns a\|b into a|b.
TEST(TextFields, Escaped) {
  struct Case {
    const char16_t* text;
    int32_t index;
    bool found;
    const char16_t* field;
  } const cases[] = {
      {u"a\\|b|c", 1, true, u"a\\|b"}, {u"a\\|b|c", 2, true, u"c"}, {u"a\\|b|c", 3, false, u""},
      {u"a|b|", 2, true, u"b"},        {u"a|b|", 3, false, u""},  // unlike GetFieldU
      {u"a||c", 2, true, u""},         {u"", 1, false, u""},        {u"x", 0, false, u""},
      {u"ab\\", 1, true, u"ab"},      // a trailing escape is dropped
      {u"\\\\|x", 1, true, u"\\\\"},  // an escaped escape does not hide the delimiter
      {u"\\\\|x", 2, true, u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowLatin1(c.text) + " #" + std::to_string(c.index));
    std::u16string f = u"junk";
    EXPECT_EQ(GetEscapedFieldU(c.text, u'|', u'\\', c.index, f), c.found);
    EXPECT_EQ(f, c.field);
  }
  // The count is the number of unescaped delimiters plus one, even for empty text. It can exceed
  // what GetEscapedFieldU finds: "a|b|" counts 3, but field 3 is reported as not found, so a loop
  // up to the count must heed the result.
  EXPECT_EQ(EscapedFieldCountU(u"", u'|', u'\\'), 1);
  EXPECT_EQ(EscapedFieldCountU(u"a\\|b|c", u'|', u'\\'), 2);
  EXPECT_EQ(EscapedFieldCountU(u"\\\\|x", u'|', u'\\'), 2);
  EXPECT_EQ(EscapedFieldCountU(u"a|b|", u'|', u'\\'), 3);

  EXPECT_EQ(RemoveEscapeCharU(u"a\\|b", u'\\'), u"a|b");
  // The character after an escape is kept whatever it is, so a doubled escape leaves one.
  EXPECT_EQ(RemoveEscapeCharU(u"a\\\\b", u'\\'), u"a\\b");
  EXPECT_EQ(RemoveEscapeCharU(u"ab\\", u'\\'), u"ab");
  EXPECT_EQ(RemoveEscapeCharU(u"", u'\\'), u"");
}

TEST(TextPieces, RightCopyStrip) {
  EXPECT_EQ(RightStrU(u"abc", 2), u"bc");
  EXPECT_EQ(RightStrU(u"abc", 3), u"abc");
  EXPECT_EQ(RightStrU(u"abc", 10), u"abc");
  EXPECT_EQ(RightStrU(u"abc", 0), u"");
  EXPECT_EQ(RightStrU(u"abc", -2), u"");
  struct TCase {
    const char* text;
    int32_t n;
    const char* want;
  };
  const TCase cases[] = {{"abc", 2, "bc"}, {"abc", 3, "abc"}, {"abc", 10, "abc"},    {"abc", 0, ""},
                         {"abc", -2, ""},  {"", 1, ""},       {"a\xffz", 2, "\xffz"}};
  for (const TCase& c : cases) {
    EXPECT_EQ(RightStrA(c.text, c.n), c.want) << c.text << " " << c.n;
  }
  // The explicit lengths keep the NUL inside the strings; built from a plain literal, they would
  // end before it.
  EXPECT_EQ(RightStrA(std::string("ab\0c", 4), 2), std::string("\0c", 2));
  // The start is 1-based. Values below 1 mean the beginning, 4 still gives the last character of
  // "abcd", and 5 is past the end and gives an empty string.
  EXPECT_EQ(CopyFromA("abcd", 2), "bcd");
  EXPECT_EQ(CopyFromA("abcd", 0), "abcd");
  EXPECT_EQ(CopyFromA("abcd", -7), "abcd");
  EXPECT_EQ(CopyFromA("abcd", 4), "d");
  EXPECT_EQ(CopyFromA("abcd", 5), "");
  EXPECT_EQ(CopyFromU(u"abcd", 3), u"cd");
  EXPECT_EQ(CopyFromU(u"abcd", 9), u"");
  EXPECT_EQ(StripTrailingCharU(u"a//b///", u'/'), u"a//b");
  EXPECT_EQ(StripTrailingCharU(u"///", u'/'), u"");
  EXPECT_EQ(StripTrailingCharU(u"ab", u'/'), u"ab");
}

TEST(TextBlanks, TrimAndCount) {
  EXPECT_TRUE(IsBlankCharU(u' '));
  EXPECT_TRUE(IsBlankCharU(u'\0'));
  EXPECT_TRUE(IsBlankCharU(u'\u0085'));
  EXPECT_TRUE(IsBlankCharU(u'\u00A0'));
  EXPECT_TRUE(IsBlankCharU(u'\u3000'));
  // Not all Unicode spaces are blanks here: U+2003 is refused, and so TrimU below leaves it at
  // both ends.
  EXPECT_FALSE(IsBlankCharU(u'\u2003'));
  EXPECT_FALSE(IsBlankCharU(u'!'));

  EXPECT_EQ(TrimU(u"\u3000\u00A0 ab c\t\u0085\u3000"), u"ab c");
  EXPECT_EQ(TrimU(u"\u2003x\u2003"), u"\u2003x\u2003");
  EXPECT_EQ(TrimU(u" \u3000 "), u"");
  EXPECT_EQ(TrimU(u""), u"");
  EXPECT_EQ(TrimRightU(u" a \u00A0"), u" a");

  EXPECT_EQ(CollapseSpacesU(u"a    b"), u"a b");
  EXPECT_EQ(CollapseSpacesU(u"  a  b c  "), u" a b c ");
  EXPECT_EQ(CollapseSpacesU(u"a\t\tb"), u"a\t\tb");  // spaces only

  // The five counted are a, 1, Z, U+00E9 and U+4E2D; blanks and punctuation are left out.
  EXPECT_EQ(CountAlnumCharsU(u"a1 Z-\u00e9\u00A0\u3000\u0085\u4e2d."), 5);
  EXPECT_EQ(CountAlnumCharsU(u""), 0);
}

// Without bit 0 in options only the first match is replaced. An empty old_text matches nothing and
// returns the text unchanged.
TEST(TextReplace, FirstAndAll) {
  struct Case {
    const char16_t* text;
    const char16_t* old_text;
    const char16_t* new_text;
    uint32_t options;
    const char16_t* result;
  } const cases[] = {
      {u"a</X>b</X>", u"</X>", u"", 0, u"ab</X>"},
      {u"a</X>b</X>", u"</X>", u"", rfReplaceAll, u"ab"},
      {u"aaa", u"a", u"aa", rfReplaceAll, u"aaaaaa"},  // no re-scan of inserted text
      {u"abc", u"", u"x", rfReplaceAll, u"abc"},
      {u"abc", u"z", u"x", rfReplaceAll, u"abc"},
      {u"abc", u"abc", u"", 0, u""},
      {u"", u"a", u"b", rfReplaceAll, u""},
      {u"xAx", u"a", u"b", rfReplaceAll, u"xAx"},  // case-sensitive
      {u"abab", u"ab", u"-", 2, u"-ab"},           // only bit 0 counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowLatin1(c.text) + " / " + NarrowLatin1(c.old_text));
    EXPECT_EQ(ReplaceSubstrU(c.text, c.old_text, c.new_text, c.options), c.result);
  }
  // PosU takes the text to find first and the text to search second. 0 means not found, which is
  // also the answer for an empty search text.
  EXPECT_EQ(PosU(u"b", u"abcb"), 2);
  EXPECT_EQ(PosU(u"cb", u"abcb"), 3);
  EXPECT_EQ(PosU(u"", u"abc"), 0);
  EXPECT_EQ(PosU(u"a", u""), 0);
  EXPECT_EQ(PosU(u"abcd", u"abc"), 0);
}
