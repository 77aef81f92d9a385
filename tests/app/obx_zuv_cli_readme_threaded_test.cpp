// The README's Run section, run: its example configuration loads and the
// commands it shows end as it says, its radio lines build, and its table of
// the command channel's answer codes is the program's. An example changed
// in the README or in the program fails here, so the two cannot drift.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;

std::vector<std::string> ReadmeLines() {
  std::ifstream in(testsupport::TestSourceDir() + "/../README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << "README.md not found";
  return lines;
}

// The lines of the Run section (up to the next "## ").
std::vector<std::string> RunSection() {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : ReadmeLines()) {
    if (line.rfind("## ", 0) == 0) in = line == "## Run";
    if (in) out.push_back(line);
  }
  return out;
}

// The indented example blocks of the section, without their indent.
std::vector<std::vector<std::string>> Blocks(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> blocks;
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

// The first block whose first line begins with head.
std::vector<std::string> BlockStarting(const std::string& head) {
  for (const auto& block : Blocks(RunSection())) {
    if (!block.empty() && block[0].rfind(head, 0) == 0) return block;
  }
  ADD_FAILURE() << "no README example begins with " << head;
  return {};
}

// The Run section's prose as one line, so that a command broken across two
// lines of the README is found whole.
std::string RunProse() {
  std::string text;
  for (const std::string& line : RunSection()) text += line + " ";
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class ReadmeThreaded : public ::testing::Test {
 protected:
  // The README's configuration with its directories moved into the test's
  // directory, and the given blocks appended.
  std::string WriteConfig(const std::string& name, const std::vector<std::string>& extra) {
    std::string text = Joined(BlockStarting("[Auth]"));
    for (const std::string& block : extra) text += block;
    text = Replace(text, "/var/lib/zuvconsole", dir_.path());
    text = Replace(text, "/var/log/zuvconsole.log", dir_.File("zuv.log"));
    const std::string path = dir_.File(name);
    testsupport::WriteFile(path, text);
    return path;
  }
  ChildResult Run(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = words;
    argv.insert(argv.begin(), testsupport::ZuvConsolePath());
    testsupport::ChildOptions options = testsupport::DefaultChildOptions();
    options.env.push_back("ALSA_CONFIG_PATH=" + dir_.File("asound.conf"));
    testsupport::WriteFile(dir_.File("asound.conf"), "pcm.!default { type null }\n");
    return ChildProcess(argv, options).Finish();
  }

  TempDir dir_;
};

// The sound-device commands the README shows, on an ALSA configuration whose
// only device is the default one: the prefixed name is found, the bare one
// is not, and audioconfig prints the lines the [Audio] example pastes.
TEST_F(ReadmeThreaded, TheAudioCommandsEndAsShown) {
  const std::string prose = RunProse();
  const std::vector<std::string> audio = BlockStarting("[Audio]");
  ASSERT_EQ(audio.size(), 3u);
  std::string rates;
  for (const char* rate :
       {"  8000", " 10000", " 11025", " 12000", " 15000", " 16000", " 18000", " 20000", " 22050",
        " 24000", " 25000", " 30000", " 32000", " 36000", " 40000", " 44100", " 48000"}) {
    rates += std::string(rate) + "\n";
  }
  const struct {
    std::string shown;  // as the README writes it
    std::vector<std::string> words;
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
    const ChildResult r = Run(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// `radio` lists every interface kind the radio lines use.
TEST_F(ReadmeThreaded, TheRadioCommandListsTheKindsOfTheRadioLines) {
  ASSERT_NE(RunProse().find("`zuvconsole radio` lists the interface types"), std::string::npos);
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
  const std::string prose = RunProse();
  const std::string shown = "`zuvconsole checkinput FILE:/run/zuv/cos FILE`";
  ASSERT_NE(prose.find(shown), std::string::npos);
  ASSERT_NE(prose.find("`checkinput COM:/dev/ttyUSB0:DCD FILE`"), std::string::npos);
  TZUVSignaler signaler;
  std::u16string error;
  EXPECT_TRUE(signaler.SetSignalLine(nullptr, ist_COS, u"COM:/dev/ttyUSB0:DCD", error))
      << UnicodeToSystem(error);

  const std::string cfg = WriteConfig("check.cfg", {});
  const std::string marker = dir_.File("cos");
  testsupport::WriteFile(dir_.File("asound.conf"), "pcm.!default { type null }\n");
  const std::string out_path = dir_.File("checkinput.out");
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  testsupport::ChildOptions options = testsupport::DefaultChildOptions();
  options.env.push_back("ALSA_CONFIG_PATH=" + dir_.File("asound.conf"));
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

// The CTRL line of the README on a daemon of the README's configuration
// (its own PID file and a free command port): carrieron and carrieroff
// switch the carrier, as its log says, and stop ends it.
TEST_F(ReadmeThreaded, CarrierOnAndOffSwitchTheCtrlLine) {
  const std::string prose = RunProse();
  for (const char* shown : {"`CTRL` a carrier flag set by `zuvconsole carrieron FILE`",
                            "`carrieroff` over the command channel"}) {
    ASSERT_NE(prose.find(shown), std::string::npos) << shown;
  }
  const std::vector<std::string> radio = BlockStarting("PTT=");
  ASSERT_NE(std::find(radio.begin(), radio.end(), "COS=CTRL"), radio.end());
  const std::string port = listentest::FreePort();
  const std::string cfg = WriteConfig(
      "ctrl.cfg",
      {Joined(BlockStarting("PidFile=")),
       "\n[Command]\nCommandEnabled=1\nCommandPort=" + port + "\n\n[Radio]\nCOS=CTRL\n"});
  // The example's server name is never looked up from a test: the daemon
  // tries a closed loopback port instead.
  testsupport::WriteFile(cfg, Replace(testsupport::ReadFile(cfg), "ServerAddress=zuv.example.org",
                                      "ServerAddress=127.0.0.1"));
  const std::string log = dir_.File("zuv.log");
  const std::string pid_file = dir_.File("zuvclient.pid");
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
  ASSERT_NE(RunProse().find("a start as another user ends at once with exit code 5"),
            std::string::npos);
  const std::string cfg = WriteConfig("bare.cfg", {});
  testsupport::WriteFile(dir_.File("asound.conf"), "pcm.!default { type null }\n");
  const uid_t user = 65534;
  ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), user, user), 0);
  }
  // The README's way to run it in the foreground.
  const std::vector<std::string> run = BlockStarting("build/normal/bin/zuvconsole -c");
  ASSERT_EQ(run.size(), 1u);
  ASSERT_NE(run[0].find(" -c /etc/zuvconsole.cfg run"), std::string::npos);
  testsupport::ChildOptions options = testsupport::DefaultChildOptions();
  options.env.push_back("ALSA_CONFIG_PATH=" + dir_.File("asound.conf"));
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

TEST_F(ReadmeThreaded, TheMinimalConfigurationAndItsPidFile) {
  // The minimal file: it loads, and its PID file is the default one.
  const std::string bare = WriteConfig("bare.cfg", {});
  ChildResult r = Run({"pidfilename", bare});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "/var/run/zuvclient.pid\n");

  // With the PidFile line (it follows [System], the file's last section).
  const std::vector<std::string> pid_block = BlockStarting("PidFile=");
  ASSERT_EQ(pid_block.size(), 1u);
  const std::string own = WriteConfig("own.cfg", {Joined(pid_block)});
  r = Run({"pidfilename", own});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, dir_.File("zuvclient.pid") + "\n");
  EXPECT_EQ(Run({"pid", own}).exit_code, 5);
}

TEST_F(ReadmeThreaded, TheCommandChannelIsOffUntilItsSectionEnablesIt) {
  const std::string off = WriteConfig("off.cfg", {});
  ChildResult r = Run({"uptime", off});
  EXPECT_EQ(r.exit_code, 35) << r.out << r.err;

  const std::vector<std::string> command = BlockStarting("[Command]");
  ASSERT_FALSE(command.empty());
  const std::string on = WriteConfig("on.cfg", {"\n" + Joined(command)});
  r = Run({"commandport", on});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "10022\n");
}

TEST_F(ReadmeThreaded, TheAudioSectionLoads) {
  const std::vector<std::string> audio = BlockStarting("[Audio]");
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio[1], "InDevice=ALSA:default");
  const std::string cfg = WriteConfig("audio.cfg", {"\n" + Joined(audio)});
  const ChildResult r = Run({"getparameter", "Audio", "OutDevice", cfg});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ALSA:default\n");
}

// Every radio line builds its line for its signal, as a start builds it
// (nothing is opened), and its file loads with it.
TEST_F(ReadmeThreaded, EveryRadioLineBuilds) {
  const std::vector<std::string> radio = BlockStarting("PTT=");
  std::set<std::string> kinds;
  for (const std::string& line : radio) {
    SCOPED_TRACE(line);
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos);
    const std::string signal = line.substr(0, eq);
    const std::string spec = line.substr(eq + 1);
    kinds.insert(spec.substr(0, spec.find(':')));
    TZUVSignaler signaler;
    std::u16string error;
    EXPECT_TRUE(signaler.SetSignalLine(nullptr, signal == "PTT" ? ist_PTT : ist_COS,
                                       SystemToUnicode(spec), error))
        << UnicodeToSystem(error);
    const std::string cfg = WriteConfig("radio.cfg", {"\n[Radio]\n" + line + "\n"});
    const ChildResult r = Run({"getparameter", "Radio", signal, cfg});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, spec + "\n");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"COM", "CM108", "VOX", "FILE", "CTRL", "SINUS"}));
}

// The answer table of the README: each code with the texts of the answers
// that end with it, as the client prints them.
TEST(Readme, TheAnswerCodeTableIsTheClients) {
  std::map<int, std::set<std::string>> readme;
  bool in = false;
  for (const std::string& line : RunSection()) {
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

}  // namespace
