// logtext against a daemon whose log cannot be written: the command ends
// with an error and the reason instead of claiming the line was logged (and
// the line never appears), and succeeds again once the log takes lines. The daemon runs with its
// log in a file (`run`); its file-size limit, lowered from outside to the size the log has, stands
// for a full file system.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class LogText : public AcceptanceTest {
 protected:
  // A line of the log file reads text after its stamp.
  bool LogFileHas(const std::string& text) {
    std::istringstream s(ReadBytes(Dir().Path("zuvclient.log")));
    for (std::string line; std::getline(s, line);) {
      if (IsLogStamp(line) && line.compare(25, std::string::npos, text) == 0) return true;
    }
    return false;
  }
};

// Sets the soft file-size limit of process pid (bytes, or RLIM_INFINITY for
// none); the hard limit stays, so the soft one can be raised again.
bool LimitFileSize(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

TEST_F(LogText, FailsWithTheReasonWhileTheLogCannotBeWritten) {
  RefusingPort refused;
  DaemonOptions options;
  options.command = "run";
  options.wait_started = false;  // the log goes to its file
  Daemon& d = StartDaemon(BaseConfig().ServerPort(refused.Port()), options);
  ASSERT_TRUE(d.Started());
  AddFailureDump("the log file", [this] { return ReadBytes(Dir().Path("zuvclient.log")); });
  const std::string listening =
      "Start listening: Command: 127.0.0.1:" + std::to_string(d.CommandPort());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LogFileHas(listening); }, Bound(Ms(10000))));

  RunResult r = RunZuv({"logtext", "before the limit", d.ConfigPath()});
  EXPECT_EQ(r.exit.code, 0) << r.Describe();
  EXPECT_TRUE(LogFileHas("before the limit"));

  const std::string log = Dir().Path("zuvclient.log");
  ASSERT_TRUE(LimitFileSize(d.Pid(), static_cast<rlim_t>(ReadBytes(log).size())));
  r = RunZuv({"logtext", "over the limit", d.ConfigPath()});
  EXPECT_EQ(r.exit.code, 3) << r.Describe();
  EXPECT_EQ(r.out, "ERROR: log text: Operation error: error [27] of writing file \"" + log +
                       "\": File too large\n")
      << r.Describe();

  ASSERT_TRUE(LimitFileSize(d.Pid(), RLIM_INFINITY));
  r = RunZuv({"logtext", "after the limit", d.ConfigPath()});
  EXPECT_EQ(r.exit.code, 0) << r.Describe();
  EXPECT_TRUE(LogFileHas("after the limit"));
  // The line reported as not written does not come out later either.
  EXPECT_FALSE(LogFileHas("over the limit"));

  const auto exit = d.Terminate(SIGTERM, Ms(5000));
  ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
}

}  // namespace
}  // namespace acceptance
