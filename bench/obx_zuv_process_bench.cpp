// A hook start through RunProcess (clean signals and descriptors, own
// group, the registry and its reaping) from a process holding 256 MiB of
// touched memory, against a bare posix_spawn of the same program
// (/bin/true) in the same process, the two alternating. A fork-based start
// (fork, then execv in the child) is measured beside them for comparison:
// it copies the page tables of the 256 MiB, and the engine thread would
// stall that long. Only the start is timed: each child's exit is awaited
// outside the timed span (a RunProcess child stays unreaped for the next
// start's sweep, as in the program). Reports baseline_ns, result_ns,
// ratio and fork_ns per start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/obx_zuv_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeldBytes = 256u << 20;

// The memory a large daemon holds: allocated once and every page touched.
const char* HeldMemory() {
  static const std::unique_ptr<char[]> held = [] {
    std::unique_ptr<char[]> p(new char[kHeldBytes]);
    std::memset(p.get(), 1, kHeldBytes);
    return p;
  }();
  return held.get();
}

double Nanos(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits until some child has ended, leaving it unreaped.
void AwaitAnyExit() {
  siginfo_t info = {};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void BM_RunProcessHookStart(benchmark::State& state) {
  benchmark::DoNotOptimize(HeldMemory());
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const std::u16string program16 = u"/bin/true";
  const std::vector<std::u16string> none;
  double baseline = 0, result = 0, forked = 0;
  int64_t runs = 0;
  std::u16string error;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    baseline += Nanos(t0);
    if (r != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    Reap(pid);

    t0 = Clock::now();
    const int32_t rr = RunProcess(program16, none, error);
    result += Nanos(t0);
    if (rr != 0) {
      state.SkipWithError("RunProcess failed");
      break;
    }
    AwaitAnyExit();

    t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(program, argv);
      ::_exit(127);
    }
    forked += Nanos(t0);
    if (child < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    Reap(child);
    ++runs;
  }
  while (StartedProgramCount() > 0) {
    AwaitAnyExit();
    ReapStartedPrograms();
  }
  if (runs == 0) return;
  state.counters["baseline_ns"] = baseline / runs;
  state.counters["result_ns"] = result / runs;
  state.counters["ratio"] = result / baseline;
  state.counters["fork_ns"] = forked / runs;
}

}  // namespace

BENCHMARK(BM_RunProcessHookStart)->UseRealTime()->Iterations(2000);
