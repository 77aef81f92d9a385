// The settings the runner hands the engine before Start: each clamped by its
// rule and stored, or forwarded to the protocol thread; refused once the
// engine thread runs; and the runner's posting requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_cli_run_types.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::EngineRig;
using Access = TZUVManagerTestAccess;

// Table-driven: each row calls one or more setters, then reads back what the manager keeps. Inputs
// mostly lie outside the allowed range, so the stored value shows the bound that was applied.
TEST(EngineSettings, EachSetterClampsAndStores) {
  struct Case {
    const char* name;
    std::function<void(TZUVManager&)> set;
    // Takes the access by non-const reference because some checks also drive the engine, such as
    // the squelch rows, which call BeforeFirstPass before reading.
    std::function<void(Access&)> check;
  };
  const Case cases[] = {
      {"skip-short 59 ms is 40 ms, one block", [](TZUVManager& m) { m.SetSkipShortTime(59); },
       [](Access& a) {
         // The time is rounded to the nearest whole 40 ms block: 59 / 40 is 1.475 and gives 1
         // block, 60 / 40 is 1.5 and gives 2 blocks. The milliseconds are then the block count
         // times 40, so the two values have to agree.
         EXPECT_EQ(a.SkipShortMs(), 40);
         EXPECT_EQ(a.SkipShortBlocks(), 1);
       }},
      {"skip-short 60 ms is 80 ms, two blocks", [](TZUVManager& m) { m.SetSkipShortTime(60); },
       [](Access& a) {
         EXPECT_EQ(a.SkipShortMs(), 80);
         EXPECT_EQ(a.SkipShortBlocks(), 2);
       }},
      {"skip-short below 0", [](TZUVManager& m) { m.SetSkipShortTime(-7); },
       [](Access& a) { EXPECT_EQ(a.SkipShortMs(), 0); }},
      {"skip-short above 5000", [](TZUVManager& m) { m.SetSkipShortTime(99999); },
       [](Access& a) {
         // The upper bound is itself a whole number of blocks, 125 * 40 = 5000, so clamping and
         // rounding do not disturb each other.
         EXPECT_EQ(a.SkipShortMs(), 5000);
         EXPECT_EQ(a.SkipShortBlocks(), 125);
       }},
      {"guard time 1 minute is 2", [](TZUVManager& m) { m.SetInvalidStaticPasswordGuardTime(1); },
       [](Access& a) {
         // The setter takes minutes and the engine also keeps the milliseconds derived from the
         // clamped value: 1 becomes 2, and 2 * 60000 = 120000.
         EXPECT_EQ(a.StaticPasswordGuardMin(), 2);
         EXPECT_EQ(a.StaticPasswordGuardMs(), 120000u);
       }},
      {"guard time above 120", [](TZUVManager& m) { m.SetInvalidStaticPasswordGuardTime(500); },
       [](Access& a) { EXPECT_EQ(a.StaticPasswordGuardMs(), 120u * 60000u); }},
      {"CTCSS wake time at most 1000", [](TZUVManager& m) { m.SetCTCSSWakeTime(5000); },
       [](Access& a) { EXPECT_EQ(a.CtcssWakeMs(), 1000u); }},
      {"courtesy delay 0..2000",
       [](TZUVManager& m) {
         m.SetCourtesyDelay(-1);
         m.SetCourtesyDelay(3000);
       },
       [](Access& a) { EXPECT_EQ(a.CourtesyDelayMs(), 2000); }},
      {"squelch settling at least 1 ms, and the carrier protect takes it",
       [](TZUVManager& m) { m.SetSquelchSettlingTime(0); },
       [](Access& a) {
         EXPECT_EQ(a.SquelchSettlingMs(), 1);
         // The carrier protect time is read only after BeforeFirstPass, the step that runs ahead
         // of the engine's passes; the clamped settling time has to be in force by then.
         a.BeforeFirstPass(1000);
         EXPECT_EQ(a.CarrierProtectMs(), 1u);
       }},
      {"squelch settling at most 10000", [](TZUVManager& m) { m.SetSquelchSettlingTime(20000); },
       [](Access& a) {
         a.BeforeFirstPass(1000);
         EXPECT_EQ(a.CarrierProtectMs(), 10000u);
       }},
      {"DTMF time-out: negative 15 s, else 1..60", [](TZUVManager& m) { m.SetDtmfTimeout(-1); },
       [](Access& a) {
         // A negative value selects the default of 15 s and is not clamped to the lower bound of
         // 1. The seconds and the derived milliseconds are both kept.
         EXPECT_EQ(a.DtmfTimeoutS(), 15);
         EXPECT_EQ(a.DtmfTimeoutMs(), 15000u);
       }},
      {"DTMF time-out above 60", [](TZUVManager& m) { m.SetDtmfTimeout(100); },
       [](Access& a) { EXPECT_EQ(a.DtmfTimeoutMs(), 60000u); }},
      {"DTMF reconnect: negative 2000, else 500..300000",
       [](TZUVManager& m) { m.SetDtmfCommandReconnectInterval(10); },
       [](Access& a) { EXPECT_EQ(a.DtmfReconnectIntervalMs(), 500); }},
      {"reconnect count 2..10, the count left starts from it",
       [](TZUVManager& m) { m.SetServerReconnectCount(1); },
       [](Access& a) {
         // The count left is set together with the limit, so a manager that has made no attempt
         // yet starts with the clamped 2 and not with the 1 it was given.
         EXPECT_EQ(a.ReconnectCount(), 2);
         EXPECT_EQ(a.AttemptsLeft(), 2);
       }},
      {"reconnect interval 3000..300000", [](TZUVManager& m) { m.SetServerReconnectInterval(10); },
       [](Access& a) { EXPECT_EQ(a.ReconnectIntervalMs(), 3000u); }},
      {"carrier times 0..5000, the catch time in force and configured",
       [](TZUVManager& m) { m.SetCarrierTimes(-1, 9000); },
       [](Access& a) {
         // The catch time exists twice, as configured and as in force, because the initial protect
         // time can replace the one in force. Setting the carrier times writes both: -1 becomes 0
         // in each, while 9000 for the lost time becomes 5000.
         EXPECT_EQ(a.CarrierCatchMs(), 0u);
         EXPECT_EQ(a.CarrierCatchConfigMs(), 0u);
         EXPECT_EQ(a.CarrierLostMs(), 5000u);
       }},
      {"manager latency 0..60000", [](TZUVManager& m) { m.SetManagerLatency(99999); },
       [](Access& a) { EXPECT_EQ(a.ManagerLatencyMs(), 60000); }},
      {"system manager: mode, interval, address",
       [](TZUVManager& m) {
         m.SetDynamicPasswordMode(dpm_SOFT);
         m.SetManagerInterval(250);
         m.SetManagerAddress(u"sm.example.org", 10026);
         m.SetConfigFileName(u"/etc/zuv/zuv.cfg");
       },
       [](Access& a) {
         EXPECT_EQ(a.DynamicPasswordMode(), dpm_SOFT);
         EXPECT_EQ(a.ManagerInterval(), 250u);
         EXPECT_EQ(a.ManagerHost(), u"sm.example.org");
         EXPECT_EQ(a.ManagerPort(), 10026);
         EXPECT_EQ(a.ConfigFileName(), u"/etc/zuv/zuv.cfg");
       }},
      {"network: the manager's and the link's", [](TZUVManager& m) { m.SetNetwork(u"NET2"); },
       [](Access& a) {
         // One call has to reach two holders, the manager's own configured name and the link
         // attributes; updating just one would leave them disagreeing.
         EXPECT_EQ(a.ConfiguredNetwork(), u"NET2");
         EXPECT_EQ(a.Core().LinkAttr.NetworkName(), u"NET2");
       }},
      {"switches of the radio",
       [](TZUVManager& m) {
         m.SetPttEnabledAtStart(false);
         m.SetCarrierDetectionDisabledAtStart(true);
         m.SetResetCosDetectorOnTxReject(true, 750);
       },
       [](Access& a) {
         EXPECT_FALSE(a.PttEnabled());
         EXPECT_TRUE(a.CarrierDetectionDisabled());
         EXPECT_TRUE(a.ResetCosOnTxReject());
         EXPECT_EQ(a.ResetCosOnTxRejectDelayMs(), 750u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig and manager for each row, so that no setting carries over from the row before.
    EngineRig rig;
    TZUVManager& m = rig.Make();
    c.set(m);
    Access a(m);
    c.check(a);
  }
}

TEST(EngineSettings, TheCarrierSettersReconfigureTheDetector) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  Access a(m);
  m.SetCarrierTimes(300, 400);
  // Puts 900 in force over the configured 300, which makes the two catch times differ; otherwise
  // the next call could overwrite one with the other unnoticed.
  m.SetInitCarrierProtectTime(900);
  // Only the refusal changes: the catch time in force stays.
  m.SetResetCosDetectorOnTxReject(true, 250);
  // A reference, not a copy: the checks after the second SetCarrierTimes read the detector's new
  // state through it.
  const TZUVCarrierDetector& d = a.CarrierDetector();
  EXPECT_EQ(d.CatchInForce(), 900u);
  EXPECT_EQ(d.Times().CatchMs, 300u);
  EXPECT_EQ(d.Times().LostMs, 400u);
  EXPECT_TRUE(d.Times().RearmOnRefusal);
  EXPECT_EQ(d.Times().RearmDelayMs, 250u);
  // The carrier times come back into force as set.
  m.SetCarrierTimes(0, 0);
  EXPECT_EQ(d.CatchInForce(), 0u);
  // Setting the times leaves the refusal switch alone, just as setting the refusal left the times
  // alone.
  EXPECT_TRUE(d.Times().RearmOnRefusal);
}

TEST(EngineSettings, TheGuardTimeChangesOnlyOnADifferentValue) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  Access a(m);
  m.SetInvalidStaticPasswordGuardTime(30);
  EXPECT_EQ(a.StaticPasswordGuardMs(), 30u * 60000u);
  // Repeating the value in force must leave both the minutes and the derived milliseconds as they
  // were, 30 and 1800000.
  m.SetInvalidStaticPasswordGuardTime(30);
  EXPECT_EQ(a.StaticPasswordGuardMin(), 30);
  EXPECT_EQ(a.StaticPasswordGuardMs(), 30u * 60000u);
}

TEST(EngineSettings, ForwardedAndPointedAt) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  m.SetPretendAsVersion(2010002);
  EXPECT_EQ(m.ProtocolPort().PretendAsVersion(), 2010002);
  TZUVServer server;
  TZUVLoginInfo login(rig.Setup.Auth);
  m.SetServer(&server);
  m.SetLoginInfo(&login);
  Access a(m);
  // Addresses are compared: the link attributes hold the very objects handed in, not copies of
  // them.
  EXPECT_EQ(a.Core().LinkAttr.Server(), &server);
  EXPECT_EQ(a.Core().LinkAttr.LoginInfo(), &login);
  TZUVInternetParams internet = rig.Setup.Internet;
  internet.ActivityTimeout = 20;
  internet.ConnectTimeout = 25;
  m.SetInternetSettings(internet);
  // The internet settings are in seconds and the maker works in milliseconds, so 20 becomes 20000
  // and 25 becomes 25000.
  EXPECT_EQ(a.Core().Maker.ActivityTimeoutMs(), 20000u);
  EXPECT_EQ(a.Core().Maker.ConnectTimeoutMs(), 25000u);
}

TEST(EngineSettings, ThePostingRequestsQueueTheirRecords) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  Access a(m);
  enginetest::RecordTap tap;
  // The tap goes in before anything is posted, so that it sees each record the pass takes from the
  // queue.
  tap.Install(a);
  a.BeforeFirstPass(rig.Now());
  m.PostWork(true);
  m.PostRadioActive(false);
  m.PostReopenLog();
  m.PostLogText(u"a line");
  a.Pass(rig.Advance(10));
  // The records come out in posting order: 73 with its flag for PostWork(true), 72 for the radio,
  // 40 for the log reopening and 129 for the text.
  EXPECT_EQ(tap.Seen(), (std::vector<std::string>{"73 F=1", "72", "40", "129"}));
  // The log text reaches the rig's lines only through the pump. Other lines may be there too, so
  // the text is searched for and not expected alone.
  rig.Pump();
  const auto logs = rig.LogLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "a line"), logs.end());
}

// The answer lines of two logins, as the protocol reads them.
const char kLoginA[] =
    "<AL>OWNER</AL><SEF>1280</SEF><MT>Welcome</MT><NT>ROOM</NT><ID>OWN1</ID><TT>120</TT>"
    "<AVR>v9</AVR><EM>LIGHT</EM><UT>3723</UT>";
// Has no welcome text, time limit, version or uptime, and its network and features differ from the
// first answer's, so a reader can tell which of the two it saw.
const char kLoginB[] = "<AL>OK</AL><SEF>8</SEF><NT>HALL</NT><ID>USR1</ID>";

TEST(EngineQueries, WhatTheServerToldAndTheAddress) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  m.SetNetwork(u"TEST");
  TZUVProtocol& p = m.ProtocolPort().Protocol();
  // Before any login: nothing given.
  EXPECT_EQ(m.GetNetworkName(), u"TEST");
  EXPECT_EQ(m.GetServerFeatures(), 0u);
  EXPECT_EQ(m.GetSpeechLimitTime(), 0);
  EXPECT_EQ(m.GetAccessInfo(), u"");
  EXPECT_EQ(m.GetPrivilege(), clpr_USER);
  // With nothing known, the mode and the uptime answer -1, whereas the speech limit and the
  // features answer 0.
  EXPECT_EQ(m.GetSystemManagerMode(), -1);
  EXPECT_EQ(m.GetServerUptime(), -1);
  EXPECT_EQ(m.GetServerVersionText(), u"");
  EXPECT_EQ(m.GetServerPeerText(), u"");

  TZUVProtocolTestAccess::ParseLoginAnswer(p, kLoginA);
  // Parsing the answer alone does not log the protocol in; the state is set separately, and the
  // network name depends on it, as the disconnect further down shows.
  TZUVProtocolTestAccess::SetState(p, PROTO_STATE_IDLE);
  EXPECT_EQ(m.GetNetworkName(), u"ROOM");
  EXPECT_EQ(m.GetServerFeatures(), 1280u);
  EXPECT_EQ(m.GetSpeechLimitTime(), 120);
  EXPECT_EQ(m.GetAccessInfo(), u"Welcome");
  EXPECT_EQ(m.GetPrivilege(), clpr_SERVOWNER);
  EXPECT_EQ(m.GetSystemManagerMode(), smm_Light);
  EXPECT_EQ(m.GetServerUptime(), 3723);
  EXPECT_EQ(m.GetServerVersionText(), u"v9");
  // Logged out: the configured network again.
  TZUVProtocolTestAccess::SetState(p, PROTO_STATE_DISCONNECTED);
  EXPECT_EQ(m.GetNetworkName(), u"TEST");

  // The address is the engine's last choice for the protocol.
  m.ProtocolPort().SetConnectTarget(u"zuv.example.org", 5300, u"TEST", 0);
  // Host and port are answered although the protocol is disconnected: they come from the target
  // that was set, not from a live connection.
  EXPECT_EQ(m.GetServerHost(), u"zuv.example.org");
  EXPECT_EQ(m.GetServerPort(), 5300);
}

}  // namespace

// The runner's handlers read the queries on the main thread while the
// protocol thread publishes new values: each query reads one whole
// snapshot, never a field being written.
TEST(EngineSettingsThreaded, QueriesWhileTheProtocolPublishes) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  TZUVProtocol& p = m.ProtocolPort().Protocol();
  // Set before the publisher starts, so the network name follows the login answers from the first
  // one on and the state is not changed during the race.
  TZUVProtocolTestAccess::SetState(p, PROTO_STATE_IDLE);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Even rounds publish the first answer with a.example, odd rounds the second with b.example.
      TZUVProtocolTestAccess::ParseLoginAnswer(p, i % 2 == 0 ? kLoginA : kLoginB);
      m.ProtocolPort().SetConnectTarget(i % 2 == 0 ? u"a.example" : u"b.example", 5300 + i % 2,
                                        u"TEST", 0);
    }
  });
  // Each query is judged on its own, as two calls in one round may fall on either side of a
  // publication. The checks are EXPECT and not ASSERT, since returning early would destroy a
  // thread that is still joinable and terminate the program.
  for (int i = 0; i < 2000; ++i) {
    const std::u16string network = m.GetNetworkName();
    // Before the first login is published: the configured network.
    EXPECT_TRUE(network == u"ROOM" || network == u"HALL" || network == u"TEST")
        << i << ": " << enginetest::U8(network);
    const uint32_t sef = m.GetServerFeatures();
    EXPECT_TRUE(sef == 0 || sef == 1280 || sef == 8) << i;
    const std::u16string info = m.GetAccessInfo();
    // Empty is right both before the first login and after the second answer, which carries no
    // welcome text.
    EXPECT_TRUE(info.empty() || info == u"Welcome") << i;
    const std::u16string host = m.GetServerHost();
    EXPECT_TRUE(host.empty() || host == u"a.example" || host == u"b.example") << i;
    // The results of these four are not checked; they are called so that they, too, run against
    // the publishing thread.
    m.GetPrivilege();
    m.GetServerVersionText();
    m.GetServerUptime();
    m.GetServerPeerText();
  }
  // Has to come before the join: the publisher's loop ends on nothing but this flag.
  stop.store(true);
  publisher.join();
}

// Its own suite: the engine thread runs here.
TEST(EngineSettingsThreaded, SettersAreRefusedWhileTheEngineThreadRuns) {
  EngineRig rig;
  TZUVManager& m = rig.Make();
  m.Start();
  // Waits until the threads are up, so that the setters below meet a running engine thread and not
  // one still starting.
  m.WaitThreadsStarted();
  try {
    // Caught by hand and not with EXPECT_THROW because the message is checked as well: it names
    // the setter that was refused.
    m.SetSkipShortTime(80);
    ADD_FAILURE() << "no raise";
  } catch (const EZUVRunError& e) {
    EXPECT_STREQ(e.what(),
                 "SetSkipShortTime: the engine thread runs; settings are taken only "
                 "before Start");
  }
  EXPECT_THROW(m.SetNetwork(u"X"), EZUVRunError);
  EXPECT_THROW(m.SetInternetSettings(rig.Setup.Internet), EZUVRunError);
  m.Abort();
  // Abort comes first and the events are then run until the engine has ended; only after that may
  // a setter be called again.
  m.RunEventsUntilEnded();
  // Once the thread has ended they are taken again.
  m.SetSkipShortTime(80);
  EXPECT_EQ(TZUVManagerTestAccess(m).SkipShortMs(), 80);
}
