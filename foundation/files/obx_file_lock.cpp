#include "foundation/files/obx_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/time/obx_tick.h"

namespace {

// How often one attempt starts over because the file it locked had been
// removed by a holder releasing it: more than that in a row means the lock
// keeps changing hands, which counts as busy.
constexpr int kReopenLimit = 16;
constexpr uint32_t kMaxPauseMs = 20;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the lock file, making it when missing; -1 with errno set.
int OpenLockFile(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
      // Whatever the umask: another user's start or edit must be able to
      // open it for its own attempt.
      (void)::fchmod(fd, 0644);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    // Non-blocking, so that a FIFO planted under the name cannot hold the
    // opener; never through a link.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return fd;
    // ENOENT: removed between the two opens by a holder releasing it.
    if (errno != ENOENT && errno != EINTR) return -1;
  }
}

}  // namespace

std::string LockFileNameFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path + ".lock";
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

TFileLock::~TFileLock() {
  Release();
}

int32_t TFileLock::TryAcquire(const std::string& lock_path) {
  if (fd_ >= 0) return EBUSY;
  path_ = lock_path;
  for (int attempt = 0; attempt < kReopenLimit; ++attempt) {
    const int fd = OpenLockFile(lock_path);
    if (fd < 0) return errno;
    struct stat held;
    if (::fstat(fd, &held) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      return EINVAL;
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int code = errno;
      ::close(fd);
      return code == EAGAIN ? EWOULDBLOCK : code;
    }
    // The lock is this file's; it counts only while the name still leads to
    // it. Otherwise its holder removed it on release: the name's new file
    // is the lock now.
    struct stat named;
    if (::lstat(lock_path.c_str(), &named) == 0 && SameFile(held, named)) {
      fd_ = fd;
      return 0;
    }
    ::close(fd);
  }
  return EWOULDBLOCK;
}

int32_t TFileLock::Acquire(const std::string& lock_path, uint32_t timeout_ms,
                           const std::function<bool()>& give_up) {
  const uint32_t start = GetTickMs();
  uint32_t pause = 1;
  for (;;) {
    const int32_t r = TryAcquire(lock_path);
    if (r != EWOULDBLOCK) return r;
    if (give_up && give_up()) return EINTR;
    const uint32_t elapsed = TicksElapsed(start, GetTickMs());
    if (elapsed >= timeout_ms) return ETIMEDOUT;
    const uint32_t step = std::min(pause, timeout_ms - elapsed);
    // A signal ends the pause early, so give_up is asked at once.
    const timespec wait{static_cast<time_t>(step / 1000),
                        static_cast<long>(step % 1000) * 1000000L};
    ::nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, kMaxPauseMs);
  }
}

void TFileLock::Release() {
  if (fd_ < 0) return;
  // Removed only while the name still leads to the file held: a name that
  // leads elsewhere is not this lock's any more.
  struct stat held;
  struct stat named;
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && SameFile(held, named)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}
