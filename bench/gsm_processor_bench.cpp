// One 65-byte pair (40 ms) coded through the GSM holder against the same two
// libgsm calls made by hand on a context set up the same way. Each benchmark
// reports the heap allocations per pair after its warm-up (expected 0).
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/codec/obx_gsmprocessor.h"
#include "bench/bench_alloc_counter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A second of a 4-Hz modulated voice-band tone: 25 blocks of 320 samples.
struct Speech {
  int16_t samples[25][kGsmPairSamples];
  uint8_t pairs[25][kGsmPairBytes];
  Speech() {
    for (int b = 0; b < 25; ++b)
      for (int i = 0; i < kGsmPairSamples; ++i) {
        // Time runs on across blocks instead of restarting, so the tone has no jump at a block
        // edge: block 1 starts at sample 320, which is t = 0.04 s.
        const double t = (b * kGsmPairSamples + i) / 8000.0;
        // The envelope swings between 0.10 and 1.00, so the peak stays within 12000 and the cast
        // to int16_t cannot overflow. The phase 600t + 150t² has the slope 600 + 300t, a tone that
        // rises from 600 to 900 Hz over the second.
        samples[b][i] = static_cast<int16_t>(12000 * (0.55 + 0.45 * std::sin(2 * kPi * 4 * t)) *
                                             std::sin(2 * kPi * (600 * t + 150 * t * t)));
      }
    // One encoder codes the 25 blocks in order, so its state carries over and the pairs form one
    // continuous stream for the decode benchmarks.
    TGSM49Processor enc;
    for (int b = 0; b < 25; ++b) {
      int16_t s[kGsmPairSamples];
      std::memcpy(s, samples[b], sizeof s);
      enc.EncodePair(s, pairs[b]);
    }
  }
};

// The tone is built and coded on the first call only. Each benchmark calls this before it reads
// the allocation count, so that work stays out of the figures.
const Speech& SpeechData() {
  static const Speech s;
  return s;
}

gsm BareContext() {
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  return g;
}

// The caller must read the count after its codec exists and just before the loop, or the setup
// would be spread over the pairs.
void ReportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_pair"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_GsmEncodePair_Holder(benchmark::State& state) {
  const Speech& sp = SpeechData();
  TGSM49Processor enc;
  int16_t s[kGsmPairSamples];
  uint8_t pair[kGsmPairBytes];
  int b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    // Both encode benchmarks code a scratch copy, so the shared samples stay as they are and the
    // cost of the copy is the same on both sides.
    std::memcpy(s, sp.samples[b], sizeof s);
    enc.EncodePair(s, pair);
    benchmark::DoNotOptimize(pair);
    b = (b + 1) % 25;
  }
  ReportAllocs(state, before);
}

void BM_GsmEncodePair_Bare(benchmark::State& state) {
  const Speech& sp = SpeechData();
  gsm g = BareContext();
  int16_t s[kGsmPairSamples];
  uint8_t pair[kGsmPairBytes];
  int b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    std::memcpy(s, sp.samples[b], sizeof s);
    gsm_encode(g, s, pair);
    // A GSM frame has 260 bits, so two fill 65 bytes exactly. In the WAV49 layout the first encode
    // call writes 32 bytes and keeps its last 4 bits in the context; the second starts at byte 32
    // with those bits and writes 33.
    gsm_encode(g, s + 160, pair + 32);
    benchmark::DoNotOptimize(pair);
    b = (b + 1) % 25;
  }
  ReportAllocs(state, before);
  gsm_destroy(g);
}

void BM_GsmDecodePair_Holder(benchmark::State& state) {
  const Speech& sp = SpeechData();
  TGSM49Processor dec;
  int16_t s[kGsmPairSamples];
  int b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec.DecodePair(sp.pairs[b], s));
    benchmark::DoNotOptimize(s);
    b = (b + 1) % 25;
  }
  ReportAllocs(state, before);
}

void BM_GsmDecodePair_Bare(benchmark::State& state) {
  const Speech& sp = SpeechData();
  gsm g = BareContext();
  int16_t s[kGsmPairSamples];
  int b = 0;
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    // The cast is there because gsm_decode takes a non-const pointer, while the shared pairs are
    // const.
    gsm_byte* pair = const_cast<gsm_byte*>(sp.pairs[b]);
    benchmark::DoNotOptimize(gsm_decode(g, pair, s) | gsm_decode(g, pair + 33, s + 160));
    benchmark::DoNotOptimize(s);
    b = (b + 1) % 25;
  }
  ReportAllocs(state, before);
  gsm_destroy(g);
}

}  // namespace

BENCHMARK(BM_GsmEncodePair_Holder);
BENCHMARK(BM_GsmEncodePair_Bare);
BENCHMARK(BM_GsmDecodePair_Holder);
BENCHMARK(BM_GsmDecodePair_Bare);
