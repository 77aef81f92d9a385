// Thread-safe FIFO of UTF-16 texts: the log-line queues between the workers
// and the engine, and the executor's output lines. Texts are moved in and
// out, never copied by the FIFO.
#pragma once

#include <string>

#include "foundation/containers/obx_fifo_ts.h"

class TFifoStringThreadSafeU : public TFifoThreadSafe {
 public:
  // Block size as for TFifoThreadSafe (16..4096).
  explicit TFifoStringThreadSafeU(int32_t block_size);
  // Releases every text still held.
  ~TFifoStringThreadSafeU() override;

  // Takes the text over (pass an rvalue to avoid a copy by the caller).
  void Push(std::u16string text);
  // Moves the oldest text out; false (text untouched) when empty.
  bool Pop(std::u16string& text);

 protected:
  void FreeItem(void* item) override;
};
