/*
 * Drives a fixed-capacity ring of raw pointers from one thread, through single and array stores,
 * reads in either order, transfers between rings and a reset. Many tests use small integers cast
 * to pointers, which works because the ring only carries the values. The water-mark tests steer
 * the count to either side of a mark and count handler calls, since a handler fires on the
 * crossing and not for as long as the count stays beyond it. The handlers call back into the ring,
 * so it must not hold its lock while it runs them.
 */
#include "foundation/containers/obx_buffer_ptr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

void* Item(uintptr_t v) {
  return reinterpret_cast<void*>(v);
}
uintptr_t Value(void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Counts handler calls and records the ring's count seen from inside.
struct Probe {
  // Must be set before the handler is registered, because Handler() follows it without a check.
  TObxBufferPtr* ring = nullptr;
  int calls = 0;
  std::vector<int32_t> counts;
  static void Handler(void* data) {
    auto* self = static_cast<Probe*>(data);
    ++self->calls;
    self->counts.push_back(self->ring->Count());
  }
};

// The upper bound is excluded: Items(0, 5) gives 0 to 4. Item 0 is a null pointer, so the tests
// also require the ring to carry null like any other value.
std::vector<void*> Items(uintptr_t from, uintptr_t to) {
  std::vector<void*> v;
  for (uintptr_t i = from; i < to; ++i) v.push_back(Item(i));
  return v;
}

TEST(ObxBufferPtr, CapacityZeroIsRefused) {
  for (int32_t cap : {0, -1}) {
    try {
      TObxBufferPtr ring(cap, 4);
      FAIL() << "no exception for " << cap;
    } catch (const EPtrBufferError&) {
      FAIL() << "root exception expected";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Capacity can not be 0");
    }
  }
}

TEST(ObxBufferPtr, MarksRoundTiesToEven) {
  // The low mark is capacity / parts and the high mark is the capacity less that quotient, each
  // rounded to the nearest whole number. With parts taken as 1 the two trade places: 250 / 1 gives
  // low 250 and high 0.
  const struct {
    int32_t capacity, parts, low, high;
  } cases[] = {
      {750, 4, 188, 562},                   // 187.5 up to the even 188, 562.5 down to the even 562
      {100, 4, 25, 75},   {75, 4, 19, 56},  // 18.75 -> 19, 56.25 -> 56
      {10, 4, 2, 8},                        // 2.5 -> 2, 7.5 -> 8
      {250, 0, 250, 0},                     // parts below 1 count as 1
      {250, -2, 250, 0},  {1, 4, 0, 1},     // 0.25 -> 0, 0.75 -> 1
  };
  for (const auto& c : cases) {
    TObxBufferPtr ring(c.capacity, c.parts);
    EXPECT_EQ(ring.LowMark(), c.low) << c.capacity << "/" << c.parts;
    EXPECT_EQ(ring.HighMark(), c.high) << c.capacity << "/" << c.parts;
    EXPECT_EQ(ring.Capacity(), c.capacity);
    EXPECT_EQ(ring.Count(), 0);
  }
}

TEST(ObxBufferPtr, PutIntoAFullRingRaisesAndKeepsNothing) {
  TObxBufferPtr ring(3, 4);
  for (uintptr_t i = 1; i <= 3; ++i) ring.Put(Item(i));
  try {
    ring.Put(Item(99));
    FAIL() << "no exception";
  } catch (const EPtrBufferErrorOverflow& e) {
    EXPECT_STREQ(e.what(), "pointer buffer overflow");
  }
  // The refused item must leave no trace: the count stays 3, and the read, though it asks for 10,
  // gets only 1, 2 and 3.
  EXPECT_EQ(ring.Count(), 3);
  void* out[10];
  ASSERT_EQ(ring.GetArray(out, 10), 3);
  EXPECT_EQ(Value(out[0]), 1u);
  EXPECT_EQ(Value(out[2]), 3u);
}

TEST(ObxBufferPtr, PutArrayStoresWhatFitsInOrder) {
  TObxBufferPtr ring(8, 4);
  auto first = Items(0, 5);
  EXPECT_EQ(ring.PutArray(first.data(), 5), 5);
  auto more = Items(5, 15);
  // Unlike Put(), a full ring is no error here. Items 5, 6 and 7 are stored and the return value
  // tells the caller how many were taken.
  EXPECT_EQ(ring.PutArray(more.data(), 10), 3);  // room for 3
  EXPECT_EQ(ring.PutArray(more.data(), 10), 0);
  EXPECT_EQ(ring.PutArray(more.data(), 0), 0);
  void* out[8];
  EXPECT_EQ(ring.GetArray(out, 0), 0);
  ASSERT_EQ(ring.GetArray(out, 6), 6);
  // Wrap around the end of the storage.
  auto tail = Items(8, 14);
  // Items 6 and 7 are still held, so 2 + 6 fills the ring to exactly 8.
  EXPECT_EQ(ring.PutArray(tail.data(), 6), 6);
  std::vector<uintptr_t> got;
  void* rest[8];
  const int32_t n = ring.GetArray(rest, 8);
  for (int32_t i = 0; i < n; ++i) got.push_back(Value(rest[i]));
  EXPECT_EQ(got, (std::vector<uintptr_t>{6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(ObxBufferPtr, LifoRingHandsOutTheNewestFirstAcrossTheWrap) {
  int v[8] = {};
  TObxBufferPtr fifo(4, 4);
  TObxBufferPtr lifo(4, 4, TObxBufferPtr::Order::Lifo);
  // Move the write position near the end so the next stores wrap around.
  for (TObxBufferPtr* r : {&fifo, &lifo}) {
    void* warm[3] = {&v[0], &v[1], &v[2]};
    ASSERT_EQ(r->PutArray(warm, 3), 3);
    void* out[3] = {};
    ASSERT_EQ(r->GetArray(out, 3), 3);
    void* in[3] = {&v[3], &v[4], &v[5]};
    ASSERT_EQ(r->PutArray(in, 3), 3);
  }
  void* out[3] = {};
  ASSERT_EQ(fifo.GetArray(out, 3), 3);
  EXPECT_EQ(out[0], &v[3]);
  EXPECT_EQ(out[2], &v[5]);
  ASSERT_EQ(lifo.GetArray(out, 2), 2);
  EXPECT_EQ(out[0], &v[5]);
  EXPECT_EQ(out[1], &v[4]);
  lifo.Put(&v[6]);
  // The previous read took v[5] and v[4] and left v[3]. With v[6] stored on top, a request for
  // three yields two, the later arrival first.
  ASSERT_EQ(lifo.GetArray(out, 3), 2);
  EXPECT_EQ(out[0], &v[6]);
  EXPECT_EQ(out[1], &v[3]);
  EXPECT_EQ(lifo.Count(), 0);

  // A transfer out of a Lifo ring takes its newest first too.
  TObxBufferPtr dst(4, 4);
  void* in[2] = {&v[0], &v[1]};
  ASSERT_EQ(lifo.PutArray(in, 2), 2);
  // The source gives up v[1] before v[0], and the Fifo destination keeps that arrival order, so
  // the pair comes out reversed from how it was put in.
  ASSERT_EQ(dst.TransferFrom(lifo), 2);
  ASSERT_EQ(dst.GetArray(out, 2), 2);
  EXPECT_EQ(out[0], &v[1]);
  EXPECT_EQ(out[1], &v[0]);
}

TEST(ObxBufferPtr, HighWaterFiresOnceWhenCrossedUp) {
  TObxBufferPtr ring(8, 4);  // low 2, high 6
  Probe high;
  high.ring = &ring;
  ring.SetHighWaterHandler(&Probe::Handler, &high);
  for (uintptr_t i = 0; i < 5; ++i) ring.Put(Item(i));
  EXPECT_EQ(high.calls, 0);
  ring.Put(Item(5));  // from high - 1 to high
  EXPECT_EQ(high.calls, 1);
  ring.Put(Item(6));
  EXPECT_EQ(high.calls, 1);
  // The handler sees 6, so the item that caused the crossing is already counted when it runs.
  EXPECT_EQ(high.counts, std::vector<int32_t>{6});
  void* out[8];
  ring.GetArray(out, 4);  // down to 3
  auto two = Items(0, 4);
  // One call may jump over the mark: going from 3 to 7 skips 6 and still counts as a single
  // crossing.
  EXPECT_EQ(ring.PutArray(two.data(), 4), 4);  // 3 -> 7 crosses again
  EXPECT_EQ(high.calls, 2);
  // A null handler switches the notice off. The ring is then emptied and filled to 8, past the
  // mark of 6, without another call.
  ring.SetHighWaterHandler(nullptr, nullptr);
  ring.GetArray(out, 8);
  ring.PutArray(two.data(), 4);
  ring.PutArray(two.data(), 4);
  EXPECT_EQ(high.calls, 2);
}

TEST(ObxBufferPtr, LowWaterFiresWhenCrossedDownAndMayUseTheRing) {
  TObxBufferPtr ring(8, 4);  // low 2
  struct Refill {
    TObxBufferPtr* ring;
    int calls = 0;
    static void Handler(void* data) {
      auto* self = static_cast<Refill*>(data);
      ++self->calls;
      // The lock is free here: the handler refills the ring itself.
      void* more[2] = {Item(100), Item(101)};
      self->ring->PutArray(more, 2);
    }
  } refill{&ring};
  ring.SetLowWaterHandler(&Refill::Handler, &refill);
  auto items = Items(0, 5);
  // Filling from 0 to 5 passes the low mark upwards, which must not fire this handler.
  ring.PutArray(items.data(), 5);
  void* out[8];
  EXPECT_EQ(ring.GetArray(out, 2), 2);  // 5 -> 3
  EXPECT_EQ(refill.calls, 0);
  EXPECT_EQ(ring.GetArray(out, 1), 1);  // 3 -> 2: crossed
  EXPECT_EQ(refill.calls, 1);
  // 2 left after the read plus 2 put in by the handler. That refill moves the count upwards, so it
  // does not trigger the handler again.
  EXPECT_EQ(ring.Count(), 4);
}

TEST(ObxBufferPtr, TransferMovesOnlyWhatFits) {
  TObxBufferPtr dest(10, 4);      // low 2 (2.5 -> 2), high 8 (7.5 -> 8)
  TObxBufferPtr source(2000, 4);  // low 500
  auto items = Items(0, 1500);
  ASSERT_EQ(source.PutArray(items.data(), 1500), 1500);
  auto some = Items(5000, 5004);
  dest.PutArray(some.data(), 4);
  Probe high, low;
  high.ring = &dest;
  low.ring = &source;
  dest.SetHighWaterHandler(&Probe::Handler, &high);
  source.SetLowWaterHandler(&Probe::Handler, &low);

  // Room for 10 - 4 = 6. The destination goes from 4 to 10 and crosses its high mark 8, while the
  // source only falls from 1500 to 1494, far above its low mark 500.
  EXPECT_EQ(dest.TransferFrom(source), 6);
  EXPECT_EQ(dest.Count(), 10);
  EXPECT_EQ(source.Count(), 1494);
  EXPECT_EQ(high.calls, 1);
  EXPECT_EQ(low.calls, 0);
  void* out[10];
  ASSERT_EQ(dest.GetArray(out, 10), 10);
  EXPECT_EQ(Value(out[4]), 0u);
  // The four items already held come first, then 0 to 5 from the source.
  EXPECT_EQ(Value(out[9]), 5u);
  // A ring given itself as the source moves nothing.
  EXPECT_EQ(dest.TransferFrom(dest), 0);

  // A large destination takes everything across several passes of 512.
  TObxBufferPtr big(4000, 4);
  Probe big_high;
  big_high.ring = &big;
  big.SetHighWaterHandler(&Probe::Handler, &big_high);  // high mark 3000
  // 1494 items need passes of 512, 512 and 470; the loop at the end checks that the order holds
  // across them.
  EXPECT_EQ(big.TransferFrom(source), 1494);
  EXPECT_EQ(source.Count(), 0);
  EXPECT_EQ(low.calls, 1);       // 1494 -> 0 crosses the low mark 500
  EXPECT_EQ(big_high.calls, 0);  // 1494 stays below the high mark
  std::vector<void*> all(1494);
  ASSERT_EQ(big.GetArray(all.data(), 1494), 1494);
  for (uintptr_t i = 0; i < 1494; ++i) ASSERT_EQ(Value(all[i]), i + 6);
}

// Reaching only the low mark does not count as high water.
TEST(ObxBufferPtr, TransferAndResetUseTheHighMark) {
  TObxBufferPtr dest(100, 4);  // low 25, high 75
  TObxBufferPtr source(100, 4);
  Probe high;
  high.ring = &dest;
  dest.SetHighWaterHandler(&Probe::Handler, &high);
  auto items = Items(0, 30);
  source.PutArray(items.data(), 30);
  EXPECT_EQ(dest.TransferFrom(source), 30);
  EXPECT_EQ(high.calls, 0);
  auto more = Items(0, 50);
  source.PutArray(more.data(), 50);
  // 30 + 50 = 80 passes the high mark 75, whereas the 30 before had passed only the low mark 25.
  EXPECT_EQ(dest.TransferFrom(source), 50);
  EXPECT_EQ(high.calls, 1);
  dest.Reset();
  EXPECT_EQ(dest.Count(), 0);
  // Dropping from 80 to 0 in a reset is no upward crossing, so the call count stays at 1.
  EXPECT_EQ(high.calls, 1);
  dest.Put(Item(7));
  void* out[1];
  ASSERT_EQ(dest.GetArray(out, 1), 1);
  EXPECT_EQ(Value(out[0]), 7u);
}

}  // namespace
