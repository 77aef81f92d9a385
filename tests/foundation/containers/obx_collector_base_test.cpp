// The collector's state machine over a scripted in-memory source: capacity
// rounding, deadlines, the busy rule, and a source that answers nonsense.
#include "foundation/containers/obx_collector_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/time/obx_tick.h"

namespace {

// Each read takes the next scripted step: bytes (an empty text means nothing
// waiting now) or a bare result. The probe reports the end once the script
// holds only an end.
class TScriptCollector : public TCollectorBase {
 public:
  struct Step {
    TCollectorReadResult result;
    std::string bytes;
  };
  explicit TScriptCollector(int32_t capacity) : TCollectorBase(capacity) {}

  std::deque<Step> script;
  int reads = 0;
  int probes = 0;
  uint8_t forced_result = 255;  // a value outside the enumeration when set below 255

 protected:
  TCollectorReadResult ReadSource(void* buf, int32_t size, int32_t& count) override {
    ++reads;
    count = 0;
    if (forced_result != 255) return static_cast<TCollectorReadResult>(forced_result);
    if (script.empty()) return colrr_OK;
    Step& s = script.front();
    if (s.result != colrr_OK) return s.result;
    const int32_t n = std::min<int32_t>(size, static_cast<int32_t>(s.bytes.size()));
    std::memcpy(buf, s.bytes.data(), static_cast<size_t>(n));
    count = n;
    s.bytes.erase(0, static_cast<size_t>(n));
    if (s.bytes.empty()) script.pop_front();
    return colrr_OK;
  }
  TCollectorReadResult ProbeSource() override {
    ++probes;
    if (forced_result != 255) return static_cast<TCollectorReadResult>(forced_result);
    if (!script.empty() && script.front().result != colrr_OK) return script.front().result;
    return colrr_OK;
  }
};

TEST(CollectorBase, CapacityIsRoundedUpToWholeBlocksOf128) {
  const struct {
    int32_t asked;
    int32_t got;
  } cases[] = {{-5, 128}, {0, 128}, {1, 128}, {128, 128}, {129, 256}, {1000, 1024}};
  for (const auto& c : cases) {
    TScriptCollector col(c.asked);
    EXPECT_EQ(col.Capacity(), c.got) << c.asked;
  }
  EXPECT_THROW(TScriptCollector(kCollectorMaxCapacity + 1), EOutOfMemory);
}

TEST(CollectorBase, FreshCollectorIsIdleWithoutDeadline) {
  TScriptCollector col(1);
  EXPECT_FALSE(col.Reading());
  EXPECT_EQ(col.OverflowPolicy, colop_Cut);
  EXPECT_EQ(col.Timeout, 0u);
  EXPECT_EQ(col.TotalReceived(), 0u);
  EXPECT_EQ(col.LastError(), 0);
  EXPECT_EQ(col.RemainingTimeAt(12345), kCollectorNoTimeout);
  EXPECT_EQ(col.Poll(), colsr_Pending);  // idle, nothing armed
}

TEST(CollectorBase, RemainingTimeCountsDownAcrossTheTickWrap) {
  TScriptCollector col(1);
  col.Timeout = 1000;
  col.BeginRead(0xFFFFFF00u, 100);  // 256 ms before the wrap
  EXPECT_EQ(col.RemainingTimeAt(0xFFFFFF00u), 1000u);
  EXPECT_EQ(col.RemainingTimeAt(0x100u), 1000u - 512u);
  EXPECT_EQ(col.RemainingTimeAt(0xFFFFFF00u + 999u), 1u);
  EXPECT_EQ(col.RemainingTimeAt(0xFFFFFF00u + 1000u), 0u);
  // Once run out it stays out, also for an earlier tick.
  EXPECT_EQ(col.ArmedTimeout(), 0u);
  EXPECT_EQ(col.RemainingTimeAt(0xFFFFFF00u), 0u);
}

TEST(CollectorBase, TimeoutZeroAndNoneAreNotCountedFromAStartTick) {
  TScriptCollector col(1);
  col.Timeout = kCollectorNoTimeout;
  col.BeginRead(5, 10);
  EXPECT_EQ(col.RemainingTimeAt(0x7FFFFFFF), kCollectorNoTimeout);
  EXPECT_EQ(col.Poll(), colsr_Pending);
  EXPECT_TRUE(col.Reading());
  col.Reset();
  col.Timeout = 0;
  col.BeginRead(5, 10);
  EXPECT_EQ(col.RemainingTimeAt(5), 0u);
  EXPECT_EQ(col.Poll(), colsr_TimedOut);
  EXPECT_FALSE(col.Reading());
}

TEST(CollectorBase, BusyWhileALineReadRuns) {
  TScriptCollector col(1);
  col.Timeout = kCollectorNoTimeout;
  col.BeginRead(GetTickMs(), 10);
  try {
    col.BeginRead(GetTickMs(), 10);
    FAIL() << "no exception";
  } catch (const ECollectorBusy& e) {
    EXPECT_STREQ(e.what(), "Collector busy");
  }
  EXPECT_THROW(col.RestartTimeout(), ECollectorBusy);
  // A finished read frees it again.
  col.script.push_back({colrr_OK, "x\n"});
  EXPECT_EQ(col.Poll(), colsr_Line);
  EXPECT_NO_THROW(col.BeginRead(GetTickMs(), 10));
}

TEST(CollectorBase, RestartTimeoutArmsAnIdleDeadline) {
  TScriptCollector col(1);
  col.Timeout = 60000;
  col.RestartTimeout();
  EXPECT_FALSE(col.Reading());
  const uint32_t left = col.RemainingTime();
  EXPECT_GT(left, 59000u);
  EXPECT_LE(left, 60000u);
  EXPECT_EQ(col.Poll(), colsr_Pending);
  col.Timeout = 0;
  col.RestartTimeout();
  EXPECT_EQ(col.Poll(), colsr_TimedOut);
  EXPECT_EQ(col.LastStepResult(), colsr_TimedOut);
}

TEST(CollectorBase, ResetForgetsBufferedBytesAndTheDeadline) {
  TScriptCollector col(1);
  col.Timeout = 0;
  col.script.push_back({colrr_OK, "one\ntwo\n"});
  col.BeginRead(0, 10);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Unread(), 4);
  col.Reset();
  EXPECT_EQ(col.Unread(), 0);
  EXPECT_EQ(col.LastError(), -1);
  EXPECT_EQ(col.RemainingTimeAt(0), kCollectorNoTimeout);
  EXPECT_FALSE(col.EndSeen());
  EXPECT_EQ(col.Poll(), colsr_Pending);  // nothing armed any more
}

TEST(CollectorBase, AReadResultOutsideTheEnumerationRaises) {
  TScriptCollector col(1);
  col.forced_result = 7;
  col.Timeout = kCollectorNoTimeout;
  col.BeginRead(0, 10);
  try {
    col.Poll();
    FAIL() << "no exception";
  } catch (const ECollectorError&) {
    FAIL() << "wrong class";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown collector read result {1}");
  }
  TScriptCollector idle(1);
  idle.forced_result = 3;
  EXPECT_THROW(idle.Poll(), Exception);
}

TEST(CollectorBase, LineLongerThanTheBufferIsAssembledAcrossReads) {
  TScriptCollector col(1);  // 128 bytes
  col.Timeout = kCollectorNoTimeout;
  const std::string big(1000, 'q');
  col.script.push_back({colrr_OK, big + "\r\nrest"});
  col.BeginRead(0, 5000);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), big);
  EXPECT_FALSE(col.LineCut());
  EXPECT_TRUE(col.LfSeen());
  // The read that brought the LF also brought "rest", which waits.
  EXPECT_EQ(col.TotalReceived(), 1006u);
  EXPECT_EQ(col.Unread(), 4);
}

// The CR of a CR LF is a terminator, not a byte of the line: it neither
// counts against the maximum nor survives a chunk boundary between CR and LF.
// CrLfSeen tells that it was there.
TEST(CollectorBase, CarriageReturnAcrossChunksAndAtTheMaximum) {
  const struct {
    std::vector<std::string> chunks;
    uint32_t max;
    std::string line;
    bool cut;
    bool crlf;
  } cases[] = {
      {{"ABC\r\n"}, 3, "ABC", false, true},
      {{"AB\r", "\nX\n"}, 10, "AB", false, true},
      {{"AB\r", "X\n"}, 10, "AB\rX", false, false},
      {{"AB\r", "\r\n"}, 10, "AB\r", false, true},
      {{"AB\r\r\n"}, 10, "AB\r", false, true},
      {{"ABC\r", "\n"}, 3, "ABC", false, true},
      {{"ABC\r", "D\n"}, 3, "ABC", true, false},
      {{"ABC\n"}, 3, "ABC", false, false},
  };
  for (const auto& c : cases) {
    TScriptCollector col(1);
    col.Timeout = kCollectorNoTimeout;
    col.BeginRead(0, c.max);
    TCollectorStepResult r = colsr_Pending;
    for (const auto& chunk : c.chunks) {
      col.script.push_back({colrr_OK, chunk});
      r = col.Poll();
    }
    ASSERT_EQ(r, colsr_Line) << c.line;
    EXPECT_EQ(col.Line(), c.line);
    EXPECT_EQ(col.LineCut(), c.cut) << c.line;
    EXPECT_EQ(col.CrLfSeen(), c.crlf) << c.line;
  }
  // A new read forgets the terminator of the last one.
  TScriptCollector col(1);
  col.Timeout = kCollectorNoTimeout;
  col.script.push_back({colrr_OK, "A\r\nB\n"});
  col.BeginRead(0, 10);
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_TRUE(col.CrLfSeen());
  col.BeginRead(0, 10);
  EXPECT_FALSE(col.CrLfSeen());
  ASSERT_EQ(col.Poll(), colsr_Line);
  EXPECT_EQ(col.Line(), "B");
  EXPECT_FALSE(col.CrLfSeen());
}

}  // namespace
