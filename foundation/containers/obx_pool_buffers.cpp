#include "foundation/containers/obx_pool_buffers.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

// Largest area the pool allocates; far above any audio use, and it keeps
// Count x BlockSize well inside size_t.
constexpr uint64_t kMaxAreaBytes = uint64_t{1} << 40;

// Blocks stored in the free ring with one PutArray while filling it.
constexpr int32_t kFillBatch = 128;

int32_t CheckedBlockSize(int32_t block_size) {
  // A size of 0 would make every block the same address, handed to several
  // users at once.
  if (block_size < 1) {
    throw Exception(Format("Invalid block size %d of pool of buffers", block_size));
  }
  const int64_t rounded = (static_cast<int64_t>(block_size) + 7) / 8 * 8;
  if (rounded > std::numeric_limits<int32_t>::max()) {
    throw Exception(Format("Invalid block size %d of pool of buffers", block_size));
  }
  return static_cast<int32_t>(rounded);
}

std::unique_ptr<uint8_t[]> AllocateArea(int32_t block_size, int32_t count) {
  if (count < 1) return nullptr;  // the free ring refuses the count
  const uint64_t bytes = static_cast<uint64_t>(block_size) * static_cast<uint64_t>(count);
  if (bytes > kMaxAreaBytes) throw EOutOfMemory();
  try {
    // Not value-initialised: the blocks are not cleared.
    return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(bytes)]);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

}  // namespace

int32_t BlockSizeForRate(int32_t rate) {
  return (rate / 25 + 1) * 4 + 12;
}

TObxPoolBuffers::TObxPoolBuffers(int32_t block_size, int32_t count)
    : Count(count),
      BlockSize(CheckedBlockSize(block_size)),
      area_(AllocateArea(BlockSize, count)),
      Memory(area_.get()),
      FreeList(count, 4, TObxBufferPtr::Order::Lifo) {
  FreeList.Reset();
  // Stored from the highest address down, so the first takes come out in
  // ascending address order.
  void* batch[kFillBatch];
  int32_t done = 0;
  while (done < Count) {
    const int32_t n = std::min(kFillBatch, Count - done);
    for (int32_t i = 0; i < n; ++i) {
      batch[i] = Memory + static_cast<size_t>(Count - 1 - done - i) * static_cast<size_t>(BlockSize);
    }
    if (FreeList.PutArray(batch, n) != n) throw EPoolBufferException();
    done += n;
  }
}

TObxPoolBuffers::~TObxPoolBuffers() = default;

void TObxPoolBuffers::SetOnFreeLow(TObxBufferPtrHandler handler, void* data) {
  FreeList.SetLowWaterHandler(handler, data);
}

void TObxPoolBuffers::SetOnFreeHigh(TObxBufferPtrHandler handler, void* data) {
  FreeList.SetHighWaterHandler(handler, data);
}

TObxPoolFifo::TObxPoolFifo(TObxPoolBuffers* pool, int32_t block_items)
    : TFifoThreadSafe(block_items), Pool(pool) {}

TObxPoolFifo::~TObxPoolFifo() {
  Clear();
}

void TObxPoolFifo::FreeItem(void* item) {
  // FreeItem runs under the FIFO's lock and must not throw, so the block goes
  // back with PutArray, which stores what fits: a full ring means the block
  // was returned twice or is not the pool's, and it is not stored again.
  if (Pool != nullptr && item != nullptr) Pool->FreeList.PutArray(&item, 1);
}
