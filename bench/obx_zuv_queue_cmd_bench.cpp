// The flat play queue against a std::mutex and a std::deque of the same
// record: put and get of data records, of start records with six texts, and
// dropping 128 data records back to the pool.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>

#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"

namespace {

// The baseline: the same record under one mutex in a deque.
class DequeQueue {
 public:
  // The record is moved in, so the caller's r loses its texts here; Get moves the stored ones back
  // out, and no text is copied on the way.
  void Put(TZUVQueueFlatRecord& r) {
    std::lock_guard<std::mutex> g(lock_);
    q_.push_back(std::move(r));
  }
  bool Get(TZUVQueueFlatRecord& r) {
    std::lock_guard<std::mutex> g(lock_);
    if (q_.empty()) return false;
    r = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  // Block pointers are collected under the lock and handed to the pool in one call after it is
  // released, so the lock is not held during the pool's work.
  void Drop(int32_t n, TObxPoolBuffers& pool) {
    void* blocks[128];
    int32_t k = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The k < 128 test keeps blocks[] in bounds when n is larger; records beyond that stay
      // queued. Records of other kinds are popped without adding to k.
      while (n-- > 0 && !q_.empty() && k < 128) {
        if (q_.front().Kind == QCMD_PLAY_DATA) blocks[k++] = q_.front().Block;
        q_.pop_front();
      }
    }
    pool.FreeList.PutArray(blocks, k);
  }

 private:
  std::mutex lock_;
  std::deque<TZUVQueueFlatRecord> q_;
};

TZUVQueueFlatRecord StartRecord() {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_PLAY_START;
  r.Talker.ID = u"1234567";
  r.Talker.ON = u"R1ABC-L Gateway station";
  r.Talker.NN = u"Some country far away";
  r.Talker.CT = u"A city with a long name";
  r.Talker.BC = u"145.500 MHz, CTCSS 88.5";
  r.Talker.DS = u"Repeater on the hill, 25 W, omni antenna";
  return r;
}

template <typename Q>
void PutGetData(benchmark::State& state, Q& q) {
  int dummy = 0;
  TZUVQueueFlatRecord r;
  for (auto _ : state) {
    r.Kind = QCMD_PLAY_DATA;
    // The block is the address of a local int, a mere marker that this loop does not dereference,
    // which is why the flat queue can be built with a null pool.
    r.Block = &dummy;
    q.Put(r);
    q.Get(r);
    benchmark::DoNotOptimize(r.Block);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Q>
void PutGetStart(benchmark::State& state, Q& q) {
  // Built once, outside the timing. The same record goes round, so Get has to refill r before the
  // next Put moves it out again.
  TZUVQueueFlatRecord r = StartRecord();
  for (auto _ : state) {
    q.Put(r);
    q.Get(r);
    benchmark::DoNotOptimize(r.Talker.ID.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FlatQueuePutGetData(benchmark::State& state) {
  TZUVQueueFlat q(1500, nullptr);
  PutGetData(state, q);
}
void BM_DequePutGetData(benchmark::State& state) {
  DequeQueue q;
  PutGetData(state, q);
}
void BM_FlatQueuePutGetStart(benchmark::State& state) {
  TZUVQueueFlat q(1500, nullptr);
  PutGetStart(state, q);
}
void BM_DequePutGetStart(benchmark::State& state) {
  DequeQueue q;
  PutGetStart(state, q);
}

// Each turn borrows up to 128 blocks, queues them as data records and calls drop. The drop must
// return them to the same pool, since the next turn draws from it again.
template <typename Q, typename DropFn>
void FillAndDrop(benchmark::State& state, Q& q, TObxPoolBuffers& pool, DropFn drop) {
  void* blocks[128];
  for (auto _ : state) {
    const int32_t n = pool.FreeList.GetArray(blocks, 128);
    for (int32_t i = 0; i < n; ++i) {
      TZUVQueueFlatRecord r;
      r.Kind = QCMD_PLAY_DATA;
      r.Block = blocks[i];
      q.Put(r);
    }
    drop();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

void BM_FlatQueueDrop128(benchmark::State& state) {
  TObxPoolBuffers pool(64, 256);
  // The queue gets the pool here, so its Drop needs just a count. Declared after the pool, it is
  // also destroyed before it.
  TZUVQueueFlat q(1500, &pool);
  FillAndDrop(state, q, pool, [&] { q.Drop(128); });
}
void BM_DequeDrop128(benchmark::State& state) {
  TObxPoolBuffers pool(64, 256);
  DequeQueue q;
  FillAndDrop(state, q, pool, [&] { q.Drop(128, pool); });
}

}  // namespace

BENCHMARK(BM_FlatQueuePutGetData);
BENCHMARK(BM_DequePutGetData);
BENCHMARK(BM_FlatQueuePutGetStart);
BENCHMARK(BM_DequePutGetStart);
BENCHMARK(BM_FlatQueueDrop128);
BENCHMARK(BM_DequeDrop128);
