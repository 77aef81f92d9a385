#include "foundation/containers/obx_fifo_string_u_ts.h"

#include <memory>

TFifoStringThreadSafeU::TFifoStringThreadSafeU(int32_t block_size) : TFifoThreadSafe(block_size) {}

// The base destructor can no longer reach this FreeItem, so the texts are
// released here.
TFifoStringThreadSafeU::~TFifoStringThreadSafeU() {
  Clear();
}

void TFifoStringThreadSafeU::Push(std::u16string text) {
  // Each item holds one heap string that owns the moved-in buffer.
  auto holder = std::make_unique<std::u16string>(std::move(text));
  TFifoThreadSafe::Push(holder.get());
  holder.release();
}

bool TFifoStringThreadSafeU::Pop(std::u16string& text) {
  void* item;
  if (!TFifoThreadSafe::Pop(item)) return false;
  std::unique_ptr<std::u16string> holder(static_cast<std::u16string*>(item));
  text = std::move(*holder);
  return true;
}

void TFifoStringThreadSafeU::FreeItem(void* item) {
  delete static_cast<std::u16string*>(item);
}
