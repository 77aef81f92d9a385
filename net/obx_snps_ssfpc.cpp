/*
 * Passes socket calls to the system with a TSockAddr in place of pointer and length, and converts
 * between host names, port texts and addresses. ResolveToSockAddr keeps the first address of the
 * pass that succeeds, while ResolveAllAddresses gathers texts through AddResolved and
 * SockAddrToText. No state is kept between calls, and every getaddrinfo list is copied from and
 * freed in the function that asked for it. The wrappers leave their error in errno; the resolver
 * functions drop getaddrinfo's own code and report -7, an empty list or port 0.
 */
#include "net/obx_snps_ssfpc.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/time/obx_tick.h"
#include "net/obx_snps_iptext.h"

namespace {

// Must stay equal to the constant of the same name in net/obx_sock.cpp, where SocketErrorText
// turns -7 into "Host not found" instead of an errno text.
constexpr int32_t kHostNotFound = -7;
// The most IPv6 addresses taken from one name.
constexpr size_t kMaxIPv6Addresses = 254;

// A text with a NUL inside would reach the resolver cut short and resolve
// another name than the one asked for.
bool HasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Needed before the cast to size_t: -1 would become the largest size_t and describe a buffer far
// beyond the real one.
int32_t ClampLen(int32_t len) {
  return len < 0 ? 0 : len;
}

// The copy is bounded by the 28 bytes of the union; a 16-byte IPv4 address leaves the last 12
// bytes zero.
void CopyAddress(TSockAddr& addr, const addrinfo* info) {
  std::memset(&addr, 0, sizeof addr);
  std::memcpy(&addr, info->ai_addr, std::min<size_t>(info->ai_addrlen, sizeof addr));
}

// Writes addr only on success, so a second pass after a failed one still starts from the zeroed
// address its caller prepared.
int LookupAddressPass(TSockAddr& addr, const std::string& host, const std::string& port,
                      int32_t family, int32_t protocol, int32_t socktype) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  // getaddrinfo refuses a call without both host and service: the wildcard
  // and loopback forms then ask for port 0.
  const char* service = port.empty() ? nullptr : port.c_str();
  const char* service_or_zero = port.empty() ? "0" : port.c_str();
  addrinfo* result = nullptr;
  int rc;
  if (socktype == SOCK_RAW) {
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  } else if (host == "0.0.0.0" || host == "::0") {
    // With no host given, AI_PASSIVE selects the wildcard address; without the flag, as in the
    // next branch, the same call yields loopback.
    hints.ai_flags = AI_PASSIVE;
    rc = getaddrinfo(nullptr, service_or_zero, &hints, &result);
  } else if (host == "127.0.0.1" || host == "::1") {
    rc = getaddrinfo(nullptr, service_or_zero, &hints, &result);
  } else {
    rc = getaddrinfo(host.c_str(), service, &hints, &result);
  }
  if (rc == 0 && result != nullptr) CopyAddress(addr, result);
  if (result != nullptr) freeaddrinfo(result);
  return rc == 0 ? 0 : kHostNotFound;
}

// Only a is folded to lower case, so b must already be lower case.
bool EqualsIgnoreAsciiCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

void AddUnique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The resolver may list one address several times, for instance once per socket type. Only texts
// that really lengthen the list count towards max_count, so repeats do not use up the limit.
void AddResolved(const std::string& name, int32_t family, int32_t protocol, int32_t socktype,
                 size_t max_count, std::vector<std::string>& list) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) {
    if (result != nullptr) freeaddrinfo(result);
    return;
  }
  size_t added = 0;
  for (const addrinfo* p = result; p != nullptr && added < max_count; p = p->ai_next) {
    if (p->ai_family != family) continue;
    TSockAddr addr;
    CopyAddress(addr, p);
    const size_t before = list.size();
    AddUnique(list, SockAddrToText(addr));
    added += list.size() - before;
  }
  freeaddrinfo(result);
}

}  // namespace

socklen_t SockAddrLength(const TSockAddr& addr) {
  switch (addr.Addr.sa_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return sizeof(TSockAddr);
  }
}

// Setting close-on-exec in the creating call leaves no moment in which another thread's fork and
// exec could inherit the descriptor.
int32_t Socket(int32_t family, int32_t type, int32_t protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int32_t Bind(int32_t handle, const TSockAddr& addr) {
  return ::bind(handle, &addr.Addr, SockAddrLength(addr));
}

int32_t Connect(int32_t handle, const TSockAddr& addr) {
  return ::connect(handle, &addr.Addr, SockAddrLength(addr));
}

int32_t Listen(int32_t handle, int32_t backlog) {
  return ::listen(handle, backlog);
}

int32_t Accept(int32_t handle, TSockAddr& addr) {
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  const int32_t fd = ::accept4(handle, &addr.Addr, &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // Callers read errno to tell why the accept failed, so it is kept across the clearing.
    const int saved = errno;
    std::memset(&addr, 0, sizeof addr);
    errno = saved;
  }
  return fd;
}

int32_t Shutdown(int32_t handle, int32_t how) {
  return ::shutdown(handle, how);
}

int32_t CloseSocket(int32_t handle) {
  return ::close(handle);
}

// len is at most the int32_t maximum, so the byte count fits the narrowed result. No flag is
// added: a caller that wants EPIPE instead of SIGPIPE passes MSG_NOSIGNAL itself.
int32_t Send(int32_t handle, const void* buf, int32_t len, int32_t flags) {
  return static_cast<int32_t>(::send(handle, buf, static_cast<size_t>(ClampLen(len)), flags));
}

int32_t Recv(int32_t handle, void* buf, int32_t len, int32_t flags) {
  return static_cast<int32_t>(::recv(handle, buf, static_cast<size_t>(ClampLen(len)), flags));
}

int32_t SendTo(int32_t handle, const void* buf, int32_t len, int32_t flags, const TSockAddr& to) {
  return static_cast<int32_t>(::sendto(handle, buf, static_cast<size_t>(ClampLen(len)), flags,
                                       &to.Addr, SockAddrLength(to)));
}

int32_t RecvFrom(int32_t handle, void* buf, int32_t len, int32_t flags, TSockAddr& from) {
  // Where the system supplies no sender, as on a connected stream, the family stays 0 and
  // SockAddrToText gives an empty text.
  std::memset(&from, 0, sizeof from);
  socklen_t from_len = sizeof from;
  return static_cast<int32_t>(
      ::recvfrom(handle, buf, static_cast<size_t>(ClampLen(len)), flags, &from.Addr, &from_len));
}

int32_t GetSockName(int32_t handle, TSockAddr& addr) {
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  return ::getsockname(handle, &addr.Addr, &len);
}

int32_t GetPeerName(int32_t handle, TSockAddr& addr) {
  std::memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  return ::getpeername(handle, &addr.Addr, &len);
}

int32_t SetSockOpt(int32_t handle, int32_t level, int32_t name, const void* value, socklen_t len) {
  return ::setsockopt(handle, level, name, value, len);
}

int32_t GetSockOpt(int32_t handle, int32_t level, int32_t name, void* value, socklen_t& len) {
  return ::getsockopt(handle, level, name, value, &len);
}

// arg works in both directions: a request such as FIONREAD writes its answer there.
int32_t IoctlSocket(int32_t handle, unsigned long request, int& arg) {
  return ::ioctl(handle, request, &arg);
}

int32_t PollHandle(int32_t handle, int16_t events, int32_t timeout_ms) {
  const uint32_t start = GetTickMs();
  int32_t left = timeout_ms < 0 ? -1 : timeout_ms;
  for (;;) {
    pollfd p;
    p.fd = handle;
    p.events = events;
    p.revents = 0;
    const int rc = ::poll(&p, 1, left);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      const uint32_t spent = TicksElapsed(start, GetTickMs());
      if (spent >= static_cast<uint32_t>(timeout_ms)) return 0;
      // Measured from the first start, so repeated signals cannot stretch the wait: 500 ms
      // interrupted after 200 ms goes on with 300. The check above keeps left positive, so it
      // never turns into -1, which would wait without limit.
      left = timeout_ms - static_cast<int32_t>(spent);
    }
  }
}

std::string GetHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return std::string();
  // A name cut to fit the buffer may arrive without its terminating NUL.
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

int32_t ResolveToSockAddr(TSockAddr& addr, const std::string& host, const std::string& port,
                          int32_t family, int32_t protocol, int32_t socktype, bool prefer_ip4,
                          bool only_prefered) {
  std::memset(&addr, 0, sizeof addr);
  if (HasNul(host) || HasNul(port)) return kHostNotFound;
  if (family != AF_UNSPEC) {
    return LookupAddressPass(addr, host, port, family, protocol, socktype);
  }
  // With prefer_ip4 and only_prefered both set, a host that has only IPv6 addresses ends in -7,
  // because the second pass is skipped.
  const int32_t first = prefer_ip4 ? AF_INET : AF_INET6;
  const int32_t second = prefer_ip4 ? AF_INET6 : AF_INET;
  int32_t rc = LookupAddressPass(addr, host, port, first, protocol, socktype);
  if (rc != 0 && !only_prefered)
    rc = LookupAddressPass(addr, host, port, second, protocol, socktype);
  return rc == 0 ? 0 : kHostNotFound;
}

std::string SockAddrToText(const TSockAddr& addr) {
  if (addr.Addr.sa_family == AF_INET) {
    uint8_t v4[4];
    std::memcpy(v4, &addr.In4.sin_addr, 4);
    return IPv4ToText(v4);
  }
  if (addr.Addr.sa_family == AF_INET6) {
    uint8_t v6[16];
    std::memcpy(v6, &addr.In6.sin6_addr, 16);
    if (IsIPv4MappedAddress(v6)) {
      const uint8_t v4[4] = {v6[12], v6[13], v6[14], v6[15]};
      return IPv4ToText(v4);
    }
    return IPv6ToText(v6);
  }
  return std::string();
}

uint16_t SockAddrPort(const TSockAddr& addr) {
  if (addr.Addr.sa_family == AF_INET) return ntohs(addr.In4.sin_port);
  if (addr.Addr.sa_family == AF_INET6) return ntohs(addr.In6.sin6_port);
  return 0;
}

void ResolveAllAddresses(const std::string& name, int32_t family, int32_t protocol,
                         int32_t socktype, std::vector<std::string>& list) {
  // Cleared before any check, so a refused name does not leave the caller with old entries.
  list.clear();
  if (HasNul(name)) return;
  const bool localhost = EqualsIgnoreAsciiCase(name, "localhost");
  if (family == AF_INET || family == AF_UNSPEC) {
    uint8_t v4[4];
    if (localhost) {
      AddUnique(list, "127.0.0.1");
    } else if (TextToIPv4(name, v4)) {
      // A numeric text is added as written, without asking the resolver; resolved addresses get
      // the spelling of SockAddrToText.
      AddUnique(list, name);
    } else {
      AddResolved(name, AF_INET, protocol, socktype, SIZE_MAX, list);
    }
  }
  if (family == AF_INET6 || family == AF_UNSPEC) {
    uint8_t v6[16];
    if (localhost) {
      AddUnique(list, "::1");
    } else if (TextToIPv6(name, v6)) {
      AddUnique(list, name);
    } else {
      // The limit covers this pass alone; IPv4 addresses already in the list do not count against
      // it.
      AddResolved(name, AF_INET6, protocol, socktype, kMaxIPv6Addresses, list);
    }
  }
}

uint16_t ResolvePortNumber(const std::string& port, int32_t family, int32_t protocol,
                           int32_t socktype) {
  if (port.empty() || HasNul(port)) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit also prevents overflow: value is at most 65535 before the next
      // step, hence at most 655359 after it, however long the text. "70000" passes 7000 and is
      // refused at its last digit, while "0080" gives 80.
      if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  uint16_t number = 0;
  // Only the service matters here, so no host is given and the port is read back from the first
  // address returned.
  if (getaddrinfo(nullptr, port.c_str(), &hints, &result) == 0 && result != nullptr) {
    TSockAddr addr;
    CopyAddress(addr, result);
    number = SockAddrPort(addr);
  }
  if (result != nullptr) freeaddrinfo(result);
  return number;
}
