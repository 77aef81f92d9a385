/*
 * Gives socket work one result convention, 0 for success and otherwise an error code returned
 * directly, and adds error texts, host:port formatting and a thread-safe IPv4 host lookup.
 * SockRecvNoWait and SockSendNoWait do not make a descriptor non-blocking themselves; the caller
 * uses SetNonBlocking first or passes MSG_DONTWAIT. Codes they return can go straight to
 * SocketErrorText, except -1, which marks the peer's orderly close.
 */
#include "net/obx_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

constexpr int32_t kHostNotFound = -7;
// The resolver's scratch buffer grows on ERANGE up to this size; a host
// entry that needs more is treated as a failed lookup.
constexpr size_t kMaxHostBuffer = 1 << 20;

// For ASCII only: where char is signed, a byte above 127 would widen to a wrong unit. Callers here
// pass digits.
std::u16string WidenAscii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string SysErrorText(int code) {
  char buf[256];
  // The GNU form may return a fixed string and leave buf unwritten, so only the returned pointer
  // counts.
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

std::string SocketErrorTextA(int32_t code, const std::string& system_text) {
  if (code == kHostNotFound) return "Socket error: Host not found";
  return "Socket error (" + std::to_string(code) + "): " + system_text;
}

std::u16string SocketErrorText(int32_t code, const std::u16string& system_text) {
  if (code == kHostNotFound) return u"Socket error: Host not found";
  return u"Socket error (" + WidenAscii(std::to_string(code)) + u"): " + system_text;
}

std::u16string SocketErrorText(int32_t code) {
  return SocketErrorText(code, SystemToUnicode(SysErrorText(code)));
}

int32_t SockRecvNoWait(int fd, void* buf, int32_t size, int flags, int32_t& count) {
  count = 0;
  // A zero-size recv returns 0, which would be mistaken below for a closed connection.
  if (size < 1) return 0;
  const ssize_t got = ::recv(fd, buf, static_cast<size_t>(size), flags);
  if (got > 0) {
    count = static_cast<int32_t>(got);
    return 0;
  }
  if (got == 0) return -1;
  if (errno == EAGAIN || errno == EINPROGRESS) return 0;
  return errno;
}

int32_t SockSendNoWait(int fd, const void* buf, int32_t size, int flags, int32_t& count) {
  count = 0;
  if (size < 1) return 0;
  // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE. count may be below
  // size; the caller sends the rest.
  const ssize_t sent = ::send(fd, buf, static_cast<size_t>(size), flags | MSG_NOSIGNAL);
  if (sent >= 0) {
    count = static_cast<int32_t>(sent);
    return 0;
  }
  if (errno == EAGAIN) return 0;
  return errno;
}

int32_t GetSocketError(int fd, int32_t& error) {
  int value = 0;
  socklen_t len = sizeof value;
  // Reading SO_ERROR also clears it, so a second call does not report the same error again.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
  error = value;
  return 0;
}

int32_t SockCloseReuse(int fd) {
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::close(fd) != 0) return errno;
  return 0;
}

int32_t SockCloseReuseVar(int& fd) {
  if (fd == -1) return 0;
  const int32_t result = SockCloseReuse(fd);
  // Reset even when close failed: Linux has released the number by then, and another close could
  // hit a descriptor opened since.
  fd = -1;
  return result;
}

void SockCloseVar(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

int32_t SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return errno;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  return 0;
}

std::u16string FormatHostPortU(const std::u16string& host, uint16_t port) {
  const std::u16string digits = WidenAscii(std::to_string(port));
  // Brackets keep the port apart from an IPv6 address: "::1" and 80 give "[::1]:80". host must
  // come without brackets.
  if (host.find(u':') != std::u16string::npos) return u"[" + host + u"]:" + digits;
  return host + u":" + digits;
}

std::unique_ptr<TOBXHostEntry> TOBXHostEntry::Lookup(const std::string& host) {
  hostent entry;
  hostent* result = nullptr;
  int h_error = 0;
  std::unique_ptr<char[]> buf;
  size_t size = 1024;
  // gethostbyname_r rather than gethostbyname: several threads resolve at the
  // same time, and the static result of the latter is shared between them.
  for (;;) {
    buf.reset(new char[size]);
    const int rc = gethostbyname_r(host.c_str(), &entry, buf.get(), size, &result, &h_error);
    if (rc == ERANGE && size < kMaxHostBuffer) {
      size *= 2;
      continue;
    }
    // An unknown host can come back as rc 0 with a null result, so both are tested.
    if (rc != 0 || result == nullptr) return nullptr;
    break;
  }
  // result points into buf, so everything is copied out before buf is freed on return.
  auto made = std::make_unique<TOBXHostEntry>();
  made->Name = SystemToUnicode(result->h_name != nullptr ? result->h_name : "");
  for (char** alias = result->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    made->Aliases.push_back(SystemToUnicode(*alias));
  }
  if (result->h_addrtype == AF_INET && result->h_length == 4) {
    for (char** addr = result->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
      uint32_t a;
      // Copied bytewise, since the entry need not be aligned; the value stays in network order.
      std::memcpy(&a, *addr, 4);
      made->Addresses.push_back(a);
    }
  }
  return made;
}
