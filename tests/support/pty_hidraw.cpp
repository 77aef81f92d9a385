/*
 * Emulates a device node with a raw, non-blocking pty pair behind a symbolic link. Open makes the
 * pair and records the slave's name, PointLink publishes that name under the fixed path, and Close
 * puts both descriptors back to -1, the state that reads and writes test first. Tests act on the
 * master end, while the program under test comes in through the link.
 */
#include "tests/support/pty_hidraw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

bool MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

PtyHidraw::PtyHidraw(std::string linkPath) : linkPath_(std::move(linkPath)) {
  // Open has to come first, since PointLink links to the slavePath_ that it sets.
  Open();
  PointLink();
}

PtyHidraw::~PtyHidraw() {
  Close();
  ::unlink(linkPath_.c_str());
}

void PtyHidraw::Open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    return;
  }
  char name[128] = {};
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "pty setup: " << std::strerror(errno);
    Close();
    return;
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0 || !MakeRaw(master_) || !MakeRaw(slave_)) {
    ADD_FAILURE() << "pty slave " << name << ": " << std::strerror(errno);
    Close();
  }
}

void PtyHidraw::Close() {
  // The checks let this run on a half-made or already closed pair, so Open's error paths and
  // repeated unplugging can share it.
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
  slavePath_.clear();
}

void PtyHidraw::PointLink() {
  // A new link renamed over the old one: the path never goes missing.
  const std::string temp = linkPath_ + ".new";
  ::unlink(temp.c_str());
  if (::symlink(slavePath_.c_str(), temp.c_str()) != 0 ||
      ::rename(temp.c_str(), linkPath_.c_str()) != 0) {
    ADD_FAILURE() << "link " << linkPath_ << ": " << std::strerror(errno);
  }
}

PtyHidraw::Bytes PtyHidraw::ReadOutput(size_t count, std::chrono::milliseconds bound) {
  Bytes out;
  if (master_ < 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.9 ms left this is 0 and the wait ends.
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[256];
    // Never takes more than was asked for: with count 300 the first read may take 256 bytes and,
    // if it got them all, the next only 44.
    const size_t want = std::min(sizeof buf, count - out.size());
    const ssize_t n = ::read(master_, buf, want);
    if (n > 0) out.insert(out.end(), buf, buf + n);
    // EAGAIN and EINTR go round again with whatever time is left.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return out;
}

PtyHidraw::Bytes PtyHidraw::DrainOutput() {
  Bytes out;
  if (master_ < 0) return out;
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    // The master is non-blocking, so an empty queue gives -1 here instead of hanging.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void PtyHidraw::SendInput(const Bytes& bytes) {
  if (master_ < 0) {
    ADD_FAILURE() << "SendInput while unplugged";
    return;
  }
  const ssize_t n = ::write(master_, bytes.data(), bytes.size());
  if (n != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "pty write: " << n;
}

void PtyHidraw::Unplug() {
  Close();
}

void PtyHidraw::Replug() {
  // Closing first keeps a Replug without an Unplug from leaking the old descriptors.
  Close();
  Open();
  PointLink();
}

}  // namespace testsupport
