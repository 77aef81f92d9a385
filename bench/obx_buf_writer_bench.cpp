// The recorder's write path: 640-byte blocks (40 ms of 16-bit audio at
// 8000 Hz) through a 32 KiB TBufWriter into a file, against one write per
// block and against stdio's fwrite with a buffer of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/files/obx_buf_writer.h"

namespace {

constexpr int kBlock = 640;
// The buffer is not a multiple of the block: 51 blocks take 32640 of the 32768 bytes, so the 52nd
// has only 128 bytes left to go into.
constexpr int kBuffer = 32 * 1024;
// The file is rewound after this many blocks so that it stays small.
constexpr int kRewind = 2048;

// The process id keeps two runs at the same time from sharing a file. An empty TMPDIR counts as
// unset and gives /tmp.
std::string BenchFile() {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/zuv_bufwriter_bench." + std::to_string(::getpid());
}

void BM_BufWriter640(benchmark::State& state) {
  const std::string path = BenchFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buf(kBuffer);
  std::vector<uint8_t> block(kBlock, 0x5a);
  TBufWriter w;
  BufWriterInit(w, buf.data(), kBuffer);
  BufWriterAttach(w, fd);
  int64_t calls = 0;
  // The original procedure is copied out before the field is replaced; otherwise the counting
  // wrapper would call itself. The wrapper holds real and calls by reference, so both must live
  // until the writer is closed.
  TBufWriterWriteProc real = w.WriteProc;
  w.WriteProc = [&](int32_t f, const uint8_t* d, int32_t n, int32_t& written) {
    ++calls;
    return real(f, d, n, written);
  };
  int k = 0;
  for (auto _ : state) {
    if (BufWriterWrite(w, block.data(), kBlock) != 0) state.SkipWithError("write failed");
    if (++k == kRewind) {
      k = 0;
      // The flush has to come before the seek, or bytes still in the buffer would land at the
      // start of the file. The 2048 blocks make 1310720 bytes, exactly 40 buffers.
      BufWriterFlush(w);
      ::lseek(fd, 0, SEEK_SET);
    }
  }
  // The counter is worked out after the close, so a write made while closing is counted too.
  BufWriterClose(w);
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * kBlock);
  // A result of 640 would mean one call per block; larger values show how far blocks are gathered.
  // The test avoids a division by zero when nothing was written.
  state.counters["bytes_per_call"] =
      calls > 0 ? static_cast<double>(state.iterations()) * kBlock / static_cast<double>(calls) : 0;
}

void BM_WritePerBlock640(benchmark::State& state) {
  const std::string path = BenchFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> block(kBlock, 0x5a);
  int k = 0;
  for (auto _ : state) {
    // A short write also counts as a failure, since only the full 640 bytes pass.
    if (::write(fd, block.data(), kBlock) != kBlock) state.SkipWithError("write failed");
    if (++k == kRewind) {
      k = 0;
      ::lseek(fd, 0, SEEK_SET);
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_Fwrite640(benchmark::State& state) {
  const std::string path = BenchFile();
  FILE* f = std::fopen(path.c_str(), "wbe");
  std::vector<char> buf(kBuffer);
  // setvbuf must come before the first write to the stream, and the buffer must outlive it, so
  // fclose runs while the vector still exists.
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  std::vector<uint8_t> block(kBlock, 0x5a);
  int k = 0;
  for (auto _ : state) {
    if (std::fwrite(block.data(), 1, kBlock, f) != kBlock) state.SkipWithError("fwrite failed");
    if (++k == kRewind) {
      k = 0;
      std::fflush(f);
      std::fseek(f, 0, SEEK_SET);
    }
  }
  std::fclose(f);
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * kBlock);
}

}  // namespace

BENCHMARK(BM_BufWriter640);
BENCHMARK(BM_WritePerBlock640);
BENCHMARK(BM_Fwrite640);
