// libzuv_alloc_count.so: preloaded into a process (LD_PRELOAD), it counts the
// calls of the C allocation functions (malloc, calloc, realloc, memalign,
// aligned_alloc, posix_memalign, valloc, pvalloc) per thread name into the
// table at $ZUV_ALLOC_COUNTS (alloc_table.h), a file the benchmark made of
// sizeof(AllocTable) zero bytes. operator new of libstdc++ allocates through
// malloc, so it is counted there. Each call forwards to the C library's own
// functions. Nothing is counted without the variable, and the process's
// children do not inherit it (nor the preload).
//
// With $ZUV_ALLOC_TRACE naming a file, each counted call also appends a line
// to it: the thread's name and the return addresses of the call's stack
// (backtrace), to be matched with /proc/<pid>/maps; for finding where the
// counted calls come from.
//
// The thread's name is read from the kernel at every counted call (a prctl,
// which never allocates), since threads name themselves after they began.
// Counting therefore costs a system call per allocation: use the figures as
// counts, not the process's CPU time in the same run.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bench/daemon/alloc_table.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

using bench::AllocEntry;
using bench::AllocTable;

// 0: not tried; 1: being mapped; 2: mapped (g_table set) or not wanted.
std::atomic<int> g_state{0};
AllocTable* g_table = nullptr;
pid_t g_pid = 0;

// The calling thread's entry, valid while its name is t_name.
__thread AllocEntry* t_entry __attribute__((tls_model("initial-exec"))) = nullptr;
__thread char t_name[bench::kAllocNameSize] __attribute__((tls_model("initial-exec")));
__thread pid_t t_tid __attribute__((tls_model("initial-exec"))) = 0;
// Set while the thread writes a trace line (backtrace may allocate).
__thread bool t_tracing __attribute__((tls_model("initial-exec"))) = false;
// The trace file's path (opened for each line: the program may close
// descriptors it did not open).
char g_trace_path[256];

void Trace(const char* name) {
  if (g_trace_path[0] == '\0' || t_tracing) return;
  t_tracing = true;
  void* frames[24];
  const int n = backtrace(frames, 24);
  char line[24 * 20 + 64];
  size_t at = 0;
  for (const char* c = name; *c != '\0' && at < 20; ++c) line[at++] = *c;
  for (int i = 1; i < n; ++i) {
    line[at++] = ' ';
    auto v = reinterpret_cast<uintptr_t>(frames[i]);
    char digits[20];
    int d = 0;
    do {
      digits[d++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (d > 0) line[at++] = digits[--d];
  }
  line[at++] = '\n';
  const int fd = open(g_trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, line, at);
    (void)w;
    close(fd);
  }
  t_tracing = false;
}

void MapTable() {
  int expected = 0;
  if (!g_state.compare_exchange_strong(expected, 1)) return;
  const char* path = getenv("ZUV_ALLOC_COUNTS");
  if (path != nullptr && *path != '\0') {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* p = mmap(nullptr, sizeof(AllocTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (p != MAP_FAILED) {
        g_pid = static_cast<pid_t>(syscall(SYS_getpid));
        g_table = static_cast<AllocTable*>(p);
      }
      const char* trace = getenv("ZUV_ALLOC_TRACE");
      if (trace != nullptr && strlen(trace) < sizeof(g_trace_path)) {
        std::memcpy(g_trace_path, trace, strlen(trace) + 1);
      }
    }
  }
  g_state.store(2, std::memory_order_release);
}

AllocEntry* Find(AllocTable& table, const char* name) {
  const uint32_t used = table.used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    if (std::strncmp(table.entries[i].name, name, bench::kAllocNameSize) == 0) {
      return &table.entries[i];
    }
  }
  return nullptr;
}

AllocEntry* FindOrAdd(AllocTable& table, const char* name) {
  if (AllocEntry* e = Find(table, name)) return e;
  while (table.lock.exchange(1, std::memory_order_acquire) != 0) {
  }
  AllocEntry* e = Find(table, name);
  const uint32_t used = table.used.load(std::memory_order_relaxed);
  if (e == nullptr && used < bench::kAllocEntries) {
    e = &table.entries[used];
    std::memcpy(e->name, name, bench::kAllocNameSize);
    table.used.store(used + 1, std::memory_order_release);
  }
  table.lock.store(0, std::memory_order_release);
  return e;
}

inline void Count() {
  if (g_state.load(std::memory_order_acquire) != 2) {
    MapTable();
    if (g_state.load(std::memory_order_acquire) != 2) return;  // another thread maps it
  }
  AllocTable* table = g_table;
  if (table == nullptr) return;
  const int saved_errno = errno;
  if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  char name[bench::kAllocNameSize] = {};
  if (t_tid == g_pid) {
    std::memcpy(name, "main", 4);
  } else {
    prctl(PR_GET_NAME, name, 0, 0, 0);
  }
  if (t_entry == nullptr || std::strncmp(name, t_name, bench::kAllocNameSize) != 0) {
    t_entry = FindOrAdd(*table, name);
    std::memcpy(t_name, name, bench::kAllocNameSize);
  }
  if (t_entry != nullptr) {
    t_entry->count.fetch_add(1, std::memory_order_relaxed);
  } else {
    table->overflow.fetch_add(1, std::memory_order_relaxed);
  }
  Trace(name);
  errno = saved_errno;
}

// After a fork the child is another process: it counts nothing.
void ForgetTable() {
  g_table = nullptr;
  g_trace_path[0] = '\0';
}

__attribute__((constructor)) void Init() {
  Count();  // maps the table before the variables go
  if (g_trace_path[0] != '\0') {
    // backtrace loads its unwinder at the first call.
    void* frame[1];
    t_tracing = true;
    backtrace(frame, 1);
    t_tracing = false;
  }
  pthread_atfork(nullptr, nullptr, ForgetTable);
  unsetenv("ZUV_ALLOC_COUNTS");
  unsetenv("ZUV_ALLOC_TRACE");
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t size) {
  Count();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  Count();
  return __libc_pvalloc(size);
}

}  // extern "C"
