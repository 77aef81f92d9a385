// Throughput of the thread-safe FIFO with 8-byte items against std::mutex +
// std::deque<void*> under the same lock discipline (one lock hold per push or
// pop, or per batch of 32), with 1 and 4 producers feeding 1 consumer; and the
// pointer ring's single and batch operations against std::mutex + a
// std::vector ring. Counters report heap allocations per item moved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_alloc_counter.h"
#include "foundation/containers/obx_fifo_ts.h"

namespace {

constexpr int64_t kItemsPerRun = 204800;  // a multiple of 4 producers x 32
constexpr int32_t kBatch = 32;

void* Item(int64_t v) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(v + 1));
}

// The baseline queue: a deque under a mutex, with the FIFO's operations.
class DequeQueue {
 public:
  void Push(void* item) {
    std::lock_guard<std::mutex> hold(m_);
    q_.push_back(item);
  }
  void PushArray(void* const* items, int32_t n) {
    std::lock_guard<std::mutex> hold(m_);
    q_.insert(q_.end(), items, items + n);
  }
  bool Pop(void*& item) {
    std::lock_guard<std::mutex> hold(m_);
    if (q_.empty()) return false;
    item = q_.front();
    q_.pop_front();
    return true;
  }
  int32_t PopArray(void** items, int32_t n) {
    std::lock_guard<std::mutex> hold(m_);
    int32_t got = 0;
    while (got < n && !q_.empty()) {
      items[got++] = q_.front();
      q_.pop_front();
    }
    return got;
  }

 private:
  std::mutex m_;
  std::deque<void*> q_;
};

// One run: producers push kItemsPerRun items in all (singly or in batches),
// the benchmark thread pops them (singly or in batches) until all arrived.
template <typename Queue>
void RunProducersConsumer(Queue& q, int producers, bool batched) {
  std::vector<std::thread> threads;
  const int64_t each = kItemsPerRun / producers;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&q, each, batched] {
      void* batch[kBatch];
      for (int64_t i = 0; i < each;) {
        if (batched) {
          for (int32_t k = 0; k < kBatch; ++k) batch[k] = Item(i + k);
          q.PushArray(batch, kBatch);
          i += kBatch;
        } else {
          q.Push(Item(i));
          ++i;
        }
      }
    });
  }
  const int64_t total = each * producers;
  int64_t got = 0;
  void* out[kBatch];
  while (got < total) {
    if (batched) {
      const int32_t n = q.PopArray(out, kBatch);
      got += n;
      benchmark::DoNotOptimize(out[0]);
    } else {
      void* item;
      if (q.Pop(item)) {
        ++got;
        benchmark::DoNotOptimize(item);
      }
    }
  }
  for (auto& t : threads) t.join();
}

template <typename Queue>
void FifoBench(benchmark::State& state, Queue& q) {
  const int producers = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  RunProducersConsumer(q, producers, batched);  // warm-up
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = BenchAllocCount();
    RunProducersConsumer(q, producers, batched);
    allocs += BenchAllocCount() - before;
  }
  const int64_t items = state.iterations() * (kItemsPerRun / producers) * producers;
  state.SetItemsProcessed(items);
  // Thread starts are part of the run; each allocates its own state.
  state.counters["allocs_per_item"] = static_cast<double>(allocs) / static_cast<double>(items);
}

// Block size 64, as the protocol thread's command queue.
void BM_Fifo_ThreadSafe(benchmark::State& state) {
  TFifoThreadSafe q(64);
  FifoBench(state, q);
}

void BM_Fifo_MutexDeque(benchmark::State& state) {
  DequeQueue q;
  FifoBench(state, q);
}

// Args: producers, batched (0: Push/Pop, 1: PushArray/PopArray of 32).
#define FIFO_ARGS                    \
  ArgNames({"producers", "batch32"}) \
      ->Args({1, 0})                 \
      ->Args({1, 1})                 \
      ->Args({4, 0})                 \
      ->Args({4, 1})                 \
      ->UseRealTime()                \
      ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Fifo_ThreadSafe)->FIFO_ARGS;
BENCHMARK(BM_Fifo_MutexDeque)->FIFO_ARGS;
#undef FIFO_ARGS

// Single-threaded steady state: push then pop, the FIFO never leaves its first
// block.
void BM_Fifo_ThreadSafe_Steady(benchmark::State& state) {
  TFifoThreadSafe q(256);
  void* batch[kBatch];
  for (int32_t k = 0; k < kBatch; ++k) batch[k] = Item(k);
  void* out[kBatch];
  q.PushArray(batch, kBatch);
  q.PopArray(out, kBatch);
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    q.Push(batch[0]);
    void* p = nullptr;
    q.Pop(p);
    benchmark::DoNotOptimize(p);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
}

void BM_Fifo_MutexDeque_Steady(benchmark::State& state) {
  DequeQueue q;
  void* batch[kBatch];
  for (int32_t k = 0; k < kBatch; ++k) batch[k] = Item(k);
  void* out[kBatch];
  q.PushArray(batch, kBatch);
  q.PopArray(out, kBatch);
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    q.Push(batch[0]);
    void* p = nullptr;
    q.Pop(p);
    benchmark::DoNotOptimize(p);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Fifo_ThreadSafe_Steady);
BENCHMARK(BM_Fifo_MutexDeque_Steady);

// The baseline ring: a vector under a mutex with the pointer ring's bounded
// put and get.
class VectorRing {
 public:
  explicit VectorRing(int32_t capacity) : v_(static_cast<size_t>(capacity)) {}
  void Put(void* p) {
    std::lock_guard<std::mutex> hold(m_);
    if (count_ == static_cast<int32_t>(v_.size())) return;
    v_[static_cast<size_t>(w_)] = p;
    w_ = (w_ + 1) % static_cast<int32_t>(v_.size());
    ++count_;
  }
  int32_t PutArray(void* const* items, int32_t n) {
    std::lock_guard<std::mutex> hold(m_);
    const int32_t size = static_cast<int32_t>(v_.size());
    const int32_t stored = std::min(n, size - count_);
    for (int32_t i = 0; i < stored; ++i) {
      v_[static_cast<size_t>(w_)] = items[i];
      if (++w_ == size) w_ = 0;
    }
    count_ += stored;
    return stored;
  }
  int32_t GetArray(void** items, int32_t n) {
    std::lock_guard<std::mutex> hold(m_);
    const int32_t size = static_cast<int32_t>(v_.size());
    const int32_t taken = std::min(n, count_);
    for (int32_t i = 0; i < taken; ++i) {
      items[i] = v_[static_cast<size_t>(r_)];
      if (++r_ == size) r_ = 0;
    }
    count_ -= taken;
    return taken;
  }

 private:
  std::mutex m_;
  std::vector<void*> v_;
  int32_t count_ = 0, w_ = 0, r_ = 0;
};

template <typename Ring>
void RingBench(benchmark::State& state, Ring& ring) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<void*> items(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) items[static_cast<size_t>(i)] = Item(i);
  std::vector<void*> out(static_cast<size_t>(n));
  // Start half full so that batches wrap around the storage end.
  std::vector<void*> half(700);
  ring.PutArray(half.data(), 700);
  const uint64_t before = BenchAllocCount();
  for (auto _ : state) {
    if (n == 1) {
      ring.Put(items[0]);
      ring.GetArray(out.data(), 1);
    } else {
      ring.PutArray(items.data(), n);
      ring.GetArray(out.data(), n);
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_op"] =
      static_cast<double>(BenchAllocCount() - before) / static_cast<double>(state.iterations());
}

void BM_BufferPtr(benchmark::State& state) {
  TObxBufferPtr ring(1500, 4);
  RingBench(state, ring);
}

void BM_BufferPtr_MutexVector(benchmark::State& state) {
  VectorRing ring(1500);
  RingBench(state, ring);
}

BENCHMARK(BM_BufferPtr)->Arg(1)->Arg(128)->Arg(512);
BENCHMARK(BM_BufferPtr_MutexVector)->Arg(1)->Arg(128)->Arg(512);

}  // namespace
