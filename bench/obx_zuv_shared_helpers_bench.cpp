// The tagged-field parser over a 60-field login answer, against the floor
// of any such parser: one memchr pass over the same line for '<'.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "config/types/obx_zuv_shared_helpers.h"

namespace {

// A login answer of 60 fields: short tags, values of 1 to 40 bytes, some
// holding '<' that is not their end tag.
std::string LoginAnswer() {
  static const char* const kTags[] = {"SV", "AL",  "SEF", "NT", "ID",
                                      "TT", "AVR", "EM",  "UT", "MTU"};
  std::string line;
  for (int i = 0; i < 60; ++i) {
    const std::string tag = std::string(kTags[i % 10]) + (i >= 10 ? std::to_string(i) : "");
    std::string value(static_cast<size_t>(1 + (i * 7) % 40), 'a' + static_cast<char>(i % 26));
    if (i % 9 == 0) value += "<b>x</b>";
    line += TaggedField(tag, value);
  }
  return line;
}

void BM_ParseTaggedFields(benchmark::State& state) {
  const std::string line = LoginAnswer();
  TTaggedField items[64];
  TTaggedFields record;
  record.Items = items;
  record.Capacity = 64;
  if (ParseTaggedFields(record, line.data(), static_cast<int32_t>(line.size())) != 60) {
    state.SkipWithError("the login answer did not parse into 60 fields");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ParseTaggedFields(record, line.data(), static_cast<int32_t>(line.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
}

void BM_MemchrOpenBrackets(benchmark::State& state) {
  const std::string line = LoginAnswer();
  for (auto _ : state) {
    int count = 0;
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
      const void* hit = std::memchr(p, '<', static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      ++count;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
}

}  // namespace

BENCHMARK(BM_ParseTaggedFields);
BENCHMARK(BM_MemchrOpenBrackets);
