// The malloc family replaced by wrappers that count each call, then go to
// the C library's own entry points (which its malloc and friends are
// aliases of). Included once, at namespace scope, by a source that counts:
// it must first declare `void CountOneAllocation()`, which every wrapper
// calls before it allocates (it must not allocate itself). operator new
// goes through malloc in libstdc++, so it is counted too.
#pragma once

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
  CountOneAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  CountOneAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  CountOneAllocation();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  CountOneAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  CountOneAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  CountOneAllocation();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) {
  CountOneAllocation();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  CountOneAllocation();
  return __libc_pvalloc(size);
}
}  // extern "C"
