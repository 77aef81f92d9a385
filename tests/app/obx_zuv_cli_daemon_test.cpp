/*
 * Tests the pieces that make the client a background process: the start record sent through a
 * pipe, the PID file, directory probes, inherited descriptors, signal handling and the redirected
 * standard streams. Many tests fork real processes; a child reports through its _exit code, which
 * the parent reads with WaitExit, since a gtest failure recorded in a child would not reach the
 * parent. WaitingChild runs this same executable and so counts as a running daemon, while
 * SleepProcess runs another program and does not. Handlers, stop flags and umask belong to the
 * whole process, so tests that change them set a known state first.
 */
#include "app/obx_zuv_cli_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/checksums/obx_crc.h"
#include "foundation/system/obx_pipe_fds.h"
#include "tests/support/test_support.h"

// POSIX leaves this declaration to the program. SleepProcess passes the environment on to the
// program it starts.
extern char** environ;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// One unit per byte, without decoding, so it suits ASCII paths and texts only.
std::u16string U(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Names in whatever order readdir gives, so callers compare the number of names or a single one. A
// directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// lstat describes a link itself and not its target. The mask removes the file type, so a regular
// file's 0100644 compares as 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reaps the child, so it may be called once per PID. Death by a signal becomes 128 plus its
// number, for example 137 for SIGKILL, which cannot be mistaken for the small exit codes used in
// these tests.
int WaitExit(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait before the child has ended; then it simply starts again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child of this test process (so it runs this program's executable) that
// lives until Release.
class WaitingChild {
 public:
  // The pipe holds the child: its read blocks until the last write end is closed. If the test
  // process dies, the system closes that end too, and the child does not stay behind.
  WaitingChild() {
    int fds[2];
    EXPECT_EQ(CreatePipeFds(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's own copy of the write end would otherwise keep the pipe open, and its read
      // would never see the end.
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      // _exit skips the exit handlers and the buffered output that the child inherited from the
      // test program.
      _exit(0);
    }
    close(fds[0]);
    release_fd_ = fds[1];
  }
  ~WaitingChild() { Release(); }
  pid_t Pid() const { return pid_; }
  // Closing comes before waiting, because the child ends only when the pipe closes. The -1 marks
  // the work as done, so the destructor may call this again after an explicit release.
  void Release() {
    if (release_fd_ < 0) return;
    close(release_fd_);
    release_fd_ = -1;
    WaitExit(pid_);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Another program that lives until it is killed.
class SleepProcess {
 public:
  // posix_spawnp finds sleep through PATH. The cast is needed because its parameter type lacks a
  // const, although it does not change the strings.
  SleepProcess() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // Waiting after the kill reaps the process, so no zombie is left.
  ~SleepProcess() {
    kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The PID of a process that has ended and was reaped.
pid_t EndedPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Once reaped, the number is free again. The callers count on the system not giving it to a new
  // process right away.
  WaitExit(pid);
  return pid;
}

// ---- Start-status record.

TEST(ZuvCliDaemon, StartStatusRecord) {
  EXPECT_EQ(Crc16(kStartStatusCrcInit, "abc", 3), 0xB25E);
  // Zero bytes leave 0xB745, the start value with which the record's CRC is recomputed further
  // down.
  EXPECT_EQ(Crc16(kStartStatusCrcInit, "", 0), 0xB745);

  TZUVStartStatus record;
  // Reading the clock before and after brackets the stamp, so the test needs no exact time.
  const TDateTime before = Now();
  BuildStartStatus(record, 0x01020304);
  const TDateTime after = Now();
  // The record is examined as raw bytes, since two processes exchange it in that form: 0 to 3
  // magic, 4 to 11 the time as a double, 12 to 15 the PID, 16 and 17 the CRC of the 16 bytes
  // before it.
  uint8_t bytes[18];
  std::memcpy(bytes, &record, sizeof(bytes));
  const uint8_t magic[] = {0xE1, 0x32, 0x4B, 0xA9};
  EXPECT_EQ(std::memcmp(bytes, magic, 4), 0);
  // Low byte first: 0x01020304 is stored as 04 03 02 01. The CRC follows the same order.
  const uint8_t pid[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(bytes + 12, pid, 4), 0);
  double stamp = 0;
  // Copied instead of read through a pointer, since offset 4 of a byte array need not be aligned
  // for a double.
  std::memcpy(&stamp, bytes + 4, 8);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  const uint16_t crc = Crc16(0xB745, bytes, 16);
  EXPECT_EQ(bytes[16], crc & 0xFF);
  EXPECT_EQ(bytes[17], crc >> 8);
  EXPECT_TRUE(CheckStartStatus(record));

  // Any flipped bit, the magic's included, fails the check.
  for (int i = 0; i < 18; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A new copy each time, so that exactly one bit is wrong in each of the 18 * 8 = 144
      // variants.
      TZUVStartStatus copy = record;
      reinterpret_cast<uint8_t*>(&copy)[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(CheckStartStatus(copy)) << i << ":" << bit;
    }
  }
}

// Gives each test a new pipe, with fds_[0] for reading and fds_[1] for writing. A test may close
// the write end early to produce an end of file; the -1 left behind keeps TearDown from closing
// that number a second time.
class StartStatusPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreatePipeFds(fds_), 0); }
  void TearDown() override {
    CloseWriteEnd();
    close(fds_[0]);
  }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // The few bytes written here fit easily into an empty pipe, so the write neither blocks nor
  // splits, and the test can write first and read afterwards in one process.
  void Write(const void* p, size_t n) { ASSERT_EQ(write(fds_[1], p, n), static_cast<ssize_t>(n)); }
  // Both outputs are preset to -1, so a later 0 proves that ReadStartStatus wrote it.
  TZUVStartStatusResult Read(int32_t timeout_ms) {
    pid_ = -1;
    error_ = -1;
    return ReadStartStatus(fds_[0], timeout_ms, pid_, error_);
  }

  int fds_[2] = {-1, -1};
  int32_t pid_ = -1;
  int32_t error_ = -1;
};

TEST_F(StartStatusPipe, GoodRecord) {
  TZUVStartStatus record;
  BuildStartStatus(record, 4242);
  Write(&record, sizeof(record));
  EXPECT_EQ(Read(6000), ssr_OK);
  EXPECT_EQ(pid_, 4242);
  EXPECT_EQ(error_, 0);
}

TEST_F(StartStatusPipe, EndOfFileWithoutBytes) {
  CloseWriteEnd();
  // A sender that closes without a byte is told apart from one that sent something wrong.
  EXPECT_EQ(Read(6000), ssr_EndOfFile);
  EXPECT_EQ(pid_, 0);
}

TEST_F(StartStatusPipe, ShortRecord) {
  TZUVStartStatus record;
  BuildStartStatus(record, 4242);
  // One byte less than the full 18. Closing the write end lets the reader notice this at once;
  // with the pipe open it could still hope for the last byte.
  Write(&record, 17);
  CloseWriteEnd();
  EXPECT_EQ(Read(6000), ssr_Wrong);
  EXPECT_EQ(error_, EINVAL);
  EXPECT_EQ(pid_, 0);
}

TEST_F(StartStatusPipe, BadCrc) {
  TZUVStartStatus record;
  BuildStartStatus(record, 4242);
  // Changed after the CRC was computed, so the length and the magic are right and just the
  // checksum disagrees.
  record.Pid = 4243;
  Write(&record, sizeof(record));
  EXPECT_EQ(Read(6000), ssr_Wrong);
  EXPECT_EQ(error_, EINVAL);
  EXPECT_EQ(pid_, 0);
}

// The write end stays open, so silence is all the reader gets. The lower bound of 55 ms leaves 5
// ms for timer rounding, and there is no upper bound because a loaded machine may be slow.
TEST_F(StartStatusPipe, SilenceTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(60), ssr_TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST_F(StartStatusPipe, RecordFromAnotherProcess) {
  const pid_t child = fork();
  if (child == 0) {
    TZUVStartStatus record;
    BuildStartStatus(record, static_cast<uint32_t>(getpid()));
    // The exit code tells the parent whether all 18 bytes were written.
    _exit(write(fds_[1], &record, sizeof(record)) == 18 ? 0 : 1);
  }
  // Without this the parent itself would hold the pipe open, and a child that died before writing
  // would cost the full timeout instead of giving an end of file.
  CloseWriteEnd();
  EXPECT_EQ(Read(6000), ssr_OK);
  EXPECT_EQ(pid_, child);
  EXPECT_EQ(WaitExit(child), 0);
}

TEST(ZuvCliDaemon, StartStatusOnBadDescriptor) {
  int32_t pid = -1;
  int32_t error = 0;
  EXPECT_EQ(ReadStartStatus(-1, 100, pid, error), ssr_Wrong);
  EXPECT_NE(error, 0);
}

// ---- PID file.

TEST(ZuvCliDaemon, PidFileTextRule) {
  // Pid is read for valid rows only; the others expect the output to stay as it was.
  struct Row {
    std::string Text;
    bool Valid;
    int32_t Pid;
  };
  // Blanks around the number are skipped, the text ends at the first CR, LF or NUL, and the value
  // must lie in 1 to 2147483647. Only 20 bytes are looked at: 19 blanks and "42" give 4, since the
  // "2" is byte 21. Likewise " 5", 18 blanks and "6" give 5. In "12 34" the second number is
  // within reach, so the text is refused.
  const Row rows[] = {
      {"  4242\r\n", true, 4242},
      {"4242\n", true, 4242},
      {"4242", true, 4242},
      {"\t17 \n", true, 17},
      {"+5\n", true, 5},
      {"77\r99", true, 77},
      {std::string("77\0"
                   "99",
                   5),
       true, 77},
      {"2147483647\n", true, 2147483647},
      {"12\n" + std::string(200, 'x'), true, 12},
      {" 5" + std::string(18, ' ') + "6", true, 5},
      {"0\n", false, 0},
      {"-1\n", false, 0},
      {"abc\n", false, 0},
      {"12 34\n", false, 0},
      {"", false, 0},
      {"\n", false, 0},
      {"2147483648\n", false, 0},
      {std::string(25, '1'), false, 0},
      // Only the first 20 bytes count.
      {std::string(19, ' ') + "42", true, 4},
      {"0x10\n", false, 0},
  };
  for (const Row& row : rows) {
    // No row has -7 as its result, so finding it again shows that a refused text leaves the output
    // alone.
    int32_t pid = -7;
    EXPECT_EQ(ParsePidFileText(row.Text.data(), static_cast<int32_t>(row.Text.size()), pid),
              row.Valid)
        << "[" << row.Text << "]";
    if (row.Valid) {
      EXPECT_EQ(pid, row.Pid) << row.Text;
    } else {
      EXPECT_EQ(pid, -7) << row.Text;
    }
  }
  int32_t pid = 0;
  EXPECT_FALSE(ParsePidFileText(nullptr, 5, pid));
}

// Two kinds of failure are kept apart: content that is no PID returns false, while a file that
// cannot be opened or read throws with the system's error text.
TEST(ZuvCliDaemon, ReadPidFileFromFiles) {
  TempDir dir;
  const std::string name = dir.File("zuv.pid");
  WriteFile(name, "  4242\r\n");
  int32_t pid = 0;
  EXPECT_TRUE(ReadPidFile(U(name), pid));
  EXPECT_EQ(pid, 4242);
  // Even the first 20 nines are far beyond a 32-bit number.
  WriteFile(name, std::string(25, '9'));
  EXPECT_FALSE(ReadPidFile(U(name), pid));
  WriteFile(name, "");
  EXPECT_FALSE(ReadPidFile(U(name), pid));

  try {
    ReadPidFile(U(dir.File("missing.pid")), pid);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  try {
    ReadPidFile(U(dir.path()), pid);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Is a directory");
  }
  // A FIFO under the name does not hold the reader.
  const std::string fifo = dir.File("fifo.pid");
  // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A reader
  // that waited would hang this test rather than fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(ReadPidFile(U(fifo), pid));
}

// With true as third argument the file must belong to the right user and must not be writable by
// group or others. So 0644 and 0444 pass, while 0664 fails for its group bit and 0646 for its bit
// for others.
TEST(ZuvCliDaemon, ReadPidFileRefusesUnsafeFiles) {
  TempDir dir;
  const std::string name = dir.File("zuv.pid");
  WriteFile(name, "4242\n");
  int32_t pid = 0;
  struct ModeCase {
    mode_t Mode;
    bool Safe;
  };
  for (const ModeCase& c : {ModeCase{0644, true}, ModeCase{0600, true}, ModeCase{0444, true},
                            ModeCase{0666, false}, ModeCase{0664, false}, ModeCase{0646, false}}) {
    ASSERT_EQ(chmod(name.c_str(), c.Mode), 0);
    // Cleared so that the 4242 checked below comes from this read and not from the round before.
    pid = 0;
    if (c.Safe) {
      EXPECT_TRUE(ReadPidFile(U(name), pid, true)) << std::oct << c.Mode;
      EXPECT_EQ(pid, 4242);
    } else {
      try {
        ReadPidFile(U(name), pid, true);
        ADD_FAILURE() << "accepted mode " << std::oct << c.Mode;
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "unsafe owner or mode");
      }
      // Without the check the content is still read.
      EXPECT_TRUE(ReadPidFile(U(name), pid));
    }
  }
  const std::string fifo = dir.File("fifo.pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Its mode 0644 would pass, yet with the check on a FIFO throws, where the plain read above just
  // returns false.
  EXPECT_THROW(ReadPidFile(U(fifo), pid, true), Exception);

  // Skipping leaves the test at this point, so the part that needs root has to stay last.
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  // Back to an accepted mode, so that the foreign owner is the one reason left to refuse.
  ASSERT_EQ(chmod(name.c_str(), 0644), 0);
  ASSERT_EQ(chown(name.c_str(), 4321, 4321), 0);
  try {
    ReadPidFile(U(name), pid, true);
    ADD_FAILURE() << "accepted a file of another user";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unsafe owner or mode");
  }
}

TEST(ZuvCliDaemon, RunningDaemonTest) {
  // The caller itself does not count. A PID file may hold a number from an earlier run that the
  // system has now given to this very process.
  EXPECT_FALSE(PidIsRunningDaemon(getpid()));
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
  // can stand for a single daemon.
  EXPECT_FALSE(PidIsRunningDaemon(0));
  EXPECT_FALSE(PidIsRunningDaemon(-1));
  EXPECT_FALSE(PidIsRunningDaemon(EndedPid()));
  WaitingChild child;
  EXPECT_TRUE(PidIsRunningDaemon(child.Pid()));
  SleepProcess sleeper;
  // This process is alive, but its executable is a different one, so being alive is not enough.
  EXPECT_FALSE(PidIsRunningDaemon(sleeper.Pid()));
  // An ended child that nobody reaped yet is no daemon either.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // WNOWAIT leaves the child unreaped, so it is still a zombie for the check below. WNOHANG
  // returns 0 even when no child has ended, which is why si_pid has to be compared too.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
           info.si_pid == zombie;
  }));
  EXPECT_FALSE(PidIsRunningDaemon(zombie));
  WaitExit(zombie);
}

// Each test gets its own temporary directory with one PID file name in it, so a leftover temporary
// file shows as a second entry.
class PidFileWrite : public ::testing::Test {
 protected:
  std::string Name() const { return dir_.File("zuv.pid"); }
  // Nothing but the PID file is left in the directory.
  void ExpectOnlyPidFile() {
    const std::vector<std::string> names = Entries(dir_.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "zuv.pid");
  }
  TempDir dir_;
};

TEST_F(PidFileWrite, NewFileIs0644WhateverTheUmask) {
  // With mask 077 a file created as 0644 would end up as 0600, so the 0644 below shows that the
  // caller's mask had no effect.
  const mode_t old = umask(077);
  WritePidFile(U(Name()), 4242);
  EXPECT_EQ(ReadFile(Name()), "4242\n");
  EXPECT_EQ(ModeOf(Name()), 0644u);
  // The next call must create the file anew, not replace one that already has the right mode.
  ASSERT_EQ(unlink(Name().c_str()), 0);
  // A umask argument applies only while the file is written.
  WritePidFile(U(Name()), 17, 0);
  EXPECT_EQ(ReadFile(Name()), "17\n");
  EXPECT_EQ(ModeOf(Name()), 0644u);
  // umask can only be read by setting it. This one call restores the old mask and, through its
  // return value, shows that WritePidFile had put 077 back.
  EXPECT_EQ(umask(old), 077u);
  ExpectOnlyPidFile();
}

TEST_F(PidFileWrite, ReplacesAStaleOrBrokenFile) {
  const std::string contents[] = {std::to_string(EndedPid()) + "\n", "abc\n", "", "0\n"};
  for (const std::string& content : contents) {
    WriteFile(Name(), content);
    // Starting from 0666 proves that the replacement brings its own mode instead of keeping the
    // old one.
    ASSERT_EQ(chmod(Name().c_str(), 0666), 0);
    WritePidFile(U(Name()), 4242);
    EXPECT_EQ(ReadFile(Name()), "4242\n") << content;
    EXPECT_EQ(ModeOf(Name()), 0644u) << content;
    ExpectOnlyPidFile();
  }
  // Another program's process is not a daemon of this one.
  SleepProcess sleeper;
  WriteFile(Name(), std::to_string(sleeper.Pid()) + "\n");
  WritePidFile(U(Name()), 4243);
  EXPECT_EQ(ReadFile(Name()), "4243\n");
  // Nor is the writer's own PID left over from an earlier run.
  WritePidFile(U(Name()), 4243);
  EXPECT_EQ(ReadFile(Name()), "4243\n");
  ExpectOnlyPidFile();
}

// A living process with this executable blocks the start. The caller gets the separate type
// EPidFileExists, whose text names the file, and the file keeps its content.
TEST_F(PidFileWrite, RefusesTheFileOfARunningDaemon) {
  WaitingChild daemon;
  const std::string content = std::to_string(daemon.Pid()) + "\n";
  WriteFile(Name(), content);
  try {
    WritePidFile(U(Name()), 4242);
    ADD_FAILURE() << "no exception";
  } catch (const EPidFileExists& e) {
    EXPECT_EQ(std::string(e.what()), "ZUV client already running? (check " + Name() + ")");
  }
  EXPECT_EQ(ReadFile(Name()), content);
  ExpectOnlyPidFile();
}

TEST_F(PidFileWrite, Failures) {
  try {
    WritePidFile(U(dir_.File("nodir/zuv.pid")), 4242);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The number in brackets is errno, here 2 for ENOENT and further down 21 for EISDIR.
    EXPECT_STREQ(e.what(), "Creating temporary file error [2]: No such file or directory");
  }
  // A directory under the name: the file is neither linked nor renamed.
  ASSERT_EQ(mkdir(Name().c_str(), 0755), 0);
  try {
    WritePidFile(U(Name()), 4242);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Renaming temporary file error [21]: Is a directory");
  }
  // The failed rename must also have removed the temporary file, leaving just the directory made
  // above.
  ExpectOnlyPidFile();
}

TEST_F(PidFileWrite, ReaderSeesOnlyWholeContents) {
  // Two contents of different lengths, so that a half-written file shows.
  // Both above any PID the system hands out.
  const std::string a = "99999999\n";
  const std::string b = "999999999\n";
  WritePidFile(U(Name()), 99999999);
  int stop[2];
  // Non-blocking, so the reader can ask about the end between two reads: read gives -1 while the
  // write end is open and 0 once the parent has closed it.
  ASSERT_EQ(CreatePipeFds(stop, O_NONBLOCK), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    // With its own write end open the reader would never see the pipe close.
    close(stop[1]);
    int reads = 0;
    for (;;) {
      char c;
      // Sampled before the file is opened, so one complete read still follows the parent's last
      // write.
      const bool stopping = read(stop[0], &c, 1) == 0;
      const int fd = open(Name().c_str(), O_RDONLY | O_CLOEXEC);
      // Exit 1 means the name was gone for a moment, exit 2 a partial content, and exit 3 that the
      // reader got fewer than two reads and so proved nothing.
      if (fd < 0) _exit(1);
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (got != a && got != b) _exit(2);
      ++reads;
      if (stopping) _exit(reads > 1 ? 0 : 3);
    }
  }
  close(stop[0]);
  // Alternates the two contents 400 times. Neither number belongs to a living process, so
  // WritePidFile never refuses to replace the file.
  for (int i = 0; i < 400; ++i) WritePidFile(U(Name()), i % 2 == 0 ? 999999999 : 99999999);
  close(stop[1]);
  EXPECT_EQ(WaitExit(reader), 0);
  ExpectOnlyPidFile();
}

TEST_F(PidFileWrite, OneOfTwoSimultaneousStartsWins) {
  // The outcome depends on timing, so a single round could pass by luck.
  for (int round = 0; round < 20; ++round) {
    unlink(Name().c_str());
    // Closing go starts both children at once, results brings back one letter from each, and
    // closing done lets them end.
    int go[2], results[2], done[2];
    ASSERT_EQ(CreatePipeFds(go), 0);
    ASSERT_EQ(CreatePipeFds(results), 0);
    ASSERT_EQ(CreatePipeFds(done), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      if (child == 0) {
        close(go[1]);
        close(results[0]);
        close(done[1]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        // 'w' stands for having written the file, 'l' for finding a running daemon, and 'e' for
        // any other failure.
        char outcome = 'x';
        try {
          WritePidFile(U(Name()), getpid());
          outcome = 'w';
        } catch (const EPidFileExists&) {
          outcome = 'l';
        } catch (const std::exception&) {
          outcome = 'e';
        }
        if (write(results[1], &outcome, 1) != 1) _exit(1);
        // The winner lives on, as a daemon does, until both have tried.
        while (read(done[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
    }
    close(go[0]);
    // Leaves the children as the only writers, so the loop below ends with an end of file if one
    // dies without answering.
    close(results[1]);
    close(done[0]);
    close(go[1]);  // both start now
    std::string outcomes;
    char c;
    while (outcomes.size() < 2 && read(results[0], &c, 1) == 1) outcomes += c;
    // Read while both children still live, before done is closed.
    const std::string content = ReadFile(Name());
    close(done[1]);
    for (pid_t child : children) EXPECT_EQ(WaitExit(child), 0);
    close(results[0]);
    // Comes after both children were reaped and the pipes closed, so a failure here leaves no
    // process behind.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes == "wl" || outcomes == "lw") << outcomes;
    const bool first_won = content == std::to_string(children[0]) + "\n";
    const bool second_won = content == std::to_string(children[1]) + "\n";
    // Exactly one of the two PIDs must be in the file.
    EXPECT_TRUE(first_won != second_won) << content;
    ExpectOnlyPidFile();
  }
}

// ---- Probes, descriptors, hard kill.

TEST(ZuvCliDaemon, CheckDirWritable) {
  TempDir dir;
  // The old text shows that success clears the message instead of leaving it.
  std::u16string error = u"stale";
  EXPECT_TRUE(CheckDirWritable(U(dir.File("zuv.log")), error));
  EXPECT_TRUE(error.empty());
  // Neither the probe's own file nor the log file remains.
  EXPECT_TRUE(Entries(dir.path()).empty());

  EXPECT_FALSE(CheckDirWritable(U(dir.File("nodir/zuv.log")), error));
  EXPECT_EQ(Narrow(error), "No such file or directory");
  WriteFile(dir.File("plain"), "x");
  // "plain" is a regular file used as a directory, which gives ENOTDIR rather than ENOENT.
  EXPECT_FALSE(CheckDirWritable(U(dir.File("plain/zuv.log")), error));
  EXPECT_EQ(Narrow(error), "Not a directory");

  // Links planted under the names a fixed-name probe would use are left
  // alone, and so are their targets.
  const std::string target = dir.File("target");
  WriteFile(target, "precious");
  for (const char* planted : {"zuv.log.$tmp$", "zuv.log"}) {
    ASSERT_EQ(symlink(target.c_str(), dir.File(planted).c_str()), 0);
  }
  EXPECT_TRUE(CheckDirWritable(U(dir.File("zuv.log")), error));
  EXPECT_EQ(ReadFile(target), "precious");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and describe the target.
  EXPECT_EQ(lstat(dir.File("zuv.log.$tmp$").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Entries(dir.path()).size(), 4u);  // plain, target and the two links
}

TEST(ZuvCliDaemon, CheckWorkDirWritable) {
  TempDir dir;
  std::u16string error = u"stale";
  // Takes the directory itself, whereas CheckDirWritable takes the path of a file inside it.
  EXPECT_TRUE(CheckWorkDirWritable(U(dir.path()), error));
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(Entries(dir.path()).empty());
  EXPECT_FALSE(CheckWorkDirWritable(U(dir.File("nodir")), error));
  EXPECT_EQ(Narrow(error), "No such file or directory");
}

TEST(ZuvCliDaemon, CloseInheritedFiles) {
  // Runs in a child, because the call would close descriptors the test program itself needs.
  const pid_t child = fork();
  if (child == 0) {
    // Descriptors as a starting process may pass them on.
    const int devnull = open("/dev/null", O_RDONLY);
    // Spreads copies over low, middle and high numbers, so a loop that ends too early is caught.
    // The number 1023 is the highest one under a limit of 1024 open files.
    if (devnull < 0 || dup2(devnull, 7) < 0 || dup2(devnull, 50) < 0 || dup2(devnull, 1023) < 0) {
      _exit(10);
    }
    // Keeps 50; the -1 matches no descriptor.
    CloseInheritedFilesExcept(50, -1);
    // For a closed descriptor fcntl fails with EBADF, so this asks about its state without using
    // it.
    if (fcntl(7, F_GETFD) != -1 || errno != EBADF) _exit(11);
    if (fcntl(1023, F_GETFD) != -1 || fcntl(devnull, F_GETFD) != -1) _exit(12);
    if (fcntl(50, F_GETFD) == -1) _exit(13);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) _exit(14);
    }
    // Without arguments even 50 goes, which had survived the first call.
    CloseInheritedFiles();
    if (fcntl(50, F_GETFD) != -1) _exit(15);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0);
}

TEST(ZuvCliDaemon, HardKillRequest) {
  // The request is a flag of the whole process and stays set until it is reset, so the test clears
  // it both before and after.
  ResetHardKillRequest();
  EXPECT_FALSE(HardKillRequested());
  RequestHardKill();
  EXPECT_TRUE(HardKillRequested());
  ResetHardKillRequest();
  EXPECT_FALSE(HardKillRequested());
}

// ---- Signals.

TEST(ZuvCliDaemon, SignalNames) {
  // Literal Linux numbers, so the test does not depend on the names in signal.h. Numbers without a
  // name, 0 and negative ones included, fall back to "Signal #" and the number.
  const struct {
    int32_t number;
    const char* name;
  } cases[] = {
      {15, "SIGTERM"},    {2, "SIGINT"},      {1, "SIGHUP"},      {10, "SIGUSR1"},
      {12, "SIGUSR2"},    {30, "SIGPWR"},     {16, "SIGSTKFLT"},  {31, "SIGUNUSED"},
      {9, "SIGKILL"},     {25, "SIGXFSZ"},    {64, "Signal #64"}, {0, "Signal #0"},
      {32, "Signal #32"}, {-3, "Signal #-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Narrow(SignalName(c.number)), c.name) << c.number;
}

// A timeout of 0 asks without waiting, and poll consumes nothing, so the descriptor stays readable
// until ClearSignalWake.
bool WakeReadable() {
  pollfd p{SignalWakeDescriptor(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// With a null new action sigaction just reports the current one.
sighandler_t HandlerOf(int signal) {
  struct sigaction now;
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// Each test runs in a process of its own, so the handlers set here stay
// there.
TEST(ZuvCliDaemon, HandlersOnlyRecordAndWake) {
  signal(SIGCHLD, SIG_IGN);  // as a careless parent might leave it
  ResetStopSignal();
  // SIGUSR2 becomes the signal for reopening the log, and SIGHUP is to have no effect.
  InstallSignalHandlers(SIGUSR2, hup_Nothing);
  const int fd = SignalWakeDescriptor();
  ASSERT_GE(fd, 0);
  // Close-on-exec keeps the descriptor out of programs started later, and non-blocking means that
  // reading it when it is empty returns at once.
  EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  EXPECT_TRUE((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
  EXPECT_EQ(HandlerOf(SIGPIPE), SIG_IGN);
  // With SIGCHLD ignored the kernel discards the exit status of ended children and waitpid fails.
  // The check of exit code 9 further down depends on the default being restored.
  EXPECT_EQ(HandlerOf(SIGCHLD), SIG_DFL);
  EXPECT_FALSE(WakeReadable());

  // SIGHUP does nothing at all; the process lives on.
  raise(SIGHUP);
  EXPECT_TRUE(WakeReadable() == false && !StopSignalPending() && !StopSignalSeen());

  raise(SIGUSR2);
  // raise returns after the handler has run in this thread, so the result can be checked at once.
  EXPECT_TRUE(WakeReadable());
  EXPECT_FALSE(StopSignalSeen());
  // Taking the request also clears it, as the second call shows.
  EXPECT_TRUE(TakeReopenRequest());
  EXPECT_FALSE(TakeReopenRequest());
  ClearSignalWake();
  EXPECT_FALSE(WakeReadable());

  // The first stop signal names the stop.
  raise(SIGTERM);
  raise(SIGINT);
  EXPECT_TRUE(WakeReadable());
  EXPECT_TRUE(StopSignalSeen());
  EXPECT_TRUE(StopSignalPending());
  EXPECT_EQ(TakeStopSignal(), SIGTERM);
  EXPECT_EQ(TakeStopSignal(), 0);
  // Taking the signal ends StopSignalPending but not StopSignalSeen, which stays true until
  // ResetStopSignal.
  EXPECT_TRUE(StopSignalSeen());

  // A child is reaped by whoever started it, with its exit code.
  const pid_t child = fork();
  if (child == 0) _exit(9);
  EXPECT_EQ(WaitExit(child), 9);

  // No handler blocks anything for the programs started later.
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) EXPECT_FALSE(sigismember(&mask, s));
  ClearSignalWake();
  ResetStopSignal();
}

TEST(ZuvCliDaemon, HangupStopsRunAndDebug) {
  ResetStopSignal();
  // Other tests of this program install a SIGUSR1 handler, and with no
  // reopen signal nothing sets it back: start from the default, as a
  // process does.
  signal(SIGUSR1, SIG_DFL);
  // The 0 means that there is no reopen signal, so SIGUSR1 must keep the default set just above.
  InstallSignalHandlers(0, hup_Stop);
  EXPECT_EQ(HandlerOf(SIGUSR1), SIG_DFL);
  raise(SIGHUP);
  EXPECT_TRUE(StopSignalSeen());
  EXPECT_EQ(Narrow(SignalName(TakeStopSignal())), "SIGHUP");
  EXPECT_TRUE(WakeReadable());
  ClearSignalWake();
  ResetStopSignal();
}

TEST(ZuvCliDaemon, EverySignalThatWouldEndTheProcessStopsItInstead) {
  ResetStopSignal();
  InstallSignalHandlers(SIGUSR1, hup_Nothing);
  // The user signal that is not the reopen signal is only recorded.
  raise(SIGUSR2);
  EXPECT_TRUE(WakeReadable());
  EXPECT_FALSE(TakeReopenRequest());
  EXPECT_FALSE(StopSignalPending());
  // Like the other Take calls it hands the number over once and then returns 0.
  EXPECT_EQ(TakeOtherUserSignal(), SIGUSR2);
  EXPECT_EQ(TakeOtherUserSignal(), 0);
  ClearSignalWake();

  for (const int s : {SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO, SIGXCPU,
                      SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
    raise(s);
    EXPECT_TRUE(WakeReadable()) << s;
    // Has to be taken in each round. The first stop signal is the one kept, so an untaken one
    // would hide the next.
    EXPECT_EQ(TakeStopSignal(), s);
    ClearSignalWake();
  }
  // Caught and dropped: nothing to deliver, and no wake.
  raise(SIGXFSZ);
  EXPECT_FALSE(WakeReadable());
  EXPECT_EQ(TakeStopSignal(), 0);
  // An ignored signal stays ignored across exec, while a caught one goes back to its default. A
  // handler therefore protects this process without changing the programs it starts.
  EXPECT_NE(HandlerOf(SIGXFSZ), SIG_IGN);  // not inherited by programs started later

  // The crash signals run on the alternate stack and keep their info.
  for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    // Only the settings are read, since raising these signals could end the test. The alternate
    // stack matters when the normal one has overflowed: a handler would have no room left on it.
    struct sigaction now;
    sigaction(s, nullptr, &now);
    EXPECT_TRUE((now.sa_flags & SA_ONSTACK) != 0 && (now.sa_flags & SA_SIGINFO) != 0) << s;
  }
  ResetStopSignal();
}

TEST(ZuvCliDaemon, ReopenSignalNumber) {
  EXPECT_EQ(ReopenSignalNumber(rls_SIGUSR1), SIGUSR1);
  EXPECT_EQ(ReopenSignalNumber(rls_SIGUSR2), SIGUSR2);
}

// ---- Daemonization pieces.

TEST(ZuvCliDaemon, FormatDaemonStarted) {
  // The expected text contains the release tag and the platform, so it has to change together with
  // them.
  EXPECT_EQ(Narrow(FormatDaemonStarted(u"/t/a.cfg", 4242, u"/t/zuv.pid")),
            "Tarvolix-Client-r7920(2026-04-11)-Linux-amd64 [/t/a.cfg] started as daemon with "
            "PID=4242 [/t/zuv.pid]");
}

TEST_F(StartStatusPipe, SentRecordIsReadBack) {
  // Sending is checked by reading back: the PID given here must come out of ReadStartStatus
  // unchanged.
  ASSERT_TRUE(SendStartStatus(fds_[1], 31337));
  int32_t pid = 0;
  int32_t error = 0;
  EXPECT_EQ(ReadStartStatus(fds_[0], 1000, pid, error), ssr_OK);
  EXPECT_EQ(pid, 31337);
}

TEST(ZuvCliDaemon, SendStartStatusToAClosedPipeFails) {
  int fds[2];
  ASSERT_EQ(CreatePipeFds(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test program. With the
  // signal ignored the write fails with EPIPE, and the function can return false.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(SendStartStatus(fds[1], 1));
  close(fds[1]);
}

TEST(ZuvCliDaemon, RedirectStdioToNull) {
  // In a child, because the redirect would also silence the test program's own output.
  const pid_t child = fork();
  if (child == 0) {
    if (!RedirectStdioToNull()) _exit(1);
    char target[64] = {};
    for (int fd = 0; fd <= 2; ++fd) {
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink adds no closing zero, so the length it returns is used to build the string.
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      // The exit code names the stream: 2, 3 and 4 for descriptors 0, 1 and 2.
      if (n < 0 || std::string(target, n) != "/dev/null") _exit(2 + fd);
    }
    // Standard input must be open for reading only, and the two outputs below in append mode.
    if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(5);
    if ((fcntl(1, F_GETFL) & O_APPEND) == 0 || (fcntl(2, F_GETFL) & O_APPEND) == 0) _exit(6);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0);
}

}  // namespace
