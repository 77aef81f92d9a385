#include "net/obx_sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// True once fd reports one of the events, within a generous bound.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 10000) == 1;
}

// A listening loopback socket on an ephemeral port.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A connected loopback TCP pair, both ends non-blocking.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    Listener l;
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
    server = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(server, 0);
    EXPECT_EQ(SetNonBlocking(client), 0);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST(SocketErrorText, Forms) {
  EXPECT_EQ(SocketErrorText(-7, u"whatever"), u"Socket error: Host not found");
  EXPECT_EQ(SocketErrorText(111, u"Connection refused"), u"Socket error (111): Connection refused");
  EXPECT_EQ(SocketErrorText(-3, u"x"), u"Socket error (-3): x");
  EXPECT_EQ(SocketErrorTextA(-7, "ignored"), "Socket error: Host not found");
  EXPECT_EQ(SocketErrorTextA(111, "Connection refused"), "Socket error (111): Connection refused");
  EXPECT_EQ(SocketErrorText(-7), u"Socket error: Host not found");
  // The code-only form fills in the system's own text.
  const std::string sys = strerror(ECONNREFUSED);
  EXPECT_EQ(SocketErrorText(ECONNREFUSED),
            u"Socket error (111): " + std::u16string(sys.begin(), sys.end()));
}

TEST(SockRecvNoWait, DataNothingAndClose) {
  TcpPair p;
  char buf[16];
  int32_t count = 99;
  EXPECT_EQ(SockRecvNoWait(p.server, buf, sizeof buf, 0, count), 0);  // nothing yet
  EXPECT_EQ(count, 0);
  ASSERT_EQ(send(p.client, "hello", 5, 0), 5);
  ASSERT_TRUE(Ready(p.server, POLLIN));
  count = 0;
  EXPECT_EQ(SockRecvNoWait(p.server, buf, sizeof buf, 0, count), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "hello");
  // A size below 1 never reads: a live socket stays live.
  for (int32_t size : {0, -5}) {
    count = 7;
    EXPECT_EQ(SockRecvNoWait(p.server, buf, size, 0, count), 0);
    EXPECT_EQ(count, 0);
  }
  close(p.client);
  p.client = -1;
  // The peer closed: -1 with count 0.
  ASSERT_TRUE(Ready(p.server, POLLIN));
  EXPECT_EQ(SockRecvNoWait(p.server, buf, sizeof buf, 0, count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(SockRecvNoWait(-1, buf, sizeof buf, 0, count), EBADF);
}

TEST(SockSendNoWait, SendsAndTurnsFullIntoZero) {
  TcpPair p;
  int32_t count = 0;
  EXPECT_EQ(SockSendNoWait(p.client, "abc", 3, 0, count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(SockSendNoWait(p.client, "abc", 0, 0, count), 0);
  EXPECT_EQ(count, 0);
  // Fill the connection until the kernel refuses: 0 bytes, result 0.
  std::string chunk(65536, 'x');
  int32_t result = 0;
  for (int i = 0; i < 10000; ++i) {
    result = SockSendNoWait(p.client, chunk.data(), static_cast<int32_t>(chunk.size()), 0, count);
    if (result != 0 || count == 0) break;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count, 0);
}

TEST(SockSendNoWait, ClosedPeerGivesEpipeNotSignal) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  close(sp[1]);
  int32_t count = 5;
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  EXPECT_EQ(SockSendNoWait(sp[0], "x", 1, 0, count), EPIPE);
  EXPECT_EQ(count, 0);
  close(sp[0]);
}

TEST(GetSocketError, ReportsRefusedConnect) {
  int port;
  {
    Listener l;  // take a free port, then free it again
    port = ntohs(l.addr.sin_port);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int32_t error = 0;
  if (rc != 0 && errno == EINPROGRESS) {
    ASSERT_TRUE(Ready(fd, POLLOUT));
    ASSERT_EQ(GetSocketError(fd, error), 0);
  } else {
    error = errno;
  }
  EXPECT_EQ(error, ECONNREFUSED);
  error = 0;
  EXPECT_EQ(GetSocketError(-1, error), EBADF);
  close(fd);
}

TEST(SockClose, VariableFormsResetToMinusOne) {
  int fd = -1;
  EXPECT_EQ(SockCloseReuseVar(fd), 0);
  EXPECT_EQ(fd, -1);
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int kept = fd;
  EXPECT_EQ(SockCloseReuseVar(fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(fcntl(kept, F_GETFD), -1);  // really closed
  fd = 1000000;  // not a descriptor: the error comes back, the variable is reset
  EXPECT_EQ(SockCloseReuseVar(fd), EBADF);
  EXPECT_EQ(fd, -1);

  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int other = fd;
  SockCloseVar(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(fcntl(other, F_GETFD), -1);
  SockCloseVar(fd);
  EXPECT_EQ(fd, -1);

  const int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(SockCloseReuse(plain), 0);
  EXPECT_EQ(SockCloseReuse(plain), EBADF);
}

TEST(SetNonBlocking, AddsTheFlagAndKeepsOthers) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  EXPECT_EQ(SetNonBlocking(fd), 0);
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(SetNonBlocking(fd), EBADF);
}

TEST(FormatHostPortU, BracketsOnlyAddressesWithColons) {
  const struct {
    const char16_t* host;
    uint16_t port;
    const char16_t* text;
  } cases[] = {
      {u"::1", 10022, u"[::1]:10022"},
      {u"zuv.example.net", 10022, u"zuv.example.net:10022"},
      {u"127.0.0.1", 1, u"127.0.0.1:1"},
      {u"fe80::1%eth0", 65535, u"[fe80::1%eth0]:65535"},
      {u"", 80, u":80"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHostPortU(c.host, c.port), c.text);
}

TEST(HostEntry, LocalhostHoldsTheLoopbackAddress) {
  auto entry = TOBXHostEntry::Lookup("localhost");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Name, u"localhost");
  bool loopback = false;
  for (uint32_t a : entry->Addresses) loopback |= a == htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(loopback);
}

// The lookup of an unknown name would ask the configured name server; it runs
// in a child process inside a network namespace of its own, so that nothing
// leaves the machine.
TEST(HostEntry, UnknownNameGivesNone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    const bool none = TOBXHostEntry::Lookup("nosuchhost.invalid") == nullptr;
    const bool empty = TOBXHostEntry::Lookup("") == nullptr;
    _exit(none && empty ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
