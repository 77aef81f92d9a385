// The tick against the standard library's monotonic clock, and the one-shot
// conversion to the environment charset (what every log line pays) against a
// converter that keeps its descriptors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/time/obx_tick.h"

namespace {

// A 100-character log line with some Cyrillic and Latin-1 text.
std::u16string LogLine() {
  std::u16string line = u"2024-01-01 08:05:03.007: PROTO: Связь с сервером café установлена, ";
  while (line.size() < 100) line += u'x';
  line.resize(100);
  return line;
}

void BM_GetTickMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickMs());
}
BENCHMARK(BM_GetTickMs);

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

void BM_UnicodeToEnvCharset100(benchmark::State& state) {
  const std::u16string line = LogLine();
  for (auto _ : state) benchmark::DoNotOptimize(UnicodeToEnvCharset(line));
  state.SetLabel(SystemCharset());
}
BENCHMARK(BM_UnicodeToEnvCharset100);

void BM_UnicodeToCharsetOneShotUtf8_100(benchmark::State& state) {
  const std::u16string line = LogLine();
  std::string out;
  for (auto _ : state) {
    UnicodeToCharset(line, out, "UTF-8");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UnicodeToCharsetOneShotUtf8_100);

void BM_ConverterUnicodeToAnsi100(benchmark::State& state) {
  const std::u16string line = LogLine();
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  for (auto _ : state) benchmark::DoNotOptimize(conv.UnicodeToAnsi(line));
}
BENCHMARK(BM_ConverterUnicodeToAnsi100);

}  // namespace
