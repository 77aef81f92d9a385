/*
 * Runs a child with its standard streams redirected and turns its output into stored lines that
 * callers can wait for. The constructor spawns the child, then leaves the output descriptors and
 * the pidfd to the reader thread. ReaderLoop hands bytes to TakeBytes, which cuts them at
 * newlines, and StoreLine appends each line. Lines, raw bytes, closed flags and the exit are
 * shared under mu_; waiters sleep on cv_. Standard input has a mutex of its own, so a Send blocked
 * on a full pipe does not hold up the reader.
 */
#include "tests/acceptance/support/acc_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "tests/support/tied_spawn.h"

namespace acceptance {

namespace {

// Resets the caller's variable, so a second call does nothing instead of closing a number that may
// since belong to another descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged until the spawn is
// done. The null pointer ends the list.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A write into the pipe of a child that has ended must fail with EPIPE, not
// end the test.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// "/bin/sh" gives "sh"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) return "exit " + std::to_string(code);
  if (signal != 0) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "not ended";
}

Process::Process(const std::vector<std::string>& argv, ProcessOptions options)
    : name_(options.name.empty() && !argv.empty() ? BaseName(argv[0]) : options.name),
      argv_(argv),
      transform_(std::move(options.transform)),
      raw_stdout_(std::move(options.raw_stdout)) {
  IgnoreSigpipeOnce();
  if (argv.empty()) {
    ADD_FAILURE() << "Process: empty argument vector";
    return;
  }
  // Without a stdin pipe both stay -1: the close below does nothing, and stdin_fd_ becomes -1,
  // which Send takes as closed.
  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a write
  // end would hold back end of file.
  if ((options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // Every signal back to its default, none blocked, a process group of its
  // own; killed with the test process if that ends first.
  testsupport::SpawnActions actions;
  if (options.stdin_pipe) {
    actions.Dup2(in[0], 0);
  } else {
    actions.Open(0, "/dev/null", O_RDONLY);
  }
  actions.Dup2(out[1], 1);
  actions.Dup2(err[1], 2);
  // Nothing else: a descriptor the test process inherited would take a
  // number in the child, which a test of descriptor limits counts.
  actions.CloseFrom(3);
  if (!options.cwd.empty()) actions.Chdir(options.cwd);
  auto args = CStrings(argv);
  auto envp = CStrings(options.env);
  // Taken before the spawn, so no line can carry a stamp earlier than the start.
  started_at_ = Clock::now();
  const int rc = testsupport::SpawnTied(&pid_, argv[0], true, actions, true, true, args.data(),
                                        envp.data());
  // The child's ends must be closed here: with a write end still open in this process, the reader
  // would never see end of file.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  stdin_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    // Started, Signal and Stop take a positive pid_ as a child that was started.
    pid_ = -1;
    CloseFd(stdin_fd_);
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    return;
  }
  // The pidfd turns readable when the child ends, so one poll covers both output and exit.
  pidfd_ = ::pidfd_open(pid_, 0);
  if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because the reader uses the descriptors without a lock.
  reader_ = std::thread([this] { ReaderLoop(); });
}

Process::~Process() {
  if (pid_ > 0) Stop();
  // A process that left the group may still hold an output pipe open after Stop. The event ends
  // the reader even then.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Joined before the descriptors are closed, as the reader still polls them until it returns.
  if (reader_.joinable()) reader_.join();
  bool reaped = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reaped = exit_.has_value();
  }
  if (pid_ > 0 && !reaped) {
    // Only if the reader could not reap it (no pidfd).
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(stdin_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(pidfd_);
  CloseFd(wake_fd_);
}

// Builds the poll set anew each round, since streams drop out at end of file and the pidfd after
// reaping. Returns once both outputs are closed and the child is reaped, or when woken.
void Process::ReaderLoop() {
  bool reaped = false;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    // Each source remembers its slot, -1 when absent. With standard output closed, standard error
    // has slot 0, the pidfd 1 and the wake descriptor 2.
    const int out_at = out_fd_ >= 0 ? n : -1;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    const int err_at = err_fd_ >= 0 ? n : -1;
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    const int pid_at = !reaped && pidfd_ >= 0 ? n : -1;
    if (pid_at >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    const int wake_at = n;
    fds[n++] = {wake_fd_, POLLIN, 0};
    if (out_fd_ < 0 && err_fd_ < 0 && (reaped || pidfd_ < 0)) return;
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // One stamp serves the whole round, so lines of both streams and the exit can tie.
    const TimePoint at = Clock::now();
    for (const auto& [index, stream] : {std::pair{out_at, Stream::Out}, {err_at, Stream::Err}}) {
      // Any event counts, not just POLLIN: a hangup with no data left must also lead to the read
      // that returns 0.
      if (index < 0 || fds[index].revents == 0) continue;
      int& fd = stream == Stream::Out ? out_fd_ : err_fd_;
      char buf[8192];
      // One read per round: poll promised no more than that, and a second could block. Bytes
      // beyond 8192 wait for the next round.
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        TakeBytes(stream, buf, static_cast<size_t>(got), at);
      } else if (got == 0 || errno != EINTR) {
        // Stored before the closed flag is set, so whoever WaitOutputClosed releases finds this
        // line too.
        TakeBytes(stream, nullptr, 0, at);  // the last line without a line end
        CloseFd(fd);
        std::lock_guard<std::mutex> lock(mu_);
        (stream == Stream::Out ? out_closed_ : err_closed_) = true;
        cv_.notify_all();
      }
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) {
      // Reaped under the lock, so Signal() never hits a PID handed out again.
      std::lock_guard<std::mutex> lock(mu_);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ExitStatus e;
        e.at = at;
        if (WIFEXITED(status)) {
          e.exited = true;
          e.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          e.signal = WTERMSIG(status);
        }
        reaped = true;
        // Output may still be in the pipes now, so lines can arrive after the exit is known.
        exit_ = e;
        cv_.notify_all();
      }
    }
    if (fds[wake_at].revents != 0) return;
  }
}

// Null data means end of file. The chunks "ab\ncd" and "e\n" give the lines "ab" and "cde", the
// second stamped with the later chunk's time.
void Process::TakeBytes(Stream stream, const char* data, size_t n, TimePoint at) {
  if (stream == Stream::Out && raw_stdout_) {
    if (data != nullptr) raw_stdout_(data, n, at);
    return;
  }
  std::string& partial = partial_[stream == Stream::Out ? 0 : 1];
  if (data == nullptr) {
    if (!partial.empty()) StoreLine(stream, std::move(partial), at);
    // A moved-from string has an unspecified value; clearing makes it empty for certain.
    partial.clear();
    return;
  }
  {
    // The lock ends with this block because StoreLine takes mu_ itself and would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    raw_[stream == Stream::Out ? 0 : 1].append(data, n);
  }
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != '\n') continue;
    partial.append(data + start, i - start);
    StoreLine(stream, std::move(partial), at);
    partial.clear();
    start = i + 1;
  }
  partial.append(data + start, n - start);
}

void Process::StoreLine(Stream stream, std::string text, TimePoint at) {
  Line line;
  line.at = at;
  line.stream = stream;
  line.text = std::move(text);
  // Runs outside mu_, so a slow transform does not hold up waiters. The index is not set yet.
  if (transform_) transform_(line);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Line>& lines = stream == Stream::Out ? out_ : err_;
  line.index = lines.size();
  lines.push_back(std::move(line));
  cv_.notify_all();
}

// A write may take only part of the bytes, so done tracks the progress. The lock is held
// throughout, which keeps concurrent sends from mixing.
bool Process::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(stdin_mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    if (stdin_fd_ < 0) return false;
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard<std::mutex> lock(stdin_mu_);
  CloseFd(stdin_fd_);
}

// The caller passes out_ or err_, which is read only under mu_. Lines are only ever appended, so
// next survives wakeups and each line is tested once. Stored lines are tested before any waiting,
// so a match is found even when the deadline has passed.
std::optional<Line> Process::WaitIn(const std::vector<Line>& lines, const LinePattern& pattern,
                                    TimePoint deadline, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = from;
  std::optional<Line> found;
  cv_.wait_until(lock, deadline, [&] {
    for (; next < lines.size(); ++next) {
      if (pattern.Matches(lines[next].text)) {
        found = lines[next];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Line> Process::WaitLine(const LinePattern& pattern, TimePoint deadline,
                                      size_t from) {
  return WaitIn(out_, pattern, deadline, from);
}

std::optional<Line> Process::WaitErrLine(const LinePattern& pattern, TimePoint deadline,
                                         size_t from) {
  return WaitIn(err_, pattern, deadline, from);
}

std::optional<Line> Process::WaitLineAt(size_t index, TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Indexes start at 0: index 2 needs three lines.
  if (!cv_.wait_until(lock, deadline, [&] { return out_.size() > index; })) return std::nullopt;
  return out_[index];
}

bool Process::NoLineUntil(const LinePattern& pattern, TimePoint until, size_t from) {
  return !WaitLine(pattern, until, from).has_value();
}

bool Process::WaitFor(const std::function<bool(const std::vector<Line>&,
                                               const std::optional<ExitStatus>&)>& pred,
                      TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return pred(out_, exit_); });
}

std::vector<Line> Process::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::vector<Line> Process::ErrLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

size_t Process::LineCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.size();
}

// The copies keep their index in the stream, so the last one's index + 1 can serve as the next
// from.
std::vector<Line> Process::Matching(const LinePattern& pattern, size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Line> found;
  for (size_t i = from; i < out_.size(); ++i) {
    if (pattern.Matches(out_[i].text)) found.push_back(out_[i]);
  }
  return found;
}

size_t Process::Count(const LinePattern& pattern, size_t from) const {
  return Matching(pattern, from).size();
}

std::string Process::RawOut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_[0];
}

std::string Process::RawErr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_[1];
}

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // Under the lock the reader cannot reap it meanwhile: the PID is still
  // this process's.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

bool Process::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0 && !exit_;
}

std::optional<ExitStatus> Process::WaitExit(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The result is not needed: exit_ is still empty if the deadline passed.
  cv_.wait_until(lock, deadline, [&] { return exit_.has_value(); });
  return exit_;
}

bool Process::WaitOutputClosed(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; });
}

std::optional<ExitStatus> Process::Exit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_;
}

// Takes no lock itself, as each call it makes locks mu_. With a term_bound of 5 s the waits add up
// to at most 5 + 10 + 2 = 17 s.
ExitStatus Process::Stop(Ms term_bound) {
  if (pid_ <= 0) return ExitStatus{};
  if (Running()) {
    Signal(SIGTERM);
    if (!WaitExit(Clock::now() + term_bound)) {
      Signal(SIGKILL);
      WaitExit(Clock::now() + Ms(10000));
    }
  }
  // Children it left in its group (scripts it started) go too; the group's
  // ID is the reaped leader's PID, which the kernel does not hand out again
  // while the group has members.
  if (Exit()) ::kill(-pid_, SIGKILL);
  // Lets the reader drain what was written before the kill. Bounded, since a process outside the
  // group may keep a pipe open.
  WaitOutputClosed(Clock::now() + Ms(2000));
  return Exit().value_or(ExitStatus{});
}

std::string Process::Transcript(TimePoint origin) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Pointers into out_ and err_ hold only while mu_ keeps the reader from appending.
  std::vector<const Line*> all;
  for (const Line& l : out_) all.push_back(&l);
  for (const Line& l : err_) all.push_back(&l);
  // Stable, so lines with equal stamps keep their order within a stream, with standard output
  // first.
  std::stable_sort(all.begin(), all.end(),
                   [](const Line* a, const Line* b) { return a->at < b->at; });
  std::ostringstream s;
  for (const Line* l : all) {
    s << Offset(origin, l->at) << (l->stream == Stream::Out ? "  " : " !") << ' ';
    if (!l->stamp.empty()) s << '[' << l->stamp << "] ";
    s << l->text << '\n';
  }
  if (exit_) s << Offset(origin, exit_->at) << "    <" << exit_->Describe() << ">\n";
  return s.str();
}

}  // namespace acceptance
