// Loopback networking of the whole-program tests: ports chosen at run time,
// a port that refuses connections, the host's addresses, and a raw TCP
// client for the daemon's command and amplitude channels.
//
//   const int port = FreeTcpPort();            // free on 127.0.0.1 (and ::1)
//   RefusingPort refused;                      // connects get RST
//   TcpClient c;
//   ASSERT_TRUE(c.Connect("127.0.0.1", daemon.CommandPort(), Within(Ms(2000))));
//   c.Send("00X:00\r\n");
//   auto answer = c.ReadUntilEof(Within(Ms(2000)));   // bytes, eof
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

// ::1 can be bound on this host.
bool HostHasIpv6Loopback();
// A TCP port that was free on 127.0.0.1, and on ::1 where the host has it,
// when this returned, taken from below the kernel's ephemeral range and
// claimed for this process against the other test processes. Fails the test
// and returns 0 when none is found.
int FreeTcpPort();
// Whether the daemon still holds a connection accepted on a loopback
// address at port: established, or closed by the client and not yet by the
// daemon (/proc/net/tcp states 01 and 08). The daemon serves one command
// connection at a time, so a command run right after another would be
// answered "-BUSY" until the daemon has seen the earlier client's close.
bool DaemonHoldsConnection(int port);
// The host's own addresses that are not loopback ("192.0.2.7", "fe80::1%eth0"
// is left out: link-local addresses need a scope), IPv4 and IPv6.
std::vector<std::string> NonLoopbackAddresses();

// A port on 127.0.0.1 that is bound but never listens: every connection is
// refused at once, for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One TCP connection; every call waits at most its deadline.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // host is a numeric address ("127.0.0.1", "::1"). False when refused or
  // not connected by deadline; Error() says why.
  bool Connect(const std::string& host, int port, TimePoint deadline);
  bool Send(const std::string& bytes);
  // The next line ending in "\n" (returned with its "\r\n" or "\n"), or
  // nothing at end of file or deadline.
  std::optional<std::string> ReadLine(TimePoint deadline);
  struct Received {
    std::string bytes;  // everything read (after what ReadLine took)
    bool eof = false;   // the peer closed (or reset) before deadline
  };
  // Reads until the peer closes or deadline.
  Received ReadUntilEof(TimePoint deadline);
  // Half-closes the sending side.
  void ShutdownWrite();
  void Close();
  bool Connected() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }

 private:
  // Reads what is there into buffer_; false at end of file or error.
  bool Fill(TimePoint deadline, bool& timed_out);

  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

}  // namespace acceptance
