// The owner's operations from one thread against the running audio thread
// (scripted device at a fast clock): requests of every kind, blocks in and
// out, time-out checks, the dead-audio switch and a failing card, for the
// thread sanitizer.
// Afterwards every block is back in the pool and no request timed out.
#include "audio/thread/obx_zuv_cli_paudio.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/audio/thread/audio_thread_rig.h"
#include "tests/support/pa_script/pa_script.h"

namespace {

using audiotest::AudioRig;
using audiotest::Clock;
using audiotest::Millis;
using pascript::PaCall;
using pascript::PaScriptBackend;

TEST(AudioThreadThreaded, OwnerOperationsAgainstTheRunningThread) {
  PaScriptBackend pa;
  const int alsa = pa.AddHostApi("ALSA", paALSA);
  pa.AddDevice(alsa, "card", 2, 2);
  pa.SetPacing(pascript::Pacing::DeviceClock, 8.0);
  std::vector<int16_t> capture(8000 * 30);
  for (size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<int16_t>(i % 5000);
  pa.SetCaptureSamples(capture);
  TZUVPaBackendInstall use(pa);
  AudioRig rig;
  rig.Audio.InDevice = u"ALSA:card";
  rig.Audio.OutDevice = u"ALSA:card";
  rig.Audio.InDtmfEnabled = true;
  rig.Audio.InSampleRate = 16000;
  rig.Audio.OutSampleRate = 16000;
  rig.Audio.InQuality = acq_LOW;
  rig.Audio.OutQuality = acq_MEDIUM;
  rig.ToneAnswers = true;
  rig.Tone.Frequency = 1000;
  rig.Tone.Amplitude = 0.5f;
  auto p = rig.Make();

  std::mt19937 random(7);
  const auto end = Clock::now() + Millis(1500);
  int steps = 0;
  while (Clock::now() < end) {
    ++steps;
    switch (random() % 13) {
      case 0:
        p->CaptStartBack();
        break;
      case 1:
        p->CaptStart();
        break;
      case 2:
        p->CaptStop();
        break;
      case 3:
        p->PlayStart(static_cast<int32_t>(random() % 200), 800, random() % 4 == 0);
        break;
      case 4:
        p->PlayStop();
        break;
      case 5: {
        if (p->Mode() != AMODE_PLAY) break;
        const int32_t n = 1 + static_cast<int32_t>(random() % 5);
        std::vector<void*> b = rig.Blocks(n, 500);
        p->PlayPCMArray(b.data(), static_cast<int32_t>(b.size()));
        break;
      }
      case 6: {
        void* b = nullptr;
        while (p->Queue().Pop(b)) rig.Pool->FreeList.Put(b);
        break;
      }
      case 7:
        p->CheckRequests();
        break;
      case 8:
        p->SetHardwareHung(random() % 2 == 0);
        break;
      case 9:
        p->SetTestTone(random() % 2 == 0);
        break;
      case 10: {
        int32_t a = 0, q = 0;
        p->TakeSkippedCounters(a, q);
        p->TrimPreCaptured();
        break;
      }
      case 11:
        // The card fails under the thread: a write, and sometimes the
        // reopen after it.
        pa.SetResult(PaCall::Write, paUnanticipatedHostError, 1);
        if (random() % 2 == 0) pa.SetResult(PaCall::Open, paBadIODeviceCombination, 1);
        break;
      default: {
        // Let the thread act between bursts of requests.
        const int before = rig.Log.Count("capture") + rig.Log.Count("play");
        rig.Log.WaitCount(random() % 2 ? "capture" : "play", before + 1, Millis(50));
        break;
      }
    }
  }
  p->SetHardwareHung(false);
  p->StopCurrent();
  EXPECT_TRUE(p->WaitRequestsDone(3000));
  p.reset();
  EXPECT_GT(steps, 100);
  EXPECT_EQ(rig.FreeBlocks(), rig.Pool->Count);
  for (const std::string& e : rig.Log.Texts("error")) {
    EXPECT_EQ(e.find("timeout"), std::string::npos) << e;
  }
  EXPECT_EQ(rig.Log.Count("hung"), 0);
}

}  // namespace
