// The TCP socket's proxy side without a running peer: defaults, the choice
// of way, the SOCKS wire forms, ApplyProxySettings and the misuse of the
// staged connect.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/obx_snps_blcksock.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"
#include "tests/support/loopback_peer.h"

namespace {

using namespace std::string_literals;

// Turns bytes into readable text, so that a failed comparison shows which byte differs. The bytes
// 0x27 0x28 become "27 28".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a plain char above 127 may be negative, and shifting it would then give an
  // index outside kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes ints so that values above 127 can be written without casts, and keeps zero bytes, which a
// plain C string literal would cut off.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProxySocket, Defaults) {
  TTCPBlockSocket s;
  EXPECT_EQ(s.SocksIP, u"");
  EXPECT_EQ(s.SocksPort, u"1080");
  EXPECT_EQ(s.SocksTimeout, 60000);
  EXPECT_EQ(s.SocksUsername, u"");
  EXPECT_EQ(s.SocksPassword, u"");
  EXPECT_FALSE(s.SocksActive);
  EXPECT_TRUE(s.SocksResolver);
  EXPECT_EQ(s.SocksLastError, 0);
  EXPECT_EQ(s.SocksType, ST_Socks5);
  EXPECT_EQ(s.HTTPTunnelIP, u"");
  EXPECT_EQ(s.HTTPTunnelPort, u"");
  EXPECT_FALSE(s.HTTPTunnelActive);
  EXPECT_EQ(s.HTTPTunnelTimeout, 30000);
  EXPECT_EQ(s.HttpAsyncStage, 0);
  EXPECT_EQ(s.SocksAsyncStage, 0);
  EXPECT_EQ(s.AsyncWaitEvents, 0);
  EXPECT_EQ(s.AsyncConnecting, 0);
  EXPECT_EQ(s.SocketTypeCode(), SOCK_STREAM);
  EXPECT_EQ(s.SocketProtocolCode(), IPPROTO_TCP);
  // A socket made without a factory still has an SSL object, a TSSLNone with SSL switched off, so
  // SSL() can be used without a null check here.
  ASSERT_NE(dynamic_cast<TSSLNone*>(s.SSL()), nullptr);
  EXPECT_FALSE(s.SSL()->SSLEnabled());
  // The plugin points back to the socket that owns it.
  EXPECT_EQ(s.SSL()->Socket(), &s);
}

TEST(ProxySocket, PluginFactoryIsUsed) {
  int made = 0;
  // The factory runs once, during construction, and is given the socket so that the plugin can
  // refer back to it.
  TTCPBlockSocket s([&made](TBlockSocket* socket) -> std::unique_ptr<TCustomSSL> {
    ++made;
    return std::make_unique<TSSLNone>(socket);
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(s.SSL()->LibName(), u"ssl_none");
}

TEST(ProxySocket, SocksWinsOverHttp) {
  TTCPBlockSocket s;
  // The way follows from which proxy addresses are filled in at the moment of the call, so
  // changing a field is enough and no connect is needed.
  EXPECT_EQ(s.ProxyWay(), spt_NoProxy);
  s.HTTPTunnelIP = u"127.0.0.1";
  EXPECT_EQ(s.ProxyWay(), spt_HttpProxy);
  s.SocksIP = u"127.0.0.1";
  EXPECT_EQ(s.ProxyWay(), spt_SocksProxy);
  // Removing the HTTP proxy changes nothing, since SOCKS had already won.
  s.HTTPTunnelIP.clear();
  EXPECT_EQ(s.ProxyWay(), spt_SocksProxy);
}

// ---- SOCKS wire forms -------------------------------------------------------

TEST(SocksWire, TargetEncoding) {
  struct Case {
    const char* name;
    TSocksType type;
    std::u16string user;
    std::u16string host;
    std::u16string port;
    // The raw bytes. They contain zeros, so the cases use Bytes or literals with the s suffix,
    // which keeps the full length.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SOCKS5 IPv4", ST_Socks5, u"", u"10.1.2.3", u"80", Bytes({1, 10, 1, 2, 3, 0, 80})},
      {"SOCKS5 IPv6 loopback", ST_Socks5, u"", u"::1", u"10024",
       Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x27, 0x28})},
      {"SOCKS5 name unchanged", ST_Socks5, u"", u"LocalHost", u"10024",
       "\x03\x09LocalHost\x27\x28"s},
      {"SOCKS5 international name in its ASCII form", ST_Socks5, u"", u"b\u00fccher.example", u"80",
       "\x03\x15xn--bcher-kva.example\x00\x50"s},
      {"SOCKS5 user does not enter the request", ST_Socks5, u"user", u"10.0.0.1", u"1",
       Bytes({1, 10, 0, 0, 1, 0, 1})},
      {"SOCKS4 IPv4", ST_Socks4, u"", u"127.0.0.1", u"10024", Bytes({0x27, 0x28, 127, 0, 0, 1, 0})},
      {"SOCKS4 IPv4 with user", ST_Socks4, u"bob", u"127.0.0.1", u"10024",
       "\x27\x28\x7f\x00\x00\x01"
       "bob\x00"s},
      {"SOCKS4a name", ST_Socks4, u"user", u"localhost", u"10024",
       "\x27\x28\x00\x00\x00\x01user\x00localhost\x00"s},
      {"SOCKS4a for an IPv6 text", ST_Socks4, u"", u"::1", u"443",
       "\x01\xbb\x00\x00\x00\x01\x00::1\x00"s},
  };
  for (const Case& c : cases) {
    TTCPBlockSocket s;
    s.SocksType = c.type;
    s.SocksUsername = c.user;
    EXPECT_EQ(Hex(s.SocksEncodeTarget(c.host, c.port)), Hex(c.expected)) << c.name;
    // None of these targets may leave an error behind, including the names, which are passed on to
    // the proxy.
    EXPECT_EQ(s.LastError(), 0) << c.name;
  }
}

TEST(SocksWire, NamesResolvedHereWithoutTheProxyResolver) {
  for (TSocksType type : {ST_Socks5, ST_Socks4}) {
    TTCPBlockSocket s;
    s.SocksType = type;
    s.SocksResolver = false;
    const std::string expected = type == ST_Socks5 ? Bytes({1, 127, 0, 0, 1, 0x27, 0x28})
                                                   : Bytes({0x27, 0x28, 127, 0, 0, 1, 0});
    EXPECT_EQ(Hex(s.SocksEncodeTarget(u"localhost", u"10024")), Hex(expected));
    EXPECT_EQ(s.LastError(), 0);
  }
}

TEST(SocksWire, ReplyDecoding) {
  struct Case {
    const char* name;
    TSocksType type;
    std::string reply;
    std::u16string ip;
    std::u16string port;
  };
  // In a SOCKS4 reply the port comes first, at bytes 2 and 3: 0x1f 0x90 is 31 * 256 + 144 = 8080.
  // In SOCKS5 byte 3 gives the address type and the port follows the address: 0x12 0x34 is 4660.
  // The short name announces 9 bytes but brings 3.
  const std::vector<Case> cases = {
      {"SOCKS4", ST_Socks4, Bytes({0, 90, 0x1f, 0x90, 192, 168, 1, 2}), u"192.168.1.2", u"8080"},
      {"SOCKS5 IPv4", ST_Socks5, Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x12, 0x34}), u"10.0.0.7",
       u"4660"},
      {"SOCKS5 name", ST_Socks5, "\x05\x00\x00\x03\x05proxy\x00\x50"s, u"proxy", u"80"},
      {"SOCKS5 IPv6", ST_Socks5,
       Bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
       u"2001:db8::1", u"22"},
      // Too short for its kind: the address stays, the port starts as "0".
      {"SOCKS5 IPv4 short", ST_Socks5, Bytes({5, 0, 0, 1, 10, 0, 0}), u"old", u"0"},
      {"SOCKS5 name short", ST_Socks5, "\x05\x00\x00\x03\x09pro"s, u"old", u"0"},
      {"SOCKS4 short", ST_Socks4, Bytes({0, 90, 0}), u"old", u"0"},
      {"SOCKS5 unknown type", ST_Socks5, Bytes({5, 0, 0, 9, 1, 2, 3, 4, 5, 6}), u"old", u"0"},
  };
  for (const Case& c : cases) {
    TTCPBlockSocket s;
    s.SocksType = c.type;
    // A marker value: if it is still there afterwards, the reply did not set an address.
    s.SocksResponseIP = u"old";
    s.SocksDecodeReply(c.reply);
    EXPECT_EQ(s.SocksResponseIP, c.ip) << c.name;
    EXPECT_EQ(s.SocksResponsePort, c.port) << c.name;
  }
}

TEST(SocksWire, FieldsThatCannotGoOnTheWire) {
  // 255 is the largest value a single length byte can hold, so the two strings sit on either side
  // of the limit. Their letters are ASCII, one byte each.
  const std::u16string k255(255, u'a');
  const std::u16string k256(256, u'a');
  struct Case {
    const char* name;
    TSocksType type;
    std::u16string user;
    std::u16string pass;
    std::u16string host;
    bool resolver;
    bool fits;
  };
  // SOCKS5 fields are limited by their length byte, SOCKS4 fields by their closing zero, so a zero
  // inside a SOCKS4 field would end it early. What is not sent is not checked: a password without
  // a user, or a name that is resolved here and goes out as an address.
  const std::vector<Case> cases = {
      {"255-byte user and password", ST_Socks5, k255, k255, u"localhost", true, true},
      {"256-byte user", ST_Socks5, k256, u"p", u"localhost", true, false},
      {"256-byte password", ST_Socks5, u"u", k256, u"localhost", true, false},
      {"long password without user is never sent", ST_Socks5, u"", k256, u"localhost", true, true},
      {"255-byte name", ST_Socks5, u"", u"", k255, true, true},
      {"256-byte name", ST_Socks5, u"", u"", k256, true, false},
      {"256-byte name resolved here", ST_Socks5, u"", u"", k256, false, true},
      {"long SOCKS4 user has no length byte", ST_Socks4, k256, u"", u"127.0.0.1", true, true},
      {"SOCKS4 user with a zero", ST_Socks4, u"a\0b"s, u"", u"127.0.0.1", true, false},
      {"SOCKS4a name with a zero", ST_Socks4, u"", u"", u"a\0b"s, true, false},
  };
  for (const Case& c : cases) {
    TTCPBlockSocket s;
    s.SocksType = c.type;
    s.SocksUsername = c.user;
    s.SocksPassword = c.pass;
    s.SocksResolver = c.resolver;
    EXPECT_EQ(s.SocksFieldsFit(c.host), c.fits) << c.name;
  }
}

TEST(SocksWire, LongFieldsAreRefusedBeforeAnythingIsSent) {
  testsupport::LoopbackPeer proxy("127.0.0.1");  // a connect would wait in its queue
  ASSERT_TRUE(proxy.Listening());
  struct Case {
    const char* name;
    std::u16string user;
    std::u16string host;
  };
  // The second host is 252 letters plus the 4 of ".net", which makes 256, one more than fits.
  const std::vector<Case> cases = {
      {"user name of 256 bytes", std::u16string(256, u'u'), u"127.0.0.1"},
      {"host name of 256 bytes", u"", std::u16string(252, u'h') + u".net"},
  };
  for (bool staged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(staged ? "staged: " : "blocking: ") + c.name);
      TTCPBlockSocket s;
      // Errors are to show up in LastError and OnStatus; the raising variant is tested at the end.
      s.RaiseExcept = false;
      s.SocksIP = proxy.HostU();
      s.SocksPort = proxy.PortU();
      s.SocksUsername = c.user;
      s.SocksPassword = u"p";
      std::vector<std::u16string> errors;
      s.OnStatus = [&errors](TBlockSocket*, THookSocketReason r, const std::u16string& v) {
        if (r == HR_Error) errors.push_back(v);
      };
      if (staged) {
        // The staged connect demands non-blocking mode; without it AsyncConnectStart throws
        // instead of returning acr_Failed.
        s.SetNonBlockMode(true);
        EXPECT_EQ(s.AsyncConnectStart(c.host, u"10024"), acr_Failed);
        EXPECT_EQ(s.LastError(), -2);
        // AsyncConnectStart only returns the failure; the caller then passes it on through this
        // call. The code must be unchanged afterwards, and OnStatus must have seen it.
        s.AsyncConnectFail(s.LastError());
      } else {
        s.Connect(c.host, u"10024");
      }
      EXPECT_EQ(s.LastError(), -2);
      EXPECT_EQ(s.Handle(), -1) << "nothing was connected";
      ASSERT_FALSE(errors.empty());
      // The first error has to be the refusal itself and not a later consequence of it.
      EXPECT_EQ(errors.front(), SocketErrorText(-2));
    }
  }
  // Covers the four rounds together: a connection from one of them would be waiting in the proxy's
  // queue, and AcceptOne would return it instead of -1.
  EXPECT_EQ(proxy.AcceptOne(std::chrono::milliseconds(50)), -1);

  // RaiseExcept is left at its default here, so the same refusal arrives as an exception carrying
  // the code.
  TTCPBlockSocket raising;
  raising.SocksIP = proxy.HostU();
  raising.SocksPort = proxy.PortU();
  raising.SocksUsername = std::u16string(300, u'u');
  try {
    raising.Connect(u"127.0.0.1", u"10024");
    ADD_FAILURE() << "no exception";
  } catch (const ESynapseError& e) {
    EXPECT_EQ(e.ErrorCode(), -2);
  }
}

TEST(HttpTunnelHost, ControlBytesInTheHostAreRefusedBeforeAnythingIsSent) {
  testsupport::LoopbackPeer proxy("127.0.0.1");  // a connect would wait in its queue
  ASSERT_TRUE(proxy.Listening());
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "blocking");
    TTCPBlockSocket s;
    s.RaiseExcept = false;
    s.HTTPTunnelIP = proxy.HostU();
    s.HTTPTunnelPort = proxy.PortU();
    s.ConnectionTimeout = 1000;
    // The host becomes part of the text of the CONNECT request, where CR LF ends a line. What
    // follows it would be read as a header line of its own.
    const std::u16string host = u"target\r\nX-Injected: 1";
    if (staged) {
      s.SetNonBlockMode(true);
      EXPECT_EQ(s.AsyncConnectStart(host, u"80"), acr_Failed);
      s.AsyncConnectFail(s.LastError());
    } else {
      s.Connect(host, u"80");
    }
    EXPECT_EQ(s.LastError(), -7);
    EXPECT_EQ(s.Handle(), -1);
  }
  // Neither the staged nor the blocking round may have reached the proxy.
  EXPECT_EQ(proxy.AcceptOne(std::chrono::milliseconds(50)), -1);
}

// ---- ApplyProxySettings -------------------------------------------------------

TEST(ApplyProxySettings, CopiesTheProxyOfEachType) {
  TZUVLinkSettings link;
  link.ProxyHost = u"proxy.example";
  link.ProxyPort = 3128;
  link.ProxyUserName = u"user";
  link.ProxyPassword = u"pass";
  // The two timeouts differ so that a mix-up shows: 10000 belongs to the connection itself, 5000
  // to the exchange with the proxy.
  link.ConnectTimeout = 10000;
  link.ProxyConnectTimeout = 5000;
  link.PreferIPV4 = 0;
  link.OnlyPrefered = 1;

  // The cast value 99 is outside the cases handled as HTTP or SOCKS. Like NONE and SYSTEM, it must
  // end up without a proxy.
  for (TZUVProxyType type :
       {ZUV_PROXY_TYPE_NONE, ZUV_PROXY_TYPE_SYSTEM, ZUV_PROXY_TYPE_HTTP, ZUV_PROXY_TYPE_SOCKS4,
        ZUV_PROXY_TYPE_SOCKS5, static_cast<TZUVProxyType>(99)}) {
    SCOPED_TRACE(static_cast<int>(type));
    TTCPBlockSocket s;
    // Leftovers of an earlier connect that must go.
    s.HTTPTunnelIP = u"old-http";
    s.HTTPTunnelUser = u"old";
    s.HTTPTunnelPass = u"old";
    s.SocksIP = u"old-socks";
    s.SocksUsername = u"old";
    s.SocksPassword = u"old";
    s.SocksResolver = false;
    // A stop request from earlier use must be cleared as well, or it would carry over into the
    // next connect.
    s.StopFlag = true;
    link.ProxyType = type;
    ApplyProxySettings(s, link);

    EXPECT_FALSE(s.PreferIP4);
    EXPECT_TRUE(s.OnlyPrefered);
    EXPECT_EQ(s.ConnectionTimeout, 10000);
    EXPECT_FALSE(s.RaiseExcept);
    EXPECT_FALSE(s.StopFlag.load());
    const bool http = type == ZUV_PROXY_TYPE_HTTP;
    const bool socks = type == ZUV_PROXY_TYPE_SOCKS4 || type == ZUV_PROXY_TYPE_SOCKS5;
    // Outside its own type a field must be empty, not just unused: ProxyWay decides by the
    // addresses, so a leftover SocksIP would win over a new HTTP proxy.
    EXPECT_EQ(s.HTTPTunnelIP, http ? u"proxy.example" : u"");
    EXPECT_EQ(s.HTTPTunnelUser, http ? u"user" : u"");
    EXPECT_EQ(s.HTTPTunnelPass, http ? u"pass" : u"");
    EXPECT_EQ(s.SocksIP, socks ? u"proxy.example" : u"");
    EXPECT_EQ(s.SocksUsername, socks ? u"user" : u"");
    EXPECT_EQ(s.SocksPassword, socks ? u"pass" : u"");
    if (http) {
      EXPECT_EQ(s.HTTPTunnelPort, u"3128");
      EXPECT_EQ(s.HTTPTunnelTimeout, 5000);
      EXPECT_EQ(s.ProxyWay(), spt_HttpProxy);
    }
    if (socks) {
      EXPECT_EQ(s.SocksPort, u"3128");
      EXPECT_EQ(s.SocksTimeout, 5000);
      // Was set to false above, so this shows that names are handed to the SOCKS proxy again after
      // the call.
      EXPECT_TRUE(s.SocksResolver);
      EXPECT_EQ(s.SocksType, type == ZUV_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5);
      EXPECT_EQ(s.ProxyWay(), spt_SocksProxy);
    }
    if (!http && !socks) {
      EXPECT_EQ(s.ProxyWay(), spt_NoProxy);
    }
  }
}

TEST(ApplyProxySettings, NoCredentialsWithoutUserName) {
  TZUVLinkSettings link;
  link.ProxyType = ZUV_PROXY_TYPE_SOCKS5;
  link.ProxyHost = u"127.0.0.1";
  link.ProxyPort = 1080;
  // A password without a user name must not be copied; both credentials stay empty.
  link.ProxyPassword = u"orphan";
  link.PreferIPV4 = 1;
  TTCPBlockSocket s;
  ApplyProxySettings(s, link);
  EXPECT_EQ(s.SocksUsername, u"");
  EXPECT_EQ(s.SocksPassword, u"");
  EXPECT_TRUE(s.PreferIP4);
  EXPECT_FALSE(s.OnlyPrefered);
}

// ---- Misuse of the staged connect ------------------------------------------------

void ExpectMessage(const std::function<void()>& f, const std::string& message) {
  // Runs f and expects a general Exception with exactly this text. A socket error has its own
  // handler, so it fails the test even if its text should match.
  try {
    f();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const ESynapseError& e) {
    ADD_FAILURE() << "socket error instead: " << e.what();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(AsyncConnectMisuse, GeneralExceptions) {
  testsupport::LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  {
    TTCPBlockSocket s;
    // Switches off exceptions for socket errors. Misuse is still thrown, because it is a mistake
    // in the calling code and not a network result.
    s.RaiseExcept = false;
    s.ConnectionTimeout = 1000;
    ExpectMessage([&] { s.AsyncConnectStart(peer.HostU(), peer.PortU()); },
                  "Async connect not allowed with blocking mode");
    // No proxy is set, so the direct path is checked; the socket is still in blocking mode, which
    // that path rejects.
    ExpectMessage([&] { s.AsyncConnectCheck(); }, "Invalid mode for direct async connection");
    ExpectMessage([&] { s.AsyncConnectTimeCheckAt(0); },
                  "Invalid mode for direct async connection");
  }
  // Here a proxy is set but no stage has been started, so the calls have no progress to look at.
  // The SOCKS way gives the same text, with "http" in it, except for AsyncConnectTimeCheck.
  for (TSocketProxyType way : {spt_HttpProxy, spt_SocksProxy}) {
    TTCPBlockSocket s;
    (way == spt_HttpProxy ? s.HTTPTunnelIP : s.SocksIP) = u"127.0.0.1";
    ExpectMessage([&] { s.AsyncConnectCheck(); }, "Invalid http proxy async status");
    ExpectMessage([&] { s.AsyncConnectCheckAt(0); }, "Invalid http proxy async status");
    ExpectMessage([&] { s.AsyncConnectTimeCheckAt(0); }, "Invalid http proxy async status");
    if (way == spt_SocksProxy) {
      ExpectMessage([&] { s.AsyncConnectTimeCheck(); }, "Not implemented");
    } else {
      ExpectMessage([&] { s.AsyncConnectTimeCheck(); }, "Invalid http proxy async status");
    }
  }
}

TEST(AsyncConnectMisuse, BlockingModeRestoresTheProxyStage) {
  testsupport::LoopbackPeer proxy("127.0.0.1");
  ASSERT_TRUE(proxy.Listening());
  TTCPBlockSocket s;
  s.RaiseExcept = false;
  s.HTTPTunnelIP = proxy.HostU();
  s.HTTPTunnelPort = proxy.PortU();
  // An unusual value, so that its return after the failed start cannot be mistaken for a default.
  s.ConnectionTimeout = 4321;
  int owner_calls = 0;
  s.OnStatus = [&owner_calls](TBlockSocket*, THookSocketReason, const std::u16string&) {
    ++owner_calls;
  };
  ExpectMessage([&] { s.AsyncConnectStart(u"127.0.0.1", u"1"); },
                "Async connect not allowed with blocking mode");
  // Starting a proxy stage borrows the socket's timeout and OnStatus for its own use. When the
  // start throws, both must be put back and the stage counter must be 0 again.
  EXPECT_EQ(s.ConnectionTimeout, 4321);
  EXPECT_EQ(s.HttpAsyncStage, 0);
  // Checked first, because calling an empty std::function would throw and hide the real result.
  ASSERT_TRUE(s.OnStatus);
  // The failed start may have reported events of its own, so the count is compared with this value
  // and not with zero.
  const int before = owner_calls;
  s.OnStatus(&s, HR_Wait, u"1");
  EXPECT_EQ(owner_calls, before + 1) << "OnStatus is the owner's hook again";
}

TEST(AsyncConnectMisuse, ProxyHandlerOnADirectConnection) {
  testsupport::LoopbackPeer proxy("127.0.0.1");
  ASSERT_TRUE(proxy.Listening());
  TTCPBlockSocket s;
  s.RaiseExcept = false;
  s.HTTPTunnelIP = proxy.HostU();
  s.HTTPTunnelPort = proxy.PortU();
  s.HTTPTunnelTimeout = 5000;
  s.SetNonBlockMode(true);
  // Any result but a failure will do: what matters is that the stage is open and has put its
  // handler into OnStatus.
  ASSERT_NE(s.AsyncConnectStart(u"127.0.0.1", u"1"), acr_Failed);
  // The stage's handler is in OnStatus; with the proxy gone the
  // connection would be direct, which the handler refuses to report on.
  s.HTTPTunnelIP.clear();
  // Connect now takes the direct way, and its first status event reaches the stage's handler,
  // which throws.
  ExpectMessage([&] { s.Connect(proxy.HostU(), proxy.PortU()); },
                "Proxy handlers can not be called on direct connections");
  // The proxy address is put back before the stage is ended, so that AsyncConnectFail again finds
  // the HTTP way and restores the hook.
  s.HTTPTunnelIP = proxy.HostU();
  s.AsyncConnectFail(110);
  EXPECT_FALSE(s.OnStatus) << "the owner had no hook, and has none again";
}

}  // namespace
