// The two waiters of the system, both over epoll: TWaiter2LinuxEventfd wakes
// through an eventfd (every worker and connection), TWaiter2LinuxPipe through
// a pipe (the audio thread's wake-only waiter). All their descriptors are
// non-blocking and close-on-exec from the creating call.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "foundation/waiters/obx_waiter2_base.h"
#include "foundation/waiters/obx_waiter2_pipe.h"

// epoll plus an edge-triggered eventfd as wake channel.
class TWaiter2LinuxEventfd : public TWaiter2Base {
 public:
  using TWaiter2Base::Wait;

  // Room for capacity user descriptors. Raises EWaiterErrorEpollCreate when
  // epoll or the eventfd cannot be made, EWaiterErrorEpollCtl when the
  // eventfd cannot join the epoll set; the text names owner (the worker or
  // connection the waiter serves, nullptr for none) and the call.
  explicit TWaiter2LinuxEventfd(int32_t capacity, const char* owner = nullptr);
  ~TWaiter2LinuxEventfd() override;

  void SetInterest(TWaitResource* resource, uint8_t interest) override;
  TWaiterResult Wait(const TWaitParams& params) override;
  // Adds 1 to the eventfd counter; callable from any thread.
  void Wake() override;
  int32_t ResourceSize() const override;

  int EpollFd() const { return epoll_fd_.Get(); }
  int EventFd() const { return event_fd_.Get(); }

 protected:
  void RemoveFromPoll(int32_t index) override;
  void ResetWake() override;
  void CloseDescriptors() override;
  int32_t PollReady(int timeout_ms) override;
  void ReadyEvent(int32_t i, TWaitResource*& resource, uint32_t& events) const override;

 private:
  std::vector<epoll_event> events_;
  TWaiterFd epoll_fd_;
  TWaiterFd event_fd_;
};

// epoll plus the level-triggered pipe of TWaiter2Pipe as wake channel.
class TWaiter2LinuxPipe : public TWaiter2Pipe {
 public:
  using TWaiter2Base::Wait;

  // Same failures as TWaiter2LinuxEventfd, plus EWaiterErrorCreatePipe.
  explicit TWaiter2LinuxPipe(int32_t capacity, const char* owner = nullptr);
  ~TWaiter2LinuxPipe() override;

  void SetInterest(TWaitResource* resource, uint8_t interest) override;
  TWaiterResult Wait(const TWaitParams& params) override;
  int32_t ResourceSize() const override;

  int EpollFd() const { return epoll_fd_.Get(); }

 protected:
  void RemoveFromPoll(int32_t index) override;
  void CloseDescriptors() override;
  int32_t PollReady(int timeout_ms) override;
  void ReadyEvent(int32_t i, TWaitResource*& resource, uint32_t& events) const override;

 private:
  std::vector<epoll_event> events_;
  TWaiterFd epoll_fd_;
};

// An eventfd waiter with room for capacity user descriptors (the system uses
// 0, 1, 2 and 60); owner as for TWaiter2LinuxEventfd.
std::unique_ptr<TWaiter2LinuxEventfd> CreateEventWaiter(int32_t capacity,
                                                        const char* owner = nullptr);
// A wake-only pipe waiter (capacity 0).
std::unique_ptr<TWaiter2LinuxPipe> CreatePlatformWaiter();
