// An unlocked byte ring of fixed capacity: the WAV readers stage file bytes
// in it between the stream and the sample conversion. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/containers/obx_buffer_ptr.h"

class TObxBufferThreadUnSafe {
 public:
  // The capacity is raised to at least 8 and rounded up to a multiple of 8;
  // the memory is allocated here, once, and filled with 0xFF.
  explicit TObxBufferThreadUnSafe(int32_t capacity);
  TObxBufferThreadUnSafe(const TObxBufferThreadUnSafe&) = delete;
  TObxBufferThreadUnSafe& operator=(const TObxBufferThreadUnSafe&) = delete;

  // Copies n bytes in behind what is held, wrapping at the end of the
  // memory. Raises EObxBufferNotEnoughtFreeSpace "Not enough free space in
  // buffer" (and stores nothing) when fewer than n bytes are free. n < 1
  // does nothing.
  void Write(const void* bytes, int32_t n);
  // Copies the n oldest bytes out and drops them. Raises
  // EObxBufferNotEnoughtData "Not enough data in buffer" (and takes nothing)
  // when fewer than n are held. n < 1 does nothing. When the ring empties,
  // both positions go back to the start of the memory.
  void Read(void* dest, int32_t n);
  // Drops everything; both positions back to the start.
  void Clear();

  int32_t Capacity() const { return capacity_; }
  int32_t Count() const { return count_; }
  int32_t Free() const { return capacity_ - count_; }
  // Offsets of the read and write positions from the start of the memory.
  int32_t ReadPos() const { return read_; }
  int32_t WritePos() const { return write_; }

 private:
  std::unique_ptr<uint8_t[]> memory_;
  int32_t capacity_;
  int32_t read_ = 0;
  int32_t write_ = 0;
  int32_t count_ = 0;
};
