#include "foundation/files/obx_buf_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int32_t SystemWrite(int32_t fd, const uint8_t* data, int32_t count, int32_t& written) {
  written = 0;
  const ssize_t r = ::write(fd, data, static_cast<size_t>(count));
  if (r < 0) return errno;
  written = static_cast<int32_t>(r);
  return 0;
}

int32_t SystemClose(int32_t fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

// Writes the whole fill. Partial writes and EINTR are continued; on a failure
// the part already written is removed from the front of the buffer, so that a
// later flush (the recorder flushes again on close) never repeats a byte.
int32_t WriteOut(TBufWriter& w) {
  int32_t done = 0;
  int32_t result = 0;
  while (done < w.Fill) {
    const int32_t rest = w.Fill - done;
    int32_t written = 0;
    const int32_t err = w.WriteProc(w.Fd, w.Buffer + done, rest, written);
    if (err == EINTR) continue;
    if (err != 0) {
      result = err;
      break;
    }
    if (written <= 0) {
      result = -1;
      break;
    }
    done += std::min(written, rest);
  }
  if (done > 0) {
    const int32_t rest = w.Fill - done;
    if (rest > 0) std::memmove(w.Buffer, w.Buffer + done, static_cast<size_t>(rest));
    w.Fill = rest;
  }
  return result;
}

}  // namespace

void BufWriterInit(TBufWriter& writer, uint8_t* buffer, int32_t size) {
  writer.Fd = -1;
  writer.Buffer = buffer;
  writer.Size = size;
  writer.Fill = 0;
  writer.WriteProc = SystemWrite;
  writer.CloseProc = SystemClose;
}

void BufWriterAttach(TBufWriter& writer, int32_t fd) {
  writer.Fd = fd;
  writer.Fill = 0;
}

int32_t BufWriterWrite(TBufWriter& writer, const uint8_t* data, int32_t count) {
  // A buffer of no bytes would be full at once and never drain.
  if (writer.Size < 1) return EINVAL;
  while (count > 0) {
    if (writer.Fill >= writer.Size) {
      const int32_t r = WriteOut(writer);
      if (r != 0) return r;
    }
    const int32_t n = std::min(writer.Size - writer.Fill, count);
    std::memcpy(writer.Buffer + writer.Fill, data, static_cast<size_t>(n));
    writer.Fill += n;
    data += n;
    count -= n;
    if (writer.Fill >= writer.Size) {
      const int32_t r = WriteOut(writer);
      if (r != 0) return r;
    }
  }
  return 0;
}

int32_t BufWriterFlush(TBufWriter& writer) {
  if (writer.Fill < 1 || writer.Fd < 0) return 0;
  return WriteOut(writer);
}

int32_t BufWriterClose(TBufWriter& writer) {
  int32_t result = 0;
  if (writer.Fd >= 0) {
    result = BufWriterFlush(writer);
    const int32_t fd = writer.Fd;
    writer.Fd = -1;  // before the close: a failed close is never retried
    const int32_t closed = writer.CloseProc(fd);
    if (result == 0) result = closed;
  }
  writer.Fill = 0;
  return result;
}
