/*
 * Opens a listening TCP socket on a numeric loopback address and hands its connections either to
 * the calling thread or to one peer thread that serves them in turn. The peer thread sleeps in
 * poll on the listening socket and a wake pipe; Stop reaches it through that pipe and two fields
 * shared under a mutex. The free functions build deadline-bound loops from non-blocking socket
 * calls, polling between attempts.
 */
#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as an endless wait; 0 still checks readiness
// once.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// listen_fd_ is set last, so every early return leaves Listening() false. The host must be a
// numeral, as inet_pton resolves no names; a colon selects IPv6.
LoopbackPeer::LoopbackPeer(const std::string& host, int backlog) : host_(host) {
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return;
    len = sizeof(sockaddr_in);
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (family == AF_INET6) {
    const int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // The zeroed port asks the kernel for a free one, and getsockname then overwrites ss with the
  // port it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
}

LoopbackPeer::~LoopbackPeer() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::u16string LoopbackPeer::HostU() const {
  return std::u16string(host_.begin(), host_.end());
}

std::u16string LoopbackPeer::PortU() const {
  const std::string p = std::to_string(port_);
  return std::u16string(p.begin(), p.end());
}

int LoopbackPeer::AcceptOne(std::chrono::milliseconds bound) {
  if (listen_fd_ < 0) return -1;
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
  return accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Does nothing without a listening socket or while a thread is joinable. Pipe and session are set
// before the thread exists, so Run can read them unlocked.
void LoopbackPeer::Start(std::function<void(int fd)> session) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) return;
  session_ = std::move(session);
  thread_ = std::thread([this] { Run(); });
}

void LoopbackPeer::Stop() {
  if (!thread_.joinable()) return;
  {
    // Under the mutex, either Run has already published its descriptor and it is shut down here,
    // or Run later sees stopping_ and closes the new connection itself.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (current_fd_ >= 0) shutdown(current_fd_, SHUT_RDWR);
  }
  const char byte = 1;
  (void)!write(wake_fds_[1], &byte, 1);
  thread_.join();
  // Closed only after the join, since Run polls the read end.
  close(wake_fds_[0]);
  close(wake_fds_[1]);
  wake_fds_[0] = wake_fds_[1] = -1;
}

void LoopbackPeer::Run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      current_fd_ = fd;
    }
    // Runs without the mutex, or Stop could not shut the descriptor down meanwhile. The session
    // must not close it; that happens below.
    if (session_) session_(fd);
    {
      // Cleared before the close, so Stop cannot shut down a reused descriptor number.
      std::lock_guard<std::mutex> lock(mutex_);
      current_fd_ = -1;
    }
    close(fd);
  }
}

bool WriteAllFd(int fd, const std::string& bytes, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT leaves
    // the waiting to poll, which keeps the deadline.
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, MillisLeft(deadline)) != 1) return false;
  }
  return true;
}

namespace {

// Reads until n bytes came, the peer closed, or the deadline passed; with
// moving, every byte that comes puts the deadline bound after it.
std::string ReadFd(int fd, size_t n, std::chrono::milliseconds bound, bool moving) {
  auto deadline = Clock::now() + bound;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(deadline)) != 1) break;
    // The cap leaves bytes past n in the socket: for n = 70000, a full first read of 65536 leaves
    // room for 4464.
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
    if (moving) deadline = Clock::now() + bound;
  }
  return out;
}

}  // namespace

std::string ReadExactFd(int fd, size_t n, std::chrono::milliseconds bound) {
  return ReadFd(fd, n, bound, false);
}

std::string ReadExactFdWhileArriving(int fd, size_t n, std::chrono::milliseconds quiet) {
  return ReadFd(fd, n, quiet, true);
}

std::string ReadUntilClosedFd(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(deadline)) != 1) break;
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool IsCloseOnExec(int fd) {
  // The failure value -1 has every bit set, so the flag test alone would report true for a bad
  // descriptor.
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace testsupport
