// The executor thread with real scripts written into a per-test directory:
// the output file's names, the argument order and working directory, start
// failures, "Busy", and every way a job is stopped (cancel, time-out,
// terminate; SIGTERM ignored; a grandchild in the group). Each test ends
// with no child of the test process and no file left in the job directory.
// The output reader on its own comes first.
#include "engine/obx_zuv_executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/text/obx_types.h"
#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

std::string U8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += "\\u" + std::to_string(static_cast<int>(c));
    }
  }
  return out;
}

std::u16string U16(const std::string& s) {
  return WidenLatin1(s);
}

// Pass more = true to say that the file goes on behind these bytes. The flag that comes back is
// true when part of the output was left out.
Strings Parse(const std::string& bytes, bool more, bool* ignored = nullptr) {
  std::vector<std::u16string> names;
  const bool r = ParseExecutorOutput(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int32_t>(bytes.size()), more, names);
  if (ignored) *ignored = r;
  Strings out;
  for (const auto& n : names) out.push_back(U8(n));
  return out;
}

// CR, LF and CR LF each end a line. "#" and ";" make a comment only as the first character after
// blanks, so "z # not a comment" is a name in full. The row with a NUL gives its length, as a
// plain literal would end there.
TEST(ExecutorOutput, NamesAreTrimmedAndCommentsBlanksAndTheMarkSkipped) {
  struct TCase {
    std::string bytes;
    Strings names;
  } cases[] = {
      {"\xEF\xBB\xBF# header\n; note\n\n   \n  first  \r\nsecond\n", {"first", "second"}},
      {"\xEF\xBB\xBF"
       "a\rb\r\nc",
       {"a", "b", "c"}},
      {"a\n\xEF\xBB\xBF"
       "b\n",
       {"a", "\\u65279b"}},  // the mark only counts at the start
      {"\t#x\n  ;y\nz # not a comment\n", {"z # not a comment"}},
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"\r\n\r\n", {}},
      {"caf\xC3\xA9\n", {"caf\\u233"}},
      {"caf\xE9\n", {"caf\\u233"}},  // not UTF-8: taken as Latin-1, not cut
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const TCase& c : cases) {
    bool ignored = true;
    EXPECT_EQ(Parse(c.bytes, false, &ignored), c.names) << c.bytes;
    EXPECT_FALSE(ignored);
  }
}

TEST(ExecutorOutput, AtMostTheLimitOfNamesAndACutLastLineIsDropped) {
  std::string many;
  // A comment follows each name, so the test would fail if comments counted toward the limit.
  for (int i = 0; i < kExecutorMaxNames + 5; ++i) many += "n" + std::to_string(i) + "\n# c\n";
  bool ignored = false;
  const Strings names = Parse(many, false, &ignored);
  ASSERT_EQ(names.size(), static_cast<size_t>(kExecutorMaxNames));
  EXPECT_EQ(names.back(), "n" + std::to_string(kExecutorMaxNames - 1));
  EXPECT_TRUE(ignored);
  // Exactly the limit: nothing ignored.
  std::string exact;
  for (int i = 0; i < kExecutorMaxNames; ++i) exact += "n\n";
  EXPECT_EQ(Parse(exact, false, &ignored).size(), static_cast<size_t>(kExecutorMaxNames));
  EXPECT_FALSE(ignored);
  // The file went on: the line the limit cut is not a name.
  EXPECT_EQ(Parse("whole\nhal", true, &ignored), (Strings{"whole"}));
  EXPECT_TRUE(ignored);
  // Here the last line is complete and kept, but the flag is still set because the file had more
  // to offer.
  EXPECT_EQ(Parse("whole\n", true, &ignored), (Strings{"whole"}));
  EXPECT_TRUE(ignored);
}

// ---- The thread.

class ExecutorThreaded : public ::testing::Test {
 protected:
  // The executor goes first, so that its thread is finished with children and files before they
  // are counted.
  ~ExecutorThreaded() override {
    exec.reset();
    EXPECT_TRUE(testsupport::ChildProcesses().empty());
    // Both job files are gone in every case.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(jobs.path())) {
      left.push_back(e.path().filename().string());
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  // Replaces any executor of the test with a new one. The default job limit of 20 s lies above the
  // 10 s that WaitIdle allows, so in tests that are not about the time-out a hanging job shows up
  // as a failed wait.
  void Make(uint32_t timeout_ms = 20000, uint32_t grace_ms = 1000) {
    TZUVExecutorEvents ev;
    // The callbacks change the lists under the lock because the executor works on a thread of its
    // own; the test reads them through Done, Errors and Logs, which take the same lock and return
    // copies.
    ev.OnDone = [this] {
      std::lock_guard<std::mutex> hold(lock);
      ++done;
    };
    ev.OnError = [this](const std::u16string& t) {
      std::lock_guard<std::mutex> hold(lock);
      errors.push_back(U8(t));
    };
    ev.OnLog = [this](const std::u16string& t) {
      std::lock_guard<std::mutex> hold(lock);
      logs.push_back(U8(t));
    };
    TZUVScriptTimes times;
    times.JobTimeoutMs = timeout_ms;
    times.KillGraceMs = grace_ms;
    exec = std::make_unique<TZUVExecutorProcess>(u"/etc/zuv test.conf", ev, times);
    exec->SetTempDir(U16(jobs.path()));
  }

  // A shell script in the scripts directory, mode 0755.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = scripts.File(name);
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  void Start(const std::string& program, const std::string& first = "HOURS",
             const std::string& second = "") {
    exec->StartJob(U16(program), U16(first), U16(second));
  }
  bool WaitIdle(std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    return WaitUntil([this] { return !exec->JobActive(); }, bound);
  }
  // Takes the names out as it reads them, so a second call without a new job returns nothing.
  Strings Names() {
    Strings out;
    std::u16string line;
    while (exec->PopLine(line)) out.push_back(U8(line));
    return out;
  }
  int Done() {
    std::lock_guard<std::mutex> hold(lock);
    return done;
  }
  Strings Errors() {
    std::lock_guard<std::mutex> hold(lock);
    return errors;
  }
  Strings Logs() {
    std::lock_guard<std::mutex> hold(lock);
    return logs;
  }
  // The running job's group, once its program has written its marker.
  pid_t GroupOnceStarted(const std::string& marker) {
    // The program may write its marker before the start call has returned.
    EXPECT_TRUE(
        WaitUntil([&] { return access(marker.c_str(), F_OK) == 0 && exec->ChildPid() > 0; }));
    // The child's pid doubles as the id of its process group, which is how the callers use it.
    return exec->ChildPid();
  }
  // A zombie counts as gone: it has been killed and merely waits to be reaped, which for an
  // orphaned grandchild is up to another process. An empty group also gives true.
  static bool NoLiveMember(pid_t group) {
    for (const auto& e : testsupport::GroupMembers(group)) {
      if (e.State != 'Z') return false;
    }
    return true;
  }

  TempDir scripts;
  TempDir jobs;
  std::mutex lock;
  int done = 0;
  Strings errors, logs;
  // Declared last and so destroyed first, ahead of the lock, the lists and the directories that
  // its callbacks and jobs use.
  std::unique_ptr<TZUVExecutorProcess> exec;
};

TEST_F(ExecutorThreaded, TheNamesOfTheOutputFileComeBack) {
  Make();
  struct TCase {
    const char* body;
    Strings names;
  } cases[] = {
      {"printf '\\357\\273\\277# header\\n; note\\n\\n   \\n  first.wav  \\r\\nsecond\\n' > "
       "\"$2\"\n",
       {"first.wav", "second"}},
      {"rm -f \"$2\"\n", {}},                           // no output file
      {"printf '# only a comment\\n' > \"$2\"\n", {}},  // nothing but comments
      {"echo kept > \"$2\"\nexit 3\n", {"kept"}},       // the exit status is not examined
      {"rm -f \"$2\"\nmkfifo \"$2\"\n", {}},            // not a regular file: not read
  };
  int expected_done = 0;
  for (const TCase& c : cases) {
    Start(Script("job.sh", c.body));
    ASSERT_TRUE(WaitIdle()) << c.body;
    EXPECT_EQ(Names(), c.names) << c.body;
    // OnDone comes only for a job that yielded names. A missing output file, one with nothing but
    // comments and a FIFO all end the job without it, and without an error either.
    expected_done += c.names.empty() ? 0 : 1;
    EXPECT_EQ(Done(), expected_done) << c.body;
  }
  EXPECT_TRUE(Errors().empty()) << Errors().front();
}

// The script writes the number of its arguments, each argument on a line, its working directory,
// and "both" if the two job files are there.
TEST_F(ExecutorThreaded, TheProgramGetsItsArgumentsInOrderAndRunsInTheJobDirectory) {
  Make();
  const std::string record = scripts.File("args.txt");
  const std::string script = Script(
      "record job.sh", "printf '%s\\n' \"$#\" \"$@\" > '" + record + "'\npwd >> '" + record +
                           "'\n[ -f \"$1\" ] && [ -f \"$2\" ] && echo both >> '" + record + "'\n");
  // The first value shows that an argument with a blank arrives in one piece, the second that an
  // empty one is not passed at all.
  for (const std::string& second : {std::string("two words"), std::string()}) {
    Start(script, "INFORMER", second);
    ASSERT_TRUE(WaitIdle());
    const Strings lines = [&] {
      Strings out;
      std::string text = testsupport::ReadFile(record);
      size_t at = 0;
      while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        // Every line of the record ends in a newline, so find() succeeds each time and the loop
        // ends exactly at the end of the text.
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      return out;
    }();
    const size_t n = second.empty() ? 5 : 6;
    // Three lines come on top of the arguments, the count, the directory and "both": 5 + 3 = 8, or
    // 6 + 3 = 9 with a second argument.
    ASSERT_EQ(lines.size(), n + 3);
    EXPECT_EQ(lines[0], std::to_string(n));
    EXPECT_EQ(lines[1].rfind(jobs.path() + "/.fi", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(jobs.path() + "/.fo", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "/etc/zuv test.conf");
    // The fourth argument is the pid of the process that runs the executor, not that of the
    // script.
    EXPECT_EQ(lines[4], std::to_string(getpid()));
    EXPECT_EQ(lines[5], "INFORMER");
    if (!second.empty()) {
      EXPECT_EQ(lines[6], second);
    }
    EXPECT_EQ(lines[n + 1], jobs.path());
    EXPECT_EQ(lines[n + 2], "both");  // both files exist while the program runs
    // The log line: the program and the second argument quoted.
    const std::string log = Logs().back();
    const std::string tail = second.empty() ? "" : " \"two words\"";
    // The configuration path is logged bare although it contains a blank, so the line cannot be
    // split back into arguments at its blanks.
    EXPECT_EQ(log, "\"" + script + "\" " + lines[1] + " " + lines[2] + " /etc/zuv test.conf " +
                       lines[4] + " INFORMER" + tail);
  }
}

TEST_F(ExecutorThreaded, AFailedStartIsReportedAndLeavesNothing) {
  Make();
  const std::string missing = scripts.File("missing.sh");
  Start(missing);
  ASSERT_TRUE(WaitIdle());
  // Written without the chmod that Script does, so the file exists but has no execute bit and the
  // start fails with "Permission denied".
  testsupport::WriteFile(scripts.File("plain"), "#!/bin/sh\n");
  Start(scripts.File("plain"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Errors(),
            (Strings{"Error of execiting \"" + missing + "\": No such file or directory",
                     "Error of execiting \"" + scripts.File("plain") + "\": Permission denied"}));
  EXPECT_EQ(Done(), 0);
}

TEST_F(ExecutorThreaded, AJobDirectoryThatCannotTakeTheFilesFailsTheJobOnly) {
  Make();
  // A path inside the job directory that nobody has created, so the first job file fails with
  // error 2, "No such file or directory". The program itself is fine, as its second start shows.
  exec->SetTempDir(U16(jobs.File("gone")));
  Start(Script("ok.sh", "echo a > \"$2\"\n"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Errors(), (Strings{"Main loop: Error [2] of creating file \"tmpin\": No such file or "
                               "directory"}));
  // The thread goes on.
  exec->SetTempDir(U16(jobs.path()));
  Start(scripts.File("ok.sh"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Names(), (Strings{"a"}));
}

TEST_F(ExecutorThreaded, ASecondStartBeforeTheThreadTookTheFirstIsBusy) {
  Make();
  const std::string script = Script("a.sh", "echo first > \"$2\"\n");
  Start(script);
  try {
    // The refusal reaches the caller as an exception from StartJob, not through OnError.
    Start(Script("b.sh", "echo second > \"$2\"\n"));
    ADD_FAILURE() << "no Busy";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Busy");
  }
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Names(), (Strings{"first"}));  // the first job was not overwritten
  EXPECT_EQ(Done(), 1);
}

TEST_F(ExecutorThreaded, ANewJobEmptiesTheNamesOfTheLastOne) {
  Make();
  Start(Script("two.sh", "printf 'x\\ny\\n' > \"$2\"\n"));
  ASSERT_TRUE(WaitIdle());
  // The two names are counted but left unread, so that the next job has something to clear.
  ASSERT_EQ(exec->LineCount(), 2);
  Start(Script("none.sh", "sleep 0.2\n"));
  // Checked while the new script is still in its sleep: the old names go when a job is started,
  // not when it ends.
  EXPECT_EQ(exec->LineCount(), 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Names(), Strings{});
}

// The script puts a name into the output file before it hangs, so an empty list afterwards means
// the names were discarded and not that there were none. The background sleep is the grandchild
// that a signal to the script alone would miss.
TEST_F(ExecutorThreaded, CancelStopsTheWholeGroupAndDiscardsTheNames) {
  Make();
  const std::string marker = scripts.File("started");
  Start(Script("hang.sh",
               "echo early > \"$2\"\nsleep 600 &\necho x > '" + marker + "'\nsleep 600\n"));
  const pid_t group = GroupOnceStarted(marker);
  ASSERT_GT(group, 0);
  const auto t0 = std::chrono::steady_clock::now();
  exec->Cancel();
  ASSERT_TRUE(WaitIdle());
  // Nothing in this group ignores SIGTERM, so the stop should need little of the 1 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_TRUE(WaitUntil([group] { return NoLiveMember(group); }));
  EXPECT_EQ(Names(), Strings{});
  EXPECT_EQ(Done(), 0);
  EXPECT_TRUE(Errors().empty()) << Errors().front();  // a cancel is not an error
  // A cancel with nothing running changes nothing; a pending job is dropped.
  exec->Cancel();
  EXPECT_FALSE(exec->JobActive());
}

// Nobody cancels here; the 300 ms limit alone ends the job. The script's name has a blank, which
// is why the error shows its path in quotes.
TEST_F(ExecutorThreaded, AHangingJobIsKilledAtTheTimeLimitGrandchildIncluded) {
  Make(/*timeout_ms=*/300, /*grace_ms=*/300);
  const std::string marker = scripts.File("started");
  const std::string script =
      Script("hang job.sh", "sleep 600 &\necho x > '" + marker + "'\nsleep 600\n");
  Start(script);
  const pid_t group = GroupOnceStarted(marker);
  ASSERT_GT(group, 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitUntil([group] { return NoLiveMember(group); }));
  EXPECT_EQ(Errors(), (Strings{"Time-out of \"" + script + "\""}));
  EXPECT_EQ(Done(), 0);
}

TEST_F(ExecutorThreaded, AProgramThatIgnoresSigtermIsKilledAfterTheGrace) {
  Make(/*timeout_ms=*/20000, /*grace_ms=*/300);
  const std::string marker = scripts.File("started");
  // An ignored signal stays ignored across exec, so the sleep that the shell starts does not react
  // to SIGTERM either and only SIGKILL ends the group.
  Start(Script("stubborn.sh", "trap '' TERM\necho x > '" + marker + "'\nsleep 600\n"));
  const pid_t group = GroupOnceStarted(marker);
  const auto t0 = std::chrono::steady_clock::now();
  exec->Cancel();
  ASSERT_TRUE(WaitIdle());
  const auto took = std::chrono::steady_clock::now() - t0;
  // A little under the 300 ms of grace, to leave room for timing slack; a much shorter time would
  // mean the group was killed without its grace.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(WaitUntil([group] { return NoLiveMember(group); }));
}

// Unlike Cancel, Terminate ends the thread as well, so the wait is for Finished and not for an
// idle executor. As with a cancel, the stopped job is not reported as an error.
TEST_F(ExecutorThreaded, TerminateDuringAJobEndsTheThreadWithinTheGrace) {
  Make();
  const std::string marker = scripts.File("started");
  Start(Script("hang.sh", "sleep 600 &\necho x > '" + marker + "'\nsleep 600\n"));
  const pid_t group = GroupOnceStarted(marker);
  const auto t0 = std::chrono::steady_clock::now();
  exec->Terminate();
  ASSERT_TRUE(WaitUntil([this] { return exec->Finished(); }, std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_FALSE(exec->Running());
  EXPECT_TRUE(WaitUntil([group] { return NoLiveMember(group); }));
  EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(ExecutorThreaded, HugeOutputGivesTheFirstNamesAndOneError) {
  Make();
  // Each line takes 11 bytes, so 110000 of them make 1210000, far beyond the byte limit. The first
  // 256 names fill only 2816 bytes, so it is the limit on names that cuts the list, at name000255.
  const std::string script =
      Script("flood.sh",
             "awk 'BEGIN { for (i = 0; i < 110000; i++) printf \"name%06d\\n\", i }' > \"$2\"\n");
  Start(script);
  ASSERT_TRUE(WaitIdle());
  const Strings names = Names();
  ASSERT_EQ(names.size(), static_cast<size_t>(kExecutorMaxNames));
  EXPECT_EQ(names.front(), "name000000");
  EXPECT_EQ(names.back(), "name000255");
  EXPECT_EQ(Errors(), (Strings{"Output of " + script +
                               " exceeds 256 names or 65536 bytes; the rest is ignored"}));
  // Cut output is still a result: the job counts as done although it also reported an error.
  EXPECT_EQ(Done(), 1);
}

}  // namespace
