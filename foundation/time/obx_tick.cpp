#include "foundation/time/obx_tick.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using TClockGettimeFunc = int (*)(clockid_t, struct timespec*);

// Written at start-up (and by tests), read by every thread: atomic so that
// readers never see a torn or unpublished pointer.
std::atomic<TClockGettimeFunc> g_clock{nullptr};
void* g_library = nullptr;

#ifdef ZUV_TEST_HOOKS
// Added to every tick, so that tests can start the clock just before the
// 2^32 wrap. Set at each default lookup from ZUV_TEST_TICK_START.
std::atomic<uint32_t> g_tick_offset{0};

uint32_t RawTickMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec) / 1000000u;
}

// ZUV_TEST_TICK_START: a decimal 0..4294967295 makes the tick read that value
// now and run on from there; absent or anything else leaves it unshifted.
void ApplyTickStartHook() {
  uint32_t offset = 0;
  const char* text = std::getenv("ZUV_TEST_TICK_START");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long start = std::strtoull(text, &end, 10);
    if (errno == 0 && *end == '\0' && start <= 0xFFFFFFFFull) {
      offset = static_cast<uint32_t>(start) - RawTickMs();
    }
  }
  g_tick_offset.store(offset, std::memory_order_relaxed);
}
#endif

void DoneImpl() {
  if (g_library == nullptr) return;
  g_clock.store(nullptr, std::memory_order_relaxed);
  CloseLibrary(g_library);
  g_library = nullptr;
}

bool TryLoadImpl(const char* library_name) {
  if (library_name == nullptr) {
    auto* f = reinterpret_cast<TClockGettimeFunc>(FindProcessSymbol("clock_gettime"));
    if (f == nullptr) return false;
    DoneImpl();
    g_clock.store(f, std::memory_order_relaxed);
    return true;
  }
  void* lib = OpenLibraryLazy(library_name);
  if (lib == nullptr) return false;
  auto* f = reinterpret_cast<TClockGettimeFunc>(FindLibrarySymbol(lib, "clock_gettime"));
  if (f == nullptr) {
    CloseLibrary(lib);
    return false;
  }
  DoneImpl();
  g_library = lib;
  g_clock.store(f, std::memory_order_relaxed);
  return true;
}

bool LookupImpl(TSymbolScope scope, const std::vector<std::string>& libraries) {
  DoneImpl();
  g_clock.store(nullptr, std::memory_order_relaxed);
  if (scope == TSymbolScope::Process && TryLoadImpl(nullptr)) return true;
  for (const std::string& name : libraries) {
    if (TryLoadImpl(name.c_str())) return true;
  }
  return false;
}

bool DefaultLookupImpl() {
#ifdef ZUV_TEST_HOOKS
  ApplyTickStartHook();
#endif
  if (TestHookReportsMissing("clock")) return LookupImpl(TSymbolScope::None, {});
  return LookupImpl(TSymbolScope::Process, DefaultClockLibraries());
}

// The binding lives from the first use (at the latest when the program
// loads, see below) to process end, whatever the order in which static
// objects of other units start.
struct TClockBinding {
  TClockBinding() { DefaultLookupImpl(); }
  ~TClockBinding() { DoneImpl(); }
  TClockBinding(const TClockBinding&) = delete;
  TClockBinding& operator=(const TClockBinding&) = delete;
};

void EnsureBound() {
  static TClockBinding binding;
}

[[maybe_unused]] const bool g_bound_at_load = (EnsureBound(), true);

TClockGettimeFunc SlowClock() {
  EnsureBound();
  TClockGettimeFunc f = g_clock.load(std::memory_order_relaxed);
  // Only reached when the start-up check was bypassed or after the final
  // release: the C library's own entry keeps the tick alive rather than
  // calling through a null pointer.
  return f != nullptr ? f : &::clock_gettime;
}

}  // namespace

uint32_t GetTickMs() {
  TClockGettimeFunc f = g_clock.load(std::memory_order_relaxed);
  if (f == nullptr) f = SlowClock();
  struct timespec ts {};
  f(CLOCK_MONOTONIC, &ts);
  const uint32_t tick =
      static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec) / 1000000u;
#ifdef ZUV_TEST_HOOKS
  return tick + g_tick_offset.load(std::memory_order_relaxed);
#else
  return tick;
#endif
}

uint32_t TickDiff(uint32_t a, uint32_t b) {
  return a - b;
}

uint32_t TicksElapsed(uint32_t start, uint32_t now) {
  return now - start;
}

const std::vector<std::string>& DefaultClockLibraries() {
  static const std::vector<std::string> names = {"libc.so", "c", "libc", "librt.so", "rt", "librt"};
  return names;
}

bool InitTickClock(TSymbolScope scope, const std::vector<std::string>& libraries) {
  EnsureBound();
  return LookupImpl(scope, libraries);
}

bool InitTickClock() {
  EnsureBound();
  return DefaultLookupImpl();
}

bool TryLoadClockGettime(const char* library_name) {
  EnsureBound();
  return TryLoadImpl(library_name);
}

void DoneTickClock() {
  EnsureBound();
  DoneImpl();
}

bool TickClockFound() {
  EnsureBound();
  return g_clock.load(std::memory_order_relaxed) != nullptr;
}

bool TickClockLibraryHeld() {
  EnsureBound();
  return g_library != nullptr;
}
