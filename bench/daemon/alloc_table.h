// The table an allocation counter shares with the benchmark that reads it:
// a file mapped by both, one entry per thread name and caller, each with the
// number of calls of the C allocation functions made by the threads of that
// name from that caller: the program's own code, or a library it called
// (libpulse, the ALSA plugin, PortAudio...), told by the innermost return
// address outside the C and C++ run-time libraries.
// The counter (libzuv_alloc_count.so, preloaded into the daemon) appends
// entries and bumps counts; the benchmark maps the file read-only and takes
// snapshots. Entries are never removed or renamed, so a reader that sees
// `used` entries sees their names whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bench {

constexpr size_t kAllocNameSize = 16;
constexpr size_t kAllocLibrarySize = 32;
constexpr size_t kAllocEntries = 256;

struct AllocEntry {
  // The thread's name (/proc/.../comm, at most 15 bytes); the process's main
  // thread is "main" whatever its name, so unnamed threads, which carry the
  // program's name, stay apart from it.
  char name[kAllocNameSize];
  // The library that made the calls ("libpulse"), empty for the program's
  // own code.
  char library[kAllocLibrarySize];
  std::atomic<uint64_t> count;
};

struct AllocTable {
  // Entries in use; an entry's name is written before it is counted here.
  std::atomic<uint32_t> used;
  // Taken by a thread that appends an entry.
  std::atomic<uint32_t> lock;
  // Allocations that found the table full.
  std::atomic<uint64_t> overflow;
  AllocEntry entries[kAllocEntries];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table is shared between processes");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the table is shared between processes");

}  // namespace bench
