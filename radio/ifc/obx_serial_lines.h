// The system calls of the serial-port interface: open, the terminal
// attributes, the modem-control lines (TIOCMGET/TIOCMSET) and close, each
// returning 0 or the system error number. Every call goes through one
// replaceable table: the default makes the real calls; a test installs a
// fake for the whole process (ptys refuse the modem-line ioctls, and real
// ports are never opened in tests) and restores the default afterwards.
// Any thread; the table must outlive every call made through it.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>

// The calls; each returns 0 or an errno value.
struct TSerialLineCalls {
  // open(path, flags, mode); fd is set when it worked.
  std::function<int32_t(const char* path, int32_t flags, int32_t mode, int32_t& fd)> Open;
  // The terminal attributes (TCGETS).
  std::function<int32_t(int32_t fd, termios& attr)> GetAttr;
  // tcsetattr(fd, actions, attr).
  std::function<int32_t(int32_t fd, int32_t actions, const termios& attr)> SetAttr;
  // ioctl TIOCMGET.
  std::function<int32_t(int32_t fd, int32_t& bits)> GetModemLines;
  // ioctl TIOCMSET.
  std::function<int32_t(int32_t fd, int32_t bits)> SetModemLines;
  // close(fd).
  std::function<int32_t(int32_t fd)> Close;
};

// The real calls.
const TSerialLineCalls& DefaultSerialLineCalls();
// Installs a table for the process; nullptr restores the default. Tests
// only, while no call is in flight.
void SetSerialLineCalls(const TSerialLineCalls* calls);

// Opens path with flags (mode 0666); a path holding a NUL byte is refused
// with EINVAL rather than opening the shorter name.
int32_t SerialOpen(const std::string& path, int32_t& fd, int32_t flags);
int32_t SerialGetAttr(int32_t fd, termios& attr);
// tcsetattr with TCSANOW.
int32_t SerialSetAttr(int32_t fd, const termios& attr);
int32_t SerialGetModemLines(int32_t fd, int32_t& bits);
int32_t SerialSetModemLines(int32_t fd, int32_t bits);
// Always 0: nothing can be done about a failed close.
int32_t SerialClose(int32_t fd);
// "Serial port error [<code>]: <the system's message for code>".
std::string SerialErrorText(int32_t code);

// The crash path's call: TIOCMBIS (set) or TIOCMBIC of bits on fd. A plain
// function, async-signal-safe, outside the table above (whose calls are
// C++ objects a crash handler must not touch); a test replaces it with
// SetSerialModemBitsCall (nullptr restores the real one). 0 or an errno.
using TSerialModemBitsCall = int32_t (*)(int32_t fd, bool set, int32_t bits);
void SetSerialModemBitsCall(TSerialModemBitsCall call);
int32_t SerialModemBitsSignalSafe(int32_t fd, bool set, int32_t bits);
