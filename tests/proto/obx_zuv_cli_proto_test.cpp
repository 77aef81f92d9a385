// The protocol thread without its thread: construction, Reset, the transmit
// flush, the events check of Start, the client lookup and the announced
// server address. The running thread is in obx_zuv_cli_proto_threaded_test.
#include "proto/obx_zuv_cli_proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"

namespace {

using prototest::DefaultIni;
using prototest::ProtoRig;
using TA = TZUVProtocolTestAccess;

// Two rigs go through the same checks. The expected values that differ between the rows show that
// construction takes them from the ini text, while PretendAsVersion and PacketHeader must come out
// the same for both.
TEST(ZuvProtocol, CreatedDisconnectedWithTheSettingsCopied) {
  ProtoRig rig;
  ProtoRig tuned(
      "[Auth]\nCallsign = N0CALL\nCharsetName = UTF-8\n"
      "[Audio]\nGsmPassMode = 1\n"
      "[Server]\nServerAddress = 127.0.0.1\nServerPort = 1\nRxAlignEnabled = 1\n"
      "RxAlignTime = 700\nZadrot = 1\nVisibleStatus = Absent\n");
  struct TCase {
    ProtoRig* Rig;
    bool SkipEnabled;
    int32_t Threshold;
    bool StatusFlip;
    uint8_t Visible;
    bool GsmPass;
  };
  // The first row holds what a rig without extra settings yields, the second what the tuned ini
  // text asks for. Each value that differs is moved away from the first row's, so a setting that
  // was not copied fails in the tuned rig.
  const TCase cases[] = {{&rig, false, 600, false, vs_Available, false},
                         {&tuned, true, 700, true, vs_Absent, true}};
  for (const TCase& c : cases) {
    TZUVProtocol& p = c.Rig->Make();
    EXPECT_EQ(p.State(), PROTO_STATE_DISCONNECTED);
    EXPECT_FALSE(p.IsLoggedIn());
    EXPECT_FALSE(p.Running());
    EXPECT_FALSE(p.Finished());
    EXPECT_EQ(p.TotalPasses(), 0u);
    EXPECT_FALSE(p.IsConnectionOpen());
    // Nothing of the construction's reset is left on the connection.
    EXPECT_FALSE(TA::Connection(p).Aborted());
    const auto v = TA::SettingsValues(p);
    EXPECT_EQ(v.SkipEnabled, c.SkipEnabled);
    EXPECT_EQ(v.SkipThreshold, c.Threshold);
    EXPECT_EQ(v.StatusFlip, c.StatusFlip);
    EXPECT_EQ(v.VisibleStatus, c.Visible);
    EXPECT_EQ(v.GsmPassMode, c.GsmPass);
    EXPECT_EQ(v.PretendAsVersion, 2014004);
    EXPECT_EQ(v.PacketHeader, "TX1\r\n");
    // The connection made by the maker does not raise on a peer close.
    EXPECT_FALSE(TA::Connection(p).RaiseOnPeerClose());
  }
}

// Both limits are tried from either side: 400 and 1000 pass unchanged, 399 and -5 rise to 400,
// 1001 and 5000 fall to 1000. An out-of-range setting is corrected quietly and does not make
// construction fail.
TEST(ZuvProtocol, LateAudioThresholdIsClampedTo400To1000) {
  struct TCase {
    int32_t Configured;
    int32_t Used;
  };
  const TCase cases[] = {{600, 600},   {400, 400},   {399, 400},  {-5, 400},
                         {1000, 1000}, {1001, 1000}, {5000, 1000}};
  for (const TCase& c : cases) {
    ProtoRig rig("[Auth]\nCallsign = N0CALL\nCharsetName = UTF-8\n[Server]\nRxAlignTime = " +
                 std::to_string(c.Configured) + "\n");
    EXPECT_EQ(TA::SettingsValues(rig.Make()).SkipThreshold, c.Used) << c.Configured;
  }
}

// The locker needs an automatic response with visible text and loop protection that is not
// switched off. The second row leaves LoopProtection out and still expects true, so protection is
// on by default; a response of spaces alone counts as none.
TEST(ZuvProtocol, LoopLockerEnabledByAutoResponseAndLoopProtection) {
  struct TCase {
    const char* Message;
    bool Enabled;
  };
  const TCase cases[] = {
      {"", false},
      {"[Message]\nPrivateAutoResponse = I am away\n", true},
      {"[Message]\nPrivateAutoResponse = I am away\nLoopProtection = 0\n", false},
      {"[Message]\nPrivateAutoResponse =   \nLoopProtection = 1\n", false},
  };
  for (const TCase& c : cases) {
    ProtoRig rig(DefaultIni(c.Message));
    EXPECT_EQ(TA::LoopLockerEnabled(rig.Make()), c.Enabled) << c.Message;
  }
}

// The values right after construction and those after a Reset of a dirtied object must meet one
// list of expectations. The fresh copy therefore has to be taken before DirtyResetValues runs.
TEST(ZuvProtocol, ResetClearsTheLoginValuesAndKeepsTheReceiveRequest) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  const auto fresh = TA::ResetValues(p);
  TA::DirtyResetValues(p);
  TA::Reset(p);
  for (const auto& v : {fresh, TA::ResetValues(p)}) {
    EXPECT_EQ(v.Sef, 0u);
    EXPECT_EQ(v.LoginWord2, 0u);
    EXPECT_EQ(v.Privilege, clpr_USER);
    EXPECT_EQ(v.AccessInfo, u"");
    EXPECT_EQ(v.ServerNetwork, u"");
    EXPECT_EQ(v.OwnId, u"");
    EXPECT_EQ(v.OwnIdCopy, u"");
    EXPECT_EQ(v.RxTalker, u"");
    EXPECT_EQ(v.ServerVersionText, u"");
    EXPECT_EQ(v.SpeechLimit, 0);
    // ManagerMode and Uptime go back to -1, not 0, so clearing all the numbers to zero would fail
    // here.
    EXPECT_EQ(v.ManagerMode, -1);
    EXPECT_EQ(v.Uptime, -1);
    EXPECT_FALSE(v.TxEnabled);
    EXPECT_FALSE(v.RxEnabled);
    EXPECT_FALSE(v.NetChange);
    EXPECT_FALSE(v.AudioRxActive);
    EXPECT_FALSE(v.Silent);
  }
  EXPECT_FALSE(fresh.AudioRxRequested);
  // The request is false after construction but must still be true here, so Reset may not clear it
  // along with the other receive flags.
  EXPECT_TRUE(TA::ResetValues(p).AudioRxRequested);
  EXPECT_EQ(p.State(), PROTO_STATE_DISCONNECTED);
  EXPECT_FALSE(TA::EventsMuted(p));
  EXPECT_EQ(TA::Clients(p).CacheSize(), 0);
  EXPECT_FALSE(TA::Clients(p).TalkerValid());
  EXPECT_EQ(TA::Clients(p).TalkerCacheIndex(), -1);
  EXPECT_EQ(TA::Clients(p).MessengerCacheIndex(), -1);
}

// Takes n blocks from the pool.
std::vector<void*> TakeBlocks(TObxPoolBuffers& pool, int32_t n) {
  std::vector<void*> blocks(static_cast<size_t>(n));
  // A fatal gtest assertion cannot be used in a function that returns a value, so a short take is
  // only reported. The entries that were not filled then stay null in the returned vector.
  EXPECT_EQ(pool.FreeList.GetArray(blocks.data(), n), n);
  return blocks;
}

TEST(ZuvProtocol, CreationDrainsTheCaptureFifoIntoThePool) {
  ProtoRig rig;
  // The blocks are queued before Make, so only the construction can drain them. 130 is two batches
  // of 64 plus 2, which also covers a partly filled last batch.
  for (void* b : TakeBlocks(rig.Pool, 130)) rig.Capture.Push(b);
  // Proves that the blocks really left the pool, 620 of 750 remaining; without this the final
  // count of 750 would say nothing.
  ASSERT_EQ(rig.Pool.FreeList.Count(), 750 - 130);
  rig.Make();
  EXPECT_EQ(rig.Capture.Count(), 0);
  EXPECT_EQ(rig.Pool.FreeList.Count(), 750);
}

TEST(ZuvProtocol, FlushTxReturnsTakenAndCapturedBlocks) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  const std::vector<void*> taken = TakeBlocks(rig.Pool, 64);
  // All 64 blocks are held and the next position is 17. The free count gets back to 750 only if
  // the 17 blocks before that position are returned as well.
  TA::SetTxBlocks(p, taken.data(), 64, 17);
  TA::SetTxCounters(p, 3, true);
  // More than one batch of 64 waits in the capture FIFO.
  for (void* b : TakeBlocks(rig.Pool, 200)) rig.Capture.Push(b);
  // 64 held plus 200 captured blocks are out, which leaves 486 in the pool.
  ASSERT_EQ(rig.Pool.FreeList.Count(), 750 - 264);
  TA::FlushTx(p);
  EXPECT_EQ(rig.Pool.FreeList.Count(), 750);
  EXPECT_EQ(rig.Capture.Count(), 0);
  EXPECT_EQ(TA::TxTaken(p), 0);
  EXPECT_EQ(TA::TxNext(p), 0);
  EXPECT_EQ(TA::TxPairs(p), 0);
  EXPECT_FALSE(TA::FirstPacket(p));
  // Nothing held: nothing more happens.
  TA::FlushTx(p);
  // A second flush must not hand the same blocks back again, as the free list would then hold
  // duplicates.
  EXPECT_EQ(rig.Pool.FreeList.Count(), 750);
}

// Unlike FlushTx, DrainCapture empties only the FIFO. Its 65 blocks, one more than a batch, return
// to the pool while the 5 held for transmission stay out, giving 745.
TEST(ZuvProtocol, DrainCaptureLeavesTakenBlocksAlone) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  const std::vector<void*> taken = TakeBlocks(rig.Pool, 5);
  TA::SetTxBlocks(p, taken.data(), 5, 0);
  for (void* b : TakeBlocks(rig.Pool, 65)) rig.Capture.Push(b);
  TA::DrainCapture(p);
  EXPECT_EQ(rig.Capture.Count(), 0);
  EXPECT_EQ(rig.Pool.FreeList.Count(), 750 - 5);
  EXPECT_EQ(TA::TxTaken(p), 5);
  // Blocks still held go back to the pool when the object goes.
  rig.Proto.reset();
  // The pool belongs to the rig and outlives the protocol, so it can still be counted here; p no
  // longer refers to a live object.
  EXPECT_EQ(rig.Pool.FreeList.Count(), 750);
}

TEST(ZuvProtocol, StartRefusesAnEmptyRequiredEventAndNamesIt) {
  struct TCase {
    const char* Name;
    void (*Clear)(TZUVProtocolEvents&);
  };
  const TCase cases[] = {
      {"OnError", [](TZUVProtocolEvents& e) { e.OnError = nullptr; }},
      {"OnConnected", [](TZUVProtocolEvents& e) { e.OnConnected = nullptr; }},
      {"OnServerSilent", [](TZUVProtocolEvents& e) { e.OnServerSilent = nullptr; }},
      {"OnClientListQueued", [](TZUVProtocolEvents& e) { e.OnClientListQueued = nullptr; }},
      {"OnTxPacketSent", [](TZUVProtocolEvents& e) { e.OnTxPacketSent = nullptr; }},
  };
  // A new rig for each row leaves exactly one handler empty, so the name in the message can only
  // be that of the row. The handler is cleared before Make, ahead of any use by the protocol.
  for (const TCase& c : cases) {
    ProtoRig rig;
    c.Clear(rig.Events);
    TZUVProtocol& p = rig.Make();
    try {
      p.Start();
      ADD_FAILURE() << c.Name << ": Start did not raise";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Protocol event not set: ") + c.Name);
    }
    EXPECT_FALSE(p.Running());
  }
}

TEST(ZuvProtocol, FindClientByKeyOnTheCurrentList) {
  ProtoRig rig;
  // Set by the maker while Make runs. The unique_ptr handed over owns the connection, so this
  // plain pointer is good only as long as that owner keeps it.
  clienttest::TZUVMemoryConn* conn = nullptr;
  TZUVProtocol& p = rig.Make(TZUVProtocolLoopTimes(), [&conn](TZUVConnectionMaker&) {
    auto c = std::make_unique<clienttest::TZUVMemoryConn>();
    conn = c.get();
    return std::unique_ptr<TZUVConnection>(std::move(c));
  });
  EXPECT_EQ(p.FindClientByKey(u"17"), nullptr);  // empty list

  // The 3 in the first line matches the number of client lines that follow, each closed by its own
  // line end.
  std::string payload = "xy3\r\n";
  // 170 stands before 17, so a lookup that compared only the beginning would stop at the wrong
  // entry. The repeated 17 checks which duplicate wins.
  for (const char16_t* id : {u"170", u"17", u"17"}) {
    TZUVClientRec rec;
    rec.ID = id;
    rec.ON = std::u16string(u"call") + id;
    payload += clienttest::WriteClientLineTLV(rec) + "\r\n";
  }
  conn->Serve(payload);
  TA::Clients(p).ReadClientListFull();
  ASSERT_EQ(TA::Clients(p).Clients().size(), 3u);

  const TZUVClientRec* r = p.FindClientByKey(u"17");
  ASSERT_NE(r, nullptr);
  // Both entries with key 17 carry the same ON text, so only the address tells them apart; index 1
  // is the earlier one.
  EXPECT_EQ(r, &TA::Clients(p).Clients()[1]);  // the first of the two
  r = p.FindClientByKey(u"170");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ON, u"call170");
  // The key must match in full: 1 is merely a beginning of the stored keys, 1700 is longer than
  // any of them, and an empty key finds nothing.
  EXPECT_EQ(p.FindClientByKey(u"1"), nullptr);
  EXPECT_EQ(p.FindClientByKey(u"1700"), nullptr);
  EXPECT_EQ(p.FindClientByKey(u""), nullptr);
}

TEST(ZuvProtocol, AnnouncedServerAddressGoesToTheServerEntry) {
  ProtoRig rig;
  std::vector<std::u16string> saved;
  rig.Server.SetOnBackupChange([&](const std::u16string&, const std::u16string& backup, int32_t,
                                   int32_t) { saved.push_back(backup); });
  TZUVProtocol& p = rig.Make();
  p.SetServerAddress(u"backup.example.org", 10001);
  EXPECT_EQ(rig.Server.BackupHost(), u"backup.example.org");
  EXPECT_EQ(rig.Server.BackupPort(), 10001);
  // One entry means that the change callback ran exactly once for the announcement.
  EXPECT_EQ(saved, std::vector<std::u16string>{u"backup.example.org"});

  // Without link attributes, or without a server entry in them: nothing.
  ProtoRig bare;
  TZUVProtocol& q = bare.Make();
  // The server entry is removed from the attributes first, then the attributes themselves, so each
  // missing link is met by its own call. The detached bare.Server still exists and shows that
  // neither call wrote to it.
  bare.LinkAttr.SetServer(nullptr);
  q.SetServerAddress(u"other.example.org", 1);
  q.SetLinkAttr(nullptr);
  q.SetServerAddress(u"other.example.org", 1);
  EXPECT_EQ(bare.Server.BackupHost(), u"");
}

TEST(ZuvProtocol, PublicOperationsBeforeStartQueueTheirRecords) {
  ProtoRig rig;
  TZUVProtocol& p = rig.Make();
  p.RequestDisconnect();
  p.Disconnect();
  EXPECT_TRUE(TA::EventsMuted(p));
  // The two disconnect calls together give a single Finish; Terminate below adds the second.
  EXPECT_EQ(rig.Recorder.Count("Finish"), 1u);
  p.EnqueueRecord(ProtoRig::UnknownRecord(77));
  p.Terminate();
  EXPECT_TRUE(TA::Terminated(p));
  EXPECT_TRUE(TA::Stopped(p));
  EXPECT_EQ(rig.Recorder.Count("Finish"), 2u);
  std::vector<int> codes;
  while (auto r = TA::CommandQueue(p).Pop()) codes.push_back(r->Code);
  // No thread is running to consume the queue, so it still holds one record per call in call
  // order: 4 for each disconnect call, 77 for the explicit record and 4 for Terminate.
  EXPECT_EQ(codes, (std::vector<int>{4, 4, 77, 4}));

  // Without a recorder every recorder call is skipped.
  ProtoRig bare;
  TZUVProtocol& q = bare.Make();
  // The recorder has to be taken away before Start, since the setter raises once the thread has
  // been started.
  q.SetRecorder(nullptr);
  q.Disconnect();
  q.Terminate();
  EXPECT_EQ(bare.Recorder.Calls().size(), 0u);
}

}  // namespace
