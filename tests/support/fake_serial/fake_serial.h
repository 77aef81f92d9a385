// The fake serial ports: a scripted stand-in for the system calls of the
// serial-port interface (radio/ifc/obx_serial_lines), for every test that
// keys a transmitter or reads carrier detection through a "COM:" line.
// Include this header and link zuv_fakeserial.
//
// What it is. While a FakeSerial object lives, it is the process's table of
// serial-line calls (open, TCGETS, tcsetattr, TIOCMGET, TIOCMSET, close);
// its destructor restores the real calls. Ports are registered by path; each
// has its modem bits, its stored terminal attributes and an open count.
// Descriptors are numbers of the fake's own (from 1000000), never real ones.
// An unregistered path opens with ENOENT. The kernel's handling of the modem
// lines is emulated where the program depends on it:
//   - an open while the stored output speed is not B0 raises DTR and RTS;
//   - tcsetattr that changes the output speed to B0 drops DTR and RTS (and
//     one that leaves B0 raises them);
//   - the last close with HUPCL set drops DTR and RTS;
//   - TIOCMSET changes only the output lines (LE, DTR, RTS); the input lines
//     (ST, SR, CTS, DCD, RING, DSR) are what the test sets.
// A fresh port has 9600 8N1 with CREAD, HUPCL and CLOCAL, and no lines up.
//
// How tests use it.
//   fakeserial::FakeSerial serial;             // before any port is opened
//   serial.AddPort("/fake/ttyS0");
//   serial.SetClock([&] { return now; });       // ticks of the history
//   ... PTT "COM:/fake/ttyS0:RTS" ...
//   EXPECT_TRUE(serial.Rts("/fake/ttyS0"));
//   serial.SetInputs("/fake/ttyS0", TIOCM_CTS);  // carrier on CTS
//   serial.SetError("/fake/ttyS0", fakeserial::Op::SetModem, EIO);  // port fails
//   serial.SetPresent("/fake/ttyS0", false);   // unplugged: open ENOENT, calls EIO
//   serial.WaitBits("/fake/ttyS0", TIOCM_RTS, 0, std::chrono::seconds(5));
//   for (auto& w : serial.Writes("/fake/ttyS0")) ... w.Tick, w.Bits ...
//
// Promises. Thread-safe: every call and every query takes one mutex; waits
// sleep on a condition variable with a bound and return false when it
// passes. Only one FakeSerial may exist at a time. The history (Events,
// Writes) keeps every call until ClearHistory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "radio/ifc/obx_serial_lines.h"

namespace fakeserial {

// The calls of the table, and HangUp: the lines dropped by the last close.
enum class Op { Open, GetAttr, SetAttr, GetModem, SetModem, Close, HangUp };

const char* OpName(Op op);

// One call as the fake saw it.
struct Event {
  std::string Path;
  Op What = Op::Open;
  uint32_t Tick = 0;
  int32_t Bits = 0;   // the port's modem bits after the call
  int32_t Error = 0;  // the errno the call returned, 0 when it worked
  int32_t Flags = 0;  // open: the flags passed
};

// One successful TIOCMSET.
struct ModemWrite {
  std::string Path;
  uint32_t Tick = 0;
  int32_t Requested = 0;  // the bits the caller passed
  int32_t Bits = 0;       // the port's bits afterwards
};

class FakeSerial {
 public:
  FakeSerial();
  ~FakeSerial();
  FakeSerial(const FakeSerial&) = delete;
  FakeSerial& operator=(const FakeSerial&) = delete;

  // Registers a port (present, closed) with its input lines.
  void AddPort(const std::string& path, int32_t inputBits = 0);
  // An absent port opens with ENOENT; calls on its open descriptors give EIO.
  void SetPresent(const std::string& path, bool present);
  // Sets the input lines (output bits in the mask are ignored).
  void SetInputs(const std::string& path, int32_t bits);
  // Makes op on the port return error: count times, or until cleared when
  // count is negative; error 0 clears. The call then changes nothing.
  void SetError(const std::string& path, Op op, int32_t error, int32_t count = -1);
  // The clock of the history's ticks (default: a steady millisecond clock).
  void SetClock(std::function<uint32_t()> clock);

  int32_t Bits(const std::string& path) const;
  bool Rts(const std::string& path) const;
  bool Dtr(const std::string& path) const;
  termios Attr(const std::string& path) const;
  int32_t OpenCount(const std::string& path) const;
  // Every call, oldest first; of one port, or of all ports for "".
  std::vector<Event> Events(const std::string& path = "") const;
  // The successful TIOCMSETs, oldest first; of one port or all.
  std::vector<ModemWrite> Writes(const std::string& path = "") const;
  void ClearHistory();

  // Waits until (Bits(path) & mask) == value, at most bound.
  bool WaitBits(const std::string& path, int32_t mask, int32_t value,
                std::chrono::milliseconds bound);
  // Waits until pred(Events()) is true, at most bound.
  bool WaitEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds bound);

 private:
  struct Port {
    bool Present = true;
    int32_t Bits = 0;
    termios Attr{};
    int32_t OpenCount = 0;
  };
  struct Failure {
    int32_t Error = 0;
    int32_t Count = -1;
  };

  int32_t DoOpen(const char* path, int32_t flags, int32_t& fd);
  int32_t DoGetAttr(int32_t fd, termios& attr);
  int32_t DoSetAttr(int32_t fd, const termios& attr);
  int32_t DoGetModem(int32_t fd, int32_t& bits);
  int32_t DoSetModem(int32_t fd, int32_t bits);
  int32_t DoClose(int32_t fd);

  // Under mu_: the injected error of op on path (consuming one count), or 0.
  int32_t Injected(const std::string& path, Op op);
  // Under mu_: the port of a descriptor; error EBADF (unknown) or EIO (absent).
  Port* PortOf(int32_t fd, std::string& path, int32_t& error);
  void Record(const std::string& path, Op op, int32_t bits, int32_t error, int32_t flags = 0);
  uint32_t Now() const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Port> ports_;
  std::map<int32_t, std::string> fds_;
  std::map<std::pair<std::string, Op>, Failure> failures_;
  std::vector<Event> events_;
  std::vector<ModemWrite> writes_;
  std::function<uint32_t()> clock_;
  int32_t nextFd_ = 1000000;
  TSerialLineCalls calls_;
};

}  // namespace fakeserial
