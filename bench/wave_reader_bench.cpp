// The WAV readers against the bare library calls doing the same work.
// PCM: one minute of 44.1-kHz 16-bit stereo in memory read to 8000 Hz
// through rdrReadBlocks in 320-frame requests, against bare src_process
// (SRC_SINC_MEDIUM_QUALITY) on the same samples already mixed to mono
// floats. GSM: a minute of 65-byte blocks read one block per request (as the
// player fills a block), against DecodePair on the same blocks. Each times
// its baseline first and reports baseline_us, result_us and ratio per
// minute of sound, and the heap allocations per 40-ms block while reading
// (the open is outside that count; expected 0).
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/wave/obx_mapped_memory_stream.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_wave_file_pcm.h"
#include "bench/bench_alloc_counter.h"

namespace {

using BenchClock = std::chrono::steady_clock;

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A minute of two voice-like tones, one per channel, as a WAV file, and the
// same frames mixed to mono floats the way the reader mixes them.
struct PcmMinute {
  static constexpr int kFrames = 44100 * 60;
  std::string wav;
  std::vector<float> mono;
  PcmMinute() {
    std::string data;
    data.reserve(kFrames * 4);
    mono.resize(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      const double t = i / 44100.0;
      const auto l =
          static_cast<int16_t>(9000 * std::sin(2 * 3.14159265 * (300 + 40 * std::sin(t)) * t));
      const auto r = static_cast<int16_t>(7000 * std::sin(2 * 3.14159265 * 1100 * t));
      Put16(data, static_cast<uint16_t>(l));
      Put16(data, static_cast<uint16_t>(r));
      mono[i] = static_cast<float>((l + r) / 2.0);
    }
    wav = "RIFF";
    Put32(wav, static_cast<uint32_t>(36 + data.size()));
    wav += "WAVEfmt ";
    Put32(wav, 16);
    Put16(wav, 1);
    Put16(wav, 2);
    Put32(wav, 44100);
    Put32(wav, 44100 * 4);
    Put16(wav, 4);
    Put16(wav, 16);
    wav += "data";
    Put32(wav, static_cast<uint32_t>(data.size()));
    wav += data;
  }
};

// A minute of GSM blocks (1500) of a bare WAV49 coder, as a WAV file, and
// the blocks alone.
struct GsmMinute {
  static constexpr int kBlocks = 1500;
  std::string wav;
  std::string blocks;
  GsmMinute() {
    TGSM49Processor enc;
    for (int b = 0; b < kBlocks; ++b) {
      int16_t s[kGsmPairSamples];
      for (int i = 0; i < kGsmPairSamples; ++i) {
        const double t = (b * kGsmPairSamples + i) / 8000.0;
        s[i] =
            static_cast<int16_t>(9000 * std::sin(2 * 3.14159265 * (600 * t + 150 * std::sin(t))));
      }
      uint8_t pair[kGsmPairBytes];
      enc.EncodePair(s, pair);
      blocks.append(reinterpret_cast<char*>(pair), kGsmPairBytes);
    }
    wav = "RIFF";
    Put32(wav, static_cast<uint32_t>(52 + blocks.size()));
    wav += "WAVEfmt ";
    Put32(wav, 20);
    Put16(wav, 49);
    Put16(wav, 1);
    Put32(wav, 8000);
    Put32(wav, 1625);
    Put16(wav, 65);
    Put16(wav, 0);
    Put16(wav, 2);
    Put16(wav, 320);
    wav += "fact";
    Put32(wav, 4);
    Put32(wav, kBlocks * 320);
    wav += "data";
    Put32(wav, static_cast<uint32_t>(blocks.size()));
    wav += blocks;
  }
};

template <typename F>
double MicrosPerRun(int runs, F&& f) {
  const BenchClock::time_point t0 = BenchClock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() / runs;
}

void Report(benchmark::State& state, double baseline, double result, uint64_t allocs,
            int64_t blocks) {
  state.counters["baseline_us"] = baseline;
  state.counters["result_us"] = result;
  state.counters["ratio"] = result / baseline;
  state.counters["allocs_per_block"] = static_cast<double>(allocs) / static_cast<double>(blocks);
}

void BM_WavePcm44100StereoTo8000(benchmark::State& state) {
  static const PcmMinute m;
  // Baseline: the converter alone on the mono floats, 8192 frames a call.
  std::vector<float> out(8192);
  float sink = 0;
  auto bare = [&] {
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    SRC_DATA d{};
    d.src_ratio = 8000.0 / 44100.0;
    for (int at = 0; at < PcmMinute::kFrames;) {
      d.data_in = m.mono.data() + at;
      d.input_frames = std::min(8192, PcmMinute::kFrames - at);
      d.data_out = out.data();
      d.output_frames = 8192;
      src_process(src, &d);
      at += static_cast<int>(d.input_frames_used);
      sink += out[0];
    }
    src_delete(src);
    benchmark::DoNotOptimize(sink);
  };
  bare();
  const double baseline = MicrosPerRun(5, bare);

  TWaveFilePcm reader(8000);
  std::vector<float> block(320);
  uint64_t allocs = 0;
  int64_t blocks = 0;
  const BenchClock::time_point t0 = BenchClock::now();
  for (auto _ : state) {
    TMappedMemoryStream s(m.wav.data(), static_cast<int64_t>(m.wav.size()));
    reader.Open(s);
    const uint64_t before = BenchAllocCount();
    while (reader.rdrReadBlocks(block.data(), 320, 0.8f) > 0) {
      benchmark::DoNotOptimize(block.data());
      ++blocks;
    }
    allocs += BenchAllocCount() - before;
    reader.Close();
  }
  const double result = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  Report(state, baseline, result, allocs, blocks);
}

void BM_WaveGsmMinute(benchmark::State& state) {
  static const GsmMinute m;
  TGSM49Processor bare_codec;
  int16_t samples[kGsmPairSamples];
  auto bare = [&] {
    const auto* p = reinterpret_cast<const uint8_t*>(m.blocks.data());
    for (int b = 0; b < GsmMinute::kBlocks; ++b) {
      benchmark::DoNotOptimize(bare_codec.DecodePair(p + b * kGsmPairBytes, samples));
      benchmark::DoNotOptimize(samples);
    }
  };
  bare();
  const double baseline = MicrosPerRun(20, bare);

  TWaveFileGsm reader;
  std::vector<float> block(kGsmPairSamples);
  uint64_t allocs = 0;
  int64_t blocks = 0;
  const BenchClock::time_point t0 = BenchClock::now();
  for (auto _ : state) {
    TMappedMemoryStream s(m.wav.data(), static_cast<int64_t>(m.wav.size()));
    reader.Open(s);
    const uint64_t before = BenchAllocCount();
    while (reader.rdrReadBlocks(block.data(), 1, 0.8f) > 0) {
      benchmark::DoNotOptimize(block.data());
      ++blocks;
    }
    allocs += BenchAllocCount() - before;
    reader.Close();
  }
  const double result = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  Report(state, baseline, result, allocs, blocks);
}

}  // namespace

BENCHMARK(BM_WavePcm44100StereoTo8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveGsmMinute)->Unit(benchmark::kMillisecond);
