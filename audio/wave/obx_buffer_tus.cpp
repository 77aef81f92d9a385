/*
 * A fixed-size byte ring: Write copies in at write_, Read copies out at read_, and both wrap at
 * the end of the storage. The positions coincide when it is full as well as when it is empty, so
 * count_ tells the two apart. Nothing here locks, so concurrent callers must serialise their
 * calls.
 */
#include "audio/wave/obx_buffer_tus.h"

#include <cstring>

namespace {

int32_t RoundedCapacity(int32_t capacity) {
  if (capacity < 8) return 8;
  // Rounding up must not pass the largest multiple of 8 an int32 holds.
  if (capacity > INT32_MAX - 7) return INT32_MAX - 7;
  return (capacity + 7) & ~7;
}

}  // namespace

TObxBufferThreadUnSafe::TObxBufferThreadUnSafe(int32_t capacity)
    : capacity_(RoundedCapacity(capacity)) {
  memory_.reset(new uint8_t[static_cast<size_t>(capacity_)]);
  std::memset(memory_.get(), 0xFF, static_cast<size_t>(capacity_));
}

void TObxBufferThreadUnSafe::Write(const void* bytes, int32_t n) {
  if (n < 1) return;
  // Checked before any copying, so a refused write leaves the buffer unchanged.
  if (n > capacity_ - count_) {
    throw EObxBufferNotEnoughtFreeSpace("Not enough free space in buffer");
  }
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  // With capacity 16, write_ 12 and n 6, four bytes fill the end, two go to the start, and write_
  // becomes 2.
  const int32_t first = capacity_ - write_ < n ? capacity_ - write_ : n;
  std::memcpy(memory_.get() + write_, src, static_cast<size_t>(first));
  if (n > first) std::memcpy(memory_.get(), src + first, static_cast<size_t>(n - first));
  write_ += n;
  if (write_ >= capacity_) write_ -= capacity_;
  count_ += n;
}

void TObxBufferThreadUnSafe::Read(void* dest, int32_t n) {
  if (n < 1) return;
  if (n > count_) throw EObxBufferNotEnoughtData("Not enough data in buffer");
  uint8_t* out = static_cast<uint8_t*>(dest);
  const int32_t first = capacity_ - read_ < n ? capacity_ - read_ : n;
  std::memcpy(out, memory_.get() + read_, static_cast<size_t>(first));
  if (n > first) std::memcpy(out + first, memory_.get(), static_cast<size_t>(n - first));
  read_ += n;
  if (read_ >= capacity_) read_ -= capacity_;
  count_ -= n;
  // Restarting a drained buffer at 0 keeps the next write in one piece.
  if (count_ == 0) {
    read_ = 0;
    write_ = 0;
  }
}

void TObxBufferThreadUnSafe::Clear() {
  read_ = 0;
  write_ = 0;
  count_ = 0;
}
