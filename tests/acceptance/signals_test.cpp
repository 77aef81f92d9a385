// Signals sent to the running program while network speech keys "ptt": the
// signals that would end it outright stop it the way SIGTERM does (the
// lines released, the markers and the PID file gone, exit 0), and the user
// signal that the log rotation does not use is only reported.
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"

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

// A crash while keyed: the handler releases the marker, writes its line and
// lets the process die of the signal.
class CrashWhileKeyed : public AcceptanceTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashWhileKeyed, ReleasesTheTransmitterAndDiesOfTheSignal) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#endif
  const SignalCase& c = GetParam();
#ifdef ZUV_ACCEPTANCE_SANITIZED
  // The address sanitizer keeps SIGSEGV for its own report there.
  if (c.signal == SIGSEGV) GTEST_SKIP() << "the sanitizer handles SIGSEGV in this build";
#endif
  SetEnv("ZUV_TEST_CRASH_ON_REOPEN", c.aborted);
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
  d.Signal(SIGUSR1);  // the reopen request that the hook turns into a crash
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
