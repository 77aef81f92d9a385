// The local radio and system-manager commands: radio, down, checkinput,
// register and dynpass, run as the zuvconsole executable on configuration
// files in a temporary directory (marker files, a pty standing in for a
// hidraw device, the fake system manager of this process on loopback), and
// the line-down operation called on a runner in this process for the build
// errors the program's own radio check stops before.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/obx_zuv_cli_run.h"
#include "tests/app/run_fixture.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_zuv/fake_zuv_manager.h"
#include "tests/support/ini_file.h"
#include "tests/support/pty_hidraw.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::TempDir;
using Lines = std::vector<std::string>;
using Bytes = testsupport::PtyHidraw::Bytes;

constexpr std::chrono::milliseconds kBound(20000);

// A configuration file built key by key: sections in a fixed order, each key
// once. The defaults make a complete account and server, the write
// directory in the test's directory and no dynamic password in use.
class Config : public testsupport::IniFile<Config> {
 public:
  explicit Config(const TempDir& dir) {
    Set("Auth", "Callsign", "N0CALL");
    Set("Auth", "OperatorName", "Op");
    Set("Auth", "EMailAddress", "op@example.org");
    Set("Auth", "City", "Town");
    Set("Auth", "Country", "Land");
    Set("Auth", "Password", "secret");
    Set("Auth", "BandChannel", "145.500FM #01");
    Set("Auth", "Description", "Test gateway");
    Set("Auth", "CharsetName", "UTF-8");
    Set("Auth", "ClientType", "GATEWAY");
    Set("Server", "ServerAddress", "127.0.0.1");
    Set("Server", "ServerPort", "10024");
    Set("Manager", "DynamicPasswordMode", "NO");
    Set("System", "WriteDir", dir.path());
  }
};

std::vector<std::string> Argv(std::vector<std::string> words) {
  words.insert(words.begin(), testsupport::ZuvConsolePath());
  return words;
}

ChildResult RunProgram(const std::vector<std::string>& words,
                       const ChildOptions& options = testsupport::DefaultChildOptions()) {
  ChildProcess child(Argv(words), options);
  return child.Finish(kBound);
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The texts of the lines, each stamped line without its stamp; false in
// all_stamped when a line had none.
Lines StampedTexts(const std::string& text, bool* all_stamped = nullptr) {
  Lines texts;
  if (all_stamped != nullptr) *all_stamped = true;
  for (const std::string& l : SplitLines(text)) {
    if (runtest::HasStamp(l)) {
      texts.push_back(l.substr(25));
    } else {
      texts.push_back(l);
      if (all_stamped != nullptr) *all_stamped = false;
    }
  }
  return texts;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The program with its standard output in a file the test reads while it
// runs (a pipe is read only at the end).
class RunningProgram {
 public:
  RunningProgram(const TempDir& dir, const std::vector<std::string>& words,
                 ChildOptions options = testsupport::DefaultChildOptions())
      : out_path_(dir.File("stdout." + std::to_string(++count_))) {
    const int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    options.inherit.push_back({fd, 1});
    child_ = std::make_unique<ChildProcess>(Argv(words), options);
    ::close(fd);
  }
  pid_t Pid() const { return child_->pid(); }
  std::string Out() const { return testsupport::ReadFile(out_path_); }
  Lines Texts() const { return StampedTexts(Out()); }
  // Waits until a line after the first `from` lines satisfies pred; its
  // index, or -1 at the bound.
  int WaitLine(const std::function<bool(const std::string&)>& pred, int from = 0) {
    int found = -1;
    testsupport::WaitUntil(
        [&] {
          const Lines texts = Texts();
          // The last line may still be half written: only whole lines count.
          const std::string out = Out();
          const int whole =
              static_cast<int>(texts.size()) - (out.empty() || out.back() == '\n' ? 0 : 1);
          for (int i = from; i < whole; ++i) {
            if (pred(texts[i])) {
              found = i;
              return true;
            }
          }
          return false;
        },
        kBound);
    return found;
  }
  int WaitText(const std::string& text, int from = 0) {
    return WaitLine([&](const std::string& l) { return l == text; }, from);
  }
  ChildResult Finish() { return child_->Finish(kBound); }

 private:
  static inline int count_ = 0;
  std::string out_path_;
  std::unique_ptr<ChildProcess> child_;
};

// ==== radio ===================================================================

TEST(LocalCommandsExeThreaded, RadioListsEveryTypeWithItsWires) {
  const ChildResult r = RunProgram({"radio"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, testsupport::ReadFile(testsupport::TestSourceDir() +
                                         "/app/golden/radio_interfaces.txt"));
  EXPECT_EQ(r.err, "");
}

// ==== down ====================================================================

// One down run: the [Radio] keys, what is on disk before, and what the
// markers, the log lines and the exit code must be afterwards.
struct DownCase {
  std::string name;
  std::map<std::string, std::string> radio;  // key -> spec (@ is the test's directory)
  std::vector<std::string> present_before;   // markers made first
  std::vector<std::string> present_after;
  std::vector<std::string> absent_after;
  std::vector<std::string> line_heads;  // the beginnings of the output lines, in order
  bool stamped;                         // the lines are stamped log lines
  int exit_code;
};

std::string At(const TempDir& dir, const std::string& text) {
  std::string s = text;
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at)) {
    s.replace(at, 1, dir.path());
    at += dir.path().size();
  }
  return s;
}

TEST(LocalCommandsExeThreaded, DownWritesEveryOutputLineOff) {
  const std::vector<DownCase> cases = {
      {"nothing configured", {}, {}, {}, {}, {}, true, 0},
      {"normal and inverted markers",
       {{"PTT", "FILE:@/ptt"},
        {"LIGHT", "FILE:@/light::INVERTED"},
        {"CONNECT", "FILE:@/conn"},
        {"STATIC", "FILE:@/s1;FILE:@/s2:x:INVERTED"}},
       {"@/ptt", "@/conn", "@/s1"},
       {"@/light", "@/s2"},
       {"@/ptt", "@/conn", "@/s1"},
       {},
       true,
       0},
      {"COS is an input and is left alone",
       {{"COS", "FILE:@/cos"}},
       {"@/cos"},
       {"@/cos"},
       {},
       {},
       true,
       0},
      // Nothing can key it, but the line cannot be used either: reported as
      // a device that cannot be opened, like a missing hidraw device.
      {"a normal marker in a missing directory cannot be made",
       {{"PTT", "FILE:@/nodir/ptt"}},
       {},
       {},
       {"@/nodir"},
       {"ERROR: Radio: OPEN DEVICE: @/nodir/ptt: Error [2] of creating file "
        "\"@/nodir/ptt\": No such file or directory"},
       true,
       3},
      {"an inverted marker in a missing directory cannot be made",
       {{"PTT", "FILE:@/ptt"}, {"LIGHT", "FILE:@/nodir/light::INVERTED"}, {"CONNECT", "FILE:@/c"}},
       {"@/ptt", "@/c"},
       {},
       {"@/ptt", "@/c", "@/nodir"},
       {"ERROR: Radio: OPEN DEVICE: @/nodir/light: Error [2] of creating file "
        "\"@/nodir/light\": No such file or directory"},
       true,
       3},
      {"a missing hidraw device",
       {{"PTT", "CM108:@/hidraw9:GPIO3"}, {"STATIC", "FILE:@/s1"}},
       {"@/s1"},
       {},
       {"@/s1"},
       {"ERROR: Radio: OPEN DEVICE: @/hidraw9: "},
       true,
       3},
      // The radio check of the command's row refuses the configuration
      // before anything is written.
      {"a bad spec",
       {{"PTT", "FILE:@/ptt"}, {"LIGHT", "COM::RTS"}},
       {"@/ptt"},
       {"@/ptt"},
       {},
       {"ERROR: LIGHT: {2}: Invalid radio interface configuration: \"COM::RTS\""},
       false,
       2},
      {"a wire that cannot be bound",
       {{"PTT", "FILE:@/ptt"}, {"STATIC", "FILE:@/s1;FILE:@/ptt"}},
       {"@/ptt", "@/s1"},
       {"@/ptt", "@/s1"},
       {},
       {"ERROR: STATIC[2]: "},
       false,
       2},
  };
  for (const DownCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config(dir);
    for (const auto& [key, spec] : c.radio) config.Set("Radio", key, At(dir, spec));
    const std::string cfg = config.Write(dir.File("a.cfg"));
    for (const std::string& m : c.present_before) testsupport::WriteFile(At(dir, m), "");
    const ChildResult r = RunProgram({"down", cfg});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    bool stamped = false;
    const Lines texts = StampedTexts(r.out, &stamped);
    ASSERT_EQ(texts.size(), c.line_heads.size()) << r.out;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(StartsWith(texts[i], At(dir, c.line_heads[i]))) << texts[i];
    }
    if (!texts.empty()) {
      EXPECT_EQ(stamped, c.stamped) << r.out;
    }
    for (const std::string& m : c.present_after) EXPECT_TRUE(Exists(At(dir, m))) << m;
    for (const std::string& m : c.absent_after) EXPECT_FALSE(Exists(At(dir, m))) << m;
    EXPECT_EQ(r.err, "");
  }
}

// The pin of a CM108 output is driven inactive: every report the device
// gets drives only that pin, to 0.
TEST(LocalCommandsExeThreaded, DownDrivesAHidrawPinInactive) {
  TempDir dir;
  testsupport::PtyHidraw hid(dir.File("hidraw0"));
  const std::string cfg = Config(dir)
                              .Set("Radio", "PTT", "CM108:" + hid.LinkPath() + ":GPIO3")
                              .Set("Radio", "STATIC", "CM108:" + hid.LinkPath() + ":GPIO1:INVERTED")
                              .Write(dir.File("a.cfg"));
  const ChildResult r = RunProgram({"down", cfg});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const Bytes got = hid.DrainOutput();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size() % 5, 0u);
  bool gpio3_off = false;
  bool gpio1_off = false;
  for (size_t i = 0; i < got.size(); i += 5) {
    const Bytes report(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i) + 5);
    // Inverted, GPIO1 is inactive with its pin set.
    EXPECT_TRUE(report == (Bytes{0, 0, 0, 4, 0}) || report == (Bytes{0, 0, 1, 1, 0}))
        << static_cast<int>(report[2]) << " " << static_cast<int>(report[3]);
    gpio3_off = gpio3_off || report == (Bytes{0, 0, 0, 4, 0});
    gpio1_off = gpio1_off || report == (Bytes{0, 0, 1, 1, 0});
  }
  EXPECT_TRUE(gpio3_off);
  EXPECT_TRUE(gpio1_off);
}

// The build errors that the program's radio check stops before: a runner in
// this process reports them, goes on with the other lines and ends with 2.
TEST(LocalCommands, LinesDownReportsLinesItCannotBuildAndWritesTheOthersOff) {
  runtest::UseUtc();
  TempDir dir;
  const std::string ini =
      runtest::Ini("[Radio]\nPTT = COM::RTS\nLIGHT = FILE:" + dir.File("light") +
                   "\nCONNECT = FILE:" + dir.File("light") + "\nSTATIC = FILE:" + dir.File("s1") +
                   ";FILE:" + dir.File("s1") + ";FILE:" + dir.File("s3") + "::INVERTED\n");
  TZUVSetupData setup;
  runtest::LoadSettings(dir, ini, setup);
  testsupport::WriteFile(dir.File("light"), "");
  testsupport::WriteFile(dir.File("s1"), "");
  runtest::LogFile log(dir);
  auto run = TZUVRun::CreateLogOnly(setup, log.File(), 0, std::string());
  run->LinesDown();
  EXPECT_EQ(run->ExitCode, 2);
  const Lines texts = runtest::Texts(log.Lines());
  ASSERT_EQ(texts.size(), 3u) << log.Text();
  EXPECT_EQ(texts[0], "ERROR: Radio: PTT: Invalid radio interface configuration: \"COM::RTS\"");
  EXPECT_TRUE(
      StartsWith(texts[1], "ERROR: Radio: CONNECT: WRITE: wire \"FILE:" + dir.File("light")))
      << texts[1];
  EXPECT_TRUE(StartsWith(texts[2], "ERROR: Radio: STATIC[2]: ")) << texts[2];
  for (const std::string& l : log.Lines()) EXPECT_TRUE(runtest::HasStamp(l)) << l;
  EXPECT_FALSE(Exists(dir.File("light")));
  EXPECT_FALSE(Exists(dir.File("s1")));
  EXPECT_TRUE(Exists(dir.File("s3")));

  // A spec error in the STATIC list: the lines made before it go off too.
  TZUVSetupData bad;
  runtest::LoadSettings(dir, runtest::Ini("[Radio]\nSTATIC = FILE:" + dir.File("s1") + ";SINUS\n"),
                        bad);
  testsupport::WriteFile(dir.File("s1"), "");
  runtest::LogFile log2(dir, "second.log");
  run = TZUVRun::CreateLogOnly(bad, log2.File(), 0, std::string());
  run->LinesDown();
  EXPECT_EQ(run->ExitCode, 2);
  const Lines texts2 = runtest::Texts(log2.Lines());
  ASSERT_EQ(texts2.size(), 1u) << log2.Text();
  EXPECT_TRUE(StartsWith(texts2[0], "ERROR: Radio: STATIC: ")) << texts2[0];
  EXPECT_FALSE(Exists(dir.File("s1")));
}

// ==== checkinput ==============================================================

// The audio side of the engine on the test's own ALSA configuration (no
// device is named, so nothing is opened; the level reports still come).
ChildOptions AudioOptions(const testsupport::AlsaTestDevices& alsa) {
  ChildOptions options = testsupport::DefaultChildOptions();
  options.env.push_back("ALSA_CONFIG_PATH=" + alsa.ConfigPath());
  return options;
}

const auto kIsReading = [](const std::string& want) {
  return [want](const std::string& l) { return l == want; };
};

TEST(LocalCommandsExeThreaded, CheckInputFollowsAMarkerUntilInterrupted) {
  TempDir dir;
  testsupport::AlsaTestDevices alsa(dir.path());
  const std::string cfg = Config(dir).Write(dir.File("a.cfg"));
  const std::string marker = dir.File("cos");
  RunningProgram p(dir, {"checkinput", "FILE:" + marker, cfg}, AudioOptions(alsa));
  const int absent = p.WaitLine(kIsReading("____"));
  ASSERT_GE(absent, 0) << p.Out();
  testsupport::WriteFile(marker, "");
  const int present = p.WaitLine(kIsReading("FILE"), absent + 1);
  ASSERT_GT(present, absent) << p.Out();
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_GT(p.WaitLine(kIsReading("____"), present + 1), present) << p.Out();
  ASSERT_EQ(::kill(p.Pid(), SIGINT), 0);
  const ChildResult r = p.Finish();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << p.Out();
  // Only stamped lines: the readings, and the audio side's complaint that
  // no capture device is named.
  for (const std::string& l : SplitLines(p.Out())) {
    EXPECT_TRUE(runtest::HasStamp(l)) << l;
    const std::string text = l.substr(25);
    EXPECT_TRUE(text == "____" || text == "FILE" || StartsWith(text, "ERROR: AUDIO: ")) << l;
  }
  // The input check leaves the marker alone.
  EXPECT_FALSE(Exists(marker));
}

TEST(LocalCommandsExeThreaded, CheckInputShowsEveryButtonOfAHidrawDevice) {
  TempDir dir;
  testsupport::AlsaTestDevices alsa(dir.path());
  testsupport::PtyHidraw hid(dir.File("hidraw0"));
  const std::string cfg = Config(dir).Write(dir.File("a.cfg"));
  RunningProgram p(dir, {"checkinput", "CM108:" + hid.LinkPath(), cfg}, AudioOptions(alsa));
  const int idle = p.WaitLine(kIsReading("_____ _____"));
  ASSERT_GE(idle, 0) << p.Out();
  hid.SendInput({1, 0, 0, 0});  // VOLUP pressed
  const int up = p.WaitLine(kIsReading("VOLUP _____"), idle + 1);
  ASSERT_GT(up, idle) << p.Out();
  hid.SendInput({2, 0, 0, 0});  // VOLUP released, VOLDN pressed
  ASSERT_GT(p.WaitLine(kIsReading("_____ VOLDN"), up + 1), up) << p.Out();
  ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
  const ChildResult r = p.Finish();
  EXPECT_EQ(r.exit_code, 0) << p.Out();
  // An input check writes nothing to the device.
  EXPECT_TRUE(hid.DrainOutput().empty());
}

TEST(LocalCommandsExeThreaded, CheckInputRefusesWhatItCannotBuildOrOpen) {
  TempDir dir;
  testsupport::AlsaTestDevices alsa(dir.path());
  const std::string cfg = Config(dir).Write(dir.File("a.cfg"));
  const std::string missing = dir.File("hidraw9");
  const struct {
    std::string spec;
    std::string head;
  } cases[] = {
      {"CM108:" + missing + ":VOLUP", "Error: RADIO: OPEN DEVICE: " + missing + ": "},
      {"FILE:" + dir.File("cos") + ":x:Y", "Error: RADIO: Invalid wire mode: \"Y\""},
      {"SINUS", "Error: RADIO: Interface type SINUS not allowed for signal COS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const ChildResult r = RunProgram({"checkinput", c.spec, cfg}, AudioOptions(alsa));
    EXPECT_EQ(r.exit_code, 3) << r.out;
    const Lines lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(StartsWith(lines[0], c.head)) << lines[0];
  }
}

// ==== register and dynpass ====================================================

fakezuv::ManagerAnswer Word(const std::string& word) {
  return {fakezuv::ManagerAnswerKind::Word, word};
}

std::string ManagerConfig(const TempDir& dir, int port, const std::string& mode = "NO",
                          const std::function<void(Config&)>& more = nullptr) {
  Config config(dir);
  config.Set("Manager", "ManagerAddress", "127.0.0.1")
      .Set("Manager", "ManagerPort", std::to_string(port))
      .Set("Manager", "Latency", "0")
      .Set("Manager", "DynamicPasswordMode", mode);
  if (more) more(config);
  return config.Write(dir.File("a.cfg"));
}

const Lines kAccountBlock = {
    "CallsignOpname: N0CALL, Op", "EMail: op@example.org", "BandChannel: 145.500FM #01",
    "Description: Test gateway",  "Country: Land",         "CityCityPart: Town",
};

Lines Block(const std::string& head, const Lines& tail) {
  Lines lines{head};
  lines.insert(lines.end(), kAccountBlock.begin(), kAccountBlock.end());
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

// Each request and answer: the console block, the log lines after it (in
// order, each a line's beginning), the exit code, and the file of dynamic
// passwords.
TEST(LocalCommandsExeThreaded, RegisterAndDynPassEndWithTheManagersAnswer) {
  struct Case {
    std::string name;
    std::string command;
    std::string mode;
    std::string answer;
    Lines log;
    int exit_code;
    std::string saved;  // the file's line for the account, "" for no file
  };
  const std::string connect = "Connecting to ZUV System Manager: 127.0.0.1:";
  const Case cases[] = {
      {"registered",
       "register",
       "NO",
       "OK",
       {connect, "Connected to ZUV System Manager: OK", "Static password is requested",
        "A new static password was sent to the email: op@example.org"},
       0,
       ""},
      {"callsign in use",
       "register",
       "YES",
       "NU",
       {connect, "Connected to ZUV System Manager: OK", "Static password is requested",
        "ZUV System Manager error: PROTOCOL: Callsign/User \"N0CALL, Op\" already in use by "
        "someone else"},
       13,
       ""},
      {"a password without the dynamic-password mode",
       "dynpass",
       "NO",
       "Abc123",
       {connect, "Connected to ZUV System Manager: OK", "Dynamic password is requested",
        "Got dynamic password", "New dynamic password is saved"},
       0,
       "op@example.org|127.0.0.1|Abc123|"},
      {"a password",
       "dynpass",
       "YES",
       "Xyz789",
       {connect, "Connected to ZUV System Manager: OK", "Dynamic password is requested",
        "Got dynamic password", "New dynamic password is saved"},
       0,
       "op@example.org|127.0.0.1|Xyz789|"},
      {"the static password refused",
       "dynpass",
       "SOFT",
       "A",
       {connect, "Connected to ZUV System Manager: OK", "Dynamic password is requested",
        "ZUV System Manager error: invalid static password"},
       15,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fakezuv::FakeSystemManager manager;
    manager.SetAnswer(Word(c.answer));
    const std::string cfg = ManagerConfig(dir, manager.Port(), c.mode);
    const ChildResult r = RunProgram({c.command, cfg});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    const Lines console = c.command == "register"
                              ? Block("Getting new static password for:",
                                      {"Manager: 127.0.0.1:" + std::to_string(manager.Port())})
                              : Block("Getting new dynamic password for:",
                                      {"Server: 127.0.0.1:10024",
                                       "Manager: 127.0.0.1:" + std::to_string(manager.Port())});
    const Lines lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), console.size() + c.log.size()) << r.out;
    for (size_t i = 0; i < console.size(); ++i) EXPECT_EQ(lines[i], console[i]);
    for (size_t i = 0; i < c.log.size(); ++i) {
      const std::string& l = lines[console.size() + i];
      EXPECT_TRUE(runtest::HasStamp(l)) << l;
      EXPECT_TRUE(StartsWith(l.substr(25), c.log[i])) << l;
    }
    EXPECT_EQ(manager.Requests().size(), 1u);
    const std::string file = dir.File("dynpass1.dat");
    if (c.saved.empty()) {
      EXPECT_FALSE(Exists(file));
    } else {
      EXPECT_TRUE(StartsWith(testsupport::ReadFile(file), c.saved)) << testsupport::ReadFile(file);
    }
    EXPECT_EQ(r.err, "");
  }
}

// A port nobody listens on: the engine reports the failed connection with
// its link-error code, which ends the request at once.
TEST(LocalCommandsExeThreaded, AManagerThatRefusesEndsTheRequestWithTheLinkErrorCode) {
  TempDir dir;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // Bound but not listening: connections are refused.
  for (const char* command : {"register", "dynpass"}) {
    SCOPED_TRACE(command);
    const ChildResult r = RunProgram({command, ManagerConfig(dir, port)});
    EXPECT_EQ(r.exit_code, 19) << r.out;
    const Lines texts = StampedTexts(r.out);
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(StartsWith(texts.back(), "ZUV System Manager error: CONNECT: ")) << r.out;
  }
  ::close(probe);
}

// A manager that takes the request and never answers: a stop signal ends
// the wait, and the request has not succeeded.
TEST(LocalCommandsExeThreaded, AStopSignalEndsAnUnansweredRequestWith3) {
  for (const char* command : {"register", "dynpass"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    fakezuv::FakeSystemManager manager;
    manager.SetAnswer({fakezuv::ManagerAnswerKind::StaySilent, ""});
    RunningProgram p(dir, {command, ManagerConfig(dir, manager.Port(), "YES")});
    ASSERT_GE(p.WaitText("Connected to ZUV System Manager: OK"), 0) << p.Out();
    ASSERT_TRUE(manager.WaitRequest(0, kBound).has_value());
    ASSERT_EQ(::kill(p.Pid(), SIGINT), 0);
    const ChildResult r = p.Finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3) << p.Out();
    EXPECT_FALSE(Exists(dir.File("dynpass1.dat")));
  }
}

TEST(LocalCommandsExeThreaded, ADynamicPasswordThatCannotBeKeptEndsWith3) {
  // The file's name is a directory: the passwords kept cannot be read, and
  // nothing is asked.
  {
    TempDir dir;
    fakezuv::FakeSystemManager manager;
    manager.SetAnswer(Word("Abc123"));
    std::filesystem::create_directory(dir.File("passwords"));
    const std::string cfg = ManagerConfig(dir, manager.Port(), "YES", [](Config& c) {
      c.Set("System", "DynamicPasswordFileName", "passwords");
    });
    const ChildResult r = RunProgram({"dynpass", cfg});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    const Lines lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: file \"" + dir.File("passwords") + "\" is a directory");
    EXPECT_TRUE(manager.Requests().empty());
  }
  // A key the file cannot hold: the password came, and is not kept.
  {
    TempDir dir;
    fakezuv::FakeSystemManager manager;
    manager.SetAnswer(Word("Abc123"));
    const std::string cfg = ManagerConfig(dir, manager.Port(), "YES", [](Config& c) {
      c.Set("Auth", "EMailAddress", "op|x@example.org");
    });
    const ChildResult r = RunProgram({"dynpass", cfg});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    const Lines texts = StampedTexts(r.out);
    ASSERT_GE(texts.size(), 2u) << r.out;
    EXPECT_EQ(texts[texts.size() - 2], "Got dynamic password");
    EXPECT_EQ(texts.back(),
              "saving dynamic password: Dynamic password for [op|x@example.org/127.0.0.1] not "
              "stored: it contains '|' or a control character");
    EXPECT_FALSE(Exists(dir.File("dynpass1.dat")));
  }
}

}  // namespace
