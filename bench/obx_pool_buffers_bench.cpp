// Taking and returning audio blocks: the pool's free ring against the heap,
// from three threads at once (the protocol thread, the audio thread and the
// manager share the pool).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "foundation/containers/obx_pool_buffers.h"

namespace {

constexpr int32_t kBlockSize = 7696;  // 40 ms at 48000 Hz

TObxPoolBuffers& SharedPool() {
  static TObxPoolBuffers pool(kBlockSize, 750);
  return pool;
}

void BM_PoolTakeReturn(benchmark::State& state) {
  TObxPoolBuffers& pool = SharedPool();
  const int32_t n = static_cast<int32_t>(state.range(0));
  void* blocks[8];
  for (auto _ : state) {
    const int32_t got = pool.FreeList.GetArray(blocks, n);
    if (got > 0) static_cast<uint8_t*>(blocks[0])[0] = 1;
    benchmark::DoNotOptimize(blocks);
    pool.FreeList.PutArray(blocks, got);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_HeapNewDelete(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  uint8_t* blocks[8];
  for (auto _ : state) {
    for (int32_t i = 0; i < n; ++i) blocks[i] = new uint8_t[kBlockSize];
    blocks[0][0] = 1;
    benchmark::DoNotOptimize(blocks);
    for (int32_t i = 0; i < n; ++i) delete[] blocks[i];
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_PoolTakeReturn)->Arg(1)->Arg(5)->Threads(1)->Threads(3)->UseRealTime();
BENCHMARK(BM_HeapNewDelete)->Arg(1)->Arg(5)->Threads(1)->Threads(3)->UseRealTime();
