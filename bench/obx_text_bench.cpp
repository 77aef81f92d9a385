// The byte searches and copies that run on every received line against the
// C library, and a log line built in a reused TStringBldU against
// std::u16string.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/text/obx_string_bld.h"
#include "foundation/text/obx_types.h"

namespace {

// A line of len bytes whose only LF is the last byte.
std::vector<char> Line(int64_t len) {
  std::vector<char> v(static_cast<size_t>(len), 'x');
  v.back() = '\n';
  return v;
}

void BM_FindLF(benchmark::State& state) {
  const std::vector<char> v = Line(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindLF(v.data(), static_cast<int32_t>(v.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FindByte(benchmark::State& state) {
  const std::vector<char> v = Line(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindByte('\n', v.data(), static_cast<int32_t>(v.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memchr(benchmark::State& state) {
  const std::vector<char> v = Line(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(v.data(), '\n', v.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MoveBytes(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 'a'), dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MoveBytes(dst.data(), src.data(), static_cast<int32_t>(n)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 'a'), dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcpy(dst.data(), src.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FindLF)->Arg(16)->Arg(80)->Arg(325)->Arg(4096);
BENCHMARK(BM_FindByte)->Arg(16)->Arg(80)->Arg(325)->Arg(4096);
BENCHMARK(BM_memchr)->Arg(16)->Arg(80)->Arg(325)->Arg(4096);
BENCHMARK(BM_MoveBytes)->Arg(8)->Arg(65)->Arg(325)->Arg(4096);
BENCHMARK(BM_memcpy)->Arg(8)->Arg(65)->Arg(325)->Arg(4096);

// ---- A 120-character log line:
// "2024-05-01 12:34:56.789: PROTO: Connecting to ZUV Server: [fe80::1]:10022
//  ... session 1234567 packets -42 bytes 9876543210"

const std::u16string kStamp = u"2024-05-01 12:34:56.789: ";
const std::u16string kTag = u"PROTO: ";
const std::u16string kWhat = u"Connecting to ZUV Server";
const std::u16string kHost = u"fe80::1";
const std::u16string kPort = u"10022";

// Digits written the same way for both contenders, so the comparison is of
// the containers.
void AppendInt(std::u16string& s, int64_t v) {
  char16_t buf[32];
  int32_t count;
  const char16_t* p = WriteDec64W(buf, 32, v, count);
  s.append(p, static_cast<size_t>(count));
}

void BuildLine(TStringBldU& b) {
  b.Len = 0;
  b.Add(kStamp);
  b.Add(kTag);
  b.Add(kWhat);
  b.AddColonSpace();
  b.AddHostPort(kHost, kPort);
  b.Add(u" ... session ");
  b.AddInt(1234567);
  b.Add(u" packets ");
  b.AddInt(-42);
  b.Add(u" bytes ");
  b.AddInt64(9876543210LL);
}

void BuildLine(std::u16string& s) {
  s.append(kStamp);
  s.append(kTag);
  s.append(kWhat);
  s.append(u": ");
  s.append(u"[").append(kHost).append(u"]:").append(kPort);
  s.append(u" ... session ");
  AppendInt(s, 1234567);
  s.append(u" packets ");
  AppendInt(s, -42);
  s.append(u" bytes ");
  AppendInt(s, 9876543210LL);
}

// The reused builder: the counter "regrowths" counts the passes in which its
// storage moved, which must be none.
void BM_LogLineStringBld(benchmark::State& state) {
  TStringBldU b;
  b.Init(200);
  BuildLine(b);
  const char16_t* storage = b.Buffer.data();
  int64_t moved = 0;
  for (auto _ : state) {
    BuildLine(b);
    moved += b.Buffer.data() != storage;
    benchmark::DoNotOptimize(b.Buffer.data());
    benchmark::ClobberMemory();
  }
  if (b.Len < 115 || b.Len > 125) state.SkipWithError("the line is not about 120 characters");
  state.counters["chars"] = b.Len;
  state.counters["regrowths"] = static_cast<double>(moved);
}

// std::u16string reserved once per line: one allocation per line.
void BM_LogLineU16StringReserve(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    s.reserve(128);
    BuildLine(s);
    benchmark::DoNotOptimize(s.data());
  }
}

// std::u16string reused with clear(): keeps its capacity, like the builder.
void BM_LogLineU16StringReused(benchmark::State& state) {
  std::u16string s;
  s.reserve(200);
  for (auto _ : state) {
    s.clear();
    BuildLine(s);
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_LogLineStringBld);
BENCHMARK(BM_LogLineU16StringReserve);
BENCHMARK(BM_LogLineU16StringReused);

}  // namespace
