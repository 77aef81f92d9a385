// The engine thread with other threads around it: posters racing an Abort
// while the runner runs the event queue, and a main thread that never runs
// its queue while the watchdogs go on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::EngineRig;

TEST(ManagerThreaded, PostersAndAnAbortWhileTheLoopRuns) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  m.Start();
  m.WaitThreadsStarted();
  std::atomic<bool> go{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 3000; ++i) {
        switch (i % 3) {
          case 0:
            m.PostRecord(EngineRig::Record(57));
            break;
          case 1:
            m.PostRecord(EngineRig::Record(119));
            break;
          default:
            m.PostLogLine(u"poster " + std::u16string(1, static_cast<char16_t>(u'0' + t)));
        }
        posted.fetch_add(1);
      }
    });
  }
  std::thread aborter([&] {
    while (posted.load() < 2000) std::this_thread::yield();
    m.Abort(u"racing");
  });
  go.store(true);
  m.RunEventsUntilEnded();
  for (auto& t : posters) t.join();
  aborter.join();
  EXPECT_TRUE(m.ThreadDone());
  EXPECT_EQ(m.AbortReason(), u"racing");
  EXPECT_EQ(m.FatalMessage(), "");
  rig.Pump();
  EXPECT_EQ(rig.EventNames().back(), "OnThreadEnded");
  EXPECT_FALSE(rig.LogLinesWith("poster ").empty());
}

TEST(ManagerThreaded, AMainThreadThatNeverRunsItsQueueHoldsNoWatchdog) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  const uint32_t base = rig.Now();
  a.SetRadioActive(true);
  a.SetNow(base);
  a.SetPtt(true);
  m.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassCount() > 0; }));
  // Ten seconds of the engine clock in 100-ms steps; the event queue is
  // never run meanwhile.
  for (uint32_t t = 100; t <= 10000; t += 100) {
    rig.SetNow(base + t);
    a.Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassNow() == base + t; }));
  }
  const auto ptt = rig.Radio().History(ist_PTT);
  ASSERT_GE(ptt.size(), 1u);
  EXPECT_FALSE(ptt.back().Value);
  EXPECT_EQ(ptt.back().Tick, base + 5000u);
  EXPECT_GT(rig.Events.Count(), 0);

  m.Abort();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.ThreadDone(); }));
  // Everything the engine had to say waits in the queue, the end last.
  rig.Pump();
  const auto names = rig.EventNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "OnPtt:1");
  EXPECT_EQ(names.back(), "OnThreadEnded");
}

}  // namespace
