// The running audio thread over the scripted PortAudio backend: the software
// clock's pace in each mode, requests that return at once and their
// time-outs, the pause before reopening a failing device, overflow
// warnings, paced capture, a later request superseding an earlier one, a
// device that runs at CPU speed paced by the thread (and a card never), and
// a thread stuck in PortAudio parked at destruction.
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/audio/thread/audio_thread_access.h"
#include "tests/audio/thread/audio_thread_rig.h"
#include "tests/support/pa_script/pa_script.h"
#include "tests/support/test_support.h"

namespace {

using audiotest::AudioRig;
using audiotest::Clock;
using audiotest::Event;
using audiotest::Millis;
using pascript::PaCall;
using pascript::PaScriptBackend;
using testsupport::WaitUntil;

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<Millis>(b - a).count();
}

// The mean spacing of the events, from the first to the last.
int64_t MeanSpacing(const std::vector<Event>& e) {
  if (e.size() < 2) return -1;
  return MsBetween(e.front().At, e.back().At) / static_cast<int64_t>(e.size() - 1);
}

// A backend with one ALSA card, installed, and a rig that names it.
struct Running {
  PaScriptBackend Pa;
  TZUVPaBackendInstall Use{Pa};
  AudioRig Rig;
  Running() {
    const int alsa = Pa.AddHostApi("ALSA", paALSA);
    Pa.AddDevice(alsa, "card", 2, 2);
    Rig.Audio.InDevice = u"ALSA:card";
    Rig.Audio.OutDevice = u"ALSA:card";
  }
};

TEST(AudioThreadClock, IdleTicksEvery150MsWhileStopped) {
  // The ticks keep to a 150 ms grid from the thread's start: none comes
  // before its grid point, and the thread never sleeps past the next one.
  // How late a busy machine wakes it is the machine's, not the clock's.
  Running r;
  std::atomic<int32_t> shortest{std::numeric_limits<int32_t>::max()};
  std::atomic<int32_t> longest{0};
  r.Rig.Seams.OnWait = [&](int32_t ms) {
    for (int32_t s = shortest.load(); ms < s && !shortest.compare_exchange_weak(s, ms);) {
    }
    for (int32_t l = longest.load(); ms > l && !longest.compare_exchange_weak(l, ms);) {
    }
  };
  const Clock::time_point made = Clock::now();
  auto pa = r.Rig.Make();
  ASSERT_TRUE(r.Rig.Log.WaitCount("idle", 5));
  const std::vector<Event> idle = r.Rig.Log.Of("idle");
  for (size_t i = 0; i < idle.size(); ++i) {
    // The thread's clock counts whole milliseconds.
    EXPECT_GE(MsBetween(made, idle[i].At), 150 * static_cast<int64_t>(i + 1) - 1) << i;
  }
  EXPECT_GT(shortest.load(), 0);
  EXPECT_LE(longest.load(), 150);
  EXPECT_EQ(r.Pa.Streams().size(), 0u);
}

TEST(AudioThreadClock, NoDeviceGivesLevelZeroEveryCapturePeriod) {
  struct Case {
    const char* name;
    std::u16string device;
    int32_t rate;
    const char* error;
  };
  const Case cases[] = {
      {"unknown name", u"ALSA:no such", 8000,
       "Input (capture) audio device not found: \"ALSA:no such\""},
      {"rate 7000", u"ALSA:card", 7000, "CAPT: Invalid sample rate: 7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.Rig.Audio.InDevice = c.device;
    r.Rig.Audio.InSampleRate = c.rate;
    r.Rig.Audio.InFactor = 3;
    auto pa = r.Rig.Make();
    EXPECT_EQ(pa->CaptStartBack(), -1);
    ASSERT_TRUE(r.Rig.Log.WaitCount("capture", 5));
    EXPECT_EQ(r.Rig.Log.Texts("error"), std::vector<std::string>{c.error});
    const std::vector<Event> levels = r.Rig.Log.Of("capture");
    for (const Event& e : levels) {
      EXPECT_EQ(e.Level, 0u);
      EXPECT_EQ(e.Mode, AMODE_CAPT_BACK);
    }
    // InFactor x 40 ms.
    const int64_t spacing = MeanSpacing(levels);
    EXPECT_GE(spacing, 110);
    EXPECT_LE(spacing, 150);
    // Nothing left the thread towards the device.
    EXPECT_EQ(r.Pa.CountCalls(PaCall::Read), 0);
    EXPECT_EQ(pa->Mode(), AMODE_CAPT_BACK);
  }
}

TEST(AudioThreadClock, PlayWithoutDeviceDiscardsBlocksAtRealTimePace) {
  Running r;
  r.Rig.Audio.OutDevice = u"gone";
  r.Rig.Audio.OutFactor = 2;
  auto pa = r.Rig.Make();
  pa->PlayStart(0, 0, false);
  ASSERT_TRUE(r.Rig.Log.WaitText("error", "Output (playback) audio device not found: gone"));
  auto b = r.Rig.Blocks(40, 1);
  const auto start = Clock::now();
  pa->PlayPCMArray(b.data(), 40);
  ASSERT_TRUE(WaitUntil([&] { return pa->Queue().Count() <= 15; }));
  const int64_t took = MsBetween(start, Clock::now());
  // 25 blocks a second.
  EXPECT_GE(took, 900);
  EXPECT_LE(took, 1200);
  // A level of 0 for every OutFactor blocks drained.
  EXPECT_GE(r.Rig.Log.Count("play"), 10);
  for (const Event& e : r.Rig.Log.Of("play")) EXPECT_EQ(e.Level, 0u);
  // Run dry: the queue reset word.
  ASSERT_TRUE(r.Rig.Log.WaitLevel("play", kAudioLevelQueued, Millis(3000)));
  EXPECT_TRUE(pa->QueueReset());
  EXPECT_EQ(r.Rig.FreeBlocks(), r.Rig.Pool->Count);
}

TEST(AudioThreadRequests, AHungOpenTimesOutWhileTheRequestReturnedAtOnce) {
  Running r;
  r.Pa.Hold(PaCall::Open);
  auto pa = r.Rig.Make();
  const auto asked = Clock::now();
  EXPECT_EQ(pa->PlayStart(0, 0, false), -1);
  EXPECT_LT(MsBetween(asked, Clock::now()), 50);
  ASSERT_TRUE(r.Pa.WaitHeld(PaCall::Open, Millis(2000)));
  // The owner checks in its own passes; a blocking caller waits here.
  EXPECT_FALSE(pa->WaitRequestsDone(3000));
  const std::vector<Event> errors = r.Rig.Log.Of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "HW_START_PLAY: timeout: 1500");
  const int64_t after = MsBetween(asked, errors[0].At);
  EXPECT_GE(after, 1500);
  EXPECT_LE(after, 1700);
  EXPECT_TRUE(pa->Hung());
  // Reported once per request.
  pa->CheckRequests();
  EXPECT_EQ(r.Rig.Log.Count("error"), 1);
  // While hung, blocks go straight back.
  auto b = r.Rig.Blocks(5, 1);
  pa->PlayPCMArray(b.data(), 5);
  EXPECT_EQ(r.Rig.FreeBlocks(), r.Rig.Pool->Count);
  // The device comes back: the stream opens after all.
  r.Pa.Release(PaCall::Open);
  ASSERT_TRUE(r.Rig.Log.WaitCount("opened", 1));
  EXPECT_TRUE(pa->WaitRequestsDone(1000));
  pa->SetHardwareHung(false);
  EXPECT_FALSE(pa->Hung());
}

TEST(AudioThreadRequests, ALaterRequestSupersedesAnEarlierOne) {
  Running r;
  r.Pa.Hold(PaCall::Open);
  auto pa = r.Rig.Make();
  pa->CaptStartBack();
  ASSERT_TRUE(r.Pa.WaitHeld(PaCall::Open, Millis(2000)));
  // While the capture stream is still opening, the owner stops it, asks
  // for playback and queues speech for it.
  EXPECT_EQ(pa->CaptStop(), -1);
  EXPECT_EQ(pa->PlayStart(0, 0, false), -1);
  std::vector<void*> speech = r.Rig.Blocks(2, 500);
  pa->PlayPCMArray(speech.data(), 2);
  r.Pa.Release(PaCall::Open);
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  ASSERT_TRUE(r.Rig.Log.WaitCount("opened", 2));
  const std::vector<Event> opened = r.Rig.Log.Of("opened");
  EXPECT_EQ(opened[0].Value, 1);  // the input, opened for a mode since left
  EXPECT_EQ(opened[1].Value, 0);
  EXPECT_EQ(opened[1].Mode, AMODE_PLAY);
  const std::vector<pascript::StreamRecord> streams = r.Pa.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].closed);
  EXPECT_FALSE(streams[1].closed);
  EXPECT_TRUE(streams[1].hasOutput);
  // The play start was taken while the capture stream was still open: the
  // speech queued meanwhile is the new stream's and plays first.
  ASSERT_TRUE(r.Pa.WaitCalls(PaCall::Write, 1, Millis(2000)));
  const std::vector<int16_t> w = r.Pa.Written(1);
  ASSERT_GE(w.size(), 640u);
  EXPECT_EQ(w[0], 500);
  EXPECT_EQ(w[639], 500);
  EXPECT_EQ(r.Rig.Log.Count("error"), 0);
}

TEST(AudioThreadRequests, CaptureModeFlipsKeepTheStream) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 4.0);
  r.Pa.SetCaptureSamples(std::vector<int16_t>(8000 * 10, 300));
  auto pa = r.Rig.Make();
  pa->CaptStartBack();
  ASSERT_TRUE(r.Rig.Log.WaitCount("capture", 2));
  pa->CaptStart();
  ASSERT_TRUE(r.Rig.Log.WaitLevel("capture", 300 | kAudioLevelQueued));
  pa->CaptStartBack();
  const size_t flipped = r.Rig.Log.Of("capture").size();
  ASSERT_TRUE(r.Rig.Log.WaitCount("capture", static_cast<int>(flipped) + 3));
  const std::vector<Event> last = r.Rig.Log.Of("capture");
  EXPECT_EQ(last.back().Level, 300u);
  EXPECT_EQ(last.back().Mode, AMODE_CAPT_BACK);
  EXPECT_EQ(r.Pa.Streams().size(), 1u);
  // Background capture keeps at most 25 blocks for the owner.
  EXPECT_LE(pa->Queue().Count(), 25);
}

TEST(AudioThreadFailures, FailingWritesReopenAfterGrowingPauses) {
  Running r;
  r.Rig.Audio.OutFactor = 1;  // 40-ms buffers
  r.Pa.SetResult(PaCall::Write, paInternalError);
  auto pa = r.Rig.Make();
  pa->PlayStart(0, 0, false);
  ASSERT_TRUE(r.Pa.WaitCalls(PaCall::Open, 8, Millis(10000)));
  std::vector<Clock::time_point> opens;
  for (const pascript::CallRecord& c : r.Pa.Calls()) {
    if (c.call == PaCall::Open) opens.push_back(c.begin);
  }
  // One buffer period, doubling, at most 2 s.
  const int64_t expected[] = {40, 80, 160, 320, 640, 1280, 2000};
  for (size_t i = 0; i < 7; ++i) {
    const int64_t gap = MsBetween(opens[i], opens[i + 1]);
    EXPECT_GE(gap, expected[i]) << i;
    EXPECT_LE(gap, expected[i] + 150) << i;
  }
  // One write and one error line per attempt, no spinning.
  const int writes = r.Pa.CountCalls(PaCall::Write);
  EXPECT_LE(writes, 9);
  EXPECT_LE(r.Rig.Log.Count("error"), writes);
  EXPECT_EQ(r.Rig.Log.Texts("error")[0], "Pa_WriteStream: Internal PortAudio error");
  // A stop during the pause is carried out at once.
  const auto stop = Clock::now();
  EXPECT_EQ(pa->PlayStop(), -1);
  ASSERT_TRUE(pa->WaitRequestsDone(1000));
  EXPECT_LT(MsBetween(stop, Clock::now()), 200);
  ASSERT_TRUE(r.Rig.Log.WaitCount("stopped", 1));
}

TEST(AudioThreadFailures, AFailedCardIsToldOnceAndComesBackWithoutItsBacklog) {
  Running r;
  r.Rig.Audio.OutFactor = 1;  // 40-ms buffers
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  auto pa = r.Rig.Make();
  pa->PlayStart(0, 0, false);
  ASSERT_TRUE(r.Pa.WaitCalls(PaCall::Write, 3, Millis(3000)));
  // The card goes: one write fails, and the card cannot be opened for the
  // next two attempts (the first of them waits while speech arrives).
  r.Pa.Hold(PaCall::Open);
  r.Pa.SetResult(PaCall::Open, paBadIODeviceCombination, 2);
  r.Pa.SetResult(PaCall::Write, paUnanticipatedHostError, 1);
  ASSERT_TRUE(r.Rig.Log.WaitLevel("play", kAudioLevelSilence | kAudioLevelDeviceLost));
  ASSERT_TRUE(r.Pa.WaitHeld(PaCall::Open, Millis(3000)));
  std::vector<void*> stale = r.Rig.Blocks(10, 700);
  pa->PlayPCMArray(stale.data(), 10);
  r.Pa.Release(PaCall::Open);
  ASSERT_TRUE(r.Rig.Log.WaitLevel("play", kAudioLevelSilence | kAudioLevelDeviceBack));
  std::vector<void*> speech = r.Rig.Blocks(3, 500);
  pa->PlayPCMArray(speech.data(), 3);
  const auto has = [&r](int16_t v) {
    const std::vector<int16_t> w = r.Pa.Written(1);
    return std::find(w.begin(), w.end(), v) != w.end();
  };
  ASSERT_TRUE(WaitUntil([&] { return has(500); }, Millis(3000)));

  // Between the failure and the card's return nothing told the owner that
  // audio played (the software clock did not stand in for the card).
  const std::vector<Event> play = r.Rig.Log.Of("play");
  size_t lost = play.size(), back = play.size();
  for (size_t i = 0; i < play.size(); ++i) {
    if ((play[i].Level & kAudioLevelDeviceLost) != 0 && lost == play.size()) lost = i;
    if ((play[i].Level & kAudioLevelDeviceBack) != 0) back = i;
  }
  ASSERT_LT(lost, back);
  EXPECT_EQ(back, lost + 1);
  for (const Event& e : play) {
    if (&e != &play[lost]) {
      EXPECT_EQ(e.Level & kAudioLevelDeviceLost, 0u);
    }
  }
  // Logged once, though two reopens failed.
  EXPECT_EQ(r.Rig.Log.Texts("error"),
            std::vector<std::string>{"Pa_WriteStream: Unanticipated host error"});
  EXPECT_EQ(r.Pa.CountCalls(PaCall::Open), 4);
  // The new stream starts with silence (the owner keys meanwhile) and plays
  // the speech that came after its return, not what piled up before.
  const std::vector<pascript::StreamRecord> streams = r.Pa.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(r.Pa.Written(1)[0], 0);
  EXPECT_FALSE(has(700));
  EXPECT_EQ(pa->PlayStop(), -1);
  ASSERT_TRUE(pa->WaitRequestsDone(1000));
}

TEST(AudioThreadFailures, EverySecondOverflowWarns) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 4.0);
  r.Pa.SetResult(PaCall::Read, paInputOverflowed);
  auto pa = r.Rig.Make();
  pa->CaptStart();
  ASSERT_TRUE(r.Rig.Log.WaitCount("capture", 7));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  // Every read overflowed (the last may have ended after the stop, with or
  // without its capture event).
  int overflows = 0;
  for (const pascript::CallRecord& c : r.Pa.Calls()) {
    overflows += c.call == PaCall::Read && c.result == paInputOverflowed;
  }
  const std::vector<std::string> warnings = r.Rig.Log.Texts("warning");
  EXPECT_EQ(static_cast<int>(warnings.size()), overflows / 2);
  EXPECT_GE(r.Rig.Log.Count("capture"), overflows - 1);
  for (const std::string& w : warnings) EXPECT_EQ(w, "read overflowed (system too slow?)");
  // An overflowed read still delivers its blocks.
  EXPECT_EQ(r.Rig.Log.Count("error"), 0);
}

TEST(AudioThreadFailures, AReadErrorThatCannotReopenFallsBackToTheClock) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  r.Pa.SetResult(PaCall::Open, paDeviceUnavailable);
  r.Pa.SetResult(PaCall::Open, paNoError, 1);  // only the first open works
  r.Pa.SetResult(PaCall::Read, paInternalError, 1);
  auto pa = r.Rig.Make();
  pa->CaptStartBack();
  ASSERT_TRUE(r.Rig.Log.WaitCount("capture", 4));
  EXPECT_EQ(r.Rig.Log.Texts("error"),
            (std::vector<std::string>{"Pa_ReadStream: Internal PortAudio error",
                                      "CAPT: Device unavailable"}));
  for (const Event& e : r.Rig.Log.Of("capture")) EXPECT_EQ(e.Level, 0u);
  EXPECT_EQ(r.Pa.CountCalls(PaCall::Open), 2);
  // The reopen waited one buffer period after the failed read.
  std::vector<Clock::time_point> at;
  for (const pascript::CallRecord& c : r.Pa.Calls()) {
    if (c.call == PaCall::Read || c.call == PaCall::Open) at.push_back(c.begin);
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(MsBetween(at[1], at[2]), 80);
}

TEST(AudioThreadCapture, PacedCaptureGivesItsBlocksAndLevels) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  std::vector<int16_t> samples(640 * 8);
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 640; ++i) samples[b * 640 + i] = static_cast<int16_t>((b + 1) * 100);
  }
  r.Pa.SetCaptureSamples(samples);
  auto pa = r.Rig.Make();
  pa->CaptStart();
  ASSERT_TRUE(r.Rig.Log.WaitCount("capture", 6));
  const std::vector<Event> levels = r.Rig.Log.Of("capture");
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(levels[i].Level, ((i + 1) * 100) | kAudioLevelQueued) << i;
  }
  // Paced by the card: each level follows the read of its buffer (the
  // card gives the i-th no sooner than i x 80 ms after the stream starts)
  // and comes before the next read, so the thread holds no buffer back.
  // How late a busy machine runs the thread is the machine's.
  std::vector<pascript::CallRecord> reads;
  Clock::time_point started{};
  for (const pascript::CallRecord& c : r.Pa.Calls()) {
    if (c.call == PaCall::Read) reads.push_back(c);
    if (c.call == PaCall::Start && started == Clock::time_point{}) started = c.begin;
  }
  ASSERT_GE(reads.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE(MsBetween(started, levels[i].At), 80 * static_cast<int64_t>(i + 1) - 1) << i;
    EXPECT_LE(reads[i].end, levels[i].At) << i;
    if (i + 1 < reads.size()) {
      EXPECT_LE(levels[i].At, reads[i + 1].begin) << i;
    }
  }
  // The blocks, in order, two per buffer.
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  EXPECT_EQ(pa->Queue().Count(), 0);
}

TEST(AudioThreadCapture, AStopWhileTheCardFillsItsBufferIsServedWithoutARead) {
  // A card whose first capture buffer is far off: a blocking read would
  // hold the thread (and the stop that speech to play needs) until then.
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 0.0001);
  r.Pa.SetReportReadAvailable(true);
  std::atomic<TZUVAudioPA*> audio{nullptr};
  std::atomic<int> capture_waits{0};
  r.Rig.Seams.OnWait = [&](int32_t) {
    TZUVAudioPA* a = audio.load();
    if (a == nullptr || !TZUVAudioPATestAccess(*a).StreamOpen()) return;
    ++capture_waits;
    // The stop is on its way before the thread sleeps: it must end the
    // sleep, and no read may follow.
    EXPECT_TRUE(WaitUntil([&] { return TZUVAudioPATestAccess(*a).RequestPending(); }));
  };
  auto pa = r.Rig.Make();
  audio.store(pa.get());
  pa->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return capture_waits.load() > 0; }));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  EXPECT_EQ(r.Rig.Log.Texts("error"), std::vector<std::string>{});
  EXPECT_EQ(r.Pa.CountCalls(PaCall::Read), 0);
  ASSERT_EQ(r.Pa.Streams().size(), 1u);
  EXPECT_TRUE(r.Pa.Streams()[0].closed);
  audio.store(nullptr);
}

TEST(AudioThreadCapture, ACountThatLagsTheCardIsAskedAgainInsteadOfReading) {
  // A sound server hands its frames over in bursts: after the sleep for the
  // missing frames its count can still be short, and a read then would hold
  // the thread (and the stop that speech to play needs) until the burst.
  // The thread sleeps again; the stop that comes meanwhile is served without
  // a read.
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  r.Pa.SetReportReadAvailable(true);
  r.Pa.SetReadAvailableLag(0.05);
  std::atomic<TZUVAudioPA*> audio{nullptr};
  std::atomic<int> capture_waits{0};
  r.Rig.Seams.OnWait = [&](int32_t) {
    TZUVAudioPA* a = audio.load();
    if (a == nullptr || !TZUVAudioPATestAccess(*a).StreamOpen()) return;
    // The second sleep for the first buffer: the stop is on its way, and no
    // read may follow.
    if (++capture_waits == 2) {
      EXPECT_TRUE(WaitUntil([&] { return TZUVAudioPATestAccess(*a).RequestPending(); }));
    }
  };
  auto pa = r.Rig.Make();
  audio.store(pa.get());
  pa->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return capture_waits.load() >= 2; }));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  EXPECT_EQ(r.Rig.Log.Texts("error"), std::vector<std::string>{});
  EXPECT_EQ(r.Pa.CountCalls(PaCall::Read), 0);
  audio.store(nullptr);
}

TEST(AudioThreadPlayback, AllOutFollowsTheLastBlockByTheDetectorTime) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  r.Pa.SetStreamLatency(0.0, 0.050);
  r.Rig.Audio.OutDelayConst = 100;
  r.Rig.System.LogAudioDetectorTime = true;
  auto pa = r.Rig.Make();
  pa->PlayStart(0, 0, false);
  auto b = r.Rig.Blocks(4, 100);
  pa->PlayPCMArray(b.data(), 4);
  ASSERT_TRUE(r.Rig.Log.WaitLevel("play", kAudioLevelAllOut));
  // 2 x 40 + 50 + 100.
  EXPECT_EQ(r.Rig.Log.Texts("debug"), std::vector<std::string>{"Detector time (ms): 230"});
  // The last block's write: the last buffer of 100s.
  std::vector<Clock::time_point> writes;
  for (const pascript::CallRecord& c : r.Pa.Calls()) {
    if (c.call == PaCall::Write) writes.push_back(c.end);
  }
  const std::vector<int16_t> w = r.Pa.Written(0);
  size_t lastData = 0;
  for (size_t i = 0; i < writes.size() && (i + 1) * 640 <= w.size(); ++i) {
    if (w[i * 640] == 100) lastData = i;
  }
  const std::vector<Event> play = r.Rig.Log.Of("play");
  auto sounding = std::find_if(play.begin(), play.end(),
                               [](const Event& e) { return e.Level == kAudioLevelSounding; });
  auto allOut = std::find_if(play.begin(), play.end(),
                             [](const Event& e) { return e.Level == kAudioLevelAllOut; });
  ASSERT_NE(sounding, play.end());
  EXPECT_LT(sounding - play.begin(), allOut - play.begin());
  // All out at the end of the first write that ends the detector time and
  // the margin or more after the last block's write returned: a write into
  // a full card returns only when the card has room, and what it took
  // plays from then on.
  // (The thread's clock counts whole milliseconds.)
  const int64_t after = MsBetween(writes[lastData], allOut->At);
  EXPECT_GE(after, 230 + kAudioAllOutMarginMs - 1);
  EXPECT_LE(after, 230 + kAudioAllOutMarginMs + 80 + 40);
}

// ---- Pacing ---------------------------------------------------------------

// How far a stream's reads or writes ran ahead of real time: the most that
// the audio moved before a call began exceeded the time since the stream
// started, in ms, over the calls of the kind; and how many there were.
struct Lead {
  int64_t MaxAheadMs = 0;
  int Calls = 0;
};
Lead LeadOf(const PaScriptBackend& pa, PaCall kind, int32_t rate) {
  Lead lead;
  Clock::time_point started{};
  int64_t frames = 0;
  for (const pascript::CallRecord& c : pa.Calls()) {
    if (c.call == PaCall::Start) {
      started = c.end;
      frames = 0;
    }
    if (c.call != kind || c.result != paNoError) continue;
    const int64_t ahead = frames * 1000 / rate - MsBetween(started, c.begin);
    lead.MaxAheadMs = std::max(lead.MaxAheadMs, ahead);
    frames += static_cast<int64_t>(c.frames);
    ++lead.Calls;
  }
  return lead;
}

// The margin the thread gives a device before it paces it: the stream's
// latency (ms), two buffers of two blocks, and the slack.
int64_t PaceMargin(int32_t latencyMs) {
  return latencyMs + 2 * 2 * kAudioBlockMs + kAudioPaceSlackMs;
}

TEST(AudioThreadPacing, ADeviceThatRunsAtCpuSpeedIsPacedToRealTimeAndNamedOnce) {
  // The ALSA null plugin and its kin take and deliver audio at once: the
  // thread keeps them within the margin of real time, as a card keeps
  // itself, and names the device once per direction.
  struct Case {
    const char* name;
    bool capture;
    PaCall kind;
    const char* warning;
  };
  const Case cases[] = {
      {"capture", true, PaCall::Read,
       "Input (capture) audio device runs faster than real time, paced by the system clock: "
       "ALSA:card"},
      {"playback", false, PaCall::Write,
       "Output (playback) audio device runs faster than real time, paced by the system clock: "
       "ALSA:card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.Pa.SetStreamLatency(0.1, 0.1);
    const int64_t margin = PaceMargin(100);
    // The margin, then 0.8 s of pacing, in buffers of 80 ms.
    const int calls = static_cast<int>((margin + 800) / 80);
    auto pa = r.Rig.Make();
    std::vector<void*> blocks;
    if (c.capture) {
      pa->CaptStartBack();
    } else {
      pa->PlayStart(0, 0, false);
      blocks = r.Rig.Blocks(2 * calls + 20, 1000);
      pa->PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
    }
    ASSERT_TRUE(r.Pa.WaitCalls(c.kind, calls, Millis(10000)));
    const Lead lead = LeadOf(r.Pa, c.kind, 8000);
    // The thread's tick counts whole milliseconds.
    EXPECT_LE(lead.MaxAheadMs, margin + 2) << lead.Calls << " calls";
    EXPECT_EQ(r.Rig.Log.Texts("warning"), std::vector<std::string>{c.warning});
    // A second stream of the same device is paced too, without a second
    // warning.
    if (c.capture) {
      pa->CaptStop();
      ASSERT_TRUE(pa->WaitRequestsDone(2000));
      pa->CaptStart();
    } else {
      pa->PlayStop();
      ASSERT_TRUE(pa->WaitRequestsDone(2000));
      pa->PlayStart(0, 0, false);
      blocks = r.Rig.Blocks(2 * calls + 20, 1000);
      pa->PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
    }
    ASSERT_TRUE(r.Pa.WaitCalls(c.kind, lead.Calls + calls, Millis(10000)));
    EXPECT_LE(LeadOf(r.Pa, c.kind, 8000).MaxAheadMs, margin + 2);
    EXPECT_EQ(r.Rig.Log.Count("warning"), 1);
    EXPECT_EQ(r.Rig.Log.Count("error"), 0);
    EXPECT_EQ(r.Pa.Streams().size(), 2u);
  }
}

TEST(AudioThreadPacing, AStopDuringThePacingSleepIsServedWithoutAnotherRead) {
  // The thread sleeps on its waiter, not in a timer of its own: a request
  // ends the sleep.
  Running r;
  std::atomic<TZUVAudioPA*> audio{nullptr};
  std::atomic<int> pacing_waits{0};
  std::atomic<int> reads_then{-1};
  r.Rig.Seams.OnWait = [&](int32_t) {
    TZUVAudioPA* a = audio.load();
    if (a == nullptr || !TZUVAudioPATestAccess(*a).StreamOpen()) return;
    if (++pacing_waits > 1) return;
    // The stop is on its way before the thread sleeps: it must end the
    // sleep, and no read may follow.
    EXPECT_TRUE(WaitUntil([&] { return TZUVAudioPATestAccess(*a).RequestPending(); }));
    reads_then.store(r.Pa.CountCalls(PaCall::Read));
  };
  auto pa = r.Rig.Make();
  audio.store(pa.get());
  pa->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return pacing_waits.load() > 0; }));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  EXPECT_EQ(r.Pa.CountCalls(PaCall::Read), reads_then.load());
  ASSERT_EQ(r.Pa.Streams().size(), 1u);
  EXPECT_TRUE(r.Pa.Streams()[0].closed);
  audio.store(nullptr);
}

TEST(AudioThreadPacing, ACardIsNeverPacedWhateverItHandsOverAtOnce) {
  // A card hands over or takes its buffer at once when a stream starts, and
  // what piled up while the thread was held up: neither is a device that
  // runs ahead. No warning, and not one sleep of the thread's own while the
  // stream runs (with no count of ready frames, the thread's only sleeps
  // with a stream open would be the pacing's).
  struct Case {
    const char* name;
    bool capture;
    double buffer;   // s
    double latency;  // s, as the stream reports it
    bool held_up;    // one read held up 800 ms after the fifth
  };
  const Case cases[] = {
      {"a fresh capture stream's full buffer", true, 1.5, 1.5, false},
      {"a fresh playback stream's empty buffer", false, 1.5, 1.5, false},
      {"the catch-up after the thread was held up", true, 0, 0.035, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
    r.Pa.SetDeviceBuffer(c.buffer);
    r.Pa.SetStreamLatency(c.latency, c.latency);
    std::atomic<TZUVAudioPA*> audio{nullptr};
    std::atomic<int> stream_waits{0};
    r.Rig.Seams.OnWait = [&](int32_t) {
      TZUVAudioPA* a = audio.load();
      if (a != nullptr && TZUVAudioPATestAccess(*a).StreamOpen()) ++stream_waits;
    };
    auto pa = r.Rig.Make();
    audio.store(pa.get());
    const PaCall kind = c.capture ? PaCall::Read : PaCall::Write;
    // The buffer, and 0.8 s at the card's pace.
    int calls = static_cast<int>((c.buffer * 1000 + 800) / 80);
    std::vector<void*> blocks;
    if (c.capture) {
      pa->CaptStartBack();
    } else {
      // More than is played meanwhile, queued before the stream opens: the
      // queue never runs dry, so the thread never waits for blocks.
      r.Pa.Hold(PaCall::Open);
      pa->PlayStart(0, 0, false);
      blocks = r.Rig.Blocks(2 * calls + 40, 1000);
      pa->PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
      r.Pa.Release(PaCall::Open);
    }
    if (c.held_up) {
      ASSERT_TRUE(r.Pa.WaitCalls(kind, 5, Millis(5000)));
      r.Pa.SetDelay(kind, Millis(800), 1);
      calls += 5 + 1 + 10;
    }
    ASSERT_TRUE(r.Pa.WaitCalls(kind, calls, Millis(10000)));
    EXPECT_EQ(r.Rig.Log.Texts("warning"), std::vector<std::string>{});
    EXPECT_EQ(stream_waits.load(), 0);
    // The card's pace held: beyond its buffer, nothing ran ahead.
    EXPECT_LE(LeadOf(r.Pa, kind, 8000).MaxAheadMs, static_cast<int64_t>(c.buffer * 1000) + 80);
    audio.store(nullptr);
    pa.reset();
  }
}

TEST(AudioThreadEnd, AThreadStuckInAWriteIsParked) {
  Running r;
  r.Pa.SetPacing(pascript::Pacing::DeviceClock, 1.0);
  const int32_t parked = TZUVAudioPA::ParkedCount();
  auto pa = r.Rig.Make();
  pa->PlayStart(0, 0, false);
  ASSERT_TRUE(r.Pa.WaitCalls(PaCall::Write, 2, Millis(2000)));
  r.Pa.Hold(PaCall::Write);
  ASSERT_TRUE(r.Pa.WaitHeld(PaCall::Write, Millis(2000)));
  const auto start = Clock::now();
  pa.reset();
  const int64_t took = MsBetween(start, Clock::now());
  EXPECT_GE(took, 1900);
  EXPECT_LE(took, 2300);
  EXPECT_EQ(r.Rig.Log.Count("hung"), 1);
  EXPECT_EQ(TZUVAudioPA::ParkedCount(), parked + 1);
  // The device comes back: the parked thread ends on its own and raises
  // nothing more.
  const size_t events = r.Rig.Log.All().size();
  r.Pa.Release(PaCall::Write);
  EXPECT_TRUE(TZUVAudioPA::WaitParkedFinished(3000));
  EXPECT_EQ(r.Rig.Log.All().size(), events);
  EXPECT_EQ(r.Pa.Streams()[0].closed, true);
}

TEST(AudioThreadEnd, ReinitRecreatesTheDeviceLayerBeforeEachOpen) {
  Running r;
  r.Rig.Audio.ReinitAudioEngine = true;
  auto pa = r.Rig.Make();
  const int inits = r.Pa.InitializeCount();
  pa->CaptStartBack();
  ASSERT_TRUE(r.Rig.Log.WaitCount("opened", 1));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  pa->PlayStart(0, 0, true);
  ASSERT_TRUE(r.Rig.Log.WaitCount("opened", 2));
  EXPECT_EQ(r.Rig.Log.Count("reinit"), 2);
  EXPECT_EQ(r.Pa.InitializeCount(), inits + 2);
  EXPECT_EQ(r.Pa.TerminateCount(), 2);
  pa.reset();
  EXPECT_EQ(r.Pa.TerminateCount(), 3);
}

}  // namespace
