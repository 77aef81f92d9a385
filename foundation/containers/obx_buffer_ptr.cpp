/*
 * Holds pointers in a ring of fixed capacity and hands them out newest first in Lifo order,
 * otherwise oldest first. Stores advance write_pos_; takes advance read_pos_ or, in Lifo order,
 * move write_pos_ back. The number held is kept in count_, since equal positions can mean empty or
 * full. Each operation changes the ring under lock_, copies the handler if a water mark was
 * crossed, and calls it after the lock is released. The objects pointed to are never touched.
 */
#include "foundation/containers/obx_buffer_ptr.h"

#include <cmath>
#include <cstring>

namespace {

// Round to nearest with ties to even, in single precision as the marks have
// always been computed (187.5 -> 188, 562.5 -> 562).
int32_t RoundSingle(float v) {
  float r = std::floor(v);
  const float diff = v - r;
  if (diff > 0.5f || (diff == 0.5f && std::fmod(r, 2.0f) != 0.0f)) r += 1.0f;
  return static_cast<int32_t>(r);
}

// Called from the initialiser list so that a bad capacity raises before the array is allocated.
int32_t CheckedCapacity(int32_t capacity) {
  if (capacity <= 0) throw Exception("Capacity can not be 0");
  return capacity;
}

}  // namespace

// The marks sit one part above empty and one part below full: capacity 750 with 4 parts gives
// 187.5 and 562.5, rounded to 188 and 562. A parts value below 1 counts as 1, which also avoids a
// division by zero.
TObxBufferPtr::TObxBufferPtr(int32_t capacity, int32_t parts, Order order)
    : storage_(new void*[static_cast<size_t>(CheckedCapacity(capacity))]),
      capacity_(capacity),
      order_(order) {
  if (parts < 1) parts = 1;
  const float cap = static_cast<float>(capacity);
  const float p = static_cast<float>(parts);
  low_mark_ = RoundSingle(cap / p);
  // The product is formed in 64 bits because it can exceed the int32_t range.
  high_mark_ = RoundSingle(static_cast<float>(static_cast<int64_t>(capacity) * (parts - 1)) / p);
  Reset();
}

// The caller holds lock_, has checked that n pointers fit, and updates count_ itself. With
// capacity 8, write_pos_ 6 and n 5, two pointers fill slots 6 and 7 and three go to slots 0 to 2,
// leaving write_pos_ at 3.
void TObxBufferPtr::StoreLocked(void* const* items, int32_t n) {
  while (n > 0) {
    const int32_t to_end = capacity_ - write_pos_;
    const int32_t run = n < to_end ? n : to_end;
    // A single pointer (the pool's usual traffic) without a library call.
    if (run == 1) {
      storage_[static_cast<size_t>(write_pos_)] = *items;
    } else {
      std::memcpy(storage_.get() + write_pos_, items, static_cast<size_t>(run) * sizeof(void*));
    }
    write_pos_ += run;
    if (write_pos_ == capacity_) write_pos_ = 0;
    items += run;
    n -= run;
  }
}

// The caller holds lock_, asks for no more than is held, and updates count_ itself.
void TObxBufferPtr::TakeLocked(void** items, int32_t n) {
  if (order_ == Order::Lifo) {
    // Back down from the write position: the newest pointer comes first.
    for (int32_t i = 0; i < n; ++i) {
      // Stepping back from slot 0 continues at the end: with capacity 8 and write_pos_ 1, two
      // takes read slots 0 and 7.
      if (write_pos_ == 0) write_pos_ = capacity_;
      --write_pos_;
      items[i] = storage_[static_cast<size_t>(write_pos_)];
    }
    return;
  }
  while (n > 0) {
    const int32_t to_end = capacity_ - read_pos_;
    const int32_t run = n < to_end ? n : to_end;
    if (run == 1) {
      *items = storage_[static_cast<size_t>(read_pos_)];
    } else {
      std::memcpy(items, storage_.get() + read_pos_, static_cast<size_t>(run) * sizeof(void*));
    }
    read_pos_ += run;
    if (read_pos_ == capacity_) read_pos_ = 0;
    items += run;
    n -= run;
  }
}

void TObxBufferPtr::Put(void* p) {
  Handler handler;
  bool call = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t before = count_.load(std::memory_order_relaxed);
    // Raised before anything changes, so a full buffer keeps its contents. PutArray instead stores
    // what fits and returns that number.
    if (before >= capacity_) throw EPtrBufferErrorOverflow();
    storage_[static_cast<size_t>(write_pos_)] = p;
    if (++write_pos_ == capacity_) write_pos_ = 0;
    count_.store(before + 1, std::memory_order_relaxed);
    if (CrossesHigh(before, before + 1)) {
      handler = high_water_;
      call = true;
    }
  }
  // Called without the lock, so the handler may use this buffer again; std::mutex is not
  // recursive. Other threads may have changed the count by then.
  if (call) handler.Call();
}

int32_t TObxBufferPtr::PutArray(void* const* items, int32_t n) {
  if (n < 1) return 0;
  Handler handler;
  bool call = false;
  int32_t stored;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t before = count_.load(std::memory_order_relaxed);
    const int32_t room = capacity_ - before;
    stored = n < room ? n : room;
    StoreLocked(items, stored);
    count_.store(before + stored, std::memory_order_relaxed);
    if (CrossesHigh(before, before + stored)) {
      handler = high_water_;
      call = true;
    }
  }
  if (call) handler.Call();
  return stored;
}

int32_t TObxBufferPtr::GetArray(void** items, int32_t n) {
  if (n < 1) return 0;
  Handler handler;
  bool call = false;
  int32_t taken;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t before = count_.load(std::memory_order_relaxed);
    // Takes what is there instead of waiting: asking for 5 with 3 held returns 3, and an empty
    // buffer returns 0.
    taken = n < before ? n : before;
    TakeLocked(items, taken);
    count_.store(before - taken, std::memory_order_relaxed);
    if (CrossesLow(before, before - taken)) {
      handler = low_water_;
      call = true;
    }
  }
  if (call) handler.Call();
  return taken;
}

int32_t TObxBufferPtr::TransferFrom(TObxBufferPtr& source) {
  // Locking the same mutex twice would be undefined behaviour.
  if (&source == this) return 0;
  Handler mine;
  Handler theirs;
  bool call_mine = false;
  bool call_theirs = false;
  int32_t moved = 0;
  {
    // Both locks at once, in an order that cannot deadlock against a
    // transfer in the other direction.
    std::scoped_lock hold(lock_, source.lock_);
    const int32_t my_before = count_.load(std::memory_order_relaxed);
    const int32_t src_before = source.count_.load(std::memory_order_relaxed);
    // The pointers pass through this array in batches, so 700 of them move as 512 and then 188. A
    // Lifo source delivers its newest first, and they are stored here in that sequence.
    void* pass[512];
    for (;;) {
      const int32_t room = capacity_ - (my_before + moved);
      const int32_t left = src_before - moved;
      int32_t n = room < left ? room : left;
      if (n > 512) n = 512;
      if (n <= 0) break;
      source.TakeLocked(pass, n);
      StoreLocked(pass, n);
      moved += n;
    }
    // The counts are written once, after the loop, so a transfer of many batches is tested against
    // each mark as a single change.
    count_.store(my_before + moved, std::memory_order_relaxed);
    source.count_.store(src_before - moved, std::memory_order_relaxed);
    if (CrossesHigh(my_before, my_before + moved)) {
      mine = high_water_;
      call_mine = true;
    }
    if (source.CrossesLow(src_before, src_before - moved)) {
      theirs = source.low_water_;
      call_theirs = true;
    }
  }
  if (call_mine) mine.Call();
  if (call_theirs) theirs.Call();
  return moved;
}

// Forgets the held pointers without releasing what they point to; a caller that owns those objects
// must take them out first.
void TObxBufferPtr::Reset() {
  Handler handler;
  bool call = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t before = count_.load(std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    write_pos_ = 0;
    read_pos_ = 0;
    if (CrossesHigh(before, 0)) {
      handler = high_water_;
      call = true;
    }
  }
  if (call) handler.Call();
}

// Both fields change under the lock, so an operation never copies one handler with another's data.
// A call already copied out may still reach the old handler after this returns.
void TObxBufferPtr::SetLowWaterHandler(TObxBufferPtrHandler handler, void* data) {
  std::lock_guard<std::mutex> hold(lock_);
  low_water_.Proc = handler;
  low_water_.Data = data;
}

void TObxBufferPtr::SetHighWaterHandler(TObxBufferPtrHandler handler, void* data) {
  std::lock_guard<std::mutex> hold(lock_);
  high_water_.Proc = handler;
  high_water_.Data = data;
}
