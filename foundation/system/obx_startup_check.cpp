/*
 * Checks two run-time bindings in a fixed order and stops at the first one missing, so one run
 * reports at most one reason.
 */
#include "foundation/system/obx_startup_check.h"

#include <cstdio>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_tick.h"

namespace {

int Fail(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return kExitCodeBindingMissing;
}

}  // namespace

int CheckStartupBindings() {
  if (IconvFound() == 0) return Fail("ICONV not initialized");
  if (!TickClockFound()) return Fail("clock_gettime not initialized");
  return 0;
}
