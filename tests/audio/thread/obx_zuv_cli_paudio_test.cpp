// The audio thread's requests, settings and passes, driven step by step on
// the test's thread (no audio thread runs) over the scripted PortAudio
// backend: what construction makes of every [Audio] value, the wrong-mode
// texts, the play buffer limit, the prebuffer, the level words of both
// passes and the test tone's channels.
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/audio/thread/audio_thread_access.h"
#include "tests/audio/thread/audio_thread_rig.h"
#include "tests/support/pa_script/pa_script.h"

namespace {

using audiotest::AudioRig;
using audiotest::Event;
using pascript::PaCall;
using pascript::PaScriptBackend;

// A backend with one ALSA card that captures and plays.
struct Script {
  PaScriptBackend Pa;
  Script() {
    const int alsa = Pa.AddHostApi("ALSA", paALSA);
    Pa.AddDevice(alsa, "card", 2, 2);
  }
};

// A rig whose thread does not start: the test is the audio thread.
struct Stepped : Script {
  AudioRig Rig;
  TZUVPaBackendInstall Use{Pa};
  Stepped() {
    Rig.Seams.StartThread = false;
    Rig.Audio.InDevice = u"ALSA:card";
    Rig.Audio.OutDevice = u"ALSA:card";
  }
};

TEST(AudioThreadSettings, EveryValueIsNormalisedAtConstruction) {
  struct Case {
    const char* name;
    std::function<void(TZUVCfgAudioParams&)> set;
    std::function<void(TZUVAudioPA&, TZUVAudioPATestAccess&)> check;
  };
  const Case cases[] = {
      {"factor 0",
       [](TZUVCfgAudioParams& a) {
         a.InFactor = 0;
         a.OutFactor = 0;
       },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) {
         EXPECT_EQ(p.InFactor(), 1);
         EXPECT_EQ(p.OutFactor(), 1);
       }},
      {"factor 9",
       [](TZUVCfgAudioParams& a) {
         a.InFactor = 9;
         a.OutFactor = 9;
       },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) {
         EXPECT_EQ(p.InFactor(), 5);
         EXPECT_EQ(p.OutFactor(), 5);
       }},
      {"factor not given", [](TZUVCfgAudioParams& a) { a.InFactor = -1; },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) { EXPECT_EQ(p.InFactor(), 2); }},
      {"negative rate", [](TZUVCfgAudioParams& a) { a.InSampleRate = -44100; },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) { EXPECT_EQ(a.Core().InRate, 44100); }},
      {"latency 5000", [](TZUVCfgAudioParams& a) { a.InDeviceLatency = 5000; },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) { EXPECT_EQ(a.Core().InLatency, 2000); }},
      {"latency -9", [](TZUVCfgAudioParams& a) { a.OutDeviceLatency = -9; },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) { EXPECT_EQ(a.Core().OutLatency, -1); }},
      {"limit -7", [](TZUVCfgAudioParams& a) { a.OutBufferLimitTime = -7; },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) { EXPECT_EQ(p.PlayBufferLimit(), 30); }},
      {"limit 10", [](TZUVCfgAudioParams& a) { a.OutBufferLimitTime = 10; },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) { EXPECT_EQ(p.PlayBufferLimit(), 10); }},
      {"pre-capture 5000", [](TZUVCfgAudioParams& a) { a.InPreCapturedTime = 5000; },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) { EXPECT_EQ(p.PreCapturedBlocks(), 25); }},
      {"pre-capture 100", [](TZUVCfgAudioParams& a) { a.InPreCapturedTime = 100; },
       [](TZUVAudioPA& p, TZUVAudioPATestAccess&) { EXPECT_EQ(p.PreCapturedBlocks(), 3); }},
      {"gain 7", [](TZUVCfgAudioParams& a) { a.OutGainK = 7; },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) { EXPECT_EQ(a.Core().OutGainK, 1.0f); }},
      {"delay 9999", [](TZUVCfgAudioParams& a) { a.OutDelayConst = 9999; },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) { EXPECT_EQ(a.Core().OutDelayConst, 1000); }},
      {"quality 300",
       [](TZUVCfgAudioParams& a) {
         a.InQuality = 300;
         a.OutQuality = 256;
       },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) {
         EXPECT_EQ(ConverterForQuality(a.Core().InQuality).Kind, ck_None);
         EXPECT_EQ(ConverterForQuality(a.Core().OutQuality).Kind, ck_None);
       }},
      {"dtmf values",
       [](TZUVCfgAudioParams& a) {
         a.InDtmfEnabled = true;
         a.InDtmfSilenceThreshold = 99999;
         a.InDtmfQualityThreshold = 1;
         a.InDtmfFactor = 50;
       },
       [](TZUVAudioPA&, TZUVAudioPATestAccess& a) {
         EXPECT_TRUE(a.Core().DtmfEnabled);
         EXPECT_EQ(a.Core().dtmf_.SilenceThreshold(), 32767);
         EXPECT_EQ(a.Core().dtmf_.QualityThreshold(), 5);
         EXPECT_EQ(a.Core().dtmf_.Factor(), 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stepped s;
    c.set(s.Rig.Audio);
    auto pa = s.Rig.Make();
    TZUVAudioPATestAccess a(*pa);
    c.check(*pa, a);
  }
  // The no-DTMF flag wins over the setting.
  Stepped s;
  s.Rig.Audio.InDtmfEnabled = true;
  s.Rig.Flags = kAudioFlagNoDtmf;
  auto pa = s.Rig.Make();
  EXPECT_FALSE(TZUVAudioPATestAccess(*pa).Core().DtmfEnabled);
}

// ---- Requests ---------------------------------------------------------------

TEST(AudioThreadRequests, ModesResultsAndWrongModeTexts) {
  struct Case {
    TZUVAudioMode from;
    const char* request;
    int32_t result;
    TZUVAudioMode to;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {AMODE_STOP, "CaptStart", -1, AMODE_CAPT, ""},
      {AMODE_CAPT_BACK, "CaptStart", -1, AMODE_CAPT, ""},
      {AMODE_CAPT, "CaptStart", -1, AMODE_CAPT, ""},
      {AMODE_PLAY, "CaptStart", -1, AMODE_PLAY,
       "CaptStart: mode is PLAY; must be STOP or CAPT_BACK"},
      {AMODE_STOP, "CaptStartBack", -1, AMODE_CAPT_BACK, ""},
      {AMODE_CAPT, "CaptStartBack", -1, AMODE_CAPT_BACK, ""},
      {AMODE_CAPT_BACK, "CaptStartBack", 0, AMODE_CAPT_BACK, ""},
      {AMODE_PLAY, "CaptStartBack", -1, AMODE_PLAY,
       "CaptStartBack: mode is PLAY; must be STOP or CAPT"},
      {AMODE_CAPT, "CaptStop", -1, AMODE_STOP, ""},
      {AMODE_CAPT_BACK, "CaptStop", -1, AMODE_STOP, ""},
      {AMODE_STOP, "CaptStop", 0, AMODE_STOP, ""},
      {AMODE_PLAY, "CaptStop", -1, AMODE_PLAY, "CaptStop: mode is PLAY; must be CAPT or CAPT_BACK"},
      {AMODE_STOP, "PlayStart", -1, AMODE_PLAY, ""},
      {AMODE_CAPT_BACK, "PlayStart", -1, AMODE_CAPT_BACK,
       "PlayStart: mode is CAPT_BACK; must be STOP"},
      {AMODE_PLAY, "PlayStart", -1, AMODE_PLAY, "PlayStart: mode is PLAY; must be STOP"},
      {AMODE_PLAY, "PlayStop", -1, AMODE_STOP, ""},
      {AMODE_STOP, "PlayStop", 0, AMODE_STOP, ""},
      {AMODE_CAPT, "PlayStop", -1, AMODE_CAPT, "PlayStop: mode is CAPT; must be PLAY"},
      {AMODE_CAPT, "StopCurrent", -1, AMODE_STOP, ""},
      {AMODE_PLAY, "StopCurrent", -1, AMODE_STOP, ""},
      {AMODE_STOP, "StopCurrent", 0, AMODE_STOP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " from " + audiotest::U8(AudioModeName(c.from)));
    Stepped s;
    auto pa = s.Rig.Make();
    switch (c.from) {
      case AMODE_CAPT:
        pa->CaptStart();
        break;
      case AMODE_CAPT_BACK:
        pa->CaptStartBack();
        break;
      case AMODE_PLAY:
        pa->PlayStart(0, 0, false);
        break;
      default:
        break;
    }
    ASSERT_EQ(pa->Mode(), c.from);
    s.Rig.Log.Clear();
    const std::string r = c.request;
    int32_t result = 7;
    if (r == "CaptStart") result = pa->CaptStart();
    if (r == "CaptStartBack") result = pa->CaptStartBack();
    if (r == "CaptStop") result = pa->CaptStop();
    if (r == "PlayStart") result = pa->PlayStart(0, 0, false);
    if (r == "PlayStop") result = pa->PlayStop();
    if (r == "StopCurrent") result = pa->StopCurrent();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pa->Mode(), c.to);
    const std::vector<std::string> errors = s.Rig.Log.Texts("error");
    if (*c.error == 0) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
  }
}

TEST(AudioThreadRequests, WithoutAnErrorHandlerTheTextIsRaised) {
  Stepped s;
  auto events = audiotest::LogEvents(s.Rig.Log);
  events.OnError = nullptr;
  TZUVAudioPA pa(0, "", *s.Rig.Pool, s.Rig.Audio, s.Rig.System, events, s.Rig.Seams);
  pa.PlayStart(0, 0, false);
  try {
    pa.CaptStart();
    FAIL() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "CaptStart: mode is PLAY; must be STOP or CAPT_BACK");
  }
}

TEST(AudioThreadRequests, QueueClearingByRequest) {
  // CaptStartBack, CaptStop and PlayStop empty the queue in every mode but
  // the one they find nothing to do in; CaptStop and PlayStop in STOP too.
  Stepped s;
  auto pa = s.Rig.Make();
  const int32_t all = s.Rig.FreeBlocks();
  auto fill = [&] {
    auto b = s.Rig.Blocks(3, 1);
    pa->Queue().PushArray(b.data(), 3);
  };
  fill();
  pa->CaptStop();  // STOP: result 0, queue emptied
  EXPECT_EQ(pa->Queue().Count(), 0);
  pa->CaptStartBack();
  fill();
  EXPECT_EQ(pa->CaptStartBack(), 0);  // nothing to do: the queue stays
  EXPECT_EQ(pa->Queue().Count(), 3);
  pa->CaptStart();
  EXPECT_EQ(pa->Queue().Count(), 3);  // CAPT_BACK -> CAPT keeps the blocks
  pa->CaptStartBack();
  EXPECT_EQ(pa->Queue().Count(), 0);
  fill();
  pa->PlayStop();  // wrong mode, and still emptied
  EXPECT_EQ(pa->Queue().Count(), 0);
  EXPECT_EQ(s.Rig.FreeBlocks(), all);
}

// ---- The play buffer limit --------------------------------------------------

TEST(AudioThreadBlocks, LimitDropsWholeFivesAndCarriesTheRest) {
  Stepped s;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  const int32_t all = s.Rig.FreeBlocks();
  pa->PlayStart(0, 0, false);  // no limit: everything is queued
  auto forty = s.Rig.Blocks(40, 1);
  pa->PlayPCMArray(forty.data(), 40);
  ASSERT_EQ(pa->Queue().Count(), 40);
  pa->SetPlayBufferLimit(1200);  // 30 blocks
  ASSERT_EQ(pa->PlayBufferLimit(), 30);

  // 40 queued + 5 offered against 30 + 0 + 2: an excess of 13, rounded up
  // to 15; the 5 go back and 10 are carried.
  auto five = s.Rig.Blocks(5, 2);
  pa->PlayPCMArray(five.data(), 5);
  EXPECT_EQ(pa->Queue().Count(), 40);
  EXPECT_EQ(a.DropPending(), 10);
  EXPECT_EQ(s.Rig.Log.Count("skipped"), 1);
  int32_t atLimit = -1, queueFull = -1;
  pa->TakeSkippedCounters(atLimit, queueFull);
  EXPECT_EQ(atLimit, 5);
  EXPECT_EQ(queueFull, 0);
  pa->TakeSkippedCounters(atLimit, queueFull);
  EXPECT_EQ(atLimit, 0);

  // The next 10 offered are dropped too.
  for (int i = 0; i < 2; ++i) {
    auto more = s.Rig.Blocks(5, 3);
    pa->PlayPCMArray(more.data(), 5);
  }
  EXPECT_EQ(pa->Queue().Count(), 40);
  pa->TakeSkippedCounters(atLimit, queueFull);
  EXPECT_EQ(atLimit, 10);
  EXPECT_EQ(s.Rig.Log.Count("skipped"), 3);
  // Every block changed hands.
  EXPECT_EQ(s.Rig.FreeBlocks() + pa->Queue().Count(), all);
}

TEST(AudioThreadBlocks, BlocksGoBackWhenHungOrNotPlaying) {
  Stepped s;
  auto pa = s.Rig.Make();
  const int32_t all = s.Rig.FreeBlocks();
  auto b = s.Rig.Blocks(4, 1);
  pa->PlayPCMArray(b.data(), 4);
  EXPECT_EQ(s.Rig.Log.Texts("error"),
            std::vector<std::string>{"PlayPCMArray: mode is STOP; must be PLAY"});
  EXPECT_EQ(s.Rig.FreeBlocks(), all);
  pa->PlayStart(0, 0, false);
  pa->SetHardwareHung(true);
  b = s.Rig.Blocks(4, 1);
  pa->PlayPCMArray(b.data(), 4);
  EXPECT_EQ(pa->Queue().Count(), 0);
  EXPECT_EQ(s.Rig.FreeBlocks(), all);
  EXPECT_EQ(s.Rig.Log.Count("error"), 1);
  pa->SetHardwareHung(false);
  b = s.Rig.Blocks(4, 1);
  pa->PlayPCMArray(b.data(), 4);
  EXPECT_EQ(pa->Queue().Count(), 4);
  EXPECT_FALSE(pa->QueueReset());
}

TEST(AudioThreadBlocks, TrimPreCapturedKeepsTheNewest) {
  Stepped s;
  s.Rig.Audio.InPreCapturedTime = 100;  // 3 blocks
  auto pa = s.Rig.Make();
  std::vector<void*> b;
  for (int i = 0; i < 6; ++i) {
    auto one = s.Rig.Blocks(1, static_cast<float>(i));
    b.push_back(one[0]);
  }
  pa->Queue().PushArray(b.data(), 6);
  pa->TrimPreCaptured();
  ASSERT_EQ(pa->Queue().Count(), 3);
  void* first = nullptr;
  ASSERT_TRUE(pa->Queue().Pop(first));
  EXPECT_EQ(static_cast<float*>(first)[0], 3.0f);
  s.Rig.Pool->FreeList.Put(first);
  s.Rig.Audio.InPreCapturedTime = 0;
  auto none = s.Rig.Make();
  auto two = s.Rig.Blocks(2, 1);
  none->Queue().PushArray(two.data(), 2);
  none->TrimPreCaptured();
  EXPECT_EQ(none->Queue().Count(), 0);
  EXPECT_TRUE(none->QueueReset());
}

TEST(AudioThreadBlocks, BufferArithmetic) {
  Stepped s;
  s.Rig.Audio.OutFactor = 2;
  s.Rig.Audio.InFactor = 3;
  auto pa = s.Rig.Make();
  EXPECT_EQ(pa->RoundToPlayBuffer(100), 80);
  EXPECT_EQ(pa->RoundToPlayBuffer(120), 160);
  EXPECT_EQ(pa->PlayBuffersToMs(3), 240);
  EXPECT_EQ(pa->CaptBuffersToMs(3), 360);
}

// ---- Passes, one at a time --------------------------------------------------

// The samples written to the only stream, as 16-bit values.
std::vector<int16_t> Written(PaScriptBackend& pa, int stream = 0) {
  return pa.Written(stream);
}

TEST(AudioThreadPlayback, PrebufferWritesWholeBuffersOfSilenceFirst) {
  struct Case {
    int32_t prebufferMs;
    int32_t leadBlocks;
    int32_t silentBuffers;  // whole buffers of the prebuffer
    size_t silentSamples;   // all the silence ahead of the first block
  };
  // OutFactor 2: 80-ms buffers of 640 samples at 8000 Hz. The lead is
  // blocks of 320 samples, up to a buffer, and only where no prebuffer
  // leads.
  for (const Case c : {Case{100, 0, 1, 640}, Case{120, 0, 2, 1280}, Case{0, 0, 0, 0},
                       Case{0, 1, 0, 320}, Case{100, 1, 1, 640}, Case{0, 9, 0, 640}}) {
    SCOPED_TRACE(std::to_string(c.prebufferMs) + " ms, lead " + std::to_string(c.leadBlocks));
    Stepped s;
    auto pa = s.Rig.Make();
    TZUVAudioPATestAccess a(*pa);
    pa->PlayStart(c.prebufferMs, 0, false, c.leadBlocks);
    a.Serve();  // the start request: the stream opens
    ASSERT_TRUE(a.StreamOpen());
    EXPECT_EQ(a.PrebufferLeft(), c.silentBuffers);
    auto b = s.Rig.Blocks(4, 1000);
    pa->PlayPCMArray(b.data(), 4);
    const int silenceWrites = c.silentBuffers + (c.silentBuffers == 0 && c.silentSamples > 0);
    for (int i = 0; i < silenceWrites + 2; ++i) a.Pass();
    const std::vector<int16_t> w = Written(s.Pa);
    ASSERT_EQ(w.size(), c.silentSamples + 2 * 640);
    const size_t silence = c.silentSamples;
    EXPECT_TRUE(std::all_of(w.begin(), w.begin() + silence, [](int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(w.begin() + silence, w.end(), [](int16_t v) { return v == 1000; }));
    // One silence level per write of the silence ahead.
    int silenceEvents = 0;
    for (const Event& e : s.Rig.Log.Of("play")) silenceEvents += e.Level == kAudioLevelSilence;
    EXPECT_EQ(silenceEvents, silenceWrites);
    EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count);
  }
}

TEST(AudioThreadPlayback, LevelsOfThePreviousBufferFromTheThirdWrite) {
  Stepped s;
  s.Rig.Audio.OutGainK = 0.5f;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  s.Rig.Log.Clear();
  for (float v : {1000.0f, -3000.0f, 200.0f, 100.0f}) {
    auto b = s.Rig.Blocks(2, v);
    pa->PlayPCMArray(b.data(), 2);
    a.Pass();
  }
  std::vector<uint32_t> levels;
  for (const Event& e : s.Rig.Log.Of("play")) levels.push_back(e.Level);
  // The third write reports the second buffer (gain 0.5: 1500), the fourth
  // the third.
  EXPECT_EQ(levels, (std::vector<uint32_t>{1500, 100}));
  const std::vector<int16_t> w = Written(s.Pa);
  ASSERT_EQ(w.size(), 4u * 640);
  EXPECT_EQ(w[0], 500);
  EXPECT_EQ(w[640], -1500);
}

TEST(AudioThreadPlayback, TheOutputMuteSilencesQueuedBlocksWhichStillPlayOut) {
  Stepped s;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  // Set while the start is on its way: the opening stream takes it.
  pa->PlayStart(0, 0, false);
  pa->SetPlaySilent(true);
  a.Serve();
  ASSERT_TRUE(a.StreamOpen());
  EXPECT_TRUE(pa->PlaySilent());
  auto b = s.Rig.Blocks(6, 1000);
  pa->PlayPCMArray(b.data(), 6);
  a.Pass();
  pa->SetPlaySilent(false);
  a.Pass();
  pa->SetPlaySilent(true);
  a.Pass();
  const std::vector<int16_t> w = Written(s.Pa);
  ASSERT_EQ(w.size(), 3u * 640);
  EXPECT_TRUE(std::all_of(w.begin(), w.begin() + 640, [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(w.begin() + 640, w.begin() + 1280, [](int16_t v) { return v == 1000; }));
  EXPECT_TRUE(std::all_of(w.begin() + 1280, w.end(), [](int16_t v) { return v == 0; }));
  // Every block was taken from the queue and went back to the pool.
  EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count);
  // The next start sets the mute from its own argument.
  pa->PlayStop();
  a.Serve();
  pa->PlayStart(0, 0, false);
  a.Serve();
  EXPECT_FALSE(pa->PlaySilent());
}

TEST(AudioThreadPlayback, SpeechQueuedForTheNextPlaybackOutlivesTheStopBeforeIt) {
  // The owner stops one playback and starts the next, and queues the next
  // over's first packet, before the thread came round to either request.
  Stepped s;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  auto old = s.Rig.Blocks(2, 1000);
  pa->PlayPCMArray(old.data(), 2);
  a.Pass();
  pa->PlayStop();
  pa->PlayStart(0, 0, false);
  auto next = s.Rig.Blocks(5, 2000);
  pa->PlayPCMArray(next.data(), 5);
  a.Pass();  // serves both requests, then plays
  a.Pass();
  const std::vector<int16_t> w = Written(s.Pa, 1);
  ASSERT_EQ(w.size(), 2u * 640);
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](int16_t v) { return v == 2000; }));
  EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count - 1);  // the fifth still queued
}

TEST(AudioThreadPlayback, EmptyQueueSoundsUntilTheDetectorTimeThenAllOut) {
  Stepped s;
  uint32_t now = 100000;
  s.Rig.Seams.Clock = [&now] { return now; };
  s.Rig.Audio.OutDelayConst = 100;
  s.Pa.SetStreamLatency(0.0, 0.050);
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  // 2 x 40 + 50 + 100; all is out a margin after that.
  ASSERT_EQ(a.DetectorMs(), 230);
  auto b = s.Rig.Blocks(2, 10);
  pa->PlayPCMArray(b.data(), 2);
  a.Pass();  // the last block, written at 100000
  s.Rig.Log.Clear();
  now += 229 + kAudioAllOutMarginMs;
  a.Pass();
  now += 1;
  a.Pass();
  std::vector<uint32_t> levels;
  for (const Event& e : s.Rig.Log.Of("play")) levels.push_back(e.Level);
  // From the third write on, each write also reports the buffer before it
  // (the silence of the second write: 0).
  EXPECT_EQ(levels, (std::vector<uint32_t>{kAudioLevelSounding, 0, kAudioLevelAllOut}));
  EXPECT_TRUE(pa->QueueReset());
}

TEST(AudioThreadPlayback, AShortQueueGoesOutAsItIsWithoutSilenceBehind) {
  // Fewer blocks than a buffer holds are written on their own: silence
  // padded behind them would sound ahead of the next packet. No pool block
  // is needed for it.
  Stepped s;
  s.Rig.Audio.OutFactor = 3;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  auto one = s.Rig.Blocks(1, 7);
  pa->PlayPCMArray(one.data(), 1);
  std::vector<void*> rest(static_cast<size_t>(s.Rig.FreeBlocks()));
  s.Rig.Pool->FreeList.GetArray(rest.data(), static_cast<int32_t>(rest.size()));
  a.Pass();
  const std::vector<int16_t> w = Written(s.Pa);
  ASSERT_EQ(w.size(), 320u);
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](int16_t v) { return v == 7; }));
  EXPECT_EQ(s.Rig.FreeBlocks(), 1);
  s.Rig.Pool->FreeList.PutArray(rest.data(), static_cast<int32_t>(rest.size()));
  EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count);
}

TEST(AudioThreadPlayback, SpeechGoesOutWholeAndAnEmptyQueueWaitsWhileTheCardStillPlays) {
  // Speech comes five blocks at a time; a buffer takes two. Each packet goes
  // out whole (2 + 2 + 1 blocks), so the next one follows its last block
  // with no silence between; an empty queue writes no silence behind the
  // speech while the card still holds more than kAudioPlayCommitMs to play;
  // once the card runs low, silence keeps it fed.
  Stepped s;
  uint32_t now = 100000;
  s.Rig.Seams.Clock = [&now] { return now; };
  std::vector<int32_t> waits;
  TZUVAudioPACore* core = nullptr;
  s.Rig.Seams.OnWait = [&](int32_t ms) {
    waits.push_back(ms);
    core->waiter_->Wake();  // the test does not sleep: the wait ends at once
  };
  s.Pa.SetStreamLatency(0.0, 0.100);
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  core = &a.Core();
  pa->PlayStart(0, 0, false);
  a.Serve();
  ASSERT_EQ(a.DetectorMs(), 180);  // 2 x 40 + 100
  auto packet = [&](float v) {
    auto b = s.Rig.Blocks(5, v);
    pa->PlayPCMArray(b.data(), 5);
  };
  packet(1000);
  for (int i = 0; i < 3; ++i) a.Pass();
  EXPECT_EQ(Written(s.Pa).size(), 2u * 640 + 320);
  EXPECT_TRUE(waits.empty());
  // 170 ms later the next packet follows the odd block directly.
  now += 30;
  packet(2000);
  for (int i = 0; i < 3; ++i) a.Pass();
  std::vector<int16_t> w = Written(s.Pa);
  ASSERT_EQ(w.size(), 2u * (2 * 640 + 320));
  EXPECT_TRUE(std::none_of(w.begin(), w.end(), [](int16_t v) { return v == 0; }));
  EXPECT_EQ(w[2 * 640 + 319], 1000);
  EXPECT_EQ(w[2 * 640 + 320], 2000);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count);
  // Queue empty, 170 + 200 = 370 ms in the card: no silence is written,
  // the card still sounds, and the wait ends when the detector time and the
  // margin (from the end of the last write) fall due.
  s.Rig.Log.Clear();
  a.Pass();
  EXPECT_EQ(Written(s.Pa).size(), w.size());
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_NEAR(waits[0], 180 + kAudioAllOutMarginMs, 1);  // the sleep's own rounding
  std::vector<uint32_t> levels;
  for (const Event& e : s.Rig.Log.Of("play")) levels.push_back(e.Level);
  EXPECT_EQ(levels, (std::vector<uint32_t>{kAudioLevelSounding}));
  now += 180 + kAudioAllOutMarginMs;
  a.Pass();  // all out: one buffer of silence, and the check
  EXPECT_EQ(Written(s.Pa).size(), w.size() + 640);
  EXPECT_EQ(s.Rig.Log.Of("play").back().Level, kAudioLevelAllOut);
  // Told once: more silence waits until the card runs low (150 + 80 ms in
  // it), and tells nothing meanwhile, so a sound the owner starts now has
  // the time to arrive.
  s.Rig.Log.Clear();
  waits.clear();
  a.Pass();
  EXPECT_EQ(Written(s.Pa).size(), w.size() + 640);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_NEAR(waits[0], 210, 1);
  EXPECT_EQ(s.Rig.Log.Count("play"), 0);
  now += 210;
  a.Pass();
  EXPECT_EQ(Written(s.Pa).size(), w.size() + 2 * 640);
  EXPECT_EQ(s.Rig.Log.Of("play").back().Level, kAudioLevelAllOut);
  // An odd block when the card is low: on its own, with nothing behind.
  now += 400;
  auto one = s.Rig.Blocks(1, 3000);
  pa->PlayPCMArray(one.data(), 1);
  a.Pass();
  const std::vector<int16_t> after = Written(s.Pa);
  ASSERT_EQ(after.size(), w.size() + 2 * 640 + 320);
  EXPECT_EQ(after[w.size() + 2 * 640], 3000);
  EXPECT_EQ(after.back(), 3000);
  EXPECT_EQ(s.Rig.FreeBlocks(), s.Rig.Pool->Count);
}

TEST(AudioThreadPlayback, ToneGoesIntoTheChannelItsOrderByteNames) {
  for (uint8_t order : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(order));
    Stepped s;
    s.Rig.ToneAnswers = true;
    s.Rig.Tone.Frequency = 1000;
    s.Rig.Tone.Amplitude = 1.0f;
    s.Rig.Tone.ChannelOrder = order;
    auto pa = s.Rig.Make();
    TZUVAudioPATestAccess a(*pa);
    pa->SetTestTone(true);
    pa->PlayStart(0, 0, false);
    a.Serve();
    ASSERT_TRUE(a.ToneActive());
    ASSERT_EQ(s.Pa.Streams()[0].output.channelCount, 2);
    auto b = s.Rig.Blocks(2, 1234);
    pa->PlayPCMArray(b.data(), 2);
    a.Pass();
    const std::vector<int16_t> w = Written(s.Pa);
    ASSERT_EQ(w.size(), 2u * 640);
    const size_t speech = order == 0 ? 0 : 1;
    int16_t tonePeak = 0;
    for (size_t i = 0; i < w.size(); i += 2) {
      ASSERT_EQ(w[i + speech], 1234) << i;
      tonePeak = std::max<int16_t>(tonePeak, w[i + 1 - speech]);
    }
    EXPECT_EQ(tonePeak, 32767);
    // A 1-kHz tone at 8000 Hz: sample 2 of a block is the sine's top.
    EXPECT_EQ(w[2 * 2 + 1 - speech], 32767);
    // No level reports while the tone is mixed.
    for (const Event& e : s.Rig.Log.Of("play")) EXPECT_NE(e.Level, 1234u);
  }
}

TEST(AudioThreadCapture, LevelWordBlocksAndTheQueueBound) {
  Stepped s;
  s.Rig.Audio.InFactor = 2;
  // Two buffers: a ramp, then a buffer whose peak is -32768.
  std::vector<int16_t> samples(1280);
  for (int i = 0; i < 640; ++i) samples[i] = static_cast<int16_t>(i);
  samples[640 + 5] = -32768;
  s.Pa.SetCaptureSamples(samples);
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->CaptStartBack();
  a.Serve();
  ASSERT_TRUE(a.StreamOpen());
  a.Pass();
  pa->CaptStart();
  a.Pass();
  const std::vector<Event> levels = s.Rig.Log.Of("capture");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].Level, 639u);
  EXPECT_EQ(levels[0].Mode, AMODE_CAPT_BACK);
  EXPECT_EQ(levels[1].Level, 32767u | kAudioLevelQueued);
  EXPECT_EQ(levels[1].Mode, AMODE_CAPT);
  // Consecutive 320-sample pieces of what was read.
  ASSERT_EQ(pa->Queue().Count(), 4);
  for (int b = 0; b < 4; ++b) {
    void* p = nullptr;
    ASSERT_TRUE(pa->Queue().Pop(p));
    EXPECT_EQ(static_cast<float*>(p)[1], static_cast<float>(samples[b * 320 + 1]));
    s.Rig.Pool->FreeList.Put(p);
  }
  // Never more than 25 queued when a pass starts.
  for (int i = 0; i < 30; ++i) {
    a.Pass();
    EXPECT_LE(pa->Queue().Count(), 27);
  }
  EXPECT_EQ(pa->Queue().Count(), 25 + 2);
  a.Pass();
  EXPECT_EQ(pa->Queue().Count(), 25 + 2);
}

TEST(AudioThreadCapture, PoolShortLosesTheMissingBlocksOnly) {
  Stepped s;
  s.Rig.Audio.InFactor = 3;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->CaptStart();
  a.Serve();
  std::vector<void*> rest(static_cast<size_t>(s.Rig.FreeBlocks() - 1));
  s.Rig.Pool->FreeList.GetArray(rest.data(), static_cast<int32_t>(rest.size()));
  a.Pass();
  EXPECT_EQ(s.Rig.Log.Count("poolshort"), 1);
  EXPECT_EQ(pa->Queue().Count(), 1);
  pa->ClearQueue();
  s.Rig.Pool->FreeList.PutArray(rest.data(), static_cast<int32_t>(rest.size()));
}

TEST(AudioThreadStreams, EachStreamClosesUnderTheModeItRanIn) {
  // Requests return at once, so the next mode is already set when the
  // thread closes the stream the last one opened.
  Stepped s;
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  auto modes = [&](const char* name) {
    std::vector<int32_t> out;
    for (const Event& e : s.Rig.Log.Of(name)) out.push_back(e.Mode);
    return out;
  };
  pa->CaptStartBack();
  a.Serve();
  pa->CaptStop();  // before any pass of the new stream
  pa->PlayStart(0, 0, false);
  a.Serve();
  a.Pass();
  pa->PlayStop();
  pa->CaptStartBack();
  a.Serve();
  a.Pass();
  pa->CaptStart();  // the open stream carries on in the other capture mode
  a.Pass();
  pa->CaptStop();
  a.Serve();
  EXPECT_EQ(modes("opened"), (std::vector<int32_t>{AMODE_CAPT_BACK, AMODE_PLAY, AMODE_CAPT_BACK}));
  EXPECT_EQ(modes("closed"), (std::vector<int32_t>{AMODE_CAPT_BACK, AMODE_PLAY, AMODE_CAPT}));
  pa->ClearQueue();
}

TEST(AudioThreadStreams, OpenFailuresAreReportedAndLeaveNoStream) {
  struct Case {
    const char* name;
    std::function<void(Stepped&)> set;
    bool input;
    const char* error;
  };
  const Case cases[] = {
      {"rate 7000", [](Stepped& s) { s.Rig.Audio.InSampleRate = 7000; }, true,
       "CAPT: Invalid sample rate: 7000"},
      {"rate 96000", [](Stepped& s) { s.Rig.Audio.OutSampleRate = 96000; }, false,
       "PLAY: Invalid sample rate: 96000"},
      {"no converter",
       [](Stepped& s) {
         s.Rig.Audio.OutSampleRate = 44100;
         s.Rig.Audio.OutQuality = 9;
       },
       false, "PLAY: Resample mode {3}"},
      {"open fails", [](Stepped& s) { s.Pa.SetResult(PaCall::Open, paDeviceUnavailable); }, true,
       "CAPT: Device unavailable"},
      {"start fails", [](Stepped& s) { s.Pa.SetResult(PaCall::Start, paInternalError); }, false,
       "PLAY: Internal PortAudio error"},
      {"no such input", [](Stepped& s) { s.Rig.Audio.InDevice = u"ALSA:no such"; }, true,
       "Input (capture) audio device not found: \"ALSA:no such\""},
      {"no such output", [](Stepped& s) { s.Rig.Audio.OutDevice = u"nothing"; }, false,
       "Output (playback) audio device not found: nothing"},
      {"no input named", [](Stepped& s) { s.Rig.Audio.InDevice = u""; }, true,
       "No audio input (capture) device specified."},
      {"no output named", [](Stepped& s) { s.Rig.Audio.OutDevice = u""; }, false,
       "No audio output (playback) device specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stepped s;
    c.set(s);
    auto pa = s.Rig.Make();
    TZUVAudioPATestAccess a(*pa);
    if (c.input) {
      pa->CaptStartBack();
    } else {
      pa->PlayStart(0, 0, false);
    }
    a.Serve();
    EXPECT_FALSE(a.StreamOpen());
    EXPECT_EQ(a.DeviceIndex(), -1);
    EXPECT_EQ(s.Rig.Log.Texts("error"), std::vector<std::string>{c.error});
    EXPECT_EQ(s.Rig.Log.Count("opened"), 0);
    // Whatever the open got is closed again.
    for (const pascript::StreamRecord& r : s.Pa.Streams()) EXPECT_TRUE(r.closed);
    EXPECT_EQ(pa->Mode(), c.input ? AMODE_CAPT_BACK : AMODE_PLAY);
  }
}

TEST(AudioThreadStreams, NoDeviceAtAll) {
  PaScriptBackend pa;
  pa.AddHostApi("ALSA", paALSA);
  TZUVPaBackendInstall use(pa);
  AudioRig rig;
  rig.Seams.StartThread = false;
  rig.Audio.InDevice = u"x";
  rig.Audio.OutDevice = u"";
  auto p = rig.Make();
  TZUVAudioPATestAccess a(*p);
  p->CaptStart();
  a.Serve();
  p->CaptStop();
  a.Serve();
  p->PlayStart(0, 0, true);
  a.Serve();
  EXPECT_EQ(rig.Log.Texts("error"),
            (std::vector<std::string>{"No any available input (capture) audio devices",
                                      "No any available output (playback) audio devices"}));
}

TEST(AudioThreadStreams, LatencyAndDetectorLinesWhenAsked) {
  Stepped s;
  s.Rig.System.LogAudioDeviceLatency = true;
  s.Rig.System.LogAudioDetectorTime = true;
  s.Rig.Audio.OutDeviceLatency = 0;  // factor x 80 ms
  s.Pa.SetStreamLatency(0.0213, 0.0596);
  auto pa = s.Rig.Make();
  TZUVAudioPATestAccess a(*pa);
  pa->PlayStart(0, 0, false);
  a.Serve();
  EXPECT_EQ(
      s.Rig.Log.Texts("debug"),
      (std::vector<std::string>{"OutputDeviceLatency{PA} (ms): low=9, high=35",
                                "OutputStreamLatency{PA} (ms): 60", "Detector time (ms): 140"}));
  EXPECT_DOUBLE_EQ(s.Pa.Streams()[0].output.suggestedLatency, 0.16);
  EXPECT_EQ(s.Pa.Streams()[0].framesPerBuffer, 640u);
  EXPECT_EQ(s.Pa.Streams()[0].flags, paClipOff | paDitherOff);
  pa->PlayStop();
  a.Serve();
  s.Rig.Log.Clear();
  s.Rig.System.LogAudioDeviceLatency = false;
  s.Rig.System.LogAudioDetectorTime = false;
  auto quiet = s.Rig.Make();
  TZUVAudioPATestAccess q(*quiet);
  quiet->CaptStart();
  q.Serve();
  EXPECT_EQ(s.Rig.Log.Count("debug"), 0);
}

}  // namespace
