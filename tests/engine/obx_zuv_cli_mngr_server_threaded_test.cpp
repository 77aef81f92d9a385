// The server choice running for real: the engine thread on the manual clock
// (the test advances it and wakes the engine, so a pause costs no real
// time), the real protocol, system-manager and checker threads against two
// fake Zuv servers (main and backup, each with a login responder) and the
// fake system manager. Each scenario gives the order of the logins at the
// fakes (server, password, network), the pauses, the texts and the script
// calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using enginetest::RecordTap;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr milliseconds kBound(10000);
constexpr uint32_t kInterval = 3000;  // ServerReconnectInterval of the scenarios
constexpr char kEMail[] = "n0call@example.org";

fakezuv::LoginAnswer Answer(const std::string& al) {
  fakezuv::LoginAnswer a;
  a.second = "<SV>2014004</SV><AL>" + al + "</AL>";
  return a;
}

// The text of <tag>...</tag> in a login line.
std::string Tag(const std::string& line, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const size_t b = line.find(open);
  if (b == std::string::npos) return "(none)";
  const size_t e = line.find("</" + tag + ">", b);
  return line.substr(b + open.size(), e - b - open.size());
}

struct ScenarioSetup {
  std::string server_keys;  // [Server] keys beside the scenario's own
  std::string more;         // further sections (a key given twice: the last counts)
  bool local_carrier = false;
  // Runs on the rig before the engine starts.
  std::function<void(EngineRig&)> before_start;
};

// Two fake servers, the fake system manager, the server entry and the login
// record, and the engine on the rig, started and working.
class Scenario {
 public:
  explicit Scenario(const ScenarioSetup& setup = ScenarioSetup()) {
    main_responder_.Attach(main_);
    backup_responder_.Attach(backup_);
    server_.SetHost(u"127.0.0.1");
    server_.SetPort(main_.Port());
    server_.SetBackupAddress(u"127.0.0.1", backup_.Port());
    const std::string server_keys =
        "ServerPort = " + std::to_string(main_.Port()) +
        "\nServerReconnectCount = 2\nServerReconnectInterval = 3000\nCheckServerInterval = 3\n" +
        setup.server_keys;
    const std::string more =
        "[Manager]\nManagerAddress = 127.0.0.1\nManagerPort = " + std::to_string(manager_.Port()) +
        "\nLatency = 0\n[Internet]\nActivityTimeout = 3\n[Audio]\nAudioDeadTimeout = 10\n" +
        setup.more;
    rig_ = std::make_unique<EngineRig>(DefaultIni(more, server_keys));
    login_ = std::make_unique<TZUVLoginInfo>(rig_->Setup.Auth);
    TZUVManager& m = rig_->Make();
    TZUVManagerTestAccess a(m);
    m.SetServer(&server_);
    m.SetLoginInfo(login_.get());
    m.SetConfigFileName(u"/etc/zuv/zuv.cfg");
    a.SetLocalCarrier(setup.local_carrier);
    m.SetRadioActiveNow(true);
    tap_.Install(a);
    if (setup.before_start) setup.before_start(*rig_);
  }
  ~Scenario() { Stop(); }

  void Start(bool work = true) {
    m().Start();
    m().WaitThreadsStarted();
    if (work) Work(true);
  }
  void Stop() {
    if (!rig_ || !rig_->Manager) return;
    m().Abort();
    m().RunEventsUntilEnded();
    rig_->Destroy();
  }
  void Work(bool on) {
    auto r = EngineRig::Record(73);
    r->Flag = on ? 1 : 0;
    m().PostRecord(std::move(r));
  }
  void Post(uint8_t code, int32_t param = 0) {
    auto r = EngineRig::Record(code);
    r->Param = param;
    m().PostRecord(std::move(r));
  }

  EngineRig& rig() { return *rig_; }
  TZUVManager& m() { return rig_->M(); }
  TZUVServer& server() { return server_; }
  fakezuv::FakeZuvServer& main() { return main_; }
  fakezuv::FakeZuvServer& backup() { return backup_; }
  fakezuv::LoginResponder& main_responder() { return main_responder_; }
  fakezuv::LoginResponder& backup_responder() { return backup_responder_; }
  fakezuv::FakeSystemManager& manager() { return manager_; }
  RecordTap& tap() { return tap_; }

  // Pumps the runner events while it waits.
  bool Until(const std::function<bool()>& pred, milliseconds bound = kBound) {
    return testsupport::WaitUntil(
        [&] {
          rig_->Pump();
          return pred();
        },
        bound);
  }
  // Returns once a pass has run entirely after the call (woken at once).
  void Settle() {
    TZUVManagerTestAccess a(m());
    for (int i = 0; i < 2; ++i) {
      const uint64_t pc = m().PassCount();
      a.Wake();
      ASSERT_TRUE(Until([&] { return m().PassCount() > pc; }));
    }
    rig_->Pump();
  }
  void Advance(uint32_t ms) {
    rig_->Advance(ms);
    TZUVManagerTestAccess(m()).Wake();
  }
  // The engine is between attempts and the protocol thread idle: what the
  // next attempt needs before the clock moves on.
  void WaitDisconnected() {
    ASSERT_TRUE(Until([&] {
      return m().LinkState() == LINK_DISCONNECTED &&
             m().ProtocolPort().State() == PROTO_STATE_DISCONNECTED;
    })) << "link state "
        << int(m().LinkState());
    Settle();
  }
  // Logged in, with the pass that took the login run to its end: the link
  // turns idle first, and the same pass then sets the lines, the session
  // mark and the events the test looks at next.
  void WaitLoggedIn() {
    ASSERT_TRUE(Until([&] { return m().LinkState() == LINK_IDLE; }));
    Settle();
  }
  // The pause: nothing one millisecond before its end, the next attempt at
  // its end.
  void ExpectPause(uint32_t ms) {
    WaitDisconnected();
    Advance(ms - 1);
    Settle();
    EXPECT_EQ(m().LinkState(), LINK_DISCONNECTED) << "an attempt before the pause ended";
    Advance(1);
  }

  // The next login at either fake (probes of the checker skipped, and so
  // is a connection closed before its first line: a probe the checker
  // stopped while it connected): "main|PW|NT" or "backup|PW|NT".
  std::string WaitAttempt() {
    for (;;) {
      const bool grew = Until([&] {
        return main_.ConnectionCount() > seen_main_ || backup_.ConnectionCount() > seen_backup_;
      });
      if (!grew) return "(no attempt)";
      const bool is_main = main_.ConnectionCount() > seen_main_;
      fakezuv::FakeZuvServer& fake = is_main ? main_ : backup_;
      fakezuv::LoginResponder& responder = is_main ? main_responder_ : backup_responder_;
      const size_t n = is_main ? seen_main_++ : seen_backup_++;
      std::optional<fakezuv::LoginRecord> record;
      bool closed_silent = false;
      if (!Until([&] {
            record = responder.Record(n);
            if (record.has_value() && !record->request.empty()) return true;
            const fakezuv::FakeConnection* c = fake.Connection(n);
            closed_silent = c != nullptr && c->PeerClosed() && c->Received().empty();
            return closed_silent;
          })) {
        return "(no login line)";
      }
      if (closed_silent || record->probe) continue;
      return std::string(is_main ? "main" : "backup") + "|" + Tag(record->request, "PW") + "|" +
             Tag(record->request, "NT");
    }
  }
  // The events that begin with prefix, in order.
  Strings Events(const std::string& prefix) {
    rig_->Pump();
    Strings out;
    for (const std::string& e : rig_->EventNames()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  size_t Seen(int code) { return tap_.Only({code}).size(); }

 private:
  fakezuv::FakeZuvServer main_;
  fakezuv::FakeZuvServer backup_;
  fakezuv::LoginResponder main_responder_{Answer("WRONG")};
  fakezuv::LoginResponder backup_responder_{Answer("WRONG")};
  fakezuv::FakeSystemManager manager_;
  TZUVServer server_;
  std::unique_ptr<TZUVLoginInfo> login_;
  RecordTap tap_;
  std::unique_ptr<EngineRig> rig_;
  size_t seen_main_ = 0;
  size_t seen_backup_ = 0;
};

std::string Pid() {
  return std::to_string(getpid());
}

// ==== Refusals, rounds and the backup ========================================

TEST(ServerScenarioThreaded, EveryStaticLoginRefusedTogglesToTheBackupAndBack) {
  ScenarioSetup setup;
  setup.server_keys = "InvalidStaticPasswordScript = /opt/zuv/badpw.sh\n";
  setup.more = "[Manager]\nDynamicPasswordMode = NO\n";
  Scenario s(setup);
  // The checker probes main while on the backup: it must not report it.
  s.main_responder().SetProbeAnswer("bad", "bad");
  s.Start();
  Strings attempts;
  attempts.push_back(s.WaitAttempt());
  for (int i = 0; i < 4; ++i) {
    s.ExpectPause(kInterval);
    attempts.push_back(s.WaitAttempt());
  }
  EXPECT_EQ(attempts, (Strings{"main|secret|TEST", "main|secret|TEST", "backup|secret|TEST",
                               "backup|secret|TEST", "main|secret|TEST"}));
  s.WaitDisconnected();
  const std::string wrong = "OnProtocolError:WRONG AUTH DATA OR PASSWORD: Static|";
  const std::string backup = "OnProtocolError:ACCOUNT IS BLOCKED or INVALID PASSWORD|";
  const Strings texts = s.Events("OnProtocolError:");
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], wrong);
  EXPECT_EQ(texts[1], wrong);
  EXPECT_EQ(texts[2].rfind(backup, 0), 0u) << texts[2];
  EXPECT_EQ(texts[3].rfind(backup, 0), 0u) << texts[3];
  EXPECT_EQ(texts[4], wrong);
  EXPECT_EQ(s.Events("OnBackupServerMode:"),
            (Strings{"OnBackupServerMode:1", "OnBackupServerMode:0"}));
  // The script once (then its guard time), with its eight arguments.
  const auto runs = s.rig().Calls.Of("process", "RunProcess");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Args, "/opt/zuv/badpw.sh|C|127.0.0.1|" + std::to_string(s.manager().Port()) +
                              "|" + kEMail + "|127.0.0.1|" + std::to_string(s.main().Port()) +
                              "|/etc/zuv/zuv.cfg|" + Pid());
  EXPECT_EQ(s.rig().LogLinesWith("EXEC: ").size(), 1u);
}

TEST(ServerScenarioThreaded, EachRefusalKindHasItsTextAndItsWayThroughTheAddresses) {
  struct TCase {
    const char* name;
    std::string al;
    std::string keys;
    std::string text;
    Strings where;  // main or backup, attempt by attempt
  };
  const Strings toggling = {"main", "main", "backup", "backup", "main"};
  const Strings on_main(5, "main");
  const TCase cases[] = {
      {"blocked: never counted", "BLOCK", "", "ACCOUNT IS BLOCKED", on_main},
      {"already connected: never counted", "DUPL", "", "ACCOUNT IS ALREADY CONNECTED", on_main},
      {"server error: counted", "ERROR", "", "UNKNOWN SERVER ERROR", toggling},
      {"wrong without backup mode", "WRONG", "BackupServerMode = NO\n",
       "WRONG AUTH DATA OR PASSWORD: Static", on_main},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioSetup setup;
    setup.server_keys = c.keys;
    setup.more = "[Manager]\nDynamicPasswordMode = NO\n";
    Scenario s(setup);
    s.main_responder().SetAnswer(Answer(c.al));
    s.backup_responder().SetAnswer(Answer(c.al));
    s.main_responder().SetProbeAnswer("bad", "bad");
    s.Start();
    Strings where;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) s.ExpectPause(kInterval);
      const std::string attempt = s.WaitAttempt();
      where.push_back(attempt.substr(0, attempt.find('|')));
    }
    EXPECT_EQ(where, c.where);
    s.WaitDisconnected();
    const Strings texts = s.Events("OnProtocolError:");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("OnProtocolError:" + c.text + "|", 0), 0u) << texts.back();
    EXPECT_TRUE(s.rig().Calls.Of("process", "RunProcess").empty());
  }
}

// ==== Password cycles and the system manager =================================

TEST(ServerScenarioThreaded, SoftModeWithTwoEqualKeptPasswordsTriesTwoCyclesARound) {
  ScenarioSetup setup;
  setup.more = "[Manager]\nDynamicPasswordMode = SOFT\n";
  Scenario s(setup);
  s.rig().StorePasswords(kEMail, "127.0.0.1", u"E", u"E");
  s.Start();
  Strings attempts;
  attempts.push_back(s.WaitAttempt());
  attempts.push_back(s.WaitAttempt());  // at once: no pause between the cycles
  s.ExpectPause(kInterval);
  attempts.push_back(s.WaitAttempt());
  attempts.push_back(s.WaitAttempt());
  EXPECT_EQ(attempts,
            (Strings{"main|secret|TEST", "main|E|TEST", "main|secret|TEST", "main|E|TEST"}));
  s.WaitDisconnected();
  const Strings texts = s.Events("OnProtocolError:");
  EXPECT_EQ(texts, Strings(2, "OnProtocolError:WRONG AUTH DATA OR PASSWORD: Static & Dynamic|"));
  EXPECT_EQ(s.Events("OnWrongPassword:").size(), 4u);
}

TEST(ServerScenarioThreaded, YesModeTriesStaticThenTheEMailThenTheServerPassword) {
  Scenario s;
  s.rig().StorePasswords(kEMail, "127.0.0.1", u"E", u"S");
  s.main_responder().SetAnswerFor(2, fakezuv::LoginAnswer());
  s.Start();
  Strings attempts;
  for (int i = 0; i < 3; ++i) attempts.push_back(s.WaitAttempt());
  EXPECT_EQ(attempts, (Strings{"main|secret|TEST", "main|E|TEST", "main|S|TEST"}));
  s.WaitLoggedIn();
  EXPECT_EQ(s.Events("OnWrongPassword:"),
            (Strings{"OnWrongPassword:Static|WRONG AUTH DATA OR PASSWORD",
                     "OnWrongPassword:Dynamic/EMail|WRONG AUTH DATA OR PASSWORD"}));
  EXPECT_EQ(s.Events("OnProtocolInitiated").size(), 1u);
  EXPECT_TRUE(s.Events("OnProtocolError:").empty());
  EXPECT_TRUE(s.rig().Radio().Value(ist_CONNECT));
}

TEST(ServerScenarioThreaded, ARefusedFreshPasswordPausesInsteadOfFetchingAgain) {
  Scenario s;
  s.rig().StorePasswords(kEMail, "127.0.0.1", u"E", u"");
  s.main_responder().SetAnswerFor(0, Answer("ERROR"));
  s.manager().SetAnswer({fakezuv::ManagerAnswerKind::Word, "N1"});
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  EXPECT_EQ(s.WaitAttempt(), "main|E|TEST");
  // Only the dynamic password was refused: a new one, at once.
  const auto request = s.manager().WaitRequest(0, kBound);
  ASSERT_TRUE(request.has_value());
  const std::string& dp = request->line;
  EXPECT_EQ(dp.rfind("DP:", 0), 0u) << dp;
  EXPECT_EQ(Tag(dp, "EA"), kEMail);
  EXPECT_EQ(Tag(dp, "PW"), "secret");
  EXPECT_EQ(Tag(dp, "Sr"), "127.0.0.1");
  EXPECT_EQ(Tag(dp, "Pt"), std::to_string(s.main().Port()));
  EXPECT_EQ(s.WaitAttempt(), "main|N1|TEST");
  // Refused again in this round: the pause, no second request.
  s.WaitDisconnected();
  EXPECT_EQ(s.manager().Requests().size(), 1u);
  EXPECT_EQ(s.Events("OnGotDynamicPassword:"), Strings{"OnGotDynamicPassword:N1|0"});
  EXPECT_EQ(s.Events("OnSaveDynamicPassword:"),
            Strings{"OnSaveDynamicPassword:n0call@example.org|127.0.0.1|N1|0"});
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
}

TEST(ServerScenarioThreaded, AnInvalidStaticPasswordAtTheManagerPauses) {
  Scenario s;
  s.rig().StorePasswords(kEMail, "127.0.0.1", u"E", u"");
  s.main_responder().SetAnswerFor(0, Answer("ERROR"));
  s.manager().SetAnswer({fakezuv::ManagerAnswerKind::Word, "ab-12"});
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  EXPECT_EQ(s.WaitAttempt(), "main|E|TEST");
  // A new password is asked for; the manager refuses the static password
  // it was shown ("ab-12" is no password).
  ASSERT_TRUE(s.manager().WaitRequest(0, kBound).has_value());
  ASSERT_TRUE(s.Until([&] { return !s.Events("OnInvalidStaticPassword:").empty(); }));
  EXPECT_EQ(s.Events("OnInvalidStaticPassword:"), Strings{"OnInvalidStaticPassword:secret"});
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  EXPECT_EQ(s.manager().Requests().size(), 1u);
}

TEST(ServerScenarioThreaded, AManagerThatClosesLeavesTheLoginToTheKeptPassword) {
  Scenario s;
  s.rig().StorePasswords(kEMail, "127.0.0.1", u"E", u"");
  s.main_responder().SetAnswerFor(0, Answer("ERROR"));
  s.main_responder().SetAnswerFor(2, fakezuv::LoginAnswer());
  s.manager().SetAnswer({fakezuv::ManagerAnswerKind::CloseAtAccept, ""});
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  EXPECT_EQ(s.WaitAttempt(), "main|E|TEST");
  EXPECT_EQ(s.WaitAttempt(), "main|E|TEST");
  s.WaitLoggedIn();
  EXPECT_FALSE(s.Events("OnSystemManagerError:").empty());
}

// ==== The failure script =====================================================

TEST(ServerScenarioThreaded, TheFailureScriptRunsOncePerGuardTime) {
  ScenarioSetup setup;
  // A guard time of 1 minute counts as 2; a minute between the attempts.
  setup.server_keys =
      "InvalidStaticPasswordScript = /opt/zuv/badpw.sh\nInvalidStaticPasswordGuardTime = 1\n"
      "ServerReconnectInterval = 60000\nBackupServerMode = NO\n";
  setup.more = "[Manager]\nDynamicPasswordMode = NO\n";
  Scenario s(setup);
  s.Start();
  std::vector<size_t> runs;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) s.ExpectPause(60000);
    EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
    s.WaitDisconnected();
    runs.push_back(s.rig().Calls.Of("process", "RunProcess").size());
  }
  // At 0 and at 2 minutes; not at 1.
  EXPECT_EQ(runs, (std::vector<size_t>{1, 1, 2}));
  EXPECT_EQ(s.rig().LogLinesWith("EXEC: /opt/zuv/badpw.sh C ").size(), 2u);
}

TEST(ServerScenarioThreaded, AMissingFailureScriptIsLoggedAndTheRoundStillPauses) {
  ScenarioSetup setup;
  setup.server_keys = "InvalidStaticPasswordScript = /opt/zuv/missing.sh\n";
  setup.more = "[Manager]\nDynamicPasswordMode = NO\n";
  Scenario s(setup);
  s.rig().Factory.Process->Result = 2;
  s.rig().Factory.Process->ErrorText = u"No such file or directory";
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitDisconnected();
  EXPECT_EQ(s.rig().LogLinesWith("ERROR: EXEC: "),
            Strings(2,
                    "ERROR: EXEC: Error of execiting \"/opt/zuv/missing.sh\": No such file or "
                    "directory"));
}

// ==== Work, session, silence, the checker ====================================

TEST(ServerScenarioThreaded, WorkOffConnectsNothingWorkOnConnectsAtOnceOnMain) {
  Scenario s;
  s.main_responder().SetProbeAnswer("bad", "bad");
  // Used up and on the backup before the work starts.
  TZUVManagerTestAccess(s.m()).SetAttemptsLeft(0);
  s.server().SetBackupLock(true);
  s.Start(false);
  s.Advance(kInterval);
  s.Settle();
  s.Settle();
  EXPECT_EQ(s.main().ConnectionCount() + s.backup().ConnectionCount(), 0u);
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
  s.Work(true);
  // At once, on main, with the attempts reloaded: two on main, then the
  // backup.
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  EXPECT_FALSE(s.server().BackupLock());
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "backup|secret|TEST");
  EXPECT_EQ(s.Events("OnWork:"), Strings{"OnWork:1"});
}

TEST(ServerScenarioThreaded, TheSessionLimitEndsTheLinkAtItsThirdSecond) {
  ScenarioSetup setup;
  setup.server_keys = "SessionMaxTime = 3\n";
  setup.more = "[Internet]\nActivityTimeout = 10\n";
  Scenario s(setup);
  s.main_responder().SetAnswer(fakezuv::LoginAnswer());
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitLoggedIn();
  for (int second = 1; second <= 2; ++second) {
    s.Advance(1000);
    s.Settle();
  }
  EXPECT_TRUE(s.Events("OnSessionExpired").empty());
  s.Advance(1000);
  // The expiry, then the disconnect of the same pass.
  ASSERT_TRUE(s.Until([&] { return !s.Events("OnDisconnected").empty(); }));
  EXPECT_EQ(s.Events("OnSessionExpired").size(), 1u);
  ASSERT_TRUE(s.main().Connection(0)->WaitPeerClosed(kBound));
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitLoggedIn();
}

TEST(ServerScenarioThreaded, ASilentServerTimesOutAndTheLinkComesBack) {
  Scenario s;
  s.main_responder().SetAnswer(fakezuv::LoginAnswer());
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitLoggedIn();
  s.Advance(3000);  // [Internet] ActivityTimeout
  ASSERT_TRUE(s.Until([&] { return !s.Events("OnServerTimedOut").empty(); }));
  ASSERT_TRUE(s.main().Connection(0)->WaitPeerClosed(kBound));
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitLoggedIn();
}

TEST(ServerScenarioThreaded, TheCheckerBringsTheLinkBackToMainAndAStaleReportKeepsIt) {
  ScenarioSetup setup;
  setup.more = "[Manager]\nDynamicPasswordMode = NO\n";
  Scenario s(setup);
  s.main_responder().SetAnswer(fakezuv::LoginAnswer());
  s.main_responder().SetAnswerFor(0, Answer("WRONG"));
  s.main_responder().SetAnswerFor(1, Answer("WRONG"));
  s.backup_responder().SetAnswer(fakezuv::LoginAnswer());
  s.Start();
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "backup|secret|TEST");
  // Logged in on the backup; the checker probes main three times, then
  // reports it online. It goes on probing until the engine stops it, so
  // the probes are counted up to the report, not when the test looks.
  ASSERT_TRUE(s.tap().WaitFor("59", kBound));
  EXPECT_GE(s.main_responder().ProbeCount(), 3u);
  ASSERT_TRUE(s.backup().Connection(0)->WaitPeerClosed(kBound));
  s.ExpectPause(kInterval);
  EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  s.WaitLoggedIn();
  EXPECT_EQ(s.Events("OnBackupServerMode:"),
            (Strings{"OnBackupServerMode:1", "OnBackupServerMode:0"}));
  const Strings events = s.Events("");
  const auto back = std::find(events.begin(), events.end(), "OnBackupServerMode:0");
  const auto main_ok = [](const std::string& e) {
    const std::string ok = "|1|OK";
    return e.rfind("OnCheckServer:0|", 0) == 0 && e.size() > ok.size() &&
           e.compare(e.size() - ok.size(), ok.size(), ok) == 0;
  };
  EXPECT_EQ(std::count_if(events.begin(), back, main_ok), 3);
  // A late report on main: the link stays.
  const size_t seen = s.Seen(59);
  s.Post(59, 0);
  ASSERT_TRUE(s.Until([&] { return s.Seen(59) > seen; }));
  s.Settle();
  EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
  const size_t last = s.main().ConnectionCount() - 1;
  EXPECT_FALSE(s.main().Connection(last)->PeerClosed());
}

// ==== A link lost during a reception =========================================

bool PttKeyed(Scenario& s) {
  return s.rig().Radio().Value(ist_PTT);
}

TEST(ServerScenarioThreaded, ALinkLostDuringAReceptionReleasesPttAndPauses) {
  struct TCase {
    const char* name;
    std::string server_keys;
    std::string more;
    std::function<void(Scenario&)> lose;
  };
  const TCase cases[] = {
      {"the server closes", "", "", [](Scenario& s) { s.main().Connection(0)->Close(); }},
      {"a hostile marker", "", "", [](Scenario& s) { s.main().Connection(0)->SendMarker(0x8c); }},
      {"the server goes silent", "", "", [](Scenario& s) { s.Advance(3000); }},
      {"the session ends", "SessionMaxTime = 3\n", "[Internet]\nActivityTimeout = 10\n",
       [](Scenario& s) {
         for (int second = 0; second < 3; ++second) {
           s.Advance(1000);
           s.Settle();
         }
       }},
  };
  for (const TCase& c : cases) {
    for (const bool sound : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sound ? ", with the disconnect sound" : ""));
      ScenarioSetup setup;
      setup.server_keys = c.server_keys;
      // Without the roger sound: the reception's own end (its stop, which
      // the protocol queues as the link goes) keys nothing further.
      setup.more = c.more + "[Sounds]\nEnableRoger = 0\n" + (sound ? "EnableDisconnect = 1\n" : "");
      Scenario s(setup);
      s.main_responder().SetAnswer(fakezuv::LoginAnswer());
      fakezuv::Scenario speech(s.main_responder().Script());
      speech.WaitLine("RX0", kBound).Delay(milliseconds(50)).Speech({1, 40, milliseconds(40)});
      speech.Attach(s.main(), 0);
      s.Start();
      ASSERT_EQ(s.WaitAttempt(), "main|secret|TEST");
      ASSERT_TRUE(s.Until([&] { return PttKeyed(s) && s.m().LinkState() == LINK_RX; }))
          << "no reception; link state " << int(s.m().LinkState());
      c.lose(s);
      ASSERT_TRUE(s.Until([&] { return s.m().LinkState() == LINK_DISCONNECTED; }));
      s.Settle();
      if (!sound) {
        // Within the pass that saw the loss.
        EXPECT_FALSE(PttKeyed(s));
      } else {
        ASSERT_TRUE(
            s.Until([&] { return !s.rig().Calls.Of("player", "PlayServiceSound").empty(); }));
        EXPECT_EQ(s.rig().Calls.Of("player", "PlayServiceSound")[0].Args,
                  std::to_string(csnd_Disconnect) + "|0");
        // The sound keys PTT from its start to its end.
        s.rig().Player().Cb().OnServiceSoundStarted(csnd_Disconnect);
        ASSERT_TRUE(s.Until([&] { return PttKeyed(s); }));
        ASSERT_TRUE(s.rig().Player().AddBlocks(2));
        s.rig().Player().Cb().OnBlocksReady();
        s.rig().Player().Cb().OnPlayFinished();
        s.Settle();
        EXPECT_TRUE(PttKeyed(s));
        s.rig().Audio().Cb().OnPlayLevel(0x1000000, AMODE_PLAY);  // all audio out
        ASSERT_TRUE(s.Until([&] { return !PttKeyed(s); }));
      }
      // The pause, then a new login.
      s.ExpectPause(kInterval);
      EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
      EXPECT_TRUE(s.rig().LogLinesWith("ERROR: ZUV main loop: ").empty())
          << s.rig().LogLinesWith("ERROR: ZUV main loop: ")[0];
    }
  }
}

// ==== Silence during an own transmission =====================================

// The connect sound from its start to its end, as the player and the audio
// thread report it.
void PlayConnectSoundThrough(Scenario& s) {
  ASSERT_TRUE(s.Until([&] { return !s.rig().Calls.Of("player", "PlayServiceSound").empty(); }));
  s.rig().Player().Cb().OnServiceSoundStarted(csnd_Connect);
  ASSERT_TRUE(s.rig().Player().AddBlocks(2));
  s.rig().Player().Cb().OnBlocksReady();
  s.rig().Player().Cb().OnPlayFinished();
  s.Settle();
  s.rig().Audio().Cb().OnPlayLevel(0x1000000, AMODE_PLAY);  // all audio out
}

TEST(ServerScenarioThreaded, SilenceDuringAnOwnTransmissionEndsItAndPauses) {
  for (const bool transit : {false, true}) {
    SCOPED_TRACE(transit ? "its begin sound goes to the network" : "no sound");
    ScenarioSetup setup;
    setup.local_carrier = true;
    setup.more =
        std::string("[Sounds]\nEnableConnect = 1\n") + (transit ? "EnableServerBOT = 1\n" : "");
    Scenario s(setup);
    fakezuv::LoginAnswer approve;
    approve.approve_index = 1;
    s.main_responder().SetAnswer(approve);
    s.Start();
    ASSERT_EQ(s.WaitAttempt(), "main|secret|TEST");
    // The carrier that waits at login asks when the connect sound has ended
    // (the login is complete by then); the fake approves at once.
    ASSERT_TRUE(s.tap().WaitFor("110", kBound));
    PlayConnectSoundThrough(s);
    ASSERT_TRUE(s.Until([&] { return s.m().LinkState() == LINK_TX; }))
        << "link state " << int(s.m().LinkState());
    EXPECT_EQ(s.m().SoundMode(), transit ? msm_Transit : msm_Normal);
    s.Advance(3000);
    ASSERT_TRUE(s.Until([&] { return !s.Events("OnServerTimedOut").empty(); }));
    s.WaitDisconnected();
    EXPECT_FALSE(s.rig().Calls.Of("protocol", "EndTx").empty());
    EXPECT_EQ(s.Events("OnTxStopped:").size(), 1u);
    EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    EXPECT_FALSE(s.rig().Radio().Value(ist_LIGHT));
    EXPECT_TRUE(s.rig().LogLinesWith("ERROR: ZUV main loop: ").empty())
        << s.rig().LogLinesWith("ERROR: ZUV main loop: ")[0];
    s.ExpectPause(kInterval);
    EXPECT_EQ(s.WaitAttempt(), "main|secret|TEST");
  }
}

}  // namespace
