// The daemon's main road from the outside: it starts and logs in, keys the
// transmitter for the network's speech and plays it with the roger sound
// after it, and sends what the receiver hears while the carrier is up,
// ending with the courtesy sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

// The built-in roger and courtesy sound: 200 ms of 1000 Hz, then 40 ms of
// silence.
constexpr double kServiceToneHz = 1000;
constexpr double kServiceToneSeconds = 0.2;

// The sounds in samples: runs of 20-ms windows above -40 dBFS with no
// quiet window between them (a tone's first and last window, cut by the
// window grid, read off-frequency on their own). The frequency is read
// inside the edge windows, where the codec's onset and fade add crossings.
std::vector<ToneStretch> Sounds(const std::vector<int16_t>& samples, int rate) {
  const size_t edge = static_cast<size_t>(rate) / 50;
  std::vector<ToneStretch> out;
  for (const ToneStretch& t : ToneStretches(samples, rate)) {
    if (!out.empty() && out.back().first + out.back().count == t.first) {
      out.back().count += t.count;
    } else {
      out.push_back(t);
    }
  }
  for (ToneStretch& t : out) {
    const size_t skip = t.count > 3 * edge ? edge : 0;
    t.hz = ZeroCrossingHz(samples.data() + t.first + skip, t.count - 2 * skip, rate);
    t.rms_dbfs = RmsDbfs(samples.data() + t.first, t.count);
    t.start_s = static_cast<double>(t.first) / rate;
    t.length_s = static_cast<double>(t.count) / rate;
  }
  return out;
}

class Speech : public AcceptanceTest {
 protected:
  FakeServer& Fake() { return StartRecordedFake(); }
};

TEST_F(Speech, StartsAndLogsIn) {
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = StartDaemon(BaseConfig().ServerPort(fake.MainPort()));
  ASSERT_TRUE(d.Ready());
  EXPECT_TRUE(d.WaitLog(Is("Radio interface status:"), Ms(0)));
  EXPECT_TRUE(d.WaitLog(Is("ZUV engine started"), Ms(0)));
  EXPECT_TRUE(d.WaitLog(Is("Work: Started"), Ms(0)));
  const std::string server = "127.0.0.1:" + std::to_string(fake.MainPort());
  EXPECT_TRUE(d.WaitLog(Is("Connecting to ZUV Server: " + server + " ..."), Ms(2000)));

  // The responder writes its answer on the connection's reader thread as
  // soon as the login request is complete, so the request's arrival stands
  // for the answer's time (and the bound below is only the stricter for it).
  const std::string request = fake.Ok("wait main prefix 5000 CT:", Ms(6000));
  const auto answered = FieldTime(request, "at");
  ASSERT_TRUE(answered) << request;
  const auto conn = Markers().WaitCreated("conn", After(*answered, Ms(1000)), *answered);
  EXPECT_TRUE(conn) << "no \"conn\" within 1 s of the login answer\n" << Markers().Dump(Origin());
  EXPECT_TRUE(d.WaitLog(Is("Connected to ZUV Server: OK"), Ms(2000)));
  const std::string ready = fake.Ok("wait main line 2000 RX0", Ms(3000));
  EXPECT_EQ(Field(ready, "conn"), std::string("0")) << ready;
  EXPECT_EQ(Field(ready, "end"), std::string("crlf")) << ready;
  EXPECT_EQ(Markers().Count("conn", MarkerEvent::Created), 1u) << Markers().Dump(Origin());
}

TEST_F(Speech, NetworkSpeechKeysThePttAndPlaysWithTheRogerSound) {
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = LoggedIn(fake, BaseConfig().UseAudio());
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());
  const size_t log_from = d.LogSize();

  // 1 s of 1000 Hz at -10 dBFS: five packets from talker 1, then marker 0.
  const std::string burst = fake.Ok("main speech 5 1000 -10 1 end");
  const auto first = FieldTime(burst, "first");
  ASSERT_TRUE(first) << burst;

  const auto on = Markers().WaitCreated("ptt", After(*first, Ms(500)), *first);
  ASSERT_TRUE(on) << "no \"ptt\" within 500 ms of the first packet\n" << Markers().Dump(Origin());
  const auto off = Markers().WaitDeleted("ptt", *first + Bound(Ms(2500)), on->at);
  ASSERT_TRUE(off) << "\"ptt\" not released within 2.5 s of the first packet\n"
                   << Markers().Dump(Origin());
  EXPECT_GE(off->at - *first, Ms(1000)) << Markers().Dump(Origin());

  // The play stream ends after the roger sound; out.raw is complete then.
  ASSERT_TRUE(d.WaitLog(Is("Audio stream stopped: PLAY"), Ms(3000), log_from));
  EXPECT_TRUE(d.WaitLog(Re("^RX is started: "), Ms(0), log_from));
  EXPECT_TRUE(
      d.WaitLog(Is("Service sound is started: ROGER (RADIO EOT) [INTERNAL]"), Ms(0), log_from));
  EXPECT_EQ(d.CountLog(Is("PTT: ON"), log_from), 1u);
  EXPECT_EQ(d.CountLog(Is("PTT: OFF"), log_from), 1u);
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created), 1u) << Markers().Dump(Origin());
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Deleted), 1u) << Markers().Dump(Origin());
  EXPECT_EQ(Markers().Count("light", MarkerEvent::Created), 0u) << Markers().Dump(Origin());

  // The speech whole, then the roger sound, and nothing else.
  const std::vector<int16_t> out = ReadOutRaw();
  const auto sounds = Sounds(out, 48000);
  ASSERT_EQ(sounds.size(), 2u) << "out.raw (" << out.size() << " samples):\n" << Describe(sounds);
  EXPECT_NEAR(sounds[0].hz, 1000, 10) << Describe(sounds);
  EXPECT_GE(sounds[0].length_s, 0.95) << Describe(sounds);
  EXPECT_LE(sounds[0].length_s, 1.1) << Describe(sounds);
  EXPECT_NEAR(sounds[1].hz, kServiceToneHz, 10) << Describe(sounds);
  EXPECT_NEAR(sounds[1].length_s, kServiceToneSeconds, 0.04) << Describe(sounds);
}

TEST_F(Speech, CarrierSendsTheReceiverToTheNetwork) {
  const std::string wav = Dir().Path("t700.wav");
  ASSERT_TRUE(MakeTone(wav, 700, Ms(6000), -10));
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main tx approve 200");
  Daemon& d = LoggedIn(fake, BaseConfig().UseAudio());
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());

  // The receiver's tone is on the capture source before the carrier comes.
  MonitorRecorder& source = Record("zuvtx.monitor");
  Play(wav);
  ASSERT_TRUE(source.WaitSound(-20, Within(Ms(3000)))) << "the tone did not reach \"zuvtx\"";
  const size_t log_from = d.LogSize();
  const TimePoint cos_on = Clock::now();
  Markers().Create("cos");

  const auto carrier_on = d.WaitLog(Is("Carrier ON"), Ms(1000), log_from);
  ASSERT_TRUE(carrier_on);
  const std::string request = fake.Ok("wait main line 3000 TX0", Ms(4000));
  const auto requested = FieldTime(request, "at");
  ASSERT_TRUE(requested) << request;
  EXPECT_EQ(Field(request, "end"), std::string("crlf")) << request;
  EXPECT_LE(*requested, After(carrier_on->at, Ms(500)))
      << "TX0 " << MsBetween(carrier_on->at, *requested) << " ms after \"Carrier ON\"";

  // The fake approves 200 ms after the request.
  const TimePoint approved = *requested + Ms(200);
  const auto light = Markers().WaitCreated("light", After(approved, Ms(500)), cos_on);
  ASSERT_TRUE(light) << "no \"light\" within 500 ms of the approval\n" << Markers().Dump(Origin());
  EXPECT_TRUE(d.WaitLog(Is("TX is approved and started"), Ms(1000), log_from));

  // The carrier stays up 3 s, and the transmitter stays off meanwhile.
  EXPECT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Created, cos_on + Ms(3000), cos_on))
      << Markers().Dump(Origin());
  const size_t log_off = d.LogSize();
  Markers().Delete("cos");
  const auto carrier_off = d.WaitLog(Is("Carrier OFF"), Ms(1000), log_off);
  ASSERT_TRUE(carrier_off);
  const std::string ready = fake.Ok("wait main line 3000 RX0", Ms(4000));
  const auto ready_at = FieldTime(ready, "at");
  ASSERT_TRUE(ready_at) << ready;
  EXPECT_EQ(Field(ready, "end"), std::string("crlf")) << ready;
  EXPECT_LE(*ready_at, After(carrier_off->at, Ms(1500)))
      << "RX0 " << MsBetween(carrier_off->at, *ready_at) << " ms after \"Carrier OFF\"";
  EXPECT_TRUE(Markers().WaitDeleted("light", After(carrier_off->at, Ms(1500)), light->at))
      << Markers().Dump(Origin());

  // The courtesy sound keys the transmitter once, briefly.
  const auto courtesy_on = Markers().WaitCreated("ptt", After(carrier_off->at, Ms(1500)), cos_on);
  ASSERT_TRUE(courtesy_on) << "no \"ptt\" for the courtesy sound\n" << Markers().Dump(Origin());
  EXPECT_TRUE(d.WaitLog(Is("Service sound is started: COURTESY [INTERNAL]"), Ms(1000), log_off));
  EXPECT_TRUE(Markers().WaitDeleted("ptt", After(courtesy_on->at, Ms(1500)), courtesy_on->at))
      << "\"ptt\" of the courtesy sound still present after 1.5 s\n"
      << Markers().Dump(Origin());
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created), 1u) << Markers().Dump(Origin());

  const std::string decoded = fake.Ok("main decode");
  EXPECT_GE(NumberField(decoded, "packets"), 10) << decoded;
  EXPECT_NEAR(NumberField(decoded, "gap"), 200, 20) << decoded;
  EXPECT_NEAR(NumberField(decoded, "hz"), 700, 15) << decoded;
  EXPECT_GT(NumberField(decoded, "dbfs"), -30) << decoded;
}

// Overs one after the other, each ended by the server's end marker right
// after its last packet (the usual case), with the roger sound off so that
// the monitor holds only the speech. Every 40-ms block of every over is
// heard at the card's monitor, nothing sounds while PTT is released, PTT
// drops soon after the last block sounded, and a later over starts as
// cleanly as the first (no burst from the decoder history of the over
// before).
struct OversCase {
  int rate;
  int overs;
  // Each over queued at the server right behind the one before (its first
  // packet follows the end marker at once, led by a packet of silence so
  // that the overs stay apart at the monitor), rather than sent once PTT
  // has dropped.
  bool queued;
};

class SpeechOvers : public Speech, public testing::WithParamInterface<OversCase> {};

TEST_P(SpeechOvers, EveryBlockOfEveryOverPlaysBeforePttDrops) {
  const OversCase& param = GetParam();
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  Daemon& d = LoggedIn(fake, BaseConfig()
                                 .UseAudio()
                                 .Set("Audio", "OutSampleRate", param.rate)
                                 .Set("Sounds", "EnableRoger", 0));
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());
  MonitorRecorder& rec = Record("zuvrx.monitor");
  // parec is up before the first over comes.
  ASSERT_TRUE(rec.WaitSamples(static_cast<size_t>(rec.Rate() / 10), Within(Ms(3000))));

  struct Over {
    int hz;
    int talker;
  };
  const Over all[] = {{1000, 1}, {600, 2}, {1400, 1}};
  const std::vector<Over> overs(all, all + param.overs);
  constexpr int kPackets = 10;  // 2 s each
  constexpr double kOverSeconds = kPackets * 0.2;
  // How long PTT may outlast the last sound: the card's device buffer
  // (OutFactor 2) and the stream's latency over the sound server, which may
  // still hold sound when the last block was taken, and a margin of two
  // blocks for the all-out report and its way to the line.
  const Ms device = Ms(2 * 40 + 160 + 80);

  const TimePoint origin = Clock::now();
  TimePoint first_packet{};
  for (size_t i = 0; i < overs.size(); ++i) {
    const Over& o = overs[i];
    SCOPED_TRACE(o.hz);
    const std::string talker = std::to_string(o.talker);
    if (param.queued && i > 0) fake.Ok("main speech 1 0 -10 " + talker);
    const std::string burst = fake.Ok("main speech " + std::to_string(kPackets) + " " +
                                      std::to_string(o.hz) + " -10 " + talker + " end");
    const auto first = FieldTime(burst, "first");
    ASSERT_TRUE(first) << burst;
    if (i == 0) first_packet = *first;
    if (param.queued) continue;
    const auto on = Markers().WaitCreated("ptt", After(*first, Ms(2000)), *first);
    ASSERT_TRUE(on) << Markers().Dump(Origin());
    ASSERT_TRUE(Markers().WaitDeleted("ptt", After(*first, Ms(5000)), on->at))
        << Markers().Dump(Origin());
  }
  // The last release: after it, no key again within the time a next over
  // would take to start.
  const double total_s = overs.size() * (kOverSeconds + (param.queued ? 0.4 : 0));
  const TimePoint last_end =
      first_packet + std::chrono::milliseconds(static_cast<int64_t>(total_s * 1000));
  std::optional<MarkerEvent> off;
  for (TimePoint since = origin;;) {
    off = Markers().WaitDeleted("ptt", After(last_end, Ms(3000)), since);
    ASSERT_TRUE(off) << Markers().Dump(Origin());
    if (Markers().NoEvent("ptt", MarkerEvent::Created, off->at + Ms(600), off->at)) break;
    since = off->at + Ms(1);
  }
  // The monitor's stream runs on; what sounded before the release is in.
  ASSERT_TRUE(rec.WaitSamples(rec.Samples().size() + static_cast<size_t>(rec.Rate() / 5),
                              Within(Ms(2000))));

  // Sound only while PTT is keyed. Chunks are stamped as parec hands them
  // over, a little after they sounded: the last one may come just behind a
  // release.
  std::vector<std::pair<TimePoint, TimePoint>> keyed;
  for (const MarkerEvent& e : Markers().Events("ptt")) {
    if (e.at < origin) continue;
    if (e.kind == MarkerEvent::Created) {
      keyed.push_back({e.at, TimePoint::max()});
    } else if (!keyed.empty() && keyed.back().second == TimePoint::max()) {
      keyed.back().second = e.at;
    }
  }
  ASSERT_FALSE(keyed.empty());
  // Queued overs play as one keyed run; overs apart key once each.
  EXPECT_EQ(keyed.size(), param.queued ? size_t{1} : overs.size()) << Markers().Dump(Origin());
  const auto keyed_at = [&](TimePoint at) {
    return std::any_of(keyed.begin(), keyed.end(), [&](const auto& k) {
      return at >= k.first && at <= k.second + Bound(Ms(60));
    });
  };
  for (const MonitorRecorder::Chunk& c : rec.Chunks()) {
    if (c.at > origin && c.peak_dbfs > -30) {
      EXPECT_TRUE(keyed_at(c.at)) << "sound at " << MsBetween(Origin(), c.at)
                                  << " ms with PTT released\n"
                                  << Markers().Dump(Origin());
    }
  }
  for (const auto& [on, released] : keyed) {
    TimePoint last_heard{};
    for (const MonitorRecorder::Chunk& c : rec.Chunks()) {
      if (c.peak_dbfs > -30 && c.at > on && c.at <= released + Bound(Ms(60))) last_heard = c.at;
    }
    // PTT is held for what the card still sounds, not much longer.
    EXPECT_LE(released, last_heard + Bound(device))
        << "released " << MsBetween(last_heard, released) << " ms after the last sound\n"
        << Markers().Dump(Origin());
  }

  const std::vector<int16_t> heard = rec.Samples();
  const int r = rec.Rate();
  const auto sounds = Sounds(heard, r);
  // The stretches of each over: a card starved on a loaded machine puts a
  // pause into an over, which then sounds in parts, late but whole. A short
  // piece at such a cut reads off-frequency and stays with its over.
  std::vector<std::vector<size_t>> parts(overs.size());
  size_t o = 0;
  for (size_t k = 0; k < sounds.size(); ++k) {
    const auto near = [&](size_t i) {
      return i < overs.size() && std::abs(sounds[k].hz - overs[i].hz) <= overs[i].hz * 0.02;
    };
    if (!parts[o].empty() && !near(o) && near(o + 1)) ++o;
    ASSERT_TRUE(near(o) || (!parts[o].empty() && sounds[k].length_s < 0.1))
        << "stretch " << k << " belongs to no over\n"
        << Describe(sounds);
    parts[o].push_back(k);
  }
  ASSERT_EQ(o + 1, overs.size()) << Describe(sounds);
  const size_t ms100 = static_cast<size_t>(r) / 10;
  const size_t block = static_cast<size_t>(r) / 25;
  int first_start = 0;
  for (size_t i = 0; i < overs.size(); ++i) {
    SCOPED_TRACE(i);
    // Each part from its first to its last sample above -30 dBFS (the
    // stretches above are cut to 20-ms windows), looked for up to 100 ms
    // around its stretch but not into the next one's: a block lost at the
    // end shortens the over by 40 ms.
    double sounded = 0;
    size_t over_first = 0;
    for (size_t n = 0; n < parts[i].size(); ++n) {
      const size_t k = parts[i][n];
      const ToneStretch& t = sounds[k];
      size_t lo = t.first > ms100 ? t.first - ms100 : 0;
      size_t hi = std::min(heard.size(), t.first + t.count + ms100);
      if (k > 0) lo = std::max(lo, sounds[k - 1].first + sounds[k - 1].count);
      if (k + 1 < sounds.size()) hi = std::min(hi, sounds[k + 1].first);
      size_t a = hi, b = lo;
      for (size_t x = lo; x < hi; ++x) {
        if (std::abs(int{heard[x]}) >= 1036) {
          a = std::min(a, x);
          b = x;
        }
      }
      ASSERT_LT(a, b);
      if (n == 0) over_first = a;
      // Pauses too short to split the part (1 ms or more below the
      // threshold; the tones pass it in a few samples) are not sound.
      std::vector<bool> paused(b - a, false);
      const size_t ms1 = static_cast<size_t>(r) / 1000;
      for (size_t x = a, run = 0; x < b; ++x) {
        run = std::abs(int{heard[x]}) < 1036 ? run + 1 : 0;
        if (run == ms1) std::fill(paused.begin() + (x + 1 - ms1 - a), paused.begin() + (x - a), true);
        if (run >= ms1) paused[x - a] = true;
      }
      sounded += static_cast<double>(std::count(paused.begin(), paused.end(), false)) / r;
      // Every block at the over's level (the first and last of a part, and
      // one with a pause, may be cut).
      for (size_t at = a + block; at + 2 * block <= b; at += block) {
        if (std::any_of(paused.begin() + (at - a), paused.begin() + (at + block - a),
                        [](bool v) { return v; })) {
          continue;
        }
        EXPECT_NEAR(RmsDbfs(heard.data() + at, block), sounds[parts[i][0]].rms_dbfs, 1.5)
            << "block at " << static_cast<double>(at) / r << " s";
      }
    }
    EXPECT_GE(sounded, kOverSeconds - 0.01) << "over " << i << " sounded " << sounded << " s";
    EXPECT_LE(sounded, kOverSeconds + 0.06) << "over " << i << " sounded " << sounded << " s";
    // The start: the codec's own onset of a tone that begins at full
    // strength overshoots a little, as it does in the first over, decoded
    // from a fresh state; a later over must start no louder than that.
    int start = 0;
    for (size_t x = over_first; x < over_first + ms100 && x < heard.size(); ++x) {
      start = std::max(start, std::abs(int{heard[x]}));
    }
    if (i == 0) {
      first_start = start;
    } else {
      EXPECT_LE(start, first_start + first_start / 20) << "start of over " << i;
    }
    EXPECT_LT(start, 16384) << "start of over " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Overs, SpeechOvers,
                         testing::Values(OversCase{8000, 2, false}, OversCase{8000, 3, false},
                                         OversCase{48000, 2, false}, OversCase{48000, 3, false},
                                         OversCase{8000, 3, true}, OversCase{48000, 3, true}),
                         [](const testing::TestParamInfo<OversCase>& i) {
                           return "Out" + std::to_string(i.param.rate) + "_" +
                                  std::to_string(i.param.overs) +
                                  (i.param.queued ? "Queued" : "Apart");
                         });

}  // namespace
}  // namespace acceptance
