/*
 * Plays serial ports from memory, including how the modem lines move on open, speed change and
 * last close. The installed lambdas lead to the Do methods, which under mu_ resolve the descriptor
 * with PortOf (DoOpen looks up the path), ask Injected for a scripted error, change the port and
 * log the outcome with Record. Tests set input lines and errors and read bits and history through
 * the same mutex; Record and the port setters wake the two waits. Build the object before the
 * program opens a port, and keep it until the last call has returned.
 */
#include "tests/support/fake_serial/fake_serial.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cerrno>

namespace fakeserial {

namespace {

// Together kOutputs and kInputs split the modem bits by who may change them: the program through
// TIOCMSET, or the test through AddPort and SetInputs.
constexpr int32_t kOutputs = TIOCM_LE | TIOCM_DTR | TIOCM_RTS;
constexpr int32_t kInputs = TIOCM_ST | TIOCM_SR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
// LE is left out: opening, hanging up and changing to or from B0 move only these two.
constexpr int32_t kHangUpLines = TIOCM_DTR | TIOCM_RTS;

std::atomic<bool> g_installed{false};

termios FreshAttr() {
  termios t{};
  // HUPCL makes the last close drop the lines, and the speed set below, not being B0, makes the
  // first open raise them. A program that wants other behaviour must change these attributes
  // itself.
  t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  return t;
}

bool SpeedIsZero(const termios& t) {
  // Only the output speed is looked at; an input speed of B0 does not move the lines.
  return cfgetospeed(&t) == B0;
}

}  // namespace

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::GetAttr:
      return "tcgetattr";
    case Op::SetAttr:
      return "tcsetattr";
    case Op::GetModem:
      return "TIOCMGET";
    case Op::SetModem:
      return "TIOCMSET";
    case Op::Close:
      return "close";
    case Op::HangUp:
      return "hang-up";
  }
  return "?";
}

FakeSerial::FakeSerial() {
  if (g_installed.exchange(true)) ADD_FAILURE() << "a second FakeSerial while one is installed";
  clock_ = [] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // The third argument of open is dropped, as is the action argument of SetAttr below, so new
  // attributes take effect at once whatever action was asked for.
  calls_.Open = [this](const char* path, int32_t flags, int32_t, int32_t& fd) {
    return DoOpen(path, flags, fd);
  };
  calls_.GetAttr = [this](int32_t fd, termios& attr) { return DoGetAttr(fd, attr); };
  calls_.SetAttr = [this](int32_t fd, int32_t, const termios& attr) { return DoSetAttr(fd, attr); };
  calls_.GetModemLines = [this](int32_t fd, int32_t& bits) { return DoGetModem(fd, bits); };
  calls_.SetModemLines = [this](int32_t fd, int32_t bits) { return DoSetModem(fd, bits); };
  calls_.Close = [this](int32_t fd) { return DoClose(fd); };
  SetSerialLineCalls(&calls_);
}

FakeSerial::~FakeSerial() {
  // Comes before the flag is released, so that a new object cannot install its table and then lose
  // it to this call.
  SetSerialLineCalls(nullptr);
  g_installed.store(false);
}

void FakeSerial::AddPort(const std::string& path, int32_t inputBits) {
  std::lock_guard<std::mutex> lock(mu_);
  Port& port = ports_[path];
  // A known path is reset completely, open count included, while errors set with SetError stay.
  // Masking the input bits keeps a caller from starting the port with RTS or DTR up.
  port = Port{};
  port.Attr = FreshAttr();
  port.Bits = inputBits & kInputs;
  changed_.notify_all();
}

void FakeSerial::SetPresent(const std::string& path, bool present) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = ports_.find(path);
  if (it == ports_.end()) {
    ADD_FAILURE() << "SetPresent of an unregistered port " << path;
    return;
  }
  // Nothing but the flag changes: bits, attributes and descriptors stay, so a descriptor opened
  // before the unplug works again once the port is back.
  it->second.Present = present;
  changed_.notify_all();
}

void FakeSerial::SetInputs(const std::string& path, int32_t bits) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = ports_.find(path);
  if (it == ports_.end()) {
    ADD_FAILURE() << "SetInputs of an unregistered port " << path;
    return;
  }
  // Replaces all the inputs and keeps the outputs. Example: with RTS and CTS up, passing DSR
  // leaves RTS and DSR.
  it->second.Bits = (it->second.Bits & ~kInputs) | (bits & kInputs);
  changed_.notify_all();
}

void FakeSerial::SetError(const std::string& path, Op op, int32_t error, int32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error == 0 || count == 0) {
    failures_.erase({path, op});
  } else {
    failures_[{path, op}] = Failure{error, count};
  }
}

void FakeSerial::SetClock(std::function<uint32_t()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs later with mu_ held, so the function must not call this object's locking methods.
  clock_ = std::move(clock);
}

int32_t FakeSerial::Bits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = ports_.find(path);
  return it == ports_.end() ? 0 : it->second.Bits;
}

bool FakeSerial::Rts(const std::string& path) const {
  // Takes no lock itself: Bits does, and locking the non-recursive mutex twice would hang.
  return (Bits(path) & TIOCM_RTS) != 0;
}

bool FakeSerial::Dtr(const std::string& path) const {
  return (Bits(path) & TIOCM_DTR) != 0;
}

termios FakeSerial::Attr(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = ports_.find(path);
  return it == ports_.end() ? termios{} : it->second.Attr;
}

int32_t FakeSerial::OpenCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = ports_.find(path);
  return it == ports_.end() ? 0 : it->second.OpenCount;
}

std::vector<Event> FakeSerial::Events(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (path.empty() || e.Path == path) out.push_back(e);
  }
  return out;
}

std::vector<ModemWrite> FakeSerial::Writes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ModemWrite> out;
  for (const ModemWrite& w : writes_) {
    if (path.empty() || w.Path == path) out.push_back(w);
  }
  return out;
}

void FakeSerial::ClearHistory() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  writes_.clear();
}

bool FakeSerial::WaitBits(const std::string& path, int32_t mask, int32_t value,
                          std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, bound, [&] {
    const auto it = ports_.find(path);
    // Bits of value outside mask can never match, so such a wait runs to its bound. An
    // unregistered path does not match either, not even with value 0.
    return it != ports_.end() && (it->second.Bits & mask) == value;
  });
}

bool FakeSerial::WaitEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                            std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // pred gets the history of all ports and runs with mu_ held: it must judge by its argument
  // alone, since calling Bits or Events from it would deadlock.
  return changed_.wait_for(lock, bound, [&] { return pred(events_); });
}

uint32_t FakeSerial::Now() const {
  // An empty function passed to SetClock gives tick 0 instead of a throw. Callers hold mu_, which
  // guards clock_.
  return clock_ ? clock_() : 0;
}

int32_t FakeSerial::Injected(const std::string& path, Op op) {
  const auto it = failures_.find({path, op});
  if (it == failures_.end()) return 0;
  const int32_t error = it->second.Error;
  // Counts down only positive values; the call that reaches 0 still gets the error and removes the
  // entry.
  if (it->second.Count > 0 && --it->second.Count == 0) failures_.erase(it);
  return error;
}

// Callers must test error, not the pointer: an absent port gives EIO together with a valid port,
// so its bits can still be logged. Only an unknown descriptor gives null, and then path is left as
// it was.
FakeSerial::Port* FakeSerial::PortOf(int32_t fd, std::string& path, int32_t& error) {
  const auto f = fds_.find(fd);
  if (f == fds_.end()) {
    error = EBADF;
    return nullptr;
  }
  path = f->second;
  // at cannot throw here: descriptors are made only for registered ports, and ports are not erased
  // from the map.
  Port& port = ports_.at(path);
  error = port.Present ? 0 : EIO;
  return &port;
}

void FakeSerial::Record(const std::string& path, Op op, int32_t bits, int32_t error,
                        int32_t flags) {
  events_.push_back(Event{path, op, Now(), bits, error, flags});
  changed_.notify_all();
}

int32_t FakeSerial::DoOpen(const char* cpath, int32_t flags, int32_t& fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path(cpath);
  const auto it = ports_.find(path);
  // A missing port is reported without asking Injected, so a counted error is not used up.
  // Example: count 1 on an absent port gives ENOENT, and the first open after plugging it in gets
  // the injected error.
  int32_t error = (it == ports_.end() || !it->second.Present) ? ENOENT : Injected(path, Op::Open);
  if (error != 0) {
    Record(path, Op::Open, it == ports_.end() ? 0 : it->second.Bits, error, flags);
    return error;
  }
  Port& port = it->second;
  fd = nextFd_++;
  fds_[fd] = path;
  ++port.OpenCount;
  // Depends on the attributes left by earlier use: if they hold B0, the open leaves the lines as
  // they are. Done before Record so that the event shows the raised lines.
  if (!SpeedIsZero(port.Attr)) port.Bits |= kHangUpLines;
  Record(path, Op::Open, port.Bits, 0, flags);
  return 0;
}

int32_t FakeSerial::DoGetAttr(int32_t fd, termios& attr) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  int32_t error = 0;
  Port* port = PortOf(fd, path, error);
  // Asked only when the descriptor is good and the port present, so EBADF and EIO do not use up a
  // counted error. The other calls on a descriptor follow this pattern, except close.
  if (error == 0) error = Injected(path, Op::GetAttr);
  if (error == 0) attr = port->Attr;
  Record(path, Op::GetAttr, port != nullptr ? port->Bits : 0, error);
  return error;
}

int32_t FakeSerial::DoSetAttr(int32_t fd, const termios& attr) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  int32_t error = 0;
  Port* port = PortOf(fd, path, error);
  if (error == 0) error = Injected(path, Op::SetAttr);
  if (error == 0) {
    // Must be read before the attributes are overwritten. A change from B9600 to B19200 moves
    // nothing, so lines set earlier with TIOCMSET keep their state.
    const bool wasZero = SpeedIsZero(port->Attr);
    port->Attr = attr;
    // As the serial core does: only a change of speed to or from B0 moves
    // the lines.
    if (SpeedIsZero(attr) && !wasZero) {
      port->Bits &= ~kHangUpLines;
    } else if (!SpeedIsZero(attr) && wasZero) {
      port->Bits |= kHangUpLines;
    }
  }
  Record(path, Op::SetAttr, port != nullptr ? port->Bits : 0, error);
  return error;
}

int32_t FakeSerial::DoGetModem(int32_t fd, int32_t& bits) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  int32_t error = 0;
  Port* port = PortOf(fd, path, error);
  if (error == 0) error = Injected(path, Op::GetModem);
  if (error == 0) bits = port->Bits;
  Record(path, Op::GetModem, port != nullptr ? port->Bits : 0, error);
  return error;
}

int32_t FakeSerial::DoSetModem(int32_t fd, int32_t bits) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  int32_t error = 0;
  Port* port = PortOf(fd, path, error);
  if (error == 0) error = Injected(path, Op::SetModem);
  if (error == 0) {
    // The request is the whole new output state, not a change to it: with CTS and DTR up, asking
    // for RTS alone gives CTS and RTS, and DTR falls.
    port->Bits = (port->Bits & ~kOutputs) | (bits & kOutputs);
    // Logged only on success, and with the raw request, so a test can see input bits the caller
    // passed although they had no effect.
    writes_.push_back(ModemWrite{path, Now(), bits, port->Bits});
  }
  Record(path, Op::SetModem, port != nullptr ? port->Bits : 0, error);
  return error;
}

int32_t FakeSerial::DoClose(int32_t fd) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  int32_t error = 0;
  Port* port = PortOf(fd, path, error);
  // Only an unknown descriptor stops here. For an absent port the EIO from PortOf is replaced
  // below, so closing after an unplug returns 0 unless an error was injected.
  if (port == nullptr) {
    Record(path, Op::Close, 0, error);
    return error;
  }
  // Like close(2): the descriptor is gone whatever is reported.
  error = Injected(path, Op::Close);
  fds_.erase(fd);
  --port->OpenCount;
  // Logged before the hang-up, so this event still shows the lines as they were and the HangUp
  // event shows them down.
  Record(path, Op::Close, port->Bits, error);
  // With two opens the first close leaves a count of 1 and the lines stay up; the second drops
  // them. This happens even when the close itself reports an injected error.
  if (port->OpenCount == 0 && (port->Attr.c_cflag & HUPCL) != 0) {
    port->Bits &= ~kHangUpLines;
    Record(path, Op::HangUp, port->Bits, 0);
  }
  return error;
}

}  // namespace fakeserial
