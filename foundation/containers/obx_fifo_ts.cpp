/*
 * Guards one block chain with a mutex and copies its count into an atomic, so the count can be
 * read without the lock. Items taken by PopArray pass to the caller, while the discarding calls
 * share DiscardLocked, which hands each item to FreeItem under the lock.
 */
#include "foundation/containers/obx_fifo_ts.h"

namespace {

int32_t ClampBlockSize(int32_t n) {
  if (n < 16) return 16;
  if (n > 4096) return 4096;
  return n;
}

}  // namespace

TFifoThreadSafe::TFifoThreadSafe(int32_t block_size) : chain_(ClampBlockSize(block_size)) {}

TFifoThreadSafe::~TFifoThreadSafe() {
  Clear();
}

void TFifoThreadSafe::FreeItem(void* /*item*/) {}

void TFifoThreadSafe::PushArray(void* const* items, int32_t n) {
  if (n < 1) return;
  std::lock_guard<std::mutex> hold(lock_);
  chain_.PushArray(items, n);
  count_.store(chain_.Count(), std::memory_order_relaxed);
}

int32_t TFifoThreadSafe::PopArray(void** items, int32_t n) {
  if (n < 1) return 0;
  TFifoBlockChain::Block* freed;
  int32_t got;
  {
    std::lock_guard<std::mutex> hold(lock_);
    got = chain_.PopArray(items, n, freed);
    // Zero means the whole queue is empty, since an emptied head block with a successor is
    // unlinked at once; freed is then nullptr.
    if (got == 0) return 0;
    count_.store(chain_.Count(), std::memory_order_relaxed);
  }
  if (freed != nullptr) TFifoBlockChain::FreeBlock(freed);
  return got;
}

void TFifoThreadSafe::DiscardLocked(int64_t keep, int64_t limit) {
  void* batch[64];
  while (limit > 0 && chain_.Count() > keep) {
    // Holding 200 items in one block of 256, keep 50 and limit 100 take batches of 64 and 36 and
    // leave 100. A block edge can make a batch shorter, so limit falls by what was really taken.
    int64_t want = chain_.Count() - keep;
    if (want > limit) want = limit;
    if (want > 64) want = 64;
    TFifoBlockChain::Block* freed;
    const int32_t got = chain_.PopArray(batch, static_cast<int32_t>(want), freed);
    count_.store(chain_.Count(), std::memory_order_relaxed);
    TFifoBlockChain::FreeBlock(freed);
    for (int32_t i = 0; i < got; ++i) FreeItem(batch[i]);
    limit -= got;
  }
}

int64_t TFifoThreadSafe::PushBounded(void* item, int64_t max_count) {
  if (max_count < 1) max_count = 1;
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t before = chain_.Count();
  // One place is left for the new item: with 10 held and max_count 4, 7 are dropped and the push
  // brings the count back to 4.
  DiscardLocked(max_count - 1, INT64_MAX);
  const int64_t dropped = before - chain_.Count();
  chain_.Push(item);
  count_.store(chain_.Count(), std::memory_order_relaxed);
  return dropped;
}

void TFifoThreadSafe::DropTo(int64_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  DiscardLocked(n < 0 ? 0 : n, INT64_MAX);
}

void TFifoThreadSafe::DropOldest(int64_t n) {
  if (n < 1) return;
  std::lock_guard<std::mutex> hold(lock_);
  DiscardLocked(0, n);
}

void TFifoThreadSafe::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  DiscardLocked(0, INT64_MAX);
}
