// The audio thread on the paced ALSA test device (zuvpaced: a sink program
// that drains the stream at a card's pace behind ALSA's buffer): speech
// arrives whole; then the sink is stopped
// (SIGSTOP), so writes block as on a hung card: requests still return at
// once and time out, blocks go back, the helper aborts without blocking its
// caller, and destruction parks the stuck thread, which ends cleanly after
// SIGCONT. Its own program: a parked thread keeps PortAudio started with
// this test's ALSA configuration for the rest of the process.
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/audio/thread/audio_thread_rig.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/test_support.h"

namespace {

using audiotest::AudioRig;
using audiotest::Clock;
using audiotest::Event;
using audiotest::Millis;
using testsupport::AlsaTestDevices;
using testsupport::ReadRawSamples;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr double kPi = 3.14159265358979323846;

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<Millis>(b - a).count();
}

// n blocks of a 440-Hz sine at 8000 Hz.
std::vector<void*> Tone(AudioRig& rig, int32_t n, int32_t first = 0) {
  std::vector<void*> b = rig.Blocks(n, 0);
  for (int32_t k = 0; k < n; ++k) {
    float* f = static_cast<float*>(b[static_cast<size_t>(k)]);
    for (int32_t i = 0; i < kAudioBlockSamples; ++i) {
      const double t = ((first + k) * 320 + i) / 8000.0;
      f[i] = static_cast<float>(std::round(8000 * std::sin(2 * kPi * 440 * t)));
    }
  }
  return b;
}

int64_t CountLevel(AudioRig& rig, const std::string& name, uint32_t level) {
  const std::vector<Event> events = rig.Log.Of(name);
  return std::count_if(events.begin(), events.end(),
                       [&](const Event& e) { return e.Level == level; });
}

// The position of needle in hay, or -1.
int64_t Find(const std::vector<int16_t>& hay, const std::vector<int16_t>& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : it - hay.begin();
}

struct Paced {
  TempDir Dir;
  // 8000 Hz, 16-bit mono, drained at four times real time.
  AlsaTestDevices Devices{Dir.path(), 64000};
  AudioRig Rig;
  Paced() {
    Rig.Audio.OutDevice = u"ALSA:zuvpaced";
    Rig.Audio.OutSampleRate = 8000;
    Rig.Audio.OutFactor = 2;
  }
};

TEST(AudioThreadPaced, SpeechArrivesWholeAndTheDrainIsReported) {
  Paced p;
  auto pa = p.Rig.Make();
  pa->PlayStart(0, 0, false);
  std::vector<void*> blocks = Tone(p.Rig, 50);  // 2 s
  std::vector<int16_t> expected;
  for (void* b : blocks) {
    const float* f = static_cast<const float*>(b);
    for (int32_t i = 0; i < kAudioBlockSamples; ++i) expected.push_back(static_cast<int16_t>(f[i]));
  }
  pa->PlayPCMArray(blocks.data(), 50);
  // The stream may open and run before the blocks arrive and report all out
  // at once for its empty queue. Only a report raised after the thread took
  // the last block follows that block's write: wait for the queue to run
  // dry, then for a report beyond those already seen.
  ASSERT_TRUE(WaitUntil([&] { return pa->Queue().Count() == 0; }, Millis(8000)));
  const int64_t early = CountLevel(p.Rig, "play", kAudioLevelAllOut);
  ASSERT_TRUE(WaitUntil([&] { return CountLevel(p.Rig, "play", kAudioLevelAllOut) > early; },
                        Millis(8000)));
  // The device still sounded before that last all-out report.
  const std::vector<Event> play = p.Rig.Log.Of("play");
  auto lastAllOut = std::find_if(play.rbegin(), play.rend(), [](const Event& e) {
                      return e.Level == kAudioLevelAllOut;
                    }).base();
  EXPECT_TRUE(std::any_of(play.begin(), lastAllOut,
                          [](const Event& e) { return e.Level == kAudioLevelSounding; }));
  pa->PlayStop();
  ASSERT_TRUE(pa->WaitRequestsDone(5000));
  // Everything reached the sink, in order.
  EXPECT_GE(Find(ReadRawSamples(p.Devices.PacedCopyFile()), expected), 0);
  EXPECT_EQ(p.Rig.Log.Count("error"), 0);
}

TEST(AudioThreadPaced, AStoppedSinkHangsTheThreadButNeverItsOwner) {
  Paced p;
  auto pa = p.Rig.Make();
  const int32_t parked = TZUVAudioPA::ParkedCount();
  pa->PlayStart(0, 0, false);
  std::vector<void*> blocks = Tone(p.Rig, 100);
  pa->PlayPCMArray(blocks.data(), 100);
  ASSERT_TRUE(p.Rig.Log.WaitCount("play", 3));
  const int sink = p.Devices.WaitPacedSinkPid(Millis(5000));
  ASSERT_GT(sink, 0);
  ASSERT_EQ(kill(sink, SIGSTOP), 0);
  // Once ALSA's buffer and the pipe are full the write blocks: no level
  // report for half a second.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<Event> e = p.Rig.Log.Of("play");
    return !e.empty() && MsBetween(e.back().At, Clock::now()) > 500;
  }));

  // The owner's operations return at once.
  auto start = Clock::now();
  EXPECT_EQ(pa->PlayStop(), -1);
  EXPECT_LT(MsBetween(start, Clock::now()), 50);
  EXPECT_FALSE(pa->WaitRequestsDone(5000));
  const std::vector<Event> errors = p.Rig.Log.Of("error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string head = "HW_STOP_PLAY: timeout: ";
  ASSERT_EQ(errors[0].Text.compare(0, head.size(), head), 0) << errors[0].Text;
  const int32_t bound = std::stoi(errors[0].Text.substr(head.size()));
  EXPECT_GE(bound, 240 + 1500);
  const int64_t after = MsBetween(start, errors[0].At);
  EXPECT_GE(after, bound);
  EXPECT_LE(after, bound + 200);
  EXPECT_TRUE(pa->Hung());
  // Every block handed over goes back at once.
  const int32_t free = p.Rig.FreeBlocks();
  std::vector<void*> more = Tone(p.Rig, 10);
  pa->PlayPCMArray(more.data(), 10);
  EXPECT_EQ(p.Rig.FreeBlocks(), free + 0);
  EXPECT_EQ(p.Rig.FreeBlocks(), p.Rig.Pool->Count);
  // The owner's dead-audio switch: the abort is handed to the helper.
  pa->SetHardwareHung(false);
  start = Clock::now();
  pa->SetHardwareHung(true);
  EXPECT_LT(MsBetween(start, Clock::now()), 50);

  // Destruction gives the thread 2 s, then parks it.
  start = Clock::now();
  pa.reset();
  const int64_t took = MsBetween(start, Clock::now());
  EXPECT_GE(took, 1950);
  EXPECT_LE(took, 2200);
  EXPECT_EQ(p.Rig.Log.Count("hung"), 1);
  EXPECT_EQ(TZUVAudioPA::ParkedCount(), parked + 1);
  const size_t events = p.Rig.Log.All().size();

  // The card comes back: the parked thread ends by itself, silently.
  ASSERT_EQ(kill(sink, SIGCONT), 0);
  EXPECT_TRUE(TZUVAudioPA::WaitParkedFinished(10000));
  EXPECT_EQ(p.Rig.Log.All().size(), events);
}

}  // namespace
