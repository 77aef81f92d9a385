// The running protocol thread: it sleeps until woken, makes one pass per
// wake while disconnected, carries out its command queue in batches, guards
// its passes, walks the loop locker, and ends promptly when terminated or
// destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"

namespace {

using prototest::Clock;
using prototest::DefaultIni;
using prototest::ProtoRig;
using prototest::SilentOpenConnection;
using prototest::TEventEntry;
using std::chrono::milliseconds;
using TA = TZUVProtocolTestAccess;

constexpr const char* kUnknown = "Unknown protocol queue command";

// Lets steady time pass (the scenario needs it; nothing waits for another
// thread here).
void LetTimePass(milliseconds ms) {
  const auto t0 = Clock::now();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Clock::now() - t0 >= ms; }, ms * 4));
}

// True when pred stays false for the whole window.
bool StaysFalse(const std::function<bool()>& pred, milliseconds window) {
  return !testsupport::WaitUntil(pred, window);
}

milliseconds Since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

// ---- Lifecycle.

TEST(ZuvProtocolThreaded, SleepsUntilWokenThenOnePassPerWake) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  p.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Running(); }));
  EXPECT_TRUE(StaysFalse([&] { return p.TotalPasses() > 0; }, milliseconds(300)));

  p.Wake();
  ASSERT_TRUE(rig.WaitPasses(1));
  // Back in the idle wait: no further pass without a wake.
  EXPECT_TRUE(StaysFalse([&] { return p.TotalPasses() > 1; }, milliseconds(300)));
  p.Wake();
  ASSERT_TRUE(rig.WaitPasses(2));
  EXPECT_EQ(p.State(), PROTO_STATE_DISCONNECTED);
  EXPECT_TRUE(p.Running());
  EXPECT_FALSE(p.Finished());
  EXPECT_EQ(rig.Recorded.Events().size(), 0u) << rig.Recorded.Dump();
}

TEST(ZuvProtocolThreaded, IdleWithoutBusyLoop) {
  // Short idle waits: their time-outs must not turn into passes either.
  ProtoRig rig(DefaultIni("[Message]\nPrivateAutoResponse = away\n"));
  TZUVProtocolLoopTimes times;
  times.IdleWaitMs = 20;
  times.LoopLockerStepMs = 20;
  TZUVProtocol& p = rig.Make(times);
  p.Start();
  uint64_t wakes = 0;
  const auto t0 = Clock::now();
  while (Since(t0) < milliseconds(2000)) {
    if (wakes < 3 && Since(t0) >= milliseconds(500) * static_cast<int>(wakes)) {
      p.Wake();
      ++wakes;
      ASSERT_TRUE(rig.WaitPasses(wakes));
    }
    LetTimePass(milliseconds(50));
    EXPECT_LE(p.TotalPasses(), wakes);
  }
  EXPECT_EQ(p.TotalPasses(), wakes);
  EXPECT_GT(TA::LoopLockerWalks(p), 0u);
}

TEST(ZuvProtocolThreaded, SettersAfterStartRaise) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  p.Start();
  const char* const text = "Protocol thread already started";
  try {
    p.SetEvents(rig.Events);
    ADD_FAILURE() << "SetEvents";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    p.SetLinkAttr(&rig.LinkAttr);
    ADD_FAILURE() << "SetLinkAttr";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    p.SetRecorder(nullptr);
    ADD_FAILURE() << "SetRecorder";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    p.SetRecordEvents(false);
    ADD_FAILURE() << "SetRecordEvents";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    p.Start();
    ADD_FAILURE() << "Start";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(ZuvProtocolThreaded, OptionalEventsMayStayUnset) {
  ProtoRig rig;
  TZUVProtocolEvents& e = rig.Events;
  e.OnProxyError = nullptr;
  e.OnConnectFailed = nullptr;
  e.OnLoginWrong = nullptr;
  e.OnLoginBlocked = nullptr;
  e.OnLoginError = nullptr;
  e.OnLoginDuplicate = nullptr;
  e.OnChannelMessage = nullptr;
  e.OnPoolEmpty = nullptr;
  e.OnCacheRecordStored = nullptr;
  e.OnCacheTalker = nullptr;
  e.OnCacheMessenger = nullptr;
  e.OnTalkerRecord = nullptr;
  e.OnMessengerRecord = nullptr;
  e.OnWarning = nullptr;
  TZUVProtocol& p = rig.Make();
  EXPECT_NO_THROW(p.Start());
  p.Terminate();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p.Finished(); }));
}

TEST(ZuvProtocolThreaded, TerminateWhileDisconnectedEndsTheThread) {
  for (bool woken_first : {false, true}) {
    ProtoRig rig;
    TZUVProtocol& p = rig.Make();
    p.Start();
    if (woken_first) {
      p.Wake();
      ASSERT_TRUE(rig.WaitPasses(1));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Running(); }));
    const auto t0 = Clock::now();
    p.Terminate();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Finished(); }, milliseconds(1000)));
    EXPECT_LT(Since(t0), milliseconds(500));
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(rig.Recorder.Count("Finish"), 1u);
    // Nothing happened on the way out.
    EXPECT_EQ(rig.Recorded.Events().size(), 0u) << rig.Recorded.Dump();
  }
}

TEST(ZuvProtocolThreaded, DestructorReturnsPromptly) {
  enum TWhen { kNotStarted, kFirstWait, kIdleWait };
  for (TWhen when : {kNotStarted, kFirstWait, kIdleWait}) {
    ProtoRig rig;
    TZUVProtocol& p = rig.Make();
    if (when != kNotStarted) {
      p.Start();
      ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Running(); }));
    }
    if (when == kIdleWait) {
      p.Wake();
      ASSERT_TRUE(rig.WaitPasses(1));
    }
    const auto t0 = Clock::now();
    rig.Proto.reset();
    EXPECT_LT(Since(t0), milliseconds(100)) << "case " << when;
    EXPECT_EQ(rig.Recorder.Count("Finish"), 0u);
  }
}

// ---- The command queue.

TEST(ZuvProtocolThreaded, CommandQueueRunsInBatchesOf32) {
  // What the handlers use is declared before the rig, so it outlives the
  // thread also when an assertion leaves early.
  std::mutex m;
  std::vector<uint64_t> passes_seen;
  TZUVProtocol* proto = nullptr;
  ProtoRig rig;
  rig.Events.OnError = [&](const std::u16string& text) {
    {
      std::lock_guard<std::mutex> hold(m);
      passes_seen.push_back(proto->TotalPasses());
    }
    rig.Recorded.Add("OnError", prototest::U8(text));
  };
  TZUVProtocol& p = rig.Make();
  proto = &p;
  // All 40 are queued before the thread runs its first pass.
  for (int i = 0; i < 40; ++i)
    p.EnqueueRecord(ProtoRig::UnknownRecord(static_cast<uint8_t>(100 + i)));
  p.Start();
  ASSERT_TRUE(rig.Recorded.WaitCount("OnError", 40));
  {
    std::lock_guard<std::mutex> hold(m);
    ASSERT_EQ(passes_seen.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      // The pass counter grows after the queue run of its pass.
      EXPECT_EQ(passes_seen[i], i < 32 ? 0u : 1u) << "record " << i;
    }
  }
  for (const TEventEntry& e : rig.Recorded.Events()) EXPECT_EQ(e.Args, kUnknown);
  // The rest of the queue did not wait for another wake.
  EXPECT_EQ(TA::CommandQueue(p).Count(), 0);
}

TEST(ZuvProtocolThreaded, DisconnectCodeWhileDisconnectedChangesNothing) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  p.Start();
  p.RequestDisconnect();
  ASSERT_TRUE(rig.WaitPasses(1));
  EXPECT_EQ(p.State(), PROTO_STATE_DISCONNECTED);
  EXPECT_EQ(rig.Recorded.Events().size(), 0u) << rig.Recorded.Dump();
}

// ---- The guard.

TEST(ZuvProtocolThreaded, GuardReportsTheClassPausesAndGoesOn) {
  std::atomic<int> throws_left{1};
  ProtoRig rig;
  rig.Events.OnError = [&](const std::u16string& text) {
    rig.Recorded.Add("OnError", prototest::U8(text));
    if (throws_left.fetch_sub(1) > 0) RaiseZuvReadTimedout();
  };
  TZUVProtocol& p = rig.Make();
  p.Start();
  p.EnqueueRecord(ProtoRig::UnknownRecord());
  ASSERT_TRUE(rig.Recorded.WaitCount("OnError", 2));
  const Clock::time_point guard_time = rig.Recorded.Named("OnError")[1].Time;
  // The failed pass was not counted; the next follows the pause.
  ASSERT_TRUE(rig.WaitPasses(1));
  EXPECT_GE(Since(guard_time), milliseconds(190));
  const auto errors = rig.Recorded.Named("OnError");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Args, kUnknown);
  EXPECT_EQ(errors[1].Args, "Proto thread execute: EZUVErrorReadTimedout: Read timed out");

  // The next pass is a normal one.
  p.EnqueueRecord(ProtoRig::UnknownRecord());
  ASSERT_TRUE(rig.Recorded.WaitCount("OnError", 3));
  ASSERT_TRUE(rig.WaitPasses(2));
  EXPECT_TRUE(StaysFalse([&] { return rig.Recorded.Count("OnError") > 3; }, milliseconds(300)));
  EXPECT_EQ(rig.Recorded.Named("OnError")[2].Args, kUnknown);
  EXPECT_FALSE(p.Finished());
}

TEST(ZuvProtocolThreaded, GuardNamesOtherStdExceptionsAndDropsAFailingReport) {
  std::atomic<int> calls{0};
  ProtoRig rig;
  rig.Events.OnError = [&](const std::u16string& text) {
    rig.Recorded.Add("OnError", prototest::U8(text));
    const int n = calls.fetch_add(1);
    if (n == 0) throw std::out_of_range("index 9");
    if (n == 1) throw Exception("the report failed too");
  };
  TZUVProtocolLoopTimes times;
  times.ErrorPauseMs = 20;
  TZUVProtocol& p = rig.Make(times);
  p.Start();
  p.EnqueueRecord(ProtoRig::UnknownRecord());
  ASSERT_TRUE(rig.Recorded.WaitCount("OnError", 2));
  ASSERT_TRUE(rig.WaitPasses(1));
  EXPECT_EQ(rig.Recorded.Named("OnError")[1].Args,
            "Proto thread execute: std::out_of_range: index 9");
  EXPECT_TRUE(p.Running());
}

TEST(ZuvProtocolThreaded, NonStdThrowEndsTheThreadNotTheProcess) {
  ProtoRig rig;
  rig.Events.OnError = [](const std::u16string&) { throw 42; };
  TZUVProtocol& p = rig.Make();
  p.Start();
  p.EnqueueRecord(ProtoRig::UnknownRecord());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Finished(); }));
  EXPECT_FALSE(p.Running());
  // Later operations and the destructor still work.
  p.Wake();
  p.EnqueueRecord(ProtoRig::UnknownRecord());
  const auto t0 = Clock::now();
  rig.Proto.reset();
  EXPECT_LT(Since(t0), milliseconds(100));
}

// ---- The loop locker.

TEST(ZuvProtocolThreaded, LoopLockerWalksOncePerStepWhileIdle) {
  ProtoRig rig(DefaultIni("[Message]\nPrivateAutoResponse = away\n"));
  TZUVProtocolLoopTimes times;
  times.IdleWaitMs = 40;
  times.LoopLockerStepMs = 40;
  TZUVProtocol& p = rig.Make(times);
  const uint32_t before = GetTickMs();
  p.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Running(); }));
  const uint32_t started = GetTickMs();
  p.Wake();
  ASSERT_TRUE(rig.WaitPasses(1));
  const auto t0 = Clock::now();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TA::LoopLockerWalks(p) >= 5; }));
  // Five steps take at least about five steps of time.
  EXPECT_GE(Since(t0), milliseconds(4 * 40 - 10));
  p.Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Finished(); }));
  // The locker's tick moved in whole steps from the loop's start.
  const uint64_t walks = TA::LoopLockerWalks(p);
  const uint32_t origin = TA::LoopLockerTick(p) - static_cast<uint32_t>(walks) * 40u;
  EXPECT_LE(TicksElapsed(before, origin), TicksElapsed(before, started));
  EXPECT_EQ(p.TotalPasses(), 1u);

  // Without an automatic response there is no locker to walk.
  ProtoRig off;
  TZUVProtocol& q = off.Make(times);
  q.Start();
  q.Wake();
  ASSERT_TRUE(off.WaitPasses(1));
  LetTimePass(milliseconds(200));
  EXPECT_EQ(TA::LoopLockerWalks(q), 0u);
}

TEST(ZuvProtocolThreaded, LoopLockerCatchesUpOneStepPerPass) {
  std::mutex m;
  std::vector<uint64_t> walks_at_wait;
  std::vector<uint64_t> due_at_wait;  // whole steps since the locker's origin
  ProtoRig rig(DefaultIni("[Message]\nPrivateAutoResponse = away\n"));
  TZUVProtocolLoopTimes times;
  times.LoopLockerStepMs = 200;
  SilentOpenConnection* conn = nullptr;
  TZUVProtocol& p = rig.Make(times, ProtoRig::Silent(&conn));
  // Logged in and idle on a silent link: every pass ends in a readable wait,
  // where the connection notes the walks done so far and the steps due.
  conn->OnWaitReadable = [&] {
    std::lock_guard<std::mutex> hold(m);
    const uint64_t walks = TA::LoopLockerWalks(p);
    const uint32_t origin = TA::LoopLockerTick(p) - static_cast<uint32_t>(walks) * 200u;
    walks_at_wait.push_back(walks);
    due_at_wait.push_back(TicksElapsed(origin, GetTickMs()) / 200u);
  };
  auto waits = [&] {
    std::lock_guard<std::mutex> hold(m);
    return walks_at_wait.size();
  };
  TA::SetState(p, PROTO_STATE_IDLE);
  TA::SetLastReceiveTick(p, GetTickMs());
  p.Start();
  // Kept from passing (asleep until the first wake) for three and a half
  // steps counted from the locker's origin, which the thread sets when it
  // gets going (late on a busy machine), not from the start call.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Running(); }));
  const uint32_t origin = TA::LoopLockerTick(p);
  for (uint32_t spent = 0; (spent = TicksElapsed(origin, GetTickMs())) < 700u;) {
    LetTimePass(milliseconds(700u - spent));
  }
  for (size_t i = 1; i <= 4; ++i) {
    p.Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waits() >= i; }));
  }
  {
    std::lock_guard<std::mutex> hold(m);
    ASSERT_EQ(walks_at_wait.size(), 4u);
    // Three steps behind: one step per pass.
    EXPECT_EQ(walks_at_wait[0], 1u);
    EXPECT_EQ(walks_at_wait[1], 2u);
    EXPECT_EQ(walks_at_wait[2], 3u);
    // Caught up: the fourth pass walks only when a fourth step fell due
    // meanwhile (the four passes took longer than the half step left).
    EXPECT_GE(walks_at_wait[3], 3u);
    EXPECT_LE(walks_at_wait[3], std::max<uint64_t>(3u, due_at_wait[3]));
    for (size_t i = 0; i < 4; ++i) EXPECT_LE(walks_at_wait[i], due_at_wait[i]) << i;
  }
  // Put back to disconnected by hand, so that the thread ends without a
  // link-down exchange on the silent connection.
  TA::SetState(p, PROTO_STATE_DISCONNECTED);
}

// ---- Many threads at once (ThreadSanitizer).

TEST(ZuvProtocolThreaded, PublicOperationsFromManyThreads) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  p.Start();
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 5; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        switch ((t + i) % 5) {
          case 0:
            p.Wake();
            break;
          case 1:
            p.EnqueueRecord(ProtoRig::UnknownRecord());
            break;
          case 2:
            p.Disconnect();
            break;
          case 3:
            p.RequestDisconnect();
            break;
          default:
            if (i > 150) p.Terminate();
            break;
        }
        (void)p.State();
        (void)p.Running();
        (void)p.Finished();
      }
    });
  }
  go = true;
  for (std::thread& c : callers) c.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.Finished(); }));
  rig.Proto.reset();
}

}  // namespace
