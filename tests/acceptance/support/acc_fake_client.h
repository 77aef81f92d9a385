// The test's side of the fake server program (zuv_fake_server_prog in
// testsupport::TestBinDir()): a process of the test that plays the main and
// backup Zuv servers and the system manager, driven by one command line on
// its standard input and answering each with one line on its standard
// output. This client knows only that shape, not the commands (see the
// program's README):
//
//   FakeServer& fake = StartFake();                   // the fixture's helper
//   cfg.ServerPort(fake.MainPort());
//   auto answer = fake.Send("some command", Ms(3000)); // "OK …" or "ERR …"
//   std::string rest = fake.Ok("some command");       // "…" after "OK ", or a failure
//
// At start the program prints `READY main=<port> backup=<port>
// manager=<port>`; Start() waits for it. Answers come in the order of the
// commands: a command whose answer missed its bound still owns the next
// answer line, so later commands stay paired with their own answers. Times
// in answers are milliseconds of CLOCK_MONOTONIC: FromMonotonicMs() turns
// them into the harness's time points.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/acceptance/support/acc_process.h"
#include "tests/acceptance/support/acc_time.h"

namespace acceptance {

class FakeServer {
 public:
  // program: default TestBinDir() + "/zuv_fake_server_prog"; args after it.
  explicit FakeServer(std::vector<std::string> env, std::string program = DefaultProgram(),
                      std::vector<std::string> args = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  static std::string DefaultProgram();

  // Starts the program and waits for its READY line (bound scaled). False,
  // with a test failure, when it did not come.
  bool Start(Ms bound = Ms(10000));
  int MainPort() const { return main_; }
  int BackupPort() const { return backup_; }
  int ManagerPort() const { return manager_; }

  // Sends line (a "\n" is added) and returns the answer line, or nothing at
  // deadline. Commands that wait themselves need a deadline beyond theirs.
  std::optional<std::string> Send(const std::string& line, TimePoint deadline);
  std::optional<std::string> Send(const std::string& line, Ms bound = Ms(5000)) {
    return Send(line, Within(bound));
  }
  // Send that expects "OK": the rest of the answer after "OK" and a blank;
  // any other answer (or none) adds a test failure naming the command.
  std::string Ok(const std::string& line, Ms bound = Ms(5000));

  // A hook the fixture calls when a test fails, to attach the fake's own
  // dump (e.g. a command that writes the recording to a file, then the
  // file). Set by the scenarios.
  void SetFailureDump(std::function<std::string(FakeServer&)> dump) { dump_ = std::move(dump); }
  std::string FailureDump();

  Process& Proc() { return *process_; }
  bool Running() const { return process_ && process_->Running(); }
  // Closes its standard input (the program ends), waits for the exit, then
  // SIGTERM/SIGKILL. Safe to call again.
  ExitStatus Stop();

  // Each command with its time and its answer; the program's standard error.
  std::string Transcript(TimePoint origin) const;

 private:
  std::vector<std::string> env_;
  std::string program_;
  std::vector<std::string> args_;
  std::unique_ptr<Process> process_;
  int main_ = 0;
  int backup_ = 0;
  int manager_ = 0;
  std::mutex send_mu_;  // one command at a time
  size_t next_answer_ = 1;  // under send_mu_; line 0 is READY
  mutable std::mutex log_mu_;
  struct Exchange {
    TimePoint sent;
    std::string command;
    size_t answer_index;
  };
  std::vector<Exchange> exchanges_;  // under log_mu_
  std::function<std::string(FakeServer&)> dump_;
};

// Parses "READY main=<p> backup=<p> manager=<p>"; false when the line is
// not one.
bool ParseReady(const std::string& line, int& main, int& backup, int& manager);

// The value of a blank-separated "key=value" word of an answer
// ("OK at=1234 count=5": Field(a, "count") is "5"); nothing if absent.
std::optional<std::string> Field(const std::string& answer, const std::string& key);
// Field as a number; a missing field or "-" adds a test failure naming it
// and gives -1e9.
double NumberField(const std::string& answer, const std::string& key);
// Field as a CLOCK_MONOTONIC millisecond stamp, as a time point.
std::optional<TimePoint> FieldTime(const std::string& answer, const std::string& key);

}  // namespace acceptance
