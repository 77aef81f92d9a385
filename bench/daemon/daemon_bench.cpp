// The whole daemon's figures, measured from the outside with the acceptance
// harness: the built zuvconsole as a process of its own, logged in on the
// fake server program, moving audio through the harness's PulseAudio. Each
// benchmark is a fixture run that prints its figures with a baseline and the
// ratio:
//   Idle          CPU share against the same work done bare, and wake-ups
//                 per second, in total and per thread, against the floor of
//                 the daemon's own timers;
//   NullDevice    the same, idle on the ALSA null PCM (a device that never
//                 waits for its frames) for capture and playback, the audio
//                 thread's own share and wake-ups beside the whole process's,
//                 against the same work done bare on the same PCM at the
//                 pace of real time;
//   DuplexSpeech  CPU seconds per second of network and of local speech
//                 against the same work done bare, the idle figure beside it;
//   Allocations   calls of the C allocation functions per thread name and
//                 caller (the daemon's own code, or the library it called),
//                 made by the daemon with a counter preloaded
//                 (libzuv_alloc_count.so): per second of idle, per second,
//                 block and packet in the middle of an over (steady state),
//                 and per over (its start and end), over the same duplex
//                 turns as DuplexSpeech after two turns of warm-up; with
//                 ZUV_ALLOC_TRACE=FILE set, the counter also writes each
//                 call's stack to FILE;
//   Latency       from the fake's first speech packet to "ptt", to the
//                 playback stream's start and to the first sound at the
//                 sink's monitor, median and p90, beside the configured
//                 prebuffer, one device buffer and the stream latency the
//                 daemon logs; the first over after start on its own, next
//                 to the later overs; the floor beside them: the bare
//                 path's first write into a fresh playback stream to its
//                 first sound at the same monitor; and the pauses heard
//                 inside the bursts' speech.
// The CPU figures have two baselines, printed side by side:
//   same work     zuv_bare_pipeline, a process of its own on the same PCMs of
//                 the same PulseAudio, run beside the daemon over the same
//                 windows: each of the daemon's windows (idle, a network
//                 turn, a local turn) starts the bare pipeline's next one at
//                 the same moment, a line on its standard input. It does
//                 the device I/O, the conversions and GSM of the daemon's
//                 turns, with a stream open per direction change; measured
//                 as the whole process, like the daemon. Side by side,
//                 because this machine's speed drifts by 2-3x over minutes:
//                 a baseline measured before or after the daemon compares
//                 two different machines. DuplexSpeech also prints each
//                 turn's ratio and their median beside the whole run's;
//   compute only  the conversions and GSM alone, timed on this thread.
// Not a test: a run fails only when the daemon does not do the work being
// measured (no login, no speech), since its figures would then mean nothing.
// Options (after GoogleTest's own, e.g. --gtest_filter=*Idle*):
//   --quick                 short windows: 2 s warm-up, 10 s idle, 12 s of
//                           speech, 5 bursts
//   --warmup-seconds=N      before a measured window (default 5)
//   --idle-seconds=N        the idle window (default 60)
//   --duplex-seconds=N      speech in total, six alternating halves (60)
//   --bursts=N              latency bursts (20)
//   --rate=N                both devices' sample rate (48000)
//   --quality=Q             both converters' quality, NONE..SUPER (SUPER)
//   --cpu=N                 the daemon and the bare pipeline beside it both
//                           on core N: on a virtual machine whose cores
//                           stall apart, two processes on two cores are
//                           charged for different stalls
//   --program=PATH          another zuvconsole to measure (e.g. an older
//                           build, for Idle's resident memory)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/daemon/alloc_table.h"
#include "bench/daemon/bare_speech.h"
#include "bench/daemon/bench_figures.h"
#include "tests/acceptance/support/acc_fixture.h"

namespace bench {
namespace {

using acceptance::Clock;
using acceptance::Config;
using acceptance::Daemon;
using acceptance::FakeServer;
using acceptance::Ms;
using acceptance::TimePoint;

struct Options {
  int warmup_s = 5;
  int idle_s = 60;
  int duplex_s = 60;
  int bursts = 20;
  int rate = 48000;
  std::string quality = "SUPER";
  std::string program;  // empty: this build's zuvconsole
  int cpu = -1;         // the measured processes' core; -1: any
};
Options g_options;

// While it lives, processes spawned from this thread start on the core
// --cpu names (their threads inherit it); no effect without --cpu.
class OnMeasuredCpu {
 public:
  OnMeasuredCpu() {
    if (g_options.cpu < 0 || sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(g_options.cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    EXPECT_TRUE(pinned_) << "cannot run on core " << g_options.cpu;
  }
  ~OnMeasuredCpu() {
    if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OnMeasuredCpu(const OnMeasuredCpu&) = delete;
  OnMeasuredCpu& operator=(const OnMeasuredCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// The engine's longest sleep between two passes, in milliseconds.
constexpr double kEngineWaitMs = 130;
// The device buffers in 40-ms blocks: the configuration's defaults, written
// out so that the floors below follow what the daemon was given.
constexpr int kInFactor = 2;
constexpr int kOutFactor = 2;
// The fake's keep-alive: marker 0 once a second while the floor is idle.
constexpr int kKeepAliveMs = 1000;
// The fake's speech packets, 200 ms apart; the daemon sends at the same pace.
constexpr double kPacketsPerSecond = 5;

// The bare libraries' work in the daemon's geometry and qualities.
BareSpeechSetup BareSetup() {
  BareSpeechSetup setup;
  setup.rate = g_options.rate;
  setup.in_quality = g_options.quality;
  setup.out_quality = g_options.quality;
  setup.in_factor = kInFactor;
  setup.out_factor = kOutFactor;
  return setup;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Snapshot {
  TimePoint at;
  long long ticks = -1;
  long long nanos = -1;  // the process's CPU clock
  std::vector<acceptance::ThreadStats> threads;
};

Snapshot Take(pid_t pid) {
  Snapshot s;
  s.ticks = acceptance::CpuTicks(pid);
  s.nanos = acceptance::CpuNanos(pid);
  s.threads = acceptance::Threads(pid);
  s.at = Clock::now();
  return s;
}

double Seconds(const Snapshot& a, const Snapshot& b) {
  return acceptance::MsBetween(a.at, b.at) / 1000.0;
}

// CPU seconds between two snapshots.
double CpuSeconds(const Snapshot& a, const Snapshot& b) {
  if (a.nanos >= 0 && b.nanos >= a.nanos) return static_cast<double>(b.nanos - a.nanos) * 1e-9;
  return static_cast<double>(b.ticks - a.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The floor of wake-ups per second that the daemon's own timers set for a
// thread while idle; nothing when none is set for it.
std::optional<double> IdleFloor(const std::string& thread) {
  if (thread == "engine") return 1000.0 / kEngineWaitMs;
  if (thread == "audio") return 1000.0 / (kInFactor * 40);
  if (thread == "proto") return 1000.0 / kKeepAliveMs;
  if (thread == "player" || thread == "recorder" || thread == "executor") return 0.0;
  return std::nullopt;
}

// VmRSS of pid in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The allocation counter's table (alloc_table.h), made empty in a file and
// mapped for reading while the preloaded counter in the daemon fills it.
class AllocCounts {
 public:
  explicit AllocCounts(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::ftruncate(fd, sizeof(AllocTable)) == 0) {
      void* p = ::mmap(nullptr, sizeof(AllocTable), PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) table_ = static_cast<const AllocTable*>(p);
    }
    ::close(fd);
  }
  ~AllocCounts() {
    if (table_ != nullptr) ::munmap(const_cast<AllocTable*>(table_), sizeof(AllocTable));
  }
  AllocCounts(const AllocCounts&) = delete;
  AllocCounts& operator=(const AllocCounts&) = delete;

  bool Mapped() const { return table_ != nullptr; }
  const std::string& Path() const { return path_; }
  // The counts as they stand, by thread name and caller: "engine" for the
  // daemon's own code, "audio libpulse" for a library called on it.
  std::map<std::string, uint64_t> Take() const {
    std::map<std::string, uint64_t> out;
    if (table_ == nullptr) return out;
    const uint32_t used = table_->used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used && i < kAllocEntries; ++i) {
      const AllocEntry& e = table_->entries[i];
      std::string key(e.name, strnlen(e.name, sizeof(e.name)));
      const std::string library(e.library, strnlen(e.library, sizeof(e.library)));
      if (!library.empty()) key += " " + library;
      out[key] += e.count.load(std::memory_order_relaxed);
    }
    return out;
  }
  uint64_t Overflow() const {
    return table_ == nullptr ? 0 : table_->overflow.load(std::memory_order_relaxed);
  }

 private:
  std::string path_;
  const AllocTable* table_ = nullptr;
};

using AllocSnapshot = std::map<std::string, uint64_t>;

// b - a by name, added to sum.
void AddAllocs(std::map<std::string, double>& sum, const AllocSnapshot& a, const AllocSnapshot& b) {
  for (const auto& [name, count] : b) {
    const auto before = a.find(name);
    sum[name] += static_cast<double>(count - (before == a.end() ? 0 : before->second));
  }
}

// The threads the daemon starts and names itself; the others are the
// libraries' (the sound server client's, PortAudio's). name: a key of
// AllocCounts::Take.
bool OwnThread(const std::string& key) {
  const std::string name = key.substr(0, key.find(' '));
  for (const char* own : {"main", "engine", "audio", "audio-abort", "proto", "checker", "dynpass",
                          "listener", "command", "executor", "player", "recorder"}) {
    if (name == own) return true;
  }
  return false;
}

// "48000 Hz SUPER": what the converters do.
std::string Geometry() {
  return std::to_string(g_options.rate) + " Hz " + g_options.quality;
}

// What zuv_bare_pipeline reported for one phase.
struct BarePhase {
  std::string kind;
  double cpu = 0;   // CPU seconds of the whole process
  double wall = 0;  // seconds
  int opens = 0;    // stream opens
};

// The phases' totals of one kind.
BarePhase Total(const std::vector<BarePhase>& phases, const std::string& kind) {
  BarePhase sum;
  sum.kind = kind;
  for (const BarePhase& p : phases) {
    if (p.kind != kind) continue;
    sum.cpu += p.cpu;
    sum.wall += p.wall;
    sum.opens += p.opens;
  }
  return sum;
}

// "rx:5.000": a phase line of the bare pipeline.
std::string PhaseArg(const std::string& kind, double speech_s) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s:%.3f", kind.c_str(), speech_s);
  return text;
}

// "    reception    audio 0.0081  engine 0.0054 ... rest 0.0100": CPU
// seconds per second of speech by thread name, the threads with a share.
void PrintSplit(std::ostream& out, const std::string& kind,
                const std::map<std::string, double>& threads, double total, double speech_s) {
  char item[64];
  std::snprintf(item, sizeof(item), "    %-13s", kind.c_str());
  out << item;
  double listed = 0;
  for (const auto& [name, cpu] : threads) {
    listed += cpu;
    if (cpu / speech_s < 0.00005) continue;
    std::snprintf(item, sizeof(item), " %s %.4f", name.c_str(), cpu / speech_s);
    out << item;
  }
  std::snprintf(item, sizeof(item), " rest %.4f\n", std::max(0.0, total - listed) / speech_s);
  out << item;
}

void PrintThreads(std::ostream& out, const std::vector<ThreadDelta>& threads, bool floors) {
  char line[160];
  std::snprintf(line, sizeof(line), "    %-16s %8s %10s %10s%s\n", "thread", "tid", "CPU core",
                "wakes/s", floors ? "   floor/s   ratio" : "");
  out << line;
  for (const ThreadDelta& t : threads) {
    std::snprintf(line, sizeof(line), "    %-16s %8d %10.4f %10.2f",
                  (t.name + (t.started ? " *" : "")).c_str(), static_cast<int>(t.tid), t.cpu_share,
                  t.wakes_per_s);
    out << line;
    if (floors) {
      const auto floor = IdleFloor(t.name);
      if (!floor) {
        out << "         -";
      } else if (*floor == 0) {
        out << "    asleep   " << (t.wakes_per_s < 0.05 ? "yes" : "NO");
      } else {
        std::snprintf(line, sizeof(line), " %9.2f %7.2f", *floor, t.wakes_per_s / *floor);
        out << line;
      }
    }
    out << "\n";
  }
  out << "    (* began in the window; a thread that ended in it is not listed)\n";
}

class DaemonBench : public acceptance::AcceptanceTest {
 protected:
  // The configuration of every benchmark: the harness's base, logged in on
  // the fake's main server, audio through the test's PulseAudio.
  Config AudioConfig(const FakeServer& fake) const {
    Config cfg = BaseConfig().ServerPort(fake.MainPort()).UseAudio();
    cfg.Set("Audio", "InFactor", kInFactor);
    cfg.Set("Audio", "OutFactor", kOutFactor);
    cfg.Set("Audio", "InSampleRate", g_options.rate);
    cfg.Set("Audio", "OutSampleRate", g_options.rate);
    cfg.Set("Audio", "InQuality", g_options.quality);
    cfg.Set("Audio", "OutQuality", g_options.quality);
    return cfg;
  }

  // zuv_bare_pipeline's command line with the daemon's geometry and
  // qualities.
  static std::vector<std::string> BareArgv() {
    return {
        ZUV_BARE_PIPELINE,
        "--rate=" + std::to_string(g_options.rate),
        "--in-quality=" + g_options.quality,
        "--out-quality=" + g_options.quality,
        "--in-factor=" + std::to_string(kInFactor),
        "--out-factor=" + std::to_string(kOutFactor),
    };
  }

  // The bare pipeline's phases once it has ended, within bound: as it
  // reported them, its other lines into lines; a failure and nothing when
  // it failed or did not report expected phases.
  static std::vector<BarePhase> BarePhases(acceptance::Process& bare, size_t expected, Ms bound,
                                           std::vector<std::string>* lines = nullptr) {
    const auto status = bare.WaitExit(acceptance::Within(bound));
    std::vector<BarePhase> out;
    if (!status || !status->exited || status->code != 0) {
      ADD_FAILURE() << "the bare pipeline failed: " << bare.RawErr();
      return out;
    }
    const std::regex line("^phase (\\w+) cpu=([0-9.]+) wall=([0-9.]+) opens=(\\d+)$");
    for (const acceptance::Line& l : bare.Lines()) {
      if (lines != nullptr) lines->push_back(l.text);
      std::smatch m;
      if (!std::regex_match(l.text, m, line)) continue;
      out.push_back({m[1].str(), std::atof(m[2].str().c_str()), std::atof(m[3].str().c_str()),
                     std::atoi(m[4].str().c_str())});
    }
    if (out.size() != expected) {
      ADD_FAILURE() << "the bare pipeline reported " << out.size() << " of " << expected
                    << " phases: " << bare.RawOut();
      out.clear();
    }
    return out;
  }

  // Runs zuv_bare_pipeline through phases ("first:N", "idle:S", ...) on the
  // test's PCMs to its end; its phases as it reported them (a failure and
  // nothing when it did not run them all).
  std::vector<BarePhase> RunBare(const std::vector<std::string>& phases,
                                 std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> argv = BareArgv();
    double seconds = 0;
    for (const std::string& p : phases) {
      argv.push_back(p);
      // An over of "first:N" takes under 2 s.
      if (p.rfind("first:", 0) == 0) seconds += 2 * std::atof(p.c_str() + 6);
      // Each phase's seconds, speech and tail.
      for (size_t at = p.find(':'); p.rfind("first:", 0) != 0 && at != std::string::npos;
           at = p.find(':', at + 1)) {
        seconds += std::atof(p.c_str() + at + 1);
      }
    }
    acceptance::Process& bare = Spawn(argv);
    return BarePhases(bare, phases.size(), Ms(static_cast<long>(seconds * 1000) + 20000), lines);
  }

  // Starts zuv_bare_pipeline --follow beside the running daemon, on the
  // same capture PCM and playback sink of the same PulseAudio, and waits
  // until it captures; nothing (with a failure) when it did not start.
  // Each SendBare then starts its next window. The two do not hear each
  // other: both capture the monitor of the sink the test plays into and
  // play into the other sink, whose monitor neither captures. The playback
  // PCM also writes what it plays to a file: the bare pipeline's goes to a
  // file of its own, so that the daemon's stays whole.
  acceptance::Process* StartBareBeside() {
    std::ifstream in(Dir().Home() + "/.asoundrc");
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = conf.find(Dir().OutRaw());
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << Dir().OutRaw() << " in the ALSA configuration:\n" << conf;
      return nullptr;
    }
    conf.replace(at, Dir().OutRaw().size(), Dir().Path("bare-out.raw"));
    const std::string path = Dir().WriteFile("bare.asoundrc", conf);
    acceptance::ProcessOptions options;
    options.env = Env();
    for (std::string& e : options.env) {
      if (e.rfind("ALSA_CONFIG_PATH=", 0) == 0) e = "ALSA_CONFIG_PATH=" + path;
    }
    options.name = "bare";
    std::vector<std::string> argv = BareArgv();
    argv.push_back("--follow");
    const OnMeasuredCpu pin;
    acceptance::Process& bare = Spawn(argv, options);
    if (!bare.WaitLine(acceptance::Is("ready"), acceptance::Within(Ms(10000)))) {
      ADD_FAILURE() << "the bare pipeline did not start: " << bare.RawErr();
      return nullptr;
    }
    return &bare;
  }

  // Ends the bare pipeline's running window and starts the next: line is
  // "idle", "rx:S" or "tx:S".
  static void SendBare(acceptance::Process& bare, const std::string& line) {
    EXPECT_TRUE(bare.Send(line + "\n")) << "the bare pipeline has gone: " << bare.RawErr();
  }

  // Starts a daemon on cfg, logging in on the fake, which keeps the link
  // alive with marker 0 every second while the floor is idle; waits for the
  // login and the background capture. Nothing (with a failure) when either
  // did not come.
  Daemon* StartLoggedIn(FakeServer& fake, const Config& cfg) {
    fake.Ok("main keepalive " + std::to_string(kKeepAliveMs));
    acceptance::DaemonOptions options;
    options.program = g_options.program;
    Daemon& d = [&]() -> Daemon& {
      const OnMeasuredCpu pin;
      return StartDaemon(cfg, options);
    }();
    if (!d.Ready()) return nullptr;
    EXPECT_TRUE(Markers().WaitCreated("conn", acceptance::Within(Ms(5000)))) << "no login";
    EXPECT_TRUE(d.WaitLog(acceptance::Is("Audio stream started: CAPT_BACK"), Ms(5000)))
        << "no background capture";
    fake.Ok("wait main line 5000 RX0", Ms(6000));
    return HasFailure() ? nullptr : &d;
  }

  // The figures hold only when the daemon stayed logged in throughout.
  void ExpectStayedLoggedIn() {
    EXPECT_EQ(Markers().Count("conn", acceptance::MarkerEvent::Deleted), 0u)
        << "the daemon lost its login during the measurement";
  }

  // Lets the window pass, observed: no error line of the daemon comes in it.
  void Observe(Daemon& d, TimePoint until) {
    EXPECT_TRUE(d.NoLog(acceptance::Re("^ERROR"), until)) << "the daemon logged an error";
  }

  // One turn of phase_s seconds of speech: from the network (network: the
  // fake sends five packets a second, then marker 0; the roger sound
  // follows) or local (wav plays into the capture while "cos" is present;
  // the courtesy sound follows), to PTT released. at(i) is called
  // marks[i] after the start (marks ascending, within the speech). Fails
  // (fatally) when the turn did not happen.
  void RunTurn(Daemon& d, FakeServer& fake, const std::string& wav, bool network, int phase_s,
               int phase, const std::vector<Ms>& marks = {},
               const std::function<void(size_t)>& at = nullptr) {
    const TimePoint start = Clock::now();
    const TimePoint end = start + std::chrono::seconds(phase_s);
    const size_t from = d.LogSize();
    acceptance::Process* player = nullptr;
    if (network) {
      fake.Ok("main speech " + std::to_string(phase_s * 5) + " 1000 -10 1 end");
    } else {
      player = &Play(wav);
      Markers().Create("cos");
    }
    for (size_t i = 0; i < marks.size(); ++i) {
      Observe(d, start + marks[i]);
      at(i);
    }
    Observe(d, end);
    if (network) {
      const auto on = d.WaitLog(acceptance::Is("PTT: ON"), Ms(0), from);
      ASSERT_TRUE(on) << "no reception in phase " << phase;
      ASSERT_TRUE(d.WaitLog(acceptance::Is("PTT: OFF"), Ms(5000), on->index))
          << "PTT not released after phase " << phase;
    } else {
      Markers().Delete("cos");
      ASSERT_TRUE(d.WaitLog(acceptance::Is("TX is approved and started"), Ms(0), from))
          << "no transmission in phase " << phase;
      const auto courtesy =
          d.WaitLog(acceptance::Has("Service sound is started: COURTESY"), Ms(3000), from);
      ASSERT_TRUE(courtesy) << "no courtesy after phase " << phase;
      ASSERT_TRUE(d.WaitLog(acceptance::Is("PTT: OFF"), Ms(3000), courtesy->index));
      const auto played = player->WaitExit(acceptance::Within(Ms(3000)));
      EXPECT_TRUE(played && played->exited && played->code == 0) << player->RawErr();
    }
  }
};

// ---- Idle -------------------------------------------------------------------

TEST_F(DaemonBench, Idle) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  Daemon* d = StartLoggedIn(fake, AudioConfig(fake));
  ASSERT_NE(d, nullptr);
  // The same work beside it, over the same window.
  acceptance::Process* beside = StartBareBeside();
  ASSERT_NE(beside, nullptr);
  Observe(*d, Clock::now() + std::chrono::seconds(g_options.warmup_s));

  const Snapshot a = Take(d->Pid());
  SendBare(*beside, "idle");
  const long rss_a = ResidentKb(d->Pid());
  Observe(*d, a.at + std::chrono::seconds(g_options.idle_s));
  const Snapshot b = Take(d->Pid());
  beside->CloseStdin();
  const long rss_b = ResidentKb(d->Pid());
  ASSERT_GE(a.ticks, 0);
  ASSERT_GE(b.ticks, a.ticks);
  ExpectStayedLoggedIn();
  const std::vector<BarePhase> bare_run = BarePhases(*beside, 1, Ms(10000));
  ASSERT_FALSE(bare_run.empty());
  d->Stop();

  const double seconds = Seconds(a, b);
  const std::vector<ThreadDelta> threads = Deltas(a.threads, b.threads, seconds);
  const BareSpeechCost bare = MeasureBareSpeech(BareSetup());
  const double share = CpuSeconds(a, b) / seconds;
  const double bare_share = bare_run[0].cpu / bare_run[0].wall;
  const double floor = 1000.0 / kEngineWaitMs + 1000.0 / (kInFactor * 40) + 1000.0 / kKeepAliveMs;

  std::ostringstream out;
  PrintTitle(out, "Idle, logged in, marker 0 from the fake every " + std::to_string(kKeepAliveMs) +
                      " ms, background capture at " + Geometry() + ": " +
                      std::to_string(g_options.idle_s) + " s after " +
                      std::to_string(g_options.warmup_s) +
                      " s of warm-up, the same-work baseline beside the daemon (load " +
                      LoadAverage() + ")");
  out << "  same work: capture read from the same PCM, to float, " << g_options.rate << "->8000 "
      << g_options.quality << ", " << std::lround(bare_run[0].wall)
      << " s beside the daemon over the same window, whole process;\n"
         "  compute only: the conversions alone\n";
  PrintAgainstBoth(out, "CPU, share of one core", share, "core", bare_share, bare.capture);
  PrintFigure(out, "wake-ups, all threads", TotalWakes(threads), "/s", floor,
              "floor: engine 7.7 + capture 12.5 + protocol 1");
  out << "  per thread (floor: the engine's 130-ms wait, capture every InFactor x 40 ms,\n"
         "  the protocol's wake per marker; player, recorder and executor asleep):\n";
  PrintThreads(out, threads, true);
  PrintValue(out, "resident memory, window start", static_cast<double>(rss_a), "kB",
             std::to_string(g_options.warmup_s) + " s after the login");
  PrintValue(out, "resident memory, window end", static_cast<double>(rss_b), "kB",
             std::to_string(g_options.warmup_s + g_options.idle_s) + " s after the login");
  out << "  ratios: idle CPU " << Ratio(share, bare_share) << "x the same work, "
      << Ratio(share, bare.capture) << "x the compute only\n";
  std::cout << out.str() << std::flush;
}

// ---- Idle on a device that never waits --------------------------------------

TEST_F(DaemonBench, NullDevice) {
  // The ALSA null PCM of the test's .asoundrc, as the daemon's device lists
  // and PortAudio's name it.
  const std::string null_device = "default";
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  Config cfg = AudioConfig(fake);
  cfg.Set("Audio", "InDevice", "ALSA:" + null_device);
  cfg.Set("Audio", "OutDevice", "ALSA:" + null_device);
  Daemon* d = StartLoggedIn(fake, cfg);
  ASSERT_NE(d, nullptr);
  // The same work beside it: capture from the same PCM, paced by its own
  // clock, since the PCM does not wait.
  std::vector<std::string> argv = BareArgv();
  argv.push_back("--in-device=" + null_device);
  argv.push_back("--out-device=" + null_device);
  argv.push_back("--pace");
  argv.push_back("--follow");
  acceptance::Process* beside = nullptr;
  {
    acceptance::ProcessOptions options;
    options.name = "bare";
    const OnMeasuredCpu pin;
    beside = &Spawn(argv, options);
  }
  ASSERT_TRUE(beside->WaitLine(acceptance::Is("ready"), acceptance::Within(Ms(10000))))
      << "the bare pipeline did not start: " << beside->RawErr();
  Observe(*d, Clock::now() + std::chrono::seconds(g_options.warmup_s));

  const Snapshot a = Take(d->Pid());
  SendBare(*beside, "idle");
  Observe(*d, a.at + std::chrono::seconds(g_options.idle_s));
  const Snapshot b = Take(d->Pid());
  beside->CloseStdin();
  ASSERT_GE(a.ticks, 0);
  ASSERT_GE(b.ticks, a.ticks);
  ExpectStayedLoggedIn();
  const std::vector<BarePhase> bare_run = BarePhases(*beside, 1, Ms(10000));
  ASSERT_FALSE(bare_run.empty());
  const size_t paced = d->CountLog(acceptance::Re("^WARNING: AUDIO: .* faster than real time"));
  d->Stop();

  const double seconds = Seconds(a, b);
  const std::vector<ThreadDelta> threads = Deltas(a.threads, b.threads, seconds);
  const double share = CpuSeconds(a, b) / seconds;
  const double bare_share = bare_run[0].cpu / bare_run[0].wall;
  double audio_share = 0;
  double audio_wakes = 0;
  for (const ThreadDelta& t : threads) {
    if (t.name != "audio") continue;
    audio_share += t.cpu_share;
    audio_wakes += t.wakes_per_s;
  }

  std::ostringstream out;
  PrintTitle(
      out,
      "Idle on the ALSA null PCM (capture and playback), logged in, marker 0 from the "
      "fake every " +
          std::to_string(kKeepAliveMs) + " ms, background capture at " + Geometry() + ": " +
          std::to_string(g_options.idle_s) + " s after " + std::to_string(g_options.warmup_s) +
          " s of warm-up, the same-work baseline beside the daemon (load " + LoadAverage() + ")");
  out << "  same work: capture read from the same PCM, to float, " << g_options.rate << "->8000 "
      << g_options.quality << ", paced by its own clock, " << std::lround(bare_run[0].wall)
      << " s beside the daemon over the same window, whole process\n";
  PrintFigure(out, "CPU, whole daemon, share of one core", share, "core", bare_share, "same work");
  PrintFigure(out, "CPU, audio thread, share of one core", audio_share, "core", bare_share,
              "same work");
  PrintFigure(out, "wake-ups, audio thread", audio_wakes, "/s", 1000.0 / (kInFactor * 40),
              "one per capture buffer");
  PrintValue(out, "device named as paced", static_cast<double>(paced), "lines");
  out << "  per thread:\n";
  PrintThreads(out, threads, true);
  out << "  ratios: whole daemon " << Ratio(share, bare_share) << "x the same work, audio thread "
      << Ratio(audio_share, bare_share) << "x\n";
  std::cout << out.str() << std::flush;
}

// ---- Duplex speech ----------------------------------------------------------

TEST_F(DaemonBench, DuplexSpeech) {
  const int phase_s = std::max(2, g_options.duplex_s / 6);
  const std::string wav = Dir().Path("local.wav");
  // A little longer than the phase, so that the carrier ends while it plays.
  ASSERT_TRUE(acceptance::MakeTone(wav, 700, Ms(phase_s * 1000 + 300), -10));
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main tx approve 200");
  Daemon* d = StartLoggedIn(fake, AudioConfig(fake));
  ASSERT_NE(d, nullptr);
  // The same work beside it: each window of the daemon's starts one of
  // the bare pipeline's at the same moment.
  acceptance::Process* beside = StartBareBeside();
  ASSERT_NE(beside, nullptr);
  Observe(*d, Clock::now() + std::chrono::seconds(g_options.warmup_s));

  // The fixed cost, on the same daemon just before.
  const Snapshot idle_a = Take(d->Pid());
  SendBare(*beside, "idle");
  Observe(*d, idle_a.at + std::chrono::seconds(std::min(10, g_options.idle_s)));
  const Snapshot idle_b = Take(d->Pid());
  const double idle_share = CpuSeconds(idle_a, idle_b) / Seconds(idle_a, idle_b);

  // Each turn's window runs from one snapshot to the next: the daemon's
  // CPU seconds per turn and by thread name over the turns of each kind.
  std::vector<double> turn_cpu;
  std::map<std::string, double> rx_threads;
  std::map<std::string, double> tx_threads;
  double rx_wall = 0;
  double tx_wall = 0;
  const Snapshot& start = idle_b;
  Snapshot p = idle_b;
  const size_t speech_from = d->LogSize();
  for (int phase = 0; phase < 6; ++phase) {
    const bool network = phase % 2 == 0;
    SendBare(*beside, PhaseArg(network ? "rx" : "tx", phase_s));
    RunTurn(*d, fake, wav, network, phase_s, phase);
    if (HasFatalFailure()) return;
    const Snapshot q = Take(d->Pid());
    if (phase == 5) beside->CloseStdin();
    turn_cpu.push_back(CpuSeconds(p, q));
    for (const ThreadDelta& t : Deltas(p.threads, q.threads, Seconds(p, q))) {
      (network ? rx_threads : tx_threads)[t.name] += t.cpu_share * Seconds(p, q);
    }
    (network ? rx_wall : tx_wall) += Seconds(p, q);
    p = q;
  }
  const Snapshot& stop = p;
  const size_t opens = d->CountLog(acceptance::Has("Audio stream started: "), speech_from);
  const std::string decoded = fake.Ok("main decode");
  ExpectStayedLoggedIn();
  // Its idle window, then the six turns in order.
  const std::vector<BarePhase> bare_run = BarePhases(*beside, 7, Ms(10000));
  ASSERT_FALSE(bare_run.empty());
  d->Stop();
  const BarePhase bare_idle = Total(bare_run, "idle");
  const BarePhase bare_rx = Total(bare_run, "rx");
  const BarePhase bare_tx = Total(bare_run, "tx");
  double rx_cpu = 0;
  double tx_cpu = 0;
  // daemon / bare over each turn's window, by kind: [network].
  std::vector<double> turn_ratios[2];
  std::vector<double> all_ratios;
  for (size_t turn = 0; turn < turn_cpu.size(); ++turn) {
    const bool network = turn % 2 == 0;
    (network ? rx_cpu : tx_cpu) += turn_cpu[turn];
    const BarePhase& same = bare_run[turn + 1];
    EXPECT_EQ(same.kind, network ? "rx" : "tx") << "the bare pipeline's phase " << turn + 1;
    if (same.cpu > 0) {
      turn_ratios[network].push_back(turn_cpu[turn] / same.cpu);
      all_ratios.push_back(turn_cpu[turn] / same.cpu);
    }
  }

  const BareSpeechCost bare = MeasureBareSpeech(BareSetup());
  const double speech_s = 3.0 * phase_s;  // of each kind
  const double rx = rx_cpu / speech_s;
  const double tx = tx_cpu / speech_s;
  const double both = (rx_cpu + tx_cpu) / (2 * speech_s);
  const double same_rx = bare_rx.cpu / speech_s;
  const double same_tx = bare_tx.cpu / speech_s;
  const double same_both = (bare_rx.cpu + bare_tx.cpu) / (2 * speech_s);
  const double same_idle = bare_idle.cpu / bare_idle.wall;
  const double bare_both = (bare.rx + bare.tx) / 2;

  std::ostringstream out;
  PrintTitle(out, "Duplex speech at " + Geometry() + ": 3 x " + std::to_string(phase_s) +
                      " s network speech alternating with 3 x " + std::to_string(phase_s) +
                      " s local speech, the same-work baseline beside the daemon over the same"
                      " windows (load " +
                      LoadAverage() + ")");
  char walls[160];
  std::snprintf(walls, sizeof(walls),
                "network %.1f s, local %.1f s; same work: network %.1f s, local %.1f s", rx_wall,
                tx_wall, bare_rx.wall, bare_tx.wall);
  out << "  CPU seconds per second of speech (each turn counted with its tail: roger or\n"
         "  courtesy sound, PTT release; wall time of the turns: "
      << walls << ")\n";
  out << "  same work, beside the daemon (each of its windows began with the daemon's):\n"
         "  reception is gsm_decode, 8000->"
      << g_options.rate
      << ", to 16 bits, written to the\n  playback PCM; transmission is read from the capture"
         " PCM, to float, "
      << g_options.rate << "->8000,\n  gsm_encode; the tails on the playback PCM; "
      << bare_rx.opens + bare_tx.opens
      << " stream opens (one per direction change; the daemon's: " << opens
      << "), whole process;\n"
         "  compute only: the conversions and GSM alone\n";
  PrintAgainstBoth(out, "network speech (reception)", rx, "s/s", same_rx, bare.rx);
  PrintAgainstBoth(out, "local speech (transmission)", tx, "s/s", same_tx, bare.tx);
  PrintAgainstBoth(out, "both", both, "s/s", same_both, bare_both);
  PrintAgainstBoth(out, "idle beside it (fixed cost)", idle_share, "s/s", same_idle, bare.capture);
  out << "  the fake decoded: " << decoded << "\n";
  out << "  per thread over the " << static_cast<int>(Seconds(start, stop)) << " s of speech:\n";
  PrintThreads(out, Deltas(start.threads, stop.threads, Seconds(start, stop)), false);
  out << "  where the daemon's CPU goes, per second of speech (the rest: threads that\n"
         "  ended within a turn, chiefly the sound server client's of each stream):\n";
  PrintSplit(out, "reception", rx_threads, rx_cpu, speech_s);
  PrintSplit(out, "transmission", tx_threads, tx_cpu, speech_s);
  out << "  per turn against the same work (daemon CPU / bare CPU over the turn's window):\n";
  for (const bool network : {true, false}) {
    out << (network ? "    reception   " : "    transmission");
    for (double r : turn_ratios[network]) out << " " << Ratio(r, 1) << "x";
    out << "\n";
  }
  out << "  ratios against the same work (whole run, median of the turns): reception "
      << Ratio(rx, same_rx) << "x, median " << Ratio(Median(turn_ratios[1]), 1)
      << "x; transmission " << Ratio(tx, same_tx) << "x, median "
      << Ratio(Median(turn_ratios[0]), 1) << "x; both " << Ratio(both, same_both) << "x, median "
      << Ratio(Median(all_ratios), 1) << "x; idle " << Ratio(idle_share, same_idle)
      << "x\n  ratios against the compute only: reception " << Ratio(rx, bare.rx)
      << "x, transmission " << Ratio(tx, bare.tx) << "x, both " << Ratio(both, bare_both)
      << "x, idle " << Ratio(idle_share, bare.capture) << "x\n";
  std::cout << out.str() << std::flush;
}

// ---- Allocations ------------------------------------------------------------

// "    name       12.3 ...": one row of the allocation table, "-" for a
// figure without a base.
void PrintAllocRow(std::ostream& out, const std::string& name, const std::vector<double>& values) {
  char item[64];
  std::snprintf(item, sizeof(item), "    %-34s", name.c_str());
  out << item;
  for (double v : values) {
    std::snprintf(item, sizeof(item), " %9.2f", v);
    out << item;
  }
  out << "\n";
}

TEST_F(DaemonBench, Allocations) {
  const int phase_s = std::max(4, g_options.duplex_s / 6);
  const std::string wav = Dir().Path("local.wav");
  ASSERT_TRUE(acceptance::MakeTone(wav, 700, Ms(phase_s * 1000 + 300), -10));
  AllocCounts counts(Dir().Path("allocs.table"));
  ASSERT_TRUE(counts.Mapped());
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main tx approve 200");
  // The sound server first, so that only the daemon is counted.
  Pulse();
  SetEnv("LD_PRELOAD", ZUV_ALLOC_PRELOAD);
  SetEnv("ZUV_ALLOC_COUNTS", counts.Path());
  // Where the calls come from, when asked (alloc_count_preload.cpp).
  if (const char* trace = std::getenv("ZUV_ALLOC_TRACE")) SetEnv("ZUV_ALLOC_TRACE", trace);
  Daemon* d = StartLoggedIn(fake, AudioConfig(fake));
  SetEnv("LD_PRELOAD", "");
  SetEnv("ZUV_ALLOC_COUNTS", "");
  SetEnv("ZUV_ALLOC_TRACE", "");
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(counts.Take().empty()) << "the counter was not loaded into the daemon";
  const AllocSnapshot at_login = counts.Take();
  Observe(*d, Clock::now() + std::chrono::seconds(g_options.warmup_s));
  // Start-up: the first turn of each kind opens what later turns reuse.
  RunTurn(*d, fake, wav, true, phase_s, -2);
  if (HasFatalFailure()) return;
  RunTurn(*d, fake, wav, false, phase_s, -1);
  if (HasFatalFailure()) return;
  const AllocSnapshot warm = counts.Take();

  // Idle, logged in, once the last turn's streams have settled.
  Observe(*d, Clock::now() + std::chrono::seconds(2));
  const TimePoint idle_from = Clock::now();
  const AllocSnapshot idle_a = counts.Take();
  Observe(*d, idle_from + std::chrono::seconds(std::min(10, g_options.idle_s)));
  const AllocSnapshot idle_b = counts.Take();
  const double idle_s = acceptance::MsBetween(idle_from, Clock::now()) / 1000.0;

  // The turns; the steady window of each is its middle, a second after the
  // first packet or block to half a second before the last.
  std::map<std::string, double> steady[2];  // [network]
  std::map<std::string, double> whole[2];
  double steady_s[2] = {0, 0};
  int turns[2] = {0, 0};
  const std::vector<Ms> marks = {Ms(1000), Ms(phase_s * 1000 - 500)};
  for (int phase = 0; phase < 6; ++phase) {
    const bool network = phase % 2 == 0;
    const AllocSnapshot before = counts.Take();
    AllocSnapshot mid_a;
    TimePoint mid_from;
    RunTurn(*d, fake, wav, network, phase_s, phase, marks, [&](size_t i) {
      if (i == 0) {
        mid_a = counts.Take();
        mid_from = Clock::now();
      } else {
        AddAllocs(steady[network], mid_a, counts.Take());
        steady_s[network] += acceptance::MsBetween(mid_from, Clock::now()) / 1000.0;
      }
    });
    if (HasFatalFailure()) return;
    AddAllocs(whole[network], before, counts.Take());
    ++turns[network];
  }
  ExpectStayedLoggedIn();
  d->Stop();
  const AllocSnapshot total = counts.Take();

  std::map<std::string, double> idle;
  AddAllocs(idle, idle_a, idle_b);
  std::map<std::string, double> startup;
  AddAllocs(startup, {}, at_login);
  std::map<std::string, double> first_turns;
  AddAllocs(first_turns, at_login, warm);
  const double blocks_per_s = 1000.0 / (kInFactor * 40);

  std::ostringstream out;
  PrintTitle(out,
             "Allocations (malloc, calloc, realloc and the aligned forms; operator new\n"
             "  through malloc) by thread name and caller at " +
                 Geometry() + ": " + std::to_string(std::lround(idle_s)) + " s idle, then 3 x " +
                 std::to_string(phase_s) + " s network speech alternating with 3 x " +
                 std::to_string(phase_s) + " s local speech, after the first two turns");
  char line[200];
  std::snprintf(line, sizeof(line), "    %-34s %9s %9s %9s %9s %9s %9s %9s %9s\n",
                "thread [library]", "idle/s", "idle/blk", "rx/s", "rx/blk", "rx/pkt", "tx/s",
                "tx/blk", "tx/pkt");
  out << "  steady state: idle, and the middle of each over (" << blocks_per_s
      << " blocks/s of capture or playback, " << kPacketsPerSecond << " packets/s):\n";
  out << line;
  std::set<std::string> names;
  for (const auto& [name, c] : total) names.insert(name);
  // 2: the daemon's code on its threads; 1: libraries it calls on them;
  // 0: the libraries' own threads.
  const char* const sections[] = {"   the libraries' own threads:\n",
                                  "   libraries called on the daemon's threads:\n",
                                  "   the daemon's own code, by thread:\n"};
  auto section_of = [](const std::string& key) {
    if (!OwnThread(key)) return 0;
    return key.find(' ') == std::string::npos ? 2 : 1;
  };
  for (int section = 2; section >= 0; --section) {
    out << sections[section];
    for (const std::string& name : names) {
      if (section_of(name) != section) continue;
      const double i = idle[name] / idle_s;
      const double rx = steady_s[1] > 0 ? steady[1][name] / steady_s[1] : 0;
      const double tx = steady_s[0] > 0 ? steady[0][name] / steady_s[0] : 0;
      PrintAllocRow(out, name,
                    {i, i / blocks_per_s, rx, rx / blocks_per_s, rx / kPacketsPerSecond, tx,
                     tx / blocks_per_s, tx / kPacketsPerSecond});
    }
  }
  out << "  per over (whole turns, start to PTT released; the steady part included), and\n"
         "  start-up (to the login) and the first two turns, in all:\n";
  std::snprintf(line, sizeof(line), "    %-34s %9s %9s %9s %9s\n", "thread [library]", "rx over",
                "tx over", "start-up", "1st turns");
  out << line;
  for (int section = 2; section >= 0; --section) {
    out << sections[section];
    for (const std::string& name : names) {
      if (section_of(name) != section) continue;
      PrintAllocRow(out, name,
                    {turns[1] ? whole[1][name] / turns[1] : 0,
                     turns[0] ? whole[0][name] / turns[0] : 0, startup[name], first_turns[name]});
    }
  }
  if (counts.Overflow() > 0) out << "  (" << counts.Overflow() << " calls found the table full)\n";
  std::cout << out.str() << std::flush;
}

// ---- Latency ----------------------------------------------------------------

// The numbers of the daemon's log lines that match re (its first group).
std::vector<double> LoggedNumbers(Daemon& d, const std::string& re) {
  std::vector<double> values;
  const std::regex pattern(re);
  for (const acceptance::Line& line : d.LogMatching(acceptance::Re(re))) {
    std::smatch m;
    if (std::regex_search(line.text, m, pattern)) values.push_back(std::atof(m[1].str().c_str()));
  }
  return values;
}

// Waits until the monitor has carried quiet of silence (no chunk reaching
// -30 dBFS) since its last sound; false at deadline.
bool WaitQuiet(acceptance::MonitorRecorder& monitor, Ms quiet, TimePoint deadline) {
  const size_t needed = static_cast<size_t>(monitor.Rate() * quiet.count() / 1000);
  for (;;) {
    const auto chunks = monitor.Chunks();
    size_t end = 0;  // just past the last loud sample
    size_t total = 0;
    for (const auto& c : chunks) {
      total = c.first + c.count;
      if (c.peak_dbfs >= -30) end = total;
    }
    if (total - end >= needed) return true;
    // Sleeps until 20 ms more have come.
    if (!monitor.WaitSamples(total + static_cast<size_t>(monitor.Rate() / 50), deadline)) {
      return false;
    }
  }
}

TEST_F(DaemonBench, Latency) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  Config cfg = AudioConfig(fake);
  cfg.Set("System", "LogAudioDeviceLatency", 1);
  Daemon* d = StartLoggedIn(fake, cfg);
  ASSERT_NE(d, nullptr);
  acceptance::MonitorRecorder& monitor = Record("zuvrx.monitor");
  ASSERT_TRUE(monitor.WaitSamples(4800, acceptance::Within(Ms(5000))));

  std::vector<double> to_ptt;
  std::vector<double> to_open;
  std::vector<double> to_sound;
  std::vector<size_t> sound_at;  // each burst's first sounding sample at the monitor
  for (int burst = 0; burst < g_options.bursts; ++burst) {
    // What the sink still had of the last roger sound has played out.
    ASSERT_TRUE(WaitQuiet(monitor, Ms(300), acceptance::Within(Ms(5000))))
        << "the monitor did not fall silent before burst " << burst;
    const size_t from = d->LogSize();
    const std::string answer = fake.Ok("main speech 3 1000 -10 1 end");
    const auto first = acceptance::FieldTime(answer, "first");
    ASSERT_TRUE(first) << answer;
    const auto ptt = Markers().WaitCreated("ptt", acceptance::After(*first, Ms(3000)), *first);
    ASSERT_TRUE(ptt) << "no PTT for burst " << burst;
    const auto sound = monitor.WaitSound(-30, acceptance::After(*first, Ms(3000)), *first);
    ASSERT_TRUE(sound) << "no sound at the monitor for burst " << burst;
    // The log line is stamped when the harness reads it: an upper bound of
    // when the audio thread had the stream started.
    const auto opened = d->WaitLog(acceptance::Is("Audio stream started: PLAY"), Ms(3000), from);
    ASSERT_TRUE(opened) << "no playback stream for burst " << burst;
    to_ptt.push_back(acceptance::MsBetween(*first, ptt->at));
    to_open.push_back(acceptance::MsBetween(*first, opened->at));
    to_sound.push_back(acceptance::MsBetween(*first, sound->at));
    sound_at.push_back(sound->first);
    // The next burst starts from the same state: the roger sound played,
    // PTT released, the playback stream closed and capture back.
    ASSERT_TRUE(Markers().WaitDeleted("ptt", acceptance::Within(Ms(6000)), ptt->at));
    const auto stopped = d->WaitLog(acceptance::Is("Audio stream stopped: PLAY"), Ms(3000), from);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(
        d->WaitLog(acceptance::Is("Audio stream started: CAPT_BACK"), Ms(3000), stopped->index));
  }

  ExpectStayedLoggedIn();
  // Pauses inside each burst's speech: from its first sample at -30 dBFS
  // or more, through the 600 ms the three packets hold, the runs of 1 ms or
  // more below that (a 1-kHz tone crosses it in a few samples).
  const std::vector<int16_t> heard = monitor.Samples();
  const size_t ms1 = static_cast<size_t>(monitor.Rate() / 1000);
  int pauses = 0;
  size_t pause_samples = 0;
  size_t longest = 0;
  for (size_t from : sound_at) {
    size_t a = from;
    while (a < heard.size() && std::abs(int{heard[a]}) < 1036) ++a;
    const size_t b = std::min(heard.size(), a + 600 * ms1);
    for (size_t x = a, run = 0; x < b; ++x) {
      run = std::abs(int{heard[x]}) < 1036 ? run + 1 : 0;
      if (run == ms1) ++pauses;
      if (run >= ms1) {
        pause_samples += run == ms1 ? ms1 : 1;
        longest = std::max(longest, run);
      }
    }
  }
  const std::vector<double> stream =
      LoggedNumbers(*d, "OutputStreamLatency\\{PA\\} \\(ms\\): (\\d+)");
  d->Stop();
  const double buffer_ms = kOutFactor * 40;
  // CTCSSWakeTime, the silence a playback that keys the radio starts with:
  // none by default.
  const double prebuffer_ms = 0;

  // The floor, on the same sink and monitor: the bare path writes a first
  // buffer into a fresh playback stream of the daemon's geometry, once per
  // over; from the start of that write to the first sound at the monitor
  // is the device buffer and the sound server's latency, with nothing of
  // the program's.
  std::vector<std::string> bare_lines;
  ASSERT_FALSE(RunBare({"first:" + std::to_string(g_options.bursts)}, &bare_lines).empty());
  std::vector<double> bare_sound;
  std::vector<double> bare_write;
  const std::regex first_line("^first at=(\\d+) returned=(\\d+)$");
  for (const std::string& line : bare_lines) {
    std::smatch m;
    if (!std::regex_match(line, m, first_line)) continue;
    const TimePoint at(std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(std::atoll(m[1].str().c_str()))));
    const TimePoint returned(std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(std::atoll(m[2].str().c_str()))));
    const auto sound = monitor.WaitSound(-30, Clock::now(), at);
    ASSERT_TRUE(sound) << "no sound at the monitor after the bare path's write at " << m[1];
    bare_sound.push_back(acceptance::MsBetween(at, sound->at));
    bare_write.push_back(acceptance::MsBetween(at, returned));
  }
  ASSERT_EQ(bare_sound.size(), static_cast<size_t>(g_options.bursts)) << "bare path's overs";
  const double floor_ms = prebuffer_ms + Median(bare_sound);

  std::ostringstream out;
  PrintTitle(out, "Latency over " + std::to_string(to_ptt.size()) +
                      " bursts of 3 packets, from the fake's first packet write (load " +
                      LoadAverage() + ")");
  PrintValue(out, "configured prebuffer", prebuffer_ms, "ms", "CTCSSWakeTime");
  PrintValue(out, "one device buffer", buffer_ms, "ms", "OutFactor x 40 ms");
  PrintValue(out, "stream latency, daemon's log", Median(stream), "ms",
             "median of " + std::to_string(stream.size()) +
                 " OutputStreamLatency{PA} lines: the buffer PortAudio asked for");
  PrintValue(out, "bare path: first write to sound, median", Median(bare_sound), "ms",
             "the floor: a fresh stream of the same geometry on the same sink, " +
                 std::to_string(bare_sound.size()) + " overs");
  PrintValue(out, "bare path: first write to sound, p90", Percentile(bare_sound, 90), "ms");
  PrintValue(out, "bare path: first write returns, median", Median(bare_write), "ms");
  // The first burst is the first over after start; the later ones come
  // each after the last one's roger sound.
  const std::vector<double> later_ptt(to_ptt.begin() + 1, to_ptt.end());
  const std::vector<double> later_open(to_open.begin() + 1, to_open.end());
  const std::vector<double> later_sound(to_sound.begin() + 1, to_sound.end());
  PrintFigure(out, "to \"ptt\", median", Median(to_ptt), "ms", kEngineWaitMs,
              "one engine wait, were it not woken");
  PrintFigure(out, "to \"ptt\", p90", Percentile(to_ptt, 90), "ms", kEngineWaitMs,
              "one engine wait");
  PrintFigure(out, "to sound at the monitor, median", Median(to_sound), "ms", floor_ms,
              "floor: prebuffer + the bare path's first write to sound");
  PrintFigure(out, "to sound at the monitor, p90", Percentile(to_sound, 90), "ms", floor_ms,
              "floor");
  if (!later_sound.empty()) {
    out << "  the first over after start against the " << later_sound.size()
        << " later overs (medians):\n";
    PrintFigure(out, "first over: to \"ptt\"", to_ptt[0], "ms", Median(later_ptt), "later overs");
    PrintFigure(out, "first over: to stream started", to_open[0], "ms", Median(later_open),
                "later overs; from the log line's arrival");
    PrintFigure(out, "first over: to sound", to_sound[0], "ms", Median(later_sound), "later overs");
    PrintValue(out, "later overs: to sound, p90", Percentile(later_sound, 90), "ms");
    PrintFigure(out, "first over: to sound", to_sound[0], "ms", floor_ms, "floor");
    PrintFigure(out, "later overs: to sound, median", Median(later_sound), "ms", floor_ms, "floor");
    PrintFigure(out, "later overs: to sound, p90", Percentile(later_sound, 90), "ms",
                Percentile(bare_sound, 90), "the bare path's p90");
  }
  out << "  pauses inside the speech (runs of 1 ms or more under -30 dBFS in each burst's\n"
         "  600 ms from its first sound): "
      << pauses << " in " << sound_at.size() << " bursts, "
      << static_cast<double>(pause_samples) / static_cast<double>(ms1) << " ms in all, longest "
      << static_cast<double>(longest) / static_cast<double>(ms1) << " ms\n";
  out << "  each burst, to \"ptt\" / to stream started / to sound (ms):";
  for (size_t i = 0; i < to_ptt.size(); ++i) {
    char item[64];
    std::snprintf(item, sizeof(item), "%s %.0f/%.0f/%.0f", i % 8 == 0 ? "\n   " : "", to_ptt[i],
                  to_open[i], to_sound[i]);
    out << item;
  }
  out << "\n  (the monitor is read by parec with a 10-ms latency; a chunk is stamped when it\n"
         "  arrives)\n";
  std::cout << out.str() << std::flush;
}

bool ParseInt(const std::string& arg, const std::string& name, int& value) {
  const std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = std::atoi(arg.c_str() + prefix.size());
  return true;
}

bool ParseQuality(const std::string& arg, std::string& quality) {
  const std::string prefix = "--quality=";
  if (arg.rfind(prefix, 0) != 0) return false;
  const std::string q = arg.substr(prefix.size());
  for (const char* known : {"NONE", "LOW", "MEDIUM", "HIGH", "SUPER"}) {
    if (q == known) {
      quality = q;
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bench::Options& o = bench::g_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      o.warmup_s = 2;
      o.idle_s = 10;
      o.duplex_s = 12;
      o.bursts = 5;
    } else if (!bench::ParseInt(arg, "warmup-seconds", o.warmup_s) &&
               !bench::ParseInt(arg, "idle-seconds", o.idle_s) &&
               !bench::ParseInt(arg, "duplex-seconds", o.duplex_s) &&
               !bench::ParseInt(arg, "bursts", o.bursts) && !bench::ParseInt(arg, "rate", o.rate) &&
               !bench::ParseInt(arg, "cpu", o.cpu) && !bench::ParseQuality(arg, o.quality) &&
               !(arg.rfind("--program=", 0) == 0 && !(o.program = arg.substr(10)).empty())) {
      std::cerr << "unknown option " << arg
                << "\nusage: zuv_daemon_bench [gtest options] [--quick] [--warmup-seconds=N]"
                   " [--idle-seconds=N] [--duplex-seconds=N] [--bursts=N] [--rate=N]"
                   " [--quality=NONE|LOW|MEDIUM|HIGH|SUPER] [--cpu=N] [--program=PATH]\n";
      return 2;
    }
  }
  if (o.warmup_s < 0 || o.idle_s < 1 || o.duplex_s < 1 || o.bursts < 1 || o.rate < 8000 ||
      o.rate > 192000 || o.rate % 25 != 0 || o.cpu < -1 || o.cpu >= CPU_SETSIZE) {
    std::cerr << "durations and bursts must be positive, the rate a multiple of 25, the core"
                 " a core's number\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
