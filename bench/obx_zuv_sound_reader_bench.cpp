// The sound player's passes against the bare reader doing the same reads.
// A minute of sound in a file (GSM blocks, or 44.1-kHz 16-bit stereo
// converted to 8000 Hz) is played as a queued external file through the
// player's thread, drained by the benchmark's thread as the engine drains
// it (woken by OnBlocksReady, blocks back to the pool); the baseline reads
// the same file with the bare reader, one 40-ms block per request. Reports
// baseline_us, result_us and ratio per minute of sound, and the heap
// allocations per block in steady state (from the 100th block taken to the
// end of the file; expected 0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/obx_gsmprocessor.h"
#include "audio/player/obx_zuv_sound_reader.h"
#include "audio/wave/obx_wave_file_gsm.h"
#include "audio/wave/obx_wave_file_pcm.h"
#include "audio/wave/obx_zuv_filestream.h"
#include "bench/bench_alloc_counter.h"

namespace {

using BenchClock = std::chrono::steady_clock;

// Low byte first, whatever the host's byte order, as RIFF wants it: 1625 (0x0659) is written as 59
// 06.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// 1500 blocks of 320 samples make 480000 samples, which is 60 seconds at 8000 Hz.
std::string GsmMinuteWav() {
  constexpr int kBlocks = 1500;
  TGSM49Processor enc;
  std::string blocks;
  for (int b = 0; b < kBlocks; ++b) {
    int16_t s[kGsmPairSamples];
    for (int i = 0; i < kGsmPairSamples; ++i) {
      const double t = (b * kGsmPairSamples + i) / 8000.0;
      // The sine inside the phase makes the pitch sway between 450 and 750 Hz, so the blocks
      // differ from one another.
      s[i] = static_cast<int16_t>(9000 * std::sin(2 * 3.14159265 * (600 * t + 150 * std::sin(t))));
    }
    uint8_t pair[kGsmPairBytes];
    enc.EncodePair(s, pair);
    blocks.append(reinterpret_cast<char*>(pair), kGsmPairBytes);
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 28 for the fmt chunk, 12 for fact
  // and 8 for the data header give 52.
  Put32(wav, static_cast<uint32_t>(52 + blocks.size()));
  wav += "WAVEfmt ";
  Put32(wav, 20);
  Put16(wav, 49);
  Put16(wav, 1);
  Put32(wav, 8000);
  // Bytes per second: 65 bytes for 320 samples at 8000 Hz is 65 * 25 = 1625.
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
  return wav + blocks;
}

std::string PcmMinuteWav() {
  constexpr int kFrames = 44100 * 60;
  std::string data;
  data.reserve(kFrames * 4);
  for (int i = 0; i < kFrames; ++i) {
    const double t = i / 44100.0;
    // The cast goes through int16_t first because converting a negative double straight to an
    // unsigned type is undefined; from int16_t it wraps, -1 becoming 0xFFFF.
    Put16(data, static_cast<uint16_t>(static_cast<int16_t>(
                    9000 * std::sin(2 * 3.14159265 * (300 + 40 * std::sin(t)) * t))));
    Put16(data,
          static_cast<uint16_t>(static_cast<int16_t>(7000 * std::sin(2 * 3.14159265 * 1100 * t))));
  }
  std::string wav = "RIFF";
  // 4 for WAVE, 24 for the fmt chunk and 8 for the data header give 36; there is no fact chunk
  // here.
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
  return wav + data;
}

// The file on disk (the player opens files by name), removed at exit.
class TempWav {
 public:
  explicit TempWav(const std::string& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zuv_player_bench_XXXXXX";
    // mkstemp replaces the X's inside path_ itself, so Path() gives the real name afterwards.
    const int fd = mkstemp(path_.data());
    if (fd >= 0) {
      ssize_t done = 0;
      // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
      while (done < static_cast<ssize_t>(bytes.size())) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - static_cast<size_t>(done));
        if (n <= 0) break;
        done += n;
      }
      close(fd);
    }
  }
  ~TempWav() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The bare reader on the file: one block per request.
double BareMicros(const std::string& path, TSoundReader& reader, int32_t per_block) {
  // 320 floats hold one request of either kind: one GSM block of 320 samples, or 320 PCM frames at
  // 8000 Hz.
  std::vector<float> block(320);
  const BenchClock::time_point t0 = BenchClock::now();
  constexpr int kRuns = 3;
  for (int r = 0; r < kRuns; ++r) {
    TZUVFileStream s(path, fmOpenRead);
    reader.Open(s);
    while (reader.rdrReadBlocks(block.data(), per_block, 1.0f) > 0) {
      benchmark::DoNotOptimize(block.data());
    }
    reader.Close();
  }
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() / kRuns;
}

void RunThroughPlayer(benchmark::State& state, const std::string& wav, TSoundReader& bare,
                      int32_t per_block) {
  // Declared first and so destroyed last: the file is unlinked after the player below is gone.
  const TempWav file(wav);
  // A warm-up whose time is thrown away, so the measured call finds the file already in the page
  // cache.
  BareMicros(file.Path(), bare, per_block);
  const double baseline = BareMicros(file.Path(), bare, per_block);

  TObxPoolBuffers pool(BlockSizeForRate(48000), 750);
  TZUVSystemParameters system;
  TZUVSoundsParams sounds;
  std::mutex lock;
  std::condition_variable cv;
  // A counter rather than a flag: the loop below compares it with the last value it saw, so a wake
  // that comes during a drain is still noticed at the next wait.
  uint64_t wakes = 0;
  int finished = 0;
  auto notify = [&](bool end) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++wakes;
      if (end) ++finished;
    }
    cv.notify_one();
  };
  TZUVSoundReaderEvents events;
  events.OnBlocksReady = [&] { notify(false); };
  events.OnPlayFinished = [&] { notify(true); };
  // The event handlers use lock, cv and the counters by reference; those are declared earlier, so
  // they outlive the player.
  TZUVSoundReader player(pool, system, sounds, events);
  const std::u16string name(file.Path().begin(), file.Path().end());

  uint64_t allocs = 0;
  int64_t counted_blocks = 0;
  void* taken[16];
  const BenchClock::time_point t0 = BenchClock::now();
  for (auto _ : state) {
    player.QueueFile(name);
    player.PlayQueuedFiles();
    const int target = finished + 1;
    int64_t blocks = 0;
    uint64_t before = 0;
    uint64_t seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      cv.wait(hold, [&] { return wakes != seen; });
      seen = wakes;
      // Read under the lock and before the drain, so once the end is seen one more full drain
      // follows before the loop is left.
      const bool end = finished >= target;
      // The handlers need this lock, so holding it while draining would stall the thread that
      // calls them.
      hold.unlock();
      int32_t n;
      while ((n = player.TakeBlocks(taken, 16)) > 0) {
        // The sample is read before PutArray, because after that the block may be handed out
        // again.
        benchmark::DoNotOptimize(static_cast<float*>(taken[0])[0]);
        pool.FreeList.PutArray(taken, n);
        // Takes the allocation count once, in the batch that crosses 100: with 96 blocks taken and
        // 16 more coming, 112 passes the mark. The start-up allocations before it stay out of the
        // figure.
        if (blocks < 100 && blocks + n >= 100) before = BenchAllocCount();
        blocks += n;
      }
      if (end) break;
    }
    // A file of fewer than 100 blocks has no starting count in before, so it must add nothing.
    if (blocks >= 100) {
      allocs += BenchAllocCount() - before;
      counted_blocks += blocks - 100;
    }
  }
  const double result = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  state.counters["baseline_us"] = baseline;
  state.counters["result_us"] = result;
  state.counters["ratio"] = result / baseline;
  state.counters["allocs_per_block"] =
      counted_blocks > 0 ? static_cast<double>(allocs) / static_cast<double>(counted_blocks) : 0.0;
}

void BM_PlayerGsmMinute(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and encoding a minute of sound each time would be slow.
  static const std::string wav = GsmMinuteWav();
  TWaveFileGsm bare;
  RunThroughPlayer(state, wav, bare, 1);
}

void BM_PlayerPcm44100StereoMinute(benchmark::State& state) {
  static const std::string wav = PcmMinuteWav();
  TWaveFilePcm bare(8000);
  // Here per_block counts frames, 320 being 40 ms at 8000 Hz; the GSM reader above is asked for 1
  // block, the same length of sound.
  RunThroughPlayer(state, wav, bare, 320);
}

}  // namespace

// The unit changes the library's own time column; the counters stay in microseconds.
BENCHMARK(BM_PlayerGsmMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerPcm44100StereoMinute)->Unit(benchmark::kMillisecond);
