// The DTMF decoder per 320-sample block (WriteS) against a bare Goertzel
// loop (8 frequencies in double, the magnitudes) over the same windows:
// 200 samples every 100, 3.2 windows per block on average. The signal is a
// second of keys and speech, so the decoder's decisions run too. Reports
// baseline_ns, result_ns, ratio and heap allocations per block; a second
// benchmark decodes one hour of 8-kHz audio and reports how many times
// faster than real time that ran.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/dsp/obx_unaDTMF.h"
#include "bench/bench_alloc_counter.h"
#include "bench/dsp_bench_signal.h"

namespace {

using namespace dspbench;

constexpr int kSecond = kBlocks * kBlock;

// A second: key 5 (200 ms), a pause, speech, key # (150 ms), a pause.
struct KeysSecond {
  float samples[kSecond + 200];  // the first 200 again at the end, for windows across the wrap
  KeysSecond() {
    constexpr double kPi = 3.14159265358979323846;
    const SpeechSecond& sp = Speech();
    for (int i = 0; i < kSecond; ++i) {
      const double t = i / 8000.0;
      double v = 0;
      if (i < 1600)
        v = 8000 * (std::sin(2 * kPi * 770 * t) + std::sin(2 * kPi * 1336 * t));
      else if (i >= 2400 && i < 5600)
        v = sp.samples[i];
      else if (i >= 6400 && i < 7600)
        v = 8000 * (std::sin(2 * kPi * 941 * t) + std::sin(2 * kPi * 1477 * t));
      samples[i] = static_cast<float>(v);
    }
    std::memcpy(samples + kSecond, samples, 200 * sizeof(float));
  }
};

const KeysSecond& Keys() {
  static const KeysSecond k;
  return k;
}

__attribute__((noinline)) double BareGoertzel(const float* x, const double (&c)[8]) {
  double s1[8] = {}, s2[8] = {};
  for (int i = 0; i < 200; ++i) {
    const double v = x[i];
    for (int k = 0; k < 8; ++k) {
      const double s0 = c[k] * s1[k] - s2[k] + v;
      s2[k] = s1[k];
      s1[k] = s0;
    }
  }
  double sum = 0;
  for (int k = 0; k < 8; ++k)
    sum += std::sqrt(s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k]) / 200;
  return sum;
}

void BM_DtmfBlock(benchmark::State& state) {
  const KeysSecond& keys = Keys();
  static const double kHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  double c[8];
  for (int k = 0; k < 8; ++k) c[k] = 2 * std::cos(2 * 3.14159265358979323846 * kHz[k] / 8000);

  // Baseline: the windows whose end lies in each block, as the decoder sees them.
  int b = 0;
  int next = 0;  // next window start in the second
  const double baseline = NanosPerRun(100000, [&] {
    const int end = (b % kBlocks + 1) * kBlock;
    double sum = 0;
    while (next + 200 <= end) {
      sum += BareGoertzel(keys.samples + next, c);
      next += 100;
    }
    if (end == kSecond) next -= kSecond;
    ++b;
    benchmark::DoNotOptimize(sum);
  });

  unaDspDTMFDecoder dec;
  dec.SetSilenceThreshold(800);
  dec.SetFactor(2);
  int digits = 0;
  dec.OnDigit = [&digits](char16_t, float) { ++digits; };
  for (int i = 0; i < 100; ++i) dec.WriteS(keys.samples + (i % kBlocks) * kBlock, kBlock);
  const uint64_t allocs = BenchAllocCount();
  b = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    dec.WriteS(keys.samples + (b % kBlocks) * kBlock, kBlock);
    ++b;
  }
  const double result =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = baseline;
  state.counters["result_ns"] = result;
  state.counters["ratio"] = result / baseline;
  state.counters["digits_per_s"] =
      static_cast<double>(digits) * kBlocks / static_cast<double>(state.iterations() + 100);
}

void BM_DtmfHourOfAudio(benchmark::State& state) {
  const KeysSecond& keys = Keys();
  for (auto _ : state) {
    unaDspDTMFDecoder dec;
    dec.SetSilenceThreshold(800);
    int digits = 0;
    dec.OnDigit = [&digits](char16_t, float) { ++digits; };
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < 3600; ++s)
      for (int blk = 0; blk < kBlocks; ++blk) dec.WriteS(keys.samples + blk * kBlock, kBlock);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["seconds"] = secs;
    state.counters["x_realtime"] = 3600.0 / secs;
    state.counters["digits"] = digits;
  }
}

}  // namespace

BENCHMARK(BM_DtmfBlock);
BENCHMARK(BM_DtmfHourOfAudio)->Iterations(1)->Unit(benchmark::kMillisecond);
