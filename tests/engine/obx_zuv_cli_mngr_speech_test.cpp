// The speech and level paths through the engine: captured blocks to the
// protocol's capture FIFO, network speech to the audio thread, each through
// the filter and gain control of its direction; the staged capture level,
// meter mode, the amplitude lines and level events; a sound's playback start
// keeps its mode; the break-in request at its rise and at most once a
// second. The rig's stand-ins, passes on the manual clock, real pool blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/obx_agc.h"
#include "audio/dsp/obx_hpf.h"
#include "config/types/obx_zuv_audio_settings.h"
#include "tests/engine/link_stage.h"

namespace {

using enginetest::EngineRig;
using linktest::LinkStage;

constexpr int32_t kBlock = 320;
constexpr uint32_t kBlocksOut = 0x1000000;

// A sine of freq Hz and peak amplitude, continuing its phase across blocks.
class Tone {
 public:
  Tone(double freq, double peak) : step_(2.0 * M_PI * freq / 8000.0), peak_(peak) {}
  void Fill(float* samples) {
    for (int32_t i = 0; i < kBlock; ++i) {
      samples[i] = static_cast<float>(peak_ * std::sin(phase_));
      phase_ += step_;
    }
  }

 private:
  double step_;
  double peak_;
  double phase_ = 0.0;
};

double Rms(const std::vector<float>& v, size_t from) {
  double s = 0.0;
  for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]) * v[i];
  return v.size() > from ? std::sqrt(s / static_cast<double>(v.size() - from)) : 0.0;
}

double Db(double ratio) {
  return 20.0 * std::log10(ratio);
}

int32_t Peak(const float* s) {
  float p = 0.0f;
  for (int32_t i = 0; i < kBlock; ++i) p = std::max(p, std::fabs(s[i]));
  return static_cast<int32_t>(p);
}

class SpeechStage {
 public:
  // The command channel is on, so the amplitude client's stand-in exists;
  // on a free port of its own, so no test beside this one reaches it.
  explicit SpeechStage(const std::string& ini, uint32_t options = 0)
      : t_(enginetest::CommandChannelIni() + ini, nullptr, options) {
    rig().Audio().OnPlayBlocks = [this](void* const* blocks, int32_t n) {
      for (int32_t i = 0; i < n; ++i) {
        const float* s = static_cast<const float*>(blocks[i]);
        played_.insert(played_.end(), s, s + kBlock);
      }
    };
    rig().Command().has_amplitude_.store(true);
  }

  LinkStage& t() { return t_; }
  EngineRig& rig() { return t_.rig(); }
  TZUVManagerTestAccess& a() { return t_.a(); }
  TZUVManager& m() { return t_.m(); }

  // n captured blocks of the tone into the audio thread's capture FIFO.
  void Capture(Tone& tone, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      void* block = nullptr;
      ASSERT_EQ(m().Pool().FreeList.GetArray(&block, 1), 1);
      tone.Fill(static_cast<float*>(block));
      rig().Audio().CaptureFifo().PushArray(&block, 1);
    }
  }
  // Takes every block the protocol was given, in order, back to the pool.
  std::vector<float> TakeSent() {
    std::vector<float> out;
    void* blocks[64];
    for (;;) {
      const int32_t n = a().Core().Fifo3.PopArray(blocks, 64);
      if (n <= 0) break;
      for (int32_t i = 0; i < n; ++i) {
        const float* s = static_cast<const float*>(blocks[i]);
        out.insert(out.end(), s, s + kBlock);
      }
      m().Pool().FreeList.PutArray(blocks, n);
    }
    return out;
  }
  // Network speech: n blocks of the tone through the flat queue.
  void Receive(Tone& tone, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      TZUVQueueFlatRecord r;
      r.Kind = QCMD_PLAY_DATA;
      ASSERT_EQ(m().Pool().FreeList.GetArray(&r.Block, 1), 1);
      tone.Fill(static_cast<float*>(r.Block));
      ASSERT_TRUE(m().FlatQueue().Put(r));
    }
    t_.Pass();
  }
  // The amplitude lines, "letter|value".
  std::vector<std::string> Amplitudes() {
    std::vector<std::string> out;
    for (const auto& c : rig().Calls.Of("command", "QueueAmplitude")) out.push_back(c.Args);
    return out;
  }
  std::vector<float>& Played() { return played_; }

 private:
  LinkStage t_;
  std::vector<float> played_;
};

std::string Audio(const std::string& keys) {
  return "[Audio]\n" + keys;
}

// ---- Captured speech.

TEST(SpeechPaths, CapturedBlocksGoToTheProtocolAsTheyAreWithTheLevelTimesInGainK) {
  SpeechStage s(Audio("InGainK = 2.5\n"));
  s.a().LogIn();
  s.a().SetLinkState(LINK_TX);
  Tone tone(1000, 8000);
  s.Capture(tone, 3);
  s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 1000));
  std::vector<float> sent = s.TakeSent();
  ASSERT_EQ(sent.size(), 3u * kBlock);
  Tone reference(1000, 8000);
  std::vector<float> want(3 * kBlock);
  for (int i = 0; i < 3; ++i) reference.Fill(want.data() + i * kBlock);
  EXPECT_EQ(sent, want);
  // Background capture: B; the staged value is the amplitude x InGainK.
  s.t().Post(48, 0, 400);
  EXPECT_EQ(s.Amplitudes(), (std::vector<std::string>{"C|2500", "B|1000"}));
  // Outside states 6 and 8 the blocks stay for the audio thread's trim.
  s.a().SetLinkState(LINK_IDLE);
  s.Capture(tone, 2);
  s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 10));
  EXPECT_TRUE(s.TakeSent().empty());
  s.t().CheckPoolBack();
}

TEST(SpeechPaths, TheCaptureFilterPassesSpeechAndStopsLowTones) {
  struct TCase {
    double Freq;
    double MaxDb;
    double MinDb;
  };
  const TCase cases[] = {{1000, 0.5, -0.5}, {200, -60, -400}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Freq);
    SpeechStage s(Audio("InHpfEnabled = 1\nInHpfOrder = 40\nInHpfFreq = 300\n"));
    s.a().LogIn();
    s.a().SetLinkState(LINK_TX);
    Tone tone(c.Freq, 10000);
    for (int i = 0; i < 10; ++i) {
      s.Capture(tone, 5);
      s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 10000));
    }
    const std::vector<float> sent = s.TakeSent();
    ASSERT_EQ(sent.size(), 50u * kBlock);
    // The filter has settled after the first quarter second.
    const double db = Db(Rms(sent, 10 * kBlock) / (10000 / std::sqrt(2.0)));
    EXPECT_LE(db, c.MaxDb);
    EXPECT_GE(db, c.MinDb);
    EXPECT_EQ(s.a().HpfLoadedSet(), 1);
  }
}

TEST(SpeechPaths, TheCaptureGainRaisesAQuietToneAndTheProcessedPeakIsStaged) {
  SpeechStage s(Audio(
      "InAGCEnabled = 1\nInAGCLevel = 90\nInAGCMaxGain = 20\nInAGCTimeConst = 5\nInGainK = 3\n"));
  s.a().LogIn();
  s.a().SetLinkState(LINK_TX);
  Tone tone(1000, 1000);
  int32_t first_peak = 0;
  int32_t last_peak = 0;
  for (int i = 0; i < 20; ++i) {
    s.Capture(tone, 2);
    s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 1000));
    const std::vector<float> sent = s.TakeSent();
    ASSERT_EQ(sent.size(), 2u * kBlock);
    const int32_t peak = std::max(Peak(sent.data()), Peak(sent.data() + kBlock));
    if (i == 0) first_peak = peak;
    last_peak = peak;
    // The staged level is the processed peak, not 1000 x InGainK.
    EXPECT_EQ(s.Amplitudes().back(), "C|" + std::to_string(peak));
  }
  EXPECT_GT(last_peak, 3 * first_peak);
  EXPECT_LE(last_peak, 29491);  // the target level
}

TEST(SpeechPaths, TheOptionBitsSwitchBothFiltersAndGainControlsOff) {
  const std::string all = Audio(
      "InHpfEnabled = 1\nOutHpfEnabled = 1\nInAGCEnabled = 1\nOutAGCEnabled = 1\n"
      "InAGCMaxGain = 20\nOutAGCMaxGain = 20\n");
  SpeechStage s(all, kMngrOptNoAgc | kMngrOptNoHpf);
  s.a().LogIn();
  s.a().SetLinkState(LINK_TX);
  Tone tone(200, 3000);
  s.Capture(tone, 4);
  s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 500));
  std::vector<float> sent = s.TakeSent();
  Tone reference(200, 3000);
  std::vector<float> want(4 * kBlock);
  for (int i = 0; i < 4; ++i) reference.Fill(want.data() + i * kBlock);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(s.Amplitudes().back(), "C|500");
  EXPECT_EQ(s.a().HpfLoadedSet(), 0);
  s.t().CheckPoolBack();
}

TEST(SpeechPaths, OneFilterStateServesBothDirectionsAndIsReloadedOnlyOnAChange) {
  SpeechStage s(
      Audio("InHpfEnabled = 1\nInHpfOrder = 10\nInHpfFreq = 400\n"
            "OutHpfEnabled = 1\nOutHpfOrder = 20\nOutHpfFreq = 300\n"));
  s.a().LogIn();
  s.a().SetLinkState(LINK_TX);
  THpfDesign design;
  DesignHighPass(design, 10, 400);
  THpfState reference;
  HpfInitState(reference, design);
  std::vector<float> want(kBlock);
  Tone tone(350, 9000);
  Tone ref_tone(350, 9000);
  // Two capture reports: the history carries over (one continuous filter).
  for (int i = 0; i < 2; ++i) {
    s.Capture(tone, 1);
    s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 1));
    ref_tone.Fill(want.data());
    RunHighPass(reference, want.data(), want.data(), kBlock);
    EXPECT_EQ(s.TakeSent(), want) << i;
  }
  // A playback block needs set 2: the capture after it starts afresh.
  s.a().SetLinkState(LINK_RX);
  Tone other(1000, 100);
  s.Receive(other, 1);
  EXPECT_EQ(s.a().HpfLoadedSet(), 2);
  s.a().SetLinkState(LINK_TX);
  s.Capture(tone, 1);
  s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 1));
  HpfInitState(reference, design);
  ref_tone.Fill(want.data());
  RunHighPass(reference, want.data(), want.data(), kBlock);
  EXPECT_EQ(s.TakeSent(), want);
  EXPECT_EQ(s.a().HpfLoadedSet(), 1);
}

TEST(SpeechPaths, TheFilterDebugLinesComeOnlyWithLogHpf) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    SpeechStage s(Audio("InHpfEnabled = 1\nOutHpfEnabled = 1\n") +
                  (on ? "[System]\nLogHpf = 1\n" : ""));
    s.a().LogIn();
    s.a().SetLinkState(LINK_TX);
    Tone tone(1000, 1000);
    s.Capture(tone, 3);
    s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 1));
    s.a().SetLinkState(LINK_RX);
    s.Receive(tone, 2);
    s.TakeSent();
    EXPECT_EQ(s.rig().LogLinesWith("DEBUG: HPF_IN: Block: _copy_from_Audio_to_Proto_TX").size(),
              on ? 3u : 0u);
    EXPECT_EQ(s.rig().LogLinesWith("DEBUG: HPF_OUT: Block: __cmd_play_data").size(), on ? 2u : 0u);
  }
}

// ---- Network speech.

TEST(SpeechPaths, NetworkSpeechPlaysThroughThePlaybackFilterAndGain) {
  struct TCase {
    const char* Name;
    std::string Keys;
    double Freq;
    double Peak;
    double MinDb;
    double MaxDb;
  };
  const TCase cases[] = {
      {"no processing", "", 1000, 10000, -0.01, 0.01},
      {"filter, 1 kHz", "OutHpfEnabled = 1\nOutHpfOrder = 40\nOutHpfFreq = 300\n", 1000, 10000,
       -0.5, 0.5},
      {"filter, 200 Hz", "OutHpfEnabled = 1\nOutHpfOrder = 40\nOutHpfFreq = 300\n", 200, 10000,
       -400, -60},
      {"gain control, a quiet tone", "OutAGCEnabled = 1\nOutAGCMaxGain = 20\nOutAGCTimeConst = 5\n",
       1000, 1000, 6, 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SpeechStage s(Audio(c.Keys));
    s.a().LogIn();
    s.t().PutStart(u"A");
    s.t().Pass();
    ASSERT_EQ(s.t().State(), LINK_RX);
    Tone tone(c.Freq, c.Peak);
    for (int i = 0; i < 10; ++i) s.Receive(tone, 5);
    ASSERT_EQ(s.Played().size(), 50u * kBlock);
    // The last second against the input.
    const double db = Db(Rms(s.Played(), 25 * kBlock) / (c.Peak / std::sqrt(2.0)));
    EXPECT_GE(db, c.MinDb);
    EXPECT_LE(db, c.MaxDb);
    s.t().CheckPoolBack();
  }
}

TEST(SpeechPaths, ASoundsPlaybackKeepsItsModeAndNetworkSpeechReturnsToNormal) {
  SpeechStage s("");
  s.a().LogIn();
  // A refused request plays its sound into the radio: the playback start
  // keeps msm_Service, so the end of the sound is taken for its own end.
  s.t().Post(3);
  ASSERT_EQ(s.t().State(), LINK_TX_REQUEST);
  s.t().Post(96);
  ASSERT_EQ(s.m().SoundMode(), msm_Service);
  s.t().SoundStarts(csnd_Reject);
  EXPECT_EQ(s.rig().Calls.Of("audio", "PlayStart").size(), 1u);
  EXPECT_EQ(s.m().SoundMode(), msm_Service);
  EXPECT_TRUE(s.t().Ptt());
  s.t().SoundBlocks(2);
  s.t().SoundSourceEnds();
  s.t().AllAudioOut();
  EXPECT_EQ(s.m().SoundMode(), msm_Normal);
  EXPECT_FALSE(s.t().Ptt());
  // Network speech starts in the normal mode.
  s.t().PutStart(u"A");
  s.t().Pass();
  EXPECT_EQ(s.t().State(), LINK_RX);
  EXPECT_EQ(s.m().SoundMode(), msm_Normal);
  s.t().CheckPoolBack();
}

TEST(SpeechPaths, PlaybackStartAsksForTheBufferLimitAndTheLeadTime) {
  SpeechStage s("[Radio]\nCTCSSWakeTime = 300\n[Audio]\nOutBufferLimitTime = 1500\n");
  s.a().LogIn();
  s.t().PutStart(u"A");
  s.t().Pass();
  const auto starts = s.rig().Calls.Of("audio", "PlayStart");
  ASSERT_EQ(starts.size(), 1u);
  // PTT was not keyed: the CTCSS wake time leads; the limit counts from the
  // reception's start; speech asks for its block of margin, which the audio
  // thread leaves out behind a prebuffer.
  EXPECT_EQ(starts[0].Args, "300|1500|0|1");
  s.rig().Advance(700);
  s.t().PutStart(u"B");  // a new speaker while the playback runs
  s.t().Pass();
  const auto limits = s.rig().Calls.Of("audio", "SetPlayBufferLimit");
  ASSERT_FALSE(limits.empty());
  EXPECT_EQ(limits.back().Args, "2210");  // 710 ms since the start + 1500
  EXPECT_EQ(s.rig().Calls.Of("audio", "PlayStart").size(), 1u);
}

TEST(SpeechPaths, PlaybackLeadIsTheCtcssWakeTimeAndABlockForSpeech) {
  // No whole buffer of silence ahead of network speech: the CTCSS wake time
  // of a transmitter just keyed (rounded to buffers by the audio thread),
  // and the one block of margin for speech that arrives in real time. A
  // sound's blocks are all there at once: it asks for no margin.
  struct TCase {
    const char* Name;
    const char* Ini;
    bool Sound;
    const char* Lead;  // prebuffer ms, then the lead blocks
  };
  const TCase cases[] = {
      {"speech", "", false, "0|1"},
      {"speech, CTCSS 300", "[Radio]\nCTCSSWakeTime = 300\n", false, "300|1"},
      {"speech, CTCSS 40", "[Radio]\nCTCSSWakeTime = 40\n", false, "40|1"},
      {"sound", "", true, "0|0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SpeechStage s(c.Ini);
    s.a().LogIn();
    if (c.Sound) {
      s.t().Post(3);
      s.t().Post(96);
      s.t().SoundStarts(csnd_Reject);
    } else {
      s.t().PutStart(u"A");
      s.t().Pass();
    }
    const auto starts = s.rig().Calls.Of("audio", "PlayStart");
    ASSERT_EQ(starts.size(), 1u);
    // "prebuffer|limit|silent|lead"
    const std::string& a = starts[0].Args;
    const std::string got = a.substr(0, a.find('|')) + a.substr(a.rfind('|'));
    EXPECT_EQ(got, c.Lead) << a;
  }
}

// ---- Levels.

TEST(SpeechPaths, AmplitudeLinesCarryTheirLetterOnlyWhileAClientIsConnected) {
  SpeechStage s("");
  s.a().LogIn();
  s.t().Post(48, 0, 700);  // background capture
  s.a().SetLinkState(LINK_TX);
  s.t().Post(48, 0, static_cast<int32_t>(kBlocksOut | 800));
  s.a().SetLinkState(LINK_IDLE);
  s.t().Post(49, 0, 900);  // a sound plays
  s.t().PutStart(u"A");
  s.t().Pass();
  s.t().Post(49, 0, 1000);  // network speech
  EXPECT_EQ(s.Amplitudes(), (std::vector<std::string>{"B|700", "C|800", "P|900", "R|1000"}));
  s.rig().Command().has_amplitude_.store(false);
  s.t().Post(48, 0, 5);
  s.t().Post(49, 0, 5);
  EXPECT_EQ(s.Amplitudes().size(), 4u);
}

TEST(SpeechPaths, LevelReportsFireTheLevelEvents) {
  std::vector<std::string> seen;
  // The level events are not among the rig's recorders (they come 25 times
  // a second): this test installs its own.
  EngineRig rig(
      enginetest::DefaultIni("[System]\nLogGotEmptyBuffer = 1\n[Audio]\nInGainK = 0.5\n"));
  TZUVManager& m =
      rig.Make(0, enginetest::QuickSeams(), [&seen](TZUVManager&, TZUVManagerEvents& e) {
        e.OnCaptureLevel = [&seen](uint32_t v) { seen.push_back("capture:" + std::to_string(v)); };
        e.OnPlayLevel = [&seen](uint32_t v) { seen.push_back("play:" + std::to_string(v)); };
        e.OnPlayBufferEmpty = [&seen] { seen.push_back("empty"); };
        e.OnAllAudioOut = [&seen] { seen.push_back("out"); };
      });
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(rig.Now());
  for (const auto& [code, param] : std::vector<std::pair<uint8_t, uint32_t>>{
           {48, 1001}, {49, 0x20000000u | 40}, {49, 0x1000000u | 7}, {49, 0x40000000u | 8}}) {
    auto r = EngineRig::Record(code);
    r->Param = static_cast<int32_t>(param);
    m.PostRecord(std::move(r));
    a.Pass(rig.Advance(40));
    rig.Pump();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"capture:500", "empty", "play:40", "play:7", "out",
                                            "play:8"}));
}

TEST(SpeechPaths, TheInputMetersGainFactorReplacesInGainK) {
  std::vector<std::string> seen;
  EngineRig rig(enginetest::DefaultIni("[Audio]\nInGainK = 0.5\n"));
  TZUVManager& m =
      rig.Make(0, enginetest::QuickSeams(), [&seen](TZUVManager&, TZUVManagerEvents& e) {
        e.OnCaptureLevel = [&seen](uint32_t v) { seen.push_back(std::to_string(v)); };
      });
  // The device's own level: factor 1.0 in place of InGainK.
  m.SetCaptureGainFactor(1.0f);
  TZUVManagerTestAccess a(m);
  a.BeforeFirstPass(rig.Now());
  for (const uint32_t level : {1001u, 40000u}) {
    auto r = EngineRig::Record(48);
    r->Param = static_cast<int32_t>(level);
    m.PostRecord(std::move(r));
    a.Pass(rig.Advance(40));
    rig.Pump();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1001", "40000"}));
}

TEST(SpeechPaths, MeterModeStagesTheProcessedPeakAndReturnsTheBlocks) {
  SpeechStage s(Audio("InGainK = 10\n"));
  s.a().LogIn();
  s.m().SetMeterMode(true);
  Tone loud(1000, 12345);
  s.Capture(loud, 2);
  s.t().Post(48, 0, 100);
  EXPECT_EQ(s.Amplitudes().back(), "B|12345");  // the peak of the blocks, not 100 x 10
  EXPECT_EQ(s.rig().Audio().CaptureFifo().Count(), 0);
  EXPECT_TRUE(s.TakeSent().empty());
  // No blocks: the level of the report stays.
  s.t().Post(48, 0, 100);
  EXPECT_EQ(s.Amplitudes().back(), "B|1000");
  s.t().CheckPoolBack();
}

// ---- Break-in.

TEST(SpeechPaths, ABreakInIsRequestedAtTheRiseAndAtMostOnceASecond) {
  for (const bool detection : {true, false}) {
    SCOPED_TRACE(detection);
    SpeechStage s(detection ? "[Radio]\nRxCarrierDetection = 1\n" : "");
    s.a().LogIn();
    s.t().PutStart(u"A");
    s.t().Pass();
    ASSERT_EQ(s.t().State(), LINK_RX);
    s.rig().Radio().SetInput(true);
    // 5 s of reception with COS up: a playback report every 40 ms.
    for (int i = 0; i < 125; ++i) {
      s.rig().Advance(30);
      s.t().Post(49, 0, 1000);
    }
    std::vector<uint32_t> ticks;
    for (const auto& c : s.rig().Calls.Of("protocol", "RequestTx")) {
      EXPECT_EQ(c.Args, "0|1");
      ticks.push_back(c.Tick);
    }
    if (!detection) {
      EXPECT_TRUE(ticks.empty());
      continue;
    }
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 6u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 1000u);
    // A new rise asks at once.
    s.rig().Radio().SetInput(false);
    s.t().Post(49, 0, 1000);
    s.rig().Radio().SetInput(true);
    const size_t before = ticks.size();
    s.t().Post(49, 0, 1000);
    EXPECT_EQ(s.rig().Calls.Of("protocol", "RequestTx").size(), before + 1);
  }
}

TEST(SpeechPaths, PlayerBlocksToTheNetworkAndToTheRadioAreLoggedWithTheReaderSwitch) {
  SpeechStage s("[System]\nLogReaderSound = 1\n[Sounds]\nEnableServerBOT = 1\n");
  s.a().LogIn();
  s.t().Post(3);  // a request: the server's begin sound goes to the network
  ASSERT_EQ(s.t().State(), LINK_TX_REQUEST);
  ASSERT_EQ(s.m().SoundMode(), msm_Transit);
  s.t().SoundStarts(csnd_ServerBOT);
  s.t().SoundBlocks(4);
  EXPECT_EQ(s.rig().LogLinesWith("READER: sound blocks to server: "),
            (std::vector<std::string>{"READER: sound blocks to server: 4"}));
  s.TakeSent();
  s.t().CheckPoolBack();
}

}  // namespace
