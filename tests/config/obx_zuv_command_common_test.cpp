/*
 * Checks, table by table, how request lines are parsed into a TZUVChannelRequest and how channel
 * answers are worded, parsed, classified and timed. For requests, small builder functions fill
 * expected cases, one function returns them as a list, and a single loop parses each line and
 * compares the result with its case. Answers are checked through tables local to their tests,
 * where ordinals, wire words, texts and exit codes must agree with each other. The tests share no
 * state, so they can run in any order.
 */
#include "config/types/obx_zuv_command_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/types/obx_zuv_shared_constants.h"

namespace {

// Encodes each 16-bit unit by itself into one, two or three bytes, so a surrogate pair would not
// be joined into one four-byte sequence. The tables hold no surrogates, so this is enough here.
// For example, 0x20AC gives E2 from the top four bits, 82 from the middle six and AC from the low
// six.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What a valid line must give; Letter '\0' marks a line that must be refused.
struct RequestCase {
  std::string Line;
  char Letter = '\0';
  // Expected number from the suffix or code: 1 or 0 after D to H, -1 for the "?" of K and L, and
  // the hex code itself for a, e and h.
  int32_t Param = 0;
  // Expected time field of D and E, or the trailing number of S; 0 when the line carries none.
  int32_t Time = 0;
  // These strings stay empty unless a row sets them, and accepted rows compare all of them, so a
  // value parsed into the wrong field makes the row fail.
  std::u16string ClientId;
  std::u16string Network;
  std::u16string Recipient;
  std::u16string Email;
  std::u16string Text;
};

// Leaves Letter at '\0', which is what makes the loop expect a refusal.
RequestCase Bad(std::string line) {
  RequestCase c;
  c.Line = std::move(line);
  return c;
}

// An omitted param means 0, and that is still compared, so a letter without a number must leave
// Param at 0.
RequestCase Ok(std::string line, char letter, int32_t param = 0) {
  RequestCase c;
  c.Line = std::move(line);
  c.Letter = letter;
  c.Param = param;
  return c;
}

// Takes and returns the case by value so that builders nest, as in Client(Ok(...), u"AB", 300). It
// writes Time even when the argument is omitted, so a Time set earlier would go back to 0.
RequestCase Client(RequestCase c, std::u16string id, int32_t time = 0) {
  c.ClientId = std::move(id);
  c.Time = time;
  return c;
}

RequestCase WithText(RequestCase c, std::u16string text) {
  c.Text = std::move(text);
  return c;
}

// A field is a hex length followed by that many bytes: "05hello". Lengths up to 7F fit in two
// digits; above that, 81 to 84 tell how many length bytes follow, so "8180" is 128 and "82012C" is
// 300. The length counts the raw bytes, and blanks at both ends are dropped afterwards, so "07
// hello " yields "hello". Lines with an embedded zero byte need an explicit size, or the string
// would stop at it.
std::vector<RequestCase> RequestCases() {
  // Sized to hit the limit exactly: "00W:" is 4 bytes, "8209BA" is 6 and 0x09BA is 2490, which
  // makes 2500. One more x gives 2501 and must be refused.
  const std::string x2490(2490, 'x');
  return {
      // Frame: length, control bytes, prefix, letter (case counts), colon.
      Bad(""),
      Bad("00B:0"),
      Bad("00a:1"),
      Ok("00B:00", 'B'),
      Bad("01B:00"),
      Bad("0 B:00"),
      Bad("00B;00"),
      Bad("00b:00"),
      Bad("00A:00"),
      Bad("00Z:00"),
      Bad("00B:00\r"),
      Bad(std::string("00B:00\0", 7)),
      Bad("00B:00\x1F"),
      // B C M R X: "00", the rest ignored.
      Ok("00B:00xyz", 'B'),
      Ok("00C:00", 'C'),
      Ok("00M:00 whatever", 'M'),
      Ok("00R:00", 'R'),
      Ok("00X:0000", 'X'),
      Bad("00X:01"),
      Bad("00C:0A"),
      // J f g n: exactly "00".
      Ok("00J:00", 'J'),
      Bad("00J:000"),
      Bad("00J:01"),
      Ok("00f:00", 'f'),
      Ok("00g:00", 'g'),
      Bad("00g:00 "),
      Ok("00n:00", 'n'),
      Bad("00n:01"),
      // T: exactly "0000".
      Ok("00T:0000", 'T'),
      Bad("00T:00"),
      Bad("00T:00000"),
      Bad("00T:0001"),
      // D and E: F() F(time) F(client) then "1" or "0".
      Client(Ok("00D:000004ABCD1", 'D', 1), u"ABCD"),
      Client(Ok("00D:000360004ABCD1", 'D', 1), u"ABCD", 600),
      Client(Ok("00D:000004ABCD0", 'D', 0), u"ABCD"),
      Client(Ok("00D:01 0004ABCD1", 'D', 1), u"ABCD"),
      Client(Ok("00D:0003 5 04ABCD1", 'D', 1), u"ABCD", 5),
      Client(Ok("00D:000A214748364704ABCD1", 'D', 1), u"ABCD", 2147483647),
      Client(Ok("00D:000A000000060004ABCD1", 'D', 1), u"ABCD", 600),
      Client(Ok("00D:0000001", 'D', 1), u""),
      Bad("00D:000A214748364804ABCD1"),
      Bad("00D:000A429496729504ABCD1"),
      Bad("00D:0002+504ABCD1"),
      Bad("00D:0002-504ABCD1"),
      Bad("00D:00026x04ABCD1"),
      Bad("00D:000004ABCD"),
      Bad("00D:000004ABCD2"),
      Bad("00D:000004ABCD?"),
      Bad("00D:000004ABCD11"),
      Bad("00D:01x00004ABCD1"),
      Bad("00D:000005ABCD1"),
      Client(Ok("00E:000004ABCD1", 'E', 1), u"ABCD"),
      Client(Ok("00E:000330004ABCD1", 'E', 1), u"ABCD", 300),
      Client(Ok("00E:000004ABCD0", 'E', 0), u"ABCD"),
      Bad("00E:000004ABCD?"),
      // F G H: F() F(value) then "1" or "0".
      Client(Ok("00F:0004ABCD1", 'F', 1), u"ABCD"),
      Client(Ok("00F:0004ABCD0", 'F', 0), u"ABCD"),
      Bad("00F:0004ABCD?"),
      Bad("00F:0104ABCD1"),
      Bad("00F:0004ABCD"),
      [] {
        // Splits into an empty field "00", then "07" with the seven bytes of the address, then the
        // suffix 1, which lands in Param.
        RequestCase c = Ok("00G:0007a@b.org1", 'G', 1);
        c.Email = u"a@b.org";
        return c;
      }(),
      [] {
        // Param 0 equals the default, yet the suffix itself is required: the G line without one is
        // refused below.
        RequestCase c = Ok("00H:0007a@b.org0", 'H', 0);
        c.Email = u"a@b.org";
        return c;
      }(),
      Bad("00G:0007a@b.org"),
      Bad("00H:0007a@b.org10"),
      // I: F() F(text), nothing after.
      WithText(Ok("00I:0005hello", 'I'), u"hello"),
      WithText(Ok("00I:0000", 'I'), u""),
      Bad("00I:0005hellox"),
      Bad("00I:01x05hello"),
      // K L: F() then "1", "0" or "?".
      Ok("00K:001", 'K', 1),
      Ok("00K:000", 'K', 0),
      Ok("00K:00?", 'K', -1),
      Ok("00L:00?", 'L', -1),
      Ok("00L:001", 'L', 1),
      Bad("00K:00"),
      Bad("00K:002"),
      Bad("00K:001?"),
      Bad("00L:01x1"),
      // S: F(client) F() F(network) then a number header.
      [] {
        // Reads as client "AB", an empty field, network "Room1", then the number header 82 012C,
        // which is 300 and goes into Time.
        RequestCase c = Client(Ok("00S:02AB0005Room182012C", 'S'), u"AB", 300);
        c.Network = u"Room1";
        return c;
      }(),
      [] {
        // The number may be missing altogether, which gives Time 0, the same as the explicit "00"
        // in the next row.
        RequestCase c = Client(Ok("00S:02AB0005Room1", 'S'), u"AB", 0);
        c.Network = u"Room1";
        return c;
      }(),
      [] {
        RequestCase c = Client(Ok("00S:02AB0005Room100", 'S'), u"AB", 0);
        c.Network = u"Room1";
        return c;
      }(),
      [] {
        // A bare "80" is the number 128 here (a field header 80 is refused).
        RequestCase c = Client(Ok("00S:02AB0005Room180", 'S'), u"AB", 128);
        c.Network = u"Room1";
        return c;
      }(),
      [] {
        // 7FFFFFFF is the largest value Time can hold; the refused rows with 80000000 and FFFFFFFF
        // show that larger numbers must not wrap to negative ones.
        RequestCase c = Client(Ok("00S:02AB0005Room1847FFFFFFF", 'S'), u"AB", 2147483647);
        c.Network = u"Room1";
        return c;
      }(),
      [] {
        // A value of blanks only counts as empty.
        RequestCase c = Client(Ok("00S:02AB02  05Room182012C", 'S'), u"AB", 300);
        c.Network = u"Room1";
        return c;
      }(),
      Bad("00S:02AB0005Room184FFFFFFFF"),
      Bad("00S:02AB0005Room18480000000"),
      Bad("00S:02AB0005Room1850000000000"),
      Bad("00S:02AB0005Room18201"),
      Bad("00S:02AB0005Room10"),
      Bad("00S:02AB0005Room182012Cx"),
      Bad("00S:00000005Room1"),
      Bad("00S:02  0005Room1"),
      Bad("00S:02AB01x05Room1"),
      Bad("00S:02AB0000"),
      Bad("00S:02AB00"),
      // U: F() F(recipient) F(text), then optionally a number header and
      // anything after it.
      WithText(Ok("00U:000005hello", 'U'), u"hello"),
      [] {
        // The second field is the recipient and may be empty. The number that can follow the text
        // is checked but not reported: "82012C" leaves Time at 0, while an invalid "ZZ" or too
        // large "84FFFFFFFF" refuses the whole line.
        RequestCase c = WithText(Ok("00U:0002AB05hello", 'U'), u"hello");
        c.Recipient = u"AB";
        return c;
      }(),
      WithText(Ok("00U:000005hello00", 'U'), u"hello"),
      WithText(Ok("00U:000005hello82012Cxyz", 'U'), u"hello"),
      WithText(Ok("00U:000005hello0", 'U'), u"hello"),
      Bad("00U:000005helloZZ"),
      Bad("00U:000005hello84FFFFFFFF"),
      Bad("00U:01x0005hello"),
      Bad("00U:000006hello"),
      Bad("00U:0000"),
      // W: one field, whatever follows ignored; header rules.
      WithText(Ok("00W:05hello", 'W'), u"hello"),
      WithText(Ok("00W:05helloXYZ", 'W'), u"hello"),
      WithText(Ok("00W:07 hello ", 'W'), u"hello"),
      WithText(Ok("00W:09\t he\tlo \t", 'W'), u"he\tlo"),
      WithText(Ok("00W:0a hello    ", 'W'), u"hello"),
      WithText(Ok("00W:7F" + std::string(127, 'y'), 'W'), std::u16string(127, u'y')),
      WithText(Ok("00W:8180" + std::string(128, 'y'), 'W'), std::u16string(128, u'y')),
      WithText(Ok("00W:82012C" + std::string(300, 'z'), 'W'), std::u16string(300, u'z')),
      Bad("00W:80"),
      Bad("00W:80" + std::string(128, 'y')),
      Bad("00W:06hello"),
      Bad("00W:81"),
      Bad("00W:817"),
      Bad("00W:84FFFFFFFF" + std::string(20, 'y')),
      Bad("00W:847FFFFFFF" + std::string(20, 'y')),
      Bad("00W:85000000000001y"),
      Bad("00W:G0hello"),
      // UTF-8: well-formed sequences of up to three bytes only.
      WithText(Ok("00W:02\xC3\xA9", 'W'), u"\u00E9"),
      WithText(Ok("00W:03\xE2\x82\xAC", 'W'), u"\u20AC"),
      WithText(Ok("00W:03\xEF\xBF\xBF", 'W'), u"\uFFFF"),
      WithText(Ok("00W:03\xED\x9F\xBF", 'W'), u"\uD7FF"),
      WithText(Ok("00W:02\xDF\xBF", 'W'), u"\u07FF"),
      Bad("00W:02\xC3\x28"),
      Bad("00W:02\xC0\x80"),
      Bad("00W:02\xC1\xBF"),
      Bad("00W:03\xE0\x80\x80"),
      Bad("00W:03\xE0\x9F\xBF"),
      Bad("00W:03\xED\xA0\x80"),
      Bad("00W:03\xED\xBF\xBF"),
      Bad("00W:04\xF0\x9F\x98\x80"),
      Bad("00W:01\x80"),
      Bad("00W:01\xC3"),
      Bad("00W:02\xE2\x82"),
      Bad("00W:01\xFF"),
      Bad("00U:0002\xC3\x28"
          "05hello"),
      // a, e, h: exactly one of their codes.
      Ok("00a:01", 'a', 1),
      Ok("00a:00", 'a', 0),
      Bad("00a:02"),
      Bad("00a:010"),
      Ok("00e:01", 'e', 0x01),
      Ok("00e:02", 'e', 0x02),
      Ok("00e:03", 'e', 0x03),
      Ok("00e:41", 'e', 0x41),
      Ok("00e:42", 'e', 0x42),
      Ok("00e:43", 'e', 0x43),
      Ok("00e:81", 'e', 0x81),
      Ok("00e:82", 'e', 0x82),
      Ok("00e:83", 'e', 0x83),
      Bad("00e:04"),
      Bad("00e:00"),
      Bad("00e:40"),
      Bad("00e:011"),
      Ok("00h:00", 'h', 0),
      Ok("00h:01", 'h', 1),
      Ok("00h:02", 'h', 2),
      Bad("00h:03"),
      // Length: at most 2500 bytes.
      WithText(Ok("00W:8209BA" + x2490, 'W'), std::u16string(2490, u'x')),
      Bad("00W:8209BA" + x2490 + "x"),
      Bad("00B:00" + std::string(2495, ' ')),
  };
}

TEST(ZuvCommandCommon, RequestTable) {
  for (const RequestCase& c : RequestCases()) {
    // Cuts long lines in failure messages, since some rows run to 2500 bytes; the parser still
    // gets the whole line.
    const std::string shown = c.Line.size() > 60 ? c.Line.substr(0, 60) + "..." : c.Line;
    TZUVChannelRequest r;
    // Both presets are leftovers the parser has to clear. They matter for accepted lines too:
    // "00B:00" must end with an empty ClientId, not "stale".
    r.Letter = '?';
    r.ClientId = u"stale";
    const bool ok = ParseChannelRequest(c.Line, r);
    // A wrong verdict ends the test at that row, because the checks below depend on which way it
    // went; mismatched fields are reported and the loop goes on.
    ASSERT_EQ(ok, c.Letter != '\0') << shown;
    if (!ok) {
      // A refused line leaves nothing of an earlier request behind.
      EXPECT_EQ(r.Letter, '\0') << shown;
      EXPECT_TRUE(r.ClientId.empty()) << shown;
      continue;
    }
    EXPECT_EQ(r.Letter, c.Letter) << shown;
    EXPECT_EQ(r.Param, c.Param) << shown;
    EXPECT_EQ(r.Time, c.Time) << shown;
    EXPECT_EQ(Utf8(r.ClientId), Utf8(c.ClientId)) << shown;
    EXPECT_EQ(Utf8(r.Network), Utf8(c.Network)) << shown;
    EXPECT_EQ(Utf8(r.Recipient), Utf8(c.Recipient)) << shown;
    EXPECT_EQ(Utf8(r.Email), Utf8(c.Email)) << shown;
    EXPECT_EQ(Utf8(r.Text), Utf8(c.Text)) << shown;
  }
}

TEST(ZuvCommandCommon, RequestReadsOnlyTheGivenBytes) {
  // The view ends before the suffix byte that follows in memory.
  const std::string buffer = "00D:000004ABCD1";
  TZUVChannelRequest r;
  // The view holds 14 of the 15 bytes. The full line is accepted in the request table, so reading
  // one byte too far would turn this refusal into a success.
  EXPECT_FALSE(ParseChannelRequest(std::string_view(buffer.data(), buffer.size() - 1), r));
  // A header promising bytes that lie only beyond the view is refused.
  const std::string w = "00W:05hello";
  // Only "hell" is inside the view, while the header 05 asks for five bytes.
  EXPECT_FALSE(ParseChannelRequest(std::string_view(w.data(), w.size() - 1), r));
}

TEST(ZuvCommandCommon, AnswerTables) {
  // One answer code in all its forms. An empty Wire marks a code that has no word on the wire,
  // such as 11, the timeout.
  struct Row {
    int Ordinal;
    const char* Wire;
    const char16_t* Text;
    // Exit codes are not unique: 18 stands for ordinals 8, 12 and 13, and 3 for 2 and 15, so an
    // ordinal can't be found back from its exit code.
    int Exit;
  };
  // Ordinals are written as plain numbers and compared with the enum values below, so inserting or
  // reordering an enum member with a wire word makes its row fail.
  const Row rows[] = {
      {0, "+OK", u"OK", 0},
      {1, "", u"No answer", 24},
      {2, "", u"Unknown answer", 3},
      {3, "-NONET", u"Wrong network", 25},
      {4, "", u"Wrong parameter(s)", 1},
      {5, "-NOSUPPORT", u"Not supported", 20},
      {6, "-NOCLIENT", u"No client online", 27},
      {7, "-FAKE", u"Fake", 26},
      {8, "-DENIED", u"Operation denied", 18},
      {9, "-BUSY", u"Resource busy", 21},
      {10, "-NOTCONNECTED", u"Not connected", 19},
      {11, "", u"Answer timed out", 28},
      {12, "-NOTADMIN", u"Not admin", 18},
      {13, "-NOTOWNER", u"Not owner", 18},
      {14, "-NOLIST", u"No clients list mode", 29},
      {15, "-ERROR", u"Operation error", 3},
      {16, "-NOMANAGER", u"ZUV System Manager not found", 30},
      {17, "-TOOMANYMANAGERS", u"Found too many ZUV System Managers", 31},
      {18, "-WRONGTEXT", u"Wrong command parameters or text or value", 32},
      {19, "-WRONGEMAIL", u"Wrong email", 33},
      {20, "-NOTREGISTERED", u"Not registered", 34},
      {21, "-NOSPEAKER", u"No speaker", 36},
      {22, "-WRONGFLAGS", u"Wrong flags or combination of flags", 37},
      {23, "-WRONGMODE", u"Wrong mode", 39},
      {24, "-NOINRELEASE", u"Not supported in release build", 40},
      {25, "-SAMENET", u"Same network", 41},
      {26, "-NOVAR", u"No such variable", 42},
      {27, "-WRONGINSIDE", u"Wrong internal data", 43},
  };
  for (const Row& row : rows) {
    const std::string wire = row.Wire;
    EXPECT_EQ(ZUVChannelAnswerWord(row.Ordinal), wire) << row.Ordinal;
    // A code without a word must give an empty line, not a lone "\r\n".
    EXPECT_EQ(ZUVChannelAnswerLine(row.Ordinal), wire.empty() ? "" : wire + "\r\n") << row.Ordinal;
    EXPECT_EQ(std::u16string(ZUVChannelAnswerText(row.Ordinal)), std::u16string(row.Text))
        << row.Ordinal;
    EXPECT_EQ(ChannelAnswerExitCode(row.Ordinal), row.Exit) << row.Ordinal;
    TZUVChannelCommandAnswer a = fsca_WrongInside;
    // Codes without a word pass "" here, which has to be refused.
    EXPECT_EQ(ParseAnswerText(wire, a), !wire.empty()) << row.Ordinal;
    if (!wire.empty()) {
      // Closes the round trip: the word produced for an ordinal must parse back to that same
      // ordinal.
      EXPECT_EQ(static_cast<int>(a), row.Ordinal);
    }
  }
  // A code the client does not know ends like an unknown answer.
  EXPECT_EQ(ChannelAnswerExitCode(28), 3);
  // Values on both sides of the known range 0 to 27 must be handled without indexing outside it;
  // both end with 3, the exit code of ordinal 2.
  EXPECT_EQ(ChannelAnswerExitCode(-1), 3);
  EXPECT_TRUE(ZUVChannelAnswerText(28).empty());
}

// The match covers the whole word and its case: blanks, a trailing "\r", one letter more or one
// letter less are each refused.
TEST(ZuvCommandCommon, ParseAnswerTextIsExact) {
  TZUVChannelCommandAnswer a = fsca_Fake;
  for (const char* line : {"", "+", "-", "-busy", " -BUSY", "-BUSY ", "-BUSY\r", "OK", "+OK1",
                           "-NOINRELEASEX", "-NOTCONNECTE"}) {
    EXPECT_FALSE(ParseAnswerText(line, a)) << line;
    // A refused line must leave the caller's value as it was, unlike the request parser, which
    // clears its result.
    EXPECT_EQ(a, fsca_Fake) << line;
  }
}

// Looser than ParseAnswerText: blanks, tabs and "\r" at the ends are dropped first, and whatever
// begins with "+" counts as OK. A "-" line must still be a known word. Nothing left after trimming
// means no answer, which is kept apart from an unknown one.
TEST(ZuvCommandCommon, OneLineClassification) {
  const std::pair<const char*, TZUVChannelCommandAnswer> cases[] = {
      {"", fsca_NoAnswer},
      {" \t\r", fsca_NoAnswer},
      {"+OK", fsca_OK},
      {"+", fsca_OK},
      {"+1", fsca_OK},
      {"+whatever", fsca_OK},
      {"  +OK \r", fsca_OK},
      {"-BUSY", fsca_Busy},
      {" -NOTCONNECTED ", fsca_NotConnectedToServer},
      {"-WRONGINSIDE", fsca_WrongInside},
      {"-WHAT", fsca_Unknown},
      {"OK", fsca_Unknown},
      {"-busy", fsca_Unknown},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(ClassifyOneLineAnswer(line), expected) << line;
  }
}

// Here "+" must be followed by decimal digits alone, with a value up to 65535. So "+OK" and a bare
// "+" are unknown, although the one-line form takes them as OK, while "+00012" is 12.
TEST(ZuvCommandCommon, CountedClassification) {
  struct Row {
    const char* Line;
    TZUVChannelCommandAnswer Answer;
    // Stays 0 for anything but OK, so a failed answer never hands the caller a number of lines to
    // wait for.
    int32_t Count;
  };
  const Row rows[] = {
      {"+0", fsca_OK, 0},
      {"+1", fsca_OK, 1},
      {" +3", fsca_OK, 3},
      {"+3 \r", fsca_OK, 3},
      {"+00012", fsca_OK, 12},
      {"+65535", fsca_OK, 65535},
      {"+65536", fsca_Unknown, 0},
      {"+2000000000", fsca_Unknown, 0},
      {"+99999999999", fsca_Unknown, 0},
      {"+OK", fsca_Unknown, 0},
      {"+x", fsca_Unknown, 0},
      {"+", fsca_Unknown, 0},
      {"++1", fsca_Unknown, 0},
      {"+-1", fsca_Unknown, 0},
      {"+1 2", fsca_Unknown, 0},
      {"-BUSY", fsca_Busy, 0},
      {"-NONET", fsca_NoNetwork, 0},
      {"-WHAT", fsca_Unknown, 0},
      {"-", fsca_Unknown, 0},
      {"", fsca_NoAnswer, 0},
      {"   ", fsca_NoAnswer, 0},
      {"3", fsca_Unknown, 0},
      {"Work: Started", fsca_Unknown, 0},
  };
  for (const Row& row : rows) {
    // Preset to a value no row expects, so the test fails if the function leaves the count
    // unwritten on a refused line.
    int32_t count = -7;
    EXPECT_EQ(ClassifyCountedAnswer(row.Line, count), row.Answer) << row.Line;
    EXPECT_EQ(count, row.Count) << row.Line;
  }
  EXPECT_EQ(ChannelCountedAnswerTimeMs(0), 2000);
  // The time is 2000 ms plus 10 ms for each counted item: 2000 + 3 * 10 = 2030. A negative count
  // is treated as 0.
  EXPECT_EQ(ChannelCountedAnswerTimeMs(3), 2030);
  // The result no longer fits in 32 bits, so the multiplication has to be done in 64.
  EXPECT_EQ(ChannelCountedAnswerTimeMs(2147483647), 21474838470LL);
  EXPECT_EQ(ChannelCountedAnswerTimeMs(-5), 2000);
}

TEST(ZuvCommandCommon, UptimeAnswer) {
  // 3723 is 3600 + 2 * 60 + 3. Units before the first non-zero one are left out, and those after
  // it are padded to two digits.
  EXPECT_EQ(ChannelUptimeLine(3723), "Client uptime: 1h02m03s / 3723 seconds");
  EXPECT_EQ(ChannelUptimeLine(0), "Client uptime: 0s / 0 seconds");
  EXPECT_EQ(ChannelUptimeLine(59), "Client uptime: 59s / 59 seconds");
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit, which brings in the day part.
  EXPECT_EQ(ChannelUptimeLine(90061), "Client uptime: 1d01h01m01s / 90061 seconds");
  // A negative uptime is shown as 0 in both places, the split form and the plain seconds.
  EXPECT_EQ(ChannelUptimeLine(-5), "Client uptime: 0s / 0 seconds");
  // The full answer is a counted one: "+1" announces a single line, then the uptime line follows,
  // both ended by "\r\n". ClassifyCountedAnswer reads such a first line as OK with count 1.
  EXPECT_EQ(ChannelUptimeAnswer(65), "+1\r\nClient uptime: 1m05s / 65 seconds\r\n");
}

}  // namespace
