// The first thing the main program does: make sure the run-time lookups of
// iconv and clock_gettime found their functions, and otherwise end with exit
// code 38 and a one-line reason on standard error.
#pragma once

// Exit code of the program when iconv or clock_gettime is missing.
constexpr int kExitCodeBindingMissing = 38;

// 0 when both bindings were found. Otherwise writes "ICONV not initialized"
// (iconv missing; checked first) or "clock_gettime not initialized" and a
// line feed to standard error, flushes it, and returns 38.
int CheckStartupBindings();
