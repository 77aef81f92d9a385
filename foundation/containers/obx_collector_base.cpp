#include "foundation/containers/obx_collector_base.h"

#include <algorithm>

#include "foundation/text/obx_types.h"
#include "foundation/time/obx_tick.h"

namespace {

constexpr int32_t kCapacityStep = 128;
// Slack behind the buffer for word-wide scans.
constexpr int32_t kBufferSlack = 32;

}  // namespace

TCollectorBase::TCollectorBase(int32_t capacity) {
  if (capacity > kCollectorMaxCapacity) throw EOutOfMemory();
  if (capacity < 1) capacity = 1;
  capacity_ = (capacity + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  buffer_.reset(new char[static_cast<size_t>(capacity_) + kBufferSlack]);
}

TCollectorBase::~TCollectorBase() = default;

void TCollectorBase::Reset() {
  fill_ = 0;
  unread_ = 0;
  position_ = 0;
  mode_ = kModeIdle;
  end_seen_ = 0;
  line_cut_ = 0;
  armed_ = kCollectorNoTimeout;
  last_error_ = -1;
  pending_cr_ = false;
  discarding_ = false;
}

void TCollectorBase::Arm(uint32_t now) {
  armed_ = Timeout;
  if (Timeout != 0 && Timeout != kCollectorNoTimeout) start_tick_ = now;
}

void TCollectorBase::BeginRead(uint32_t now, uint32_t max_length) {
  if (mode_ == kModeLine) throw ECollectorBusy();
  line_cut_ = 0;
  lf_seen_ = 0;
  crlf_seen_ = 0;
  // A CR held back by a read that ended without its line belongs to that
  // abandoned line.
  pending_cr_ = false;
  Arm(now);
  mode_ = kModeLine;
  max_length_ = max_length;
  line_.clear();
}

void TCollectorBase::RestartTimeout() {
  if (mode_ == kModeLine) throw ECollectorBusy();
  Arm(GetTickMs());
}

uint32_t TCollectorBase::RemainingTimeAt(uint32_t tick) {
  if (armed_ == kCollectorNoTimeout) return kCollectorNoTimeout;
  if (armed_ == 0) return 0;
  const uint32_t elapsed = TicksElapsed(start_tick_, tick);
  if (elapsed >= armed_) {
    armed_ = 0;
    return 0;
  }
  return armed_ - elapsed;
}

uint32_t TCollectorBase::RemainingTime() {
  return RemainingTimeAt(GetTickMs());
}

void TCollectorBase::SetSourceError(int32_t code, std::string text) {
  last_error_ = code;
  error_text_ = std::move(text);
}

TCollectorStepResult TCollectorBase::Poll() {
  last_step_ = Step();
  return last_step_;
}

TCollectorStepResult TCollectorBase::Step() {
  switch (mode_) {
    case kModeLine:
      return StepLine();
    case kModeIdle:
      return StepIdle();
    default:
      throw ECollectorInvalidMode();
  }
}

// The clock is read only when a deadline is running: most polls find a line
// first and never get here.
TCollectorStepResult TCollectorBase::TimeoutTest() {
  if (armed_ == kCollectorNoTimeout) return colsr_Pending;
  if (armed_ == 0 || TicksElapsed(start_tick_, GetTickMs()) >= armed_) {
    armed_ = 0;
    mode_ = kModeIdle;
    return colsr_TimedOut;
  }
  return colsr_Pending;
}

// A zero-size read cannot tell a live stream from a closed one, so the idle
// step asks the source's own probe, which consumes nothing.
TCollectorStepResult TCollectorBase::StepIdle() {
  switch (ProbeSource()) {
    case colrr_OK:
      return TimeoutTest();
    case colrr_EOF:
      mode_ = kModeIdle;
      armed_ = 0;
      end_seen_ = 1;
      return colsr_EndOfStream;
    case colrr_Error:
      armed_ = 0;
      return colsr_Error;
  }
  throw Exception("Unknown collector read result {1}");
}

TCollectorStepResult TCollectorBase::StepLine() {
  for (;;) {
    if (unread_ > 0) {
      switch (ConsumeBuffered()) {
        case TConsume::Line:
          return colsr_Line;
        case TConsume::TooLong:
          return TooLong();
        case TConsume::NeedMore:
          break;
      }
    }
    // Everything buffered has been taken, so the whole buffer is free.
    const int32_t free_space = capacity_ - fill_;
    int32_t count = 0;
    const TCollectorReadResult r = ReadSource(buffer_.get() + fill_, free_space, count);
    switch (r) {
      case colrr_EOF: {
        mode_ = kModeIdle;
        armed_ = 0;
        end_seen_ = 1;
        discarding_ = false;
        if (pending_cr_) {
          // An unterminated last line keeps its bytes, its final CR included.
          pending_cr_ = false;
          if (!AppendLimited("\r", 1)) return TooLong();
        }
        // A line cut down to nothing (maximum 0) still carried bytes.
        return line_.empty() && line_cut_ == 0 ? colsr_EndOfStream : colsr_Line;
      }
      case colrr_Error:
        mode_ = kModeIdle;
        armed_ = 0;
        return colsr_Error;
      case colrr_OK:
        if (count < 0 || count > free_space) {
          throw ECollectorError("Collector source returned more bytes than asked for");
        }
        if (count == 0) return TimeoutTest();
        buffer_filled_ = count == free_space ? 1 : 0;
        total_received_ += static_cast<uint64_t>(count);
        fill_ += count;
        unread_ += count;
        break;
      default:
        throw Exception("Unknown collector read result {1}");
    }
  }
}

void TCollectorBase::Consume(int32_t n) {
  position_ += n;
  unread_ -= n;
  if (unread_ == 0) {
    position_ = 0;
    fill_ = 0;
  }
}

bool TCollectorBase::AppendLimited(const char* p, size_t n) {
  const size_t room = max_length_ > line_.size() ? max_length_ - line_.size() : 0;
  if (n <= room) {
    line_.append(p, n);
    return true;
  }
  // The line keeps its first max_length bytes under every policy, so the
  // owner can show what arrived.
  line_.append(p, room);
  line_cut_ = 1;
  return OverflowPolicy == colop_Cut;
}

TCollectorStepResult TCollectorBase::TooLong() {
  mode_ = kModeIdle;
  pending_cr_ = false;
  if (OverflowPolicy == colop_EndRead) return colsr_TooLong;
  throw ECollectorExceededStringLength();
}

TCollectorBase::TConsume TCollectorBase::ConsumeBuffered() {
  const char* p = buffer_.get() + position_;
  if (discarding_) {
    const char* lf = FindLF(p, unread_);
    if (lf == nullptr) {
      Consume(unread_);
      return TConsume::NeedMore;
    }
    Consume(static_cast<int32_t>(lf - p) + 1);
    discarding_ = false;
    if (unread_ == 0) return TConsume::NeedMore;
    p = buffer_.get() + position_;
  }
  const int32_t n = unread_;
  const char* lf = FindLF(p, n);
  if (lf != nullptr) {
    lf_seen_ = 1;
    const int32_t k = static_cast<int32_t>(lf - p);
    int32_t content = k;
    if (k > 0 && p[k - 1] == '\r') {
      content = k - 1;  // the CR of CR LF is not part of the line
      crlf_seen_ = 1;
    } else if (k == 0 && pending_cr_) {
      pending_cr_ = false;  // the held-back CR was the one before this LF
      crlf_seen_ = 1;
    }
    bool fits = true;
    if (pending_cr_) {
      pending_cr_ = false;
      fits = AppendLimited("\r", 1);
    }
    if (fits) fits = AppendLimited(p, static_cast<size_t>(content));
    Consume(k + 1);
    if (!fits) return TConsume::TooLong;
    mode_ = kModeIdle;
    return TConsume::Line;
  }
  // No LF yet: take everything, but hold a final CR back until the next byte
  // shows whether it ends the line.
  int32_t content = n;
  bool fits = true;
  if (pending_cr_) {
    pending_cr_ = false;
    fits = AppendLimited("\r", 1);
  }
  if (p[n - 1] == '\r') {
    content = n - 1;
    pending_cr_ = true;
  }
  if (fits) fits = AppendLimited(p, static_cast<size_t>(content));
  Consume(n);
  if (!fits) {
    // Drop the rest of this line, also when its LF only comes in a later
    // read, so the next read starts with the byte after that LF.
    discarding_ = true;
    return TConsume::TooLong;
  }
  return TConsume::NeedMore;
}
