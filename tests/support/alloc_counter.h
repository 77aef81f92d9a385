// Heap accounting for tests that must show a path does not allocate, or
// releases what it took. Referencing any function here links a counting
// operator new/delete into the test program (one counter for all threads).
#pragma once

#include <cstddef>

namespace testsupport {

long AllocCount();  // calls of operator new (every form) since start
long FreeCount();   // calls of operator delete with a non-null pointer
long LiveAllocs();  // AllocCount() - FreeCount()
// Bytes asked of operator new since start, and the largest single request
// since the last ResetLargestAlloc (for bounds on hostile input).
long long AllocBytes();
std::size_t LargestAlloc();
void ResetLargestAlloc();
// Bytes held by live operator-new blocks (as the allocator sized them), and
// the most held at once since the last ResetPeakLiveBytes: a bound on what a
// path keeps, whatever it allocates and frees on the way.
long long LiveBytes();
long long PeakLiveBytes();
void ResetPeakLiveBytes();

}  // namespace testsupport
