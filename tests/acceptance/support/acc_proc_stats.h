// What /proc says of a running process and its threads: CPU time and
// context switches, for checks that the daemon does not spin and for the
// idle figures of the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace acceptance {

struct ThreadStats {
  pid_t tid = 0;
  std::string name;           // /proc/<pid>/task/<tid>/comm
  long long cpu_ticks = 0;    // utime + stime, in clock ticks
  long long cpu_ns = -1;      // time on a CPU in nanoseconds (schedstat), -1 unknown
  long long voluntary = 0;    // voluntary context switches
  long long involuntary = 0;  // involuntary context switches
};

// utime + stime of the whole process in clock ticks (sysconf(_SC_CLK_TCK)
// per second); -1 when it cannot be read.
long long CpuTicks(pid_t pid);
// CPU time of the whole process, threads that ended included, in
// nanoseconds (its CPU-time clock); -1 when it cannot be read. Tick counts
// are 10 ms apart: a window of a few tenths of a second of CPU needs this.
long long CpuNanos(pid_t pid);
// Each thread of pid as now; empty when the process is gone.
std::vector<ThreadStats> Threads(pid_t pid);
// Seconds of CPU per second of wall time between two readings of CpuTicks.
double CpuShare(long long ticks_before, long long ticks_after, double seconds);

}  // namespace acceptance
