#include "foundation/files/obx_file_protect_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/support/test_support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The two contents of the concurrency tests (as the helper program writes
// them): different lengths and bytes, so that a mixture shows.
const std::string kContentA(70000, 'a');
const std::string kContentB(130000, 'b');

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t ModeOf(const std::string& path) {
  return StatOf(path).st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

void WriteAll(const std::string& path, const std::string& content) {
  TUntypedFile f;
  RewriteFileRaise(f, path);
  ASSERT_EQ(BlockWriteCode(f, content.data(), static_cast<int32_t>(content.size())), 0);
  ASSERT_EQ(CloseFileCode(f), 0);
}

void Rewrite(const std::string& file, const std::string& temp_dir, const std::string& content,
             TFileObserver* observer = nullptr) {
  TFileRewriteProtector p(file, temp_dir, observer);
  WriteAll(p.WritePath(), content);
  p.Commit();
}

// Throws at the chosen notification (1-based); counts them all.
class FailAt : public TFileObserver {
 public:
  explicit FailAt(int n) : fail_at(n) {}
  int fail_at;
  int count = 0;
  void Opening(const std::string&) override { Op(); }
  void Closing(const std::string&) override { Op(); }
  void Renaming(const std::string&, const std::string&) override { Op(); }
  void CreatingDir(const std::string&) override { Op(); }
  void RemovingDir(const std::string&) override { Op(); }
  void Reading(const std::string&, int64_t) override { Op(); }
  void Writing(const std::string&, int64_t) override { Op(); }
  void SettingAttr(const std::string&, uint32_t) override { Op(); }
  void GettingAttr(const std::string&) override { Op(); }
  void Linking(const std::string&, const std::string&) override { Op(); }
  void Syncing(const std::string&) override { Op(); }
  void ChangingMode(const std::string&, mode_t) override { Op(); }
  void Erasing(const std::string&) override { Op(); }

 private:
  void Op() {
    if (++count == fail_at) throw Exception("injected failure");
  }
};

}  // namespace

TEST(FileRewriteProtector, CreateChecksTheTemporaryDirectory) {
  TempDir dir;
  EXPECT_EQ(MessageOf([&] { TFileRewriteProtector p(dir.File("x"), " "); }),
            "Temp directory must be specified");
  EXPECT_EQ(MessageOf([&] { TFileRewriteProtector p(dir.File("x"), "tmp"); }),
            "Relative path is not allowed: \"tmp\"");
  EXPECT_EQ(MessageOf([&] { TFileRewriteProtector p(dir.File("x"), dir.path() + "/../y"); }),
            "Relative path is not allowed: \"" + dir.path() + "/../y\"");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(FileRewriteProtector, CommitCreatesAMissingFileAndNothingElse) {
  TempDir dir;
  const std::string file = dir.File("state.dat");
  TFileRewriteProtector p(file, dir.path());
  EXPECT_EQ(p.WritePath().rfind(dir.path() + "/.tmp$", 0), 0u) << p.WritePath();
  EXPECT_EQ(p.WritePath().substr(p.WritePath().size() - 12), "/M/state.dat");
  WriteAll(p.WritePath(), "fresh\n");
  p.Commit();
  EXPECT_EQ(ReadFile(file), "fresh\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"});
  p.Commit();  // the second commit changes nothing
  EXPECT_EQ(ReadFile(file), "fresh\n");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"});
}

TEST(FileRewriteProtector, DestroyWithoutCommitLeavesTheFileExactly) {
  TempDir dir;
  TempDir temp;
  const std::string file = dir.File("state.dat");
  WriteFile(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const struct stat before = StatOf(file);
  {
    TFileRewriteProtector p(file, temp.path());
    WriteAll(p.WritePath(), "new\n");
    EXPECT_EQ(Entries(temp.path()).size(), 1u);  // the work directory
  }
  EXPECT_EQ(ReadFile(file), "old\n");
  const struct stat after = StatOf(file);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(Entries(temp.path()).empty());
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"});
}

TEST(FileRewriteProtector, KeepsModeOwnerAndGroup) {
  TempDir dir;
  const std::string file = dir.File("state.dat");
  WriteFile(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Running as root, the new file must also get the old file's owner.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  Rewrite(file, dir.path(), "new\n");
  EXPECT_EQ(ReadFile(file), "new\n");
  const struct stat st = StatOf(file);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST(FileRewriteProtector, RelativeFileNameIsExpanded) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::string message;
  try {
    Rewrite("./sub/../state.dat", dir.path(), "x\n");
  } catch (const std::exception& e) {
    message = e.what();
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(ReadFile(dir.File("state.dat")), "x\n");
}

TEST(FileRewriteProtector, TemporaryDirectoryOnAnotherFileSystem) {
  TempDir dir;
  std::string shm = "/dev/shm/zuvtest.XXXXXX";
  if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat a, b;
  const bool other =
      ::stat(shm.c_str(), &a) == 0 && ::stat(dir.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  if (!other) {
    RemoveTree(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const std::string file = dir.File("state.dat");
  WriteFile(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  Rewrite(file, shm, "new\n");
  EXPECT_EQ(ReadFile(file), "new\n");
  EXPECT_EQ(ModeOf(file), 0604u);
  EXPECT_TRUE(Entries(shm).empty());
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"});
  RemoveTree(shm);
}

// Fails every step of a commit in turn, over an existing file and over a
// missing one: the file is always wholly old (or still absent) after a
// failure and wholly new after a success, and no work directory is left.
TEST(FileRewriteProtectorSweep, EveryStepFailsInTurn) {
  for (const bool exists : {true, false}) {
    TempDir dir;
    const std::string file = dir.File("state.dat");
    auto reset = [&] {
      ::unlink(file.c_str());
      if (exists) {
        WriteFile(file, "old content\n");
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      }
    };
    reset();
    FailAt counter(0);
    Rewrite(file, dir.path(), "new content, longer\n", &counter);
    const int total = counter.count;
    int failures = 0;
    for (int n = 1; n <= total; ++n) {
      reset();
      FailAt ob(n);
      bool ok = true;
      try {
        Rewrite(file, dir.path(), "new content, longer\n", &ob);
      } catch (const Exception&) {
        ok = false;
        ++failures;
      }
      const std::string at = (exists ? "existing, step " : "missing, step ") + std::to_string(n);
      if (ok) {
        EXPECT_EQ(ReadFile(file), "new content, longer\n") << at;
        EXPECT_EQ(ModeOf(file), exists ? 0640u : 0600u) << at;
        EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"}) << at;
      } else if (exists) {
        EXPECT_EQ(ReadFile(file), "old content\n") << at;
        EXPECT_EQ(ModeOf(file), 0640u) << at;
        EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"}) << at;
      } else {
        EXPECT_TRUE(Entries(dir.path()).empty()) << at;
      }
    }
    EXPECT_GT(failures, 5);
  }
}

// A reader opens and reads the file whole, over and over, while the file
// is replaced many times with two alternating contents: it never finds the
// file missing, empty or mixed.
TEST(FileRewriteProtectorThreaded, ReaderAlwaysSeesOneWholeContent) {
  TempDir dir;
  const std::string file = dir.File("state.dat");
  WriteAll(file, kContentA);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::string first_bad;  // written by the reader only, read after join
  std::thread reader([&] {
    std::vector<char> buf(1 << 18);
    while (!stop.load()) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      std::string got;
      if (fd < 0) {
        got = "open failed: " + std::to_string(errno);
      } else {
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), n);
        ::close(fd);
      }
      if (got != kContentA && got != kContentB) {
        if (bad.fetch_add(1) == 0) {
          first_bad = got.substr(0, 40) + " (" + std::to_string(got.size()) + " bytes)";
        }
      }
      reads.fetch_add(1);
    }
  });
  // 200 replacements at least, and more until the reader has read beside
  // them: on a busy machine it may not run at all during the first 200.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int written = 0;
  while (written < 200 || (reads.load() <= 10 && std::chrono::steady_clock::now() < deadline)) {
    Rewrite(file, dir.path(), written % 2 == 0 ? kContentB : kContentA);
    ++written;
  }
  if (written % 2 == 1) Rewrite(file, dir.path(), kContentA);  // ends on A
  // Let the reader see the last content at least once more.
  const int seen = reads.load();
  testsupport::WaitUntil([&] { return reads.load() > seen + 1; });
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(ReadFile(file), kContentA);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"state.dat"});
}

// A child keeps replacing the file and is killed at random moments: the
// file is always wholly one of the two contents. (Work directories of the
// killed transaction may stay; that is the price of a kill.)
TEST(FileRewriteProtectorCrash, KilledWriterLeavesAWholeFile) {
  TempDir dir;
  const std::string file = dir.File("state.dat");
  WriteAll(file, kContentA);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string prog = testsupport::TestBinDir() + "/obx_file_protect_rewrite_prog";
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(prog.c_str(), prog.c_str(), file.c_str(), dir.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Wait for a few commits, then kill at a random moment of the next ones.
    const int commits = 1 + static_cast<int>(rng() % 4);
    char c;
    int got = 0;
    while (got < commits && ::read(out[0], &c, 1) == 1) ++got;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    ASSERT_EQ(got, commits) << "the writer ended early";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    const std::string content = ReadFile(file);
    EXPECT_TRUE(content == kContentA || content == kContentB)
        << "round " << round << ": " << content.size() << " bytes";
    EXPECT_EQ(ModeOf(file), 0640u);
  }
}
