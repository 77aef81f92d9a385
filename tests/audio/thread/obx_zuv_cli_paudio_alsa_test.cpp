// The audio thread on real PortAudio over the ALSA test devices
// (tests/support/alsa): capture from a file (zuvcap) and playback into one
// (zuvplay), at 8000 and 44100 Hz through the converters; DTMF digits
// decoded from captured audio; the test tone on its channel. zuvcap and
// zuvplay run as fast as the CPU allows, so capture tests take blocks from
// the queue as an owner does (the trim drops what they miss) and playback
// tests stop right after their data.
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/devices/obx_zuv_paudio_rt.h"
#include "foundation/containers/obx_pool_buffers.h"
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
using testsupport::SoxRaw;
using testsupport::TempDir;
using testsupport::WriteRawSamples;

constexpr double kPi = 3.14159265358979323846;

// What an owner takes from the capture queue: after each capture event,
// every block it finds, until count blocks.
std::vector<std::vector<float>> TakeBlocks(AudioRig& rig, TZUVAudioPA& pa, size_t count,
                                           int64_t* maxQueued = nullptr) {
  std::vector<std::vector<float>> got;
  int seen = rig.Log.Count("capture");
  while (got.size() < count) {
    if (!rig.Log.WaitCount("capture", seen + 1, Millis(5000))) break;
    seen = rig.Log.Count("capture");
    if (maxQueued != nullptr) *maxQueued = std::max(*maxQueued, pa.Queue().Count());
    void* p = nullptr;
    while (got.size() < count && pa.Queue().Pop(p)) {
      const float* f = static_cast<const float*>(p);
      got.emplace_back(f, f + kAudioBlockSamples);
      rig.Pool->FreeList.Put(p);
    }
  }
  return got;
}

double Rms(const std::vector<std::vector<float>>& blocks, size_t from) {
  double sum = 0;
  size_t n = 0;
  for (size_t b = from; b < blocks.size(); ++b) {
    for (float v : blocks[b]) {
      sum += static_cast<double>(v) * v;
      ++n;
    }
  }
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

std::vector<int16_t> Silence(int rate, int ms) {
  return std::vector<int16_t>(static_cast<size_t>(rate) * ms / 1000, 0);
}

void Append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Alsa {
  TempDir Dir;
  AlsaTestDevices Devices{Dir.path()};
  AudioRig Rig;
  Alsa() {
    Rig.Audio.InDevice = u"ALSA:zuvcap";
    Rig.Audio.OutDevice = u"ALSA:zuvplay";
    // The files are read and written at CPU speed on purpose here: the
    // thread's pacing of such a device has tests of its own.
    Rig.Seams.PaceDevices = false;
  }
};

TEST(AudioThreadAlsa, CaptureHandsOutConsecutivePiecesOfTheFile) {
  Alsa a;
  std::vector<int16_t> ramp(8000 * 20);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 32000);
  WriteRawSamples(a.Devices.InFile(), ramp);
  a.Rig.Audio.InFactor = 2;
  auto pa = a.Rig.Make();
  pa->CaptStart();
  int64_t maxQueued = 0;
  const auto blocks = TakeBlocks(a.Rig, *pa, 200, &maxQueued);
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  ASSERT_EQ(blocks.size(), 200u);
  // A pass trims the queue to 25, then adds its 2 blocks.
  EXPECT_LE(maxQueued, 27);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<float>& v = blocks[b];
    // A whole 320-sample piece that begins on a block edge of the file.
    EXPECT_EQ(static_cast<int64_t>(v[0]) % 320, 0) << b;
    for (size_t k = 1; k < v.size(); ++k) {
      ASSERT_EQ(v[k], v[0] + static_cast<float>(k)) << b << " " << k;
    }
  }
  // Levels: the peak of each buffer, with the owner's bit in CAPT.
  const std::vector<Event> levels = a.Rig.Log.Of("capture");
  ASSERT_FALSE(levels.empty());
  for (const Event& e : levels) {
    EXPECT_EQ(e.Mode, AMODE_CAPT);
    EXPECT_NE(e.Level & kAudioLevelQueued, 0u);
    EXPECT_LE(e.Level & kAudioLevelMask, 31999u);
  }
  EXPECT_EQ(a.Rig.Log.Count("error"), 0);
}

TEST(AudioThreadAlsa, ToneKeepsItsLevelThroughTheCaptureConverters) {
  for (int32_t quality : {acq_HIGH, acq_MEDIUM}) {
    SCOPED_TRACE(quality);
    Alsa a;
    ASSERT_TRUE(SoxRaw(a.Devices.InFile(), 44100, {"synth", "8", "sine", "1000", "vol", "0.5"}));
    a.Rig.Audio.InSampleRate = 44100;
    a.Rig.Audio.InQuality = quality;
    a.Rig.Audio.InFactor = 2;
    auto pa = a.Rig.Make();
    pa->CaptStartBack();
    ASSERT_TRUE(a.Rig.Log.WaitCount("opened", 1));
    pa->CaptStart();
    const auto blocks = TakeBlocks(a.Rig, *pa, 60);
    pa->CaptStop();
    ASSERT_TRUE(pa->WaitRequestsDone(2000));
    ASSERT_EQ(blocks.size(), 60u);
    // A sine of amplitude 16384: RMS 11585 (0.2 dB).
    EXPECT_NEAR(Rms(blocks, 4), 16384 / std::sqrt(2.0), 270);
    for (const Event& e : a.Rig.Log.Of("capture")) {
      if (e.Mode == AMODE_CAPT) {
        EXPECT_NEAR(e.Level & kAudioLevelMask, 16384, 200);
      }
    }
    EXPECT_EQ(a.Rig.Log.Count("error"), 0);
  }
}

TEST(AudioThreadAlsa, DigitsAreDecodedFromCapturedAudio) {
  struct Case {
    int32_t rate;
    int32_t quality;
  };
  const char kRows[] = "147*2580369#ABCD";
  const int kRowHz[] = {697, 770, 852, 941};
  const int kColHz[] = {1209, 1336, 1477, 1633};
  for (const Case c : {Case{8000, acq_HIGH}, Case{44100, acq_HIGH}, Case{44100, acq_MEDIUM}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, quality " << c.quality);
    Alsa a;
    std::vector<int16_t> signal = Silence(c.rate, 200);
    for (char key : std::string("1234#")) {
      const size_t i = std::string(kRows).find(key);
      const std::string part = a.Dir.File(std::string("key") + key + ".raw");
      ASSERT_TRUE(SoxRaw(part, c.rate,
                         {"synth", "0.12", "sine", std::to_string(kRowHz[i % 4]), "sine",
                          std::to_string(kColHz[i / 4]), "remix", "-m", "1v0.35,2v0.35"}));
      Append(signal, ReadRawSamples(part));
      Append(signal, Silence(c.rate, 100));
    }
    Append(signal, Silence(c.rate, 1000));
    WriteRawSamples(a.Devices.InFile(), signal);
    a.Rig.Audio.InSampleRate = c.rate;
    a.Rig.Audio.InQuality = c.quality;
    a.Rig.Audio.InDtmfEnabled = true;
    auto pa = a.Rig.Make();
    pa->CaptStartBack();
    ASSERT_TRUE(a.Rig.Log.WaitCount("digit", 5, Millis(5000)));
    // The rest of the file, and more: no further digit.
    ASSERT_TRUE(a.Rig.Log.WaitCount("capture", 200));
    pa->CaptStop();
    ASSERT_TRUE(pa->WaitRequestsDone(2000));
    std::string digits;
    for (const std::string& d : a.Rig.Log.Texts("digit")) digits += d;
    EXPECT_EQ(digits, "1234#");
  }
}

TEST(AudioThreadAlsa, NoDigitsWithDetectionSwitchedOff) {
  Alsa a;
  ASSERT_TRUE(SoxRaw(a.Devices.InFile(), 8000,
                     {"synth", "0.2", "sine", "697", "sine", "1209", "remix", "-m", "1v0.35,2v0.35",
                      "pad", "0", "1"}));
  a.Rig.Audio.InDtmfEnabled = true;
  a.Rig.Flags = kAudioFlagNoDtmf;
  auto pa = a.Rig.Make();
  pa->CaptStartBack();
  ASSERT_TRUE(a.Rig.Log.WaitCount("capture", 100));
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(2000));
  EXPECT_EQ(a.Rig.Log.Count("digit"), 0);
}

// n blocks of a 1-kHz sine at 8000 Hz, amplitude peak.
std::vector<void*> SineBlocks(AudioRig& rig, int32_t n, float peak) {
  std::vector<void*> b = rig.Blocks(n, 0);
  for (int32_t k = 0; k < n; ++k) {
    float* f = static_cast<float*>(b[static_cast<size_t>(k)]);
    for (int32_t i = 0; i < kAudioBlockSamples; ++i) {
      f[i] = peak * static_cast<float>(std::sin(2 * kPi * 1000 * (k * 320 + i) / 8000.0 + 0.3));
    }
  }
  return b;
}

int CountLevel(AudioRig& rig, const std::string& name, uint32_t level) {
  const std::vector<Event> events = rig.Log.Of(name);
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const Event& e) { return e.Level == level; }));
}

// Plays blocks and stops once the device has had them all.
std::vector<int16_t> PlayAndStop(Alsa& a, TZUVAudioPA& pa, std::vector<void*> blocks,
                                 int32_t prebufferMs) {
  pa.PlayStart(prebufferMs, 0, false);
  pa.PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
  // The stream may open and run before the blocks arrive, and finding its
  // queue empty it reports all out at once. Only a report raised after the
  // thread took the last block follows that block's write (the thread
  // reports and takes blocks in turn): wait for the queue to run dry, then
  // for a report beyond those already seen.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pa.Queue().Count() == 0; }));
  const int early = CountLevel(a.Rig, "play", kAudioLevelAllOut);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return CountLevel(a.Rig, "play", kAudioLevelAllOut) > early; }));
  pa.PlayStop();
  EXPECT_TRUE(pa.WaitRequestsDone(2000));
  return ReadRawSamples(a.Devices.OutFile());
}

TEST(AudioThreadAlsa, PlaybackWritesWholeBuffersAfterItsPrebuffer) {
  struct Case {
    int32_t prebufferMs;
    int32_t silentBuffers;
  };
  for (const Case c : {Case{100, 1}, Case{120, 2}}) {
    SCOPED_TRACE(c.prebufferMs);
    Alsa a;
    a.Rig.Audio.OutSampleRate = 44100;
    a.Rig.Audio.OutQuality = acq_HIGH;
    a.Rig.Audio.OutFactor = 2;
    a.Rig.Audio.OutGainK = 1.0f;
    auto pa = a.Rig.Make();
    const std::vector<int16_t> out =
        PlayAndStop(a, *pa, SineBlocks(a.Rig, 20, 10000), c.prebufferMs);
    // 2 x 1764 frames of 2 bytes: 7056 bytes a buffer.
    constexpr size_t kBuffer = 3528;
    ASSERT_GE(out.size(), (static_cast<size_t>(c.silentBuffers) + 10) * kBuffer);
    EXPECT_EQ(out.size() % kBuffer, 0u);
    const size_t silence = static_cast<size_t>(c.silentBuffers) * kBuffer;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + silence, [](int16_t v) { return v == 0; }));
    // The tone starts in the next buffer (behind the converter's delay) and
    // keeps its peak of 10000 within 1 %.
    EXPECT_TRUE(std::any_of(out.begin() + silence, out.begin() + silence + kBuffer,
                            [](int16_t v) { return v != 0; }));
    int16_t peak = 0;
    for (size_t i = silence + kBuffer; i < silence + 9 * kBuffer; ++i) {
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(out[i])));
    }
    EXPECT_NEAR(peak, 10000, 100);
    EXPECT_EQ(a.Rig.Log.Count("error"), 0);
    EXPECT_EQ(a.Rig.Log.Of("stopped").at(0).Value, 20);
    EXPECT_EQ(a.Rig.FreeBlocks(), a.Rig.Pool->Count);
  }
}

TEST(AudioThreadAlsa, TestToneOnTheOtherChannel) {
  for (uint8_t order : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(order));
    Alsa a;
    a.Rig.Audio.OutSampleRate = 44100;
    a.Rig.Audio.OutQuality = acq_LOW;
    a.Rig.ToneAnswers = true;
    a.Rig.Tone.Frequency = 1000;
    a.Rig.Tone.Amplitude = 0.5f;
    a.Rig.Tone.ChannelOrder = order;
    auto pa = a.Rig.Make();
    pa->SetTestTone(true);
    const std::vector<int16_t> out = PlayAndStop(a, *pa, a.Rig.Blocks(10, 0), 0);
    ASSERT_GE(out.size(), 2u * 3528 * 5);
    const size_t tone = order == 0 ? 1 : 0;
    int16_t tonePeak = 0, speechPeak = 0;
    for (size_t i = 0; i < out.size(); i += 2) {
      tonePeak = std::max<int16_t>(tonePeak, out[i + tone]);
      speechPeak = std::max<int16_t>(speechPeak, static_cast<int16_t>(std::abs(out[i + 1 - tone])));
    }
    EXPECT_NEAR(tonePeak, 16383, 2);
    EXPECT_EQ(speechPeak, 0);
    EXPECT_EQ(a.Rig.Log.Count("tonequery"), 1);
  }
}

TEST(AudioThreadAlsa, TheRateCheckIsTheProgramsOwn) {
  // ALSA's file devices would take 7000 Hz; the thread refuses it itself
  // and keeps the owner's time with its clock.
  Alsa a;
  a.Rig.Audio.InSampleRate = 7000;
  auto pa = a.Rig.Make();
  pa->CaptStartBack();
  ASSERT_TRUE(a.Rig.Log.WaitCount("capture", 3));
  EXPECT_EQ(a.Rig.Log.Texts("error"), std::vector<std::string>{"CAPT: Invalid sample rate: 7000"});
  for (const Event& e : a.Rig.Log.Of("capture")) EXPECT_EQ(e.Level, 0u);
  EXPECT_EQ(a.Rig.Log.Count("opened"), 0);
}

TEST(AudioThreadAlsa, TheOpenStreamIsPublishedForItsOwner) {
  Alsa a;
  a.Rig.System.LogAudioDeviceLatency = true;
  a.Rig.Audio.OutDevice = u"ALSA:nothere";
  auto pa = a.Rig.Make();
  EXPECT_FALSE(pa->StreamState().Open);
  // Device numbers and their defaults as the library gives them.
  TZUVAudioRT devices;
  const int32_t cap = devices.FindInputDevice(u"ALSA:zuvcap");
  ASSERT_GE(cap, 0);
  const PaDeviceInfo info = *Pa_GetDeviceInfo(cap);

  pa->CaptStartBack();
  ASSERT_TRUE(pa->WaitRequestsDone(3000));
  const TZUVAudioStreamState in = pa->StreamState();
  EXPECT_TRUE(in.Open);
  EXPECT_TRUE(in.Input);
  EXPECT_EQ(in.DeviceIndex, cap);
  EXPECT_EQ(in.DefaultLowLatency, info.defaultLowInputLatency);
  EXPECT_EQ(in.DefaultHighLatency, info.defaultHighInputLatency);
  EXPECT_GT(in.StreamLatency, 0.0);
  // The latency line the thread wrote with the same value.
  ASSERT_TRUE(a.Rig.Log.WaitText("debug", "InputStreamLatency{PA} (ms): "));
  bool seen = false;
  for (const std::string& t : a.Rig.Log.Texts("debug")) {
    seen = seen || t == "InputStreamLatency{PA} (ms): " +
                            std::to_string(std::lround(in.StreamLatency * 1000.0));
  }
  EXPECT_TRUE(seen);
  pa->CaptStop();
  ASSERT_TRUE(pa->WaitRequestsDone(3000));
  EXPECT_FALSE(pa->StreamState().Open);

  // A device that is not found opens nothing: nothing is published.
  pa->PlayStart(0, 0, false);
  ASSERT_TRUE(pa->WaitRequestsDone(3000));
  EXPECT_EQ(pa->Mode(), AMODE_PLAY);
  const TZUVAudioStreamState out = pa->StreamState();
  EXPECT_FALSE(out.Open);
  EXPECT_EQ(out.DeviceIndex, -1);
  pa->PlayStop();
  ASSERT_TRUE(pa->WaitRequestsDone(3000));
}

}  // namespace
