/*
 * Starts a child process that dies with its spawner and reports setup errors to the caller as
 * errno values. SpawnActions only records steps; SpawnTied resolves the program, forks, and has
 * the child replay them in the order added before it executes the program. A close-on-exec pipe
 * carries the outcome: an errno if a step failed, end of file once the exec succeeded.
 */
#include "tests/support/tied_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

void SpawnActions::Open(int fd, const std::string& path, int flags, mode_t mode) {
  actions_.push_back({Kind::Open, fd, -1, path, flags, mode});
}

void SpawnActions::Dup2(int from, int to) {
  // The target goes into fd and the source into from, so fd names the descriptor being set up for
  // Open and Dup2 alike.
  actions_.push_back({Kind::Dup2, to, from, std::string(), 0, 0});
}

void SpawnActions::Chdir(const std::string& dir) {
  actions_.push_back({Kind::Chdir, -1, -1, dir, 0, 0});
}

void SpawnActions::CloseFrom(int first) {
  actions_.push_back({Kind::CloseFrom, first, -1, std::string(), 0, 0});
}

namespace {

// The first executable entry of PATH for a name without a slash.
int Resolve(const std::string& file, bool search_path, std::string& path) {
  if (!search_path || file.find('/') != std::string::npos) {
    path = file;
    return 0;
  }
  const char* env = std::getenv("PATH");
  const std::string dirs = env != nullptr ? env : "/usr/bin:/bin";
  size_t start = 0;
  // With PATH "/usr/bin:/bin", the first colon is at 8, so "/usr/bin" is tried, then the search
  // goes on from 9 with "/bin", where no further colon marks the last entry.
  for (;;) {
    const size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return 0;
    }
    if (end == std::string::npos) return ENOENT;
    start = end + 1;
  }
}

// In the child after fork: only async-signal-safe calls. Reports errno
// through report_fd and ends.
[[noreturn]] void ChildFail(int report_fd) {
  // Saved first, because write may change errno.
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// In the child: closes the descriptors from first on except keep (the
// report pipe, closed by the exec itself).
void CloseDescriptorsFrom(int first, int keep) {
  const unsigned low = static_cast<unsigned>(first);
  const unsigned kept = static_cast<unsigned>(keep);
  bool done = true;
  // Two ranges leave a gap for keep: first 3 and keep 7 close 3 to 6, then 8 and up. If keep lies
  // below first, the second range alone starts at first.
  if (kept > low) done = ::close_range(low, kept - 1, 0) == 0;
  if (done && ::close_range(kept < low ? low : kept + 1, ~0U, 0) == 0) return;
  // A kernel without close_range: one by one, up to the limit.
  const long max = ::sysconf(_SC_OPEN_MAX);
  const int end = max > 0 && max < 65536 ? static_cast<int>(max) : 65536;
  for (int fd = first; fd < end; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

int SpawnTied(pid_t* pid, const std::string& file, bool search_path, const SpawnActions& actions,
              bool reset_signals, bool own_group, char* const argv[], char* const envp[]) {
  std::string path;
  // Resolved before the fork, since building strings allocates memory, which is not
  // async-signal-safe in the child of a threaded process.
  if (const int err = Resolve(file, search_path, path); err != 0) return err;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before the fork so that the child can compare its parent with it later.
  const pid_t spawner = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    if (reset_signals) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      // Ignored signals and the signal mask survive an exec, so both are reset; SIGKILL and
      // SIGSTOP cannot be changed.
      for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (own_group && ::setpgid(0, 0) != 0) ChildFail(report[1]);
    // Order matters: a Dup2 sees what earlier steps opened, and a relative path after a Chdir
    // starts from the new directory.
    for (const SpawnActions::Action& a : actions.actions_) {
      switch (a.kind) {
        case SpawnActions::Kind::Open: {
          const int fd = ::open(a.path.c_str(), a.flags, a.mode);
          if (fd < 0) ChildFail(report[1]);
          if (fd != a.fd) {
            if (::dup2(fd, a.fd) < 0) ChildFail(report[1]);
            ::close(fd);
          }
          break;
        }
        case SpawnActions::Kind::Dup2:
          // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag
          // is cleared by hand for the descriptor to reach the program.
          if (a.from == a.fd) {
            const int flags = ::fcntl(a.fd, F_GETFD);
            if (flags < 0 || ::fcntl(a.fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
              ChildFail(report[1]);
            }
          } else if (::dup2(a.from, a.fd) < 0) {
            ChildFail(report[1]);
          }
          break;
        case SpawnActions::Kind::Chdir:
          if (::chdir(a.path.c_str()) != 0) ChildFail(report[1]);
          break;
        case SpawnActions::Kind::CloseFrom:
          // The report pipe must stay open, or a later failure could not reach the parent.
          CloseDescriptorsFrom(a.fd, report[1]);
          break;
      }
    }
    // Killed with the spawner; a spawner already gone before the request
    // took effect would never send it, so the child ends itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report[1]);
    if (::getppid() != spawner) ::_exit(127);
    ::execve(path.c_str(), argv, envp);
    // Reached only if execve failed, as it does not return on success.
    ChildFail(report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    // Blocks until the child has executed the program or ended, so the caller learns of a failed
    // exec here.
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    // The failed child is reaped here, and *pid is left untouched.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Zero means success to the caller, so a reported errno of 0 is turned into ECHILD.
    return err != 0 ? err : ECHILD;
  }
  *pid = child;
  return 0;
}

}  // namespace testsupport
