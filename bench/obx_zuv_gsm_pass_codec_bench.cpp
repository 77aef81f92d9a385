// The GSM transit path once per 40-ms block: Feed + Take of a captured block
// that carries a frame (the steady state of transit mode) and of silence,
// and GsmTransitEmbed of one pair, each against a memcpy of the same 640
// bytes. Items are samples, so the rate reads as samples per second; the
// counter shows heap allocations per block after the warm-up (none expected).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_alloc_counter.h"
#include "proto/obx_zuv_gsm_pass_codec.h"

namespace {

std::vector<uint8_t> SomePair() {
  std::vector<uint8_t> pair(kGsmTransitPairSize);
  for (int32_t i = 0; i < kGsmTransitPairSize; ++i) pair[i] = static_cast<uint8_t>(i * 37 + 11);
  return pair;
}

void Finish(benchmark::State& state, uint64_t allocs_before) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGsmTransitBlockSamples);
  state.counters["allocs_per_block"] = static_cast<double>(BenchAllocCount() - allocs_before) /
                                       static_cast<double>(state.iterations());
}

void FeedTake(benchmark::State& state, bool with_frame) {
  std::vector<int16_t> block(kGsmTransitBlockSamples, 0);
  if (with_frame) GsmTransitEmbed(SomePair().data(), block.data());
  TGsmPassExtractor x;
  x.Take();
  for (int i = 0; i < 3; ++i) {  // warm-up: reach the steady fill
    x.Feed(block.data());
    x.Take();
  }
  int64_t pairs = 0;
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    x.Feed(block.data());
    const uint8_t* pair = x.Take();
    pairs += pair != nullptr ? 1 : 0;
    benchmark::DoNotOptimize(pair);
  }
  Finish(state, allocs);
  if (pairs != (with_frame ? static_cast<int64_t>(state.iterations()) : 0)) {
    state.SkipWithError("not one pair per block");
  }
}

void BM_GsmPassFeedTakeFrame(benchmark::State& state) {
  FeedTake(state, true);
}
void BM_GsmPassFeedTakeSilence(benchmark::State& state) {
  FeedTake(state, false);
}

void BM_GsmTransitEmbed(benchmark::State& state) {
  const std::vector<uint8_t> pair = SomePair();
  std::vector<int16_t> block(kGsmTransitBlockSamples);
  GsmTransitEmbed(pair.data(), block.data());
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    GsmTransitEmbed(pair.data(), block.data());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  Finish(state, allocs);
}

// The baseline: copying one block's 640 bytes.
void BM_GsmBlockMemcpyBaseline(benchmark::State& state) {
  std::vector<int16_t> from(kGsmTransitBlockSamples, 7);
  std::vector<int16_t> to(kGsmTransitBlockSamples);
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), sizeof(int16_t) * kGsmTransitBlockSamples);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  Finish(state, allocs);
}

}  // namespace

BENCHMARK(BM_GsmPassFeedTakeFrame);
BENCHMARK(BM_GsmPassFeedTakeSilence);
BENCHMARK(BM_GsmTransitEmbed);
BENCHMARK(BM_GsmBlockMemcpyBaseline);
