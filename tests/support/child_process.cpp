/*
 * Starts a program with its output on two pipes, gathers what it writes and collects its exit
 * status exactly once. The constructor sets up descriptors, arguments and environment and spawns;
 * Finish then polls both pipes and a pidfd together until all are done or the bound passes. The
 * reaped_ flag links the methods: once it is set, nothing signals or waits for the pid again.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/tied_spawn.h"

namespace testsupport {

namespace {

// The descriptor is set to -1, so a second call does nothing and Finish can tell by the value
// which pipes are still open.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; false at end of file or on an error.
bool Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    // One successful read ends the call. The pipe is blocking, so a further read could hang;
    // Finish polls again instead.
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::vector<std::string> DefaultChildEnv() {
  std::vector<std::string> env{"LANG=C.UTF-8"};
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR",
        "ALSA_CONFIG_PATH"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

ChildOptions DefaultChildOptions() {
  ChildOptions options;
  options.env = DefaultChildEnv();
  return options;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the test's ends out of the child. The copies made by dup2 onto 1 and 2
  // don't carry the flag and stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  if (options.stdout_pipe_size > 0 && ::fcntl(out[1], F_SETPIPE_SZ, options.stdout_pipe_size) < 0) {
    ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
  }
  // Killed with the test process if that ends first.
  SpawnActions actions;
  actions.Open(0, "/dev/null", O_RDONLY);
  actions.Dup2(out[1], 1);
  actions.Dup2(err[1], 2);
  // dup2 onto the same number would keep close-on-exec: hand such a
  // descriptor over through a copy.
  std::vector<int> copies;
  for (const auto& [from, to] : options.inherit) {
    int source = from;
    if (source == to) {
      // The copy gets the lowest free number from 200 up, away from the low numbers a child is
      // usually given.
      source = ::fcntl(from, F_DUPFD_CLOEXEC, 200);
      copies.push_back(source);
    }
    actions.Dup2(source, to);
  }
  if (!options.cwd.empty()) actions.Chdir(options.cwd);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A later entry of a name replaces an earlier one, so a test can override
  // what the default environment passes on.
  std::vector<char*> envp;
  for (const std::string& e : options.env) {
    const std::string name = e.substr(0, e.find('='));
    bool replaced = false;
    for (char*& kept : envp) {
      // The check for '=' right after the name makes it match whole: LANG doesn't replace an entry
      // for LANGUAGE. A replaced entry keeps its earlier position.
      if (std::strncmp(kept, name.c_str(), name.size()) == 0 && kept[name.size()] == '=') {
        kept = const_cast<char*>(e.c_str());
        replaced = true;
      }
    }
    if (!replaced) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  started_ = std::chrono::steady_clock::now();
  const int rc = SpawnTied(&pid_, argv[0], false, actions, false, false, args.data(), envp.data());
  // The child has its own copies by now. A write end left open here would keep the pipes from ever
  // reaching end of file.
  for (int fd : copies) ::close(fd);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    // Marking a failed start as reaped keeps kill and waitpid away from pid -1, which to kill
    // means every process the test may signal.
    pid_ = -1;
    reaped_ = true;
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

void ChildProcess::Reap(int status) {
  // After waitpid the kernel may give the pid to another process, so this flag has to guard later
  // signals.
  reaped_ = true;
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) Reap(status);
  return !reaped_;
}

ChildResult ChildProcess::Finish(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // A pidfd becomes readable when the process ends, so one poll can wait for output and for the
  // end.
  int pidfd = reaped_ ? -1 : ::pidfd_open(pid_, 0);
  if (!reaped_ && pidfd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  // The end of the child alone isn't enough: a process it started may still hold a pipe open, and
  // then reading goes on up to the bound.
  while (out_fd_ >= 0 || err_fd_ >= 0 || !reaped_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (!reaped_ && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (n == 0) break;
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd_) {
        // A pipe is closed at end of file, not at hang-up, so output still buffered after the
        // child's end is read first.
        if (!Drain(out_fd_, result_.out)) CloseFd(out_fd_);
      } else if (fds[i].fd == err_fd_) {
        if (!Drain(err_fd_, result_.err)) CloseFd(err_fd_);
      } else {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) Reap(status);
      }
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Only a child not yet reaped counts as timed out. One that ended while its pipes stayed open
  // keeps its own exit status.
  if (!reaped_) {
    result_.timed_out = true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  return result_;
}

}  // namespace testsupport
