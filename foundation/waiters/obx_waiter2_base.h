// The object a worker thread sleeps on: it waits, with a time-out in
// milliseconds, until a registered descriptor is ready or another thread wakes
// it. This base keeps the table of registered descriptors and runs the wait
// algorithm; the concrete waiters (obx_waiter2_linux) add epoll and the wake
// channel. Owned by one thread; only Wake may be called from others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/waiters/obx_types.h"

class TWaiter2Base;

// A time-out that never ends.
constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
// The longest finite time-out a wait accepts (23 h 59 min 50 s).
constexpr uint32_t kWaitMaxTimeout = 86390000;

// Interest and ready sets: bits 0x01 and 0x04 stand for readability, 0x02 and
// 0x08 for writability. Callers use 1 or 4 (read), 2 or 8 (write), 3 (both).
constexpr uint8_t kWaitReadBits = 0x05;
constexpr uint8_t kWaitWriteBits = 0x0A;

// One registered descriptor. Allocated, owned and freed by the waiter; the
// pointer stays valid from Register to Unregister.
struct TWaitResource {
  void* UserData = nullptr;  // given at registration, never touched by the waiter
  int32_t Descriptor = -1;
  int32_t Index = -1;  // position in the waiter's table; Unregister rewrites it
  // Skip flag, which owners that serve a connection also use as their
  // close-request flag. The waiter never sets it. While it is set the event
  // scan of Wait passes this record over (no OnEvent call); an owner's
  // handler sets it to ask that the connection be closed once the wait is over.
  uint8_t SkipFlag = 0;
  uint8_t Interest = 0;    // the interest set last requested
  uint32_t EpollMask = 0;  // events last given to epoll; 0 = not in the epoll set
};

// What a wait hands to its callbacks; lives on the waiting thread's stack for
// the duration of one callback.
struct TWaitEvent {
  TWaitResource* Resource = nullptr;  // nullptr for OnWaited
  void* UserData = nullptr;           // TWaitParams::UserData
  TWaiter2Base* Waiter = nullptr;
  int32_t PassIndex = 0;  // counts down from Passes - 1 to 0
  int32_t Passes = 1;
  uint32_t Tick = 0;     // the millisecond tick read when the wait returned
  uint8_t ReadySet = 0;  // the registered interest that is ready
};

using TWaitCallback = std::function<void(TWaitEvent&)>;

// The caller's side of one Wait.
struct TWaitParams {
  TWaitCallback OnWaited;  // once after every wait that returns (time-out, events, error)
  TWaitCallback OnEvent;   // once per ready descriptor and pass
  void* UserData = nullptr;
  uint32_t Timeout = kWaitInfinite;  // milliseconds, kWaitInfinite or up to kWaitMaxTimeout
  int32_t Passes = 1;                // scans over the ready list (below 1 counts as 1)
};

// A descriptor closed when its holder goes away, so that a constructor that
// raises half-way leaks nothing.
class TWaiterFd {
 public:
  TWaiterFd() = default;
  ~TWaiterFd() { Close(); }
  TWaiterFd(const TWaiterFd&) = delete;
  TWaiterFd& operator=(const TWaiterFd&) = delete;

  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

class TWaiter2Base {
 public:
  TWaiter2Base(const TWaiter2Base&) = delete;
  TWaiter2Base& operator=(const TWaiter2Base&) = delete;
  // Releases whatever is left and never throws. A user registration still
  // present here is a programming error (asserted in debug builds); Close
  // reports it as an exception instead.
  virtual ~TWaiter2Base();

  // Adds a descriptor to the table (not yet to the wait set: call
  // SetInterest). Raises EWaiterRegisterNotAllowed inside a wait and
  // EWaiterNoFreeResources beyond the capacity.
  TWaitResource* Register(void* user_data, int32_t descriptor);
  // Removes a record from the wait set and the table, moving later records
  // down (their Index is rewritten). The caller closes the descriptor after.
  // Raises EWaiterRegisterNotAllowed inside a wait; nullptr does nothing.
  void Unregister(TWaitResource* resource);
  // Sets the interest (kWaitReadBits / kWaitWriteBits); 0 leaves the wait set.
  // Raises EWaiterErrorEpollCtl when the system refuses.
  virtual void SetInterest(TWaitResource* resource, uint8_t interest) = 0;

  // Sleeps until a registered descriptor is ready, the waiter is woken or the
  // time-out passes. A wake wins over ready descriptors (wr_Interrupt), but
  // OnEvent is still called for them. Allocates nothing. Raises
  // EWaiterTooLargeTime for a finite time-out above kWaitMaxTimeout; a system
  // failure returns wr_Error with its errno in LastError().
  virtual TWaiterResult Wait(const TWaitParams& params) = 0;
  // Wake-only wait in milliseconds; a negative value waits without limit.
  // Same rules as WaitWakeup.
  TWaiterResult Wait(int32_t ms);
  // Waits for a wake or the time-out only; raises EWaiterTooManyResources when
  // a user descriptor is registered.
  TWaiterResult WaitWakeup(uint32_t ms);
  // Any thread, any time: makes the current or the next Wait return
  // wr_Interrupt. Wakes before one wait collapse into one.
  virtual void Wake() = 0;

  // Size of one record, and record size times occupied table entries.
  virtual int32_t ResourceSize() const = 0;
  virtual int32_t MemoryUsed() const;

  // Closes the descriptors and frees every record, then raises a plain
  // Exception "Resource count: %d" when user registrations were left, or
  // "Memory count: %d" when records were not accounted for. Once closed the
  // waiter is dead; a second Close does nothing. Owner thread only, once no
  // other thread can still call Wake.
  void Close();

  int32_t Capacity() const { return capacity_; }  // user descriptors besides the wake channel
  int32_t ResourceCount() const { return resource_count_; }  // wake channel included
  int32_t MemoryCount() const { return memory_count_; }
  int32_t LastIndex() const { return last_index_; }  // -1 when the table is empty
  int32_t LastError() const { return last_error_; }  // errno of the last failed wait, else 0
  uint32_t LastTick() const { return last_tick_; }   // construction or end of the last wait
  bool InWait() const { return in_wait_; }
  // The record at a table index, nullptr when none.
  TWaitResource* ResourceAt(int32_t index) const;
  TWaitResource* WakeRecord() const { return wake_; }

 protected:
  // Capacity below 0 becomes 0 and is capped at 1,000,000.
  explicit TWaiter2Base(int32_t capacity);

  // Hooks of the table, empty here.
  virtual void AfterRegister(TWaitResource* /*resource*/) {}
  virtual void RemoveFromPoll(int32_t /*index*/) {}
  virtual void IndexChanged(int32_t /*index*/) {}
  virtual void AfterUnregister(int32_t /*index*/) {}
  // Empties the wake channel after a wake was seen.
  virtual void ResetWake() = 0;
  // Closes the wake channel and the wait set; must not throw.
  virtual void CloseDescriptors() = 0;

  // The poll primitive under RunWait: waits at most timeout_ms (-1: without
  // limit) and returns the number of ready events, or -1 with errno set.
  virtual int32_t PollReady(int timeout_ms) = 0;
  // Ready event i of the last PollReady: its record and its epoll bits.
  virtual void ReadyEvent(int32_t i, TWaitResource*& resource, uint32_t& events) const = 0;

  // Registers the wake channel's descriptor as the wake record.
  TWaitResource* RegisterWakeChannel(int32_t descriptor);
  // The whole wait algorithm over PollReady/ReadyEvent.
  TWaiterResult RunWait(const TWaitParams& params);

  // epoll helpers shared by the concrete waiters.
  static void EpollSetInterest(int epoll_fd, TWaitResource* resource, uint8_t interest);
  static void EpollRemove(int epoll_fd, TWaitResource* resource);

 private:
  void FreeAll();

  int32_t resource_count_ = 0;
  int32_t memory_count_ = 0;
  int32_t capacity_ = 0;
  int32_t last_index_ = -1;
  int32_t last_error_ = 0;
  std::vector<std::unique_ptr<TWaitResource>> table_;
  bool in_wait_ = false;
  bool closed_ = false;
  uint32_t last_tick_ = 0;
  TWaitResource* wake_ = nullptr;
};

// The system's text for an errno (thread-safe strerror_r), used by the waiter
// exceptions.
std::string WaiterSysErrorText(int code);
// The text of a waiter that cannot be made: "[owner: ]call: system text", so
// that a descriptor limit names what could not be opened ("Sound player:
// eventfd: Too many open files"). owner may be nullptr.
std::string WaiterCreateErrorText(const char* owner, const char* call, int code);
