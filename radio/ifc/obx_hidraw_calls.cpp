/*
 * Wraps the four hidraw system calls so that each returns 0 or an errno value. Open, read, write
 * and close go through Calls(), which picks the installed table or the default one on every call.
 * The crash write goes another way, through the plain function pointer g_write_once, and never
 * reaches the table.
 */
#include "radio/ifc/obx_hidraw_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// On failure fd is left untouched, so a caller's starting value of -1 stays.
int32_t RealOpen(const char* path, int32_t flags, int32_t mode, int32_t& fd) {
  int r;
  do {
    r = ::open(path, flags, static_cast<mode_t>(mode));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  fd = r;
  return 0;
}

int32_t RealRead(int32_t fd, void* buffer, int32_t size, int32_t& done) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // May be less than size; the caller has to compare.
  done = static_cast<int32_t>(n);
  return 0;
}

int32_t RealWrite(int32_t fd, const void* bytes, int32_t size, int32_t& done) {
  ssize_t n;
  do {
    n = ::write(fd, bytes, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  done = static_cast<int32_t>(n);
  return 0;
}

int32_t RealClose(int32_t fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

// Null means the default table. The release store pairs with the acquire load in Calls(), so a
// reader sees a fully built table.
std::atomic<const THidrawCalls*> g_calls{nullptr};

int32_t RealWriteOnce(int32_t fd, const void* bytes, int32_t size) {
  ssize_t n;
  do {
    n = ::write(fd, bytes, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

std::atomic<THidrawWriteCall> g_write_once{nullptr};
static_assert(std::atomic<THidrawWriteCall>::is_always_lock_free, "read in signal context");

const THidrawCalls& Calls() {
  const THidrawCalls* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : DefaultHidrawCalls();
}

}  // namespace

const THidrawCalls& DefaultHidrawCalls() {
  static const THidrawCalls calls{RealOpen, RealRead, RealWrite, RealClose};
  return calls;
}

void SetHidrawCalls(const THidrawCalls* calls) {
  g_calls.store(calls, std::memory_order_release);
}

int32_t HidrawOpen(const std::string& path, int32_t& fd, int32_t flags) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return Calls().Open(path.c_str(), flags, 0666, fd);
}

int32_t HidrawRead(int32_t fd, void* buffer, int32_t size, int32_t& done) {
  // Cleared first because RealRead sets done only on success.
  done = 0;
  return Calls().Read(fd, buffer, size, done);
}

int32_t HidrawWrite(int32_t fd, const void* bytes, int32_t size, int32_t& done) {
  done = 0;
  return Calls().Write(fd, bytes, size, done);
}

int32_t HidrawClose(int32_t fd) {
  (void)Calls().Close(fd);
  return 0;
}

void SetHidrawWriteCall(THidrawWriteCall call) {
  g_write_once.store(call, std::memory_order_release);
}

int32_t HidrawWriteSignalSafe(int32_t fd, const void* bytes, int32_t size) {
  // Loaded once, so the pointer tested is the pointer called.
  const THidrawWriteCall call = g_write_once.load(std::memory_order_acquire);
  return call != nullptr ? call(fd, bytes, size) : RealWriteOnce(fd, bytes, size);
}
