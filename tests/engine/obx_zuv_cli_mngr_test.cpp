// The engine thread's life: construction, configuration, start, abort,
// the order and bounds of the shutdown, what the shutdown does with queued
// records, and the local system-manager requests against the fake manager.
#include "engine/obx_zuv_cli_mngr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_cli_run_types.h"
#include "foundation/base/obx_exception.h"
#include "net/obx_snps_listen_thread.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_zuv/fake_zuv_manager.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using enginetest::QuickSeams;

// A loopback port nobody listens on right now.
int FreePort() {
  // The zeroed address leaves the port at 0, so bind makes the kernel pick a free one and
  // getsockname reads it back. The socket never listens and is closed before the return, which
  // leaves the number for the caller to bind.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The positions of the names in the call log, each searched after the
// previous one; -1 for a name not found in order.
std::vector<int> InOrder(const std::vector<std::string>& names,
                         const std::vector<std::string>& wanted) {
  std::vector<int> at;
  size_t from = 0;
  for (const std::string& w : wanted) {
    int found = -1;
    for (size_t i = from; i < names.size(); ++i) {
      if (names[i] == w) {
        found = static_cast<int>(i);
        // The search goes on behind the match, so a name wanted twice needs two entries: with
        // names {a, b, a}, wanted {b, a} gives {1, 2}, but {b, b} gives {1, -1}.
        from = i + 1;
        break;
      }
    }
    // A miss leaves the start position where it was, so one absent name does not spoil the search
    // for those after it.
    at.push_back(found);
  }
  return at;
}

// Nothing is started here, yet destruction must still stop the workers that construction made. A
// negative IndexOf means that the call was not logged.
TEST(ManagerLife, ConstructAndDestroyWithoutStart) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  EXPECT_EQ(m.LinkState(), LINK_DISCONNECTED);
  EXPECT_FALSE(m.Running());
  EXPECT_NE(m.AudioPort(), nullptr);
  EXPECT_EQ(m.CommandPort(), nullptr);  // neither channel enabled
  EXPECT_EQ(m.Listener(), nullptr);
  EXPECT_EQ(m.Pool().Count, 750);
  EXPECT_EQ(m.Pool().BlockSize, 7696);
  EXPECT_EQ(m.FlatQueue().Capacity(), 1500);
  rig.Destroy();
  // The workers were stopped; the never started protocol was left alone.
  const std::vector<std::string> names = rig.Calls.Names();
  for (const char* stop :
       {"player.TerminateAndWake", "audio.TerminateAndWake", "recorder.TerminateAndWake",
        "executor.Terminate", "dynpass.Terminate", "checker.Terminate"}) {
    EXPECT_GE(rig.Calls.IndexOf(stop), 0) << stop;
  }
  EXPECT_LT(rig.Calls.IndexOf("protocol.Terminate"), 0);
}

// The guard depends on the engine's state and on the calling thread: before the start another
// thread may configure, during the run only the engine thread may, and once the engine has
// finished the setter works again.
TEST(ManagerLife, SettersAreRefusedFromOtherThreadsWhileTheEngineRuns) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  std::thread before([&] { EXPECT_NO_THROW(m.SetInitCarrierProtectTime(100)); });
  before.join();

  std::atomic<int> on_engine{0};  // 1 passed, 2 raised
  // The hook is called from the engine's own pass, so the guard is tried on the engine thread.
  // Only the first call tries it; later passes return early and keep the result.
  rig.Radio().OnCheckDevices([&](uint32_t) {
    if (on_engine.load() != 0) return;
    try {
      m.EnsureConfigurable("SetSomething");
      on_engine.store(1);
    } catch (...) {
      on_engine.store(2);
    }
  });
  m.Start();
  // A result also proves that the engine is running, which the refusals below need.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return on_engine.load() != 0; }));
  EXPECT_EQ(on_engine.load(), 1);
  try {
    m.SetInitCarrierProtectTime(100);
    FAIL() << "no exception";
  } catch (const EZUVRunError& e) {
    // The message must name the refused setter, so that the caller can tell which call came too
    // late.
    EXPECT_NE(std::string(e.what()).find("SetInitCarrierProtectTime"), std::string::npos);
  }
  EXPECT_THROW(m.Start(), Exception);
  m.Abort();
  m.RunEventsUntilEnded();
  EXPECT_TRUE(m.Finished());
  EXPECT_NO_THROW(m.SetInitCarrierProtectTime(100));
}

// An abort without a reason ends the engine but does not take the place of the first reason: the
// second call still sets its text, and the third cannot replace it.
TEST(ManagerLife, AbortKeepsTheFirstReason) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  m.Abort();
  m.Abort(u"Configuration error");
  m.Abort(u"Stop requested");
  EXPECT_TRUE(m.Terminated());
  EXPECT_EQ(m.AbortReason(), u"Configuration error");
}

TEST(ManagerLife, ShutdownStopsTheWorkersInOrder) {
  const int port = FreePort();
  EngineRig rig(DefaultIni("[Command]\nCommandEnabled = 1\nCommandPort = " + std::to_string(port) +
                           "\nCommandListenIPVersion = 4\n"));
  TZUVManager& m = rig.Make();
  ASSERT_NE(m.Listener(), nullptr);
  // The lines are on, so the end switches them off (an inactive radio's
  // devices are closed and are left alone).
  m.SetRadioActiveNow(true);
  m.Start();
  m.WaitThreadsStarted();
  // The listener must be up before the abort, or its start line would be missing from the log and
  // there would be no open listener for the shutdown to stop.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return m.Listener()->Listening(); }));
  {
    TZUVManagerTestAccess a(m);
    a.Wake();
  }
  m.Abort(u"test");
  m.RunEventsUntilEnded();
  ASSERT_TRUE(m.ThreadDone());
  EXPECT_EQ(m.FatalMessage(), "");

  // Only the relative order counts; other calls may come between these. The outputs go off twice,
  // once before the protocol is disconnected and again after the last worker is told to stop, so
  // two separate entries are needed.
  const std::vector<std::string> wanted = {"radio.OutputsOff",
                                           "protocol.Disconnect",
                                           "protocol.Terminate",
                                           "command.Stop",
                                           "player.TerminateAndWake",
                                           "audio.TerminateAndWake",
                                           "recorder.TerminateAndWake",
                                           "executor.Terminate",
                                           "dynpass.Cancel",
                                           "dynpass.Terminate",
                                           "checker.Terminate",
                                           "radio.OutputsOff",
                                           "radio.ClearStaticLines",
                                           "radio.FreeSignalLine"};
  const std::vector<int> at = InOrder(rig.Calls.Names(), wanted);
  for (size_t i = 0; i < wanted.size(); ++i) EXPECT_GE(at[i], 0) << wanted[i];
  std::vector<std::string> freed;
  for (const auto& c : rig.Calls.Of("radio", "FreeSignalLine")) freed.push_back(c.Args);
  EXPECT_EQ(freed, (std::vector<std::string>{"0", "1", "2", "3"}));  // PTT, COS, LIGHT, CONNECT

  rig.Pump();
  const auto logs = rig.LogLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Aborting ..."), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Start listening: Command: 127.0.0.1:" + std::to_string(port)),
            logs.end());
  // The end of the thread must be the last event told, even after the remaining events are pumped.
  EXPECT_EQ(rig.EventNames().back(), "OnThreadEnded");
  // The listener object outlives its thread, so its state can still be read after the shutdown.
  ASSERT_NE(m.Listener(), nullptr);
  EXPECT_TRUE(m.Listener()->Finished());
  EXPECT_FALSE(m.Listener()->Listening());
}

// The second option leaves out the audio thread: waiting for the threads must return without it,
// and the shutdown must not call it.
TEST(ManagerLife, TheQuietEndBitDropsTheAbortingLine) {
  EngineRig rig;
  TZUVManager& m = rig.Make(kMngrOptQuietEnd | kMngrOptNoAudio);
  m.Start();
  m.WaitThreadsStarted();  // no audio thread to wait for
  m.Abort();
  m.RunEventsUntilEnded();
  rig.Pump();
  const auto logs = rig.LogLines();
  EXPECT_EQ(std::find(logs.begin(), logs.end(), "Aborting ..."), logs.end());
  EXPECT_LT(rig.Calls.IndexOf("audio.TerminateAndWake"), 0);
}

TEST(ManagerLife, AWorkerThatNeverStopsEndsTheStopWithinTheBoundAndIsNeverFreed) {
  EngineRig rig;
  TZUVManagerSeams seams = QuickSeams();
  // A short bound for each step keeps the test quick; the 3 s checked below leave room for ten
  // such steps.
  seams.ShutdownStepMs = 300;
  TZUVManager& m = rig.Make(0, seams);
  rig.Player().NeverFinish(&m.Pool());
  // This shared reference outlives the rig's player, so the thread can still be watched and
  // stopped after Destroy.
  std::shared_ptr<enginetest::HungThread> hung = rig.Player().Hung();
  m.Start();
  const auto start = std::chrono::steady_clock::now();
  m.Abort();
  m.RunEventsUntilEnded();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  rig.Pump();
  // The exact match also shows that no other worker was reported late.
  EXPECT_EQ(
      rig.LogLinesWith("ERROR: ZUV main loop: "),
      (std::vector<std::string>{"ERROR: ZUV main loop: Sound player is not stopped in time"}));
  // Later steps still ran.
  EXPECT_GE(rig.Calls.IndexOf("checker.Terminate"), 0);

  rig.Destroy();
  // The hung thread still uses the pool, which was kept for it.
  const uint64_t rounds = hung->Rounds();
  // Over a hundred further rounds after Destroy show the thread still working on the pool, which
  // must therefore not have been freed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hung->Rounds() > rounds + 100; }));
  hung->Stop();
}

// The engine thread is never started, so the queued records wait untouched until AfterLoop is
// called directly on this thread.
TEST(ManagerLife, RecordsQueuedDuringTheShutdownStartNothing) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(rig.Now());
  a.SetRadioActive(true);
  a.SetWork(true);
  // Counted before a block is taken for the play record, so an equal count at the end proves that
  // the shutdown gave the block back.
  const int32_t free_before = m.Pool().FreeList.Count();
  TZUVQueueFlatRecord start;
  start.Kind = QCMD_PLAY_START;
  ASSERT_TRUE(m.FlatQueue().Put(start));
  TZUVQueueFlatRecord data;
  data.Kind = QCMD_PLAY_DATA;
  ASSERT_EQ(m.Pool().FreeList.GetArray(&data.Block, 1), 1);
  ASSERT_TRUE(m.FlatQueue().Put(data));
  m.PostRecord(EngineRig::Record(116));
  auto password = EngineRig::Record(67);
  password->Text = u"newpass";
  m.PostRecord(std::move(password));
  enginetest::PeeredSocket connection;
  // The record takes over the socket, so dropping the record must also close the connection; the
  // test sees this from the peer's end.
  m.PostRecord(EngineRig::Record(42, connection.Give()));
  m.PostLogLine(u"PROTO: still told");

  a.AfterLoop();
  rig.Pump();
  // Writes that switch PTT off are allowed; a single one that keys it fails the test.
  for (const auto& w : rig.Radio().History(ist_PTT)) EXPECT_FALSE(w.Value);
  EXPECT_LT(rig.Calls.IndexOf("protocol.Connect"), 0);
  EXPECT_LT(rig.Calls.IndexOf("dynpass.QueuePasswordRequest"), 0);
  EXPECT_EQ(m.FlatQueue().Count(), 0);
  EXPECT_EQ(m.Pool().FreeList.Count(), free_before);
  EXPECT_TRUE(connection.Closed());
  const auto logs = rig.LogLines();
  // Log lines are the exception among the queued records: they are still delivered.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "PROTO: still told"), logs.end());
  EXPECT_TRUE(rig.LogLinesWith("ERROR:").empty());
}

// ---- The runner's local system-manager commands.

class ManagerRequests : public ::testing::Test {
 protected:
  ManagerRequests()
      : rig(DefaultIni("[Manager]\nManagerAddress = 127.0.0.1\nManagerPort = " +
                       std::to_string(fake.Port()) + "\n")) {}
  // The fake must stay declared before the rig: members are initialised in this order, and the
  // rig's configuration needs the port. The rig is also destroyed first, while the fake still
  // exists.
  fakezuv::FakeSystemManager fake;
  EngineRig rig;
};

TEST_F(ManagerRequests, ARegistrationGivesAnIgLine) {
  TZUVManager& m = rig.Make();
  // The request works without Start, so these commands do not need a running engine.
  m.StartSystemManagerRequest(rig.Setup.Auth);
  auto r = fake.WaitRequest(0, fakezuv::Millis(5000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->line.compare(0, 3, "IG:"), 0) << r->line;
  EXPECT_NE(r->line.find("N0CALL"), std::string::npos);
}

TEST_F(ManagerRequests, APasswordRequestGivesADpLineForTheServer) {
  TZUVManager& m = rig.Make();
  m.StartDynamicPasswordRequest(rig.Setup.Auth, u"zuv.example.org", 5555);
  auto r = fake.WaitRequest(0, fakezuv::Millis(5000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->line.compare(0, 3, "DP:"), 0) << r->line;
  EXPECT_NE(r->line.find("zuv.example.org"), std::string::npos);
  // The port is checked at the worker's setter, while the server's name is checked in the line
  // that was sent.
  EXPECT_EQ(rig.Calls.Of("dynpass", "SetServerPort").back().Args, "5555");
}

TEST_F(ManagerRequests, ASecondRequestWhileOneRunsIsBusy) {
  fakezuv::ManagerAnswer silent;
  // A manager that never answers keeps the first request open, so the second is sure to meet it.
  silent.kind = fakezuv::ManagerAnswerKind::StaySilent;
  fake.SetAnswer(silent);
  TZUVManager& m = rig.Make();
  m.StartSystemManagerRequest(rig.Setup.Auth);
  // Once the fake has received the first request, it is certainly under way. The second is of the
  // other kind, which shows that both kinds share one busy check.
  ASSERT_TRUE(fake.WaitRequest(0, fakezuv::Millis(5000)).has_value());
  try {
    m.StartDynamicPasswordRequest(rig.Setup.Auth, u"zuv.example.org", 5555);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "busy");
  }
}

}  // namespace
