// The gain control over one 320-sample block (estimators 2 and 4, the
// settings' default and the one with both sums) against the same arithmetic
// written as plain loops: measure, estimate, step towards the wanted gain,
// ramp. Both copy the block into the work buffer first. Reports
// baseline_ns, result_ns, ratio and heap allocations per block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/dsp/obx_agc.h"
#include "bench/bench_alloc_counter.h"
#include "bench/dsp_bench_signal.h"

namespace {

using namespace dspbench;

struct Plain {
  float gain = 1.0f, ref = 1.0f, target = 29490.3f, max_gain = 10.0f, tf = 184.2227f;
  float threshold = 8.23f;
};

__attribute__((noinline)) void PlainAgc(Plain& p, float* x, int n, bool with_abs) {
  double s2 = 0.0, s1 = 0.0;
  if (with_abs) {
    for (int i = 0; i < n; ++i) {
      const double v = x[i];
      s2 += v * v;
      s1 += std::fabs(v);
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const double v = x[i];
      s2 += v * v;
    }
  }
  const float l = static_cast<float>(std::sqrt(s2 / n));
  if (l < p.threshold) return;
  const float e = with_abs ? l * 1.4142135f + static_cast<float>(s1 / n) : l * 2.8284271f;
  float t = p.target / e;
  if (t > p.max_gain) t = p.max_gain;
  const float g = p.gain;
  const float next = g + (t - g) / p.tf;
  if (e > p.ref) p.ref = e;
  const float step = (next - g) / static_cast<float>(n);
  for (int i = 0; i < n; ++i) x[i] *= g + static_cast<float>(i + 1) * step;
  p.gain = next;
}

void BM_AgcBlock(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  const SpeechSecond& sp = Speech();
  float work[kBlock];
  int b = 0;
  Plain plain;
  const double baseline = NanosPerRun(200000, [&] {
    std::memcpy(work, sp.Block(b++), sizeof work);
    PlainAgc(plain, work, kBlock, mode == 4);
    benchmark::DoNotOptimize(work);
  });

  TAgcNormParams params;
  params.Enabled = true;
  params.MaxGain = 20.0f;
  params.Mode = mode;
  TAgcState agc;
  AgcInit(agc, params);
  for (int i = 0; i < 100; ++i) {
    std::memcpy(work, sp.Block(b++), sizeof work);
    AgcProcess(work, work, kBlock, agc);
  }
  const uint64_t allocs = BenchAllocCount();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(work, sp.Block(b++), sizeof work);
    AgcProcess(work, work, kBlock, agc);
    benchmark::DoNotOptimize(work);
  }
  const double result =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline;
  state.counters["result_ns"] = result;
  state.counters["ratio"] = result / baseline;
}

}  // namespace

BENCHMARK(BM_AgcBlock)->Arg(2)->Arg(4);
