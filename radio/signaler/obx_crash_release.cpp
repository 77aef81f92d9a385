#include "radio/signaler/obx_crash_release.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/base/obx_exception.h"
#include "foundation/base/obx_format.h"
#include "foundation/files/obx_fileutils.h"
#include "radio/ifc/obx_hidraw_calls.h"
#include "radio/ifc/obx_serial_lines.h"

const char kCrashLogText[] = "FATAL: crash signal, radio outputs released";

namespace {

struct TCrashTable {
  int32_t Count = 0;
  TZUVCrashAction Actions[kCrashActionMax];
};

// One publisher's tables: the one in use (-1: none) and the one the next
// publish fills.
struct TCrashSlot {
  std::atomic<const void*> Owner{nullptr};
  std::atomic<int> Active{-1};
  TCrashTable Tables[2];
};

// Static storage: nothing to allocate when it is needed. A few slots: the
// engine's signaler and a local command's may live at the same time.
constexpr int kCrashSlots = 4;
TCrashSlot g_slots[kCrashSlots];
// Publishers take it; the handler never does.
std::mutex g_publish_lock;
std::atomic<int> g_log_fd{-1};
// Handlers running the tables now. A crash on one thread does not stop the
// others: two publishes during one handler would refill the very table it
// reads, so while one runs nothing is refilled (the process is ending).
std::atomic<int> g_running{0};
std::atomic<long> g_zone_offset{0};  // seconds east of UTC
std::atomic<uint64_t> g_filled{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free &&
                  std::atomic<const void*>::is_always_lock_free,
              "read in signal context");

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// The alternate stack: a stack overflow must still reach the handler.
alignas(16) char g_alt_stack[64 * 1024];

void Put(char* at, int digits, long value) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD hh:mm:ss.zzz: " (25 characters) of the local time, from the
// clock and the offset kept beforehand: no call here reads the zone.
void FormatStamp(char* out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_zone_offset.load();
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  Put(out, 4, static_cast<long>(year));
  out[4] = '-';
  Put(out + 5, 2, static_cast<long>(month));
  out[7] = '-';
  Put(out + 8, 2, static_cast<long>(day));
  out[10] = ' ';
  Put(out + 11, 2, static_cast<long>(secs / 3600));
  out[13] = ':';
  Put(out + 14, 2, static_cast<long>(secs / 60 % 60));
  out[16] = ':';
  Put(out + 17, 2, static_cast<long>(secs % 60));
  out[19] = '.';
  Put(out + 20, 3, now.tv_nsec / 1000000);
  out[23] = ':';
  out[24] = ' ';
}

void WriteCrashLine() {
  const int fd = g_log_fd.load();
  if (fd < 0) return;
  char line[25 + sizeof(kCrashLogText) + 1];
  FormatStamp(line);
  std::memcpy(line + 25, kCrashLogText, sizeof(kCrashLogText) - 1);
  line[25 + sizeof(kCrashLogText) - 1] = '\n';
  const size_t length = 25 + sizeof(kCrashLogText);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void RunAction(const TZUVCrashAction& a) {
  switch (a.Kind) {
    case cra_Unlink:
      ::unlink(a.Path);
      break;
    case cra_Create: {
      const int fd = ::open(a.Path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
      if (fd >= 0) ::close(fd);
      break;
    }
    case cra_ModemSet:
      SerialModemBitsSignalSafe(a.Fd, true, a.Bits);
      break;
    case cra_ModemClear:
      SerialModemBitsSignalSafe(a.Fd, false, a.Bits);
      break;
    case cra_HidReport:
      HidrawWriteSignalSafe(a.Fd, a.Report, a.ReportLength);
      break;
    default:
      break;
  }
}

extern "C" void OnCrashSignal(int signal, siginfo_t*, void*) {
  RunCrashActions();
  WriteCrashLine();
  // Back to the default action; the signal is blocked while this runs, so
  // it is delivered again, with that action, when the handler returns (a
  // fault also comes again when its instruction is retried).
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

}  // namespace

bool PublishCrashActions(const void* owner, const TZUVCrashAction* actions, size_t count) {
  std::lock_guard<std::mutex> hold(g_publish_lock);
  TCrashSlot* slot = nullptr;
  for (TCrashSlot& s : g_slots) {
    if (s.Owner.load() == owner) slot = &s;
  }
  for (TCrashSlot& s : g_slots) {
    if (slot == nullptr && s.Owner.load() == nullptr) {
      slot = &s;
      s.Active.store(-1);
      s.Owner.store(owner);
    }
  }
  if (slot == nullptr) return false;  // more publishers than slots: not expected
  if (g_running.load() != 0) return false;
  const int next = slot->Active.load() == 0 ? 1 : 0;
  TCrashTable& table = slot->Tables[next];
  int32_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kept == kCrashActionMax) break;
    if (actions[i].Kind == cra_None) continue;
    table.Actions[kept++] = actions[i];
  }
  table.Count = kept;
  slot->Active.store(next);
  g_filled.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool SameCrashActions(const TZUVCrashAction* a, size_t countA, const TZUVCrashAction* b,
                      size_t countB) noexcept {
  if (countA != countB) return false;
  for (size_t i = 0; i < countA; ++i) {
    const TZUVCrashAction& x = a[i];
    const TZUVCrashAction& y = b[i];
    if (x.Kind != y.Kind || x.Fd != y.Fd || x.Bits != y.Bits || x.ReportLength != y.ReportLength) {
      return false;
    }
    const int32_t length = std::clamp<int32_t>(x.ReportLength, 0, sizeof(x.Report));
    if (std::memcmp(x.Report, y.Report, static_cast<size_t>(length)) != 0) return false;
    if (std::strncmp(x.Path, y.Path, sizeof(x.Path)) != 0) return false;
  }
  return true;
}

uint64_t CrashTablesFilled() noexcept {
  return g_filled.load(std::memory_order_relaxed);
}

void WithdrawCrashActions(const void* owner) {
  std::lock_guard<std::mutex> hold(g_publish_lock);
  for (TCrashSlot& s : g_slots) {
    if (s.Owner.load() != owner) continue;
    s.Active.store(-1);
    s.Owner.store(nullptr);
  }
}

void RunCrashActions() {
  const int saved = errno;
  g_running.fetch_add(1);
  for (const TCrashSlot& slot : g_slots) {
    const int active = slot.Active.load();
    if (active < 0 || active > 1) continue;
    const TCrashTable& table = slot.Tables[active];
    for (int32_t i = 0; i < table.Count && i < kCrashActionMax; ++i) RunAction(table.Actions[i]);
  }
  g_running.fetch_sub(1);
  errno = saved;
}

void SetCrashLogDescriptor(int fd) {
  g_log_fd.store(fd);
}

void RefreshCrashStampZone() {
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) g_zone_offset.store(local.tm_gmtoff);
}

void InstallCrashRelease() {
  RefreshCrashStampZone();
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof(g_alt_stack);
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    const int code = errno;
    throw Exception(Format("Installing signal stack error [%d]: %s", code, SysErrorText(code)));
  }
  for (const int signal : kCrashSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (::sigaction(signal, &action, nullptr) != 0) {
      const int code = errno;
      throw Exception(Format("Installing signal handler error [%d]: %s", code, SysErrorText(code)));
    }
  }
}
