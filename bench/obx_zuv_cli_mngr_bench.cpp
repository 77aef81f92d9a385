// The engine thread's costs, beside their baselines:
// - post to handled: another thread posts a code-57 record and wakes the
//   engine; the time until the engine has dispatched it (the audio port's
//   hung query inside the row wakes the poster back), against the bare
//   eventfd ping-pong of two waiters (as BM_WakeLatency_Eventfd). Counters:
//   baseline and engine round trips (median, p99), the ratio, and heap
//   allocations per trip (the record is one);
// - a level report: a code-48 record (audio alive, the level step, the
//   line refresh) followed by a code 57, against two code-57 records
//   (median, p99, ratio, allocations per pair: the two records);
// - idle: passes per second and the engine thread's CPU time per second
//   with every worker idle (read on the engine thread at each pass); and
//   the same with the audio thread's background capture levels coming in
//   (engine wake-ups per second against the pass timer's floor);
// - the speech drain: a received burst (a start, 25 blocks, a stop) drained
//   through the state machine into an audio port that plays at once,
//   against the bare TZUVQueueFlat::GetArray of the same records with the
//   blocks returned to the pool (median per burst, ratio, allocations per
//   block);
// - the speech paths with the high-pass filter (order 40) and the gain
//   control on in both directions: 64 captured blocks to the protocol
//   (CopyCaptureToProto) against one PopArray, the bare RunHighPass and
//   AgcProcess over the same blocks and one PushArray; 64 received blocks
//   to the audio thread (the flat queue's data run) against one GetArray,
//   the same processing and the blocks back to the pool (median per batch,
//   ratio, allocations per block).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/dsp/obx_agc.h"
#include "audio/dsp/obx_hpf.h"
#include "bench/bench_alloc_counter.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "engine/obx_zuv_cli_mngr.h"
#include "engine/obx_zuv_event_queue.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "tests/support/engine_rig/engine_test_access.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTrips = 20000;

int64_t Ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

double Median(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : static_cast<double>(v[v.size() / 2]);
}

double P99(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : static_cast<double>(v[v.size() * 99 / 100]);
}

// ---- Idle workers.

class QuietAudio : public TZUVAudioPort {
 public:
  explicit QuietAudio(TObxPoolBuffers& pool) : pool_(pool), capture_(&pool, 250) {}
  int32_t CaptStartBack() override { return 0; }
  int32_t CaptStart() override { return 0; }
  int32_t CaptStop() override { return 0; }
  int32_t PlayStart(int32_t, int32_t, bool, int32_t) override { return 0; }
  int32_t PlayStop() override { return 0; }
  int32_t StopCurrent() override { return 0; }
  // Played at once: the blocks go back to the pool.
  void PlayPCMArray(void* const* blocks, int32_t count) override {
    if (count > 0) pool_.FreeList.PutArray(blocks, count);
  }
  void ClearQueue() override {}
  void TrimPreCaptured() override {}
  void SetPlayBufferLimit(int32_t) override {}
  void SetHardwareHung(bool) override {}
  void CheckRequests(uint32_t) override {}
  void SetTestTone(bool) override {}
  void TakeSkippedCounters(int32_t& a, int32_t& q) override { a = q = 0; }
  int32_t RoundToPlayBuffer(int32_t ms) const override { return ms; }
  int32_t PlayBuffersToMs(int32_t n) const override { return n * 80; }
  int32_t CaptBuffersToMs(int32_t n) const override { return n * 80; }
  TZUVAudioMode Mode() const override { return AMODE_CAPT_BACK; }
  // Called by the rows of codes 57, 48 and 49: every signal_every-th call
  // is the handled signal.
  bool Hung() const override {
    if (on_handled != nullptr && ++hung_calls % signal_every == 0) on_handled->Wake();
    return false;
  }
  bool PlayQueueHasBlocks() const override { return false; }
  bool PlayQueueReset() const override { return true; }
  void SetPlaySilent(bool) override {}
  TObxPoolFifo& CaptureFifo() override { return capture_; }
  void TerminateAndWake() override { finished_ = true; }
  bool Running() const override { return !finished_; }
  bool Finished() const override { return finished_; }
  TWaiter2Base* on_handled = nullptr;
  mutable uint64_t hung_calls = 0;  // engine thread only
  uint64_t signal_every = 1;

 private:
  TObxPoolBuffers& pool_;
  TObxPoolFifo capture_;
  std::atomic<bool> finished_{false};
};

class QuietRadio : public TZUVRadioPort {
 public:
  bool SetSignalLine(TZUVIfcSignalType, const std::u16string&, std::u16string&) override {
    return false;
  }
  void AddStaticLines(const std::u16string&, TZUVIfcErrorList&) override {}
  TZUVSignalInfo GetLineStatus(TZUVIfcSignalType) const override { return TZUVSignalInfo(); }
  int32_t SetSignal(TZUVIfcSignalType, bool, uint32_t) override { return 0; }
  bool GetSignal(TZUVIfcSignalType, int32_t, bool&, uint32_t) override { return false; }
  void ResetInput(TZUVIfcSignalType) override {}
  void RefreshSignal(TZUVIfcSignalType) override {}
  void RefreshStaticLines() override {}
  int32_t SetStaticLines(bool, uint32_t) override { return 0; }
  void OutputsOff(uint32_t, bool) override {}
  void OpenDevices(bool, uint32_t) override {}
  // Called once per pass on the engine thread: its CPU clock is read here.
  void CheckDevices(uint32_t) override {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu_ns.store(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
  }
  bool HasLine(TZUVIfcSignalType) const override { return false; }
  // 0: every capture level may matter (each one wakes the engine);
  // INT32_MAX: COS does not read the level.
  int32_t LevelFloor(TZUVIfcSignalType) const override { return level_floor; }
  bool QueryLine(TZUVIfcSignalType, uint32_t, void*, int32_t) override { return false; }
  void FreeSignalLine(TZUVIfcSignalType) override {}
  void ClearStaticLines() override {}
  std::atomic<int64_t> cpu_ns{0};
  int32_t level_floor = 0;
};

class QuietPlayer : public TZUVPlayerPort {
 public:
  bool IsSoundEnabled(TZUVServiceSound) const override { return false; }
  void PlayServiceSound(TZUVServiceSound, bool) override {}
  void StopSound() override {}
  void QueueFile(const std::u16string&) override {}
  int32_t QueuedFileCount() const override { return 0; }
  void PlayQueuedFiles() override {}
  int32_t BlockCount() const override { return 0; }
  int32_t TakeBlocks(void**, int32_t) override { return 0; }
  void PauseFeed() override {}
  void ResumeFeed() override {}
  void SetConnectSoundFile(const std::u16string&) override {}
  void SetRogerSoundFile(const std::u16string&) override {}
  std::u16string SoundFilePath(TZUVServiceSound) const override { return std::u16string(); }
  bool PopStartedExternalFile(std::u16string&) override { return false; }
  void TerminateAndWake() override { finished_ = true; }
  bool Running() const override { return !finished_; }
  bool Finished() const override { return finished_; }

 private:
  std::atomic<bool> finished_{false};
};

class QuietRecorder : public TZUVRecorderPort {
 public:
  bool RecordsReceived() const override { return false; }
  bool RecordsOwn() const override { return false; }
  void SetTalkerText(const std::u16string&) override {}
  void SetOwnIdText(const std::u16string&) override {}
  void Prepare(uint8_t, const std::u16string&, const std::u16string&, const std::u16string&,
               const std::u16string&, const std::u16string&) override {}
  void Approve() override {}
  void WriteData(const void*, int32_t) override {}
  void Finish() override {}
  void Discard() override {}
  void TerminateAndWake() override { finished_ = true; }
  bool Running() const override { return !finished_; }
  bool Finished() const override { return finished_; }

 private:
  std::atomic<bool> finished_{false};
};

class QuietExecutor : public TZUVExecutorPort {
 public:
  void SetTempDir(const std::u16string&) override {}
  void StartJob(const std::u16string&, const std::u16string&, const std::u16string&) override {}
  void Cancel() override {}
  bool PopLine(std::u16string&) override { return false; }
  bool JobActive() const override { return false; }
  void Terminate() override { finished_ = true; }
  bool Running() const override { return !finished_; }
  bool Finished() const override { return finished_; }

 private:
  std::atomic<bool> finished_{false};
};

class QuietStarter : public TZUVProcessStarter {
 public:
  int32_t RunProcess(const std::u16string&, const std::vector<std::u16string>&,
                     std::u16string&) override {
    return 0;
  }
  void ReapFinished() override {}
};

class QuietFactory : public TZUVWorkerFactory {
 public:
  std::unique_ptr<TZUVAudioPort> MakeAudio(const TZUVAudioContext& c) override {
    auto p = std::make_unique<QuietAudio>(c.Pool);
    audio = p.get();
    audio_callbacks = c.Callbacks;
    return p;
  }
  std::unique_ptr<TZUVRadioPort> MakeRadio(const TZUVRadioContext&) override {
    auto p = std::make_unique<QuietRadio>();
    radio = p.get();
    return p;
  }
  std::unique_ptr<TZUVPlayerPort> MakePlayer(const TZUVPlayerContext&) override {
    return std::make_unique<QuietPlayer>();
  }
  std::unique_ptr<TZUVRecorderPort> MakeRecorder(const TZUVRecorderContext&) override {
    return std::make_unique<QuietRecorder>();
  }
  std::unique_ptr<TZUVExecutorPort> MakeExecutor(const TZUVExecutorContext&) override {
    return std::make_unique<QuietExecutor>();
  }
  std::unique_ptr<TZUVProcessStarter> MakeProcessStarter() override {
    return std::make_unique<QuietStarter>();
  }
  std::unique_ptr<TZUVCommandPort> MakeCommand(const TZUVCommandContext&) override {
    return nullptr;
  }
  QuietAudio* audio = nullptr;
  QuietRadio* radio = nullptr;
  TZUVAudioCallbacks audio_callbacks;
};

TZUVSetupData BenchSettings() {
  TZUVSetupData s;
  s.ServerConn.ServerAddress = u"127.0.0.1";
  s.ServerConn.ServerPort = 1;
  return s;
}

// The bare round trip: wake the echo thread, which wakes us back.
std::vector<int64_t> EventfdTrips(int n) {
  auto mine = CreateEventWaiter(0);
  auto echo_waiter = CreateEventWaiter(0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (echo_waiter->WaitWakeup(kWaitInfinite) == wr_Interrupt) mine->Wake();
    }
  });
  echo_waiter->Wake();
  mine->WaitWakeup(kWaitInfinite);
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    echo_waiter->Wake();
    mine->WaitWakeup(kWaitInfinite);
    ns.push_back(Ns(Clock::now() - t0));
  }
  stop = true;
  echo_waiter->Wake();
  echo.join();
  return ns;
}

void BM_EnginePostToHandled(benchmark::State& state) {
  std::vector<int64_t> base = EventfdTrips(kTrips);
  const double baseline = Median(base);

  TZUVEventQueue events;
  QuietFactory factory;
  auto handled = CreateEventWaiter(0);
  {
    TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
    factory.audio->on_handled = handled.get();
    m.Start();
    // Warm-up trip.
    auto warm = std::make_unique<TZUVCLIManagerQueueRecord>();
    warm->Code = 57;
    m.PostRecord(std::move(warm));
    handled->WaitWakeup(kWaitInfinite);

    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(kTrips));
    const uint64_t allocs_before = BenchAllocCount();
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
      r->Code = 57;
      m.PostRecord(std::move(r));
      handled->WaitWakeup(kWaitInfinite);
      const int64_t t = Ns(Clock::now() - t0);
      ns.push_back(t);
      state.SetIterationTime(static_cast<double>(t) / 1e9);
    }
    const uint64_t allocs = BenchAllocCount() - allocs_before;
    factory.audio->on_handled = nullptr;
    m.Abort();
    m.RunEventsUntilEnded();
    const double median = Median(ns);
    state.counters["baseline_ns"] = baseline;
    state.counters["baseline_p99_ns"] = P99(base);
    state.counters["median_ns"] = median;
    state.counters["p99_ns"] = P99(ns);
    state.counters["extra_median_ns"] = median - baseline;
    state.counters["ratio"] = baseline > 0 ? median / baseline : 0.0;
    state.counters["allocs_per_trip"] =
        ns.empty() ? 0.0 : static_cast<double>(allocs) / static_cast<double>(ns.size());
  }
}

// The round trip of a pair of records, the second a code 57 whose row is
// the handled signal: the first row's whole cost is inside.
std::vector<int64_t> PairTrips(TZUVManager& m, TWaiter2Base& handled, uint8_t first, int n,
                               uint64_t& allocs) {
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(n));
  const uint64_t before = BenchAllocCount();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto a = std::make_unique<TZUVCLIManagerQueueRecord>();
    a->Code = first;
    a->Param = 1234;
    auto b = std::make_unique<TZUVCLIManagerQueueRecord>();
    b->Code = 57;
    m.PostRecord(std::move(a));
    m.PostRecord(std::move(b));
    handled.WaitWakeup(kWaitInfinite);
    ns.push_back(Ns(Clock::now() - t0));
  }
  allocs = BenchAllocCount() - before;
  return ns;
}

// A capture level report (code 48: audio alive, the level step, the line
// refresh) against an idle tick (code 57), each followed by a code 57.
void BM_EngineLevelReport(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  auto handled = CreateEventWaiter(0);
  TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
  factory.audio->signal_every = 2;  // both rows ask once
  factory.audio->on_handled = handled.get();
  m.Start();
  uint64_t allocs57 = 0;
  uint64_t allocs48 = 0;
  PairTrips(m, *handled, 57, 1000, allocs57);  // warm-up
  std::vector<int64_t> idle;
  std::vector<int64_t> level;
  for (auto _ : state) {
    idle = PairTrips(m, *handled, 57, kTrips, allocs57);
    level = PairTrips(m, *handled, 48, kTrips, allocs48);
    state.SetIterationTime(static_cast<double>(Median(level)) / 1e9);
  }
  factory.audio->on_handled = nullptr;
  m.Abort();
  m.RunEventsUntilEnded();
  const double base = Median(idle);
  const double med = Median(level);
  state.counters["baseline_57_ns"] = base;
  state.counters["level_48_ns"] = med;
  state.counters["baseline_57_p99_ns"] = P99(idle);
  state.counters["level_48_p99_ns"] = P99(level);
  state.counters["ratio"] = base > 0 ? med / base : 0.0;
  state.counters["allocs_per_pair_57"] = static_cast<double>(allocs57) / kTrips;
  state.counters["allocs_per_pair_48"] = static_cast<double>(allocs48) / kTrips;
}

// The audio thread's reports of one block as the worker's own callbacks post
// them (a capture level, a play level, an idle tick: the same record paths
// as the protocol's per-packet events), each triple waited for until the
// engine has dispatched it. Counts the C allocation functions on every
// thread and on the posting thread over the steady state (after a
// warm-up): malloc_per_block and poster_malloc_per_block, both expected 0.
void BM_EngineBlockReportsAllocs(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  auto handled = CreateEventWaiter(0);
  TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
  factory.audio->signal_every = 3;  // the three rows ask once each
  factory.audio->on_handled = handled.get();
  m.Start();
  const TZUVAudioCallbacks& cb = factory.audio_callbacks;
  auto block = [&](uint32_t level) {
    cb.OnCaptureLevel(level, AMODE_CAPT);
    cb.OnPlayLevel(level, AMODE_PLAY);
    cb.OnIdleTick();
    handled->WaitWakeup(kWaitInfinite);
  };
  for (int i = 0; i < 2000; ++i) block(static_cast<uint32_t>(i % 3000));  // warm-up
  uint64_t all = 0;
  uint64_t mine = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    const uint64_t all0 = BenchMallocCount();
    const uint64_t mine0 = BenchThreadMallocCount();
    for (int i = 0; i < kTrips; ++i) block(static_cast<uint32_t>(i % 3000));
    all += BenchMallocCount() - all0;
    mine += BenchThreadMallocCount() - mine0;
    blocks += kTrips;
  }
  factory.audio->on_handled = nullptr;
  m.Abort();
  m.RunEventsUntilEnded();
  state.counters["malloc_counted"] = BenchMallocCounted() ? 1 : 0;
  state.counters["malloc_per_block"] = static_cast<double>(all) / static_cast<double>(blocks);
  state.counters["poster_malloc_per_block"] =
      static_cast<double>(mine) / static_cast<double>(blocks);
}

// Watches a running engine for seconds: its passes (each pass follows one
// wake-up or time-out) and its thread's CPU time, per second.
void IdleWindow(benchmark::State& state, TZUVManager& m, const QuietRadio& radio, int seconds) {
  const uint64_t p0 = m.PassCount();
  const int64_t c0 = radio.cpu_ns.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t p1 = m.PassCount();
  const int64_t c1 = radio.cpu_ns.load();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetIterationTime(s);
  state.counters["passes_per_s"] = static_cast<double>(p1 - p0) / s;
  state.counters["cpu_us_per_s"] = static_cast<double>(c1 - c0) / 1000.0 / s;
}

void BM_EngineIdle(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
  m.Start();
  // Past the start: the first pass has run.
  while (m.PassCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) IdleWindow(state, m, *factory.radio, 3);
  m.Abort();
  m.RunEventsUntilEnded();
}

// Idle as the daemon is idle: the audio thread in background capture posts
// a capture level every 80 ms (12.5/s, quiet levels, no client watching,
// COS not level-driven). Engine wake-ups per second are the passes per
// second; the floor is the pass timer alone (1000 / 130 = 7.7/s).
void BM_EngineIdleCaptureWakeups(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
  factory.radio->level_floor = INT32_MAX;
  m.Start();
  while (m.PassCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> stop{false};
  const TZUVAudioCallbacks& cb = factory.audio_callbacks;
  // The benchmark's stand-in for the audio thread's capture clock.
  std::thread capture([&] {
    auto next = Clock::now();
    uint32_t i = 0;
    while (!stop.load()) {
      next += std::chrono::milliseconds(80);
      std::this_thread::sleep_until(next);
      cb.OnCaptureLevel(100 + (i++ % 50), AMODE_CAPT_BACK);
    }
  });
  for (auto _ : state) {
    IdleWindow(state, m, *factory.radio, 5);
    state.counters["floor_per_s"] = 1000.0 / kMngrWaitMs;
  }
  stop.store(true);
  capture.join();
  m.Abort();
  m.RunEventsUntilEnded();
}

}  // namespace

// ---- The speech drain.

constexpr int kBursts = 4000;
constexpr int kBurstBlocks = 25;

void PutBurst(TZUVQueueFlat& flat, TObxPoolBuffers& pool) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_PLAY_START;
  r.Talker.ID = u"A";
  flat.Put(r);
  for (int i = 0; i < kBurstBlocks; ++i) {
    r.Kind = QCMD_PLAY_DATA;
    pool.FreeList.GetArray(&r.Block, 1);
    flat.Put(r);
  }
  r.Kind = QCMD_PLAY_STOP;
  r.AudioMs = kBurstBlocks * 40;
  flat.Put(r);
}

void BM_EngineSpeechDrain(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  TZUVManager m(0, BenchSettings(), u"/tmp", factory, events);
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(1000);
  a.LogIn();
  TZUVQueueFlat& flat = m.FlatQueue();
  TObxPoolBuffers& pool = m.Pool();

  // The baseline: the same records taken with one GetArray, the blocks
  // returned with one PutArray.
  std::vector<TZUVQueueFlatRecord> records(kBurstBlocks + 2);
  std::vector<void*> blocks(kBurstBlocks);
  std::vector<int64_t> base;
  base.reserve(kBursts);
  for (int i = 0; i < kBursts; ++i) {
    PutBurst(flat, pool);
    const auto t0 = Clock::now();
    const int32_t n = flat.GetArray(records.data(), kBurstBlocks + 2);
    int32_t k = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (records[j].Block != nullptr) blocks[k++] = records[j].Block;
      records[j].Block = nullptr;
    }
    pool.FreeList.PutArray(blocks.data(), k);
    base.push_back(Ns(Clock::now() - t0));
  }

  // Warm-up burst, then the measured ones.
  PutBurst(flat, pool);
  a.DrainFlatQueue();
  std::vector<int64_t> ns;
  ns.reserve(kBursts);
  uint64_t allocs = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBursts; ++i) {
      PutBurst(flat, pool);
      const uint64_t before = BenchAllocCount();
      const auto t0 = Clock::now();
      a.DrainFlatQueue();
      const int64_t t = Ns(Clock::now() - t0);
      allocs += BenchAllocCount() - before;
      ns.push_back(t);
    }
    state.SetIterationTime(static_cast<double>(std::accumulate(ns.begin(), ns.end(), int64_t{0})) /
                           1e9);
  }
  const double baseline = Median(base);
  const double median = Median(ns);
  state.counters["baseline_ns"] = baseline;
  state.counters["median_ns"] = median;
  state.counters["ratio"] = baseline > 0 ? median / baseline : 0.0;
  state.counters["allocs_per_block"] =
      static_cast<double>(allocs) / (static_cast<double>(ns.size()) * kBurstBlocks);
  state.counters["state_after"] = m.LinkState();
}

BENCHMARK(BM_EngineSpeechDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePostToHandled)
    ->Iterations(kTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineLevelReport)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineBlockReportsAllocs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineIdleCaptureWakeups)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The speech paths with filter and gain control.

constexpr int kSpeechReps = 1000;
constexpr int32_t kSpeechBlocks = 64;
constexpr int32_t kSpeechSamples = 320;

TZUVSetupData SpeechBenchSettings() {
  TZUVSetupData s = BenchSettings();
  for (THpfParams* h : {&s.Audio.InHpf, &s.Audio.OutHpf}) {
    h->Enabled = true;
    h->Order = 40;
    h->Freq = 300;
  }
  for (TAgcParams* g : {&s.Audio.InAgc, &s.Audio.OutAgc}) {
    g->Enabled = 1;
    g->MaxGain = 20.0f;
  }
  return s;
}

// A 1-kHz tone of peak 3000 in every block (above the gain control's
// threshold, so it works on each block).
void FillSpeech(void* const* blocks, int32_t n) {
  for (int32_t b = 0; b < n; ++b) {
    float* s = static_cast<float*>(blocks[b]);
    for (int32_t i = 0; i < kSpeechSamples; ++i) {
      s[i] = static_cast<float>(3000.0 * std::sin(2.0 * M_PI * 1000.0 * i / 8000.0));
    }
  }
}

struct BareSpeech {
  explicit BareSpeech(const TAgcParams& agc_params) {
    THpfDesign design;
    DesignHighPass(design, 40, 300);
    HpfInitState(hpf, design);
    AgcInit(agc, NormAgcParams(true, agc_params));
  }
  void Run(void* const* blocks, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      float* s = static_cast<float*>(blocks[i]);
      RunHighPass(hpf, s, s, kSpeechSamples);
      AgcProcess(s, s, kSpeechSamples, agc);
    }
  }
  THpfState hpf;
  TAgcState agc;
};

void ReportSpeech(benchmark::State& state, std::vector<int64_t>& base, std::vector<int64_t>& ns,
                  uint64_t allocs) {
  state.SetIterationTime(static_cast<double>(std::accumulate(ns.begin(), ns.end(), int64_t{0})) /
                         1e9);
  const double baseline = Median(base);
  const double median = Median(ns);
  state.counters["baseline_ns"] = baseline;
  state.counters["median_ns"] = median;
  state.counters["ratio"] = baseline > 0 ? median / baseline : 0.0;
  state.counters["allocs_per_block"] =
      static_cast<double>(allocs) / (static_cast<double>(ns.size()) * kSpeechBlocks);
}

void BM_EngineCaptureToProto(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  const TZUVSetupData settings = SpeechBenchSettings();
  TZUVManager m(0, settings, u"/tmp", factory, events);
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(1000);
  a.LogIn();
  a.SetLinkState(LINK_TX);
  TObxPoolBuffers& pool = m.Pool();
  TObxPoolFifo& capture = factory.audio->CaptureFifo();
  TObxPoolFifo& proto = a.Core().Fifo3;
  std::vector<void*> blocks(kSpeechBlocks);
  std::vector<void*> taken(kSpeechBlocks);
  pool.FreeList.GetArray(blocks.data(), kSpeechBlocks);

  BareSpeech bare(settings.Audio.InAgc);
  TObxPoolFifo from(&pool, 250);
  TObxPoolFifo to(&pool, 250);
  std::vector<int64_t> base;
  base.reserve(kSpeechReps);
  for (int r = 0; r < kSpeechReps; ++r) {
    FillSpeech(blocks.data(), kSpeechBlocks);
    from.PushArray(blocks.data(), kSpeechBlocks);
    const auto t0 = Clock::now();
    const int32_t n = from.PopArray(taken.data(), kSpeechBlocks);
    bare.Run(taken.data(), n);
    to.PushArray(taken.data(), n);
    base.push_back(Ns(Clock::now() - t0));
    to.PopArray(blocks.data(), kSpeechBlocks);
  }

  // Warm-up, then the measured batches.
  FillSpeech(blocks.data(), kSpeechBlocks);
  capture.PushArray(blocks.data(), kSpeechBlocks);
  a.CopyCaptureToProto();
  proto.PopArray(blocks.data(), kSpeechBlocks);
  std::vector<int64_t> ns;
  ns.reserve(kSpeechReps);
  uint64_t allocs = 0;
  for (auto _ : state) {
    for (int r = 0; r < kSpeechReps; ++r) {
      FillSpeech(blocks.data(), kSpeechBlocks);
      capture.PushArray(blocks.data(), kSpeechBlocks);
      const uint64_t before = BenchAllocCount();
      const auto t0 = Clock::now();
      a.CopyCaptureToProto();
      const int64_t t = Ns(Clock::now() - t0);
      allocs += BenchAllocCount() - before;
      ns.push_back(t);
      proto.PopArray(blocks.data(), kSpeechBlocks);
    }
  }
  ReportSpeech(state, base, ns, allocs);
  pool.FreeList.PutArray(blocks.data(), kSpeechBlocks);
}

void BM_EnginePlayData(benchmark::State& state) {
  TZUVEventQueue events;
  QuietFactory factory;
  const TZUVSetupData settings = SpeechBenchSettings();
  TZUVManager m(0, settings, u"/tmp", factory, events);
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(1000);
  a.LogIn();
  a.SetLinkState(LINK_RX);
  TZUVQueueFlat& flat = m.FlatQueue();
  TObxPoolBuffers& pool = m.Pool();
  std::vector<void*> blocks(kSpeechBlocks);
  std::vector<TZUVQueueFlatRecord> records(kSpeechBlocks);
  const auto put = [&] {
    pool.FreeList.GetArray(blocks.data(), kSpeechBlocks);
    FillSpeech(blocks.data(), kSpeechBlocks);
    TZUVQueueFlatRecord r;
    for (int32_t i = 0; i < kSpeechBlocks; ++i) {
      r.Kind = QCMD_PLAY_DATA;  // Put leaves the record emptied
      r.Block = blocks[i];
      flat.Put(r);
    }
  };

  BareSpeech bare(settings.Audio.OutAgc);
  std::vector<int64_t> base;
  base.reserve(kSpeechReps);
  for (int rep = 0; rep < kSpeechReps; ++rep) {
    put();
    const auto t0 = Clock::now();
    const int32_t n = flat.GetArray(records.data(), kSpeechBlocks);
    for (int32_t j = 0; j < n; ++j) {
      blocks[j] = records[j].Block;
      records[j].Block = nullptr;
    }
    bare.Run(blocks.data(), n);
    pool.FreeList.PutArray(blocks.data(), n);
    base.push_back(Ns(Clock::now() - t0));
  }

  put();
  a.FlatPlayData(kSpeechBlocks);
  std::vector<int64_t> ns;
  ns.reserve(kSpeechReps);
  uint64_t allocs = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < kSpeechReps; ++rep) {
      put();
      const uint64_t before = BenchAllocCount();
      const auto t0 = Clock::now();
      a.FlatPlayData(kSpeechBlocks);
      const int64_t t = Ns(Clock::now() - t0);
      allocs += BenchAllocCount() - before;
      ns.push_back(t);
    }
  }
  ReportSpeech(state, base, ns, allocs);
  state.counters["state_after"] = m.LinkState();
}

BENCHMARK(BM_EngineCaptureToProto)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePlayData)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
