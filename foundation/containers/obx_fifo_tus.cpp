/*
 * A queue of pointers kept in a block chain; popping and clearing both free the storage block that
 * the chain hands back.
 */
#include "foundation/containers/obx_fifo_tus.h"

TFifoThreadUnSafe::TFifoThreadUnSafe(int32_t block_size)
    : chain_(block_size < 16 ? 16 : block_size) {}

TFifoThreadUnSafe::~TFifoThreadUnSafe() {
  Clear();
}

void TFifoThreadUnSafe::DeleteData(void* /*item*/) {}

void TFifoThreadUnSafe::Push(void* item) {
  chain_.Push(item);
}

int32_t TFifoThreadUnSafe::PopArray(void** items, int32_t n) {
  TFifoBlockChain::Block* freed;
  const int32_t got = chain_.PopArray(items, n, freed);
  TFifoBlockChain::FreeBlock(freed);
  return got;
}

void TFifoThreadUnSafe::Clear() {
  void* batch[64];
  while (chain_.Count() > 0) {
    TFifoBlockChain::Block* freed;
    const int32_t got = chain_.PopArray(batch, 64, freed);
    TFifoBlockChain::FreeBlock(freed);
    // DeleteData can be overridden, so it gets each pointer only after the chain has given the
    // item up.
    for (int32_t i = 0; i < got; ++i) DeleteData(batch[i]);
  }
}
