// The engine's passes run in real time on the test's thread, with the real
// audio thread playing into the paced ALSA test device and PTT on the fake
// serial port: a sound card that stops draining (the paced sink stopped)
// never stalls the engine, and the transmitter keyed over it is released by
// the audio watchdog, again after the card came back. Timed, so not run
// under the thread sanitizer (its own program).
#include "engine/workers/obx_zuv_audio_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using testsupport::AlsaTestDevices;
using testsupport::TempDir;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr const char* kPtt = "/fake/ptt";
constexpr double kPi = 3.14159265358979323846;

// The engine on the test's thread at real time: a pass whenever the
// engine's waiter wakes or its wait is up, as the engine's loop runs.
class RealTimeEngine {
 public:
  explicit RealTimeEngine(EngineRig& rig) : rig_(rig), start_(Clock::now()) { Tick(); }
  uint32_t Tick() {
    const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start_).count();
    rig_.SetNow(1000u + static_cast<uint32_t>(ms));
    return rig_.Now();
  }
  // One wait and one pass; the pass's duration is kept.
  void Step(TZUVManagerTestAccess& a) {
    const int32_t wait = static_cast<int32_t>(std::min<uint32_t>(a.WaitTime(), 40));
    const bool timedOut = a.Core().Waiter.Wait(wait) == wr_Timeout;
    const auto begin = Clock::now();
    a.Pass(Tick(), timedOut);
    rig_.Pump();
    longest_ = std::max<int64_t>(longest_,
                                 std::chrono::duration_cast<Millis>(Clock::now() - begin).count());
  }
  int64_t LongestPassMs() const { return longest_; }

 private:
  EngineRig& rig_;
  Clock::time_point start_;
  int64_t longest_ = 0;
};

// Speech into the audio port at its real-time pace: a 1-kHz tone.
class Speaker {
 public:
  Speaker(TZUVManager& m, EngineRig& rig) : m_(m), rig_(rig) {}
  void Begin() {
    began_ = rig_.Now();
    fed_ = 0;
  }
  void Feed() {
    const int64_t due = (rig_.Now() - began_) / 40 + 2;
    while (fed_ < due) {
      void* b = nullptr;
      if (m_.Pool().FreeList.GetArray(&b, 1) != 1) return;
      float* f = static_cast<float*>(b);
      for (int i = 0; i < 320; ++i) {
        f[i] = static_cast<float>(8000 * std::sin(2 * kPi * 1000 * (fed_ * 320 + i) / 8000.0));
      }
      m_.AudioPort()->PlayPCMArray(&b, 1);
      ++fed_;
    }
  }

 private:
  TZUVManager& m_;
  EngineRig& rig_;
  uint32_t began_ = 0;
  int64_t fed_ = 0;
};

TEST(EngineAudio, AStoppedCardReleasesPttAndNeverStallsTheEngine) {
  TempDir alsaDir;
  AlsaTestDevices alsa(alsaDir.path(), 16000);  // 8000 Hz, 16-bit mono, real time
  fakeserial::FakeSerial serial;
  serial.AddPort(kPtt);
  EngineRig rig(
      DefaultIni("[Audio]\nInDevice = ALSA:none\nOutDevice = ALSA:zuvpaced\nInSampleRate = 8000\n"
                 "OutSampleRate = 8000\nOutFactor = 2\nAudioDeadTimeout = 2\n"));
  serial.SetClock([&rig] { return rig.Now(); });
  rig.Factory.RadioMaker = MakeRadioAdapter;
  rig.Factory.AudioMaker = MakeAudioAdapter;
  TZUVManager& m = rig.Make();
  std::u16string error;
  ASSERT_TRUE(m.SetSignalLine(ist_PTT, u"COM:/fake/ptt:RTS", error));
  m.SetRadioActiveNow(true);
  TZUVManagerTestAccess a(m);
  std::mutex lock;
  std::vector<uint32_t> playReports;  // when the engine took each code 49
  a.SetDispatchTap([&](const TZUVCLIManagerQueueRecord& r) {
    if (r.Code != 49) return;
    std::lock_guard<std::mutex> hold(lock);
    playReports.push_back(rig.Now());
  });
  RealTimeEngine engine(rig);
  a.BeforeFirstPass(rig.Now());
  TZUVAudioPort& audio = *m.AudioPort();
  Speaker speaker(m, rig);

  // A burst: the card plays, the transmitter is keyed over it, then the
  // sink stops; back once PTT was released. Twice.
  int sink = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A reception, as the engine's speech path starts one: the playback
    // runs (again: the engine ended the last one when its queue was lost)
    // and its dry spells do not end it.
    a.SetLinkState(LINK_RX);
    if (audio.Mode() != AMODE_PLAY) {
      audio.StopCurrent();
      audio.PlayStart(0, 0, false, 0);
    }
    a.SetNow(rig.Now());
    a.SetPtt(true);
    ASSERT_TRUE(serial.Rts(kPtt));
    speaker.Begin();
    // One second of speech that plays: reports arrive and PTT stays keyed.
    const uint32_t begun = rig.Now();
    size_t reports = 0;
    while (rig.Now() - begun < 1000) {
      speaker.Feed();
      engine.Step(a);
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      reports = playReports.size();
    }
    EXPECT_GE(reports, 5u);
    EXPECT_TRUE(serial.Rts(kPtt));
    EXPECT_FALSE(audio.Hung());

    // After the first hang the stream was reopened: a new sink drains it.
    const int previous = sink;
    ASSERT_TRUE(WaitUntil([&] {
      sink = alsa.WaitPacedSinkPid(Millis(5000));
      return sink > 0 && sink != previous;
    }));
    ASSERT_EQ(kill(sink, SIGSTOP), 0);
    const uint32_t stopped = rig.Now();
    while (serial.Rts(kPtt) && rig.Now() - stopped < 10000) {
      speaker.Feed();
      engine.Step(a);
    }
    ASSERT_FALSE(serial.Rts(kPtt));
    uint32_t released = 0;
    for (const fakeserial::ModemWrite& w : serial.Writes(kPtt)) {
      if (w.Tick >= stopped && (w.Requested & TIOCM_RTS) == 0) {
        released = w.Tick;
        break;
      }
    }
    uint32_t lastReport = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      lastReport = playReports.back();
    }
    // The audio dead time-out (2 s) after the last report, and half a second.
    EXPECT_GE(released - lastReport, 2000u);
    EXPECT_LE(released - lastReport, 2500u);
    // The first time the engine also marks the audio hung and starts its
    // restart grace; within the grace it only releases the transmitter.
    EXPECT_EQ(audio.Hung(), round == 0);

    ASSERT_EQ(kill(sink, SIGCONT), 0);
    // The card drains again: reports come back and the hung mark goes.
    const uint32_t resumed = rig.Now();
    while ((audio.Hung() || playReports.back() < resumed) && rig.Now() - resumed < 10000) {
      speaker.Feed();
      engine.Step(a);
    }
    EXPECT_FALSE(audio.Hung());
    if (round == 0) {
      // The marked thread's stream was aborted: the card is reopened, and
      // the transmitter keyed again for the rest of the reception.
      const uint32_t back = rig.Now();
      while (!serial.Rts(kPtt) && rig.Now() - back < 10000) {
        speaker.Feed();
        engine.Step(a);
      }
      EXPECT_TRUE(serial.Rts(kPtt));
    }
  }
  // The engine's line refresh kept its pace while the card hung.
  const std::vector<fakeserial::ModemWrite> writes = serial.Writes(kPtt);
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].Tick - writes[i - 1].Tick, 800u) << i;
  }
  EXPECT_LT(engine.LongestPassMs(), 100);
  audio.PlayStop();
  a.AfterLoop();
}

}  // namespace
