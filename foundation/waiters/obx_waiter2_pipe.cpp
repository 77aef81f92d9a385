/*
 * Implements the wake channel as a non-blocking pipe: Wake puts a byte in, the read end becomes
 * readable and ends the poll, and ResetWake empties it. The constructor gives both ends to their
 * holders before registering the read end, so a throw there leaks neither.
 */
#include "foundation/waiters/obx_waiter2_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/system/obx_pipe_fds.h"

TWaiter2Pipe::TWaiter2Pipe(int32_t capacity, const char* owner) : TWaiter2Base(capacity) {
  int fds[2] = {-1, -1};
  if (CreatePipeFds(fds, O_NONBLOCK) < 0) {
    throw EWaiterErrorCreatePipe(WaiterCreateErrorText(owner, "pipe", errno));
  }
  read_end_.Reset(fds[0]);
  write_end_.Reset(fds[1]);
  RegisterWakeChannel(fds[0]);
  ResetWake();
}

void TWaiter2Pipe::Wake() {
  const char byte = 'A';
  for (;;) {
    if (::write(write_end_.Get(), &byte, 1) == 1) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;  // the pipe is full: a wake is pending already
    throw EWaiterErrorWritePipe(WaiterSysErrorText(errno));
  }
}

void TWaiter2Pipe::ResetWake() {
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(read_end_.Get(), buf, sizeof buf);
    // A full buffer may leave more behind: 5000 pending bytes take one read of 4096 and one of
    // 904.
    if (got == static_cast<ssize_t>(sizeof buf)) continue;
    if (got >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EINPROGRESS) return;
    throw EWaiterErrorWritePipe(WaiterSysErrorText(errno));
  }
}

void TWaiter2Pipe::CloseDescriptors() {
  read_end_.Close();
  write_end_.Close();
}
