// The block-chain FIFO without a lock, for data that one thread owns (the
// recorder's hold-back buffer). Never share one between threads.
#pragma once

#include <cstdint>

#include "foundation/containers/obx_fifo_chain.h"

class TFifoThreadUnSafe {
 public:
  // Block size at least 16, no upper clamp (block counters are 32-bit).
  explicit TFifoThreadUnSafe(int32_t block_size);
  // Releases what is left without DeleteData of a descendant: a descendant
  // with its own DeleteData clears itself in its own destructor.
  virtual ~TFifoThreadUnSafe();
  TFifoThreadUnSafe(const TFifoThreadUnSafe&) = delete;
  TFifoThreadUnSafe& operator=(const TFifoThreadUnSafe&) = delete;

  void Push(void* item);
  // Up to n of the oldest items from the head block only; n below 1 gives 0.
  int32_t PopArray(void** items, int32_t n);
  // Discards everything through DeleteData.
  void Clear();

  int64_t Count() const { return chain_.Count(); }
  int32_t BlockSize() const { return chain_.BlockSize(); }

 protected:
  // Releases an item the FIFO discards; empty here; must not throw.
  virtual void DeleteData(void* item);

 private:
  friend class TFifoTestPeer;
  TFifoBlockChain chain_;
};
