// FIFOs and pointer rings shared between threads, as the workers use them:
// producers push and wake, the consumer sleeps on its waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "foundation/containers/obx_fifo_ts.h"
#include "foundation/waiters/obx_waiter2_linux.h"

namespace {

// Item value: producer in the high bits, sequence number in the low ones.
constexpr int kShift = 32;
void* MakeItem(uint64_t producer, uint64_t seq) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>((producer << kShift) | seq));
}

TEST(FifoThreaded, FourProducersOneConsumerKeepEachOrder) {
  constexpr int kProducers = 4;
  constexpr uint64_t kEach = 20000;
  TFifoThreadSafe fifo(64);
  auto waiter = CreateEventWaiter(0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      void* batch[8];
      for (uint64_t seq = 0; seq < kEach;) {
        if (seq % 3 == 0 && seq + 8 <= kEach) {
          for (int i = 0; i < 8; ++i) batch[i] = MakeItem(p, seq + i);
          fifo.PushArray(batch, 8);
          seq += 8;
        } else {
          fifo.Push(MakeItem(p, seq));
          ++seq;
        }
        waiter->Wake();
      }
    });
  }
  std::vector<uint64_t> next(kProducers, 0);
  uint64_t received = 0;
  bool in_order = true;
  bool timed_out = false;
  void* out[32];
  while (received < kProducers * kEach) {
    const int32_t n = fifo.PopArray(out, 32);
    if (n == 0) {
      if (waiter->WaitWakeup(10000) == wr_Timeout) {
        timed_out = true;
        break;
      }
      continue;
    }
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t v = reinterpret_cast<uintptr_t>(out[i]);
      const uint64_t p = v >> kShift;
      const uint64_t seq = v & 0xFFFFFFFFu;
      if (p >= kProducers || seq != next[p]) in_order = false;
      if (p < kProducers) next[p] = seq + 1;
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(fifo.Count(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

TEST(FifoThreaded, CountIsReadableWhileOthersPush) {
  TFifoStringThreadSafeU fifo(16);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) fifo.Push(u"line");
    done = true;
  });
  int64_t seen_max = 0;
  while (!done.load()) {
    const int64_t c = fifo.Count();
    EXPECT_GE(c, 0);
    if (c > seen_max) seen_max = c;
  }
  producer.join();
  EXPECT_EQ(fifo.Count(), 5000);
  EXPECT_LE(seen_max, 5000);
}

// Two rings hand pointers back and forth from two threads. With the old lock
// order (destination, then source) this deadlocks; every pointer must still
// be there exactly once at the end.
TEST(ObxBufferPtrThreaded, TransfersBothWaysEndAndLoseNothing) {
  constexpr int kItems = 1000;
  TObxBufferPtr a(kItems, 4);
  TObxBufferPtr b(kItems, 4);
  for (uintptr_t i = 1; i <= kItems / 2; ++i) a.Put(reinterpret_cast<void*>(i));
  for (uintptr_t i = kItems / 2 + 1; i <= kItems; ++i) b.Put(reinterpret_cast<void*>(i));
  std::atomic<int> low_calls{0};
  auto low = [](void* data) { static_cast<std::atomic<int>*>(data)->fetch_add(1); };
  a.SetLowWaterHandler(low, &low_calls);
  b.SetLowWaterHandler(low, &low_calls);

  auto mover = [](TObxBufferPtr* to, TObxBufferPtr* from) {
    for (int i = 0; i < 3000; ++i) {
      to->TransferFrom(*from);
      // Give some back through the plain operations as well.
      void* some[37];
      const int32_t n = to->GetArray(some, 37);
      from->PutArray(some, n);
    }
  };
  std::thread t1(mover, &a, &b);
  std::thread t2(mover, &b, &a);
  t1.join();
  t2.join();

  EXPECT_EQ(a.Count() + b.Count(), kItems);
  std::set<uintptr_t> all;
  std::vector<void*> out(kItems);
  for (TObxBufferPtr* ring : {&a, &b}) {
    const int32_t n = ring->GetArray(out.data(), kItems);
    for (int32_t i = 0; i < n; ++i) all.insert(reinterpret_cast<uintptr_t>(out[i]));
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uintptr_t>(kItems));
  EXPECT_GT(low_calls.load(), 0);
}

}  // namespace
