// The landed worker threads as the manager installs them, running for real:
// the protocol thread against the fake Zuv server (login, a list marker of
// each kind, a short burst of speech, an unknown marker), the system-manager
// thread against the fake system manager and a refusing proxy, and the
// server checker against the fake's probe answers. The engine thread
// dispatches; the test access's tap sees each record before its row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/proxy_fixtures.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using enginetest::RecordTap;
using std::chrono::milliseconds;

// The longest a single wait for a record, a line or a scenario step may take. A test makes several
// such waits in a row, so a failing run can last longer than this.
constexpr milliseconds kBound(10000);

// compare() clamps the count to the length of s, so a text shorter than the prefix compares
// unequal instead of throwing.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The account and server of the link attributes the protocol and the
// checker read; they outlive the manager.
struct LinkObjects {
  // Call it once per manager, after Make and before Start: the link attributes get raw pointers
  // into this object, and a second call would free the login they still point to. The tests
  // declare this object ahead of the rig, so reverse destruction tears the rig down first.
  void Fill(EngineRig& rig, TZUVManagerTestAccess& a, uint16_t port) {
    Server.SetHost(u"127.0.0.1");
    Server.SetPort(port);
    Login = std::make_unique<TZUVLoginInfo>(rig.Setup.Auth);
    Login->SetPasswordInUse(rig.Setup.Auth.Password, u"127.0.0.1", port);
    a.Core().LinkAttr.SetServer(&Server);
    a.Core().LinkAttr.SetLoginInfo(Login.get());
  }
  TZUVServer Server;
  std::unique_ptr<TZUVLoginInfo> Login;
};

// ---- The protocol thread.

TEST(ManagerWorkersThreaded, TheProtocolThreadsEventsArriveAsTheirRecordsInOrder) {
  // Declared before the rig, so that the server, the responder and the scenario are still there
  // while the rig is being destroyed.
  fakezuv::FakeZuvServer server;
  fakezuv::LoginResponder responder;
  fakezuv::Scenario scenario(responder.Script());
  const std::string none = fakezuv::ListPayload({});
  // The script holds back until the client's "RX0" line has come in, then sends the lists in a
  // fixed order. The records follow the order of sending, not of their numbers: 101, 102, 99, 100,
  // 103, 104.
  scenario.WaitLine("RX0", kBound)
      .Delay(milliseconds(50))
      .Marker(fakezuv::kMarkerAdminsText, none)
      .Marker(fakezuv::kMarkerAccessText, none)
      .Marker(fakezuv::kMarkerBansText, none)
      .Marker(fakezuv::kMarkerBans2Text, none)
      .Marker(fakezuv::kMarkerAccessModes, "0\r\n")
      .Marker(fakezuv::kMarkerNotices, fakezuv::ListPayload({"notice"}))
      .Speech({1, 3, milliseconds(40)})
      .Mark("spoken")
      .Marker(0x8c);
  scenario.Attach(server, 0);

  LinkObjects link;
  EngineRig rig(DefaultIni("", "ServerPort = " + std::to_string(server.Port()) + "\n"));
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  link.Fill(rig, a, server.Port());
  RecordTap tap;
  // The tap goes in before Start, so that no record can be dispatched ahead of it.
  tap.Install(a);
  m.Start();
  m.WaitThreadsStarted();
  // The target has to be set before Connect, which takes no address of its own.
  m.ProtocolPort().SetConnectTarget(u"127.0.0.1", server.Port(), u"TEST", kZuvProxyModeDirect);
  m.ProtocolPort().Connect();
  m.ProtocolPort().EnableAudioReceive();
  // 83 is the last record the test expects, so once it has been seen the list below can be read
  // without further waits.
  ASSERT_TRUE(tap.WaitFor("83", kBound));  // the unknown marker ended the link
  EXPECT_TRUE(scenario.WaitStep("spoken", kBound)) << scenario.Failure();

  const std::string port = std::to_string(server.Port());
  // The link being up comes as 88, right after the resolve.
  const auto seen = tap.Only({87,  88,  85,  86, 105, 113, 107, 108, 111, 112, 109,
                              110, 101, 102, 99, 100, 103, 104, 117, 129, 82,  83});
  // The filter names 22 numbers but 21 records are wanted: 82 is listed so that its arrival would
  // upset the count, and each other number comes exactly once. This has to be an ASSERT, as the
  // checks below index up to the end of the list.
  ASSERT_EQ(seen.size(), 21u) << ::testing::PrintToString(tap.Seen());
  EXPECT_EQ(seen[0], "87 P=" + port + " T=127.0.0.1");
  EXPECT_EQ(seen[1], "88");
  EXPECT_TRUE(StartsWith(seen[2], "85 P=2014004 T=CT:<VX>2014004</VX><EA>n0call@example.org</EA>"))
      << seen[2];
  EXPECT_EQ(seen[3], "86 P=2014004 N=2014004 T=<SV>2014004</SV><AL>OK</AL>");
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.begin() + 9),
            (std::vector<std::string>{"105", "113", "107", "108", "111"}));
  EXPECT_TRUE(StartsWith(seen[9], "112 P=")) << seen[9];  // the networks list, with its tick
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 10, seen.begin() + 12),
            (std::vector<std::string>{"109", "110"}));
  // The list markers carry the protocol's tick of the change.
  const char* lists[] = {"101 P=", "102 P=", "99 P=", "100 P=", "103 P=", "104 P="};
  // The six list records sit at 12 to 17, right after 109 and 110 at 10 and 11.
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(StartsWith(seen[12 + i], lists[i])) << seen[12 + i];
  // The marker byte 0x8c is 8 * 16 + 12 = 140, the value that also ends the log line and the
  // OnUnknownMarker event checked further down.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 18, seen.end()),
            (std::vector<std::string>{"117 P=140", "129", "83"}));
  // The speech went through the flat play queue; the writes stamped the
  // server's activity: first the handshake line with its CR LF, then "RX0".
  EXPECT_GE(tap.Only({116}).size(), 3u);
  const auto written = tap.Only({119});
  ASSERT_GE(written.size(), 2u);
  // The record shows the handshake line without its line end: take the 15 characters of the
  // record's own prefix off and add 2 for CR LF to get the bytes written.
  const size_t line = seen[2].size() - std::string("85 P=2014004 T=").size() + 2;
  EXPECT_EQ(written[0], "119 P=" + std::to_string(line));
  // Three characters of "RX0" and CR LF: 3 + 2 = 5.
  EXPECT_EQ(written[1], "119 P=5");
  m.Abort();
  m.RunEventsUntilEnded();
  rig.Pump();
  const auto errors = rig.LogLinesWith("ERROR: PROTO: ");
  // Equality, not a search: the unknown marker must be the one protocol error of the whole
  // session.
  EXPECT_EQ(errors, (std::vector<std::string>{"ERROR: PROTO: Unknown marker: 140"}));
  const auto events = rig.EventNames();
  // The events are searched for rather than indexed, because others may lie between them.
  EXPECT_NE(std::find(events.begin(), events.end(), "OnServerConnecting:127.0.0.1|" + port),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "OnLoggedInPhase3"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "OnUnknownMarker:140"), events.end());
  EXPECT_EQ(rig.M().FatalMessage(), "");
}

// ---- The system-manager thread.

class ManagerSystemManagerThreaded : public ::testing::Test {
 protected:
  // The extra text lands behind the [Manager] keys, so it can either add to that section or open
  // one of its own, as the proxy test does with [Internet].
  std::string Ini(const std::string& more = std::string()) {
    return DefaultIni("[Manager]\nManagerAddress = 127.0.0.1\nManagerPort = " +
                      std::to_string(fake.Port()) + "\nLatency = 0\n" + more);
  }
  // Built anew for each test but shared by the cases within one, so its port, and with it the
  // expected address, stays the same through a whole table.
  fakezuv::FakeSystemManager fake;
};

// Each case gets a fresh rig and manager, while the fake is only given its next answer. The wanted
// texts are prefixes, so a row can stop before the part it does not pin down.
TEST_F(ManagerSystemManagerThreaded, RequestsAndAnswersArriveAsTheirRecords) {
  struct TCase {
    const char* name;
    fakezuv::ManagerAnswer answer;
    bool registration;
    std::string last;               // the record that ends the case
    std::vector<std::string> want;  // every record of the thread, in order
  };
  const std::string address = "127.0.0.1:" + std::to_string(fake.Port());
  const std::string at = "62 P=" + std::to_string(fake.Port()) + " T=127.0.0.1";
  const TCase cases[] = {
      {"a password",
       {fakezuv::ManagerAnswerKind::Word, "N1"},
       false,
       "67",
       {at, "63", "65 T=DP:", "67 T=N1"}},
      {"registered",
       {fakezuv::ManagerAnswerKind::Word, "OK"},
       true,
       "66",
       {at, "63", "65 F=1 T=IG:", "66"}},
      {"no password",
       {fakezuv::ManagerAnswerKind::Word, "-"},
       false,
       "64",
       {at, "63", "65 T=DP:", "64 P=11 T=PROTOCOL: no answer T2=-"}},
      {"closed at accept",
       {fakezuv::ManagerAnswerKind::CloseAtAccept, ""},
       false,
       "64",
       {at, "63", "65 T=DP:", "64 P=19 T=PROTOCOL: "}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the manager starts, so the request cannot meet the answer of the previous case.
    fake.SetAnswer(c.answer);
    EngineRig rig(Ini());
    TZUVManager& m = rig.Make();
    TZUVManagerTestAccess a(m);
    RecordTap tap;
    tap.Install(a);
    m.Start();
    // Both requests go through the same records and differ in 65: F=1 with a text starting "IG:"
    // for the registration, "DP:" without the flag for the password.
    if (c.registration) {
      m.StartSystemManagerRequest(rig.Setup.Auth);
    } else {
      m.StartDynamicPasswordRequest(rig.Setup.Auth, u"zuv.example.org", 5300);
    }
    ASSERT_TRUE(tap.WaitFor(c.last, kBound));
    m.Abort();
    m.RunEventsUntilEnded();
    // 61, 68, 78 and 80 belong to no row. They are in the filter so that one turning up early
    // would shift the positions and fail the comparison.
    const auto seen = tap.Only({61, 62, 63, 64, 65, 66, 67, 68, 78, 80});
    ASSERT_GE(seen.size(), c.want.size()) << ::testing::PrintToString(seen);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(StartsWith(seen[i], c.want[i])) << seen[i] << " / " << c.want[i];
    }
    // The link errors name the manager's address.
    if (c.want.back() == "64 P=19 T=PROTOCOL: ") {
      // The 4 is the length of " T2=": with an address of 15 characters the last 19 of the record
      // are compared. The prefix check above stops before the error text, so this is what pins the
      // end.
      const std::string& e = seen[c.want.size() - 1];
      EXPECT_EQ(e.substr(e.size() - address.size() - 4), " T2=" + address) << e;
    }
  }
}

// The proxy reads one request and refuses it with a 403, so the manager behind it is never
// reached, though its address still appears in 62.
TEST_F(ManagerSystemManagerThreaded, ARefusingProxyArrivesAsItsRecords) {
  testsupport::ScriptedProxy proxy(
      {testsupport::ScriptStep::ReadRequest(),
       testsupport::ScriptStep::Write("HTTP/1.0 403 Forbidden\r\n\r\n")},
      nullptr);
  ASSERT_TRUE(proxy.Listening());
  EngineRig rig(Ini("[Internet]\nProxyType = HTTP\nProxyAddress = 127.0.0.1\nProxyPort = " +
                    std::to_string(proxy.Port()) + "\n"));
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  RecordTap tap;
  tap.Install(a);
  m.Start();
  m.StartDynamicPasswordRequest(rig.Setup.Auth, u"zuv.example.org", 5300);
  ASSERT_TRUE(tap.WaitFor("61", kBound));
  m.Abort();
  m.RunEventsUntilEnded();
  const auto seen = tap.Only({61, 62, 63, 64, 78, 80});
  // With a proxy set, 78 and 80 come ahead of 62, and the request ends in 61 where the failures of
  // a direct link end in 64. The text of 61 is built from the status line, code and reason. 63 is
  // in the filter and must not appear.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"78 P=" + std::to_string(ZUV_PROXY_TYPE_HTTP) +
                                          " N=" + std::to_string(proxy.Port()) + " T=127.0.0.1",
                                      "80", "62 P=" + std::to_string(fake.Port()) + " T=127.0.0.1",
                                      "61 P=2 T=HTTP Proxy error 403: Forbidden"}));
  rig.Pump();
  const auto events = rig.EventNames();
  // Matched by its start, since the text behind the colon is not what this test is about.
  bool refused = false;
  for (const std::string& e : events) refused = refused || StartsWith(e, "OnProxyConnectError:");
  EXPECT_TRUE(refused) << ::testing::PrintToString(events);
}

// ---- The server checker.

TEST(ManagerCheckerThreaded, ThreeOnlineChecksThenTheMainServerIsOnline) {
  fakezuv::FakeZuvServer server;
  fakezuv::LoginResponder responder;
  responder.Attach(server);
  LinkObjects link;
  EngineRig rig(DefaultIni(
      "", "ServerPort = " + std::to_string(server.Port()) + "\nCheckServerInterval = 3\n"));
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  link.Fill(rig, a, server.Port());
  RecordTap tap;
  tap.Install(a);
  m.Start();
  // The checker takes the server and login from these attributes, so they have to be filled and
  // handed over before StartCheck.
  m.CheckerPort().SetServerContext(&a.Core().LinkAttr);
  m.CheckerPort().StartCheck();
  // 59 closes the sequence; aborting earlier could cut off one of the three checks.
  ASSERT_TRUE(tap.WaitFor("59", kBound));
  m.Abort();
  m.RunEventsUntilEnded();
  const std::string check = "60 F=1 N=" + std::to_string(server.Port()) + " T=127.0.0.1 T2=OK";
  EXPECT_EQ(tap.Only({59, 60}), (std::vector<std::string>{check, check, check, "59"}));
  // Three probes at the fake for three 60 records: no result was reported without asking the
  // server, and no further probe went out before the abort.
  EXPECT_EQ(responder.ProbeCount(), 3u);
}

// ---- Posters racing the dispatch.

TEST(ManagerWorkersThreaded, ALoginWhileFourThreadsPostLevelReports) {
  fakezuv::FakeZuvServer server;
  fakezuv::LoginResponder responder;
  responder.Attach(server);
  fakezuv::FakeSystemManager manager;
  manager.SetAnswer({fakezuv::ManagerAnswerKind::Word, "N1"});
  LinkObjects link;
  EngineRig rig(DefaultIni("[Manager]\nManagerAddress = 127.0.0.1\nManagerPort = " +
                               std::to_string(manager.Port()) + "\nLatency = 0\n",
                           "ServerPort = " + std::to_string(server.Port()) + "\n"));
  TZUVManager& m = rig.Make();
  TZUVManagerTestAccess a(m);
  link.Fill(rig, a, server.Port());
  RecordTap tap;
  tap.Install(a);
  m.Start();
  m.WaitThreadsStarted();

  // The engine takes 32 records a pass and its wakes coalesce: the posters
  // keep the backlog short, so it drains within a few passes at the end.
  constexpr int kReports = 500;
  // The posters spin on this flag, so all four begin together and not one by one as they are
  // created.
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kReports; ++i) {
        while (a.Core().Queue.Count() > 64) std::this_thread::yield();
        // Threads 0 and 2 report capture levels, 1 and 3 play levels, so each kind has two threads
        // posting at once.
        if (t % 2 == 0) {
          rig.Audio().Cb().OnCaptureLevel(static_cast<uint32_t>(i), AMODE_CAPT_BACK);
        } else {
          rig.Audio().Cb().OnPlayLevel(static_cast<uint32_t>(i), AMODE_PLAY);
        }
      }
    });
  }
  // Released before Connect, so that the login has to make its way through the level reports.
  go.store(true);
  m.ProtocolPort().SetConnectTarget(u"127.0.0.1", server.Port(), u"TEST", kZuvProxyModeDirect);
  m.ProtocolPort().Connect();
  m.StartDynamicPasswordRequest(rig.Setup.Auth, u"127.0.0.1", server.Port());
  for (auto& t : posters) t.join();
  ASSERT_TRUE(tap.WaitFor("110", kBound));  // the login is done
  ASSERT_TRUE(tap.WaitFor("67 T=N1", kBound));
  // Four threads with 500 reports each make 2000 records. A lost one keeps the count below that
  // and the wait runs out. Abort comes only after this, so it cannot discard reports still queued.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return tap.Only({48, 49}).size() == 4u * kReports;
  })) << tap.Only({48, 49}).size();
  m.Abort();
  m.RunEventsUntilEnded();
  EXPECT_EQ(m.FatalMessage(), "");
  rig.Pump();
  EXPECT_TRUE(rig.LogLinesWith("ERROR:").empty())
      << ::testing::PrintToString(rig.LogLinesWith("ERROR:"));
  // The login's records kept their order among the level reports.
  EXPECT_EQ(tap.Only({105, 107, 108, 111, 109, 110}),
            (std::vector<std::string>{"105", "107", "108", "111", "109", "110"}));
}

}  // namespace
