// The socket call layer under the block socket: thin wrappers of the
// system's socket calls (each returns the system's result, -1 with errno on
// failure; every descriptor they create is close-on-exec), and the name
// resolution that turns host and port texts into socket addresses and back.
// Any thread; the resolver calls are the reentrant ones.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// A socket address large enough for IPv6 (28 bytes): family, port in
// network order, then the IPv4 address or the IPv6 flow, address and scope.
union TSockAddr {
  sockaddr Addr;
  sockaddr_in In4;
  sockaddr_in6 In6;
};
static_assert(sizeof(TSockAddr) == 28, "socket address of 28 bytes");

// 16 for IPv4, 28 for IPv6, the full record size for any other family.
socklen_t SockAddrLength(const TSockAddr& addr);

// socket() with SOCK_CLOEXEC added to the type.
int32_t Socket(int32_t family, int32_t type, int32_t protocol);
int32_t Bind(int32_t handle, const TSockAddr& addr);
int32_t Connect(int32_t handle, const TSockAddr& addr);
int32_t Listen(int32_t handle, int32_t backlog);
// accept4() with SOCK_CLOEXEC; addr receives the peer's address (zeroed
// first, so a failure leaves it zero).
int32_t Accept(int32_t handle, TSockAddr& addr);
int32_t Shutdown(int32_t handle, int32_t how);
int32_t CloseSocket(int32_t handle);
// len below 0 counts as 0. flags are passed as given.
int32_t Send(int32_t handle, const void* buf, int32_t len, int32_t flags);
int32_t Recv(int32_t handle, void* buf, int32_t len, int32_t flags);
int32_t SendTo(int32_t handle, const void* buf, int32_t len, int32_t flags, const TSockAddr& to);
int32_t RecvFrom(int32_t handle, void* buf, int32_t len, int32_t flags, TSockAddr& from);
// Fill addr (zeroed first).
int32_t GetSockName(int32_t handle, TSockAddr& addr);
int32_t GetPeerName(int32_t handle, TSockAddr& addr);
int32_t SetSockOpt(int32_t handle, int32_t level, int32_t name, const void* value, socklen_t len);
int32_t GetSockOpt(int32_t handle, int32_t level, int32_t name, void* value, socklen_t& len);
int32_t IoctlSocket(int32_t handle, unsigned long request, int& arg);
// Waits up to timeout_ms (negative = no limit) for the events (POLLIN,
// POLLOUT) on one handle: 1 ready (also on an error or hang-up condition,
// which the next call reports), 0 timed out, -1 with errno. poll() rather
// than select(), which cannot take handles above 1023; an interrupted wait
// goes on with the time that is left.
int32_t PollHandle(int32_t handle, int16_t events, int32_t timeout_ms);
// The machine's host name; empty when the call fails.
std::string GetHostName();

// Resolves host and port (ASCII texts) into addr, zeroed first. family
// AF_INET or AF_INET6 makes one pass for that family; AF_UNSPEC makes an IPv4
// pass then an IPv6 pass when prefer_ip4 is set (the other order when not),
// the second only when the first failed and only_prefered is false. Within a
// pass "0.0.0.0" and "::0" give the pass family's wildcard address and
// "127.0.0.1" and "::1" its loopback address. Returns 0, or -7 when no pass
// found an address.
int32_t ResolveToSockAddr(TSockAddr& addr, const std::string& host, const std::string& port,
                          int32_t family, int32_t protocol, int32_t socktype, bool prefer_ip4,
                          bool only_prefered);
// Dotted IPv4; an IPv4-mapped IPv6 address as its dotted IPv4 address; any
// other IPv6 address in canonical text (no leading zeros, no scope); ""
// for any other family.
std::string SockAddrToText(const TSockAddr& addr);
// The port in host order; 0 for a family without ports.
uint16_t SockAddrPort(const TSockAddr& addr);
// Every address of name as text, without repeats: for AF_INET or AF_UNSPEC
// the IPv4 addresses ("localhost" in any case gives "127.0.0.1", an IPv4
// text gives itself), then for AF_INET6 or AF_UNSPEC the IPv6 addresses
// ("localhost" gives "::1", an IPv6 text itself, at most 254 others). A name
// that does not resolve leaves the list empty.
void ResolveAllAddresses(const std::string& name, int32_t family, int32_t protocol,
                         int32_t socktype, std::vector<std::string>& list);
// A decimal port text gives its number (0 above 65535); a service name the
// number from the system's service table; anything else 0.
uint16_t ResolvePortNumber(const std::string& port, int32_t family, int32_t protocol,
                           int32_t socktype);
