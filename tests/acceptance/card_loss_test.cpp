// The sound card dying or hanging under a long over, from the outside: the
// test's PulseAudio server (the daemon's playback card) is killed, or
// stopped and continued, while the network's speech plays. The transmitter
// must never stay keyed over a dead card, nor a card sound while it is
// released; once the card is back the rest of the over plays keyed, and the
// next over plays as if nothing had happened.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

// The playback card's buffer as the daemon configures it by default: two
// 40-ms blocks (OutFactor 2).
constexpr Ms kDeviceBuffer{80};
// What the card and the sound server add on top: the stream's latency, the
// time for the server's death to reach the client library, and for the
// marker file to go.
constexpr Ms kReleaseMargin{220};
// What the test's card (a stream of the sound server) holds ahead of what
// it sounds: the stream's buffer, which the daemon asks to be two device
// buffers, rounded up by the ALSA plugin and the server, plus the server's
// own latency. A server that hangs and runs again plays it out at once.
constexpr Ms kCardHeld{400};
// The audio watchdog's dead time-out (AudioDeadTimeout, default 5 s).
constexpr Ms kDeadTimeout{5000};
// A long over: 150 packets of 200 ms.
constexpr int kOverPackets = 150;
constexpr Ms kOver{kOverPackets * 200};
// A chunk at the monitor is sound from this peak up, silence below
// kQuietDbfs (the speech is a -10 dBFS tone).
constexpr double kSoundDbfs = -30;
constexpr double kQuietDbfs = -45;

class CardLoss : public AcceptanceTest, public testing::WithParamInterface<int> {
 protected:
  // The daemon on the test's cards, playing at the scenario's rate without
  // the roger sound (the monitor then holds only the speech), logged in at
  // the fake so that speech sent now is heard.
  Daemon& LoggedIn(FakeServer& fake) {
    return AcceptanceTest::LoggedIn(fake, BaseConfig()
                                              .UseAudio()
                                              .Set("Audio", "OutSampleRate", GetParam())
                                              .Set("Sounds", "EnableRoger", 0));
  }

  // A recorder of the daemon's card that has started delivering.
  MonitorRecorder* Recording() {
    MonitorRecorder& rec = Record("zuvrx.monitor");
    EXPECT_TRUE(rec.WaitSamples(static_cast<size_t>(rec.Rate() / 10), Within(Ms(3000))))
        << "parec delivered nothing";
    return &rec;
  }

  // Waits until rec has recorded another span of time.
  static bool RecordFor(MonitorRecorder& rec, Ms span) {
    const size_t more = static_cast<size_t>(rec.Rate()) * span.count() / 1000;
    return rec.WaitSamples(rec.Samples().size() + more, Within(span + Ms(3000)));
  }

  // The loudest chunk of rec stamped in [from, to), or nothing.
  static std::optional<MonitorRecorder::Chunk> LoudestIn(const MonitorRecorder& rec,
                                                         TimePoint from, TimePoint to) {
    std::optional<MonitorRecorder::Chunk> loudest;
    for (const MonitorRecorder::Chunk& c : rec.Chunks()) {
      if (c.at < from || c.at >= to) continue;
      if (!loudest || c.peak_dbfs > loudest->peak_dbfs) loudest = c;
    }
    return loudest;
  }

  // A long over under way: the daemon logged in at the fake, the card
  // recorded, the over sent, PTT keyed and its speech heard for 2 s. Nothing
  // (with the test failed) when any of it did not come.
  struct OverUnderWay {
    MonitorRecorder* rec;
    TimePoint end;  // when the fake's last packet of the over is due
    MarkerEvent on;  // PTT keyed
  };
  std::optional<OverUnderWay> StartLongOver(FakeServer& fake) {
    Daemon& d = LoggedIn(fake);
    if (!d.Ready() || HasFailure()) return std::nullopt;
    MonitorRecorder* rec = Recording();
    if (HasFailure()) return std::nullopt;
    const std::string burst =
        fake.Ok("main speech " + std::to_string(kOverPackets) + " 1000 -10 1 end");
    const auto first = FieldTime(burst, "first");
    if (!first) {
      ADD_FAILURE() << burst;
      return std::nullopt;
    }
    const auto on = Markers().WaitCreated("ptt", After(*first, Ms(1000)), *first);
    if (!on) {
      ADD_FAILURE() << Markers().Dump(Origin());
      return std::nullopt;
    }
    if (!rec->WaitSound(kSoundDbfs, After(on->at, Ms(2000)), on->at)) {
      ADD_FAILURE() << "no speech heard";
      return std::nullopt;
    }
    if (!RecordFor(*rec, Ms(2000))) {
      ADD_FAILURE() << "the card stopped recording";
      return std::nullopt;
    }
    return OverUnderWay{rec, *first + kOver, *on};
  }

  // A short over after the trouble keys the transmitter, sounds at the
  // card while keyed, and releases it at its end.
  void NextOverPlays(FakeServer& fake, MonitorRecorder& rec) {
    SCOPED_TRACE("the next over");
    const std::string burst = fake.Ok("main speech 10 600 -10 2 end");
    const auto first = FieldTime(burst, "first");
    ASSERT_TRUE(first) << burst;
    const auto on = Markers().WaitCreated("ptt", After(*first, Ms(1000)), *first);
    ASSERT_TRUE(on) << "the next over did not key PTT\n" << Markers().Dump(Origin());
    const auto heard = rec.WaitSound(kSoundDbfs, After(on->at, Ms(2000)), on->at);
    EXPECT_TRUE(heard) << "the next over was not heard";
    const auto off = Markers().WaitDeleted("ptt", After(*first, Ms(5000)), on->at);
    ASSERT_TRUE(off) << Markers().Dump(Origin());
    EXPECT_GE(off->at - on->at, Ms(1800)) << Markers().Dump(Origin());
    ASSERT_TRUE(RecordFor(rec, Ms(300)));
    double heard_s = 0;
    for (const MonitorRecorder::Chunk& c : rec.Chunks()) {
      if (c.at >= on->at && c.peak_dbfs >= kSoundDbfs) {
        heard_s += static_cast<double>(c.count) / rec.Rate();
      }
    }
    EXPECT_GE(heard_s, 1.8) << "of a 2-s over";
  }
};

// The sound server killed 2 s into a 30-s over: PTT goes within one device
// buffer plus a margin, and stays off while the card is gone. The server
// started again inside the same over: PTT keys again, the rest of the over
// sounds before it ends, and only while keyed. Then a normal over.
TEST_P(CardLoss, KilledServerReleasesPttAndRestartedOneKeysItAgain) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  const std::optional<OverUnderWay> over = StartLongOver(fake);
  ASSERT_TRUE(over);
  MonitorRecorder* rec = over->rec;
  const TimePoint over_end = over->end;
  const std::optional<MarkerEvent> on = over->on;

  const TimePoint killed = Clock::now();
  Pulse().Kill();
  const auto off = Markers().WaitDeleted("ptt", After(killed, kDeviceBuffer + kReleaseMargin), on->at);
  ASSERT_TRUE(off) << "PTT still keyed " << Bound(kDeviceBuffer + kReleaseMargin).count()
                   << " ms after the card died\n"
                   << Markers().Dump(Origin());
  const double release_ms = MsBetween(killed, off->at);
  RecordProperty("kill_to_release_ms", std::to_string(release_ms));

  // The card stays away a while: no key while it is gone.
  EXPECT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Created, Clock::now() + Ms(2000), off->at))
      << "PTT keyed with no card\n" << Markers().Dump(Origin());

  ASSERT_TRUE(RestartPulse());
  const TimePoint restarted = Clock::now();
  rec = Recording();
  const auto on2 = Markers().WaitCreated("ptt", over_end, off->at);
  ASSERT_TRUE(on2) << "PTT not keyed again inside the over\n" << Markers().Dump(Origin());
  const auto sound = rec->WaitSound(kSoundDbfs, over_end, restarted);
  ASSERT_TRUE(sound) << "no sound at the card before the over's end";
  const double sound_ms = MsBetween(restarted, sound->at);
  RecordProperty("restart_to_sound_ms", std::to_string(sound_ms));
  std::cout << "rate " << GetParam() << ": kill to PTT release " << release_ms
            << " ms, restart to PTT " << MsBetween(restarted, on2->at)
            << " ms, restart to sound " << sound_ms << " ms\n";
  EXPECT_GE(sound->at, on2->at) << "sound before PTT keyed again";

  const auto off2 = Markers().WaitDeleted("ptt", over_end + Bound(Ms(3000)), on2->at);
  ASSERT_TRUE(off2) << Markers().Dump(Origin());
  ASSERT_TRUE(RecordFor(*rec, Ms(300)));
  // Everything heard from the new server came while PTT was keyed (a chunk
  // is stamped a little after it sounded).
  const auto before = LoudestIn(*rec, restarted, on2->at);
  if (before) {
    EXPECT_LT(before->peak_dbfs, kQuietDbfs) << "sound before PTT keyed again";
  }
  const auto after = LoudestIn(*rec, off2->at + Bound(Ms(100)), Clock::now());
  if (after) {
    EXPECT_LT(after->peak_dbfs, kQuietDbfs) << "sound after PTT was released";
  }
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created), 2u) << Markers().Dump(Origin());

  NextOverPlays(fake, *rec);
}

// The sound server stopped (SIGSTOP) 2 s into a 30-s over and continued 10 s
// later: the watchdog releases PTT, nothing keys it while the card hangs,
// and after the continue PTT keys again for the rest of the over; the card
// plays nothing while PTT is released beyond what it held when it hung.
// Then a normal over.
//
// Before a stop of playback kept the blocks queued for a start already asked
// after it, about one run in five ended deaf: the audio thread waited with
// nothing queued and the owner was never told the card was back.
TEST_P(CardLoss, HungServerReleasesPttByTheWatchdogAndKeysItAgainAfter) {
  FakeServer& fake = StartFake();
  ASSERT_TRUE(fake.Running());
  const std::optional<OverUnderWay> over = StartLongOver(fake);
  ASSERT_TRUE(over);
  MonitorRecorder* rec = over->rec;
  const TimePoint over_end = over->end;
  const std::optional<MarkerEvent> on = over->on;

  const TimePoint paused = Clock::now();
  Pulse().Pause();
  const auto off = Markers().WaitDeleted("ptt", After(paused, kDeadTimeout + Ms(1500)), on->at);
  ASSERT_TRUE(off) << "PTT still keyed over a hung card\n" << Markers().Dump(Origin());
  // While the card hangs, nothing keys the transmitter.
  EXPECT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Created, paused + Ms(10000), off->at))
      << "PTT keyed over a hung card\n" << Markers().Dump(Origin());

  const TimePoint resumed = Clock::now();
  Pulse().Resume();
  const auto on2 = Markers().WaitCreated("ptt", over_end, off->at);
  ASSERT_TRUE(on2) << "PTT not keyed again after the card came back\n"
                   << Markers().Dump(Origin());
  const auto sound = rec->WaitSound(kSoundDbfs, over_end, on2->at);
  ASSERT_TRUE(sound) << "no sound at the card after PTT keyed again";
  std::cout << "rate " << GetParam() << ": stop to PTT release " << MsBetween(paused, off->at)
            << " ms, continue to PTT " << MsBetween(resumed, on2->at) << " ms, continue to sound "
            << MsBetween(resumed, sound->at) << " ms\n";

  // While PTT was released, the card sounded at most what it held when it
  // hung (the server plays that out as soon as it runs again, before the
  // daemon can close the stream): none of the backlog that piled up
  // meanwhile, nothing the daemon wrote unkeyed.
  double unkeyed_ms = 0;
  for (const MonitorRecorder::Chunk& c : rec->Chunks()) {
    if (c.at > off->at && c.at < on2->at && c.peak_dbfs >= kQuietDbfs) {
      unkeyed_ms += 1000.0 * static_cast<double>(c.count) / rec->Rate();
    }
  }
  std::cout << "rate " << GetParam() << ": sound while PTT was released " << unkeyed_ms
            << " ms\n";
  EXPECT_LE(unkeyed_ms, static_cast<double>(kCardHeld.count()))
      << "sound while PTT was released: " << unkeyed_ms << " ms";

  const auto off2 = Markers().WaitDeleted("ptt", over_end + Bound(Ms(3000)), on2->at);
  ASSERT_TRUE(off2) << Markers().Dump(Origin());
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created), 2u) << Markers().Dump(Origin());

  NextOverPlays(fake, *rec);
}

INSTANTIATE_TEST_SUITE_P(Rates, CardLoss, testing::Values(8000, 48000),
                         [](const testing::TestParamInfo<int>& i) {
                           return "Out" + std::to_string(i.param);
                         });

}  // namespace
}  // namespace acceptance
