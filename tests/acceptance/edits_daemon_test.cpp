// Whole-program tests of the configuration editing commands and of
// daemonization.
//
// Editing: the commands work on a copy of the configuration that holds
// comments of both kinds, a commented-out twin of the key being changed,
// blank and indented lines and UTF-8 text, with mode 0600 (it holds the
// password). A change must keep every other byte, the mode and the
// directory as they were; a refused change must leave the file byte for
// byte. The daemon and the one-shot manager request then act on what the
// edits wrote.
//
// Edits of one file at once each reach it, one after another under the
// file's lock, which a killed holder frees.
//
// Daemonization: `daemon` detaches a process that the test (the harness is
// the subreaper) gets back as its child once the intermediate process has
// ended, so the test can check its session and terminal, and reap it. Starts
// at once over one PID file leave one instance; a write past the file-size
// limit at start-up is reported, not fatal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/acceptance/support/acc_daemon_child.h"
#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of path; -1 when it cannot be read.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The texts of the stamped lines of a one-shot command's output.
std::vector<std::string> LogTexts(const std::string& out) {
  std::vector<std::string> texts;
  for (const std::string& line : SplitLines(out)) {
    if (IsLogStamp(line)) texts.push_back(line.substr(25));
  }
  return texts;
}

bool HasText(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

std::string Octal(int mode) {
  std::ostringstream s;
  s << std::oct << mode;
  return s.str();
}

// A test that starts processes together: each waits at a gate (its
// standard input) until OpenGate() lets all of them go at once, so that the
// spawning one after another does not spread them out.
class GatedTest : public AcceptanceTest {
 protected:
  // Starts argv behind the gate; name for the failure dumps.
  Process& Gated(const std::vector<std::string>& argv, const std::string& name) {
    std::vector<std::string> gated = {"/bin/sh", "-c", "read _ && exec \"$0\" \"$@\""};
    gated.insert(gated.end(), argv.begin(), argv.end());
    ProcessOptions options;
    options.name = name;
    Process& p = Spawn(gated, options);
    waiting_.push_back(&p);
    return p;
  }
  void OpenGate() {
    for (Process* p : waiting_) p->Send("\n");
    waiting_.clear();
  }

 private:
  std::vector<Process*> waiting_;
};

// A file of /proc, or "" when it cannot be read: the process it describes
// may end at any moment (a read then fails with ESRCH).
std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the process has installed a handler for the signal
// (/proc/<pid>/status SigCgt).
bool Catches(pid_t pid, int signal) {
  std::istringstream status(ProcText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return ((mask >> (signal - 1)) & 1u) != 0;
  }
  return false;
}

// ==== Configuration edits ====================================================

// The base configuration without the command channel (these scenarios do
// not use it, and a daemon started from a file the test wrote cannot retry
// a taken port), as the file a user keeps: comments of both kinds, a
// commented-out ServerPort before the real one, blank and indented lines,
// UTF-8 in a comment.
Config EditConfig(const Config& base) {
  Config cfg = base;
  cfg.Set("Command", "CommandEnabled", 0).Set("Command", "AmplitudeEnabled", 0);
  cfg.Comment("Manager", "the manager is named by setmanager");
  cfg.Comment("System", "Grüße aus dem Funkraum: ÄÖÜ € ✓");
  return cfg;
}

std::string CommentedText(const Config& cfg) {
  std::string text = cfg.Text();
  const std::string port_line = "\nServerPort=" + cfg.Get("Server", "ServerPort").value() + "\n";
  const size_t at = text.find(port_line);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no ServerPort line in\n" << text;
    return text;
  }
  text.insert(at + port_line.size(), "\t; indented: the line above is the one in use\n   \n");
  text.insert(at + 1, "; ServerPort=10024 (the old server)\n");
  return "; zuvconsole — the station's configuration\n"
         "# kept by hand; edited with the editing commands\n"
         "\n" +
         text;
}

class ConfigEdits : public GatedTest {
 protected:
  // Writes the commented copy in a directory of its own, mode 0600.
  std::string WriteCopy(const Config& cfg) {
    copy_ = Dir().WriteFile(kCopyName, CommentedText(cfg));
    EXPECT_EQ(::chmod(copy_.c_str(), 0600), 0);
    copy_dir_ = Dir().Path("copy");
    AddFailureDump("the edited copy", [this] { return ReadBytes(copy_); });
    return copy_;
  }

  // `zuvconsole -c <copy> args...`
  RunResult Edit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-c", copy_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunZuv(argv, Ms(5000));
  }

  // The copy's directory holds the copy only: no temporary file, backup or
  // work directory of the edit is left.
  void ExpectOnlyTheCopy() { EXPECT_EQ(Entries(copy_dir_), std::set<std::string>{"copy.cfg"}); }

  static constexpr const char* kCopyName = "copy/copy.cfg";
  std::string copy_;
  std::string copy_dir_;
};

TEST_F(ConfigEdits, SetParameterKeepsEveryOtherByteAndTheModeAndTheDaemonFollows) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  const Config before = EditConfig(BaseConfig().ServerPort(fake.MainPort()));
  WriteCopy(before);
  const std::string original = ReadBytes(copy_);

  const std::string backup = std::to_string(fake.BackupPort());
  const RunResult r = Edit({"setparameter", "Server", "ServerPort", backup});
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Only the value of the line in use changed.
  std::string expected = original;
  const std::string main_line = "\nServerPort=" + std::to_string(fake.MainPort()) + "\n";
  const size_t at = expected.find(main_line);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, main_line.size(), "\nServerPort=" + backup + "\n");
  EXPECT_EQ(ReadBytes(copy_), expected);
  EXPECT_EQ(Octal(ModeOf(copy_)), "600");
  ExpectOnlyTheCopy();

  // A daemon started from the edited copy logs in on the backup port.
  Config after = before;
  after.ServerPort(fake.BackupPort());
  DaemonOptions options;
  options.config_name = kCopyName;
  options.write_config = false;
  Daemon& d = StartDaemon(after, options);
  ASSERT_TRUE(d.Ready());
  ASSERT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(3000)));
  const auto connecting = d.LogMatching(Re("^Connecting to ZUV Server: "));
  ASSERT_FALSE(connecting.empty());
  EXPECT_EQ(connecting.front().text, "Connecting to ZUV Server: 127.0.0.1:" + backup + " ...");
  const std::string conn = fake.Ok("wait backup connection 3000");
  EXPECT_EQ(Field(conn, "port"), backup) << conn;
  EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
  const auto exit = d.Terminate(SIGTERM, Ms(5000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  // The daemon only read it.
  EXPECT_EQ(ReadBytes(copy_), expected);
}

TEST_F(ConfigEdits, SetManagerIsReadBackAndABadEditLeavesTheFileAsItWas) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  const int manager = fake.ManagerPort();
  WriteCopy(EditConfig(BaseConfig().ServerPort(fake.MainPort())));
  const std::vector<std::string> original = SplitLines(ReadBytes(copy_));

  const RunResult set = Edit({"setmanager", "127.0.0.1", std::to_string(manager)});
  EXPECT_EQ(set.exit.code, 0) << set.Describe();
  EXPECT_EQ(set.out, "");
  const RunResult port = Edit({"getparameter", "Manager", "ManagerPort"});
  EXPECT_EQ(port.exit.code, 0) << port.Describe();
  EXPECT_EQ(port.out, std::to_string(manager) + "\n");
  const RunResult address = Edit({"getparameter", "Manager", "ManagerAddress"});
  EXPECT_EQ(address.exit.code, 0) << address.Describe();
  EXPECT_EQ(address.out, "127.0.0.1\n");
  // The two keys came in; every line that was there is still there, in order.
  std::vector<std::string> rest;
  for (const std::string& line : SplitLines(ReadBytes(copy_))) {
    if (line != "ManagerAddress=127.0.0.1" && line != "ManagerPort=" + std::to_string(manager)) {
      rest.push_back(line);
    }
  }
  EXPECT_EQ(rest, original);
  EXPECT_EQ(Octal(ModeOf(copy_)), "600");
  ExpectOnlyTheCopy();

  // Refused edits: the message (on standard output, like every text of the
  // editing commands) and the exit code; the file byte for byte, its mode,
  // and no file beside it.
  const std::string edited = ReadBytes(copy_);
  const struct {
    std::vector<std::string> args;
    std::string out;
    int code;
  } refused[] = {
      {{"setmanager", "host", "0"}, "ERROR: Invalid manager port: 0\n", 2},
      {{"setmanager", "host", "65536"}, "ERROR: Invalid manager port: 65536\n", 2},
      {{"setmanager", "host", "-1"}, "ERROR: Invalid manager port: -1\n", 2},
      {{"setmanager", "host", "80x"}, "ERROR: Invalid manager port: 80x\n", 2},
      {{"setparameter", "Server", "Network", "NE\x01T"},
       "ERROR: Invalid characters in the value of [Server] Network\n",
       2},
      {{"setparameter", "Server", "Network", "A\nServerPort=1"},
       "ERROR: Invalid characters in the value of [Server] Network\n",
       2},
      {{"setparameter", "Ser]ver", "Network", "X"}, "ERROR: Invalid section name \"Ser]ver\"\n", 2},
      {{"setparameter", "Server", "Port=1", "X"},
       "ERROR: Invalid key name \"Port=1\" in section [Server]\n",
       2},
      {{"setparameter", "Server", ";Network", "X"},
       "ERROR: Invalid key name \";Network\" in section [Server]\n",
       2},
  };
  for (const auto& c : refused) {
    std::string name;
    for (const std::string& a : c.args) name += " " + a;
    SCOPED_TRACE(name);
    const RunResult r = Edit(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.code, c.code) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadBytes(copy_), edited);
    EXPECT_EQ(Octal(ModeOf(copy_)), "600");
    ExpectOnlyTheCopy();
  }

  // A copy that is not there: the file error, and nothing is made.
  const std::string missing = Dir().Path("copy/missing.cfg");
  const RunResult r =
      RunZuv({"-c", missing, "setparameter", "Server", "ServerPort", "1"}, Ms(5000));
  EXPECT_EQ(r.exit.code, 3) << r.Describe();
  EXPECT_EQ(r.out, "Error: error [2]: file \"" + missing + "\": No such file or directory\n");
  ExpectOnlyTheCopy();
}

TEST_F(ConfigEdits, DynPassSavesTheManagersPasswordInTheWriteDirectory) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("manager answer word Pw4711xyz");
  Config cfg = EditConfig(BaseConfig().ServerPort(fake.MainPort()));
  cfg.Set("Manager", "DynamicPasswordMode", "YES");
  WriteCopy(cfg);
  // The manager is the one the edit names.
  const RunResult set = Edit({"setmanager", "127.0.0.1", std::to_string(fake.ManagerPort())});
  ASSERT_EQ(set.exit.code, 0) << set.Describe();
  const std::string before = ReadBytes(copy_);

  const RunResult r = Edit({"dynpass"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.code, 0) << r.Describe();
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Getting new dynamic password for:");
  const std::vector<std::string> log = LogTexts(r.out);
  EXPECT_TRUE(HasText(log, "Got dynamic password")) << r.out;
  EXPECT_TRUE(HasText(log, "New dynamic password is saved")) << r.out;
  const std::string request = fake.Ok("wait manager request 2000");
  // A dynamic-password request for this account and the configured server.
  const std::string line = Field(request, "line").value_or("");
  EXPECT_EQ(line.rfind("DP:", 0), 0u) << request;
  EXPECT_NE(line.find("<EA>op@example.org</EA>"), std::string::npos) << request;
  EXPECT_NE(line.find("<Sr>127.0.0.1</Sr><Pt>" + std::to_string(fake.MainPort()) + "</Pt>"),
            std::string::npos)
      << request;

  // The file of dynamic passwords is the one in the write directory, and it
  // holds the password for this account and server.
  const RunResult name = Edit({"dynpassfilename"});
  EXPECT_EQ(name.exit.code, 0) << name.Describe();
  const std::string file = Dir().WriteDir() + "/dynpass1.dat";
  EXPECT_EQ(name.out, file + "\n");
  const std::string saved = ReadBytes(file);
  EXPECT_EQ(saved.rfind("op@example.org|127.0.0.1|Pw4711xyz|", 0), 0u) << saved;
  // The configuration itself is not written.
  EXPECT_EQ(ReadBytes(copy_), before);
  ExpectOnlyTheCopy();
}

// Twenty edits of one file at once, beside a daemon running on it, then
// twenty on the configuration in the program's own directory under its
// default name (the program is a copy there): every edit ends 0 without a
// word and every key is in the file, beside every line that was there.
// Without the lock, each edit copied the file while the others were still
// writing theirs and the last rename won: 3 to 14 keys of 20 stayed, and an
// edit's clean-up took a running edit's work directory for one left by a
// dead process.
TEST_F(ConfigEdits, EditsAtOnceAllReachTheFile) {
  constexpr int kEdits = 20;
  RefusingPort refused;
  const Config cfg = EditConfig(BaseConfig().ServerPort(refused.Port()));
  WriteCopy(cfg);
  const std::vector<std::string> original = SplitLines(ReadBytes(copy_));

  // The program and its default configuration side by side.
  const std::string bin_dir = Dir().Path("bin");
  const std::string program = bin_dir + "/zuvconsole";
  std::filesystem::create_directories(bin_dir);
  std::error_code copied;
  std::filesystem::copy_file(testsupport::ZuvConsolePath(), program, copied);
  ASSERT_FALSE(copied) << copied.message();
  std::filesystem::copy_file(copy_, bin_dir + "/zuvconsole.cfg.unix", copied);
  ASSERT_FALSE(copied) << copied.message();

  std::vector<std::string> written;
  DaemonOptions options;
  options.config_name = kCopyName;
  options.write_config = false;
  ASSERT_TRUE(StartDaemon(cfg, options).Ready());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool in_program_dir = round == 1;
    const std::string section = "Race" + std::to_string(round);
    std::vector<Process*> edits;
    std::vector<std::string> keys;
    for (int i = 0; i < kEdits; ++i) {
      const std::string key = "Key" + std::to_string(i);
      const std::string value = section + "-" + std::to_string(i);
      keys.push_back(key + "=" + value);
      edits.push_back(in_program_dir ? &Gated({program, "setparameter", section, key, value}, key)
                                     : &Gated({testsupport::ZuvConsolePath(), "-c", copy_,
                                               "setparameter", section, key, value},
                                              key));
    }
    OpenGate();
    for (int i = 0; i < kEdits; ++i) {
      const auto exit = edits[i]->WaitExit(Within(Ms(20000)));
      ASSERT_TRUE(exit) << "edit " << i << " still runs";
      EXPECT_TRUE(exit->exited && exit->code == 0) << "edit " << i << ": " << exit->Describe();
      EXPECT_TRUE(edits[i]->WaitOutputClosed(Within(Ms(2000))));
      EXPECT_EQ(edits[i]->RawOut() + edits[i]->RawErr(), "") << "edit " << i;
    }
    const std::string file = in_program_dir ? bin_dir + "/zuvconsole.cfg.unix" : copy_;
    const std::vector<std::string> lines = SplitLines(ReadBytes(file));
    const std::set<std::string> have(lines.begin(), lines.end());
    for (const std::string& key : keys) EXPECT_EQ(have.count(key), 1u) << key;
    if (!in_program_dir) {
      written.insert(written.end(), keys.begin(), keys.end());
      // Every other line as it was, in order.
      std::vector<std::string> rest;
      const std::set<std::string> ours(written.begin(), written.end());
      for (const std::string& line : lines) {
        if (ours.count(line) == 0 && line.rfind("[Race", 0) != 0 && !line.empty()) {
          rest.push_back(line);
        }
      }
      std::vector<std::string> before;
      for (const std::string& line : original) {
        if (!line.empty()) before.push_back(line);
      }
      EXPECT_EQ(rest, before);
      EXPECT_EQ(Octal(ModeOf(copy_)), "600");
      ExpectOnlyTheCopy();
    } else {
      EXPECT_EQ(Entries(bin_dir), (std::set<std::string>{"zuvconsole", "zuvconsole.cfg.unix"}));
    }
  }
  const auto exit = CurrentDaemon().Terminate(SIGTERM, Ms(5000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

// While another process holds the lock, an edit waits; Ctrl-C ends a
// waiting edit at once with nothing changed; a holder killed outright frees
// the lock, and the edit that waited goes on and leaves nothing beside the
// file, not even the lock file the killed holder left.
TEST_F(ConfigEdits, AnEditWaitsForTheLockThatAKilledHolderFrees) {
  RefusingPort refused;
  WriteCopy(EditConfig(BaseConfig().ServerPort(refused.Port())));
  const std::string original = ReadBytes(copy_);
  const std::string lock_file = copy_dir_ + "/.copy.cfg.lock";
  // The holder: a shell that takes the lock on its descriptor 9 and then
  // becomes a sleep that keeps the descriptor.
  Process& holder = Spawn(
      {"/bin/sh", "-c", "exec 9<>\"$0\" && flock -x 9 && echo held && exec sleep 600", lock_file});
  ASSERT_TRUE(holder.WaitLine(Is("held"), Within(Ms(5000))));

  Process& waiting =
      Spawn({testsupport::ZuvConsolePath(), "-c", copy_, "setparameter", "Server", "Network", "X"});
  Process& stopped = Spawn({testsupport::ZuvConsolePath(), "-c", copy_, "setauthpass", "pw"});
  // Once its handlers are in place, Ctrl-C is the program's to handle.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return Catches(stopped.Pid(), SIGINT); }, Bound(Ms(5000))));
  stopped.Signal(SIGINT);
  const auto interrupted = stopped.WaitExit(Within(Ms(3000)));
  ASSERT_TRUE(interrupted) << "still waiting after Ctrl-C";
  EXPECT_TRUE(interrupted->exited && interrupted->code == 3) << interrupted->Describe();
  EXPECT_TRUE(stopped.WaitOutputClosed(Within(Ms(2000))));
  EXPECT_EQ(stopped.RawOut(), "Error: Waiting for the lock \"" + lock_file +
                                  "\" of configuration file \"" + copy_ + "\" was interrupted\n");
  EXPECT_EQ(ReadBytes(copy_), original);
  // The lock is still held: the other edit cannot have ended.
  EXPECT_TRUE(waiting.Running());

  holder.Signal(SIGKILL);
  const auto done = waiting.WaitExit(Within(Ms(5000)));
  ASSERT_TRUE(done) << "still waiting once the holder was killed";
  EXPECT_TRUE(done->exited && done->code == 0) << done->Describe();
  EXPECT_TRUE(waiting.WaitOutputClosed(Within(Ms(2000))));
  EXPECT_EQ(waiting.RawOut() + waiting.RawErr(), "");
  const RunResult network = Edit({"getparameter", "Server", "Network"});
  EXPECT_EQ(network.out, "X\n") << network.Describe();
  const RunResult password = Edit({"getparameter", "Auth", "Password"});
  EXPECT_NE(password.out, "pw\n") << password.Describe();
  ExpectOnlyTheCopy();
}

// ==== Daemonization ==========================================================

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int tty = 0;  // tty_nr: 0 for none
};

std::optional<ProcStat> StatOf(pid_t pid) {
  const std::string text = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold blanks and ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat st;
  long parent = 0;
  long group = 0;
  long session = 0;
  if (!(rest >> st.state >> parent >> group >> session >> st.tty)) return std::nullopt;
  st.parent = static_cast<pid_t>(parent);
  st.group = static_cast<pid_t>(group);
  st.session = static_cast<pid_t>(session);
  return st;
}

std::string LinkOf(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The processes of the program at exe that run on cfg now (zombies left
// out): those whose command line ends in run, debug or daemon and cfg.
std::vector<pid_t> InstancesOn(const std::string& exe, const std::string& cfg) {
  std::vector<pid_t> found;
  for (const testsupport::ProcEntry& e : testsupport::ProcessTable()) {
    if (e.State == 'Z') continue;
    const std::string proc = "/proc/" + std::to_string(e.Pid);
    std::vector<std::string> args;
    std::istringstream cmdline(ProcText(proc + "/cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.size() < 3 || args.back() != cfg) continue;
    const std::string& command = args[args.size() - 2];
    if (command != "run" && command != "debug" && command != "daemon") continue;
    if (LinkOf(proc + "/exe") != exe) continue;
    found.push_back(e.Pid);
  }
  return found;
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
  return text.empty() ? "none" : text;
}

// Whether some process holds an flock on path: an attempt of our own fails.
bool LockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The flags (/proc/<pid>/fdinfo) of pid's descriptor open on path; -1 when
// it has none.
long FlagsOfDescriptorOn(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    if (LinkOf(e.path().string()) != path) continue;
    std::istringstream info(ProcText(proc + "/fdinfo/" + e.path().filename().string()));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    }
  }
  return -1;
}

class Daemonization : public GatedTest {
 protected:
  void SetUp() override {
    AcceptanceTest::SetUp();
    log_file_ = Dir().Path("zuvclient.log");
    pid_file_ = Dir().Path("zuvclient.pid");
    AddFailureDump("the daemon's log file", [this] { return ReadBytes(log_file_); });
  }

  // The base configuration without the command channel (nothing here uses
  // it, so no port can be taken meanwhile), written to the test's zuv.cfg.
  std::string WriteConfig(int server_port) {
    Config cfg = BaseConfig().ServerPort(server_port);
    cfg.Set("Command", "CommandEnabled", 0).Set("Command", "AmplitudeEnabled", 0);
    return cfg.Write(Dir().ConfigPath());
  }

  // The log file holds a line (after its stamp) equal to text.
  bool LogFileHas(const std::string& text) const {
    return HasText(LogTexts(ReadBytes(log_file_)), text);
  }

  std::string log_file_;
  std::string pid_file_;
};

// A daemon that fails after its runner exists (a thread the run starts
// itself) tells its starter so: the proof of life goes to the starter only
// once the engine runs, and the daemon ends by itself with nothing left.
TEST_F(Daemonization, ADaemonWhoseEngineCannotStartIsReportedAsNotStarted) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  RefusingPort refused;
  const std::string cfg = WriteConfig(refused.Port());
  const std::pair<const char*, const char*> cases[] = {{"proto", "Protocol"}, {"engine", "Engine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SetEnv("ZUV_TEST_FAIL_THREAD", c.first);
    const RunResult r = RunZuv({"daemon", cfg}, Ms(10000));
    ASSERT_FALSE(r.timed_out) << r.Describe();
    EXPECT_EQ(r.exit.code, 22) << r.Describe();
    EXPECT_EQ(r.out, "ERROR: Daemonization error: daemon did not start\n");
    // The daemon is the test's child now (subreaper): it ends with 1.
    std::vector<testsupport::ProcEntry> left = testsupport::ChildProcesses();
    ASSERT_EQ(left.size(), 1u);
    DaemonChild daemon;
    daemon.Adopt(left.front().Pid);
    const std::optional<int> status = daemon.WaitExit(Within(Ms(10000)));
    ASSERT_TRUE(status) << "the daemon still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    // Written as the failure of the runner's creation is: a line of its own.
    EXPECT_NE(ReadBytes(log_file_).find("\n" + std::string(c.second) +
                                        " thread cannot be started: Resource temporarily "
                                        "unavailable\n"),
              std::string::npos)
        << ReadBytes(log_file_);
    EXPECT_FALSE(LogFileHas("ZUV engine started"));
    EXPECT_FALSE(std::filesystem::exists(pid_file_));
    EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
  }
#endif
}

TEST_F(Daemonization, DaemonDetachesWritesItsPidFileAndStopsOnStop) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  const std::string cfg = WriteConfig(fake.MainPort());
  const RunResult version = RunZuv({"version"});
  ASSERT_EQ(version.exit.code, 0) << version.Describe();
  const std::string version_line = version.out.substr(0, version.out.find('\n'));

  DaemonChild daemon;
  const RunResult started = RunZuv({"daemon", cfg}, Ms(6000));
  ASSERT_FALSE(started.timed_out) << started.Describe();
  ASSERT_TRUE(started.exit.exited);
  ASSERT_EQ(started.exit.code, 0) << started.Describe();
  EXPECT_LE(started.elapsed, Bound(Ms(6000)));
  const std::string head = version_line + " [" + cfg + "] started as daemon with PID=";
  const std::string tail = " [" + pid_file_ + "]\n";
  ASSERT_EQ(started.out.rfind(head, 0), 0u) << started.Describe();
  ASSERT_GT(started.out.size(), head.size() + tail.size());
  ASSERT_EQ(started.out.compare(started.out.size() - tail.size(), tail.size(), tail), 0)
      << started.Describe();
  const std::string number =
      started.out.substr(head.size(), started.out.size() - head.size() - tail.size());
  ASSERT_FALSE(number.empty());
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  ASSERT_NE(number[0], '0') << number;
  const pid_t n = static_cast<pid_t>(std::stol(number));
  daemon.Adopt(n);
  EXPECT_EQ(started.err, "");

  // The PID file names it, mode 0644.
  EXPECT_EQ(ReadBytes(pid_file_), number + "\n");
  EXPECT_EQ(Octal(ModeOf(pid_file_)), "644");

  // Detached: no terminal, in a session it does not lead, standard streams
  // on /dev/null; the intermediate process has ended, so it is the test's.
  const auto st = StatOf(n);
  ASSERT_TRUE(st) << "no process " << n;
  EXPECT_NE(st->state, 'Z');
  EXPECT_EQ(st->tty, 0);
  EXPECT_NE(st->session, n);
  EXPECT_NE(st->session, ::getsid(0));
  EXPECT_EQ(st->parent, ::getpid());
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(LinkOf("/proc/" + number + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }

  // It runs: logged in on the fake, the log in its file.
  const std::string rx = fake.Ok("wait main line 5000 RX0", Ms(6000));
  EXPECT_TRUE(Field(rx, "line")) << rx;
  EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LogFileHas("Connected to ZUV Server: OK"); },
                                     Bound(Ms(2000))));

  const RunResult pid = RunZuv({"pid", cfg});
  EXPECT_EQ(pid.exit.code, 0) << pid.Describe();
  EXPECT_EQ(pid.out, number + "\n");

  // A second start finds it running and does not fork.
  const RunResult second = RunZuv({"daemon", cfg}, Ms(6000));
  EXPECT_EQ(second.exit.code, 4) << second.Describe();
  EXPECT_EQ(second.out, "ZUV client daemon already running? (check " + pid_file_ + ")\n");
  EXPECT_EQ(ReadBytes(pid_file_), number + "\n");
  ASSERT_TRUE(StatOf(n));

  const TimePoint stop_at = Clock::now();
  const RunResult stop = RunZuv({"stop", cfg});
  EXPECT_EQ(stop.exit.code, 0) << stop.Describe();
  EXPECT_EQ(stop.out, "");
  const auto status = daemon.WaitExit(After(stop_at, Ms(5000)));
  ASSERT_TRUE(status) << "the daemon " << n << " still runs 5 s after stop";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(Exists(pid_file_));
  EXPECT_TRUE(LogFileHas("Aborted [SIGTERM]")) << ReadBytes(log_file_);
  // The banner once (nothing buffered was copied by the forks), then only
  // stamped lines.
  const std::vector<std::string> log = SplitLines(ReadBytes(log_file_));
  size_t banners = 0;
  bool stamped = false;
  for (const std::string& line : log) {
    if (line == version_line) ++banners;
    if (IsLogStamp(line)) {
      stamped = true;
    } else {
      EXPECT_FALSE(stamped) << "a line without a stamp: \"" << line << "\"";
    }
  }
  EXPECT_EQ(banners, 1u);
  EXPECT_TRUE(Markers().PresentNames().empty());
}

TEST_F(Daemonization, StopLeavesAForeignProcessOfThePidFileAlone) {
  RefusingPort refused;
  const std::string cfg = WriteConfig(refused.Port());
  Process& foreign = Spawn({"sleep", "600"});
  ASSERT_TRUE(foreign.Started());
  const std::string number = std::to_string(foreign.Pid());
  Dir().WriteFile("zuvclient.pid", number + "\n");
  ASSERT_EQ(::chmod(pid_file_.c_str(), 0644), 0);

  const RunResult stop = RunZuv({"stop", cfg});
  EXPECT_EQ(stop.exit.code, 5) << stop.Describe();
  EXPECT_EQ(stop.out, "ERROR: stop: PID " + number + " of PID-file [" + pid_file_ +
                          "] is not a running daemon\n");
  EXPECT_EQ(stop.err, "");
  // Had it been signalled, it would end at once: observed for a while.
  EXPECT_FALSE(foreign.WaitExit(Within(Ms(300))));
  EXPECT_TRUE(foreign.Running());
  EXPECT_EQ(ReadBytes(pid_file_), number + "\n");
}

// Six starts at once (two each of daemon, run and debug) over one PID file,
// round after round: one instance runs, the PID file names it, it holds the
// PID file's lock on a close-on-exec descriptor, the others end with the
// documented outcome, and stop ends it leaving neither the PID file nor the
// lock file. With a stale PID file, the first round's file names an ended
// process, and its instance is killed outright, so that the second round
// finds what that leaves: its PID file and its lock file. Without the lock,
// two starts that both found the file stale both replaced it and both ran
// (in 3 rounds of 36).
class StartsAtOnce : public Daemonization, public ::testing::WithParamInterface<bool> {};

TEST_P(StartsAtOnce, LeaveOneInstanceThatStopEnds) {
  const bool stale = GetParam();
  RefusingPort refused;
  const std::string cfg = WriteConfig(refused.Port());
  const std::string exe = std::filesystem::canonical(testsupport::ZuvConsolePath()).string();
  const std::string lock_file = Dir().Path(".zuvclient.pid.lock");
  const std::string running = "ZUV client already running? (check " + pid_file_ + ")\n";
  const std::string stale_line = "WARNING: stale PID-file [" + pid_file_ + "] is replaced\n";
  const std::string daemon_running =
      "ZUV client daemon already running? (check " + pid_file_ + ")\n";
  const std::string not_started = "ERROR: Daemonization error: daemon did not start\n";
  bool killed = false;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (stale && !killed) {
      Process& ended = Spawn({"true"});
      ASSERT_TRUE(ended.WaitExit(Within(Ms(5000))));
      Dir().WriteFile("zuvclient.pid", std::to_string(ended.Pid()) + "\n");
    }
    ASSERT_EQ(Exists(pid_file_), stale);
    std::vector<std::pair<std::string, Process*>> starts;
    for (const char* command : {"daemon", "run", "debug", "daemon", "run", "debug"}) {
      starts.emplace_back(command, &Gated({testsupport::ZuvConsolePath(), command, cfg}, command));
    }
    OpenGate();

    // Every daemon's starter has ended, one instance runs, the PID file
    // names it.
    std::vector<pid_t> instances;
    const bool settled = testsupport::WaitUntil(
        [&] {
          for (const auto& start : starts) {
            if (start.first == "daemon" && start.second->Running()) return false;
          }
          instances = InstancesOn(exe, cfg);
          return instances.size() == 1 &&
                 ReadBytes(pid_file_) == std::to_string(instances.front()) + "\n";
        },
        Bound(Ms(20000)));
    ASSERT_TRUE(settled) << "running: " << PidList(instances) << "; PID file: \""
                         << ReadBytes(pid_file_) << "\"";
    const pid_t instance = instances.front();
    EXPECT_TRUE(LockHeld(lock_file));
    const long flags = FlagsOfDescriptorOn(instance, lock_file);
    EXPECT_NE(flags, -1) << "no descriptor on the lock file";
    EXPECT_NE(flags & O_CLOEXEC, 0) << "the lock's descriptor is inherited by programs: " << flags;

    // One start won; each other one ended as documented.
    int won = 0;
    Process* foreground = nullptr;
    for (const auto& [command, p] : starts) {
      SCOPED_TRACE(command + " " + std::to_string(p->Pid()));
      if (command != "daemon" && p->Pid() == instance) {
        ++won;
        foreground = p;
        continue;
      }
      const auto exit = p->WaitExit(Within(Ms(10000)));
      ASSERT_TRUE(exit) << "still running";
      ASSERT_TRUE(p->WaitOutputClosed(Within(Ms(2000))));
      const std::string out = p->RawOut();
      if (command != "daemon") {
        EXPECT_EQ(exit->code, 4) << exit->Describe();
        EXPECT_EQ(out, running);
      } else if (exit->code == 0) {
        ++won;
        const std::string tail =
            " started as daemon with PID=" + std::to_string(instance) + " [" + pid_file_ + "]\n";
        EXPECT_TRUE(out.size() > tail.size() &&
                    out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            << out;
      } else if (exit->code == 4) {
        // It saw the winner's PID file already.
        EXPECT_EQ(out, daemon_running);
      } else {
        // Its daemon lost.
        EXPECT_EQ(exit->code, 22) << exit->Describe();
        EXPECT_TRUE(out == not_started || out == stale_line + not_started) << out;
      }
    }
    EXPECT_EQ(won, 1);

    DaemonChild daemon;
    if (foreground == nullptr) daemon.Adopt(instance);
    auto exit_of = [&](TimePoint deadline) -> std::optional<int> {
      if (foreground == nullptr) {
        const auto status = daemon.WaitExit(deadline);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      }
      const auto exit = foreground->WaitExit(deadline);
      if (!exit) return std::nullopt;
      return exit->exited ? exit->code : 128 + exit->signal;
    };
    killed = stale && round == 0;
    if (killed) {
      // Nothing runs on SIGKILL: the PID file and the lock file stay.
      ASSERT_EQ(::kill(instance, SIGKILL), 0);
      EXPECT_EQ(exit_of(Within(Ms(5000))), 128 + SIGKILL);
      EXPECT_TRUE(Exists(pid_file_));
      EXPECT_TRUE(Exists(lock_file));
    } else {
      const RunResult stop = RunZuv({"stop", cfg});
      EXPECT_EQ(stop.exit.code, 0) << stop.Describe();
      EXPECT_EQ(exit_of(Within(Ms(5000))), 0);
      EXPECT_FALSE(Exists(pid_file_));
      EXPECT_FALSE(Exists(lock_file));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PidFile, StartsAtOnce, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Stale" : "Missing";
                         });

// A lock file that cannot be locked (here a directory stands under its
// name) ends a start with the PID file's exit code and says why; the PID
// file is not touched.
TEST_F(Daemonization, AnUnusableLockFileEndsTheStartWith5) {
  RefusingPort refused;
  const std::string cfg = WriteConfig(refused.Port());
  const std::string lock_file = Dir().Path(".zuvclient.pid.lock");
  ASSERT_EQ(::mkdir(lock_file.c_str(), 0700), 0);
  const RunResult r = RunZuv({"run", cfg});
  EXPECT_EQ(r.exit.code, 5) << r.Describe();
  EXPECT_EQ(r.out,
            "ERROR: Locking PID-file [" + pid_file_ + "]: " + lock_file + ": Invalid argument\n");
  EXPECT_FALSE(Exists(pid_file_));
}

// A write past the file-size limit at start-up (the backup-server file,
// whose entries start-up stamps and writes back) fails and is reported with
// the file's name and exit code 3, and the work directory of the rewrite is
// removed; the file stays as it was. Before, SIGXFSZ ended the process
// without a word (status 153) and the work directory stayed.
TEST_F(Daemonization, AWritePastTheFileSizeLimitAtStartUpIsReported) {
  RefusingPort refused;
  const std::string cfg = WriteConfig(refused.Port());
  const std::string original = "127.0.0.1|" + std::to_string(refused.Port()) +
                               "|backup.example.org|10025\n10.0.0.1|1|b2.example.org|10026\n";
  const std::string backup = Dir().WriteFile("write/backupserver1.dat", original);
  ProcessOptions options;
  options.stdin_pipe = false;
  options.name = "zuvconsole under prlimit";
  Process& p = Spawn(
      {"prlimit", "--fsize=120", "--", testsupport::ZuvConsolePath(), "-p", "debug", cfg}, options);
  const auto exit = p.WaitExit(Within(Ms(10000)));
  ASSERT_TRUE(exit) << "still running";
  EXPECT_TRUE(exit->exited) << exit->Describe();
  EXPECT_EQ(exit->code, 3) << exit->Describe();
  ASSERT_TRUE(p.WaitOutputClosed(Within(Ms(2000))));
  const std::vector<std::string> out = SplitLines(p.RawOut());
  ASSERT_EQ(out.size(), 1u) << p.RawOut();
  EXPECT_TRUE(Re("^ERROR: Rewriting backup-server file \"" + Escape(backup) +
                 "\": error \\[27\\] of writing file \"" + Escape(Dir().WriteDir()) +
                 "/\\.tmp\\$[A-Z0-9]{10}/M/backupserver1\\.dat\": File too large$")
                  .Matches(out.front()))
      << out.front();
  EXPECT_EQ(p.RawErr(), "");
  EXPECT_EQ(ReadBytes(backup), original);
  for (const std::string& name : Entries(Dir().WriteDir())) {
    EXPECT_NE(name.rfind(".tmp$", 0), 0u) << "work directory left: " << name;
  }

  // A short command only warns and does its work: a full disk must not keep
  // anyone from stopping a daemon.
  options.name = "pidfilename under prlimit";
  Process& q = Spawn({"prlimit", "--fsize=120", "--", testsupport::ZuvConsolePath(),
                      "pidfilename", cfg},
                     options);
  const auto short_exit = q.WaitExit(Within(Ms(10000)));
  ASSERT_TRUE(short_exit) << "still running";
  EXPECT_TRUE(short_exit->exited) << short_exit->Describe();
  EXPECT_EQ(short_exit->code, 0) << short_exit->Describe();
  ASSERT_TRUE(q.WaitOutputClosed(Within(Ms(2000))));
  const std::vector<std::string> lines = SplitLines(q.RawOut());
  ASSERT_EQ(lines.size(), 2u) << q.RawOut();
  EXPECT_TRUE(Re("^WARNING: Rewriting backup-server file \"" + Escape(backup) +
                 "\": error \\[27\\] of writing file .*: File too large$")
                  .Matches(lines.front()))
      << lines.front();
  EXPECT_FALSE(lines.back().empty());
  EXPECT_EQ(ReadBytes(backup), original);
  for (const std::string& name : Entries(Dir().WriteDir())) {
    EXPECT_NE(name.rfind(".tmp$", 0), 0u) << "work directory left: " << name;
  }
}

}  // namespace
}  // namespace acceptance
