/*
 * Checks byte-level text helpers against literal results: big-endian encoding and decoding,
 * trimming, splitting at a delimiter, replacing, counting, line-end search and a stream over a
 * string. Several tests walk a table of cases. The field and stream tests run as sequences
 * instead, where each call starts from the text or position the previous one left, so their lines
 * cannot be reordered.
 */
#include "net/obx_snps_bytetext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(BigEndian, EncodeDecodeAndSwap) {
  EXPECT_EQ(EncodeUInt16BE(0x1234), "\x12\x34"s);
  // The s suffix keeps the literal's full length; read as a C string, it would end at its leading
  // zero byte.
  EXPECT_EQ(EncodeUInt16BE(0x00FF), "\x00\xFF"s);
  EXPECT_EQ(EncodeUInt32BE(0x01020304u), "\x01\x02\x03\x04"s);
  EXPECT_EQ(EncodeUInt32BE(0xFF000080u), "\xFF\x00\x00\x80"s);
  EXPECT_EQ(SwapBytes32(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapBytes32(0xFF000080u), 0x800000FFu);
}

TEST(BigEndian, DecodeCountsBytesOutsideTheTextAsZero) {
  const std::string text = "\x12\x34\x56"s;
  struct Case {
    int64_t index;
    uint16_t expected;
  };
  // Indexes are 1-based. At 3 the low byte lies past the end, giving 0x5600; at 0 the high byte
  // lies before the start, giving 0x0012.
  const Case cases[] = {{1, 0x1234}, {2, 0x3456}, {3, 0x5600}, {4, 0}, {0, 0x0012}, {-5, 0}};
  for (const Case& c : cases) EXPECT_EQ(DecodeUInt16BE(text, c.index), c.expected) << c.index;
  EXPECT_EQ(DecodeUInt16BE("", 1), 0);
}

TEST(Trims, SpacesOnly) {
  EXPECT_EQ(TrimBlanksLeft("  a b  "), "a b  ");
  EXPECT_EQ(TrimBlanksRight("  a b  "), "  a b");
  EXPECT_EQ(TrimBlanks("  a b  "), "a b");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks(""), "");
  // Tabs and line ends are not blanks here.
  EXPECT_EQ(TrimBlanks("\t a \r\n"), "\t a \r\n");
}

TEST(Delimiters, LeftAndRight) {
  struct Case {
    const char* text;
    const char* delimiter;
    const char* left;
    const char* right;
  };
  // The first occurrence splits the text, so a::b::c leaves b::c on the right. With a missing or
  // empty delimiter both functions return the whole text.
  const Case cases[] = {
      {"host:port", ":", "host", "port"},
      {"a::b::c", "::", "a", "b::c"},
      {"nodelimiter", ":", "nodelimiter", "nodelimiter"},
      {"x=1", "", "x=1", "x=1"},
      {":lead", ":", "", "lead"},
      {"trail:", ":", "trail", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextLeftOfDelimiter(c.text, c.delimiter), c.left) << c.text;
    EXPECT_EQ(TextRightOfDelimiter(c.text, c.delimiter), c.right) << c.text;
  }
}

TEST(Delimiters, TakeFieldConsumesTheText) {
  std::string text = "a,b,,c";
  EXPECT_EQ(TakeField(text, ","), "a");
  EXPECT_EQ(text, "b,,c");
  EXPECT_EQ(TakeField(text, ","), "b");
  // The two adjacent commas enclose an empty field, which is returned rather than skipped.
  EXPECT_EQ(TakeField(text, ","), "");
  EXPECT_EQ(text, "c");
  EXPECT_EQ(TakeField(text, ","), "c");
  EXPECT_EQ(text, "");

  // Both the field and the remaining text are trimmed, so the spaces after the equals sign are
  // gone before the second call.
  std::string spaced = "  key  =  some value  ";
  EXPECT_EQ(FetchTrimmedField(spaced, "="), "key");
  EXPECT_EQ(spaced, "some value");
  EXPECT_EQ(FetchTrimmedField(spaced, "="), "some value");
  EXPECT_EQ(spaced, "");
}

TEST(ReplaceAllA, Cases) {
  EXPECT_EQ(ReplaceAllA("a-b-c", "-", "+"), "a+b+c");
  // Matches are taken from the left without overlap: the first two letters become b and the third
  // stays.
  EXPECT_EQ(ReplaceAllA("aaa", "aa", "b"), "ba");
  // Replaced text is not scanned again.
  EXPECT_EQ(ReplaceAllA("aXa", "a", "aa"), "aaXaa");
  EXPECT_EQ(ReplaceAllA("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAllA("", "a", "x"), "");
  EXPECT_EQ(ReplaceAllA("abcabc", "abc", ""), "");
}

TEST(CountCharA, Cases) {
  EXPECT_EQ(CountCharA("a.b.c.", '.'), 3u);
  EXPECT_EQ(CountCharA("", '.'), 0u);
  EXPECT_EQ(CountCharA("\0\0"s, '\0'), 2u);
}

TEST(FindLineEnd, Terminators) {
  struct Case {
    std::string text;
    size_t from;
    int64_t pos;
    std::string terminator;
  };
  // Two different line-end characters in a row form one terminator, while a repeated one ends the
  // line after its first character. Positions count from the start of the text, not from the
  // search start: searching from 2 finds 3.
  const Case cases[] = {
      {"AB\r\nCD", 0, 2, "\r\n"}, {"AB\n\rCD", 0, 2, "\n\r"},
      {"AB\rCD", 0, 2, "\r"},     {"AB\nCD", 0, 2, "\n"},
      {"AB\n\nCD", 0, 2, "\n"},   {"AB\r\rCD", 0, 2, "\r"},
      {"AB", 0, -1, ""},          {"", 0, -1, ""},
      {"\r", 0, 0, "\r"},         {"AB\r", 0, 2, "\r"},
      {"A\nB\r\n", 2, 3, "\r\n"}, {"A\n", 5, -1, ""},
  };
  for (const Case& c : cases) {
    // Preset so that a search without a hit must clear it to pass.
    std::string terminator = "junk";
    EXPECT_EQ(FindLineEnd(c.text, terminator, c.from), c.pos) << c.text;
    EXPECT_EQ(terminator, c.terminator) << c.text;
  }
}

TEST(SynaStringStream, ReadsFromPositionAndAppends) {
  std::string data = "0123456789";
  TSynaStringStream stream(data, 4);
  EXPECT_EQ(stream.Remaining(), 6u);
  uint8_t buf[4];
  EXPECT_EQ(stream.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "4567");
  EXPECT_EQ(stream.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(stream.Read(buf, sizeof buf), 0u);
  EXPECT_EQ(stream.Remaining(), 0u);
  // The stream works on the caller's own string: the write lengthens data, and the read position
  // stays at 10, leaving two bytes to read.
  WriteTextToStream(stream, "ab");
  EXPECT_EQ(data, "0123456789ab");
  EXPECT_EQ(stream.Remaining(), 2u);
}

}  // namespace
