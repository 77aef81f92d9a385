// The process runner with real children: the spawn probe reports what it was
// started with (arguments, descriptors, signals, group, directory); real
// failures of a missing and a non-executable program; the registry that
// reaps fire-and-forget children.
#include "engine/obx_zuv_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/text/obx_types.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

std::string U8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);  // the tests' texts are ASCII
  return out;
}

std::u16string U16(const std::string& s) {
  return WidenLatin1(s);
}

std::u16string Probe() {
  return U16(testsupport::TestBinDir() + "/spawn_probe_prog");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

class ProcessRunner : public ::testing::Test {
 protected:
  ProcessRunner() { setenv("ZUV_PROBE_OUT", out.c_str(), 1); }
  ~ProcessRunner() override {
    unsetenv("ZUV_PROBE_OUT");
    // Every child a test started through RunProcess has ended and is reaped.
    EXPECT_TRUE(WaitUntil([] {
      ReapStartedPrograms();
      return StartedProgramCount() == 0;
    }));
    EXPECT_TRUE(testsupport::ChildProcesses().empty());
  }

  // Runs the probe without waiting and returns its report's lines.
  std::vector<std::string> RunProbe(const std::vector<std::u16string>& args) {
    std::u16string error;
    EXPECT_EQ(RunProcess(Probe(), args, error), 0) << U8(error);
    EXPECT_TRUE(WaitUntil([this] { return access(out.c_str(), F_OK) == 0; }));
    return Lines(testsupport::ReadFile(out));
  }

  TempDir dir;
  const std::string out = dir.File("probe.txt");
};

TEST(ProcessTexts, QuotingAndTheStartFailureText) {
  struct TCase {
    std::u16string text, quoted;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"two words", u"\"two words\""},
      {u" ", u"\" \""},
      {u"tab\there", u"tab\there"},  // only the blank counts
      {u"say \"hi\"", u"\"say \"hi\"\""},
  };
  for (const TCase& c : cases) EXPECT_EQ(QuoteArgument(c.text), c.quoted) << U8(c.text);
  EXPECT_EQ(FormatExecError(u"/opt/hook.sh", u"No such file or directory"),
            u"Error of execiting \"/opt/hook.sh\": No such file or directory");
  EXPECT_EQ(ExecCommandLine(u"/my scripts/hook", {u"RXSTART", u"", u"AB1 CD", u"42"}),
            u"\"/my scripts/hook\" RXSTART \"\" \"AB1 CD\" 42");
}

TEST_F(ProcessRunner, ArgumentsArriveVerbatimWithoutAShell) {
  const std::string trap = "$(touch " + dir.File("x") + ")";
  const std::vector<std::u16string> args = {U16(trap),    u";", u"*",         u"say \"hi\"",
                                            u"two words", u"",  u"`id`|cat>y"};
  const auto report = RunProbe(args);
  const std::vector<std::string> expected = {trap,        ";", "*",         "say \"hi\"",
                                             "two words", " ", "`id`|cat>y"};
  EXPECT_EQ(With(report, "arg:"), expected);
  EXPECT_NE(access(dir.File("x").c_str(), F_OK), 0);
  EXPECT_EQ(U8(ExecCommandLine(u"/bin/probe", args)),
            "/bin/probe \"" + trap + "\" ; * \"say \"hi\"\" \"two words\" \"\" `id`|cat>y");
}

TEST_F(ProcessRunner, TheChildGetsOnlyTheStandardDescriptorsCleanSignalsAndItsOwnGroup) {
  // What a daemon thread may hold when it starts a hook: a descriptor
  // opened without close-on-exec, a blocked signal, SIGPIPE ignored.
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore = {}, old_pipe = {}, old_hup = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);

  const auto report = RunProbe({u"a"});

  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);

  EXPECT_EQ(With(report, "fd:"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(With(report, "SigBlk:"), (std::vector<std::string>{"0000000000000000"}));
  // The standard signals (1 to 31, bits 0 to 30); the two the C library
  // reserves for itself above them are its own business.
  const auto ignored = With(report, "SigIgn:");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(std::stoull(ignored[0], nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored[0];
  EXPECT_EQ(With(report, "leader:"), (std::vector<std::string>{"1"}));
}

TEST_F(ProcessRunner, AFailedStartGivesTheSystemsCodeAndText) {
  const std::string plain = dir.File("not executable");
  testsupport::WriteFile(plain, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct TCase {
    std::string program;
    int32_t code;
    std::string text;
  } cases[] = {
      {dir.File("missing"), ENOENT, "No such file or directory"},
      {plain, EACCES, "Permission denied"},
      {dir.path(), EACCES, "Permission denied"},  // a directory
  };
  for (const TCase& c : cases) {
    std::u16string error;
    EXPECT_EQ(RunProcess(U16(c.program), {u"a"}, error), c.code) << c.program;
    EXPECT_EQ(U8(error), c.text);
    EXPECT_EQ(U8(FormatExecError(U16(c.program), error)),
              "Error of execiting \"" + c.program + "\": " + c.text);
    error.clear();
    EXPECT_EQ(RunProcessWait(U16(c.program), {}, error), c.code) << c.program;
    EXPECT_EQ(U8(error), c.text);
  }
  EXPECT_EQ(StartedProgramCount(), 0);
}

TEST_F(ProcessRunner, TooManyArgumentsStartNothing) {
  std::u16string error;
  EXPECT_EQ(RunProcess(Probe(), std::vector<std::u16string>(14, u"a"), error), -1);
  EXPECT_EQ(U8(error), "Too many arguments: 14 (at most 13)");
  EXPECT_EQ(RunProcessWait(Probe(), std::vector<std::u16string>(11, u"a"), error), -1);
  EXPECT_EQ(U8(error), "Too many arguments: 11 (at most 10)");
  EXPECT_EQ(access(out.c_str(), F_OK), -1);
  // The limits themselves are taken.
  EXPECT_EQ(RunProcessWait(Probe(), std::vector<std::u16string>(10, u"b"), error), 0);
  EXPECT_EQ(With(Lines(testsupport::ReadFile(out)), "arg:").size(), 10u);
}

TEST_F(ProcessRunner, RunProcessWaitReturnsOnceTheProgramHasEndedAndReapsIt) {
  std::u16string error;
  ASSERT_EQ(RunProcessWait(Probe(), {u"one", u""}, error), 0) << U8(error);
  // No bounded wait: the report is complete when the call returns.
  EXPECT_EQ(With(Lines(testsupport::ReadFile(out)), "arg:"),
            (std::vector<std::string>{"one", " "}));
  EXPECT_TRUE(testsupport::ChildProcesses().empty());
  EXPECT_EQ(StartedProgramCount(), 0);
}

TEST_F(ProcessRunner, SpawnProgramRunsTheChildInTheWorkingDirectoryGiven) {
  pid_t pid = -1;
  std::u16string error;
  ASSERT_EQ(SpawnProgram(Probe(), {}, dir.path(), pid, error), 0) << U8(error);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(With(Lines(testsupport::ReadFile(out)), "cwd:"),
            (std::vector<std::string>{dir.path()}));
  // A directory that does not exist fails the start.
  EXPECT_EQ(SpawnProgram(Probe(), {}, dir.File("gone"), pid, error), ENOENT);
  EXPECT_EQ(pid, -1);
}

TEST_F(ProcessRunner, ChildrenThatNobodyWaitsForAreReapedAtTheNextStartOrSweep) {
  constexpr int kHooks = 50;
  std::u16string error;
  // Every start reaps what ended before it, so the registry holds at most
  // the children still running plus those that ended since the last start.
  auto start_all = [&] {
    for (int i = 0; i < kHooks; ++i) ASSERT_EQ(RunProcess(u"/bin/true", {}, error), 0);
  };
  auto all_ended = [] {
    const int left = StartedProgramCount();
    return left >= 1 && testsupport::ZombieChildCount() == left;
  };
  start_all();
  ASSERT_TRUE(WaitUntil(all_ended));
  ReapStartedPrograms();
  EXPECT_EQ(StartedProgramCount(), 0);
  EXPECT_EQ(testsupport::ZombieChildCount(), 0);

  start_all();
  ASSERT_TRUE(WaitUntil(all_ended));
  ASSERT_EQ(RunProcess(u"/bin/true", {}, error), 0);
  EXPECT_EQ(StartedProgramCount(), 1);
  EXPECT_LE(testsupport::ZombieChildCount(), 1);
}

TEST_F(ProcessRunner, AChildStartedElsewhereIsNeverReapedByTheSweep) {
  pid_t pid = -1;
  std::u16string error;
  ASSERT_EQ(SpawnProgram(u"/bin/true", {}, std::string(), pid, error), 0);
  ASSERT_TRUE(WaitUntil([] { return testsupport::ZombieChildCount() == 1; }));
  ReapStartedPrograms();
  std::u16string e2;
  ASSERT_EQ(RunProcess(u"/bin/true", {}, e2), 0);
  // Still there for its owner.
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
