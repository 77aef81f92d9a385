/*
 * Serves bounded reads from a caller's memory block by keeping one position, which Seek moves and
 * Read advances. Seek accepts positions outside the data, and Read turns those into a count of 0.
 */
#include "audio/wave/obx_mapped_memory_stream.h"

#include <cstring>

TMappedMemoryStream::TMappedMemoryStream(const void* memory, int64_t size)
    : memory_(static_cast<const uint8_t*>(memory)), size_(size > 0 ? size : 0) {}

int32_t TMappedMemoryStream::Read(void* buffer, int32_t count) {
  if (count < 1 || position_ < 0 || position_ >= size_) return 0;
  const int64_t left = size_ - position_;
  // The comparison runs in 64 bits, and left is narrowed only when it is below count, so it fits
  // int32.
  const int32_t n = left < count ? static_cast<int32_t>(left) : count;
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TMappedMemoryStream::Write(const void*, int32_t) {
  return 0;
}

int64_t TMappedMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == soCurrent) base = position_;
  if (origin == soEnd) base = size_;
  // Saturate instead of wrapping: a hostile chunk size must not bring the
  // position back into the data.
  if (offset > 0 && base > INT64_MAX - offset) {
    position_ = INT64_MAX;
  } else if (offset < 0 && base < INT64_MIN - offset) {
    position_ = INT64_MIN;
  } else {
    position_ = base + offset;
  }
  return position_;
}
