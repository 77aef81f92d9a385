// The fake hidraw devices: a scripted stand-in for the system calls of the
// CM108 interface (radio/ifc/obx_hidraw_calls), for every test that keys a
// transmitter or reads a button through a "CM108:" line. Include this
// header and link zuv_fakehidraw.
//
// What it is. While a FakeHidraw object lives, it is the process's table of
// hidraw calls (open, read, write, close); its destructor restores the real
// calls. Devices are registered by path; each keeps the reports written to
// it, a queue of input chunks for reads, and an open count. Descriptors are
// numbers of the fake's own (from 2000000), never real ones. An
// unregistered path opens with ENOENT. The kernel's behaviour is followed
// where the program depends on it:
//   - reads never block: an empty queue gives EAGAIN; a chunk larger than
//     the caller's buffer is cut, the rest read next time; chunks are never
//     merged (a real hidraw device returns one report per read; queue one
//     chunk holding several reports to play a device that merges them);
//   - an unplugged device (SetPresent false) opens with ENOENT, and its
//     open descriptors read EIO and write ENODEV until they are closed;
//   - QueueEof makes one read return 0 bytes.
//
// How tests use it.
//   fakehidraw::FakeHidraw hid;                 // before any device is opened
//   hid.AddDevice("/fake/hidraw0");
//   hid.SetClock([&] { return now; });          // ticks of the history
//   ... PTT "CM108:/fake/hidraw0:GPIO3" ...
//   EXPECT_EQ(hid.LastReport("/fake/hidraw0"), (Bytes{0, 0, 4, 4, 0}));
//   hid.QueueInput("/fake/hidraw0", {2, 0, 0, 0});  // VOLDN pressed
//   hid.SetError("/fake/hidraw0", fakehidraw::Op::Write, EIO, 1);
//   hid.SetWriteLimit("/fake/hidraw0", 3);      // short writes
//   hid.SetPresent("/fake/hidraw0", false);     // unplugged
//   hid.WaitReports("/fake/hidraw0", 2, std::chrono::seconds(5));
//
// Promises. Thread-safe: every call and every query takes one mutex; waits
// sleep on a condition variable with a bound and return false when it
// passes. Only one FakeHidraw may exist at a time. The history keeps every
// call until ClearHistory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "radio/ifc/obx_hidraw_calls.h"

namespace fakehidraw {

using Bytes = std::vector<uint8_t>;

enum class Op { Open, Read, Write, Close };

const char* OpName(Op op);

// One call as the fake saw it.
struct Event {
  std::string Path;
  Op What = Op::Open;
  uint32_t Tick = 0;
  Bytes Data;         // read: the bytes returned; write: the bytes taken
  int32_t Error = 0;  // the errno the call returned, 0 when it worked
  int32_t Flags = 0;  // open: the flags passed
};

class FakeHidraw {
 public:
  FakeHidraw();
  ~FakeHidraw();
  FakeHidraw(const FakeHidraw&) = delete;
  FakeHidraw& operator=(const FakeHidraw&) = delete;

  // Registers a device (present, closed, nothing queued).
  void AddDevice(const std::string& path);
  // Plugs or unplugs a device (see above). Plugging it back leaves the
  // descriptors opened before the unplug dead, as the kernel does.
  void SetPresent(const std::string& path, bool present);
  // Appends one chunk for reads.
  void QueueInput(const std::string& path, const Bytes& chunk);
  // One read of 0 bytes, in queue order.
  void QueueEof(const std::string& path);
  // Makes op on the device return error: count times, or until cleared when
  // count is negative; error 0 clears. The call then changes nothing.
  void SetError(const std::string& path, Op op, int32_t error, int32_t count = -1);
  // Writes take at most limit bytes (a short write); negative: no limit.
  void SetWriteLimit(const std::string& path, int32_t limit);
  // The clock of the history's ticks (default: a steady millisecond clock).
  void SetClock(std::function<uint32_t()> clock);

  // The whole writes taken, oldest first, and the last one (empty: none).
  std::vector<Bytes> Reports(const std::string& path) const;
  Bytes LastReport(const std::string& path) const;
  int32_t OpenCount(const std::string& path) const;
  // Every call, oldest first; of one device, or of all for "".
  std::vector<Event> Events(const std::string& path = "") const;
  void ClearHistory();

  // Waits until at least count reports were written to the device.
  bool WaitReports(const std::string& path, size_t count, std::chrono::milliseconds bound);

 private:
  struct Chunk {
    Bytes Data;
    bool Eof = false;
  };
  struct Device {
    bool Present = true;
    uint32_t Generation = 0;  // bumped by an unplug: older descriptors are dead
    std::deque<Chunk> Input;
    std::vector<Bytes> Reports;
    int32_t WriteLimit = -1;
    int32_t OpenCount = 0;
  };
  struct Descriptor {
    std::string Path;
    uint32_t Generation = 0;
  };
  struct Failure {
    int32_t Error = 0;
    int32_t Count = -1;
  };

  int32_t DoOpen(const char* path, int32_t flags, int32_t& fd);
  int32_t DoRead(int32_t fd, void* buffer, int32_t size, int32_t& done);
  int32_t DoWrite(int32_t fd, const void* bytes, int32_t size, int32_t& done);
  int32_t DoClose(int32_t fd);

  // Under mu_: the injected error of op on path (consuming one count), or 0.
  int32_t Injected(const std::string& path, Op op);
  void Record(const std::string& path, Op op, const Bytes& data, int32_t error, int32_t flags = 0);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Device> devices_;
  std::map<int32_t, Descriptor> fds_;
  std::map<std::pair<std::string, Op>, Failure> failures_;
  std::vector<Event> events_;
  std::function<uint32_t()> clock_;
  int32_t nextFd_ = 2000000;
  THidrawCalls calls_;
};

}  // namespace fakehidraw
