// The zuvconsole executable as a daemon and as a foreground client, started
// as child processes exactly as a shell starts them, on configuration files
// in a temporary directory and the fake Zuv server of this test process:
// the start and its report, the PID file and its commands, the signals.
//
// The test process is a child subreaper, so a daemon that the program
// detaches becomes its child: the test reaps it and reads its exit code,
// and kills and reaps whatever is left at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/obx_file_mover.h"
#include "foundation/files/obx_fileutils.h"
#include "tests/app/exe_fixture.h"
#include "tests/app/run_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;
using Millis = std::chrono::milliseconds;
using exetest::Config;
using exetest::Exists;
using exetest::kBound;
using exetest::LastText;
using exetest::Lines;
using exetest::LogHas;
using exetest::LogTexts;
using exetest::WaitChildEnd;

const char kVersion[] = "Tarvolix-Client-r7920(2026-04-11)-Linux-amd64";

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

bool ReadProcStat(pid_t pid, ProcStat& st) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold blanks: the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  fields >> st.state >> st.parent >> st.group >> st.session;
  return static_cast<bool>(fields);
}

// Whether the process has a handler for the signal (/proc/<pid>/status
// SigCgt): the program has installed its handlers.
bool Catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (signal - 1)) & 1u) != 0;
  }
  return false;
}

bool Alive(pid_t pid) {
  ProcStat st;
  return ReadProcStat(pid, st) && st.state != 'Z';
}

// A process in the middle of a mover transaction on dir + "/" + name, held
// there until it is killed: with its work tree made and the new file being
// written, or (backed_up) with the old file already moved aside into the
// tree, just before the new one would be moved in.
struct MoverChild {
  pid_t Pid = 0;
  std::string Tree;  // its work directory
};

MoverChild StartMoverChild(const std::string& dir, const std::string& prefix,
                           const std::string& name, bool backed_up = false) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    try {
      TFileMover* mover = FileMoverCreate(prefix, dir);
      TFileMoverSyncro* syncro = FileMoverAddSyncro(mover, dir);
      CopyFileRaise(dir + "/" + name, FileMoverAddMasterFile(syncro, name));
      const std::string tree = dir + "/" + syncro->WorkName;
      if (backed_up) {
        CopyUp(mover);
        if (::rename((dir + "/" + name).c_str(), (tree + "/OM/" + name).c_str()) != 0) ::_exit(1);
      }
      if (::write(fds[1], tree.data(), tree.size()) != static_cast<ssize_t>(tree.size())) {
        ::_exit(1);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  MoverChild child;
  child.Pid = pid;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) child.Tree.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_FALSE(child.Tree.empty()) << "the transaction could not be set up";
  return child;
}

void KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string GoneLine(const std::string& tree) {
  return "Removed work directory \"" + tree + "\" left by a process that is gone";
}

class DaemonExeThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    responder_.Attach(server_);
    cfg_ = Config(dir_, server_.Port()).Write(dir_.File("a.cfg"));
  }
  void TearDown() override {
    // Nothing may outlive the test: what is left is killed and reaped.
    for (const testsupport::ProcEntry& e : testsupport::ChildProcesses()) {
      if (e.State != 'Z') ADD_FAILURE() << "process left running: " << e.Pid;
      ::kill(e.Pid, SIGKILL);
      ::waitpid(e.Pid, nullptr, 0);
    }
  }

  std::string PidFile() const { return dir_.File("zuv.pid"); }
  std::string LogFile() const { return dir_.File("zuv.log"); }

  std::vector<std::string> Argv(std::vector<std::string> words) const {
    words.insert(words.begin(), testsupport::ZuvConsolePath());
    return words;
  }
  // The program's environment and what the test adds to it.
  ChildOptions Options(const ChildOptions& extra) const {
    ChildOptions options = extra;
    options.env = exetest::ProgramOptions(dir_).env;
    options.env.insert(options.env.end(), extra.env.begin(), extra.env.end());
    return options;
  }
  ChildResult Run(const std::vector<std::string>& words,
                  const ChildOptions& options = ChildOptions()) const {
    ChildProcess child(Argv(words), Options(options));
    return child.Finish(testsupport::BuildBound(Millis(60000)));
  }
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& words,
                                      const ChildOptions& options = ChildOptions()) const {
    return std::make_unique<ChildProcess>(Argv(words), Options(options));
  }
  // A foreground client once its signal handlers are in place.
  std::unique_ptr<ChildProcess> StartForeground(const std::vector<std::string>& words) const {
    std::unique_ptr<ChildProcess> child = Start(words);
    const std::string exe = std::filesystem::canonical(testsupport::ZuvConsolePath()).string();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          std::error_code error;
          const auto link = std::filesystem::read_symlink(
              "/proc/" + std::to_string(child->pid()) + "/exe", error);
          return !error && link.string() == exe && Catches(child->pid(), SIGTERM);
        },
        kBound));
    return child;
  }

  std::string StartedLine(pid_t pid, const std::string& cfg) const {
    return std::string(kVersion) + " [" + cfg +
           "] started as daemon with PID=" + std::to_string(pid) + " [" + PidFile() + "]\n";
  }
  // Starts the daemon of cfg and returns its PID (0 on failure).
  pid_t StartDaemon(const std::string& cfg, const std::string& expected_head = "") {
    const ChildResult r = Run({"daemon", cfg});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const size_t at = r.out.find("PID=");
    if (r.exit_code != 0 || at == std::string::npos) return 0;
    const pid_t pid = std::stoi(r.out.substr(at + 4));
    EXPECT_EQ(r.out, expected_head + StartedLine(pid, cfg));
    // The whole start of two processes, not the starter's time-out.
    EXPECT_LT(r.elapsed, testsupport::BuildBound(Millis(6000)));
    return pid;
  }
  // Waits until the log has the line.
  bool WaitLog(const std::string& text, const std::string& path = std::string()) const {
    const std::string file = path.empty() ? LogFile() : path;
    const bool found = testsupport::WaitUntil([&] { return LogHas(file, text); }, kBound);
    EXPECT_TRUE(found) << "\"" << text << "\" not in " << file;
    return found;
  }
  // Renames the log, lets reopen run, and checks that the old file got the
  // reopen line and the name is back.
  void ExpectReopen(const std::string& moved, const std::function<void()>& reopen) {
    std::filesystem::rename(LogFile(), moved);
    reopen();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Exists(LogFile()); }, kBound));
    // The engine's line goes to the old file, just before the switch (a
    // line of another thread may still follow it there).
    EXPECT_TRUE(testsupport::WaitUntil([&] { return LogHas(moved, "Reopen log file"); }, kBound));
  }
  // stop, and the daemon's end: the PID file gone, exit 0, "Aborted [SIGTERM]".
  void StopDaemon(pid_t pid) {
    const ChildResult r = Run({"stop", cfg_});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(WaitChildEnd(pid), 0);
    EXPECT_FALSE(Exists(PidFile()));
    EXPECT_EQ(LastText(LogFile()), "Aborted [SIGTERM]");
  }

  TempDir dir_;
  fakezuv::FakeZuvServer server_;
  fakezuv::LoginResponder responder_;
  std::string cfg_;
};

// ---- The daemon's life.

TEST_F(DaemonExeThreaded, StartsReportsReopensAndStops) {
  const std::string line = dir_.File("static");
  cfg_ = Config(dir_, server_.Port())
             .Set("Radio", "STATIC", "FILE:" + line)
             .Write(dir_.File("static.cfg"));
  const pid_t pid = StartDaemon(cfg_);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
  EXPECT_EQ(ModeOf(PidFile()), 0644u);

  // Detached: a session of its own, which it does not lead, so it never
  // gets a terminal again.
  ProcStat st;
  ASSERT_TRUE(ReadProcStat(pid, st));
  EXPECT_NE(st.state, 'Z');
  EXPECT_NE(st.session, pid);
  EXPECT_NE(st.session, ::getsid(0));
  EXPECT_EQ(st.parent, ::getpid());  // reparented to this subreaper
  WaitLog("ZUV engine started");

  // One daemon at a time; a run finds it too.
  ChildResult r = Run({"daemon", cfg_});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "ZUV client daemon already running? (check " + PidFile() + ")\n");
  r = Run({"run", cfg_});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "ZUV client already running? (check " + PidFile() + ")\n");
  EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");

  r = Run({"pid", cfg_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::to_string(pid) + "\n");
  r = Run({"pidfilename", cfg_});
  EXPECT_EQ(r.out, PidFile() + "\n");
  r = Run({"logfilename", cfg_});
  EXPECT_EQ(r.out, LogFile() + "\n");

  ExpectReopen(dir_.File("zuv.log.1"), [&] {
    const ChildResult re = Run({"reopenlog", cfg_});
    EXPECT_EQ(re.exit_code, 0) << re.out;
    EXPECT_EQ(re.out, "");
  });
  ExpectReopen(dir_.File("zuv.log.2"), [&] { ::kill(pid, SIGUSR1); });

  // SIGHUP is handled and does nothing: a reopen asked for after it (and
  // delivered after it, as the lower signal number goes first) still works.
  ::kill(pid, SIGHUP);
  ExpectReopen(dir_.File("zuv.log.3"), [&] { ::kill(pid, SIGUSR1); });
  EXPECT_TRUE(Alive(pid));

  EXPECT_TRUE(Exists(line));
  StopDaemon(pid);
  EXPECT_FALSE(Exists(line));
}

TEST_F(DaemonExeThreaded, ReopenSignalUsr2) {
  const std::string cfg = Config(dir_, server_.Port())
                              .Set("System", "ReopenLogSignal", "USR2")
                              .Write(dir_.File("u2.cfg"));
  cfg_ = cfg;
  const pid_t pid = StartDaemon(cfg);
  ASSERT_GT(pid, 0);
  WaitLog("ZUV engine started");
  ExpectReopen(dir_.File("zuv.log.1"), [&] {
    const ChildResult re = Run({"reopenlog", cfg});
    EXPECT_EQ(re.exit_code, 0) << re.out;
  });
  ExpectReopen(dir_.File("zuv.log.2"), [&] { ::kill(pid, SIGUSR2); });
  StopDaemon(pid);
}

TEST_F(DaemonExeThreaded, StalePidFileIsReplaced) {
  // The PID of a process that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(WaitChildEnd(ended), 0);
  const std::string warning = "WARNING: stale PID-file [" + PidFile() + "] is replaced\n";
  for (const std::string& content : {std::to_string(ended) + "\n", std::string("garbage")}) {
    SCOPED_TRACE(content);
    testsupport::WriteFile(PidFile(), content);
    const pid_t pid = StartDaemon(cfg_, warning);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
    WaitLog("ZUV engine started");
    StopDaemon(pid);
  }
}

// ---- The PID-file commands.

TEST_F(DaemonExeThreaded, StopEndsAForegroundInstanceNamedByHand) {
  std::unique_ptr<ChildProcess> debug = StartForeground({"-p", "debug", cfg_});
  testsupport::WriteFile(PidFile(), std::to_string(debug->pid()) + "\n");
  const ChildResult r = Run({"stop", cfg_});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // The file stays, so stop waits its whole bound and one step more.
  EXPECT_GE(r.elapsed.count(), 1530);
  EXPECT_LT(r.elapsed.count(), 10000);
  EXPECT_TRUE(Exists(PidFile()));
  const ChildResult d = debug->Finish(kBound);
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_NE(d.out.find("Aborted [SIGTERM]\n"), std::string::npos) << d.out;
}

TEST_F(DaemonExeThreaded, PidFileCommandsRefuseWhatTheyMustNotSignal) {
  // Another program, running.
  ChildProcess sleeper({"/bin/sleep", "60"});
  const std::string sleep_pid = std::to_string(sleeper.pid());
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(WaitChildEnd(ended), 0);
  const std::string read_error = "ERROR: read PID-file [" + PidFile() + "]: ";
  const std::string unsafe = read_error + "unsafe owner or mode\n";

  const struct {
    std::string name;
    std::string content;  // empty: no file
    mode_t mode;
    uid_t owner;
    std::string command;
    std::string out;
    int exit_code;
  } cases[] = {
      {"pid without file", "", 0644, 0, "pid", read_error + "No such file or directory\n", 5},
      {"stop without file", "", 0644, 0, "stop", read_error + "No such file or directory\n", 5},
      {"pid of blanks and CR LF", "  4242\r\n", 0644, 0, "pid", "4242\n", 0},
      {"pid of letters", "abc", 0644, 0, "pid", "", 5},
      {"pid of zero", "0\n", 0644, 0, "pid", "", 5},
      {"stop of an empty file", "", 0644, 0, "stop", "", 5},
      {"stop of a 0666 file", sleep_pid, 0666, 0, "stop", unsafe, 5},
      {"reopenlog of a group-writable file", sleep_pid, 0664, 0, "reopenlog", unsafe, 5},
      {"stop of another user's file", sleep_pid, 0644, 65534, "stop", unsafe, 5},
      {"stop of another program", sleep_pid, 0644, 0, "stop",
       "ERROR: stop: PID " + sleep_pid + " of PID-file [" + PidFile() +
           "] is not a running daemon\n",
       5},
      {"reopenlog of another program", sleep_pid, 0644, 0, "reopenlog",
       "ERROR: reopenlog: PID " + sleep_pid + " of PID-file [" + PidFile() +
           "] is not a running daemon\n",
       5},
      {"stop of an ended process", std::to_string(ended), 0644, 0, "stop",
       "ERROR: stop: PID " + std::to_string(ended) + " of PID-file [" + PidFile() +
           "] is not a running daemon\n",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(PidFile().c_str());
    const bool file = !c.content.empty() || c.name == "stop of an empty file";
    if (file) {
      testsupport::WriteFile(PidFile(), c.content);
      ASSERT_EQ(::chmod(PidFile().c_str(), c.mode), 0);
      ASSERT_EQ(::chown(PidFile().c_str(), c.owner, c.owner), 0);
    }
    const ChildResult r = Run({c.command, cfg_});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Exists(PidFile()), file);
  }
  EXPECT_TRUE(sleeper.Running());
}

// The init-script case: a daemon run by an unprivileged user writes its PID
// file as that user, and root stops it and has it reopen its log. The file
// is trusted because the process it names runs this program as the file's
// owner; the same file naming anything else is still refused.
TEST_F(DaemonExeThreaded, RootSignalsTheDaemonOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  const uid_t user = 65534;
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  exetest::ProgramOptions(dir_);  // its ALSA configuration, before the owner changes
  ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), user, user), 0);
  }
  std::vector<std::string> words = as_user;
  words.insert(words.end(), {testsupport::ZuvConsolePath(), "daemon", cfg_});
  const ChildResult started =
      ChildProcess(words, Options(ChildOptions())).Finish(testsupport::BuildBound(Millis(60000)));
  ASSERT_EQ(started.exit_code, 0) << started.out;
  const size_t at = started.out.find("PID=");
  ASSERT_NE(at, std::string::npos) << started.out;
  const pid_t pid = std::stoi(started.out.substr(at + 4));
  struct stat st;
  ASSERT_EQ(::stat(PidFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  ASSERT_TRUE(WaitLog("ZUV engine started"));

  ExpectReopen(dir_.File("zuv.log.1"), [&] {
    const ChildResult r = Run({"reopenlog", cfg_});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
  });
  StopDaemon(pid);

  // The user's file naming a process of the user that is not this program,
  // or this program's process of another user (root): refused.
  std::vector<std::string> sleep_words = as_user;
  sleep_words.insert(sleep_words.end(), {"/bin/sleep", "60"});
  ChildProcess users_sleeper(sleep_words);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(
            "/proc/" + std::to_string(users_sleeper.pid()) + "/exe", error);
        return !error && link.filename() == "sleep";
      },
      kBound));
  std::unique_ptr<ChildProcess> roots_daemon = StartForeground({"-p", "debug", cfg_});
  const std::string unsafe = "ERROR: read PID-file [" + PidFile() + "]: unsafe owner or mode\n";
  for (const pid_t named : {users_sleeper.pid(), roots_daemon->pid()}) {
    SCOPED_TRACE(named);
    ::unlink(PidFile().c_str());
    testsupport::WriteFile(PidFile(), std::to_string(named) + "\n");
    ASSERT_EQ(::chmod(PidFile().c_str(), 0644), 0);
    ASSERT_EQ(::chown(PidFile().c_str(), user, user), 0);
    for (const char* command : {"stop", "reopenlog"}) {
      const ChildResult r = Run({command, cfg_});
      EXPECT_EQ(r.exit_code, 5) << command;
      EXPECT_EQ(r.out, unsafe) << command;
    }
  }
  EXPECT_TRUE(users_sleeper.Running());
  EXPECT_TRUE(Alive(roots_daemon->pid()));
  ::unlink(PidFile().c_str());
  ::kill(roots_daemon->pid(), SIGTERM);
  EXPECT_EQ(roots_daemon->Finish(kBound).exit_code, 0);
}

// Work trees of killed edits lie beside the configuration, each a full copy
// of it with the password: the next edit removes them, puts back a file
// whose edit died between moving it aside and moving the new one in, and
// leaves the tree of an edit that still runs.
TEST_F(DaemonExeThreaded, AnEditRemovesTheWorkTreesOfKilledEdits) {
  const MoverChild killed = StartMoverChild(dir_.path(), "ZUV", "a.cfg");
  const MoverChild running = StartMoverChild(dir_.path(), "ZUV", "a.cfg");
  KillChild(killed.Pid);
  ASSERT_TRUE(Exists(killed.Tree));

  ChildResult r = Run({"-c", cfg_, "setparameter", "Message", "PrivateAutoResponse", "away"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out + r.err, GoneLine(killed.Tree) + "\n");
  EXPECT_FALSE(Exists(killed.Tree));
  EXPECT_TRUE(Exists(running.Tree));
  EXPECT_NE(testsupport::ReadFile(cfg_).find("away"), std::string::npos);

  // Killed with the configuration moved aside: it comes back, then the
  // edit is made on it.
  const MoverChild aside = StartMoverChild(dir_.path(), "ZUV", "a.cfg", true);
  KillChild(aside.Pid);
  ASSERT_FALSE(Exists(cfg_));
  r = Run({"-c", cfg_, "setparameter", "Message", "PrivateAutoResponse", "back"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out + r.err, "Restored \"" + cfg_ + "\" from work directory \"" + aside.Tree +
                               "\" left by a process that is gone\n" + GoneLine(aside.Tree) + "\n");
  EXPECT_FALSE(Exists(aside.Tree));
  EXPECT_NE(testsupport::ReadFile(cfg_).find("back"), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(cfg_).find("secret"), std::string::npos);

  // The running edit's tree is never taken, however often others edit.
  r = Run({"-c", cfg_, "setparameter", "Message", "PrivateAutoResponse", "again"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(Exists(running.Tree));
  KillChild(running.Pid);
}

// The same for the rewrites of state files in WriteDir: the next start
// removes the trees of killed processes, one log line each.
TEST_F(DaemonExeThreaded, AStartRemovesTheWorkTreesOfKilledRewrites) {
  testsupport::WriteFile(dir_.File("state.txt"), "state\n");
  const MoverChild killed = StartMoverChild(dir_.path(), "tmp", "state.txt");
  const MoverChild running = StartMoverChild(dir_.path(), "tmp", "state.txt");
  KillChild(killed.Pid);
  const pid_t pid = StartDaemon(cfg_);
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(WaitLog(GoneLine(killed.Tree)));
  EXPECT_FALSE(Exists(killed.Tree));
  EXPECT_TRUE(Exists(running.Tree));
  StopDaemon(pid);
  EXPECT_TRUE(Exists(running.Tree));
  KillChild(running.Pid);
}

TEST_F(DaemonExeThreaded, DeletePidFile) {
  ChildResult r = Run({"deletepidfile", cfg_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  testsupport::WriteFile(PidFile(), "1\n");
  r = Run({"deletepidfile", cfg_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(PidFile()));

  // A name that cannot be deleted as a file.
  std::filesystem::create_directory(PidFile());
  testsupport::WriteFile(PidFile() + "/x", "");
  r = Run({"deletepidfile", cfg_});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out.rfind("ERROR: delete PID-file: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(PidFile()), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(PidFile()));
}

// ---- The foreground client and its signals.

TEST_F(DaemonExeThreaded, ForegroundStopSignals) {
  // A static radio line shown as a marker file: there while the radio is
  // on, gone once the engine has switched its lines off.
  const std::string line = dir_.File("static");
  const std::string cfg = Config(dir_, server_.Port())
                              .Set("Radio", "STATIC", "FILE:" + line)
                              .Write(dir_.File("static.cfg"));
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
    const std::string name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    SCOPED_TRACE(name);
    std::unique_ptr<ChildProcess> debug = StartForeground({"-p", "debug", cfg});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Catches(debug->pid(), SIGHUP); }, kBound));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(line); }, kBound));
    ::kill(debug->pid(), signal);
    const ChildResult r = debug->Finish(kBound);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Aborted [" + name + "]\n"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(line));
    EXPECT_FALSE(Exists(PidFile()));
  }
}

TEST_F(DaemonExeThreaded, DebugWritesAndErasesItsPidFile) {
  std::unique_ptr<ChildProcess> debug = StartForeground({"debug", cfg_});
  const std::string own = std::to_string(debug->pid()) + "\n";
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Exists(PidFile()) && testsupport::ReadFile(PidFile()) == own; }, kBound));
  EXPECT_EQ(ModeOf(PidFile()), 0644u);
  ::kill(debug->pid(), SIGTERM);
  const ChildResult r = debug->Finish(kBound);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Aborted [SIGTERM]\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(PidFile()));
}

// ---- Start-up timing, through the delay hook.

#ifdef ZUV_TEST_HOOKS
ChildOptions DelayOptions(const std::string& step, const std::string& mark = std::string()) {
  ChildOptions options;
  options.env.push_back("ZUV_TEST_DELAY_STEP=" + step);
  if (!mark.empty()) options.env.push_back("ZUV_TEST_DELAY_MARK=" + mark);
  return options;
}

// The PID the delay hook wrote into its mark ("<step> <pid>").
pid_t MarkPid(const std::string& mark) {
  const std::string text = testsupport::ReadFile(mark);
  const size_t blank = text.find(' ');
  return blank == std::string::npos ? 0 : std::stoi(text.substr(blank + 1));
}
#endif

TEST_F(DaemonExeThreaded, StopWhileTheRunnerIsCreated) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  const std::string mark = dir_.File("mark");
  // The step waits a minute unless a stop arrives: only the stop can end it.
  std::unique_ptr<ChildProcess> debug =
      Start({"-p", "debug", cfg_}, DelayOptions("runner:60000", mark));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(mark); }, kBound));
#if defined(__SANITIZE_THREAD__)
  // The race detector's runtime runs the handler of a signal that arrives
  // outside a blocking call at its next intercepted call, and now and then
  // drops it instead (one in a few hundred in a bare program that sleeps
  // in a loop; here, with the signal close behind the mark, one in five).
  // One stop is enough everywhere else (the other builds check that); here
  // it is sent again until the program reacts.
  const pid_t pid = debug->pid();
  testsupport::WaitUntil(
      [&] {
        ::kill(pid, SIGTERM);
        return testsupport::WaitUntil([&] { return !debug->Running(); }, Millis(200));
      },
      kBound);
#else
  ::kill(debug->pid(), SIGTERM);
#endif
  const ChildResult r = debug->Finish(kBound);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Aborted [SIGTERM]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ZUV engine started"), std::string::npos) << r.out;
  EXPECT_LT(r.elapsed.count(), 30000);
#endif
}

TEST_F(DaemonExeThreaded, LateRecordTimesOutAndTheDaemonCleansUp) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  const std::string mark = dir_.File("mark");
  std::unique_ptr<ChildProcess> start =
      Start({"daemon", cfg_}, DelayOptions("start-status:60000", mark));
  const ChildResult r = start->Finish(kBound);
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "ERROR: Daemon start timed out\n");
  EXPECT_GE(r.elapsed.count(), 6000);
  // The daemon had written its PID file before the step; once the step
  // goes on, nobody reads its record, and it ends by itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(mark); }, kBound));
  const pid_t pid = MarkPid(mark);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
  ::unlink(mark.c_str());
  EXPECT_EQ(WaitChildEnd(pid), 1);
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_FALSE(LogHas(LogFile(), "ZUV engine started"));
#endif
}

TEST_F(DaemonExeThreaded, DaemonFindsARunningInstanceAtItsOwnCheck) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  const std::string mark = dir_.File("mark");
  std::unique_ptr<ChildProcess> start =
      Start({"daemon", cfg_}, DelayOptions("daemon-pidcheck:60000", mark));
  std::unique_ptr<ChildProcess> debug = StartForeground({"-p", "debug", cfg_});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(mark); }, kBound));
  const pid_t daemon = MarkPid(mark);
  ASSERT_GT(daemon, 0);
  // Meanwhile another instance holds the PID file.
  testsupport::WriteFile(PidFile(), std::to_string(debug->pid()) + "\n");
  ::unlink(mark.c_str());
  const ChildResult r = start->Finish(kBound);
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "ERROR: Daemonization error: daemon did not start\n");
  EXPECT_EQ(WaitChildEnd(daemon), 4);
  EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(debug->pid()) + "\n");
  ::kill(debug->pid(), SIGTERM);
  EXPECT_EQ(debug->Finish(kBound).exit_code, 0);
#endif
}

TEST_F(DaemonExeThreaded, PidFileTakenAfterTheCheckEndsTheStartWith4) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  const std::string mark = dir_.File("mark");
  std::unique_ptr<ChildProcess> other = StartForeground({"-p", "debug", cfg_});
  // This start found no PID file; before it writes its own, the other
  // instance takes the name.
  std::unique_ptr<ChildProcess> late = Start({"debug", cfg_}, DelayOptions("runner:60000", mark));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(mark); }, kBound));
  const std::string taken = std::to_string(other->pid()) + "\n";
  testsupport::WriteFile(PidFile(), taken);
  ::unlink(mark.c_str());
  const ChildResult r = late->Finish(kBound);
  EXPECT_EQ(r.exit_code, 4) << r.out;
  EXPECT_NE(r.out.find("\nZUV client already running? (check " + PidFile() + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ZUV engine started"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::ReadFile(PidFile()), taken);
  ::kill(other->pid(), SIGTERM);
  EXPECT_EQ(other->Finish(kBound).exit_code, 0);
#endif
}

TEST_F(DaemonExeThreaded, TwoStartsAtOnceLeaveOneDaemon) {
  std::unique_ptr<ChildProcess> a = Start({"daemon", cfg_});
  std::unique_ptr<ChildProcess> b = Start({"daemon", cfg_});
  const ChildResult ra = a->Finish(kBound);
  const ChildResult rb = b->Finish(kBound);
  const bool a_won = ra.exit_code == 0;
  const ChildResult& won = a_won ? ra : rb;
  const ChildResult& lost = a_won ? rb : ra;
  ASSERT_EQ(won.exit_code, 0) << ra.out << rb.out;
  EXPECT_TRUE(lost.exit_code == 4 || lost.exit_code == 22) << lost.exit_code << lost.out;
  const size_t at = won.out.find("PID=");
  ASSERT_NE(at, std::string::npos) << won.out;
  const pid_t pid = std::stoi(won.out.substr(at + 4));
  EXPECT_EQ(testsupport::ReadFile(PidFile()), std::to_string(pid) + "\n");
  // The loser's daemon, if it got that far, ends by itself.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const testsupport::ProcEntry& e : testsupport::ChildProcesses()) {
          if (e.Pid == pid) continue;
          if (e.State != 'Z') return false;
          ::waitpid(e.Pid, nullptr, 0);
        }
        return true;
      },
      kBound));
  WaitLog("ZUV engine started");
  StopDaemon(pid);
}

// ---- Many signals while the log is busy.

TEST_F(DaemonExeThreaded, SignalStormKeepsEveryLogLineWhole) {
  const std::string cfg = Config(dir_, server_.Port())
                              .Set("System", "LogClientList", "3")
                              .Write(dir_.File("storm.cfg"));
  cfg_ = cfg;
  const pid_t pid = StartDaemon(cfg);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(responder_.WaitStage(0, fakezuv::LoginStage::Done, kBound));
  fakezuv::FakeConnection* connection = server_.WaitConnection(0, kBound);
  ASSERT_NE(connection, nullptr);

  // A client list every 10 ms until the daemon is gone.
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  std::thread lists([&] {
    // Two lists by turns, so that each is news.
    std::string list[2];
    for (int n = 0; n < 2; ++n) {
      list[n] = std::string("\x00\x00", 2) + std::to_string(3 - n) + "\r\n";
      for (int id = 0; id < 3 - n; ++id) list[n] += "<ID>" + std::to_string(101 + id) + "</ID>\r\n";
    }
    std::unique_lock<std::mutex> hold(lock);
    for (int turn = 0; !stop; ++turn) {
      hold.unlock();
      const bool sent = connection->SendMarker(3, list[turn % 2]);
      hold.lock();
      if (!sent) break;
      wake.wait_for(hold, Millis(10), [&] { return stop; });
    }
  });
  WaitLog("Clients: 3");
  // Ten bursts of a hundred; after each the log is seen reopened and a new
  // list written before the next, so the reopens fall among the lists.
  auto count = [&](const std::string& text) {
    const std::vector<std::string> texts = LogTexts(LogFile());
    return std::count(texts.begin(), texts.end(), text);
  };
  for (int burst = 0; burst < 10; ++burst) {
    const auto reopens = count("Reopen log file");
    const auto lists_seen = count("Clients: 3") + count("Clients: 2");
    for (int i = 0; i < 100; ++i) ::kill(pid, SIGUSR1);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return count("Reopen log file") > reopens &&
                 count("Clients: 3") + count("Clients: 2") > lists_seen;
        },
        kBound))
        << burst;
  }
  ::kill(pid, SIGTERM);
  const int code = WaitChildEnd(pid);
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  wake.notify_all();
  lists.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(PidFile()));

  // The banner opens the log without stamps; every other line is whole.
  const std::vector<std::string> lines = Lines(testsupport::ReadFile(LogFile()));
  const std::vector<std::string> banner = {kVersion, "Site: ", "Origin: ", "E-Mail: "};
  ASSERT_GT(lines.size(), banner.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < banner.size()) {
      EXPECT_EQ(lines[i], banner[i]);
    } else {
      EXPECT_TRUE(runtest::HasStamp(lines[i])) << "line " << i << ": " << lines[i];
    }
  }
  EXPECT_EQ(runtest::Texts(lines).back(), "Aborted [SIGTERM]");
}

}  // namespace
