#include "app/obx_zuv_cli_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "app/obx_zuv_cli_usage.h"
#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_crc.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"
#include "foundation/system/obx_pipe_fds.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "radio/signaler/obx_crash_release.h"

namespace {

std::atomic<bool> g_hard_kill{false};
std::atomic<bool> g_stop_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// What the signal handlers record; see the header.
std::atomic<int32_t> g_pending_stop{0};
std::atomic<bool> g_reopen_request{false};
std::atomic<int32_t> g_other_user_signal{0};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handlers' atomics must be safe in signal context");

void WakeMainThread() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  // Non-blocking: a counter near its limit is already readable.
  ssize_t r = ::write(fd, &one, sizeof(one));
  (void)r;
}

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  g_stop_signal.store(true);
  int32_t none = 0;
  // The first stop signal names the stop; later ones add nothing.
  g_pending_stop.compare_exchange_strong(none, signal);
  WakeMainThread();
  errno = saved;
}

extern "C" void OnReopenLogSignal(int) {
  const int saved = errno;
  g_reopen_request.store(true);
  WakeMainThread();
  errno = saved;
}

extern "C" void OnHangupSignal(int) {}

// The user signal that ReopenLogSignal does not name: kept alive so that a
// rotation job that sends the wrong one leaves the transmitter alone, and
// told in the log.
extern "C" void OnOtherUserSignal(int signal) {
  const int saved = errno;
  g_other_user_signal.store(signal);
  WakeMainThread();
  errno = saved;
}

// Caught rather than ignored, so programs started later get the default
// back; the write that passes the file-size limit fails with EFBIG either
// way and is reported where it is handled.
extern "C" void OnIgnoredSignal(int) {}

// Signals whose default action would end the process on the spot, with the
// radio lines as they stand: they stop it the way SIGTERM does.
constexpr int kStopLikeSignals[] = {SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,
                                    SIGSTKFLT, SIGIO, SIGXCPU};

struct SignalRecord {
  const char16_t* Name;
  int32_t Number;
};

// In this order; the first entry with a number names it.
constexpr SignalRecord kSignalNames[] = {
    {u"SIGPWR", 30},  {u"SIGSTKFLT", 16}, {u"SIGUNUSED", 31}, {u"SIGABRT", 6},   {u"SIGALRM", 14},
    {u"SIGBUS", 7},   {u"SIGCHLD", 17},   {u"SIGCONT", 18},   {u"SIGFPE", 8},    {u"SIGHUP", 1},
    {u"SIGILL", 4},   {u"SIGINT", 2},     {u"SIGIO", 29},     {u"SIGKILL", 9},   {u"SIGPIPE", 13},
    {u"SIGPROF", 27}, {u"SIGQUIT", 3},    {u"SIGSEGV", 11},   {u"SIGSTOP", 19},  {u"SIGTERM", 15},
    {u"SIGTRAP", 5},  {u"SIGTTIN", 21},   {u"SIGTTOU", 22},   {u"SIGTSTP", 20},  {u"SIGURG", 23},
    {u"SIGUSR1", 10}, {u"SIGUSR2", 12},   {u"SIGVTALRM", 26}, {u"SIGWINCH", 28}, {u"SIGXCPU", 24},
    {u"SIGXFSZ", 25},
};
static_assert(std::size(kSignalNames) == 31);

void SetHandler(int signal, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on; the waits of the main thread watch the
  // wake descriptor, so they notice the signal anyway.
  action.sa_flags = handler == SIG_IGN || handler == SIG_DFL ? 0 : SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) {
    const int code = errno;
    throw Exception(Format("Installing signal handler error [%d]: %s", code, SysErrorText(code)));
  }
}

std::u16string ErrorText(int32_t code) {
  return SystemToUnicode(SysErrorText(code));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { Close(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // 0, or the errno of a failed close.
  int Close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes a file name when it goes out of scope.
class NameRemover {
 public:
  explicit NameRemover(std::string name) : name_(std::move(name)) {}
  ~NameRemover() { ::unlink(name_.c_str()); }
  NameRemover(const NameRemover&) = delete;
  NameRemover& operator=(const NameRemover&) = delete;

 private:
  std::string name_;
};

class UmaskSetter {
 public:
  explicit UmaskSetter(int32_t value) : active_(value >= 0) {
    if (active_) old_ = ::umask(static_cast<mode_t>(value) & 0777);
  }
  ~UmaskSetter() {
    if (active_) ::umask(old_);
  }
  UmaskSetter(const UmaskSetter&) = delete;
  UmaskSetter& operator=(const UmaskSetter&) = delete;

 private:
  bool active_;
  mode_t old_ = 0;
};

// Writes everything; 0 or the errno.
int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

enum class FileStep { Create, Write, Link, Rename };

[[noreturn]] void RaiseFileStep(FileStep step, int code) {
  switch (step) {
    case FileStep::Create:
      throw Exception(Format("Creating temporary file error [%d]: %s", code, SysErrorText(code)));
    case FileStep::Write:
      throw Exception(Format("Writing temporary file error [%d]: %s", code, SysErrorText(code)));
    case FileStep::Link:
      throw Exception(Format("Linking temporary file error [%d]: %s", code, SysErrorText(code)));
    case FileStep::Rename:
      break;
  }
  throw Exception(Format("Renaming temporary file error [%d]: %s", code, SysErrorText(code)));
}

// The link target, or "" with the errno in error.
std::string ReadLinkText(const std::string& path, int& error) {
  error = 0;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      error = errno;
      return std::string();
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) {
      error = ENAMETOOLONG;
      return std::string();
    }
    buf.resize(buf.size() * 2);
  }
}

// Whether the process pid runs as uid: its real or saved user id (those
// that decide who may signal it) is uid. False when it cannot be told.
bool ProcessRunsAs(int32_t pid, uid_t uid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  FdCloser closer(fd);
  char buf[4096];
  size_t have = 0;
  while (have < sizeof(buf) - 1) {
    const ssize_t n = ::read(fd, buf + have, sizeof(buf) - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  buf[have] = '\0';
  const char* line = std::strstr(buf, "\nUid:");
  if (line == nullptr) return false;
  unsigned long real = 0, effective = 0, saved = 0;
  if (std::sscanf(line + 5, "%lu %lu %lu", &real, &effective, &saved) != 3) return false;
  return real == uid || saved == uid;
}

std::string WithoutDeletedMark(std::string path) {
  static constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kLen = sizeof(kDeleted) - 1;
  if (path.size() > kLen && path.compare(path.size() - kLen, kLen, kDeleted) == 0) {
    path.resize(path.size() - kLen);
  }
  return path;
}

// Link errors that mean the file system has no hard links at all.
bool NoHardLinks(int e) {
  return e == EPERM || e == EOPNOTSUPP || e == ENOSYS;
}

}  // namespace

// ---- Write probes.

bool CheckDirWritable(const std::u16string& path, std::u16string& error_text) {
  error_text.clear();
  const std::string directory = DirectoryOfPath(UnicodeToSystem(path));
  std::string name;
  int32_t code = MakeUniqueFileName(directory, "wrprobe", name);
  if (code != 0) {
    // -1: every name tried was taken.
    error_text = ErrorText(code < 0 ? EEXIST : code);
    return false;
  }
  const std::string full = IncludeTrailingSlash(directory) + name;
  NameRemover remover(full);
  const int fd = ::open(full.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error_text = ErrorText(errno);
    return false;
  }
  FdCloser closer(fd);
  code = WriteAll(fd, "1", 1);
  const int close_code = closer.Close();
  if (code == 0) code = close_code;
  if (code != 0) {
    error_text = ErrorText(code);
    return false;
  }
  return true;
}

bool CheckWorkDirWritable(const std::u16string& directory, std::u16string& error_text) {
  error_text.clear();
  const std::string dir = UnicodeToSystem(directory);
  std::random_device seed;
  uint32_t counter = seed();
  std::string name;
  const int32_t code = MakeUniqueTempDir(dir, "CCD", counter, name);
  if (code != 0) {
    error_text = ErrorText(code);
    return false;
  }
  ::rmdir((IncludeTrailingSlash(dir) + name).c_str());
  return true;
}

// ---- Descriptors.

void CloseInheritedFilesExcept(int keep1, int keep2) {
  for (int fd = 3; fd <= 1023; ++fd) {
    if (fd == keep1 || fd == keep2) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0) ::close(fd);
  }
}

void CloseInheritedFiles() {
  CloseInheritedFilesExcept(-1, -1);
}

// ---- Hard kill.

void RequestHardKill() {
  g_hard_kill.store(true);
}

bool HardKillRequested() {
  return g_hard_kill.load();
}

void ResetHardKillRequest() {
  g_hard_kill.store(false);
}

// ---- Stop signal.

void NoteStopSignal() {
  g_stop_signal.store(true);
}

bool StopSignalSeen() {
  return g_stop_signal.load();
}

void ResetStopSignal() {
  g_stop_signal.store(false);
}

// ---- Signals.

void InstallSignalHandlers(int reopen_signal, TZUVHangupAction hangup) {
  if (g_wake_fd.load() < 0) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      const int code = errno;
      throw Exception(
          Format("Creating signal descriptor error [%d]: %s", code, SysErrorText(code)));
    }
    g_wake_fd.store(fd);
  }
  SetHandler(SIGPIPE, SIG_IGN);
  SetHandler(SIGCHLD, SIG_DFL);
  SetHandler(SIGINT, OnStopSignal);
  SetHandler(SIGTERM, OnStopSignal);
  for (const int signal : kStopLikeSignals) SetHandler(signal, OnStopSignal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) SetHandler(signal, OnStopSignal);
  SetHandler(SIGXFSZ, OnIgnoredSignal);
  if (reopen_signal > 0) {
    SetHandler(reopen_signal, OnReopenLogSignal);
    SetHandler(reopen_signal == SIGUSR1 ? SIGUSR2 : SIGUSR1, OnOtherUserSignal);
  }
  switch (hangup) {
    case hup_Default:
      break;
    case hup_Nothing:
      SetHandler(SIGHUP, OnHangupSignal);
      break;
    case hup_Stop:
      SetHandler(SIGHUP, OnStopSignal);
      break;
  }
  InstallCrashRelease();
}

bool InstallFileSizeSignalHandler() {
  try {
    SetHandler(SIGXFSZ, OnIgnoredSignal);
    return true;
  } catch (...) {
    return false;
  }
}

int ReopenSignalNumber(TZUVReopenLogSignal signal) {
  return signal == rls_SIGUSR2 ? SIGUSR2 : SIGUSR1;
}

int SignalWakeDescriptor() {
  return g_wake_fd.load();
}

void ClearSignalWake() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  uint64_t count;
  while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int32_t TakeStopSignal() {
  return g_pending_stop.exchange(0);
}

bool StopSignalPending() {
  return g_pending_stop.load() != 0;
}

bool TakeReopenRequest() {
  return g_reopen_request.exchange(false);
}

int32_t TakeOtherUserSignal() {
  return g_other_user_signal.exchange(0);
}

std::u16string SignalName(int32_t signal) {
  for (const SignalRecord& r : kSignalNames) {
    if (r.Number == signal) return r.Name;
  }
  return u"Signal #" + SystemToUnicode(Int32ToStrA(signal));
}

// ---- Start-status record.

void BuildStartStatus(TZUVStartStatus& record, uint32_t pid) {
  record.Magic = kStartStatusMagic;
  record.DateTime = Now();
  record.Pid = pid;
  record.Crc = Crc16(kStartStatusCrcInit, &record, kStartStatusSize - 2);
}

bool CheckStartStatus(const TZUVStartStatus& record) {
  return Crc16(kStartStatusCrcInit, &record, kStartStatusSize - 2) == record.Crc;
}

TZUVStartStatusResult ReadStartStatus(int fd, int32_t timeout_ms, int32_t& pid,
                                      int32_t& error_code) {
  pid = 0;
  error_code = 0;
  std::unique_ptr<TWaiter2LinuxEventfd> waiter;
  TWaitResource* resource = nullptr;
  TWaiterResult waited = wr_Error;
  try {
    waiter = CreateEventWaiter(1);
    resource = waiter->Register(nullptr, fd);
    waiter->SetInterest(resource, 1);
    TWaitParams params;
    params.Timeout = timeout_ms < 0                                        ? kWaitInfinite
                     : static_cast<uint32_t>(timeout_ms) > kWaitMaxTimeout ? kWaitMaxTimeout
                                                                           : timeout_ms;
    waited = waiter->Wait(params);
    if (waited == wr_Error) error_code = waiter->LastError();
  } catch (const std::exception&) {
    // The waiter could not be made or could not watch fd (a closed or
    // unsuitable descriptor).
    error_code = errno != 0 ? errno : EIO;
    waited = wr_Error;
  }
  if (waiter) {
    if (resource != nullptr) waiter->Unregister(resource);
    waiter.reset();
  }

  switch (waited) {
    case wr_Timeout:
      return ssr_TimedOut;
    case wr_Interrupt:
      return ssr_Interrupted;
    case wr_Error:
      if (error_code == 0) error_code = EIO;
      return ssr_Wrong;
    case wr_Descriptor:
      break;
  }
  TZUVStartStatus record;
  ssize_t n;
  do {
    n = ::read(fd, &record, sizeof(record));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_code = errno;
    return ssr_Wrong;
  }
  if (n == 0) return ssr_EndOfFile;
  if (n != kStartStatusSize || !CheckStartStatus(record)) {
    error_code = EINVAL;
    return ssr_Wrong;
  }
  pid = static_cast<int32_t>(record.Pid);
  return ssr_OK;
}

// ---- PID file.

bool ParsePidFileText(const char* bytes, int32_t length, int32_t& pid) {
  if (bytes == nullptr || length < 1) return false;
  int32_t n = length < 20 ? length : 20;
  for (int32_t i = 0; i < n; ++i) {
    if (bytes[i] == '\0' || bytes[i] == '\n' || bytes[i] == '\r') {
      n = i;
      break;
    }
  }
  const char* p = bytes;
  TrimPtr(p, n);
  int32_t value = 0;
  if (n < 1 || !TryParseIntBuf(p, n, value) || value < 1) return false;
  pid = value;
  return true;
}

bool ReadPidFile(const std::u16string& file_name, int32_t& pid, bool require_safe) {
  const std::string name = UnicodeToEnvCharset(file_name);
  // Non-blocking, so that a FIFO planted under the name cannot hold the
  // reader forever.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw Exception(SysErrorText(errno));
  FdCloser closer(fd);
  struct stat st {};
  if (require_safe) {
    if (::fstat(fd, &st) != 0) throw Exception(SysErrorText(errno));
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw Exception("unsafe owner or mode");
    }
  }
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Exception(SysErrorText(errno));
  const bool valid = ParsePidFileText(buf, static_cast<int32_t>(n), pid);
  if (require_safe && st.st_uid != ::geteuid() && st.st_uid != 0) {
    // A file of another user may only name a process of that same user that
    // runs this program: the owner could signal it himself, so the file
    // chooses nothing its owner could not. That is a daemon started by the
    // user, stopped by root (an init script).
    if (!valid || !ProcessRunsAs(pid, st.st_uid) || !PidIsRunningDaemon(pid)) {
      throw Exception("unsafe owner or mode");
    }
  }
  return valid;
}

bool PidIsRunningDaemon(int32_t pid) {
  if (pid < 1 || pid == static_cast<int32_t>(::getpid())) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  int error = 0;
  const std::string other = ReadLinkText("/proc/" + std::to_string(pid) + "/exe", error);
  // ENOENT: gone meanwhile, a zombie, or a kernel thread.
  if (error == ENOENT || error == ESRCH) return false;
  if (error != 0) return true;
  const std::string self = ReadLinkText("/proc/self/exe", error);
  if (error != 0) return true;
  return WithoutDeletedMark(self) == WithoutDeletedMark(other);
}

void WritePidFile(const std::u16string& file_name, int32_t pid, int32_t umask) {
  const std::string name = UnicodeToSystem(file_name);
  const std::string text = Int32ToStrA(pid) + "\n";
  UmaskSetter umask_setter(umask);

  std::string temp = name + "-XXXXXX.tmp";
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) RaiseFileStep(FileStep::Create, errno);
  NameRemover remover(temp);
  {
    FdCloser closer(fd);
    int code = WriteAll(fd, text.data(), text.size());
    // Readable by everyone (so stop and pid work for any user), writable by
    // the owner only: nobody else may choose the process a signal goes to.
    if (code == 0 && ::fchmod(fd, 0644) != 0) code = errno;
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    const int close_code = closer.Close();
    if (code == 0) code = close_code;
    if (code != 0) RaiseFileStep(FileStep::Write, code);
  }

  // Publishing by link is exclusive: of two starts that both found no file,
  // only one gets the name.
  if (::link(temp.c_str(), name.c_str()) == 0) return;
  const int link_error = errno;
  if (link_error != EEXIST && !NoHardLinks(link_error)) RaiseFileStep(FileStep::Link, link_error);

  // A file is there (or this file system cannot tell): it may be replaced
  // only when it names no other running daemon.
  int32_t other = 0;
  bool valid = false;
  try {
    valid = ReadPidFile(file_name, other);
  } catch (const std::exception&) {
    valid = false;
  }
  if (valid && other != pid && PidIsRunningDaemon(other)) {
    throw EPidFileExists("ZUV client already running? (check " + name + ")");
  }
  if (::rename(temp.c_str(), name.c_str()) != 0) RaiseFileStep(FileStep::Rename, errno);
}

// ---- Daemonization.

bool RedirectStdioToNull() {
  bool ok = true;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ok = false;
  } else {
    if (::dup2(in, 0) < 0) ok = false;
    if (in != 0) ::close(in);
  }
  const int out = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) return false;
  if (::dup2(out, 1) < 0) ok = false;
  if (::dup2(out, 2) < 0) ok = false;
  if (out > 2) ::close(out);
  return ok;
}

void Daemonize(TZUVDaemonStart& start, int32_t timeout_ms) {
  start = TZUVDaemonStart();
  int fds[2] = {-1, -1};
  if (CreatePipeFds(fds) != 0) {
    throw EZUVHaltException(23, "Creating PID pipes: " + SysErrorText(errno));
  }
  // fork copies unwritten stdio buffers: they would be written twice.
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw Exception(Format("Fork error [%d]: %s", code, SysErrorText(code)));
  }
  if (first == 0) {
    // The first child: a session of its own without a terminal, so the
    // daemon it forks can never get one back.
    ::setsid();
    CloseInheritedFilesExcept(fds[0], fds[1]);
    RedirectStdioToNull();
    std::fflush(nullptr);
    if (::fork() == 0) {
      ::close(fds[0]);
      start.IsDaemon = true;
      start.WriteFd = fds[1];
      return;
    }
    ::_exit(0);
  }

  ::close(fds[1]);
  int32_t pid = 0;
  int32_t error_code = 0;
  const TZUVStartStatusResult result = ReadStartStatus(fds[0], timeout_ms, pid, error_code);
  ::close(fds[0]);
  // The first child ends at once; reaped here so no zombie stays.
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  switch (result) {
    case ssr_OK:
      start.Pid = pid;
      return;
    case ssr_Interrupted:
      throw EZUVHaltException(22, "Daemonization was interrupted");
    case ssr_TimedOut:
      throw EZUVHaltException(22, "Daemon start timed out");
    case ssr_EndOfFile:
      throw EZUVHaltException(22, "Daemonization error: daemon did not start");
    case ssr_Wrong:
      break;
  }
  throw EZUVHaltException(22, "Daemonization error: wrong pid");
}

bool SendStartStatus(int fd, int32_t pid) {
  TZUVStartStatus record;
  BuildStartStatus(record, static_cast<uint32_t>(pid));
  ssize_t n;
  do {
    n = ::write(fd, &record, sizeof(record));
  } while (n < 0 && errno == EINTR);
  return n == kStartStatusSize;
}

std::u16string FormatDaemonStarted(const std::u16string& config_file, int32_t pid,
                                   const std::u16string& pid_file) {
  return ZUVVersionText() + u" [" + config_file + u"] started as daemon with PID=" +
         SystemToUnicode(Int32ToStrA(pid)) + u" [" + pid_file + u"]";
}

// ---- Test hook.

#ifdef ZUV_TEST_HOOKS
void TestDelayStep(const char* step) {
  const char* spec = std::getenv("ZUV_TEST_DELAY_STEP");
  if (spec == nullptr) return;
  const char* colon = std::strchr(spec, ':');
  const size_t length = std::strlen(step);
  if (colon == nullptr || static_cast<size_t>(colon - spec) != length ||
      std::strncmp(spec, step, length) != 0) {
    return;
  }
  const uint32_t delay = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
  const char* mark = std::getenv("ZUV_TEST_DELAY_MARK");
  if (mark != nullptr && *mark != '\0') {
    // Whole or not at all: the test reads it as soon as the name exists.
    const std::string temp = std::string(mark) + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = std::string(step) + " " + Int32ToStrA(::getpid()) + "\n";
      WriteAll(fd, text.data(), text.size());
      ::close(fd);
      ::rename(temp.c_str(), mark);
    }
  } else {
    mark = nullptr;
  }
  const uint32_t begin = GetTickMs();
  while (TicksElapsed(begin, GetTickMs()) < delay && !StopSignalPending()) {
    if (mark != nullptr && ::access(mark, F_OK) != 0) break;
    // A signal ends the sleep early, so a stop is seen at once.
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The null check of the undefined-behaviour sanitizer would report the
// write instead of letting it fault.
__attribute__((no_sanitize("null"))) void TestCrashOnReopen() {
  const char* what = std::getenv("ZUV_TEST_CRASH_ON_REOPEN");
  if (what == nullptr) return;
  if (std::strcmp(what, "SIGSEGV") == 0) {
    // A real fault, not a raised signal: the handler must cope with it.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (std::strcmp(what, "SIGABRT") == 0) {
    std::abort();
  }
}
#else
void TestDelayStep(const char*) {}
void TestCrashOnReopen() {}
#endif
