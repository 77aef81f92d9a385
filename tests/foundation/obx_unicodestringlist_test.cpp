/*
 * Pins the UTF-16 helpers, the string list and the text line reader by their results. The byte
 * form and the case folding are tested first, since the list lookups below give folded matches.
 * List tests start from an empty list and set the sort mode and the duplicates rule before adding.
 * Reader tests write a file into a temporary directory, open it through a caller-supplied or
 * built-in buffer and pull lines into one reused TTextBuf.
 */
#include "foundation/containers/obx_unicodestringlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// ---- Stored form

TEST(UnicodeRawBytes, LowByteFirstAndBack) {
  const std::u16string text = u"A\u0141\uC0DE";
  const std::string raw = UnicodeToRawBytes(text);
  // The high byte of 'A' is zero, so the expected bytes hold an embedded zero and need the
  // explicit length of 6. U+0141 becomes 41 01 and U+C0DE becomes DE C0.
  EXPECT_EQ(raw, std::string("A\0\x41\x01\xDE\xC0", 6));
  EXPECT_EQ(RawBytesToUnicode(raw), text);
  EXPECT_EQ(UnicodeToRawBytes(u""), "");
  // An odd byte count: length / 2 units.
  EXPECT_EQ(RawBytesToUnicode(std::string("a\0b", 3)), u"a");
}

// ---- Folding

TEST(UnicodeFolding, PerUnitTable) {
  // The false rows guard against a fold that blindly sets bit 0x20. '[' and '{' are 5B and 7B, and
  // U+0141 and U+0161 have the low bytes of 'A' and 'a', yet both pairs must stay different.
  const struct {
    std::u16string a, b;
    bool same;
  } cases[] = {
      {u"SERVER", u"Server", true},
      {u"\u00C4RGER", u"\u00E4rger", true},                   // ÄRGER / ärger
      {u"\u00DE", u"\u00FE", true},                           // Þ / þ
      {u"\u00D7", u"\u00F7", false},                          // × and ÷ are no letters
      {u"\u00DF", u"SS", false},                              // ß stays ß
      {u"\u041F\u0420\u0418", u"\u043F\u0440\u0438", false},  // Cyrillic is not folded
      {u"\u0141", u"\u0161", false},                          // Ł is no š
      {u"\uC041", u"\uE061", false},                          // the high byte is never folded
      {u"[", u"{", false},
      {u"@", u"`", false},
      {u"abc", u"abcd", false},
      {u"", u"", true},
  };
  for (const auto& c : cases) {
    // The label narrows each unit to one char, so only ASCII rows read well in a failure message.
    EXPECT_EQ(SameTextFoldU(c.a, c.b), c.same) << std::string(c.a.begin(), c.a.end());
    // Equality and ordering must agree, or a sorted list would miss entries that compare as the
    // same text.
    EXPECT_EQ(CompareTextFoldU(c.a, c.b) == 0, c.same);
  }
}

TEST(UnicodeFolding, OrderIsFoldedUnitsThenLength) {
  // Raw units would put 'a' (0x61) after 'B' (0x42); folded they are 0x61 and 0x62, so 'a' comes
  // first.
  EXPECT_LT(CompareTextFoldU(u"a", u"B"), 0);
  EXPECT_GT(CompareTextFoldU(u"b", u"A"), 0);
  // The first two units fold to the same values, so the shorter text sorts first.
  EXPECT_LT(CompareTextFoldU(u"ab", u"ABC"), 0);
  EXPECT_GT(CompareTextFoldU(u"abc", u"AB"), 0);
  // Folded 'Ä' (U+00E4) sorts after 'z'.
  EXPECT_GT(CompareTextFoldU(u"\u00C4", u"z"), 0);
}

// ---- The list

TEST(UnicodeStringList, UnsortedAppendsAndFindsTheFirstMatch) {
  TUnicodeStringList list;
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(list.AddObject(u"Server", &a), 0);
  EXPECT_EQ(list.AddObject(u"Alpha", &b), 1);
  EXPECT_EQ(list.AddObject(u"SERVER", &c), 2);  // unsorted lists keep duplicates
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf(u"server"), 0);
  EXPECT_EQ(list.IndexOf(u"ALPHA"), 1);
  EXPECT_EQ(list.IndexOf(u"Beta"), -1);
  EXPECT_EQ(list.Get(2), u"SERVER");
  EXPECT_EQ(list.GetObject(1), &b);
  // Starts at a value no list returns, which shows that Find writes the index on a miss too. In an
  // unsorted list that index is the count, the place where an append would go.
  int32_t index = -5;
  EXPECT_FALSE(list.Find(u"Beta", index));
  EXPECT_EQ(index, 3);
}

TEST(UnicodeStringList, CyrillicCapitalsDoNotFindSmallLetters) {
  TUnicodeStringList list;
  list.AddObject(u"\u0441\u0435\u0440\u0432\u0435\u0440", nullptr);  // "сервер"
  // U+0421 and U+0441 remain different units after folding, so a word stored in small letters is
  // not found by its capital spelling.
  EXPECT_EQ(list.IndexOf(u"\u0421\u0415\u0420\u0412\u0415\u0420"), -1);
  EXPECT_EQ(list.IndexOf(u"\u0441\u0435\u0440\u0432\u0435\u0440"), 0);
}

TEST(UnicodeStringList, SortedInsertsInOrderAndSearchesByHalves) {
  TUnicodeStringList list;
  list.SetSorted(true);
  for (const char16_t* s : {u"delta", u"Alpha", u"charlie", u"BRAVO", u"echo"}) {
    list.AddObject(s, nullptr);
  }
  const std::vector<std::u16string> expected = {u"Alpha", u"BRAVO", u"charlie", u"delta", u"echo"};
  ASSERT_EQ(list.Count(), 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(list.Get(i), expected[static_cast<size_t>(i)]);
  EXPECT_EQ(list.IndexOf(u"bravo"), 1);
  EXPECT_EQ(list.IndexOf(u"ECHO"), 4);
  int32_t index = -1;
  // A miss in a sorted list gives the insert position. "c" is a prefix of "charlie" and so sorts
  // before it, at 2, while "zulu" belongs after the last entry, at 5.
  EXPECT_FALSE(list.Find(u"c", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find(u"zulu", index));
  EXPECT_EQ(index, 5);
  EXPECT_TRUE(list.Find(u"DELTA", index));
  EXPECT_EQ(index, 3);
}

TEST(UnicodeStringList, DuplicatesRule) {
  int first = 1, second = 2;
  {
    TUnicodeStringList list;
    // Sorting is switched on in each block because an unsorted list keeps duplicates, as the
    // append test above shows.
    list.SetSorted(true);
    list.SetDuplicates(dupError);
    list.AddObject(u"COM|/dev/ttyUSB0", &first);
    try {
      // Differs from the stored text in letter case alone, so it counts as a duplicate. The
      // refused add must leave the count and the first object as they were.
      list.AddObject(u"com|/DEV/TTYUSB0", &second);
      ADD_FAILURE() << "no exception";
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), "Duplicate string");
    }
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetObject(0), &first);
  }
  {
    TUnicodeStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupIgnore);
    list.AddObject(u"b", &first);
    list.AddObject(u"a", nullptr);
    // An ignored add returns the index of the entry already there, 1 because "a" sorted ahead of
    // it, and that entry keeps its old object.
    EXPECT_EQ(list.AddObject(u"B", &second), 1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetObject(1), &first);
  }
  {
    TUnicodeStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupAccept);
    list.AddObject(u"b", &first);
    // An accepted duplicate goes in at the position of the match, so the newer entry comes before
    // the older one.
    EXPECT_EQ(list.AddObject(u"B", &second), 0);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetObject(0), &second);
  }
}

TEST(UnicodeStringList, ObjectsReplaceAndClear) {
  TUnicodeStringList list;
  int a = 1, b = 2;
  list.AddObject(u"x", &a);
  // The objects are stack variables, so the list may only store these pointers and must not free
  // what it replaces or clears.
  list.SetObject(0, &b);
  EXPECT_EQ(list.GetObject(0), &b);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.IndexOf(u"x"), -1);
}

TEST(UnicodeStringList, IndexOutsideTheListIsAClearError) {
  TUnicodeStringList list;
  list.AddObject(u"x", nullptr);
  // With one entry, 1 is the first index past the end; -1 checks the lower bound.
  for (const int32_t i : {-1, 1, 1000}) {
    try {
      list.Get(i);
      ADD_FAILURE() << i;
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(i) + ")");
    }
    EXPECT_THROW(list.GetObject(i), EStringListError);
    EXPECT_THROW(list.SetObject(i, nullptr), EStringListError);
  }
}

TEST(UnicodeStringList, TurningSortingOnSortsTheEntries) {
  TUnicodeStringList list;
  list.AddObject(u"b", nullptr);
  list.AddObject(u"C", nullptr);
  list.AddObject(u"a", nullptr);
  // The entries were appended in the order b, C, a. By raw units 'C' (0x43) would come first; by
  // folded units it comes last.
  list.SetSorted(true);
  EXPECT_EQ(list.Get(0), u"a");
  EXPECT_EQ(list.Get(1), u"b");
  EXPECT_EQ(list.Get(2), u"C");
  EXPECT_EQ(list.IndexOf(u"c"), 2);
}

// ---- Line reader

struct ReadLine {
  std::string text;
  TTextLineEnd end;
  // Number of CRs removed directly before the LF; text no longer contains them.
  int32_t crs;
};

// Reads the whole file line by line with a file buffer of buf_size bytes.
std::vector<ReadLine> ReadAll(const std::string& path, int32_t buf_size) {
  // The file reads through this memory, so it is declared first and destroyed after the file.
  std::vector<char> buffer(static_cast<size_t>(buf_size));
  TTextFile file;
  // ASSERT macros need a function that returns void, so failures here are recorded and reading
  // goes on.
  EXPECT_EQ(ResetTextFileBufCode(file, path, buffer.data(), buf_size), 0);
  TTextBuf line;
  TextBufInit(line, 256);
  std::vector<ReadLine> out;
  // A file that ends in LF or 0x04 gives no extra empty line, because the end is reported as soon
  // as its last byte is consumed.
  while (!TextEof(file)) {
    TTextLineInfo info;
    EXPECT_EQ(TextReadLine(file, line, info), 0);
    // Data is zero-terminated after Length, but a line may hold zero bytes itself, so the text is
    // built from the length.
    EXPECT_EQ(line.Data[line.Length], 0);
    out.push_back(
        {std::string(line.Data, static_cast<size_t>(line.Length)), info.End, info.DroppedCRs});
    if (out.size() > 100) break;  // a reader that does not advance
  }
  return out;
}

TEST(TextReadLine, LineEndsTable) {
  // The literal with 0x04 is split before "b" because b is a hex digit and would be drawn into the
  // escape. Rows with zero bytes pass their length for the same reason as above.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<ReadLine> lines;
  } cases[] = {
      {"crs before lf go", "a\r\r\n", {{"a", tleLF, 2}}},
      {"inner cr stays", "a\rb\n", {{"a\rb", tleLF, 0}}},
      {"last line without lf", "one\ntwo", {{"one", tleLF, 0}, {"two", tleEOF, 0}}},
      {"eot ends and is consumed",
       std::string("a\x04"
                   "b\n",
                   4),
       {{"a", tleEOT, 0}, {"b", tleLF, 0}}},
      {"eot alone", std::string("\x04\x04", 2), {{"", tleEOT, 0}, {"", tleEOT, 0}}},
      {"low bytes copied",
       std::string("\x00\x01\x02\x03x\n", 6),
       {{std::string("\x00\x01\x02\x03x", 5), tleLF, 0}}},
      {"empty lines", "\n\r\n", {{"", tleLF, 0}, {"", tleLF, 1}}},
      {"final cr without lf stays", "a\r", {{"a\r", tleEOF, 0}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.File("lines");
    WriteFile(path, c.bytes);
    // A 3-byte file buffer splits lines, CR LF pairs and the 0x04 across refills.
    for (const int32_t buf_size : {3, 32768}) {
      const std::vector<ReadLine> got = ReadAll(path, buf_size);
      // Stops the test on a count mismatch, since the loop below indexes both vectors with the
      // same i.
      ASSERT_EQ(got.size(), c.lines.size()) << c.name << " " << buf_size;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, c.lines[i].text) << c.name << " " << buf_size << " line " << i;
        EXPECT_EQ(got[i].end, c.lines[i].end) << c.name << " " << buf_size << " line " << i;
        EXPECT_EQ(got[i].crs, c.lines[i].crs) << c.name << " " << buf_size << " line " << i;
      }
    }
  }
}

TEST(TextReadLine, EmptyFileGivesAnEmptyLine) {
  TempDir dir;
  const std::string path = dir.File("empty");
  WriteFile(path, "");
  TTextFile file;
  ASSERT_EQ(ResetTextFileNamedCode(file, path), 0);
  TTextBuf line;
  TextBufInit(line, 16);
  // Leftover content shows that a read at the end of the file still empties the reused line.
  TextBufAppend(line, "old", 3);
  TTextLineInfo info;
  EXPECT_EQ(TextReadLine(file, line, info), 0);
  EXPECT_EQ(line.Length, 0);
  EXPECT_EQ(info.End, tleEOF);
}

TEST(TextReadLine, LongLineComesBackWholeThroughTheGrowthSteps) {
  TempDir dir;
  const std::string path = dir.File("long");
  std::string big(20000, 'x');
  // Marks every 97th byte with a changing letter, so a chunk that is lost or misplaced during a
  // refill or growth shows up.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(path, std::string(1000, 'a') + "\n" + std::string(5000, 'b') + "\n" + big + "\nend");
  std::vector<char> buffer(4096);
  TTextFile file;
  ASSERT_EQ(ResetTextFileBufCode(file, path, buffer.data(), 4096), 0);
  TTextBuf line;
  TextBufInit(line, 256);  // 272 bytes
  ASSERT_EQ(line.Capacity, 272);

  // Room for 1024 bytes under the buffer's own rounding: (1024/4 + 1024 + 31) & ~15.
  ASSERT_EQ(TextReadLine(file, line), 0);
  EXPECT_EQ(std::string(line.Data, 1000), std::string(1000, 'a'));
  // 256 + 1024 + 31 is 1311, rounded down to a multiple of 16: 1296.
  EXPECT_EQ(line.Capacity, 1296);
  // Then room for 8192 bytes.
  ASSERT_EQ(TextReadLine(file, line), 0);
  EXPECT_EQ(line.Length, 5000);
  // 2048 + 8192 + 31 is 10271, which rounds down to 10256.
  EXPECT_EQ(line.Capacity, 10256);
  // Then an eighth more each time: 11538 -> 14448, 16254 -> 20336.
  ASSERT_EQ(TextReadLine(file, line), 0);
  EXPECT_EQ(std::string(line.Data, static_cast<size_t>(line.Length)), big);
  // 10256 plus an eighth is 11538, giving 14448; that plus an eighth is 16254, giving 20336, the
  // first size that holds 20000 bytes.
  EXPECT_EQ(line.Capacity, 20336);
  ASSERT_EQ(TextReadLine(file, line), 0);
  EXPECT_EQ(std::string(line.Data, static_cast<size_t>(line.Length)), "end");
  EXPECT_TRUE(TextEof(file));
}

TEST(TextReadLine, ReadErrorsReturnOrRaise) {
  TTextFile closed;
  TTextBuf line;
  // A file that was never opened gives an error code, not an exception.
  EXPECT_EQ(TextReadLine(closed, line), EBADF);

  TempDir dir;
  TTextFile file;
  // A directory opens for reading, and the read fails.
  ASSERT_EQ(ResetTextFileNamedCode(file, dir.path()), 0);
  EXPECT_EQ(TextReadLine(file, line), EISDIR);
  try {
    // The same read fails again here, and the raising form puts the path into its message.
    TextReadLineRaise(file, line);
    ADD_FAILURE() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_NE(e.Message().find(dir.path()), std::string::npos) << e.what();
  }
}

}  // namespace
