// The manager queue and the flat play queue as the engine thread takes them:
// posting, the batch rule, what is freed when, and the drain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "proto/obx_zuv_message.h"
#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::EngineRig;
using enginetest::PeeredSocket;

// A message that counts its live instances, to see it freed exactly once.
struct CountedMessage : TZUVMessage {
  explicit CountedMessage(int* live) : live_(live) { ++*live_; }
  ~CountedMessage() override { --*live_; }
  int* live_;
};

class ManagerQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Make();
    access = std::make_unique<TZUVManagerTestAccess>(rig.M());
    access->BeforeFirstPass(rig.Now());
  }
  TZUVManagerCore& Core() { return access->Core(); }

  EngineRig rig;
  std::unique_ptr<TZUVManagerTestAccess> access;
};

TEST_F(ManagerQueue, APostAfterAbortIsNotQueuedAndItsDescriptorIsClosed) {
  for (uint8_t code : {uint8_t{41}, uint8_t{42}}) {
    SCOPED_TRACE(code);
    EngineRig r;
    TZUVManager& m = r.Make();
    PeeredSocket before;
    m.PostRecord(EngineRig::Record(code, before.Give()));
    EXPECT_EQ(TZUVManagerTestAccess(m).Core().Queue.Count(), 1);
    EXPECT_FALSE(before.Closed());  // queued, still owned by the record
    m.Abort(u"stop");
    PeeredSocket late;
    m.PostRecord(EngineRig::Record(code, late.Give()));
    m.PostRecord(EngineRig::Record(57));
    EXPECT_EQ(TZUVManagerTestAccess(m).Core().Queue.Count(), 1);
    EXPECT_TRUE(late.Closed());
  }
}

TEST_F(ManagerQueue, ThirtyThreeRecordsTakeTwoPasses) {
  for (int i = 0; i < 33; ++i) rig.M().PostRecord(EngineRig::Record(57));
  EXPECT_EQ(Core().Queue.Count(), 33);
  access->Pass(rig.Advance(10), false);
  EXPECT_EQ(Core().Queue.Count(), 1);
  access->Pass(rig.Advance(10), false);
  EXPECT_EQ(Core().Queue.Count(), 0);
}

TEST_F(ManagerQueue, AFullBatchWithRecordsLeftIsFollowedAtOnceAndTheLastPassWaits) {
  // Records posted without a wake-up, as levels are: one batch per wait
  // would leave a flood of them ahead of everything else for minutes.
  for (int posted : {1, 32, 33, 100}) {
    SCOPED_TRACE(posted);
    for (int i = 0; i < posted; ++i) Core().PostQuiet(EngineRig::Record(57));
    const int passes = (posted + 31) / 32;
    for (int p = 1; p <= passes; ++p) {
      access->Pass(rig.Advance(1), false);
      if (p < passes) {
        EXPECT_EQ(access->WaitTime(), 0u) << "after pass " << p;
      } else {
        EXPECT_GT(access->WaitTime(), 0u) << "after the last pass";
      }
    }
    EXPECT_EQ(Core().Queue.Count(), 0);
  }
  // A record that comes after a pass that was not full waits for the next
  // pass, as it always did.
  for (int i = 0; i < 5; ++i) Core().PostQuiet(EngineRig::Record(57));
  access->Pass(rig.Advance(1), false);
  Core().PostQuiet(EngineRig::Record(57));
  EXPECT_GT(access->WaitTime(), 0u);
}

TEST_F(ManagerQueue, DispatchedRecordsComeBackCleanForTheNextPost) {
  auto rec = EngineRig::Record(57);
  rec->Param = 7;
  rec->RequestNo = 3;
  rec->Text = u"some text";
  rec->Flag = 1;
  const TZUVCLIManagerQueueRecord* sent = rec.get();
  rig.M().PostRecord(std::move(rec));
  access->Pass(rig.Advance(10), false);
  ASSERT_EQ(Core().Queue.Count(), 0);

  // The next record taken is the one just dispatched, with every field
  // cleared.
  auto again = Core().TakeRecord(48);
  EXPECT_EQ(again.get(), sent);
  EXPECT_EQ(again->Code, 48);
  EXPECT_EQ(again->Param, 0);
  EXPECT_EQ(again->RequestNo, 0);
  EXPECT_EQ(again->Flag, 0);
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->Obj, nullptr);
  EXPECT_EQ(again->Handle, -1);

  // A burst keeps no more than the reserved number, and keeping them never
  // grows the store.
  const size_t reserved = Core().SpareRecords.capacity();
  for (int i = 0; i < kMngrSpareRecords + 40; ++i) rig.M().PostRecord(EngineRig::Record(57));
  while (Core().Queue.Count() > 0) access->Pass(rig.Advance(10), false);
  EXPECT_EQ(Core().SpareRecords.size(), static_cast<size_t>(kMngrSpareRecords));
  EXPECT_EQ(Core().SpareRecords.capacity(), reserved);
}

TEST_F(ManagerQueue, AnUnknownCodeRaisesAndFreesTheRestOfItsBatch) {
  PeeredSocket connection;
  auto amplitude = EngineRig::Record(41, connection.Give());
  rig.M().PostRecord(EngineRig::Record(57));
  rig.M().PostRecord(EngineRig::Record(200));
  rig.M().PostRecord(std::move(amplitude));
  rig.M().PostRecord(EngineRig::Record(57));
  try {
    access->DispatchQueue();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown manager queue command: 200");
  }
  EXPECT_EQ(Core().Queue.Count(), 0);
  EXPECT_TRUE(connection.Closed());

  // In a pass the same goes to the loop's error line, and the loop goes on.
  rig.M().PostRecord(EngineRig::Record(5));
  access->Pass(rig.Advance(10), false);
  rig.Pump();
  EXPECT_EQ(rig.LogLinesWith("ERROR: ZUV main loop: "),
            (std::vector<std::string>{"ERROR: ZUV main loop: Unknown manager queue command: 5"}));
}

TEST(ManagerQueueObject, AnObjectRecordIsFreedExactlyOnceHandledOrNot) {
  int live = 0;
  {
    EngineRig r;
    TZUVManager& m = r.Make(0, enginetest::QuickSeams(),
                            [](TZUVManager&, TZUVManagerEvents& e) { e.OnMessageSent = nullptr; });
    TZUVManagerTestAccess a(m);
    a.BeforeFirstPass(r.Now());
    auto record = EngineRig::Record(28);
    record->Obj = std::make_unique<CountedMessage>(&live);
    m.PostRecord(std::move(record));
    EXPECT_EQ(live, 1);
    // No runner event takes it: freed with its record after the batch.
    a.DispatchQueue();
    EXPECT_EQ(live, 0);

    // Left in the queue when the manager goes: freed with the queue.
    auto kept = EngineRig::Record(28);
    kept->Obj = std::make_unique<CountedMessage>(&live);
    m.PostRecord(std::move(kept));
    EXPECT_EQ(live, 1);
    r.Destroy();
    EXPECT_EQ(live, 0);
  }
  EXPECT_EQ(live, 0);
}

TEST_F(ManagerQueue, LogLinesOfWorkersReachTheRunnerInOrder) {
  rig.M().PostLogLine(u"first");
  rig.M().PostLogLine(u"second");
  EXPECT_EQ(Core().LogLines.Count(), 2);
  access->Pass(rig.Advance(10), false);
  rig.Pump();
  EXPECT_EQ(rig.LogLines(), (std::vector<std::string>{"first", "second"}));
}

TEST(ManagerLogOrder, ALineNeverOvertakesAnEventPostedBeforeIt) {
  // The runner drains the log at each OnLog call: a line written after an
  // event was posted must wait for its own OnLog call, not ride on an
  // earlier one ("Reconnect pause" ahead of the connect error it follows).
  EngineRig r;
  std::vector<std::string> seen;
  TZUVManager* manager = nullptr;
  TZUVManager& m = r.Make(0, enginetest::QuickSeams(), [&](TZUVManager& made, TZUVManagerEvents& e) {
    manager = &made;
    e.OnLog = [&] {
      std::u16string line;
      while (manager->PopLogLine(line)) seen.push_back(enginetest::U8(line));
    };
  });
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(r.Now());
  m.PostLogLine(u"worker");  // a worker's line: released when its row is taken
  a.LogLoopError("first");
  r.Events.Post([&] { seen.push_back("event"); });
  a.LogLoopError("second");
  a.Pass(r.Advance(10), false);  // takes the worker's row: nothing left to release
  r.Pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"worker", "ERROR: ZUV main loop: first", "event",
                                            "ERROR: ZUV main loop: second"}));
}

TEST(ManagerLogOrder, LinesWrittenBeforeTheEngineRunsAreReleasedByTheRunner) {
  EngineRig r;
  TZUVManager& m = r.Make();
  m.PostLogLine(u"while the lines were built");
  std::u16string line;
  EXPECT_FALSE(m.PopLogLine(line));
  m.ReleaseLogLines();
  ASSERT_TRUE(m.PopLogLine(line));
  EXPECT_EQ(line, u"while the lines were built");
  EXPECT_FALSE(m.PopLogLine(line));
}

TEST_F(ManagerQueue, WithoutALogEventTheLinesAreCleared) {
  EngineRig r;
  TZUVManager& m = r.Make(0, enginetest::QuickSeams(),
                          [](TZUVManager&, TZUVManagerEvents& e) { e.OnLog = nullptr; });
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(r.Now());
  m.PostLogLine(u"nobody reads this");
  EXPECT_EQ(a.Core().LogLines.Count(), 1);
  a.Pass(r.Advance(10), false);
  EXPECT_EQ(a.Core().LogLines.Count(), 0);
  EXPECT_EQ(r.Events.Count(), 0);
}

// ---- The flat play queue.

void PutList(TZUVQueueFlat& flat, size_t n) {
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_CLIENTSLIST;
  r.Clients = std::make_shared<const std::vector<TZUVClientRec>>(n);
  ASSERT_TRUE(flat.Put(r));
}

void PutKind(TZUVQueueFlat& flat, TZUVQueueCommandType kind, TObxPoolBuffers* pool = nullptr) {
  TZUVQueueFlatRecord r;
  r.Kind = kind;
  if (pool != nullptr) {
    ASSERT_EQ(pool->FreeList.GetArray(&r.Block, 1), 1);
  }
  ASSERT_TRUE(flat.Put(r));
}

TEST_F(ManagerQueue, TheNewestClientListWinsAndOlderOnesAreReleased) {
  auto older = std::make_shared<const std::vector<TZUVClientRec>>(2);
  std::weak_ptr<const std::vector<TZUVClientRec>> w = older;
  TZUVQueueFlatRecord r;
  r.Kind = QCMD_CLIENTSLIST;
  r.Clients = std::move(older);
  ASSERT_TRUE(Core().Flat.Put(r));
  PutList(Core().Flat, 5);
  access->DrainFlatQueue();
  EXPECT_EQ(rig.M().ClientCount(), 5);
  rig.Pump();
  EXPECT_EQ(rig.EventNames(), (std::vector<std::string>{"OnClientList:5"}));
  EXPECT_TRUE(w.expired());
}

TEST_F(ManagerQueue, ClientListsBeforeItemsAndPlayRecordsLeaveThePoolWhole) {
  const int32_t free_before = Core().Pool.FreeList.Count();
  PutList(Core().Flat, 3);
  PutKind(Core().Flat, QCMD_PLAY_START);
  for (int i = 0; i < 70; ++i) PutKind(Core().Flat, QCMD_PLAY_DATA, &Core().Pool);
  PutList(Core().Flat, 4);
  PutKind(Core().Flat, QCMD_PLAY_STOP);
  PutKind(Core().Flat, QCMD_NONE);
  EXPECT_EQ(Core().Pool.FreeList.Count(), free_before - 70);
  // The link state does not hold the drain (state 1 has no flag bit 6).
  access->Pass(rig.Advance(10), false);
  EXPECT_EQ(Core().Flat.Count(), 0);
  EXPECT_EQ(Core().Pool.FreeList.Count(), free_before);
  rig.Pump();
  // One event for the batch, with the newest list.
  EXPECT_EQ(rig.EventNames(), (std::vector<std::string>{"OnClientList:4"}));
  EXPECT_EQ(rig.M().ClientCount(), 4);
}

TEST_F(ManagerQueue, TheDrainHoldsInARxDrainingState) {
  PutKind(Core().Flat, QCMD_PLAY_START);
  access->SetLinkState(LINK_RX_DRAINING);
  access->DrainFlatQueue();
  EXPECT_EQ(Core().Flat.Count(), 1);
  access->SetLinkState(LINK_IDLE);
  access->DrainFlatQueue();
  EXPECT_EQ(Core().Flat.Count(), 0);
}

TEST_F(ManagerQueue, AnUnknownFlatKindRaises) {
  PutKind(Core().Flat, static_cast<TZUVQueueCommandType>(9));
  try {
    access->DrainFlatQueue();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unknown queue cmd");
  }
  access->ClearFlatQueue();
  EXPECT_EQ(Core().Flat.Count(), 0);
}

}  // namespace
