// Speech of the running protocol thread against the fake Zuv server, in real
// time: the test plays the engine with a capture thread (a block every
// 40 ms) and a drain thread (the play queue's records taken out, or left to
// fill it). Timing checks use bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pcm/obx_pcm.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/proto/speech_test_util.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::GsmPair;
using fakezuv::ItemKind;
using fakezuv::LoginAnswer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using prototest::Clock;
using prototest::ProtoRig;
using speechtest::PlayRecord;
using speechtest::RefCodec;
using std::chrono::milliseconds;
using TA = TZUVProtocolTestAccess;

constexpr milliseconds kBound(5000);
constexpr int32_t kPoolBlocks = 750;

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

std::string Ini(uint16_t port, const std::string& server_extra, const std::string& more) {
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
         "Password = secret\nCity = Springfield\nCountry = US\nDescription = Test gateway\n"
         "BandChannel = 145.500FM #88\nClientType = GATEWAY\nCharsetName = UTF-8\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(port) + "\nNetwork = TEST\n" + server_extra + more;
}

// Pairs of a tone coded by a reference encoder, in packets of five.
std::vector<std::array<GsmPair, 5>> TonePackets(size_t n, double hz = 1000) {
  const std::vector<uint8_t> bytes = speechtest::TonePairs(n * 5, hz);
  std::vector<std::array<GsmPair, 5>> out(n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < 5; ++j) {
      std::memcpy(out[k][j].data(), bytes.data() + (k * 5 + j) * 65, 65);
    }
  }
  return out;
}

// The fake with its responder, the protocol over its own play queue, and
// the engine's two threads.
class Wire {
 public:
  struct Options {
    std::string server_extra;
    std::string more;
    LoginAnswer answer;
    int32_t queue_capacity = 1500;
    bool rx_on_login = true;  // code 6 on OnLoggedIn, as the engine does
  };

  explicit Wire(const Options& o) {
    Responder.SetAnswer(o.answer);
    Responder.Attach(Server);
    Rig = std::make_unique<ProtoRig>(Ini(Server.Port(), o.server_extra, o.more));
    Queue = std::make_unique<TZUVQueueFlat>(o.queue_capacity, &Rig->Pool);
    Rig->LoginInfo->SetPasswordInUse(Rig->Setup.Auth.Password, u"127.0.0.1", Server.Port());
    auto notify = [this](const char* name) {
      return [this, name] {
        Rig->Recorded.Add(name, std::string());
        { std::lock_guard<std::mutex> hold(m_); }
        cv_.notify_all();
      };
    };
    Rig->Events.OnPlayStart = notify("OnPlayStart");
    Rig->Events.OnPlayData = notify("OnPlayData");
    Rig->Events.OnPlayStop = notify("OnPlayStop");
    if (o.rx_on_login) {
      Rig->Events.OnLoggedIn = [this] {
        Rig->Recorded.Add("OnLoggedIn", std::string());
        Code(kZuvProtoCodeAudioRxOn);
      };
    }
    Rig->Proto = std::make_unique<TZUVProtocol>(Rig->Engine, Rig->Capture, Rig->Pool, *Queue,
                                                Rig->Setup, *Rig->Maker, std::u16string());
    P = Rig->Proto.get();
    P->SetEvents(Rig->Events);
    P->SetLinkAttr(&Rig->LinkAttr);
    P->SetRecorder(&Rig->Recorder);
    P->SetConnectTarget(u"127.0.0.1", Server.Port(), u"TEST", kZuvProxyModeDirect);
    drainer_ = std::thread([this] { DrainLoop(); });
  }
  ~Wire() {
    StopCapture();
    {
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    cv_.notify_all();
    drainer_.join();
    Rig->Proto.reset();
    Queue->Clear();
  }

  // Starts the thread, connects and waits for the whole login.
  bool Login() {
    P->Start();
    P->Connect();
    C = Server.WaitConnection(0, kBound);
    // The login's ready line is passed, so later waits see only new ones.
    return C != nullptr && Responder.WaitStage(0, LoginStage::Done, kBound) &&
           testsupport::WaitUntil([&] { return P->State() == PROTO_STATE_IDLE; }, kBound) &&
           C->WaitLine("RX0", kBound).has_value();
  }
  void Code(uint8_t code, uint8_t flag = 0, int32_t param = 0) {
    auto r = std::make_unique<TZUVCLIManagerQueueRecord>();
    r->Code = code;
    r->Flag = flag;
    r->Param = param;
    P->EnqueueRecord(std::move(r));
  }
  bool WaitState(TZUVProtocolState s, milliseconds bound = kBound) {
    return testsupport::WaitUntil([&] { return P->State() == s; }, bound);
  }
  size_t Count(const std::string& name) const { return Rig->Recorded.Count(name); }

  // ---- The drain thread.
  void SetDraining(bool on) {
    {
      std::lock_guard<std::mutex> hold(m_);
      draining_ = on;
    }
    cv_.notify_all();
  }
  std::vector<PlayRecord> Played() const {
    std::lock_guard<std::mutex> hold(m_);
    return played_;
  }
  // Waits until the drained kinds satisfy pred.
  bool WaitPlayed(const std::function<bool(const std::string&)>& pred,
                  milliseconds bound = kBound) {
    std::unique_lock<std::mutex> hold(m_);
    if (cv_.wait_for(hold, bound, [&] { return pred(speechtest::Kinds(played_)); })) return true;
    ADD_FAILURE() << "play queue gave: " << speechtest::Kinds(played_);
    return false;
  }

  // ---- The capture thread: next(samples) gives the next 320 samples or
  // false to end; a block goes into the capture FIFO every 40 ms. A late
  // wake-up (a busy machine) pushes the missed blocks at once, unless
  // steady is set: then it delays the rest instead, so the blocks never come
  // in a burst. The time each block went in is kept.
  void StartCapture(std::function<bool(int16_t*)> next, bool steady = false) {
    capture_stop_ = false;
    capturer_ = std::thread([this, next, steady] {
      Clock::time_point t = Clock::now();
      int16_t smp[320];
      std::unique_lock<std::mutex> hold(cm_);
      while (!capture_stop_) {
        if (!next(smp)) break;
        captured_.insert(captured_.end(), smp, smp + 320);
        void* b = speechtest::BlockOf(Rig->Pool, smp);
        pushed_.push_back(Clock::now());
        if (b != nullptr) {
          // As the engine hands captured blocks over.
          Rig->Capture.Push(b);
          P->CaptureQueued();
        }
        t += milliseconds(40);
        if (steady) t = std::max(t, Clock::now());
        ccv_.wait_until(hold, t, [&] { return capture_stop_; });
      }
      capture_done_ = true;
      ccv_.notify_all();
    });
  }
  void StartToneCapture(int blocks, bool steady = false) {
    auto tone = std::make_shared<fakezuv::ToneGenerator>(1000, 8000);
    auto left = std::make_shared<int>(blocks);
    StartCapture([tone, left](int16_t* out) {
      if ((*left)-- <= 0) return false;
      const std::vector<int16_t> s = tone->Next(320);
      std::copy(s.begin(), s.end(), out);
      return true;
    }, steady);
  }
  bool WaitCaptureDone(milliseconds bound) {
    std::unique_lock<std::mutex> hold(cm_);
    return ccv_.wait_for(hold, bound, [&] { return capture_done_; });
  }
  void StopCapture() {
    {
      std::lock_guard<std::mutex> hold(cm_);
      capture_stop_ = true;
    }
    ccv_.notify_all();
    if (capturer_.joinable()) capturer_.join();
  }
  std::vector<int16_t> Captured() {
    std::lock_guard<std::mutex> hold(cm_);
    return captured_;
  }
  std::vector<Clock::time_point> Pushed() {
    std::lock_guard<std::mutex> hold(cm_);
    return pushed_;
  }

  // The client's packets of a kind, with their payloads.
  std::vector<ClientItem> Packets(ItemKind kind = ItemKind::Tx1) const {
    std::vector<ClientItem> out;
    for (const ClientItem& i : C->Items()) {
      if (i.kind == kind) out.push_back(i);
    }
    return out;
  }

  FakeZuvServer Server;
  LoginResponder Responder;
  std::unique_ptr<TZUVQueueFlat> Queue;
  std::unique_ptr<ProtoRig> Rig;
  TZUVProtocol* P = nullptr;
  FakeConnection* C = nullptr;

 private:
  void DrainLoop() {
    std::unique_lock<std::mutex> hold(m_);
    while (!stop_) {
      cv_.wait(hold, [&] { return stop_ || (draining_ && Queue->Count() > 0); });
      if (stop_) break;
      hold.unlock();
      std::vector<PlayRecord> got = speechtest::TakeAll(*Queue, Rig->Pool);
      hold.lock();
      played_.insert(played_.end(), got.begin(), got.end());
      cv_.notify_all();
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool draining_ = true;
  std::vector<PlayRecord> played_;
  std::thread drainer_;

  std::mutex cm_;
  std::condition_variable ccv_;
  bool capture_stop_ = false;
  bool capture_done_ = false;
  std::vector<int16_t> captured_;
  std::vector<Clock::time_point> pushed_;
  std::thread capturer_;
};

// Sends the packets every 200 ms from now.
void SendPaced(FakeConnection* c, const std::vector<std::array<GsmPair, 5>>& packets,
               uint16_t talker = 1) {
  // A real-time source, not a synchronisation: the server's pace.
  Clock::time_point t = Clock::now();
  for (const auto& p : packets) {
    c->SendSpeech(talker, p);
    t += milliseconds(200);
    std::this_thread::sleep_until(t);
  }
}

// ---- Reception.

TEST(ZuvSpeechThreaded, ReceptionOfFifteenPackets) {
  Wire w({});
  ASSERT_TRUE(w.Login());
  const auto packets = TonePackets(15);
  SendPaced(w.C, packets);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return !k.empty() && k.back() == 'E'; }));
  const std::vector<PlayRecord> got = w.Played();
  ASSERT_EQ(speechtest::Kinds(got), "S" + std::string(75, 'D') + "E");
  EXPECT_EQ(got.back().AudioMs, 3000u);
  EXPECT_GE(got.back().Duration, 2700u);
  RefCodec ref;
  for (size_t i = 0; i < 75; ++i) {
    ASSERT_EQ(got[i + 1].Samples, speechtest::ToFloats(ref.Decode(packets[i / 5][i % 5].data())))
        << "block " << i;
  }
  EXPECT_EQ(w.Rig->Recorder.Count("WriteData|640"), 75u);
  EXPECT_EQ(w.Rig->Recorder.Count("Approve"), 1u);
  EXPECT_EQ(w.Rig->Recorder.Count("Finish"), 1u);
  EXPECT_EQ(w.Count("OnPlayStart"), 1u);
  EXPECT_EQ(w.Count("OnPlayStop"), 1u);
  EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
}

TEST(ZuvSpeechThreaded, KeepAliveBetweenRunsMakesTwoReceptions) {
  for (bool with_ka : {true, false}) {
    SCOPED_TRACE(with_ka ? "with 0x00" : "without");
    Wire w({});
    ASSERT_TRUE(w.Login());
    const auto packets = TonePackets(3);
    SendPaced(w.C, packets);
    if (with_ka) w.C->SendMarker(0);
    SendPaced(w.C, packets);
    w.C->SendMarker(0);
    const std::string want =
        with_ka ? "SDDDDDDDDDDDDDDDESDDDDDDDDDDDDDDDE" : "S" + std::string(30, 'D') + "E";
    ASSERT_TRUE(w.WaitPlayed([&](const std::string& k) { return k == want; }));
  }
}

TEST(ZuvSpeechThreaded, AudioReceiveDropsUntilCodeSixAndAfterCodeSeven) {
  Wire::Options o;
  o.rx_on_login = false;
  o.answer.send_networks = false;
  Wire w(o);
  w.P->Start();
  w.P->Connect();
  w.C = w.Server.WaitConnection(0, kBound);
  ASSERT_NE(w.C, nullptr);
  ASSERT_TRUE(w.WaitState(PROTO_STATE_LOGIN_SEQ));
  const auto packets = TonePackets(2);
  // In LOGIN_SEQ, even with reception requested: dropped.
  w.Code(kZuvProtoCodeAudioRxOn);
  w.C->SendSpeech(1, packets[0]);
  ASSERT_TRUE(w.C->SendMarker(5, "1\r\nTEST\r\n"));
  ASSERT_TRUE(w.WaitState(PROTO_STATE_IDLE));
  // Logged in: code 6 of the login sequence now plays.
  w.C->SendSpeech(1, packets[1]);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDDE"; }));
  w.Code(kZuvProtoCodeAudioRxOff);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TA::CommandQueue(*w.P).Count() == 0; }, kBound));
  w.C->SendSpeech(1, packets[0]);
  w.C->SendMarker(0);
  // Marker 0 in IDLE: the packet before it was read and dropped.
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnKeepAlive", 1));
  EXPECT_EQ(speechtest::Kinds(w.Played()), "SDDDDDE");
  EXPECT_EQ(w.Rig->Recorder.Count("WriteData|640"), 5u);
}

TEST(ZuvSpeechThreaded, CodeSixInLoginSequenceAlsoAfterAReconnect) {
  Wire w({});
  ASSERT_TRUE(w.Login());
  const auto packets = TonePackets(1);
  w.C->SendSpeech(1, packets[0]);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDDE"; }));
  w.C->Reset();
  ASSERT_TRUE(w.WaitState(PROTO_STATE_DISCONNECTED));
  w.P->Connect();
  FakeConnection* c2 = w.Server.WaitConnection(1, kBound);
  ASSERT_NE(c2, nullptr);
  ASSERT_TRUE(w.Responder.WaitStage(1, LoginStage::Done, kBound));
  ASSERT_TRUE(w.WaitState(PROTO_STATE_IDLE));
  c2->SendSpeech(1, packets[0]);
  c2->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDDESDDDDDE"; }));
}

// Fault 7: a packet cut by the peer's close is never decoded.
TEST(ZuvSpeechThreaded, CutSpeechPacketIsNotDecodedAndEndsTheLink) {
  Wire w({});
  ASSERT_TRUE(w.Login());
  const auto packets = TonePackets(1);
  std::string bytes = "\x02" + std::string("\x00\x01", 2);
  for (const GsmPair& p : packets[0]) bytes += fakezuv::PairBytes(p);
  ASSERT_TRUE(w.C->SendRaw(bytes.substr(0, 101)));
  w.C->Close();
  ASSERT_TRUE(w.WaitState(PROTO_STATE_DISCONNECTED));
  EXPECT_EQ(w.Played().size(), 0u);
  EXPECT_EQ(w.Queue->Count(), 0);
  EXPECT_EQ(w.Rig->Recorder.Count("WriteData|640"), 0u);
  EXPECT_EQ(static_cast<int32_t>(w.Rig->Pool.FreeList.Count()), kPoolBlocks);
}

// A queue of 20 left undrained for 10 packets.
TEST(ZuvSpeechThreaded, UndrainedPlayQueueKeepsThePoolAndTheLink) {
  Wire::Options o;
  o.queue_capacity = 20;
  Wire w(o);
  w.SetDraining(false);
  ASSERT_TRUE(w.Login());
  const auto packets = TonePackets(10);
  for (const auto& p : packets) w.C->SendSpeech(1, p);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.Rig->Recorder.Count("WriteData|640") == 50u; },
                                     kBound));
  // The last pair is recorded before its block is queued or given back:
  // a pass begun after the wake shows the packet's handling complete.
  const uint64_t passes = w.P->TotalPasses();
  w.P->Wake();
  ASSERT_TRUE(w.Rig->WaitPasses(passes + 1));
  EXPECT_EQ(w.Queue->Count(), 19);  // one slot kept for the stop
  EXPECT_EQ(static_cast<int32_t>(w.Rig->Pool.FreeList.Count()) + 18, kPoolBlocks);
  EXPECT_EQ(w.P->State(), PROTO_STATE_RX);
  EXPECT_TRUE(w.P->IsConnectionOpen());
  w.SetDraining(true);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return !k.empty() && k.back() == 'E'; }));
  EXPECT_EQ(speechtest::Kinds(w.Played()), "S" + std::string(18, 'D') + "E");
  EXPECT_EQ(static_cast<int32_t>(w.Rig->Pool.FreeList.Count()), kPoolBlocks);
}

// ---- Transmission.

TEST(ZuvSpeechThreaded, TransmissionIsPacedDrainedAndEnded) {
  Wire::Options o;
  o.answer.second = "<SV>2014004</SV><SEF>4</SEF><AL>OK</AL>";
  o.answer.approve_index = 1;
  o.answer.ack_packets = true;
  Wire w(o);
  ASSERT_TRUE(w.Login());
  w.Code(kZuvProtoCodeRequestTx);
  ASSERT_TRUE(w.C->WaitLine("TX0", kBound).has_value());
  w.StartToneCapture(250);  // 10 s
  ASSERT_TRUE(w.WaitCaptureDone(milliseconds(15000)));
  w.Code(kZuvProtoCodeDrainTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxDrained", 1));
  w.Code(kZuvProtoCodeEndTx);
  const auto rx0 = w.C->WaitLine("RX0", milliseconds(1000));
  ASSERT_TRUE(rx0.has_value());
  ASSERT_TRUE(w.WaitState(PROTO_STATE_IDLE));

  const std::vector<ClientItem> pk = w.Packets();
  ASSERT_EQ(pk.size(), 50u);
  // The budget: at each arrival, within one packet of elapsed / 200 + 1
  // (the packets a thread woken that late may be behind or ahead: two in a
  // sanitizer build).
  const long long slack = testsupport::BuildBound(milliseconds(200)).count() / 200;
  std::vector<int64_t> gaps;
  for (size_t k = 0; k < pk.size(); ++k) {
    const int64_t elapsed = Ms(pk[k].time - pk[0].time);
    const int64_t budget = elapsed / 200 + 1;
    EXPECT_LE(std::llabs(static_cast<long long>(k + 1) - budget), slack) << "packet " << k;
    if (k > 0) gaps.push_back(Ms(pk[k].time - pk[k - 1].time));
  }
  std::sort(gaps.begin(), gaps.end());
  const int64_t median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 180);
  EXPECT_LE(median, 220);
  // One write per packet, and no keep-alive while transmitting.
  size_t packet_writes = 0;
  for (const auto& e : w.Rig->Recorded.Named("OnBytesSent")) packet_writes += e.Args == "330";
  EXPECT_EQ(packet_writes, 50u);
  for (const ClientItem& i : pk) EXPECT_EQ(i.bytes.size(), 330u);
  EXPECT_EQ(w.Rig->Recorded.Count("OnTxPacketSent"), 50u);
  bool in_tx = false;
  for (const ClientItem& i : w.C->Items()) {
    if (i.line == "TX0") in_tx = true;
    if (i.line == "RX0" && in_tx) break;
    if (in_tx) {
      EXPECT_NE(i.line, "P");
    }
  }
  // The pairs: the reference encoder over the captured samples, in order;
  // the drained packet ends with silence.
  const std::vector<int16_t> cap = w.Captured();
  ASSERT_EQ(cap.size(), 250u * 320u);
  RefCodec ref;
  for (size_t b = 0; b < 250; ++b) {
    const auto want = ref.Encode(cap.data() + b * 320);
    ASSERT_EQ(pk[b / 5].payload.substr((b % 5) * 65, 65),
              std::string(reinterpret_cast<const char*>(want.data()), 65))
        << "block " << b;
  }
  TZUVTxCounters c;
  w.P->GetTxCounters(c);
  EXPECT_EQ(c.AudioMs, 250u * 40u);
  EXPECT_GE(c.Duration, 9000u);
  EXPECT_GT(c.Passes, 0u);
  EXPECT_GT(c.Waits, 0u);
  // The thread wakes for a packet when it is due (and for the server's
  // acknowledgement), not at every block's step nor for every block pushed
  // before its packet is due: fewer passes than the 250 blocks.
  EXPECT_LT(c.Passes, 250u);
}

TEST(ZuvSpeechThreaded, DrainWithPendingPairsSendsSilence) {
  Wire::Options o;
  o.answer.approve_index = 1;
  Wire w(o);
  ASSERT_TRUE(w.Login());
  w.Code(kZuvProtoCodeRequestTx);
  w.StartToneCapture(7);
  ASSERT_TRUE(w.WaitCaptureDone(kBound));
  w.Code(kZuvProtoCodeDrainTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxDrained", 1));
  // The client wrote the last packet before OnTxDrained; the fake's reader
  // thread parses it on its own time.
  ASSERT_TRUE(w.C->WaitItem(fakezuv::IsPacket(ItemKind::Tx1), kBound).has_value());
  ASSERT_TRUE(w.C->WaitItem(fakezuv::IsPacket(ItemKind::Tx1), kBound).has_value());
  const std::vector<ClientItem> pk = w.Packets();
  ASSERT_EQ(pk.size(), 2u);
  for (int j = 2; j < 5; ++j) {
    EXPECT_EQ(pk[1].payload.substr(static_cast<size_t>(j) * 65, 65),
              std::string(reinterpret_cast<const char*>(kZuvSilencePair), 65));
  }
  w.Code(kZuvProtoCodeEndTx);
  EXPECT_TRUE(w.C->WaitLine("RX0", milliseconds(1000)).has_value());
}

TEST(ZuvSpeechThreaded, ShortFramesGoOutOneBlockAtATime) {
  Wire::Options o;
  o.server_extra = "ProtoShortFrames = 1\n";
  o.answer.second = "<SV>2014004</SV><SEF>16</SEF><AL>OK</AL>";
  o.answer.approve_index = 1;
  Wire w(o);
  ASSERT_TRUE(w.Login());
  const auto request = w.Responder.Record(0)->request;
  const size_t at = request.find("<CEF>");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(std::stoi(request.substr(at + 5)) & 0x10, 0);
  w.Code(kZuvProtoCodeRequestTx);
  w.StartToneCapture(50, true);
  ASSERT_TRUE(w.WaitCaptureDone(milliseconds(5000)));
  w.Code(kZuvProtoCodeDrainTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxDrained", 1));
  // The client wrote the last packet before OnTxDrained; the fake's reader
  // thread parses it on its own time.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return w.Packets(ItemKind::Tx8).size() >= 50u; }, kBound));
  const std::vector<ClientItem> pk = w.Packets(ItemKind::Tx8);
  ASSERT_EQ(pk.size(), 50u);
  EXPECT_TRUE(w.Packets(ItemKind::Tx1).empty());
  // Each packet leaves as its one block is in, not held for the blocks of
  // a whole packet: measured against the capture's own progress (blocks
  // pushed at least 40 ms apart), so a busy machine that slows both does
  // not decide it. Packet k never leaves before block k went in, and mostly
  // before block k + 2 did; holding five blocks would put the median lag
  // at two blocks.
  const std::vector<Clock::time_point> pushed = w.Pushed();
  ASSERT_EQ(pushed.size(), 50u);
  std::vector<int64_t> lags;
  for (size_t k = 0; k < pk.size(); ++k) {
    EXPECT_GE(pk[k].time, pushed[k]) << k;
    const auto in = std::upper_bound(pushed.begin(), pushed.end(), pk[k].time) - pushed.begin();
    lags.push_back(static_cast<int64_t>(in) - static_cast<int64_t>(k + 1));
  }
  std::sort(lags.begin(), lags.end());
  EXPECT_LE(lags[lags.size() / 2], 1);
  for (const ClientItem& i : pk) EXPECT_EQ(i.bytes.size(), 70u);
  for (const auto& e : w.Rig->Recorded.Named("OnBytesSent")) EXPECT_NE(e.Args, "330");
}

// Fault 1: decoding after an own transmission equals a fresh decoder.
TEST(ZuvSpeechThreaded, DirectionSwitchKeepsTheDecoderClean) {
  Wire::Options o;
  o.answer.approve_index = 1;
  Wire w(o);
  ASSERT_TRUE(w.Login());
  w.Code(kZuvProtoCodeRequestTx);
  w.StartToneCapture(50);  // 2 s
  ASSERT_TRUE(w.WaitCaptureDone(milliseconds(5000)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.Packets().size() >= 10u; }, kBound));
  const auto packets = TonePackets(5, 700);
  SendPaced(w.C, packets);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return !k.empty() && k.back() == 'E'; }));
  EXPECT_EQ(w.Count("OnTxEndedByServer"), 1u);
  const std::vector<PlayRecord> got = w.Played();
  ASSERT_EQ(speechtest::Kinds(got), "S" + std::string(25, 'D') + "E");
  RefCodec ref;
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(got[i + 1].Samples, speechtest::ToFloats(ref.Decode(packets[i / 5][i % 5].data())))
        << "block " << i;
  }
}

TEST(ZuvSpeechThreaded, ServerEndsTheTransmission) {
  for (bool by_speech : {false, true}) {
    SCOPED_TRACE(by_speech ? "by a speech packet" : "by 0x00");
    Wire::Options o;
    o.answer.approve_index = 1;
    Wire w(o);
    ASSERT_TRUE(w.Login());
    w.Code(kZuvProtoCodeRequestTx);
    w.StartToneCapture(1000);
    ASSERT_TRUE(w.WaitState(PROTO_STATE_TX));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return w.Packets().size() >= 3u; }, kBound));
    const Clock::time_point sent = Clock::now();
    if (by_speech) {
      w.C->SendSpeech(1, TonePackets(1)[0]);
    } else {
      w.C->SendMarker(0);
    }
    const auto rx0 = w.C->WaitLine("RX0", kBound);
    ASSERT_TRUE(rx0.has_value());
    EXPECT_LE(Ms(rx0->time - sent), 300);
    EXPECT_EQ(w.Count("OnTxEndedByServer"), 1u);
    size_t after = 0;
    for (const ClientItem& i : w.Packets()) after += i.time > sent ? 1 : 0;
    EXPECT_LE(after, 1u);
    if (by_speech) {
      ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDD"; }));
      EXPECT_EQ(w.P->State(), PROTO_STATE_RX);
    } else {
      EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
    }
    w.StopCapture();
  }
}

TEST(ZuvSpeechThreaded, ServerAnswersARequestStillWaitingForApproval) {
  Wire w({});  // the fake never approves
  ASSERT_TRUE(w.Login());
  w.Code(kZuvProtoCodeRequestTx);
  w.StartToneCapture(1000);
  ASSERT_TRUE(w.WaitState(PROTO_STATE_TX_REQ_WAITS_APPROVE));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.Packets().size() >= 2u; }, kBound));
  w.C->SendMarker(0);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxRequestPending", 1));
  EXPECT_EQ(w.P->State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  const Clock::time_point sent = Clock::now();
  w.C->SendSpeech(1, TonePackets(1)[0]);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxRefused", 1));
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDD"; }));
  // Nothing further after the one that may have been in flight.
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDDE"; }));
  size_t after = 0;
  for (const ClientItem& i : w.Packets()) after += i.time > sent ? 1 : 0;
  EXPECT_LE(after, 1u);
  EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
}

// ---- Fault 9 on the wire.

TEST(ZuvSpeechThreaded, RequestDuringLoginIsRefusedAndTheLoginCompletes) {
  Wire::Options o;
  o.answer.send_networks = false;
  Wire w(o);
  w.P->Start();
  w.P->Connect();
  w.C = w.Server.WaitConnection(0, kBound);
  ASSERT_NE(w.C, nullptr);
  ASSERT_TRUE(w.WaitState(PROTO_STATE_LOGIN_SEQ));
  w.Code(kZuvProtoCodeRequestTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxRefused", 1));
  EXPECT_EQ(w.P->State(), PROTO_STATE_LOGIN_SEQ);
  ASSERT_TRUE(w.C->SendMarker(5, "1\r\nTEST\r\n"));
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnLoginDone", 1));
  EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
}

TEST(ZuvSpeechThreaded, RequestDuringAReceptionEndsItWithItsStop) {
  Wire w({});
  ASSERT_TRUE(w.Login());
  w.C->SendSpeech(1, TonePackets(1)[0]);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDD"; }));
  w.Code(kZuvProtoCodeRequestTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxRefused", 1));
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return k == "SDDDDDE"; }));
  EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
}

TEST(ZuvSpeechThreaded, EndAndRequestWhileDisconnectedChangeNothing) {
  Wire w({});
  w.P->Start();
  w.Code(kZuvProtoCodeEndTx);
  w.Code(kZuvProtoCodeRequestTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxRefused", 1));
  EXPECT_EQ(w.P->State(), PROTO_STATE_DISCONNECTED);
  EXPECT_EQ(w.Count("OnDisconnected"), 0u);
  EXPECT_EQ(w.Count("OnBytesSent"), 0u);
}

TEST(ZuvSpeechThreaded, EndInIdleStillSendsTheReadyLine) {
  Wire w({});
  ASSERT_TRUE(w.Login());
  w.Code(kZuvProtoCodeEndTx);
  ASSERT_TRUE(w.C->WaitLine("RX0", kBound).has_value());  // code 1's, after the login's
  EXPECT_EQ(w.P->State(), PROTO_STATE_IDLE);
}

// ---- Transit mode: the fake's pairs come back unchanged.

TEST(ZuvSpeechThreaded, TransitModeSendsTheReceivedPairsBack) {
  Wire::Options o;
  o.more = "[Audio]\nGsmPassMode = 1\n";
  o.answer.approve_index = 1;
  Wire w(o);
  ASSERT_TRUE(w.Login());
  const auto packets = TonePackets(4);
  for (const auto& p : packets) w.C->SendSpeech(1, p);
  w.C->SendMarker(0);
  ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return !k.empty() && k.back() == 'E'; }));
  const std::vector<PlayRecord> got = w.Played();
  ASSERT_EQ(got.size(), 22u);
  auto blocks = std::make_shared<std::vector<std::vector<float>>>();
  for (size_t i = 1; i + 1 < got.size(); ++i) blocks->push_back(got[i].Samples);
  w.Code(kZuvProtoCodeRequestTx);
  auto next = std::make_shared<size_t>(0);
  w.StartCapture([blocks, next](int16_t* out) {
    if (*next >= blocks->size()) return false;
    FloatToPcm16((*blocks)[(*next)++].data(), out, 320);
    return true;
  });
  ASSERT_TRUE(w.WaitCaptureDone(kBound));
  w.Code(kZuvProtoCodeDrainTx);
  ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxDrained", 1));
  const std::vector<ClientItem> pk = w.Packets();
  ASSERT_EQ(pk.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(pk[k].payload.substr(j * 65, 65), fakezuv::PairBytes(packets[k][j]))
          << "packet " << k << " pair " << j;
    }
  }
}

// ---- The tick wrap.

TEST(ZuvSpeechThreaded, ReceptionAndTransmissionAcrossTheTickWrap) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  ASSERT_EQ(setenv("ZUV_TEST_TICK_START", "4294964296", 1), 0);  // 2^32 - 3000
  ASSERT_TRUE(InitTickClock());
  {
    Wire::Options o;
    o.server_extra = "RxAlignEnabled = 1\n";
    o.answer.approve_index = 1;
    Wire w(o);
    ASSERT_TRUE(w.Login());
    SendPaced(w.C, TonePackets(10));
    w.C->SendMarker(0);
    ASSERT_TRUE(w.WaitPlayed([](const std::string& k) { return !k.empty() && k.back() == 'E'; }));
    EXPECT_EQ(speechtest::Kinds(w.Played()), "S" + std::string(50, 'D') + "E");
    EXPECT_EQ(w.Count("OnLateAudioSkipped"), 0u);
    w.Code(kZuvProtoCodeRequestTx);
    w.StartToneCapture(50);
    ASSERT_TRUE(w.WaitCaptureDone(milliseconds(5000)));
    w.Code(kZuvProtoCodeDrainTx);
    ASSERT_TRUE(w.Rig->Recorded.WaitCount("OnTxDrained", 1));
    EXPECT_EQ(w.Packets().size(), 10u);
  }
  ASSERT_EQ(unsetenv("ZUV_TEST_TICK_START"), 0);
  ASSERT_TRUE(InitTickClock());
#endif
}

}  // namespace
