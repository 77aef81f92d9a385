// The fixture of the whole-program tests: each test gets its own directory,
// marker watcher, and (on demand) PulseAudio server, fake server program,
// daemon under test, one-shot commands, players and recorders; the teardown
// stops every process it started, checks that none of the test's processes
// is left, fails the test on a sanitizer report, and prints on failure what
// is needed to see why.
//
//   class StartAndLogin : public acceptance::AcceptanceTest {};
//   TEST_F(StartAndLogin, LogsIn) {
//     FakeServer& fake = StartFake();
//     Daemon& d = StartDaemon(BaseConfig().ServerPort(fake.MainPort()));
//     ASSERT_TRUE(d.Ready());
//     ASSERT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(2000)));
//     ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000))));
//     RunResult r = RunZuv({"dpid", d.ConfigPath()});
//     EXPECT_EQ(r.exit.code, 0);
//   }
//
// Teardown, in order: the daemons (SIGTERM, then SIGKILL), the fake, every
// other process; the PulseAudio server; then the test's own children (this
// process is their subreaper, so a daemonized grandchild comes back to it):
// a live one fails the test and is killed by its PID; all are reaped. Then
// sanitizer reports (the sanitizer build sends them into the test
// directory with ASAN_OPTIONS/UBSAN_OPTIONS log_path), then log lines
// without a valid stamp. A failed test prints the daemon's log, the marker
// events, the fake's commands and dump, the one-shot commands, the
// PulseAudio log, and any dump a scenario added.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_audio.h"
#include "tests/acceptance/support/acc_config.h"
#include "tests/acceptance/support/acc_daemon.h"
#include "tests/acceptance/support/acc_fake_client.h"
#include "tests/acceptance/support/acc_markers.h"
#include "tests/acceptance/support/acc_net.h"
#include "tests/acceptance/support/acc_pattern.h"
#include "tests/acceptance/support/acc_proc_stats.h"
#include "tests/acceptance/support/acc_process.h"
#include "tests/acceptance/support/acc_test_dir.h"
#include "tests/acceptance/support/acc_time.h"
#include "tests/support/pulse/pulse_server.h"

namespace acceptance {

// The end of a one-shot command.
struct RunResult {
  ExitStatus exit;         // exit.exited, exit.code, exit.signal
  bool timed_out = false;  // it did not end within its bound and was killed
  std::string out;         // standard output, as written
  std::string err;         // standard error
  TimePoint started;
  Ms elapsed{0};
  // "exit 19; out: …; err: …" for assertion messages.
  std::string Describe() const;
};

class AcceptanceTest : public ::testing::Test {
 protected:
  AcceptanceTest();
  ~AcceptanceTest() override;
  void SetUp() override;
  void TearDown() override;

  TestDir& Dir() { return *dir_; }
  // When the test started (SetUp): the origin of the dumps' offsets.
  TimePoint Origin() const { return origin_; }
  // The suite's base configuration for this test's directory.
  Config BaseConfig() const { return Config::Base(*dir_); }

  // The environment of every process the fixture starts: PATH, LANG, TZ,
  // HOME, its .asoundrc as the whole ALSA configuration (ALSA_CONFIG_PATH),
  // the PulseAudio client settings of the test's
  // server, the sanitizers' options with log_path into the test directory,
  // and what SetEnv added.
  std::vector<std::string> Env() const;
  // Adds (or replaces) NAME=value for processes started later.
  void SetEnv(const std::string& name, const std::string& value);

  // The test's PulseAudio server, started at the first call (a failure to
  // start fails the test).
  testsupport::PulseServer& Pulse();
  // Starts the test's PulseAudio server again on the same socket with the
  // same sinks after it was killed (or stops it first); its new process is
  // the fixture's to stop. False when it did not come up (a test failure).
  bool RestartPulse();
  MarkerWatcher& Markers() { return *markers_; }

  // Starts a daemon (`zuvconsole -p debug <dir>/zuv.cfg` by default) on
  // cfg; the PulseAudio server first if cfg uses the test's audio devices.
  // Check Ready(). The fixture owns it; the last one is CurrentDaemon().
  Daemon& StartDaemon(const Config& cfg, const DaemonOptions& options = {});
  Daemon& CurrentDaemon();
  // Starts the daemon on cfg against the fake's main server and waits for
  // the login to be done on both sides: the fake has the client's "RX0",
  // the connection marker is present, and the daemon takes speech. The
  // engine lets the protocol take speech only after its own login steps
  // (the connection marker comes first); a client list request goes the
  // same way behind that, so its answer means speech sent now is heard.
  Daemon& LoggedIn(FakeServer& fake, Config cfg);

  // Starts the fake server program (or another program of the same shape)
  // and waits for READY. Check Running(); the fixture owns it.
  FakeServer& StartFake(const std::string& program = FakeServer::DefaultProgram(),
                        const std::vector<std::string>& args = {});
  FakeServer& CurrentFake();
  // StartFake, with the fake's whole recording (its "dump") printed when
  // the test fails.
  FakeServer& StartRecordedFake();

  // Runs `zuvconsole args...` to its end, at most bound (scaled); a command
  // still running then is killed and timed_out is set.
  RunResult RunZuv(const std::vector<std::string>& args, Ms bound = Ms(10000));

  // `paplay -d sink wav` (started; it ends when played).
  Process& Play(const std::string& wav, const std::string& sink = "zuvtx");
  // Plays and waits for the end; false on a failure or time-out.
  bool PlayAndWait(const std::string& wav, Ms bound, const std::string& sink = "zuvtx");
  // `parec` on source (started; stopped at teardown).
  MonitorRecorder& Record(const std::string& source = "zuvrx.monitor");
  // Any other process of the test, with Env() unless options.env is set;
  // stopped at teardown.
  Process& Spawn(const std::vector<std::string>& argv, ProcessOptions options = {});

  // What the daemon played into "zuvout" (out.raw, 48000 Hz mono).
  std::vector<int16_t> ReadOutRaw() const { return ReadRaw(dir_->OutRaw()); }

  // Adds a section to the failure output: title, then what dump returns at
  // teardown (called only when the test failed).
  void AddFailureDump(const std::string& title, std::function<std::string()> dump);

  // Fails the test for each sanitizer report in the test directory (and
  // removes it, so it is reported once). The teardown calls it too.
  void CheckSanitizerReports();

 private:
  void StopAll();
  void ReapLeftovers();
  void PrintFailureDumps();

  TimePoint origin_;
  std::unique_ptr<TestDir> dir_;
  std::unique_ptr<MarkerWatcher> markers_;
  std::unique_ptr<testsupport::PulseServer> pulse_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::unique_ptr<FakeServer>> fakes_;
  std::vector<std::string> fake_dumps_;  // taken at a failed test's teardown
  std::vector<std::unique_ptr<Process>> others_;
  std::vector<std::unique_ptr<MonitorRecorder>> recorders_;
  struct OneShot {
    std::vector<std::string> argv;
    RunResult result;
  };
  std::vector<OneShot> one_shots_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::vector<std::pair<std::string, std::function<std::string()>>> dumps_;
  std::set<pid_t> groups_;  // process groups the fixture started (their leaders' PIDs)
};

}  // namespace acceptance
