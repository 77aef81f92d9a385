// A process that `zuvconsole daemon` detached, got back as the test's own
// child: the harness is the subreaper, so once the intermediate process has
// ended the daemon can be waited for and reaped like any child.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

// A daemonized process of the test: its own child once the intermediate
// process is gone (the harness is subreaper). Stopped by its PID and reaped
// when the test leaves it running.
class DaemonChild {
 public:
  DaemonChild() = default;
  ~DaemonChild() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(Within(Ms(5000)))) {
      ::kill(pid_, SIGKILL);
      WaitExit(Within(Ms(5000)));
    }
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  void Adopt(pid_t pid) { pid_ = pid; }
  pid_t Pid() const { return pid_; }

  // Reaps it when it ends before deadline: its wait status.
  std::optional<int> WaitExit(TimePoint deadline) {
    if (reaped_) return status_;
    const int pidfd = ::pidfd_open(pid_, 0);
    if (pidfd < 0) return std::nullopt;
    std::optional<int> result;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        result = status;
        break;
      }
      if (r < 0) break;  // not (or no longer) our child
      const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    ::close(pidfd);
    return result;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace acceptance
