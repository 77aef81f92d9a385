// Proxy tunnels against peers on loopback: scripted proxies (a peer thread
// that reads and answers exact bytes, then relays to an echo server) and
// the real proxies danted, microsocks and tinyproxy, each connect run
// blocking and staged.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "net/obx_snps_blcksock.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"
#include "tests/net/proxy_test_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;
using namespace proxytest;
using testsupport::EchoServer;
using testsupport::LoopbackPeer;

using testsupport::ReadUntilFd;
using testsupport::ScriptedProxy;
using testsupport::ScriptRecorder;
using testsupport::ScriptStep;
// Each alias is a pointer to a static factory of ScriptStep, so a script reads as a plain list:
// Read(3), Write(...), Relay(). The number given to Read is the exact count of request bytes the
// proxy takes before its next step, so a change to what the client sends must change the script
// too.
constexpr auto Read = &ScriptStep::Read;
constexpr auto ReadRequest = &ScriptStep::ReadRequest;
constexpr auto Write = &ScriptStep::Write;
constexpr auto Relay = &ScriptStep::Relay;
constexpr auto Drain = &ScriptStep::Drain;
constexpr auto Call = &ScriptStep::Call;

// SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). Its three bytes
// are what the Read(3) steps wait for.
const std::string kGreetingNoAuth = Bytes({5, 1, 0});
// With a user name set the client offers two methods, 2 (user and password) and then 0, which
// makes four bytes and so Read(4) in the scripts.
const std::string kGreetingAuth = Bytes({5, 2, 2, 0});
// The user and password message: version 1, then two strings with a length byte before each. 1 + 1
// + 4 + 1 + 4 = 11 bytes, the count in the Read(11) steps.
const std::string kAuthUserPass = "\x01\x04user\x04pass"s;
// SOCKS5 CONNECT to 127.0.0.1 port 10024.
const std::string kRequest4 = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x27, 0x28});
const std::string kReplyOk4 = Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34});

// The holder owns the socket and the returned pointer is valid as long as the holder keeps it; a
// second call with the same holder destroys the first socket. With RaiseExcept off, failures come
// back as error codes that the tests can compare. The ten-second limits keep a slow machine from
// failing a test, and the time-out tests lower them after this call.
TTCPBlockSocket* NewSocket(std::unique_ptr<TTCPBlockSocket>& holder) {
  holder = std::make_unique<TTCPBlockSocket>();
  holder->RaiseExcept = false;
  holder->ConnectionTimeout = 10000;
  holder->SocksTimeout = 10000;
  holder->HTTPTunnelTimeout = 10000;
  return holder.get();
}

// ---- SOCKS through scripted peers ------------------------------------------------

TEST(SocksScriptedThreaded, Socks5WithoutAuthenticationToAnIPv6Target) {
  // The echo server is declared outside the loop and before the proxies that relay to it, so it
  // outlives them and serves both modes.
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    // Read(22) is the size of an IPv6 request: 4 header bytes, 16 address bytes and 2 port bytes.
    // An IPv4 request would be 10 bytes and leave the script waiting.
    ScriptedProxy proxy({Read(3), Write(Bytes({5, 0})), Read(22), Write(kReplyOk4), Relay()},
                        &echo);
    ASSERT_TRUE(proxy.Listening());
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    HookLog log;
    log.Attach(s);
    s.SocksIP = proxy.HostU();
    s.SocksPort = proxy.PortU();
    ASSERT_EQ(ConnectWith(s, mode, u"::1", u"10024"), 0);
    EXPECT_TRUE(s.SocksActive);
    EXPECT_EQ(s.RemoteAddressText(), u"::1");
    EXPECT_EQ(s.RemotePortNumber(), 10024);
    EXPECT_EQ(Hex(s.RemoteAddressBytes()),
              Hex(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
    // The local address is the one in the proxy's reply, kReplyOk4, not the address of the
    // client's own socket.
    EXPECT_EQ(s.LocalAddressText(), u"10.1.2.3");
    EXPECT_EQ(s.LocalPortNumber(), 0x1234);
    EXPECT_EQ(Hex(s.LocalAddressBytes()), Hex(Bytes({10, 1, 2, 3})));
    EXPECT_EQ(s.SocksLastError, 0);
    ExpectEcho(s, "through socks5\n");
    // The relay step lasts as long as the client's connection, so the socket is closed before the
    // proxy's record is asked for. The same order holds in the other tests that read the record.
    s.CloseSocket();
    const std::string request =
        Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x27, 0x28});
    EXPECT_EQ(Hex(proxy.Recorded().DataWhenDone()), Hex(kGreetingNoAuth + request));
    // The status text is compared in blocking mode alone. Its last connect event has to name the
    // target, not the proxy that was connected to first.
    if (mode == Mode::Blocking) {
      ASSERT_FALSE(log.Status(HR_Connect).empty());
      EXPECT_EQ(log.Status(HR_Connect).back(), u"::1:10024");
    }
  }
}

TEST(SocksScriptedThreaded, Socks5UserPasswordToAName) {
  // A name as the target goes to the proxy unresolved, so this test also shows what the address
  // properties hold when the client has no IP address for the target.
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    // The third read is 4 header bytes, a length byte, the 9 letters of localhost and 2 port
    // bytes, 16 in all. The reply uses address type 3, a name with a length byte, and port 0x0050,
    // which is 80. The s suffix is needed on that literal: without it the string would end at its
    // first zero byte, after the 5.
    ScriptedProxy proxy({Read(4), Write(Bytes({5, 2})), Read(11), Write(Bytes({1, 0})), Read(16),
                         Write("\x05\x00\x00\x03\x05proxy\x00\x50"s), Relay()},
                        &echo);
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    s.SocksIP = proxy.HostU();
    s.SocksPort = proxy.PortU();
    s.SocksUsername = u"user";
    s.SocksPassword = u"pass";
    ASSERT_EQ(ConnectWith(s, mode, u"localhost", u"10024"), 0);
    EXPECT_TRUE(s.SocksActive);
    EXPECT_EQ(s.RemoteAddressText(), u"localhost");
    EXPECT_EQ(s.RemotePortNumber(), 10024);
    // No address bytes exist for a name that the proxy resolved, so the result is empty rather
    // than four or sixteen zeros.
    EXPECT_EQ(s.RemoteAddressBytes(), "");
    EXPECT_EQ(s.LocalAddressText(), u"proxy");
    EXPECT_EQ(s.LocalPortNumber(), 80);
    ExpectEcho(s, "with a password");
    s.CloseSocket();
    // The comparison covers the whole conversation in order: greeting, credentials, then the
    // request with the name. An extra or repeated message from the client would make it fail.
    EXPECT_EQ(Hex(proxy.Recorded().DataWhenDone()),
              Hex(kGreetingAuth + kAuthUserPass + "\x05\x01\x00\x03\x09localhost\x27\x28"s));
  }
}

TEST(SocksScriptedThreaded, RefusalsFailWithoutSendingMore) {
  // Each row is one way for the proxy to say no or to break the protocol. The error tells two
  // kinds apart: -2 when a complete but unacceptable answer came, and 104 (connection reset on
  // Linux) when the connection ended in the middle of an answer.
  struct Case {
    const char* name;
    TSocksType type;
    bool user;
    std::vector<ScriptStep> script;
    int32_t error;
    std::string recorded;  // all the proxy got before the client closed
    int32_t socks_code;    // SocksLastError after the reply (-99: not checked)
  };
  // SOCKS4 puts the port before the address and ends with the user name and a zero byte. With no
  // user name set that is 1 + 1 + 2 + 4 + 1 = 9 bytes, as in Read(9).
  const std::string socks4_request = Bytes({4, 1, 0x27, 0x28, 127, 0, 0, 1, 0});
  // Scripts that end in Drain keep reading until the client closes, so bytes sent after a refusal
  // would show up in the record. The two rows without Drain end right after a partial answer, and
  // that close is what turns the result into 104. The credentials row reads 4 and 11 bytes because
  // setting a user changes the greeting and adds the password message.
  const std::vector<Case> cases = {
      {"no acceptable method",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 0xFF})), Drain()},
       -2,
       kGreetingNoAuth,
       -99},
      {"a method that was not offered",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 2})), Drain()},
       -2,
       kGreetingNoAuth,
       -99},
      {"greeting reply of another version",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({4, 0})), Drain()},
       -2,
       kGreetingNoAuth,
       -99},
      {"failed authentication",
       ST_Socks5,
       true,
       {Read(4), Write(Bytes({5, 2})), Read(11), Write(Bytes({1, 1})), Drain()},
       -2,
       kGreetingAuth + kAuthUserPass,
       -99},
      {"request refused",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})),
        Drain()},
       -2,
       kGreetingNoAuth + kRequest4,
       1},
      {"reply of another version",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
        Drain()},
       -2,
       kGreetingNoAuth + kRequest4,
       -1},  // not a reply of the protocol: no reply code
      {"reply with address type 0",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
        Drain()},
       -2,
       kGreetingNoAuth + kRequest4,
       0},
      {"reply cut short by a close",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({5, 0, 0, 1}))},
       104,
       kGreetingNoAuth + kRequest4,
       -99},
      {"greeting reply cut short by a close",
       ST_Socks5,
       false,
       {Read(3), Write(Bytes({5}))},
       104,
       kGreetingNoAuth,
       -99},
      {"SOCKS4 refused (91)",
       ST_Socks4,
       false,
       {Read(9), Write(Bytes({0, 91, 0, 0, 0, 0, 0, 0})), Drain()},
       -2,
       socks4_request,
       91},
      {"SOCKS4 reply of another version",
       ST_Socks4,
       false,
       {Read(9), Write(Bytes({5, 90, 0, 0, 0, 0, 0, 0})), Drain()},
       -2,
       socks4_request,
       -1},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      // None of these scripts has a Relay step, so no echo server is passed.
      ScriptedProxy proxy(c.script, nullptr);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      s.SocksIP = proxy.HostU();
      s.SocksPort = proxy.PortU();
      s.SocksType = c.type;
      if (c.user) {
        s.SocksUsername = u"user";
        s.SocksPassword = u"pass";
      }
      // EXPECT rather than ASSERT lets the remaining checks and rows run after one mismatch, and
      // SCOPED_TRACE names the row that failed.
      EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), c.error);
      EXPECT_FALSE(s.SocksActive);
      // -99 marks rows that ended before a complete reply to a connect request, where the test
      // makes no claim about the code. -1 cannot serve as the marker, because it is an expected
      // value for replies of another version.
      if (c.socks_code != -99) {
        EXPECT_EQ(s.SocksLastError, c.socks_code);
      }
      // The remote address is the proxy's: no tunnel stands.
      EXPECT_EQ(s.RemoteAddressText(), u"127.0.0.1");
      // The port text is decimal digits, so copying its UTF-16 units into a narrow string one by
      // one loses nothing.
      const std::u16string proxy_port = proxy.PortU();
      EXPECT_EQ(s.RemotePortNumber(), std::stoi(std::string(proxy_port.begin(), proxy_port.end())));
      s.CloseSocket();
      // Equality, not a prefix match, is what proves that the client sent nothing after it was
      // refused.
      EXPECT_EQ(Hex(proxy.Recorded().DataWhenDone()), Hex(c.recorded));
    }
  }
}

// A SOCKS4a proxy that resolves "localhost" only.
void Socks4aSession(int fd, const EchoServer& echo, ScriptRecorder& recorder) {
  // The first eight bytes have a fixed size: version, command, port and address. The user name and
  // the host name follow, and both end with a zero byte that stays in the returned string, so the
  // name is compared with its terminator below. The cap of 300 bounds a string whose terminator
  // does not come.
  std::string head = testsupport::ReadExactFd(fd, 8);
  std::string user = ReadUntilFd(fd, std::string(1, '\0'), 300);
  std::string name = ReadUntilFd(fd, std::string(1, '\0'), 300);
  // Recording comes before the checks, so refused requests are in the record as well.
  recorder.Add(head + user + name);
  const bool form_ok = head.size() == 8 && head.compare(0, 2, "\x04\x01") == 0 &&
                       head.compare(4, 4, "\x00\x00\x00\x01"s) == 0;
  if (!form_ok || name != "localhost"s + '\0') {
    // 0x5B is 91, the SOCKS4 refusal code that the test expects in SocksLastError.
    testsupport::WriteAllFd(fd, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    return;
  }
  // The session dials the echo server whatever port the client asked for. Port 10024 in the
  // request is therefore just recorded, and nothing has to listen there.
  const int target = testsupport::ConnectTcpFd(echo.Host(), echo.Port());
  if (target < 0) {
    testsupport::WriteAllFd(fd, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    return;
  }
  // 0x5A is 90, request granted. It must be written before the relay starts, or echoed bytes could
  // reach the client where it expects the reply.
  testsupport::WriteAllFd(fd, Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}));
  testsupport::RelayFds(fd, target);
  // The session closes the connection it opened. The client's descriptor came from the caller and
  // is left to it.
  close(target);
}

TEST(SocksScriptedThreaded, Socks4aSendsTheNameToResolve) {
  // A scripted list of fixed reads cannot serve here, as the two names lead to different answers,
  // so a LoopbackPeer runs Socks4aSession instead.
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    for (const std::u16string& name :
         {std::u16string(u"localhost"), std::u16string(u"elsewhere")}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " " + std::string(name.begin(), name.end()));
      // The peer's thread holds references to the recorder and the echo server. Both are declared
      // before the peer, so they still exist when it is stopped or destroyed.
      ScriptRecorder recorder;
      LoopbackPeer proxy("127.0.0.1");
      ASSERT_TRUE(proxy.Listening());
      proxy.Start([&](int fd) {
        Socks4aSession(fd, echo, recorder);
        // Finish stands outside the session function, so it runs after an early return as well.
        // DataWhenDone depends on it for the refused name.
        recorder.Finish();
      });
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      s.SocksIP = proxy.HostU();
      s.SocksPort = proxy.PortU();
      s.SocksType = ST_Socks4;
      s.SocksUsername = u"user";
      // The same session serves both names. The known one must give error 0 and code 90, the other
      // one -2 and code 91.
      const bool known = name == u"localhost";
      EXPECT_EQ(ConnectWith(s, mode, name, u"10024"), known ? 0 : -2);
      EXPECT_EQ(s.SocksLastError, known ? 90 : 91);
      EXPECT_EQ(s.SocksActive, known);
      if (known) {
        EXPECT_EQ(s.RemoteAddressText(), u"localhost");
        ExpectEcho(s, "four-a");
      }
      s.CloseSocket();
      const std::string sent = recorder.DataWhenDone();
      if (known) {
        EXPECT_EQ(Hex(sent), Hex("\x04\x01\x27\x28\x00\x00\x00\x01user\x00localhost\x00"s));
      }
      proxy.Stop();
    }
  }
}

TEST(SocksScriptedThreaded, Socks4ToAnIPv4Address) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    // An IPv4 literal needs no name to resolve, so the plain SOCKS4 form is expected: 9 bytes that
    // end with the zero byte of an empty user name.
    ScriptedProxy proxy({Read(9), Write(Bytes({0, 90, 0, 0, 0, 0, 0, 0})), Relay()}, &echo);
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    s.SocksIP = proxy.HostU();
    s.SocksPort = proxy.PortU();
    s.SocksType = ST_Socks4;
    ASSERT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 0);
    // SocksLastError keeps the proxy's own code. Success is 90 for SOCKS4 and 0 for SOCKS5, so the
    // value cannot be tested against zero without knowing the type.
    EXPECT_EQ(s.SocksLastError, 90);
    EXPECT_EQ(s.RemoteAddressText(), u"127.0.0.1");
    EXPECT_EQ(Hex(s.RemoteAddressBytes()), Hex(Bytes({127, 0, 0, 1})));
    ExpectEcho(s, "four");
    s.CloseSocket();
    EXPECT_EQ(Hex(proxy.Recorded().DataWhenDone()),
              Hex(Bytes({4, 1, 0x27, 0x28, 127, 0, 0, 1, 0})));
  }
}

TEST(SocksScriptedThreaded, SilentProxyTimesOut) {
  for (Mode mode : kModes) {
    for (bool after_greeting : {false, true}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (after_greeting ? " request" : " greeting"));
      // The proxy goes silent at one of two points: after the greeting, or after it accepted the
      // greeting and read the 10-byte request. Both waits need a limit of their own, so both are
      // tried.
      std::vector<ScriptStep> script = {Read(3)};
      if (after_greeting) {
        script.push_back(Write(Bytes({5, 0})));
        script.push_back(Read(10));
      }
      // Drain holds the connection open without an answer. If the script ended here the peer would
      // close, and the error would be 104 instead of the time-out 110.
      script.push_back(Drain());
      ScriptedProxy proxy(script, nullptr);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      s.SocksIP = proxy.HostU();
      s.SocksPort = proxy.PortU();
      // Both limits are lowered because the stages do not share one: in the staged connect the
      // wait for the request's reply runs on ConnectionTimeout, as SocksRequestStageHasOneDeadline
      // shows. With one of them left at ten seconds a mode could wait that long.
      s.SocksTimeout = 300;
      s.ConnectionTimeout = 300;
      EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 110);
      EXPECT_FALSE(s.SocksActive);
      s.CloseSocket();
      // The record's content is of no interest here; the call lets the script come to its end
      // before the proxy goes out of scope.
      proxy.Recorded().DataWhenDone();
    }
  }
}

TEST(SocksScriptedThreaded, TargetBytesThatCameWithTheReplyAreReadFirst) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    // One Write carries the 10-byte reply and 5 bytes of target data. The client must stop at the
    // end of the reply and keep the rest, since bytes dropped or taken as part of the reply would
    // be missing from the stream.
    ScriptedProxy proxy(
        {Read(3), Write(Bytes({5, 0})), Read(10), Write(kReplyOk4 + "early"), Relay()}, &echo);
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    s.SocksIP = proxy.HostU();
    s.SocksPort = proxy.PortU();
    ASSERT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 0);
    // The reply and the target's first bytes came as one packet.
    EXPECT_EQ(s.BufferedByteCount(), 5);
    // A wait of zero must succeed. The five bytes have already left the system's socket buffer, so
    // a check that asked the socket alone would find nothing to read.
    EXPECT_TRUE(s.CanReadBuffered(0));
    char buf[64];
    // The read returns the 5 buffered bytes at once instead of waiting to fill all 64.
    ASSERT_EQ(s.RecvBuffer(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "early");
    EXPECT_EQ(s.BufferedByteCount(), 0);
    ExpectEcho(s, "after");
  }
}

TEST(SocksScriptedThreaded, BindThroughTheProxy) {
  // BIND: the proxy listens for us, names its address, and later reports
  // the peer that connected to it.
  const std::string second_reply = Bytes({5, 0, 0, 1, 192, 168, 1, 2, 0x1f, 0x90});
  ScriptedProxy proxy(
      {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x88})),
       Write(second_reply), Write("hello"), Drain()},
      nullptr);
  TTCPBlockSocket s;
  s.RaiseExcept = false;
  s.SocksTimeout = 10000;
  s.SocksIP = proxy.HostU();
  s.SocksPort = proxy.PortU();
  HookLog log;
  log.Attach(s);
  // Port 0 lets the system pick a free port, so the number is not known until it is read back.
  s.Bind(u"127.0.0.1", u"0");
  ASSERT_EQ(s.LastError(), 0);
  // The port has to be read before Listen. Afterwards LocalPortNumber gives the proxy's port 5000,
  // and the number that the client put into its request could no longer be asked for.
  const uint16_t local_port = static_cast<uint16_t>(s.LocalPortNumber());
  s.Listen();
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_TRUE(s.SocksActive);
  EXPECT_EQ(s.SocksLocalIP, u"127.0.0.1") << "0.0.0.0 from the proxy names the proxy";
  EXPECT_EQ(s.LocalAddressText(), u"127.0.0.1");
  EXPECT_EQ(s.LocalPortNumber(), 5000);
  EXPECT_EQ(log.Status(HR_Listen).size(), 1u);
  // Accept returns the socket's own handle: the peer's data arrives over the connection to the
  // proxy, so there is no second socket to own or close.
  EXPECT_EQ(s.Accept(), s.Handle());
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.RemoteAddressText(), u"192.168.1.2");
  EXPECT_EQ(s.RemotePortNumber(), 8080);
  EXPECT_EQ(log.Status(HR_Accept).size(), 1u);
  EXPECT_EQ(s.RecvExactText(5, 5000), "hello");
  s.CloseSocket();
  // The request is command 2 (bind) with the client's own address and port, high byte first. For
  // port 40000 the last two bytes would be 156 and 64.
  const std::string expected = kGreetingNoAuth + Bytes({5, 2, 0, 1, 127, 0, 0, 1}) +
                               Bytes({static_cast<int>(local_port >> 8), local_port & 0xFF});
  EXPECT_EQ(Hex(proxy.Recorded().DataWhenDone()), Hex(expected));
}

TEST(SocksScriptedThreaded, SocksIsUsedWhenBothProxiesAreSet) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ScriptedProxy socks({Read(3), Write(Bytes({5, 0})), Read(10), Write(kReplyOk4), Relay()},
                        &echo);
    // The system completes connections to a listening socket without an accept call, so a stray
    // connect to this proxy would succeed and wait in the queue, where the check at the end finds
    // it.
    LoopbackPeer http("127.0.0.1");  // never accepts: a connect would wait in its queue
    ASSERT_TRUE(http.Listening());
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    HookLog log;
    log.Attach(s);
    s.SocksIP = socks.HostU();
    s.SocksPort = socks.PortU();
    s.HTTPTunnelIP = http.HostU();
    s.HTTPTunnelPort = http.PortU();
    ASSERT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 0);
    EXPECT_TRUE(s.SocksActive);
    EXPECT_FALSE(s.HTTPTunnelActive);
    ExpectEcho(s, "socks");
    // -1 after 100 ms means that the queue is empty: the HTTP proxy was not even contacted, which
    // HTTPTunnelActive alone would not show.
    EXPECT_EQ(http.AcceptOne(std::chrono::milliseconds(100)), -1);
    for (const auto& e : log.proxy) EXPECT_EQ(e.first, spt_SocksProxy);
  }
}

// ---- HTTP CONNECT through scripted peers -----------------------------------------

TEST(HttpTunnelScriptedThreaded, ConnectRequestAndAnswer) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  // A row pairs the proxy's answer with the exact request expected and with what the socket must
  // report afterwards. Host and remote stay in the caller's spelling, while the request may need
  // another form.
  struct Case {
    const char* name;
    std::u16string host;
    bool user;
    std::string answer;
    std::string request;
    std::u16string remote;
    std::string remote_bytes;
    std::string text;
  };
  // The rows cover the forms that differ on the wire: an IPv6 address gets brackets in the request
  // but not in RemoteAddressText, and an international name is sent in ASCII but reported as
  // given. Lines ended by a bare LF are accepted, a 204 counts as success like a 200, and spaces
  // around the status text are trimmed, so "  No Content " becomes "No Content".
  const std::vector<Case> cases = {
      {"IPv6 target with credentials", u"::1", true,
       "HTTP/1.1 200 OK\r\nProxy-agent: scripted\r\n\r\n",
       "CONNECT [::1]:10024 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n", u"::1",
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "OK"},
      {"name without credentials, bare LF lines", u"localhost", false,
       "HTTP/1.0 200 Connection established\nX: y\n\n", "CONNECT localhost:10024 HTTP/1.0\r\n\r\n",
       u"localhost", "", "Connection established"},
      {"international name in its ASCII form", u"b\u00fccher.example", false,
       "HTTP/1.0 200 OK\r\n\r\n", "CONNECT xn--bcher-kva.example:10024 HTTP/1.0\r\n\r\n",
       u"b\u00fccher.example", "", "OK"},
      {"IPv4 target, status line alone", u"127.0.0.1", false, "HTTP/1.0 204  No Content \r\n\r\n",
       "CONNECT 127.0.0.1:10024 HTTP/1.0\r\n\r\n", u"127.0.0.1", Bytes({127, 0, 0, 1}),
       "No Content"},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      ScriptedProxy proxy({ReadRequest(), Write(c.answer), Relay()}, &echo);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      HookLog log;
      log.Attach(s);
      s.HTTPTunnelIP = proxy.HostU();
      s.HTTPTunnelPort = proxy.PortU();
      if (c.user) {
        s.HTTPTunnelUser = u"user";
        s.HTTPTunnelPass = u"pass";
      }
      ASSERT_EQ(ConnectWith(s, mode, c.host, u"10024"), 0);
      EXPECT_TRUE(s.HTTPTunnelActive);
      ASSERT_EQ(log.answers.size(), 1u);
      // "HTTP/1.x " takes 9 characters, so the code is the three at index 9. For "HTTP/1.0 204  No
      // Content" substr(9, 3) gives 204.
      EXPECT_EQ(log.answers[0].first, std::stoi(c.answer.substr(9, 3)));
      EXPECT_EQ(log.answers[0].second, c.text);
      EXPECT_EQ(s.RemoteAddressText(), c.remote);
      EXPECT_EQ(s.RemotePortNumber(), 10024);
      EXPECT_EQ(Hex(s.RemoteAddressBytes()), Hex(c.remote_bytes));
      EXPECT_EQ(s.HTTPTunnelRemotePort, u"10024");
      // The proxy's own connect is told through the proxy hook.
      const std::vector<std::u16string> begins = log.Proxy(HR_ResolvingBegin);
      ASSERT_FALSE(begins.empty());
      EXPECT_EQ(begins.front(), u"127.0.0.1:" + proxy.PortU());
      ExpectEcho(s, "tunnel");
      s.CloseSocket();
      EXPECT_EQ(proxy.Recorded().DataWhenDone(), c.request);
    }
  }
}

TEST(HttpTunnelScriptedThreaded, RefusalsAndUnreadableAnswers) {
  // All these answers end in error 111; what differs is the code and text handed to the answer
  // hook and which of the two status hooks hears of the failure.
  struct Case {
    const char* name;
    std::string answer;
    int32_t code;
    std::string text;
    bool through_on_status;  // told through OnStatus rather than OnProxyStatus
  };
  // A complete code ends at the 12th character, so "HTTP/1.0 20" with 11 is too short and gives -1
  // with no text. The two rows after it are long enough for a text but have no valid prefix or
  // number: the code is -1 while the text "OK" is still passed on. Code 504 is the one row told
  // through OnStatus.
  const std::vector<Case> cases = {
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       407, "Proxy Authentication Required", false},
      {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", 503, "Service Unavailable", false},
      {"504", "HTTP/1.1 504 Gateway Timeout\r\n\r\n", 504, "Gateway Timeout", true},
      {"status line of 11 characters", "HTTP/1.0 20\r\n\r\n", -1, "", false},
      {"not HTTP", "XTTP/1.1 200 OK\r\n\r\n", -1, "OK", false},
      {"code not a number", "HTTP/1.1 2x0 OK\r\n\r\n", -1, "OK", false},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      ScriptedProxy proxy({ReadRequest(), Write(c.answer), Drain()}, nullptr);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      HookLog log;
      log.Attach(s);
      s.HTTPTunnelIP = proxy.HostU();
      s.HTTPTunnelPort = proxy.PortU();
      EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 111);
      EXPECT_FALSE(s.HTTPTunnelActive);
      ASSERT_EQ(log.answers.size(), 1u);
      EXPECT_EQ(log.answers[0].first, c.code);
      EXPECT_EQ(log.answers[0].second, c.text);
      // The modes word the same error differently, so the expected text depends on the mode.
      // Without this the search below would miss the event in one of them.
      const std::u16string refused =
          mode == Mode::Blocking ? std::u16string(u"Connection refused") : SocketErrorText(111);
      const std::vector<std::u16string> on_status = log.Status(HR_Error);
      // The whole list is searched, since the test asks whether the event was told and not whether
      // it came last.
      const bool status_told =
          std::find(on_status.begin(), on_status.end(), refused) != on_status.end();
      const std::vector<std::u16string> on_proxy = log.Proxy(HR_Error);
      const bool proxy_told =
          std::find(on_proxy.begin(), on_proxy.end(), refused) != on_proxy.end();
      // The two checks together demand that one hook got the refusal and the other did not;
      // telling both would fail as well.
      EXPECT_EQ(status_told, c.through_on_status);
      EXPECT_EQ(proxy_told, !c.through_on_status);
      // After the proxy stage the owner's hook is in place again.
      const size_t before = log.status.size();
      s.OnStatus(&s, HR_Wait, u"0");
      EXPECT_EQ(log.status.size(), before + 1);
      s.CloseSocket();
      proxy.Recorded().DataWhenDone();
    }
  }
}

TEST(HttpTunnelScriptedThreaded, AFailedStatusReadKeepsItsOwnError) {
  // When no status line could be read there is no answer to refuse. The error must stay the one of
  // the read, 110 or 104, rather than become the 111 of a refused tunnel, and the answer hook must
  // not run.
  for (Mode mode : kModes) {
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (silent ? " silent" : " closing"));
      std::vector<ScriptStep> script = {ReadRequest()};
      // Without Drain the script is over after the request, and the closed connection gives 104.
      // With it the proxy stays connected and silent until the client's limit is reached.
      if (silent) script.push_back(Drain());
      ScriptedProxy proxy(script, nullptr);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      HookLog log;
      log.Attach(s);
      s.HTTPTunnelIP = proxy.HostU();
      s.HTTPTunnelPort = proxy.PortU();
      // The staged wait for the answer lasts for ConnectionTimeout plus HTTPTunnelTimeout, with
      // the first replaced by the tunnel's value during that stage, so it ends 600 ms after its
      // start here.
      s.HTTPTunnelTimeout = 300;
      s.ConnectionTimeout = 300;
      EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), silent ? 110 : 104);
      EXPECT_TRUE(log.answers.empty());
      s.CloseSocket();
      proxy.Recorded().DataWhenDone();
    }
  }
}

// Sends the status line, then a header line one byte at a time for
// several seconds, then ends the answer: only a connect that gives the
// whole answer one deadline fails.
void TrickleSession(int fd) {
  // The status line is a success and the header is well formed, so the answer gives the client no
  // reason to fail except its length in time.
  testsupport::WriteAllFd(fd, "HTTP/1.0 200 OK\r\nX-Slow: ");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < end) {
    // A failed write means that the client has gone, and the session can end early instead of
    // running its full time.
    if (!testsupport::WriteAllFd(fd, "z")) return;
    // One byte per 20 ms is far more frequent than the one-second limit, so a limit that restarted
    // with each read would not expire. In 3500 ms at most about 175 bytes are sent, well below the
    // 8192 of the line cap, which rules that cap out as the cause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  testsupport::WriteAllFd(fd, "\r\n\r\n");
}

TEST(HttpTunnelScriptedThreaded, ATricklingProxyHasOneDeadline) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ScriptedProxy proxy({ReadRequest(), Call(TrickleSession), Drain()}, nullptr);
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    s.HTTPTunnelIP = proxy.HostU();
    s.HTTPTunnelPort = proxy.PortU();
    // With both limits at 1000 ms even the sum used by the staged connect, 2000 ms, ends before
    // the proxy completes its answer at 3500 ms. Larger values could let the connect succeed.
    s.HTTPTunnelTimeout = 1000;
    s.ConnectionTimeout = 1000;
    EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 110);
    EXPECT_FALSE(s.HTTPTunnelActive);
    s.CloseSocket();
    proxy.Recorded().DataWhenDone();
  }
}

TEST(HttpTunnelScriptedThreaded, LineAndHeaderCaps) {
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  // The header lines are short and differ in number alone, so the count is what these rows test
  // and not the length of a line.
  auto headers = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // A header line of exactly n bytes before its LF (CR included).
  auto line_of = [](size_t n) { return "X: " + std::string(n - 4, 'a') + "\r\n"; };
  struct Case {
    const char* name;
    std::string answer;
    int32_t error;
  };
  // The first four rows sit on both sides of a limit: 100 lines pass and 101 fail, 8192 bytes pass
  // and 8193 fail. For 8192 the line is "X: " (3), 8188 letters and the CR (1). The last two rows
  // hold no LF after the long run, so the client must give up by length instead of reading on for
  // an end.
  const std::vector<Case> cases = {
      {"100 header lines", ok + headers(100) + "\r\n", 0},
      {"101 header lines", ok + headers(101) + "\r\n", 111},
      {"header line of 8192 bytes", ok + line_of(8192) + "\r\n", 0},
      {"header line of 8193 bytes", ok + line_of(8193) + "\r\n", 111},
      {"header without an end", ok + std::string(20000, 'a'), 111},
      {"status line without an end", "HTTP/1.0 200 " + std::string(20000, 'a'), 111},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      // Drain keeps the connection open after the answer, so the 111 of the failing rows comes
      // from the caps. A closed or silent connection would give 104 or 110.
      ScriptedProxy proxy({ReadRequest(), Write(c.answer), Drain()}, nullptr);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      s.HTTPTunnelIP = proxy.HostU();
      s.HTTPTunnelPort = proxy.PortU();
      EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), c.error);
      EXPECT_EQ(s.HTTPTunnelActive, c.error == 0);
      s.CloseSocket();
      proxy.Recorded().DataWhenDone();
    }
  }
}

TEST(HttpTunnelScriptedThreaded, TargetBytesThatCameWithTheAnswerAreReadFirst) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    // The empty line ends the answer, and the 5 bytes behind it belong to the target. A client
    // that reads ahead while looking for line ends has to hand them on.
    ScriptedProxy proxy({ReadRequest(), Write("HTTP/1.0 200 OK\r\n\r\nearly"), Relay()}, &echo);
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    s.HTTPTunnelIP = proxy.HostU();
    s.HTTPTunnelPort = proxy.PortU();
    ASSERT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 0);
    EXPECT_EQ(s.BufferedByteCount(), 5);
    EXPECT_TRUE(s.CanReadBuffered(0));
    // The buffer is smaller than what is held back, so one read takes "ear" and the remaining "ly"
    // must still come before anything new from the socket.
    char buf[3];
    ASSERT_EQ(s.RecvBuffer(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ear");
    EXPECT_EQ(s.RecvExactText(2, 1000), "ly");
    ExpectEcho(s, "after");
  }
}

TEST(HttpTunnelScriptedThreaded, UnreachableProxyIsToldThroughTheProxyHook) {
  // A port that nobody listens on.
  uint16_t port = 0;
  {
    // A listener is opened to get a free port and closed at the end of the block, which leaves a
    // port number where a connect is refused at once.
    LoopbackPeer gone("127.0.0.1");
    ASSERT_TRUE(gone.Listening());
    port = gone.Port();
  }
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    std::unique_ptr<TTCPBlockSocket> holder;
    TTCPBlockSocket& s = *NewSocket(holder);
    HookLog log;
    log.Attach(s);
    s.HTTPTunnelIP = u"127.0.0.1";
    s.HTTPTunnelPort = U(std::to_string(port));
    // Here 111 is the refusal of the TCP connect itself, before any request. It has the same
    // number as a refused tunnel, so the proxy hook is what tells the owner which connection
    // failed.
    EXPECT_EQ(ConnectWith(s, mode, u"127.0.0.1", u"10024"), 111);
    EXPECT_FALSE(log.Proxy(HR_Error).empty());
    // The proxy-stage hook is gone again.
    const size_t before = log.status.size();
    s.OnStatus(&s, HR_Wait, u"0");
    EXPECT_EQ(log.status.size(), before + 1);
  }
}

// ---- The staged connect -----------------------------------------------------------

TEST(AsyncConnectThreaded, DirectToAnEchoServer) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  std::unique_ptr<TTCPBlockSocket> holder;
  TTCPBlockSocket& s = *NewSocket(holder);
  int after_connect = 0;
  // OnAfterConnect is counted instead of just noted, because a staged connect passes through
  // several checks and must report the connection once.
  s.OnAfterConnect = [&after_connect](TBlockSocket*) { ++after_connect; };
  ASSERT_EQ(ConnectWith(s, Mode::Staged, echo.HostU(), echo.PortU()), 0);
  EXPECT_EQ(after_connect, 1);
  EXPECT_EQ(s.AsyncConnecting, 0);
  EXPECT_EQ(s.RemoteAddressText(), u"127.0.0.1");
  EXPECT_EQ(s.RemotePortNumber(), echo.Port());
  ExpectEcho(s, "direct");
  s.AsyncConnectEnd();  // a second end does not report a connect again
  EXPECT_EQ(after_connect, 1);
}

TEST(AsyncConnectThreaded, DirectRefused) {
  uint16_t port = 0;
  {
    LoopbackPeer gone("127.0.0.1");
    ASSERT_TRUE(gone.Listening());
    port = gone.Port();
  }
  std::unique_ptr<TTCPBlockSocket> holder;
  TTCPBlockSocket& s = *NewSocket(holder);
  HookLog log;
  log.Attach(s);
  int after_connect = 0;
  s.OnAfterConnect = [&after_connect](TBlockSocket*) { ++after_connect; };
  // A refused staged connect must end like a blocking one: with the error returned, no report of a
  // connection, and AsyncConnecting back at 0 so that the attempt does not count as running.
  EXPECT_EQ(ConnectWith(s, Mode::Staged, u"127.0.0.1", U(std::to_string(port))), 111);
  EXPECT_EQ(after_connect, 0);
  EXPECT_EQ(s.AsyncConnecting, 0);
  const std::vector<std::u16string> errors = log.Status(HR_Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), SocketErrorText(111));
}

TEST(AsyncConnectThreaded, DirectToASilentPeerWaitsAndTimesOut) {
  // Loopback connects normally finish or fail at once. To see one that stays pending, this test
  // needs a listener whose queue is full.
  LoopbackPeer peer("127.0.0.1", 0);
  ASSERT_TRUE(peer.Listening());
  // Fill the accept queue, so that further SYNs go unanswered.
  std::vector<int> fillers;
  bool full = false;
  // The sockets are non-blocking, so a connect that gets no reply returns at once and poll
  // decides: ready within 500 ms means that the queue still had room, no event means that the SYN
  // went unanswered and the queue is full. The descriptors stay open until the end of the test,
  // and eight tries bound the loop.
  for (int i = 0; i < 8 && !full; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    full = poll(&p, 1, 500) == 0;
  }
  // Where the system does not behave this way, the case cannot be set up. The descriptors are
  // closed first because the skip leaves the function.
  if (!full) {
    for (int fd : fillers) close(fd);
    GTEST_SKIP() << "the accept queue never filled: SYNs are not dropped here";
  }
  std::unique_ptr<TTCPBlockSocket> holder;
  TTCPBlockSocket& s = *NewSocket(holder);
  s.ConnectionTimeout = 300;
  // This test calls the stages itself instead of through ConnectWith, so it must switch the socket
  // to non-blocking mode; otherwise the start could block in the connect.
  s.SetNonBlockMode(true);
  ASSERT_EQ(s.AsyncConnectStart(peer.HostU(), peer.PortU()), acr_InProgress);
  EXPECT_EQ(s.AsyncWaitEvents, kAsyncWaitWritable);
  EXPECT_EQ(s.AsyncWaitRemaining, 300u);
  EXPECT_EQ(s.AsyncConnecting, 1);
  // A check before the connect completed does not report a connection.
  EXPECT_EQ(s.AsyncConnectCheckAt(s.AsyncStartTick + 10), acr_InProgress);
  EXPECT_EQ(s.AsyncWaitRemaining, 290u);
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 299), acr_InProgress);
  EXPECT_EQ(s.AsyncWaitRemaining, 1u);
  EXPECT_EQ(s.AsyncWaitEvents, kAsyncWaitWritable);
  // The limit itself counts as expired: at 299 ms one millisecond is left, at 300 the connect has
  // failed.
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 300), acr_Failed);
  EXPECT_EQ(s.LastError(), 110);
  // Asking again after the failure must give the same result and error, so a late call cannot
  // bring the attempt back to life.
  EXPECT_EQ(s.AsyncConnectCheckAt(s.AsyncStartTick + 300), acr_Failed);
  EXPECT_EQ(s.LastError(), 110);
  // The loop of the protocol thread ends the same way.
  EXPECT_EQ(DriveStaged(s, acr_InProgress), acr_Failed);
  EXPECT_EQ(s.LastError(), 110);
  // AsyncConnectFail ends the attempt for the socket; after it AsyncConnecting is 0.
  s.AsyncConnectFail(110);
  EXPECT_EQ(s.AsyncConnecting, 0);
  for (int fd : fillers) close(fd);
}

TEST(AsyncConnectThreaded, ProxyStageGivesBackStatusHookAndTimeout) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  // While the connect to the proxy runs, the socket's ConnectionTimeout and OnStatus are replaced.
  // The rows end that stage by success and by refusal for both proxy kinds, as each of these ways
  // out has to put the owner's values back.
  struct Case {
    const char* name;
    bool socks;
    std::vector<ScriptStep> script;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"SOCKS success",
       true,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(kReplyOk4), Relay()},
       true},
      {"SOCKS refusal", true, {Read(3), Write(Bytes({5, 0xFF})), Drain()}, false},
      {"HTTP success", false, {ReadRequest(), Write("HTTP/1.0 200 OK\r\n\r\n"), Relay()}, true},
      {"HTTP refusal",
       false,
       {ReadRequest(), Write("HTTP/1.0 403 Forbidden\r\n\r\n"), Drain()},
       false},
  };
  for (const Case& c : cases) {
    for (bool owner_hook : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (owner_hook ? " with hook" : " without hook"));
      ScriptedProxy proxy(c.script, &echo);
      std::unique_ptr<TTCPBlockSocket> holder;
      TTCPBlockSocket& s = *NewSocket(holder);
      // Three different limits make the source of a value visible: 4000 can come from SocksTimeout
      // alone, 5000 from HTTPTunnelTimeout and 7000 from the owner.
      s.ConnectionTimeout = 7000;
      s.SocksTimeout = 4000;
      s.HTTPTunnelTimeout = 5000;
      int owner_calls = 0;
      if (owner_hook) {
        s.OnStatus = [&owner_calls](TBlockSocket*, THookSocketReason, const std::u16string&) {
          ++owner_calls;
        };
      }
      std::vector<int32_t> timeout_at_proxy_connect;
      // The replaced time-out can be seen only from inside, so the hook notes it when the connect
      // to the proxy is reported. After ConnectWith returns the owner's value is back.
      s.OnProxyStatus = [&](TBlockSocket*, TSocketProxyType, THookSocketReason reason,
                            const std::u16string&) {
        if (reason == HR_Connect) timeout_at_proxy_connect.push_back(s.ConnectionTimeout);
      };
      (c.socks ? s.SocksIP : s.HTTPTunnelIP) = proxy.HostU();
      (c.socks ? s.SocksPort : s.HTTPTunnelPort) = proxy.PortU();
      // The refusals have different codes, -2 for SOCKS and 111 for HTTP, so the comparison is
      // reduced to success or failure.
      EXPECT_EQ(ConnectWith(s, Mode::Staged, u"127.0.0.1", u"10024") == 0, c.succeeds);
      ASSERT_FALSE(timeout_at_proxy_connect.empty());
      EXPECT_EQ(timeout_at_proxy_connect.front(), c.socks ? 4000 : 5000);
      EXPECT_EQ(s.ConnectionTimeout, 7000);
      EXPECT_EQ(s.HttpAsyncStage, 0);
      EXPECT_EQ(s.SocksAsyncStage, 0);
      // An empty saved hook shows that it was handed back and is not held a second time.
      EXPECT_FALSE(s.SavedOnStatus);
      if (owner_hook) {
        ASSERT_TRUE(s.OnStatus);
        const int before = owner_calls;
        s.OnStatus(&s, HR_Wait, u"0");
        EXPECT_EQ(owner_calls, before + 1);
      } else {
        // Without an owner's hook the slot must be empty again. A hook of the proxy stage left
        // there would run for later events of the socket.
        EXPECT_FALSE(s.OnStatus);
      }
      s.CloseSocket();
    }
  }
}

TEST(AsyncConnectThreaded, SocksRequestStageHasOneDeadline) {
  // The proxy accepts the greeting and reads the request but does not answer it, which holds the
  // connect in the stage under test.
  ScriptedProxy proxy({Read(3), Write(Bytes({5, 0})), Read(10), Drain()}, nullptr);
  std::unique_ptr<TTCPBlockSocket> holder;
  TTCPBlockSocket& s = *NewSocket(holder);
  s.SocksIP = proxy.HostU();
  s.SocksPort = proxy.PortU();
  // The two limits are far apart, so the deadline measured below shows which of them the request
  // stage uses.
  s.ConnectionTimeout = 300;
  s.SocksTimeout = 5000;
  s.SetNonBlockMode(true);
  uint8_t result = s.AsyncConnectStart(u"127.0.0.1", u"10024");
  // Run the stages up to the request.
  for (int i = 0; i < 100 && result == acr_InProgress && s.SocksAsyncStage != 4; ++i) {
    // Earlier stages wait for different directions, so the poll follows AsyncWaitEvents. Waiting
    // for readability while the connect is pending would not end, and the bound of 100 rounds
    // stops a loop that makes no progress.
    pollfd p{s.Handle(),
             static_cast<short>(s.AsyncWaitEvents == kAsyncWaitReadable ? POLLIN : POLLOUT), 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    result = s.AsyncConnectCheck();
  }
  ASSERT_EQ(result, acr_InProgress);
  ASSERT_EQ(s.SocksAsyncStage, 4);
  EXPECT_EQ(s.ConnectionTimeout, 300) << "the target's connect has the connect time-out";
  EXPECT_EQ(s.AsyncWaitEvents, kAsyncWaitReadable);
  // The full 300 ms are left although earlier stages took time, so the clock counts from the start
  // of this stage.
  EXPECT_EQ(s.AsyncWaitRemaining, 300u);
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 299), acr_InProgress);
  EXPECT_EQ(s.AsyncWaitRemaining, 1u);
  // The silence is judged against the stage's start tick and fails at exactly 300 ms, far below
  // the 5000 of SocksTimeout.
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 300), acr_Failed);
  EXPECT_EQ(s.LastError(), 110);
  s.AsyncConnectFail(110);
  s.CloseSocket();
}

TEST(AsyncConnectThreaded, HttpAnswerStageDeadline) {
  ScriptedProxy proxy({ReadRequest(), Drain()}, nullptr);
  std::unique_ptr<TTCPBlockSocket> holder;
  TTCPBlockSocket& s = *NewSocket(holder);
  s.HTTPTunnelIP = proxy.HostU();
  s.HTTPTunnelPort = proxy.PortU();
  // The owner's 9000 stands apart from the tunnel's 400 so that the swap at the start and the
  // return at the end can both be seen.
  s.ConnectionTimeout = 9000;
  s.HTTPTunnelTimeout = 400;
  s.SetNonBlockMode(true);
  uint8_t result = s.AsyncConnectStart(u"127.0.0.1", u"10024");
  // The swap takes place in the start call, before any event was waited for.
  EXPECT_EQ(s.ConnectionTimeout, 400);
  for (int i = 0; i < 100 && result == acr_InProgress && s.HttpAsyncStage != 2; ++i) {
    // The stages before 2 wait for the socket to become writable: first for the connect, then to
    // send the request. Stage 2 waits for the answer, so the loop must stop there; a poll for
    // writability would return at once without an answer.
    pollfd p{s.Handle(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    result = s.AsyncConnectCheck();
  }
  ASSERT_EQ(result, acr_InProgress);
  ASSERT_EQ(s.HttpAsyncStage, 2);
  EXPECT_EQ(s.AsyncWaitEvents, kAsyncWaitReadable);
  // ConnectionTimeout (the proxy's time-out while the stage runs) plus
  // HTTPTunnelTimeout from the start.
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 799), acr_InProgress);
  EXPECT_EQ(s.AsyncWaitRemaining, 1u);
  // 400 + 400 = 800 ms is the first failing moment. Computed with the owner's 9000, the stage
  // would last 9400 ms.
  EXPECT_EQ(s.AsyncConnectTimeCheckAt(s.AsyncStartTick + 800), acr_Failed);
  EXPECT_EQ(s.LastError(), 110);
  // The failure call gives the owner's time-out back, so the check for 9000 has to come after it.
  s.AsyncConnectFail(110);
  EXPECT_EQ(s.ConnectionTimeout, 9000);
  s.CloseSocket();
}

// ---- Real proxies ------------------------------------------------------------------

// Configures s for a proxy the way a connection does before its connect.
void UseProxy(TTCPBlockSocket& s, TZUVProxyType type, const std::string& host, uint16_t port,
              const std::u16string& user = u"", const std::u16string& pass = u"") {
  // The settings go through ApplyProxySettings instead of straight into the socket's fields, so
  // these tests also cover the mapping from proxy type to fields. Empty defaults for user and
  // password stand for a proxy without credentials.
  TZUVLinkSettings link;
  link.ProxyType = type;
  link.ProxyHost = U(host);
  link.ProxyPort = port;
  link.ProxyUserName = user;
  link.ProxyPassword = pass;
  link.ConnectTimeout = 10000;
  link.ProxyConnectTimeout = 10000;
  link.PreferIPV4 = 1;
  ApplyProxySettings(s, link);
}

// Starts a proxy or leaves the test. It declares var and a string var_skip that expr must name as
// its output, for example danted_skip for danted. A null result with a reason skips the test;
// without one the body just returns. Because it declares variables and returns, it has to stand as
// a statement of its own in a function that returns void.
#define START_PROXY(var, expr)                           \
  std::string var##_skip;                                \
  auto var = (expr);                                     \
  if (!var) {                                            \
    if (!var##_skip.empty()) GTEST_SKIP() << var##_skip; \
    return;                                              \
  }

TEST(RealProxyThreaded, Danted) {
  // The directory is declared before the proxy that is started in it, so it is destroyed after the
  // proxy.
  testsupport::TempDir dir;
  const bool v6 = testsupport::LoopbackIPv6Available();
  START_PROXY(danted, testsupport::StartDanted(dir, v6, danted_skip));
  EchoServer echo4("127.0.0.1");
  ASSERT_TRUE(echo4.Listening());
  std::unique_ptr<EchoServer> echo6;
  // Stays null without an IPv6 loopback; the rows that use it are added under the same condition.
  if (v6) echo6 = std::make_unique<EchoServer>("::1");
  struct Case {
    const char* name;
    TZUVProxyType type;
    std::string proxy_host;
    const EchoServer* target;
    std::u16string target_host;
    int32_t error;
    int32_t socks_code;
  };
  // The rows hold plain pointers to the echo servers, which live until the end of the test. The
  // third row expects -2 and 91: this proxy refuses a SOCKS4 request that carries a name, unlike
  // the scripted one above.
  std::vector<Case> cases = {
      {"SOCKS5 to IPv4", ZUV_PROXY_TYPE_SOCKS5, "127.0.0.1", &echo4, u"127.0.0.1", 0, 0},
      {"SOCKS4 to IPv4", ZUV_PROXY_TYPE_SOCKS4, "127.0.0.1", &echo4, u"127.0.0.1", 0, 90},
      {"SOCKS4 with a name (no SOCKS4a here)", ZUV_PROXY_TYPE_SOCKS4, "127.0.0.1", &echo4,
       u"localhost", -2, 91},
  };
  if (v6) {
    // The address family of the proxy and that of the target are independent, so one row has an
    // IPv6 target behind an IPv4 proxy address and the other the reverse.
    cases.push_back(
        {"SOCKS5 to IPv6", ZUV_PROXY_TYPE_SOCKS5, "127.0.0.1", echo6.get(), u"::1", 0, 0});
    cases.push_back({"SOCKS5 through the proxy's IPv6 address", ZUV_PROXY_TYPE_SOCKS5, "::1",
                     &echo4, u"127.0.0.1", 0, 0});
  }
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      TTCPBlockSocket s;
      UseProxy(s, c.type, c.proxy_host, danted->Port());
      // The proxy's log is printed with a failed comparison, as the reason for a refusal is often
      // known to the proxy alone.
      ASSERT_EQ(ConnectWith(s, mode, c.target_host, c.target->PortU()), c.error) << danted->Log();
      EXPECT_EQ(s.SocksLastError, c.socks_code);
      if (c.error == 0) {
        EXPECT_EQ(s.RemoteAddressText(), c.target_host);
        EXPECT_EQ(s.RemotePortNumber(), c.target->Port());
        ExpectEcho(s, std::string("danted ") + c.name);
      }
      s.CloseSocket();
    }
  }
}

TEST(RealProxyThreaded, MicrosocksWithUserAndPassword) {
  testsupport::TempDir dir;
  START_PROXY(proxy,
              testsupport::StartMicrosocks(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  struct Case {
    const char* name;
    std::u16string user;
    std::u16string pass;
    int32_t error;
  };
  // The two failures happen at different points but give the same -2. With no credentials the
  // client offers method 0 alone and no method is agreed; with a wrong password the method is
  // agreed and the password message is rejected.
  const std::vector<Case> cases = {
      {"right credentials", u"zuvuser", u"zuvpass1", 0},
      {"no credentials (method 0 only)", u"", u"", -2},
      {"wrong password", u"zuvuser", u"wrong", -2},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      TTCPBlockSocket s;
      UseProxy(s, ZUV_PROXY_TYPE_SOCKS5, "127.0.0.1", proxy->Port(), c.user, c.pass);
      EXPECT_EQ(ConnectWith(s, mode, echo.HostU(), echo.PortU()), c.error) << proxy->Log();
      EXPECT_EQ(s.SocksActive, c.error == 0);
      if (c.error == 0) ExpectEcho(s, "microsocks");
      s.CloseSocket();
    }
  }
}

TEST(RealProxyThreaded, MicrosocksOverIPv6) {
  // The check comes before the directory and the proxy, so a machine without IPv6 skips with a
  // clear reason instead of failing to start the proxy.
  if (!testsupport::LoopbackIPv6Available()) GTEST_SKIP() << "no IPv6 loopback here";
  testsupport::TempDir dir;
  START_PROXY(proxy, testsupport::StartMicrosocks(dir, "::1", "", "", proxy_skip));
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    TTCPBlockSocket s;
    UseProxy(s, ZUV_PROXY_TYPE_SOCKS5, "::1", proxy->Port());
    ASSERT_EQ(ConnectWith(s, mode, echo.HostU(), echo.PortU()), 0) << proxy->Log();
    ExpectEcho(s, "microsocks over IPv6");
    s.CloseSocket();
  }
}

TEST(RealProxyThreaded, Tinyproxy) {
  testsupport::TempDir dir;
  START_PROXY(proxy,
              testsupport::StartTinyproxy(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  const bool v6 = testsupport::LoopbackIPv6Available();
  EchoServer echo4("127.0.0.1");
  ASSERT_TRUE(echo4.Listening());
  std::unique_ptr<EchoServer> echo6;
  if (v6) echo6 = std::make_unique<EchoServer>("::1");
  struct Case {
    const char* name;
    std::u16string user;
    std::u16string pass;
    const EchoServer* target;
    std::u16string target_host;
    int32_t code;
    std::string text;
  };
  // The proxy answers 407 when credentials are absent and 401 when they are wrong; both must end
  // in 111 while the hook keeps the difference. The empty texts of the successful rows are not
  // compared, since the wording of a 200 is up to the proxy.
  std::vector<Case> cases = {
      {"IPv4 target", u"zuvuser", u"zuvpass1", &echo4, u"127.0.0.1", 200, ""},
      {"a name", u"zuvuser", u"zuvpass1", &echo4, u"localhost", 200, ""},
      {"no credentials", u"", u"", &echo4, u"127.0.0.1", 407, "Proxy Authentication Required"},
      {"wrong credentials", u"zuvuser", u"wrong", &echo4, u"127.0.0.1", 401, "Unauthorized"},
  };
  if (v6) cases.push_back({"IPv6 target", u"zuvuser", u"zuvpass1", echo6.get(), u"::1", 200, ""});
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      TTCPBlockSocket s;
      HookLog log;
      log.Attach(s);
      UseProxy(s, ZUV_PROXY_TYPE_HTTP, "127.0.0.1", proxy->Port(), c.user, c.pass);
      const bool ok = c.code == 200;
      EXPECT_EQ(ConnectWith(s, mode, c.target_host, c.target->PortU()), ok ? 0 : 111)
          << proxy->Log();
      // One answer per connect, for success and refusal alike. ASSERT is used because the lines
      // below read the first element.
      ASSERT_EQ(log.answers.size(), 1u);
      EXPECT_EQ(log.answers[0].first, c.code);
      if (!ok) {
        EXPECT_EQ(log.answers[0].second, c.text);
      }
      if (ok) {
        EXPECT_EQ(s.RemoteAddressText(), c.target_host);
        EXPECT_EQ(s.RemotePortNumber(), c.target->Port());
        ExpectEcho(s, std::string("tinyproxy ") + c.name);
      }
      s.CloseSocket();
    }
  }
}

TEST(RealProxyThreaded, TinyproxyListeningOnIPv6) {
  if (!testsupport::LoopbackIPv6Available()) GTEST_SKIP() << "no IPv6 loopback here";
  testsupport::TempDir dir;
  START_PROXY(proxy, testsupport::StartTinyproxy(dir, "::1", "zuvuser", "zuvpass1", proxy_skip));
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    TTCPBlockSocket s;
    // Credentials are needed here too, as the proxy was started with them; without them the result
    // would be the refusal shown in the test above.
    UseProxy(s, ZUV_PROXY_TYPE_HTTP, "::1", proxy->Port(), u"zuvuser", u"zuvpass1");
    ASSERT_EQ(ConnectWith(s, mode, echo.HostU(), echo.PortU()), 0) << proxy->Log();
    ExpectEcho(s, "tinyproxy over IPv6");
    s.CloseSocket();
  }
}

}  // namespace
