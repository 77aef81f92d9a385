// The audio thread's capture and playback passes (factor 2) against the same
// work done with the bare calls, per 40-ms block, at 8000, 44100 and 48000
// Hz and each quality. The device is a stand-in that hands out a prepared
// signal and swallows writes at once, so both sides time only the work.
//   capture:  read the buffer, Pcm16ToFloatPeak, the stream converter, copy
//             into pool blocks (taken and given back), versus the thread's
//             pass (queue bound, level word, queueing, events off);
//   playback: blocks out of the pool, the converter, FloatToPcm16Gain and
//             the write, versus PlayPCMArray plus the thread's pass.
// Each prints base_ns and ours_ns per block (best of alternating rounds),
// ratio (ours / base) and allocs_per_block after warm-up (expected 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/devices/obx_pa_backend.h"
#include "audio/resample/obx_zuv_audio_convert.h"
#include "audio/thread/obx_zuv_cli_paudio.h"
#include "bench/bench_alloc_counter.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/pcm/obx_pcm.h"
#include "tests/audio/thread/audio_thread_access.h"

namespace {

using BenchClock = std::chrono::steady_clock;
// Sixteen digits are more than a double can hold, so the constant rounds to the nearest double to
// pi.
constexpr double kPi = 3.14159265358979323846;
// Blocks of 40 ms handled by one pass. A pass therefore covers 80 ms, and the times are divided by
// this factor before they are reported per block.
constexpr int32_t kFactor = 2;

// One ALSA card whose reads copy from a prepared signal and whose writes
// return at once.
class BenchBackend final : public TZUVPaBackend {
 public:
  // The signal lasts one second, so both tones (440 and 1900 Hz) fit a whole number of cycles and
  // the wrap from the last sample to the first makes no click. The two amplitudes add up to at
  // most 12000, well inside int16_t.
  explicit BenchBackend(int32_t rate) : signal_(static_cast<size_t>(rate)) {
    for (size_t i = 0; i < signal_.size(); ++i) {
      signal_[i] =
          static_cast<int16_t>(9000 * std::sin(2 * kPi * 440 * static_cast<double>(i) / rate) +
                               3000 * std::sin(2 * kPi * 1900 * static_cast<double>(i) / rate));
    }
    host_.structVersion = 1;
    host_.type = paALSA;
    host_.name = "ALSA";
    host_.deviceCount = 1;
    device_.structVersion = 2;
    device_.name = "card";
    device_.hostApi = 0;
    device_.maxInputChannels = 2;
    device_.maxOutputChannels = 2;
    device_.defaultLowInputLatency = device_.defaultLowOutputLatency = 0.01;
    device_.defaultHighInputLatency = device_.defaultHighOutputLatency = 0.04;
    device_.defaultSampleRate = rate;
    info_.structVersion = 1;
    info_.inputLatency = info_.outputLatency = 0.04;
  }
  // Reads as the bare side does: a copy from the signal.
  void Fill(int16_t* out, unsigned long frames) {
    for (unsigned long i = 0; i < frames; ++i) {
      out[i] = signal_[at_];
      // The wrap is tested per sample because it can fall inside a read. A pass reads 3528 frames
      // at 44100 Hz, and 44100 / 3528 = 12.5, so the thirteenth read crosses the end halfway
      // through.
      if (++at_ == signal_.size()) at_ = 0;
    }
  }

  PaError Initialize() override { return paNoError; }
  PaError Terminate() override { return paNoError; }
  PaHostApiIndex GetHostApiCount() override { return 1; }
  const PaHostApiInfo* GetHostApiInfo(PaHostApiIndex) override { return &host_; }
  PaHostApiIndex HostApiTypeIdToHostApiIndex(PaHostApiTypeId) override { return 0; }
  PaDeviceIndex HostApiDeviceIndexToDeviceIndex(PaHostApiIndex, int) override { return 0; }
  const PaDeviceInfo* GetDeviceInfo(PaDeviceIndex) override { return &device_; }
  // The parameters are ignored, so an open request succeeds whatever format it asks for. The
  // handle is the object's own address, which gives the caller a non-null stream; the other
  // methods never look at it.
  PaError OpenStream(PaStream** stream, const PaStreamParameters*, const PaStreamParameters*,
                     double, unsigned long, PaStreamFlags) override {
    *stream = this;
    return paNoError;
  }
  PaError StartStream(PaStream*) override { return paNoError; }
  PaError StopStream(PaStream*) override { return paNoError; }
  PaError AbortStream(PaStream*) override { return paNoError; }
  PaError CloseStream(PaStream*) override { return paNoError; }
  const PaStreamInfo* GetStreamInfo(PaStream*) override { return &info_; }
  PaError ReadStream(PaStream*, void* buffer, unsigned long frames) override {
    Fill(static_cast<int16_t*>(buffer), frames);
    return paNoError;
  }
  PaError WriteStream(PaStream*, const void* buffer, unsigned long frames) override {
    // Using the last sample keeps the compiler from dropping the conversion that produced the
    // buffer. frames must be at least 1, since frames - 1 would wrap around on an unsigned zero.
    benchmark::DoNotOptimize(static_cast<const int16_t*>(buffer)[frames - 1]);
    return paNoError;
  }
  const char* GetErrorText(PaError code) override { return LibraryPaBackend().GetErrorText(code); }
  const PaHostErrorInfo* GetLastHostErrorInfo() override { return &error_; }

 private:
  std::vector<int16_t> signal_;
  size_t at_ = 0;
  PaHostApiInfo host_{};
  PaDeviceInfo device_{};
  PaStreamInfo info_{};
  PaHostErrorInfo error_{};
};

struct Setup {
  int32_t rate;
  TZUVAudioConvertQuality quality;
};

// The benchmark argument is an index into this table, so its length and the DenseRange bounds at
// the end must change together. The 8000 Hz rate has one entry because the bare sides bypass the
// converter there, whatever the quality.
const Setup kSetups[] = {{8000, acq_HIGH},    {44100, acq_NO},   {44100, acq_LOW},
                         {44100, acq_MEDIUM}, {44100, acq_HIGH}, {44100, acq_SUPER},
                         {48000, acq_NO},     {48000, acq_LOW},  {48000, acq_MEDIUM},
                         {48000, acq_HIGH},   {48000, acq_SUPER}};

std::unique_ptr<TZUVAudioPA> MakeThread(TObxPoolBuffers& pool, const Setup& s) {
  TZUVCfgAudioParams audio;
  SetAudioCfgDefaults(audio);
  audio.InDevice = audio.OutDevice = u"ALSA:card";
  audio.InSampleRate = audio.OutSampleRate = s.rate;
  audio.InQuality = audio.OutQuality = s.quality;
  audio.InFactor = audio.OutFactor = kFactor;
  // Must equal the gain passed to FloatToPcm16Gain on the bare playback side, or the two sides
  // would do different work.
  audio.OutGainK = 0.9f;
  TZUVAudioPASeams seams;
  // The passes are called directly on the benchmark thread through TZUVAudioPATestAccess, which
  // keeps wake-ups and thread switches out of the times.
  seams.StartThread = false;
  return std::make_unique<TZUVAudioPA>(0, "", pool, audio, TZUVSystemParameters(),
                                       TZUVAudioPAEvents(), seams);
}

// Best time per call of f over rounds of n calls.
template <typename F>
double BestNs(F&& f, int n) {
  // Returns the mean of a single round in nanoseconds; the callers keep the smallest of these
  // means, which filters out rounds disturbed by other load.
  const auto t0 = BenchClock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count() / n;
}

void Report(benchmark::State& state, double base, double ours, uint64_t allocs, int64_t blocks) {
  state.counters["base_ns"] = base;
  state.counters["ours_ns"] = ours;
  state.counters["ratio"] = ours / base;
  state.counters["allocs_per_block"] =
      blocks > 0 ? static_cast<double>(allocs) / static_cast<double>(blocks) : 0.0;
}

void BM_AudioCapturePass(benchmark::State& state) {
  const Setup s = kSetups[state.range(0)];
  state.SetLabel(std::to_string(s.rate) + " Hz, quality " + std::to_string(s.quality));
  BenchBackend device(s.rate);
  // Installed before the thread object is made. Device and pool are also declared ahead of that
  // object, so they are destroyed after it.
  TZUVPaBackendInstall use(device);
  TObxPoolBuffers pool(BlockSizeForRate(8000), 100);
  auto pa = MakeThread(pool, s);
  TZUVAudioPATestAccess a(*pa);
  pa->CaptStartBack();
  a.Serve();
  if (!a.StreamOpen()) {
    state.SkipWithError("no stream");
    return;
  }

  // The bare side: the same buffers' work.
  BenchBackend bareDevice(s.rate);
  TZUVStreamConverter conv;
  conv.Open(s.quality, s.rate, kFactor, true);
  // One block is rate / 25 samples: 320 at 8000 Hz, 1764 at 44100 Hz and 1920 at 48000 Hz. Two
  // blocks at 44100 Hz make 3528 frames.
  const int32_t frames = kFactor * (s.rate / 25);
  std::vector<int16_t> dev16(static_cast<size_t>(frames));
  std::vector<float> devF(static_cast<size_t>(frames)), eng(kFactor * 320);
  void* blocks[kFactor];
  int32_t peak = 0;
  auto bare = [&] {
    bareDevice.Fill(dev16.data(), static_cast<unsigned long>(frames));
    peak = Pcm16ToFloatPeak(dev16.data(), devF.data(), frames);
    const float* samples = devF.data();
    // At 8000 Hz the device samples already have the rate of the blocks, so devF is used as it is.
    if (s.rate != 8000) {
      conv.Capture(devF.data(), eng.data());
      samples = eng.data();
    }
    const int32_t got = pool.FreeList.GetArray(blocks, kFactor);
    // A block holds 320 floats, which is 1280 bytes. Only the blocks really obtained are filled.
    for (int32_t i = 0; i < got; ++i) std::memcpy(blocks[i], samples + i * 320, 1280);
    // Without giving the blocks back, a pool of 100 would be empty after 50 calls.
    pool.FreeList.PutArray(blocks, got);
    benchmark::DoNotOptimize(peak);
  };
  auto ours = [&] { a.CapturePass(); };

  constexpr int kCalls = 200;
  // Warm-up runs before the allocation counter is first read, so one-time allocations of the first
  // passes are not counted.
  for (int i = 0; i < 50; ++i) {
    bare();
    ours();
  }
  double base = 1e30, mine = 1e30;
  uint64_t allocs = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    base = std::min(base, BestNs(bare, kCalls));
    // The counter is read right around our side only, so allocations of the bare side stay out.
    // Over 20 iterations, 20 * 200 * 2 = 8000 blocks are counted.
    const uint64_t before = BenchAllocCount();
    mine = std::min(mine, BestNs(ours, kCalls));
    allocs += BenchAllocCount() - before;
    counted += kCalls * kFactor;
  }
  Report(state, base / kFactor, mine / kFactor, allocs, counted);
}

void BM_AudioPlaybackPass(benchmark::State& state) {
  const Setup s = kSetups[state.range(0)];
  state.SetLabel(std::to_string(s.rate) + " Hz, quality " + std::to_string(s.quality));
  BenchBackend device(s.rate);
  TZUVPaBackendInstall use(device);
  TObxPoolBuffers pool(BlockSizeForRate(8000), 100);
  // Speech in every block of the pool.
  for (int32_t b = 0; b < pool.Count; ++b) {
    // Block b starts b * BlockSize bytes into the pool's memory. The sample index b * 320 + i
    // carries the phase on from one block to the next.
    float* f = reinterpret_cast<float*>(pool.Memory + static_cast<size_t>(b) * pool.BlockSize);
    for (int32_t i = 0; i < 320; ++i) {
      f[i] = static_cast<float>(9000 * std::sin(2 * kPi * 440 * (b * 320 + i) / 8000.0));
    }
  }
  auto pa = MakeThread(pool, s);
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  if (!a.StreamOpen()) {
    state.SkipWithError("no stream");
    return;
  }

  TZUVStreamConverter conv;
  conv.Open(s.quality, s.rate, kFactor, false);
  const int32_t frames = kFactor * (s.rate / 25);
  std::vector<int16_t> dev16(static_cast<size_t>(frames));
  std::vector<float> devF(static_cast<size_t>(frames)), eng(kFactor * 320);
  void* blocks[kFactor];
  auto bare = [&] {
    const int32_t got = pool.FreeList.GetArray(blocks, kFactor);
    for (int32_t i = 0; i < got; ++i) std::memcpy(eng.data() + i * 320, blocks[i], 1280);
    // The samples were copied to eng, so the blocks can go back before the conversion.
    pool.FreeList.PutArray(blocks, got);
    int32_t level;
    // Here frames is 640, exactly the size of eng, so the gain step reads eng directly.
    if (s.rate == 8000) {
      level = FloatToPcm16Gain(eng.data(), dev16.data(), frames, 0.9f);
    } else {
      conv.Playback(eng.data(), devF.data());
      level = FloatToPcm16Gain(devF.data(), dev16.data(), frames, 0.9f);
    }
    benchmark::DoNotOptimize(level);
    // The null stream is fine because WriteStream ignores it, and sharing the device with our side
    // is harmless because writing changes no state in it.
    device.WriteStream(nullptr, dev16.data(), static_cast<unsigned long>(frames));
  };
  auto ours = [&] {
    const int32_t got = pool.FreeList.GetArray(blocks, kFactor);
    // The blocks are not put back here. The loop takes far more than the pool's 100 blocks, so it
    // depends on the playback path returning them.
    pa->PlayPCMArray(blocks, got);
    a.PlaybackPass();
  };

  constexpr int kCalls = 200;
  for (int i = 0; i < 50; ++i) {
    bare();
    ours();
  }
  double base = 1e30, mine = 1e30;
  uint64_t allocs = 0;
  int64_t counted = 0;
  for (auto _ : state) {
    base = std::min(base, BestNs(bare, kCalls));
    const uint64_t before = BenchAllocCount();
    mine = std::min(mine, BestNs(ours, kCalls));
    allocs += BenchAllocCount() - before;
    counted += kCalls * kFactor;
  }
  Report(state, base / kFactor, mine / kFactor, allocs, counted);
}

}  // namespace

// DenseRange includes both ends, giving the 11 indexes 0 to 10. The time the library prints covers
// 200 calls of each side per iteration; the comparison is in the counters.
BENCHMARK(BM_AudioCapturePass)->DenseRange(0, 10)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioPlaybackPass)->DenseRange(0, 10)->Iterations(20)->Unit(benchmark::kMicrosecond);
