// Heap accounting for tests that must show a path does not allocate, or
// releases what it took. Referencing any function here links a counting
// operator new/delete into the test program (one counter for all threads).
#pragma once

namespace testsupport {

long AllocCount();  // calls of operator new (every form) since start
long FreeCount();   // calls of operator delete with a non-null pointer
long LiveAllocs();  // AllocCount() - FreeCount()

}  // namespace testsupport
