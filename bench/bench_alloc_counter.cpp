/*
 * Counts heap allocations at two levels: calls of the replaced operator new, and, outside
 * sanitizer builds, calls of the C allocation functions. Operator new raises its own counter and
 * then calls malloc, so one such allocation appears in both figures. The counters only grow, so a
 * measurement is the difference of two readings.
 */
#include "bench/bench_alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough, as the tally guards no other data.
std::atomic<uint64_t> g_allocs{0};

void* CountedAlloc(std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

uint64_t BenchAllocCount() {
  return g_allocs.load(std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

uint64_t BenchMallocCount() { return 0; }
uint64_t BenchThreadMallocCount() { return 0; }
bool BenchMallocCounted() { return false; }

#else

namespace {

std::atomic<uint64_t> g_mallocs{0};
// initial-exec: reading it never allocates (no lazy TLS set-up inside malloc).
__thread uint64_t t_mallocs __attribute__((tls_model("initial-exec"))) = 0;

inline void CountMalloc() {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  ++t_mallocs;
}

}  // namespace

uint64_t BenchMallocCount() { return g_mallocs.load(std::memory_order_relaxed); }
uint64_t BenchThreadMallocCount() { return t_mallocs; }
bool BenchMallocCounted() { return true; }

namespace {
void CountOneAllocation() {
  CountMalloc();
}
}  // namespace

#include "bench/malloc_interpose.h"  // NOLINT: the wrappers, at namespace scope

#endif

void* operator new(std::size_t size) {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size) {
  return CountedAlloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counted before the attempt, so a failed request counts too.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// The forms of new here take their memory from malloc, so each delete can pass it to free and
// ignore the size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
