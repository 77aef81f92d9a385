#include "net/obx_collector_socket.h"

#include <string.h>
#include <sys/socket.h>

#include <string>

#include "net/obx_sock.h"

namespace {

std::string SystemErrorText(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

TCollectorSocket::TCollectorSocket(int fd, int32_t capacity) : TCollectorBase(capacity), fd_(fd) {}

TCollectorReadResult TCollectorSocket::FromRecvResult(int32_t code) {
  if (code == 0) return colrr_OK;
  if (code == -1) return colrr_EOF;
  SetSourceError(code, SystemErrorText(code));
  return colrr_Error;
}

// MSG_DONTWAIT keeps Poll from blocking on a descriptor that was left in
// blocking mode (accepted sockets are), since Poll reads again after every
// chunk until nothing is left.
TCollectorReadResult TCollectorSocket::ReadSource(void* buf, int32_t size, int32_t& count) {
  return FromRecvResult(SockRecvNoWait(fd_, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT, count));
}

TCollectorReadResult TCollectorSocket::ProbeSource() {
  char byte;
  int32_t count = 0;
  return FromRecvResult(
      SockRecvNoWait(fd_, &byte, 1, MSG_PEEK | MSG_NOSIGNAL | MSG_DONTWAIT, count));
}
