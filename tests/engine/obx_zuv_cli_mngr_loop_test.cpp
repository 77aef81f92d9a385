// The main loop on the manual clock: the per-second counter, the line
// refresh, the session limit, server silence, the reconnect pause, DTMF
// aging, the audio watchdog and the guards. Every timer table runs twice:
// from an ordinary tick and from 2^32 - 3000, so the wrap falls inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/thread/obx_zuv_cli_paudio_t.h"
#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;

class LoopTimers : public ::testing::TestWithParam<uint32_t> {
 protected:
  uint32_t Base() const { return GetParam(); }
  // A rig whose clock and first pass start at Base().
  TZUVManagerTestAccess Start(EngineRig& rig, uint32_t options = 0) {
    rig.SetNow(Base());
    rig.Make(options);
    TZUVManagerTestAccess a(rig.M());
    a.BeforeFirstPass(Base());
    return a;
  }
  void PassAt(EngineRig& rig, TZUVManagerTestAccess& a, uint32_t offset, bool timed_out = true) {
    rig.SetNow(Base() + offset);
    a.Pass(Base() + offset, timed_out);
  }
};

INSTANTIATE_TEST_SUITE_P(Ticks, LoopTimers, ::testing::Values(1000u, 0xFFFFFFFFu - 2999u));

TEST_P(LoopTimers, TheSecondsCounterFollowsWholeSecondsOverIrregularPasses) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  struct TStep {
    uint32_t offset;
    uint64_t uptime;
  };
  const TStep steps[] = {{130, 0},  {900, 0},  {1000, 1}, {1999, 1},
                         {2000, 2}, {3500, 3}, {3999, 3}, {7001, 7}};
  for (const TStep& s : steps) {
    PassAt(rig, a, s.offset);
    EXPECT_EQ(a.Uptime(), s.uptime) << s.offset;
    EXPECT_EQ(a.SecondMark(), Base() + static_cast<uint32_t>(s.uptime) * 1000u) << s.offset;
  }
}

TEST_P(LoopTimers, LinesAreRefreshedEvery500MsWithoutDrift) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  for (uint32_t t = 130; t <= 10010; t += 130) PassAt(rig, a, t);
  std::vector<uint32_t> ticks;
  for (const auto& c : rig.Calls.Of("radio", "RefreshSignal")) {
    if (c.Args == "0") ticks.push_back(c.Tick - Base());  // PTT
  }
  ASSERT_EQ(ticks.size(), 20u);
  for (size_t k = 1; k <= ticks.size(); ++k) {
    // The first 130-ms pass at or after k x 500.
    const uint32_t due = static_cast<uint32_t>(k) * 500u;
    EXPECT_EQ(ticks[k - 1], (due + 129u) / 130u * 130u) << k;
  }
  EXPECT_EQ(a.PttRefresh(), Base() + 10000u);
  // STATIC, PTT, LIGHT, CONNECT in this order within a pass.
  const std::vector<std::string> names = rig.Calls.Names();
  const auto first = std::find(names.begin(), names.end(), "radio.RefreshStaticLines");
  ASSERT_NE(first, names.end());
  EXPECT_EQ(*(first + 1), "radio.RefreshSignal");
  // A pass after a wake (not a time-out) refreshes nothing.
  rig.Calls.Clear();
  PassAt(rig, a, 12000, false);
  EXPECT_TRUE(rig.Calls.Of("radio", "RefreshSignal").empty());
}

TEST_P(LoopTimers, AThreeSecondSessionEndsAtTheThirdWholeSecond) {
  const std::vector<std::vector<uint32_t>> rhythms = {
      {130, 260, 390, 1200, 2100, 2999, 3000},
      {999, 1000, 2999, 3000},
      {2500, 2999, 3000},
  };
  for (const auto& rhythm : rhythms) {
    EngineRig rig;
    TZUVManagerTestAccess a = Start(rig);
    a.ArmSession(3, Base());
    for (uint32_t t : rhythm) {
      PassAt(rig, a, t);
      const bool ended = t >= 3000;
      EXPECT_EQ(a.SessionLeft() == 0, ended) << t;
      EXPECT_EQ(a.PauseActive(), ended) << t;
    }
    EXPECT_EQ(a.PauseStart(), Base() + 3000u);
  }
}

TEST_P(LoopTimers, ServerSilenceEndsTheLinkAtExactlyTheActivityTimeout) {
  struct TCase {
    const char* name;
    bool work;
    uint8_t state;
    bool fires;
  };
  const TCase cases[] = {
      {"online, working", true, LINK_IDLE, true},
      {"receiving, working", true, LINK_RX, true},
      {"online, work off", false, LINK_IDLE, false},
      {"logging in", true, LINK_LOGIN, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    TZUVManagerTestAccess a = Start(rig);
    a.SetWork(c.work);
    a.SetLinkState(c.state);
    // [Internet] ActivityTimeout not given: 8 s.
    PassAt(rig, a, 7999);
    EXPECT_TRUE(rig.Calls.Of("protocol", "Disconnect").empty());
    PassAt(rig, a, 8000);
    rig.Pump();
    const auto names = rig.EventNames();
    const bool fired = std::find(names.begin(), names.end(), "OnServerTimeoutHard") != names.end();
    EXPECT_EQ(fired, c.fires);
    // The loop and the time-out's end of the link traffic both ask.
    EXPECT_EQ(rig.Calls.Of("protocol", "Disconnect").size(), c.fires ? 2u : 0u);
    EXPECT_EQ(a.PauseActive(), c.fires);
    if (c.fires) {
      EXPECT_EQ(a.ServerActivity(), Base() + 8000u);
      EXPECT_EQ(rig.LogLinesWith("Reconnect pause (ms): "),
                (std::vector<std::string>{"Reconnect pause (ms): 5000"}));
    }
  }
}

TEST_P(LoopTimers, ActivityFromTheServerPushesTheTimeOutBack) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  a.SetWork(true);
  a.SetLinkState(LINK_IDLE);
  PassAt(rig, a, 6000);
  rig.M().PostRecord(EngineRig::Record(119));
  PassAt(rig, a, 7000);
  PassAt(rig, a, 14999);
  EXPECT_TRUE(rig.Calls.Of("protocol", "Disconnect").empty());
  PassAt(rig, a, 15000);
  EXPECT_FALSE(rig.Calls.Of("protocol", "Disconnect").empty());
}

TEST_P(LoopTimers, TheReconnectPauseLastsItsLength) {
  struct TCase {
    std::string server_ini;
    uint32_t length;
  };
  const TCase cases[] = {{"", 5000},
                         {"ServerReconnectInterval = 12000\n", 12000},
                         {"ServerReconnectInterval = 100\n", 3000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.length);
    EngineRig rig(DefaultIni("", c.server_ini));
    TZUVManagerTestAccess a = Start(rig);
    a.SetWork(true);
    a.SetLinkState(LINK_DISCONNECTED);
    a.SetNow(Base() + 10);
    a.StartReconnectPause();
    EXPECT_EQ(a.PauseLength(), c.length);
    PassAt(rig, a, 10 + c.length - 1);
    EXPECT_TRUE(a.PauseActive());
    // The wait of that pass ends when the pause does.
    EXPECT_EQ(a.WaitTime(), 1u);
    PassAt(rig, a, 10 + c.length);
    EXPECT_FALSE(a.PauseActive());
  }
}

TEST_P(LoopTimers, ADtmfCollectionAgesOutAfterItsTimeout) {
  struct TCase {
    std::string ini;
    uint32_t timeout_ms;
  };
  const TCase cases[] = {{"", 15000}, {"[Radio]\nDtmfTimeout = 3\n", 3000}};
  for (const TCase& c : cases) {
    EngineRig rig(DefaultIni(c.ini));
    TZUVManagerTestAccess a = Start(rig);
    a.SetDtmfActive(true, Base() + 100);
    PassAt(rig, a, 100 + c.timeout_ms - 1);
    EXPECT_TRUE(a.DtmfActive()) << c.timeout_ms;
    PassAt(rig, a, 100 + c.timeout_ms);
    EXPECT_FALSE(a.DtmfActive()) << c.timeout_ms;
  }
}

// ---- The audio watchdog.

class AudioWatchdog : public LoopTimers {
 protected:
  // Passes every step ms from `from` to `to` (offsets), with level reports
  // posted before the passes inside [report_from, report_to]; the events
  // seen, with the offset of the pass that posted them.
  void Run(EngineRig& rig, TZUVManagerTestAccess& a, uint32_t from, uint32_t to, uint32_t step,
           uint32_t report_from, uint32_t report_to) {
    for (uint32_t t = from; t <= to; t += step) {
      if (t >= report_from && t <= report_to) rig.Audio().Cb().OnIdleTick();
      PassAt(rig, a, t);
      if (rig.Pump() > 0) {
        for (const std::string& e : rig.EventNames()) events.emplace_back(e, t);
        rig.ClearRecorded();
      }
    }
  }
  std::vector<std::pair<std::string, uint32_t>> events;
};

INSTANTIATE_TEST_SUITE_P(Ticks, AudioWatchdog, ::testing::Values(1000u, 0xFFFFFFFFu - 2999u));

TEST_P(AudioWatchdog, ReportsEvery40MsKeepItSilent) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  a.SetRadioActive(true);
  a.SetPtt(true);
  Run(rig, a, 40, 20000, 40, 0, 20000);
  EXPECT_TRUE(rig.Calls.Of("audio", "SetHardwareHung").empty());
  EXPECT_TRUE(a.PttKeyed());
  for (const auto& e : events) EXPECT_NE(e.first, "OnAudioDead");
}

TEST_P(AudioWatchdog, DeadAudioReleasesPttDuringTheGraceAndTheGraceRunsItsOwnLength) {
  // Dead 5 s, grace 25 s. Reports stop at 0, resume at 8 s, stop at 12 s;
  // PTT is keyed again at 10 s.
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  ASSERT_EQ(a.AudioDeadMs(), 5000u);
  ASSERT_EQ(a.AudioGraceMs(), 25000u);
  a.SetRadioActive(true);
  a.SetPtt(true);
  Run(rig, a, 100, 9900, 100, 8000, 12000);
  a.SetNow(Base() + 10000);
  a.SetPtt(true);
  Run(rig, a, 10000, 31000, 100, 8000, 12000);

  std::vector<std::pair<bool, uint32_t>> ptt;
  for (const auto& w : rig.Radio().History(ist_PTT)) ptt.emplace_back(w.Value, w.Tick - Base());
  EXPECT_EQ(ptt, (std::vector<std::pair<bool, uint32_t>>{
                     {true, 0}, {false, 5000}, {true, 10000}, {false, 17000}}));

  std::vector<std::pair<std::string, uint32_t>> hung;
  for (const auto& c : rig.Calls.Of("audio", "SetHardwareHung")) {
    hung.emplace_back(c.Args, c.Tick - Base());
  }
  // Marked at 5 s; cleared by the first report after (fault 5); marked
  // again when the grace has ended at 30 s and the audio is still dead.
  EXPECT_EQ(hung, (std::vector<std::pair<std::string, uint32_t>>{
                      {"1", 5000}, {"0", 8000}, {"1", 30000}}));

  std::vector<uint32_t> dead;
  for (const auto& e : events) {
    if (e.first == "OnAudioDead") dead.push_back(e.second);
  }
  EXPECT_EQ(dead, (std::vector<uint32_t>{5000, 30000}));
}

TEST_P(AudioWatchdog, TheGraceEndClearsTheHungMarkAndAReportClearsItToo) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  // No report at all: marked at 5 s; the grace ends at 30 s, clears the
  // mark, and the still dead audio is marked again at once.
  Run(rig, a, 1000, 30000, 1000, 1, 0);
  std::vector<std::pair<std::string, uint32_t>> hung;
  for (const auto& c : rig.Calls.Of("audio", "SetHardwareHung")) {
    hung.emplace_back(c.Args, c.Tick - Base());
  }
  EXPECT_EQ(hung, (std::vector<std::pair<std::string, uint32_t>>{
                      {"1", 5000}, {"0", 30000}, {"1", 30000}}));
  EXPECT_TRUE(rig.Audio().Hung());
  EXPECT_TRUE(a.AudioGrace());
  // A report in a later pass clears the mark, so blocks play again.
  Run(rig, a, 31000, 31000, 1000, 31000, 31000);
  EXPECT_FALSE(rig.Audio().Hung());
}

TEST_P(AudioWatchdog, AFailedCardReleasesPttAtOnceAndKeysItAgainWhenItWritesAgain) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig);
  a.SetRadioActive(true);
  rig.Audio().mode_.store(AMODE_PLAY);
  a.SetPtt(true);
  const auto level = [&](uint32_t word, uint32_t t) {
    rig.Audio().Cb().OnPlayLevel(word, AMODE_PLAY);
    PassAt(rig, a, t);
    rig.Pump();
  };
  Run(rig, a, 40, 960, 40, 0, 960);
  level(kAudioLevelSilence | kAudioLevelDeviceLost, 1000);
  // Nothing is told while the card is gone; the card is back at 3 s.
  Run(rig, a, 1040, 2960, 40, 1, 0);
  level(kAudioLevelSilence | kAudioLevelDeviceBack, 3000);
  // Lost again, and the playback ends before the card is back: its
  // return keys nothing.
  level(kAudioLevelSilence | kAudioLevelDeviceLost, 4000);
  rig.Audio().mode_.store(AMODE_STOP);
  level(kAudioLevelSilence | kAudioLevelDeviceBack, 4040);
  // Lost while PTT was not keyed: nothing to key again.
  rig.Audio().mode_.store(AMODE_PLAY);
  level(kAudioLevelSilence | kAudioLevelDeviceLost, 4080);
  level(kAudioLevelSilence | kAudioLevelDeviceBack, 4120);

  std::vector<std::pair<bool, uint32_t>> ptt;
  for (const auto& w : rig.Radio().History(ist_PTT)) ptt.emplace_back(w.Value, w.Tick - Base());
  EXPECT_EQ(ptt, (std::vector<std::pair<bool, uint32_t>>{
                     {true, 0}, {false, 1000}, {true, 3000}, {false, 4000}}));
  // Released well before the dead time-out: no dead-audio hook.
  EXPECT_TRUE(rig.Calls.Of("audio", "SetHardwareHung").empty());
}

TEST_P(AudioWatchdog, NothingWithTheNoAudioBit) {
  EngineRig rig;
  TZUVManagerTestAccess a = Start(rig, kMngrOptNoAudio);
  EXPECT_EQ(rig.M().AudioPort(), nullptr);
  a.SetRadioActive(true);
  a.SetPtt(true);
  for (uint32_t t = 500; t <= 40000; t += 500) PassAt(rig, a, t);
  rig.Pump();
  EXPECT_TRUE(a.PttKeyed());
  const auto names = rig.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "OnAudioDead"), 0);
}

// ---- Lines.

TEST(LoopLines, LinesActOnlyOnAChangeAndADisabledPttNeverKeys) {
  EngineRig rig;
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.BeforeFirstPass(rig.Now());
  // Radio inactive: the event fires, the line is not written.
  a.SetPtt(true);
  a.SetPtt(true);
  EXPECT_TRUE(rig.Radio().History(ist_PTT).empty());
  a.SetPtt(false);
  a.SetRadioActive(true);
  a.SetPttEnabled(false);
  a.SetNow(2000);
  a.SetPtt(true);
  a.SetLight(true);
  a.SetLight(true);
  a.SetConnect(true);
  rig.Pump();
  EXPECT_EQ(rig.EventNames(), (std::vector<std::string>{"OnPtt:1", "OnPtt:0", "OnPtt:1",
                                                        "OnLight:1", "OnConnect:1"}));
  const auto ptt = rig.Radio().History(ist_PTT);
  ASSERT_EQ(ptt.size(), 1u);
  EXPECT_FALSE(ptt[0].Value);  // keyed AND enabled
  EXPECT_EQ(a.PttRefresh(), 2000u);
  EXPECT_EQ(rig.Radio().History(ist_LIGHT).size(), 1u);
  EXPECT_TRUE(rig.Radio().Value(ist_CONNECT));
}

TEST(LoopLines, TheCarrierProtectPeriodIsTheSquelchSettlingTime) {
  EngineRig rig(DefaultIni("[Radio]\nSquelchSettlingTime = 250\n"));
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.BeforeFirstPass(rig.Now());
  EXPECT_EQ(a.CarrierProtectMs(), 250u);
  EXPECT_EQ(rig.Calls.Of("audio", "CaptStartBack").size(), 1u);
}

// ---- Guards.

TEST(LoopGuards, AStepThatAlwaysRaisesHoldsNoWatchdogAndLogsOncePerTenSeconds) {
  EngineRig rig;
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  const uint32_t base = rig.Now();
  a.BeforeFirstPass(base);
  a.SetRadioActive(true);
  a.SetPtt(true);
  rig.Radio().OnCheckDevices([](uint32_t) { throw std::runtime_error("device gone"); });
  for (uint32_t t = 100; t <= 12000; t += 100) {
    rig.SetNow(base + t);
    a.Pass(base + t);
  }
  rig.Pump();
  const auto ptt = rig.Radio().History(ist_PTT);
  ASSERT_EQ(ptt.size(), 2u);
  EXPECT_FALSE(ptt[1].Value);
  EXPECT_EQ(ptt[1].Tick, base + 5000u);
  EXPECT_EQ(rig.LogLinesWith("ERROR: ZUV main loop: "),
            (std::vector<std::string>{"ERROR: ZUV main loop: device gone",
                                      "ERROR: ZUV main loop: device gone"}));
}

TEST(LoopGuards, DifferentErrorsAreEachLogged) {
  EngineRig rig;
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.BeforeFirstPass(rig.Now());
  a.LogLoopError("one");
  a.LogLoopError("two");
  a.LogLoopError("one");
  rig.Advance(kMngrErrorRepeatMs);
  a.LogLoopError("one");
  rig.Pump();
  EXPECT_EQ(rig.LogLines(),
            (std::vector<std::string>{"ERROR: ZUV main loop: one", "ERROR: ZUV main loop: two",
                                      "ERROR: ZUV main loop: one"}));
}

}  // namespace
