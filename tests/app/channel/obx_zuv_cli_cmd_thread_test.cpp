// The command thread on real loopback sockets behind the real listener, with
// a stand-in engine: what each request gets, time-outs, refusals, the
// amplitude stream, faults in a pass, large answers and slow clients.
#include "app/channel/obx_zuv_cli_cmd_thread.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/settings/obx_zuv_setup_loader.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "tests/app/channel/cmd_thread_rig.h"

namespace {

using cmdtest::Client;
using cmdtest::Rig;
using cmdtest::TReadEnd;
using namespace std::chrono_literals;

const std::string kPid = "+1\r\n4242\r\n";
const std::string kUptime = "+1\r\nClient uptime: 1h02m03s / 3723 seconds\r\n";

// One amplitude line: [BCPR], an optional minus, digits, CR LF. (Written out
// by hand: std::regex trips -Wmaybe-uninitialized in the sanitizer build.)
bool IsAmplitudeLine(const std::string& l) {
  // The shortest line is a letter, one digit, CR and LF, 4 bytes. The size is tested first, so the
  // reads of l[0] and l[1] and the size() - 2 below stay in range.
  if (l.size() < 4 || std::string("BCPR").find(l[0]) == std::string::npos) return false;
  if (l.compare(l.size() - 2, 2, "\r\n") != 0) return false;
  size_t at = l[1] == '-' ? 2 : 1;
  // A minus must be followed by a digit: for "P-\r\n" at is 2 and size() - 2 is 2 as well, so the
  // line is refused.
  if (at >= l.size() - 2) return false;
  for (; at < l.size() - 2; ++at) {
    if (l[at] < '0' || l[at] > '9') return false;
  }
  return true;
}

// A line of exactly n bytes that the thread answers with the PID: "00X:00"
// and filler, which X ignores.
std::string PidLine(size_t n) {
  // n must be at least 6, the length of "00X:00"; below that the unsigned n - 6 would wrap to a
  // huge count.
  return "00X:00" + std::string(n - 6, 'A');
}

// Milliseconds since start.
int64_t Since(std::chrono::steady_clock::time_point start) {
  // The cast drops the fraction of a millisecond, which is one reason why the callers test for 990
  // and not for a full 1000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A client that sends nothing is closed without any text, about one second after the thread took
// it.
TEST(CmdThreadThreaded, AnIdleClientIsClosedAfterTheFirstTimeOut) {
  Rig rig;
  // The deadline starts when the thread takes the connection, after the
  // connect.
  const auto start = std::chrono::steady_clock::now();
  Client c = rig.Command();
  // ReadToEnd gives up after 10 s by default and then leaves closed false, so closed tells a close
  // by the thread from a mere lack of data.
  const TReadEnd r = c.ReadToEnd();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  // CommandTimeout1 is 1 s by default.
  EXPECT_GE(Since(start), 990);
  EXPECT_LT(Since(start), 5000);
}

TEST(CmdThreadThreaded, ImmediateAnswersKeepTheConnectionAndPipelinedRequestsAreServed) {
  Rig rig;
  Client c = rig.Command();
  ASSERT_TRUE(c.Send("00X:00\r\n"));
  EXPECT_EQ(c.ReadExact(kPid.size()), kPid);
  // Two requests in one segment: the second must not wait for more bytes
  // (none come: the deadline would close the connection first).
  ASSERT_TRUE(c.Send("00X:00\r\n00R:00\r\n"));
  EXPECT_EQ(c.ReadExact(kPid.size() + kUptime.size()), kPid + kUptime);
  // And the connection still serves.
  ASSERT_TRUE(c.Send("00h:01\r\n00M:00\r\n00T:0000\r\n00a:01\r\n00e:83\r\n"));
  // Five answers of 5 bytes, "+OK\r\n", make the 25 bytes. None of these requests waits for the
  // engine, so they can follow each other on one connection.
  EXPECT_EQ(c.ReadExact(25), "+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n");
  // Work and ReopenLog carry no request number, while the other three calls carry the number of
  // this connection, which stays the same for all its requests.
  const int32_t no = rig.thread->RequestNo();
  // The two characters after "00e:" are hexadecimal, so "83" reaches the host as 8 * 16 + 3 = 131.
  const std::vector<std::string> expected = {"Work(1)",
                                             "ReopenLog()",
                                             "Disconnect(" + std::to_string(no) + ")",
                                             "Carrier(" + std::to_string(no) + "|1)",
                                             "Radio(" + std::to_string(no) + "|131)"};
  // The calls are read without a wait, so this relies on each call being recorded before its +OK
  // goes out.
  EXPECT_EQ(rig.host.Calls(), expected);
}

// Each request the engine answers: the call it makes, with the connection's
// number, and the stage WAIT that follows.
TEST(CmdThreadThreaded, EngineRequestsReachTheHostWithTheirArguments) {
  Rig rig;
  // Variable fields carry a two-digit length in front. In "00D:00" "03600" "04ABCD1" that gives 03
  // and "600", 04 and "ABCD", then the flag 1; a length of 00 is an empty field, read as time 0.
  // The 012C that ends the Move line is hexadecimal for 300. The literals are split only to show
  // the fields.
  const struct {
    std::string line;
    std::string call;  // with "#" for the request number
  } cases[] = {
      {"00C:00", "List(#)"},
      {"00D:00" "03600" "04ABCD1", "Mute(#|1|ABCD|600)"},
      {"00D:000004ABCD1", "Mute(#|1|ABCD|0)"},
      {"00D:000004ABCD0", "Mute(#|0|ABCD|0)"},
      {"00E:00" "0230" "04ABCD1", "Block(#|1|ABCD|30)"},
      {"00E:000004ABCD0", "Block(#|0|ABCD|0)"},
      {"00F:0002AB1", "Admin(#|1|AB)"},
      {"00F:0002AB0", "Admin(#|0|AB)"},
      {"00G:0003a@b1", "Right(#|1|a@b)"},
      {"00H:0003a@b0", "RightMark(#|0|a@b)"},
      {"00I:0002hi", "Notice(#|hi)"},
      {"00J:00", "Notice(#)"},
      {"00K:00?", "Conn(#|-1)"},
      {"00L:000", "Talk(#|0)"},
      {"00S:02AB0005OTHER82012C", "Move(#|AB|OTHER|300)"},
      {"00U:000005hello", "Message(#||hello)"},
      {"00U:0002AB02hi", "Message(#|AB|hi)"},
      {"00e:03", "Radio(#|3)"},
      {"00f:00", "Network(#)"},
      {"00g:00", "Networks(#)"},
      {"00h:02", "WorkStatus(#)"},
      {"00n:00", "Buffers(#)"},
      // Answered once the line is written, so a log that cannot be written
      // is not reported as success.
      {"00W:05hello", "LogText(#|hello)"},
  };
  for (const auto& c : cases) {
    // WaitFor searches the whole list and the last check compares the whole list, so calls left
    // from the case before would spoil both.
    rig.host.Clear();
    // The client of the previous case was closed at the end of the loop body; Command() waits
    // until the thread has dropped it, as a connection made earlier would get -BUSY.
    Client client = rig.Command();
    const std::string no = std::to_string(rig.thread->RequestNo());
    ASSERT_TRUE(client.Send(c.line + "\r\n"));
    std::string call = c.call;
    // The number is known only once the connection is served, so it is put in the place of "#"
    // here.
    call.replace(call.find('#'), 1, no);
    // The answer may be posted only after the call was seen: an answer for this connection outside
    // the WAIT stage is a fault that closes it.
    EXPECT_TRUE(rig.host.WaitFor(call)) << c.line;
    // The engine's answer goes to that request.
    rig.thread->PostRecord(cmdtest::AnswerText(rig.thread->RequestNo(), "+0\r\n"));
    EXPECT_EQ(client.ReadExact(4), "+0\r\n") << c.line;
    // Comparing the whole list also shows that the request made one call and no other.
    EXPECT_EQ(rig.host.Calls(), std::vector<std::string>{call}) << c.line;
  }
}

TEST(CmdThreadThreaded, WaitStageCloseAndLateAnswers) {
  TZUVCommandParams settings;
  // One second instead of the default two keeps the waits for the second time-out short.
  settings.CommandTimeout2 = 1;
  Rig rig(settings);
  {
    // A further line while the engine has not answered: closed, no answer.
    Client c = rig.Command();
    ASSERT_TRUE(c.Send("00C:00\r\n"));
    // The rig's counter starts at 0 and is raised before use, so the connections of this test are
    // numbered 1, 2, 3 and 4 in the order they are made.
    ASSERT_TRUE(rig.host.WaitFor("List(1)"));
    ASSERT_TRUE(c.Send("00X:00\r\n"));
    const TReadEnd r = c.ReadToEnd();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
  }
  {
    // Answered in time: written, then the connection ends with the second
    // time-out counted from the request.
    Client c = rig.Command();
    ASSERT_TRUE(c.Send("00C:00\r\n"));
    ASSERT_TRUE(rig.host.WaitFor("List(2)"));
    // Only the code is queued; the thread turns it into the text "-NOTADMIN\r\n" that the client
    // reads below.
    rig.thread->QueueAnswerCode(fsca_NotAdmin, 2);
    const TReadEnd r = c.ReadToEnd();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "-NOTADMIN\r\n");
    EXPECT_LT(r.elapsed.count(), 5000);
  }
  {
    // Too late: the deadline closed the connection first; the answer that
    // comes after it has nowhere to go and is no fault.
    Client c = rig.Command();
    // Taken before the request is sent, so the measured time cannot come out shorter than the
    // time-out that the request starts.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("00C:00\r\n"));
    ASSERT_TRUE(rig.host.WaitFor("List(3)"));
    const TReadEnd r = c.ReadToEnd();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
    EXPECT_GE(Since(start), 990);
    // The client can see the close before the thread's state shows it. Waiting here makes sure
    // that the answer below meets no command connection at all.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !rig.thread->HasCommandConnection(); }));
    rig.thread->QueueAnswerCode(fsca_OK, 3);
    // An answer to an earlier connection does not reach the next one.
    Client next = rig.Command();
    // The connection is now number 4, so an answer for 3 is dropped. Were it delivered, "+OK"
    // would stand in front of the PID answer and the comparison would fail.
    rig.thread->QueueAnswerCode(fsca_OK, 3);
    ASSERT_TRUE(next.Send("00X:00\r\n"));
    EXPECT_EQ(next.ReadExact(kPid.size()), kPid);
  }
  // Dropped answers and connections closed by a time-out must not be reported to the engine as
  // errors.
  EXPECT_TRUE(rig.host.Errors().empty());
}

TEST(CmdThreadThreaded, StopRequestAnswersClosesThenAborts) {
  Rig rig;
  Client c = rig.Command();
  // The stop request is recognised although more text follows "00B:00", unlike other requests,
  // where surplus characters make the line invalid.
  ASSERT_TRUE(c.Send("00B:00 and anything after\r\n"));
  const TReadEnd r = c.ReadToEnd();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "+OK\r\n");
  // The abort comes after the close, so it may not be recorded yet when the client sees its end of
  // stream; hence the wait.
  EXPECT_TRUE(rig.host.WaitFor("Abort(STOP COMMAND)"));
}

TEST(CmdThreadThreaded, ASecondClientOfAKindGetsBusyAndTheFirstGoesOn) {
  Rig rig;
  Client first = rig.Command();
  Client amp = rig.Amplitude();
  // The PID answer proves that the thread serves this client before the second one arrives.
  ASSERT_TRUE(first.Send("00X:00\r\n"));
  ASSERT_EQ(first.ReadExact(kPid.size()), kPid);

  // Connect and not Command(), which would wait for the first connection to end before it
  // connects.
  Client second = Rig::Connect(rig.command_port);
  TReadEnd r = second.ReadToEnd();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "-BUSY\r\n");
  Client amp2 = Rig::Connect(rig.amplitude_port);
  r = amp2.ReadToEnd();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "-BUSY\r\n");

  ASSERT_TRUE(first.Send("00X:00\r\n"));
  EXPECT_EQ(first.ReadExact(kPid.size()), kPid);
  // The refused amplitude client must not have disturbed the first one, which still gets the next
  // value.
  rig.thread->QueueAmplitude('P', 77);
  EXPECT_EQ(amp.ReadExact(5), "P77\r\n");
}

TEST(CmdThreadThreaded, InvalidLinesEndTheConnectionWithoutAnAnswer) {
  Rig rig;
  // Each entry breaks one rule. "00J:000" is a character too long, "00T:00" too short, and
  // "00W:06hello" promises 6 bytes but holds 5. C3 28 is not valid UTF-8; F0 9F 98 80 is, but lies
  // beyond the 16-bit range and is refused too. In the "00D" entry with 0a, a length of 10, the
  // time 4294967296 is 2 to the power 32 and does not fit in 32 bits.
  const std::vector<std::string> bad = {
      "",
      "00X:0",
      "00J:000",
      "00T:00",
      "00e:04",
      "00h:03",
      "00a:1",
      "01X:00",
      "00x:00",
      "00Z:00",
      "00X;00",
      "00D:000004ABCD2",
      "00D:0100004ABCD1",
      "00W:05he\x01lo",
      "00W:02\xC3\x28",
      "00W:04\xF0\x9F\x98\x80",
      "00W:80",
      "00W:06hello",
      "00S:00000005Room1",
      "00U:000005helloZZ",
      "00D:00"
      "0a4294967296"
      "04ABCD1",
      PidLine(2500) + "\r",  // with the CR the line holds 2501 bytes before its LF
      PidLine(2501),
      PidLine(5000),
  };
  for (const std::string& line : bad) {
    // A bad line ends its connection, so every line needs a new one.
    Client c = rig.Command();
    ASSERT_TRUE(c.Send(line + "\r\n"));
    const TReadEnd r = c.ReadToEnd();
    EXPECT_TRUE(r.closed) << line.substr(0, 40);
    // Only the first 40 bytes go into the message, as some of the lines are thousands of bytes
    // long.
    EXPECT_EQ(r.data, "") << line.substr(0, 40);
  }
  // The limit of 2500 bytes counts a CR before the LF.
  const struct {
    std::string bytes;
    bool answered;
  } lengths[] = {
      {PidLine(2499) + "\r\n", true},
      {PidLine(2500) + "\r\n", false},
      {PidLine(2500) + "\n", true},
  };
  for (const auto& l : lengths) {
    Client c = rig.Command();
    ASSERT_TRUE(c.Send(l.bytes));
    if (l.answered) {
      EXPECT_EQ(c.ReadExact(kPid.size()), kPid) << l.bytes.size();
    } else {
      const TReadEnd r = c.ReadToEnd();
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.data, "");
    }
  }
  // A client that closes at once, or half-way through a line.
  {
    Client c = rig.Command();
    c.Close();
    Client d = rig.Command();
    ASSERT_TRUE(d.Send("00X:"));
    d.Close();
  }
  // Checked once for all the lines above: none reached the engine, and a bad line or an early
  // close is no error of the thread.
  EXPECT_TRUE(rig.host.Calls().empty());
  EXPECT_TRUE(rig.host.Errors().empty());
  Client c = rig.Command();
  ASSERT_TRUE(c.Send("00X:00\r\n"));
  EXPECT_EQ(c.ReadExact(kPid.size()), kPid);
}

TEST(CmdThreadThreaded, TimeOutsComeFromTheCommandSection) {
  testsupport::TempDir dir;
  // The file gives seconds, the thread milliseconds. A first time-out of 0 or -3 falls back to 1
  // s, a second one of 9 is cut to 5 s, and 4 is taken as it is.
  const struct {
    std::string ini;
    uint32_t first;
    uint32_t second;
  } cases[] = {
      {"", 1000, 2000},
      {"CommandTimeout1=0\nCommandTimeout2=9\n", 1000, 5000},
      {"CommandTimeout1=-3\nCommandTimeout2=4\n", 1000, 4000},
  };
  for (const auto& c : cases) {
    const std::string file = dir.File("c.ini");
    testsupport::WriteFile(file, "[Command]\n" + c.ini);
    TIniFileUTF8 ini(file, true);
    TZUVCommandReaderDefaults defaults;
    // The defaults must be set before the section is read, since they stand in for keys that the
    // file lacks.
    SetCommandReaderDefaults(defaults);
    TZUVCommandParams settings;
    ReadCommandSection(ini, u"Command", false, defaults, settings);
    cmdtest::StandInHost host;
    // No listener and no client are needed, as only the time-outs worked out from the settings are
    // read.
    TZUVCLICommandThread thread(host, settings);
    EXPECT_EQ(thread.FirstTimeoutMs(), c.first) << c.ini;
    EXPECT_EQ(thread.SecondTimeoutMs(), c.second) << c.ini;
  }
}

TEST(CmdThreadThreaded, AmplitudeLinesAndAByteFromTheClientEndsThem) {
  Rig rig;
  Client amp = rig.Amplitude();
  // The values include zero and both ends of the 32-bit range. The smallest is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  const struct {
    char letter;
    int32_t value;
  } values[] = {{'P', 1234}, {'R', 0}, {'B', -5}, {'C', 2147483647}, {'P', -2147483647 - 1}};
  std::string expected;
  for (const auto& v : values) {
    rig.thread->QueueAmplitude(v.letter, v.value);
    // A char plus a std::string appends text, so 'P' and 1234 give "P1234\r\n".
    expected += v.letter + std::to_string(v.value) + "\r\n";
  }
  const std::string got = amp.ReadExact(expected.size());
  EXPECT_EQ(got, expected);
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find('\n', at) + 1;
    EXPECT_TRUE(IsAmplitudeLine(got.substr(at, end - at)));
    at = end;
  }
  ASSERT_TRUE(amp.Send("x"));
  const TReadEnd r = amp.ReadToEnd();
  EXPECT_TRUE(r.closed);
  // The close can reach the client before the thread's state changes, so the state is waited for.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !rig.thread->HasAmplitudeConnection(); }));
  // Values without a client go nowhere.
  rig.thread->QueueAmplitude('P', 1);
  Client again = rig.Amplitude();
  rig.thread->QueueAmplitude('P', 2);
  // "P2" must be the first thing read: the value queued while nobody was connected was dropped,
  // not kept for the next client.
  EXPECT_EQ(again.ReadExact(4), "P2\r\n");
}

TEST(CmdThreadThreaded, AFaultInAPassClosesBothConnectionsAndTheLoopGoesOn) {
  Rig rig;
  // The first two cases answer a connection that asked the engine nothing, once by code and once
  // by text; the third posts a record with a code that the thread does not know.
  const struct {
    std::function<void(TZUVCLICommandThread&, int32_t no)> fault;
    std::string error;
  } cases[] = {
      {[](TZUVCLICommandThread& t, int32_t no) { t.QueueAnswerCode(fsca_OK, no); },
       "Exception: Got answer not on WAIT stage"},
      {[](TZUVCLICommandThread& t, int32_t no) {
         t.PostRecord(cmdtest::AnswerText(no, "+0\r\n"));
       },
       "Exception: Got answer not on WAIT stage"},
      {[](TZUVCLICommandThread& t, int32_t) {
         auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
         r->Code = 0x55;
         t.PostRecord(std::move(r));
       },
       "Exception: Unknown command thread queue command"},
  };
  for (const auto& c : cases) {
    rig.host.Clear();
    Client cmd = rig.Command();
    Client amp = rig.Amplitude();
    ASSERT_TRUE(cmd.Send("00X:00\r\n"));
    // With the PID answered, the connection is served and not in the WAIT stage, which is what
    // makes the engine's answer a fault.
    ASSERT_EQ(cmd.ReadExact(kPid.size()), kPid);
    // The number must be that of the present connection, since an answer to an older one is
    // dropped without an error.
    c.fault(*rig.thread, rig.thread->RequestNo());
    ASSERT_TRUE(rig.host.WaitForError());
    EXPECT_EQ(rig.host.Errors(), std::vector<std::string>{c.error});
    // Both connections end, even though the amplitude client had no part in the fault.
    EXPECT_TRUE(cmd.ReadToEnd().closed);
    EXPECT_TRUE(amp.ReadToEnd().closed);
  }
  Client next = rig.Command();
  ASSERT_TRUE(next.Send("00X:00\r\n"));
  EXPECT_EQ(next.ReadExact(kPid.size()), kPid);
}

TEST(CmdThreadThreaded, ALargeAnswerReachesASlowReaderWhole) {
  TZUVCommandParams settings;
  settings.CommandTimeout2 = 5;
  // Made before the request: the connection ends CommandTimeout2 after it,
  // and the whole answer must be out by then.
  std::string answer = "+65536\r\n";
  // Each line is 62 bytes and CR LF, 64 in all, and 65536 of them are exactly 4 MB. The 8 bytes of
  // "+65536\r\n" bring the answer just above the limit asserted below. The number at the start of
  // each line makes a lost or swapped piece visible.
  for (int i = 0; i < 65536; ++i) {
    std::string line = std::to_string(i);
    line.resize(62, 'x');
    answer += line + "\r\n";
  }
  ASSERT_GT(answer.size(), 4u << 20);
  Rig rig(settings);
  Client c = rig.Command();
  ASSERT_TRUE(c.Send("00C:00\r\n"));
  ASSERT_TRUE(rig.host.WaitFor("List(1)"));
  rig.thread->PostRecord(cmdtest::AnswerText(1, answer));
  // No send takes 4 MB at once; the reader takes 16 KB at a time.
  std::string got;
  while (got.size() < answer.size()) {
    const std::string piece = c.ReadExact(std::min<size_t>(16384, answer.size() - got.size()));
    // An empty piece means that nothing more came, and the loop must end then or it would not
    // finish.
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(got.size(), answer.size());
  // EXPECT_TRUE keeps a failure from printing two texts of 4 MB, as EXPECT_EQ would.
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(rig.host.Errors().empty());
}

TEST(CmdThreadThreaded, AnAmplitudeClientThatNeverReadsIsClosedWithWholeLinesOnly) {
  // Small buffers on both sides, the thread's here and the client's below, fill after few lines,
  // so the unread stream soon blocks.
  Rig rig(TZUVCommandParams(), 4096);
  Client amp = rig.Amplitude();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(amp.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  int32_t value = 0;
  // At most 200 * 500 = 100000 lines are queued; the loop ends as soon as the thread has dropped
  // the client.
  for (int batch = 0; batch < 200 && rig.thread->HasAmplitudeConnection(); ++batch) {
    for (int i = 0; i < 500; ++i) {
      ++value;
      // Letter and sign follow from the count, so the reader below can rebuild each line: 1 gives
      // R1, 2 gives P2, 3 gives R-3 and 6 gives P-6.
      rig.thread->QueueAmplitude(value % 2 == 0 ? 'P' : 'R', value % 3 == 0 ? -value : value);
    }
    // Used as a pause of up to 20 ms that lets the thread work through the batch; whether the
    // client is gone is tested by the loop and after it.
    testsupport::WaitUntil([&] { return !rig.thread->HasAmplitudeConnection(); }, 20ms);
  }
  ASSERT_FALSE(rig.thread->HasAmplitudeConnection());
  const TReadEnd r = amp.ReadToEnd();
  EXPECT_TRUE(r.closed);
  ASSERT_FALSE(r.data.empty());
  // Every line whole and in order: the stream ends with a line end.
  ASSERT_EQ(r.data.substr(r.data.size() - 2), "\r\n");
  int32_t expected = 0;
  for (size_t at = 0; at < r.data.size();) {
    // The stream was shown to end with a line end, so find succeeds for every start and the loop
    // moves on.
    const size_t end = r.data.find('\n', at) + 1;
    const std::string l = r.data.substr(at, end - at);
    ASSERT_TRUE(IsAmplitudeLine(l)) << l;
    ++expected;
    const std::string want = std::string(1, expected % 2 == 0 ? 'P' : 'R') +
                             std::to_string(expected % 3 == 0 ? -expected : expected) + "\r\n";
    ASSERT_EQ(l, want);
    at = end;
  }
  // Fewer lines arrived than were queued, so the client was closed with values still unsent and
  // not after all had gone out.
  EXPECT_LT(expected, value);
}

TEST(CmdThreadThreaded, RequestLogLinesOnlyWithTheSwitch) {
  Rig rig;
  {
    Client c = rig.Command();
    ASSERT_TRUE(c.Send("00X:00\r\n"));
    ASSERT_EQ(c.ReadExact(kPid.size()), kPid);
    EXPECT_TRUE(rig.host.Logs().empty());
  }
  // The switch is atomic and can be turned while the thread runs; the requests sent after this are
  // logged.
  rig.host.log_commands = true;
  Client c = rig.Command();
  ASSERT_TRUE(c.Send("00X:00\r\n00W:05hello\r\n"));
  ASSERT_EQ(c.ReadExact(kPid.size()), kPid);
  // The log text request has no immediate answer to read, so its call to the host is the sign that
  // it was handled and its log line posted.
  ASSERT_TRUE(rig.host.WaitFor("LogText(" + std::to_string(rig.thread->RequestNo()) + "|hello)"));
  const std::vector<std::string> expected = {"Got channel command: DPid", "Got command: LogText"};
  EXPECT_EQ(rig.host.Logs(), expected);
}

TEST(CmdThreadThreaded, StoppingClosesTheConnectionsAndReportsOnce) {
  auto rig = std::make_unique<Rig>();
  Client c = rig->Command();
  Client amp = rig->Amplitude();
  // A queued connection that the thread never takes is closed with the
  // queue.
  rig->listener.reset();
  rig->thread->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig->thread->Finished(); }));
  EXPECT_TRUE(c.ReadToEnd().closed);
  EXPECT_TRUE(amp.ReadToEnd().closed);
  // Can be read without a wait because Finished() was already seen true.
  EXPECT_EQ(rig->host.Stopped(), 1);
  EXPECT_FALSE(rig->thread->HasCommandConnection());
  rig.reset();
}

// ---- The log lines of every request (no thread).

TEST(CmdThread, RequestLogTexts) {
  // The same letter gives different texts depending on its fields: "00D" with a time is MuteTemp,
  // without one Mute, and with the flag 0 Unmute, where a time is left out of the text. For "00e"
  // the last digit picks Ptt, Cos or Radio, and the first picks status (0), enable (4) or disable
  // (8).
  const struct {
    std::string line;
    std::string log;
  } cases[] = {
      {"00B:00", "Got channel command: DStop"},
      {"00C:00", "Got channel command: List"},
      {"00D:00" "03600" "02AB1", "Got channel command: MuteTemp, clientid=AB, time=600"},
      {"00D:000002AB1", "Got channel command: Mute, clientid=AB"},
      {"00D:00" "03600" "02AB0", "Got channel command: Unmute, clientid=AB"},
      {"00E:00" "0230" "02AB1", "Got channel command: BlockTemp, clientid=AB, time=30"},
      {"00E:000002AB1", "Got channel command: Block, clientid=AB"},
      {"00E:000002AB0", "Got channel command: Unblock, clientid=AB"},
      {"00F:0002AB1", "Got channel command: AdminAdd, clientid=AB"},
      {"00F:0002AB0", "Got channel command: AdminDel, clientid=AB"},
      {"00G:0003a@b1", "Got channel command: RightAdd: email=a@b"},
      {"00G:0003a@b0", "Got channel command: RightDel: email=a@b"},
      {"00H:0003a@b1", "Got channel command: RightMark, email=a@b"},
      {"00H:0003a@b0", "Got channel command: RigthUnmark, email=a@b"},
      {"00I:0002hi", "Got channel command: NoticeSet, text=\"hi\""},
      {"00J:00", "Got channel command: NoticeClear"},
      {"00K:001", "Got channel command: ConnEnable"},
      {"00K:000", "Got channel command: ConnDisable"},
      {"00K:00?", "Got channel command: ConnStatus"},
      {"00L:001", "Got channel command: TalkEnable"},
      {"00L:000", "Got channel command: TalkDisable"},
      {"00L:00?", "Got channel command: TalkStatus"},
      {"00M:00", "Got channel command: DReopenLog"},
      {"00R:00", "Got channel command: Uptime"},
      {"00S:02AB0005OTHER00", "Got channel command: Move, clientid=AB"},
      {"00S:02AB0005OTHER82012C", "Got channel command: MoveTemp, clientid=AB, time=300"},
      {"00T:0000", "Got channel command: Disconnect"},
      {"00U:000002hi", "Got channel command: Public (send public message), text=\"hi\""},
      {"00U:0002AB02hi",
       "Got channel command: Private (send private message), to=AB, text=\"hi\""},
      {"00W:02hi", "Got command: LogText"},
      {"00X:00", "Got channel command: DPid"},
      {"00a:01", "Got channel command: CarrierOn"},
      {"00a:00", "Got channel command: CarrierOff"},
      {"00e:01", "Got channel command: PttStatus"},
      {"00e:02", "Got channel command: CosStatus"},
      {"00e:03", "Got channel command: RadioStatus"},
      {"00e:41", "Got channel command: PttEnable"},
      {"00e:42", "Got channel command: CosEnable"},
      {"00e:43", "Got channel command: RadioEnable"},
      {"00e:81", "Got channel command: PttDisable"},
      {"00e:82", "Got channel command: CosDisable"},
      {"00e:83", "Got channel command: RadioDisable"},
      {"00f:00", "Got channel command: Get active network name"},
      {"00g:00", "Got channel command: Get last list of networks(rooms)"},
      {"00h:00", "Got channel command: Work stop"},
      {"00h:01", "Got channel command: Work start"},
      {"00h:02", "Got channel command: Work status"},
      {"00n:00", "Got channel command: Get free audio buffers"},
  };
  for (const auto& c : cases) {
    TZUVChannelRequest r;
    // A line that does not parse ends the test here, since the request would hold nothing worth
    // comparing.
    ASSERT_TRUE(ParseChannelRequest(c.line, r)) << c.line;
    EXPECT_EQ(cmdtest::U8(ChannelRequestLogText(r)), c.log) << c.line;
  }
}

}  // namespace
