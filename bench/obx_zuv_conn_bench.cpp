// The server connection's line read through an in-memory connection (its
// Recv copies 80-byte lines from a block, its waits answer ready), against
// splitting the same block with memchr into a reused std::string. One
// iteration is one line; allocations per line are counted after warm-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bench/bench_alloc_counter.h"
#include "net/obx_zuv_conn.h"

namespace {

// 819 lines of 80 bytes (78 characters, CR, LF): a 64-KB block.
std::string LineBlock() {
  std::string block;
  for (int i = 0; i < 819; ++i) {
    std::string line(78, static_cast<char>('A' + i % 26));
    line[0] = static_cast<char>('0' + i % 10);
    block += line + "\r\n";
  }
  return block;
}

// Hands the block out again and again, as much as the buffer has room for.
class TBlockConn : public TZUVConnection {
 public:
  explicit TBlockConn(const std::string& block) : TZUVConnection(true), block_(block) {}

  bool IsOpen() override { return true; }
  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override {
    const int32_t n = std::min<int32_t>(size, static_cast<int32_t>(block_.size() - off_));
    std::memcpy(buffer, block_.data() + off_, static_cast<size_t>(n));
    off_ = (off_ + static_cast<size_t>(n)) % block_.size();
    count = n;
    return zior_OK;
  }
  TZUVIoResult Send(const void*, int32_t size, int32_t& count) override {
    count = size;
    return zior_OK;
  }
  void Close() override { Reset(); }
  void Wake() override {}
  void ResetWake() override {}
  int32_t LastErrorCode() override { return 0; }
  uint8_t PollConnect(uint32_t) override { return 0; }
  uint8_t ConnectTimeCheck(uint32_t) override { return 2; }
  void FinishConnect() override {}
  void AbortConnect(int32_t) override {}
  uint32_t PendingWaitTime() override { return 0; }
  uint8_t PendingInterest() override { return 0; }

 protected:
  uint8_t DoBeginConnect() override { return 0; }
  TWaiterResult DoWaitWake(uint32_t) override { return wr_Interrupt; }
  TWaiterResult DoWaitReadable(uint32_t) override { return wr_Descriptor; }
  TWaiterResult DoWaitWritable(uint32_t) override { return wr_Descriptor; }
  TWaiterResult DoWaitEvents(uint32_t, uint8_t) override { return wr_Descriptor; }

 private:
  const std::string& block_;
  size_t off_ = 0;
};

void BM_ZuvConnReadLine(benchmark::State& state) {
  const std::string block = LineBlock();
  TBlockConn conn(block);
  std::string line;
  line.reserve(256);
  for (int i = 0; i < 2000; ++i) conn.ReadLine(line, 200);  // warm-up
  if (line.size() != 78) {
    state.SkipWithError("a line did not come back whole");
    return;
  }
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    conn.ReadLine(line, 200);
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["allocs_per_line"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
}

void BM_MemchrSplitBaseline(benchmark::State& state) {
  const std::string block = LineBlock();
  std::string line;
  line.reserve(256);
  size_t off = 0;
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    const char* p = block.data() + off;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', block.size() - off));
    size_t len = static_cast<size_t>(lf - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    line.assign(p, len);
    off = static_cast<size_t>(lf - block.data()) + 1;
    if (off == block.size()) off = 0;
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["allocs_per_line"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
}

}  // namespace

BENCHMARK(BM_ZuvConnReadLine);
BENCHMARK(BM_MemchrSplitBaseline);
