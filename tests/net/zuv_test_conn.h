// A concrete TZUVConnection for the connection's tests: one end of a real
// connected stream socket (socketpair or loopback TCP), registered with a
// real eventfd waiter, mapping results as the socket connection does (0
// bytes or ECONNRESET -> peer closed, EAGAIN -> ok 0, else error). It counts
// closes, interruptions, socket calls, waits and EBADF results, and can
// inject one receive failure. Also helpers that make socket pairs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_sock.h"
#include "net/obx_zuv_conn.h"

class TZUVTestConn : public TZUVConnection {
 public:
  explicit TZUVTestConn(bool raise_on_peer_close = true)
      : TZUVConnection(raise_on_peer_close), waiter_(CreateEventWaiter(1)) {}
  ~TZUVTestConn() override {
    CloseFd();
    try {
      waiter_->Close();
    } catch (...) {
    }
  }

  // The descriptor (non-blocking, close-on-exec) that the next Connect takes
  // over; the connection owns it from then on.
  void SetPendingFd(int fd) { pending_fd_ = fd; }
  // Connect with that descriptor (records the calling thread as the owner).
  void ConnectFd(int fd) {
    SetPendingFd(fd);
    Connect();
  }

  int Fd() {
    std::lock_guard<std::mutex> lock(fd_lock_);
    return fd_;
  }
  int Closes() const { return closes_.load(); }
  std::thread::id LastCloseThread() {
    std::lock_guard<std::mutex> lock(fd_lock_);
    return close_thread_;
  }
  int Interrupts() const { return interrupts_.load(); }
  int BadDescriptorResults() const { return ebadf_.load(); }
  int RecvCalls() const { return recv_calls_.load(); }
  int SendCalls() const { return send_calls_.load(); }
  // Waits begun through the wait operations (not the drains of ResetWake).
  int Waits() const { return waits_.load(); }
  // The next Recv fails with this errno instead of calling recv.
  void FailNextRecv(int e) { fail_recv_errno_ = e; }

  bool IsOpen() override { return fd_ != -1; }

  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override {
    recv_calls_.fetch_add(1);
    count = 0;
    if (fail_recv_errno_ != 0) {
      last_recv_errno_ = fail_recv_errno_;
      fail_recv_errno_ = 0;
      return zior_Error;
    }
    if (size < 1) return zior_OK;
    const ssize_t r = recv(fd_, buffer, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      count = static_cast<int32_t>(r);
      last_recv_errno_ = 0;
      return zior_OK;
    }
    if (r == 0) {
      // An orderly close reads as a reset, as in the socket layer.
      last_recv_errno_ = ECONNRESET;
      return zior_PeerClosed;
    }
    const int e = errno;
    last_recv_errno_ = e;
    if (e == EBADF) ebadf_.fetch_add(1);
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      last_recv_errno_ = 0;
      return zior_OK;
    }
    return e == ECONNRESET ? zior_PeerClosed : zior_Error;
  }

  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override {
    send_calls_.fetch_add(1);
    count = 0;
    if (size < 1) return zior_OK;
    const ssize_t r = send(fd_, buffer, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      count = static_cast<int32_t>(r);
      last_send_errno_ = 0;
      return zior_OK;
    }
    const int e = errno;
    last_send_errno_ = e;
    if (e == EBADF) ebadf_.fetch_add(1);
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return zior_OK;
    return e == ECONNRESET ? zior_PeerClosed : zior_Error;
  }

  void Close() override {
    CloseFd();
    Reset();
  }
  void Shutdown() override { CloseFd(); }

  std::u16string LastSendErrorText() override { return SocketErrorText(last_send_errno_); }
  std::u16string LastRecvErrorText() override { return SocketErrorText(last_recv_errno_); }
  void Wake() override { waiter_->Wake(); }
  // The waiter drains its wake channel inside a wait; a wait that does not
  // block does it here.
  void ResetWake() override {
    TWaitParams p;
    p.Timeout = 0;
    waiter_->Wait(p);
  }
  int32_t LastErrorCode() override { return last_recv_errno_; }
  uint8_t PollConnect(uint32_t) override { return 0; }
  uint8_t ConnectTimeCheck(uint32_t) override { return 2; }
  void FinishConnect() override {}
  void AbortConnect(int32_t) override {}
  uint32_t PendingWaitTime() override { return 0; }
  uint8_t PendingInterest() override { return 0; }

 protected:
  void DoConnect() override {
    TZUVConnection::DoConnect();
    CloseFd();
    std::lock_guard<std::mutex> lock(fd_lock_);
    fd_ = pending_fd_;
    pending_fd_ = -1;
    if (fd_ != -1) res_ = waiter_->Register(this, fd_);
  }
  uint8_t DoBeginConnect() override {
    DoConnect();
    return fd_ != -1 ? 0 : 1;
  }
  TWaiterResult DoWaitWake(uint32_t ms) override {
    waits_.fetch_add(1);
    return waiter_->WaitWakeup(ms);
  }
  TWaiterResult DoWaitReadable(uint32_t ms) override { return WaitFor(ms, 1); }
  // Write interest only: a pending readable event must not end a wait for
  // room to write.
  TWaiterResult DoWaitWritable(uint32_t ms) override { return WaitFor(ms, 2); }
  TWaiterResult DoWaitEvents(uint32_t ms, uint8_t interest) override {
    return WaitFor(ms, interest);
  }
  void InterruptIo() override {
    interrupts_.fetch_add(1);
    std::lock_guard<std::mutex> lock(fd_lock_);
    if (fd_ != -1 && shutdown(fd_, SHUT_RDWR) != 0 && errno == EBADF) ebadf_.fetch_add(1);
  }

 private:
  TWaiterResult WaitFor(uint32_t ms, uint8_t interest) {
    waits_.fetch_add(1);
    if (res_ == nullptr) return waiter_->WaitWakeup(ms);
    waiter_->SetInterest(res_, interest);
    TWaitParams p;
    p.Timeout = ms;
    return waiter_->Wait(p);
  }
  // Close and InterruptIo meet under fd_lock_, so a shutdown never reaches a
  // descriptor number that was closed and handed out again.
  void CloseFd() {
    std::lock_guard<std::mutex> lock(fd_lock_);
    if (fd_ == -1) return;
    waiter_->Unregister(res_);
    res_ = nullptr;
    if (close(fd_) != 0 && errno == EBADF) ebadf_.fetch_add(1);
    fd_ = -1;
    closes_.fetch_add(1);
    close_thread_ = std::this_thread::get_id();
  }

  std::unique_ptr<TWaiter2LinuxEventfd> waiter_;
  std::mutex fd_lock_;
  int fd_ = -1;  // written by the owner under fd_lock_
  TWaitResource* res_ = nullptr;
  int pending_fd_ = -1;
  int last_recv_errno_ = 0;
  int last_send_errno_ = 0;
  int fail_recv_errno_ = 0;
  std::thread::id close_thread_;
  std::atomic<int> closes_{0};
  std::atomic<int> interrupts_{0};
  std::atomic<int> ebadf_{0};
  std::atomic<int> recv_calls_{0};
  std::atomic<int> send_calls_{0};
  std::atomic<int> waits_{0};
};

namespace zuvconntest {

// AF_UNIX stream pair, both ends non-blocking and close-on-exec.
inline void MakeSocketPair(int& conn_end, int& peer_end) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  conn_end = fds[0];
  peer_end = fds[1];
}

// A connected loopback TCP pair on an ephemeral port, both ends non-blocking
// and close-on-exec; peer_sndbuf/conn_sndbuf above 0 shrink the send buffers.
inline void MakeTcpPair(int& conn_end, int& peer_end, int conn_sndbuf = 0) {
  conn_end = peer_end = -1;
  const int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(lst, -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lst, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(c, -1);
  if (conn_sndbuf > 0) setsockopt(c, SOL_SOCKET, SO_SNDBUF, &conn_sndbuf, sizeof conn_sndbuf);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the socket connection does
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int s = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_NE(s, -1);
  close(lst);
  ASSERT_EQ(SetNonBlocking(c), 0);
  conn_end = c;
  peer_end = s;
}

// Writes all of data to a non-blocking descriptor, waiting for room with
// poll; false on failure.
inline bool PeerWrite(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Reads exactly n bytes from a non-blocking descriptor (poll-bounded);
// what was read when the peer closed or the bound passed.
inline std::string PeerRead(int fd, size_t n, int bound_ms = 10000) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, bound_ms) != 1) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

// Closes with SO_LINGER 0, so the other end receives a reset.
inline void CloseWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace zuvconntest
