// A read-only stream over memory it does not own: the player reads the
// built-in sounds through it, and the fuzz target reads its input so.
#pragma once

#include <cstdint>

#include "audio/wave/obx_stream.h"

class TMappedMemoryStream : public TStream {
 public:
  // The memory must outlive the stream; size below 0 counts as 0.
  TMappedMemoryStream(const void* memory, int64_t size);

  int32_t Read(void* buffer, int32_t count) override;
  // Stores nothing and returns 0: the memory is never written.
  int32_t Write(const void* buffer, int32_t count) override;
  // Any position is taken, also past the end; reads outside 0..size give 0.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }

  const uint8_t* Memory() const { return memory_; }

 private:
  const uint8_t* memory_;
  int64_t size_;
  int64_t position_ = 0;
};
