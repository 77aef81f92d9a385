// A program started as a child process of the test, the way a shell starts
// it: an argument vector passed as is, an environment of the test's choice,
// standard input from /dev/null, standard output and standard error on pipes
// that the test reads. Tests of whole programs (the zuvconsole executable,
// the helper programs) use it.
//
//   testsupport::ChildProcess child({ZuvConsolePath(), "version"});
//   const testsupport::ChildResult r = child.Finish();
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.out, "...");
//
// Promises: Finish never waits longer than its bound; a child still running
// then is killed (SIGKILL) and reaped, and the result says so. The
// destructor kills and reaps a child that was not finished, so no test
// leaves a process behind. One thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // "NAME=value" entries; the child gets exactly these.
  std::vector<std::string> env;
  // Working directory of the child; empty: the test's.
  std::string cwd;
  // Descriptors of the test handed to the child: {test's fd, child's fd}.
  std::vector<std::pair<int, int>> inherit;
  // Capacity of the standard-output pipe in bytes (0: the system's default);
  // a small one makes the child block once that much is unread.
  int stdout_pipe_size = 0;
};

struct ChildResult {
  bool exited = false;                   // ended by exit (exit_code valid)
  int exit_code = -1;                    // its exit status
  int signal = 0;                        // the signal that ended it, 0 for none
  bool timed_out = false;                // Finish's bound passed; the child was killed
  std::string out;                       // everything written to standard output
  std::string err;                       // everything written to standard error
  std::chrono::milliseconds elapsed{0};  // from the start to its end
};

// The environment most tests give a child: LANG=C.UTF-8, and the
// sanitizers' settings, TMPDIR and ALSA_CONFIG_PATH of the test's own
// environment. In ChildOptions::env a later entry of a name replaces an
// earlier one.
std::vector<std::string> DefaultChildEnv();
// Options with that environment and nothing else.
ChildOptions DefaultChildOptions();

class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv; a failed start fails the test.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const ChildOptions& options = DefaultChildOptions());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not ended (it is not reaped by this call when
  // it still runs; an ended child is reaped and its status kept).
  bool Running();
  // Reads standard output and standard error until the child has closed
  // both and ended, at most bound in all.
  ChildResult Finish(std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

 private:
  void Reap(int status);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  ChildResult result_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace testsupport
