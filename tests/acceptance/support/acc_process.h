// A process of a whole-program test (the daemon under test, the fake server
// program, paplay, parec, a one-shot zuvconsole command): started with
// posix_spawn into a process group of its own, standard input on a pipe (or
// /dev/null), standard output and standard error read by a reader thread
// that stamps every line with Clock (CLOCK_MONOTONIC) as it arrives, and no
// other descriptor (nothing the test process inherited reaches it).
//
//   Process p({"/bin/sh", "-c", "echo hi; read x; echo got $x"}, options);
//   auto hi = p.WaitLine(Is("hi"), Within(Ms(2000)));
//   p.Send("there\n");
//   auto got = p.WaitLine(Is("got there"), Within(Ms(2000)), hi->index + 1);
//   ExitStatus st = p.Stop();           // SIGTERM, then SIGKILL; reaped
//
// Teardown. Stop() sends SIGTERM to the PID, waits up to its bound, then
// SIGKILL to the PID; once the process is reaped, whatever is left of its
// process group (children it started) gets SIGKILL through the group's ID,
// which is the process's PID. Nothing is ever signalled by name. The
// destructor stops a process that still runs. The reader thread is the only
// one that reaps (through a pidfd), so the exit's stamp is as exact as a
// line's.
//
// Promises: every wait takes a deadline and never blocks past it; a miss
// returns nothing (it adds no test failure: the caller says what it wanted).
// A raw line transform (options.transform) runs on the reader thread before
// a line is stored: the daemon's reader checks and strips its log stamps
// there. The object may be used from several threads; lines and the exit
// are kept until it is destroyed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/acceptance/support/acc_pattern.h"
#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

enum class Stream { Out, Err };

struct Line {
  size_t index = 0;  // position among the lines of its stream, from 0
  TimePoint at;      // when the reader got it
  Stream stream = Stream::Out;
  std::string text;   // without the line end (and, for the daemon, the stamp)
  std::string stamp;  // the daemon's stamp that was stripped; else empty
};

struct ExitStatus {
  bool exited = false;  // ended by exit; code is its status
  int code = -1;
  int signal = 0;  // the signal that ended it, 0 for none
  TimePoint at;    // when it was reaped
  // "exit 0", "signal 9 (Killed)".
  std::string Describe() const;
};

struct ProcessOptions {
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> env;
  // Working directory; empty: the test's.
  std::string cwd;
  // Standard input on a pipe the test writes (Send); else /dev/null.
  bool stdin_pipe = true;
  // Runs on the reader thread on each complete line before it is stored;
  // may rewrite text and set stamp.
  std::function<void(Line&)> transform;
  // When set, standard output is binary: every chunk goes here as read, on
  // the reader thread, and no lines are made of it (parec's samples).
  std::function<void(const char* data, size_t n, TimePoint at)> raw_stdout;
  // A name for dumps ("daemon", "fake", "parec"); default argv[0]'s base.
  std::string name;
};

class Process {
 public:
  // Starts argv[0] (a path, or a name searched in PATH) with argv. A start
  // that fails adds a test failure; Started() is then false.
  Process(const std::vector<std::string>& argv, ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Name() const { return name_; }
  TimePoint StartedAt() const { return started_at_; }
  const std::vector<std::string>& Argv() const { return argv_; }

  // Writes bytes to standard input; false when it is closed or the reader
  // is gone (EPIPE never raises SIGPIPE in the test).
  bool Send(const std::string& bytes);
  void CloseStdin();

  // The first line of standard output at or after index from that matches,
  // waiting until deadline.
  std::optional<Line> WaitLine(const LinePattern& pattern, TimePoint deadline, size_t from = 0);
  // The same on standard error.
  std::optional<Line> WaitErrLine(const LinePattern& pattern, TimePoint deadline,
                                  size_t from = 0);
  // Line number index of standard output, once it has arrived.
  std::optional<Line> WaitLineAt(size_t index, TimePoint deadline);
  // True when no line of standard output at or after from matches up to
  // until: the window is observed (waits until then unless one comes).
  bool NoLineUntil(const LinePattern& pattern, TimePoint until, size_t from = 0);
  // Waits until pred(the lines of standard output, the exit if reaped) is
  // true or deadline passes; pred's last value. pred runs under the
  // object's lock, on every change: keep it short, call nothing of this.
  bool WaitFor(const std::function<bool(const std::vector<Line>& lines,
                                        const std::optional<ExitStatus>& exit)>& pred,
               TimePoint deadline);
  // Snapshots.
  std::vector<Line> Lines() const;
  std::vector<Line> ErrLines() const;
  size_t LineCount() const;
  std::vector<Line> Matching(const LinePattern& pattern, size_t from = 0) const;
  size_t Count(const LinePattern& pattern, size_t from = 0) const;
  // Every byte of standard output / error as read (lines joined with '\n',
  // the daemon's stamps kept).
  std::string RawOut() const;
  std::string RawErr() const;

  // Sends sig to the PID (not once it was reaped).
  void Signal(int sig);
  // True while not reaped.
  bool Running() const;
  // The exit, once reaped before deadline.
  std::optional<ExitStatus> WaitExit(TimePoint deadline);
  // Both output pipes at end of file (every holder of them ended) before
  // deadline.
  bool WaitOutputClosed(TimePoint deadline);
  // SIGTERM, then SIGKILL after term_bound; the group's rest SIGKILLed;
  // reaped. Returns the exit (the earlier one if it had ended already).
  ExitStatus Stop(Ms term_bound = Bound(Ms(5000)));
  // The exit, if reaped.
  std::optional<ExitStatus> Exit() const;

  // Both streams merged in arrival order, each line with its offset from
  // origin and its stream; the exit at the end. For failure dumps.
  std::string Transcript(TimePoint origin) const;

 private:
  void ReaderLoop();
  void TakeBytes(Stream stream, const char* data, size_t n, TimePoint at);
  void StoreLine(Stream stream, std::string text, TimePoint at);
  std::optional<Line> WaitIn(const std::vector<Line>& lines, const LinePattern& pattern,
                             TimePoint deadline, size_t from);

  std::string name_;
  std::vector<std::string> argv_;
  std::function<void(Line&)> transform_;
  std::function<void(const char*, size_t, TimePoint)> raw_stdout_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: stops the reader
  TimePoint started_at_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> out_;      // under mu_
  std::vector<Line> err_;      // under mu_
  std::string partial_[2];     // reader thread only
  std::string raw_[2];         // under mu_
  std::optional<ExitStatus> exit_;  // under mu_
  bool out_closed_ = false;    // under mu_
  bool err_closed_ = false;    // under mu_
  std::mutex stdin_mu_;        // Send and CloseStdin
};

}  // namespace acceptance
