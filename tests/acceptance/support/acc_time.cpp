/*
 * Converts time points to and from whole milliseconds and formats offsets, relying on the
 * nanosecond clock asserted below.
 */
#include "tests/acceptance/support/acc_time.h"

#include <cstdio>

namespace acceptance {

static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
              "steady_clock counts CLOCK_MONOTONIC nanoseconds");

TimePoint FromMonotonicMs(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(Ms(ms)));
}

// Cuts off the fraction: 1999999 ns gives 1.
int64_t ToMonotonicMs(TimePoint t) {
  return std::chrono::duration_cast<Ms>(t.time_since_epoch()).count();
}

double MsBetween(TimePoint a, TimePoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Padded to nine characters, so offsets line up in dumps.
std::string Offset(TimePoint origin, TimePoint t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+9.1f ms", MsBetween(origin, t));
  return buf;
}

}  // namespace acceptance
