/*
 * Runs the daemon as a child process and lets a test wait on its log. Start settles the ports,
 * writes the configuration, launches the process and hands over to WaitStarted, whose outcome
 * decides between ready, one retry with new ports, and failure. A transform given to the process
 * strips the stamp from each output line and notes faults in a state shared with this object under
 * its own mutex. The log queries forward to the current process and give empty results before a
 * start. A process that lost its ports is kept aside, so that its PID and log stay available.
 */
#include "tests/acceptance/support/acc_daemon.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>

#include "tests/acceptance/support/acc_net.h"
#include "tests/acceptance/support/acc_test_dir.h"
#include "tests/support/test_support.h"

namespace acceptance {

namespace {

// 10 characters of date, a space, 12 of time with milliseconds, then a colon and a space: 10 + 1 +
// 12 + 2 = 25.
constexpr size_t kStampLength = 25;

// True when the n characters from at are all digits and their number lies in lo to hi. It does not
// check the length of s, so the caller must do that first. The cast matters because isdigit is
// undefined for negative char values.
bool Digits(const std::string& s, size_t at, size_t n, int lo, int hi) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

}  // namespace

// The length check comes first because the separator and digit checks index the line directly.
// Fields are checked one by one, not as a calendar date, so day 31 passes in every month.
bool IsLogStamp(const std::string& line) {
  if (line.size() < kStampLength) return false;
  // YYYY-MM-DD hh:mm:ss.zzz: 
  static const struct {
    size_t at;
    char c;
  } kSeparators[] = {{4, '-'}, {7, '-'}, {10, ' '}, {13, ':'}, {16, ':'},
                     {19, '.'}, {23, ':'}, {24, ' '}};
  for (const auto& s : kSeparators) {
    if (line[s.at] != s.c) return false;
  }
  return Digits(line, 0, 4, 1, 9999) && Digits(line, 5, 2, 1, 12) && Digits(line, 8, 2, 1, 31) &&
         Digits(line, 11, 2, 0, 23) && Digits(line, 14, 2, 0, 59) && Digits(line, 17, 2, 0, 59) &&
         Digits(line, 20, 3, 0, 999);
}

// The stamp state exists from the beginning so that StampFaults can lock it even before Start.
Daemon::Daemon(const TestDir& dir, std::vector<std::string> env)
    : dir_(dir), env_(std::move(env)), stamps_(std::make_shared<StampState>()) {}

Daemon::~Daemon() {
  Stop();
}

// Takes cfg by value because the chosen ports are set in it; cfg_ then holds the configuration
// this attempt ran with. At most two attempts are made, and the second only after a failed binding
// with picked ports.
bool Daemon::Start(Config cfg, const DaemonOptions& options) {
  // process_ stays set after the daemon has ended, so one object cannot be used for a second run.
  if (process_) {
    ADD_FAILURE() << "Daemon::Start: already started";
    return false;
  }
  config_path_ = dir_.Path(options.config_name);
  // Picked ports reach the daemon only through the written file, so with write_config off the
  // ports are read from cfg instead.
  const bool pick_ports = options.pick_ports && options.write_config;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pick_ports) {
      command_port_ = FreeTcpPort();
      amplitude_port_ = FreeTcpPort();
      while (amplitude_port_ == command_port_) amplitude_port_ = FreeTcpPort();
      cfg.Set("Command", "CommandPort", command_port_)
          .Set("Command", "AmplitudePort", amplitude_port_);
    } else {
      command_port_ = std::stoi(cfg.Get("Command", "CommandPort").value_or("0"));
      amplitude_port_ = std::stoi(cfg.Get("Command", "AmplitudePort").value_or("0"));
    }
    cfg_ = cfg;
    if (options.write_config) cfg_.Write(config_path_);

    std::vector<std::string> argv = {
        options.program.empty() ? testsupport::ZuvConsolePath() : options.program};
    argv.insert(argv.end(), options.flags.begin(), options.flags.end());
    argv.push_back(options.command);
    argv.push_back(config_path_);
    ProcessOptions popts;
    popts.env = env_;
    popts.name = "daemon";
    popts.stdin_pipe = false;
    // Each attempt has its own state, so faults from a retried start do not show up in
    // StampFaults. The lambda holds a shared pointer, which keeps the state alive for as long as
    // the transform exists.
    std::shared_ptr<StampState> stamps = std::make_shared<StampState>();
    popts.transform = [stamps](Line& line) {
      if (line.stream != Stream::Out) return;
      std::lock_guard<std::mutex> lock(stamps->mu);
      if (IsLogStamp(line.text)) {
        // The stamp is copied before it is erased from the text. It keeps 23 characters, without
        // the closing colon and space, while all 25 leave the line, so the patterns see only the
        // message.
        line.stamp = line.text.substr(0, kStampLength - 2);
        line.text.erase(0, kStampLength);
        stamps->seen = true;
      } else if (stamps->seen) {
        stamps->faults.push_back(line.text);
      }
    };
    stamps_ = stamps;
    process_ = std::make_unique<Process>(argv, popts);
    if (!process_->Started()) {
      // Dropping the process makes Started() false and lets a later Start try again.
      process_.reset();
      return false;
    }
    if (!options.wait_started) return ready_ = true;
    std::string why;
    const StartOutcome outcome = WaitStarted(options, why);
    if (outcome == StartOutcome::Started) return ready_ = true;
    // With ports fixed by the configuration a retry would ask for the same ones again, so only
    // picked ports earn a second attempt.
    if (outcome == StartOutcome::BindingFailed && attempt == 0 && pick_ports) {
      // Only a process outside the tests can take a port FreeTcpPort gave.
      // The failed start may have reached a fake server already: a test
      // that counts the fake's connections then sees one more.
      process_->Stop();
      // Moving the process out keeps its transcript and PID, and frees process_ for the next
      // attempt.
      retried_ = std::move(process_);
      continue;
    }
    // The process stays in process_ with ready_ false, so its log can still be read; Stop or the
    // destructor ends it.
    ADD_FAILURE() << "the daemon did not start: " << why;
    return false;
  }
  return false;
}

// Builds the list of expected listening lines, then waits until all have been logged along with
// "Work: Started", or until a failure shows. With both ports enabled on a host with IPv6 loopback
// that is four lines, without IPv6 two; with neither enabled only "Work: Started" is needed.
Daemon::StartOutcome Daemon::WaitStarted(const DaemonOptions& options, std::string& why) {
  std::vector<std::string> listening;
  const bool v6 = HostHasIpv6Loopback();
  auto add = [&](const char* what, int port, const char* enabled_key) {
    if (cfg_.Get("Command", enabled_key).value_or("0") != "1") return;
    listening.push_back(std::string("Start listening: ") + what + ": 127.0.0.1:" +
                        std::to_string(port));
    if (v6) {
      listening.push_back(std::string("Start listening: ") + what + ": [::1]:" +
                          std::to_string(port));
    }
  };
  add("Command", command_port_, "CommandEnabled");
  add("Amplitude", amplitude_port_, "AmplitudeEnabled");
  bool binding_failed = false;
  bool exited = false;
  const bool done = process_->WaitFor(
      [&](const std::vector<Line>& lines, const std::optional<ExitStatus>& exit) {
        bool work = false;
        // Counted afresh from the lines on each call, so a line seen in an earlier call is not
        // added twice.
        size_t found = 0;
        for (const Line& l : lines) {
          if (l.text.rfind("ERROR: Listen binding: ", 0) == 0) {
            // A host without ::1 cannot bind it: that is no taken port.
            if (v6 || l.text.find("[::1]") == std::string::npos) binding_failed = true;
          }
          if (l.text == "Work: Started") work = true;
          for (const std::string& want : listening) {
            if (l.text == want) ++found;
          }
        }
        exited = exit.has_value();
        // A failed binding or an exit ends the wait at once instead of using up the whole bound.
        return binding_failed || exited || (work && found >= listening.size());
      },
      Within(options.start_bound));
  // Tested before the exit, because a daemon that logs the failure and then ends must still count
  // as a failed binding for Start to retry it.
  if (binding_failed) {
    why = "a listen binding failed";
    return StartOutcome::BindingFailed;
  }
  if (exited) {
    why = "it ended (" + process_->Exit()->Describe() + ")";
    return StartOutcome::Failed;
  }
  if (!done) {
    why = "no \"Work: Started\" and listening lines within " +
          std::to_string(Bound(options.start_bound).count()) + " ms";
    return StartOutcome::Failed;
  }
  return StartOutcome::Started;
}

std::vector<pid_t> Daemon::Pids() const {
  std::vector<pid_t> pids;
  if (retried_ && retried_->Pid() > 0) pids.push_back(retried_->Pid());
  if (process_ && process_->Pid() > 0) pids.push_back(process_->Pid());
  return pids;
}

std::optional<Line> Daemon::WaitLog(const LinePattern& pattern, TimePoint deadline, size_t from) {
  if (!process_) return std::nullopt;
  return process_->WaitLine(pattern, deadline, from);
}

bool Daemon::NoLog(const LinePattern& pattern, TimePoint until, size_t from) {
  // When no match comes this can wait until the given time; a match makes it false. Without a
  // process it is true at once.
  return !WaitLog(pattern, until, from).has_value();
}

size_t Daemon::CountLog(const LinePattern& pattern, size_t from) const {
  return process_ ? process_->Count(pattern, from) : 0;
}

std::vector<Line> Daemon::LogMatching(const LinePattern& pattern, size_t from) const {
  return process_ ? process_->Matching(pattern, from) : std::vector<Line>{};
}

std::vector<Line> Daemon::Log() const {
  return process_ ? process_->Lines() : std::vector<Line>{};
}

size_t Daemon::LogSize() const {
  return process_ ? process_->LineCount() : 0;
}

std::vector<std::string> Daemon::StampFaults() const {
  // The transform may be adding a fault at this moment, so the list is copied under the lock.
  std::lock_guard<std::mutex> lock(stamps_->mu);
  return stamps_->faults;
}

void Daemon::Signal(int sig) {
  if (process_) process_->Signal(sig);
}

bool Daemon::Running() const {
  return process_ && process_->Running();
}

std::optional<ExitStatus> Daemon::WaitExit(TimePoint deadline) {
  if (!process_) return std::nullopt;
  return process_->WaitExit(deadline);
}

// An empty result means either that nothing was started or that the process had not ended within
// the bound.
std::optional<ExitStatus> Daemon::Terminate(int sig, Ms bound) {
  if (!process_) return std::nullopt;
  process_->Signal(sig);
  return process_->WaitExit(Within(bound));
}

ExitStatus Daemon::Stop() {
  // The retried process is stopped as well, but the status returned is that of the current one.
  // process_ is kept, so the log can be read after the stop.
  if (retried_) retried_->Stop();
  if (!process_) return ExitStatus{};
  return process_->Stop();
}

std::string Daemon::Transcript(TimePoint origin) const {
  std::string text;
  if (retried_) {
    text += "-- the start retried with new ports:\n" + retried_->Transcript(origin) +
            "-- the start that counts:\n";
  }
  if (process_) text += process_->Transcript(origin);
  if (text.empty()) text = "(not started)\n";
  return text;
}

}  // namespace acceptance
