/*
 * Replaces the program's global operator new and delete with forms that count calls and bytes
 * around malloc and free. The operators go through CountedAlloc or CountedFree, which update
 * atomics shared by all threads, and the functions in testsupport read or reset those atomics. A
 * test takes readings before and after the path it measures and compares them.
 */
#include "tests/support/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_news{0};
std::atomic<long> g_frees{0};
std::atomic<long long> g_bytes{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_peak_live_bytes{0};

// The total is computed from fetch_add's own result, not from a second load, so a high point
// reached by this call isn't lost when another thread frees right after it.
void AddLive(long long delta) {
  const long long now = g_live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long peak = g_peak_live_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
  // least as high.
  while (now > peak &&
         !g_peak_live_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* CountedAlloc(std::size_t size) {
  // Requests are measured also when they fail, so a hostile size shows.
  g_bytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  std::size_t largest = g_largest.load(std::memory_order_relaxed);
  while (size > largest &&
         !g_largest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, but operator new must give a non-null pointer for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    // The usable size can exceed the request. CountedFree subtracts the same measure, so matched
    // calls bring the live total back to where it was.
    AddLive(static_cast<long long>(malloc_usable_size(p)));
    return p;
  }
  throw std::bad_alloc();
}

void CountedFree(void* p) noexcept {
  if (p != nullptr) {
    g_frees.fetch_add(1, std::memory_order_relaxed);
    // The size has to be read before free, while the block still exists.
    AddLive(-static_cast<long long>(malloc_usable_size(p)));
  }
  std::free(p);
}

}  // namespace

namespace testsupport {
long AllocCount() {
  return g_news.load();
}
long FreeCount() {
  return g_frees.load();
}
long LiveAllocs() {
  // These are two separate loads, so the difference is exact only while no other thread allocates
  // or frees.
  return g_news.load() - g_frees.load();
}
long long AllocBytes() {
  return g_bytes.load();
}
std::size_t LargestAlloc() {
  return g_largest.load();
}
void ResetLargestAlloc() {
  g_largest.store(0);
}
long long LiveBytes() {
  return g_live_bytes.load();
}
long long PeakLiveBytes() {
  return g_peak_live_bytes.load();
}
void ResetPeakLiveBytes() {
  // The peak restarts at what is held now, not at zero: with 1000 bytes live, it reads 1000 until
  // more is held.
  g_peak_live_bytes.store(g_live_bytes.load());
}
}  // namespace testsupport

void* operator new(std::size_t size) {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size) {
  return CountedAlloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // CountedAlloc throws on failure, and an exception leaving this noexcept function would end the
  // program, so it becomes the null that nothrow callers test for.
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  CountedFree(p);
}
void operator delete[](void* p) noexcept {
  CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  CountedFree(p);
}
