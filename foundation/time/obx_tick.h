// The monotonic 32-bit millisecond tick that every time-out, interval and
// watchdog is measured with, and its wrap-safe differences. clock_gettime is
// looked up when the program loads so that the start-up check can report its
// absence (exit code 38) instead of the program failing to load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/system/obx_symbol_lookup.h"

// The current tick: CLOCK_MONOTONIC in milliseconds modulo 2^32 (wraps
// after about 49.7 days; arbitrary origin). Any thread. With the test hooks
// compiled in (ZUV_TEST_HOOKS), the environment variable ZUV_TEST_TICK_START
// (decimal, 0..4294967295) makes the tick read that value at the default
// lookup (program load, or InitTickClock() again) and run on from there.
uint32_t GetTickMs();
// a - b modulo 2^32.
uint32_t TickDiff(uint32_t a, uint32_t b);
// now - start modulo 2^32 (TickDiff(now, start)): a start later than now
// reads as almost 2^32 ms, so a time-out tested with it has expired.
uint32_t TicksElapsed(uint32_t start, uint32_t now);

// Libraries tried, in this order, after the process's own scope.
const std::vector<std::string>& DefaultClockLibraries();

// Releases the current binding, then looks clock_gettime up: in the scope
// first, then in each library (opened lazily; one that lacks the symbol is
// closed again before the next is tried). True when found. Start-up or
// tests only: not thread-safe against GetTickMs callers of the old binding.
bool InitTickClock(TSymbolScope scope, const std::vector<std::string>& libraries);
// The start-up lookup (process scope, then DefaultClockLibraries); runs by
// itself when the program loads. With the test hooks compiled in, "clock" in
// ZUV_TEST_MISSING_BINDING makes it find nothing, and ZUV_TEST_TICK_START is
// read again (see GetTickMs).
bool InitTickClock();
// One step of the lookup: library_name nullptr asks the process's own
// scope, otherwise the named library. True when found and now bound.
bool TryLoadClockGettime(const char* library_name);
// Closes the library the clock came from and forgets the clock; a clock from
// the process's own scope stays bound (nothing to close).
void DoneTickClock();

// The "found" indicator the start-up check reads.
bool TickClockFound();
// True while a library opened by name is held for the clock.
bool TickClockLibraryHeld();
