/*
 * Reads processor time and context-switch counts of a process and its threads, from the text files
 * under /proc and from the process's CPU clock. CpuTicks and Threads share one stat parser, and
 * CpuShare turns two tick readings into a share of one core. A time that cannot be read is -1.
 */
#include "tests/acceptance/support/acc_proc_stats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace acceptance {

namespace {

// A file that cannot be opened gives an empty string, which TicksOf turns into -1.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// utime + stime from a stat line; the name in parentheses may hold blanks.
long long TicksOf(const std::string& stat) {
  // The last parenthesis is taken because the name may itself hold one, as in "12 (a) b) S 1".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  long long utime = 0;
  long long stime = 0;
  rest >> utime >> stime;
  return rest ? utime + stime : -1;
}

long long StatusValue(const std::string& status, const std::string& key) {
  // The first match counts: "voluntary_ctxt_switches:" is also the tail of the nonvoluntary key,
  // which the kernel prints after it.
  const size_t at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + key.size() + 1);
}

}  // namespace

long long CpuTicks(pid_t pid) {
  return TicksOf(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
}

long long CpuNanos(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::vector<ThreadStats> Threads(pid_t pid) {
  std::vector<ThreadStats> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const long tid = std::atol(e->d_name);
    // Skips "." and "..", which atol reads as 0.
    if (tid <= 0) continue;
    const std::string dir = base + "/" + e->d_name;
    ThreadStats t;
    t.tid = static_cast<pid_t>(tid);
    t.name = ReadAll(dir + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.cpu_ticks = TicksOf(ReadAll(dir + "/stat"));
    // "run-time wait-time timeslices", the first in nanoseconds.
    const std::string sched = ReadAll(dir + "/schedstat");
    if (!sched.empty()) t.cpu_ns = std::atoll(sched.c_str());
    const std::string status = ReadAll(dir + "/status");
    t.voluntary = StatusValue(status, "voluntary_ctxt_switches");
    t.involuntary = StatusValue(status, "nonvoluntary_ctxt_switches");
    // A thread that ended after readdir listed it has no readable stat and is left out.
    if (t.cpu_ticks >= 0) out.push_back(t);
  }
  ::closedir(d);
  return out;
}

double CpuShare(long long ticks_before, long long ticks_after, double seconds) {
  // At 100 ticks a second, 50 ticks over 2 seconds give 0.25; several busy threads can exceed 1.
  if (ticks_before < 0 || ticks_after < ticks_before || seconds <= 0) return -1;
  return static_cast<double>(ticks_after - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         seconds;
}

}  // namespace acceptance
