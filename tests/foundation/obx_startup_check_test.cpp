/*
 * Starts a helper program as a child process for each case and checks its exit code and what it
 * printed, so each run sees just the environment variables the case lists. RunProg creates the
 * pipes, spawns the child, drains both pipes and then reaps the child; the tests compare the
 * ChildResult it returns. One group covers the start-up check with bindings made to look missing,
 * the other how the system charset is chosen from the environment and used in conversions.
 */
#include "foundation/system/obx_startup_check.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// exit_code stays -1 when the child could not be started or was ended by a signal, so it cannot be
// mistaken for one of the expected codes.
struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the helper program with exactly the given environment (nothing is
// inherited) and collects its exit code, standard output and error.
ChildResult RunProg(const std::string& mode, const std::vector<std::string>& env) {
  ChildResult result;
  const std::string path = testsupport::TestBinDir() + "/obx_startup_check_prog";
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends before the read loop: while one of them is open, read
  // cannot report end of file and the loop would end in the poll timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Drain both pipes until the child closes them (it writes little, but
  // reading both at once cannot deadlock whatever it writes).
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // The 30 seconds apply to each wait, not to the whole run. poll ignores entries with a
    // negative fd, which is how a finished pipe drops out.
    if (poll(fds, 2, 30000) <= 0) {
      ADD_FAILURE() << "child output timed out";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace

TEST(StartupCheck, PassesWhenBothBindingsAreFound) {
  const ChildResult r = RunProg("check", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST(StartupCheck, MissingBindingEndsWithExitCode38) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the failure-injection hooks (ZUV_TEST_HOOKS)";
#endif
  struct Case {
    const char* missing;
    const char* line;
  } const cases[] = {
      {"iconv", "ICONV not initialized\n"},
      {"clock", "clock_gettime not initialized\n"},
      {"iconv,clock", "ICONV not initialized\n"},  // iconv is checked first
      {"clock,iconv", "ICONV not initialized\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const ChildResult r = RunProg("check", {std::string("ZUV_TEST_MISSING_BINDING=") + c.missing});
    EXPECT_EQ(r.exit_code, 38);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
  // Names that are not a binding change nothing.
  const ChildResult r = RunProg("check", {"ZUV_TEST_MISSING_BINDING=iconvx,clock2,"});
  // A prefix match would take iconvx for iconv and give 38. Exit code 0 shows that names are
  // compared whole and that the empty item after the last comma does nothing.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// The first variable that is not empty decides. Its value is cut at '@' and the part after '.' is
// kept: de_DE.UTF-8@euro gives UTF-8, while de_DE@euro has no dot and gives de_DE. C, c, POSIX and
// an empty environment give UTF-8.
TEST(SystemCharset, FollowsLangThenLanguageThenMmCharset) {
  struct Case {
    std::vector<std::string> env;
    const char* charset;
  } const cases[] = {
      {{"LANG=en_US.UTF-8"}, "UTF-8"},
      {{"LANG=", "LANGUAGE=C"}, "UTF-8"},
      {{"LANG=POSIX"}, "UTF-8"},
      {{"LANG=ru_RU.KOI8-R"}, "KOI8-R"},
      {{"LANG=C.UTF-8"}, "UTF-8"},
      {{"LANG=de_DE.CP1251"}, "CP1251"},
      {{"LANG=de_DE.UTF-8@euro"}, "UTF-8"},  // iconv refuses "UTF-8@euro"
      {{"LANG=de_DE@euro"}, "de_DE"},
      {{"LANG=c"}, "UTF-8"},
      {{}, "UTF-8"},
      {{"LANG=", "LANGUAGE=", "MM_CHARSET=KOI8-R"}, "KOI8-R"},
      {{"LANGUAGE=ru_RU.CP1251", "MM_CHARSET=KOI8-R"}, "CP1251"},
      {{"LANG=en_US.ISO-8859-1", "LANGUAGE=ru_RU.CP1251"}, "ISO-8859-1"},
      {{"LANG=en_US"}, "en_US"},  // no '.': kept, and iconv will refuse it
      // LC_ALL and LC_CTYPE are not read.
      {{"LC_ALL=ru_RU.KOI8-R", "LC_CTYPE=ru_RU.CP1251", "LANG=en_US.ISO-8859-1"}, "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& e : c.env) trace += e + " ";
    SCOPED_TRACE(trace);
    const ChildResult r = RunProg("charset", c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(c.charset) + "\n" + c.charset + "\n");
  }
}

// The system-charset conversions follow the environment; a charset iconv
// refuses takes the Latin-1 fallback, and so does text the charset rejects.
TEST(SystemCharset, ConversionsUseTheEnvironmentCharset) {
  // The expected text has one line per conversion. In KOI8-R, U+0416 is F6 and U+00E9 does not
  // exist, hence 3F; read back, the bytes F6 E9 are U+0416 and U+0418. In UTF-8 those bytes are
  // malformed, so they are read as Latin-1 and keep their values.
  struct Case {
    const char* lang;
    const char* expected;
  } const cases[] = {
      {"LANG=ru_RU.KOI8-R", "F6 3F\nF6 3F\nF6 3F\n416 418\n"},
      {"LANG=en_US.UTF-8", "D0 96 C3 A9\nD0 96 C3 A9\nD0 96 C3 A9\nF6 E9\n"},
      {"LANG=en_US", "3F E9\n3F E9\n3F E9\nF6 E9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const ChildResult r = RunProg("convert", {c.lang});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.expected);
  }
}
