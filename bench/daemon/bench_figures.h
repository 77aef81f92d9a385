// Printing and small statistics of the daemon benchmarks: one line per
// figure with its baseline and the ratio, order statistics of latencies,
// and what each thread of the daemon did between two readings of /proc.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_proc_stats.h"

namespace bench {

// "  name  value unit | baseline b unit (what) | ratio r" ; the ratio is
// value / baseline, "-" when the baseline is 0.
void PrintFigure(std::ostream& out, const std::string& name, double value, const std::string& unit,
                 double baseline, const std::string& what);
// A CPU figure against its two baselines, side by side:
// "  name  value unit | same work b1 (ratio r1) | compute only b2 (ratio r2)".
void PrintAgainstBoth(std::ostream& out, const std::string& name, double value,
                      const std::string& unit, double same_work, double compute_only);
// The value / baseline ratio as printed: "-" when the baseline is 0.
std::string Ratio(double value, double baseline);
// A figure printed for context only (no baseline applies).
void PrintValue(std::ostream& out, const std::string& name, double value, const std::string& unit,
                const std::string& note = "");
// A section title.
void PrintTitle(std::ostream& out, const std::string& title);

// The median and the 90th percentile (nearest rank) of values; 0 when empty.
double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double p);

// What one thread did between two readings.
struct ThreadDelta {
  pid_t tid = 0;
  std::string name;
  double cpu_share = 0;    // CPU seconds per second of the window
  double wakes_per_s = 0;  // voluntary + involuntary switches per second
  double voluntary_per_s = 0;
  bool started = false;  // the thread began within the window
};
// The threads of the second reading: those of the first reading by thread
// id, then those that began in the window (counted from zero); one that
// ended in it is missing. seconds is the window's length.
std::vector<ThreadDelta> Deltas(const std::vector<acceptance::ThreadStats>& before,
                                const std::vector<acceptance::ThreadStats>& after, double seconds);
// Sum of wakes_per_s over the threads.
double TotalWakes(const std::vector<ThreadDelta>& threads);

}  // namespace bench
