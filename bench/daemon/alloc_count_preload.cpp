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
// The caller is found from the call's stack (backtrace) and the process's
// executable mappings (/proc/self/maps, read again when an address is in
// none known). Counting therefore costs a system call and a stack walk per
// allocation: use the figures as counts, not the process's CPU time in the
// same run.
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
#include <initializer_list>

#include "bench/daemon/alloc_table.h"

namespace {

using bench::AllocEntry;
using bench::AllocTable;

// 0: not tried; 1: being mapped; 2: mapped (g_table set) or not wanted.
std::atomic<int> g_state{0};
AllocTable* g_table = nullptr;
pid_t g_pid = 0;

__thread pid_t t_tid __attribute__((tls_model("initial-exec"))) = 0;
// Set while the thread writes a trace line (backtrace may allocate).
__thread bool t_tracing __attribute__((tls_model("initial-exec"))) = false;
// The trace file's path (opened for each line: the program may close
// descriptors it did not open).
char g_trace_path[256];

// The executable mappings of the process: the program's, the run-time
// libraries' (skipped when looking for the caller) and the others'.
struct Region {
  uintptr_t lo;
  uintptr_t hi;
  char library[bench::kAllocLibrarySize];  // empty: the program
  bool runtime;
};
constexpr size_t kRegions = 512;
Region g_regions[kRegions];
size_t g_region_count = 0;
std::atomic<bool> g_region_lock{false};

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, strlen(prefix)) == 0;
}

// Adds the mapping of one /proc/self/maps line when it is executable.
void AddRegion(const char* line, const char* exe) {
  char* end = nullptr;
  const uintptr_t lo = strtoull(line, &end, 16);
  if (end == nullptr || *end != '-') return;
  const uintptr_t hi = strtoull(end + 1, &end, 16);
  if (end == nullptr || end[0] != ' ' || end[3] != 'x') return;
  const char* path = std::strchr(end, '/');
  if (path == nullptr || g_region_count == kRegions) return;
  Region& r = g_regions[g_region_count++];
  r.lo = lo;
  r.hi = hi;
  r.library[0] = '\0';
  r.runtime = false;
  if (std::strcmp(path, exe) == 0) return;
  const char* base = std::strrchr(path, '/') + 1;
  size_t n = 0;
  while (base[n] != '\0' && n + 1 < sizeof(r.library) &&
         !(base[n] == '.' && StartsWith(base + n, ".so"))) {
    r.library[n] = base[n];
    ++n;
  }
  r.library[n] = '\0';
  for (const char* runtime : {"libc", "libstdc++", "libgcc_s", "libm", "ld-linux-x86-64",
                              "libzuv_alloc_count"}) {
    if (std::strcmp(r.library, runtime) == 0) r.runtime = true;
  }
}

void ReadRegions() {
  char exe[256] = {};
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) return;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  g_region_count = 0;
  char chunk[4096];
  char line[512];
  size_t at = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        if (at + 1 < sizeof(line)) line[at++] = chunk[i];
        continue;
      }
      line[at] = '\0';
      AddRegion(line, exe);
      at = 0;
    }
  }
  close(fd);
}

const Region* FindRegion(uintptr_t address) {
  for (size_t i = 0; i < g_region_count; ++i) {
    if (g_regions[i].lo <= address && address < g_regions[i].hi) return &g_regions[i];
  }
  return nullptr;
}

// The caller of an allocation: the innermost return address outside the
// run-time libraries; into library the library's name (empty for the
// program, "?" when not known).
void Caller(void* const* frames, int n, char* library) {
  std::memcpy(library, "?", 2);
  while (g_region_lock.exchange(true, std::memory_order_acquire)) {
  }
  bool read_again = true;
  for (int i = 1; i < n; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    const Region* r = FindRegion(address);
    if (r == nullptr && read_again) {
      read_again = false;
      ReadRegions();
      r = FindRegion(address);
    }
    if (r == nullptr || r->runtime) continue;
    std::memcpy(library, r->library, bench::kAllocLibrarySize);
    break;
  }
  g_region_lock.store(false, std::memory_order_release);
}

void Trace(const char* name, void* const* frames, int n) {
  if (g_trace_path[0] == '\0') return;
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

AllocEntry* Find(AllocTable& table, const char* name, const char* library) {
  const uint32_t used = table.used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    if (std::strncmp(table.entries[i].name, name, bench::kAllocNameSize) == 0 &&
        std::strncmp(table.entries[i].library, library, bench::kAllocLibrarySize) == 0) {
      return &table.entries[i];
    }
  }
  return nullptr;
}

AllocEntry* FindOrAdd(AllocTable& table, const char* name, const char* library) {
  if (AllocEntry* e = Find(table, name, library)) return e;
  while (table.lock.exchange(1, std::memory_order_acquire) != 0) {
  }
  AllocEntry* e = Find(table, name, library);
  const uint32_t used = table.used.load(std::memory_order_relaxed);
  if (e == nullptr && used < bench::kAllocEntries) {
    e = &table.entries[used];
    std::memcpy(e->name, name, bench::kAllocNameSize);
    std::memcpy(e->library, library, bench::kAllocLibrarySize);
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
  // backtrace may allocate (its unwinder's first use): that call is the
  // run-time's.
  char library[bench::kAllocLibrarySize] = {};
  void* frames[24];
  int n = 0;
  if (t_tracing) {
    std::memcpy(library, "libgcc_s", 9);
  } else {
    t_tracing = true;
    n = backtrace(frames, 24);
    Caller(frames, n, library);
    t_tracing = false;
  }
  AllocEntry* entry = FindOrAdd(*table, name, library);
  if (entry != nullptr) {
    entry->count.fetch_add(1, std::memory_order_relaxed);
  } else {
    table->overflow.fetch_add(1, std::memory_order_relaxed);
  }
  if (n > 0) Trace(name, frames, n);
  errno = saved_errno;
}

// After a fork the child is another process: it counts nothing.
void ForgetTable() {
  g_table = nullptr;
  g_trace_path[0] = '\0';
}

__attribute__((constructor)) void Init() {
  Count();  // maps the table before the variables go
  // backtrace loads its unwinder at the first call.
  void* frame[1];
  t_tracing = true;
  backtrace(frame, 1);
  t_tracing = false;
  pthread_atfork(nullptr, nullptr, ForgetTable);
  unsetenv("ZUV_ALLOC_COUNTS");
  unsetenv("ZUV_ALLOC_TRACE");
  unsetenv("LD_PRELOAD");
}

}  // namespace

namespace {
void CountOneAllocation() {
  Count();
}
}  // namespace

#include "bench/malloc_interpose.h"  // NOLINT: the wrappers, at namespace scope
