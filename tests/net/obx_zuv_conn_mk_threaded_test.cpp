// End to end through the real proxies: each case writes a configuration
// file, loads it, builds the connection maker from the loaded [Internet]
// settings, makes a connection and sends a line to an echo peer on
// 127.0.0.1 or ::1 and reads it back, once with the blocking connect and
// once with the staged connect driven as the protocol thread drives it.
// Directly, through danted (SOCKS4/5), microsocks (SOCKS5 with user and
// password) and tinyproxy (HTTP with Basic authentication), through the
// system proxy, and direct by mode. IPv6 cases are skipped where ::1
// cannot be bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "config/settings/obx_zuv_setup_loader.h"
#include "net/obx_zuv_conn_mk.h"
#include "net/obx_zuv_conn_snps.h"
#include "tests/net/zuv_conn_snps_util.h"
#include "tests/support/proxy_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using namespace snpstest;
using testsupport::EchoServer;

struct ProxyConfig {
  std::string type = "NONE";
  std::string address;
  uint16_t port = 0;
  std::string user;
  std::string pass;
};

// Writes the configuration and loads its [Internet] section.
TZUVInternetParams LoadInternet(const testsupport::TempDir& dir, const ProxyConfig& p) {
  std::string ini = "[Auth]\nCharsetName=UTF-8\n[Internet]\nProxyType=" + p.type + "\n";
  if (!p.address.empty()) ini += "ProxyAddress=" + p.address + "\n";
  if (p.port != 0) ini += "ProxyPort=" + std::to_string(p.port) + "\n";
  if (!p.user.empty()) ini += "ProxyUsername=" + p.user + "\nProxyPassword=" + p.pass + "\n";
  ini += "ConnectTimeout=10\nProxyConnectTimeout=10\nActivityTimeout=10\n";
  const std::string path = dir.File("zuv.cfg");
  testsupport::WriteFile(path, ini);
  TZUVSetupData setup;
  TSetupWarningsArray warnings;
  LoadConfig(U(path), setup, U(dir.path()), U(dir.path()), 0, 0, warnings);
  return setup.Internet;
}

struct Target {
  const char* name;
  std::u16string host;
  const EchoServer* echo;
};

// Connects through the maker's connection in both modes, expecting an
// echo, or the given exception class and message start.
void RunCase(const testsupport::TempDir& dir, const ProxyConfig& proxy, int32_t mode,
             const Target& target, const std::string& cls = "",
             const std::string& message_start = "") {
  const TZUVConnectionMaker maker(LoadInternet(dir, proxy));
  for (Mode m : kModes) {
    SCOPED_TRACE(std::string(ModeName(m)) + " to " + target.name);
    std::unique_ptr<TZUVConnection> conn = maker.MakeConnection(true);
    maker.ApplyConnectionSettings(*conn, mode);
    conn->SetHost(target.host);
    conn->SetPort(target.echo->Port());
    if (cls.empty()) {
      ASSERT_TRUE(ConnectWith(*conn, m));
      ExpectEchoLine(*conn, std::string("hello via ") + proxy.type + " to " + target.name);
      conn->Close();
      continue;
    }
    const Raised r = Catch([&] { ConnectWith(*conn, m); });
    EXPECT_EQ(r.cls, cls) << r.message;
    EXPECT_EQ(r.message.compare(0, message_start.size(), message_start), 0) << r.message;
    EXPECT_FALSE(conn->IsOpen());
    conn->Close();
  }
}

#define START_PROXY(var, expr)                           \
  std::string var##_skip;                                \
  auto var = (expr);                                     \
  if (!var) {                                            \
    if (!var##_skip.empty()) GTEST_SKIP() << var##_skip; \
    return;                                              \
  }

// The echo peers of a test: 127.0.0.1 always, ::1 where it can be bound.
class Targets {
 public:
  Targets() : echo4_("127.0.0.1") {
    if (testsupport::LoopbackIPv6Available()) echo6_ = std::make_unique<EchoServer>("::1");
  }
  bool Ready() const { return echo4_.Listening() && (!echo6_ || echo6_->Listening()); }
  Target V4() const { return {"127.0.0.1", u"127.0.0.1", &echo4_}; }
  // "localhost" is resolved to 127.0.0.1 first, here and by the proxies.
  Target Localhost() const { return {"localhost", u"localhost", &echo4_}; }
  bool HasV6() const { return echo6_ != nullptr; }
  Target V6() const { return {"::1", u"::1", echo6_.get()}; }
  std::vector<Target> All() const {
    std::vector<Target> t = {V4(), Localhost()};
    if (HasV6()) t.push_back(V6());
    return t;
  }

 private:
  EchoServer echo4_;
  std::unique_ptr<EchoServer> echo6_;
};

TEST(ZuvConnMakerE2EThreaded, Direct) {
  testsupport::TempDir dir;
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  for (const Target& t : targets.All()) RunCase(dir, ProxyConfig{}, 0, t);
}

TEST(ZuvConnMakerE2EThreaded, DirectByModeWhateverTheProxy) {
  testsupport::TempDir dir;
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  ProxyConfig p;
  p.type = "SOCKS5";
  p.address = "127.0.0.1";
  p.port = testsupport::FreeLoopbackPort({"127.0.0.1"});  // nothing listens there
  RunCase(dir, p, 1, targets.V4());
  // The same configuration in mode 0 reaches the closed proxy port.
  RunCase(dir, p, 0, targets.V4(), "ProxyConnectError", "Socket error (111)");
}

TEST(ZuvConnMakerE2EThreaded, Danted) {
  testsupport::TempDir dir;
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  START_PROXY(danted, testsupport::StartDanted(dir, targets.HasV6(), danted_skip));
  ProxyConfig p;
  p.address = "127.0.0.1";
  p.port = danted->Port();
  p.type = "SOCKS5";
  for (const Target& t : targets.All()) RunCase(dir, p, 0, t);
  p.type = "SOCKS4";
  RunCase(dir, p, 2, targets.V4());
  // danted speaks no SOCKS4a: a name is refused with reply code 91.
  RunCase(dir, p, 0, targets.Localhost(), "ProxyConnectError", "SOCKS4 proxy error 91");
}

TEST(ZuvConnMakerE2EThreaded, MicrosocksWithUserAndPassword) {
  testsupport::TempDir dir;
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  const std::string host = targets.HasV6() ? "::1" : "127.0.0.1";
  START_PROXY(proxy, testsupport::StartMicrosocks(dir, host, "zuvuser", "zuvpass1", proxy_skip));
  ProxyConfig p;
  p.type = "SOCKS5";
  p.address = host;
  p.port = proxy->Port();
  p.user = "zuvuser";
  p.pass = "zuvpass1";
  RunCase(dir, p, 0, targets.HasV6() ? targets.V6() : targets.V4());
  p.pass = "wrong";
  RunCase(dir, p, 0, targets.V4(), "ProxyConnectError", "SOCKS5 proxy error: negotiation failed");
}

TEST(ZuvConnMakerE2EThreaded, TinyproxyWithBasicAuthentication) {
  testsupport::TempDir dir;
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  START_PROXY(proxy,
              testsupport::StartTinyproxy(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  ProxyConfig p;
  p.type = "HTTP";
  p.address = "127.0.0.1";
  p.port = proxy->Port();
  p.user = "zuvuser";
  p.pass = "zuvpass1";
  for (const Target& t : targets.All()) RunCase(dir, p, 0, t);
  p.pass = "wrong";
  RunCase(dir, p, 0, targets.V4(), "ProxyConnectError", "HTTP Proxy error 401: ");
}

TEST(ZuvConnMakerE2EThreaded, SystemProxyFromTheEnvironment) {
  testsupport::TempDir dir;
  // The proxy runs as a child process; the variable is set before any
  // thread of this test starts.
  START_PROXY(proxy,
              testsupport::StartTinyproxy(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  unsetenv("http_proxy");
  const std::string value =
      "http://zuvuser:zuvpass1@127.0.0.1:" + std::to_string(proxy->Port()) + "/";
  ASSERT_EQ(setenv("HTTP_PROXY", value.c_str(), 1), 0);
  Targets targets;
  ASSERT_TRUE(targets.Ready());
  ProxyConfig p;
  p.type = "SYSTEM";
  RunCase(dir, p, 0, targets.V4());
  if (targets.HasV6()) RunCase(dir, p, 0, targets.V6());
}

}  // namespace
