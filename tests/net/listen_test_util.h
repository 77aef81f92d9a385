// Loopback helpers shared by the listener tests and their helper program:
// a free port chosen at run time, IPv6 availability, and a blocking connect.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace listentest {

// A port free on 127.0.0.1 right now (bound to 0 and released), as text.
inline std::string FreePort() {
  // Below the kernel's ephemeral range: a port picked there can be taken by
  // any test's outgoing connection while a listener is between a failure
  // and its restart, and the restart then fails for as long as that
  // connection lives.
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int l = 0;
    int h = 0;
    if (std::fscanf(f, "%d %d", &l, &h) == 2 && l > 11000) low = l;
    std::fclose(f);
  }
  std::mt19937 pick(static_cast<unsigned>(::getpid()) * 2654435761u ^
                    static_cast<unsigned>(
                        std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> ports(10000, low - 1);
  for (int attempt = 0; attempt <= 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "0";
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The last attempt lets the kernel choose.
    const int port = attempt < 200 ? ports(pick) : 0;
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    std::string result;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      result = std::to_string(ntohs(a.sin_port));
    }
    ::close(fd);
    if (!result.empty()) return result;
  }
  return "0";
}

// True when a socket can be bound to ::1 on this machine.
inline bool Ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Connects a new socket to address:port; the descriptor, or -1 with errno.
// local_port receives the client's own port.
inline int ConnectTo(const std::string& address, const std::string& port,
                     int* local_port = nullptr) {
  sockaddr_storage ss = {};
  socklen_t len = 0;
  int family = AF_INET;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    len = sizeof *a6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (local_port != nullptr) {
    sockaddr_storage me = {};
    socklen_t me_len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len);
    *local_port = me.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&me)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
  }
  return fd;
}

}  // namespace listentest
