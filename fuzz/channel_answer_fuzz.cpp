// Feeds outside bytes to the client's reading of a command-channel answer:
// the first byte chooses a one-line or a counted request and how fast the
// clock runs, the rest is the stream the daemon sent, split at CR LF; the
// stream's end reads as the peer's close. Every line handed out is a copy of
// bytes inside the input, so ASan reports any read past its end. The reader
// must never raise, keep no lines unless the answer is a complete counted
// one, and never keep more lines than the count it accepted (at most
// 65535). A one-line answer is also read as one that may bring a reason:
// the same answer, and a reason (decoded as the client shows it) only
// after an operation error, read from the one line that follows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/obx_zuv_command_client.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "fuzz/fuzz_check.h"

namespace {

class MemoryLines : public TZUVAnswerLineSource {
 public:
  MemoryLines(const uint8_t* data, size_t size, uint32_t step)
      : p_(reinterpret_cast<const char*>(data)), n_(size), step_(step) {}

  int32_t ReadLine(int32_t timeout_ms, std::string& line) override {
    FUZZ_CHECK(timeout_ms >= 0);
    line.clear();
    ++reads_;
    for (size_t i = at_; i + 1 < n_; ++i) {
      if (p_[i] == '\r' && p_[i + 1] == '\n') {
        line.assign(p_ + at_, i - at_);
        at_ = i + 2;
        now_ += step_ * static_cast<uint32_t>(line.size() + 1);
        // A line that took longer than the time given did not come in time.
        return static_cast<int64_t>(step_) * static_cast<int64_t>(line.size() + 1) > timeout_ms
                   ? kZUVSocketTimedOut
                   : 0;
      }
    }
    at_ = n_;
    return kZUVSocketPeerClosed;
  }
  uint32_t Now() override { return now_; }
  int reads() const { return reads_; }

 private:
  const char* p_;
  size_t n_;
  size_t at_ = 0;
  uint32_t step_;
  uint32_t now_ = 0xFFFFFF00u;  // crosses the tick's wrap
  int reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool counted = (data[0] & 1) != 0;
  const uint32_t step = (data[0] >> 1) * 16u;
  MemoryLines source(data + 1, size - 1, step);
  TZUVChannelCommandAnswer answer = fsca_WrongInside;
  std::vector<std::string> lines = {"stale"};
  const int32_t error = ReadChannelAnswer(source, counted, 2000, answer, lines);
  FUZZ_CHECK(error == 0 || error == kZUVSocketTimedOut || error == kZUVSocketPeerClosed);
  FUZZ_CHECK(static_cast<int>(answer) < TZUVEnumCount<TZUVChannelCommandAnswer>::Value);
  if (!counted) {
    MemoryLines again(data + 1, size - 1, step);
    TZUVChannelCommandAnswer with_reason = fsca_WrongInside;
    std::string reason = "stale";
    const int32_t error2 = ReadChannelAnswerWithReason(again, 2000, 2000, with_reason, reason);
    FUZZ_CHECK(error2 == error);
    FUZZ_CHECK(with_reason == answer);
    FUZZ_CHECK(again.reads() <= 2);
    FUZZ_CHECK(reason.empty() || (error == 0 && answer == fsca_OperationError));
    FUZZ_CHECK(reason.size() < size);
    (void)Utf8ToUnicodeIconv(reason);
  }
  if (error != 0 || !counted || answer != fsca_OK) {
    FUZZ_CHECK(lines.empty());
    return 0;
  }
  FUZZ_CHECK(lines.size() <= static_cast<size_t>(kZUVChannelMaxAnswerCount));
  FUZZ_CHECK(static_cast<int>(lines.size()) == source.reads() - 1);
  for (const std::string& l : lines) FUZZ_CHECK(l.size() < size);
  return 0;
}
