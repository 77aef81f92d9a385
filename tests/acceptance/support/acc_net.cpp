#include "tests/acceptance/support/acc_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace acceptance {

namespace {

// A TCP socket bound to addr:port (port 0: any); -1 when it cannot be.
int BoundSocket(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

int MsLeft(TimePoint deadline) {
  const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool HostHasIpv6Loopback() {
  static const bool has = [] {
    const int fd = BoundSocket(AF_INET6, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return has;
}

namespace {

// The lowest port of the kernel's range for the local ends of outgoing
// connections (and for binds to port 0).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (in >> low >> high && low > 0) return low;
  return 32768;
}

// Holds port for this process: other test processes that call FreeTcpPort
// skip it. The lock file stays open (and locked) until the process ends.
bool ClaimPort(int port) {
  static std::mutex mu;
  static std::vector<int> held;
  const std::string dir = "/tmp/zuvacc-ports";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu);
  held.push_back(fd);
  return true;
}

// The port (0: any the kernel gives) when it can be bound on 127.0.0.1, and
// on ::1 where the host has it, at the moment of asking; 0 when not.
int ProbeFreePort(int port) {
  const int fd4 = BoundSocket(AF_INET, port);
  if (fd4 < 0) return 0;
  if (port == 0) port = LocalPort(fd4);
  bool ok = port > 0;
  if (ok && HostHasIpv6Loopback()) {
    const int fd6 = BoundSocket(AF_INET6, port);
    ok = fd6 >= 0;
    if (fd6 >= 0) ::close(fd6);
  }
  ::close(fd4);
  return ok ? port : 0;
}

}  // namespace

// The port comes from below the ephemeral range. A port the kernel handed
// out for a bind to port 0 goes back into the pool the kernel takes the
// local ends of outgoing connections from: between this pick and the
// daemon's own bind, one of the many loopback connections of the tests
// running beside it could take it, and the daemon's start would fail on a
// taken port. Below that range only a bind asks for a port by number, and
// the claim keeps the test processes from picking the same one.
int FreeTcpPort() {
  constexpr int kLowest = 20000;
  const int top = EphemeralLow();
  if (top - kLowest >= 1000) {
    static std::mutex mu;
    static std::mt19937 rng(static_cast<uint32_t>(::getpid()) ^
                            static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
      int port;
      {
        std::lock_guard<std::mutex> lock(mu);
        port = std::uniform_int_distribution<int>(kLowest, top - 1)(rng);
      }
      if (ProbeFreePort(port) != 0 && ClaimPort(port)) return port;
    }
  }
  // A host whose ephemeral range leaves no room below it: any free port.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = ProbeFreePort(0);
    if (port != 0) return port;
  }
  ADD_FAILURE() << "no free TCP port on loopback";
  return 0;
}

bool DaemonHoldsConnection(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "01" || state == "08") return true;
    }
  }
  return false;
}

std::vector<std::string> NonLoopbackAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0 ||
        (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

RefusingPort::RefusingPort() {
  fd_ = BoundSocket(AF_INET, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
    return;
  }
  port_ = LocalPort(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

TcpClient::~TcpClient() {
  Close();
}

bool TcpClient::Connect(const std::string& host, int port, TimePoint deadline) {
  Close();
  error_.clear();
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    error_ = "not a numeric address: " + host;
    return false;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      error_ = std::strerror(errno);
      Close();
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
      error_ = "connect timed out";
      Close();
      return false;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) {
      error_ = std::strerror(err);
      Close();
      return false;
    }
  }
  return true;
}

bool TcpClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 5000) > 0) continue;
    }
    error_ = n < 0 ? std::strerror(errno) : "send failed";
    return false;
  }
  return fd_ >= 0;
}

bool TcpClient::Fill(TimePoint deadline, bool& timed_out) {
  timed_out = false;
  for (;;) {
    if (fd_ < 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::strerror(errno);
      return false;  // a reset ends the stream like a close
    }
    pollfd p{fd_, POLLIN, 0};
    const int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) == 0) {
      timed_out = true;
      return false;
    }
  }
}

std::optional<std::string> TcpClient::ReadLine(TimePoint deadline) {
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    bool timed_out = false;
    if (!Fill(deadline, timed_out)) return std::nullopt;
  }
}

TcpClient::Received TcpClient::ReadUntilEof(TimePoint deadline) {
  Received r;
  for (;;) {
    bool timed_out = false;
    if (Fill(deadline, timed_out)) continue;
    r.eof = !timed_out;
    break;
  }
  r.bytes = std::move(buffer_);
  buffer_.clear();
  return r;
}

void TcpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

}  // namespace acceptance
