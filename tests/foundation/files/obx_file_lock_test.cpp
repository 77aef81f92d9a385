#include "foundation/files/obx_file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testsupport::TempDir;

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(FileLock, TheLockFileLiesBesideTheFile) {
  const struct {
    const char* path;
    const char* lock;
  } cases[] = {
      {"/etc/zuvconsole.cfg", "/etc/.zuvconsole.cfg.lock"},
      {"/var/run/zuvclient.pid", "/var/run/.zuvclient.pid.lock"},
      {"/zuv.pid", "/.zuv.pid.lock"},
      {"zuv.cfg", ".zuv.cfg.lock"},
      {"dir/.hidden", "dir/..hidden.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(LockFileNameFor(c.path), c.lock) << c.path;
}

TEST(FileLock, OneHolderAtATimeAndNothingLeftBehind) {
  TempDir dir;
  const std::string path = dir.File(".a.cfg.lock");
  TFileLock first;
  // Another user's start must be able to open it, whatever this umask.
  const mode_t old_umask = ::umask(077);
  ASSERT_EQ(first.TryAcquire(path), 0);
  ::umask(old_umask);
  EXPECT_TRUE(first.Held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Programs started later never hold it.
  EXPECT_NE(::fcntl(first.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);

  // flock is per open file: a second holder in the same process waits too.
  TFileLock second;
  EXPECT_EQ(second.TryAcquire(path), EWOULDBLOCK);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.Acquire(path, 30), ETIMEDOUT);
  int asked = 0;
  EXPECT_EQ(second.Acquire(path, 60000, [&] { return ++asked == 3; }), EINTR);
  EXPECT_EQ(asked, 3);

  first.Release();
  EXPECT_FALSE(first.Held());
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(second.Acquire(path, 30), 0);
  EXPECT_TRUE(Exists(path));
  second.Release();
  second.Release();
  EXPECT_FALSE(Exists(path));
}

// A holder killed outright cannot remove its file: the kernel still drops
// the lock, and the next taker takes the file as it stands.
TEST(FileLock, AFileLeftByAKilledHolderIsTakenOver) {
  TempDir dir;
  const std::string path = dir.File(".zuv.pid.lock");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    TFileLock lock;
    const char held = lock.TryAcquire(path) == 0 ? '1' : '0';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, '1');
  const ino_t left = InodeOf(path);

  TFileLock lock;
  EXPECT_EQ(lock.TryAcquire(path), EWOULDBLOCK);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_TRUE(Exists(path));
  ASSERT_EQ(lock.TryAcquire(path), 0);
  EXPECT_EQ(InodeOf(path), left);
  lock.Release();
  EXPECT_FALSE(Exists(path));
}

TEST(FileLock, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir.File("target");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    int32_t result;
  } cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, EINVAL},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(".") + c.name + ".lock");
    c.plant(path);
    TFileLock lock;
    EXPECT_EQ(lock.TryAcquire(path), c.result);
    EXPECT_FALSE(lock.Held());
    EXPECT_TRUE(Exists(path));
    // Nothing is made through a link.
    EXPECT_FALSE(Exists(target));
  }
}

// A name that no longer leads to the file held is not this lock's: the
// release leaves it alone.
TEST(FileLock, ReleaseRemovesOnlyTheFileHeld) {
  TempDir dir;
  const std::string path = dir.File(".a.lock");
  TFileLock lock;
  ASSERT_EQ(lock.TryAcquire(path), 0);
  testsupport::WriteFile(dir.File("other"), "");
  ASSERT_EQ(::rename(dir.File("other").c_str(), path.c_str()), 0);
  lock.Release();
  EXPECT_TRUE(Exists(path));
}

// Processes that each add one to a counter file under the lock, many times
// over, lose no addition and never meet inside: every release removes the
// lock file and the next taker makes a new one, so the hand-over through a
// removed file is crossed all the time.
TEST(FileLock, ProcessesTakingTurnsNeverOverlap) {
  TempDir dir;
  const std::string path = dir.File(".counter.lock");
  const std::string counter = dir.File("counter");
  const std::string inside = dir.File("inside");
  testsupport::WriteFile(counter, "0");
  constexpr int kProcesses = 8;
  constexpr int kTurns = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid != 0) {
      children.push_back(pid);
      continue;
    }
    for (int turn = 0; turn < kTurns; ++turn) {
      TFileLock lock;
      if (lock.Acquire(path, 60000) != 0) ::_exit(2);
      // Nobody else is inside.
      const int mark = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (mark < 0) ::_exit(3);
      ::close(mark);
      char buf[32] = {};
      const int fd = ::open(counter.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, buf, sizeof(buf) - 1, 0) < 1) ::_exit(4);
      const std::string next = std::to_string(std::stoi(buf) + 1);
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) {
        ::_exit(5);
      }
      ::close(fd);
      if (::unlink(inside.c_str()) != 0) ::_exit(6);
      lock.Release();
    }
    ::_exit(0);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << ": " << status;
  }
  EXPECT_EQ(testsupport::ReadFile(counter), std::to_string(kProcesses * kTurns));
  EXPECT_FALSE(Exists(path));
}

}  // namespace
