// The DTMF command table on its own: the list text parsed into entries (what
// is taken, what is dropped, the STATUS error), the command words, the
// renderings of the log lines and the match of a collection's tail.
#include "engine/obx_zuv_dtmf_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

using Strings = std::vector<std::string>;

// Relative program paths are resolved against this: "bin/run.sh" gives /opt/zuv/bin/run.sh and
// "../tools/x" gives /opt/tools/x.
const std::u16string kBase = u"/opt/zuv";

std::string U8(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// The table's renderings, one per entry.
Strings Rendered(const TZUVCLIDtmfCommands& table) {
  Strings out;
  for (const TZUVCLIDtmfCommand& e : table) out.push_back(U8(DtmfCommandToText(e)));
  return out;
}

// An exception from the parser would take this local table with it, so the STATUS test, which
// looks at what was kept, passes a table of its own.
Strings Parsed(const std::u16string& text) {
  TZUVCLIDtmfCommands table;
  ParseDtmfCommands(text, kBase, table);
  return Rendered(table);
}

TEST(DtmfCommandTable, TheListOfTheExampleLoadsTwoEntriesAndDropsTheOverlappingThird) {
  TZUVCLIDtmfCommands table;
  ParseDtmfCommands(u"123:RESET;456:NETWORK:Test;12:NETWORK:X", kBase, table);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].Code, dcc_RESET);
  EXPECT_EQ(table[0].Digits, "123");
  EXPECT_EQ(table[1].Code, dcc_NETWORK);
  EXPECT_EQ(table[1].Digits, "456");
  EXPECT_EQ(table[1].Network, u"Test");
  EXPECT_EQ(Rendered(table), (Strings{"123:RESET", "456:NETWORK:Test"}));
}

// The word is compared as it stands, without trimming: " RESET" is refused here, while the list
// parser accepts " reset " because it trims the field first.
TEST(DtmfCommandTable, EveryWordOfEachCommandInAnyCaseAndNoOtherWord) {
  struct TCase {
    const char16_t* word;
    bool known;
    uint8_t code;
  };
  const TCase cases[] = {
      {u"RESET", true, dcc_RESET},
      {u"r", true, dcc_RESET},
      {u"Res", true, dcc_RESET},
      {u"NET", true, dcc_NETWORK},
      {u"n", true, dcc_NETWORK},
      {u"network", true, dcc_NETWORK},
      {u"EXEC", true, dcc_EXECUTE},
      {u"execute", true, dcc_EXECUTE},
      {u"E", true, dcc_EXECUTE},
      {u"STATUS", true, dcc_STATUS},
      {u"sta", true, dcc_STATUS},
      {u"s", true, dcc_STATUS},
      {u"PLAY", true, dcc_PLAY},
      {u"p", true, dcc_PLAY},
      {u"ExecPlay", true, dcc_PLAY},
      {u"CONNECT", true, dcc_CONNECT},
      {u"c", true, dcc_CONNECT},
      {u"Conn", true, dcc_CONNECT},
      {u"", false, 0},
      {u"RESETS", false, 0},
      {u"NETW", false, 0},
      {u" RESET", false, 0},
      {u"EXE", false, 0},
      {u"CON", false, 0},
      {u"\u0280ESET", false, 0},  // no case folding beyond ASCII
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.word));
    // A start value that is none of the codes in the table, so a call that returns true without
    // setting the code fails. The 0 in the unknown rows is filler and is not compared.
    uint8_t code = 99;
    EXPECT_EQ(DtmfCommandCodeFromWord(c.word, code), c.known);
    if (c.known) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(DtmfCommandTable, TheRenderingsOfEachCodeAndTheRefusalOfAnyOther) {
  // All fields are filled and only the code changes, so each rendering shows which fields it draws
  // on: RESET and STATUS none beyond the digits, CONNECT host, port and network.
  TZUVCLIDtmfCommand e;
  e.Digits = "7*";
  e.Network = u"Net 1";
  e.Host = u"zuv.example.org";
  e.Path = u"/opt/zuv/run.sh";
  e.Port = 5200;
  const std::pair<uint8_t, const char*> cases[] = {
      {dcc_RESET, "7*:RESET"},
      {dcc_NETWORK, "7*:NETWORK:Net 1"},
      {dcc_EXECUTE, "7*:EXECUTE:/opt/zuv/run.sh"},
      {dcc_STATUS, "7*:STATUS"},
      {dcc_PLAY, "7*:EXECPLAY:/opt/zuv/run.sh"},
      {dcc_CONNECT, "7*:CONNECT:zuv.example.org:5200:Net 1"},
  };
  for (const auto& c : cases) {
    e.Code = c.first;
    EXPECT_EQ(U8(DtmfCommandToText(e)), c.second);
  }
  // Neither value is a command code, and rendering one must throw rather than give some text.
  for (uint8_t code : {uint8_t{6}, uint8_t{255}}) {
    e.Code = code;
    try {
      DtmfCommandToText(e);
      ADD_FAILURE() << "no exception for code " << int(code);
    } catch (const Exception& x) {
      EXPECT_STREQ(x.what(), "Invalid DTMF command code");
    }
  }
}

// Blanks around every field go, and fields beyond those a command needs ("ignored", "more",
// "extra") are left unread. An absolute path stays as it is.
TEST(DtmfCommandTable, EachCommandTakesItsFieldsTrimmedAndResolved) {
  EXPECT_EQ(Parsed(u" 1 : reset : ignored ;"
                   u"2:n: Net A :more;"
                   u"3:e:bin/run.sh;"
                   u"4:P: /usr/bin/play ;"
                   u"5 : c : zuv.example.org : 5200 : Net B : extra;"
                   u"6:EXEC:../tools/x"),
            (Strings{"1:RESET", "2:NETWORK:Net A", "3:EXECUTE:/opt/zuv/bin/run.sh",
                     "4:EXECPLAY:/usr/bin/play", "5:CONNECT:zuv.example.org:5200:Net B",
                     "6:EXECUTE:/opt/tools/x"}));
}

TEST(DtmfCommandTable, MalformedEntriesAreDroppedSilentlyAndTheRestLoads) {
  struct TCase {
    const char* name;
    const char16_t* entry;
  };
  const TCase dropped[] = {
      {"empty digits", u" :RESET"},
      {"no word", u"11"},
      {"empty word", u"11: "},
      {"unknown word", u"11:REBOOT"},
      {"network missing", u"11:NETWORK"},
      {"network empty", u"11:NETWORK: "},
      {"program missing", u"11:EXECUTE"},
      {"program empty", u"11:PLAY:"},
      {"host empty", u"11:CONNECT::5200:Net"},
      {"port missing", u"11:CONNECT:host"},
      {"port 0", u"11:CONNECT:host:0:Net"},
      {"port 70000", u"11:CONNECT:host:70000:Net"},
      {"port -1", u"11:CONNECT:host:-1:Net"},
      {"port not a number", u"11:CONNECT:host:52x:Net"},
      {"network of connect missing", u"11:CONNECT:host:5200"},
      {"network of connect empty", u"11:CONNECT:host:5200: "},
  };
  for (const TCase& c : dropped) {
    SCOPED_TRACE(c.name);
    // Each bad entry is followed by an empty one, a good one and a blank one. That 22:RESET alone
    // comes back shows that none of the three bad neighbours stops the parse. The digits 11 and 22
    // do not overlap, so the drop is due to the fault under test.
    EXPECT_EQ(Parsed(std::u16string(c.entry) + u";;22:RESET; ;"), Strings{"22:RESET"});
  }
  // The two ends of the port range, 65535 and 1, are both accepted.
  EXPECT_EQ(Parsed(u"33:CONNECT:host:65535:Net;34:C:h:1:N"),
            (Strings{"33:CONNECT:host:65535:Net", "34:CONNECT:h:1:N"}));
  EXPECT_TRUE(Parsed(u"").empty());
  EXPECT_TRUE(Parsed(u" ; ;").empty());
}

// In the first list 12 and 4 lie inside 3124, and 31245 contains it, so all three go; 99 shares
// nothing with it and stays, and then shuts out 9.
TEST(DtmfCommandTable, DigitsInsideOrAroundAnEarlierEntryAreDropped) {
  // A later entry that contains an earlier one, or lies inside it, would
  // match the same keying: the first one taken wins.
  EXPECT_EQ(Parsed(u"3124:RESET;12:RESET;31245:RESET;4:RESET;99:RESET;9:RESET"),
            (Strings{"3124:RESET", "99:RESET"}));
  // A dropped entry blocks nothing: 21 contains the refused 1 and 2 but is compared with 12 alone,
  // and neither of those two lies inside the other.
  EXPECT_EQ(Parsed(u"12:RESET;1:RESET;2:RESET;21:RESET"), (Strings{"12:RESET", "21:RESET"}));
  // The digits compare as stored: a1 is A1, inside xA1.
  EXPECT_EQ(Parsed(u"a1:RESET;xA1:RESET"), Strings{"A1:RESET"});
}

TEST(DtmfCommandTable, AStatusEntryRaisesAndKeepsWhatCameBefore) {
  TZUVCLIDtmfCommands table;
  try {
    // The table is filled as the text is read, so entries 1 and 2 are in it when the third throws,
    // and 4 is never reached. A caller that catches the exception is left with a usable but
    // shortened table.
    ParseDtmfCommands(u"1:RESET;2:NETWORK:N;3:STATUS;4:RESET", kBase, table);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DTMF command");
  }
  EXPECT_EQ(Rendered(table), (Strings{"1:RESET", "2:NETWORK:N"}));
  // Dropped before its word is looked at: digits that overlap.
  EXPECT_EQ(Parsed(u"12:RESET;1:STATUS;5:RESET"), (Strings{"12:RESET", "5:RESET"}));
}

TEST(DtmfCommandTable, LettersAreUpperCasedAndWideCharactersNeverBecomeKeypadSymbols) {
  EXPECT_EQ(NarrowDtmfDigits(u"a1b#*d"), "A1B#*D");
  // U+0131 and U+0231 end in 0x31, '1'; U+0123 ends in '#'.
  EXPECT_EQ(NarrowDtmfDigits(u"\u0131\u0231\u0123"), "???");
  // U+00E9 fits into one byte and is kept as that byte. The expected text is put together from two
  // literals because "\xe91" would be read as one longer hex escape.
  EXPECT_EQ(NarrowDtmfDigits(u"\u00e91"), std::string("\xe9") + "1");
  EXPECT_EQ(NarrowDtmfDigit(u'\u0131'), '?');
  // The single-character form leaves the case alone; the upper-casing is done by NarrowDtmfDigits.
  EXPECT_EQ(NarrowDtmfDigit(u'a'), 'a');
}

// The digits are compared with the end of the collection: "99123" ends in 123 and gives 0, "1234"
// does not and gives -1. Case counts here, so the collected keys must already be upper case: "a1"
// misses the entry A1.
TEST(DtmfCommandTable, TheFirstEntryWhoseDigitsEndTheCollectionMatches) {
  TZUVCLIDtmfCommands table;
  ParseDtmfCommands(u"123:RESET;A1:RESET;45#:RESET;9*:RESET", kBase, table);
  struct TCase {
    const char* collected;
    int32_t index;
  };
  const TCase cases[] = {
      {"", -1},   {"1", -1},  {"12", -1}, {"123", 0}, {"99123", 0}, {"1234", -1}, {"A1", 1},
      {"a1", -1}, {"0A1", 1}, {"45#", 2}, {"45", -1}, {"9*", 3},    {"*9", -1},   {"3", -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.collected);
    EXPECT_EQ(MatchDtmfCommand(table, c.collected), c.index);
  }
  // "123" and "45#" are the longest, with 3 symbols each; an empty table gives 0.
  EXPECT_EQ(LongestDtmfDigits(table), 3u);
  EXPECT_EQ(LongestDtmfDigits(TZUVCLIDtmfCommands()), 0u);
  EXPECT_EQ(MatchDtmfCommand(TZUVCLIDtmfCommands(), "123"), -1);
}

}  // namespace
