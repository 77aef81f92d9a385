// The command-channel client against a scripted daemon on the loopback: the
// exact bytes of every request, each answer's outcome and exit code, the
// address families, the check before connecting, the answer reader on its
// own, and the printers.
#include "app/obx_zuv_command_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/app/scripted_daemon.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ScriptedDaemon;

// Only the four fields the client tests vary are set; the rest keep what TZUVCommandParams gives
// them. The defaults mean IPv4 alone, which matches a ScriptedDaemon made without a host, as that
// one listens on 127.0.0.1.
TZUVCommandParams Settings(uint16_t port, TSynapseListenerIPVersions version = ipver_4,
                           bool prefer_ipv4 = true) {
  TZUVCommandParams s;
  s.CommandEnabled = true;
  s.CommandPort = port;
  s.CommandListenIPVersion = version;
  s.CommandConnectPreferIPv4 = prefer_ipv4;
  return s;
}

// What a text file received: written to a file in a temporary directory.
class Captured {
 public:
  // A failed open is reported with EXPECT because a fatal ASSERT returns from the function, which
  // a constructor does not allow. dir_ is declared first, so it exists when path_ is made from it,
  // and it is destroyed after the destructor body has closed the file.
  Captured() {
    path_ = dir_.File("out.txt");
    EXPECT_EQ(RewriteTextFileNamedCode(file_, path_), 0);
    converter_.SetCharset(u"UTF-8");
  }
  ~Captured() { CloseTextFileCode(file_); }
  TTextFile& File() { return file_; }
  TAnsiUnicodeConverter& Converter() { return converter_; }
  // The file is read back through its path, separately from file_, so the flush must come first or
  // buffered text would be absent from the result.
  std::string Text() {
    TextFlush(file_);
    return testsupport::ReadFile(path_);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  TTextFile file_;
  TAnsiUnicodeConverter converter_;
};

// ---- Requests.

TEST(CommandClient, EveryRequestsBytes) {
  const std::u16string ab = u"AB";
  // Expected lines are split where one field ends in a digit and the next begins with one. Lengths
  // count UTF-8 bytes in hex: the accented three-letter text is 2 + 1 + 2 = 05. The mute time is a
  // text field of its own, so 600 becomes 03 and then 600, while no time is an empty field, 00. In
  // the move request the time is a hex number: 300 is 012C behind the prefix 82, and -5 gives the
  // same 00 as zero.
  const struct {
    std::string built;
    std::string expected;
  } cases[] = {
      {ChannelMessageRequest(u"", u"hello"), "00U:000005hello"},
      {ChannelMessageRequest(u"18", u"hi"), "00U:000218" "02hi"},
      {ChannelMessageRequest(u"", u"\u00E9t\u00E9"), "00U:0000" "05\xC3\xA9t\xC3\xA9"},
      {ChannelCarrierRequest(true), "00a:01"},
      {ChannelCarrierRequest(false), "00a:00"},
      {ChannelConnRequest(1), "00K:001"},
      {ChannelConnRequest(0), "00K:000"},
      {ChannelConnRequest(-1), "00K:00?"},
      {ChannelTalkRequest(1), "00L:001"},
      {ChannelTalkRequest(0), "00L:000"},
      {ChannelTalkRequest(-1), "00L:00?"},
      {ChannelNoticeSetRequest(u"hi"), "00I:0002hi"},
      {ChannelPlainRequest('J'), "00J:00"},
      {ChannelRadioRequest(0x41), "00e:41"},
      {ChannelRadioRequest(0x42), "00e:42"},
      {ChannelRadioRequest(0x43), "00e:43"},
      {ChannelRadioRequest(0x81), "00e:81"},
      {ChannelRadioRequest(0x82), "00e:82"},
      {ChannelRadioRequest(0x83), "00e:83"},
      {ChannelRadioRequest(1), "00e:01"},
      {ChannelRadioRequest(2), "00e:02"},
      {ChannelRadioRequest(3), "00e:03"},
      {ChannelPlainRequest('n'), "00n:00"},
      {ChannelPlainRequest('T'), "00T:0000"},
      {ChannelWorkRequest(1), "00h:01"},
      {ChannelWorkRequest(0), "00h:00"},
      {ChannelWorkRequest(2), "00h:02"},
      {ChannelMoveRequest(u"18", u"OTHER", 0), "00S:02180005OTHER00"},
      {ChannelMoveRequest(u"18", u"OTHER", 300), "00S:02180005OTHER82012C"},
      {ChannelMoveRequest(u"18", u"OTHER", -5), "00S:02180005OTHER00"},
      {ChannelRightRequest(u"a@b", true), "00G:0003a@b1"},
      {ChannelRightRequest(u"a@b", false), "00G:0003a@b0"},
      {ChannelRightMarkRequest(u"a@b", true), "00H:0003a@b1"},
      {ChannelRightMarkRequest(u"a@b", false), "00H:0003a@b0"},
      {ChannelAdminRequest(ab, true), "00F:0002AB1"},
      {ChannelAdminRequest(ab, false), "00F:0002AB0"},
      {ChannelMuteRequest(ab, 0, true), "00D:000002AB1"},
      {ChannelMuteRequest(ab, 600, true), "00D:0003600" "02AB1"},
      {ChannelMuteRequest(ab, 600, false), "00D:000002AB0"},
      {ChannelBlockRequest(ab, 0, true), "00E:000002AB1"},
      {ChannelBlockRequest(ab, 30, true), "00E:000230" "02AB1"},
      {ChannelBlockRequest(ab, 0, false), "00E:000002AB0"},
      {ChannelPlainRequest('C'), "00C:00"},
      {ChannelPlainRequest('M'), "00M:00"},
      {ChannelPlainRequest('B'), "00B:00"},
      {ChannelPlainRequest('R'), "00R:00"},
      {ChannelLogTextRequest(u"hello 123"), "00W:09hello 123"},
      {ChannelPlainRequest('X'), "00X:00"},
      {ChannelPlainRequest('g'), "00g:00"},
      {ChannelPlainRequest('f'), "00f:00"},
      // No request for a sub-code outside the tables.
      {ChannelRadioRequest(4), ""},
      {ChannelRadioRequest(0x44), ""},
      {ChannelRadioRequest(0xC1), ""},
      {ChannelRadioRequest(0), ""},
      {ChannelConnRequest(2), ""},
      {ChannelWorkRequest(3), ""},
      {ChannelPlainRequest('Z'), ""},
  };
  // Rows need no name, since a mismatch prints both strings. An empty expected string means that
  // the builder refused its argument, and the exchange tests below show that the client does not
  // send such a request.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
  // A temporary mute of no time is the mute itself.
  EXPECT_EQ(ChannelMuteRequest(ab, 0, true), ChannelMuteRequest(ab, -3, true));
}

// The limits are 128 units for the recipient and 500 for the text. Both inputs are longer, so the
// lengths in the line must be those of the cut strings, not of the originals.
TEST(CommandClient, RecipientAndTextAreCut) {
  const std::u16string recipient(200, u'r');
  const std::u16string text(600, u't');
  // These sizes also leave the two-digit length form: 128 is written 81 80 and 500 is written 82
  // 01F4, where 81 and 82 announce one or two length bytes.
  EXPECT_EQ(ChannelMessageRequest(recipient, text),
            "00U:00" "8180" + std::string(128, 'r') + "8201F4" + std::string(500, 't'));
  EXPECT_EQ(ChannelLogTextRequest(text), "00W:8201F4" + std::string(500, 't'));
  // A pair at the cut goes whole or not at all.
  std::u16string pairs = std::u16string(499, u'x') + u"\U0001F600";
  // The string has 499 + 2 = 501 UTF-16 units. A cut at 500 would keep only the first half of the
  // surrogate pair, so the result drops to 499; a limit of 501 has room for both halves.
  EXPECT_EQ(CutChannelText(pairs, 500), std::u16string(499, u'x'));
  EXPECT_EQ(CutChannelText(pairs, 501), pairs);
}

// Every request a builder makes reads back as the request it was made from.
TEST(CommandClient, BuiltRequestsParseBack) {
  // The lines are written out instead of being built, so a mistake shared by a builder and the
  // parser cannot hide here. A field that the parser loses or misreads shows up as a difference
  // when the line is made again, as with the two-byte time 82012C.
  const std::vector<std::string> lines = {
      "00B:00",          "00C:00",        "00D:0003600" "02AB1", "00D:000002AB0", "00E:000230" "02AB1",
      "00F:0002AB1",     "00G:0003a@b0",  "00H:0003a@b1",        "00I:0002hi",    "00J:00",
      "00K:00?",         "00L:001",       "00M:00",              "00R:00",        "00S:02AB0005OTHER82012C",
      "00T:0000",        "00U:0002AB02hi", "00W:02hi",           "00X:00",        "00a:00",
      "00e:83",          "00f:00",        "00g:00",              "00h:02",        "00n:00"};
  for (const std::string& line : lines) {
    TZUVChannelRequest r;
    // The line is rebuilt only from a parsed request, so a parse failure ends the test. A fresh r
    // for each line keeps values of the previous request from filling a gap.
    ASSERT_TRUE(ParseChannelRequest(line, r)) << line;
    EXPECT_EQ(ChannelRequestLine(r), line);
  }
}

// ---- The answer reader on a scripted source.

class ScriptedLines : public TZUVAnswerLineSource {
 public:
  struct Step {
    int32_t error;
    std::string line;
    uint32_t takes_ms;  // the clock advances by this much during the read
  };
  std::deque<Step> steps;
  // Holds the time-out of each read in call order, which lets a test check both how many reads
  // were made and how much of the budget was left for them.
  std::vector<int32_t> timeouts;
  // A simulated clock in milliseconds. It moves only inside ReadLine, so long time-outs cost no
  // real time; the tests depend on differences, not on the starting value.
  uint32_t now = 1000;

  // The time-out is recorded before the script is looked at, so a read that finds no step still
  // counts. Such a read moves the clock by the whole time-out and leaves line untouched, like a
  // wait in vain. A scripted step is delivered even if its takes_ms is longer than the time-out;
  // noticing that is left to the reader under test.
  int32_t ReadLine(int32_t timeout_ms, std::string& line) override {
    timeouts.push_back(timeout_ms);
    if (steps.empty()) {
      now += static_cast<uint32_t>(timeout_ms);
      return kZUVSocketTimedOut;
    }
    Step s = steps.front();
    steps.pop_front();
    now += s.takes_ms;
    line = s.line;
    return s.error;
  }
  uint32_t Now() override { return now; }
};

TEST(CommandClient, AnswerReaderCountsItsDeadlineFromTheCount) {
  {
    ScriptedLines src;
    // The 5 ms spent on the count line must not be charged to the lines: the read of "a" still
    // gets the full 2020. The 100 ms it takes then leaves 1920 for "b".
    src.steps = {{0, "+2", 5}, {0, "a", 100}, {0, "b", 100}};
    TZUVChannelCommandAnswer answer;
    std::vector<std::string> lines;
    EXPECT_EQ(ReadChannelAnswer(src, true, 2000, answer, lines), 0);
    EXPECT_EQ(answer, fsca_OK);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    // 2 x 10 + 2000 ms for both lines, the first read's time taken off.
    EXPECT_EQ(src.timeouts, (std::vector<int32_t>{2000, 2020, 1920}));
  }
  {
    // The budget runs out between two lines.
    ScriptedLines src;
    // The budget is 3 x 10 + 2000 = 2030 ms. Reading "a" leaves 1 ms and "b" uses it up, so the
    // answer has timed out although "c" is ready, and the two lines already read are not handed
    // out.
    src.steps = {{0, "+3", 0}, {0, "a", 2029}, {0, "b", 1}, {0, "c", 0}};
    TZUVChannelCommandAnswer answer;
    std::vector<std::string> lines;
    // Running out of time after the count is an outcome of the answer, so the returned error stays
    // 0. Silence before the first line is different and comes back as a socket error.
    EXPECT_EQ(ReadChannelAnswer(src, true, 2000, answer, lines), 0);
    EXPECT_EQ(answer, fsca_AnswerTimeout);
    EXPECT_TRUE(lines.empty());
  }
  {
    // A read error in the lines ends with that error and no lines.
    ScriptedLines src;
    src.steps = {{0, "+2", 0}, {0, "a", 0}, {kZUVSocketPeerClosed, "", 0}};
    TZUVChannelCommandAnswer answer;
    std::vector<std::string> lines;
    EXPECT_EQ(ReadChannelAnswer(src, true, 2000, answer, lines), kZUVSocketPeerClosed);
    EXPECT_TRUE(lines.empty());
  }
  {
    // The largest count a reader takes: its budget fits in the 32-bit time-out.
    ScriptedLines src;
    // The budget is 65535 x 10 + 2000 = 657350 ms. With no line scripted, the second read uses all
    // of it on the simulated clock, so the test itself does not wait.
    src.steps = {{0, "+65535", 0}};
    TZUVChannelCommandAnswer answer;
    std::vector<std::string> lines;
    EXPECT_EQ(ReadChannelAnswer(src, true, 2000, answer, lines), 0);
    EXPECT_EQ(answer, fsca_AnswerTimeout);
    EXPECT_EQ(src.timeouts[1], 65535 * 10 + 2000);
  }
}

// A one-line answer may bring the daemon's reason for an operation error on
// the next line; no other answer reads further, and a missing reason leaves
// the answer as it is.
TEST(CommandClient, AnOperationErrorMayBringItsReason) {
  // The reason contains brackets, quotes and a colon because it has to arrive unchanged, not
  // parsed.
  const std::string reason = "error [28] of writing file \"/x\": No space left on device";
  const struct {
    const char* name;
    std::deque<ScriptedLines::Step> steps;
    int32_t error;
    TZUVChannelCommandAnswer answer;
    std::string reason;
    // Number of ReadLine calls expected, including one that times out. It proves that a stray line
    // after +OK or -BUSY is left unread, and that -ERROR does lead to a second read.
    size_t reads;
  } cases[] = {
      {"success", {{0, "+OK", 0}, {0, "stray", 0}}, 0, fsca_OK, "", 1},
      {"error with reason", {{0, "-ERROR", 0}, {0, reason, 0}}, 0, fsca_OperationError, reason, 2},
      {"error without reason", {{0, "-ERROR", 0}}, 0, fsca_OperationError, "", 2},
      {"error, then the peer closes",
       {{0, "-ERROR", 0}, {kZUVSocketPeerClosed, "", 0}},
       0,
       fsca_OperationError,
       "",
       2},
      {"another refusal", {{0, "-BUSY", 0}, {0, "stray", 0}}, 0, fsca_Busy, "", 1},
      {"no answer at all",
       {{kZUVSocketPeerClosed, "", 0}},
       kZUVSocketPeerClosed,
       fsca_NoAnswer,
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLines src;
    src.steps = c.steps;
    // No row expects fsca_Unknown or "old", so an output the reader forgot to set is caught. The
    // reason must be emptied even when none was read.
    TZUVChannelCommandAnswer answer = fsca_Unknown;
    std::string got = "old";
    EXPECT_EQ(ReadChannelAnswerWithReason(src, 2000, 500, answer, got), c.error);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(got, c.reason);
    EXPECT_EQ(src.timeouts.size(), c.reads);
    // The wait for the optional reason uses its own shorter limit, the 500 passed as third
    // argument, not the 2000 of the answer line.
    if (c.reads == 2) {
      EXPECT_EQ(src.timeouts[1], 500);
    }
  }
}

// ---- Exchanges with a scripted daemon.

struct ExchangeCase {
  std::string name;
  // Selects the call: ExecuteList for an answer that begins with a line count, Execute for a
  // single line. The same bytes can mean different things, as +OK is success in one and unknown in
  // the other.
  bool counted;
  std::string script;
  bool close;
  // When this is not zero, the test does not compare the answer of the row, only the error and,
  // for a counted call, the lines.
  int32_t error;
  TZUVChannelCommandAnswer answer;
  std::vector<std::string> lines;
};

TEST(CommandClientThreaded, AnswersAndWhatTheyGive) {
  ScriptedDaemon d;
  ASSERT_TRUE(d.Listening());
  std::vector<ExchangeCase> cases = {
      {"one-line +OK", false, "+OK\r\n", false, 0, fsca_OK, {}},
      {"one-line plus anything", false, "+whatever\r\n", false, 0, fsca_OK, {}},
      {"counted +OK is unknown", true, "+OK\r\n", false, 0, fsca_Unknown, {}},
      {"counted plus letter", true, "+x\r\n", false, 0, fsca_Unknown, {}},
      {"counted +0", true, "+0\r\n", false, 0, fsca_OK, {}},
      {"counted lines", true, "+2\r\nCOS: Enabled\r\n\r\n", false, 0, fsca_OK,
       {"COS: Enabled", ""}},
      {"counted refusal", true, "-NOTCONNECTED\r\n", false, 0, fsca_NotConnectedToServer, {}},
      {"empty line", false, "\r\n", false, 0, fsca_NoAnswer, {}},
      {"blanks only", true, "  \r\n", false, 0, fsca_NoAnswer, {}},
      {"unknown name", false, "-WHAT\r\n", false, 0, fsca_Unknown, {}},
      {"lower case", false, "-busy\r\n", false, 0, fsca_Unknown, {}},
      {"closed without an answer", false, "", true, kZUVSocketPeerClosed, fsca_NoAnswer, {}},
      {"counted, closed after the count", true, "+2\r\nx\r\n", true, kZUVSocketPeerClosed,
       fsca_OK, {}},
  };
  // Every wire name.
  for (int i = 0; i < TZUVEnumCount<TZUVChannelCommandAnswer>::Value; ++i) {
    // The table of words is indexed by the enum value, so the index converts straight back to the
    // expected answer. Entries that are empty or do not start with a minus are no refusals and are
    // passed over.
    const std::string_view word = ZUVChannelAnswerWord(i);
    if (word.empty() || word[0] != '-') continue;
    cases.push_back({std::string(word), false, std::string(word) + "\r\n", false, 0,
                     static_cast<TZUVChannelCommandAnswer>(i), {}});
  }
  // The script must be set before the client connects, because the daemon copies it at the start
  // of a session. One daemon serves the cases in turn.
  for (const ExchangeCase& c : cases) {
    d.Answer(c.script, c.close);
    TZUVCommandCommunicator client(Settings(d.Port()));
    // Both outputs start with values that no case expects. A refusal or a socket error must still
    // clear the lines, or "stale" would remain.
    TZUVChannelCommandAnswer answer = fsca_WrongInside;
    std::vector<std::string> lines = {"stale"};
    const int32_t error = c.counted ? client.ExecuteList("00X:00", answer, lines)
                                    : client.Execute("00X:00", answer);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
    if (c.counted) {
      EXPECT_EQ(lines, c.lines) << c.name;
    }
  }
  // One request per case shows that the client neither repeats a request nor skips one. The daemon
  // stores the request before it answers or closes, so the list is complete once the calls have
  // returned. The line end is added by the client.
  EXPECT_EQ(d.Requests().size(), cases.size());
  for (const std::string& r : d.Requests()) EXPECT_EQ(r, "00X:00\r\n");
}

TEST(CommandClientThreaded, SlowAndMissingDaemons) {
  {
    // Three lines announced, two sent: the answer timed out, no lines.
    ScriptedDaemon d;
    // The connection stays open after the second line, so the client's own budget of 3 x 10 + 2000
    // ms ends the wait, not a closed peer.
    d.Answer("+3\r\na\r\nb\r\n");
    TZUVChannelCommandAnswer answer;
    std::vector<std::string> lines;
    EXPECT_EQ(SendChannelCommandList(Settings(d.Port()), "00C:00", answer, lines), 0);
    EXPECT_EQ(answer, fsca_AnswerTimeout);
    EXPECT_TRUE(lines.empty());
  }
  {
    // Silence: no first line within 2000 ms.
    ScriptedDaemon d;
    // Without a call of Answer the daemon reads the request, writes nothing and holds the
    // connection until the client gives up.
    TZUVChannelCommandAnswer answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendChannelCommand(Settings(d.Port()), "00M:00", answer), kZUVSocketTimedOut);
    // The lower bound leaves 100 ms for timer inaccuracy. There is no upper bound, since a busy
    // machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  }
  {
    // Nobody listening.
    const uint16_t port = static_cast<uint16_t>(std::stoi(listentest::FreePort()));
    TZUVChannelCommandAnswer answer;
    EXPECT_EQ(SendChannelCommand(Settings(port), "00M:00", answer), ECONNREFUSED);
  }
}

TEST(CommandClientThreaded, AddressFamiliesByTheListenVersion) {
  ScriptedDaemon v4("127.0.0.1");
  // A script is copied, not used up, so this one answer serves each later session of v4.
  v4.Answer("+OK\r\n");
  TZUVChannelCommandAnswer answer;
  EXPECT_EQ(SendChannelCommand(Settings(v4.Port(), ipver_4), "00M:00", answer), 0);
  EXPECT_EQ(v4.Connections(), 1);
  // Version 4 never tries IPv6; with 46 and IPv6 preferred the IPv4 peer is
  // found after the IPv6 attempt.
  EXPECT_EQ(SendChannelCommand(Settings(v4.Port(), ipver_6), "00M:00", answer), ECONNREFUSED);
  // An unchanged count proves that the refusal came from the IPv6 side and that version 6 did not
  // fall back to the IPv4 peer.
  EXPECT_EQ(v4.Connections(), 1);
  EXPECT_EQ(SendChannelCommand(Settings(v4.Port(), ipver_46, false), "00M:00", answer), 0);
  EXPECT_EQ(v4.Connections(), 2);

  // Placed after the IPv4 checks so that they still run on a machine without IPv6; the skip leaves
  // the test here.
  if (!listentest::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  ScriptedDaemon v6("::1");
  ASSERT_TRUE(v6.Listening());
  v6.Answer("+OK\r\n");
  EXPECT_EQ(SendChannelCommand(Settings(v6.Port(), ipver_6), "00M:00", answer), 0);
  EXPECT_EQ(v6.Connections(), 1);
  EXPECT_EQ(SendChannelCommand(Settings(v6.Port(), ipver_4), "00M:00", answer), ECONNREFUSED);
  // The mirror of the fallback above: IPv4 is preferred and refused, then ::1 is tried and
  // answers.
  EXPECT_EQ(SendChannelCommand(Settings(v6.Port(), ipver_46, true), "00M:00", answer), 0);
  EXPECT_EQ(v6.Connections(), 2);

  // Both families on one port: IPv6 preferred goes to ::1 and never knocks
  // at 127.0.0.1.
  const int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd4, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(v6.Port());
  ASSERT_EQ(::bind(fd4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd4, 4), 0);
  EXPECT_EQ(SendChannelCommand(Settings(v6.Port(), ipver_46, false), "00M:00", answer), 0);
  EXPECT_EQ(v6.Connections(), 3);
  // A connection waiting in the listen queue would make the socket readable, so no accept is
  // needed. A poll without waiting is enough because the client's call has already returned.
  pollfd p{fd4, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(fd4);
}

TEST(CommandClientThreaded, ARequestTheDaemonCouldNotReadIsNotSent) {
  ScriptedDaemon d;
  d.Answer("+OK\r\n");
  // One row for each ground of refusal: a control character, a name with a character outside the
  // basic plane, a text that is too long, and no request at all. The 900 euro signs are few
  // characters but 2700 bytes in UTF-8, which shows that the limit counts bytes.
  const std::vector<std::string> bad = {
      ChannelNoticeSetRequest(u"a\u0001b"),
      ChannelMuteRequest(u"AB\U0001F600", 0, true),
      ChannelNoticeSetRequest(std::u16string(2500, u'x')),
      ChannelNoticeSetRequest(std::u16string(900, u'\u20AC')),
      "",
  };
  for (const std::string& request : bad) {
    // Starting from fsca_OK makes sure that the refusal is written by the call. The returned error
    // stays 0 because no socket operation failed.
    TZUVChannelCommandAnswer answer = fsca_OK;
    TZUVCommandCommunicator c(Settings(d.Port()));
    EXPECT_EQ(c.Execute(request, answer), 0);
    EXPECT_EQ(answer, fsca_InvalidParameter);
  }
  // A line of 2499 bytes goes (with its CR it is 2500); 2500 does not.
  TZUVChannelCommandAnswer answer = fsca_OK;
  // The command takes 6 bytes, and 2493 spaces bring the line to 2499. One more space below makes
  // 2500.
  const std::string longest = "00X:00" + std::string(2493, ' ');
  TZUVCommandCommunicator c(Settings(d.Port()));
  EXPECT_EQ(c.Execute(longest + " ", answer), 0);
  EXPECT_EQ(answer, fsca_InvalidParameter);
  // Checked before the valid request goes out, so zero covers the refused ones above as well. The
  // same client then sends successfully, so a refusal does not spoil it for later calls.
  EXPECT_EQ(d.Connections(), 0);
  EXPECT_EQ(c.Execute(longest, answer), 0);
  EXPECT_EQ(answer, fsca_OK);
  EXPECT_EQ(d.Requests(), std::vector<std::string>{longest + "\r\n"});
}

// ---- Reporting and printing.

TEST(CommandClient, ReportTextsAndExitCodes) {
  // A socket error takes priority over the answer: the last two rows carry fsca_OK and still exit
  // with 16. A positive error is a system errno and is printed with its number, 111 for a refused
  // connection on Linux, while the negative code gets its text alone.
  const struct {
    int32_t error;
    TZUVChannelCommandAnswer answer;
    std::string text;
    int32_t exit;
  } cases[] = {
      {0, fsca_OK, "", 0},
      {0, fsca_NotConnectedToServer, "ERROR: mute: Not connected\n", 19},
      {0, fsca_NotAdmin, "ERROR: mute: Not admin\n", 18},
      {0, fsca_Busy, "ERROR: mute: Resource busy\n", 21},
      {0, fsca_NoAnswer, "ERROR: mute: No answer\n", 24},
      {0, fsca_Unknown, "ERROR: mute: Unknown answer\n", 3},
      {0, fsca_AnswerTimeout, "ERROR: mute: Answer timed out\n", 28},
      {0, fsca_InvalidParameter, "ERROR: mute: Wrong parameter(s)\n", 1},
      {ECONNREFUSED, fsca_OK, "ERROR: mute: Socket error (111): Connection refused\n", 16},
      {-7, fsca_OK, "ERROR: mute: Socket error: Host not found\n", 16},
  };
  for (const auto& c : cases) {
    // A new file for each row, so the compared text holds the output of this one report and
    // success can be seen to print nothing.
    Captured out;
    EXPECT_EQ(ReportChannelAnswer(c.error, c.answer, u"ERROR: mute", out.File(), out.Converter()),
              c.exit);
    EXPECT_EQ(out.Text(), c.text);
  }
}

TEST(CommandClient, PrintersOfCountedAnswers) {
  {
    Captured out;
    PrintAnswerLines({"PTT: Enabled", "", "caf\xC3\xA9"}, out.File(), out.Converter());
    EXPECT_EQ(out.Text(), "PTT: Enabled\n\ncaf\xC3\xA9\n");
  }
  // Client lines: status pair (UTF-8 bit, muted, LO), then tag, hex length
  // and value.
  const std::string muted = "88" "20AN0CALL Joe" "50" "4Town" "8" "0218";
  // Only tag 8 with length 02 follows the status pair, so the columns for absent tags stay empty
  // but keep their separators. In the line before, tag 2 has length 0A, the ten characters of
  // "N0CALL Joe".
  const std::string lo = "95" "802" "19";
  {
    Captured out;
    // List and errors go to the same file here, which makes their order visible in one text.
    EXPECT_EQ(PrintClientList({muted, lo}, u';', out.File(), out.File(), out.Converter()), 0);
    EXPECT_EQ(out.Text(), "AV;M;;N0CALL Joe;;;;Town;18\nNA;;LO;;;;;;19\n");
  }
  {
    Captured out;
    // The second line announces FF, or 255, characters for tag 2 but holds one. The good line
    // before it is still printed, and the broken one turns the exit code into 17.
    EXPECT_EQ(PrintClientList({muted, "8820FFx"}, u'|', out.File(), out.File(), out.Converter()),
              17);
    const std::string text = out.Text();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "AV|M||N0CALL Joe||||Town|18\n");
    // Only the 13 characters of the prefix are compared, so the wording of the error after it may
    // change without breaking the test.
    EXPECT_EQ(text.substr(text.find('\n') + 1, 13), "ERROR: list: ");
  }
}

}  // namespace
