#include "foundation/containers/obx_pool_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace {

// Takes every free block, in chunks of the given size.
std::vector<void*> TakeAll(TObxPoolBuffers& pool, int32_t chunk) {
  std::vector<void*> all;
  std::vector<void*> tmp(static_cast<size_t>(chunk));
  for (;;) {
    const int32_t n = pool.FreeList.GetArray(tmp.data(), chunk);
    if (n == 0) break;
    all.insert(all.end(), tmp.begin(), tmp.begin() + n);
  }
  return all;
}

void ReturnAll(TObxPoolBuffers& pool, const std::vector<void*>& blocks) {
  ASSERT_EQ(pool.FreeList.PutArray(blocks.data(), static_cast<int32_t>(blocks.size())),
            static_cast<int32_t>(blocks.size()));
}

TEST(PoolBuffers, BlockSizeForRate) {
  const struct {
    int32_t rate;
    int32_t size;
  } cases[] = {{8000, 1296}, {44100, 7072}, {48000, 7696}, {11025, 1780}, {24, 16}};
  for (const auto& c : cases) EXPECT_EQ(BlockSizeForRate(c.rate), c.size) << c.rate;
}

TEST(PoolBuffers, EngineSizedPoolHandsOutBlocksInAddressOrder) {
  TObxPoolBuffers pool(7696, 750);
  EXPECT_EQ(pool.Count, 750);
  EXPECT_EQ(pool.BlockSize, 7696);
  EXPECT_EQ(pool.FreeList.Count(), 750);
  EXPECT_EQ(pool.FreeList.Capacity(), 750);
  EXPECT_EQ(pool.FreeList.LowMark(), 188);
  EXPECT_EQ(pool.FreeList.HighMark(), 562);

  const std::vector<void*> all = TakeAll(pool, 100);
  ASSERT_EQ(all.size(), 750u);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], pool.Memory + i * 7696) << i;
  }
  void* one = nullptr;
  EXPECT_EQ(pool.FreeList.GetArray(&one, 1), 0);
  EXPECT_EQ(pool.FreeList.Count(), 0);

  // Every byte of the area is usable.
  for (void* b : all) static_cast<uint8_t*>(b)[7695] = 1;
  ReturnAll(pool, all);
  EXPECT_EQ(pool.FreeList.Count(), 750);
  EXPECT_THROW(pool.FreeList.Put(all[0]), EPtrBufferErrorOverflow);
}

TEST(PoolBuffers, TheBlockReturnedLastIsHandedOutFirst) {
  TObxPoolBuffers pool(64, 16);
  void* a[3] = {};
  ASSERT_EQ(pool.FreeList.GetArray(a, 3), 3);
  EXPECT_EQ(a[0], pool.Memory);
  EXPECT_EQ(a[2], pool.Memory + 2 * 64);

  // Returned one by one and as a batch, the newest comes back first.
  pool.FreeList.Put(a[0]);
  pool.FreeList.Put(a[2]);
  void* got[2] = {};
  ASSERT_EQ(pool.FreeList.GetArray(got, 2), 2);
  EXPECT_EQ(got[0], a[2]);
  EXPECT_EQ(got[1], a[0]);
  ASSERT_EQ(pool.FreeList.PutArray(got, 2), 2);
  ASSERT_EQ(pool.FreeList.GetArray(got, 2), 2);
  EXPECT_EQ(got[0], a[0]);
  EXPECT_EQ(got[1], a[2]);

  // A take-and-return cycle touches only the block in flight, never the
  // rest of the area.
  pool.FreeList.Put(a[1]);
  for (int i = 0; i < 100; ++i) {
    void* b = nullptr;
    ASSERT_EQ(pool.FreeList.GetArray(&b, 1), 1);
    ASSERT_EQ(b, a[1]) << i;
    pool.FreeList.Put(b);
  }
  // Past the initially untouched blocks, the rest still in ascending order.
  ASSERT_EQ(pool.FreeList.GetArray(&a[1], 1), 1);
  void* next = nullptr;
  ASSERT_EQ(pool.FreeList.GetArray(&next, 1), 1);
  EXPECT_EQ(next, pool.Memory + 3 * 64);
}

TEST(PoolBuffers, BlockSizeRoundsUpToEight) {
  const struct {
    int32_t asked;
    int32_t size;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {10, 16}, {7696, 7696}, {7697, 7704}};
  for (const auto& c : cases) {
    TObxPoolBuffers pool(c.asked, 3);
    EXPECT_EQ(pool.BlockSize, c.size) << c.asked;
    const std::vector<void*> all = TakeAll(pool, 8);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], pool.Memory + 2 * c.size);
    // The area is Count x BlockSize: the last byte of the last block exists.
    static_cast<uint8_t*>(all[2])[c.size - 1] = 0xAB;
    ReturnAll(pool, all);
  }
}

TEST(PoolBuffers, BadSizesAreRefused) {
  // A block size below 1 would hand the same address to every user.
  for (const int32_t size : {0, -1, std::numeric_limits<int32_t>::min()}) {
    EXPECT_THROW(TObxPoolBuffers(size, 10), Exception) << size;
  }
  // Rounding up would pass the 32-bit block size.
  EXPECT_THROW(TObxPoolBuffers(std::numeric_limits<int32_t>::max(), 1), Exception);
  // Count x BlockSize far beyond any area the pool allocates.
  EXPECT_THROW(TObxPoolBuffers(1 << 30, 1 << 30), EOutOfMemory);
  for (const int32_t count : {0, -5}) {
    try {
      TObxPoolBuffers pool(64, count);
      ADD_FAILURE() << "count " << count << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Capacity can not be 0");
    }
  }
  EXPECT_STREQ(EPoolBufferException().what(), "pool of buffers is overflow");
}

struct MarkCounter {
  int low = 0;
  int high = 0;
  static void Low(void* data) { ++static_cast<MarkCounter*>(data)->low; }
  static void High(void* data) { ++static_cast<MarkCounter*>(data)->high; }
};

TEST(PoolBuffers, WaterMarkHandlers) {
  TObxPoolBuffers pool(16, 8);  // low mark 2, high mark 6
  MarkCounter marks;
  pool.SetOnFreeLow(&MarkCounter::Low, &marks);
  pool.SetOnFreeHigh(&MarkCounter::High, &marks);
  void* blocks[8];
  EXPECT_EQ(pool.FreeList.GetArray(blocks, 5), 5);  // 8 -> 3
  EXPECT_EQ(marks.low, 0);
  EXPECT_EQ(pool.FreeList.GetArray(blocks + 5, 1), 1);  // 3 -> 2: few left
  EXPECT_EQ(marks.low, 1);
  EXPECT_EQ(pool.FreeList.PutArray(blocks, 3), 3);  // 2 -> 5
  EXPECT_EQ(marks.high, 0);
  pool.FreeList.Put(blocks[3]);  // 5 -> 6: filled back up
  EXPECT_EQ(marks.high, 1);
  pool.SetOnFreeLow(nullptr, nullptr);
  EXPECT_EQ(pool.FreeList.GetArray(blocks, 8), 6);
  EXPECT_EQ(marks.low, 1);
}

TEST(PoolBuffers, PoolFifoGivesBlocksBack) {
  TObxPoolBuffers pool(64, 20);
  void* blocks[20];
  ASSERT_EQ(pool.FreeList.GetArray(blocks, 20), 20);

  TObxPoolFifo fifo(&pool, 250);
  EXPECT_EQ(fifo.Pool, &pool);
  fifo.PushArray(blocks, 5);
  fifo.Clear();
  EXPECT_EQ(pool.FreeList.Count(), 5);
  EXPECT_EQ(fifo.Count(), 0);

  fifo.PushArray(blocks + 5, 6);
  fifo.DropTo(2);  // 4 oldest back
  EXPECT_EQ(pool.FreeList.Count(), 9);
  fifo.DropOldest(1);
  EXPECT_EQ(pool.FreeList.Count(), 10);
  void* item = nullptr;
  ASSERT_TRUE(fifo.Pop(item));
  EXPECT_EQ(item, blocks[10]);  // the newest of the six stayed in order
  pool.FreeList.Put(item);

  {
    // Its own destructor clears it: the base destructor cannot reach the
    // pool's FreeItem.
    TObxPoolFifo doomed(&pool, 16);
    doomed.PushArray(blocks + 11, 5);
  }
  EXPECT_EQ(pool.FreeList.Count(), 16);

  // A block the free ring has no room for (returned twice) is not stored
  // again, and discarding it does not throw.
  void* rest[4];
  std::copy(blocks + 16, blocks + 20, rest);
  pool.FreeList.PutArray(rest, 4);
  EXPECT_EQ(pool.FreeList.Count(), 20);
  fifo.Push(rest[0]);
  EXPECT_NO_THROW(fifo.Clear());
  EXPECT_EQ(pool.FreeList.Count(), 20);
}

}  // namespace
