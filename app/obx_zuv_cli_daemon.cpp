#include "app/obx_zuv_cli_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "foundation/base/obx_format.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/checksums/obx_crc.h"
#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"
#include "foundation/text/obx_types.h"
#include "foundation/waiters/obx_waiter2_linux.h"

namespace {

std::atomic<bool> g_hard_kill{false};
std::atomic<bool> g_stop_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

std::u16string ErrorText(int32_t code) {
  return SystemToUnicode(SysErrorText(code));
}

// The directory that will hold path's file.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  const std::string directory = DirectoryOf(UnicodeToSystem(path));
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
  if (require_safe) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Exception(SysErrorText(errno));
    const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!S_ISREG(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw Exception("unsafe owner or mode");
    }
  }
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Exception(SysErrorText(errno));
  return ParsePidFileText(buf, static_cast<int32_t>(n), pid);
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
