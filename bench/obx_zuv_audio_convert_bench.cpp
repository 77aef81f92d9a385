// One 40-ms block through the stream converter (capture 44100 and 48000 ->
// 8000, playback 8000 -> 44100 and 48000) at each quality, against the bare
// library call it wraps on the same buffers: src_process for NONE, LOW and
// HIGH, libresample's own resample_process for MEDIUM and SUPER (its front
// end, over the same filter kit as ours).
//
// Each converter benchmark prints, besides its own time: base_ns and ours_ns
// (the bare call and ours per block, best of alternating timed rounds),
// ratio (ours / bare), x_realtime (40 ms over our time per block: the
// headroom) and allocs_per_block after open (expected 0). The Bare
// benchmarks print the baseline's own time too. BM_ConvertOpen prints the
// cost of a stream open at each quality against one at LOW;
// BM_ConvertFirstOpen the cost of a new converter's first open.
#include <benchmark/benchmark.h>
#include <libresample.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/resample/obx_zuv_audio_convert.h"
#include "bench/bench_alloc_counter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Geometry {
  int32_t inCount, outCount;
  double ratio;
};

Geometry GeometryOf(int32_t rate, bool capture) {
  const int32_t frames = DeviceBlockFrames(rate);
  const double ratio = StreamConvertRatio(rate, capture);
  return capture ? Geometry{frames, kEngineBlockSamples, ratio}
                 : Geometry{kEngineBlockSamples, frames, ratio};
}

// A second of voice-band signal at the input rate, cut into blocks.
std::vector<float> Input(int32_t rate, int32_t samples) {
  std::vector<float> v(static_cast<size_t>(samples));
  for (int32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[static_cast<size_t>(i)] =
        static_cast<float>(9000 * std::sin(2 * kPi * 440 * t) + 3000 * std::sin(2 * kPi * 1900 * t));
  }
  return v;
}

// The bare library calls, one block per Run.
class Bare {
 public:
  Bare(TZUVAudioConvertQuality quality, const Geometry& g) : g_(g) {
    const TZUVConverterEntry e = ConverterForQuality(quality);
    if (e.Kind == ck_Resampler) {
      lrs_ = ::resample_open(e.Param, g.ratio, g.ratio);
    } else {
      int error = 0;
      src_ = src_new(e.Param, 1, &error);
    }
  }
  ~Bare() {
    if (lrs_ != nullptr) ::resample_close(lrs_);
    if (src_ != nullptr) src_delete(src_);
  }
  void Run(float* in, float* out) {
    if (lrs_ != nullptr) {
      int used = 0;
      benchmark::DoNotOptimize(
          ::resample_process(lrs_, g_.ratio, in, g_.inCount, 0, &used, out, g_.outCount));
    } else {
      SRC_DATA d{};
      d.data_in = in;
      d.data_out = out;
      d.input_frames = g_.inCount;
      d.output_frames = g_.outCount;
      d.src_ratio = g_.ratio;
      benchmark::DoNotOptimize(src_process(src_, &d));
    }
    benchmark::ClobberMemory();
  }

 private:
  Geometry g_;
  void* lrs_ = nullptr;
  SRC_STATE* src_ = nullptr;
};

struct Case {
  TZUVAudioConvertQuality quality;
  int32_t rate;
  bool capture;
  Geometry g;
  std::vector<float> in;
  std::vector<float> out;
  int32_t blocks;
  explicit Case(const benchmark::State& state)
      : quality(static_cast<TZUVAudioConvertQuality>(state.range(0))),
        rate(static_cast<int32_t>(state.range(1))),
        capture(state.range(2) != 0),
        g(GeometryOf(rate, capture)),
        in(Input(capture ? rate : 8000, 25 * g.inCount)),
        out(static_cast<size_t>(g.outCount)),
        blocks(25) {}
  float* Block(int32_t b) { return in.data() + static_cast<size_t>(b) * g.inCount; }
};

void RunOurs(TZUVStreamConverter& conv, Case& c, int32_t b) {
  const TZUVConvertResult r = c.capture ? conv.Capture(c.Block(b), c.out.data())
                                        : conv.Playback(c.Block(b), c.out.data());
  benchmark::DoNotOptimize(r);
  benchmark::ClobberMemory();
}

// Nanoseconds per block of the bare call and of ours, timed in alternating
// rounds on the same buffers; the best round of each counts, so load from
// other processes on the machine shifts both alike.
void PairedNanosPerBlock(Case& c, double& bareNs, double& oursNs) {
  Bare bare(c.quality, c.g);
  TZUVStreamConverter conv;
  conv.Open(c.quality, c.rate, 1, c.capture);
  for (int32_t b = 0; b < c.blocks; ++b) {  // warm-up, past the short first blocks
    bare.Run(c.Block(b), c.out.data());
    RunOurs(conv, c, b);
  }
  using Ns = std::chrono::duration<double, std::nano>;
  bareNs = oursNs = 1e300;
  for (int round = 0; round < 15; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int32_t b = 0; b < c.blocks; ++b) bare.Run(c.Block(b), c.out.data());
    auto t1 = std::chrono::steady_clock::now();
    for (int32_t b = 0; b < c.blocks; ++b) RunOurs(conv, c, b);
    auto t2 = std::chrono::steady_clock::now();
    bareNs = std::min(bareNs, Ns(t1 - t0).count() / c.blocks);
    oursNs = std::min(oursNs, Ns(t2 - t1).count() / c.blocks);
  }
}

void BM_Convert(benchmark::State& state) {
  Case c(state);
  double baseNs = 0, pairedNs = 0;
  PairedNanosPerBlock(c, baseNs, pairedNs);
  TZUVStreamConverter conv;
  conv.Open(c.quality, c.rate, 1, c.capture);
  for (int32_t b = 0; b < c.blocks; ++b) RunOurs(conv, c, b);
  int32_t b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    RunOurs(conv, c, b);
    b = (b + 1) % c.blocks;
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
  state.counters["base_ns"] = baseNs;
  state.counters["ours_ns"] = pairedNs;
  state.counters["ratio"] = pairedNs / baseNs;
  state.counters["x_realtime"] = 40e6 / pairedNs;
  state.SetItemsProcessed(state.iterations());
}

void BM_ConvertBare(benchmark::State& state) {
  Case c(state);
  Bare bare(c.quality, c.g);
  for (int32_t b = 0; b < c.blocks; ++b) bare.Run(c.Block(b), c.out.data());
  int32_t b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    bare.Run(c.Block(b), c.out.data());
    b = (b + 1) % c.blocks;
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Nanoseconds per Open of a converter at quality (48000 Hz, factor 2, both
// directions turn about, as the audio thread opens them), best of rounds.
double OpenNanos(TZUVAudioConvertQuality quality) {
  using Ns = std::chrono::duration<double, std::nano>;
  TZUVStreamConverter conv;
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) conv.Open(quality, 48000, 2, i % 2 == 0);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, Ns(t1 - t0).count() / 20);
  }
  return best;
}

// One stream open at a quality on a converter opened before, as the audio
// thread's is (its first open is BM_ConvertFirstOpen). Prints
// open_ns and low_ns (the same for LOW, timed turn about with it),
// ratio_to_low and mallocs_per_open (C allocation calls, operator new's
// included).
void BM_ConvertOpen(benchmark::State& state) {
  const auto quality = static_cast<TZUVAudioConvertQuality>(state.range(0));
  double ours = 1e300, low = 1e300;
  for (int pair = 0; pair < 3; ++pair) {
    low = std::min(low, OpenNanos(acq_LOW));
    ours = std::min(ours, OpenNanos(quality));
  }
  TZUVStreamConverter conv;
  bool capture = false;
  conv.Open(quality, 48000, 2, true);
  const uint64_t before = BenchMallocCount();
  for (auto _ : state) {
    conv.Open(quality, 48000, 2, capture);
    capture = !capture;
    benchmark::ClobberMemory();
  }
  state.counters["mallocs_per_open"] =
      static_cast<double>(BenchMallocCount() - before) / static_cast<double>(state.iterations());
  state.counters["open_ns"] = ours;
  state.counters["low_ns"] = low;
  state.counters["ratio_to_low"] = ours / low;
}

// The first open of a new converter, closed again by its destructor (48000
// Hz, factor 2, capture and playback turn about): what a converter pays once
// before its later opens reuse what it holds. Prints mallocs_per_open.
void BM_ConvertFirstOpen(benchmark::State& state) {
  const auto quality = static_cast<TZUVAudioConvertQuality>(state.range(0));
  bool capture = false;
  const uint64_t before = BenchMallocCount();
  for (auto _ : state) {
    TZUVStreamConverter conv;
    conv.Open(quality, 48000, 2, capture);
    capture = !capture;
    benchmark::ClobberMemory();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["mallocs_per_open"] = static_cast<double>(BenchMallocCount() - before) / n;
}

// quality, rate, capture (1) or playback (0)
void Combos(benchmark::internal::Benchmark* b) {
  for (int64_t q : {acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER}) {
    for (int64_t capture : {1, 0}) {
      for (int64_t rate : {44100, 48000}) b->Args({q, rate, capture});
    }
  }
  b->ArgNames({"quality", "rate", "capture"});
}

}  // namespace

BENCHMARK(BM_Convert)->Apply(Combos);
BENCHMARK(BM_ConvertBare)->Apply(Combos);
BENCHMARK(BM_ConvertOpen)
    ->ArgName("quality")
    ->Arg(acq_NO)
    ->Arg(acq_LOW)
    ->Arg(acq_MEDIUM)
    ->Arg(acq_HIGH)
    ->Arg(acq_SUPER);
BENCHMARK(BM_ConvertFirstOpen)
    ->ArgName("quality")
    ->Arg(acq_LOW)
    ->Arg(acq_MEDIUM)
    ->Arg(acq_SUPER);
