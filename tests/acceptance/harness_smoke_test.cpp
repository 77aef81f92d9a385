// Smoke tests of the acceptance harness itself: the daemon's start, log and
// signalled end with no devices and no server; the test's PulseAudio server
// carrying a tone from a player to a recorder in real time; the daemon
// capturing the paced PulseAudio source without spinning; and the fake
// server client's pairing of commands and answers.
#include <gtest/gtest.h>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

class HarnessSmoke : public AcceptanceTest {};

TEST_F(HarnessSmoke, DaemonWithoutDevicesOrServerStartsAndEndsOnSigterm) {
  RefusingPort refused;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(refused.Port()));
  ASSERT_TRUE(d.Ready());
  EXPECT_TRUE(d.WaitLog(Is("ZUV engine started"), Ms(0)));
  EXPECT_TRUE(d.WaitLog(Is("Radio interface status:"), Ms(0)));
  const std::string server = "127.0.0.1:" + std::to_string(refused.Port());
  const auto connecting = d.WaitLog(Is("Connecting to ZUV Server: " + server + " ..."), Ms(2000));
  ASSERT_TRUE(connecting);
  EXPECT_TRUE(d.WaitLog(Re("^Error of connecting to ZUV Server: .*Connection refused"), Ms(2000),
                        connecting->index));
  EXPECT_TRUE(d.WaitLog(Is("Reconnect pause (ms): 3000"), Ms(2000), connecting->index));

  const TimePoint term = Clock::now();
  const auto exit = d.Terminate(SIGTERM, Ms(5000));
  ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_LE(exit->at - term, Bound(Ms(5000)));
  EXPECT_TRUE(d.WaitLog(Is("Aborted [SIGTERM]"), Ms(0)));
  // No server, so no connection marker at any time; nothing left keyed.
  EXPECT_EQ(Markers().Count("conn", MarkerEvent::Created), 0u) << Markers().Dump(Origin());
  EXPECT_TRUE(Markers().PresentNames().empty());
}

// The server dies, hangs and comes back as a sound card would: killed, it
// ends at once; restarted, it answers on the same socket with the same
// sinks under a new PID; stopped, it answers nothing until continued.
TEST_F(HarnessSmoke, PulseServerIsKilledRestartedStoppedAndContinued) {
  testsupport::PulseServer& pulse = Pulse();
  ASSERT_TRUE(pulse.Ok());
  const pid_t first = pulse.Pid();
  pulse.Kill();
  EXPECT_FALSE(pulse.Running());
  std::string sinks;
  EXPECT_FALSE(pulse.RunClient({"pactl", "list", "short", "sinks"}, sinks, Ms(2000)));
  ASSERT_TRUE(RestartPulse()) << pulse.Log();
  EXPECT_NE(pulse.Pid(), first);
  ASSERT_TRUE(pulse.RunClient({"pactl", "list", "short", "sinks"}, sinks, Bound(Ms(5000))));
  EXPECT_NE(sinks.find("zuvrx\t"), std::string::npos) << sinks;
  EXPECT_NE(sinks.find("zuvtx\t"), std::string::npos) << sinks;

  pulse.Pause();
  EXPECT_TRUE(pulse.Paused());
  EXPECT_FALSE(pulse.RunClient({"pactl", "info"}, sinks, Ms(500)));
  pulse.Resume();
  EXPECT_TRUE(pulse.RunClient({"pactl", "info"}, sinks, Bound(Ms(5000))));
  // A stopped server still ends at the teardown.
  pulse.Pause();
}

TEST_F(HarnessSmoke, PulseServerCarriesAToneInRealTime) {
  const std::string wav = Dir().Path("t700.wav");
  ASSERT_TRUE(MakeTone(wav, 700, Ms(1000), -10));
  ASSERT_TRUE(Pulse().Ok());
  MonitorRecorder& rec = Record("zuvtx.monitor");
  // The monitor runs before the tone starts: a null sink's monitor gives
  // silence at the sink's pace.
  ASSERT_TRUE(rec.WaitSamples(4800, Within(Ms(5000))));
  const TimePoint before = Clock::now();
  Process& player = Play(wav);
  const auto sound = rec.WaitSound(-20, Within(Ms(3000)));
  ASSERT_TRUE(sound) << "no tone at the monitor";
  EXPECT_LT(sound->at - before, Bound(Ms(1500)));
  const auto played = player.WaitExit(Within(Ms(5000)));
  ASSERT_TRUE(played && played->exited && played->code == 0) << player.RawErr();
  // The whole second and some silence after it.
  ASSERT_TRUE(rec.WaitSamples(sound->first + 48000 + 9600, Within(Ms(3000))));

  const std::vector<int16_t> samples = rec.Samples();
  const auto stretches = ToneStretches(samples, 48000);
  ASSERT_EQ(stretches.size(), 1u) << Describe(stretches);
  EXPECT_NEAR(stretches[0].hz, 700, 15);
  EXPECT_NEAR(stretches[0].length_s, 1.0, 0.05);
  EXPECT_NEAR(stretches[0].rms_dbfs, -10, 1);

  // Chunks arrive paced: samples over the recorder's life at the sink's rate.
  const auto chunks = rec.Chunks();
  ASSERT_GE(chunks.size(), 10u);
  const double seconds = MsBetween(chunks.front().at, chunks.back().at) / 1000.0;
  const double rate = static_cast<double>(chunks.back().first - chunks.front().first) / seconds;
  EXPECT_NEAR(rate, 48000, 4800);
}

TEST_F(HarnessSmoke, DaemonCapturesThePacedSourceWithoutSpinning) {
  RefusingPort refused;
  Daemon& d = StartDaemon(BaseConfig().ServerPort(refused.Port()).UseAudio());
  ASSERT_TRUE(d.Ready());
  // Background capture opens the PulseAudio source at the start.
  ASSERT_TRUE(d.WaitLog(Re("^Audio stream started: "), Ms(5000)));
  EXPECT_EQ(d.CountLog(Re("^ERROR: AUDIO")), 0u);
  const long long ticks_before = CpuTicks(d.Pid());
  const TimePoint from = Clock::now();
  // A window of two seconds, observed: no audio error comes in it.
  EXPECT_TRUE(d.NoLog(Re("^ERROR: AUDIO"), from + Ms(2000)));
  const long long ticks_after = CpuTicks(d.Pid());
  const double seconds = MsBetween(from, Clock::now()) / 1000.0;
  const double share = CpuShare(ticks_before, ticks_after, seconds);
  ASSERT_GE(share, 0);
  // A capture loop at CPU speed takes a whole core; paced, a small part.
  EXPECT_LT(share, 0.25) << "CPU share of one core while idle capturing: " << share;
  const auto exit = d.Terminate(SIGTERM, Ms(5000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(HarnessSmoke, FakeClientPairsEachCommandWithItsAnswer) {
  // A stand-in of the program's shape: READY, then one answer per line.
  FakeServer& fake = StartFake(
      "/bin/sh", {"-c",
                  "echo 'READY main=1001 backup=1002 manager=1003'; "
                  "while read -r l; do case $l in slow) sleep 0.5;; esac; echo \"OK $l\"; done"});
  ASSERT_TRUE(fake.Running());
  EXPECT_EQ(fake.MainPort(), 1001);
  EXPECT_EQ(fake.BackupPort(), 1002);
  EXPECT_EQ(fake.ManagerPort(), 1003);
  EXPECT_EQ(fake.Send("ping"), "OK ping");
  EXPECT_EQ(fake.Ok("accept main"), "accept main");
  // "slow" is answered half a second late: its answer misses the bound,
  // and the next command still gets its own answer.
  EXPECT_FALSE(fake.Send("slow", Ms(100)));
  EXPECT_EQ(fake.Send("next"), "OK next");
  EXPECT_EQ(fake.Send("last"), "OK last");

  const std::string answer = "OK item=RX0 at=123456 gap=200";
  EXPECT_EQ(Field(answer, "item"), std::string("RX0"));
  EXPECT_EQ(Field(answer, "it"), std::nullopt);
  EXPECT_EQ(FieldTime(answer, "at"), FromMonotonicMs(123456));
  EXPECT_EQ(FieldTime(answer, "item"), std::nullopt);

  int main = 0;
  int backup = 0;
  int manager = 0;
  EXPECT_FALSE(ParseReady("READY main=1 backup=2", main, backup, manager));
  EXPECT_FALSE(ParseReady("READY main=0 backup=2 manager=3", main, backup, manager));
  EXPECT_FALSE(ParseReady("READY main=70000 backup=2 manager=3", main, backup, manager));
}

TEST_F(HarnessSmoke, SoxMakesDtmfStringsOfTimedTonePairs) {
  const std::string wav = Dir().Path("d.wav");
  ASSERT_TRUE(MakeDtmf(wav, "19#"));
  const std::vector<int16_t> s = ReadAudio(wav, 48000);
  // Three digits of 100 ms tone and 100 ms gap.
  ASSERT_EQ(s.size(), 3u * 9600u);
  EXPECT_NEAR(PeakDbfs(s), -6, 0.2);
  const struct {
    int low;
    int high;
  } pairs[] = {{697, 1209}, {852, 1477}, {941, 1477}};
  for (size_t d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    const int16_t* tone = s.data() + d * 9600;
    const int16_t* gap = tone + 4800;
    EXPECT_NEAR(ToneDbfs(tone, 4800, 48000, pairs[d].low), -12, 0.5);
    EXPECT_NEAR(ToneDbfs(tone, 4800, 48000, pairs[d].high), -12, 0.5);
    EXPECT_LT(ToneDbfs(tone, 4800, 48000, 1000), -40);
    EXPECT_LT(RmsDbfs(gap, 4800), -80);
  }
}

TEST(HarnessLogStamp, OnlyTheDaemonsStampFormIsStripped) {
  const struct {
    const char* line;
    bool stamp;
  } cases[] = {
      {"2026-12-12 18:10:44.487: Work: Started", true},
      {"2026-12-12 18:10:44.487: ", true},
      {"2026-12-12 18:10:44.487:x", false},    // no blank after the colon
      {"2026-13-12 18:10:44.487: text", false},  // month 13
      {"2026-12-12 24:10:44.487: text", false},  // hour 24
      {"2026-12-12T18:10:44.487: text", false},
      {"2026-12-12 18:10:44,487: text", false},
      {"2026-12-12 18:10:44.48: text", false},
      {"Tarvolix-Client-r7920(2026-04-11)-Linux-amd64", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLogStamp(c.line), c.stamp) << c.line;
  }
}

}  // namespace
}  // namespace acceptance
