// The recorder's WriteData as the protocol thread calls it, once per 40-ms
// block of 640 bytes, while the recorder thread writes an approved
// recording, against a plain hand-off of the same work: a heap copy of the
// block pushed into a std::deque under a std::mutex and an eventfd wake,
// with a consumer thread that copies the block into a 32 KiB buffer. Both
// write-outs go nowhere (the disk is not what is measured). Reports
// baseline_ns, result_ns (the caller's time per block), ratio and heap
// allocations per block of the whole program (both threads).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder/obx_zuv_sound_writer.h"
#include "bench/bench_alloc_counter.h"

namespace {

constexpr int32_t kBlock = 640;
// The caller pauses after this many blocks until the consumer caught up, so
// the queue never grows beyond it.
constexpr int kBurst = 32;

using Clock = std::chrono::steady_clock;

// The plain hand-off.
class PlainRecorder {
 public:
  PlainRecorder() : efd_(::eventfd(0, EFD_CLOEXEC)), buffer_(32768) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PlainRecorder() {
    stop_ = true;
    Wake();
    thread_.join();
    ::close(efd_);
  }
  void WriteData(const void* data, int32_t bytes) {
    auto block = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(bytes));
    std::memcpy(block->data(), data, static_cast<size_t>(bytes));
    {
      std::lock_guard<std::mutex> hold(m_);
      q_.push_back(std::move(block));
      queued_.store(q_.size(), std::memory_order_relaxed);
    }
    Wake();
  }
  size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  void Wake() {
    const uint64_t one = 1;
    if (::write(efd_, &one, sizeof one) < 0) return;
  }
  void Run() {
    while (!stop_) {
      std::unique_ptr<std::vector<uint8_t>> block;
      {
        std::lock_guard<std::mutex> hold(m_);
        if (!q_.empty()) {
          block = std::move(q_.front());
          q_.pop_front();
          queued_.store(q_.size(), std::memory_order_relaxed);
        }
      }
      if (!block) {
        uint64_t n;
        if (::read(efd_, &n, sizeof n) < 0) return;
        continue;
      }
      if (fill_ + block->size() > buffer_.size()) fill_ = 0;  // "written out"
      std::memcpy(buffer_.data() + fill_, block->data(), block->size());
      fill_ += block->size();
    }
  }

  int efd_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  std::mutex m_;
  std::deque<std::unique_ptr<std::vector<uint8_t>>> q_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <typename W, typename Q>
double CallerNanos(benchmark::State* state, int runs, W&& write, Q&& queued) {
  double total = 0;
  int done = 0;
  while (state != nullptr ? state->KeepRunningBatch(kBurst) : done < runs) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) write();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    done += kBurst;
    while (queued() > 0) std::this_thread::yield();
  }
  return total / done;
}

void BM_SoundWriterWriteData(benchmark::State& state) {
  const std::string block(kBlock, 'x');
  double baseline = 0;
  {
    PlainRecorder plain;
    auto write = [&] { plain.WriteData(block.data(), kBlock); };
    auto queued = [&] { return plain.Queued(); };
    CallerNanos(nullptr, 300 * kBurst, write, queued);
    baseline = CallerNanos(nullptr, 6000 * kBurst, write, queued);
  }

  char tmpl[] = "/tmp/zuv_recorder_bench.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  TZUVWriterCfgParams cfg;
  cfg.Enabled = true;
  cfg.Dir = std::u16string(dir, dir + std::strlen(dir));
  cfg.SubdirMode = fwsm_NONE;
  cfg.MaxRecordTime = 86400;
  TZUVSoundWriterSeams seams;
  seams.WriteProc = [](int32_t, const uint8_t*, int32_t count, int32_t& written) {
    written = count;
    return 0;
  };
  double result = 0;
  double allocs = 0;
  {
    TZUVSoundWriter writer(cfg, TZUVSystemParameters(), u"zuv.conf", nullptr, seams);
    writer.Start();
    writer.Prepare(0, u"", u"", u"", u"", u"");
    writer.Approve();
    auto write = [&] { writer.WriteData(block.data(), kBlock); };
    auto queued = [&] { return writer.QueuedCommands(); };
    CallerNanos(nullptr, 300 * kBurst, write, queued);
    const uint64_t before = BenchAllocCount();
    result = CallerNanos(&state, 0, write, queued);
    allocs =
        static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
    writer.Finish();
  }
  std::vector<std::string> names;
  const std::string d(dir);
  // The recording's file holds its header's sizes only (the write-outs
  // went nowhere); it goes with the directory.
  if (DIR* h = ::opendir(dir)) {
    while (dirent* e = ::readdir(h)) {
      if (e->d_name[0] != '.') names.push_back(d + "/" + e->d_name);
    }
    ::closedir(h);
  }
  for (const std::string& n : names) ::unlink(n.c_str());
  ::rmdir(dir);

  state.counters["baseline_ns"] = baseline;
  state.counters["result_ns"] = result;
  state.counters["ratio"] = result / baseline;
  state.counters["allocs_per_block"] = allocs;
}

}  // namespace

BENCHMARK(BM_SoundWriterWriteData)->UseRealTime();
