#include "bench/bench_alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocs{0};

void* CountedAlloc(std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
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

// The C library's own allocator entry points, which its malloc and friends
// are aliases of.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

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

extern "C" {

void* malloc(size_t size) {
  CountMalloc();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  CountMalloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  CountMalloc();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  CountMalloc();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  CountMalloc();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  CountMalloc();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) {
  CountMalloc();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  CountMalloc();
  return __libc_pvalloc(size);
}

}  // extern "C"

#endif

void* operator new(std::size_t size) {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size) {
  return CountedAlloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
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
