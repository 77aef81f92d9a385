// The pool of fixed-size audio blocks: every block of the process lives in
// one area allocated at start; the free ones wait on a locked pointer ring.
// The engine creates the pool; the protocol thread, the audio thread, the
// player and the recorder take blocks from it and put them back.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/obx_exception.h"
#include "foundation/containers/obx_fifo_ts.h"

// The free ring refused blocks while the pool was being filled.
class EPoolBufferException : public Exception {
 public:
  EPoolBufferException() : Exception("pool of buffers is overflow") {}
  using Exception::Exception;
};

// Bytes of a block that holds 40 ms of audio at rate: (rate / 25 + 1) x 4 +
// 12, the division truncating toward zero (8000 gives 1296, 48000 gives 7696).
int32_t BlockSizeForRate(int32_t rate);

// Count blocks of BlockSize bytes. Any thread may take blocks (FreeList's
// GetArray) and return them (FreeList's Put or PutArray); a block belongs to
// whoever took it until it is put back. The pool does not track blocks in
// use: blocks still held when it is destroyed become invalid.
class TObxPoolBuffers {
 public:
  // block_size is raised to the next multiple of 8. A size below 1 raises
  // Exception; a count below 1 raises the ring's "Capacity can not be 0"; an
  // area that cannot be allocated raises EOutOfMemory. All count blocks start
  // free, handed out first in ascending address order; afterwards the block
  // returned last is handed out first, so an idle cycle keeps touching the
  // same few blocks instead of walking the whole area.
  TObxPoolBuffers(int32_t block_size, int32_t count);
  ~TObxPoolBuffers();
  TObxPoolBuffers(const TObxPoolBuffers&) = delete;
  TObxPoolBuffers& operator=(const TObxPoolBuffers&) = delete;

  // Install the low-water handler (taking blocks left few free) and the
  // high-water handler (returning blocks filled the ring back up) of
  // FreeList; each runs in the thread that crossed the mark, outside the
  // ring's lock.
  void SetOnFreeLow(TObxBufferPtrHandler handler, void* data);
  void SetOnFreeHigh(TObxBufferPtrHandler handler, void* data);

  const int32_t Count;      // number of blocks
  const int32_t BlockSize;  // bytes per block, a multiple of 8

 private:
  std::unique_ptr<uint8_t[]> area_;

 public:
  // Count x BlockSize bytes, not cleared; block i starts at i x BlockSize.
  uint8_t* const Memory;
  // The free blocks, last in first out: capacity Count, 4 parts (low mark
  // Count/4, high mark 3 x Count/4).
  TObxBufferPtr FreeList;
};

// A thread-safe FIFO of blocks of one pool: every block it discards (Clear,
// DropTo, DropOldest, and its destructor) goes back to the pool's free ring.
// Lock order: the FIFO's lock, then the free ring's.
class TObxPoolFifo : public TFifoThreadSafe {
 public:
  // block_items: items per storage block of the FIFO (the engine uses 250).
  // The pool is not owned and must outlive the FIFO.
  TObxPoolFifo(TObxPoolBuffers* pool, int32_t block_items);
  // Clears here: the base destructor cannot reach this class's FreeItem.
  ~TObxPoolFifo() override;

  TObxPoolBuffers* const Pool;

 protected:
  void FreeItem(void* item) override;
};
