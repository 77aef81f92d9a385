// The socket connection against scripted loopback peers (a peer thread that
// plays exact proxy answers, then relays to an echo server): refusals of
// SOCKS and HTTP proxies, bytes that came with a proxy's answer, the proxy
// and resolve events, waits, peer closes, and a wake from another thread
// while the blocking connect hangs on a silent proxy. Each connect runs
// blocking and staged where both apply.
#include "net/obx_zuv_conn_snps.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "tests/net/zuv_conn_snps_util.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;
using namespace snpstest;
using testsupport::EchoServer;
using testsupport::ScriptedProxy;
using testsupport::ScriptStep;
constexpr auto Read = &ScriptStep::Read;
constexpr auto ReadRequest = &ScriptStep::ReadRequest;
constexpr auto Write = &ScriptStep::Write;
constexpr auto Relay = &ScriptStep::Relay;
constexpr auto Drain = &ScriptStep::Drain;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

// A connection configured for a proxy of type on 127.0.0.1:port (or
// direct), targeting host:target_port, with 10-s time-outs.
std::unique_ptr<TZUVConnSNPS> MakeConn(TZUVProxyType type, uint16_t proxy_port,
                                       const std::u16string& host, uint16_t target_port,
                                       uint32_t proxy_timeout = 10000) {
  auto c = std::make_unique<TZUVConnSNPS>(true);
  TZUVLinkSettings s;
  s.ProxyType = type;
  s.ProxyHost = u"127.0.0.1";
  s.ProxyPort = proxy_port;
  s.ProxyCharsetName = u"UTF-8";
  s.ConnectTimeout = 10000;
  s.ProxyConnectTimeout = proxy_timeout;
  s.ReadTimeout = 10000;
  s.WriteTimeout = 10000;
  s.PreferIPV4 = 1;
  c->CopySettings(s);
  c->SetHost(host);
  c->SetPort(target_port);
  return c;
}

// ---- SOCKS refusals -----------------------------------------------------------

TEST(ZuvConnSocksThreaded, RefusalsRaiseProxyErrorsWithTheReplyCode) {
  struct Case {
    const char* name;
    TZUVProxyType type;
    std::vector<ScriptStep> script;
    uint8_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SOCKS5 reply code 5",
       ZUV_PROXY_TYPE_SOCKS5,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})),
        Drain()},
       ZUV_PROXY_TYPE_SOCKS5,
       "SOCKS5 proxy error 5"},
      {"SOCKS4 code 91",
       ZUV_PROXY_TYPE_SOCKS4,
       {Read(9), Write(Bytes({0, 91, 0, 0, 0, 0, 0, 0})), Drain()},
       ZUV_PROXY_TYPE_SOCKS4,
       "SOCKS4 proxy error 91"},
      {"SOCKS5 greeting refused",
       ZUV_PROXY_TYPE_SOCKS5,
       {Read(3), Write(Bytes({5, 0xFF})), Drain()},
       ZUV_PROXY_TYPE_SOCKS5,
       "SOCKS5 proxy error: negotiation failed"},
      {"SOCKS5 malformed reply",
       ZUV_PROXY_TYPE_SOCKS5,
       {Read(3), Write(Bytes({5, 0})), Read(10), Write(Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
        Drain()},
       ZUV_PROXY_TYPE_SOCKS5,
       "SOCKS5 proxy error: negotiation failed"},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.name);
      ScriptedProxy proxy(c.script, nullptr);
      ASSERT_TRUE(proxy.Listening());
      auto conn = MakeConn(c.type, proxy.Port(), u"127.0.0.1", 10024);
      bool connected = false;
      conn->SetOnConnected([&connected] { connected = true; });
      const Raised r = Catch([&] { ConnectWith(*conn, mode); });
      EXPECT_EQ(r.cls, "ProxyConnectError") << r.message;
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.code, c.code);
      EXPECT_FALSE(conn->IsOpen());
      EXPECT_FALSE(connected);
      proxy.Recorded().DataWhenDone();
    }
  }
}

TEST(ZuvConnSocksThreaded, AnEarlierReplyCodeIsNotReportedAgain) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ScriptedProxy refusing({Read(3), Write(Bytes({5, 0})), Read(10),
                            Write(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})), Drain()},
                           nullptr);
    ScriptedProxy no_method({Read(3), Write(Bytes({5, 0xFF})), Drain()}, nullptr);
    auto conn = MakeConn(ZUV_PROXY_TYPE_SOCKS5, refusing.Port(), u"127.0.0.1", 10024);
    EXPECT_EQ(Catch([&] { ConnectWith(*conn, mode); }).message, "SOCKS5 proxy error 5");
    TZUVLinkSettings s = conn->LinkSettings();
    s.ProxyPort = no_method.Port();
    conn->CopySettings(s);
    EXPECT_EQ(Catch([&] { ConnectWith(*conn, mode); }).message,
              "SOCKS5 proxy error: negotiation failed");
  }
}

TEST(ZuvConnSocksThreaded, BlockingProxyConnectIsToldAsProxyProgress) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  ScriptedProxy proxy({Read(3), Write(Bytes({5, 0})), Read(10), Write(kSocks5Ok), Relay()}, &echo);
  auto conn = MakeConn(ZUV_PROXY_TYPE_SOCKS5, proxy.Port(), u"127.0.0.1", echo.Port());
  std::vector<std::string> events;
  conn->SetOnResolve([&](const std::u16string& host, int32_t port) {
    events.push_back("resolve " + std::string(host.begin(), host.end()) + " " +
                     std::to_string(port));
  });
  conn->SetOnProxyConnecting([&](TZUVProxyType type, const std::u16string& host, int32_t port) {
    events.push_back("proxy connecting " + std::to_string(type) + " " +
                     std::string(host.begin(), host.end()) + " " + std::to_string(port));
  });
  conn->SetOnProxyConnected([&] { events.push_back("proxy connected"); });
  conn->SetOnConnected([&] { events.push_back("connected"); });
  conn->Connect();
  // The proxy is announced as the proxy; resolving concerns the target only.
  const std::vector<std::string> expected = {
      "proxy connecting " + std::to_string(ZUV_PROXY_TYPE_SOCKS5) + " 127.0.0.1 " +
          std::to_string(proxy.Port()),
      "proxy connected",
      "resolve 127.0.0.1 " + std::to_string(echo.Port()),
      "connected",
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(conn->PeerText(), u"");  // through a proxy
  ExpectEchoLine(*conn, "through socks");
  conn->Close();
}

TEST(ZuvConnSocksThreaded, UnreachableSocksProxyIsAProxyError) {
  const uint16_t port = testsupport::FreeLoopbackPort({"127.0.0.1"});
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    auto conn = MakeConn(ZUV_PROXY_TYPE_SOCKS5, port, u"127.0.0.1", 10024);
    const Raised r = Catch([&] { ConnectWith(*conn, mode); });
    EXPECT_EQ(r.cls, "ProxyConnectError") << r.message;
    EXPECT_EQ(r.code, ZUV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(r.message, "Socket error (111): Connection refused");
    EXPECT_FALSE(conn->IsOpen());
  }
}

// ---- HTTP refusals --------------------------------------------------------------

TEST(ZuvConnHttpThreaded, RefusalsByStatusCode) {
  struct Case {
    std::string answer;
    std::string cls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "ProxyConnectError", "HTTP Proxy error 403: Forbidden"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "ProxyConnectError",
       "HTTP Proxy error 407: Proxy Authentication Required"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "ConnectError",
       "HTTP Proxy error 503: Service Unavailable"},
      {"HTTP/1.0 504 Gateway Timeout\r\n\r\n", "ConnectError",
       "HTTP Proxy error 504: Gateway Timeout"},
  };
  for (Mode mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.answer);
      ScriptedProxy proxy({ReadRequest(), Write(c.answer), Drain()}, nullptr);
      auto conn = MakeConn(ZUV_PROXY_TYPE_HTTP, proxy.Port(), u"127.0.0.1", 10024);
      bool connected = false;
      conn->SetOnConnected([&connected] { connected = true; });
      const Raised r = Catch([&] { ConnectWith(*conn, mode); });
      EXPECT_EQ(r.cls, c.cls) << r.message;
      EXPECT_EQ(r.message, c.message);
      if (c.cls == "ProxyConnectError") {
        EXPECT_EQ(r.code, ZUV_PROXY_TYPE_HTTP);
      }
      EXPECT_FALSE(conn->IsOpen());
      EXPECT_FALSE(connected);
      proxy.Recorded().DataWhenDone();
    }
  }
}

TEST(ZuvConnHttpThreaded, BytesThatCameWithTheAnswerAreReadFirst) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ScriptedProxy proxy({ReadRequest(), Write("HTTP/1.0 200 OK\r\n\r\nHELLO\n"), Relay()}, &echo);
    auto conn = MakeConn(ZUV_PROXY_TYPE_HTTP, proxy.Port(), u"127.0.0.1", echo.Port());
    ASSERT_TRUE(ConnectWith(*conn, mode));
    // The descriptor is not readable: the bytes wait in the socket's buffer.
    EXPECT_EQ(conn->WaitReadable(0), wr_Descriptor);
    EXPECT_EQ(conn->WaitEvents(0, 1), wr_Descriptor);
    EXPECT_EQ(conn->BytesAvailable(), 6);
    std::string line;
    conn->ReadLine(line, 100);
    EXPECT_EQ(line, "HELLO");
    EXPECT_EQ(conn->WaitReadable(50), wr_Timeout);
    ExpectEchoLine(*conn, "after the answer");
    conn->Close();
  }
}

// Only the small buffered part is readable at first; ReadExact takes it and
// then the descriptor's bytes in order.
TEST(ZuvConnHttpThreaded, BufferedBytesComeBeforeLaterOnes) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  ScriptedProxy proxy({ReadRequest(), Write("HTTP/1.0 200 OK\r\nX: y\r\n\r\nAB"), Relay()}, &echo);
  auto conn = MakeConn(ZUV_PROXY_TYPE_HTTP, proxy.Port(), u"127.0.0.1", echo.Port());
  conn->Connect();
  conn->WriteAll("CD", 2);
  char buf[4] = {};
  ASSERT_EQ(conn->ReadExact(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ABCD");
  conn->Close();
}

// ---- Direct connections -----------------------------------------------------------

TEST(ZuvConnDirectThreaded, ConnectsAndTellsThePeer) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    auto conn = MakeConn(ZUV_PROXY_TYPE_NONE, 0, u"127.0.0.1", echo.Port());
    int connected = 0;
    std::vector<std::u16string> resolved;
    conn->SetOnConnected([&connected] { ++connected; });
    conn->SetOnResolve([&](const std::u16string& h, int32_t) { resolved.push_back(h); });
    ASSERT_TRUE(ConnectWith(*conn, mode));
    EXPECT_EQ(connected, mode == Mode::Blocking ? 1 : 0);  // the staged caller tells its own
    EXPECT_EQ(resolved, std::vector<std::u16string>{u"127.0.0.1"});
    EXPECT_EQ(conn->PeerText(), u"127.0.0.1");
    ExpectEchoLine(*conn, "direct");
    conn->Close();
    EXPECT_FALSE(conn->IsOpen());
    EXPECT_EQ(conn->PeerText(), u"");
  }
}

TEST(ZuvConnDirectThreaded, PeerCloseAndReset) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_NONE, 0, u"127.0.0.1", peer.Port());
  conn->Connect();
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::WriteAllFd(fd, "last\n"));
  close(fd);
  std::string line;
  conn->ReadLine(line, 100);
  EXPECT_EQ(line, "last");
  try {
    conn->ReadLine(line, 100);
    FAIL() << "no exception";
  } catch (const EZUVErrorPeerDisconnected&) {
  }
  EXPECT_FALSE(conn->IsOpen());
}

// A writer that waits for room must not wake for input: with the send
// buffer full and unread input waiting, the wait runs to its time-out.
TEST(ZuvConnDirectThreaded, WaitWritableIgnoresPendingInput) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_NONE, 0, u"127.0.0.1", peer.Port());
  conn->Connect();
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::WriteAllFd(fd, "input waiting\n"));
  ASSERT_EQ(conn->WaitReadable(5000), wr_Descriptor);
  // Fill everything the peer does not read.
  const std::string block(65536, 'x');
  int32_t count = 1;
  for (int i = 0; i < 4096 && count > 0; ++i) {
    ASSERT_EQ(conn->Send(block.data(), static_cast<int32_t>(block.size()), count), zior_OK);
  }
  ASSERT_EQ(count, 0) << "the send buffer never filled";
  const uint32_t start = GetTickMs();
  EXPECT_EQ(conn->WaitWritable(300), wr_Timeout);
  EXPECT_GE(TicksElapsed(start, GetTickMs()), 250u);
  // A full buffer makes WriteAll time out, not spin or fail otherwise.
  TZUVLinkSettings s = conn->LinkSettings();
  s.WriteTimeout = 300;
  conn->CopySettings(s);
  const std::string big(8 << 20, 'y');
  EXPECT_THROW(conn->WriteAll(big.data(), static_cast<int32_t>(big.size())),
               EZUVErrorWriteTimedout);
  EXPECT_TRUE(conn->WriteTimedOut());
  close(fd);
  conn->Close();
}

// ---- A wake during the blocking connect ----------------------------------------------

TEST(ZuvConnWakeThreaded, WakeAbortsAConnectHangingOnASilentProxy) {
  ScriptedProxy silent({Read(3), Drain()}, nullptr);
  ASSERT_TRUE(silent.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_SOCKS5, silent.Port(), u"127.0.0.1", 10024,
                       /*proxy_timeout=*/20000);
  std::atomic<bool> connected{false};
  conn->SetOnConnected([&connected] { connected = true; });
  // One wake, once the proxy holds the greeting: the connect then waits
  // for an answer that never comes.
  std::thread waker([&] {
    if (testsupport::WaitUntil([&] { return silent.Recorded().Data().size() >= 3; })) {
      conn->Wake();
    }
  });
  const uint32_t start = GetTickMs();
  const Raised r = Catch([&] { conn->Connect(); });
  waker.join();
  EXPECT_EQ(r.cls, "ConnectAborted") << r.message;
  EXPECT_EQ(r.message, "Connect aborted");
  EXPECT_LT(TicksElapsed(start, GetTickMs()), 10000u);
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(connected.load());
  // Caught as a connect error by callers that do not know the abort.
  EXPECT_TRUE((std::is_base_of_v<EZUVErrorConnectError, EZUVErrorConnectAborted>));
}

TEST(ZuvConnWakeThreaded, WakeAbortsAConnectWaitingForAnHttpAnswer) {
  ScriptedProxy silent({ReadRequest(), Drain()}, nullptr);
  ASSERT_TRUE(silent.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_HTTP, silent.Port(), u"127.0.0.1", 10024, 20000);
  bool connected = false;
  conn->SetOnConnected([&connected] { connected = true; });
  std::thread waker([&] {
    if (testsupport::WaitUntil([&] { return !silent.Recorded().Data().empty(); })) {
      conn->Wake();
    }
  });
  const uint32_t start = GetTickMs();
  const Raised r = Catch([&] { conn->Connect(); });
  waker.join();
  EXPECT_LT(TicksElapsed(start, GetTickMs()), 10000u);
  EXPECT_EQ(r.cls, "ConnectAborted") << r.message;
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(connected);
}

// After an aborted connect the connection connects normally again.
TEST(ZuvConnWakeThreaded, ConnectAfterAnAbortWorks) {
  EchoServer echo("127.0.0.1");
  ASSERT_TRUE(echo.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_NONE, 0, u"127.0.0.1", echo.Port());
  conn->Wake();
  conn->Connect();  // the wake before the connect is dropped by its reset
  ASSERT_TRUE(conn->IsOpen());
  conn->Wake();  // a wake after the connect stops nothing
  ExpectEchoLine(*conn, "still fine");
  conn->Close();
}

// Abort from another thread while the owner reads: the owner's read ends,
// and only the owner closes.
TEST(ZuvConnWakeThreaded, AbortFromAnotherThreadEndsARead) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  auto conn = MakeConn(ZUV_PROXY_TYPE_NONE, 0, u"127.0.0.1", peer.Port());
  conn->Connect();
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);
  // Before or during the read: either way the read ends at once.
  std::thread aborter([&] { conn->Abort(); });
  std::string line;
  const uint32_t start = GetTickMs();
  conn->ReadLine(line, 100);
  aborter.join();
  EXPECT_TRUE(conn->Aborted());
  EXPECT_LT(TicksElapsed(start, GetTickMs()), 5000u);
  conn->Close();
  close(fd);
}

}  // namespace
