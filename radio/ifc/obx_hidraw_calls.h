// The system calls of the CM108 interface on a Linux hidraw device: open,
// read, write and close, each returning 0 or the system error number. Every
// call goes through one replaceable table: the default makes the real calls
// (EINTR is retried); a test installs a scripted fake for the whole process
// (real HID devices are never opened in tests) and restores the default
// afterwards. Any thread; the table must outlive every call made through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The calls; each returns 0 or an errno value.
struct THidrawCalls {
  // open(path, flags, mode); fd is set when it worked.
  std::function<int32_t(const char* path, int32_t flags, int32_t mode, int32_t& fd)> Open;
  // read(fd, buffer, size); done is the number of bytes read (0: end of file).
  std::function<int32_t(int32_t fd, void* buffer, int32_t size, int32_t& done)> Read;
  // write(fd, bytes, size); done is the number of bytes written.
  std::function<int32_t(int32_t fd, const void* bytes, int32_t size, int32_t& done)> Write;
  // close(fd).
  std::function<int32_t(int32_t fd)> Close;
};

// The real calls.
const THidrawCalls& DefaultHidrawCalls();
// Installs a table for the process; nullptr restores the default. Tests
// only, while no call is in flight.
void SetHidrawCalls(const THidrawCalls* calls);

// Opens path with flags (mode 0666); a path holding a NUL byte is refused
// with EINVAL rather than opening the shorter name.
int32_t HidrawOpen(const std::string& path, int32_t& fd, int32_t flags);
int32_t HidrawRead(int32_t fd, void* buffer, int32_t size, int32_t& done);
int32_t HidrawWrite(int32_t fd, const void* bytes, int32_t size, int32_t& done);
// Always 0: nothing can be done about a failed close.
int32_t HidrawClose(int32_t fd);

// The crash path's call: one write(2) of size bytes to fd. A plain
// function, async-signal-safe, outside the table above (whose calls are
// C++ objects a crash handler must not touch); a test replaces it with
// SetHidrawWriteCall (nullptr restores the real one). 0 or an errno.
using THidrawWriteCall = int32_t (*)(int32_t fd, const void* bytes, int32_t size);
void SetHidrawWriteCall(THidrawWriteCall call);
int32_t HidrawWriteSignalSafe(int32_t fd, const void* bytes, int32_t size);
