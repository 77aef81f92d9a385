// Signals sent to the running program while network speech keys "ptt": the
// signals that would end it outright stop it the way SIGTERM does (the
// lines released, the markers and the PID file gone, exit 0), and the user
// signal that the log rotation does not use is only reported.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_daemon_child.h"
#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

struct SignalCase {
  const char* name;
  int signal;
  // The name in "Aborted [...]"; nullptr: the program keeps running.
  const char* aborted;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

// Filled in at run time: the real-time range is the C library's.
std::vector<SignalCase> Cases() {
  static const std::string rtmin = "Signal #" + std::to_string(SIGRTMIN);
  static const std::string rtmax = "Signal #" + std::to_string(SIGRTMAX);
  return {
      {"Usr2", SIGUSR2, nullptr},
      {"Quit", SIGQUIT, "SIGQUIT"},
      {"Alrm", SIGALRM, "SIGALRM"},
      {"Vtalrm", SIGVTALRM, "SIGVTALRM"},
      {"Prof", SIGPROF, "SIGPROF"},
      {"Pwr", SIGPWR, "SIGPWR"},
      {"Stkflt", SIGSTKFLT, "SIGSTKFLT"},
      {"Io", SIGIO, "SIGIO"},
      {"Xcpu", SIGXCPU, "SIGXCPU"},
      {"Rtmin", SIGRTMIN, rtmin.c_str()},
      {"Rtmax", SIGRTMAX, rtmax.c_str()},
  };
}

using Param = std::tuple<const char*, SignalCase>;

class SignalWhileKeyed : public AcceptanceTest, public ::testing::WithParamInterface<Param> {};

TEST_P(SignalWhileKeyed, ReleasesTheTransmitterOrIsReported) {
  const char* command = std::get<0>(GetParam());
  const SignalCase& c = std::get<1>(GetParam());
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  DaemonOptions options;
  options.flags = {};  // with its PID file
  options.command = command;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(fake.MainPort()), options);
  ASSERT_TRUE(d.Ready());
  const std::string pid_file = Dir().Path("zuvclient.pid");
  ASSERT_EQ(::access(pid_file.c_str(), F_OK), 0) << "no PID file while running";
  const auto conn = fake.Send("wait main connection " + std::to_string(Bound(Ms(5000)).count()),
                              Bound(Ms(5000)) + Ms(2000));
  ASSERT_TRUE(conn && conn->rfind("OK ", 0) == 0) << conn.value_or("(no answer)");
  const auto login = d.WaitLog(Is("Logged in at phase 3"), Within(Ms(5000)));
  ASSERT_TRUE(login);
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));

  // 50 packets, 200 ms apart: ten seconds of speech.
  const std::string burst = fake.Ok("main speech 50 1000 -10 1 end");
  ASSERT_TRUE(Markers().WaitCreated("ptt", Within(Ms(2000)))) << Markers().Dump(Origin());

  const size_t mark = d.LogSize();
  const TimePoint sent = Clock::now();
  d.Signal(c.signal);
  if (c.aborted == nullptr) {
    // Reported, and nothing else changes: still linked, still keyed.
    ASSERT_TRUE(d.WaitLog(Is("WARNING: SIGUSR2 ignored (ReopenLogSignal is SIGUSR1)"),
                          Within(Ms(2000)), mark));
    EXPECT_TRUE(d.Running());
    EXPECT_TRUE(Markers().Present("conn")) << Markers().Dump(Origin());
    EXPECT_TRUE(Markers().NoEvent("conn", MarkerEvent::Deleted, Within(Ms(500)), sent));
    EXPECT_EQ(d.CountLog(Re("^Aborted"), mark), 0u);
    // It still ends as asked, releasing what it holds.
    const auto exit = d.Terminate(SIGTERM, Ms(5000));
    ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
    EXPECT_TRUE(d.WaitLog(Is("Aborted [SIGTERM]"), Ms(0), mark));
  } else {
    const auto exit = d.WaitExit(Within(Ms(5000)));
    ASSERT_TRUE(exit) << "still running 5 s after " << c.aborted;
    EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
    EXPECT_TRUE(d.WaitLog(Is(std::string("Aborted [") + c.aborted + "]"), Ms(0), mark));
  }
  EXPECT_TRUE(Markers().WaitDeleted("ptt", Within(Ms(1000)), sent)) << Markers().Dump(Origin());
  EXPECT_TRUE(Markers().WaitDeleted("conn", Within(Ms(1000)), sent)) << Markers().Dump(Origin());
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
  EXPECT_NE(::access(pid_file.c_str(), F_OK), 0) << "PID file left behind";
}

std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
  std::string mode = std::get<0>(info.param);
  mode[0] = static_cast<char>(mode[0] - 'a' + 'A');
  return mode + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileKeyed,
                         ::testing::Combine(::testing::Values("debug"),
                                            ::testing::ValuesIn(Cases())),
                         CaseName);

// The same in `run` (foreground, the log in its file) and `daemon` (the
// detached daemon) modes.
std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class SignalWhileKeyedLogFile : public AcceptanceTest,
                                public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    AcceptanceTest::SetUp();
    log_file_ = Dir().Path("zuvclient.log");
    pid_file_ = Dir().Path("zuvclient.pid");
    AddFailureDump("the log file", [this] { return ReadBytes(log_file_); });
  }

  size_t LogFileSize() const { return ReadBytes(log_file_).size(); }

  // A line of the log file after byte from reads text after its stamp.
  bool LogFileHas(const std::string& text, size_t from = 0) const {
    const std::string bytes = ReadBytes(log_file_);
    std::istringstream s(from < bytes.size() ? bytes.substr(from) : std::string());
    for (std::string line; std::getline(s, line);) {
      if (IsLogStamp(line) && line.compare(25, std::string::npos, text) == 0) return true;
    }
    return false;
  }

  bool WaitLogFile(const std::string& text, Ms bound, size_t from = 0) const {
    return testsupport::WaitUntil([&] { return LogFileHas(text, from); }, Bound(bound));
  }

  std::string log_file_;
  std::string pid_file_;
};

TEST_P(SignalWhileKeyedLogFile, ReleasesTheTransmitterOrIsReported) {
  const std::string mode = std::get<0>(GetParam());
  const SignalCase& c = std::get<1>(GetParam());
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  // Without the command channel: a detached daemon cannot retry a port that
  // was taken meanwhile.
  Config cfg = BaseConfig().ServerPort(fake.MainPort());
  cfg.Set("Command", "CommandEnabled", 0).Set("Command", "AmplitudeEnabled", 0);

  // The process under test and how to see its end: its exit status, the
  // same whether it is the harness's child (run) or the detached daemon the
  // harness got back as subreaper.
  Daemon* run = nullptr;
  DaemonChild detached;
  pid_t pid = -1;
  if (mode == "run") {
    DaemonOptions options;
    options.flags = {};  // with its PID file
    options.command = "run";
    options.wait_started = false;  // the log goes to its file
    options.pick_ports = false;
    run = &StartDaemon(cfg, options);
    ASSERT_TRUE(run->Started());
    pid = run->Pid();
  } else {
    const RunResult started = RunZuv({"daemon", cfg.Write(Dir().ConfigPath())}, Ms(6000));
    ASSERT_FALSE(started.timed_out) << started.Describe();
    ASSERT_EQ(started.exit.code, 0) << started.Describe();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !ReadBytes(pid_file_).empty(); },
                                       Bound(Ms(2000))));
    pid = static_cast<pid_t>(std::stol(ReadBytes(pid_file_)));
    ASSERT_GT(pid, 0);
    detached.Adopt(pid);
  }
  auto wait_exit = [&](TimePoint deadline) -> std::optional<ExitStatus> {
    if (run != nullptr) return run->WaitExit(deadline);
    const auto status = detached.WaitExit(deadline);
    if (!status) return std::nullopt;
    ExitStatus e;
    e.exited = WIFEXITED(*status);
    e.code = e.exited ? WEXITSTATUS(*status) : -1;
    e.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    return e;
  };

  const auto conn = fake.Send("wait main connection " + std::to_string(Bound(Ms(5000)).count()),
                              Bound(Ms(5000)) + Ms(2000));
  ASSERT_TRUE(conn && conn->rfind("OK ", 0) == 0) << conn.value_or("(no answer)");
  ASSERT_TRUE(WaitLogFile("Logged in at phase 3", Ms(5000)));
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
  ASSERT_EQ(::access(pid_file_.c_str(), F_OK), 0) << "no PID file while running";

  // 50 packets, 200 ms apart: ten seconds of speech.
  fake.Ok("main speech 50 1000 -10 1 end");
  ASSERT_TRUE(Markers().WaitCreated("ptt", Within(Ms(2000)))) << Markers().Dump(Origin());

  const size_t mark = LogFileSize();
  const TimePoint sent = Clock::now();
  ASSERT_EQ(::kill(pid, c.signal), 0);
  if (c.aborted == nullptr) {
    // Reported, and nothing else changes: still running, still linked.
    ASSERT_TRUE(WaitLogFile("WARNING: SIGUSR2 ignored (ReopenLogSignal is SIGUSR1)", Ms(2000),
                            mark));
    EXPECT_FALSE(wait_exit(Clock::now())) << "ended by " << c.name;
    EXPECT_TRUE(Markers().Present("conn")) << Markers().Dump(Origin());
    EXPECT_TRUE(Markers().NoEvent("conn", MarkerEvent::Deleted, Within(Ms(500)), sent));
    // The speech still comes over the link and keeps the transmitter keyed.
    EXPECT_TRUE(Markers().Present("ptt")) << Markers().Dump(Origin());
    EXPECT_FALSE(LogFileHas("Aborted [SIGUSR2]", mark));
    // It still ends as asked, releasing what it holds.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto exit = wait_exit(Within(Ms(5000)));
    ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
    EXPECT_TRUE(WaitLogFile("Aborted [SIGTERM]", Ms(0), mark));
  } else {
    const auto exit = wait_exit(Within(Ms(5000)));
    ASSERT_TRUE(exit) << "still running 5 s after " << c.aborted;
    EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
    EXPECT_TRUE(WaitLogFile(std::string("Aborted [") + c.aborted + "]", Ms(0), mark));
  }
  EXPECT_TRUE(Markers().WaitDeleted("ptt", Within(Ms(1000)), sent)) << Markers().Dump(Origin());
  EXPECT_TRUE(Markers().WaitDeleted("conn", Within(Ms(1000)), sent)) << Markers().Dump(Origin());
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
  EXPECT_NE(::access(pid_file_.c_str(), F_OK), 0) << "PID file left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileKeyedLogFile,
                         ::testing::Combine(::testing::Values("run", "daemon"),
                                            ::testing::ValuesIn(Cases())),
                         CaseName);

// A crash while keyed: the handler releases the marker, writes its line and
// lets the process die of the signal. With the test hooks the crash is a
// real one on the main thread (a write through a null pointer, an abort),
// asked for with the log-reopen signal; without them the signal comes from
// outside, which runs the same handler in the build users run.
class CrashWhileKeyed : public AcceptanceTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashWhileKeyed, ReleasesTheTransmitterAndDiesOfTheSignal) {
  const SignalCase& c = GetParam();
#ifdef ZUV_TEST_HOOKS
  SetEnv("ZUV_TEST_CRASH_ON_REOPEN", c.aborted);
  const int trigger = SIGUSR1;  // the reopen request that the hook turns into a crash
#else
  const int trigger = c.signal;
#endif
#ifdef ZUV_ACCEPTANCE_SANITIZED
  // The address sanitizer takes SIGSEGV for its own report unless told not
  // to; the program's handler is what is tested here.
  if (c.signal == SIGSEGV) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    SetEnv("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                               ":handle_segv=0:log_path=" + Dir().SanitizerDir() + "/asan");
  }
#endif
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = StartDaemon(BaseConfig().ServerPort(fake.MainPort()));
  ASSERT_TRUE(d.Ready());
  const auto conn = fake.Send("wait main connection " + std::to_string(Bound(Ms(5000)).count()),
                              Bound(Ms(5000)) + Ms(2000));
  ASSERT_TRUE(conn && conn->rfind("OK ", 0) == 0) << conn.value_or("(no answer)");
  ASSERT_TRUE(d.WaitLog(Is("Logged in at phase 3"), Within(Ms(5000))));
  fake.Ok("main speech 50 1000 -10 1 end");
  ASSERT_TRUE(Markers().WaitCreated("ptt", Within(Ms(2000)))) << Markers().Dump(Origin());

  const size_t mark = d.LogSize();
  const TimePoint sent = Clock::now();
  d.Signal(trigger);
  const auto exit = d.WaitExit(Within(Ms(5000)));
  ASSERT_TRUE(exit) << "still running 5 s after the crash was asked for";
  EXPECT_FALSE(exit->exited) << exit->Describe();
  EXPECT_EQ(exit->signal, c.signal) << exit->Describe();
  EXPECT_TRUE(d.WaitLog(Is("FATAL: crash signal, radio outputs released"), Within(Ms(1000)), mark));
  EXPECT_TRUE(Markers().WaitDeleted("ptt", Within(Ms(1000)), sent)) << Markers().Dump(Origin());
  EXPECT_FALSE(Markers().Present("ptt")) << Markers().Dump(Origin());
}

const SignalCase kCrashCases[] = {
    {"Segv", SIGSEGV, "SIGSEGV"},
    {"Abrt", SIGABRT, "SIGABRT"},
};

INSTANTIATE_TEST_SUITE_P(Crashes, CrashWhileKeyed, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace acceptance
