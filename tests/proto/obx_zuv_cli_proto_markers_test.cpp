// The marker dispatcher and the public operations on a protocol that is
// created but not started: markers with their payloads are served by an
// in-memory connection and dispatched on the test's thread.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_message.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"

namespace {

using prototest::ProtoRig;
using TA = TZUVProtocolTestAccess;

// The in-memory connection, keeping what the protocol writes.
class RecordingMemConn : public clienttest::TZUVMemoryConn {
 public:
  // Reports every write as complete, so the protocol never meets a partial send. The bytes pile up
  // in sent for the connection's whole life, so a test that compares sent needs a fresh rig or
  // must expect the earlier output too.
  TZUVIoResult Send(const void* buffer, int32_t size, int32_t& count) override {
    sent.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
    count = size;
    return zior_OK;
  }
  std::string sent;
};

// A protocol logged in (state IDLE) over the in-memory connection.
struct MarkerRig {
  // The connection goes to the protocol; conn is only a borrowed pointer, set when the protocol
  // runs the factory. The lambda captures this, so a rig must stay where it was built and must not
  // be copied or moved.
  explicit MarkerRig(uint32_t sef = 0, const std::string& server_extra = "")
      : rig(prototest::DefaultIni(server_extra)) {
    P = &rig.Make(TZUVProtocolLoopTimes(), [this](TZUVConnectionMaker&) {
      auto c = std::make_unique<RecordingMemConn>();
      conn = c.get();
      return std::unique_ptr<TZUVConnection>(std::move(c));
    });
    TA::SetSef(*P, sef);
    TA::SetState(*P, PROTO_STATE_IDLE);
    // The pass tick and the last send tick are equal, so no time has passed since a write and the
    // keep-alive is not due. Tests that compare sent exactly depend on this.
    TA::SetPassTick(*P, 5000);
    TA::SetLastSendTick(*P, 5000);
  }
  // Serves payload and dispatches marker m; the exception's text, or "".
  std::string Dispatch(uint8_t m, const std::string& payload = std::string()) {
    conn->Serve(payload);
    // The marker byte is set directly, so payload holds only what follows the marker on the wire.
    // It has to be served before the dispatch, which reads it on this same thread.
    TA::SetLastMarker(*P, m);
    try {
      TA::DispatchMarker(*P);
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string();
  }
  size_t Count(const std::string& name) const { return rig.Recorded.Count(name); }

  ProtoRig rig;
  RecordingMemConn* conn = nullptr;
  TZUVProtocol* P = nullptr;
};

TEST(ZuvProtocolMarkers, FeatureConditionsOfTheRows) {
  struct TCase {
    uint8_t marker;
    uint32_t sef;
    bool allowed;
  };
  // A row with 0xFFFF and false shows that none of the low 16 feature bits admits the marker.
  // Paired rows show which bit counts: 0x89 is refused with 0x08 but allowed with 0x04, and 0x8e
  // is allowed with either 0x80 or 0x800.
  const TCase cases[] = {
      {0x00, 0, true},       {0x01, 0, true},       {0x02, 0, true},       {0x03, 0, true},
      {0x04, 0, true},       {0x05, 0, true},       {0x06, 0, true},       {0x0b, 0, true},
      {0x0c, 0xFFFF, false}, {0x80, 0xFFFF, false}, {0x81, 0, true},       {0x84, 0, true},
      {0x85, 0, false},      {0x85, 0x08, true},    {0x86, 0, true},       {0x87, 0, true},
      {0x88, 0x04, false},   {0x88, 0x08, true},    {0x89, 0x08, false},   {0x89, 0x04, true},
      {0x8a, 0, false},      {0x8a, 0x08, true},    {0x8b, 0, false},      {0x8b, 0x08, true},
      {0x8c, 0xFFFF, false}, {0x8d, 0xFFFF, false}, {0x8e, 0, false},      {0x8e, 0x80, true},
      {0x8e, 0x800, true},   {0x8f, 0x80, true},    {0x8f, 0x08, false},   {0x90, 0, false},
      {0x90, 0x200, true},   {0x91, 0x80, false},   {0x91, 0x800, true},   {0x92, 0x800, true},
      {0x93, 0x800, true},   {0x93, 0x200, false},  {0x94, 0xFFFF, false}, {0xFF, 0xFFFF, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ZuvMarkerAllowed(c.marker, c.sef), c.allowed)
        << "marker " << static_cast<int>(c.marker) << " sef " << c.sef;
  }
}

TEST(ZuvProtocolMarkers, UnknownMarkersRaiseAfterTheirEvent) {
  // The rig has no feature bits, so 0x85 or 0x90 is refused for want of its feature, while 0x8c,
  // 0x8d and 0x0c are refused whatever the features are.
  const uint8_t markers[] = {0x8c, 0x8d, 0x85, 0x88, 0x89, 0x8a,
                             0x8b, 0x8e, 0x90, 0x93, 0x0c, 0xFE};
  for (uint8_t m : markers) {
    SCOPED_TRACE(static_cast<int>(m));
    MarkerRig r;
    // The payload is a well-formed message, so the error can only come from the marker. Its number
    // is in decimal: 0x8c gives "Unknown marker: 140".
    EXPECT_EQ(r.Dispatch(m, "2\r\n17\r\nA\r\n"), "Unknown marker: " + std::to_string(m));
    ASSERT_EQ(r.rig.Recorded.Named("OnUnknownMarker").size(), 1u);
    EXPECT_EQ(r.rig.Recorded.Named("OnUnknownMarker")[0].Args, std::to_string(m));
    EXPECT_EQ(r.conn->sent, "");  // no keep-alive after a failed marker
  }
}

TEST(ZuvProtocolMarkers, Utf8MessageMarkerWithItsFeature) {
  MarkerRig r(0x08);
  // Puts the pass 451 ticks after the last send, which makes the keep-alive due once the marker
  // has been handled.
  TA::SetPassTick(*r.P, 5000 + 451);
  // The count covers the sender's id, the text lines and the closing flag. Here 2 means id 17 and
  // flag A with no text between them; A marks a message that is not private.
  EXPECT_EQ(r.Dispatch(0x85, "2\r\n17\r\nA\r\n"), "");
  EXPECT_EQ(r.Count("OnMessageReceived"), 1u);
  std::unique_ptr<TZUVMessage> m = r.P->PopMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Sender.ID, u"17");
  EXPECT_FALSE(m->Private);
  EXPECT_EQ(r.P->PopMessage(), nullptr);
  // The keep-alive rule ran after it.
  EXPECT_EQ(r.conn->sent, "P\r\n");
}

TEST(ZuvProtocolMarkers, StatusFlipAfterATextClientList) {
  struct TCase {
    uint8_t before;
    uint8_t after;
  };
  // Status 0 becomes 1, and both 1 and 2 step down by one.
  const TCase cases[] = {{0, 1}, {1, 0}, {2, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    MarkerRig r(0, "Zadrot = 1\n");
    TA::SetVisibleStatus(*r.P, c.before);
    // The length 2 is needed: without it the string would end at the first zero byte and the
    // payload would lose its two leading bytes.
    EXPECT_EQ(r.Dispatch(0x03, std::string("\x00\x00", 2) + "1\r\n<ID>17</ID>\r\n"), "");
    EXPECT_EQ(TA::VisibleStatus(*r.P), c.after);
    EXPECT_EQ(r.conn->sent, "ST:" + std::to_string(c.after) + "\r\n");
  }
  // Switched off: no flip, nothing sent.
  MarkerRig off;
  TA::SetVisibleStatus(*off.P, 0);
  EXPECT_EQ(off.Dispatch(0x03, std::string("\x00\x00", 2) + "1\r\n<ID>17</ID>\r\n"), "");
  EXPECT_EQ(TA::VisibleStatus(*off.P), 0);
  EXPECT_EQ(off.conn->sent, "");
  EXPECT_EQ(off.rig.PlayQueue.Count(), 1);  // the client list
}

TEST(ZuvProtocolMarkers, AccessModesSetTheSwitchesFromTwoEntries) {
  struct TCase {
    const char* payload;
    bool tx_before, rx_before, tx_after, rx_after;
  };
  // The first entry switches transmission, the second reception, and any nonzero value means on.
  // In the second row 0 turns tx off, 7 turns rx on and the third entry is ignored. With fewer
  // than two entries both switches keep their values, yet the event still fires.
  const TCase cases[] = {
      {"2\r\n1\r\n0\r\n", false, true, true, false},
      {"3\r\n0\r\n7\r\n1\r\n", true, false, false, true},
      {"1\r\n0\r\n", true, true, true, true},
      {"0\r\n", false, true, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.payload);
    MarkerRig r;
    TA::SetTxRxEnabled(*r.P, c.tx_before, c.rx_before);
    EXPECT_EQ(r.Dispatch(10, c.payload), "");
    EXPECT_EQ(TA::TxEnabled(*r.P), c.tx_after);
    EXPECT_EQ(TA::RxEnabled(*r.P), c.rx_after);
    // A handled marker is cleared to 0xFF, so it is not taken for one still waiting.
    EXPECT_EQ(TA::LastMarker(*r.P), 0xFF);
    EXPECT_EQ(r.Count("OnAccessModeChanged"), 1u);
  }
}

TEST(ZuvProtocolMarkers, ListMarkersFireTheirEventsAndHandOutTheirLists) {
  // The 0x200 bit is what admits the login update 0x90 further down.
  MarkerRig r(0x08 | 0x200);
  EXPECT_EQ(r.Dispatch(0x08, "1\r\n<ID>21</ID>\r\n"), "");
  EXPECT_EQ(r.Dispatch(0x09, "2\r\n<ID>22</ID>\r\n<ID>23</ID>\r\n"), "");
  EXPECT_EQ(r.Dispatch(0x0b, "1\r\nnotice\r\n"), "");
  EXPECT_EQ(r.Dispatch(0x0a, "2\r\n1\r\n1\r\n"), "");
  EXPECT_EQ(r.P->BanList()->size(), 1u);
  EXPECT_EQ(r.P->BanList2()->size(), 2u);
  ASSERT_EQ(r.P->Notices()->size(), 1u);
  EXPECT_EQ((*r.P->Notices())[0], u"notice");
  EXPECT_EQ(*r.P->AccessModes(), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(r.Count("OnBanListChanged"), 1u);
  EXPECT_EQ(r.Count("OnBanList2Changed"), 1u);
  EXPECT_EQ(r.Count("OnNoticesChanged"), 1u);
  // A list handed out stays as it was when the next list replaces it.
  const auto held = r.P->BanList2();
  EXPECT_EQ(r.Dispatch(0x09, "0\r\n"), "");
  // The new list replaces the old object instead of changing it, so a caller may go on reading the
  // one it holds.
  EXPECT_EQ(held->size(), 2u);
  EXPECT_TRUE(r.P->BanList2()->empty());
  // A login update sets the network-change flag; the next networks list
  // clears it with OnNetworksChanged.
  EXPECT_EQ(r.Dispatch(0x90, "<NT>OTHER</NT>\r\n"), "");
  EXPECT_TRUE(TA::NetChange(*r.P));
  EXPECT_EQ(r.Dispatch(0x05, "2\r\nTEST\r\nOTHER\r\n"), "");
  EXPECT_FALSE(TA::NetChange(*r.P));
  EXPECT_EQ(r.Count("OnNetworksChanged"), 1u);
  EXPECT_EQ(r.P->GetNetworkName(), u"OTHER");
}

TEST(ZuvProtocolMarkers, QueueingOperations) {
  struct TCase {
    const char* name;
    std::function<void(TZUVProtocol&)> op;
    uint8_t code, flag;
    int32_t param;
  };
  // No protocol thread runs here, so each record stays in the queue to be inspected. For RequestTx
  // the first argument lands in Flag and the second in Param.
  const TCase cases[] = {
      {"RequestTx(1,0)", [](TZUVProtocol& p) { p.RequestTx(1, 0); }, 3, 1, 0},
      {"RequestTx(0,1)", [](TZUVProtocol& p) { p.RequestTx(0, 1); }, 3, 0, 1},
      {"EndTx", [](TZUVProtocol& p) { p.EndTx(); }, 1, 0, 0},
      {"EndCapture", [](TZUVProtocol& p) { p.EndCapture(); }, 2, 0, 0},
      {"EnableAudioReceive", [](TZUVProtocol& p) { p.EnableAudioReceive(); }, 6, 0, 0},
      {"DisableAudioReceive", [](TZUVProtocol& p) { p.DisableAudioReceive(); }, 7, 0, 0},
      {"QueueReady", [](TZUVProtocol& p) { p.QueueReady(); }, 5, 0, 0},
      {"RequestDisconnect", [](TZUVProtocol& p) { p.RequestDisconnect(); }, 4, 0, 0},
      {"SendMessage", [](TZUVProtocol& p) { p.SendMessage(CreateMessage(3, u"18", u"hi")); }, 21, 0,
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerRig r;
    c.op(*r.P);
    TZUVCLIManagerQueue& q = TA::CommandQueue(*r.P);
    ASSERT_EQ(q.Count(), 1);
    TZUVCLIManagerQueue::TRecordPtr rec[2];
    // There is room for two records, so a result of 1 also confirms that nothing else was queued.
    ASSERT_EQ(q.PopArray(rec, 2), 1);
    EXPECT_EQ(rec[0]->Code, c.code);
    EXPECT_EQ(rec[0]->Flag, c.flag);
    EXPECT_EQ(rec[0]->Param, c.param);
    EXPECT_TRUE(rec[0]->Text.empty());
    // This holds for SendMessage too: the message travels in the outgoing message queue, and
    // record 21 carries no object.
    EXPECT_EQ(rec[0]->Obj, nullptr);
  }
  MarkerRig r;
  r.P->NoOp();
  EXPECT_EQ(TA::CommandQueue(*r.P).Count(), 0);
  r.P->SendMessage(CreateMessage(3, u"18", u"hi"));
  EXPECT_EQ(TA::OutMessages(*r.P).Count(), 1);
}

TEST(ZuvProtocolMarkers, QueriesFollowTheLogin) {
  MarkerRig r;
  TA::SetState(*r.P, PROTO_STATE_DISCONNECTED);
  EXPECT_EQ(r.P->GetNetworkName(), u"TEST");  // the link attributes' network
  EXPECT_EQ(r.P->GetOwnId(), u"");
  // Parsing the answer is not enough to change what the queries return; they switch to its values
  // only when the state says logged in.
  TA::ParseLoginAnswer(*r.P, "<AL>OK</AL><NT>CHOSEN</NT><ID>17</ID>");
  EXPECT_EQ(r.P->GetOwnId(), u"");  // not logged in yet
  TA::SetState(*r.P, PROTO_STATE_IDLE);
  EXPECT_EQ(r.P->GetNetworkName(), u"CHOSEN");
  EXPECT_EQ(r.P->GetOwnId(), u"17");
  TA::Reset(*r.P);
  EXPECT_EQ(r.P->GetNetworkName(), u"TEST");
  EXPECT_EQ(r.P->GetOwnId(), u"");
}

TEST(ZuvProtocolMarkers, FailureCountersAreZeroedFromAnyThread) {
  MarkerRig r;
  for (size_t i = 0; i < 5; ++i) TA::SetFailureCounter(*r.P, i, static_cast<int32_t>(i) + 1);
  EXPECT_EQ(r.P->FailureCounter(4), 5);
  std::thread other([&] { r.P->ResetFailureCounters(); });
  // The join comes before the reads, so the zeros are certain to be visible to this thread.
  other.join();
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(r.P->FailureCounter(i), 0);
  // The five counters have indexes 0 to 4; an index outside them answers 0.
  EXPECT_EQ(r.P->FailureCounter(5), 0);
  EXPECT_EQ(r.P->FailureCounter(-1), 0);
}

// The link lost in RX: the reception ends first, so its stop is queued,
// marked as cut off by the link, and the recorder finishes, for every way
// out of the link.
TEST(ZuvProtocolMarkers, LinkLostDuringAReceptionEndsItFirst) {
  struct TCase {
    const char* name;
    std::function<void(MarkerRig&)> lose;
  };
  const TCase cases[] = {
      {"disconnect request",
       [](MarkerRig& r) {
         TZUVCLIManagerQueueRecord rec;
         rec.Code = kZuvProtoCodeDisconnect;
         TA::HandleCommand(*r.P, rec);
       }},
      {"failed payload",
       [](MarkerRig& r) {
         // A speech packet cut short, then the peer's close.
         r.conn->Serve(std::string("\x02\x00\x01", 3) + std::string(50, '\x11'));
         // Unlike Dispatch, this step reads the marker itself, so the served bytes start with 0x02
         // and the talker index 1. Only 50 of the 325 speech bytes follow, so the read fails
         // midway.
         TA::StepLoggedIn(*r.P);
       }},
      {"connection closed",
       [](MarkerRig& r) {
         r.conn->Close();
         TA::StepLoggedIn(*r.P);
       }},
      {"reset", [](MarkerRig& r) { TA::Reset(*r.P); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerRig r;
    TA::SetAudioRx(*r.P, true, true);
    TA::SetLastReceiveTick(*r.P, 5000);
    // One packet's speech is five pairs of 65 bytes, at offsets 0, 65, 130, 195 and 260.
    std::array<uint8_t, 325> silence{};
    for (size_t i = 0; i < 5; ++i) {
      std::memcpy(silence.data() + i * 65, kZuvSilencePair, 65);
    }
    TA::HandleSound(*r.P, -1, silence.data());
    ASSERT_EQ(r.P->State(), PROTO_STATE_RX);
    ASSERT_EQ(r.Count("OnPlayStart"), 1u);
    // Taken before the loss, so that only a Finish caused by losing the link satisfies the check
    // below.
    const size_t finishes = r.rig.Recorder.Count("Finish");
    c.lose(r);
    // Depends on the order of the state enumerators: some ways out may stop at disconnecting,
    // others go on to disconnected.
    EXPECT_LE(r.P->State(), PROTO_STATE_DISCONNECTING);
    EXPECT_EQ(r.Count("OnPlayStop"), 1u);
    EXPECT_GT(r.rig.Recorder.Count("Finish"), finishes);
    std::string kinds;
    TZUVQueueFlatRecord rec;
    while (r.rig.PlayQueue.Get(rec)) {
      kinds += rec.Kind == QCMD_PLAY_START ? 'S' : rec.Kind == QCMD_PLAY_STOP ? 'E' : 'D';
      if (rec.Kind == QCMD_PLAY_STOP) {
        EXPECT_TRUE(rec.CutOff);
      }
      // Taking a data record from the queue makes the test responsible for its block, which must
      // go back to the pool.
      if (rec.Kind == QCMD_PLAY_DATA) r.rig.Pool.FreeList.PutArray(&rec.Block, 1);
    }
    // One start, a block for each of the five pairs, then the stop: the audio already queued is
    // kept and the stop comes after it.
    EXPECT_EQ(kinds, "SDDDDDE");
  }
}

}  // namespace
