/*
 * Gives a test its processes and clears them away afterwards. The start methods keep each object
 * in a member list, so the references they return stay valid until the fixture goes, and note its
 * process group in groups_. TearDown() stops the listed objects first, then uses groups_ to tell
 * expected remains from processes that escaped. Reports and log stamps are checked after that, and
 * the dumps are printed last, so that failures found during teardown are explained too. Processes
 * get their environment from Env() at the moment they start.
 */
#include "tests/acceptance/support/acc_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/proc_table.h"
#include "tests/support/test_support.h"

namespace acceptance {

namespace {

std::string Getenv(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string CmdLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    // The kernel separates the arguments with NUL bytes; blanks make them readable in a failure
    // message. A process that is already gone gives an empty text.
    if (c == '\0') c = ' ';
  }
  return text;
}

// Reaps pid, waiting at most bound; true when reaped.
bool ReapWithin(pid_t pid, Ms bound) {
  // The pidfd becomes readable when the process ends, so poll() can sleep until then instead of
  // asking waitpid() over and over.
  const int pidfd = ::pidfd_open(pid, 0);
  const TimePoint end = Clock::now() + bound;
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is nothing left to wait for under this PID, which serves the caller as
    // well as reaping it here.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    // Checked after waitpid(), so even a bound of zero makes one attempt. Less than a whole
    // millisecond left counts as none.
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    if (left <= 0) break;
    // Without a pidfd there is nothing to sleep on, so the single attempt above has to do.
    if (pidfd < 0) break;
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  if (pidfd >= 0) ::close(pidfd);
  return reaped;
}

std::string Truncated(const std::string& text, size_t limit = 64 * 1024) {
  if (text.size() <= limit) return text;
  // The end is kept, because the last output is the nearest to the failure. A text of 70000 bytes
  // with the default limit of 65536 loses its first 4464.
  return "(first " + std::to_string(text.size() - limit) + " bytes left out)\n" +
         text.substr(text.size() - limit);
}

}  // namespace

std::string RunResult::Describe() const {
  std::string text = timed_out ? "timed out, killed" : exit.Describe();
  text += "; out: \"" + out + "\"";
  if (!err.empty()) text += "; err: \"" + err + "\"";
  return text;
}

AcceptanceTest::AcceptanceTest() = default;
AcceptanceTest::~AcceptanceTest() = default;

void AcceptanceTest::SetUp() {
  // Taken before anything is started, so that offsets in the dumps count from here.
  origin_ = Clock::now();
  // Orphans of the test's processes (a daemonized grandchild, a script the
  // daemon left) come back to this process, so the teardown finds them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  dir_ = std::make_unique<TestDir>();
  markers_ = std::make_unique<MarkerWatcher>(dir_->MarkersDir());
}

void AcceptanceTest::TearDown() {
  // The fake's dump is asked of the running program, so before it stops.
  if (HasFailure()) {
    for (const auto& f : fakes_) fake_dumps_.push_back(f->FailureDump());
  }
  // The order matters: ReapLeftovers() relies on the groups having been stopped, and a sanitizer
  // may write its report only while a process exits, so the reports are looked at after both.
  StopAll();
  ReapLeftovers();
  CheckSanitizerReports();
  for (const auto& d : daemons_) {
    for (const std::string& line : d->StampFaults()) {
      ADD_FAILURE() << "a log line without a valid stamp: \"" << line << "\"";
    }
  }
  if (HasFailure()) PrintFailureDumps();
  // Only now, since the dumps above still read the marker events.
  markers_.reset();
}

std::vector<std::string> AcceptanceTest::Env() const {
  const std::string sanitizer = dir_->SanitizerDir();
  std::vector<std::string> env = {
      "PATH=" + Getenv("PATH", "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "TZ=" + Getenv("TZ", "UTC"),
      "HOME=" + dir_->Home(),
      "ALSA_CONFIG_PATH=" + dir_->Home() + "/.asoundrc",
      "XDG_RUNTIME_DIR=" + dir_->Path("pulse/runtime"),
      "PULSE_SERVER=unix:" + dir_->PulseSocket(),
      "PULSE_CLIENTCONFIG=" + dir_->PulseClientConfig(),
      // Later keys win: the reports go into the test directory.
      "ASAN_OPTIONS=" + Getenv("ASAN_OPTIONS") + ":log_path=" + sanitizer + "/asan",
      "UBSAN_OPTIONS=" + Getenv("UBSAN_OPTIONS") + ":log_path=" + sanitizer + "/ubsan",
  };
  // Passed on only when set, so that an unset variable stays unset for the child and does not
  // become an empty one.
  for (const char* name : {"LSAN_OPTIONS", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [name, value] : extra_env_) {
    // The "=" belongs to the prefix, so that setting "TZ" does not replace an entry such as
    // "TZDIR=...". Entries from SetEnv() replace the defaults above and do not stand beside them
    // as duplicates.
    const std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& e : env) {
      if (e.rfind(prefix, 0) == 0) {
        e = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

void AcceptanceTest::SetEnv(const std::string& name, const std::string& value) {
  for (auto& [n, v] : extra_env_) {
    if (n == name) {
      v = value;
      return;
    }
  }
  extra_env_.emplace_back(name, value);
}

testsupport::PulseServer& AcceptanceTest::Pulse() {
  if (!pulse_) {
    pulse_ = std::make_unique<testsupport::PulseServer>(dir_->PulseDir(), Bound(Ms(10000)));
    if (pulse_->Pid() > 0) groups_.insert(pulse_->Pid());
  }
  return *pulse_;
}

bool AcceptanceTest::RestartPulse() {
  testsupport::PulseServer& pulse = Pulse();
  const bool ok = pulse.Restart(Bound(Ms(10000)));
  // A restart brings a new PID. The old one stays in the set, so remains of the killed server's
  // group are still recognised at teardown.
  if (pulse.Pid() > 0) groups_.insert(pulse.Pid());
  return ok;
}

Daemon& AcceptanceTest::StartDaemon(const Config& cfg, const DaemonOptions& options) {
  // The sound server comes first, so that its devices exist when the daemon opens them.
  if (cfg.UsesAudio()) Pulse();
  daemons_.push_back(std::make_unique<Daemon>(*dir_, Env()));
  Daemon& d = *daemons_.back();
  d.Start(cfg, options);
  // ReapLeftovers() needs these to accept what is left of the daemon's groups.
  for (pid_t pid : d.Pids()) groups_.insert(pid);
  return d;
}

Daemon& AcceptanceTest::LoggedIn(FakeServer& fake, Config cfg) {
  Daemon& d = StartDaemon(cfg.ServerPort(fake.MainPort()));
  // The steps below would only run into their time limits; the caller sees the cause through
  // Ready().
  if (!d.Ready()) return d;
  // The bound of 6000 outlasts the 5000 given in the command, so the fake's own answer about a
  // missed wait can still arrive.
  fake.Ok("wait main line 5000 RX0", Ms(6000));
  EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(2000)))) << Markers().Dump(Origin());
  // RX0 is the client's last login line, but the login ends only when the
  // server's answer to it has been read: until then a request to the
  // server is refused with "Not connected".
  EXPECT_TRUE(d.WaitLog(Is("Logged in at phase 3"), Bound(Ms(2000))));
  const RunResult list = RunZuv({"list", d.ConfigPath()});
  EXPECT_EQ(list.exit.code, 0) << list.Describe();
  return d;
}

Daemon& AcceptanceTest::CurrentDaemon() {
  if (daemons_.empty()) {
    ADD_FAILURE() << "no daemon was started";
    // A daemon that was not started gives the caller a valid reference to return. As the list is
    // no longer empty, a later call does not add the failure again.
    daemons_.push_back(std::make_unique<Daemon>(*dir_, Env()));
  }
  return *daemons_.back();
}

FakeServer& AcceptanceTest::StartFake(const std::string& program,
                                      const std::vector<std::string>& args) {
  fakes_.push_back(std::make_unique<FakeServer>(Env(), program, args));
  FakeServer& fake = *fakes_.back();
  fake.Start(Ms(10000));
  // Running() also shows that the process object exists, which Proc() dereferences without a
  // check.
  if (fake.Running()) groups_.insert(fake.Proc().Pid());
  return fake;
}

FakeServer& AcceptanceTest::StartRecordedFake() {
  FakeServer& fake = StartFake();
  const std::string path = Dir().Path("fake_dump.txt");
  // path is captured by value because the hook runs at teardown, long after this method has
  // returned. The file is read once the answer has come, not before.
  fake.SetFailureDump([path](FakeServer& f) {
    if (!f.Send("dump " + path, Ms(5000))) return std::string("(no dump)\n");
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  });
  return fake;
}

FakeServer& AcceptanceTest::CurrentFake() {
  if (fakes_.empty()) {
    ADD_FAILURE() << "no fake server was started";
    fakes_.push_back(std::make_unique<FakeServer>(Env()));
  }
  return *fakes_.back();
}

RunResult AcceptanceTest::RunZuv(const std::vector<std::string>& args, Ms bound) {
  std::vector<std::string> argv = {testsupport::ZuvConsolePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = Env();
  options.stdin_pipe = false;
  options.name = "zuvconsole";
  RunResult r;
  {
    Process p(argv, options);
    r.started = p.StartedAt();
    if (p.Pid() > 0) groups_.insert(p.Pid());
    const auto exit = p.WaitExit(Within(bound));
    if (!exit) {
      r.timed_out = true;
      // The bound is already used up, so no further grace is given.
      p.Stop(Ms(0));
    }
    // A child that keeps the pipes (it should not) is not waited for long.
    p.WaitOutputClosed(Clock::now() + Bound(Ms(2000)));
    r.exit = p.Exit().value_or(ExitStatus{});
    r.elapsed = std::chrono::duration_cast<Ms>(r.exit.at - r.started);
    r.out = p.RawOut();
    r.err = p.RawErr();
  }
  // Kept for PrintFailureDumps(), as the process object itself is gone by now.
  one_shots_.push_back(OneShot{argv, r});
  return r;
}

Process& AcceptanceTest::Play(const std::string& wav, const std::string& sink) {
  Pulse();
  others_.push_back(PlayWav(Env(), wav, sink));
  if (others_.back()->Pid() > 0) groups_.insert(others_.back()->Pid());
  return *others_.back();
}

bool AcceptanceTest::PlayAndWait(const std::string& wav, Ms bound, const std::string& sink) {
  Process& p = Play(wav, sink);
  const auto exit = p.WaitExit(Within(bound));
  // An exit by signal has to fail as well, so exited is tested before the code. A player that
  // timed out stays in others_ and is stopped at teardown.
  if (!exit || !exit->exited || exit->code != 0) {
    ADD_FAILURE() << "paplay " << wav << ": " << (exit ? exit->Describe() : "did not end")
                  << "\n"
                  << p.RawErr();
    return false;
  }
  return true;
}

MonitorRecorder& AcceptanceTest::Record(const std::string& source) {
  Pulse();
  recorders_.push_back(std::make_unique<MonitorRecorder>(Env(), source));
  if (recorders_.back()->Proc().Pid() > 0) groups_.insert(recorders_.back()->Proc().Pid());
  return *recorders_.back();
}

Process& AcceptanceTest::Spawn(const std::vector<std::string>& argv, ProcessOptions options) {
  // An empty list stands for "not set", so a process cannot be given an empty environment this
  // way.
  if (options.env.empty()) options.env = Env();
  others_.push_back(std::make_unique<Process>(argv, std::move(options)));
  if (others_.back()->Pid() > 0) groups_.insert(others_.back()->Pid());
  return *others_.back();
}

void AcceptanceTest::AddFailureDump(const std::string& title, std::function<std::string()> dump) {
  // dump runs in TearDown(), after the test body has returned, so it must not refer to the body's
  // local variables.
  dumps_.emplace_back(title, std::move(dump));
}

void AcceptanceTest::CheckSanitizerReports() {
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty range and no exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_->SanitizerDir(), ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    std::ifstream f(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.empty()) continue;
    ADD_FAILURE() << "sanitizer report " << entry.path().filename().string() << ":\n"
                  << Truncated(text);
    std::filesystem::rename(path, path + ".reported", ec);
  }
}

void AcceptanceTest::StopAll() {
  // Newest first, and ahead of the fakes, so that the daemons can still end with their server
  // present. PulseAudio goes last because daemons, players and recorders may be using it.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->Stop();
  for (auto& f : fakes_) f->Stop();
  for (auto& r : recorders_) r->Stop();
  for (auto& p : others_) p->Stop();
  if (pulse_) pulse_->Stop();
}

void AcceptanceTest::ReapLeftovers() {
  for (const testsupport::ProcEntry& child : testsupport::ChildProcesses()) {
    // Say the fixture started group 4000: a child 4005 still in that group is reaped quietly,
    // while a live child that moved to group 4005 is reported below. One that cannot be reaped in
    // time is reported too.
    if (child.State == 'Z' || groups_.count(child.Group) != 0) {
      // Ended, or a member of a group the teardown has just SIGKILLed: it
      // only has to be reaped.
      if (ReapWithin(child.Pid, Ms(5000))) continue;
    }
    // The command line is read before the kill, as /proc no longer has it once the process has
    // ended.
    ADD_FAILURE() << "process left behind: PID " << child.Pid << " (" << CmdLine(child.Pid)
                  << ")";
    ::kill(child.Pid, SIGKILL);
    // An unreaped child would remain a child of this process and could turn up in the teardown of
    // a later test.
    ReapWithin(child.Pid, Ms(5000));
  }
}

void AcceptanceTest::PrintFailureDumps() {
  std::ostringstream s;
  s << "\n==== the test's directory: " << dir_->Root() << "\n";
  for (size_t i = 0; i < daemons_.size(); ++i) {
    s << "==== daemon log" << (daemons_.size() > 1 ? " #" + std::to_string(i + 1) : "")
      << " (offsets from the test's start; ! = standard error)\n"
      << Truncated(daemons_[i]->Transcript(origin_));
  }
  s << "==== marker events\n" << markers_->Dump(origin_);
  for (size_t i = 0; i < fakes_.size(); ++i) {
    s << "==== fake server" << (fakes_.size() > 1 ? " #" + std::to_string(i + 1) : "") << "\n"
      << Truncated(fakes_[i]->Transcript(origin_));
    // fake_dumps_ is filled only if the test had failed before teardown; when the first failure
    // came later, it is empty and the index has to be checked.
    const std::string dump = i < fake_dumps_.size() ? fake_dumps_[i] : std::string();
    if (!dump.empty()) s << "---- its dump\n" << Truncated(dump);
  }
  for (const OneShot& o : one_shots_) {
    s << "==== command:";
    for (const std::string& a : o.argv) s << ' ' << a;
    s << "\n" << Offset(origin_, o.result.started) << "  " << o.result.Describe() << "\n";
  }
  for (const auto& p : others_) {
    s << "==== " << p->Name() << "\n" << Truncated(p->Transcript(origin_), 8192);
  }
  for (const auto& r : recorders_) {
    const auto chunks = r->Chunks();
    s << "==== parec: " << chunks.size() << " chunks\n"
      << Truncated(r->Proc().Transcript(origin_), 8192);
  }
  if (pulse_) s << "==== PulseAudio log\n" << Truncated(pulse_->Log(), 8192);
  for (const auto& [title, dump] : dumps_) s << "==== " << title << "\n" << Truncated(dump());
  std::cout << s.str() << std::flush;
}

}  // namespace acceptance
