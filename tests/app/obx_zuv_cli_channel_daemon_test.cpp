// Every client command of the zuvconsole executable against a running
// daemon: `zuvconsole daemon /t/a.cfg` with both command channels on
// (ports chosen at run time), logged in at the fake Zuv server of this
// test process, sound devices that match nothing. Each command is a child
// process as a shell starts it; the test checks the line the fake server
// receives, what the command prints and its exit code, then what the
// daemon's log holds. The daemon is a separate process, so these tests
// need no thread sanitizer of their own.
//
// The test process is a child subreaper: the detached daemon becomes its
// child, which the test reaps to read the daemon's exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/exe_fixture.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/channel_printouts.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using exetest::Config;
using exetest::Exists;
using exetest::kBound;
using exetest::LastText;
using exetest::LogHas;
using exetest::LogTexts;
using exetest::Millis;
using exetest::WaitChildEnd;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::IsBufferCount;
using testsupport::IsDigits;
using testsupport::IsFlagLine;
using testsupport::IsUptimeLine;
using testsupport::Match;
using testsupport::TempDir;

// The login answer of an owner on a server that has temporary mutes and
// blocks (0x100) and moves (0x400); clients listed in text lines.
const char kOwnerAnswer[] = "<SV>2014004</SV><AL>OWNER</AL><SEF>1280</SEF><ID>OWN1</ID>";

// The fake keeps each link alive as a server does: a table of commands run
// one process after another may take longer than the engine's read time-out
// on a busy machine, and a silent server would be dropped part-way.
fakezuv::LoginAnswer Answer(const std::string& tags) {
  fakezuv::LoginAnswer a;
  a.second = tags;
  a.networks = {"TEST", "OTHER"};
  a.keepalive_every = Millis(1000);
  return a;
}

// A raw connection to a port of the daemon on 127.0.0.1; -1 on failure.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the daemon still holds a connection accepted on 127.0.0.1:port:
// established, or closed by the client and not yet by the daemon
// (/proc/net/tcp states 01 and 08).
bool DaemonHoldsConnection(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "08") return true;
  }
  return false;
}

// Closes the descriptor with the object.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// One amplitude line: the letter, the signed decimal value, CR LF.
bool IsAmplitudeLine(const std::string& line) {
  if (line.size() < 4 || line.compare(line.size() - 2, 2, "\r\n") != 0) return false;
  if (std::string("BCPR").find(line[0]) == std::string::npos) return false;
  std::string value = line.substr(1, line.size() - 3);
  if (!value.empty() && value[0] == '-') value.erase(0, 1);
  return IsDigits(value);
}

// One client command: what the fake server receives from the daemon for it
// (without CR LF; empty: nothing is checked there), what the command prints
// (or what it must match, when the row has a matcher) and its exit code.
struct Row {
  std::vector<std::string> words;
  std::string wire;
  std::string out;
  int exit = 0;
  Match match = nullptr;
};

class ChannelDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    command_port_ = std::stoi(listentest::FreePort());
    amplitude_port_ = std::stoi(listentest::FreePort());
    ASSERT_GT(command_port_, 0);
    ASSERT_GT(amplitude_port_, 0);
    ASSERT_NE(command_port_, amplitude_port_);
    responder_.SetAnswer(Answer(kOwnerAnswer));
    responder_.Attach(server_);
  }
  void TearDown() override {
    // Nothing may outlive the test: what is left is killed and reaped.
    for (const testsupport::ProcEntry& e : testsupport::ChildProcesses()) {
      if (e.State != 'Z') ADD_FAILURE() << "process left running: " << e.Pid;
      ::kill(e.Pid, SIGKILL);
      ::waitpid(e.Pid, nullptr, 0);
    }
  }

  // Both channels on the loopback's IPv4 address, every channel command in
  // the log, the shortest reconnect pause.
  Config BaseConfig() const {
    Config c(dir_, server_.Port());
    c.Set("Command", "CommandEnabled", "1")
        .Set("Command", "AmplitudeEnabled", "1")
        .Set("Command", "CommandPort", std::to_string(command_port_))
        .Set("Command", "AmplitudePort", std::to_string(amplitude_port_))
        .Set("Command", "CommandListenIPVersion", "4")
        .Set("Command", "AmplitudeListenIPVersion", "4")
        .Set("System", "LogChannelCommands", "1")
        .Set("Server", "ServerReconnectInterval", "3000");
    return c;
  }

  std::string PidFile() const { return dir_.File("zuv.pid"); }
  std::string LogFile() const { return dir_.File("zuv.log"); }

  std::vector<std::string> Argv(std::vector<std::string> words) const {
    words.insert(words.begin(), testsupport::ZuvConsolePath());
    return words;
  }
  ChildResult Run(const std::vector<std::string>& words) const {
    ChildProcess child(Argv(words), exetest::ProgramOptions(dir_));
    return child.Finish(testsupport::BuildBound(Millis(60000)));
  }
  // A client command on the test's configuration file. The daemon takes
  // one command connection at a time: unless the test holds one on
  // purpose, the command waits until the daemon has seen the previous
  // client's close, as a script that runs commands one after another would
  // need to (the daemon answers "-BUSY" before that).
  ChildResult Client(std::vector<std::string> words, bool wait_idle = true) const {
    if (wait_idle) {
      EXPECT_TRUE(
          testsupport::WaitUntil([&] { return !DaemonHoldsConnection(command_port_); }, kBound));
    }
    words.push_back(cfg_);
    return Run(words);
  }

  // Starts the daemon of cfg_ and returns its PID once its engine runs and,
  // with login, it has logged in at the fake (connection 0); 0 on failure.
  pid_t StartDaemon(bool login = true) {
    const ChildResult r = Run({"daemon", cfg_});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const size_t at = r.out.find("PID=");
    if (r.exit_code != 0 || at == std::string::npos) return 0;
    const pid_t pid = std::stoi(r.out.substr(at + 4));
    if (!WaitLog("ZUV engine started")) return 0;
    if (login && !responder_.WaitStage(0, fakezuv::LoginStage::Done, kBound)) return 0;
    // The channels' listener binds on a thread of its own, which on a busy
    // machine may come after the login: a connection before it is refused.
    if (!WaitLog("Start listening: Command: 127.0.0.1:" + std::to_string(command_port_)) ||
        !WaitLog("Start listening: Amplitude: 127.0.0.1:" + std::to_string(amplitude_port_))) {
      return 0;
    }
    return pid;
  }
  bool WaitLog(const std::string& text) const {
    const bool found = testsupport::WaitUntil([&] { return LogHas(LogFile(), text); }, kBound);
    EXPECT_TRUE(found) << "\"" << text << "\" not in the log";
    return found;
  }
  // Until the engine is logged in again after the fake's connection n came.
  bool WaitLogin(size_t connection) {
    return responder_.WaitStage(connection, fakezuv::LoginStage::Done, kBound) &&
           testsupport::WaitUntil(
               [&] {
                 const ChildResult r = Client({"network"});
                 return r.exit_code == 0;
               },
               kBound);
  }

  // Runs each row against the daemon; the fake's connection receives the
  // rows' lines in order.
  void RunRows(const std::vector<Row>& rows, fakezuv::FakeConnection* connection) {
    for (const Row& row : rows) {
      std::string name;
      for (const std::string& w : row.words) name += (name.empty() ? "" : " ") + w;
      SCOPED_TRACE(name);
      const ChildResult r = Client(row.words);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.exit_code, row.exit) << r.out;
      if (row.match) {
        EXPECT_TRUE(row.match(r.out)) << r.out;
      } else {
        EXPECT_EQ(r.out, row.out);
      }
      EXPECT_EQ(r.err, "");
      if (!row.wire.empty() && connection != nullptr) {
        EXPECT_TRUE(connection->WaitLine(row.wire, kBound).has_value());
      }
    }
  }

  TempDir dir_;
  fakezuv::FakeZuvServer server_;
  fakezuv::LoginResponder responder_;
  int command_port_ = 0;
  int amplitude_port_ = 0;
  std::string cfg_;
};

// ---- The server's requests, as owner, as a user, without the features,
// offline; the engine's own requests; the stop.

TEST_F(ChannelDaemon, EveryClientCommand) {
  // Connection 1 logs in without the server features, 2 as a plain user.
  responder_.SetAnswerFor(1, Answer("<SV>2014004</SV><AL>OWNER</AL><SEF>0</SEF><ID>OWN1</ID>"));
  responder_.SetAnswerFor(2, Answer("<SV>2014004</SV><AL>OK</AL><SEF>1280</SEF><ID>USR1</ID>"));
  cfg_ = BaseConfig().Write(dir_.File("a.cfg"));
  const pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);
  // dpid below answers the PID the file holds.
  ASSERT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
  fakezuv::FakeConnection* c0 = server_.WaitConnection(0, kBound);
  ASSERT_NE(c0, nullptr);

  // Two clients on the server, in text lines.
  ASSERT_TRUE(c0->SendMarker(
      3,
      std::string("\x00\x00", 2) + "2\r\n" +
          "<ID>101</ID><ON>N1ABC</ON><NN>Bob</NN><CT>Town</CT><BC>145.500</BC><DS>home</DS>\r\n" +
          "<ID>102</ID><ON>N2XYZ</ON><S>1</S><M>1</M>\r\n"));

  RunRows(
      {
          {{"public", "hello"}, "TM:<ID></ID><MS>hello</MS>", "", 0},
          {{"private", "18", "hi"}, "TM:<ID>18</ID><MS>hi</MS>", "", 0},
          {{"mute", "18"}, "MC:<IP>18</IP>", "", 0},
          {{"mutetemp", "600", "18"}, "MC:<IP>18</IP><TI>600</TI>", "", 0},
          {{"unmute", "18"}, "UM:<IP>18</IP>", "", 0},
          {{"block", "18"}, "BC:<IP>18</IP>", "", 0},
          {{"blocktemp", "600", "18"}, "BC:<IP>18</IP><TI>600</TI>", "", 0},
          {{"unblock", "18"}, "UC:<IP>18</IP>", "", 0},
          {{"adminadd", "18"}, "AA:<IP>18</IP>", "", 0},
          {{"admindel", "18"}, "DA:<IP>18</IP>", "", 0},
          {{"rightadd", "a@b"}, "AT:<EA>a@b</EA>", "", 0},
          {{"rightdel", "a@b"}, "DT:<EA>a@b</EA>", "", 0},
          {{"rightmark", "a@b"}, "ETX:<EA>a@b</EA>", "", 0},
          {{"rightunmark", "a@b"}, "RTX:<EA>a@b</EA>", "", 0},
          {{"move", "18", "OTHER"}, "MVU:021805OTHER00", "", 0},
          {{"movetemp", "300", "18", "OTHER"}, "MVU:021805OTHER82012C", "", 0},
          {{"connenable"}, "ENA:1", "", 0},
          {{"conndisable"}, "ENA:0", "", 0},
          {{"talkenable"}, "TXR:1", "", 0},
          {{"talkdisable"}, "TXR:0", "", 0},
          {{"connstatus"}, "", "", 0, IsFlagLine},
          {{"talkstatus"}, "", "", 0, IsFlagLine},
          {{"noticeset", "hi"}, "AI:<SMS>hi</SMS>", "", 0},
          {{"noticeclear"}, "AI:<SMS></SMS>", "", 0},
          {{"list"}, "", "AV;;;N1ABC;Town;145.500;home;Bob;101\nNA;M;;N2XYZ;;;;;102\n", 0},
          {{"networks"}, "", "TEST\nOTHER\n", 0},
          {{"network"}, "", "TEST\n", 0},
      },
      c0);

  // The engine's own requests.
  RunRows(
      {
          {{"pttstatus"}, "", "PTT: Enabled\n", 0},
          {{"pttoff"}, "", "", 0},
          {{"pttstatus"}, "", "PTT: Disabled\n", 0},
          {{"ptton"}, "", "", 0},
          {{"cosoff"}, "", "", 0},
          {{"radiostatus"}, "", "COS: Disabled\nPTT: Enabled\n", 0},
          {{"coson"}, "", "", 0},
          {{"cosstatus"}, "", "COS: Enabled\n", 0},
          {{"radiooff"}, "", "", 0},
          {{"radiostatus"}, "", "COS: Disabled\nPTT: Disabled\n", 0},
          {{"radioon"}, "", "", 0},
          {{"buffers"}, "", "", 0, IsBufferCount},
          {{"uptime"}, "", "", 0, IsUptimeLine},
          {{"dpid"}, "", std::to_string(pid) + "\n", 0},
          {{"carrieron"}, "", "", 0},
          {{"carrieroff"}, "", "", 0},
          {{"logtext", "hello 123"}, "", "", 0},
          {{"dreopenlog"}, "", "", 0},
      },
      nullptr);
  WaitLog("hello 123");
  WaitLog("Got command: LogText");
  WaitLog("Reopen log file");
  for (const char* line :
       {"Got channel command: Public (send public message), text=\"hello\"",
        "Got channel command: Private (send private message), to=18, text=\"hi\"",
        "Got channel command: MuteTemp, clientid=18, time=600",
        "Got channel command: RigthUnmark, email=a@b",
        "Got channel command: NoticeSet, text=\"hi\"", "Got channel command: DPid",
        "Got channel command: PttDisable"}) {
    EXPECT_TRUE(LogHas(LogFile(), line)) << line;
  }

  // Work stops: the server connection goes, server requests are refused.
  RunRows({{{"workstop"}, "", "", 0},
           {{"workstatus"}, "", "Work: Stopped\n", 0},
           {{"mute", "18"}, "", "ERROR: mute: Not connected\n", 19}},
          nullptr);
  EXPECT_TRUE(c0->WaitPeerClosed(kBound));
  RunRows({{{"workstart"}, "", "", 0}, {{"workstatus"}, "", "Work: Started\n", 0}}, nullptr);

  // Connection 1: an owner on a server without the features.
  ASSERT_TRUE(WaitLogin(1));
  RunRows({{{"mutetemp", "600", "18"}, "", "ERROR: mute temp: Not supported\n", 20},
           {{"blocktemp", "600", "18"}, "", "ERROR: temporary block: Not supported\n", 20},
           {{"move", "18", "OTHER"}, "", "ERROR: move client: Not supported\n", 20},
           {{"mute", "18"}, "MC:<IP>18</IP>", "", 0},
           {{"disconnect"}, "", "", 0}},
          server_.Connection(1));
  // The engine drops the link and comes back after its pause (3 s; the
  // fake sees the close a little after the pause began).
  EXPECT_TRUE(server_.Connection(1)->WaitPeerClosed(kBound));

  // Connection 2: a user.
  ASSERT_TRUE(WaitLogin(2));
  EXPECT_GE(server_.Connection(2)->AcceptTime() - server_.Connection(1)->PeerClosedTime(),
            Millis(2500));
  RunRows({{{"mute", "18"}, "", "ERROR: mute: Not admin\n", 18},
           {{"adminadd", "18"}, "", "ERROR: admin add: Not owner\n", 18},
           {{"move", "18", "OTHER"}, "", "ERROR: move client: Not owner\n", 18},
           {{"public", "still here"}, "TM:<ID></ID><MS>still here</MS>", "", 0}},
          server_.Connection(2));

  // The fake refuses connections from now on: the engine is offline.
  server_.StopAccepting();
  RunRows({{{"disconnect"}, "", "", 0}}, nullptr);
  EXPECT_TRUE(server_.Connection(2)->WaitPeerClosed(kBound));
  RunRows({{{"mute", "18"}, "", "ERROR: mute: Not connected\n", 19},
           {{"network"}, "", "ERROR: network: Not connected\n", 19}},
          nullptr);

  // The stop by command: the client is answered, the daemon ends (not by a
  // stop signal: 7) and leaves no PID file.
  const ChildResult stop = Client({"dstop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(WaitChildEnd(pid), 7);
  EXPECT_EQ(LastText(LogFile()), "Aborted [STOP COMMAND]");
  EXPECT_FALSE(Exists(PidFile()));
  const ChildResult after = Client({"dpid"});
  EXPECT_EQ(after.exit_code, 16);
  EXPECT_EQ(after.out.rfind("ERROR: dpid: Socket error (111): ", 0), 0u) << after.out;
}

// ---- Offline from the start: the fake refuses every connection.

TEST_F(ChannelDaemon, OfflineEveryServerRequestIsNotConnected) {
  server_.StopAccepting();
  cfg_ = BaseConfig().Write(dir_.File("a.cfg"));
  const pid_t pid = StartDaemon(false);
  ASSERT_GT(pid, 0);
  RunRows(
      {
          {{"public", "hello"}, "", "ERROR: send public message: Not connected\n", 19},
          {{"private", "18", "hi"}, "", "ERROR: send public message: Not connected\n", 19},
          {{"mute", "18"}, "", "ERROR: mute: Not connected\n", 19},
          {{"mutetemp", "600", "18"}, "", "ERROR: mute temp: Not connected\n", 19},
          {{"unmute", "18"}, "", "ERROR: unmute: Not connected\n", 19},
          {{"block", "18"}, "", "ERROR: block: Not connected\n", 19},
          {{"blocktemp", "600", "18"}, "", "ERROR: temporary block: Not connected\n", 19},
          {{"unblock", "18"}, "", "ERROR: unblock: Not connected\n", 19},
          {{"adminadd", "18"}, "", "ERROR: admin add: Not connected\n", 19},
          {{"admindel", "18"}, "", "ERROR: admin delete: Not connected\n", 19},
          {{"rightadd", "a@b"}, "", "ERROR: right add: Not connected\n", 19},
          {{"rightdel", "a@b"}, "", "ERROR: right delete: Not connected\n", 19},
          {{"rightmark", "a@b"}, "", "ERROR: right mark: Not connected\n", 19},
          {{"rightunmark", "a@b"}, "", "ERROR: right unmark: Not connected\n", 19},
          {{"move", "18", "OTHER"}, "", "ERROR: move client: Not connected\n", 19},
          {{"movetemp", "300", "18", "OTHER"}, "", "ERROR: move temp client: Not connected\n", 19},
          {{"connenable"}, "", "ERROR: conn enable: Not connected\n", 19},
          {{"conndisable"}, "", "ERROR: conn disable: Not connected\n", 19},
          {{"connstatus"}, "", "ERROR: conn status: Not connected\n", 19},
          {{"talkenable"}, "", "ERROR: talk enable: Not connected\n", 19},
          {{"talkdisable"}, "", "ERROR: talk disable: Not connected\n", 19},
          {{"talkstatus"}, "", "ERROR: talk status: Not connected\n", 19},
          {{"noticeset", "hi"}, "", "ERROR: set access info notice: Not connected\n", 19},
          {{"noticeclear"}, "", "ERROR: clear access info notice: Not connected\n", 19},
          {{"list"}, "", "ERROR: list of clients: Not connected\n", 19},
          {{"network"}, "", "ERROR: network: Not connected\n", 19},
          {{"networks"}, "", "", 0},
      },
      nullptr);

  // The engine's own requests still work.
  RunRows(
      {{{"workstatus"}, "", "Work: Started\n", 0}, {{"dpid"}, "", std::to_string(pid) + "\n", 0}},
      nullptr);
  EXPECT_EQ(Client({"dstop"}).exit_code, 0);
  EXPECT_EQ(WaitChildEnd(pid), 7);
}

// ---- The amplitude stream, a second connection of each kind, and bad
// input that ends only its own connection.

TEST_F(ChannelDaemon, AmplitudeStreamBusyAndBadRequests) {
  // The held connection below lasts 5 s after its request.
  cfg_ = BaseConfig().Set("Command", "CommandTimeout2", "5").Write(dir_.File("a.cfg"));
  const pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);

  // The amplitude port streams whole lines while the daemon runs.
  Fd amplitude(ConnectLoopback(amplitude_port_));
  ASSERT_GE(amplitude.fd, 0);
  const std::string stream = testsupport::ReadExactFd(amplitude.fd, 200, kBound);
  ASSERT_EQ(stream.size(), 200u);
  const size_t first = stream.find("\r\n") + 2;
  const size_t last = stream.rfind("\r\n") + 2;
  ASSERT_LT(first, last);
  std::string whole = stream.substr(first, last - first);
  for (size_t at = 0; at < whole.size();) {
    const size_t end = whole.find("\r\n", at) + 2;
    EXPECT_TRUE(IsAmplitudeLine(whole.substr(at, end - at))) << whole.substr(at, end - at);
    at = end;
  }
  // A second amplitude client is turned away; the first goes on.
  {
    Fd second(ConnectLoopback(amplitude_port_));
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(testsupport::ReadUntilClosedFd(second.fd, kBound), "-BUSY\r\n");
  }
  EXPECT_EQ(testsupport::ReadExactFd(amplitude.fd, 20, kBound).size(), 20u);

  // A command connection held open: the next client is busy, then served
  // once it is gone.
  {
    Fd held(ConnectLoopback(command_port_));
    ASSERT_GE(held.fd, 0);
    ASSERT_TRUE(testsupport::WriteAllFd(held.fd, "00X:00\r\n"));
    EXPECT_EQ(testsupport::ReadExactFd(held.fd, 4 + std::to_string(pid).size() + 2, kBound),
              "+1\r\n" + std::to_string(pid) + "\r\n");
    {
      Fd second(ConnectLoopback(command_port_));
      ASSERT_GE(second.fd, 0);
      EXPECT_EQ(testsupport::ReadUntilClosedFd(second.fd, kBound), "-BUSY\r\n");
    }
    const ChildResult busy = Client({"dpid"}, false);
    EXPECT_EQ(busy.exit_code, 21);
    EXPECT_EQ(busy.out, "ERROR: dpid: Resource busy\n");
  }

  // Each bad request ends its own connection without a word; the daemon
  // answers the next client.
  // 2500 bytes and the CR: one over the limit.
  const std::string oversize = "00W:8209BA" + std::string(2490, 'x');
  for (const std::string& bad :
       {std::string("00J:000\r\n"), std::string("00T:00\r\n"), std::string("00e:04\r\n"),
        std::string("00a:1\r\n"), std::string("zzzzzz\r\n"),
        std::string("00X:\x01"
                    "0\r\n"),
        std::string("00U:0000"
                    "04\xF0\x9F\x98\x80\r\n"),
        oversize + "\r\n", std::string(3000, 'A')}) {
    SCOPED_TRACE(bad.substr(0, 16));
    // One connection at a time: the previous client's close must have
    // reached the daemon, or this one is turned away busy.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !DaemonHoldsConnection(command_port_); }, kBound));
    Fd client(ConnectLoopback(command_port_));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(testsupport::WriteAllFd(client.fd, bad));
    EXPECT_EQ(testsupport::ReadUntilClosedFd(client.fd, kBound), "");
    const ChildResult next = Client({"dpid"});
    EXPECT_EQ(next.exit_code, 0) << next.out;
    EXPECT_EQ(next.out, std::to_string(pid) + "\n");
  }
  // A client that says nothing is closed after the first time-out (5 s by
  // default); the command that follows is served.
  {
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !DaemonHoldsConnection(command_port_); }, kBound));
    Fd silent(ConnectLoopback(command_port_));
    ASSERT_GE(silent.fd, 0);
    EXPECT_EQ(testsupport::ReadUntilClosedFd(silent.fd, kBound), "");
  }
  EXPECT_EQ(Client({"dpid"}).exit_code, 0);

  // A byte from the amplitude client ends that connection.
  ASSERT_TRUE(testsupport::WriteAllFd(amplitude.fd, "x"));
  const std::string rest = testsupport::ReadUntilClosedFd(amplitude.fd, kBound);
  EXPECT_TRUE(rest.empty() || rest.size() >= 2) << rest;

  const ChildResult stop = Client({"dstop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(WaitChildEnd(pid), 7);
  EXPECT_FALSE(Exists(PidFile()));
}

// ---- A stop by command is not a stop signal: a foreground run ends with 7.

TEST_F(ChannelDaemon, StopCommandEndsAForegroundRunWithSeven) {
  for (const char* mode : {"run", "debug"}) {
    SCOPED_TRACE(mode);
    ::unlink(LogFile().c_str());
    cfg_ = BaseConfig().Write(dir_.File(std::string(mode) + ".cfg"));
    ChildProcess child(Argv({"-p", mode, cfg_}), exetest::ProgramOptions(dir_));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Client({"dpid"}).exit_code == 0; }, kBound));
    const ChildResult stop = Client({"dstop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
    const ChildResult r = child.Finish(kBound);
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
    const std::string text = std::string(mode) == "run" ? testsupport::ReadFile(LogFile()) : r.out;
    EXPECT_NE(text.find("Aborted [STOP COMMAND]\n"), std::string::npos) << text;
    EXPECT_FALSE(Exists(PidFile()));
  }
}

}  // namespace
