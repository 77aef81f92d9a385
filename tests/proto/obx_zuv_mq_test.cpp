// The message queue: order and ownership (Push takes a message over, Pop
// hands it out, nullptr on empty), Clear and destruction free what is held,
// and a producer and a consumer thread under ThreadSanitizer.
#include "proto/obx_zuv_mq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

std::unique_ptr<TZUVMessage> Numbered(int i) {
  auto m = std::make_unique<TZUVMessage>(0);
  m->AddLine(std::u16string(u"message ") + static_cast<char16_t>(u'0' + i % 10));
  m->AppendRaw(std::to_string(i));
  return m;
}

TEST(ZuvMessageQueue, FirstInFirstOutAndEmptyPop) {
  TZUVMessageQueue q;
  EXPECT_EQ(q.Pop(), nullptr);
  // More than one block of 16, so the chain grows and shrinks.
  for (int i = 0; i < 40; ++i) q.Push(Numbered(i));
  q.Push(nullptr);  // nothing to hold
  EXPECT_EQ(q.Count(), 40);
  for (int i = 0; i < 40; ++i) {
    std::unique_ptr<TZUVMessage> m = q.Pop();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->RawText(), std::to_string(i));
  }
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Count(), 0);
}

TEST(ZuvMessageQueue, PushTakesTheMessageOver) {
  TZUVMessageQueue q;
  std::unique_ptr<TZUVMessage> m = Numbered(1);
  TZUVMessage* const raw = m.get();
  q.Push(std::move(m));
  EXPECT_EQ(m, nullptr);
  std::unique_ptr<TZUVMessage> back = q.Pop();
  EXPECT_EQ(back.get(), raw);
}

// What a queue holds when it is cleared or destroyed is freed: the heap has
// exactly the allocations it had before the messages were made.
TEST(ZuvMessageQueue, ClearAndDestructionFreeHeldMessages) {
  const long before_destroy = testsupport::LiveAllocs();
  {
    TZUVMessageQueue q;
    for (int i = 0; i < 35; ++i) q.Push(Numbered(i));
  }
  EXPECT_EQ(testsupport::LiveAllocs(), before_destroy);

  TZUVMessageQueue q;
  const long before_clear = testsupport::LiveAllocs();
  for (int i = 0; i < 35; ++i) q.Push(Numbered(i));
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Pop(), nullptr);
  // One empty block may stay; no message does.
  EXPECT_LE(testsupport::LiveAllocs(), before_clear + 1);
}

// A bounded push frees the oldest messages first, so the queue never holds
// more than the bound, keeps the newest in order, and leaks nothing.
TEST(ZuvMessageQueue, BoundedPushDropsTheOldest) {
  { SCOPED_TRACE("the trace stack's own storage, before counting"); }
  const long live_before = testsupport::LiveAllocs();
  {
    TZUVMessageQueue q;
    const struct {
      int pushes;
      int32_t bound;
      int dropped;  // in total
    } cases[] = {{3, 4, 0}, {4, 4, 0}, {5, 4, 1}, {300, 256, 44}, {3, 0, 2}, {3, 1, 2}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.pushes) + " into " + std::to_string(c.bound));
      int dropped = 0;
      for (int i = 0; i < c.pushes; ++i) dropped += q.PushBounded(Numbered(i), c.bound);
      EXPECT_EQ(q.PushBounded(nullptr, c.bound), 0);
      EXPECT_EQ(dropped, c.dropped);
      EXPECT_EQ(q.Count(), c.pushes - c.dropped);
      for (int i = c.dropped; i < c.pushes; ++i) {
        std::unique_ptr<TZUVMessage> m = q.Pop();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->RawText(), std::to_string(i));
      }
      EXPECT_EQ(q.Pop(), nullptr);
    }
    // A full queue destroyed frees what it holds, dropped or not.
    for (int i = 0; i < 600; ++i) q.PushBounded(Numbered(i), 256);
    EXPECT_EQ(q.Count(), 256);
  }
  EXPECT_EQ(testsupport::LiveAllocs(), live_before);
}

// A producer pushes 20000 messages while a consumer pops them; the consumer
// sleeps on a condition variable (the queue wakes nobody by itself), sees
// them in order, and whatever is left when the producer ends is freed with
// the queue.
TEST(ZuvMessageQueueThreaded, ProducerAndConsumer) {
  constexpr int kCount = 20000;
  TZUVMessageQueue q;
  std::mutex mutex;
  std::condition_variable cv;
  bool produced = false;  // under mutex
  std::atomic<int> received{0};
  bool in_order = true;

  std::thread consumer([&] {
    int expect = 0;
    for (;;) {
      std::unique_ptr<TZUVMessage> m = q.Pop();
      if (m != nullptr) {
        if (m->RawText() != std::to_string(expect) || m->LineCount() != 1) in_order = false;
        ++expect;
        received.fetch_add(1);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (produced && q.Count() == 0) return;
      cv.wait(lock, [&] { return produced || q.Count() > 0; });
    }
  });
  for (int i = 0; i < kCount; ++i) {
    q.Push(Numbered(i));
    if (i % 64 == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_one();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    produced = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received.load(), kCount);
}

// Two threads push while the owner's thread destroys nothing until they are
// done; the queue then holds every message and frees them on destruction
// (AddressSanitizer's leak check would report a lost one).
TEST(ZuvMessageQueueThreaded, TwoProducersThenDestroyedFull) {
  auto q = std::make_unique<TZUVMessageQueue>();
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&q] {
      for (int i = 0; i < 5000; ++i) q->Push(Numbered(i));
    });
  }
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(q->Count(), 10000);
  q.reset();
}

}  // namespace
