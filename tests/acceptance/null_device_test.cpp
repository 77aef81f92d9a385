// A sound device that never blocks, from the outside: the ALSA null PCM (the
// test's HOME .asoundrc makes "default" one) as the capture device, the
// playback device, or both. The daemon keeps its link and its command
// channel, keys the transmitter for each over from the network and lets it
// go after it, sends the receiver's over at the pace of real time, and
// names the device once as running faster than real time. Then the engine
// behind such a device that nothing paces (a test hook): a lost link is
// logged, paused over and logged in again in time, and the channel answers
// throughout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"
#include "tests/support/channel_printouts.h"
#include "tests/support/test_support.h"

namespace acceptance {
namespace {

// The activity time-out these scenarios set ([Internet] ActivityTimeout, its
// shortest) and the base configuration's reconnect pause ([Server] ServerReconnectInterval), and the fake's
// keep-alive, which holds the link while nothing else comes from it.
constexpr Ms kActivityTimeout{3000};
constexpr Ms kReconnectPause{3000};
constexpr int kKeepAliveMs = 1000;
// An over from the network: packets 200 ms apart.
constexpr int kOverPackets = 10;
constexpr Ms kOver{kOverPackets * 200};
// The carrier of an over to the network.
constexpr Ms kCarrier{2500};
// The null PCM as the daemon's device lists name it.
const char* const kNullDevice = "ALSA:default";
const char* const kCapturePaced =
    "WARNING: AUDIO: Input (capture) audio device runs faster than real time, paced by the "
    "system clock: ALSA:default";
// Sound at the card's monitor from this peak up (the speech is a -10 dBFS
// tone).
constexpr double kSoundDbfs = -30;

class NullDevice : public AcceptanceTest {
 protected:
  // The fake with its recording attached to a failure's output, keeping the
  // link alive and approving every transmit request 200 ms after it came.
  FakeServer& Fake() {
    FakeServer& fake = StartRecordedFake();
    if (fake.Running()) {
      fake.Ok("main keepalive " + std::to_string(kKeepAliveMs));
      fake.Ok("main tx approve 200");
    }
    return fake;
  }

  // The test's PulseAudio devices, with the null PCM in place of the capture
  // device, the playback device or both; no roger sound, so that PTT covers
  // the network's speech alone.
  Config NullConfig(bool capture, bool playback) const {
    Config cfg = BaseConfig()
                     .UseAudio()
                     .Set("Sounds", "EnableRoger", 0)
                     .Set("Internet", "ActivityTimeout", 3);
    if (capture) cfg.Set("Audio", "InDevice", kNullDevice);
    if (playback) cfg.Set("Audio", "OutDevice", kNullDevice);
    return cfg;
  }

  // `zuvconsole uptime <cfg>` once the daemon has let the previous client
  // go: it answers, as from a daemon with a card.
  void ChannelAnswers(Daemon& d) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !DaemonHoldsConnection(d.CommandPort()); },
                                       Bound(Ms(3000))))
        << "the daemon still holds the previous command connection";
    const RunResult r = RunZuv({"uptime", d.ConfigPath()});
    EXPECT_EQ(r.exit.code, 0) << r.Describe();
    EXPECT_TRUE(testsupport::IsUptimeLine(r.out)) << r.Describe();
  }

  // Nothing of a lost link from since to until: no time-out, no pause, the
  // connection marker never removed.
  void LinkHeld(Daemon& d, TimePoint until, size_t since = 0) {
    EXPECT_TRUE(
        d.NoLog(Re("^(Server timeout HARD|Server timed out|Server disconnected|Reconnect pause)"),
                until, since))
        << "the link was lost";
    EXPECT_EQ(Markers().Count("conn", MarkerEvent::Deleted), 0u) << Markers().Dump(Origin());
  }
};

struct NullCase {
  const char* name;
  bool capture;   // capture from the null PCM (else from the test's PulseAudio)
  bool playback;  // play into the null PCM (else into the test's PulseAudio)
};

void PrintTo(const NullCase& c, std::ostream* os) {
  *os << c.name;
}

class NullDeviceOvers : public NullDevice, public testing::WithParamInterface<NullCase> {};

TEST_P(NullDeviceOvers, LinkChannelAndOversHoldAsWithACard) {
  const NullCase& c = GetParam();
  const std::string wav = Dir().Path("t700.wav");
  if (!c.capture) {
    ASSERT_TRUE(MakeTone(wav, 700, Ms(6000), -10));
  }
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = LoggedIn(fake, NullConfig(c.capture, c.playback));
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());
  const TimePoint logged_in = Clock::now();
  ChannelAnswers(d);

  // An over from the network keys PTT for its length: played at the pace
  // of real time, not swallowed at once.
  {
    SCOPED_TRACE("over from the network");
    MonitorRecorder* rec = nullptr;
    if (!c.playback) {
      rec = &Record("zuvrx.monitor");
      ASSERT_TRUE(rec->WaitSamples(static_cast<size_t>(rec->Rate() / 10), Within(Ms(3000))))
          << "parec delivered nothing";
    }
    const std::string burst =
        fake.Ok("main speech " + std::to_string(kOverPackets) + " 1000 -10 1 end");
    const auto first = FieldTime(burst, "first");
    ASSERT_TRUE(first) << burst;
    const auto on = Markers().WaitCreated("ptt", After(*first, Ms(1000)), *first);
    ASSERT_TRUE(on) << "PTT not keyed for the over\n" << Markers().Dump(Origin());
    const auto off = Markers().WaitDeleted("ptt", After(*first + kOver, Ms(1500)), on->at);
    ASSERT_TRUE(off) << "PTT not released after the over\n" << Markers().Dump(Origin());
    EXPECT_GE(off->at - on->at, kOver - Ms(200)) << Markers().Dump(Origin());
    EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created, *first), 1u) << Markers().Dump(Origin());
    if (rec != nullptr) {
      ASSERT_TRUE(rec->WaitSamples(rec->Samples().size() + static_cast<size_t>(rec->Rate() / 5),
                                   Within(Ms(2000))));
      double heard_s = 0;
      for (const MonitorRecorder::Chunk& k : rec->Chunks()) {
        if (k.at >= on->at && k.peak_dbfs >= kSoundDbfs) {
          heard_s += static_cast<double>(k.count) / rec->Rate();
        }
      }
      EXPECT_GE(heard_s, 1.8) << "of a 2-s over";
    }
  }
  ChannelAnswers(d);

  // An over to the network: the carrier on the COS marker. Its packets leave
  // at the pace of real time, one every 200 ms; the transmitter stays off
  // until the courtesy sound keys it once, briefly.
  {
    SCOPED_TRACE("over to the network");
    if (!c.capture) {
      MonitorRecorder& source = Record("zuvtx.monitor");
      Play(wav);
      ASSERT_TRUE(source.WaitSound(-20, Within(Ms(3000)))) << "the tone did not reach \"zuvtx\"";
    }
    const size_t log_from = d.LogSize();
    const TimePoint cos_on = Clock::now();
    Markers().Create("cos");
    ASSERT_TRUE(d.WaitLog(Is("TX is approved and started"), Ms(2000), log_from));
    EXPECT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Created, cos_on + kCarrier, cos_on))
        << Markers().Dump(Origin());
    Markers().Delete("cos");
    const auto carrier_off = d.WaitLog(Is("Carrier OFF"), Ms(1000), log_from);
    ASSERT_TRUE(carrier_off);
    fake.Ok("wait main line " + std::to_string(Bound(Ms(3000)).count()) + " RX0",
            Bound(Ms(3000)) + Ms(2000));
    const std::string decoded = fake.Ok("main decode");
    EXPECT_GE(NumberField(decoded, "packets"), 8) << decoded;
    EXPECT_NEAR(NumberField(decoded, "gap"), 200, 20) << decoded;
    if (!c.capture) {
      EXPECT_NEAR(NumberField(decoded, "hz"), 700, 15) << decoded;
    }
    const auto courtesy = Markers().WaitCreated("ptt", After(carrier_off->at, Ms(1500)), cos_on);
    ASSERT_TRUE(courtesy) << "no PTT for the courtesy sound\n" << Markers().Dump(Origin());
    EXPECT_TRUE(Markers().WaitDeleted("ptt", After(courtesy->at, Ms(1500)), courtesy->at))
        << Markers().Dump(Origin());
  }
  ChannelAnswers(d);

  // The link held for three activity time-outs from the login on.
  LinkHeld(d, logged_in + 3 * kActivityTimeout + Ms(200));
  // A capture stream is opened again after each over: the device is named
  // once all the same. A playback stream on the null device keeps the
  // pace of the speech it is given without being paced.
  if (c.capture) {
    EXPECT_EQ(d.CountLog(Is(kCapturePaced)), 1u);
  }
  EXPECT_LE(d.CountLog(Re("^WARNING: AUDIO: Output \\(playback\\) audio device runs faster")),
            c.playback ? 1u : 0u);
  EXPECT_EQ(d.CountLog(Re("^ERROR")), 0u);
}

const NullCase kNullCases[] = {
    {"Capture", true, false},
    {"Playback", false, true},
    {"Both", true, true},
};

INSTANTIATE_TEST_SUITE_P(Null, NullDeviceOvers, testing::ValuesIn(kNullCases),
                         [](const testing::TestParamInfo<NullCase>& i) { return i.param.name; });

// The engine behind a device at CPU speed that nothing paces: the audio
// thread reports a level for every read, thousands a second. The engine
// takes them all and keeps everything else in time: the channel, the
// link's keep-alives, the loss of the link, the pause and the login after
// it, each logged as it happens.
TEST_F(NullDevice, AnUnpacedDeviceStallsNeitherTheEngineNorItsLog) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#endif
  SetEnv("ZUV_TEST_AUDIO_UNPACED", "1");
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = LoggedIn(fake, NullConfig(true, true));
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());
  const TimePoint logged_in = Clock::now();
  ChannelAnswers(d);
  // The keep-alives reach the engine in time: the link outlives an
  // activity time-out.
  LinkHeld(d, logged_in + kActivityTimeout + Ms(1000));
  ChannelAnswers(d);

  // The login's connection, so that the next wait is for a new one.
  fake.Ok("wait main connection 1000");
  const size_t log_from = d.LogSize();
  fake.Ok("main close");
  const auto lost = d.WaitLog(Is("Server disconnected"), Ms(1000), log_from);
  ASSERT_TRUE(lost) << "the loss of the link was not logged";
  const auto pause = d.WaitLog(Is("Reconnect pause (ms): 3000"), Ms(1000), lost->index);
  ASSERT_TRUE(pause);
  // The channel answers during the pause.
  ChannelAnswers(d);
  // After the pause the daemon connects, logs in, and says so as it does.
  const std::string conn =
      fake.Ok("wait main connection " + std::to_string(Bound(kReconnectPause + Ms(2000)).count()),
              Bound(kReconnectPause + Ms(2000)) + Ms(2000));
  const auto reconnected = FieldTime(conn, "at");
  ASSERT_TRUE(reconnected) << conn;
  const auto connecting =
      d.WaitLog(Re("^Connecting to ZUV Server: "), *reconnected + Bound(Ms(500)), pause->index);
  ASSERT_TRUE(connecting) << "the new connection was not logged";
  fake.Ok("wait main line " + std::to_string(Bound(Ms(3000)).count()) + " RX0",
          Bound(Ms(3000)) + Ms(2000));
  EXPECT_TRUE(d.WaitLog(Is("Logged in at phase 3"), Ms(1000), connecting->index))
      << "the new login was not logged";
  ASSERT_TRUE(Markers().WaitCreated("conn", Within(Ms(1000)), *reconnected));
  ChannelAnswers(d);
  // Nothing paced the device.
  EXPECT_EQ(d.CountLog(Re("^WARNING: AUDIO: .* faster than real time")), 0u);
}

}  // namespace
}  // namespace acceptance
