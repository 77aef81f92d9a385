#include "net/obx_snps_ssfpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace {

using namespace std::string_literals;

TEST(ResolveToSockAddr, PassesAndSpecialHosts) {
  struct Case {
    const char* host;
    const char* port;
    int32_t family;
    bool prefer_ip4;
    bool only_prefered;
    int32_t result;
    int expected_family;
    const char* text;
    uint16_t port_number;
  };
  const Case cases[] = {
      {"127.0.0.1", "80", AF_UNSPEC, true, false, 0, AF_INET, "127.0.0.1", 80},
      {"127.0.0.2", "1", AF_UNSPEC, true, true, 0, AF_INET, "127.0.0.2", 1},
      {"::1", "10022", AF_UNSPEC, false, false, 0, AF_INET6, "::1", 10022},
      {"0.0.0.0", "0", AF_INET, true, false, 0, AF_INET, "0.0.0.0", 0},
      {"::0", "0", AF_INET6, true, false, 0, AF_INET6, "::", 0},
      // The wildcard and loopback texts give the pass family's own address.
      {"0.0.0.0", "5", AF_INET6, true, false, 0, AF_INET6, "::", 5},
      {"::1", "5", AF_INET, true, false, 0, AF_INET, "127.0.0.1", 5},
      {"localhost", "http", AF_INET, true, false, 0, AF_INET, "127.0.0.1", 80},
      {"127.0.0.1", "", AF_INET, true, false, 0, AF_INET, "127.0.0.1", 0},
      // IPv6 preferred and alone: an IPv4-only name does not resolve.
      {"127.0.0.2", "1", AF_UNSPEC, false, true, -7, 0, "", 0},
      // IPv6 preferred, IPv4 allowed as the second pass.
      {"127.0.0.2", "1", AF_UNSPEC, false, false, 0, AF_INET, "127.0.0.2", 1},
      {"nosuchhost.invalid", "80", AF_UNSPEC, true, false, -7, 0, "", 0},
      {"127.0.0.1", "nosuchservice", AF_INET, true, false, -7, 0, "", 0},
  };
  for (const Case& c : cases) {
    TSockAddr addr;
    std::memset(&addr, 0xAB, sizeof addr);
    EXPECT_EQ(ResolveToSockAddr(addr, c.host, c.port, c.family, IPPROTO_TCP, SOCK_STREAM,
                                c.prefer_ip4, c.only_prefered),
              c.result)
        << c.host << " " << c.port;
    EXPECT_EQ(addr.Addr.sa_family, c.expected_family) << c.host;
    EXPECT_EQ(SockAddrToText(addr), c.text) << c.host;
    EXPECT_EQ(SockAddrPort(addr), c.port_number) << c.host;
  }
}

TEST(ResolveToSockAddr, ANulInsideTheHostDoesNotResolveThePrefix) {
  TSockAddr addr;
  EXPECT_EQ(ResolveToSockAddr(addr, "127.0.0.1\0.evil"s, "80", AF_INET, IPPROTO_TCP, SOCK_STREAM,
                              true, false),
            -7);
  EXPECT_EQ(
      ResolveToSockAddr(addr, "localhost", "80\0"s, AF_INET, IPPROTO_TCP, SOCK_STREAM, true, false),
      -7);
}

TEST(SockAddrToText, FamiliesAndMappedAddresses) {
  TSockAddr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.In6.sin6_family = AF_INET6;
  addr.In6.sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.0.0.1", &addr.In6.sin6_addr), 1);
  EXPECT_EQ(SockAddrToText(addr), "10.0.0.1");
  EXPECT_EQ(SockAddrPort(addr), 443);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:0db8:0:1:1:1:1:1", &addr.In6.sin6_addr), 1);
  EXPECT_EQ(SockAddrToText(addr), "2001:db8:0:1:1:1:1:1");
  ASSERT_EQ(inet_pton(AF_INET6, "2001:0db8::0001", &addr.In6.sin6_addr), 1);
  EXPECT_EQ(SockAddrToText(addr), "2001:db8::1");
  addr.In6.sin6_scope_id = 3;  // no scope in the text
  EXPECT_EQ(SockAddrToText(addr), "2001:db8::1");

  std::memset(&addr, 0, sizeof addr);
  addr.In4.sin_family = AF_INET;
  addr.In4.sin_port = htons(10022);
  addr.In4.sin_addr.s_addr = htonl(0xC0A8000A);
  EXPECT_EQ(SockAddrToText(addr), "192.168.0.10");
  EXPECT_EQ(SockAddrPort(addr), 10022);
  EXPECT_EQ(SockAddrLength(addr), sizeof(sockaddr_in));

  std::memset(&addr, 0, sizeof addr);
  addr.Addr.sa_family = AF_UNIX;
  EXPECT_EQ(SockAddrToText(addr), "");
  EXPECT_EQ(SockAddrPort(addr), 0);
}

TEST(ResolveAllAddresses, LocalhostTextsAndUnknownNames) {
  struct Case {
    const char* name;
    int32_t family;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"LocalHost", AF_UNSPEC, {"127.0.0.1", "::1"}},
      {"LOCALHOST", AF_INET, {"127.0.0.1"}},
      {"localhost", AF_INET6, {"::1"}},
      {"10.1.2.3", AF_UNSPEC, {"10.1.2.3"}},
      {"10.1.2.3", AF_INET6, {}},
      {"2001:db8::7", AF_UNSPEC, {"2001:db8::7"}},
      {"127.0.0.1", AF_INET, {"127.0.0.1"}},
      // A name that does not resolve stays unresolved: no stand-in address.
      {"nosuchhost.invalid", AF_UNSPEC, {}},
      {"nosuchhost.invalid", AF_INET, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list = {"stale"};
    ResolveAllAddresses(c.name, c.family, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ(list, c.expected) << c.name << " " << c.family;
  }
}

TEST(ResolvePortNumber, NumbersServicesAndUnknown) {
  struct Case {
    const char* port;
    uint16_t number;
  };
  const Case cases[] = {{"10022", 10022}, {"0080", 80},         {"http", 80}, {"ftp", 21},
                        {"65535", 65535}, {"65536", 0},         {"", 0},      {"nosuchservice", 0},
                        {"-1", 0},        {"99999999999999", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePortNumber(c.port, AF_INET, IPPROTO_TCP, SOCK_STREAM), c.number) << c.port;
  }
}

TEST(SocketCalls, EveryNewDescriptorIsCloseOnExec) {
  const int32_t listener = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(testsupport::IsCloseOnExec(listener));
  TSockAddr addr;
  ASSERT_EQ(
      ResolveToSockAddr(addr, "127.0.0.1", "0", AF_INET, IPPROTO_TCP, SOCK_STREAM, true, false), 0);
  ASSERT_EQ(Bind(listener, addr), 0);
  ASSERT_EQ(Listen(listener, 4), 0);
  TSockAddr local;
  ASSERT_EQ(GetSockName(listener, local), 0);

  const int32_t client = Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(client, 0);
  ASSERT_EQ(Connect(client, local), 0);
  TSockAddr peer;
  const int32_t accepted = Accept(listener, peer);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(testsupport::IsCloseOnExec(accepted));
  EXPECT_EQ(SockAddrToText(peer), "127.0.0.1");
  TSockAddr client_local;
  ASSERT_EQ(GetSockName(client, client_local), 0);
  EXPECT_EQ(SockAddrPort(peer), SockAddrPort(client_local));

  EXPECT_EQ(PollHandle(accepted, POLLIN, 0), 0);
  ASSERT_EQ(Send(client, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(PollHandle(accepted, POLLIN, 10000), 1);
  char buf[8];
  EXPECT_EQ(Recv(accepted, buf, sizeof buf, 0), 4);
  EXPECT_EQ(CloseSocket(accepted), 0);
  EXPECT_EQ(CloseSocket(client), 0);
  EXPECT_EQ(CloseSocket(listener), 0);

  // A failed accept leaves the address zeroed.
  EXPECT_EQ(Accept(-1, peer), -1);
  EXPECT_EQ(peer.Addr.sa_family, 0);
}

TEST(SocketCalls, HostName) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(GetHostName(), std::string(name));
}

}  // namespace
