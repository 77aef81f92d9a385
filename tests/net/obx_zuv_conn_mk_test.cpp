// The connection maker without a peer: clamped time-outs, the proxy use
// modes, the system proxy from HTTP_PROXY / http_proxy (parser table and
// the maker's use of it, warnings included) and the connections it makes.
// The environment is changed here only: every test runs in its own process
// and none of these starts a thread.
#include "net/obx_zuv_conn_mk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "net/obx_zuv_conn_snps.h"

namespace {

std::string A(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

// Clears both proxy variables for the test and restores nothing: each test
// is a process of its own.
class ProxyEnv {
 public:
  ProxyEnv() {
    unsetenv("HTTP_PROXY");
    unsetenv("http_proxy");
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
};

TZUVInternetParams Socks5Params() {
  TZUVInternetParams p;
  p.ProxyType = ZUV_PROXY_TYPE_SOCKS5;
  p.ProxyAddress = u"proxy.example";
  p.ProxyPort = 1080;
  p.ProxyUsername = u"alice";
  p.ProxyPassword = u"secret";
  p.ProxyCharsetName = u"CP1251";
  return p;
}

TEST(ZuvConnMaker, TimeoutsAreClampedAndKeptInMilliseconds) {
  struct Case {
    int32_t connect, proxy, activity;
    uint32_t connect_ms, proxy_ms, activity_s;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 10000, 5000, 8},       // below 1: the defaults
      {-1, -1, -1, 10000, 5000, 8},    // not given
      {45, 25, 45, 30000, 20000, 30},  // above the ranges
      {1, 1, 1, 1000, 1000, 3},        // activity at least 3 s
      {12, 7, 20, 12000, 7000, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connect) + "/" + std::to_string(c.proxy) + "/" +
                 std::to_string(c.activity));
    TZUVInternetParams p;
    p.ConnectTimeout = c.connect;
    p.ProxyConnectTimeout = c.proxy;
    p.ActivityTimeout = c.activity;
    TZUVConnectionMaker maker(p);
    EXPECT_EQ(maker.ConnectTimeoutMs(), c.connect_ms);
    EXPECT_EQ(maker.ProxyConnectTimeoutMs(), c.proxy_ms);
    EXPECT_EQ(maker.ActivityTimeoutSec(), c.activity_s);
    EXPECT_EQ(maker.ActivityTimeoutMs(), c.activity_s * 1000);
    TZUVLinkSettings s;
    maker.FillLinkSettings(s, 0);
    EXPECT_EQ(s.ConnectTimeout, c.connect_ms);
    EXPECT_EQ(s.ProxyConnectTimeout, c.proxy_ms);
    // One activity time-out serves reads and writes.
    EXPECT_EQ(s.ReadTimeout, c.activity_s * 1000);
    EXPECT_EQ(s.WriteTimeout, c.activity_s * 1000);
  }
  TZUVConnectionMaker maker(TZUVInternetParams{});
  maker.SetActivityTimeout(2);
  EXPECT_EQ(maker.ActivityTimeoutMs(), 3000u);
}

TEST(ZuvConnMaker, ModesChooseConfiguredProxyOrDirect) {
  ProxyEnv env;
  TZUVInternetParams p = Socks5Params();
  p.PreferIPV4 = false;
  p.OnlyPrefered = true;
  TZUVConnectionMaker maker(p, 7);
  for (int32_t mode : {0, 2}) {
    SCOPED_TRACE(mode);
    TZUVLinkSettings s;
    maker.FillLinkSettings(s, mode);
    EXPECT_EQ(s.ProxyType, ZUV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(s.ProxyHost, u"proxy.example");
    EXPECT_EQ(s.ProxyPort, 1080);
    EXPECT_EQ(s.ProxyUserName, u"alice");
    EXPECT_EQ(s.ProxyPassword, u"secret");
    EXPECT_EQ(s.ProxyCharsetName, u"CP1251");
    EXPECT_EQ(s.CharsetOptions, 7);
    EXPECT_EQ(s.PreferIPV4, 0);
    EXPECT_EQ(s.OnlyPrefered, 1);
  }
  for (int32_t mode : {1, 3, -1}) {
    SCOPED_TRACE(mode);
    TZUVLinkSettings s;
    maker.FillLinkSettings(s, mode);
    EXPECT_EQ(s.ProxyType, ZUV_PROXY_TYPE_NONE);
    EXPECT_EQ(s.ProxyHost, u"");
    EXPECT_EQ(s.ProxyUserName, u"");
    EXPECT_EQ(s.ProxyPassword, u"");
  }
}

TEST(ZuvConnMaker, UnknownProxyTypeRaises) {
  TZUVInternetParams p;
  p.ProxyType = static_cast<TZUVProxyType>(9);
  TZUVConnectionMaker maker(p);
  TZUVLinkSettings s;
  try {
    maker.FillLinkSettings(s, 0);
    FAIL() << "no exception";
  } catch (const EZUVErrorInvalidProxyType& e) {
    EXPECT_STREQ(e.what(), "Invalid proxy type");
  }
  // Direct mode never looks at the type.
  EXPECT_NO_THROW(maker.FillLinkSettings(s, 1));
}

TEST(ZuvConnMaker, MakesAClosedConfiguredConnection) {
  ProxyEnv env;
  TZUVInternetParams p = Socks5Params();
  p.ActivityTimeout = 12;
  TZUVConnectionMaker maker(p);
  std::unique_ptr<TZUVConnection> c = maker.MakeConnection(false);
  ASSERT_NE(dynamic_cast<TZUVConnSNPS*>(c.get()), nullptr);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(c->RaiseOnPeerClose());
  EXPECT_EQ(c->LinkSettings().ReadTimeout, 12000u);
  EXPECT_EQ(c->LinkSettings().ProxyType, ZUV_PROXY_TYPE_SOCKS5);
  TTCPBlockSocket& socket = static_cast<TZUVConnSNPS&>(*c).Socket();
  EXPECT_EQ(socket.SocksIP, u"proxy.example");
  EXPECT_EQ(socket.SocksPort, u"1080");
  // Before the next connect the caller asks for a direct connection.
  maker.ApplyConnectionSettings(*c, 1);
  EXPECT_EQ(c->LinkSettings().ProxyType, ZUV_PROXY_TYPE_NONE);
  EXPECT_EQ(socket.SocksIP, u"");
}

// ---- The system proxy -------------------------------------------------------

TEST(ZuvSystemProxy, ParserTable) {
  struct Case {
    std::string value;
    bool ok;
    std::string host;
    int32_t port;
    bool user_info;
    std::string user;
    std::string pass;
  };
  const std::vector<Case> cases = {
      {"http://10.0.0.1:3128", true, "10.0.0.1", 3128, false, "", ""},
      {"HTTP://10.0.0.1:3128", true, "10.0.0.1", 3128, false, "", ""},
      {"hTtP://proxy.example:8080/", true, "proxy.example", 8080, false, "", ""},
      {"10.0.0.1:3128", true, "10.0.0.1", 3128, false, "", ""},
      {"http://host:3128/", true, "host", 3128, false, "", ""},
      {"http://user:pass@host:3128", true, "host", 3128, true, "user", "pass"},
      {"http://user@host:3128", true, "host", 3128, true, "user", ""},
      {"http://user:pa:ss@host:1", true, "host", 1, true, "user", "pa:ss"},
      {"http://u%40x:p%3Ab%25@host:1", true, "host", 1, true, "u@x", "p:b%"},
      {"http://[::1]:3128/", true, "::1", 3128, false, "", ""},
      {"http://u:p@[2001:db8::5]:80", true, "2001:db8::5", 80, true, "u", "p"},
      // Syntactically a proxy; the maker refuses the host or port.
      {"http://:3128", true, "", 3128, false, "", ""},
      {"http://host:0", true, "host", 0, false, "", ""},
      {"http://host:99999999999", true, "host", 65536, false, "", ""},
      // Not usable.
      {"http://host", false, "", 0, false, "", ""},
      {"http://host:", false, "", 0, false, "", ""},
      {"https://host:3128", false, "", 0, false, "", ""},
      {"socks5://host:1080", false, "", 0, false, "", ""},
      {"http://host:3128/path", false, "", 0, false, "", ""},
      {"http://host:3128//", false, "", 0, false, "", ""},
      {"http://host:31x8", false, "", 0, false, "", ""},
      {"http://host:-1", false, "", 0, false, "", ""},
      {"http://ho st:3128", false, "", 0, false, "", ""},
      {"http://::1:3128", false, "", 0, false, "", ""},
      {"http://[::1:3128", false, "", 0, false, "", ""},
      {"http://[nohost]:3128", false, "", 0, false, "", ""},
      {"http://[::1]3128", false, "", 0, false, "", ""},
      {"http://u:%zz@host:1", false, "", 0, false, "", ""},
      {"http://u:%4@host:1", false, "", 0, false, "", ""},
      {"garbage", false, "", 0, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TZUVSystemProxy proxy;
    std::string reason;
    ASSERT_EQ(ParseSystemProxy(c.value, proxy, reason), c.ok) << reason;
    if (!c.ok) {
      EXPECT_FALSE(reason.empty());
      // The reason never quotes the value: it may hold a password.
      EXPECT_EQ(reason.find(c.value), std::string::npos);
      continue;
    }
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(A(proxy.Host), c.host);
    if (c.port <= 65535) {
      EXPECT_EQ(proxy.Port, c.port);
    } else {
      EXPECT_GT(proxy.Port, 65535);
    }
    EXPECT_EQ(proxy.HasUserInfo, c.user_info);
    EXPECT_EQ(A(proxy.User), c.user);
    EXPECT_EQ(A(proxy.Password), c.pass);
  }
}

TEST(ZuvSystemProxy, MakerUsesTheEnvironment) {
  struct Case {
    const char* name;
    const char* upper;  // HTTP_PROXY, nullptr: unset
    const char* lower;  // http_proxy
    TZUVProxyType type;
    std::string host;
    int32_t port;
    std::string user;  // the configured "cfguser" unless the value has user info
    std::string pass;
    std::string warning;  // expected warning, "" for none
    bool invalid;         // "Invalid default proxy"
  };
  const std::string secret = "s3cr3t";
  const std::vector<Case> cases = {
      {"no variable", nullptr, nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "", "", false},
      {"empty variables", "", "", ZUV_PROXY_TYPE_NONE, "", 0, "", "", "", false},
      {"HTTP_PROXY plain", "http://127.0.0.1:3128", nullptr, ZUV_PROXY_TYPE_HTTP, "127.0.0.1", 3128,
       "cfguser", "cfgpass", "", false},
      {"HTTP_PROXY with credentials and a slash", "http://user:s3cr3t@127.0.0.1:3128/", nullptr,
       ZUV_PROXY_TYPE_HTTP, "127.0.0.1", 3128, "user", "s3cr3t", "", false},
      {"empty HTTP_PROXY falls back to http_proxy", "", "HTTP://10.1.1.1:8080", ZUV_PROXY_TYPE_HTTP,
       "10.1.1.1", 8080, "cfguser", "cfgpass", "", false},
      {"http_proxy alone", nullptr, "proxy.example:81", ZUV_PROXY_TYPE_HTTP, "proxy.example", 81,
       "cfguser", "cfgpass", "", false},
      {"HTTP_PROXY wins", "http://a.example:1", "http://b.example:2", ZUV_PROXY_TYPE_HTTP,
       "a.example", 1, "cfguser", "cfgpass", "", false},
      {"no port", "http://user:s3cr3t@host", nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "",
       "System proxy from HTTP_PROXY is not usable: no port; connecting directly", false},
      {"another scheme from http_proxy", nullptr, "socks5://u:s3cr3t@host:1080",
       ZUV_PROXY_TYPE_NONE, "", 0, "", "",
       "System proxy from http_proxy is not usable: only the http scheme is supported; "
       "connecting directly",
       false},
      {"a path", "http://host:3128/s3cr3t", nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "",
       "System proxy from HTTP_PROXY is not usable: a path or a second '/' follows the port; "
       "connecting directly",
       false},
      {"empty host", "http://:3128", nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "", "", true},
      {"port 0", "http://host:0", nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "", "", true},
      {"port 65536", "http://host:65536", nullptr, ZUV_PROXY_TYPE_NONE, "", 0, "", "", "", true},
      {"port 65535", "http://host:65535", nullptr, ZUV_PROXY_TYPE_HTTP, "host", 65535, "cfguser",
       "cfgpass", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env;
    if (c.upper != nullptr) env.Set("HTTP_PROXY", c.upper);
    if (c.lower != nullptr) env.Set("http_proxy", c.lower);
    TZUVInternetParams p;
    p.ProxyType = ZUV_PROXY_TYPE_SYSTEM;
    p.ProxyAddress = u"configured.example";
    p.ProxyPort = 9999;
    p.ProxyUsername = u"cfguser";
    p.ProxyPassword = u"cfgpass";
    TZUVConnectionMaker maker(p);
    std::vector<std::u16string> warnings;
    maker.SetOnWarning([&warnings](const std::u16string& text) { warnings.push_back(text); });
    TZUVLinkSettings s;
    if (c.invalid) {
      try {
        maker.FillLinkSettings(s, 0);
        FAIL() << "no exception";
      } catch (const EZUVErrorInvalidDefaultProxy& e) {
        EXPECT_STREQ(e.what(), "Invalid default proxy");
      }
      continue;
    }
    maker.FillLinkSettings(s, 0);
    EXPECT_EQ(s.ProxyType, c.type);
    EXPECT_EQ(A(s.ProxyHost), c.host);
    EXPECT_EQ(s.ProxyPort, c.port);
    EXPECT_EQ(A(s.ProxyUserName), c.user);
    EXPECT_EQ(A(s.ProxyPassword), c.pass);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(A(warnings[0]), c.warning);
      EXPECT_EQ(A(warnings[0]).find(secret), std::string::npos);
    }
    // Direct mode ignores the system proxy and warns of nothing.
    warnings.clear();
    maker.FillLinkSettings(s, 1);
    EXPECT_EQ(s.ProxyType, ZUV_PROXY_TYPE_NONE);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(ZuvSystemProxy, UnusableValueWithoutHandlerIsQuiet) {
  ProxyEnv env;
  env.Set("HTTP_PROXY", "nonsense");
  TZUVInternetParams p;
  p.ProxyType = ZUV_PROXY_TYPE_SYSTEM;
  TZUVConnectionMaker maker(p);
  TZUVLinkSettings s;
  maker.FillLinkSettings(s, 2);
  EXPECT_EQ(s.ProxyType, ZUV_PROXY_TYPE_NONE);
}

}  // namespace
