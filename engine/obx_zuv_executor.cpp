#include "engine/obx_zuv_executor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "engine/obx_zuv_process.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_thread_name.h"
#include "foundation/system/obx_thread_start.h"
#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr size_t kExecutorStackSize = 4u * 1024u * 1024u;

// A name's bytes as text: UTF-8 when they are valid UTF-8, else Latin-1.
std::u16string DecodeName(const char* p, int32_t len) {
  std::u16string text = Utf8BufToUnicode(p, len);
  if (Utf8LengthU(text) != len) text = WidenLatin1Buf(p, len);
  return text;
}

// The job's two files, erased on every way out.
struct TJobFiles {
  std::string In, Out;
  ~TJobFiles() {
    if (!In.empty()) EraseFileCode(In);
    if (!Out.empty()) EraseFileCode(Out);
  }
};

// A started child that must be reaped whatever happens: on an unexpected
// way out its group is killed and the child reaped here.
struct TChildGuard {
  pid_t Pid = -1;
  int PidFd = -1;
  ~TChildGuard() {
    if (Pid > 0) {
      ::kill(-Pid, SIGKILL);
      int status = 0;
      while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (PidFd >= 0) ::close(PidFd);
  }
};

// True when the child has ended; it stays unreaped, so its group's number
// stays its own.
bool ChildEnded(pid_t pid) {
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // gone already: nothing to wait for
  }
  return info.si_pid == pid;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// ==== Output ================================================================

bool ParseExecutorOutput(const uint8_t* data, int32_t size, bool more_follows,
                         std::vector<std::u16string>& names) {
  if (data == nullptr || size < 1) return more_follows;
  int32_t pos = 0;
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) pos = 3;
  int32_t taken = 0;
  while (pos < size) {
    int32_t end = pos;
    while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
    // A last line without its end, when the file went on, was cut by the
    // byte limit: half a name must not be played.
    if (end == size && more_follows) return true;
    const char* p = reinterpret_cast<const char*>(data + pos);
    int32_t len = end - pos;
    pos = end;
    if (pos < size) pos += (data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n') ? 2 : 1;
    TrimPtr(p, len);
    if (len < 1 || *p == '#' || *p == ';') continue;
    if (taken >= kExecutorMaxNames) return true;
    // The ends are bytes above the blank, so the text is trimmed too.
    names.push_back(DecodeName(p, len));
    ++taken;
  }
  return more_follows;
}

// ==== The thread's owner ====================================================

TZUVExecutorProcess::TZUVExecutorProcess(const std::u16string& config_path,
                                         TZUVExecutorEvents events, const TZUVScriptTimes& times)
    : config_path_(config_path),
      events_(std::move(events)),
      times_(times),
      waiter_(CreateEventWaiter(1, "Executor")) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Exception("Executor thread: pthread_attr_init failed");
  pthread_attr_setstacksize(&attr, kExecutorStackSize);
  const int r =
      CreateWorkerPthread("executor", &thread_, &attr, &TZUVExecutorProcess::ThreadEntry, this);
  pthread_attr_destroy(&attr);
  if (r != 0) RaiseThreadStartError("Executor", r);
}

TZUVExecutorProcess::~TZUVExecutorProcess() {
  Terminate();
  if (!joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
}

void TZUVExecutorProcess::SetTempDir(const std::u16string& dir) {
  std::lock_guard<std::mutex> hold(lock_);
  temp_dir_ = dir;
}

void TZUVExecutorProcess::StartJob(const std::u16string& program, const std::u16string& first,
                                   const std::u16string& second) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A job queued but not yet taken counts: a second start must not
    // overwrite it.
    if (pending_ || busy_) throw Exception("Busy");
    next_.Program = program;
    next_.First = first;
    next_.Second = second;
    next_.TempDir = temp_dir_;
    output_.Clear();
    pending_ = true;
  }
  waiter_->Wake();
}

void TZUVExecutorProcess::Cancel() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_ = false;
    if (busy_) cancel_ = true;
  }
  waiter_->Wake();
}

void TZUVExecutorProcess::Terminate() {
  terminated_.store(true, std::memory_order_release);
  waiter_->Wake();
}

bool TZUVExecutorProcess::JobActive() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_ || busy_;
}

void TZUVExecutorProcess::Error(const std::u16string& text) {
  if (events_.OnError) events_.OnError(text);
}

// ==== The thread ============================================================

void* TZUVExecutorProcess::ThreadEntry(void* self) {
  SetCurrentThreadName("executor");
  static_cast<TZUVExecutorProcess*>(self)->Execute();
  return nullptr;
}

void TZUVExecutorProcess::Execute() {
  running_.store(true, std::memory_order_release);
  try {
    MainLoop();
  } catch (const std::exception& e) {
    try {
      Error(u"Main loop: " + SystemToUnicode(e.what()));
    } catch (...) {
    }
  }
  running_.store(false, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

bool TZUVExecutorProcess::TakeJob(TJob& job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pending_) return false;
  pending_ = false;
  job = next_;
  cancel_ = false;
  busy_ = true;
  return true;
}

void TZUVExecutorProcess::MainLoop() {
  while (!terminated_.load(std::memory_order_acquire)) {
    TJob job;
    if (!TakeJob(job)) {
      waiter_->Wait(-1);
      continue;
    }
    bool done = false;
    try {
      done = RunScript(job);
    } catch (const std::exception& e) {
      Error(u"Main loop: " + SystemToUnicode(e.what()));
      output_.Clear();
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (cancel_) {
        // A cancel that came while the job ran, also after its end: its
        // names are not wanted.
        output_.Clear();
        done = false;
      }
    }
    if (done) {
      if (events_.OnDone) {
        events_.OnDone();
      } else {
        output_.Clear();
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
    cancel_ = false;
  }
}

bool TZUVExecutorProcess::RunScript(const TJob& job) {
  output_.Clear();
  const std::string dir = job.TempDir.empty() ? GetTempDirectory() : UnicodeToSystem(job.TempDir);
  TJobFiles files;
  std::string name;
  RaiseFileCreateError(MakeUniqueFileName(dir, "fi", name), "tmpin");
  files.In = JoinPath(dir, name);
  RaiseFileCreateError(MakeUniqueFileName(dir, "fo", name), "tmpout");
  files.Out = JoinPath(dir, name);

  const std::u16string in = SystemToUnicode(files.In);
  const std::u16string out = SystemToUnicode(files.Out);
  const std::u16string pid = IntToStrU(static_cast<int32_t>(::getpid()));
  if (events_.OnLog) {
    std::u16string line = QuoteArgument(job.Program) + u' ' + in + u' ' + out + u' ' +
                          config_path_ + u' ' + pid + u' ' + job.First;
    if (!job.Second.empty()) line += u' ' + QuoteArgument(job.Second);
    events_.OnLog(line);
  }
  std::vector<std::u16string> args = {in, out, config_path_, pid, job.First};
  if (!job.Second.empty()) args.push_back(job.Second);

  TChildGuard child;
  std::u16string error;
  if (SpawnProgram(job.Program, args, dir, child.Pid, error) != 0) {
    child.Pid = -1;
    Error(FormatExecError(job.Program, error));
    return false;
  }
  child_pid_.store(child.Pid, std::memory_order_release);
  child.PidFd = static_cast<int>(::syscall(SYS_pidfd_open, child.Pid, 0));
  if (child.PidFd < 0) {
    const int code = errno;
    child_pid_.store(-1, std::memory_order_release);
    throw Exception("pidfd_open: " + SysErrorText(code));  // the guard kills and reaps
  }

  TWaitResource* watch = waiter_->Register(nullptr, child.PidFd);
  TEnd end = TEnd::Exited;
  try {
    waiter_->SetInterest(watch, kWaitReadBits);
    end = WaitChild(child.Pid);
    if (end != TEnd::Exited) StopChild(child.Pid);
  } catch (...) {
    waiter_->Unregister(watch);
    child_pid_.store(-1, std::memory_order_release);
    throw;
  }
  waiter_->Unregister(watch);
  // Reaped here (at once: it has ended or was killed).
  int status = 0;
  while (::waitpid(child.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.Pid = -1;
  child_pid_.store(-1, std::memory_order_release);

  if (end == TEnd::TimedOut) Error(u"Time-out of " + QuoteArgument(job.Program));
  if (end != TEnd::Exited) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (cancel_) return false;
  }
  ReadOutput(files.Out, job.Program);
  return output_.Count() > 0;
}

TZUVExecutorProcess::TEnd TZUVExecutorProcess::WaitChild(pid_t pid) {
  const uint32_t start = GetTickMs();
  for (;;) {
    if (terminated_.load(std::memory_order_acquire)) return TEnd::Terminated;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (cancel_) return TEnd::Cancelled;
    }
    if (ChildEnded(pid)) return TEnd::Exited;
    const uint32_t elapsed = TicksElapsed(start, GetTickMs());
    if (elapsed >= times_.JobTimeoutMs) return TEnd::TimedOut;
    Sleep(times_.JobTimeoutMs - elapsed);
  }
}

void TZUVExecutorProcess::StopChild(pid_t pid) {
  // The leader is not reaped before the SIGKILL below, so the group's
  // number is still this job's.
  ::kill(-pid, SIGTERM);
  const uint32_t start = GetTickMs();
  while (!ChildEnded(pid)) {
    const uint32_t elapsed = TicksElapsed(start, GetTickMs());
    if (elapsed >= times_.KillGraceMs) break;
    Sleep(times_.KillGraceMs - elapsed);
  }
  // Whatever is left: a program that ignores SIGTERM, or what it started.
  ::kill(-pid, SIGKILL);
}

void TZUVExecutorProcess::Sleep(uint32_t ms) {
  TWaitParams params;
  params.Timeout = std::min<uint32_t>(ms, kWaitMaxTimeout);
  waiter_->Wait(params);
}

void TZUVExecutorProcess::ReadOutput(const std::string& path, const std::u16string& program) {
  // Not blocking and regular files only: a script could leave a pipe or a
  // device in the output's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;  // no output file: no names
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // One byte more than is taken tells whether the file goes on.
  std::vector<uint8_t> buf(static_cast<size_t>(kExecutorMaxOutputBytes) + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const bool more = got > static_cast<size_t>(kExecutorMaxOutputBytes);
  const int32_t size = static_cast<int32_t>(more ? kExecutorMaxOutputBytes : got);
  std::vector<std::u16string> names;
  const bool ignored = ParseExecutorOutput(buf.data(), size, more, names);
  for (std::u16string& n : names) output_.Push(std::move(n));
  if (ignored) {
    Error(u"Output of " + QuoteArgument(program) + u" exceeds " + IntToStrU(kExecutorMaxNames) +
          u" names or " + IntToStrU(kExecutorMaxOutputBytes) + u" bytes; the rest is ignored");
  }
}
