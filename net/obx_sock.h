// Descriptor-level socket helpers shared by the socket layer, the line
// collectors and the command channel: error texts, one-shot non-blocking
// receive and send, closing, the non-blocking switch, host:port texts, and
// host entries from the system resolver. None of them raises: failures come
// back as errno values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Code -7 (host not found) gives "Socket error: Host not found"; any other
// code "Socket error (" + code + "): " + the system text.
std::u16string SocketErrorText(int32_t code, const std::u16string& system_text);
std::string SocketErrorTextA(int32_t code, const std::string& system_text);
// The same with the system's message for the code (thread-safe strerror_r).
std::u16string SocketErrorText(int32_t code);

// One recv. Returns 0 with the count of bytes received; 0 with count 0 when
// nothing is waiting (EAGAIN, EINPROGRESS) or size is below 1 (recv is then
// not called: a zero-size read cannot tell a live peer from a closed one);
// -1 with count 0 when the peer closed; any other errno with count 0.
int32_t SockRecvNoWait(int fd, void* buf, int32_t size, int flags, int32_t& count);
// One send with MSG_NOSIGNAL added. Returns 0 with the count sent; 0 with
// count 0 on EAGAIN or for size below 1; any other errno with count 0. A
// short send is not completed.
int32_t SockSendNoWait(int fd, const void* buf, int32_t size, int flags, int32_t& count);
// The pending error of a socket (SO_ERROR) into error; returns 0 or errno.
int32_t GetSocketError(int fd, int32_t& error);
// Sets SO_REUSEADDR (result ignored), then closes; returns 0 or errno.
int32_t SockCloseReuse(int fd);
// As SockCloseReuse unless fd is -1 (then 0); fd is -1 afterwards.
int32_t SockCloseReuseVar(int& fd);
// Closes fd unless it is -1; fd is -1 afterwards.
void SockCloseVar(int& fd);
// Adds O_NONBLOCK to the descriptor's flags; returns 0 or errno.
int32_t SetNonBlocking(int fd);

// "host:port", or "[host]:port" when the host holds a ':' (an IPv6 address).
std::u16string FormatHostPortU(const std::u16string& host, uint16_t port);

// The result of an IPv4 host-name lookup: official name, aliases (texts
// converted from the system charset) and addresses (4 bytes each, network
// order, as the resolver lists them).
class TOBXHostEntry {
 public:
  std::u16string Name;
  std::vector<std::u16string> Aliases;
  std::vector<uint32_t> Addresses;

  // Looks the host name (system charset) up with the reentrant resolver; any
  // thread may call it. nullptr when the name is unknown or the lookup fails.
  static std::unique_ptr<TOBXHostEntry> Lookup(const std::string& host);
};
