// Line collector: assembles LF-terminated lines from a non-blocking byte
// source without ever blocking. The command channel keeps one per client
// connection and calls Poll whenever its waiter reports the descriptor
// readable or a time-out passes. The source is supplied by a descendant
// (TCollectorSocket reads a socket). One owner thread per collector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/obx_exception.h"

// Result of one read from the source.
enum TCollectorReadResult : uint8_t {
  colrr_OK = 0,     // count bytes delivered; 0 when nothing is waiting now
  colrr_EOF = 1,    // the source ended (the peer closed)
  colrr_Error = 2,  // the source failed; its errno and text are stored
};

// Result of one Poll.
enum TCollectorStepResult : uint8_t {
  colsr_Pending = 0,      // no complete line yet
  colsr_Line = 1,         // Line() holds a complete line
  colsr_EndOfStream = 2,  // the source ended with nothing collected
  colsr_Error = 3,        // the source failed (LastError, ErrorText)
  colsr_TimedOut = 4,     // the armed time-out ran out
  colsr_TooLong = 5,      // overflow policy 1: the line passed the maximum
};

// What a read does with a line longer than its maximum.
enum TCollectorOverflowPolicy : uint8_t {
  colop_Cut = 0,      // keep the first maximum bytes and set LineCut
  colop_EndRead = 1,  // end the read with colsr_TooLong; the rest of the line is dropped
  colop_Raise = 2,    // the same, but Poll raises ECollectorExceededStringLength
};

// Configured time-out meaning "none", and the armed/remaining time that
// stands for "no deadline" (the 32-bit -1).
constexpr uint32_t kCollectorNoTimeout = 0xFFFFFFFF;
// Largest buffer capacity a collector accepts.
constexpr int32_t kCollectorMaxCapacity = 1 << 24;

// Root of the collector's own failures.
class ECollectorError : public Exception {
 public:
  using Exception::Exception;
};

// BeginRead or RestartTimeout while a line read runs.
class ECollectorBusy : public ECollectorError {
 public:
  ECollectorBusy() : ECollectorError("Collector busy") {}
};

// The state machine found a mode it does not know.
class ECollectorInvalidMode : public ECollectorError {
 public:
  ECollectorInvalidMode() : ECollectorError("Collector mode is invalide") {}
};

// Overflow policy 2 met a line longer than the maximum.
class ECollectorExceededStringLength : public ECollectorError {
 public:
  ECollectorExceededStringLength() : ECollectorError("Collector got too long string") {}
};

class TCollectorBase {
 public:
  // Capacity rounded up to a multiple of 128, at least 128 (1 gives 128, 129
  // gives 256). Raises EOutOfMemory above kCollectorMaxCapacity. Starts idle,
  // policy colop_Cut, time-out 0, all counters 0.
  explicit TCollectorBase(int32_t capacity);
  virtual ~TCollectorBase();
  TCollectorBase(const TCollectorBase&) = delete;
  TCollectorBase& operator=(const TCollectorBase&) = delete;

  // Forgets buffered bytes and the state of the stream: idle, no time-out
  // armed, end seen and line cut cleared, last error -1.
  void Reset();
  // Starts reading one line of at most max_length bytes (without its CR LF)
  // at tick now: arms Timeout, empties Line(). Bytes still buffered from the
  // previous read come first. Raises ECollectorBusy while a read runs.
  void BeginRead(uint32_t now, uint32_t max_length);
  // Re-arms Timeout from the current tick and stays idle, so an idle Poll
  // reports colsr_TimedOut once the deadline passes. Raises ECollectorBusy
  // while a read runs.
  void RestartTimeout();
  // One step with the current tick; never blocks. While reading a line it
  // consumes what has arrived and reports a line, the end of the stream, an
  // error, a time-out or a line too long; while idle it only probes the
  // source for its end or an error (nothing is consumed) and tests the
  // time-out. The result is also kept as LastStepResult.
  TCollectorStepResult Poll();
  // Milliseconds left of the armed time-out at tick: kCollectorNoTimeout when
  // none is armed; 0 when it is 0 or has run out (it then stays 0).
  uint32_t RemainingTimeAt(uint32_t tick);
  uint32_t RemainingTime();

  // Configuration, set by the owner between reads.
  uint8_t OverflowPolicy = colop_Cut;  // TCollectorOverflowPolicy
  // Milliseconds a read may take; 0: a read that cannot finish at once times
  // out; kCollectorNoTimeout: no limit.
  uint32_t Timeout = 0;

  // The line of the last read, without its LF and one CR before it; never
  // longer than the read's maximum.
  const std::string& Line() const { return line_; }
  int32_t Capacity() const { return capacity_; }
  bool Reading() const { return mode_ == kModeLine; }
  bool EndSeen() const { return end_seen_ != 0; }
  bool LfSeen() const { return lf_seen_ != 0; }
  // The last line ended in CR LF: a CR stood before its LF and was dropped.
  // Readers whose limit counts that CR add it back.
  bool CrLfSeen() const { return crlf_seen_ != 0; }
  bool LineCut() const { return line_cut_ != 0; }
  bool BufferFilled() const { return buffer_filled_ != 0; }
  // Bytes received but not yet taken into a line.
  int32_t Unread() const { return unread_; }
  TCollectorStepResult LastStepResult() const { return last_step_; }
  // The armed time-out in ms: kCollectorNoTimeout when none, 0 when expired.
  uint32_t ArmedTimeout() const { return armed_; }
  // errno of the last source failure and the system's text for it.
  int32_t LastError() const { return last_error_; }
  const std::string& ErrorText() const { return error_text_; }
  uint64_t TotalReceived() const { return total_received_; }

 protected:
  // Reads up to size bytes into buf without blocking.
  virtual TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) = 0;
  // Tells, without consuming anything and without blocking, whether the
  // source has ended (colrr_EOF) or failed (colrr_Error); data waiting or
  // nothing waiting are both colrr_OK.
  virtual TCollectorReadResult ProbeSource() = 0;
  // For descendants: keeps a source failure for the owner's log.
  void SetSourceError(int32_t code, std::string text);

 private:
  static constexpr uint8_t kModeIdle = 0;
  static constexpr uint8_t kModeLine = 1;
  enum class TConsume { NeedMore, Line, TooLong };

  TCollectorStepResult Step();
  TCollectorStepResult StepLine();
  TCollectorStepResult StepIdle();
  TCollectorStepResult TimeoutTest();
  TConsume ConsumeBuffered();
  bool AppendLimited(const char* p, size_t n);
  TCollectorStepResult TooLong();
  void Consume(int32_t n);
  void Arm(uint32_t now);

  std::unique_ptr<char[]> buffer_;
  int32_t capacity_ = 0;
  std::string line_;
  int32_t fill_ = 0;
  int32_t unread_ = 0;
  int32_t position_ = 0;
  uint32_t max_length_ = 0;
  uint32_t armed_ = kCollectorNoTimeout;
  uint32_t start_tick_ = 0;
  uint8_t mode_ = kModeIdle;
  uint8_t end_seen_ = 0;
  uint8_t lf_seen_ = 0;
  uint8_t crlf_seen_ = 0;
  uint8_t line_cut_ = 0;
  uint8_t buffer_filled_ = 0;
  // A CR at the end of the bytes taken so far, held back until the next byte
  // tells whether it ends the line (CR LF) or belongs to it.
  bool pending_cr_ = false;
  // The rest of a line that ended a read as too long is being dropped up to
  // and including its LF.
  bool discarding_ = false;
  TCollectorStepResult last_step_ = colsr_Pending;
  int32_t last_error_ = 0;
  std::string error_text_;
  uint64_t total_received_ = 0;
};
