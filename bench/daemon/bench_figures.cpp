/*
 * Turns measured numbers into aligned text rows and reduces raw samples to the figures those rows
 * show. The row printers share one number format and one padding rule, so their name and value
 * columns line up, and the two that print a baseline take its ratio from the same helper. Deltas
 * pairs two readings of a process's threads into per-second rates, which TotalWakes then sums. No
 * state is kept between calls.
 */
#include "bench/daemon/bench_figures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// Precision follows magnitude: 0.0081 prints as 0.00810, 7.692 as 7.692 and 12.53 as 12.5. Zero is
// kept out of the first branch and prints as 0.000.
std::string Number(double v) {
  char text[32];
  const double a = std::fabs(v);
  if (a != 0 && a < 0.01) {
    std::snprintf(text, sizeof(text), "%.5f", v);
  } else if (a < 10) {
    std::snprintf(text, sizeof(text), "%.3f", v);
  } else {
    std::snprintf(text, sizeof(text), "%.1f", v);
  }
  return text;
}

// Text at or over the width comes back whole, never cut, so a long name pushes its row's later
// columns right.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

void PrintFigure(std::ostream& out, const std::string& name, double value, const std::string& unit,
                 double baseline, const std::string& what) {
  const std::string ratio = Ratio(value, baseline);
  out << "  " << Padded(name, 34) << Padded(Number(value) + " " + unit, 16) << "| baseline "
      << Padded(Number(baseline) + " " + unit, 16) << "(" << what << ") | ratio " << ratio << "\n";
}

std::string Ratio(double value, double baseline) {
  return baseline != 0 ? Number(value / baseline) : std::string("-");
}

void PrintAgainstBoth(std::ostream& out, const std::string& name, double value,
                      const std::string& unit, double same_work, double compute_only) {
  out << "  " << Padded(name, 34) << Padded(Number(value) + " " + unit, 16) << "| same work "
      << Padded(Number(same_work) + " " + unit, 14) << "(ratio " << Ratio(value, same_work)
      << ") | compute only " << Padded(Number(compute_only) + " " + unit, 14) << "(ratio "
      << Ratio(value, compute_only) << ")\n";
}

void PrintValue(std::ostream& out, const std::string& name, double value, const std::string& unit,
                const std::string& note) {
  out << "  " << Padded(name, 34) << Padded(Number(value) + " " + unit, 16);
  if (!note.empty()) out << "(" << note << ")";
  out << "\n";
}

void PrintTitle(std::ostream& out, const std::string& title) {
  out << "\n== " << title << "\n";
}

double Median(std::vector<double> values) {
  return Percentile(std::move(values), 50);
}

// Nearest rank returns a measured value, never an interpolated one: for 5 values p 90 gives
// ceil(4.5) = 5, the largest; for 4 values p 50 gives rank 2, the lower of the middle two.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
  // Rank 0, from p = 0, is raised to 1 so that the unsigned index cannot wrap below zero.
  const size_t index = static_cast<size_t>(std::max(1.0, rank)) - 1;
  return values[std::min(index, values.size() - 1)];
}

std::vector<ThreadDelta> Deltas(const std::vector<acceptance::ThreadStats>& before,
                                const std::vector<acceptance::ThreadStats>& after, double seconds) {
  std::map<pid_t, const acceptance::ThreadStats*> first;
  // The map points into before, which must stay unchanged while the loop below reads it.
  for (const auto& t : before) first[t.tid] = &t;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<ThreadDelta> out;
  for (const auto& t : after) {
    // An empty or negative window has no rates: the result is then empty, and the divisions below
    // never see zero.
    if (seconds <= 0) continue;
    const auto it = first.find(t.tid);
    // A thread started in the window counts from zero.
    const acceptance::ThreadStats zero;
    const acceptance::ThreadStats& b = it != first.end() ? *it->second : zero;
    ThreadDelta d;
    d.tid = t.tid;
    d.name = t.name;
    d.started = it == first.end();
    // Nanoseconds where both readings have them: ticks are 10 ms apart.
    const bool ns = t.cpu_ns >= 0 && (d.started || b.cpu_ns >= 0);
    // A started thread's base is a literal 0 here, not the default record's cpu_ns. For example,
    // 30,000,000 ns more over 2 s is a share of 0.015.
    d.cpu_share = ns ? static_cast<double>(t.cpu_ns - (d.started ? 0 : b.cpu_ns)) * 1e-9 / seconds
                     : static_cast<double>(t.cpu_ticks - b.cpu_ticks) / ticks / seconds;
    d.voluntary_per_s = static_cast<double>(t.voluntary - b.voluntary) / seconds;
    d.wakes_per_s =
        d.voluntary_per_s + static_cast<double>(t.involuntary - b.involuntary) / seconds;
    out.push_back(d);
  }
  // The threads that lived through the window first, each group by id.
  std::sort(out.begin(), out.end(), [](const ThreadDelta& a, const ThreadDelta& b) {
    // When the flags differ, b.started is true exactly when a is the older thread, which puts it
    // first.
    return a.started != b.started ? b.started : a.tid < b.tid;
  });
  return out;
}

double TotalWakes(const std::vector<ThreadDelta>& threads) {
  double sum = 0;
  for (const auto& t : threads) sum += t.wakes_per_s;
  return sum;
}

}  // namespace bench
