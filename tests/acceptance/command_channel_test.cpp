// The command channel from the outside: every client command of the
// executable (`zuvconsole <command> … <cfg>`) against a daemon of its own
// process, offline and logged in at the fake server program; what each
// request becomes at the server, what the command prints and its exit code;
// the daemon's own requests; the stop by command; a command without a
// daemon; and raw connections to the command and amplitude ports (a second
// connection, malformed and oversized lines, an idle client, the amplitude
// stream, addresses other than loopback).
//
// The server answers no client command itself: the daemon refuses them by
// the access level and server flags of its login, which the fake sets with
// `commands <kind>`, so each kind of login stands for one kind of refusal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/channel_printouts.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

using testsupport::IsBufferCount;
using testsupport::IsFlagLine;
using testsupport::IsUptimeLine;
using testsupport::Match;

// The fake's waits get this much (scaled) for a line the daemon sends.
constexpr Ms kFakeWait{3000};

// One client command: the words after "zuvconsole" (the configuration is
// added), the line the fake server receives for it (empty: none is
// awaited), what the command prints on standard output (or what it must
// match), what it prints on standard error, its exit code, and a line the
// daemon's log must show after it (empty: none is awaited).
struct Row {
  Row(std::vector<std::string> words_, std::string wire_ = "", std::string out_ = "",
      std::string err_ = "", int exit_ = 0, std::string log_ = "", Match match_ = nullptr)
      : words(std::move(words_)),
        wire(std::move(wire_)),
        out(std::move(out_)),
        err(std::move(err_)),
        exit(exit_),
        log(std::move(log_)),
        match(std::move(match_)) {}
  std::vector<std::string> words;
  std::string wire;
  std::string out;
  std::string err;
  int exit;
  std::string log;
  Match match;
};

// A failure line of a command: "ERROR: <caption>: <text>" on standard
// output, and its exit code.
Row Refused(std::vector<std::string> words, const std::string& caption, const std::string& text,
            int exit) {
  return Row(std::move(words), "", "ERROR: " + caption + ": " + text + "\n", "", exit);
}

class CommandChannel : public AcceptanceTest {
 protected:
  // `zuvconsole words… <cfg>` once the daemon has let the previous client
  // go, as a script running commands one after another has to.
  RunResult Client(Daemon& d, std::vector<std::string> words) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !DaemonHoldsConnection(d.CommandPort()); },
                                       Bound(Ms(3000))))
        << "the daemon still holds the previous command connection";
    words.push_back(d.ConfigPath());
    return RunZuv(words);
  }

  // Runs each row; the fake's main server (when given) receives the rows'
  // lines in order.
  void RunRows(Daemon& d, const std::vector<Row>& rows, FakeServer* fake) {
    for (const Row& row : rows) {
      std::string name;
      for (const std::string& w : row.words) name += (name.empty() ? "" : " ") + w;
      SCOPED_TRACE(name);
      const size_t from = d.LogSize();
      const RunResult r = Client(d, row.words);
      EXPECT_TRUE(r.exit.exited) << r.Describe();
      EXPECT_EQ(r.exit.code, row.exit) << r.Describe();
      if (row.match) {
        EXPECT_TRUE(row.match(r.out)) << r.Describe();
      } else {
        EXPECT_EQ(r.out, row.out) << r.Describe();
      }
      EXPECT_EQ(r.err, row.err) << r.Describe();
      if (!row.wire.empty() && fake != nullptr) {
        fake->Ok("wait main line " + std::to_string(Bound(kFakeWait).count()) + " " + row.wire,
                 Bound(kFakeWait) + Ms(2000));
      }
      if (!row.log.empty()) {
        EXPECT_TRUE(d.WaitLog(Is(row.log), Ms(2000), from)) << "no log line \"" << row.log << "\"";
      }
    }
  }

  // Work off and on again: the server connection (when there is one)
  // closes and a new one logs in at once (no reconnect pause), with the
  // fake's login settings of now.
  void Relogin(Daemon& d, FakeServer& fake, const std::string& commands_kind,
               bool connected = true) {
    SCOPED_TRACE("login for " + commands_kind);
    const std::string wait = std::to_string(Bound(kFakeWait).count());
    RunRows(d, {{{"workstop"}}, {{"workstatus"}, "", "Work: Stopped\n"}}, nullptr);
    if (connected) fake.Ok("wait main closed " + wait, Bound(kFakeWait) + Ms(2000));
    fake.Ok("main commands " + commands_kind);
    const size_t from = d.LogSize();
    RunRows(d, {{{"workstart"}}, {{"workstatus"}, "", "Work: Started\n"}}, nullptr);
    fake.Ok("wait main connection " + wait, Bound(kFakeWait) + Ms(2000));
    EXPECT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(3000), from));
    // The networks list follows the client's RX0.
    fake.Ok("wait main line " + wait + " RX0", Bound(kFakeWait) + Ms(2000));
  }
};

// ---- Offline (the server refuses every connection): each request for
// the server is refused by the daemon; the list of networks is empty.

TEST_F(CommandChannel, EveryServerRequestOfflineIsNotConnected) {
  RefusingPort no_server;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(no_server.Port()));
  ASSERT_TRUE(d.Ready());
  ASSERT_TRUE(d.WaitLog(Re("^Error of connecting to ZUV Server: "), Ms(3000)));
  RunRows(d,
          {
              Refused({"public", "hello"}, "send public message", "Not connected", 19),
              Refused({"private", "18", "hi"}, "send public message", "Not connected", 19),
              Refused({"mute", "18"}, "mute", "Not connected", 19),
              Refused({"mutetemp", "600", "18"}, "mute temp", "Not connected", 19),
              Refused({"unmute", "18"}, "unmute", "Not connected", 19),
              Refused({"block", "18"}, "block", "Not connected", 19),
              Refused({"blocktemp", "600", "18"}, "temporary block", "Not connected", 19),
              Refused({"unblock", "18"}, "unblock", "Not connected", 19),
              Refused({"adminadd", "18"}, "admin add", "Not connected", 19),
              Refused({"admindel", "18"}, "admin delete", "Not connected", 19),
              Refused({"rightadd", "a@b"}, "right add", "Not connected", 19),
              Refused({"rightdel", "a@b"}, "right delete", "Not connected", 19),
              Refused({"rightmark", "a@b"}, "right mark", "Not connected", 19),
              Refused({"rightunmark", "a@b"}, "right unmark", "Not connected", 19),
              Refused({"move", "18", "OTHER"}, "move client", "Not connected", 19),
              Refused({"movetemp", "300", "18", "OTHER"}, "move temp client", "Not connected", 19),
              Refused({"connenable"}, "conn enable", "Not connected", 19),
              Refused({"conndisable"}, "conn disable", "Not connected", 19),
              Refused({"connstatus"}, "conn status", "Not connected", 19),
              Refused({"talkenable"}, "talk enable", "Not connected", 19),
              Refused({"talkdisable"}, "talk disable", "Not connected", 19),
              Refused({"talkstatus"}, "talk status", "Not connected", 19),
              Refused({"noticeset", "hi"}, "set access info notice", "Not connected", 19),
              Refused({"noticeclear"}, "clear access info notice", "Not connected", 19),
              Refused({"list"}, "list of clients", "Not connected", 19),
              Refused({"network"}, "network", "Not connected", 19),
              {{"networks"}, "", ""},
          },
          nullptr);

  EXPECT_TRUE(Markers().PresentNames().empty());
}

// ---- Logged in: every request letter; refusals by the login; the
// daemon's own requests; the stop last.

TEST_F(CommandChannel, EveryClientCommandOnline) {
  FakeServer& fake = StartRecordedFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main networks TEST OTHER");
  fake.Ok("main commands ok");
  // The link outlasts the daemon's 3-s activity time-out however slowly
  // the table runs.
  fake.Ok("main keepalive 1000");
  // The carrier comes from the command channel.
  Daemon& d = StartDaemon(BaseConfig().ServerPort(fake.MainPort()).Set("Radio", "COS", "CTRL"));
  ASSERT_TRUE(d.Ready());
  ASSERT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(3000)));
  const std::string wait = std::to_string(Bound(kFakeWait).count());
  fake.Ok("wait main connection " + wait, Bound(kFakeWait) + Ms(2000));
  // The networks list follows the client's RX0.
  fake.Ok("wait main line " + wait + " RX0", Bound(kFakeWait) + Ms(2000));

  // Logged in as the owner on a server with timed mutes and moves: each
  // request reaches the server as its line, and the command succeeds.
  fake.Ok("main clients text N1ABC N2XYZ");
  RunRows(
      d,
      {
          {{"public", "hello"},
           "TM:<ID></ID><MS>hello</MS>",
           "",
           "",
           0,
           "Got channel command: Public (send public message), text=\"hello\""},
          {{"public", "grüße €"},
           "TM:<ID></ID><MS>grüße €</MS>",
           "",
           "",
           0,
           "Got channel command: Public (send public message), text=\"grüße €\""},
          {{"private", "18", "hi"},
           "TM:<ID>18</ID><MS>hi</MS>",
           "",
           "",
           0,
           "Got channel command: Private (send private message), to=18, text=\"hi\""},
          {{"mute", "18"}, "MC:<IP>18</IP>", "", "", 0, "Got channel command: Mute, clientid=18"},
          {{"mutetemp", "600", "18"},
           "MC:<IP>18</IP><TI>600</TI>",
           "",
           "",
           0,
           "Got channel command: MuteTemp, clientid=18, time=600"},
          {{"unmute", "18"},
           "UM:<IP>18</IP>",
           "",
           "",
           0,
           "Got channel command: Unmute, clientid=18"},
          {{"block", "18"}, "BC:<IP>18</IP>", "", "", 0, "Got channel command: Block, clientid=18"},
          {{"blocktemp", "600", "18"},
           "BC:<IP>18</IP><TI>600</TI>",
           "",
           "",
           0,
           "Got channel command: BlockTemp, clientid=18, time=600"},
          {{"unblock", "18"},
           "UC:<IP>18</IP>",
           "",
           "",
           0,
           "Got channel command: Unblock, clientid=18"},
          {{"adminadd", "18"},
           "AA:<IP>18</IP>",
           "",
           "",
           0,
           "Got channel command: AdminAdd, clientid=18"},
          {{"admindel", "18"},
           "DA:<IP>18</IP>",
           "",
           "",
           0,
           "Got channel command: AdminDel, clientid=18"},
          {{"rightadd", "a@b"},
           "AT:<EA>a@b</EA>",
           "",
           "",
           0,
           "Got channel command: RightAdd: email=a@b"},
          {{"rightdel", "a@b"},
           "DT:<EA>a@b</EA>",
           "",
           "",
           0,
           "Got channel command: RightDel: email=a@b"},
          {{"rightmark", "a@b"},
           "ETX:<EA>a@b</EA>",
           "",
           "",
           0,
           "Got channel command: RightMark, email=a@b"},
          {{"rightunmark", "a@b"},
           "RTX:<EA>a@b</EA>",
           "",
           "",
           0,
           "Got channel command: RigthUnmark, email=a@b"},
          {{"move", "18", "OTHER"},
           "MVU:021805OTHER00",
           "",
           "",
           0,
           "Got channel command: Move, clientid=18"},
          {{"movetemp", "300", "18", "OTHER"},
           "MVU:021805OTHER82012C",
           "",
           "",
           0,
           "Got channel command: MoveTemp, clientid=18, time=300"},
          {{"connenable"}, "ENA:1", "", "", 0, "Got channel command: ConnEnable"},
          {{"conndisable"}, "ENA:0", "", "", 0, "Got channel command: ConnDisable"},
          {{"talkenable"}, "TXR:1", "", "", 0, "Got channel command: TalkEnable"},
          {{"talkdisable"}, "TXR:0", "", "", 0, "Got channel command: TalkDisable"},
          {{"connstatus"}, "", "", "", 0, "Got channel command: ConnStatus", IsFlagLine},
          {{"talkstatus"}, "", "", "", 0, "Got channel command: TalkStatus", IsFlagLine},
          {{"noticeset", "hi"},
           "AI:<SMS>hi</SMS>",
           "",
           "",
           0,
           "Got channel command: NoticeSet, text=\"hi\""},
          {{"noticeclear"}, "AI:<SMS></SMS>", "", "", 0, "Got channel command: NoticeClear"},
          {{"list"},
           "",
           "AV;;;N1ABC;;145.500FM;;;1\nAV;;;N2XYZ;;145.500FM;;;2\n",
           "",
           0,
           "Got channel command: List"},
          {{"networks"},
           "",
           "TEST\nOTHER\n",
           "",
           0,
           "Got channel command: Get last list of networks(rooms)"},
          {{"network"}, "", "TEST\n", "", 0, "Got channel command: Get active network name"},
      },
      &fake);

  // Each refusal of a login without the right or the server flag.
  struct Refusals {
    const char* kind;
    std::vector<Row> rows;
  };
  const std::vector<Refusals> refusals = {
      {"notadmin",
       {Refused({"mute", "18"}, "mute", "Not admin", 18),
        Refused({"blocktemp", "600", "18"}, "temporary block", "Not admin", 18),
        Refused({"adminadd", "18"}, "admin add", "Not owner", 18),
        Refused({"talkstatus"}, "talk status", "Not owner", 18),
        {{"public", "still here"}, "TM:<ID></ID><MS>still here</MS>"}}},
      {"notowner",
       {Refused({"admindel", "18"}, "admin delete", "Not owner", 18),
        Refused({"rightmark", "a@b"}, "right mark", "Not owner", 18),
        Refused({"conndisable"}, "conn disable", "Not owner", 18),
        Refused({"movetemp", "300", "18", "OTHER"}, "move temp client", "Not owner", 18),
        Refused({"noticeclear"}, "clear access info notice", "Not owner", 18),
        {{"unblock", "18"}, "UC:<IP>18</IP>"}}},
      {"nosupport",
       {Refused({"mutetemp", "600", "18"}, "mute temp", "Not supported", 20),
        Refused({"blocktemp", "600", "18"}, "temporary block", "Not supported", 20),
        Refused({"move", "18", "OTHER"}, "move client", "Not supported", 20),
        {{"mute", "18"}, "MC:<IP>18</IP>"}}},
      {"nolist", {Refused({"list"}, "list of clients", "No clients list mode", 29)}},
  };
  for (const Refusals& r : refusals) {
    SCOPED_TRACE(r.kind);
    Relogin(d, fake, r.kind);
    RunRows(d, r.rows, &fake);
  }

  // The daemon's own requests.
  const std::string pid = std::to_string(d.Pid());
  RunRows(d,
          {
              {{"dpid"}, "", pid + "\n", "", 0, "Got channel command: DPid"},
              {{"uptime"}, "", "", "", 0, "Got channel command: Uptime", IsUptimeLine},
              {{"buffers"},
               "",
               "",
               "",
               0,
               "Got channel command: Get free audio buffers",
               IsBufferCount},
              {{"pttstatus"}, "", "PTT: Enabled\n", "", 0, "Got channel command: PttStatus"},
              {{"pttoff"}, "", "", "", 0, "Got channel command: PttDisable"},
              {{"pttstatus"}, "", "PTT: Disabled\n"},
              {{"ptton"}, "", "", "", 0, "Got channel command: PttEnable"},
              {{"cosoff"}, "", "", "", 0, "Got channel command: CosDisable"},
              {{"radiostatus"},
               "",
               "COS: Disabled\nPTT: Enabled\n",
               "",
               0,
               "Got channel command: RadioStatus"},
              {{"coson"}, "", "", "", 0, "Got channel command: CosEnable"},
              {{"cosstatus"}, "", "COS: Enabled\n", "", 0, "Got channel command: CosStatus"},
              {{"radiooff"}, "", "", "", 0, "Got channel command: RadioDisable"},
              {{"radiostatus"}, "", "COS: Disabled\nPTT: Disabled\n"},
              {{"radioon"}, "", "", "", 0, "Got channel command: RadioEnable"},
              {{"radiostatus"}, "", "COS: Enabled\nPTT: Enabled\n"},
              {{"logtext", "grüße € 123"}, "", "", "", 0, "grüße € 123"},
              {{"dreopenlog"}, "", "", "", 0, "Reopen log file"},
              // The carrier flag of the command channel keys a transmission.
              {{"carrieron"}, "TX0", "", "", 0, "Carrier ON"},
              {{"carrieroff"}, "RX0", "", "", 0, "Carrier OFF"},
          },
          &fake);
  EXPECT_EQ(d.CountLog(Is("Got command: LogText")), 1u);
  EXPECT_EQ(d.CountLog(Is("Got channel command: DReopenLog")), 1u);
  EXPECT_EQ(d.CountLog(Is("Got channel command: CarrierOn")), 1u);
  EXPECT_EQ(d.CountLog(Is("Got channel command: CarrierOff")), 1u);

  // Disconnect: answered at once; the link drops into the reconnect pause.
  {
    const size_t from = d.LogSize();
    RunRows(d, {{{"disconnect"}, "", "", "", 0, "Got channel command: Disconnect"}}, nullptr);
    fake.Ok("wait main closed " + wait, Bound(kFakeWait) + Ms(2000));
    EXPECT_TRUE(d.WaitLog(Is("Reconnect pause (ms): 3000"), Ms(2000), from));
  }

  // Logged in again and transmitting on the carrier: the stop by command
  // has lines to release.
  Relogin(d, fake, "ok", false);
  fake.Ok("main tx approve 100");
  RunRows(d, {{{"carrieron"}, "TX0", "", "", 0, "Carrier ON"}}, &fake);
  EXPECT_TRUE(d.WaitLog(Is("TX is approved and started"), Ms(2000)));
  ASSERT_TRUE(Markers().WaitCreated("light", Within(Ms(2000))));
  ASSERT_TRUE(Markers().Present("conn"));

  // The stop by command comes last: answered, the daemon ends within 5 s
  // with every line released, and since no stop signal came, `-p debug`
  // ends with 7.
  const TimePoint before = Clock::now();
  RunRows(d, {{{"dstop"}, "", "", "", 0, "Got channel command: DStop"}}, nullptr);
  const auto exit = d.WaitExit(After(before, Ms(5000)));
  ASSERT_TRUE(exit) << "still running 5 s after dstop";
  EXPECT_TRUE(exit->exited) << exit->Describe();
  EXPECT_EQ(exit->code, 7);
  EXPECT_TRUE(d.WaitLog(Is("Aborted [STOP COMMAND]"), Ms(0)));
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
}

// ---- No daemon: the command cannot connect.

TEST_F(CommandChannel, NoDaemonIsASocketError) {
  // Nothing listens there for as long as the test runs.
  RefusingPort no_daemon;
  ASSERT_GT(no_daemon.Port(), 0);
  const std::string cfg = BaseConfig()
                              .Set("Command", "CommandPort", no_daemon.Port())
                              .Set("Command", "AmplitudePort", FreeTcpPort())
                              .Write(Dir().ConfigPath());
  const RunResult r = RunZuv({"dpid", cfg});
  EXPECT_TRUE(r.exit.exited) << r.Describe();
  EXPECT_EQ(r.exit.code, 16) << r.Describe();
  EXPECT_TRUE(Re("^ERROR: dpid: Socket error \\(111\\): \\S.*\n$").Matches(r.out)) << r.Describe();
  EXPECT_EQ(r.err, "");
}

// ---- Raw connections: one command client at a time, bad input that ends
// only its own connection, the amplitude stream.

class CommandChannelRaw : public CommandChannel {
 protected:
  // The deadline of a raw exchange with the daemon.
  static TimePoint Soon() { return Within(Ms(3000)); }

  // A new connection to the command port, once the daemon has let the
  // previous one go. Returns the time just before the connect: the daemon
  // cannot have taken the connection earlier.
  TimePoint Connect(Daemon& d, TcpClient& c, const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !DaemonHoldsConnection(d.CommandPort()); },
                                       Bound(Ms(3000))))
        << "the daemon still holds the previous command connection";
    const TimePoint before = Clock::now();
    EXPECT_TRUE(c.Connect(host, d.CommandPort(), Soon())) << c.Error();
    return before;
  }

  // "00X:00" on a new connection is answered with the daemon's PID.
  void ExpectPidAnswer(Daemon& d, const std::string& host = "127.0.0.1") {
    TcpClient c;
    Connect(d, c, host);
    ASSERT_TRUE(c.Send("00X:00\r\n")) << c.Error();
    EXPECT_EQ(c.ReadLine(Soon()), std::string("+1\r\n"));
    EXPECT_EQ(c.ReadLine(Soon()), std::to_string(d.Pid()) + "\r\n");
  }

  // The connection ends without a byte of answer.
  static void ExpectClosedSilently(TcpClient& c) {
    const TcpClient::Received r = c.ReadUntilEof(Soon());
    EXPECT_TRUE(r.eof) << "still open";
    EXPECT_EQ(r.bytes, "");
  }
};

TEST_F(CommandChannelRaw, BusyMalformedIdleAndAmplitude) {
  RefusingPort no_server;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(no_server.Port()));
  ASSERT_TRUE(d.Ready());
  const std::string pid = std::to_string(d.Pid());

  // The amplitude stream: whole lines of a letter and a level.
  TcpClient amplitude;
  ASSERT_TRUE(amplitude.Connect("127.0.0.1", d.AmplitudePort(), Soon())) << amplitude.Error();
  const LinePattern amplitude_line = Re("^[BCPR]\\d{1,8}\r\n$");
  for (int i = 0; i < 10; ++i) {
    const auto line = amplitude.ReadLine(Soon());
    ASSERT_TRUE(line) << "amplitude line " << i << " missing";
    EXPECT_TRUE(amplitude_line.Matches(*line)) << *line;
  }
  {
    // A second amplitude client is turned away; the first goes on.
    TcpClient second;
    ASSERT_TRUE(second.Connect("127.0.0.1", d.AmplitudePort(), Soon())) << second.Error();
    const TcpClient::Received r = second.ReadUntilEof(Soon());
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.bytes, "-BUSY\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    const auto line = amplitude.ReadLine(Soon());
    ASSERT_TRUE(line) << "amplitude line after the busy client missing";
    EXPECT_TRUE(amplitude_line.Matches(*line)) << *line;
  }
  // An amplitude client only listens: a byte from it ends its connection,
  // and the next client is served.
  ASSERT_TRUE(amplitude.Send("x"));
  const TcpClient::Received rest = amplitude.ReadUntilEof(Soon());
  EXPECT_TRUE(rest.eof) << "the amplitude connection stayed open";
  {
    TcpClient next;
    ASSERT_TRUE(next.Connect("127.0.0.1", d.AmplitudePort(), Soon())) << next.Error();
    const auto line = next.ReadLine(Soon());
    ASSERT_TRUE(line) << "no amplitude line for the next client";
    EXPECT_TRUE(amplitude_line.Matches(*line)) << *line;
  }

  // A command connection held open: the next one gets "-BUSY" and the end
  // before it says anything; a command gets "Resource busy"; the held one
  // is served on.
  {
    TcpClient held;
    Connect(d, held);
    ASSERT_TRUE(held.Send("00X:00\r\n"));
    EXPECT_EQ(held.ReadLine(Soon()), std::string("+1\r\n"));
    EXPECT_EQ(held.ReadLine(Soon()), pid + "\r\n");
    {
      TcpClient second;
      ASSERT_TRUE(second.Connect("127.0.0.1", d.CommandPort(), Soon())) << second.Error();
      const TcpClient::Received r = second.ReadUntilEof(Soon());
      EXPECT_TRUE(r.eof);
      EXPECT_EQ(r.bytes, "-BUSY\r\n");
    }
    // The daemon waits CommandTimeout2 (2 s) for a held connection's next
    // request, and a one-shot client may take longer than that to start on
    // a loaded machine: the held connection asks on meanwhile, so that it is
    // still there to be served when the client has been refused.
    ProcessOptions options;
    options.stdin_pipe = false;
    options.name = "dpid beside the held connection";
    Process& busy = Spawn({testsupport::ZuvConsolePath(), "dpid", d.ConfigPath()}, options);
    const TimePoint give_up = Within(Ms(10000));
    std::optional<ExitStatus> busy_exit;
    while (!(busy_exit = busy.WaitExit(Within(Ms(500))))) {
      ASSERT_TRUE(held.Send("00X:00\r\n"));
      ASSERT_EQ(held.ReadLine(Soon()), std::string("+1\r\n"));
      ASSERT_EQ(held.ReadLine(Soon()), pid + "\r\n");
      ASSERT_LT(Clock::now(), give_up) << "dpid did not end";
    }
    ASSERT_TRUE(busy.WaitOutputClosed(Within(Ms(2000))));
    EXPECT_EQ(busy_exit->code, 21) << busy.RawOut();
    EXPECT_EQ(busy.RawOut(), "ERROR: dpid: Resource busy\n");
    ASSERT_TRUE(held.Send("00R:00\r\n"));
    EXPECT_EQ(held.ReadLine(Soon()), std::string("+1\r\n"));
    const auto uptime = held.ReadLine(Soon());
    ASSERT_TRUE(uptime);
    EXPECT_TRUE(Re("^Client uptime: \\S+ / \\d+ seconds\r\n$").Matches(*uptime)) << *uptime;
  }

  // Each malformed line ends its connection without an answer; the daemon
  // answers the next client.
  const std::string body2490 = std::string(2490, 'x');
  const std::vector<std::string> malformed = {
      std::string("00J:000\r\n"),  // J takes exactly "00"
      std::string("00T:00\r\n"),   // T takes exactly "0000"
      std::string("00e:04\r\n"),   // no such radio sub-code
      std::string("00h:03\r\n"),   // no such work sub-code
      std::string("00a:1\r\n"),    // the carrier takes two digits
      std::string("00X:0\r\n"),    // shorter than six bytes
      std::string("00X:\x01"
                  "0\r\n"),                       // a control byte
      std::string("00Z:00\r\n"),                  // no such letter
      std::string("00x:00\r\n"),                  // letters are case-sensitive
      std::string("zzzzzz\r\n"),                  // no prefix
      std::string("00W:80\r\n"),                  // a long header of no length bytes
      std::string("00W:8201\r\n"),                // a long header cut short
      std::string("00W:zz\r\n"),                  // not hexadecimal
      std::string("00W:05abc\r\n"),               // longer than the line
      std::string("00W:02\xC3\x28\r\n"),          // not UTF-8
      std::string("00W:04\xF0\x9F\x98\x80\r\n"),  // beyond U+FFFF
      std::string("00K:01a1\r\n"),                // a field that must be empty
      std::string("00S:000005OTHER00\r\n"),       // a move without a client
      // A time beyond what a signed 32-bit number holds (the engine's
      // time parameter): it would turn negative, a timed mute for good.
      std::string("00D:000A2147483648"
                  "0218"
                  "1\r\n"),
      // 2500 bytes and the CR: one over the limit.
      "00W:8209BA" + body2490 + "\r\n",
      // No line end in 3000 bytes.
      std::string(3000, 'A'),
  };
  for (const std::string& bad : malformed) {
    SCOPED_TRACE(bad.substr(0, 24));
    TcpClient c;
    Connect(d, c);
    ASSERT_TRUE(c.Send(bad)) << c.Error();
    ExpectClosedSilently(c);
    ExpectPidAnswer(d);
  }

  // The other side of those edges: each is a request and is answered (the
  // daemon is offline, so the engine refuses what it would send), and a
  // text request logs its trimmed text.
  const struct {
    std::string line;
    std::string answer;
    std::string logged;  // the log line of a text request
  } valid[] = {
      // 2499 bytes and CR LF; 2500 bytes and a bare LF.
      {"00W:8209B9" + body2490.substr(1) + "\r\n", "+OK\r\n", body2490.substr(1)},
      {"00W:8209BA" + body2490 + "\n", "+OK\r\n", body2490},
      // 127 bytes in the short header; 128 in the long one.
      {"00W:7F" + std::string(127, 'y') + "\r\n", "+OK\r\n", std::string(127, 'y')},
      {"00W:8180" + std::string(128, 'z') + "\r\n", "+OK\r\n", std::string(128, 'z')},
      // A three-byte character measures back to three bytes.
      {"00W:06\xE2\x82\xAC\xE2\x82\xAC\r\n", "+OK\r\n", "\xE2\x82\xAC\xE2\x82\xAC"},
      // Blanks around a text are trimmed; a field of blanks is empty.
      {"00W:08  trim  \r\n", "+OK\r\n", "trim"},
      {"00K:02  1\r\n", "-NOTCONNECTED\r\n", ""},
      // The longest time a mute can take.
      {"00D:000A2147483647"
       "0218"
       "1\r\n",
       "-NOTCONNECTED\r\n", ""},
  };
  for (const auto& v : valid) {
    SCOPED_TRACE(v.line.substr(0, 24) + "… (" + std::to_string(v.line.size()) + " bytes)");
    const size_t from = d.LogSize();
    TcpClient c;
    Connect(d, c);
    ASSERT_TRUE(c.Send(v.line)) << c.Error();
    EXPECT_EQ(c.ReadLine(Soon()), v.answer);
    if (!v.logged.empty()) {
      EXPECT_TRUE(d.WaitLog(Is(v.logged), Ms(2000), from)) << "not logged: " << v.logged;
    }
  }

  // After a request the engine answers, a further line is not answered
  // and ends the connection.
  {
    TcpClient c;
    Connect(d, c);
    ASSERT_TRUE(c.Send("00n:00\r\n"));
    EXPECT_EQ(c.ReadLine(Soon()), std::string("+1\r\n"));
    const auto count = c.ReadLine(Soon());
    ASSERT_TRUE(count);
    EXPECT_TRUE(Re("^\\d+\r\n$").Matches(*count)) << *count;
    ASSERT_TRUE(c.Send("00X:00\r\n"));
    ExpectClosedSilently(c);
  }
  ExpectPidAnswer(d);

  // Requests that arrive together: those answered at once are each
  // answered in turn; after one the engine answers, the next line ends the
  // connection.
  {
    TcpClient c;
    Connect(d, c);
    ASSERT_TRUE(c.Send("00X:00\r\n00R:00\r\n00n:00\r\n00X:00\r\n"));
    EXPECT_EQ(c.ReadLine(Soon()), std::string("+1\r\n"));
    EXPECT_EQ(c.ReadLine(Soon()), pid + "\r\n");
    EXPECT_EQ(c.ReadLine(Soon()), std::string("+1\r\n"));
    const auto uptime = c.ReadLine(Soon());
    ASSERT_TRUE(uptime);
    EXPECT_TRUE(Re("^Client uptime: \\S+ / \\d+ seconds\r\n$").Matches(*uptime)) << *uptime;
    const TcpClient::Received rest = c.ReadUntilEof(Soon());
    EXPECT_TRUE(rest.eof) << "still open";
    // The engine's answer may or may not have gone out before the line
    // after it closed the connection; nothing else may.
    EXPECT_TRUE(rest.bytes.empty() || Re("^\\+1\r\n\\d+\r\n$").Matches(rest.bytes)) << rest.bytes;
  }
  ExpectPidAnswer(d);

  // A client that says nothing is let go after the first time-out (1 s).
  {
    TcpClient idle;
    const TimePoint before = Connect(d, idle);
    ExpectClosedSilently(idle);
    // The daemon counts whole milliseconds from its own stamp of the
    // connection, so its second may end up to 1 ms before ours.
    EXPECT_GE(Clock::now() - before, Ms(999));
  }
  ExpectPidAnswer(d);

  // Still running and serving commands.
  const RunResult dpid = Client(d, {"dpid"});
  EXPECT_EQ(dpid.exit.code, 0) << dpid.Describe();
  EXPECT_EQ(dpid.out, pid + "\n");

  // The stop request ignores what follows its "00": answered, the
  // connection closed, the daemon ended (by command, so 7).
  {
    TcpClient stop;
    Connect(d, stop);
    ASSERT_TRUE(stop.Send("00B:00 and the rest\r\n"));
    const TcpClient::Received r = stop.ReadUntilEof(Soon());
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.bytes, "+OK\r\n");
  }
  const auto exit = d.WaitExit(Within(Ms(5000)));
  ASSERT_TRUE(exit) << "still running 5 s after the stop request";
  EXPECT_EQ(exit->code, 7) << exit->Describe();
  EXPECT_TRUE(d.WaitLog(Is("Aborted [STOP COMMAND]"), Ms(0)));
  EXPECT_TRUE(Markers().PresentNames().empty());
}

// ---- The ports listen on loopback only.

TEST_F(CommandChannelRaw, PortsRefuseTheHostsOtherAddresses) {
  const std::vector<std::string> addresses = NonLoopbackAddresses();
  if (addresses.empty()) GTEST_SKIP() << "the host has no address but loopback";
  RefusingPort no_server;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(no_server.Port()));
  ASSERT_TRUE(d.Ready());
  for (const std::string& address : addresses) {
    for (const int port : {d.CommandPort(), d.AmplitudePort()}) {
      SCOPED_TRACE(address + " port " + std::to_string(port));
      TcpClient c;
      EXPECT_FALSE(c.Connect(address, port, Soon())) << "connected";
    }
  }
  // The loopback addresses are served.
  ExpectPidAnswer(d);
  if (HostHasIpv6Loopback()) ExpectPidAnswer(d, "::1");
}

}  // namespace
}  // namespace acceptance
