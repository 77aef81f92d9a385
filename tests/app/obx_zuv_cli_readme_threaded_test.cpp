// The README's Run section, run: its example configuration loads and the
// commands it shows end as it says, its radio lines build, and its table of
// the command channel's answer codes is the program's. An example changed
// in the README or in the program fails here, so the two cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/types/obx_zuv_command_common.h"
#include "config/types/obx_zuv_shared_constants.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "radio/signaler/obx_zuv_cli_signaler.h"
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
