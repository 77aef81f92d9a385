/*
 * Keeps the registered descriptors in a dense table, 0 to last_index_, and runs one wait over them
 * through the virtual hooks PollReady, ReadyEvent and ResetWake. RunWait polls, reports to the
 * callbacks, then drains the wake channel if its record was among the events. The poll set refers
 * to records by raw pointer, so Register and Unregister refuse to work while in_wait_ is set. The
 * concrete waiters register their wake channel while being constructed, which puts it at index 0
 * ahead of user records.
 */
#include "foundation/waiters/obx_waiter2_base.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cassert>

#include "foundation/base/obx_format.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr int32_t kWaiterLimit = 1000000;

// Clears the in-wait flag on every way out of a wait, exceptions included.
class TInWaitGuard {
 public:
  explicit TInWaitGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~TInWaitGuard() { flag_ = false; }
  TInWaitGuard(const TInWaitGuard&) = delete;
  TInWaitGuard& operator=(const TInWaitGuard&) = delete;

 private:
  bool& flag_;
};

// The registered interest that an epoll report makes ready. Readability and
// writability are reported independently, and an error or hang-up makes the
// whole interest ready, so that the owner's read or write finds the failure.
uint8_t ReadySetOf(uint8_t interest, uint32_t events) {
  // An interest of 3 with EPOLLIN alone gives 3 & 0x05 = 1, and with EPOLLHUP gives 3. Masking
  // hands back the caller's own bit: an interest of 4 is reported as 4, not as 1 or 5.
  uint8_t ready = 0;
  if (events & EPOLLOUT) ready |= interest & kWaitWriteBits;
  if (events & EPOLLIN) ready |= interest & kWaitReadBits;
  if (events & (EPOLLERR | EPOLLHUP)) ready |= interest;
  return ready;
}

}  // namespace

std::string WaiterSysErrorText(int code) {
  char buf[256];
  // GNU strerror_r: returns either buf or a static text.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

std::string WaiterCreateErrorText(const char* owner, const char* call, int code) {
  std::string text;
  if (owner != nullptr && *owner != '\0') text = std::string(owner) + ": ";
  return text + call + ": " + WaiterSysErrorText(code);
}

void TWaiterFd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TWaiter2Base::TWaiter2Base(int32_t capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity > kWaiterLimit) capacity = kWaiterLimit;
  capacity_ = capacity;
  // The extra entry is for the wake channel, so capacity 0 still has one slot. The table is never
  // resized again; Register only fills entries.
  table_.resize(static_cast<size_t>(capacity) + 1);
  last_tick_ = GetTickMs();
}

TWaiter2Base::~TWaiter2Base() {
  // Every user descriptor must be unregistered before its waiter goes.
  assert(closed_ || last_index_ <= 0);
  // CloseDescriptors cannot be reached from here, as the derived part is already destroyed; its
  // TWaiterFd members have closed their descriptors by then.
  FreeAll();
}

void TWaiter2Base::FreeAll() {
  for (int32_t i = 0; i <= last_index_; ++i) {
    if (table_[static_cast<size_t>(i)]) {
      table_[static_cast<size_t>(i)].reset();
      --memory_count_;
    }
  }
  last_index_ = -1;
}

TWaitResource* TWaiter2Base::ResourceAt(int32_t index) const {
  if (index < 0 || index > last_index_) return nullptr;
  return table_[static_cast<size_t>(index)].get();
}

TWaitResource* TWaiter2Base::Register(void* user_data, int32_t descriptor) {
  if (in_wait_) throw EWaiterRegisterNotAllowed();
  const int32_t index = last_index_ + 1;
  // Index equal to capacity_ is still valid: with capacity 2 the entries 0, 1 and 2 hold the wake
  // channel and two user descriptors.
  if (index > capacity_) throw EWaiterNoFreeResources();
  auto record = std::make_unique<TWaitResource>();
  ++memory_count_;
  record->UserData = user_data;
  record->Descriptor = descriptor;
  record->Index = index;
  TWaitResource* result = record.get();
  table_[static_cast<size_t>(index)] = std::move(record);
  last_index_ = index;
  AfterRegister(result);
  ++resource_count_;
  return result;
}

TWaitResource* TWaiter2Base::RegisterWakeChannel(int32_t descriptor) {
  wake_ = Register(nullptr, descriptor);
  return wake_;
}

void TWaiter2Base::Unregister(TWaitResource* resource) {
  if (in_wait_) throw EWaiterRegisterNotAllowed();
  if (resource == nullptr) return;
  const int32_t index = resource->Index;
  assert(index >= 0 && index <= last_index_ &&
         table_[static_cast<size_t>(index)].get() == resource);
  // Must come before the slot is emptied: the hook finds the record through its index, and epoll
  // must drop its pointer before the record is freed.
  RemoveFromPoll(index);
  table_[static_cast<size_t>(index)].reset();
  --memory_count_;
  // Closes the gap: removing index 1 of 0..3 moves 2 to 1 and 3 to 2. Only the owning pointers
  // move, the records stay where they are, so pointers held by callers and by epoll remain valid.
  for (int32_t i = index + 1; i <= last_index_; ++i) {
    table_[static_cast<size_t>(i - 1)] = std::move(table_[static_cast<size_t>(i)]);
    table_[static_cast<size_t>(i - 1)]->Index = i - 1;
    IndexChanged(i - 1);
  }
  table_[static_cast<size_t>(last_index_)].reset();
  --last_index_;
  AfterUnregister(index);
  --resource_count_;
}

int32_t TWaiter2Base::MemoryUsed() const {
  return ResourceSize() * (last_index_ + 1);
}

TWaiterResult TWaiter2Base::WaitWakeup(uint32_t ms) {
  // Index 0 is the wake record, so anything above it is a user descriptor.
  if (last_index_ > 0) throw EWaiterTooManyResources();
  TWaitParams params;
  params.Timeout = ms;
  return Wait(params);
}

TWaiterResult TWaiter2Base::Wait(int32_t ms) {
  return WaitWakeup(ms < 0 ? kWaitInfinite : static_cast<uint32_t>(ms));
}

void TWaiter2Base::Close() {
  if (closed_) return;
  closed_ = true;
  CloseDescriptors();
  // Has to be computed before wake_ is cleared, or the wake channel would be counted as a
  // forgotten user registration.
  const int32_t leftover = resource_count_ - (wake_ != nullptr ? 1 : 0);
  wake_ = nullptr;
  FreeAll();
  resource_count_ = 0;
  // Raised only after everything is released and closed_ is set, so a caller that catches it has
  // nothing left to free.
  if (leftover != 0) throw Exception(Format("Resource count: %d", leftover));
  if (memory_count_ != 0) throw Exception(Format("Memory count: %d", memory_count_));
}

TWaiterResult TWaiter2Base::RunWait(const TWaitParams& params) {
  if (params.Timeout != kWaitInfinite && params.Timeout > kWaitMaxTimeout) {
    throw EWaiterTooLargeTime(Format("Timeout is too large: %u", params.Timeout));
  }
  last_error_ = 0;
  TInWaitGuard guard(in_wait_);

  TWaitEvent event;
  event.UserData = params.UserData;
  event.Waiter = this;
  event.Passes = params.Passes < 1 ? 1 : params.Passes;

  const uint32_t start = GetTickMs();
  // The check above keeps a finite time-out within the range of int, so the cast cannot turn it
  // negative and thereby endless.
  int timeout_ms = params.Timeout == kWaitInfinite ? -1 : static_cast<int>(params.Timeout);
  int32_t n;
  for (;;) {
    n = PollReady(timeout_ms);
    if (n >= 0 || errno != EINTR) break;
    // A signal must not postpone the time-out: go on with what is left of it.
    if (timeout_ms > 0) {
      // Measured from the first poll, not the last retry, so repeated signals cannot stretch the
      // wait. With a time-out of 1000, a signal after 300 ms leaves 700, and one after 1000 ms or
      // more leaves 0, which polls once more without sleeping.
      const uint32_t elapsed = TicksElapsed(start, GetTickMs());
      timeout_ms = elapsed >= params.Timeout ? 0 : static_cast<int>(params.Timeout - elapsed);
    }
  }
  // Taken before the tick read and OnWaited, either of which may overwrite errno.
  const int saved_errno = errno;
  last_tick_ = GetTickMs();
  event.Tick = last_tick_;

  if (n < 0) {
    if (params.OnWaited) params.OnWaited(event);
    last_error_ = saved_errno;
    return wr_Error;
  }
  if (params.OnWaited) params.OnWaited(event);
  if (n == 0) return wr_Timeout;

  bool woken = false;
  if (params.OnEvent) {
    // Each pass rescans the same list without polling again; Passes = 3 gives PassIndex 2, 1, 0.
    // SkipFlag is read anew each time, so a handler that sets it in one pass keeps the record out
    // of the later ones.
    for (int32_t pass = event.Passes - 1; pass >= 0; --pass) {
      event.PassIndex = pass;
      for (int32_t i = 0; i < n; ++i) {
        TWaitResource* resource;
        uint32_t bits;
        ReadyEvent(i, resource, bits);
        if (resource == wake_) {
          woken = true;
          continue;
        }
        if (resource->SkipFlag) continue;
        event.Resource = resource;
        event.ReadySet = ReadySetOf(resource->Interest, bits);
        params.OnEvent(event);
      }
    }
  } else {
    // Without OnEvent the list is searched for the wake record only, and the search ends once it
    // is found.
    for (int32_t i = 0; i < n && !woken; ++i) {
      TWaitResource* resource;
      uint32_t bits;
      ReadyEvent(i, resource, bits);
      woken = resource == wake_;
    }
  }
  if (woken) {
    // Drained after the callbacks, so a wake sent while they ran is absorbed into this
    // wr_Interrupt.
    ResetWake();
    return wr_Interrupt;
  }
  return wr_Descriptor;
}

void TWaiter2Base::EpollSetInterest(int epoll_fd, TWaitResource* resource, uint8_t interest) {
  if (interest == resource->Interest) return;
  uint32_t mask = 0;
  if (interest & kWaitWriteBits) mask |= EPOLLOUT;
  if (interest & kWaitReadBits) mask |= EPOLLIN;
  if (mask != 0) {
    if (mask != resource->EpollMask) {
      epoll_event ev{};
      ev.events = mask;
      ev.data.ptr = resource;
      // EpollMask tells whether epoll already knows the descriptor. Going from interest 1 to 4
      // gets no further than the test above, since both map to EPOLLIN; only Interest changes.
      const int op = resource->EpollMask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (epoll_ctl(epoll_fd, op, resource->Descriptor, &ev) != 0) {
        // The record keeps its old interest, so asking again retries.
        throw EWaiterErrorEpollCtl(WaiterSysErrorText(errno));
      }
    }
  } else if (resource->EpollMask != 0) {
    epoll_event ev{};
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, resource->Descriptor, &ev);
  }
  resource->Interest = interest;
  resource->EpollMask = mask;
}

// Leaves Interest as it was, which works because Unregister destroys the record right afterwards.
void TWaiter2Base::EpollRemove(int epoll_fd, TWaitResource* resource) {
  if (resource == nullptr || resource->EpollMask == 0) return;
  epoll_event ev{};
  ev.events = resource->EpollMask;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, resource->Descriptor, &ev);
  resource->EpollMask = 0;
}
