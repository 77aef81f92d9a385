// The README, run: its quick start takes the sample configuration from a
// fresh install to a station logged in at the fake server, its examples load
// and the commands it shows end as it says, its radio lines build as it says,
// and its tables are the program's: the commands are those of the usage text
// (and the others of the command table), the configuration keys are those
// the loader reads, and the answer codes are the client's. An example or a
// table changed in the README or in the program fails here, so the two
// cannot drift.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/obx_zuv_cli_cmdline.h"
#include "config/settings/obx_zuv_setup_loader.h"
#include "config/types/obx_zuv_cli_aliases.h"
#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/ini/obx_inifile_utf8.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/app/exe_fixture.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using exetest::kBound;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

Lines ReadmeLines() {
  std::ifstream in(testsupport::TestSourceDir() + "/../README.md");
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << "README.md not found";
  return lines;
}

// The heading's level: 2 for "## ", 3 for "### ", 0 for another line.
int HeadingLevel(const std::string& line) {
  if (line.rfind("## ", 0) == 0) return 2;
  if (line.rfind("### ", 0) == 0) return 3;
  return 0;
}

// The lines under a heading (without it), up to the next heading of its
// level or above.
Lines Section(const std::string& heading) {
  Lines out;
  const int level = HeadingLevel(heading);
  bool in = false;
  for (const std::string& line : ReadmeLines()) {
    const int l = HeadingLevel(line);
    if (in && l != 0 && l <= level) break;
    if (in) out.push_back(line);
    if (line == heading) in = true;
  }
  EXPECT_TRUE(in) << "no README heading " << heading;
  return out;
}

// The user's part: everything before the developers' links.
Lines UserPart() {
  Lines out;
  for (const std::string& line : ReadmeLines()) {
    if (line == "## Developers") break;
    out.push_back(line);
  }
  return out;
}

// The indented example blocks of the lines, without their indent.
std::vector<Lines> Blocks(const Lines& lines) {
  std::vector<Lines> blocks;
  bool open = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("    ", 0) == 0 && (open || i == 0 || lines[i - 1].empty())) {
      if (!open) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      open = true;
    } else if (!line.empty() || (i + 1 < lines.size() && lines[i + 1].rfind("    ", 0) != 0)) {
      open = false;
    }
  }
  return blocks;
}

// The first block of the user's part whose first line begins with head.
Lines BlockStarting(const std::string& head) {
  for (const Lines& block : Blocks(UserPart())) {
    if (!block.empty() && block[0].rfind(head, 0) == 0) return block;
  }
  ADD_FAILURE() << "no README example begins with " << head;
  return {};
}

// The user's part as one line, so that a phrase broken across two lines of
// the README is found whole.
std::string Prose() {
  std::string text;
  for (const std::string& line : UserPart()) text += line + " ";
  return text;
}

// The rows of the tables in the lines, each as its cells (trimmed), header
// and separator rows left out.
std::vector<Lines> TableRows(const Lines& lines) {
  std::vector<Lines> rows;
  bool header = true;
  for (const std::string& line : lines) {
    if (line.rfind("|", 0) != 0) {
      header = true;
      continue;
    }
    if (header) {  // the header row; the separator row follows
      header = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    Lines cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|') {
        const size_t b = cell.find_first_not_of(' ');
        const size_t e = cell.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// The words in backticks of a text, each cut at its first blank.
Lines Backticked(const std::string& text) {
  Lines words;
  for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    const size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string word = text.substr(at + 1, end - at - 1);
    words.push_back(word.substr(0, word.find(' ')));
    at = end + 1;
  }
  return words;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

Lines Words(const std::string& line) {
  Lines words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string SamplePath() {
  return testsupport::TestSourceDir() + "/../examples/station.cfg";
}

// The sample's absolute paths moved under root: the values of its keys and
// the paths of its FILE lines (comments keep theirs).
std::string RootedConfig(const std::string& text, const std::string& root) {
  return Replace(Replace(text, "=/", "=" + root + "/"), "FILE:/", "FILE:" + root + "/");
}

// The directories the quick start creates ("mkdir -p ..."), and /var/log,
// which a system has.
Lines QuickStartDirectories() {
  for (const Lines& block : Blocks(Section("## Quick start"))) {
    for (const std::string& line : block) {
      const Lines w = Words(line);
      if (w.size() > 2 && w[0] == "mkdir" && w[1] == "-p") {
        Lines dirs(w.begin() + 2, w.end());
        dirs.push_back("/var/log");
        return dirs;
      }
    }
  }
  ADD_FAILURE() << "the quick start creates no directory";
  return {};
}

// The environment of a program run on the sample configuration: a machine
// without sound hardware, so that its ALSA:default devices are not found
// (a device that never blocks, such as ALSA's null plugin, would capture at
// CPU speed), and the tests' other settings.
testsupport::ChildOptions SampleRunOptions() {
  testsupport::ChildOptions options = testsupport::DefaultChildOptions();
  options.env.push_back("ALSA_CONFIG_PATH=" + testsupport::TestSourceDir() +
                        "/support/alsa/no_devices.conf");
  return options;
}

// Changes a configuration file as a user's editor would: the edit's keys
// set or deleted, everything else kept.
void EditConfig(const std::string& path, const std::function<void(TIniFileUTF8&)>& edit) {
  TIniFileUTF8 ini(path, true);
  edit(ini);
  ini.Save();
}

void SetKey(TIniFileUTF8& ini, const std::string& section, const std::string& key,
            const std::string& value) {
  ini.WriteString(SystemToUnicode(section), SystemToUnicode(key), SystemToUnicode(value));
}

class ReadmeThreaded : public ::testing::Test {
 protected:
  // The sample configuration with its directories under the test's own
  // (made as the quick start makes them), changed by the edit.
  std::string WriteConfig(const std::string& name,
                          const std::function<void(TIniFileUTF8&)>& edit = nullptr) {
    for (const std::string& d : QuickStartDirectories()) {
      std::filesystem::create_directories(dir_.path() + d);
    }
    const std::string path = dir_.File(name);
    testsupport::WriteFile(path, RootedConfig(testsupport::ReadFile(SamplePath()), dir_.path()));
    if (edit) EditConfig(path, edit);
    return path;
  }
  std::string Rooted(const std::string& path) const { return dir_.path() + path; }
  ChildResult Run(const Lines& words) const {
    Lines argv = words;
    argv.insert(argv.begin(), testsupport::ZuvConsolePath());
    return ChildProcess(argv, SampleRunOptions()).Finish(testsupport::BuildBound(kBound));
  }
  // With ALSA's null plugin as the machine's only device, "default".
  ChildResult RunWithNullDevice(const Lines& words) const {
    Lines argv = words;
    argv.insert(argv.begin(), testsupport::ZuvConsolePath());
    return ChildProcess(argv, exetest::ProgramOptions(dir_))
        .Finish(testsupport::BuildBound(kBound));
  }

  TempDir dir_;
};

// ---- The quick start, as written

// A user's shell for the quick start's command lines: each line the README
// shows is carried out the way the shell would, with every absolute path
// under the test's directory, the program installed from this build, and
// the user's server (the fake) and a free command port filled into the
// copied configuration before the first start. A line this shell does not
// know fails the test, so the quick start cannot gain a step nobody ran.
class QuickStartShell {
 public:
  QuickStartShell(const TempDir& dir, int server_port)
      : dir_(dir), server_port_(server_port), command_port_(listentest::FreePort()) {}

  std::string Root(const std::string& path) const {
    return path.rfind('/', 0) == 0 ? dir_.path() + path : path;
  }
  std::string Program() const { return prefix_ + "/bin/zuvconsole"; }
  std::string ConfigFile() const { return config_; }
  pid_t DaemonPid() const { return daemon_pid_; }

  // Carries out one command line; shown is the output block the README
  // shows after it (empty when none).
  void Do(const std::string& line, const Lines& shown) {
    SCOPED_TRACE(line);
    const Lines w = Words(line);
    ASSERT_FALSE(w.empty());
    if (w[0] == "./setup.sh") return;  // this test is part of the build it makes
    if (w[0] == "cmake") return Install(w);
    if (w[0] == "mkdir") return MakeDirectories(w);
    if (w[0] == "cp") return Copy(w);
    if (w[0] == "chmod") return ChangeMode(w);
    if (w[0] == "tail") return Tail(w, shown);
    if (w[0] == "zuvconsole" && w.size() == 3) {
      ASSERT_FALSE(prefix_.empty()) << "the program is not installed yet";
      PrepareConfig(w[2]);
      if (w[1] == "debug") return Debug(shown);
      if (w[1] == "daemon") return StartDaemon();
      if (w[1] == "uptime") return Uptime();
      if (w[1] == "stop") return Stop();
    }
    FAIL() << "a quick-start step this test does not know";
  }

  // The lines the debug run showed, stamps cut off.
  const Lines& LoginLines() const { return login_lines_; }

 private:
  void Install(const Lines& w) {
    ASSERT_EQ(w.size(), 5u);
    ASSERT_EQ(w[1], "--install");
    ASSERT_EQ(w[2], "build/normal");
    ASSERT_EQ(w[3], "--prefix");
    prefix_ = Root(w[4]);
    const ChildResult r =
        ChildProcess({ZUV_CMAKE_COMMAND, "--install", ZUV_BUILD_DIR, "--prefix", Root(w[4])})
            .Finish(testsupport::BuildBound(std::chrono::milliseconds(60000)));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(::stat(Program().c_str(), &st), 0) << r.out;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    const std::string docs = Root(w[4]) + "/share/doc/zuvconsole";
    EXPECT_EQ(testsupport::ReadFile(docs + "/examples/station.cfg"),
              testsupport::ReadFile(SamplePath()));
    EXPECT_TRUE(exetest::Exists(docs + "/examples/zuvconsole.service"));
    EXPECT_TRUE(exetest::Exists(docs + "/README.md"));
  }
  void MakeDirectories(const Lines& w) {
    ASSERT_GE(w.size(), 3u);
    ASSERT_EQ(w[1], "-p");
    for (size_t i = 2; i < w.size(); ++i) std::filesystem::create_directories(Root(w[i]));
    std::filesystem::create_directories(Root("/var/log"));  // a system has it
  }
  void Copy(const Lines& w) {
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(w[1], "examples/station.cfg");
    std::filesystem::copy_file(SamplePath(), Root(w[2]));
  }
  void ChangeMode(const Lines& w) {
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(::chmod(Root(w[2]).c_str(), static_cast<mode_t>(std::stoi(w[1], nullptr, 8))), 0);
  }
  // The user's edit before the first start: the account stays the
  // sample's; the server is the fake, the command port a free one, and the
  // absolute paths move under the test's directory.
  void PrepareConfig(const std::string& file) {
    const std::string path = Root(file);
    if (config_ == path) return;
    ASSERT_TRUE(config_.empty()) << "a second configuration file";
    config_ = path;
    const std::string text = testsupport::ReadFile(path);
    ASSERT_NE(text.find("ServerAddress="), std::string::npos);
    testsupport::WriteFile(path, RootedConfig(text, dir_.path()));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EditConfig(path, [&](TIniFileUTF8& ini) {
      SetKey(ini, "Server", "ServerAddress", "127.0.0.1");
      SetKey(ini, "Server", "ServerPort", std::to_string(server_port_));
      SetKey(ini, "Command", "CommandPort", command_port_);
    });
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the edit kept the file's mode";
    TIniFileUTF8 ini(path, true);
    log_ = UnicodeToSystem(ini.ReadString(u"System", u"LogFile", u""));
    pid_file_ = UnicodeToSystem(ini.ReadString(u"System", u"PidFile", u""));
  }
  ChildResult Run(const Lines& words) const {
    Lines argv = words;
    argv.insert(argv.begin(), Program());
    argv.push_back(config_);
    return ChildProcess(argv, SampleRunOptions()).Finish(testsupport::BuildBound(kBound));
  }
  // In the foreground: the lines the README shows come, Ctrl-C ends it.
  void Debug(const Lines& shown) {
    ASSERT_FALSE(shown.empty()) << "the README shows no output of debug";
    const std::string out_path = dir_.File("debug.out");
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    testsupport::ChildOptions options = SampleRunOptions();
    options.inherit.push_back({fd, 1});
    ChildProcess child({Program(), "debug", config_}, options);
    ::close(fd);
    for (const std::string& line : shown) {
      ASSERT_GT(line.size(), 25u) << line;
      const std::string text = line.substr(25);  // the stamp cut off
      login_lines_.push_back(text);
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            return testsupport::ReadFile(out_path).find(": " + text + "\n") != std::string::npos;
          },
          testsupport::BuildBound(kBound)))
          << text << "\n"
          << testsupport::ReadFile(out_path);
    }
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    const ChildResult r = child.Finish(testsupport::BuildBound(kBound));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(testsupport::ReadFile(out_path).find(": Aborted [SIGINT]\n"), std::string::npos)
        << testsupport::ReadFile(out_path);
    EXPECT_FALSE(exetest::Exists(pid_file_)) << "debug left its PID file";
  }
  void StartDaemon() {
    const ChildResult r = Run({"daemon"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string shown = "] started as daemon with PID=";
    const size_t at = r.out.find(shown);
    ASSERT_NE(at, std::string::npos) << r.out;
    daemon_pid_ = std::stoi(r.out.substr(at + shown.size()));
    EXPECT_NE(r.out.find("[" + pid_file_ + "]"), std::string::npos) << r.out;
    for (const std::string& text : login_lines_) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return exetest::LogHas(log_, text); },
                                         testsupport::BuildBound(kBound)))
          << text << "\n"
          << testsupport::ReadFile(log_);
    }
    // The channel's listener binds on a thread of its own, which may come
    // after the login.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return exetest::LogHas(log_, "Start listening: Command: 127.0.0.1:" + command_port_);
        },
        testsupport::BuildBound(kBound)));
  }
  void Uptime() {
    const ChildResult r = Run({"uptime"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Client uptime: ", 0), 0u) << r.out;
  }
  void Tail(const Lines& w, const Lines& shown) {
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(Root(w[1]), log_) << "tail reads another file than the log";
    EXPECT_FALSE(login_lines_.empty());
    for (const std::string& text : login_lines_) EXPECT_TRUE(exetest::LogHas(log_, text)) << text;
  }
  void Stop() {
    ASSERT_GT(daemon_pid_, 0);
    const ChildResult r = Run({"stop"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(exetest::WaitChildEnd(daemon_pid_, testsupport::BuildBound(kBound)), 0);
    daemon_pid_ = 0;
    EXPECT_FALSE(exetest::Exists(pid_file_));
    EXPECT_TRUE(exetest::LogHas(log_, "Aborted [SIGTERM]")) << testsupport::ReadFile(log_);
  }

  const TempDir& dir_;
  const int server_port_;
  const std::string command_port_;
  std::string prefix_;
  std::string config_;
  std::string log_;
  std::string pid_file_;
  pid_t daemon_pid_ = 0;
  Lines login_lines_;
};

class ReadmeQuickStartThreaded : public ReadmeThreaded {
 protected:
  void SetUp() override {
    // The detached daemon becomes this process's child, to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fakezuv::LoginAnswer answer;
    // A server keeps an idle link alive.
    answer.keepalive_every = std::chrono::milliseconds(1000);
    responder_.SetAnswer(answer);
    responder_.Attach(server_);
  }
  void TearDown() override {
    for (const testsupport::ProcEntry& e : testsupport::ChildProcesses()) {
      if (e.State != 'Z') ADD_FAILURE() << "process left running: " << e.Pid;
      ::kill(e.Pid, SIGKILL);
      ::waitpid(e.Pid, nullptr, 0);
    }
  }

  fakezuv::FakeZuvServer server_;
  fakezuv::LoginResponder responder_;
};

// From a fresh install to a logged-in station and back, by the quick start's
// own lines: the debug run shows the login it promises and ends on Ctrl-C,
// the daemon logs in, answers, logs and stops. Both logins carry the
// sample's account.
TEST_F(ReadmeQuickStartThreaded, TheQuickStartReachesALoggedInStation) {
  QuickStartShell shell(dir_, server_.Port());
  const std::vector<Lines> blocks = Blocks(Section("## Quick start"));
  size_t commands = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // A block of stamped lines is the output of the block before it.
    if (!blocks[b].empty() && std::isdigit(static_cast<unsigned char>(blocks[b][0][0]))) continue;
    const bool output_follows = b + 1 < blocks.size() && !blocks[b + 1].empty() &&
                                std::isdigit(static_cast<unsigned char>(blocks[b + 1][0][0]));
    for (size_t i = 0; i < blocks[b].size(); ++i) {
      const bool last = i + 1 == blocks[b].size();
      shell.Do(blocks[b][i], last && output_follows ? blocks[b + 1] : Lines());
      ++commands;
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(commands, 10u);
  EXPECT_EQ(shell.DaemonPid(), 0) << "the quick start leaves its daemon running";
  for (size_t connection : {0u, 1u}) {
    ASSERT_TRUE(responder_.WaitStage(connection, fakezuv::LoginStage::Done, kBound));
    const std::optional<fakezuv::LoginRecord> record = responder_.Record(connection);
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->request.find("N0CALL"), std::string::npos) << record->request;
    EXPECT_NE(record->request.find("you@example.org"), std::string::npos) << record->request;
  }
  const std::string prose = Prose();
  EXPECT_NE(prose.find("Ctrl-C stops it (\"Aborted [SIGINT]\", exit code 0)"), std::string::npos);
}

// ---- The examples of the reference sections

// The sound-device commands the README shows, on an ALSA configuration whose
// only device is the default one: the prefixed name is found, the bare one
// is not, and audioconfig prints the lines the [Audio] example pastes.
TEST_F(ReadmeThreaded, TheAudioCommandsEndAsShown) {
  const std::string prose = Prose();
  const Lines audio = BlockStarting("[Audio]");
  ASSERT_EQ(audio.size(), 3u);
  std::string rates;
  for (const char* rate :
       {"  8000", " 10000", " 11025", " 12000", " 15000", " 16000", " 18000", " 20000", " 22050",
        " 24000", " 25000", " 30000", " 32000", " 36000", " 40000", " 44100", " 48000"}) {
    rates += std::string(rate) + "\n";
  }
  const struct {
    std::string shown;  // as the README writes it
    Lines words;
    int exit_code;
    std::string out;
  } cases[] = {
      {"`zuvconsole checkrate ALSA:default`",
       {"checkrate", "ALSA:default"},
       0,
       "Input sample rates for: ALSA:default\n" + rates +
           "Output sample rates for: ALSA:default\n" + rates},
      {"(`checkrate default`, without the prefix, finds no device)",
       {"checkrate", "default"},
       3,
       "ERROR: Input audio device not found: default\n"
       "ERROR: Output audio device not found: default\n"},
      {"`zuvconsole audioconfig`",
       {"audioconfig"},
       0,
       "#\n#\n[INPUT_AUDIO_DEVICES_LIST]\n" + audio[1] +
           "\n#\n#\n#\n[OUTPUT_AUDIO_DEVICES_LIST]\n" + audio[2] + "\n#\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(prose.find(c.shown), std::string::npos) << "the README no longer shows it";
    const ChildResult r = RunWithNullDevice(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// `radio` lists every interface kind the radio lines use.
TEST_F(ReadmeThreaded, TheRadioCommandListsTheKindsOfTheRadioLines) {
  ASSERT_NE(Prose().find("`zuvconsole radio` lists the interface types"), std::string::npos);
  const ChildResult r = Run({"radio"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> listed;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line[0] != ' ') listed.insert(line);
  }
  for (const std::string& line : BlockStarting("PTT=")) {
    const std::string spec = line.substr(line.find('=') + 1);
    EXPECT_EQ(listed.count(spec.substr(0, spec.find(':'))), 1u) << line << "\n" << r.out;
  }
}

// The README's checkinput example, its marker moved into the test's
// directory: a reading while the marker is absent, another once it exists,
// and Ctrl-C ends it with exit code 0. Its serial variant is a COS line.
TEST_F(ReadmeThreaded, CheckInputShowsTheMarkerLive) {
  const std::string prose = Prose();
  const std::string shown = "`zuvconsole checkinput FILE:/run/zuvconsole/cos CONFIG`";
  ASSERT_NE(prose.find(shown), std::string::npos);
  ASSERT_NE(prose.find("`checkinput COM:/dev/ttyUSB0:DCD CONFIG`"), std::string::npos);
  TZUVSignaler signaler;
  std::u16string error;
  EXPECT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, u"COM:/dev/ttyUSB0:DCD", error))
      << UnicodeToSystem(error);

  const std::string cfg = WriteConfig("check.cfg");
  const std::string marker = Rooted("/run/zuvconsole/cos");
  const std::string out_path = dir_.File("checkinput.out");
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  testsupport::ChildOptions options = SampleRunOptions();
  options.inherit.push_back({fd, 1});
  ChildProcess child({testsupport::ZuvConsolePath(), "checkinput", "FILE:" + marker, cfg}, options);
  ::close(fd);
  // Whole lines only: the last one may still be half written.
  const auto has_reading = [&](const std::string& reading) {
    return testsupport::WaitUntil(
        [&] {
          const std::string out = testsupport::ReadFile(out_path);
          const std::string whole = " " + reading + "\n";
          return out.find(whole) != std::string::npos;
        },
        std::chrono::milliseconds(20000));
  };
  ASSERT_TRUE(has_reading("____")) << testsupport::ReadFile(out_path);
  testsupport::WriteFile(marker, "");
  ASSERT_TRUE(has_reading("FILE")) << testsupport::ReadFile(out_path);
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  const ChildResult r = child.Finish();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << testsupport::ReadFile(out_path) << r.err;
}

// The CTRL line of the README on a daemon of the sample configuration (a
// free command port, a server that refuses): carrieron and carrieroff
// switch the carrier, as its log says, and stop ends it.
TEST_F(ReadmeThreaded, CarrierOnAndOffSwitchTheCtrlLine) {
  const std::string prose = Prose();
  for (const char* shown : {"`CTRL` a carrier flag set by `zuvconsole carrieron CONFIG`",
                            "`carrieroff` over the command channel"}) {
    ASSERT_NE(prose.find(shown), std::string::npos) << shown;
  }
  const Lines radio = BlockStarting("PTT=");
  ASSERT_NE(std::find(radio.begin(), radio.end(), "COS=CTRL"), radio.end());
  const std::string port = listentest::FreePort();
  // The sample's server name is never looked up from a test: the daemon
  // tries a closed loopback port instead.
  const std::string cfg = WriteConfig("ctrl.cfg", [&](TIniFileUTF8& ini) {
    SetKey(ini, "Server", "ServerAddress", "127.0.0.1");
    SetKey(ini, "Server", "ServerPort", listentest::FreePort());
    SetKey(ini, "Command", "CommandPort", port);
    SetKey(ini, "Radio", "COS", "CTRL");
  });
  const std::string log = Rooted("/var/log/zuvconsole.log");
  const std::string pid_file = Rooted("/run/zuvconsole/zuvconsole.pid");
  const auto log_has = [&](const std::string& line) {
    return testsupport::WaitUntil(
        [&] { return testsupport::ReadFile(log).find(": " + line + "\n") != std::string::npos; },
        std::chrono::milliseconds(20000));
  };
  ChildResult r = Run({"daemon", cfg});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Whatever fails below, the daemon is stopped.
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{[&] { Run({"stop", cfg}); }};
  ASSERT_TRUE(log_has("Start listening: Command: 127.0.0.1:" + port)) << testsupport::ReadFile(log);
  r = Run({"carrieron", cfg});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(log_has("Carrier ON")) << testsupport::ReadFile(log);
  r = Run({"carrieroff", cfg});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(log_has("Carrier OFF")) << testsupport::ReadFile(log);
  r = Run({"stop", cfg});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::access(pid_file.c_str(), F_OK) != 0; },
                                     std::chrono::milliseconds(20000)));
}

// Without a PidFile line, a start by a user other than root ends at once
// with exit code 5, as the README says.
TEST_F(ReadmeThreaded, ANonRootStartWithTheDefaultPidFileEndsWithFive) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  ASSERT_NE(Prose().find("a start as another user ends at once with exit code 5"),
            std::string::npos);
  const std::string cfg =
      WriteConfig("bare.cfg", [](TIniFileUTF8& ini) { ini.DeleteKey(u"System", u"PidFile"); });
  const testsupport::ChildOptions options = SampleRunOptions();
  const uid_t user = 65534;
  ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
  }
  // The README's way to run it in the foreground.
  const Lines run = BlockStarting("build/normal/bin/zuvconsole -c");
  ASSERT_EQ(run.size(), 1u);
  ASSERT_NE(run[0].find(" -c /etc/zuvconsole/station.cfg run"), std::string::npos);
  const ChildResult r =
      ChildProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    testsupport::ZuvConsolePath(), "-c", cfg, "run"},
                   options)
          .Finish(std::chrono::milliseconds(30000));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  // The error names the default's directory.
  EXPECT_NE((r.out + r.err).find("ERROR: Checking write permissions for PID directory: /var/run:"),
            std::string::npos)
      << r.out << r.err;
}

TEST_F(ReadmeThreaded, TheSampleConfigurationAndThePidFile) {
  // The sample names its own PID file.
  ChildResult r = Run({"pidfilename", WriteConfig("sample.cfg")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Rooted("/run/zuvconsole/zuvconsole.pid") + "\n");

  // Without its PidFile line the PID file is the default one.
  const std::string bare =
      WriteConfig("bare.cfg", [](TIniFileUTF8& ini) { ini.DeleteKey(u"System", u"PidFile"); });
  r = Run({"pidfilename", bare});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "/var/run/zuvclient.pid\n");

  // With the README's PidFile line.
  const Lines pid_block = BlockStarting("PidFile=");
  ASSERT_EQ(pid_block.size(), 1u);
  const std::string own = WriteConfig("own.cfg", [&](TIniFileUTF8& ini) {
    const std::string value = pid_block[0].substr(pid_block[0].find('=') + 1);
    SetKey(ini, "System", "PidFile", Rooted(value));
  });
  r = Run({"pidfilename", own});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Rooted("/var/lib/zuvconsole/zuvclient.pid") + "\n");
  EXPECT_EQ(Run({"pid", own}).exit_code, 5);

  // No daemon runs: stop ends as the README says.
  r = Run({"stop", own});
  EXPECT_EQ(r.exit_code, 5);
  const std::string said = "\"ERROR: read PID-file [...]: No such file or directory\"";
  ASSERT_NE(Prose().find(said), std::string::npos);
  EXPECT_EQ(r.out + r.err, "ERROR: read PID-file [" + Rooted("/var/lib/zuvconsole/zuvclient.pid") +
                               "]: No such file or directory\n");
}

TEST_F(ReadmeThreaded, TheCommandChannelIsOffUntilItsSectionEnablesIt) {
  const std::string off = WriteConfig("off.cfg", [](TIniFileUTF8& ini) {
    ini.DeleteKey(u"Command", u"CommandEnabled");
    ini.DeleteKey(u"Command", u"CommandPort");
  });
  ChildResult r = Run({"uptime", off});
  EXPECT_EQ(r.exit_code, 35) << r.out << r.err;

  const Lines command = BlockStarting("[Command]");
  ASSERT_EQ(command.size(), 3u);
  const std::string on = WriteConfig("on.cfg", [&](TIniFileUTF8& ini) {
    for (size_t i = 1; i < command.size(); ++i) {
      const size_t eq = command[i].find('=');
      SetKey(ini, "Command", command[i].substr(0, eq), command[i].substr(eq + 1));
    }
  });
  r = Run({"commandport", on});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "10022\n");
}

// The README's [Audio] example is the sample's, and loads.
TEST_F(ReadmeThreaded, TheAudioSectionLoads) {
  const Lines audio = BlockStarting("[Audio]");
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[1], "InDevice=ALSA:default");
  const std::string sample = testsupport::ReadFile(SamplePath());
  for (const std::string& line : audio)
    EXPECT_NE(sample.find("\n" + line + "\n"), std::string::npos);
  const ChildResult r = Run({"getparameter", "Audio", "OutDevice", WriteConfig("audio.cfg")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ALSA:default\n");
}

// Every radio line builds its line for its signal, as a start builds it
// (nothing is opened), with the mode its fourth field gives, and its file
// loads with it. The FILE forms the README explains take the mode it says.
TEST_F(ReadmeThreaded, EveryRadioLineBuildsWithItsMode) {
  std::set<std::string> kinds;
  const auto mode_of = [](const std::string& signal, const std::string& spec) {
    TZUVSignaler signaler;
    std::u16string error;
    const TZUVIfcSignalType type = signal == "PTT" ? ist_PTT : ist_COS;
    EXPECT_TRUE(signaler.SetSignalLine(nullptr, type, SystemToUnicode(spec), error))
        << UnicodeToSystem(error);
    return signaler.GetLineStatus(type).WireMode;
  };
  for (const std::string& line : BlockStarting("PTT=")) {
    SCOPED_TRACE(line);
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos);
    const std::string signal = line.substr(0, eq);
    const std::string spec = line.substr(eq + 1);
    kinds.insert(spec.substr(0, spec.find(':')));
    const Lines fields = [&] {
      Lines f;
      std::istringstream in(spec);
      for (std::string field; std::getline(in, field, ':');) f.push_back(field);
      return f;
    }();
    const bool inverted = fields.size() >= 4 && fields[3] == "INVERTED";
    EXPECT_EQ(mode_of(signal, spec), inverted ? wim_INVERTED : wim_NORMAL);
    const std::string cfg =
        WriteConfig("radio.cfg", [&](TIniFileUTF8& ini) { SetKey(ini, "Radio", signal, spec); });
    const ChildResult r = Run({"getparameter", "Radio", signal, cfg});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, spec + "\n");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"COM", "CM108", "VOX", "FILE", "CTRL", "SINUS"}));

  const std::string prose = Prose();
  const struct {
    std::string spec;
    TZUVWireInvertedMode mode;
  } forms[] = {{"FILE:/run/zuvconsole/cos:FILE:INVERTED", wim_INVERTED},
               {"FILE:/run/zuvconsole/cos::INVERTED", wim_INVERTED},
               {"FILE:/run/zuvconsole/cos:INVERTED", wim_NORMAL}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.spec);
    EXPECT_NE(prose.find("`" + form.spec + "`"), std::string::npos);
    EXPECT_EQ(mode_of("COS", form.spec), form.mode);
  }
  EXPECT_NE(prose.find("`FILE:/run/zuvconsole/cos:INVERTED` is a NORMAL line"), std::string::npos);
}

// ---- The tables

// The answer table of the README: each code with the texts of the answers
// that end with it, as the client prints them.
TEST(Readme, TheAnswerCodeTableIsTheClients) {
  std::map<int, std::set<std::string>> readme;
  bool in = false;
  for (const std::string& line : UserPart()) {
    if (line == "| code | answer |") in = true;
    if (!in) continue;
    if (line.empty()) break;
    if (line.rfind("| ", 0) != 0 || line.find("| code") == 0) continue;
    std::istringstream row(line.substr(2));
    int code = -1;
    row >> code;
    std::string rest;
    std::getline(row, rest);
    rest = rest.substr(rest.find("| ") + 2);
    rest = rest.substr(0, rest.rfind(" |"));
    if (code == 16) continue;  // the connection's own failure, not an answer
    for (size_t at = 0; at <= rest.size();) {
      const size_t end = rest.find("; ", at);
      readme[code].insert(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 2;
    }
  }
  std::map<int, std::set<std::string>> program;
  for (int answer = 0; answer < TZUVEnumCount<TZUVChannelCommandAnswer>::Value; ++answer) {
    program[ChannelAnswerExitCode(answer)].insert(
        UnicodeToSystem(std::u16string(ZUVChannelAnswerTexts[answer])));
  }
  EXPECT_EQ(readme, program);
}

// The usage text as `zuvconsole help` prints it: the command words (first
// word of each command line) and the flags (every "-x" and "--name").
struct UsageText {
  std::set<std::string> commands;
  std::set<std::string> flags;
};

UsageText ProgramUsage() {
  const ChildResult r = ChildProcess({testsupport::ZuvConsolePath(), "help"}).Finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  UsageText usage;
  enum { kBefore, kFlags, kCommands } part = kBefore;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line == "Flags:") {
      part = kFlags;
    } else if (line == "Commands:") {
      part = kCommands;
    } else if (part == kFlags) {
      for (const std::string& w : Words(Replace(Replace(line, ",", " "), ":", " "))) {
        if (w.rfind("-", 0) == 0 && w != "-") usage.flags.insert(w);
      }
    } else if (part == kCommands && line.size() > 1 && line[0] == ' ' && line[1] != ' ') {
      usage.commands.insert(Words(line)[0]);
    }
  }
  EXPECT_GT(usage.commands.size(), 50u) << r.out;
  return usage;
}

// The first backticked word of the first cell of each row of the tables
// under the heading.
Lines FirstColumn(const Lines& lines) {
  Lines words;
  for (const Lines& row : TableRows(lines)) {
    const Lines w = row.empty() ? Lines() : Backticked(row[0]);
    EXPECT_FALSE(w.empty()) << "a row without its word in backticks: " << Joined(row);
    if (!w.empty()) words.push_back(w[0]);
  }
  return words;
}

// The README's command tables hold every command the usage text lists and
// no other; its table of the others holds the rest of the program's command
// table (each command once, by any of its spellings).
TEST(Readme, TheCommandTablesAreTheProgramsCommands) {
  const UsageText usage = ProgramUsage();
  std::set<std::string> listed;
  std::set<int> listed_codes;
  Lines others;
  const Lines section = Section("## Commands");
  std::string heading;
  Lines part;
  const auto take = [&] {
    const Lines words = FirstColumn(part);
    if (heading == "### Not listed by `help`") {
      others = words;
    } else if (!heading.empty()) {
      for (const std::string& w : words) {
        EXPECT_TRUE(listed.insert(w).second) << w << " stands twice";
        listed_codes.insert(FindCommandCode(SystemToUnicode(w)));
      }
    }
    part.clear();
  };
  for (const std::string& line : section) {
    if (HeadingLevel(line) == 3) {
      take();
      heading = line;
    } else {
      part.push_back(line);
    }
  }
  take();
  EXPECT_EQ(listed, usage.commands);

  std::set<int> rest;
  for (size_t i = 0; i < ZUVCLICommandCount; ++i) {
    if (listed_codes.count(ZUVCLICommands[i].Code) == 0) rest.insert(ZUVCLICommands[i].Code);
  }
  std::set<int> other_codes;
  for (const std::string& w : others) {
    const uint8_t code = FindCommandCode(SystemToUnicode(w));
    EXPECT_NE(FindCommandRow(code), nullptr) << w << " is no command";
    EXPECT_TRUE(other_codes.insert(code).second) << w << " stands twice";
  }
  EXPECT_EQ(other_codes, rest);
}

// The flag table holds the usage text's flags and -c/--config, which the
// program takes although the usage text does not list it.
TEST_F(ReadmeThreaded, TheFlagTableIsTheProgramsFlags) {
  const UsageText usage = ProgramUsage();
  std::set<std::string> readme;
  for (const Lines& row : TableRows(Section("## Commands"))) {
    if (row.size() != 2) continue;  // the flag table has two columns
    for (const std::string& w : Backticked(row[0])) readme.insert(w);
  }
  std::set<std::string> beyond;
  std::set_difference(readme.begin(), readme.end(), usage.flags.begin(), usage.flags.end(),
                      std::inserter(beyond, beyond.end()));
  EXPECT_TRUE(std::includes(readme.begin(), readme.end(), usage.flags.begin(), usage.flags.end()))
      << "a flag of the usage text is missing";
  EXPECT_EQ(beyond, (std::set<std::string>{"--config", "-c"}));
  const std::string cfg = WriteConfig("flags.cfg");
  for (const std::string& flag : beyond) {
    const ChildResult r = Run({flag, cfg, "pidfilename"});
    EXPECT_EQ(r.exit_code, 0) << flag << r.out << r.err;
    EXPECT_EQ(r.out, Rooted("/run/zuvconsole/zuvconsole.pid") + "\n") << flag;
  }
}

// Records the section and key of every read of the INI file.
class KeyRecorder : public TIniReadObserver {
 public:
  void KeyRead(const std::u16string& section, const std::u16string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.insert({UnicodeToSystem(section), UnicodeToSystem(key)});
  }
  std::set<std::pair<std::string, std::string>> Keys() {
    std::lock_guard<std::mutex> hold(lock_);
    return keys_;
  }

 private:
  std::mutex lock_;
  std::set<std::pair<std::string, std::string>> keys_;
};

// The keys of a configuration file's lines (section, key).
std::set<std::pair<std::string, std::string>> FileKeys(const std::string& text) {
  std::set<std::pair<std::string, std::string>> keys;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (line.find('=') != std::string::npos) {
      keys.insert({section, line.substr(0, line.find('='))});
    }
  }
  return keys;
}

// The configuration reference lists exactly the keys the loader reads, each
// under its section: whatever a loading of the sample and of a file of one
// key asks the INI file for (a key read only when another is empty
// included). The sample loads without a warning and names no key the loader
// does not read.
TEST_F(ReadmeThreaded, TheConfigurationReferenceIsWhatTheLoaderReads) {
  KeyRecorder recorder;
  const std::string minimal = dir_.File("minimal.cfg");
  testsupport::WriteFile(minimal, "[Auth]\nCharsetName=UTF-8\n");
  TIniReadObserver* before = SetIniReadObserver(&recorder);
  for (const std::string& file : {WriteConfig("sample.cfg"), minimal}) {
    SCOPED_TRACE(file);
    TZUVSetupData setup;
    TSetupWarningsArray warnings;
    EXPECT_NO_THROW(LoadConfig(SystemToUnicode(file), setup, SystemToUnicode(dir_.path()),
                               SystemToUnicode(dir_.path()), 0, warnings));
    EXPECT_TRUE(warnings.empty()) << UnicodeToSystem(warnings.empty() ? u"" : warnings[0]);
  }
  SetIniReadObserver(before);
  const std::set<std::pair<std::string, std::string>> read = recorder.Keys();

  std::set<std::pair<std::string, std::string>> documented;
  std::string section;
  Lines part;
  const auto take = [&] {
    for (const Lines& row : TableRows(part)) {
      ASSERT_FALSE(row.empty());
      const Lines keys = Backticked(row[0]);
      EXPECT_FALSE(keys.empty()) << "[" << section << "]: a row without a key: " << Joined(row);
      for (const std::string& key : keys) {
        EXPECT_TRUE(documented.insert({section, key}).second)
            << "[" << section << "] " << key << " stands twice";
      }
    }
    part.clear();
  };
  for (const std::string& line : Section("## Configuration reference")) {
    if (HeadingLevel(line) == 3) {
      take();
      ASSERT_EQ(line.rfind("### [", 0), 0u) << line;
      section = line.substr(5, line.find(']') - 5);
    } else if (!section.empty()) {
      part.push_back(line);
    }
  }
  take();

  const auto show = [](const std::set<std::pair<std::string, std::string>>& keys) {
    std::string text;
    for (const auto& [s, k] : keys) text += " [" + s + "] " + k;
    return text;
  };
  std::set<std::pair<std::string, std::string>> undocumented;
  std::set_difference(read.begin(), read.end(), documented.begin(), documented.end(),
                      std::inserter(undocumented, undocumented.end()));
  std::set<std::pair<std::string, std::string>> unread;
  std::set_difference(documented.begin(), documented.end(), read.begin(), read.end(),
                      std::inserter(unread, unread.end()));
  EXPECT_TRUE(undocumented.empty()) << "read but not in the reference:" << show(undocumented);
  EXPECT_TRUE(unread.empty()) << "in the reference but never read:" << show(unread);
  EXPECT_GT(read.size(), 200u);

  std::set<std::pair<std::string, std::string>> sample_unread;
  const auto sample = FileKeys(testsupport::ReadFile(SamplePath()));
  std::set_difference(sample.begin(), sample.end(), read.begin(), read.end(),
                      std::inserter(sample_unread, sample_unread.end()));
  EXPECT_TRUE(sample_unread.empty()) << "the sample sets keys nobody reads:" << show(sample_unread);
}

}  // namespace
