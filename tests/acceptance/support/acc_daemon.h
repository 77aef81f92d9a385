// The daemon under test: the built zuvconsole run as `zuvconsole -p debug
// <cfg>` (foreground, log on standard output), one process of its own.
//
//   Daemon& d = StartDaemon(cfg);                  // the fixture's helper
//   auto ok = d.WaitLog(Is("Connected to ZUV Server: OK"), Within(Ms(2000)));
//   EXPECT_EQ(d.CountLog(Is("PTT: ON")), 1u);
//   ExitStatus st = d.Terminate();                 // SIGTERM, bounded wait
//
// Start writes the configuration with command and amplitude ports that
// were free a moment before, starts the program, and waits for "Work:
// Started" and a "Start listening: " line for each of its loopback
// bindings. A start that logs "ERROR: Listen binding: " (another process
// took a port meanwhile) is stopped and made once more with new ports.
//
// The log. Each line of standard output gets its arrival time; a line that
// begins with the log stamp "YYYY-MM-DD hh:mm:ss.zzz: " (25 characters, its
// fields in range) has it stripped (kept in Line::stamp). Lines before the
// first stamped one are the banner; a later line without a valid stamp is a
// fault of the log, listed by StampFaults() (the fixture fails the test on
// it). Waits on the log match the stripped text.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_config.h"
#include "tests/acceptance/support/acc_process.h"
#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

class TestDir;

struct DaemonOptions {
  // Flags before the command word.
  std::vector<std::string> flags = {"-p"};
  // The command word: "debug" runs in the foreground with the log on
  // standard output.
  std::string command = "debug";
  // Wait for "Work: Started" and the listening lines.
  bool wait_started = true;
  // Upper bound of that wait (scaled by Bound()).
  Ms start_bound = Ms(15000);
  // Pick the command and amplitude ports (else the configuration's stand).
  bool pick_ports = true;
  // The configuration file's name in the test directory.
  std::string config_name = "zuv.cfg";
  // Write cfg to that file first. false: the file is used as it stands (a
  // copy the test made or edited); cfg must then describe it, its command
  // and amplitude ports included (pick_ports does nothing).
  bool write_config = true;
  // The executable; empty: the zuvconsole of this build.
  std::string program;
};

// Checks a log stamp "YYYY-MM-DD hh:mm:ss.zzz: " at the start of line; true
// when the first 25 characters are one.
bool IsLogStamp(const std::string& line);

class Daemon {
 public:
  // env: the daemon's whole environment (the fixture's).
  Daemon(const TestDir& dir, std::vector<std::string> env);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Writes cfg to the test's zuv.cfg and starts; see the header's opening.
  // False (with a test failure holding the log) when it did not start.
  bool Start(Config cfg, const DaemonOptions& options = DaemonOptions());

  // The process was started (it may have ended since).
  bool Started() const { return process_ != nullptr; }
  // Start returned true: it logged "Work: Started" and listens (or, without
  // wait_started, it was started).
  bool Ready() const { return ready_; }
  // The PIDs (and so process groups) of this start and of a retried one.
  std::vector<pid_t> Pids() const;
  Process& Proc() { return *process_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  const Config& Cfg() const { return cfg_; }
  const std::string& ConfigPath() const { return config_path_; }
  int CommandPort() const { return command_port_; }
  int AmplitudePort() const { return amplitude_port_; }

  // The log (standard output, stamps stripped).
  std::optional<Line> WaitLog(const LinePattern& pattern, TimePoint deadline, size_t from = 0);
  std::optional<Line> WaitLog(const LinePattern& pattern, Ms bound, size_t from = 0) {
    return WaitLog(pattern, Within(bound), from);
  }
  bool NoLog(const LinePattern& pattern, TimePoint until, size_t from = 0);
  size_t CountLog(const LinePattern& pattern, size_t from = 0) const;
  std::vector<Line> LogMatching(const LinePattern& pattern, size_t from = 0) const;
  std::vector<Line> Log() const;
  size_t LogSize() const;
  std::vector<std::string> StampFaults() const;

  void Signal(int sig);
  bool Running() const;
  std::optional<ExitStatus> WaitExit(TimePoint deadline);
  // Sends sig and waits for the exit up to bound (scaled); nothing when it
  // did not end (it is left running for the teardown).
  std::optional<ExitStatus> Terminate(int sig = SIGTERM, Ms bound = Ms(5000));
  // SIGTERM, then SIGKILL; reaped. Safe to call again.
  ExitStatus Stop();

  // The log of this and of an earlier start that was retried.
  std::string Transcript(TimePoint origin) const;

 private:
  enum class StartOutcome { Started, BindingFailed, Failed };
  StartOutcome WaitStarted(const DaemonOptions& options, std::string& why);

  const TestDir& dir_;
  std::vector<std::string> env_;
  Config cfg_;
  std::string config_path_;
  int command_port_ = 0;
  int amplitude_port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Process> retried_;  // the start that failed on a binding
  struct StampState {
    std::mutex mu;
    bool seen = false;                // a stamped line came
    std::vector<std::string> faults;  // under mu
  };
  std::shared_ptr<StampState> stamps_;
};

}  // namespace acceptance
