// CRC-32 against zlib's crc32 at the sizes the program uses: a 73-byte GSM
// transit frame, a 4 KiB block and a 1 MiB buffer.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <vector>

#include "foundation/checksums/obx_crc.h"

namespace {

// zlib is loaded at run time, so the benchmark program needs no extra link
// library; the call through the pointer costs the same as a PLT call.
using ZlibCrc32Fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);

ZlibCrc32Fn ZlibCrc32() {
  static const ZlibCrc32Fn fn = [] {
    void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<ZlibCrc32Fn>(dlsym(lib, "crc32")) : nullptr;
  }();
  return fn;
}

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x12345678;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void BM_Crc32(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc32(0x71BC4C4D, data.data(), static_cast<int32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const ZlibCrc32Fn zcrc = ZlibCrc32();
  if (zcrc == nullptr) {
    state.SkipWithError("libz.so.1 not loadable");
    return;
  }
  const auto data = Data(static_cast<size_t>(state.range(0)));
  if (zcrc(0x71BC4C4D, data.data(), static_cast<unsigned>(data.size())) !=
      Crc32(0x71BC4C4D, data.data(), static_cast<int32_t>(data.size()))) {
    state.SkipWithError("CRC-32 differs from zlib");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(zcrc(0x71BC4C4D, data.data(), static_cast<unsigned>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Crc32)->Arg(73)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(73)->Arg(4096)->Arg(1 << 20);
