// Heap allocations of the benchmark program: a counting operator new is
// linked into zuv_bench, so a benchmark can report allocations per operation
// after its warm-up. One counter for all threads.
//
// Beside it, the C allocation functions themselves (malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign, valloc, pvalloc) are replaced by
// counting ones that forward to the C library's own, so allocations made
// outside operator new (libraries, std::function's C callers, strdup) count
// too: one counter for all threads and one per thread. In a sanitizer build
// the sanitizer owns these functions and the malloc counters stay 0.
#pragma once

#include <cstdint>

// Calls of operator new (all forms) since the program started.
uint64_t BenchAllocCount();
// Calls of the C allocation functions since the program started, on every
// thread (operator new's own malloc calls included).
uint64_t BenchMallocCount();
// The same, made by the calling thread only.
uint64_t BenchThreadMallocCount();
// Whether the C allocation functions are counted in this build.
bool BenchMallocCounted();
