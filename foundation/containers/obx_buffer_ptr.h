// A bounded, locked ring of pointers with a low and a high water mark and a
// handler for each: the buffer pool's free list and the audio paths. Also the
// exception classes of the byte rings of the audio subsystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/base/obx_exception.h"

// Failures of the pointer ring.
class EPtrBufferError : public Exception {
 public:
  using Exception::Exception;
};

// Put into a full ring.
class EPtrBufferErrorOverflow : public EPtrBufferError {
 public:
  EPtrBufferErrorOverflow() : EPtrBufferError("pointer buffer overflow") {}
  using EPtrBufferError::EPtrBufferError;
};

// A byte ring cannot serve a read or a write of the size asked for.
class EObxBufferNotEnought : public Exception {
 public:
  using Exception::Exception;
};

// A read asks for more bytes than the ring holds.
class EObxBufferNotEnoughtData : public EObxBufferNotEnought {
 public:
  using EObxBufferNotEnought::EObxBufferNotEnought;
};

// A write brings more bytes than the ring has room for.
class EObxBufferNotEnoughtFreeSpace : public EObxBufferNotEnought {
 public:
  using EObxBufferNotEnought::EObxBufferNotEnought;
};

// A water-mark handler: called with its data pointer, without the ring's lock.
using TObxBufferPtrHandler = void (*)(void* data);

class TObxBufferPtr {
 public:
  // capacity <= 0 raises Exception "Capacity can not be 0". parts below 1
  // count as 1. Low mark = capacity / parts, high mark = capacity x (parts -
  // 1) / parts, each in single precision rounded to nearest, ties to even
  // (750, 4 gives 188 and 562).
  //
  // A ring in Order::Fifo hands out its oldest pointers first; one in
  // Order::Lifo hands out the most recently stored first (a free list whose
  // working set stays at what is in flight).
  enum class Order { Fifo, Lifo };
  TObxBufferPtr(int32_t capacity, int32_t parts, Order order = Order::Fifo);
  TObxBufferPtr(const TObxBufferPtr&) = delete;
  TObxBufferPtr& operator=(const TObxBufferPtr&) = delete;

  // Stores one pointer; a full ring raises EPtrBufferErrorOverflow and keeps
  // nothing. Crossing up to the high mark calls the high-water handler.
  void Put(void* p);
  // Stores as many of the n pointers as fit and returns that number; same
  // handler rule as Put.
  int32_t PutArray(void* const* items, int32_t n);
  // Takes up to n pointers: the oldest first (Fifo) or the newest first
  // (Lifo). Crossing down to the low mark calls
  // the low-water handler.
  int32_t GetArray(void** items, int32_t n);
  // Moves pointers from source while this ring has room; returns how many.
  // Takes both locks together (never deadlocks against a transfer the other
  // way), loses nothing, and runs the handlers of both rings after both
  // locks are released: this ring's high-water rule of Put, the source's
  // low-water rule of GetArray. A transfer from itself moves nothing.
  int32_t TransferFrom(TObxBufferPtr& source);
  // Forgets every pointer (count 0, positions back to the start).
  void Reset();

  // Set by the owner; each is read under the lock and called without it, so
  // a handler may use the ring. nullptr removes the handler.
  void SetLowWaterHandler(TObxBufferPtrHandler handler, void* data);
  void SetHighWaterHandler(TObxBufferPtrHandler handler, void* data);

  // Pointers held; a snapshot readable from any thread without the lock.
  int32_t Count() const { return count_.load(std::memory_order_relaxed); }
  int32_t Capacity() const { return capacity_; }
  int32_t LowMark() const { return low_mark_; }
  int32_t HighMark() const { return high_mark_; }

 private:
  struct Handler {
    TObxBufferPtrHandler Proc = nullptr;
    void* Data = nullptr;
    void Call() const {
      if (Proc != nullptr) Proc(Data);
    }
  };

  // Copy in and out with wrap-around; the caller holds the lock and has
  // checked room or count.
  void StoreLocked(void* const* items, int32_t n);
  void TakeLocked(void** items, int32_t n);
  bool CrossesHigh(int32_t before, int32_t after) const {
    return before < high_mark_ && after >= high_mark_;
  }
  bool CrossesLow(int32_t before, int32_t after) const {
    return before > low_mark_ && after <= low_mark_;
  }

  std::unique_ptr<void*[]> storage_;
  int32_t capacity_;
  Order order_;
  std::atomic<int32_t> count_{0};  // written under lock_, read relaxed by Count()
  int32_t write_pos_ = 0;
  int32_t read_pos_ = 0;
  mutable std::mutex lock_;
  int32_t low_mark_;
  int32_t high_mark_;
  Handler low_water_;
  Handler high_water_;
};
