// The text file's buffered writes (every log and console line goes through
// them) against stdio's fwrite into the same sink, and the IPv6 text parser
// against inet_pton.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "foundation/files/obx_fileutils.h"
#include "foundation/system/obx_ipaddr_tmp.h"

namespace {

const std::string kLine =
    "2026-01-01 12:00:00.123: PROTO: Connecting to ZUV Server: server.example:5200 ...\n";

// The sink discards what it gets, so the time is that of copying into the buffer and of the write
// calls, with no disk in it.
void BM_TextWriteBufLine(benchmark::State& state) {
  TTextFile f;
  if (RewriteTextFileNamedCode(f, "/dev/null") != 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(TextWriteBuf(f, kLine.data(), static_cast<int32_t>(kLine.size())));
  }
  CloseTextFileCode(f);
  // Bytes are counted from the length of the line, newline included, in both write benchmarks, so
  // their rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_TextWriteBufLine);

void BM_FwriteLine(benchmark::State& state) {
  FILE* f = std::fopen("/dev/null", "we");
  if (f == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::setvbuf(f, nullptr, _IOFBF, TTextFile::kDefaultBufSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::fwrite(kLine.data(), 1, kLine.size(), f));
  }
  std::fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_FwriteLine);

// The text has six groups, so the "::" stands for two zero groups and the address is
// 2001:db8:0:0:1:0:0:1. This makes the parser handle both a compressed run and zeros written out.
void BM_IPv6TextToBytes(benchmark::State& state) {
  const std::string text = "2001:db8::1:0:0:1";
  uint8_t bytes[16];
  for (auto _ : state) benchmark::DoNotOptimize(IPv6TextToBytes(text, bytes));
}
BENCHMARK(BM_IPv6TextToBytes);

// The address is the same as for the other parser. inet_pton needs a terminated C string, hence
// c_str().
void BM_InetPton6(benchmark::State& state) {
  const std::string text = "2001:db8::1:0:0:1";
  unsigned char bytes[16];
  for (auto _ : state) benchmark::DoNotOptimize(inet_pton(AF_INET6, text.c_str(), bytes));
}
BENCHMARK(BM_InetPton6);

}  // namespace
