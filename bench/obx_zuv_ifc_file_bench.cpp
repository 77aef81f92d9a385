// The FILE radio lines at idle, as the engine drives them: a COS input and a
// PTT output on marker files, through the real signaler, over simulated idle
// seconds: 7.7 passes a second (each polls the interfaces), 12.5 capture
// reports a second (each reads COS) and the PTT line re-sent every 500 ms,
// with PTT released (argument 0) and keyed (1).
// Counters per simulated second: lstat calls of the program (the marker
// look-ups), and marker writes seen from outside through the bench's own
// inotify watch on the directory (create, delete, close after writing).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "radio/signaler/obx_zuv_cli_signaler.h"

namespace {

std::atomic<uint64_t> g_lstat_calls{0};

}  // namespace

// Counts the look-ups and forwards to the C library's own.
extern "C" int lstat(const char* path, struct stat* st) {
  using Fn = int (*)(const char*, struct stat*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "lstat"));
  g_lstat_calls.fetch_add(1, std::memory_order_relaxed);
  return real(path, st);
}

namespace {

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Marker writes seen in the directory since the last call.
int64_t DrainWrites(int fd) {
  alignas(inotify_event) char buf[4096];
  int64_t n = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if ((e->mask & (IN_CREATE | IN_DELETE | IN_CLOSE_WRITE)) != 0) ++n;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return n;
}

void BM_FileLinesIdle(benchmark::State& state) {
  char tmpl[] = "/tmp/zuv_file_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cos = dir + "/cos";
  const std::string ptt = dir + "/ptt";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_DELETE | IN_CLOSE_WRITE);
  constexpr int kSeconds = 100;
  int64_t lstats = 0;
  int64_t writes = 0;
  {
    TZUVSignaler s;
    std::u16string error;
    s.SetSignalLine(nullptr, ist_COS, u"FILE:" + Wide(cos), error);
    s.SetSignalLine(nullptr, ist_PTT, u"FILE:" + Wide(ptt), error);
    uint32_t now = 1000;
    s.OpenDevices(true, now);
    // Argument 1: PTT keyed (the marker present), 0: released.
    s.SetSignal(ist_PTT, state.range(0) != 0, now);
    DrainWrites(watch);
    for (auto _ : state) {
      const uint64_t l0 = g_lstat_calls.load();
      // One simulated second in steps of 10 ms: a pass every 130 ms, a
      // capture report every 80 ms, the refresh every 500 ms.
      for (int sec = 0; sec < kSeconds; ++sec) {
        for (int t = 0; t < 1000; t += 10) {
          now += 10;
          if (now % 130 == 0) s.CheckDevices(now);
          if (now % 80 == 0) benchmark::DoNotOptimize(s.GetSignal(ist_COS, 0, now));
          if (now % 500 == 0) s.RefreshSignal(ist_PTT);
        }
      }
      lstats += static_cast<int64_t>(g_lstat_calls.load() - l0);
      writes += DrainWrites(watch);
    }
    s.OpenDevices(false, now);
  }
  ::close(watch);
  ::unlink(cos.c_str());
  ::unlink(ptt.c_str());
  ::rmdir(dir.c_str());
  const double secs = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  state.counters["lstat_per_s"] = static_cast<double>(lstats) / secs;
  state.counters["marker_writes_per_s"] = static_cast<double>(writes) / secs;
}

}  // namespace

BENCHMARK(BM_FileLinesIdle)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
