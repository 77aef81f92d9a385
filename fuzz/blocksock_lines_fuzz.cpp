// Lines read from a peer: bytes arrive in chunks through a socket pair and
// the block socket's line reader splits them. It must never crash, never
// hand out a line that holds its terminator or exceeds MaxLineLength, and,
// with a plain terminator, lose or invent no byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/obx_snps_blcksock.h"

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = static_cast<size_t>(data[1] % 64) + 1;
  data += 2;
  size -= 2;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();

  TBlockSocket s;
  s.RaiseExcept = false;
  s.AdoptHandle(fds[0]);
  s.ConvertLineEnd = (flags & 1) != 0;
  static const int32_t kMax[] = {0, 1, 2, 5, 16, 64, 300, 0};
  s.MaxLineLength = kMax[(flags >> 1) & 7];
  const std::string terminator = (flags & 0x10) != 0 ? "END" : "\r\n";
  const bool any_line_end = s.ConvertLineEnd && terminator == "\r\n";

  std::string collected;
  auto read_lines = [&](bool closed) {
    for (;;) {
      const std::string line = s.RecvUntilTerminator(0, terminator);
      const int32_t err = s.LastError();
      if (err == 0) {
        if (s.MaxLineLength > 0 && line.size() > static_cast<size_t>(s.MaxLineLength)) std::abort();
        if (any_line_end) {
          if (line.find_first_of("\r\n") != std::string::npos) std::abort();
        } else {
          if (line.find(terminator) != std::string::npos) std::abort();
          collected += line + terminator;
        }
        continue;
      }
      if (!line.empty()) std::abort();
      if (err == 105 || (closed && err == 104)) {
        // Take what the reader keeps, so that nothing stays behind.
        const std::string rest = s.RecvAvailable(0);
        collected += rest;
        if (rest.empty()) return;
        continue;
      }
      if (err != 110) std::abort();
      return;
    }
  };
  for (size_t off = 0; off < size; off += chunk) {
    const size_t n = size - off < chunk ? size - off : chunk;
    if (!WriteAll(fds[1], data + off, n)) std::abort();
    read_lines(false);
  }
  shutdown(fds[1], SHUT_WR);
  read_lines(true);
  if (!any_line_end && collected != std::string(reinterpret_cast<const char*>(data), size)) {
    std::abort();
  }
  close(fds[1]);
  return 0;
}
