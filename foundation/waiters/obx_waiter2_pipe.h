// The middle class of the waiters whose wake channel is a pipe: owns a
// non-blocking, close-on-exec pipe, wakes by writing one byte and drains it
// after a wake. The epoll waiter of obx_waiter2_linux builds on it.
#pragma once

#include "foundation/waiters/obx_waiter2_base.h"

class TWaiter2Pipe : public TWaiter2Base {
 public:
  using TWaiter2Base::Wait;

  // Writes one byte "A"; a full pipe means a wake is already pending. Any
  // other failure raises EWaiterErrorWritePipe. Callable from any thread.
  void Wake() override;

  int PipeReadFd() const { return read_end_.Get(); }
  int PipeWriteFd() const { return write_end_.Get(); }

 protected:
  // Creates the pipe (EWaiterErrorCreatePipe on failure, its text naming
  // owner), registers its read end as the wake record and drains it.
  explicit TWaiter2Pipe(int32_t capacity, const char* owner = nullptr);

  // Reads until the pipe is empty; EWaiterErrorWritePipe on a read failure.
  void ResetWake() override;
  void CloseDescriptors() override;

 private:
  TWaiterFd read_end_;
  TWaiterFd write_end_;
};
