// The fake server program's command interpreter against plain loopback
// clients: malformed commands change nothing, login and probe answers reach
// the client byte for byte, waits answer what came or a time-out listing
// what did, decode measures a known tone, speech and floor rules reach a
// logged-in client, and the program itself answers on its pipes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/acceptance/fake_prog_commands.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"
#include "tests/support/tied_spawn.h"

namespace {

using fakeprog::CommandInterpreter;
using fakeprog::StampMs;
using fakezuv::Clock;
using fakezuv::Millis;
using testsupport::ReadExactFd;
using testsupport::WriteAllFd;

// Limit for one read, not a pause: ReadLine returns as soon as a whole line is there, so a long
// bound costs time when something is missing and not in a passing run.
constexpr Millis kBound{5000};
// Login reads exactly as many bytes as this text has, so it must match the fake's default answer
// in length too; otherwise the networks list read next would start at the wrong byte.
const std::string kDefaultAnswer =
    "2014004\r\n<SV>2014004</SV><AL>OK</AL><NT>TEST</NT><ID>5</ID>\r\n";
// 45 bytes with its line end. The time-out text expected for a silenced connection counts these
// bytes plus the 5 of "RX0\r\n", 50 in all.
const std::string kLoginLine = "CT:<VX>2014004</VX><EA>joe@example.org</EA>\r\n";

// Misses of the fake's waits are the interpreter's answers here, not test
// failures, as in the program.
struct MissFailuresOff {
  // Declared before the interpreter in each test, so it is destroyed after it: the setting still
  // holds while the fakes shut down. The destructor sets true and does not restore an earlier
  // value, so guards do not nest.
  MissFailuresOff() { fakezuv::SetMissAddsFailure(false); }
  ~MissFailuresOff() { fakezuv::SetMissAddsFailure(true); }
};

// A plain TCP client of 127.0.0.1.
class Client {
 public:
  // Connects at once and keeps the outcome for the test to check: fd() is -1 and error() holds the
  // errno after a refusal. Success means that the kernel completed the connection; the fake may
  // not have accepted it yet, which is why tests wait for the connection before they rely on its
  // number.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved before close, which may overwrite errno.
      error_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  // The end of a Client's scope is also a test step: it is the close by the client that "wait main
  // closed" looks for.
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  int error() const { return error_; }
  bool Send(const std::string& bytes) { return WriteAllFd(fd_, bytes); }
  std::string Read(size_t n) { return ReadExactFd(fd_, n, kBound); }
  // True when nothing arrives within the window.
  bool QuietFor(Millis window) {
    // poll gives 0 only when the whole window passed without an event. Data, an end of stream or a
    // reset all make the descriptor ready, so a closed connection does not count as quiet. Nothing
    // is consumed.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(window.count())) == 0;
  }
  // The next n bytes after any keep-alives (0x00) still on their way.
  std::string ReadAfterKeepAlives(size_t n) {
    // Drops zero bytes one at a time until another byte comes, then reads the remaining n - 1
    // unfiltered. It suits only answers that do not begin with 0x00 themselves; n must be at least
    // 1. An empty read ends the loop, since it differs from a one-byte string.
    std::string first;
    do {
      first = Read(1);
    } while (first == std::string(1, '\0'));
    return first.empty() ? first : first + Read(n - 1);
  }
  // Logs in with the default answer and networks list.
  void Login() {
    // The ASSERT macros leave Login, not the test that called it; the failure is recorded and the
    // test runs on. The order matters: the login answer must be read off before the list that
    // "RX0" brings.
    ASSERT_TRUE(Send(kLoginLine));
    ASSERT_EQ(Read(kDefaultAnswer.size()), kDefaultAnswer);
    ASSERT_TRUE(Send("RX0\r\n"));
    // 10 bytes: the marker, "1\r\n" (3) and "TEST\r\n" (6). The literal is split after the marker
    // because a hex escape would otherwise take the digit 1 as part of itself.
    ASSERT_EQ(Read(10),
              "\x05"
              "1\r\nTEST\r\n");
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The key=value fields of an answer; "line" takes the rest of the answer.
std::map<std::string, std::string> Fields(const std::string& answer) {
  // Starts at the first space, so the leading word (OK, ERR, READY) is skipped. "OK conn=0 at=12
  // line=HELLO there" gives conn "0", at "12" and line "HELLO there". Looking up a key that did
  // not occur gives an empty string, on which std::stoll and std::stod throw.
  std::map<std::string, std::string> f;
  size_t i = answer.find(' ');
  while (i != std::string::npos && i < answer.size()) {
    const size_t start = i + 1;
    // Must be tested before the split at the next space, because a received line may hold spaces
    // and equals signs of its own.
    if (answer.compare(start, 5, "line=") == 0) {
      f["line"] = answer.substr(start + 5);
      break;
    }
    i = answer.find(' ', start);
    const std::string kv = answer.substr(start, i == std::string::npos ? i : i - start);
    const size_t eq = kv.find('=');
    // Split at the first equals sign, so a value may contain more of them; a word without one is
    // left out.
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  // compare clamps the length to what s has, so an answer shorter than the prefix is unequal and
  // does not throw.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// One client speech packet: the line, then five coded pairs. Encoder and tone come by reference so
// that successive packets continue one coded stream; a fresh encoder per packet would not match
// the single decoder that the decode command runs over all of them.
std::string Tx1Packet(fakezuv::GsmEncoder& encoder, fakezuv::ToneGenerator& tone) {
  std::string packet = "TX1\r\n";
  const std::vector<int16_t> samples = tone.Next(5 * fakezuv::kSamplesPerPair);
  for (size_t i = 0; i < 5; ++i) {
    packet += fakezuv::PairBytes(encoder.Encode(samples.data() + i * fakezuv::kSamplesPerPair));
  }
  return packet;
}

// All lines go to one interpreter, so a setting changed by any of them would show in the default
// behaviour checked afterwards.
TEST(FakeProgramThreaded, MalformedCommandsAnswerSyntaxAndChangeNothing) {
  MissFailuresOff off;
  CommandInterpreter fake;
  // Many entries are one step from a valid command. 4294967296 is 2^32, the first value past 32
  // bits; talker 70000 does not fit the two bytes a talker takes on the wire; 5000 Hz is above
  // half of the 8000 samples per second. "main:0 login wrong" is refused because a login answer is
  // a setting of the server, not of one connection.
  const std::vector<std::string> malformed = {
      "",
      "   ",
      "hello",
      "main",
      "third close",
      "main login",
      "main login maybe",
      "main login wrong now",
      "main:0 login wrong",
      "main features -1",
      "main features 4294967296",
      "main networks",
      "main commands",
      "main commands maybe",
      "main probe maybe",
      "main ready",
      "main ready maybe",
      "main ready hold now",
      "main:0 ready hold",
      "main sendnetworks now",
      "main accept",
      "main accept off now",
      "main accept maybe",
      "main keepalive",
      "main keepalive 10x",
      "main tx",
      "main tx approve",
      "main tx approve -5",
      "main tx approve 100 70000",
      "main tx refuse 1 2",
      "main tx sometimes",
      "main speech 5 1000 -10",
      "main speech 0 1000 -10 1",
      "main speech 5 5000 -10 1",
      "main speech 5 1000 10 1",
      "main speech 5 nan -10 1",
      "main speech 5 1000 -10 1 end end",
      "main speech 5 1000 -10 1 later",
      "main send 0",
      "main send zz",
      "main garbage 0",
      "main clients",
      "main clients fancy a",
      "main clients count x",
      "main close now",
      "main:x close",
      "main: close",
      "wait",
      "wait main",
      "wait main line",
      "wait main line 100",
      "wait main line soon RX0",
      "wait main connection 100 more",
      "wait main:0 connection 100",
      "wait main packet 100 tx2",
      "wait main closed",
      "wait main connection 600001",
      "wait manager request",
      "wait manager answer 100",
      "manager",
      "manager answer",
      "manager answer maybe",
      "manager answer word",
      "manager answer close now",
      "dump",
      "time now",
  };
  for (const std::string& line : malformed) {
    // The line comes back unchanged, blanks included: for the empty command the answer is "ERR
    // syntax: " with its trailing space.
    EXPECT_EQ(fake.Execute(line), "ERR syntax: " + line);
  }

  // Every setting is still at its default: accepted, answered with the
  // default login and networks, no keep-alives, "TX0" ignored.
  Client client(fake.MainPort());
  ASSERT_GE(client.fd(), 0);
  EXPECT_TRUE(StartsWith(fake.Execute("wait main connection 5000"), "OK conn=0 "));
  client.Login();
  // Had a refused "tx approve 100 70000" taken effect, its answer would come after 100 ms, within
  // the 150 ms window. Keep-alives from "keepalive 10x" would show there as well.
  ASSERT_TRUE(client.Send("TX0\r\n"));
  EXPECT_TRUE(client.QuietFor(Millis(150)));
  // The waits that were refused did not move the cursor.
  EXPECT_TRUE(StartsWith(fake.Execute("wait main prefix 5000 CT:"), "OK conn=0 index=0 "));

  Client manager(fake.ManagerPort());
  // Shows that none of the refused "manager answer" lines replaced the default answer.
  ASSERT_TRUE(manager.Send("DP:<EA>joe@example.org</EA>\r\n"));
  EXPECT_EQ(manager.Read(4), "OK\r\n");
}

TEST(FakeProgramThreaded, LoginAndProbeAnswersReachARawClient) {
  MissFailuresOff off;
  CommandInterpreter fake;
  // The commands run first, then request goes out on a new connection and answer is compared byte
  // for byte.
  struct Case {
    std::vector<std::string> commands;
    std::string request;
    std::string answer;
  };
  const std::string& login = kLoginLine;
  const std::string probe = "CT:<VX>2014004</VX><EA>@</EA>\r\n";
  // The cases share one interpreter and settings stay, so their order matters. "commands notowner"
  // replaces the NETOWNER set just before it by ADMIN and adds features 1280. The case at index 9
  // leaves OWNER, 1288 and two networks in force to the end of the test. The probes after it still
  // get no SEF, NT or ID, so a probe answer does not take up the login settings.
  const std::vector<Case> cases = {
      {{}, login, kDefaultAnswer},
      {{"main login wrong"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>WRONG</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login block"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>BLOCK</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login dupl"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>DUPL</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login error"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>ERROR</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login admin"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>ADMIN</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login netowner"},
       login,
       "2014004\r\n<SV>2014004</SV><AL>NETOWNER</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main commands notowner"},
       login,
       "2014004\r\n<SV>2014004</SV><SEF>1280</SEF><AL>ADMIN</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main commands nolist"},
       login,
       "2014004\r\n<SV>2014004</SV><SEF>1281</SEF><AL>OWNER</AL><NT>TEST</NT><ID>5</ID>\r\n"},
      {{"main login owner", "main features 1288", "main networks NET2 TEST"},
       login,
       "2014004\r\n<SV>2014004</SV><SEF>1288</SEF><AL>OWNER</AL><NT>NET2</NT><ID>5</ID>\r\n"},
      {{}, probe, "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n"},
      {{"main probe wrong"}, probe, "2014004\r\n<SV>2014004</SV><AL>WRONG</AL>\r\n"},
      {{"main probe notzuv"}, probe, "2014004\r\n<SV>2014004</SV>\r\n"},
      {{"main probe badversion"}, probe, "abc\r\n<SV>2014004</SV><AL>OK</AL>\r\n"},
  };
  for (const Case& c : cases) {
    // Names a failing case by its last command, as the loop body is the same for all.
    SCOPED_TRACE(c.commands.empty() ? std::string("defaults") : c.commands.back());
    for (const std::string& command : c.commands) ASSERT_EQ(fake.Execute(command), "OK");
    Client client(fake.MainPort());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.Read(c.answer.size()), c.answer);
  }
  // The last login's networks list follows its ready line.
  Client client(fake.MainPort());
  ASSERT_TRUE(client.Send(login));
  // Index 9 is the owner case, whose login settings still hold; the probe cases after it changed
  // only probe answers. The bytes are read off here so that the next read starts at the list.
  // Inserting a case before it shifts this index.
  client.Read(cases[9].answer.size());
  ASSERT_TRUE(client.Send("RX0\r\n"));
  // 16 bytes: the marker, "2\r\n" (3), "NET2\r\n" (6) and "TEST\r\n" (6).
  EXPECT_EQ(client.Read(16),
            "\x05"
            "2\r\nNET2\r\nTEST\r\n");

  // Held, the ready line gets nothing until the test sends the list; the
  // floor rules hold meanwhile. Answered again, the next login is whole.
  ASSERT_EQ(fake.Execute("main ready hold"), "OK");
  ASSERT_EQ(fake.Execute("main tx pending"), "OK");
  Client held(fake.MainPort());
  ASSERT_TRUE(held.Send(login));
  held.Read(cases[9].answer.size());
  ASSERT_TRUE(held.Send("RX0\r\n"));
  // Connections count from 0: the 14 cases took 0 to 13, the client above is 14 and held is 15,
  // which is cases.size() + 1. One more Client opened before this point would break the sum.
  const std::string held_conn = std::to_string(cases.size() + 1);
  // Waiting for the line first makes the quiet window meaningful: without it, silence could just
  // mean that the fake had not read "RX0" yet.
  EXPECT_TRUE(StartsWith(fake.Execute("wait main:" + held_conn + " line 5000 RX0"),
                         "OK conn=" + held_conn + " "));
  EXPECT_TRUE(held.QuietFor(Millis(150)));
  ASSERT_TRUE(held.Send("TX0\r\n"));
  // With "tx pending" the request is answered by a single zero byte, even though the networks list
  // is still held back.
  EXPECT_EQ(held.Read(1), std::string(1, '\0'));
  // No connection is named, and the answer shows that the newest one was chosen although
  // connection 14 is still open.
  const std::string sent = fake.Execute("main sendnetworks");
  EXPECT_EQ(sent, "OK conn=" + held_conn);
  EXPECT_EQ(held.Read(16),
            "\x05"
            "2\r\nNET2\r\nTEST\r\n");
  ASSERT_EQ(fake.Execute("main ready answer"), "OK");
  Client answered(fake.MainPort());
  ASSERT_TRUE(answered.Send(login));
  answered.Read(cases[9].answer.size());
  ASSERT_TRUE(answered.Send("RX0\r\n"));
  EXPECT_EQ(answered.Read(16),
            "\x05"
            "2\r\nNET2\r\nTEST\r\n");
}

TEST(FakeProgramThreaded, WaitsAnswerTheItemOrATimeoutWithWhatArrived) {
  MissFailuresOff off;
  CommandInterpreter fake;
  Client client(fake.MainPort());
  const std::string accepted = fake.Execute("wait main connection 5000");
  ASSERT_TRUE(StartsWith(accepted, "OK conn=0 ")) << accepted;
  EXPECT_EQ(Fields(accepted)["port"], std::to_string(fake.MainPort()));
  // Two items in one send: a plain line, which becomes index 0, and "TX1" with its 325 payload
  // bytes, index 1.
  ASSERT_TRUE(client.Send("HELLO there\r\nTX1\r\n" + std::string(325, '\x11')));
  const std::string hello = fake.Execute("wait main line 5000 HELLO there");
  ASSERT_TRUE(StartsWith(hello, "OK conn=0 index=0 ")) << hello;
  EXPECT_EQ(Fields(hello)["end"], "crlf");

  const auto before_miss = Clock::now();
  const std::string miss = fake.Execute("wait main line 200 RX0");
  // Only a lower limit is checked, so a busy machine that answers late does not fail the test.
  EXPECT_GE(Clock::now() - before_miss, Millis(200));
  // The list starts at the wait cursor: item 0 was taken by the wait before, so only item 1 is
  // named.
  EXPECT_EQ(miss, "ERR timeout no line \"RX0\" on main within 200 ms; arrived: conn 0 #1 \"TX1\"");
  // The miss moved nothing: the packet is still the next item.
  const std::string packet = fake.Execute("wait main packet 5000 tx1");
  EXPECT_TRUE(StartsWith(packet, "OK conn=0 index=1 ")) << packet;
  EXPECT_EQ(Fields(packet)["line"], "TX1");
  EXPECT_EQ(Fields(packet)["end"], "crlf");

  // The two stamps bracket send and answer; the arrival time must lie between them, in whole
  // milliseconds, hence the comparisons that allow equality.
  const int64_t before = StampMs(Clock::now());
  ASSERT_TRUE(client.Send("RX0\r\n"));
  const std::string rx0 = fake.Execute("wait main line 5000 RX0");
  const int64_t after = StampMs(Clock::now());
  ASSERT_TRUE(StartsWith(rx0, "OK conn=0 index=2 ")) << rx0;
  const int64_t at = std::stoll(Fields(rx0)["at"]);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // A line that ends in LF alone says so.
  ASSERT_TRUE(client.Send("RX0\n"));
  EXPECT_EQ(Fields(fake.Execute("wait main line 5000 RX0"))["end"], "lf");

  // Connection 0 was already taken, so this wait looks for number 1, while the text counts the one
  // connection that exists.
  EXPECT_EQ(fake.Execute("wait main connection 50"),
            "ERR timeout no connection #1 on main within 50 ms; arrived: 1 connections");
  EXPECT_EQ(fake.Execute("wait manager request 50"),
            "ERR timeout no request #0 on manager within 50 ms; arrived: 0 connections, "
            "requests: none");
  EXPECT_EQ(fake.Execute("wait backup line 50 RX0"),
            "ERR timeout no line \"RX0\" on backup within 50 ms; arrived: nothing");

  // The dump holds the traffic and the commands.
  testsupport::TempDir dir;
  // The blank in the name shows that dump takes the rest of the line as its path.
  const std::string path = dir.File("fake dump.txt");
  EXPECT_EQ(fake.Execute("dump " + path), "OK dump=" + path);
  const std::string dump = testsupport::ReadFile(path);
  EXPECT_NE(dump.find("recv #0 \"HELLO there\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("recv #1 \"TX1\" + 325 bytes"), std::string::npos) << dump;
  // Commands are logged with "> " and their answers with "< ", among the received items.
  EXPECT_NE(dump.find("> wait main line 200 RX0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("< ERR timeout no line"), std::string::npos) << dump;
}

TEST(FakeProgramThreaded, DecodeMeasuresAKnownTone) {
  MissFailuresOff off;
  CommandInterpreter fake;
  Client client(fake.MainPort());
  ASSERT_TRUE(StartsWith(fake.Execute("wait main connection 5000"), "OK conn=0 "));
  // With no packets there is nothing to measure: the fields read "-" and not 0, so they must not
  // go to a number conversion.
  EXPECT_EQ(fake.Execute("main decode"), "OK conn=0 packets=0 first=- last=- gap=- hz=- dbfs=-");

  // 700 Hz at -10 dBFS, coded as a client codes it, six packets at least
  // 50 ms apart.
  fakezuv::GsmEncoder encoder;
  // The peak for -10 dBFS: 32767 * 10^(-0.5), about 10362.
  fakezuv::ToneGenerator tone(700, 32767 * std::pow(10.0, -10.0 / 20));
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(Millis(50));  // pacing the sender, not a wait
    ASSERT_TRUE(client.Send(Tx1Packet(encoder, tone)));
  }
  // These waits do two jobs: they make sure that all six packets have arrived before decode runs,
  // and they collect the stamps that its first and last fields must repeat.
  std::vector<std::string> arrivals;
  for (int i = 0; i < 6; ++i) {
    const std::string packet = fake.Execute("wait main packet 5000 tx1");
    ASSERT_TRUE(StartsWith(packet, "OK ")) << packet;
    arrivals.push_back(Fields(packet)["at"]);
  }
  const std::string answer = fake.Execute("main decode");
  ASSERT_TRUE(StartsWith(answer, "OK conn=0 packets=6 ")) << answer;
  auto f = Fields(answer);
  // GSM coding is lossy, so pitch and level are compared with a tolerance: 698 to 702 Hz and -11.5
  // to -8.5 dBFS.
  EXPECT_NEAR(std::stod(f["hz"]), 700, 2) << answer;
  EXPECT_NEAR(std::stod(f["dbfs"]), -10, 1.5) << answer;
  EXPECT_EQ(f["first"], arrivals.front());
  EXPECT_EQ(f["last"], arrivals.back());
  // Most gaps are the sender's 50 ms; a late read may merge two arrivals.
  EXPECT_GE(std::stod(f["gap"]), 25) << answer;
  EXPECT_LT(std::stod(f["gap"]), 1000) << answer;
}

TEST(FakeProgramThreaded, SpeechAndFloorRulesReachALoggedInClient) {
  MissFailuresOff off;
  CommandInterpreter fake;
  Client client(fake.MainPort());
  client.Login();

  const int64_t before = StampMs(Clock::now());
  const std::string answer = fake.Execute("main speech 3 1000 -10 2 end");
  ASSERT_TRUE(StartsWith(answer, "OK conn=0 first=")) << answer;
  EXPECT_GE(std::stoll(Fields(answer)["first"]), before);
  // Each packet has 328 bytes, 3 of header and 325 of coded speech; with the zero byte that "end"
  // adds, that makes 985.
  const std::string bytes = client.Read(3 * 328 + 1);
  ASSERT_EQ(bytes.size(), 3u * 328u + 1u);
  // One decoder for all three packets, in order, since GSM decoding carries state from frame to
  // frame.
  fakezuv::GsmDecoder decoder;
  std::vector<int16_t> samples;
  for (size_t p = 0; p < 3; ++p) {
    const std::string packet = bytes.substr(p * 328, 328);
    // The marker, then talker 2 in two bytes, high byte first. The length is given because the
    // literal holds a zero byte, at which the string would otherwise end.
    EXPECT_EQ(packet.substr(0, 3), std::string("\x02\x00\x02", 3)) << "packet " << p;
    ASSERT_TRUE(decoder.DecodePayload(packet.substr(3), samples));
  }
  EXPECT_EQ(bytes.back(), '\0');
  EXPECT_NEAR(fakeprog::DominantFrequency(samples), 1000, 2);
  // Leaves out the first 320 samples, 40 ms, so that the start of the coded stream does not weigh
  // on the level. The tolerance is 15 percent of the expected peak of about 10362, or about 1554
  // either way.
  EXPECT_NEAR(fakezuv::ToneAmplitude(samples.data() + 320, samples.size() - 320, 1000),
              32767 * std::pow(10.0, -0.5), 0.15 * 32767 * std::pow(10.0, -0.5));

  // Approval after 100 ms with talker 9.
  ASSERT_EQ(fake.Execute("main tx approve 100 9"), "OK");
  // Taken before the send, so the measured time cannot come out shorter than the delay the fake
  // kept.
  const auto sent = Clock::now();
  ASSERT_TRUE(client.Send("TX0\r\n"));
  EXPECT_EQ(client.Read(3), std::string("\x01\x00\x09", 3));
  EXPECT_GE(Clock::now() - sent, Millis(100));
  // Unlike the "RX0" of the login, this one brings no networks list: the next bytes read below are
  // those of the refusal.
  ASSERT_TRUE(client.Send("RX0\r\n"));

  // Refusal: the floor goes to talker 4.
  ASSERT_EQ(fake.Execute("main tx refuse 4"), "OK");
  ASSERT_TRUE(client.Send("TX0\r\n"));
  // 329 bytes: one speech packet of 328 from talker 4 and the zero byte that ends it.
  const std::string refusal = client.Read(329);
  EXPECT_EQ(refusal.substr(0, 3), std::string("\x02\x00\x04", 3));
  EXPECT_EQ(refusal.back(), '\0');

  // Keep-alives while idle, the list forms, raw markers.
  ASSERT_EQ(fake.Execute("main keepalive 20"), "OK");
  EXPECT_EQ(client.Read(2), std::string(2, '\0'));
  // Stops new keep-alives, but some may already be on their way. The next read therefore skips
  // zeros; the reads after it can be exact again.
  ASSERT_EQ(fake.Execute("main keepalive 0"), "OK");
  ASSERT_EQ(fake.Execute("main clients text N0CALL"), "OK conn=0");
  const std::string text = "\x03" + std::string(2, '\0') +
                           "1\r\n<ID>1</ID><ON>N0CALL</ON><S>0</S><BC>145.500FM</BC>\r\n";
  EXPECT_EQ(client.ReadAfterKeepAlives(text.size()), text);
  ASSERT_EQ(fake.Execute("main clients tlv AB"), "OK conn=0");
  // Both texts carry their length in two digits before them: 02 for "AB" and 09 for "145.500FM".
  const std::string tlv =
      "\x83" + std::string(2, '\0') + "1\r\nA0" + "8011" + "202AB" + "3" + "09145.500FM\r\n";
  EXPECT_EQ(client.Read(tlv.size()), tlv);
  ASSERT_EQ(fake.Execute("main clients count 7"), "OK conn=0");
  EXPECT_EQ(client.Read(4),
            "\x82"
            "7\r\n");
  ASSERT_EQ(fake.Execute("main unknown"), "OK conn=0");
  EXPECT_EQ(client.Read(1), "\x8c");
  // Hex digits are taken in either case; 0a 0D arrives as LF, CR.
  ASSERT_EQ(fake.Execute("main send 0a0D"), "OK conn=0");
  EXPECT_EQ(client.Read(2), "\n\r");
  ASSERT_EQ(fake.Execute("main garbage 100 7"), "OK conn=0");
  // Only the number of bytes is checked, not their content.
  EXPECT_EQ(client.Read(100).size(), 100u);
}

TEST(FakeProgramThreaded, ConnectionEndsAndAcceptingReachTheClient) {
  MissFailuresOff off;
  CommandInterpreter fake;
  // A well-formed command that finds no connection gets "ERR state", apart from the syntax errors.
  EXPECT_EQ(fake.Execute("main close"), "ERR state: no connection on main");
  {
    Client client(fake.MainPort());
    ASSERT_TRUE(StartsWith(fake.Execute("wait main connection 5000"), "OK conn=0 "));
    ASSERT_EQ(fake.Execute("main close"), "OK conn=0");
    char byte;
    // 0 from recv is an orderly end of stream; the reset further down gives -1 instead.
    EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0);
  }
  const std::string closed = fake.Execute("wait main closed 5000");
  EXPECT_TRUE(StartsWith(closed, "OK conn=0 at=")) << closed;
  EXPECT_EQ(Fields(closed)["how"], "eof");
  EXPECT_EQ(Fields(closed)["last"], "-");  // the client sent nothing
  {
    Client client(fake.MainPort());
    ASSERT_TRUE(StartsWith(fake.Execute("wait main connection 5000"), "OK conn=1 "));
    ASSERT_EQ(fake.Execute("main reset"), "OK conn=1");
    char byte;
    // Cleared so that the value checked below comes from this recv and not from an earlier call.
    errno = 0;
    EXPECT_EQ(recv(client.fd(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  {
    Client client(fake.MainPort());
    ASSERT_TRUE(StartsWith(fake.Execute("wait main connection 5000"), "OK conn=2 "));
    client.Login();
    // Keep-alives are switched on first so that the quiet window proves something: "silent" has to
    // hold back even these, which would otherwise come every 10 ms.
    ASSERT_EQ(fake.Execute("main keepalive 10"), "OK");
    ASSERT_EQ(fake.Execute("main silent"), "OK conn=2");
    char buf[64];
    // Reads off what was sent before the silence began, without blocking; QuietFor would otherwise
    // see those bytes as new.
    while (recv(client.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    // The command still answers as if it had sent; the silence shows only at the client.
    EXPECT_TRUE(StartsWith(fake.Execute("main speech 1 1000 -10 1 end"), "OK conn=2 first="));
    EXPECT_TRUE(client.QuietFor(Millis(300)));
    EXPECT_EQ(fake.Execute("wait main:2 closed 50"),
              "ERR timeout conn=2 on main not closed by the client within 50 ms; arrived: " +
                  std::to_string(kLoginLine.size() + 5) + " bytes, 2 items");
    // The keep-alive period belongs to the server and would go on for the connections that follow.
    ASSERT_EQ(fake.Execute("main keepalive 0"), "OK");
  }
  // The client's last bytes (its "RX0") came before it closed.
  const std::string closed_later = fake.Execute("wait main:2 closed 5000");
  ASSERT_TRUE(StartsWith(closed_later, "OK conn=2 at=")) << closed_later;
  const std::string last = Fields(closed_later)["last"];
  // Checked before the conversion because the field may be "-", on which std::stoll throws.
  ASSERT_TRUE(!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) << last;
  EXPECT_LE(std::stoll(last), std::stoll(Fields(closed_later)["at"]));
  ASSERT_EQ(fake.Execute("main accept off"), "OK");
  // The refused attempt takes no number: the next accepted connection is still 3.
  Client refused(fake.MainPort());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  EXPECT_EQ(fake.Execute("wait main connection 50"),
            "ERR timeout no connection #3 on main within 50 ms; arrived: 3 connections, "
            "not accepting");
  ASSERT_EQ(fake.Execute("main accept on"), "OK");
  Client again(fake.MainPort());
  ASSERT_GE(again.fd(), 0);
  const std::string accepted = fake.Execute("wait main connection 5000");
  EXPECT_TRUE(StartsWith(accepted, "OK conn=3 ")) << accepted;
  // Accepting again uses the same port, so a client may keep the port it had.
  EXPECT_EQ(Fields(accepted)["port"], std::to_string(fake.MainPort()));
}

// ---- The program itself, with its standard input on a pipe.

// A child with pipes on its standard input and output (child_process.h
// gives its children /dev/null as input). Killed and reaped at the end.
class PipedChild {
 public:
  // Starts the program with three pipes. On failure it records a test failure and leaves pid_ at
  // -1; Started tells the test whether to go on.
  explicit PipedChild(const std::string& path) {
    // A child that died must fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, CloseInput would not give it an end of file. The copies that
    // Dup2 puts on 0, 1 and 2 do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    testsupport::SpawnActions actions;
    actions.Dup2(in[0], 0);
    actions.Dup2(out[1], 1);
    actions.Dup2(err[1], 2);
    // envp points into these strings, so env must stay alive and unchanged until the spawn call
    // has returned.
    std::vector<std::string> env = testsupport::DefaultChildEnv();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    const int rc =
        testsupport::SpawnTied(&pid_, path, false, actions, false, false, argv, envp.data());
    // The parent must give up the child's ends: while it held the write ends itself, reads of out_
    // and err_ would not report the end when the child is gone, and Wait depends on that.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Stored before rc is looked at, so the destructor closes them after a failed spawn too.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~PipedChild() {
    CloseInput();
    // Once Wait has reaped the child its pid may belong to another process, so it must not be
    // signalled any more.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  bool Started() const { return pid_ > 0; }
  bool Send(const std::string& line) {
    const std::string bytes = line + "\n";
    // write may take only part of the bytes or be interrupted by a signal; the loop goes on from
    // where it stopped.
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    // Makes a second call harmless: the test closes the input, and the destructor does it again.
    in_ = -1;
  }
  // The next line of its standard output, without the line end; empty at
  // the bound or the end.
  std::string ReadLine(Millis bound = kBound) {
    // Fixed once, so output that comes in small pieces does not extend the bound.
    const auto deadline = Clock::now() + bound;
    for (;;) {
      // Looked at before polling, because one read may bring several lines; the later ones wait in
      // buffer_ for the next calls.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      // left is tested first because poll takes a negative time-out as waiting without end.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return std::string();
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::string();
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads its standard error until the child closes it by ending, then
  // reaps it: the exit status, or -1 when it did not end within the bound.
  int Wait(Millis bound) {
    // Reading up to the end of standard error does two things: it keeps the child from blocking on
    // a full pipe, and it gives a bounded way to notice its end before waitpid, which has no time
    // limit.
    const auto deadline = Clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      pollfd p{err_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return -1;
      char buf[4096];
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) break;
      err_text_.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& ErrText() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  // Standard output already read but not yet returned by ReadLine.
  std::string buffer_;
  // Filled by Wait alone, so ErrText is empty before that call.
  std::string err_text_;
};

TEST(FakeProgramThreaded, ProgramAnswersOnItsPipesAndEndsWithItsInput) {
  PipedChild child(testsupport::TestBinDir() + "/zuv_fake_server_prog");
  ASSERT_TRUE(child.Started());
  const std::string ready = child.ReadLine();
  ASSERT_TRUE(StartsWith(ready, "READY main=")) << ready;
  auto ports = Fields(ready);
  // Exactly main, backup and manager; the count would also catch a field too many.
  ASSERT_EQ(ports.size(), 3u) << ready;
  const int main_port = std::stoi(ports["main"]);
  EXPECT_NE(ports["backup"], ports["main"]);
  EXPECT_NE(ports["manager"], ports["main"]);

  const int64_t before = StampMs(Clock::now());
  Client client(static_cast<uint16_t>(main_port));
  ASSERT_GE(client.fd(), 0);
  ASSERT_TRUE(child.Send("wait main connection 5000"));
  const std::string accepted = child.ReadLine();
  const int64_t after = StampMs(Clock::now());
  ASSERT_TRUE(StartsWith(accepted, "OK conn=0 at=")) << accepted;
  // The program's stamps are this process's steady clock.
  EXPECT_GE(std::stoll(Fields(accepted)["at"]), before);
  EXPECT_LE(std::stoll(Fields(accepted)["at"]), after);
  ASSERT_TRUE(child.Send("bogus command"));
  EXPECT_EQ(child.ReadLine(), "ERR syntax: bogus command");
  ASSERT_TRUE(child.Send("wait main line 50 RX0"));
  EXPECT_EQ(child.ReadLine(), "ERR timeout no line \"RX0\" on main within 50 ms; arrived: nothing");
  // Send adds the "\n", so the program sees a line ending in CR LF and has to drop the CR.
  ASSERT_TRUE(child.Send("main login block\r"));
  EXPECT_EQ(child.ReadLine(), "OK");
  // The client connected before "login block" was set and is refused all the same: the setting is
  // applied when the login line comes, not when the connection is accepted.
  ASSERT_TRUE(client.Send("CT:<EA>joe@example.org</EA>\r\n"));
  const std::string refused =
      "2014004\r\n<SV>2014004</SV><AL>BLOCK</AL><NT>TEST</NT><ID>5</ID>\r\n";
  EXPECT_EQ(client.Read(refused.size()), refused);

  // The end of its input is the program's signal to finish; exit status 0 shows that it ended by
  // itself and was not killed.
  child.CloseInput();
  EXPECT_EQ(child.Wait(Millis(10000)), 0);
  EXPECT_EQ(child.ErrText(), "");
}

}  // namespace
