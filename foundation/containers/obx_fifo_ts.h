// Thread-safe FIFO of 8-byte items (pointers or small values) in a chain of
// fixed-size blocks: the base of every record queue that carries work between
// threads. It wakes nobody: a producer pushes, then wakes the consumer's
// waiter. Including this header also brings the rest of the FIFO family
// (string FIFO, unlocked twin, pointer ring) declared at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/containers/obx_fifo_chain.h"

class TFifoThreadSafe {
 public:
  // Block size clamped to 16..4096 items; one empty block is made at once.
  explicit TFifoThreadSafe(int32_t block_size);
  // Releases what is left without FreeItem of a descendant: a descendant with
  // its own FreeItem clears itself in its own destructor.
  virtual ~TFifoThreadSafe();
  TFifoThreadSafe(const TFifoThreadSafe&) = delete;
  TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;

  // Appends at the tail; never refuses (std::bad_alloc when memory runs out).
  void Push(void* item) {
    std::lock_guard<std::mutex> hold(lock_);
    chain_.Push(item);
    count_.store(chain_.Count(), std::memory_order_relaxed);
  }
  // Appends at the tail after discarding the oldest items through FreeItem
  // until fewer than max_count remain (max_count below 1 counts as 1), under
  // one lock hold; returns how many were discarded. For a queue that must
  // stay bounded while its consumer lags (std::bad_alloc as Push).
  int64_t PushBounded(void* item, int64_t max_count);
  // Appends n items under one lock hold; nothing for n below 1.
  void PushArray(void* const* items, int32_t n);
  // Takes the oldest item; false when empty.
  bool Pop(void*& item) {
    TFifoBlockChain::Block* freed;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!chain_.Pop(item, freed)) return false;
      count_.store(chain_.Count(), std::memory_order_relaxed);
    }
    // An emptied block is freed outside the lock.
    if (freed != nullptr) TFifoBlockChain::FreeBlock(freed);
    return true;
  }
  // Takes up to n of the oldest items, from the head block only, so one call
  // returns at most the rest of that block: loop until it returns 0. n below
  // 1 gives 0.
  int32_t PopArray(void** items, int32_t n);
  // Discards the oldest items through FreeItem until at most n remain.
  void DropTo(int64_t n);
  // Discards the n oldest items (fewer when fewer are held) through FreeItem.
  void DropOldest(int64_t n);
  // Discards everything through FreeItem.
  void Clear();

  // Items held; a snapshot readable from any thread without the lock.
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int32_t BlockSize() const { return chain_.BlockSize(); }

 protected:
  // Releases an item the FIFO discards. Runs with the FIFO's (non-recursive)
  // lock held: it must not touch this FIFO, and must not throw. Empty here.
  virtual void FreeItem(void* item);

 private:
  friend class TFifoTestPeer;

  // Discards the oldest items through FreeItem until count is at most keep
  // or limit items are gone. Caller holds the lock.
  void DiscardLocked(int64_t keep, int64_t limit);

  mutable std::mutex lock_;
  TFifoBlockChain chain_;
  std::atomic<int64_t> count_{0};  // written under lock_, read relaxed by Count()
};

#include "foundation/containers/obx_buffer_ptr.h"
#include "foundation/containers/obx_fifo_string_u_ts.h"
#include "foundation/containers/obx_fifo_tus.h"
