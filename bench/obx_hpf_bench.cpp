// The high-pass filter (order 40: 20 sections, order 10) over one
// 320-sample block against the same cascade written as a plain loop over
// local arrays. Reports baseline_ns, result_ns, ratio and heap allocations
// per block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "audio/dsp/obx_hpf.h"
#include "bench/bench_alloc_counter.h"
#include "bench/dsp_bench_signal.h"

namespace {

using namespace dspbench;

// Coefficients and delay values for up to 20 second-order sections. The coefficients have no
// initial value and must be filled in before the first run, while the delays start at zero, as
// after silence.
struct PlainCascade {
  double a[20], d1[20], d2[20], w1[20] = {}, w2[20] = {};
  int sections = 0;
};

// The delays stay in c between calls, so successive blocks are filtered as one signal. noinline
// keeps the loop from being merged into the timing code.
__attribute__((noinline)) void PlainHpf(PlainCascade& c, const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) {
    double x = in[i];
    for (int k = 0; k < c.sections; ++k) {
      // Each section feeds the next through x. The factors 1, -2, 1 on w and its two delays add up
      // to zero, so a constant input dies away to nothing.
      const double w = c.d1[k] * c.w1[k] + c.d2[k] * c.w2[k] + x;
      x = (w - 2.0 * c.w1[k] + c.w2[k]) * c.a[k];
      // The older delay must take its value before w1 is overwritten, or both would hold w.
      c.w2[k] = c.w1[k];
      c.w1[k] = w;
    }
    out[i] = static_cast<float>(x);
  }
}

void BM_HpfBlock(benchmark::State& state) {
  const int32_t order = static_cast<int32_t>(state.range(0));
  const SpeechSecond& sp = Speech();
  THpfDesign design;
  DesignHighPass(design, order, 300);
  float out[kBlock];
  int b = 0;

  PlainCascade plain;
  plain.sections = design.Sections;
  // Whole arrays of 20 doubles (160 bytes) are copied whatever the order; the loop reads only the
  // first design.Sections entries.
  std::memcpy(plain.a, design.A, sizeof plain.a);
  std::memcpy(plain.d1, design.D1, sizeof plain.d1);
  std::memcpy(plain.d2, design.D2, sizeof plain.d2);
  const double baseline = NanosPerRun(50000, [&] {
    PlainHpf(plain, sp.Block(b++), out, kBlock);
    benchmark::DoNotOptimize(out);
  });

  THpfState hpf;
  HpfInitState(hpf, design);
  // The count and the clock are read after the state is set up, so only the filtering is measured.
  const uint64_t allocs = BenchAllocCount();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    RunHighPass(hpf, sp.Block(b++), out, kBlock);
    benchmark::DoNotOptimize(out);
  }
  const double result =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline;
  state.counters["result_ns"] = result;
  // A ratio below 1 means that RunHighPass beat the plain loop.
  state.counters["ratio"] = result / baseline;
}

}  // namespace

BENCHMARK(BM_HpfBlock)->Arg(40)->Arg(10);
