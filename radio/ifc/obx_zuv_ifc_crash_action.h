// One action of the crash release (see radio/signaler/obx_crash_release.h):
// what drives one output wire inactive with a single async-signal-safe
// call, as plain data the crash handler can read without touching objects.
#pragma once

#include <limits.h>

#include <cstdint>
#include <cstring>

enum TZUVCrashActionKind : uint8_t {
  cra_None = 0,
  cra_Unlink = 1,      // unlink(Path)
  cra_Create = 2,      // open(Path, O_CREAT), closed at once
  cra_ModemSet = 3,    // TIOCMBIS of Bits on Fd
  cra_ModemClear = 4,  // TIOCMBIC of Bits on Fd
  cra_HidReport = 5,   // write(Fd, Report, ReportLength)
};

// One action, plain data (copied into the published table as is).
struct TZUVCrashAction {
  uint8_t Kind = cra_None;
  int32_t Fd = -1;
  int32_t Bits = 0;
  uint8_t Report[8] = {};
  int32_t ReportLength = 0;
  char Path[PATH_MAX] = {};

  // Back to no action. The path's bytes past its first are left as they
  // are: nothing uses what lies past a path's end, and the signaler refills
  // its actions at every operation that may change an output, so clearing
  // whole paths would cost kilobytes each time.
  void Reset() {
    Kind = cra_None;
    Fd = -1;
    Bits = 0;
    std::memset(Report, 0, sizeof(Report));
    ReportLength = 0;
    Path[0] = '\0';
  }
};
