/*
 * Wraps the serial port's system calls so that each returns 0 or an errno value. Normal calls pass
 * through Calls(), which uses the installed table or, when none is set, the default one. The crash
 * path changes modem lines through the separate pointer g_modem_bits, so it needs neither the
 * table nor its std::function objects.
 */
#include "radio/ifc/obx_serial_lines.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/base/obx_format.h"

namespace {

int32_t RealOpen(const char* path, int32_t flags, int32_t mode, int32_t& fd) {
  const int r = ::open(path, flags, static_cast<mode_t>(mode));
  if (r < 0) return errno;
  fd = r;
  return 0;
}

int32_t RealGetAttr(int32_t fd, termios& attr) {
  return ::tcgetattr(fd, &attr) == 0 ? 0 : errno;
}

int32_t RealSetAttr(int32_t fd, int32_t actions, const termios& attr) {
  return ::tcsetattr(fd, actions, &attr) == 0 ? 0 : errno;
}

// The ioctl fills a local int, so bits changes only on success.
int32_t RealGetModemLines(int32_t fd, int32_t& bits) {
  int value = 0;
  if (::ioctl(fd, TIOCMGET, &value) < 0) return errno;
  bits = value;
  return 0;
}

// TIOCMSET replaces the whole set of lines. To change one line, read the bits first, alter that
// one and write them all back.
int32_t RealSetModemLines(int32_t fd, int32_t bits) {
  const int value = bits;
  return ::ioctl(fd, TIOCMSET, &value) == -1 ? errno : 0;
}

int32_t RealClose(int32_t fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

std::atomic<const TSerialLineCalls*> g_calls{nullptr};

// Changes only the lines named in bits, so no read is needed first: clearing TIOCM_RTS leaves DTR
// as it was.
int32_t RealModemBits(int32_t fd, bool set, int32_t bits) {
  const int value = bits;
  return ::ioctl(fd, set ? TIOCMBIS : TIOCMBIC, &value) == -1 ? errno : 0;
}

std::atomic<TSerialModemBitsCall> g_modem_bits{nullptr};
// An atomic built on a lock could deadlock if the signal interrupted its holder.
static_assert(std::atomic<TSerialModemBitsCall>::is_always_lock_free, "read in signal context");

const TSerialLineCalls& Calls() {
  const TSerialLineCalls* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : DefaultSerialLineCalls();
}

}  // namespace

const TSerialLineCalls& DefaultSerialLineCalls() {
  static const TSerialLineCalls calls{RealOpen,          RealGetAttr,       RealSetAttr,
                                      RealGetModemLines, RealSetModemLines, RealClose};
  return calls;
}

void SetSerialLineCalls(const TSerialLineCalls* calls) {
  g_calls.store(calls, std::memory_order_release);
}

int32_t SerialOpen(const std::string& path, int32_t& fd, int32_t flags) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return Calls().Open(path.c_str(), flags, 0666, fd);
}

int32_t SerialGetAttr(int32_t fd, termios& attr) {
  return Calls().GetAttr(fd, attr);
}

int32_t SerialSetAttr(int32_t fd, const termios& attr) {
  // TCSANOW applies the attributes at once, without waiting for pending output.
  return Calls().SetAttr(fd, TCSANOW, attr);
}

int32_t SerialGetModemLines(int32_t fd, int32_t& bits) {
  return Calls().GetModemLines(fd, bits);
}

int32_t SerialSetModemLines(int32_t fd, int32_t bits) {
  return Calls().SetModemLines(fd, bits);
}

int32_t SerialClose(int32_t fd) {
  (void)Calls().Close(fd);
  return 0;
}

std::string SerialErrorText(int32_t code) {
  char buffer[256];
  // The GNU form: returns the message, in buffer or a static string.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  // Code 2 gives "Serial port error [2]: No such file or directory".
  return Format("Serial port error [%d]: %s", code, message);
}

void SetSerialModemBitsCall(TSerialModemBitsCall call) {
  g_modem_bits.store(call, std::memory_order_release);
}

int32_t SerialModemBitsSignalSafe(int32_t fd, bool set, int32_t bits) {
  const TSerialModemBitsCall call = g_modem_bits.load(std::memory_order_acquire);
  return call != nullptr ? call(fd, set, bits) : RealModemBits(fd, set, bits);
}
