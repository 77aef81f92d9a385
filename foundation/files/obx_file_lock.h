// An exclusive lock between processes that lives on a lock file beside the
// file it guards: the configuration edits take it for the whole of one edit,
// so that edits of one file follow each other, and a running client takes
// the one beside its PID file for its whole life, so that one client runs
// per PID file. Main thread of a process; one object per lock held.
//
// The lock is flock(2) on the lock file, never on the guarded file itself:
// that file is replaced by rename, and a lock on it would stay behind with
// the replaced inode. The kernel drops the lock when its holder ends, however
// it ends. A holder that releases it removes the lock file first, while it
// still holds it, so nothing stays beside the guarded file; a taker that got
// the lock of a file removed meanwhile (its holder released it just then)
// finds the name no longer leads there and takes the new one. A lock file
// left by a holder that was killed is taken as it stands. The descriptor is
// close-on-exec: programs started later never hold the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The lock file of path: "." + its name + ".lock" in its directory.
std::string LockFileNameFor(const std::string& path);

class TFileLock {
 public:
  TFileLock() = default;
  // Release().
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // One attempt on lock_path (created mode 0644 when missing, never through
  // a symbolic link): 0 when held; EWOULDBLOCK when another holder has it;
  // else the errno of the failed step (EINVAL: the name is not a regular
  // file). Only while nothing is held.
  int32_t TryAcquire(const std::string& lock_path);
  // Attempts until the lock is held, timeout_ms have passed (ETIMEDOUT) or
  // give_up (when set, asked after each busy attempt) answers true (EINTR);
  // another error ends it at once. flock has no timed form, so a busy lock
  // is tried again after a pause that grows from 1 to 20 ms.
  int32_t Acquire(const std::string& lock_path, uint32_t timeout_ms,
                  const std::function<bool()>& give_up = nullptr);
  // Removes the lock file while it is still the one held, then closes the
  // descriptor, which releases the lock. Nothing when nothing is held; never
  // raises.
  void Release();

  bool Held() const { return fd_ >= 0; }
  // The held lock's descriptor (-1 when none).
  int Descriptor() const { return fd_; }
  // The lock file of the last attempt.
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};
