// The line collector over a socket descriptor: the command channel's
// request lines (daemon side) and answer lines (client side). It lives with
// the socket layer because it reads through the descriptor helpers.
#pragma once

#include <cstdint>

#include "foundation/containers/obx_collector_base.h"

class TCollectorSocket : public TCollectorBase {
 public:
  // Reads from fd, which stays the caller's: the collector never closes it.
  // The descriptor may be blocking or not; every receive is non-blocking.
  TCollectorSocket(int fd, int32_t capacity);

  int Descriptor() const { return fd_; }

 protected:
  // One non-blocking receive (SockRecvNoWait with MSG_NOSIGNAL and
  // MSG_DONTWAIT): bytes or nothing -> colrr_OK, the peer closed ->
  // colrr_EOF, an errno -> colrr_Error with the errno and its text kept.
  TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) override;
  // Peeks one byte without waiting: data or nothing waiting -> colrr_OK, the
  // peer closed -> colrr_EOF, an errno -> colrr_Error (kept as for reads).
  TCollectorReadResult ProbeSource() override;

 private:
  TCollectorReadResult FromRecvResult(int32_t code);

  int fd_;
};
