// Local carrier detection in the engine: COS on the CTS line of a fake
// serial port through the real radio adapter (or a VOX line fed by the
// capture level), capture levels posted as the audio thread posts them,
// every 40 ms on the manual clock, and the transmit requests the state
// machine makes of the protocol.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "foundation/base/obx_exception.h"
#include "net/obx_snps_listen_thread.h"
#include "tests/engine/link_stage.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::EngineRig;
using linktest::LinkStage;

const char* const kCos = "/fake/cos";
constexpr int32_t kFullCaptureBlocks = 0x1000000;

class CarrierStage {
 public:
  // radio: the [Radio] keys; cos: the COS spec. The refusal and courtesy
  // sounds are off, so capture levels keep reaching the detector (a sound
  // resets it while it plays).
  explicit CarrierStage(const std::string& radio, const std::u16string& cos = u"COM:/fake/cos:CTS")
      : serial_(std::make_unique<fakeserial::FakeSerial>()) {
    serial_->AddPort(kCos);
    fakeserial::FakeSerial* serial = serial_.get();
    stage_ = std::make_unique<LinkStage>(
        "[Sounds]\nEnableReject = 0\nEnableCourtesy = 0\n[Radio]\n" + radio,
        [serial](EngineRig& rig) {
          serial->SetClock([&rig] { return rig.Now(); });
          rig.Factory.RadioMaker = [](const TZUVRadioContext& c) {
            return std::make_unique<TZUVRadioAdapter>(c);
          };
        });
    m().SetRadioActiveNow(false);
    std::u16string error;
    EXPECT_TRUE(m().SetSignalLine(ist_COS, cos, error)) << enginetest::U8(error);
    m().SetRadioActiveNow(true);
    // A command channel's listener reports its binding from its own thread:
    // that record is taken here, before the counts and wake-ups are checked.
    if (TSynapseListenerThread* listener = m().Listener()) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return listener->Listening(); }));
      a().Pass(rig().Advance(0));
      rig().Pump();
    }
  }
  ~CarrierStage() {
    stage_.reset();  // the ports go before the fake's table
  }

  LinkStage& t() { return *stage_; }
  TZUVManager& m() { return stage_->m(); }
  TZUVManagerTestAccess& a() { return stage_->a(); }
  EngineRig& rig() { return stage_->rig(); }

  void Cts(bool on) { serial_->SetInputs(kCos, on ? TIOCM_CTS : 0); }
  // One capture report 40 ms after the last, dispatched in its pass.
  void Report(uint32_t level = 100) {
    rig().Audio().Cb().OnCaptureLevel(level, 1);
    a().Pass(rig().Advance(40));
    rig().Pump();
  }
  // Reports for ms (in steps of 40 ms).
  void Reports(uint32_t ms, uint32_t level = 100) {
    for (uint32_t t = 0; t < ms; t += 40) Report(level);
  }
  // The transmit requests made of the protocol: "1|0" a full one, "0|1" the
  // request line alone.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& c : rig().Calls.Of("protocol", "RequestTx")) out.push_back(c.Args);
    return out;
  }
  std::vector<uint32_t> RequestTicks() {
    std::vector<uint32_t> out;
    for (const auto& c : rig().Calls.Of("protocol", "RequestTx")) out.push_back(c.Tick);
    return out;
  }
  int Count(const std::string& worker, const std::string& name) {
    return static_cast<int>(rig().Calls.Of(worker, name).size());
  }

 private:
  std::unique_ptr<fakeserial::FakeSerial> serial_;
  std::unique_ptr<LinkStage> stage_;
};

TEST(ManagerCarrier, ACtsPulseShorterThanTheCatchTimeRequestsNothing) {
  CarrierStage s("CarrierCatchTime = 200\n");
  s.a().LogIn();
  s.Reports(80);
  s.Cts(true);
  s.Reports(160);  // 150 ms of carrier, read at four reports
  s.Cts(false);
  s.Reports(200);
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_EQ(s.t().State(), LINK_IDLE);
  // The rise asked for full capture, the drop for background capture.
  EXPECT_EQ(s.Count("audio", "CaptStart"), 1);
  EXPECT_EQ(s.rig().Audio().Mode(), AMODE_CAPT_BACK);
  EXPECT_FALSE(s.t().HasEvent("OnCarrierOn"));

  s.Cts(true);
  s.Reports(320);
  EXPECT_EQ(s.Requests(), (std::vector<std::string>{"1|0"}));
  EXPECT_EQ(s.t().State(), LINK_TX_REQUEST);
  EXPECT_TRUE(s.t().HasEvent("OnCarrierOn"));
}

TEST(ManagerCarrier, TheLostTimeBridgesShortGapsAndEndsTheTransmissionAfterALongerOne) {
  CarrierStage s("CarrierCatchTime = 0\nCarrierLostTime = 300\n");
  s.a().LogIn();
  s.Cts(true);
  s.Report();
  ASSERT_EQ(s.t().State(), LINK_TX_REQUEST);
  s.t().Post(97);  // approved
  ASSERT_EQ(s.t().State(), LINK_TX);
  s.Cts(false);
  s.Reports(200);
  s.Cts(true);
  s.Reports(120);
  EXPECT_EQ(s.t().State(), LINK_TX);
  EXPECT_EQ(s.Count("protocol", "EndCapture"), 0);
  s.Cts(false);
  s.Reports(280);  // read from 0 to 240 ms after the drop
  EXPECT_EQ(s.t().State(), LINK_TX);
  s.Reports(80);  // 320 ms
  EXPECT_EQ(s.t().State(), LINK_TX_ENDING);
  EXPECT_EQ(s.Count("protocol", "EndCapture"), 1);
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(ManagerCarrier, ACarrierWhileNotConnectedRequestsNothingAndResultsInNoConnection) {
  CarrierStage s("CarrierCatchTime = 0\n");
  ASSERT_EQ(s.t().State(), LINK_DISCONNECTED);
  s.Cts(true);
  s.Reports(80);
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_EQ(s.a().TxResult(), 1);
  EXPECT_EQ(s.rig().Audio().Mode(), AMODE_CAPT_BACK);
  s.Cts(false);
  s.Report();
  // The carrier's end tells of the missing connection.
  EXPECT_EQ(s.t().Sounds(), (std::vector<std::string>{std::to_string(csnd_NoConnection) + "|0"}));
}

TEST(ManagerCarrier, ARefusedRequestIsRepeatedOncePerDelayWhileTheCarrierStays) {
  CarrierStage s(
      "CarrierCatchTime = 0\nResetCosDetectorOnTxReject = 1\n"
      "ResetCosDetectorOnTxRejectDelay = 500\n");
  s.a().LogIn();
  s.Cts(true);
  s.Report();
  ASSERT_EQ(s.Requests().size(), 1u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s.t().Post(96);  // refused
    ASSERT_EQ(s.t().State(), LINK_IDLE);
    const uint32_t refused_at = s.rig().Now();
    EXPECT_TRUE(s.a().CosRefused());
    // The carrier stays.
    s.Reports(440);
    EXPECT_EQ(s.Requests().size(), 1u + round);
    s.Reports(80);
    ASSERT_EQ(s.Requests().size(), 2u + round);
    const uint32_t gap = s.RequestTicks().back() - refused_at;
    EXPECT_GE(gap, 500u);
    EXPECT_LT(gap, 540u);
    EXPECT_EQ(s.t().State(), LINK_TX_REQUEST);
  }
  // The carrier-on event came once: the carrier never went.
  int on = 0;
  for (const std::string& e : s.t().Events()) on += e == "OnCarrierOn";
  EXPECT_EQ(on, 1);
}

TEST(ManagerCarrier, ARefusalWithDelay0ResetsTheDetectorSoTheCarrierRisesAnew) {
  CarrierStage s(
      "CarrierCatchTime = 200\nResetCosDetectorOnTxReject = 1\n"
      "ResetCosDetectorOnTxRejectDelay = 0\n");
  s.a().LogIn();
  s.Cts(true);
  s.Reports(240);
  ASSERT_EQ(s.Requests().size(), 1u);
  s.t().Post(96);
  EXPECT_EQ(s.a().TxResult(), 0);
  EXPECT_FALSE(s.a().LocalCarrier());
  EXPECT_EQ(s.Count("audio", "CaptStart"), 1);
  // The next reading is a rise: full capture and a new catch time.
  s.Reports(160);
  EXPECT_EQ(s.Count("audio", "CaptStart"), 2);
  EXPECT_EQ(s.Requests().size(), 1u);
  s.Reports(80);
  EXPECT_EQ(s.Requests().size(), 2u);
}

TEST(ManagerCarrier, CosAfterAConfirmedEndIsIgnoredUntilTheSquelchHasSettled) {
  CarrierStage s("CarrierCatchTime = 0\nSquelchSettlingTime = 400\n");
  s.a().LogIn();
  s.Reports(400);  // the period of the start has run out
  s.Cts(true);
  s.Report();
  s.t().Post(97);
  s.Cts(false);
  s.Report();
  ASSERT_EQ(s.t().State(), LINK_TX_ENDING);
  s.t().Post(121);  // the end confirmed: the protect period starts
  ASSERT_EQ(s.t().State(), LINK_IDLE);
  const uint32_t confirmed = s.rig().Now();
  s.Cts(true);  // the squelch opens as the transmitter drops
  while (s.rig().Now() - confirmed < 360) s.Report();
  EXPECT_EQ(s.Requests().size(), 1u);
  EXPECT_FALSE(s.a().LocalCarrier());
  // Once the period has run out the carrier counts (a new rise).
  s.Reports(80);
  EXPECT_EQ(s.Requests().size(), 2u);
  EXPECT_GE(s.RequestTicks().back() - confirmed, 400u);
}

TEST(ManagerCarrier, AResetLeavesNoCarrierForALaterApprovalToFind) {
  CarrierStage s("CarrierCatchTime = 0\n");
  s.a().LogIn();
  s.Cts(true);
  s.Report();
  ASSERT_EQ(s.t().State(), LINK_TX_REQUEST);
  // Network speech wins over the request and resets the detector; the
  // carrier drops while the speech plays (no capture reports meanwhile).
  s.t().PutStart(u"A");
  s.t().PutData(2);
  s.t().PutStop();
  s.t().Pass();
  s.Cts(false);
  s.t().AllAudioOut();
  s.t().PlaySoundThrough(csnd_RadioEOT);
  ASSERT_EQ(s.t().State(), LINK_IDLE);
  EXPECT_FALSE(s.a().LocalCarrier());
  s.Report();
  // A request of the command channel is approved: with no carrier the
  // transmission ends at once instead of running with nothing to end it.
  s.t().Post(3);
  ASSERT_EQ(s.t().State(), LINK_TX_REQUEST);
  s.t().Post(97);
  EXPECT_EQ(s.t().State(), LINK_IDLE);
  EXPECT_FALSE(s.a().LightOn());
}

TEST(ManagerCarrier, VoxReadsTheCaptureLevel) {
  CarrierStage s("CarrierCatchTime = 0\nCarrierLostTime = 0\n", u"VOX:300");
  s.a().LogIn();
  s.Reports(80, 299);
  EXPECT_TRUE(s.Requests().empty());
  // The amplitude is the level word's low 24 bits.
  s.Report(300 | kFullCaptureBlocks);
  EXPECT_EQ(s.Requests(), (std::vector<std::string>{"1|0"}));
  s.t().Post(97);
  s.Report(5000);
  EXPECT_EQ(s.t().State(), LINK_TX);
  s.Report(120);
  EXPECT_EQ(s.t().State(), LINK_TX_ENDING);
}

TEST(ManagerCarrier, LevelsFeedTheDetectorOnlyWhereTheyMayAndResetItElsewhere) {
  struct TCase {
    const char* Name;
    uint8_t State;
    TZUVSoundMode Mode;
    bool RadioActive;
    bool CosDisabled;
    bool Feeds;  // a rise is seen (full capture asked for)
  };
  const TCase cases[] = {
      {"idle", LINK_IDLE, msm_Normal, true, false, true},
      {"a transit sound", LINK_TX_REQUEST, msm_Transit, true, false, true},
      {"transmission ending (flag bit 5)", LINK_TX_ENDING, msm_Normal, true, false, false},
      {"reception (flag bit 5)", LINK_RX, msm_Normal, true, false, false},
      {"a service sound", LINK_IDLE, msm_Service, true, false, false},
      {"an announcement", LINK_IDLE, msm_Hour, true, false, false},
      {"COS disabled", LINK_IDLE, msm_Normal, true, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CarrierStage s("CarrierCatchTime = 200\n");
    s.a().LogIn();
    s.a().SetLinkState(c.State);
    s.a().SetSoundMode(c.Mode);
    s.a().SetCarrierDetectionDisabled(c.CosDisabled);
    s.Cts(true);
    s.Report();
    EXPECT_EQ(s.Count("audio", "CaptStart"), c.Feeds ? 1 : 0);
    EXPECT_EQ(s.a().CarrierDetector().LastReading(), c.Feeds);
    EXPECT_EQ(s.a().CarrierDetector().CatchPending(), c.Feeds);
  }
}

TEST(ManagerCarrier, WithTheRadioInactiveCosReadsNoCarrier) {
  CarrierStage s("CarrierCatchTime = 0\n");
  s.a().LogIn();
  s.Cts(true);
  s.m().SetRadioActiveNow(false);
  s.Reports(120);
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_EQ(s.Count("radio", "GetSignal"), 0);
}

TEST(ManagerCarrier, TheInitialProtectTimeHoldsTheFirstCatchOnly) {
  CarrierStage s("CarrierCatchTime = 80\nCarrierLostTime = 0\n");
  s.m().SetInitCarrierProtectTime(1000);
  s.a().LogIn();
  s.Cts(true);
  s.Reports(960);
  EXPECT_TRUE(s.Requests().empty());
  s.Reports(80);
  ASSERT_EQ(s.Requests().size(), 1u);
  s.t().Post(97);
  s.Cts(false);
  s.Report();
  s.t().Post(121);
  // The next carrier waits only the catch time.
  s.Cts(true);
  s.Reports(120);
  EXPECT_EQ(s.Requests().size(), 2u);
}

// An audio thread whose first full-capture request fails.
class FailingCaptureAudio : public enginetest::TestAudio {
 public:
  using TestAudio::TestAudio;
  int32_t CaptStart() override {
    if (fail_.exchange(false)) throw Exception("device gone");
    return TestAudio::CaptStart();
  }

 private:
  std::atomic<bool> fail_{true};
};

TEST(ManagerCarrier, AFailedFullCaptureRequestIsRaisedWithTheStepsNameAndTriedAgain) {
  LinkStage t("", [](EngineRig& rig) {
    rig.Factory.AudioMaker = [&rig](const TZUVAudioContext& c) {
      return std::make_unique<FailingCaptureAudio>(c, rig.Calls);
    };
  });
  t.a().LogIn();
  t.rig().Radio().SetInput(true);
  t.Post(48, 0, 100);
  EXPECT_EQ(t.LoopErrors(),
            (std::vector<std::string>{"ERROR: ZUV main loop: _CheckCos: device gone"}));
  // Nothing was decided; the next reading is a rise and the request goes.
  EXPECT_TRUE(t.rig().Calls.Of("protocol", "RequestTx").empty());
  EXPECT_FALSE(t.a().CarrierDetector().CarrierActive());
  t.Post(48, 0, 100);
  EXPECT_EQ(t.rig().Calls.Of("protocol", "RequestTx").size(), 1u);
  EXPECT_EQ(t.State(), LINK_TX_REQUEST);
}

}  // namespace

// ---- Which capture levels wake the engine.

namespace {

// Posts one capture level as the audio thread does; true when it woke the
// engine's waiter (the wake-ups before it are taken first).
bool PostWakes(CarrierStage& s, uint32_t level) {
  TWaiter2LinuxEventfd& waiter = s.a().Core().Waiter;
  while (waiter.Wait(0) != wr_Timeout) {
  }
  s.rig().Audio().Cb().OnCaptureLevel(level, 1);
  return waiter.Wait(0) != wr_Timeout;
}

}  // namespace

// A level that no decision waits on is queued without a wake-up and taken by
// the next pass: a carrier on a line that ignores the level is caught there,
// and while the detector decides every level wakes the engine.
TEST(ManagerCarrierWakes, QuietLevelsWaitForThePassAndStillReachTheDetector) {
  CarrierStage s("CarrierCatchTime = 80\nCarrierLostTime = 0\n");
  s.a().LogIn();
  s.Reports(40);  // a pass has published what the levels must wake for
  EXPECT_FALSE(PostWakes(s, 100));
  EXPECT_FALSE(PostWakes(s, 0xFFFFFF));
  EXPECT_EQ(s.a().Core().Queue.Count(), 2);
  s.a().Pass(s.rig().Advance(130));  // the pass timer's own pass
  EXPECT_EQ(s.a().Core().Queue.Count(), 0);

  s.Cts(true);
  EXPECT_FALSE(PostWakes(s, 100));
  s.a().Pass(s.rig().Advance(130));
  EXPECT_EQ(s.Count("audio", "CaptStart"), 1);  // the catch runs
  for (int i = 0; i < 2; ++i) {                 // the catch time, 80 ms
    EXPECT_TRUE(PostWakes(s, 100));
    s.a().Pass(s.rig().Advance(40));
  }
  s.rig().Pump();
  EXPECT_EQ(s.Requests(), (std::vector<std::string>{"1|0"}));
  // Blocks waiting for the protocol always wake it.
  EXPECT_TRUE(PostWakes(s, kFullCaptureBlocks | 100));
}

// With VOX on COS the levels that could read a carrier wake the engine at
// once; the ones below the threshold wait for the pass.
TEST(ManagerCarrierWakes, VoxLevelsWakeFromTheThresholdUp) {
  CarrierStage s("CarrierCatchTime = 0\nCarrierLostTime = 0\n", u"VOX:300");
  s.a().LogIn();
  s.Reports(40);
  EXPECT_FALSE(PostWakes(s, 299));
  s.a().Pass(s.rig().Advance(130));
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_TRUE(PostWakes(s, 300));
  s.a().Pass(s.rig().Advance(40));
  s.rig().Pump();
  EXPECT_EQ(s.Requests(), (std::vector<std::string>{"1|0"}));
  // The carrier is on: its end is a level below the threshold, which wakes.
  EXPECT_TRUE(PostWakes(s, 10));
}

// Whoever follows the levels (the input meter, an amplitude client) has
// every one at once; once they are gone, the next pass stops the wake-ups.
TEST(ManagerCarrierWakes, MeterAndAmplitudeClientsHaveEveryLevelAtOnce) {
  CarrierStage s("\n" + enginetest::CommandChannelIni());
  s.Reports(40);
  ASSERT_FALSE(PostWakes(s, 100));
  s.m().SetMeterMode(true);
  s.a().Pass(s.rig().Advance(130));
  EXPECT_TRUE(PostWakes(s, 100));
  s.m().SetMeterMode(false);
  s.rig().Command().has_amplitude_.store(true);
  s.a().Pass(s.rig().Advance(130));
  EXPECT_TRUE(PostWakes(s, 100));
  s.rig().Command().has_amplitude_.store(false);
  s.a().Pass(s.rig().Advance(130));
  EXPECT_FALSE(PostWakes(s, 100));
}

// ---- Which playback levels wake the engine.

namespace {

// Posts one playback level as the audio thread does; true when it woke the
// engine's waiter (the wake-ups before it are taken first).
bool PlayWakes(CarrierStage& s, uint32_t level) {
  TWaiter2LinuxEventfd& waiter = s.a().Core().Waiter;
  while (waiter.Wait(0) != wr_Timeout) {
  }
  s.rig().Audio().Cb().OnPlayLevel(level, AMODE_PLAY);
  return waiter.Wait(0) != wr_Timeout;
}

}  // namespace

// A playback level that is only an amplitude waits for the next pass; one
// that says more (all out, silence, the card lost or back) wakes the engine
// at once, and so does every level while an amplitude client follows them or
// a reception's break-in check reads COS with each. "Draining" alone (the
// queue empty between two packets of an over) wakes it only while its log
// line is on.
TEST(ManagerCarrierWakes, PlainPlaybackLevelsWaitForThePass) {
  struct TCase {
    bool break_in;
    bool log_empty;
  };
  for (const TCase c : {TCase{false, false}, TCase{true, false}, TCase{false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "break-in " << c.break_in << ", empty-buffer log " << c.log_empty);
    CarrierStage s(std::string(c.break_in ? "RxCarrierDetection = 1\n" : "") +
                   (c.log_empty ? "[System]\nLogGotEmptyBuffer = 1\n" : "") + "\n" +
                   enginetest::CommandChannelIni());
    s.a().LogIn();
    s.t().PutStart(u"A");
    s.t().Pass();
    ASSERT_EQ(s.t().State(), LINK_RX);
    s.t().Pass();  // published from the reception's state
    EXPECT_EQ(PlayWakes(s, 1000), c.break_in);
    EXPECT_EQ(PlayWakes(s, kAudioLevelSounding | 10), c.break_in || c.log_empty);
    for (const uint32_t flagged : {kAudioLevelQueued, kAudioLevelAllOut, kAudioLevelSilence,
                                   kAudioLevelDeviceLost, kAudioLevelDeviceBack}) {
      EXPECT_TRUE(PlayWakes(s, flagged | 10)) << flagged;
    }
    s.rig().Command().has_amplitude_.store(true);
    s.t().Pass();
    EXPECT_TRUE(PlayWakes(s, 1000));
    EXPECT_TRUE(PlayWakes(s, kAudioLevelSounding | 10));
    s.rig().Command().has_amplitude_.store(false);
    s.t().Pass();
    EXPECT_EQ(PlayWakes(s, 1000), c.break_in);
    // A quiet level is still dispatched by the next pass.
    s.t().Pass();
    EXPECT_EQ(s.a().Core().Queue.Count(), 0);
  }
}
