// The daemon started under the system's limits: a worker thread the system
// refuses (a process or memory limit) and a descriptor it cannot open (the
// descriptor limit) end the start with exit code 1 and a line that names
// what could not be made, never with a bare system text, and never leave a
// radio line keyed or the daemon running without its command channel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

constexpr const char* kThreadRefused =
    " thread cannot be started: Resource temporarily unavailable";

// The base configuration with a server that refuses (no login is needed)
// and command and amplitude ports that were free a moment ago.
Config LimitConfig(Config cfg, int refused_port) {
  cfg.ServerPort(refused_port)
      .Set("Command", "CommandPort", FreeTcpPort())
      .Set("Command", "AmplitudePort", FreeTcpPort());
  return cfg;
}

// The whole of out as lines.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- A named thread whose creation fails (test hook).

struct RefusedThread {
  const char* name;  // the kernel's name of the thread, as the hook takes it
  const char* what;  // how the message names it
};

void PrintTo(const RefusedThread& c, std::ostream* os) {
  *os << c.name;
}

class ThreadRefused : public AcceptanceTest, public ::testing::WithParamInterface<RefusedThread> {};

TEST_P(ThreadRefused, EndsTheStartWithItsNameAndExitCode1) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#endif
  const RefusedThread& c = GetParam();
  SetEnv("ZUV_TEST_FAIL_THREAD", c.name);
  RefusingPort refused;
  const Config cfg = LimitConfig(BaseConfig(), refused.Port());
  const RunResult r = RunZuv({"-p", "debug", cfg.Write(Dir().ConfigPath())}, Ms(15000));
  ASSERT_FALSE(r.timed_out) << r.Describe();
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.Describe();
  const std::string expected = std::string(c.what) + kThreadRefused;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
      << "no line \"" << expected << "\"; " << r.Describe();
  // The threads the run starts come after the radio lines were switched on:
  // they are off again.
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
}

const RefusedThread kRefusedThreads[] = {
    {"player", "Sound player"},     {"dynpass", "Dynamic password"},
    {"checker", "Server checker"},  {"executor", "Executor"},
    {"recorder", "Recorder"},       {"listener", "Listener"},
    {"command", "Command"},         {"audio", "Audio"},
    {"audio-abort", "Audio abort"}, {"proto", "Protocol"},
    {"engine", "Engine"},
};

INSTANTIATE_TEST_SUITE_P(Threads, ThreadRefused, ::testing::ValuesIn(kRefusedThreads),
                         [](const ::testing::TestParamInfo<RefusedThread>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (*p != '-') name += *p;
                           }
                           return name;
                         });

// ---- The real limits, raised step by step from nothing.

class StartLimits : public AcceptanceTest {
 protected:
  // How one start under a limit ended.
  struct Outcome {
    std::optional<ExitStatus> exit;  // ended by itself
    bool started = false;            // runs and listens (then stopped by the test)
    std::vector<std::string> lines;  // standard output
  };

  // Runs wrapper + zuvconsole -p debug <cfg> until it ends or runs with its
  // command channel listening; a daemon that runs is asked for its PID
  // over the channel, then stopped with SIGTERM (exit 0 expected).
  Outcome Start(const std::vector<std::string>& wrapper, const std::string& config_path,
                const Config& cfg) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(testsupport::ZuvConsolePath());
    for (const char* a : {"-p", "debug"}) argv.emplace_back(a);
    argv.push_back(config_path);
    ProcessOptions options;
    options.env = Env();
    options.stdin_pipe = false;
    options.name = "zuvconsole";
    Process& p = Spawn(argv, options);
    const std::string listening =
        "Start listening: Command: 127.0.0.1:" + cfg.Get("Command", "CommandPort").value_or("");
    Outcome o;
    p.WaitFor(
        [&](const std::vector<Line>& lines, const std::optional<ExitStatus>& exit) {
          if (exit) return true;
          bool work = false, listens = false;
          for (const Line& l : lines) {
            work = work || Re("Work: Started$").Matches(l.text);
            listens = listens || Has(listening).Matches(l.text);
          }
          return work && listens;
        },
        Within(Ms(20000)));
    o.exit = p.Exit();
    if (!o.exit) {
      o.started = true;
      const RunResult pid = RunZuv({"dpid", config_path});
      EXPECT_EQ(pid.exit.code, 0) << "the command channel does not answer: " << pid.Describe();
      p.Signal(SIGTERM);
      o.exit = p.WaitExit(Within(Ms(5000)));
      EXPECT_TRUE(o.exit && o.exit->exited && o.exit->code == 0)
          << (o.exit ? o.exit->Describe() : "still running 5 s after SIGTERM");
    }
    for (const Line& l : p.Lines()) o.lines.push_back(l.text);
    return o;
  }
};

// Every thread the program starts, refused in turn by a process limit: each
// start ends with exit code 1 and names the refused thread, until the limit
// lets the daemon run, and then its command channel answers. The limit
// counts the threads of one user, so the daemon runs as a user of this
// test's own that no other process has.
TEST_F(StartLimits, ProcessLimitNamesEachThreadItRefuses) {
  const uid_t user = static_cast<uid_t>(40000 + ::getpid() % 20000);
  RefusingPort refused;
  const Config cfg = LimitConfig(BaseConfig(), refused.Port());
  const std::string config_path = cfg.Write(Dir().ConfigPath());
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir().Root(), ec)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  ASSERT_EQ(::chown(Dir().Root().c_str(), user, user), 0);
  // At a limit of one or two tasks the leak checker cannot start its tracer
  // at the end: not a leak of the program's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  SetEnv("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                             ":detect_leaks=0:log_path=" + Dir().SanitizerDir() + "/asan");
  const std::string id = std::to_string(user);
  std::set<std::string> named;
  bool ran = false;
  for (int limit = 1; limit <= 40 && !ran; ++limit) {
    SCOPED_TRACE("tasks limit " + std::to_string(limit));
    const Outcome o = Start({"prlimit", "--nproc=" + std::to_string(limit), "setpriv",
                             "--reuid=" + id, "--regid=" + id, "--clear-groups"},
                            config_path, cfg);
    ran = o.started;
    if (ran) break;
    ASSERT_TRUE(o.exit);
    EXPECT_TRUE(o.exit->exited && o.exit->code == 1) << o.exit->Describe();
    std::string which;
    for (const std::string& line : o.lines) {
      const size_t at = line.find(kThreadRefused);
      if (at != std::string::npos && at + std::strlen(kThreadRefused) == line.size()) {
        which = line.substr(0, at);
      }
    }
    EXPECT_FALSE(which.empty()) << "no refused thread named; output:\n"
                                << ::testing::PrintToString(o.lines);
    named.insert(which);
    EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
  }
  EXPECT_TRUE(ran) << "the daemon never ran";
  for (const char* what :
       {"Sound player", "Dynamic password", "Server checker", "Executor", "Recorder", "Listener",
        "Command", "Audio", "Audio abort", "Protocol", "Engine"}) {
    EXPECT_EQ(named.count(what), 1u) << what << " was never the thread refused";
  }
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
}

// A line about a descriptor limit says what could not be opened: something
// stands before the system's text besides the log's level and the loop's
// prefix.
bool NamesWhatFailed(std::string line) {
  if (IsLogStamp(line)) line.erase(0, 25);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const char* prefix : {"ERROR: ", "Error: ", "WARNING: ", "ZUV main loop: "}) {
      if (line.rfind(prefix, 0) == 0) {
        line.erase(0, std::strlen(prefix));
        stripped = true;
      }
    }
  }
  return line.rfind("Too many open files", 0) != 0 && line.rfind("Socket error (24)", 0) != 0;
}

// The descriptor limit raised from four (standard input, output and error,
// and the one the dynamic loader needs) until the limit has met every
// worker the engine makes before its sound devices: each start ends with an
// error exit and names what could not be opened. The sound library comes
// next and meets the limit its own way (its own messages on standard error,
// a start slowed by seconds), which is not this program's to name.
TEST_F(StartLimits, DescriptorLimitNamesWhatCouldNotBeOpened) {
#ifdef ZUV_ACCEPTANCE_SANITIZED
  // The undefined-behaviour sanitizer opens a pipe for each look at memory
  // it checks: at the limit it reports sound objects as invalid.
  GTEST_SKIP() << "the sanitizer's checks need descriptors of their own";
#endif
  RefusingPort refused;
  const Config cfg = LimitConfig(BaseConfig(), refused.Port());
  const std::string config_path = cfg.Write(Dir().ConfigPath());
  // "<owner>: <call>: Too many open files", the waiters' form.
  const LinePattern owned = Re("^([A-Z][A-Za-z ]+): [a-z_0-9]+: Too many open files$");
  std::set<std::string> owners;
  for (int limit = 4; limit <= 64 && owners.count("Command thread") == 0; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const Outcome o = Start({"prlimit", "--nofile=" + std::to_string(limit)}, config_path, cfg);
    bool met = false;
    for (const std::string& line : o.lines) {
      if (line.find("Too many open files") == std::string::npos) continue;
      met = true;
      EXPECT_TRUE(NamesWhatFailed(line)) << "bare: " << line;
      if (owned.Matches(line)) owners.insert(line.substr(0, line.find(": ")));
    }
    ASSERT_TRUE(met && o.exit && o.exit->exited && o.exit->code != 0)
        << "the start did not end on the limit; output:\n"
        << ::testing::PrintToString(o.lines);
    EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
  }
  for (const char* what : {"Engine", "Sound player", "Protocol connection", "Executor", "Recorder",
                           "Listener", "Command thread"}) {
    EXPECT_EQ(owners.count(what), 1u)
        << what << " never met the limit; met: " << ::testing::PrintToString(owners);
  }
  EXPECT_TRUE(Markers().PresentNames().empty()) << Markers().Dump(Origin());
}

}  // namespace
}  // namespace acceptance
