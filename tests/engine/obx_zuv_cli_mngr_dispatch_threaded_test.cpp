// The dispatch with other threads around it: a command thread that reports
// its end but never finishes holds no pass of the engine thread (and no
// watchdog), and a log line is always in the FIFO before its record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;

TEST(ManagerCommandThreaded, ACommandThreadThatDoesNotFinishHoldsNoPass) {
  EngineRig rig(DefaultIni(enginetest::CommandChannelIni()));
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  enginetest::TestCommand& command = rig.Command();
  const void* id = command.Identity();
  command.NeverFinish();
  const uint32_t base = rig.Now();
  a.SetRadioActive(true);
  a.SetNow(base);
  a.SetPtt(true);
  m.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassCount() > 0; }));

  // The thread says it has ended, but it is stuck (in a write, say).
  command.Cb().OnStopped(id);
  // Ten seconds of the engine clock in 100-ms steps: every step gets its
  // pass, and with no level report the audio watchdog releases PTT on time.
  for (uint32_t t = 100; t <= 10000; t += 100) {
    rig.SetNow(base + t);
    a.Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m.PassNow() == base + t; })) << t;
    if (t == 2000) {
      // Meanwhile a new connection finds no command thread.
      enginetest::PeeredSocket connection;
      command.Cb().PostRecord(EngineRig::Record(42, connection.Give()));
      a.Wake();
      EXPECT_TRUE(testsupport::WaitUntil([&] { return connection.Closed(); }));
    }
  }
  const auto ptt = rig.Radio().History(ist_PTT);
  ASSERT_GE(ptt.size(), 2u);
  EXPECT_FALSE(ptt.back().Value);
  EXPECT_EQ(ptt.back().Tick, base + 5000u);
  EXPECT_TRUE(rig.Calls.Of("command", "PostRecord").empty());
  EXPECT_TRUE(rig.Calls.Of("command", "Destroyed").empty());

  // Once it finishes, the next pass frees it.
  command.FinishNow();
  rig.SetNow(base + 10100);
  a.Wake();
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return !rig.Calls.Of("command", "Destroyed").empty(); }));

  m.Abort();
  m.RunEventsUntilEnded();
  EXPECT_EQ(m.FatalMessage(), "");
  EXPECT_TRUE(rig.Calls.Of("command", "Stop").empty());  // nothing left to stop
  rig.Pump();
  EXPECT_EQ(rig.LogLinesWith("ERROR: "),
            (std::vector<std::string>{"ERROR: ZUV main loop: Command thread does not exist"}));
}

TEST(ManagerCallbacksThreaded, ALogLineIsInTheFifoBeforeItsRecord) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  TZUVManagerCore& core = a.Core();
  TZUVProtocolEvents protocol = a.ProtocolEvents();
  constexpr int kPerThread = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  posters.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) rig.Audio().Cb().OnLog(u"audio");
  });
  posters.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) protocol.OnError(u"proto");
  });
  posters.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) rig.Audio().Cb().OnIdleTick();
  });
  // The reader takes each record the moment it is there; a 129 must find
  // its line already waiting.
  int records = 0;
  int lines = 0;
  int missing = 0;
  go.store(true);
  // For as long as records keep coming, however slowly the machine runs.
  const auto quiet = std::chrono::seconds(10);
  auto deadline = std::chrono::steady_clock::now() + quiet;
  while (records < 3 * kPerThread && std::chrono::steady_clock::now() < deadline) {
    auto r = core.Queue.Pop();
    if (!r) {
      std::this_thread::yield();
      continue;
    }
    ++records;
    deadline = std::chrono::steady_clock::now() + quiet;
    if (r->Code != 129) continue;
    std::u16string line;
    if (core.LogLines.Pop(line)) {
      ++lines;
    } else {
      ++missing;
    }
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(records, 3 * kPerThread);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(lines, 2 * kPerThread);
  EXPECT_EQ(core.LogLines.Count(), 0);
}

}  // namespace
