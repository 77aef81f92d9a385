// Helpers of the server-checker and system-manager tests: a connection
// maker with short time-outs, a listener whose connects stay pending (its
// accept queue is full and SYNs are dropped), a count of the pending
// connects to a port, and an event log the threads write and tests wait on.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/types/obx_zuv_setup_types.h"
#include "net/obx_zuv_conn_mk.h"
#include "tests/support/test_support.h"

namespace linkcheck {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<Millis>(b - a).count();
}

// A maker that connects directly, with a read time-out of activity_s
// seconds and a connect time-out of connect_s seconds.
inline std::unique_ptr<TZUVConnectionMaker> MakeMaker(int32_t activity_s = 3,
                                                      int32_t connect_s = 10) {
  TZUVInternetParams internet;
  internet.ProxyType = ZUV_PROXY_TYPE_NONE;
  internet.ActivityTimeout = activity_s;
  internet.ConnectTimeout = connect_s;
  return std::make_unique<TZUVConnectionMaker>(internet);
}

// A listener on 127.0.0.1 with backlog 0 that never accepts, its queue
// filled by connects of its own: a further connect to it stays pending.
// Held() is false where the system does not drop SYNs (skip the test then).
class HeldListener {
 public:
  HeldListener() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 0) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8 && !held_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      fillers_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      if (errno != EINPROGRESS) return;
      pollfd p{fd, POLLOUT, 0};
      held_ = poll(&p, 1, 500) == 0;
    }
  }
  ~HeldListener() {
    for (int fd : fillers_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  bool Held() const { return held_; }
  uint16_t Port() const { return port_; }
  // Connects to the port still waiting for their handshake, the fillers' one
  // included (so a client's connect shows as one more).
  int Pending() const {
    int n = 0;
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return -1;
    char line[512];
    unsigned remote_port = 0;
    unsigned state = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // "sl local_address rem_address st": rem_address is ADDR:PORT in hex.
      if (std::sscanf(line, " %*d: %*8x:%*4x %*8x:%4x %2x", &remote_port, &state) == 2 &&
          remote_port == port_ && state == 2 /* SYN_SENT */) {
        ++n;
      }
    }
    std::fclose(f);
    return n;
  }
  // Waits until more than base connects are pending.
  bool WaitClientPending(int base, Millis bound = Millis(10000)) const {
    return testsupport::WaitUntil([&] { return Pending() > base; }, bound);
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool held_ = false;
  std::vector<int> fillers_;
};

// Entries written by event handlers on a worker thread, waited for by the
// test thread.
template <typename Entry>
class EventLog {
 public:
  void Add(Entry e) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> hold(mu_);
    return entries_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return entries_.size();
  }
  // Until pred holds over the entries or the bound passes; the last value.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
               Millis bound = Millis(10000)) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, bound, [&] { return pred(entries_); });
  }
  bool WaitSize(size_t n, Millis bound = Millis(10000)) const {
    return WaitFor([n](const std::vector<Entry>& v) { return v.size() >= n; }, bound);
  }
  // Until n entries, for as long as they keep coming: false only when none
  // came for quiet. For a run of many checks, whose length follows the
  // machine's speed rather than one event's.
  bool WaitSizeWhileGrowing(size_t n, Millis quiet = Millis(10000)) const {
    return WaitWhileGrowing([n](const std::vector<Entry>& v) { return v.size() >= n; }, quiet);
  }
  // Until pred holds over the entries, for as long as entries keep coming:
  // false only when none came for quiet.
  bool WaitWhileGrowing(const std::function<bool(const std::vector<Entry>&)>& pred,
                        Millis quiet = Millis(10000)) const {
    std::unique_lock<std::mutex> hold(mu_);
    while (!pred(entries_)) {
      const size_t before = entries_.size();
      if (!cv_.wait_for(hold, quiet, [&] { return entries_.size() > before; })) {
        return pred(entries_);
      }
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace linkcheck
