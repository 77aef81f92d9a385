// Heap allocations of the benchmark program: a counting operator new is
// linked into zuv_bench, so a benchmark can report allocations per operation
// after its warm-up. One counter for all threads.
#pragma once

#include <cstdint>

// Calls of operator new (all forms) since the program started.
uint64_t BenchAllocCount();
