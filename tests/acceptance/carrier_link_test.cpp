// A local carrier and the link from the outside: the receiver's carrier (the
// "cos" marker) stays up while the server drops the link under the station's
// transmission. The daemon asks nothing while it is not logged in, asks once
// as soon as its new login is done, and the over goes out as any other: the
// approval lights LIGHT, the receiver's audio reaches the server, and the
// carrier's end ends it with the courtesy sound. Nothing in between tells of
// a refusal that no server made.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/acceptance/support/acc_fixture.h"

namespace acceptance {
namespace {

// The lines the fake's main server received on connection conn, in order,
// read from its dump.
std::vector<std::string> ReceivedLines(FakeServer& fake, const std::string& path,
                                       const std::string& conn) {
  std::vector<std::string> out;
  const auto answer = fake.Send("dump " + path, Ms(5000));
  if (!answer || answer->rfind("OK ", 0) != 0) {
    ADD_FAILURE() << "no dump: " << answer.value_or("(no answer)");
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string head = "-- main conn " + conn + " ";
  bool inside = false;
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("--", 0) == 0 || row.rfind("==", 0) == 0) {
      inside = row.rfind(head, 0) == 0;
      continue;
    }
    if (!inside) continue;
    // "  <ms> recv #<i> "<line>"[ + <n> bytes]"
    const size_t recv = row.find(" recv #");
    if (recv == std::string::npos) continue;
    const size_t open = row.find('"', recv);
    const size_t close = row.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) continue;
    out.push_back(row.substr(open + 1, close - open - 1));
  }
  return out;
}

// A wait of the fake ("wait <what> <ms> <rest>") with its bound scaled: the
// answer after "OK ", or nothing (a test failure names the miss).
std::optional<std::string> FakeWait(FakeServer& fake, const std::string& what, Ms bound,
                                    const std::string& rest) {
  const std::string line = "wait " + what + " " + std::to_string(Bound(bound).count()) + " " + rest;
  const auto answer = fake.Send(line, Bound(bound) + Ms(2000));
  if (!answer || answer->rfind("OK ", 0) != 0) {
    ADD_FAILURE() << line << ": " << answer.value_or("(no answer)");
    return std::nullopt;
  }
  return answer->substr(3);
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

struct HeldCase {
  const char* name;
  const char* cut;  // the fake's command on the connection
  // How long the fake holds the new login's last phase (its networks list)
  // after the client's "RX0", as a server some way off answers; 0: at once.
  int login_held_ms;
  // [Radio] ResetCosDetectorOnTxReject and its delay.
  bool reset_on_refusal;
  int reset_delay_ms;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

const HeldCase kHeldCases[] = {
    {"ServerCloses", "close", 0, false, 0},
    {"ServerResets", "reset", 0, false, 0},
    {"ServerClosesAndTheLoginTakesAWhile", "close", 600, false, 0},
    // A refusal would reset the carrier detector at once, or ask again
    // after 300 ms, while the login still runs.
    {"ServerClosesAndTheLoginTakesAWhileDetectorResetOnRefusal", "close", 600, true, 0},
    {"ServerResetsAndTheLoginTakesAWhileRefusalAskedAgain", "reset", 600, true, 300},
};

class CarrierHeld : public AcceptanceTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  FakeServer& Fake() { return StartRecordedFake(); }
};

TEST_P(CarrierHeld, ThroughALinkLossItRequestsOnceAtTheNewLoginAndSendsTheOver) {
  const HeldCase& c = GetParam();
  const std::string wav = Dir().Path("t700.wav");
  ASSERT_TRUE(MakeTone(wav, 700, Ms(20000), -10));
  FakeServer& fake = Fake();
  ASSERT_TRUE(fake.Running());
  fake.Ok("main tx approve 200");
  // The fake sends nothing while the link is idle (keep-alives would answer
  // a waiting request): a longer activity time-out keeps the link through
  // the idle stretches of a loaded machine, so only the test cuts it.
  Config cfg = BaseConfig().UseAudio().Set("Internet", "ActivityTimeout", 10);
  if (c.reset_on_refusal) {
    cfg.Set("Radio", "ResetCosDetectorOnTxReject", 1)
        .Set("Radio", "ResetCosDetectorOnTxRejectDelay", c.reset_delay_ms);
  }
  Daemon& d = LoggedIn(fake, cfg);
  ASSERT_TRUE(d.Ready());
  ASSERT_FALSE(HasFailure());

  // The receiver's tone is on the capture source before the carrier comes.
  MonitorRecorder& source = Record("zuvtx.monitor");
  Play(wav);
  ASSERT_TRUE(source.WaitSound(-20, Within(Ms(3000)))) << "the tone did not reach \"zuvtx\"";
  const TimePoint cos_on = Clock::now();
  Markers().Create("cos");

  // The first over runs: requested, approved, speech on its way.
  const auto first = FakeWait(fake, "main line", Ms(3000), "TX0");
  ASSERT_TRUE(first);
  const std::string old_conn = Field(*first, "conn").value_or("?");
  const std::string old_side = "main:" + old_conn;
  ASSERT_TRUE(Markers().WaitCreated("light", Within(Ms(2000)), cos_on)) << Markers().Dump(Origin());
  ASSERT_TRUE(FakeWait(fake, old_side + " packet", Ms(3000), "tx1"));

  // The server drops the link under it; the carrier stays.
  if (c.login_held_ms > 0) fake.Ok("main ready hold");
  const size_t log_cut = d.LogSize();
  const TimePoint cut = Clock::now();
  fake.Ok(std::string("main ") + c.cut);
  const auto dark = Markers().WaitDeleted("light", After(cut, Ms(1500)), cut);
  ASSERT_TRUE(dark) << "\"light\" still on 1.5 s after the link dropped\n"
                    << Markers().Dump(Origin());

  // After the reconnect pause the daemon logs in again, and only then asks,
  // once, at once.
  const auto ready = FakeWait(fake, "main line", Ms(8000), "RX0");
  ASSERT_TRUE(ready);
  const std::string conn = Field(*ready, "conn").value_or("?");
  ASSERT_NE(conn, old_conn) << *ready;
  const std::string side = "main:" + conn;
  if (c.login_held_ms > 0) {
    // Until the server's answer ends the login, nothing is asked, and
    // nothing tells of a refusal.
    EXPECT_TRUE(d.NoLog(
        Re("^TX is (requested|rejected)$|^Service sound is started: |^Logged in at phase 3$"),
        Clock::now() + Ms(c.login_held_ms), log_cut))
        << "while the login ran";
    EXPECT_TRUE(Markers().NoEvent("ptt", MarkerEvent::Created, Clock::now(), cut))
        << Markers().Dump(Origin());
    fake.Ok(side + " sendnetworks");
  }
  const auto login = d.WaitLog(Is("Logged in at phase 3"), Within(Ms(3000)), log_cut);
  ASSERT_TRUE(login);
  const auto request = FakeWait(fake, side + " line", Ms(2000), "TX0");
  ASSERT_TRUE(request);
  const auto requested = FieldTime(*request, "at");
  ASSERT_TRUE(requested) << *request;
  const auto logged = d.WaitLog(Is("TX is requested"), Within(Ms(1000)), log_cut);
  ASSERT_TRUE(logged);
  EXPECT_GT(logged->index, login->index) << "the request was logged before the login was done";

  // The approval (200 ms after the request) lights LIGHT again, and the
  // over's speech reaches the server.
  const auto light = Markers().WaitCreated("light", After(*requested + Ms(200), Ms(1000)), cut);
  ASSERT_TRUE(light) << "no \"light\" within 1 s of the new approval\n" << Markers().Dump(Origin());
  EXPECT_TRUE(d.WaitLog(Is("TX is approved and started"), Within(Ms(1000)), log_cut));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(FakeWait(fake, side + " packet", Ms(2000), "tx1"));
  }

  // The daemon left the receiver's COS marker alone all along (it deletes
  // it only after a reception, which a refusal by the server brings).
  EXPECT_EQ(Markers().Count("cos", MarkerEvent::Deleted, cos_on), 0u) << Markers().Dump(Origin());
  ASSERT_TRUE(Markers().Present("cos"));

  // The carrier's end ends the over, with the courtesy sound.
  const size_t log_off = d.LogSize();
  Markers().Delete("cos");
  const auto carrier_off = d.WaitLog(Is("Carrier OFF"), Within(Ms(1000)), log_off);
  ASSERT_TRUE(carrier_off);
  ASSERT_TRUE(FakeWait(fake, side + " line", Ms(3000), "RX0"));
  EXPECT_TRUE(Markers().WaitDeleted("light", After(carrier_off->at, Ms(1500)), light->at))
      << Markers().Dump(Origin());
  const auto courtesy = Markers().WaitCreated("ptt", After(carrier_off->at, Ms(1500)), cut);
  ASSERT_TRUE(courtesy) << "no \"ptt\" for the courtesy sound\n" << Markers().Dump(Origin());
  ASSERT_TRUE(Markers().WaitDeleted("ptt", After(courtesy->at, Ms(1500)), courtesy->at))
      << Markers().Dump(Origin());
  EXPECT_TRUE(
      d.WaitLog(Is("Service sound is started: COURTESY [INTERNAL]"), Within(Ms(1000)), log_off));

  // One request on the new link; no refusal, and no sound but the
  // courtesy keyed the transmitter since the link dropped.
  const std::vector<std::string> lines = ReceivedLines(fake, Dir().Path("count_dump.txt"), conn);
  EXPECT_EQ(CountOf(lines, "TX0"), 1u);
  EXPECT_EQ(d.CountLog(Is("TX is requested"), log_cut), 1u);
  EXPECT_EQ(d.CountLog(Is("TX is rejected"), log_cut), 0u);
  EXPECT_EQ(d.CountLog(Re("^Service sound is started: "), log_cut), 1u);
  EXPECT_EQ(Markers().Count("ptt", MarkerEvent::Created, cut), 1u) << Markers().Dump(Origin());

  const std::string decoded = fake.Ok(side + " decode");
  EXPECT_GE(NumberField(decoded, "packets"), 5) << decoded;
  EXPECT_NEAR(NumberField(decoded, "hz"), 700, 15) << decoded;
  EXPECT_GT(NumberField(decoded, "dbfs"), -30) << decoded;
}

INSTANTIATE_TEST_SUITE_P(Cuts, CarrierHeld, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace acceptance
