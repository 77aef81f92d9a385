// Block conversions against the loop a compiler vectorises by itself, with a
// memcpy of the same bytes as the floor. Sizes: a 40-ms block at 8000 Hz
// (320 samples) and at 48000 Hz (1920 samples).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/pcm/obx_pcm.h"

namespace {

// Values run from -40000 to 39999 before scaling, so some lie beyond the 16-bit range and exercise
// the clamp: i = 0 gives -38800, which is clamped, and i = 1 gives about -31118.57, which is not.
// The factor 0.97 adds fractions.
std::vector<float> Floats(int n) {
  std::vector<float> f(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    f[static_cast<size_t>(i)] = static_cast<float>((i * 7919) % 80000 - 40000) * 0.97f;
  return f;
}

// The values can span the whole 16-bit range and are the same on each run. Index 0 gives -32768,
// the one sample whose magnitude does not fit in int16_t; index 1 gives -24849.
std::vector<int16_t> Samples(int n) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  return s;
}

void BM_FloatToPcm16(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = Floats(n);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    FloatToPcm16(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    // Together with the escaped pointer above, this makes the compiler treat the output as read,
    // so the stores cannot be dropped from the loop.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FloatToPcm16Gain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = Floats(n);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    // With a gain of 0.8 the largest input magnitude, 38800, becomes 31040, so no sample reaches
    // the limit here, unlike in the run without gain.
    benchmark::DoNotOptimize(FloatToPcm16Gain(in.data(), out.data(), n, 0.8f));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Pcm16ToFloatPeak(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int16_t> in = Samples(n);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pcm16ToFloatPeak(in.data(), out.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Baselines: a plain clamp-and-cast loop without the NaN rule.
__attribute__((noinline)) void PlainFloatToPcm16(const float* f, int16_t* s, int n) {
  // The clamp must come before the cast, because converting a float outside the int16_t range is
  // undefined. The limits are symmetric, so -32768 is not produced, and the cast cuts towards
  // zero: -31118.57 becomes -31118.
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(std::clamp(f[i], -32767.0f, 32767.0f));
}

__attribute__((noinline)) int PlainFloatToPcm16Gain(const float* f, int16_t* s, int n, float g) {
  int peak = 0;
  for (int i = 0; i < n; ++i) {
    const int16_t v = static_cast<int16_t>(std::clamp(f[i] * g, -32767.0f, 32767.0f));
    s[i] = v;
    // The peak is taken from the stored sample, after gain, clamp and cut, so it is at most 32767.
    // It starts at 0, which is also the result for an empty block.
    peak = std::max(peak, v < 0 ? -v : static_cast<int>(v));
  }
  return peak;
}

__attribute__((noinline)) int PlainPcm16ToFloatPeak(const int16_t* s, float* f, int n) {
  int peak = 0;
  for (int i = 0; i < n; ++i) {
    f[i] = static_cast<float>(s[i]);
    // The negation is done in int, so -32768 gives 32768 without overflow. The peak can therefore
    // be one more than the largest int16_t, as it is for the test samples, whose first value is
    // -32768.
    peak = std::max(peak, s[i] < 0 ? -s[i] : static_cast<int>(s[i]));
  }
  return peak;
}

// Input, sizes and barriers match those of BM_FloatToPcm16, so a difference in time comes from the
// conversion itself.
void BM_PlainFloatToPcm16(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = Floats(n);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    PlainFloatToPcm16(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PlainFloatToPcm16Gain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = Floats(n);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainFloatToPcm16Gain(in.data(), out.data(), n, 0.8f));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PlainPcm16ToFloatPeak(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int16_t> in = Samples(n);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainPcm16ToFloatPeak(in.data(), out.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Floor: copying the bytes of the output.
void BM_PcmMemcpyFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = Floats(n);
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    // The length is that of the output, 2 bytes per sample: 640 bytes for 320 samples. The input
    // holds 4 bytes per sample, so only its first half is read.
    std::memcpy(out.data(), in.data(), out.size() * sizeof(int16_t));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// Each conversion is registered next to its plain loop with the same sizes, so the pairs stand
// together in the report.
BENCHMARK(BM_FloatToPcm16)->Arg(320)->Arg(1920);
BENCHMARK(BM_PlainFloatToPcm16)->Arg(320)->Arg(1920);
BENCHMARK(BM_FloatToPcm16Gain)->Arg(320)->Arg(1920);
BENCHMARK(BM_PlainFloatToPcm16Gain)->Arg(320)->Arg(1920);
BENCHMARK(BM_Pcm16ToFloatPeak)->Arg(320)->Arg(1920);
BENCHMARK(BM_PlainPcm16ToFloatPeak)->Arg(320)->Arg(1920);
BENCHMARK(BM_PcmMemcpyFloor)->Arg(320)->Arg(1920);
