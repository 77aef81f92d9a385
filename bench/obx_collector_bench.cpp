// Lines through a collector against splitting the same bytes with memchr
// into a reused std::string: the cost of the state machine per line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/containers/obx_collector_base.h"

namespace {

// Text of request-like lines of the given length (CR LF included).
std::string Lines(int64_t line_len, size_t total) {
  std::string line(static_cast<size_t>(line_len) - 2, 'r');
  line += "\r\n";
  std::string text;
  while (text.size() + line.size() <= total) text += line;
  return text;
}

// Hands out the text in reads as large as the collector asks for, then
// starts over, so the source never ends.
class TLoopCollector : public TCollectorBase {
 public:
  TLoopCollector(int32_t capacity, const std::string& text)
      : TCollectorBase(capacity), text_(text) {}

 protected:
  TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) override {
    if (pos_ == text_.size()) pos_ = 0;
    const size_t n = std::min(static_cast<size_t>(size), text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    count = static_cast<int32_t>(n);
    return colrr_OK;
  }
  TCollectorReadResult ProbeSource() override { return colrr_OK; }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

void BM_CollectorLines(benchmark::State& state) {
  const std::string text = Lines(state.range(0), 65536);
  TLoopCollector col(4096, text);
  col.Timeout = kCollectorNoTimeout;
  int64_t lines = 0;
  for (auto _ : state) {
    col.BeginRead(0, 1024);
    benchmark::DoNotOptimize(col.Poll());
    benchmark::DoNotOptimize(col.Line().data());
    ++lines;
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * state.range(0));
}

// The baseline: the same bytes copied into a 4 KiB buffer chunk by chunk
// and cut at each LF with memchr into a reused string, CR dropped.
void BM_MemchrLines(benchmark::State& state) {
  const std::string text = Lines(state.range(0), 65536);
  char buf[4096];
  size_t src = 0, pos = 0, fill = 0;
  std::string line;
  int64_t lines = 0;
  for (auto _ : state) {
    line.clear();
    for (;;) {
      if (pos == fill) {
        if (src == text.size()) src = 0;
        fill = std::min(sizeof buf, text.size() - src);
        std::memcpy(buf, text.data() + src, fill);
        src += fill;
        pos = 0;
      }
      const char* lf = static_cast<const char*>(std::memchr(buf + pos, '\n', fill - pos));
      if (lf == nullptr) {
        line.append(buf + pos, fill - pos);
        pos = fill;
        continue;
      }
      line.append(buf + pos, static_cast<size_t>(lf - (buf + pos)));
      pos = static_cast<size_t>(lf - buf) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    benchmark::DoNotOptimize(line.data());
    ++lines;
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * state.range(0));
}

BENCHMARK(BM_CollectorLines)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_MemchrLines)->Arg(16)->Arg(64)->Arg(512);

}  // namespace
