// The runner's log line (stamp rebuilt in its changed parts, the text
// converted into a reused buffer, one buffered write each) against the plain
// way: clock_gettime, localtime_r, strftime and snprintf for the stamp, then
// fwrite, into /dev/null through a buffer of the same size. A 100-character
// line in UTF-8. Counters: the baseline and the runner's time per line, the
// ratio (runner / baseline) and the runner's heap allocations per line after
// its warm-up.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/obx_zuv_cli_run.h"
#include "bench/bench_alloc_counter.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 200000;

std::u16string Line100() {
  std::u16string text = u"PROTO: Connecting to ZUV Server: server.example:5200 ... ";
  while (text.size() < 100) text += u'x';
  return text;
}

// Seconds per line of the plain way.
double PlainLines(const std::string& utf8) {
  FILE* f = std::fopen("/dev/null", "we");
  if (f == nullptr) return 0;
  std::setvbuf(f, nullptr, _IOFBF, TTextFile::kDefaultBufSize);
  char stamp[64];
  const auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    const int n = std::snprintf(stamp, sizeof stamp, "%s.%03ld: ", date, ts.tv_nsec / 1000000);
    std::fwrite(stamp, 1, static_cast<size_t>(n), f);
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fputc('\n', f);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fclose(f);
  return s / kLines;
}

void BM_RunnerLogLine(benchmark::State& state) {
  const std::u16string text = Line100();
  const std::string utf8 = UnicodeToUtf8Iconv(text);
  TZUVSetupData setup;
  TTextFile out;
  if (RewriteTextFileNamedCode(out, "/dev/null") != 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  auto run = TZUVRun::CreateLogOnly(setup, &out, 0, std::string());
  run->SetLogCharset(u"UTF-8");
  for (int i = 0; i < 100; ++i) run->LogLine(text);  // warm-up
  double plain = 0;
  double runner = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    plain = PlainLines(utf8);
    const uint64_t before = BenchAllocCount();
    const auto t0 = Clock::now();
    for (int i = 0; i < kLines; ++i) run->LogLine(text);
    runner = std::chrono::duration<double>(Clock::now() - t0).count() / kLines;
    allocs = BenchAllocCount() - before;
    state.SetIterationTime(runner * kLines);
  }
  run->LogFlush();
  CloseTextFileCode(out);
  state.counters["baseline_ns"] = plain * 1e9;
  state.counters["runner_ns"] = runner * 1e9;
  state.counters["ratio"] = plain > 0 ? runner / plain : 0.0;
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / kLines;
}
BENCHMARK(BM_RunnerLogLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
