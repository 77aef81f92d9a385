// Whole links of the running protocol thread against the fake Zuv server,
// scripted by scenarios: login and the queries, keep-alives after any
// marker, client lists, speech bursts and talkers, the own transmission with
// a late approval or a pending request, messages (long ones included),
// silence, unknown markers, hostile payloads, floods of lists and messages
// with the engine draining nothing, disconnect and reconnect, and the public
// operations and queries called from other threads while a link runs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_message.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/proto/speech_test_util.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::ItemKind;
using fakezuv::LoginAnswer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using fakezuv::Scenario;
using fakezuv::SpeechBurst;
using fakezuv::Tx0Policy;
using prototest::Clock;
using prototest::ProtoRig;
using speechtest::PlayRecord;
using std::chrono::milliseconds;
using TA = TZUVProtocolTestAccess;

constexpr milliseconds kBound(5000);
const std::string kAnswer = "<SV>2014004</SV><AL>OK</AL><SEF>0</SEF><ID>17</ID><NT>TEST</NT>";

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

std::string Ini(uint16_t port, const std::string& server_extra, const std::string& more,
                int activity_timeout = 3) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
         "Password = secret\nCity = Springfield\nCountry = US\nCharsetName = UTF-8\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(port) + "\nNetwork = TEST\n" + server_extra +
         "[Internet]\nActivityTimeout = " + std::to_string(activity_timeout) + "\n" + more;
}

std::string Talker(uint16_t index) {
  return std::string{static_cast<char>(index >> 8), static_cast<char>(index & 0xFF)};
}

// A text client list of ids (marker 3's payload).
std::string TextList(const std::vector<std::string>& ids) {
  std::string s = std::string("\x00\x00", 2) + std::to_string(ids.size()) + "\r\n";
  for (const std::string& id : ids) s += "<ID>" + id + "</ID>\r\n";
  return s;
}

// The fake with its responder, one scenario per connection, and a protocol
// aimed at it with audio reception asked for before the first connect.
struct Link {
  explicit Link(const std::string& second = kAnswer, const std::string& server_extra = "",
                const std::string& more = "",
                const std::function<void(Link&)>& before_make = nullptr, int activity_timeout = 3) {
    LoginAnswer a;
    a.second = second;
    Responder.SetAnswer(a);
    Responder.Attach(Server);  // connections without a scenario
    Rig = std::make_unique<ProtoRig>(Ini(Server.Port(), server_extra, more, activity_timeout));
    Rig->LoginInfo->SetPasswordInUse(Rig->Setup.Auth.Password, u"127.0.0.1", Server.Port());
    for (auto& s : Scenarios) s = std::make_unique<Scenario>(Responder.Script());
    if (before_make) before_make(*this);
    P = &Rig->Make();
    P->SetConnectTarget(u"127.0.0.1", Server.Port(), u"TEST", kZuvProxyModeDirect);
  }
  ~Link() {
    Rig->Proto.reset();
    for (auto& s : Scenarios) s.reset();
  }
  Scenario& Sc(size_t n = 0) { return *Scenarios[n]; }
  // Attaches the scenarios, starts the thread and connects.
  void Start() {
    for (size_t n = 0; n < Scenarios.size(); ++n) Scenarios[n]->Attach(Server, n);
    P->EnableAudioReceive();
    P->Start();
    P->Connect();
  }
  bool LoggedIn(size_t n = 0) {
    return Responder.WaitStage(n, LoginStage::Done, kBound) &&
           testsupport::WaitUntil([&] { return P->IsLoggedIn(); }, kBound);
  }
  bool Reconnect() {
    if (!testsupport::WaitUntil([&] { return P->State() == PROTO_STATE_DISCONNECTED; }, kBound))
      return false;
    P->Connect();
    return true;
  }
  FakeConnection* C(size_t n = 0) { return Server.WaitConnection(n, kBound); }
  size_t Count(const std::string& name) const { return Rig->Recorded.Count(name); }
  std::string Args(const std::string& name, size_t i = 0) const {
    const auto all = Rig->Recorded.Named(name);
    return i < all.size() ? all[i].Args : "(missing)";
  }
  std::vector<PlayRecord> Played() { return speechtest::TakeAll(Rig->PlayQueue, Rig->Pool); }
  // "P" lines the client sent on connection n.
  std::vector<ClientItem> Pings(size_t n = 0) {
    std::vector<ClientItem> out;
    for (const ClientItem& i : Server.Connection(n)->Items()) {
      if (i.kind == ItemKind::Line && i.line == "P") out.push_back(i);
    }
    return out;
  }

  FakeZuvServer Server;
  LoginResponder Responder;
  std::array<std::unique_ptr<Scenario>, 3> Scenarios;
  std::unique_ptr<ProtoRig> Rig;
  TZUVProtocol* P = nullptr;
};

// A sound card's capture: a block of a 1000-Hz tone into the capture FIFO
// every 40 ms, from its own thread, until the blocks are done or Stop.
class ToneCapture {
 public:
  ToneCapture(Link& l, int blocks) : l_(l) {
    thread_ = std::thread([this, blocks] { Run(blocks); });
  }
  ~ToneCapture() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool WaitDone(milliseconds bound) {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, bound, [&] { return done_; });
  }

 private:
  void Run(int blocks) {
    fakezuv::ToneGenerator tone(1000, 8000);
    Clock::time_point t = Clock::now();
    std::unique_lock<std::mutex> hold(m_);
    for (int i = 0; i < blocks && !stop_; ++i) {
      const std::vector<int16_t> samples = tone.Next(320);
      void* b = speechtest::BlockOf(l_.Rig->Pool, samples.data());
      if (b != nullptr) {
        l_.Rig->Capture.Push(b);
        l_.P->Wake();
      }
      t += milliseconds(40);
      cv_.wait_until(hold, t, [&] { return stop_; });  // the pace of a sound card
    }
    done_ = true;
    cv_.notify_all();
  }

  Link& l_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The write time of the fake's last chunk equal to bytes.
std::optional<Clock::time_point> LastWriteOf(FakeConnection* c, const std::string& bytes) {
  std::optional<Clock::time_point> at;
  for (const auto& chunk : c->Sent()) {
    if (chunk.bytes == bytes) at = chunk.time;
  }
  return at;
}

// A command-channel request of the engine.
std::unique_ptr<TZUVCLIManagerQueueRecord> ChannelRequest(uint8_t code, const void* requester,
                                                          int32_t request_no) {
  auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
  r->Code = code;
  r->Requester = requester;
  r->RequestNo = request_no;
  return r;
}

// ---- Login and the queries.

TEST(ZuvMarkersThreaded, LoginAndQueries) {
  Link l;
  l.Sc().WaitLine("RX0", kBound).Mark("ready");
  EXPECT_EQ(l.P->GetNetworkName(), u"TEST");
  EXPECT_EQ(l.P->GetOwnId(), u"");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  EXPECT_TRUE(l.Sc().WaitStep("ready", kBound));
  // The state turns IDLE just before OnLoginDone fires: wait for the event.
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnLoginDone", 1));
  EXPECT_EQ(l.Count("OnNetworksFirst"), 1u);
  EXPECT_EQ(l.Count("OnLoginDone"), 1u);
  EXPECT_EQ(l.P->GetNetworkName(), u"TEST");
  EXPECT_EQ(l.P->GetOwnId(), u"17");
  l.P->RequestDisconnect();
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.P->State() == PROTO_STATE_DISCONNECTED; }));
  EXPECT_EQ(l.P->GetOwnId(), u"");
  EXPECT_EQ(l.P->GetNetworkName(), u"TEST");
}

// ---- Keep-alive after any marker.

TEST(ZuvMarkersThreaded, KeepAliveFollowsEveryKindOfMarker) {
  Link l;
  const std::string markers[] = {"\x03" + TextList({"17", "18"}),
                                 "\x04"
                                 "2\r\n18\r\nA\r\n",
                                 "\x05"
                                 "1\r\nTEST\r\n"};
  l.Sc().WaitLine("RX0", kBound);
  for (size_t i = 0; i < 3; ++i) {
    l.Sc().Delay(milliseconds(600)).Send(markers[i]).WaitLine("P", kBound).Mark(std::to_string(i));
  }
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitDone(milliseconds(10000))) << l.Sc().Failure();
  const auto sent = l.C()->Sent();
  const auto pings = l.Pings();
  ASSERT_EQ(pings.size(), 3u);
  // Each "P" within 100 ms of the marker's write (the last three writes).
  // The fake stamps a write when send() has returned, so a client that
  // answers while the fake's thread is still descheduled can be stamped a
  // little earlier: only the upper bound is a property of the client (the
  // script waits for each "P" after its marker, so the order holds).
  for (size_t i = 0; i < 3; ++i) {
    const auto& marker_write = sent[sent.size() - 3 + i];
    EXPECT_LT(Ms(pings[i].time - marker_write.time), 100) << i;
  }
  // No "P" without a marker.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return l.Pings().size() > 3; }, milliseconds(700)));
}

// ---- Client lists.

TEST(ZuvMarkersThreaded, TextListThenEditGiveTwoListRecords) {
  Link l;
  l.Sc()
      .WaitLine("RX0", kBound)
      .Send("\x03" + TextList({"17", "18"}))
      .Send(std::string("\x84\x00\x00", 3) + "1\r\n0001-\r\n")
      .Mark("sent");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnClientListQueued", 2));
  const auto played = l.Played();
  ASSERT_EQ(speechtest::Kinds(played), "LL");
  EXPECT_EQ(played[0].Clients, 2u);
  EXPECT_EQ(played[1].Clients, 1u);
  // The engine's channel client list shows the one entry left: the status
  // byte 0x80 (UTF-8, status 0, type 0) and the id as a TLV field.
  const int requester = 0;
  l.P->EnqueueRecord(ChannelRequest(kZuvProtoCodeChannelClients, &requester, 5));
  ASSERT_TRUE(l.Rig->Engine.WaitCount(1));
  const auto answer = l.Rig->Engine.Answers()[0];
  EXPECT_TRUE(answer.IsText);
  EXPECT_EQ(answer.Requester, &requester);
  EXPECT_EQ(answer.RequestNo, 5);
  EXPECT_EQ(answer.Text, "+1\r\n8080217\r\n");
}

// ---- Speech.

TEST(ZuvMarkersThreaded, SpeechBurstOfFifteenPackets) {
  Link l;
  SpeechBurst b;
  b.talker = 1;
  b.count = 15;
  b.pace = milliseconds(200);
  b.tone_hz = 1000;
  l.Sc().WaitLine("RX0", kBound).Send("\x03" + TextList({"17", "18"})).Speech(b).Mark("spoken");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitStep("spoken", milliseconds(10000))) << l.Sc().Failure();
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnPlayStop", 1));
  const auto played = l.Played();
  ASSERT_EQ(speechtest::Kinds(played), "LS" + std::string(75, 'D') + "E");
  EXPECT_EQ(played[1].Talker.ID, u"17");
  EXPECT_EQ(played.back().AudioMs, 3000u);
  // The samples are a fresh WAV49 decode of the bytes the fake sent.
  speechtest::RefCodec ref;
  size_t d = 2;
  for (const auto& chunk : l.C()->Sent()) {
    if (chunk.bytes.size() != 328 || chunk.bytes[0] != '\x02') continue;
    for (size_t j = 0; j < 5; ++j, ++d) {
      const auto want = speechtest::ToFloats(
          ref.Decode(reinterpret_cast<const uint8_t*>(chunk.bytes.data()) + 3 + j * 65));
      ASSERT_EQ(played[d].Samples, want) << "block " << d - 2;
    }
  }
  EXPECT_EQ(d, 77u);
  // Packets 200 ms apart, more than 450 ms after a write about every third.
  const size_t pings = l.Pings().size();
  EXPECT_GE(pings, 3u);
  EXPECT_LE(pings, 7u);
}

TEST(ZuvMarkersThreaded, TalkersMakeReceptions) {
  struct TCase {
    const char* name;
    std::vector<std::string> sends;  // after the client list
    size_t receptions;
  };
  const std::string one = "\x01" + Talker(1), two = "\x01" + Talker(2);
  std::array<fakezuv::GsmPair, 5> silence;
  silence.fill(fakezuv::SilencePair());
  std::string packet1 = "\x02" + Talker(1), packet2 = "\x02" + Talker(2);
  for (const auto& p : silence) {
    packet1 += fakezuv::PairBytes(p);
    packet2 += fakezuv::PairBytes(p);
  }
  const TCase cases[] = {
      {"1 then 2", {packet1, packet1, packet2, packet2}, 2},
      {"1, 0x00, 1", {packet1, std::string(1, '\0'), packet1}, 2},
      {"1 throughout", {packet1, packet1, packet1, packet1}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.Sc().WaitLine("RX0", kBound).Send("\x03" + TextList({"17", "18"}));
    for (const std::string& s : c.sends) l.Sc().Send(s).Delay(milliseconds(20));
    l.Sc().Send(std::string(1, '\0')).Mark("end");
    l.Start();
    ASSERT_TRUE(l.LoggedIn());
    ASSERT_TRUE(l.Sc().WaitStep("end", kBound));
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnPlayStop", c.receptions));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return l.P->State() == PROTO_STATE_IDLE; }));
    const std::string kinds = speechtest::Kinds(l.Played());
    size_t starts = 0, stops = 0;
    for (char k : kinds) {
      starts += k == 'S';
      stops += k == 'E';
    }
    EXPECT_EQ(starts, c.receptions) << kinds;
    EXPECT_EQ(stops, c.receptions) << kinds;
  }
}

// ---- The own transmission.

TEST(ZuvMarkersThreaded, TransmissionWithALateApproval) {
  Link l;
  l.Sc().Floor().tx0 = Tx0Policy::Approve;
  l.Sc().Floor().approve_after = milliseconds(300);
  l.Sc().Floor().approve_index = 1;
  l.Sc().WaitLine("RX0", kBound).Send("\x03" + TextList({"17"}));
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  // A tone into the capture FIFO at a sound card's pace, from its own
  // thread. A late wake-up (a busy machine) delays the rest rather than
  // pushing the missed blocks at once, so the blocks never come in a burst;
  // the time each block went in is kept.
  constexpr int kBlocks = 60;
  std::vector<Clock::time_point> pushed(kBlocks);
  std::thread capture([&] {
    fakezuv::ToneGenerator tone(1000, 8000);
    Clock::time_point t = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      const std::vector<int16_t> s = tone.Next(320);
      void* b = speechtest::BlockOf(l.Rig->Pool, s.data());
      pushed[i] = Clock::now();
      if (b != nullptr) {
        l.Rig->Capture.Push(b);
        l.P->Wake();
      }
      t = std::max(t + milliseconds(40), Clock::now());
      std::this_thread::sleep_until(t);
    }
  });
  l.P->RequestTx(0, 0);
  const auto tx0 = l.C()->WaitLine("TX0", kBound);
  ASSERT_TRUE(tx0.has_value());
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxApproved", 1));
  capture.join();
  l.P->EndCapture();
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxDrained", 1));
  l.P->EndTx();
  const auto rx0 = l.C()->WaitLine("RX0", kBound);
  ASSERT_TRUE(rx0.has_value());
  std::vector<ClientItem> packets;
  for (const ClientItem& i : l.C()->Items()) {
    if (i.kind == ItemKind::Tx1) packets.push_back(i);
    if (i.index > tx0->index && i.index < rx0->index) {
      EXPECT_NE(i.line, "P") << "keep-alive while transmitting";
    }
  }
  ASSERT_EQ(packets.size(), 12u);  // 60 blocks, five to a packet
  // Once approved, each packet leaves as its five blocks are in: not before
  // its last block was captured, and not held back while the next packets'
  // blocks come in (measured against the capture's own progress, so a busy
  // machine that slows both does not decide it).
  for (size_t k = 2; k < packets.size(); ++k) {
    const size_t last = 5 * k + 4;
    EXPECT_GE(packets[k].time, pushed[last]) << k;
    if (last + 10 < pushed.size()) {
      EXPECT_LT(packets[k].time, pushed[last + 10]) << k;
    }
  }
  std::vector<int16_t> samples;
  ASSERT_TRUE(fakezuv::DecodeClientSpeech(packets, samples));
  EXPECT_GT(fakezuv::ToneAmplitude(samples.data() + 3200, 8000, 1000), 3000);
}

TEST(ZuvMarkersThreaded, PendingRequestIsRepeatedByTheEngine) {
  Link l("", "", "", [](Link& self) {
    self.Rig->Events.OnTxRequestPending = [&self] {
      self.Rig->Recorded.Add("OnTxRequestPending", "");
      if (self.Rig->Recorded.Count("OnTxRequestPending") < 3) self.P->RequestTx(0, 1);
    };
  });
  // The default answer, replaced by the constructor's empty one above.
  LoginAnswer a;
  a.second = kAnswer;
  l.Responder.SetAnswer(a);
  l.Sc().Floor().tx0 = Tx0Policy::AnswerPending;
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  l.P->RequestTx(0, 0);
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxRequestPending", 3));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return l.Sc().Tx0Seen() == 3; }));
  EXPECT_EQ(l.P->State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
}

// With SoundAck (SEF 4) a sent packet no longer counts as a sign of the
// server's life: only its 0x89 answers do.
TEST(ZuvMarkersThreaded, SoundAckDecidesWhetherASilentServerEndsATransmission) {
  struct TCase {
    const char* name;
    int sef;
    bool acks;
    bool drops;
  };
  const TCase cases[] = {
      {"SEF 4, the fake silent", 4, false, true},
      {"SEF 4, 0x89 for every packet", 4, true, false},
      {"SEF 0, the fake silent", 0, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    LoginAnswer a;
    a.second = "<SV>2014004</SV><AL>OK</AL><SEF>" + std::to_string(c.sef) +
               "</SEF><ID>17</ID><NT>TEST</NT>";
    a.approve_index = 1;
    a.ack_packets = c.acks;
    l.Responder.SetAnswer(a);
    l.Start();
    ASSERT_TRUE(l.LoggedIn());
    l.P->RequestTx(0, 0);
    ToneCapture capture(l, 125);  // 5 s, beyond the 3-s activity time-out
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxApproved", 1));
    if (c.drops) {
      ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnServerSilent", 1, milliseconds(8000)));
      ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1));
      capture.Stop();
      const auto approved = LastWriteOf(l.C(), std::string("\x01\x00\x01", 3));
      ASSERT_TRUE(approved.has_value());
      const int64_t after = Ms(l.Rig->Recorded.Named("OnServerSilent")[0].Time - *approved);
      EXPECT_GE(after, 2500);
      EXPECT_LE(after, 4500);
      EXPECT_GE(l.Rig->Recorded.Count("OnTxPacketSent"), 5u);
      continue;
    }
    ASSERT_TRUE(capture.WaitDone(milliseconds(10000)));
    l.P->EndCapture();
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxDrained", 1));
    l.P->EndTx();
    ASSERT_TRUE(l.C()->WaitLine("RX0", kBound).has_value());
    EXPECT_EQ(l.Count("OnServerSilent"), 0u);
    EXPECT_EQ(l.Count("OnDisconnected"), 0u);
    EXPECT_TRUE(l.P->IsLoggedIn());
    EXPECT_EQ(l.Rig->Recorded.Count("OnTxPacketSent"), 25u);
    if (c.acks) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return l.Responder.Record(0)->acks == 25u; }));
    }
  }
}

// A line-only request sends "TX0" and stays idle; a request with reset
// first, made idle after a transmission, starts from a whole pool: no
// block taken by the first transmission is lost.
TEST(ZuvMarkersThreaded, RequestsInIdleAndThePool) {
  Link l;
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  const auto free_blocks = [&] { return static_cast<int32_t>(l.Rig->Pool.FreeList.Count()); };
  l.P->RequestTx(0, 1);
  ASSERT_TRUE(l.C()->WaitLine("TX0", kBound).has_value());
  EXPECT_EQ(l.P->State(), PROTO_STATE_IDLE);
  EXPECT_EQ(free_blocks(), 750);
  for (uint8_t reset_first : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(reset_first));
    ToneCapture capture(l, 12);
    l.P->RequestTx(reset_first, 0);
    ASSERT_TRUE(l.C()->WaitLine("TX0", kBound).has_value());
    ASSERT_TRUE(l.C()->SendTalkerIndex(1));
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxApproved", reset_first + 1u));
    ASSERT_TRUE(capture.WaitDone(kBound));
    l.P->EndCapture();
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnTxDrained", reset_first + 1u));
    l.P->EndTx();
    ASSERT_TRUE(l.C()->WaitLine("RX0", kBound).has_value());
    EXPECT_EQ(l.P->State(), PROTO_STATE_IDLE);
    EXPECT_EQ(free_blocks(), 750);
  }
  // Three packets each: 12 blocks and 3 pairs of silence.
  size_t packets = 0;
  for (const ClientItem& i : l.C()->Items()) packets += i.kind == ItemKind::Tx1;
  EXPECT_EQ(packets, 6u);
}

// ---- Messages.

TEST(ZuvMarkersThreaded, PrivateMessageAndBadFlag) {
  // A 5-s gap between messages: the activity time-out of 8 s.
  Link l(kAnswer, "", "[Message]\nPrivateAutoResponse = away\nLoopProtection = 1\n", nullptr, 8);
  l.Sc()
      .WaitLine("RX0", kBound)
      .Send("\x03" + TextList({"17"}))
      .Send(
          "\x04"
          "3\r\n17\r\nHi\r\nP\r\n")
      .Mark("first")
      .Delay(milliseconds(5000))
      .Send(
          "\x04"
          "3\r\n17\r\nHi\r\nP\r\n")
      .Mark("again")
      .Delay(milliseconds(300))
      .Send(
          "\x04"
          "3\r\n17\r\nHi\r\np\r\n");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnMessageReceived", 1));
  std::unique_ptr<TZUVMessage> m = l.P->PopMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Private);
  EXPECT_EQ(m->Sender.ID, u"17");
  ASSERT_EQ(m->LineCount(), 1);
  EXPECT_EQ(m->GetLine(0), u"Hi");
  EXPECT_TRUE(m->AutoReplyAllowed);
  EXPECT_EQ(l.P->PopMessage(), nullptr);
  // The same text from the same sender 5 s later: loop protection refuses
  // the automatic reply.
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnMessageReceived", 2, milliseconds(10000)));
  m = l.P->PopMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Sender.ID, u"17");
  EXPECT_EQ(m->GetLine(0), u"Hi");
  EXPECT_FALSE(m->AutoReplyAllowed);
  EXPECT_GE(Ms(l.Rig->Recorded.Named("OnMessageReceived")[1].Time -
               l.Rig->Recorded.Named("OnMessageReceived")[0].Time),
            4000);
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1));
  EXPECT_EQ(l.Args("OnError"), "Invalid message's private flag");
}

// Under the sanitizers every store of a 65535-entry list is instrumented
// (about 90 ms a list under ThreadSanitizer) and every allocation checked:
// the flood there is two batches of 10 lists and of 500 messages, still past
// the four lists and the 256 messages the bounds allow, so it proves the
// same bounds in a time that a busy machine can give it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZUV_FLOOD_SHORT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZUV_FLOOD_SHORT 1
#endif
#endif
#ifdef ZUV_FLOOD_SHORT
constexpr int kFloodBatches = 2;
constexpr int kListsPerBatch = 10;
#else
constexpr int kFloodBatches = 20;
constexpr int kListsPerBatch = 50;
#endif
// The flood's length follows the machine's speed: its waits hold while
// events keep coming and fail after this long without one. One event is a
// whole list of 65535 entries, several times slower in a sanitizer build.
const milliseconds kFloodQuiet = testsupport::BuildBound(milliseconds(10000));

// The dropped counts named by the warnings of the incoming message queue.
int64_t DroppedMessagesWarned(const Link& l, size_t& lines) {
  static const std::string kHead = "Incoming message queue full: ";
  static const std::string kTail = " oldest messages dropped";
  int64_t total = 0;
  lines = 0;
  for (const auto& e : l.Rig->Recorded.Named("OnWarning")) {
    if (e.Args.compare(0, kHead.size(), kHead) != 0) continue;
    EXPECT_EQ(e.Args.substr(e.Args.size() - kTail.size()), kTail) << e.Args;
    const int64_t n = std::stoll(e.Args.substr(kHead.size()));
    EXPECT_GT(n, 0) << e.Args;
    total += n;
    ++lines;
  }
  return total;
}

// A hostile server floods 1000 count-only lists of the largest count and
// 10000 messages while the engine drains nothing: every event still comes, the
// play queue keeps at most the list at its head and the newest, the
// incoming message queue the newest 256 with a warning per burst, and the
// heap stays within a few lists' size.
TEST(ZuvMarkersThreaded, FloodOfListsAndMessagesStaysBounded) {
  Link l(kAnswer, "", "", nullptr, 30);
  l.Sc().WaitLine("RX0", kBound).Mark("ready");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitStep("ready", kBound));
  FakeConnection* c = l.C();
  ASSERT_NE(c, nullptr);
  // What the fake keeps of its own writes is on the same heap: not counted.
  long long sent = 0;
  const auto held = [&](long long base) { return testsupport::PeakLiveBytes() - base - sent; };

  const long long kList = 65535LL * static_cast<long long>(sizeof(TZUVClientRec));
  std::string lists;
  for (int i = 0; i < kListsPerBatch; ++i)
    lists +=
        "\x82"
        "65535\r\n";
  testsupport::ResetPeakLiveBytes();
  const long long lists_base = testsupport::LiveBytes();
  for (int b = 1; b <= kFloodBatches; ++b) {
    ASSERT_TRUE(c->SendRaw(lists));
    sent += static_cast<long long>(lists.size());
    ASSERT_TRUE(l.Rig->Recorded.WaitCountWhileArriving(
        "OnClientListQueued", static_cast<size_t>(kListsPerBatch * b), kFloodQuiet));
    // The list at the head, the newest, and the next one being built.
    ASSERT_LT(held(lists_base), 4 * kList) << "after " << kListsPerBatch * b << " lists";
  }
  EXPECT_EQ(l.Rig->PlayQueue.Count(), 2);

  std::string messages;
  const std::string text(2000, 't');
  testsupport::ResetPeakLiveBytes();
  const long long messages_base = testsupport::LiveBytes();
  for (int b = 0; b < kFloodBatches; ++b) {
    messages.clear();
    for (int i = 0; i < 500; ++i) {
      messages +=
          "\x04"
          "3\r\n17\r\n" +
          std::to_string(b * 500 + i) + text + "\r\nA\r\n";
    }
    ASSERT_TRUE(c->SendRaw(messages));
    sent += static_cast<long long>(messages.size());
    ASSERT_TRUE(l.Rig->Recorded.WaitCountWhileArriving("OnMessageReceived", 500u * (b + 1),
                                                       kFloodQuiet));
    // 256 messages of about 4 KB, the recorder's event log and a line.
    ASSERT_LT(held(messages_base), 6LL << 20) << "after " << 500 * (b + 1) << " messages";
  }
  const int sent_messages = 500 * kFloodBatches;
  EXPECT_EQ(l.Count("OnMessageReceived"), static_cast<size_t>(sent_messages));
  size_t warnings = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return DroppedMessagesWarned(l, warnings) == sent_messages - 256; }, kBound))
      << l.Rig->Recorded.Dump();
  EXPECT_GE(warnings, 1u);
  for (int i = sent_messages - 256; i < sent_messages; ++i) {
    std::unique_ptr<TZUVMessage> m = l.P->PopMessage();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->LineCount(), 1);
    EXPECT_EQ(m->GetLine(0), WidenLatin1(std::to_string(i) + text));
  }
  EXPECT_EQ(l.P->PopMessage(), nullptr);
  EXPECT_TRUE(l.P->IsLoggedIn());
  EXPECT_EQ(l.Count("OnError"), 0u);
}

// A message longer than 100 lines is read whole, keeps its first 100, and
// the link goes on: the next message and a list after it arrive.
TEST(ZuvMarkersThreaded, LongMessageKeepsTheLink) {
  Link l;
  std::string payloads;
  for (int lines : {101, 5000}) {
    payloads += "\x04" + std::to_string(lines + 2) + "\r\n17\r\n";
    for (int i = 0; i < lines; ++i) payloads += "line " + std::to_string(i) + "\r\n";
    payloads += "A\r\n";
  }
  payloads +=
      "\x04"
      "3\r\n17\r\nafter\r\nP\r\n";
  l.Sc().WaitLine("RX0", kBound).Send(payloads).Send("\x03" + TextList({"17"}));
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnClientListQueued", 1));
  ASSERT_EQ(l.Count("OnMessageReceived"), 3u);
  for (int lines : {101, 5000}) {
    std::unique_ptr<TZUVMessage> m = l.P->PopMessage();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->LineCount(), 100) << lines;
    EXPECT_EQ(m->GetLine(99), u"line 99");
  }
  std::unique_ptr<TZUVMessage> m = l.P->PopMessage();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->LineCount(), 1);
  EXPECT_EQ(m->GetLine(0), u"after");
  EXPECT_TRUE(m->Private);
  EXPECT_TRUE(l.P->IsLoggedIn());
  EXPECT_EQ(l.Count("OnError"), 0u);
  EXPECT_EQ(l.Count("OnDisconnected"), 0u);
}

TEST(ZuvMarkersThreaded, ChannelMessageGoesOutAndIsAnswered) {
  Link l;
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  const int requester = 0;
  auto r = ChannelRequest(kZuvProtoCodeChannelMessage, &requester, 9);
  r->Obj = CreateMessage(0, u"", u"hello");
  l.P->EnqueueRecord(std::move(r));
  EXPECT_TRUE(l.C()->WaitLine("TM:<ID></ID><MS>hello</MS>", kBound).has_value());
  ASSERT_TRUE(l.Rig->Engine.WaitCount(1));
  const auto answers = l.Rig->Engine.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].IsText);
  EXPECT_EQ(answers[0].Code, fsca_OK);
  EXPECT_EQ(answers[0].Requester, &requester);
  EXPECT_EQ(answers[0].RequestNo, 9);
  EXPECT_TRUE(l.P->IsLoggedIn());
}

// ---- Silence.

TEST(ZuvMarkersThreaded, SilenceInAReceptionStillStopsIt) {
  Link l;
  SpeechBurst b;
  b.count = 3;
  b.end_with_keepalive = false;
  l.Sc().WaitLine("RX0", kBound).Send("\x03" + TextList({"17"})).Speech(b).Mark("spoken");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitStep("spoken", kBound));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnServerSilent", 1, milliseconds(6000)));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1));
  EXPECT_EQ(speechtest::Kinds(l.Played()), "LS" + std::string(15, 'D') + "E");
}

TEST(ZuvMarkersThreaded, CutSpeechPacketTimesOut) {
  Link l;
  l.Sc().WaitLine("RX0", kBound).Send("\x02" + Talker(1) + std::string(98, '\x11')).Mark("cut");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitStep("cut", kBound));
  const auto t0 = Clock::now();
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1, milliseconds(6000)));
  EXPECT_GE(Ms(Clock::now() - t0), 2500);
  EXPECT_EQ(l.Args("OnError"), "Read timed out");
}

// ---- Unknown markers and hostile payloads: each ends the link, asks the
// heap for no more than a bounded amount (a hostile count or length is never
// allocated), and the next login works.

TEST(ZuvMarkersThreaded, UnknownMarkersAndHostilePayloadsEndTheLink) {
  struct TCase {
    std::string bytes;
    std::string error;
  };
  std::string many_lines =
      "\x04"
      "2147483647\r\n";
  for (int i = 0; i < 100000; ++i) many_lines += "x\r\n";
  const TCase cases[] = {
      {"\x8c", "Unknown marker: 140"},
      {"\x85"
       "2\r\n17\r\nA\r\n",
       "Unknown marker: 133"},
      {"\x89", "Unknown marker: 137"},
      {"\x90", "Unknown marker: 144"},
      {"\x8e", "Unknown marker: 142"},
      {"\x82"
       "2000000000\r\n",
       "invalid number of lines at list of client"},
      {"\x82"
       "-5\r\n",
       "invalid number of lines at list of client"},
      {"\x06"
       "-1\r\n",
       "invalid number of lines at list of admins"},
      {std::string("\x83\x00\x00", 3) + "1\r\n80284FFFFFFFF\r\n", "Invalid TLV"},
      // Every announced line is read: the server stops sending long before
      // the count is reached.
      {many_lines, "Read timed out"},
      // A line without its end: 2500 bytes are kept, the rest is dropped,
      // and the end never comes.
      {"\x05"
       "1\r\n" +
           std::string(1000000, 'N'),
       "Read timed out"},
  };
  Link l;
  size_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(fakezuv::Escape(c.bytes.substr(0, 40)));
    Scenario sc(l.Responder.Script());
    sc.WaitLine("RX0", kBound).Delay(milliseconds(50)).Send(c.bytes);
    const long long bytes_before = testsupport::AllocBytes();
    testsupport::ResetLargestAlloc();
    sc.Attach(l.Server, n);
    if (n == 0) {
      l.P->EnableAudioReceive();
      l.P->Start();
      l.P->Connect();
    } else {
      ASSERT_TRUE(l.Reconnect());
    }
    ASSERT_TRUE(l.Responder.WaitStage(n, LoginStage::Done, kBound));
    ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", n + 1, milliseconds(8000)));
    EXPECT_EQ(l.Count("OnLoginDone"), n + 1);
    EXPECT_EQ(l.Args("OnError", n), c.error);
    EXPECT_TRUE(l.Server.Connection(n)->WaitPeerClosed(milliseconds(1000)));
    // The whole process, the fake's copy of what it sent included.
    EXPECT_LT(testsupport::LargestAlloc(), c.bytes.size() + (size_t{1} << 20));
    EXPECT_LT(testsupport::AllocBytes() - bytes_before,
              static_cast<long long>(4 * c.bytes.size()) + (16LL << 20));
    ++n;
  }
  ASSERT_TRUE(l.Reconnect());
  ASSERT_TRUE(l.LoggedIn(n));
}

// ---- Disconnect and reconnect.

TEST(ZuvMarkersThreaded, DisconnectReconnectAndResetDuringAReception) {
  Link l;
  SpeechBurst b;
  b.count = 2;
  b.end_with_keepalive = false;
  l.Sc().WaitLine("RX0", kBound);
  l.Sc(1)
      .WaitLine("RX0", kBound)
      .Send("\x03" + TextList({"17"}))
      .Delay(milliseconds(1000))
      .Speech(b)
      .Delay(milliseconds(100))
      .Do([](FakeConnection& c) { c.Reset(); });
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  l.P->RequestDisconnect();
  EXPECT_TRUE(l.C()->WaitPeerClosed(kBound));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnDisconnected", 1));
  EXPECT_EQ(l.Count("OnDisconnecting"), 1u);
  ASSERT_TRUE(l.Reconnect());
  ASSERT_TRUE(l.LoggedIn(1));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnPlayStart", 1));
  ASSERT_TRUE(l.Rig->Recorded.WaitCount("OnPeerDisconnected", 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.P->State() == PROTO_STATE_DISCONNECTED; }));
  EXPECT_EQ(speechtest::Kinds(l.Played()), "LS" + std::string(10, 'D') + "E");
}

// Terminate while the thread reads a payload the server trickles: the
// thread ends at once, not when the payload or the time-out is over.
TEST(ZuvMarkersThreaded, TerminateDuringATrickledPayloadEndsTheThreadAtOnce) {
  Link l;
  const std::string payload =
      "\x06"
      "3\r\nadmin-one\r\nadmin-two\r\nadmin-three\r\n";
  l.Sc()
      .WaitLine("RX0", kBound)
      .Do([&](FakeConnection& c) { c.Trickle(payload, milliseconds(200)); })
      .Mark("trickling");
  l.Start();
  ASSERT_TRUE(l.LoggedIn());
  ASSERT_TRUE(l.Sc().WaitStep("trickling", kBound));
  // The trickle writes one byte at a time.
  const auto trickled = [&] {
    size_t n = 0;
    for (const auto& chunk : l.C()->Sent()) n += chunk.bytes.size() == 1;
    return n;
  };
  // Inside the payload: the marker and the count line are through.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return trickled() >= 6; }, kBound));
  const Clock::time_point t0 = Clock::now();
  l.P->Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.P->Finished(); }, kBound));
  EXPECT_LT(Ms(Clock::now() - t0), 1000);
  EXPECT_LT(trickled(), payload.size() / 2);  // far from done
  EXPECT_TRUE(l.C()->WaitPeerClosed(kBound));
  EXPECT_EQ(l.Count("OnAdminsChanged"), 0u);
  EXPECT_GE(l.Rig->Recorder.Count("Finish"), 1u);
}

// ---- Other threads while a link runs (TSan).

TEST(ZuvMarkersThreaded, OperationsAndQueriesFromOtherThreads) {
  Link l("<SV>2014004</SV><AL>OK</AL><SEF>520</SEF><ID>17</ID><NT>TEST</NT>");
  SpeechBurst b;
  b.count = 5;
  b.pace = milliseconds(50);
  for (size_t n = 0; n < 2; ++n) {
    l.Sc(n)
        .WaitLine("RX0", kBound)
        .Send("\x03" + TextList({"17", "18"}))
        .Send(
            "\x08"
            "1\r\n<ID>21</ID>\r\n")
        .Send(
            "\x0b"
            "1\r\nnotice\r\n")
        .Send("\x90<NT>OTHER</NT>\r\n")
        .Send(
            "\x05"
            "2\r\nTEST\r\nOTHER\r\n")
        .Speech(b)
        .Send("\x84" + std::string("\x00\x00", 2) + "1\r\n0001-\r\n")
        .Mark("done");
  }
  l.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  auto caller = [&](int k) {
    while (!stop) {
      const auto snap = l.P->Published();
      if (!snap->Login.OwnId.empty() && snap->Login.OwnId != snap->Login.OwnIdCopy) ++inconsistent;
      (void)l.P->GetNetworkName();
      (void)l.P->GetOwnId();
      (void)l.P->GetPeerText();
      (void)l.P->CacheSize();
      (void)l.P->BanList();
      (void)l.P->Notices();
      (void)l.P->Networks();
      (void)l.P->PopMessage();
      l.P->ResetFailureCounters();
      l.P->NoOp();
      TZUVTxCounters tx;
      l.P->GetTxCounters(tx);
      if (k == 0) {
        l.P->EnableAudioReceive();
      } else {
        l.P->Wake();
      }
      std::this_thread::yield();
    }
  };
  std::thread a(caller, 0), c(caller, 1);
  ASSERT_TRUE(l.LoggedIn());
  EXPECT_TRUE(l.Sc().WaitStep("done", milliseconds(10000))) << l.Sc().Failure();
  l.P->RequestDisconnect();
  ASSERT_TRUE(l.Reconnect());
  ASSERT_TRUE(l.LoggedIn(1));
  EXPECT_TRUE(l.Sc(1).WaitStep("done", milliseconds(10000))) << l.Sc(1).Failure();
  stop = true;
  a.join();
  c.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(l.P->GetNetworkName(), u"OTHER");
}

}  // namespace
