// The daemon's main road from the outside: it starts and logs in, keys the
// transmitter for the network's speech and plays it with the roger sound
// after it, and sends what the receiver hears while the carrier is up,
// ending with the courtesy sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

double NumberField(const std::string& answer, const std::string& key) {
  const auto v = Field(answer, key);
  if (!v || *v == "-") {
    ADD_FAILURE() << "no number " << key << "= in \"" << answer << "\"";
    return -1e9;
  }
  return std::stod(*v);
}

class Speech : public AcceptanceTest {
 protected:
  // The fake server program, whose whole recording a failing test prints.
  FakeServer& Fake() {
    FakeServer& fake = StartFake();
    const std::string path = Dir().Path("fake_dump.txt");
    fake.SetFailureDump([path](FakeServer& f) {
      if (!f.Send("dump " + path, Ms(5000))) return std::string("(no dump)\n");
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    });
    return fake;
  }

  // Starts the daemon on cfg against the fake's main server and waits for
  // the login to be done on both sides: the fake has the client's "RX0",
  // the connection marker is present, and the daemon takes speech. The
  // engine lets the protocol take speech only after its own login steps
  // (the connection marker comes first); a client list request goes the
  // same way behind that, so its answer means speech sent now is heard.
  Daemon& LoggedIn(FakeServer& fake, Config cfg) {
    Daemon& d = StartDaemon(cfg.ServerPort(fake.MainPort()));
    if (!d.Ready()) return d;
    fake.Ok("wait main line 5000 RX0", Ms(6000));
    EXPECT_TRUE(Markers().WaitCreated("conn", Within(Ms(2000)))) << Markers().Dump(Origin());
    const RunResult list = RunZuv({"list", d.ConfigPath()});
    EXPECT_EQ(list.exit.code, 0) << list.Describe();
    return d;
  }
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

}  // namespace
}  // namespace acceptance
