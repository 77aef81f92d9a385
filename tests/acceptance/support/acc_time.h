// Time in the whole-program tests: one clock for everything a test compares
// (the harness's line and marker stamps, the fake server's stamps), and the
// scaling of upper bounds in the sanitizer build.
//
// Clock is std::chrono::steady_clock, CLOCK_MONOTONIC on Linux, which every
// process of the machine shares: a stamp of the fake server program (whole
// milliseconds of CLOCK_MONOTONIC) compares with the harness's own through
// FromMonotonicMs. Upper bounds ("within 500 ms") go through Bound(), which
// doubles them in the sanitizer build; lower bounds and minimum gaps
// ("at least 3 s apart") are used as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace acceptance {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

// True in the ASan/UBSan build (the program under test is slower there).
constexpr bool kSanitized =
#ifdef ZUV_ACCEPTANCE_SANITIZED
    true;
#else
    false;
#endif

// An upper bound as the build allows it: doubled in the sanitizer build.
constexpr Ms Bound(Ms bound) {
  return kSanitized ? bound * 2 : bound;
}
// Now + Bound(bound): the deadline of a wait that starts now.
inline TimePoint Within(Ms bound) {
  return Clock::now() + Bound(bound);
}
// A stamp + Bound(bound): the deadline of "at most bound after that event".
inline TimePoint After(TimePoint event, Ms bound) {
  return event + Bound(bound);
}

// Milliseconds of CLOCK_MONOTONIC (the fake server program's stamps) as a
// time point, and back.
TimePoint FromMonotonicMs(int64_t ms);
int64_t ToMonotonicMs(TimePoint t);

// b - a in milliseconds, with a fraction (for messages and comparisons).
double MsBetween(TimePoint a, TimePoint b);

// "+1234.5 ms" relative to origin, for dumps.
std::string Offset(TimePoint origin, TimePoint t);

}  // namespace acceptance
