// Local carrier detection and captured speech down to the wire: the real
// protocol thread logged in to the fake Zuv server, COS on the CTS line of a
// fake serial port through the real radio adapter, and capture reports every 40 ms on the
// engine's manual clock (with a captured block each while the audio thread
// would capture fully). The engine's passes run on the test's thread; what
// the fake receives is the outcome.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/workers/obx_zuv_radio_adapter.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using std::chrono::milliseconds;

constexpr milliseconds kBound(10000);
const char* const kCos = "/fake/cos";

class WireStage {
 public:
  WireStage(const std::string& radio, fakezuv::LoginAnswer answer) : responder_(answer) {
    serial_.AddPort(kCos);
    responder_.Attach(server_);
    rig_ = std::make_unique<EngineRig>(
        DefaultIni("[Sounds]\nEnableReject = 0\nEnableCourtesy = 0\n[Radio]\n" + radio,
                   "ServerPort = " + std::to_string(server_.Port()) + "\n"));
    EngineRig& rig = *rig_;
    serial_.SetClock([&rig] { return rig.Now(); });
    rig.Factory.RadioMaker = [](const TZUVRadioContext& c) {
      return std::make_unique<TZUVRadioAdapter>(c);
    };
    TZUVManager& m = rig.Make();
    a_ = std::make_unique<TZUVManagerTestAccess>(m);
    server_entry_.SetHost(u"127.0.0.1");
    server_entry_.SetPort(server_.Port());
    login_ = std::make_unique<TZUVLoginInfo>(rig.Setup.Auth);
    login_->SetPasswordInUse(rig.Setup.Auth.Password, u"127.0.0.1", server_.Port());
    a_->Core().LinkAttr.SetServer(&server_entry_);
    a_->Core().LinkAttr.SetLoginInfo(login_.get());
    a_->BeforeFirstPass(rig.Now());
    std::u16string error;
    EXPECT_TRUE(m.SetSignalLine(ist_COS, u"COM:/fake/cos:CTS", error));
    m.SetRadioActiveNow(true);
    // Only the protocol thread runs; the engine's passes are the test's.
    m.ProtocolPort().Start();
    m.ProtocolPort().SetConnectTarget(u"127.0.0.1", server_.Port(), u"TEST", kZuvProxyModeDirect);
    m.ProtocolPort().Connect();
  }
  ~WireStage() {
    rig_->M().Abort();
    rig_.reset();  // the ports go before the fakes
  }

  // The link logged in at both ends.
  bool LogIn() {
    if (!responder_.WaitStage(0, fakezuv::LoginStage::Done, kBound)) return false;
    if (!Settle([this] { return rig_->M().ProtocolPort().IsLoggedIn(); })) return false;
    a_->LogIn();
    conn_ = server_.WaitConnection(0, kBound);
    return conn_ != nullptr;
  }
  void Cts(bool on) { serial_.SetInputs(kCos, on ? TIOCM_CTS : 0); }
  // One capture report 40 ms after the last; with full capture it brings
  // one block of the capture FIFO, as the audio thread's does.
  void Report() {
    enginetest::TestAudio& audio = rig_->Audio();
    uint32_t level = 100;
    if (audio.Mode() == AMODE_CAPT) {
      void* block = nullptr;
      if (rig_->M().Pool().FreeList.GetArray(&block, 1) == 1) {
        float* samples = static_cast<float*>(block);
        for (int32_t i = 0; i < 320; ++i) {
          samples[i] = static_cast<float>(tone_peak_ * std::sin(phase_));
          phase_ += tone_step_;
        }
        audio.CaptureFifo().PushArray(&block, 1);
        level |= 0x1000000;
      }
    }
    audio.Cb().OnCaptureLevel(level, audio.Mode());
    a_->Pass(rig_->Advance(40));
    rig_->Pump();
  }
  void Reports(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 40) Report();
  }
  // Passes at the same tick until pred holds (what the protocol thread
  // posts is dispatched meanwhile).
  bool Settle(const std::function<bool()>& pred) {
    return testsupport::WaitUntil(
        [&] {
          a_->Pass(rig_->Now());
          rig_->Pump();
          return pred();
        },
        kBound);
  }
  // The lines equal to text that the fake received.
  size_t Lines(const std::string& text) {
    size_t n = 0;
    for (const fakezuv::ClientItem& item : conn_->Items()) {
      n += item.kind == fakezuv::ItemKind::Line && item.line == text;
    }
    return n;
  }
  // The captured blocks carry a tone (silence by default).
  void SetTone(double freq, double peak) {
    tone_step_ = 2.0 * M_PI * freq / 8000.0;
    tone_peak_ = peak;
  }
  fakezuv::FakeConnection& Conn() { return *conn_; }
  uint8_t State() { return rig_->M().LinkState(); }
  EngineRig& rig() { return *rig_; }
  TZUVManagerTestAccess& a() { return *a_; }

 private:
  fakeserial::FakeSerial serial_;
  fakezuv::FakeZuvServer server_;
  fakezuv::LoginResponder responder_;
  TZUVServer server_entry_;
  std::unique_ptr<TZUVLoginInfo> login_;
  std::unique_ptr<EngineRig> rig_;
  std::unique_ptr<TZUVManagerTestAccess> a_;
  fakezuv::FakeConnection* conn_ = nullptr;
  double tone_step_ = 0.0;
  double tone_peak_ = 0.0;
  double phase_ = 0.0;
};

TEST(ManagerCarrierWireThreaded, CatchAndLostTimesDecideTheRequestAndTheEnd) {
  fakezuv::LoginAnswer answer;
  answer.approve_index = 1;
  WireStage s("CarrierCatchTime = 200\nCarrierLostTime = 300\n", answer);
  ASSERT_TRUE(s.LogIn());
  const size_t ready = s.Lines("RX0");  // the login's ready line

  // 150 ms of CTS: no request.
  s.Cts(true);
  s.Reports(160);
  s.Cts(false);
  s.Reports(200);
  EXPECT_EQ(s.State(), LINK_IDLE);
  // 300 ms: one request, approved by the fake.
  s.Cts(true);
  s.Reports(320);
  ASSERT_TRUE(s.Settle([&] { return s.State() == LINK_TX; }));
  EXPECT_EQ(s.Lines("TX0"), 1u);
  // A gap of 200 ms keeps the transmission.
  s.Cts(false);
  s.Reports(200);
  s.Cts(true);
  s.Reports(200);
  EXPECT_EQ(s.State(), LINK_TX);
  // A longer one ends it: the captured speech goes out, then "RX0".
  s.Cts(false);
  s.Reports(360);
  EXPECT_NE(s.State(), LINK_TX);
  ASSERT_TRUE(s.Settle([&] { return s.Lines("RX0") == ready + 1; }));
  EXPECT_EQ(s.State(), LINK_IDLE);
  EXPECT_EQ(s.Lines("TX0"), 1u);
}

TEST(ManagerCarrierWireThreaded, CapturedSpeechReachesTheWireThroughTheCaptureFilter) {
  struct TCase {
    double Freq;
    double MinRatio;  // decoded RMS / sent RMS
    double MaxRatio;
  };
  const TCase cases[] = {{1000, 0.5, 1.5}, {200, 0.0, 0.05}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Freq);
    fakezuv::LoginAnswer answer;
    answer.approve_index = 1;
    WireStage s(
        "CarrierCatchTime = 0\n[Audio]\nInHpfEnabled = 1\nInHpfOrder = 40\n"
        "InHpfFreq = 300\n",
        answer);
    ASSERT_TRUE(s.LogIn());
    const size_t ready = s.Lines("RX0");
    s.SetTone(c.Freq, 8000);
    s.Cts(true);
    s.Report();
    ASSERT_TRUE(s.Settle([&] { return s.State() == LINK_TX; }));
    s.Reports(1400);
    s.Cts(false);
    s.Report();
    ASSERT_TRUE(s.Settle([&] { return s.Lines("RX0") == ready + 1; }));
    std::vector<int16_t> decoded;
    ASSERT_TRUE(fakezuv::DecodeClientSpeech(s.Conn().Items(), decoded));
    ASSERT_GE(decoded.size(), 30u * 320u);
    // The middle of the transmission, past the filter's and codec's start.
    double sum = 0.0;
    const size_t from = 10 * 320;
    const size_t to = decoded.size() - 5 * 320;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(decoded[i]) * decoded[i];
    const double ratio = std::sqrt(sum / static_cast<double>(to - from)) / (8000 / std::sqrt(2.0));
    EXPECT_GE(ratio, c.MinRatio);
    EXPECT_LE(ratio, c.MaxRatio);
  }
}

TEST(ManagerCarrierWireThreaded, ARefusedRequestGoesOutAgainEveryDelayWhileCtsStays) {
  WireStage s(
      "CarrierCatchTime = 0\nResetCosDetectorOnTxReject = 1\n"
      "ResetCosDetectorOnTxRejectDelay = 500\n",
      fakezuv::LoginAnswer());
  ASSERT_TRUE(s.LogIn());
  s.Cts(true);
  s.Report();
  ASSERT_TRUE(s.Settle([&] { return s.Lines("TX0") == 1; }));
  for (size_t n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // The protocol's refusal event, as a server's refusal raises it.
    s.a().ProtocolEvents().OnTxRefused();
    ASSERT_TRUE(s.Settle([&] { return s.State() == LINK_IDLE; }));
    const uint32_t refused = s.rig().Now();
    s.Reports(440);
    EXPECT_EQ(s.Lines("TX0"), n - 1);
    while (s.State() != LINK_TX_REQUEST && s.rig().Now() - refused < 1000) s.Report();
    EXPECT_GE(s.rig().Now() - refused, 500u);
    EXPECT_LE(s.rig().Now() - refused, 560u);
    ASSERT_TRUE(s.Settle([&] { return s.Lines("TX0") == n; }));
  }
}

}  // namespace
