// Client-list payloads through the handlers over an in-memory connection
// (4096-byte reads, waits answer at once): a text list and a TLV list of
// 1000 entries of about 200 bytes, and an edit list of 100 edits on a
// 1000-entry list that was handed over (so each payload copies it once).
// Each against splitting the same payload with memchr into a reused buffer.
// One iteration is one payload.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_alloc_counter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "proto/obx_zuv_clients.h"
#include "tests/proto/client_list_test_util.h"

namespace {

using clienttest::TZUVMemoryConn;
using clienttest::WriteClientLineTLV;

constexpr int kEntries = 1000;

TZUVClientRec Entry(int i) {
  TZUVClientRec r;
  const std::string n = std::to_string(100000 + i);
  r.ID = std::u16string(n.begin(), n.end());
  r.ON = u"N" + r.ID + u"ABC, Operator Name";
  r.NN = u"Country of the station";
  r.CT = u"City of the station, district";
  r.BC = u"145.500 FM CTCSS 88.5 simplex";
  r.DS = u"Description text of the station and its antenna, " + r.ID;
  r.ClientType = static_cast<uint8_t>(i % 3);
  return r;
}

std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

std::string TextPayload() {
  std::string s = "xy" + std::to_string(kEntries) + "\r\n";
  for (int i = 0; i < kEntries; ++i) {
    const TZUVClientRec r = Entry(i);
    s += "<S>0</S><M>0</M><NN>" + Narrow(r.NN) + "</NN><CT>" + Narrow(r.CT) + "</CT><BC>" +
         Narrow(r.BC) + "</BC><ON>" + Narrow(r.ON) + "</ON><ID>" + Narrow(r.ID) + "</ID><DS>" +
         Narrow(r.DS) + "</DS>\r\n";
  }
  return s;
}

std::string TlvPayload() {
  std::string s = "xy" + std::to_string(kEntries) + "\r\n";
  for (int i = 0; i < kEntries; ++i) s += WriteClientLineTLV(Entry(i)) + "\r\n";
  return s;
}

// 100 edits that leave the list at 1000 entries: status changes, replaces,
// and inserts each followed by a delete.
std::string DiffPayload() {
  std::string s = "xy100\r\n";
  char idx[8];
  for (int k = 0; k < 100; ++k) {
    std::snprintf(idx, sizeof idx, "%04X", (k * 37) % kEntries);
    switch (k % 4) {
      case 0:
        s += std::string(idx) + "*" + (k % 8 == 0 ? "0C" : "A5") + "\r\n";
        break;
      case 1:
        s += std::string(idx) + "=" + WriteClientLineTLV(Entry(k)) + "\r\n";
        break;
      case 2:
        s += std::string(idx) + "+" + WriteClientLineTLV(Entry(k + 5000)) + "\r\n";
        break;
      default:
        s += std::string(idx) + "-\r\n";
        break;
    }
  }
  return s;
}

// With queue_capacity 0 every hand-over is refused, so nothing is ever
// shared and an edit list works in place: the cost of the edits alone.
void RunPayload(benchmark::State& state, const std::string& payload,
                void (TZUVClientLists::*handler)(), bool seed_list, int32_t queue_capacity = 4) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"CP1251");
  TZUVMemoryConn conn;
  TZUVQueueFlat queue(queue_capacity, nullptr);
  TZUVClientLists lists(conn, conv, queue);
  TZUVQueueFlatRecord taken;
  if (seed_list) {
    conn.Serve(TlvPayload());
    lists.ReadClientListFull();
    queue.Get(taken);
  }
  conn.Serve(payload);
  conn.SetRepeat(true);
  for (int i = 0; i < 3; ++i) {  // warm-up
    (lists.*handler)();
    queue.Get(taken);
  }
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    (lists.*handler)();
    queue.Get(taken);  // the engine's side: the array is shared from here on
    benchmark::DoNotOptimize(taken.Clients.get());
  }
  if (lists.Clients().size() != static_cast<size_t>(kEntries)) {
    state.SkipWithError("the list did not come back whole");
  }
  state.counters["allocs_per_list"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
}

void MemchrSplit(benchmark::State& state, const std::string& payload) {
  std::string line;
  line.reserve(2500);
  for (auto _ : state) {
    size_t off = 2;  // the two bytes before the count line
    while (off < payload.size()) {
      const char* p = payload.data() + off;
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', payload.size() - off));
      size_t len = static_cast<size_t>(lf - p);
      if (len > 0 && p[len - 1] == '\r') --len;
      line.assign(p, len);
      benchmark::DoNotOptimize(line.data());
      off = static_cast<size_t>(lf - payload.data()) + 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
}

void BM_ClientListText1000(benchmark::State& state) {
  RunPayload(state, TextPayload(), &TZUVClientLists::ReadClientListText, false);
}
void BM_ClientListText1000MemchrBaseline(benchmark::State& state) {
  MemchrSplit(state, TextPayload());
}
void BM_ClientListFull1000(benchmark::State& state) {
  RunPayload(state, TlvPayload(), &TZUVClientLists::ReadClientListFull, false);
}
void BM_ClientListFull1000MemchrBaseline(benchmark::State& state) {
  MemchrSplit(state, TlvPayload());
}
void BM_ClientListDiff100On1000(benchmark::State& state) {
  RunPayload(state, DiffPayload(), &TZUVClientLists::ReadClientListDiff, true);
}
void BM_ClientListDiff100On1000NotShared(benchmark::State& state) {
  RunPayload(state, DiffPayload(), &TZUVClientLists::ReadClientListDiff, true, 0);
}
void BM_ClientListDiff100MemchrBaseline(benchmark::State& state) {
  MemchrSplit(state, DiffPayload());
}

}  // namespace

BENCHMARK(BM_ClientListText1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListText1000MemchrBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListFull1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListFull1000MemchrBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListDiff100On1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListDiff100On1000NotShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListDiff100MemchrBaseline)->Unit(benchmark::kMicrosecond);
