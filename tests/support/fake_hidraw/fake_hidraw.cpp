/*
 * Plays hidraw devices from memory by putting a table of lambdas in place of the process's hidraw
 * calls. A call from the program goes through its lambda to DoOpen, DoRead, DoWrite or DoClose,
 * which finds the device or descriptor under mu_, changes it and appends an Event through Record.
 * The test's side scripts and queries the same maps under the same mutex, and WaitReports sleeps
 * until Record or a device change wakes it. Build the object before the program opens a device,
 * and let it outlive the threads that still make calls.
 */
#include "tests/support/fake_hidraw/fake_hidraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace fakehidraw {

namespace {

// Set while an object owns the process-wide call table; atomic because constructors may run on
// different threads.
std::atomic<bool> g_installed{false};

}  // namespace

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Read:
      return "read";
    case Op::Write:
      return "write";
    case Op::Close:
      return "close";
  }
  return "?";
}

FakeHidraw::FakeHidraw() {
  // exchange returns the previous value, so testing and claiming are one step and two constructors
  // cannot both see false.
  if (g_installed.exchange(true)) ADD_FAILURE() << "a second FakeHidraw while one is installed";
  // The count is cut to 32 bits, so ticks wrap after about 49.7 days of steady-clock time; compare
  // them by unsigned difference.
  clock_ = [] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  calls_.Open = [this](const char* path, int32_t flags, int32_t, int32_t& fd) {
    return DoOpen(path, flags, fd);
  };
  calls_.Read = [this](int32_t fd, void* buffer, int32_t size, int32_t& done) {
    return DoRead(fd, buffer, size, done);
  };
  calls_.Write = [this](int32_t fd, const void* bytes, int32_t size, int32_t& done) {
    return DoWrite(fd, bytes, size, done);
  };
  calls_.Close = [this](int32_t fd) { return DoClose(fd); };
  // Installed last, when the clock and all four lambdas are in place. The table is handed over by
  // address and its lambdas hold this, so the object must stay where it is.
  SetHidrawCalls(&calls_);
}

FakeHidraw::~FakeHidraw() {
  // The table is withdrawn before the flag is released; in the other order a new object could
  // install its calls and have this line remove them.
  SetHidrawCalls(nullptr);
  g_installed.store(false);
}

void FakeHidraw::AddDevice(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding a known path again resets it completely: reports, queue, write limit and open count go.
  // Errors set with SetError are kept apart in failures_ and survive.
  devices_[path] = Device{};
  changed_.notify_all();
}

void FakeHidraw::SetPresent(const std::string& path, bool present) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  if (it == devices_.end()) {
    ADD_FAILURE() << "SetPresent of an unregistered device " << path;
    return;
  }
  // Only the change from present to absent counts, so a repeated unplug does not bump the
  // generation again. Example: a descriptor opened at generation 0 is dead after the unplug makes
  // it 1, and stays dead after replugging, while a new open stores 1 and works. Unread input is
  // lost, but Reports stay.
  if (it->second.Present && !present) {
    ++it->second.Generation;
    it->second.Input.clear();
  }
  it->second.Present = present;
  changed_.notify_all();
}

void FakeHidraw::QueueInput(const std::string& path, const Bytes& chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  if (it == devices_.end()) {
    ADD_FAILURE() << "QueueInput of an unregistered device " << path;
    return;
  }
  // No notify here: reads return EAGAIN instead of waiting, and WaitReports looks only at Reports.
  it->second.Input.push_back(Chunk{chunk, false});
}

void FakeHidraw::QueueEof(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  if (it == devices_.end()) {
    ADD_FAILURE() << "QueueEof of an unregistered device " << path;
    return;
  }
  it->second.Input.push_back(Chunk{{}, true});
}

void FakeHidraw::SetError(const std::string& path, Op op, int32_t error, int32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  // A count of 0 clears as well, so a stored Count is either positive (calls left) or negative (no
  // end). The path need not be registered yet.
  if (error == 0 || count == 0) {
    failures_.erase({path, op});
  } else {
    failures_[{path, op}] = Failure{error, count};
  }
}

void FakeHidraw::SetWriteLimit(const std::string& path, int32_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index operator creates a present device when the path is unknown. Call this after
  // AddDevice, which puts the limit back to -1.
  devices_[path].WriteLimit = limit;
}

void FakeHidraw::SetClock(std::function<uint32_t()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  // The clock is run by Record with mu_ held, so it must not call back into this object: the mutex
  // is not recursive.
  clock_ = std::move(clock);
}

std::vector<Bytes> FakeHidraw::Reports(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  return it == devices_.end() ? std::vector<Bytes>() : it->second.Reports;
}

Bytes FakeHidraw::LastReport(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  if (it == devices_.end() || it->second.Reports.empty()) return Bytes();
  return it->second.Reports.back();
}

int32_t FakeHidraw::OpenCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(path);
  return it == devices_.end() ? 0 : it->second.OpenCount;
}

std::vector<Event> FakeHidraw::Events(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (path.empty()) return events_;
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.Path == path) out.push_back(e);
  }
  return out;
}

void FakeHidraw::ClearHistory() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  // Only the past is dropped; queued input, descriptors, open counts and injected errors stay.
  // WaitReports then counts from zero again.
  for (auto& d : devices_) d.second.Reports.clear();
}

bool FakeHidraw::WaitReports(const std::string& path, size_t count,
                             std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, bound, [&] {
    // Looked up afresh on each wake, so a wait may begin before the device is added.
    const auto it = devices_.find(path);
    return it != devices_.end() && it->second.Reports.size() >= count;
  });
}

int32_t FakeHidraw::Injected(const std::string& path, Op op) {
  const auto it = failures_.find({path, op});
  if (it == failures_.end()) return 0;
  const int32_t error = it->second.Error;
  // With Count 2 the first call leaves 1, the second still fails and erases the entry, and the
  // third gets 0. A negative Count is not touched. The error is copied beforehand because erase
  // destroys the entry.
  if (it->second.Count > 0 && --it->second.Count == 0) failures_.erase(it);
  return error;
}

// Call with mu_ held. It also wakes the waiters, so a change they test for must be made before the
// call.
void FakeHidraw::Record(const std::string& path, Op op, const Bytes& data, int32_t error,
                        int32_t flags) {
  Event e;
  e.Path = path;
  e.What = op;
  e.Tick = clock_();
  e.Data = data;
  e.Error = error;
  e.Flags = flags;
  events_.push_back(std::move(e));
  changed_.notify_all();
}

int32_t FakeHidraw::DoOpen(const char* path, int32_t flags, int32_t& fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string p = path;
  const auto it = devices_.find(p);
  // The injected error is taken first: it wins over ENOENT, and a counted one is used up even if
  // the device is absent.
  int32_t error = Injected(p, Op::Open);
  if (error == 0 && (it == devices_.end() || !it->second.Present)) error = ENOENT;
  if (error != 0) {
    Record(p, Op::Open, {}, error, flags);
    return error;
  }
  fd = nextFd_++;
  // The generation at open time is kept with the descriptor; DoRead and DoWrite compare it with
  // the device's to detect an unplug in between.
  fds_[fd] = Descriptor{p, it->second.Generation};
  ++it->second.OpenCount;
  Record(p, Op::Open, {}, 0, flags);
  return 0;
}

int32_t FakeHidraw::DoRead(int32_t fd, void* buffer, int32_t size, int32_t& done) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto f = fds_.find(fd);
  if (f == fds_.end()) {
    Record("", Op::Read, {}, EBADF);
    return EBADF;
  }
  const std::string path = f->second.Path;
  Device& dev = devices_[path];
  int32_t error = Injected(path, Op::Read);
  // The order decides which error is seen: injected, then unplugged, then empty queue. A dead
  // descriptor thus gets EIO, not EAGAIN.
  if (error == 0 && (!dev.Present || f->second.Generation != dev.Generation)) error = EIO;
  if (error == 0 && dev.Input.empty()) error = EAGAIN;
  if (error != 0) {
    Record(path, Op::Read, {}, error);
    return error;
  }
  Chunk& chunk = dev.Input.front();
  if (chunk.Eof) {
    dev.Input.pop_front();
    done = 0;
    Record(path, Op::Read, {}, 0);
    return 0;
  }
  // A negative size counts as 0. Example: a chunk of 8 bytes read with size 5 gives 5 and leaves 3
  // at the front for the next read, even if more chunks are queued.
  const size_t n = std::min(chunk.Data.size(), static_cast<size_t>(std::max(size, 0)));
  Bytes taken(chunk.Data.begin(), chunk.Data.begin() + static_cast<std::ptrdiff_t>(n));
  std::copy(taken.begin(), taken.end(), static_cast<uint8_t*>(buffer));
  chunk.Data.erase(chunk.Data.begin(), chunk.Data.begin() + static_cast<std::ptrdiff_t>(n));
  // A chunk leaves the queue only when used up; the reference chunk is dangling after this, so the
  // event uses the copy in taken.
  if (chunk.Data.empty()) dev.Input.pop_front();
  done = static_cast<int32_t>(n);
  Record(path, Op::Read, taken, 0);
  return 0;
}

int32_t FakeHidraw::DoWrite(int32_t fd, const void* bytes, int32_t size, int32_t& done) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto f = fds_.find(fd);
  if (f == fds_.end()) {
    Record("", Op::Write, {}, EBADF);
    return EBADF;
  }
  const std::string path = f->second.Path;
  Device& dev = devices_[path];
  int32_t error = Injected(path, Op::Write);
  if (error == 0 && (!dev.Present || f->second.Generation != dev.Generation)) error = ENODEV;
  if (error != 0) {
    Record(path, Op::Write, {}, error);
    return error;
  }
  int32_t n = std::max(size, 0);
  if (dev.WriteLimit >= 0) n = std::min(n, dev.WriteLimit);
  const auto* p = static_cast<const uint8_t*>(bytes);
  Bytes taken(p, p + n);
  // Only a write taken whole becomes a report. With limit 3 and size 5, done is 3 and the bytes
  // appear in the event alone, so WaitReports does not count them.
  if (n == size) dev.Reports.push_back(taken);
  done = n;
  Record(path, Op::Write, taken, 0);
  return 0;
}

int32_t FakeHidraw::DoClose(int32_t fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto f = fds_.find(fd);
  if (f == fds_.end()) {
    Record("", Op::Close, {}, EBADF);
    return EBADF;
  }
  // Copied, because erasing the descriptor destroys the string it holds.
  const std::string path = f->second.Path;
  fds_.erase(f);
  Device& dev = devices_[path];
  // AddDevice on a path with open descriptors resets the count to 0; the test keeps their later
  // closes from making it negative.
  if (dev.OpenCount > 0) --dev.OpenCount;
  Record(path, Op::Close, {}, 0);
  return 0;
}

}  // namespace fakehidraw
