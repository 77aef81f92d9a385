// Outside bytes through a line collector, delivered in random chunks with
// random idle probes in between: no crash, no line above the maximum, every
// byte received, and exactly the lines (or too-long results) that splitting
// the whole input at its line feeds gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/containers/obx_collector_base.h"

namespace {

// Small deterministic generator for chunk sizes and probe points.
struct TRng {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

class TMemoryCollector : public TCollectorBase {
 public:
  TMemoryCollector(int32_t capacity, const std::string& input, uint32_t seed)
      : TCollectorBase(capacity), input_(input), rng_{seed} {}

 protected:
  TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) override {
    count = 0;
    if (size < 1) std::abort();
    if (pos_ >= input_.size()) return colrr_EOF;
    const uint32_t pick = rng_.Next() % 8;
    if (pick == 0) return colrr_OK;  // nothing has arrived yet
    size_t n = pick == 1 ? 1 : 1 + rng_.Next() % 300;
    n = std::min<size_t>({n, input_.size() - pos_, static_cast<size_t>(size)});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    count = static_cast<int32_t>(n);
    return colrr_OK;
  }
  TCollectorReadResult ProbeSource() override {
    return pos_ >= input_.size() ? colrr_EOF : colrr_OK;
  }

 private:
  const std::string& input_;
  TRng rng_;
  size_t pos_ = 0;
};

enum : int { kLine = 1, kEnd = 2, kTooLong = 5, kRaised = 6 };

struct TOutcome {
  int kind;
  std::string line;
  bool cut;
  bool operator==(const TOutcome& o) const {
    return kind == o.kind && line == o.line && cut == o.cut;
  }
};

// What a collector must produce for the whole input.
std::vector<TOutcome> Expected(const std::string& input, uint32_t max, uint8_t policy) {
  std::vector<TOutcome> out;
  auto add = [&](std::string s) {
    if (s.size() <= max) {
      out.push_back({kLine, std::move(s), false});
    } else if (policy == colop_Cut) {
      out.push_back({kLine, s.substr(0, max), true});
    } else {
      out.push_back({policy == colop_EndRead ? kTooLong : kRaised, std::string(), false});
    }
  };
  size_t start = 0;
  for (;;) {
    const size_t lf = input.find('\n', start);
    if (lf == std::string::npos) break;
    std::string s = input.substr(start, lf - start);
    if (!s.empty() && s.back() == '\r') s.pop_back();
    add(std::move(s));
    start = lf + 1;
  }
  if (start < input.size()) add(input.substr(start));  // unterminated last line, as it is
  out.push_back({kEnd, std::string(), false});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t policy = data[0] % 3;
  const uint32_t max = data[1];
  static const int32_t kCapacities[] = {1, 129, 1000};
  const int32_t capacity = kCapacities[data[2] % 3];
  const uint32_t seed = data[3];
  const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);

  TMemoryCollector col(capacity, input, seed);
  col.Timeout = kCollectorNoTimeout;
  col.OverflowPolicy = policy;
  TRng probes{seed ^ 0x5A5Au};
  std::vector<TOutcome> got;
  // Every outcome consumes at least one byte or ends the stream, and reads
  // that bring nothing are at most one in eight, so this bound is generous.
  const size_t max_polls = 64 * (input.size() + 16);
  size_t polls = 0;
  for (;;) {
    if (probes.Next() % 4 == 0) {
      // An idle poll only probes: it never consumes or delivers anything.
      const uint64_t before = col.TotalReceived();
      const TCollectorStepResult r = col.Poll();
      if (r != colsr_Pending && r != colsr_EndOfStream) std::abort();
      if (col.TotalReceived() != before) std::abort();
    }
    col.BeginRead(0, max);
    TCollectorStepResult r = colsr_Pending;
    bool raised = false;
    try {
      while ((r = col.Poll()) == colsr_Pending) {
        if (++polls > max_polls) std::abort();
      }
    } catch (const ECollectorExceededStringLength&) {
      raised = true;
    }
    if (col.Reading()) std::abort();
    if (col.Line().size() > max) std::abort();
    if (raised) {
      got.push_back({kRaised, std::string(), false});
      continue;
    }
    if (r == colsr_Line) {
      got.push_back({kLine, col.Line(), col.LineCut()});
    } else if (r == colsr_TooLong) {
      got.push_back({kTooLong, std::string(), false});
    } else if (r == colsr_EndOfStream) {
      got.push_back({kEnd, std::string(), false});
      break;
    } else {
      std::abort();  // no errors or time-outs can happen here
    }
    if (got.size() > input.size() + 2) std::abort();
  }
  if (col.TotalReceived() != input.size()) std::abort();
  if (!(got == Expected(input, max, policy))) std::abort();
  return 0;
}
