// A TCP peer on a loopback address for socket tests: a listening socket on
// an ephemeral port whose connections the test accepts itself (AcceptOne) or
// that a peer thread accepts and serves (Start). Plus small bounded helpers
// on raw descriptors. Every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackPeer {
 public:
  // Listens on host ("127.0.0.1" or "::1") with the backlog; Listening()
  // is false when the address cannot be bound (no IPv6 on the machine).
  explicit LoopbackPeer(const std::string& host, int backlog = 16);
  // Stops the peer thread and closes every descriptor it holds.
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool Listening() const { return listen_fd_ >= 0; }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  std::u16string HostU() const;
  std::u16string PortU() const;
  int ListenFd() const { return listen_fd_; }

  // Accepts one connection on the calling thread within the bound; the
  // caller owns the descriptor. -1 when none came. Not with Start().
  int AcceptOne(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Starts the peer thread: it accepts connections one after another and
  // runs the session on each (on the peer thread), then closes it. Stop()
  // shuts a running session's descriptor down so that its reads end.
  void Start(std::function<void(int fd)> session);
  // Ends and joins the peer thread; idempotent.
  void Stop();

 private:
  void Run();

  std::string host_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_fds_[2] = {-1, -1};
  std::function<void(int)> session_;
  std::thread thread_;
  std::mutex mutex_;
  int current_fd_ = -1;    // under mutex_
  bool stopping_ = false;  // under mutex_
};

// Writes all bytes (waiting for room within the bound); false on failure.
bool WriteAllFd(int fd, const std::string& bytes,
                std::chrono::milliseconds bound = std::chrono::seconds(10));
// Reads until n bytes came, the peer closed, or the bound passed.
std::string ReadExactFd(int fd, size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(10));
// Reads until n bytes came, the peer closed, or none came for quiet: for a
// transfer whose length follows the machine's speed rather than one event.
std::string ReadExactFdWhileArriving(int fd, size_t n, std::chrono::milliseconds quiet);
// Reads until the peer closes or the bound passes.
std::string ReadUntilClosedFd(int fd, std::chrono::milliseconds bound = std::chrono::seconds(10));
// True when the descriptor carries FD_CLOEXEC.
bool IsCloseOnExec(int fd);

}  // namespace testsupport
