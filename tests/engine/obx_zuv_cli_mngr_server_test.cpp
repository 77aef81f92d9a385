// The server choice on the engine rig, one step at a time on the manual
// clock: the address of each backup mode, the password cycles and their
// refusals, the failure script and its guard time, the system manager's
// reports, the login and the ways a link ends, and the setters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/types/obx_zuv_cli_run_types.h"
#include "engine/obx_zuv_process.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/engine/link_stage.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/fake_zuv/fake_zuv.h"

namespace {

using enginetest::EngineRig;
using enginetest::U8;
using linktest::LinkStage;
using Strings = std::vector<std::string>;

// The stored passwords are looked up by e-mail and host, so this text has to equal the e-mail of
// the rig's own login settings. The request test expects the same address in the line the manager
// receives, and the script test expects it among the arguments.
constexpr char kEMail[] = "n0call@example.org";
constexpr char16_t kMainHost[] = u"main.example";
constexpr char16_t kBackupHost[] = u"backup.example";
// The two addresses differ in both host and port, so a recorded target shows which one was chosen,
// and a mix of one host with the other port would fail the comparison.
constexpr int32_t kMainPort = 5300;
constexpr int32_t kBackupPort = 5301;

// The rig with a server entry (main and backup address) and a login record
// handed over as the runner does, and a system manager that takes requests
// and never answers (so a request stays running and reports nothing).
class ServerStage {
 public:
  // server_keys: [Server] keys; more: further sections.
  explicit ServerStage(const std::string& server_keys = std::string(),
                       const std::string& more = std::string()) {
    // The manager has to exist before the stage, because its port is written into the
    // configuration text that the stage is built from.
    manager_.SetAnswer({fakezuv::ManagerAnswerKind::StaySilent, ""});
    server_.SetHost(kMainHost);
    server_.SetPort(kMainPort);
    server_.SetBackupAddress(kBackupHost, kBackupPort);
    // The text is joined in a fixed order. The server keys come first, so they belong to the
    // section already open, and they may open another section at their end, as the script test
    // does with [System]. The further text follows the [Manager] keys, so a bare key such as
    // DynamicPasswordMode given there without a header lands in [Manager].
    stage_ = std::make_unique<LinkStage>(server_keys + "[Manager]\nManagerAddress = 127.0.0.1\n" +
                                         "ManagerPort = " + std::to_string(manager_.Port()) +
                                         "\nLatency = 0\n" + more);
    // The login record is built from the stage's settings, so it can be made only after the stage.
    // The manager then gets plain pointers to the server entry and this record, and a test may
    // change either one later, as the address test does with the backup address.
    login_ = std::make_unique<TZUVLoginInfo>(rig().Setup.Auth);
    m().SetServer(&server_);
    m().SetLoginInfo(login_.get());
    m().SetConfigFileName(u"/etc/zuv conf/zuv.cfg");
    // Many tests call single engine steps without a pass, so the engine's time is set from the
    // manual clock here. A test that advances the clock and then calls a step directly has to
    // repeat this, as the script test does.
    a().SetNow(rig().Now());
  }
  ~ServerStage() {
    // The manager goes before the entries it points to.
    stage_.reset();
  }

  LinkStage& t() { return *stage_; }
  EngineRig& rig() { return stage_->rig(); }
  TZUVManagerTestAccess& a() { return stage_->a(); }
  TZUVManager& m() { return stage_->m(); }
  TZUVServer& server() { return server_; }
  TZUVLoginInfo& login() { return *login_; }
  fakezuv::FakeSystemManager& manager() { return manager_; }

  // Both dynamic passwords held for the main and the backup server, and
  // kept where the stored-password event finds them.
  void Hold(const std::u16string& email_password, const std::u16string& server_password) {
    // The passwords go to two places: the login record, which decides the highest cycle, and the
    // store, under both hosts, so that a switch to the backup finds the same pair. An empty text
    // is stored as well and stands for a password that is not held.
    login_->SetEMailDynPassword(email_password);
    login_->SetServerDynPassword(server_password);
    for (const char16_t* host : {kMainHost, kBackupHost}) {
      rig().StorePasswords(kEMail, U8(host), email_password, server_password);
    }
  }
  // A refusal or a manager failure leads to a next step only while this is on. With it off the
  // refusal is still recorded and reported, but no pause, login or request follows.
  void Work() { a().SetWork(true); }
  // Every SetConnectTarget: "host|port|network|proxy".
  Strings Targets() {
    // The list is taken from the recorded calls, which ClearSeen empties. After a clear it
    // therefore shows just the targets set since then, and an attempt that keeps its address can
    // be told from one that sets it anew.
    Strings out;
    for (const auto& c : rig().Calls.Of("protocol", "SetConnectTarget")) out.push_back(c.Args);
    return out;
  }
  size_t Count(const std::string& worker, const std::string& name) {
    return rig().Calls.Of(worker, name).size();
  }
  // The events of the server choice, in order.
  Strings ChoiceEvents() {
    // The events are delivered later than the calls that cause them, so a test has to pump the
    // rig, or use a helper that does, before it reads this list. The protocol and worker calls
    // need no pump.
    Strings out;
    for (const std::string& e : stage_->Events()) {
      for (const char* p :
           {"OnWrongPassword:", "OnServerAnswer:", "OnProtocolError:", "OnBackupServerMode:",
            "OnServerTimedOut", "OnSessionExpired", "OnGotDynamicPassword:",
            "OnSaveDynamicPassword:", "OnSystemManagerRequestStart", "OnServerConnectError:"}) {
        // This is a test for the beginning of the text. No name in the list begins another one, so
        // an event is taken once at the most. Events outside the list are dropped, which lets the
        // tests compare the whole result exactly; OnSystemManagerError is one of these and is
        // looked up with HasEvent instead.
        if (e.rfind(p, 0) == 0) out.push_back(e);
      }
    }
    return out;
  }

 private:
  fakezuv::FakeSystemManager manager_;
  TZUVServer server_;
  std::unique_ptr<TZUVLoginInfo> login_;
  std::unique_ptr<LinkStage> stage_;
};

// ==== The address ============================================================

TEST(ServerChoice, TheBackupModeChoosesTheAddressItsPortNetworkAndProxy) {
  // The mode and the address are separate results. The mode follows from the setting and the
  // backup lock alone, while the address also needs a usable entry, so a row can expect bm_BACKUP
  // together with the main target.
  struct TCase {
    const char* name;
    std::string keys;
    bool on_backup;
    std::u16string backup_host;
    int32_t backup_port;
    TZUVBackupMode mode;
    std::string target;
    bool on_backup_after;
  };
  // The text ends at the last separator, and each row adds the proxy digit. The rows show three
  // values: 0 when the key is not given, 1 when it is given as 0, and 2 when it is given as 1.
  const std::string main = "main.example|5300|TEST|";
  const std::string forced =
      "BackupServerMode = FORCED\nForcedBackupServerAddress = forced.example\n";
  // A backup needs both a host and a port other than 0, and a forced server needs an address. If
  // that is missing, the target falls back to main and the lock is cleared, so the entry agrees
  // with the address in use. The setting NO differs: it goes to main but leaves the lock as it
  // was. A forced server without its own port takes 5300 from the main address.
  const TCase cases[] = {
      {"main", "", false, kBackupHost, kBackupPort, bm_MAIN, main + "0", false},
      {"main through the proxy", "MainServerUseProxy = 1\n", false, kBackupHost, kBackupPort,
       bm_MAIN, main + "2", false},
      {"backup, direct", "BackupServerUseProxy = 0\n", true, kBackupHost, kBackupPort, bm_BACKUP,
       "backup.example|5301|TEST|1", true},
      {"backup without host", "", true, u"", kBackupPort, bm_BACKUP, main + "0", false},
      {"backup with port 0", "", true, kBackupHost, 0, bm_BACKUP, main + "0", false},
      {"NO stays on main", "BackupServerMode = NO\n", true, kBackupHost, kBackupPort, bm_MAIN,
       main + "0", true},
      {"forced: the main port and the configured network",
       forced + "ForcedBackupServerUseProxy = 1\n", true, kBackupHost, kBackupPort, bm_FORCED,
       "forced.example|5300|TEST|2", true},
      {"forced: its own port and network",
       forced + "ForcedBackupServerPort = 6000\nForcedBackupServerNetwork = OTHER\n", true,
       kBackupHost, kBackupPort, bm_FORCED, "forced.example|6000|OTHER|0", true},
      {"forced without address", "BackupServerMode = FORCED\n", true, kBackupHost, kBackupPort,
       bm_FORCED, main + "0", false},
      {"forced, not on it", forced, false, kBackupHost, kBackupPort, bm_MAIN, main + "0", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStage s(c.keys);
    s.server().SetBackupAddress(c.backup_host, c.backup_port);
    s.server().SetBackupLock(c.on_backup);
    // The mode is read before the address is applied, because applying can clear the lock. In the
    // row without a backup host the mode would no longer be bm_BACKUP afterwards.
    EXPECT_EQ(s.m().GetBackupMode(), c.mode);
    s.a().ApplyServerAddress();
    EXPECT_EQ(s.Targets(), Strings{c.target});
    EXPECT_EQ(s.server().BackupLock(), c.on_backup_after);
  }
  // A new stage has no recorded target yet, so the empty list at the end shows that an unknown
  // mode raises before the protocol is given an address.
  ServerStage s;
  try {
    s.a().ApplyServerAddressFor(static_cast<TZUVBackupMode>(7));
    ADD_FAILURE() << "no raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown backup server mode");
  }
  EXPECT_TRUE(s.Targets().empty());
}

TEST(ServerChoice, TheHighestCycleFollowsTheHeldPasswords) {
  struct TCase {
    const char* name;
    std::string more;
    std::u16string email, server;
    int32_t highest;
  };
  // The highest cycle is 0 for the static password, 1 for the e-mail password and 2 for the server
  // password. A server password without an e-mail one adds nothing, so the result is 0. Two equal
  // passwords give 1, since the third cycle would send the same text again.
  const TCase cases[] = {
      {"no cycle", "[Manager]\nDynamicPasswordMode = NO\n", u"E", u"S", 0},
      {"no e-mail password", "", u"", u"S", 0},
      {"only the e-mail password", "", u"E", u"", 1},
      {"two equal passwords", "", u"E", u"E", 1},
      {"two passwords", "", u"E", u"S", 2},
      {"two passwords, SOFT", "[Manager]\nDynamicPasswordMode = SOFT\n", u"E", u"S", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // [Manager] keys given twice: the last one counts.
    ServerStage s("", c.more);
    s.Hold(c.email, c.server);
    EXPECT_EQ(s.a().HighestCycle(), c.highest);
  }
}

// ==== One attempt ============================================================

TEST(ServerChoice, UsedUpAttemptsToggleMainAndBackupAndTheCheckerFollows) {
  ServerStage s("ServerReconnectCount = 2\n");
  s.Work();
  s.Hold(u"E", u"S");
  // Two failures in one attempt (a link error and a refusal) leave -1: the
  // toggle still comes.
  s.a().SetAttemptsLeft(-1);
  // With -1 attempts left and a configured count of 2, this one call sets the backup lock, refills
  // the attempts to 2, applies the backup address, starts the checker and begins a login.
  s.a().ChooseServer();
  s.rig().Pump();
  EXPECT_TRUE(s.server().BackupLock());
  EXPECT_EQ(s.a().AttemptsLeft(), 2);
  EXPECT_EQ(s.Targets(), Strings{"backup.example|5301|TEST|0"});
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnBackupServerMode:1"});
  EXPECT_EQ(s.Count("checker", "StartCheck"), 1u);
  EXPECT_EQ(s.m().LinkState(), LINK_LOGIN);
  EXPECT_EQ(s.Count("protocol", "Connect"), 1u);

  // Attempts left: the address stays.
  s.a().SetLinkState(LINK_DISCONNECTED);
  s.a().SetAttemptsLeft(1);
  s.a().ChooseServer();
  EXPECT_TRUE(s.server().BackupLock());
  // Used up: back to main, the checker stops.
  s.a().SetLinkState(LINK_DISCONNECTED);
  s.a().SetAttemptsLeft(0);
  // The calls of the switch to the backup are dropped here. Without that the target list would
  // still hold the backup address and could not equal the single main target expected below.
  s.t().ClearSeen();
  s.a().ChooseServer();
  s.rig().Pump();
  EXPECT_FALSE(s.server().BackupLock());
  EXPECT_EQ(s.Targets(), Strings{"main.example|5300|TEST|0"});
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnBackupServerMode:0"});
  EXPECT_EQ(s.Count("checker", "StopCheck"), 1u);
}

TEST(ServerChoice, WithoutBackupModeUsedUpAttemptsStayOnMain) {
  ServerStage s("BackupServerMode = NO\n");
  s.a().SetAttemptsLeft(0);
  s.a().ChooseServer();
  s.rig().Pump();
  EXPECT_FALSE(s.server().BackupLock());
  // The reconnect count is not configured in this stage, so the attempts are refilled to the
  // default of 3. The refill takes place even though there is no second server to change to.
  EXPECT_EQ(s.a().AttemptsLeft(), 3);
  EXPECT_EQ(s.Targets(), Strings{"main.example|5300|TEST|0"});
  EXPECT_TRUE(s.ChoiceEvents().empty());
}

TEST(ServerChoice, EachCycleLogsInWithItsPassword) {
  struct TCase {
    const char* name;
    std::string more;
    TZUVPasswordCycle cycle;
    std::u16string password;
  };
  // The first row asks for the server password cycle but still logs in with the static password,
  // because the mode NO overrides the cycle. In the other rows the cycle alone picks among the
  // three passwords.
  const TCase cases[] = {
      {"no cycle", "[Manager]\nDynamicPasswordMode = NO\n", dpc_DynEMailServer, u"secret"},
      {"static", "", dpc_Static, u"secret"},
      {"e-mail", "", dpc_DynEMailOnly, u"E1"},
      {"server", "", dpc_DynEMailServer, u"S1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStage s("", c.more);
    // Kept for the server: the attempt loads them for the address of the
    // round's earlier attempt.
    s.rig().StorePasswords(kEMail, "main.example", u"E1", u"S1");
    s.a().ApplyServerAddress();
    s.a().SetPasswordCycle(c.cycle);
    s.a().ReconnectAttempt();
    EXPECT_EQ(s.login().PasswordInUse(), c.password);
    EXPECT_EQ(s.m().LinkState(), LINK_LOGIN);
    EXPECT_EQ(s.Count("protocol", "Connect"), 1u);
  }
}

TEST(ServerChoice, ADynamicCycleWithoutAKeptPasswordFetchesOneFirst) {
  ServerStage s;
  s.a().SetPasswordCycle(dpc_DynEMailOnly);
  s.a().ReconnectAttempt();
  s.rig().Pump();
  // The attempt stops halfway: the link waits for the password and no connection is opened.
  // Connecting here would send a login without a password for the chosen cycle.
  EXPECT_EQ(s.m().LinkState(), LINK_PASSWORD_WAIT);
  EXPECT_EQ(s.Count("dynpass", "QueuePasswordRequest"), 1u);
  EXPECT_EQ(s.Count("protocol", "Connect"), 0u);
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnSystemManagerRequestStart"});
  const auto host = s.rig().Calls.Of("dynpass", "SetServerHost");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].Args, "main.example");
  // The request reaches the manager: the e-mail, the static password, the
  // server and its port.
  const auto request = s.manager().WaitRequest(0, std::chrono::milliseconds(10000));
  ASSERT_TRUE(request.has_value());
  EXPECT_NE(request->line.find("<EA>n0call@example.org</EA><PW>secret</PW>"), std::string::npos)
      << request->line;
  EXPECT_NE(request->line.find("<Sr>main.example</Sr><Pt>5300</Pt>"), std::string::npos)
      << request->line;
  // The silent manager leaves the request running, so the test cancels it before the stage is
  // taken down.
  s.rig().Factory.DynPass->Cancel();
}

TEST(ServerChoice, WithoutServerEntryTheAttemptRaisesAndNothingMoves) {
  ServerStage s;
  // The stage has already handed over its entry, so the test takes it away again. The raise has to
  // come before any state changes: the link stays disconnected and the protocol is not asked to
  // connect.
  s.m().SetServer(nullptr);
  try {
    s.a().ChooseServer();
    ADD_FAILURE() << "no raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "server is not assigned");
  }
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
  EXPECT_EQ(s.Count("protocol", "Connect"), 0u);
}

TEST(ServerChoice, ALateReportWhileLoggedInChangesNothing) {
  ServerStage s;
  // A logged-in link is idle, not disconnected. The choice must leave it alone, or a report that
  // arrives late would tear down a working session by starting a new login.
  s.a().LogIn();
  s.a().ChooseServer();
  EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
  EXPECT_TRUE(s.a().WasLoggedIn());
  EXPECT_EQ(s.Count("protocol", "Connect"), 0u);
}

// ==== Refusals ===============================================================

TEST(LoginRefusal, TheRoundsResultsDecideTextEventsAttemptsAndTheNextStep) {
  enum TNext { kNothing, kConnect, kFetch };
  struct TCase {
    const char* name;
    bool work;
    bool on_backup;
    std::u16string email, server;  // held dynamic passwords
    TZUVPasswordCycle cycle;
    // The slot of a cycle holds the kind of its last refusal, and a 0 stands both for a server
    // error and for a cycle without a result. The call under test fills the slot of the current
    // cycle, so the row gives only the earlier ones.
    std::array<uint8_t, 3> before;  // results of the earlier cycles
    // The expected texts show the kinds: 0 is a server error, 1 a blocked account, 2 a wrong
    // password and 3 an account that is already connected.
    uint8_t kind;
    std::string text;
    // A wrong password is announced by its own event, and OnProtocolError follows when the round
    // ends. The other kinds give OnServerAnswer and OnProtocolError for the single answer, then a
    // further OnProtocolError for the round. That is why two rows expect the same error text twice
    // in succession.
    Strings events;
    // The round costs one attempt when it ends with wrong passwords or with server errors alone. A
    // blocked or already connected account costs none, and neither does moving to the next cycle
    // or fetching a new password.
    int32_t attempts;  // attempts left after (from 3)
    bool pause;
    TNext next;
  };
  const std::string wrong = "WRONG AUTH DATA OR PASSWORD";
  // When the last cycle has failed, the results are weighed together: blocked wins over already
  // connected, that over a wrong password, and that over a server error. With {2, 0, 0} before and
  // the e-mail password refused, the results are {2, 2, 0}: both are wrong, 3 attempts become 2
  // and the pause begins. With {0, 0, 0} before they are {0, 2, 0}: the static password was not
  // refused, so a new dynamic one is fetched at once.
  const TCase cases[] = {
      {"static refused, the only cycle",
       true,
       false,
       u"",
       u"",
       dpc_Static,
       {0, 0, 0},
       2,
       wrong + ": Static",
       {"OnWrongPassword:Static|detail", "OnProtocolError:" + wrong + ": Static|"},
       2,
       true,
       kNothing},
      {"static refused, the e-mail password next",
       true,
       false,
       u"E",
       u"",
       dpc_Static,
       {0, 0, 0},
       2,
       "",
       {"OnWrongPassword:Static|detail"},
       3,
       false,
       kConnect},
      {"both refused",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {2, 0, 0},
       2,
       wrong + ": Static & Dynamic",
       {"OnWrongPassword:Dynamic/EMail|detail", "OnProtocolError:" + wrong + ": Static & Dynamic|"},
       2,
       true,
       kNothing},
      {"only the dynamic one refused: fetched anew",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {0, 0, 0},
       2,
       wrong + ": Dynamic",
       {"OnWrongPassword:Dynamic/EMail|detail", "OnProtocolError:" + wrong + ": Dynamic|",
        "OnSystemManagerRequestStart"},
       3,
       false,
       kFetch},
      {"the server password refused last",
       true,
       false,
       u"E",
       u"S",
       dpc_DynEMailServer,
       {2, 2, 0},
       2,
       wrong + ": Static & Dynamic",
       {"OnWrongPassword:Dynamic/Server|detail",
        "OnProtocolError:" + wrong + ": Static & Dynamic|"},
       2,
       true,
       kNothing},
      {"blocked wins over already connected",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {3, 0, 0},
       1,
       "ACCOUNT IS BLOCKED",
       {"OnServerAnswer:ACCOUNT IS BLOCKED", "OnProtocolError:ACCOUNT IS BLOCKED|detail",
        "OnProtocolError:ACCOUNT IS BLOCKED|detail"},
       3,
       true,
       kNothing},
      {"already connected wins over a wrong password",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {3, 0, 0},
       2,
       "ACCOUNT IS ALREADY CONNECTED",
       {"OnWrongPassword:Dynamic/EMail|detail",
        "OnProtocolError:ACCOUNT IS ALREADY CONNECTED|detail"},
       3,
       true,
       kNothing},
      {"blocked in an earlier cycle wins",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {1, 0, 0},
       3,
       "ACCOUNT IS BLOCKED",
       {"OnServerAnswer:ACCOUNT IS ALREADY CONNECTED",
        "OnProtocolError:ACCOUNT IS ALREADY CONNECTED|detail",
        "OnProtocolError:ACCOUNT IS BLOCKED|detail"},
       3,
       true,
       kNothing},
      {"static refused on the backup",
       true,
       true,
       u"",
       u"",
       dpc_Static,
       {0, 0, 0},
       2,
       "ACCOUNT IS BLOCKED or INVALID PASSWORD",
       {"OnWrongPassword:Static|detail",
        "OnProtocolError:ACCOUNT IS BLOCKED or INVALID PASSWORD|detail"},
       2,
       true,
       kNothing},
      {"server errors only",
       true,
       false,
       u"E",
       u"",
       dpc_DynEMailOnly,
       {0, 0, 0},
       0,
       "UNKNOWN SERVER ERROR",
       {"OnServerAnswer:UNKNOWN SERVER ERROR", "OnProtocolError:UNKNOWN SERVER ERROR|detail",
        "OnProtocolError:UNKNOWN SERVER ERROR|"},
       2,
       true,
       kNothing},
      {"not working: recorded, no step",
       false,
       false,
       u"",
       u"",
       dpc_Static,
       {0, 0, 0},
       2,
       wrong + ": Static",
       {"OnWrongPassword:Static|detail", "OnProtocolError:" + wrong + ": Static|"},
       3,
       false,
       kNothing},
      {"not working, more cycles: no step either",
       false,
       false,
       u"E",
       u"",
       dpc_Static,
       {0, 0, 0},
       2,
       "",
       {"OnWrongPassword:Static|detail"},
       3,
       false,
       kNothing},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStage s;
    s.a().SetWork(c.work);
    s.Hold(c.email, c.server);
    // The held passwords belong to the main server already.
    s.login().SetPasswordInUse(u"secret", kMainHost, kMainPort);
    s.server().SetBackupLock(c.on_backup);
    s.a().SetPasswordCycle(c.cycle);
    s.a().SetCycleResults(c.before);
    // A refusal answers a login, so the link is put into that state first. The clear after it
    // leaves only what the refusal itself causes for the comparisons below.
    s.a().SetLinkState(LINK_LOGIN);
    s.t().ClearSeen();
    s.a().LoginFailure(c.kind, u"detail");
    s.rig().Pump();
    EXPECT_EQ(U8(s.a().LastLoginFailureText()), c.text);
    EXPECT_EQ(s.ChoiceEvents(), c.events);
    EXPECT_EQ(s.a().AttemptsLeft(), c.attempts);
    EXPECT_EQ(s.a().PauseActive(), c.pause);
    // The result is recorded in every row, also when the engine is not working and takes no
    // further step.
    EXPECT_EQ(s.a().CycleResults()[c.cycle], c.kind);
    EXPECT_EQ(s.Count("protocol", "Connect"), c.next == kConnect ? 1u : 0u);
    EXPECT_EQ(s.Count("dynpass", "QueuePasswordRequest"), c.next == kFetch ? 1u : 0u);
    // The link state follows from the next step: a new login, a wait for the fetched password, or
    // disconnected when the round ends or the engine is not working.
    const uint8_t state = c.next == kConnect ? LINK_LOGIN
                          : c.next == kFetch ? LINK_PASSWORD_WAIT
                                             : LINK_DISCONNECTED;
    EXPECT_EQ(s.m().LinkState(), state);
    // In the rows that fetch a password the silent manager still holds the request open. The call
    // is made for all rows to keep the loop simple.
    s.rig().Factory.DynPass->Cancel();
  }
}

TEST(LoginRefusal, ARefusedFreshDynamicPasswordEndsTheRoundWithAPause) {
  ServerStage s;
  s.Work();
  s.Hold(u"E", u"");
  s.a().ReconnectAttempt();  // static, on main
  ASSERT_EQ(s.m().LinkState(), LINK_LOGIN);
  // The static password meets a server error, the e-mail one a refusal: a
  // new one is fetched at once.
  s.a().LoginFailure(0);
  ASSERT_EQ(s.a().PasswordCycle(), dpc_DynEMailOnly);
  s.a().LoginFailure(2);
  EXPECT_EQ(s.m().LinkState(), LINK_PASSWORD_WAIT);
  EXPECT_EQ(s.Count("dynpass", "QueuePasswordRequest"), 1u);
  EXPECT_FALSE(s.a().PauseActive());
  // The test waits until the request has reached the manager, so the password given below comes
  // while a request is really under way.
  ASSERT_TRUE(s.manager().WaitRequest(0, std::chrono::milliseconds(10000)).has_value());
  // The password is handed in directly, since the manager does not answer. The wait after it lets
  // the open request come to its end, so that the next fetch can begin from an idle worker.
  s.a().PasswordReceived(u"N1");
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return s.rig().Factory.DynPass->RequestState() == dps_Idle; }));
  EXPECT_EQ(s.m().LinkState(), LINK_LOGIN);
  EXPECT_EQ(s.login().PasswordInUse(), u"N1");
  // Refused again in the same round: the pause, not another fetch.
  s.a().LoginFailure(2);
  EXPECT_EQ(s.Count("dynpass", "QueuePasswordRequest"), 1u);
  EXPECT_TRUE(s.a().PauseActive());
  EXPECT_EQ(s.a().AttemptsLeft(), 2);
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);

  // The next round may fetch once again.
  s.a().Pass(s.rig().Advance(5000));
  ASSERT_EQ(s.m().LinkState(), LINK_LOGIN);
  EXPECT_EQ(s.a().PasswordCycle(), dpc_Static);
  s.a().LoginFailure(0);
  s.a().LoginFailure(2);
  EXPECT_EQ(s.Count("dynpass", "QueuePasswordRequest"), 2u);
  EXPECT_EQ(s.m().LinkState(), LINK_PASSWORD_WAIT);
  s.rig().Factory.DynPass->Cancel();
}

// ==== The failure script =====================================================

std::string Pid() {
  // The script gets the id of the running process as its last argument, so the expected text can
  // only be built at run time.
  return std::to_string(getpid());
}

TEST(FailureScript, RunsWithItsArgumentsAtMostOncePerGuardTime) {
  // A guard time of 1 minute is taken as 2.
  ServerStage s("InvalidStaticPasswordScript = bad pw.sh\nInvalidStaticPasswordGuardTime = 1\n",
                "[Manager]\nDynamicPasswordMode = NO\n");
  s.Work();
  const std::string script = s.rig().Dir.path() + "/bad pw.sh";
  EXPECT_EQ(U8(s.a().FailureScript()), script);
  const std::string manager_port = std::to_string(s.manager().Port());
  // One whole round: a link that is down, an attempt, and a refused static password. The attempts
  // start at 3 and three rounds are run, so they go to 2, 1 and 0, and no toggle between the
  // servers comes in between.
  const auto refuse = [&] {
    s.a().SetLinkState(LINK_DISCONNECTED);
    s.a().ChooseServer();
    s.a().LoginFailure(2);
  };
  const auto runs = [&] { return s.rig().Calls.Of("process", "RunProcess"); };

  refuse();
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].Args, script + "|C|127.0.0.1|" + manager_port +
                                "|n0call@example.org|main.example|5300|/etc/zuv conf/zuv.cfg|" +
                                Pid());
  s.rig().Pump();
  // The script as configured; the texts quoted where they hold a blank.
  EXPECT_EQ(s.rig().LogLinesWith("EXEC: "),
            Strings{"EXEC: " + script + " C 127.0.0.1 " + manager_port +
                    " n0call@example.org main.example 5300 \"/etc/zuv conf/zuv.cfg\" " + Pid()});
  EXPECT_EQ(s.a().AttemptsLeft(), 2);

  // Within the guard time: the refusal counts, the script neither runs nor
  // logs.
  s.a().SetNow(s.rig().Advance(2 * 60000 - 1));
  refuse();
  s.rig().Pump();
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(s.rig().LogLinesWith("EXEC: ").size(), 1u);
  EXPECT_EQ(s.a().AttemptsLeft(), 1);
  // Two minutes after its start: again.
  s.a().SetNow(s.rig().Advance(1));
  refuse();
  EXPECT_EQ(runs().size(), 2u);
}

TEST(FailureScript, AFailedStartIsLoggedAndTheRoundStillPauses) {
  ServerStage s("InvalidStaticPasswordScript = /nowhere/fail.sh\n[System]\nLogExec = 0\n",
                "[Manager]\nDynamicPasswordMode = NO\n");
  s.Work();
  s.rig().Factory.Process->Result = 2;
  s.rig().Factory.Process->ErrorText = u"No such file or directory";
  // The clock does not move between the two rounds. A guard set by the first try would therefore
  // hold back the second one, and two recorded runs show that a failed start leaves it unset.
  for (int i = 0; i < 2; ++i) {
    s.a().SetLinkState(LINK_DISCONNECTED);
    s.a().ChooseServer();
    s.a().LoginFailure(2);
  }
  s.rig().Pump();
  // No start counts for the guard: each refusal tries, each failure is
  // logged (LogExec or not).
  EXPECT_EQ(s.rig().Calls.Of("process", "RunProcess").size(), 2u);
  EXPECT_EQ(s.rig().LogLinesWith("ERROR: EXEC: "),
            Strings(2,
                    "ERROR: EXEC: Error of execiting \"/nowhere/fail.sh\": No such file or "
                    "directory"));
  EXPECT_TRUE(s.a().PauseActive());
  EXPECT_EQ(s.a().AttemptsLeft(), 1);
}

TEST(FailureScript, LogLineTextsOfArguments) {
  // An empty argument is written as a pair of quotes, so it keeps its place in the log line. In
  // the error text the path is quoted whether it holds a blank or not, as the failed start above
  // shows.
  EXPECT_EQ(QuoteArgument(u""), u"\"\"");
  EXPECT_EQ(QuoteArgument(u"plain"), u"plain");
  EXPECT_EQ(QuoteArgument(u"two words"), u"\"two words\"");
  EXPECT_EQ(FormatExecError(u"/a b/x", u"gone"), u"Error of execiting \"/a b/x\": gone");
}

// ==== The system manager's reports ===========================================

void PostText(ServerStage& s, uint8_t code, const std::u16string& text,
              const std::u16string& text2 = std::u16string(), int32_t param = 0) {
  // The report goes in as a posted record, the way a worker delivers it. The pass then handles it
  // and lets its events run, so the caller can check the results right after this call.
  auto r = EngineRig::Record(code);
  r->Text = text;
  r->Text2 = text2;
  r->Param = param;
  s.m().PostRecord(std::move(r));
  s.t().Pass();
}

TEST(ManagerReports, AManagerFailureUsesTheKeptPasswordOrPauses) {
  // The password in use is kept apart from the one held, because the outcome must depend only on
  // the one held. A static password that is in use does not count as something to go on with.
  struct TCase {
    const char* name;
    std::u16string kept;    // the e-mail password held
    std::u16string in_use;  // the password in use before
    bool connect;           // a login starts at once
  };
  const TCase cases[] = {
      {"a kept password: the login goes on with it", u"E1", u"", true},
      {"none: the pause", u"", u"", false},
      // The pause this report begins holds, even with a password in use.
      {"none, the static one in use: still the pause", u"", u"secret", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStage s;
    s.Work();
    s.Hold(c.kept, u"");
    s.login().SetPasswordInUse(c.in_use, kMainHost, kMainPort);
    // The e-mail password was refused and a new one is being fetched.
    s.a().SetPasswordCycle(dpc_DynEMailOnly);
    s.a().SetLinkState(LINK_PASSWORD_WAIT);
    s.t().ClearSeen();
    // The event gives the number first, then the text and the address, while the record holds them
    // in separate fields.
    PostText(s, 64, u"CONNECT: refused", u"127.0.0.1:10025", 19);
    EXPECT_TRUE(s.t().HasEvent("OnSystemManagerError:19|CONNECT: refused|127.0.0.1:10025"));
    EXPECT_EQ(s.Count("protocol", "Connect"), c.connect ? 1u : 0u);
    // Only the pause cancels the password request. When a kept password exists, the login goes on
    // with it and the worker is left alone.
    EXPECT_EQ(s.Count("dynpass", "Cancel"), c.connect ? 0u : 1u);
    EXPECT_EQ(s.a().PauseActive(), !c.connect);
    EXPECT_EQ(s.m().LinkState(), c.connect ? LINK_LOGIN : LINK_DISCONNECTED);
    if (c.connect) {
      EXPECT_EQ(s.login().PasswordInUse(), u"E1");
    }
  }
}

TEST(ManagerReports, ANewPasswordIsKeptForItsServerAndUsed) {
  ServerStage s;
  s.Work();
  // The new password is kept under the server the protocol is set to, so an address has to be
  // applied before the report comes. Without it there would be no host to keep the password for.
  s.a().ApplyServerAddress();
  s.a().StartConnect();
  // Any request begun by the connect is ended here, so the password can come only from the record
  // posted below.
  s.rig().Factory.DynPass->Cancel();
  s.rig().Pump();
  s.t().ClearSeen();
  PostText(s, 67, u"N1");
  EXPECT_EQ(s.ChoiceEvents(),
            (Strings{"OnGotDynamicPassword:N1|0",
                     "OnSaveDynamicPassword:n0call@example.org|main.example|N1|0"}));
  // One reported text fills both the e-mail and the server password. By the rule of the highest
  // cycle, two equal passwords then give one dynamic cycle, not two.
  EXPECT_EQ(s.login().EMailDynPassword(), u"N1");
  EXPECT_EQ(s.login().ServerDynPassword(), u"N1");
  EXPECT_EQ(s.login().Host(), u"main.example");
  EXPECT_EQ(s.m().LinkState(), LINK_LOGIN);
  EXPECT_EQ(s.login().PasswordInUse(), u"secret");  // the round begins static

  // The same password again for the same server: only got, not kept anew.
  s.a().SetLinkState(LINK_PASSWORD_WAIT);
  s.t().ClearSeen();
  PostText(s, 67, u"N1");
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnGotDynamicPassword:N1|0"});
}

TEST(ManagerReports, TheLocalCommandsPasswordIsKeptForTheServerItAskedFor) {
  ServerStage s;  // not working: no login follows
  s.m().StartDynamicPasswordRequest(s.rig().Setup.Auth, u"zuv.example.org", 5310);
  s.rig().Factory.DynPass->Cancel();
  PostText(s, 67, u"N2");
  // Kept under the server asked for (the protocol connects nowhere), and
  // the second event ends the command.
  EXPECT_EQ(s.ChoiceEvents(),
            (Strings{"OnGotDynamicPassword:N2|0",
                     "OnSaveDynamicPassword:n0call@example.org|zuv.example.org|N2|1"}));
  // For the command the save event ends with 1, while the save of a normal login above ends with
  // 0. When the same password comes again there is nothing to save, so the first event itself
  // carries the 1 and the state goes from 2 to 1.
  EXPECT_EQ(s.a().PasswordState(), 2);
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
  s.t().ClearSeen();
  PostText(s, 67, u"N2");
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnGotDynamicPassword:N2|1"});
  EXPECT_EQ(s.a().PasswordState(), 1);
}

// The mode only says whether a login uses dynamic passwords: the password
// the local command asked for is kept and ends it whatever the mode, while
// one that comes for nobody's asking with dpm_NO stays unannounced.
TEST(ManagerReports, TheLocalCommandsPasswordIsKeptWithoutDynamicPasswordMode) {
  {
    // The bare key follows the stage's own [Manager] keys and so needs no section header. The
    // second stage gets the same setting but no request, which leaves the request as the only
    // difference between the two outcomes.
    ServerStage s("", "DynamicPasswordMode = NO\n");
    s.m().StartDynamicPasswordRequest(s.rig().Setup.Auth, u"zuv.example.org", 5310);
    s.rig().Factory.DynPass->Cancel();
    PostText(s, 67, u"N3");
    EXPECT_EQ(s.ChoiceEvents(),
              (Strings{"OnGotDynamicPassword:N3|0",
                       "OnSaveDynamicPassword:n0call@example.org|zuv.example.org|N3|1"}));
    EXPECT_EQ(s.a().PasswordState(), 2);
  }
  {
    ServerStage s("", "DynamicPasswordMode = NO\n");
    PostText(s, 67, u"N4");
    EXPECT_EQ(s.ChoiceEvents(), Strings{});
  }
}

// ==== Login ==================================================================

TEST(Login, WithoutConnectSoundReceptionStartsAndAWaitingCarrierAsksWhenTheLoginIsDone) {
  ServerStage s("SessionMaxTime = 3\n");
  s.Work();
  s.a().SetLocalCarrier(true);
  s.a().SetAttemptsLeft(1);
  s.a().SetLinkState(LINK_LOGIN);
  s.t().ClearSeen();
  // The login refills the attempts from 1 to 3, starts the session count at the configured 3, and
  // enables reception at once, since no connect sound stands before it. The waiting carrier still
  // gets no request.
  s.t().Post(111);
  EXPECT_EQ(s.a().AttemptsLeft(), 3);
  EXPECT_TRUE(s.t().Connect());
  EXPECT_TRUE(s.a().WasLoggedIn());
  EXPECT_EQ(s.a().SessionLeft(), 3);
  EXPECT_EQ(s.t().Events().front().rfind("OnProtocolInitiated:", 0), 0u);
  // The protocol takes a request only once the server has ended the login.
  EXPECT_EQ(s.t().ProtocolCalls(), Strings{"EnableAudioReceive"});
  EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
  EXPECT_FALSE(s.t().HasEvent("OnTxRequested"));

  s.t().Post(110);
  EXPECT_EQ(s.t().ProtocolCalls(), (Strings{"EnableAudioReceive", "RequestTx(1|0)"}));
  EXPECT_EQ(s.m().LinkState(), LINK_TX_REQUEST);
  const Strings events = s.t().Events();
  const auto done = std::find(events.begin(), events.end(), "OnLoggedInPhase3");
  const auto requested = std::find(events.begin(), events.end(), "OnTxRequested");
  ASSERT_NE(requested, events.end());
  // This also proves that the end of the login was reported: if it were absent, its position would
  // be the end of the list, which is not before the request.
  EXPECT_LT(done, requested);
}

// The login (code 111) and the server's network change (code 115) carry
// the link as it is when they fire: a later change of the protocol's values
// does not reach the events already posted. Each is followed by the access
// information, only when the server sent a text.
TEST(Login, TheLoginAndANetworkChangeReportTheLinkAsItIsThen) {
  ServerStage s;
  s.Work();
  s.server().SetBackupLock(true);
  s.a().ApplyServerAddress();
  s.a().SetLinkState(LINK_LOGIN);
  s.t().ClearSeen();
  TZUVProtocolPublished published;
  // Each code is dispatched with the values of its moment; the events run
  // only after the last change.
  const auto dispatch = [&](uint8_t code, TZUVClientPrivilege privilege, const char16_t* access,
                            const char16_t* network) {
    // The lambda posts the record and runs a bare pass without the pump, so the events stay queued
    // while the next call already changes the published values.
    published.Login.Privilege = privilege;
    published.Login.AccessInfo = access;
    s.rig().Factory.Protocol->SetPublished(published, network);
    s.m().PostRecord(EngineRig::Record(code));
    s.a().Pass(s.rig().Advance(10));
  };
  dispatch(111, clpr_ADMIN, u"welcome", u"TEST");
  dispatch(115, clpr_NETOWNER, u"", u"OTHER");
  dispatch(115, clpr_NETOWNER, u"moved", u"THIRD");
  // The published values are emptied before the events run. An event that read the protocol at
  // delivery time would show an empty network and no access text, and the comparison would fail.
  s.rig().Factory.Protocol->SetPublished(TZUVProtocolPublished(), u"");
  s.rig().Pump();
  Strings reports;
  for (const std::string& e : s.t().Events()) {
    for (const char* p : {"OnProtocolInitiated:", "OnNetworkChanged:", "OnAccessInfo:"}) {
      if (e.rfind(p, 0) == 0) reports.push_back(e);
    }
  }
  const std::string backup = std::to_string(bm_BACKUP) + "|backup.example|5301|";
  EXPECT_EQ(reports,
            (Strings{"OnProtocolInitiated:" + backup + "TEST|1|welcome", "OnAccessInfo:welcome",
                     "OnNetworkChanged:" + backup + "OTHER|2|",
                     "OnNetworkChanged:" + backup + "THIRD|2|moved", "OnAccessInfo:moved"}));
}

TEST(Login, ServerInformationFiresTheNetworkEventAndTheAccessTextWhenThereIsOne) {
  ServerStage s;
  s.Work();
  s.a().LogIn();
  for (const char16_t* text : {u"", u"Welcome"}) {
    SCOPED_TRACE(U8(text));
    TZUVProtocolTestAccess::SetAccessInfo(s.m().ProtocolPort().Protocol(), text);
    s.t().ClearSeen();
    s.t().Post(115);
    // The report holds the main address, no target chosen by this stage,
    // the configured network, the own privilege and the server's text.
    const std::string report = "OnNetworkChanged:" + std::to_string(bm_MAIN) + "||0|TEST|" +
                               std::to_string(clpr_USER) + "|" + U8(text);
    // An empty text gives the network event alone. The whole event list is compared here, so an
    // additional event of another kind would fail as well.
    const Strings want = *text == 0 ? Strings{report} : Strings{report, "OnAccessInfo:" + U8(text)};
    EXPECT_EQ(s.t().Events(), want);
    // Nothing else moves: the link, the lines and the protocol stay.
    EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
    EXPECT_TRUE(s.t().ProtocolCalls().empty());
  }
}

// The carrier asks at the later of the connect sequence's end and the
// login's end, whichever order they come in.
TEST(Login, TheConnectSoundPlaysFirstAndTheCarrierAsksWhenItAndTheLoginHaveEnded) {
  for (const bool supremacy : {true, false}) {
    for (const bool done_first : {true, false}) {
      SCOPED_TRACE(
          std::string(supremacy ? "the sound first" : "reception at once") +
          (done_first ? ", the login ends during the sound" : ", the login ends after the sound"));
      // The two loops give four runs: the sound holds back the reception or not, and the login
      // ends during the sound or after it. The carrier is present from the start in all of them.
      ServerStage s("", std::string("[Sounds]\nEnableConnect = 1\nConnectSoundSupremacy = ") +
                            (supremacy ? "1" : "0") + "\n");
      s.Work();
      s.a().SetLocalCarrier(true);
      s.a().SetLinkState(LINK_LOGIN);
      s.t().ClearSeen();
      s.t().Post(111);
      EXPECT_EQ(s.t().Sounds(), Strings{std::to_string(csnd_Connect) + "|0"});
      EXPECT_EQ(s.m().SoundMode(), msm_Conn);
      const Strings before = supremacy ? Strings{} : Strings{"EnableAudioReceive"};
      EXPECT_EQ(s.t().ProtocolCalls(), before);
      if (done_first) {
        s.t().Post(110);
        EXPECT_EQ(s.t().ProtocolCalls(), before);
      }
      s.t().PlaySoundThrough(csnd_Connect);
      EXPECT_EQ(s.m().SoundMode(), msm_Normal);
      // The end of the sound enables reception whether or not the login had done so already. With
      // reception at once the full list is therefore EnableAudioReceive twice and then RequestTx;
      // with the sound first it is EnableAudioReceive once.
      Strings after = before;
      after.push_back("EnableAudioReceive");
      if (!done_first) {
        EXPECT_EQ(s.t().ProtocolCalls(), after);
        EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
        s.t().Post(110);
      }
      after.push_back("RequestTx(1|0)");
      EXPECT_EQ(s.t().ProtocolCalls(), after);
      EXPECT_EQ(s.m().LinkState(), LINK_TX_REQUEST);
    }
  }
}

// Between the login (code 111) and its end (code 110) the protocol would
// refuse a transmit request without asking the server: nothing is asked
// then, nothing tells of a refusal, and a carrier still there asks once
// when the login ends.
TEST(Login, NothingIsAskedBeforeTheLoginIsDone) {
  struct TCase {
    const char* name;
    std::string ini;
    bool carrier_before;  // a carrier that began offline, before the login
    // Between codes 111 and 110.
    std::function<void(ServerStage&)> between;
    Strings sounds;  // asked for before code 110
    bool asks;       // code 110 sends the request
  };
  const std::string rearm =
      "[Radio]\nResetCosDetectorOnTxReject = 1\nResetCosDetectorOnTxRejectDelay = 300\n";
  const std::string no_connection = std::to_string(csnd_NoConnection) + "|0";
  // A carrier that is still present at the end of the login asks then. One that has ended before
  // that asks nothing and leaves only the sound for no connection. A request of code 3 is dropped:
  // it makes no sound and is not kept for later.
  const TCase cases[] = {
      {"a carrier from before the login", "", true, nullptr, {}, true},
      {"a carrier from before the login, the detector reset on a refusal",
       rearm,
       true,
       nullptr,
       {},
       true},
      {"a carrier that begins during the login",
       "",
       false,
       [](ServerStage& s) { s.a().CarrierBegins(); },
       {},
       true},
      {"a carrier that begins and ends during the login",
       "",
       false,
       [](ServerStage& s) {
         s.a().CarrierBegins();
         s.a().CarrierEnds();
       },
       {no_connection},
       false},
      {"a carrier from before the login that ends during it",
       "",
       true,
       [](ServerStage& s) { s.a().CarrierEnds(); },
       {no_connection},
       false},
      {"a request of code 3 during the login",
       "",
       false,
       [](ServerStage& s) { s.t().Post(3); },
       {},
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStage s("", c.ini);
    s.Work();
    s.a().SetLinkState(LINK_LOGIN);
    // The carrier begins before code 111, while the link is still logging in. What this causes is
    // cleared away, so the comparisons below cover only the time from the login on.
    if (c.carrier_before) s.a().CarrierBegins();
    s.t().ClearSeen();
    s.t().Post(111);
    if (c.between) c.between(s);
    s.t().Pass();
    EXPECT_EQ(s.t().ProtocolCalls(), Strings{"EnableAudioReceive"});
    EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
    // The value 1 is the resting one here, and an approval sets it to 0. Together with the missing
    // events this shows that no refusal was noted, so the row with the detector reset must not
    // trigger that reset.
    EXPECT_EQ(s.a().TxResult(), 1);
    EXPECT_EQ(s.t().Sounds(), c.sounds);
    EXPECT_FALSE(s.t().HasEvent("OnTxRequested"));
    EXPECT_FALSE(s.t().HasEvent("OnTxRejected"));
    EXPECT_FALSE(s.a().CosRefused());
    s.t().ClearSeen();
    s.t().Post(110);
    EXPECT_EQ(s.t().ProtocolCalls(), c.asks ? Strings{"RequestTx(1|0)"} : Strings{});
    EXPECT_EQ(s.m().LinkState(), c.asks ? LINK_TX_REQUEST : LINK_IDLE);
    EXPECT_EQ(s.t().HasEvent("OnTxRequested"), c.asks);
    EXPECT_TRUE(s.t().Sounds().empty());
    if (!c.asks) continue;
    // The normal road from there: the approval lights LIGHT, keys nothing,
    // and the carrier's end ends the transmission.
    s.t().Post(97);
    EXPECT_EQ(s.m().LinkState(), LINK_TX);
    EXPECT_EQ(s.a().TxResult(), 0);
    EXPECT_TRUE(s.t().Light());
    EXPECT_FALSE(s.t().Ptt());
    s.a().CarrierEnds();
    s.t().Pass();
    EXPECT_EQ(s.m().LinkState(), LINK_TX_ENDING);
  }
}

// A login end reported after the link was left (the engine disconnected
// while the protocol still finished the login) asks for nothing, and the
// next login waits for its own end again.
TEST(Login, ALoginEndAfterTheLinkWasLeftAsksNothing) {
  ServerStage s;
  s.Work();
  s.a().SetLinkState(LINK_LOGIN);
  s.a().CarrierBegins();
  s.t().Post(111);
  s.a().Disconnect();
  s.t().Pass();
  s.t().ClearSeen();
  // The carrier is still there, so this late report would send a request if it were taken. It is
  // ignored because the link was left, and the login is not marked as done.
  s.t().Post(110);
  EXPECT_FALSE(s.a().LoginDone());
  EXPECT_TRUE(s.t().ProtocolCalls().empty());
  EXPECT_FALSE(s.t().HasEvent("OnTxRequested"));
  EXPECT_EQ(s.a().TxResult(), 1);

  s.a().SetLinkState(LINK_LOGIN);
  // The new login begins with the mark cleared and enables only the reception. The request after
  // code 110 comes from the carrier begun at the top of the test, which has been waiting through
  // both logins.
  s.t().Post(111);
  EXPECT_FALSE(s.a().LoginDone());
  EXPECT_EQ(s.t().ProtocolCalls(), Strings{"EnableAudioReceive"});
  s.t().Post(110);
  EXPECT_TRUE(s.a().LoginDone());
  EXPECT_EQ(s.t().ProtocolCalls(), (Strings{"EnableAudioReceive", "RequestTx(1|0)"}));
}

// ==== The ways a link ends ===================================================

TEST(LinkEnd, ALossBeforeLoginIsALinkError) {
  ServerStage s;
  s.Work();
  s.a().SetLinkState(LINK_LOGIN);
  // The same report is treated by the link's state. During the login it is a failure to connect
  // and takes one of the 3 attempts; once logged in it becomes a protocol error, as the next test
  // shows. The second text does not appear in this event.
  PostText(s, 81, u"bad answer", u"line", -1);
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnServerConnectError:bad answer"});
  EXPECT_EQ(s.a().AttemptsLeft(), 2);
  EXPECT_TRUE(s.a().PauseActive());
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
}

TEST(LinkEnd, ALossDuringAReceptionReleasesPttOrPlaysTheDisconnectSound) {
  for (const bool sound : {false, true}) {
    SCOPED_TRACE(sound ? "with the disconnect sound" : "without");
    ServerStage s("", sound ? "[Sounds]\nEnableDisconnect = 1\n" : "");
    s.Work();
    s.a().LogIn();
    s.t().PutStart(u"A");
    s.t().PutData(5);
    s.t().Pass();
    ASSERT_EQ(s.m().LinkState(), LINK_RX);
    ASSERT_TRUE(s.t().Ptt());
    s.t().ClearSeen();
    PostText(s, 81, u"empty networks list", u"", -1);
    EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
    EXPECT_FALSE(s.t().Connect());
    EXPECT_TRUE(s.t().HasEvent("OnProtocolError:empty networks list|"));
    EXPECT_TRUE(s.a().PauseActive());
    // The failure code is the number carried by the posted record.
    EXPECT_EQ(s.a().FailureCode(), -1);
    EXPECT_EQ(s.t().Hooks(), (Strings{"RXSTART 0", "RXSTOP 0"}));
    if (!sound) {
      EXPECT_FALSE(s.t().Ptt());
      EXPECT_TRUE(s.t().Sounds().empty());
    } else {
      EXPECT_EQ(s.t().Sounds(), Strings{std::to_string(csnd_Disconnect) + "|0"});
      // PTT is held through the sound and released only when the sound's source has ended and its
      // audio is out. Releasing it with the link would cut the sound off on the air.
      s.t().SoundStarts(csnd_Disconnect);
      EXPECT_TRUE(s.t().Ptt());
      s.t().SoundBlocks(2);
      s.t().SoundSourceEnds();
      s.t().AllAudioOut();
      EXPECT_FALSE(s.t().Ptt());
    }
    s.t().CheckInvariants("lost");
    s.t().CheckPoolBack();
  }
}

TEST(LinkEnd, TheDisconnectSoundEndsItsPttDespiteTheLostReceptionsLeftovers) {
  ServerStage s("", "[Sounds]\nEnableDisconnect = 1\nEnableRoger = 0\n");
  s.Work();
  s.a().LogIn();
  s.t().PutStart(u"A");
  s.t().PutData(3);
  s.t().Pass();
  ASSERT_EQ(s.m().LinkState(), LINK_RX);
  PostText(s, 81, u"lost", u"", -1);
  ASSERT_EQ(s.t().Sounds(), Strings{std::to_string(csnd_Disconnect) + "|0"});
  // What the protocol queues as the link goes: the reception's stop.
  s.t().PutStop();
  s.t().SoundStarts(csnd_Disconnect);
  ASSERT_TRUE(s.t().Ptt());
  s.t().SoundBlocks(2);
  s.t().SoundSourceEnds();
  s.t().AllAudioOut();
  EXPECT_FALSE(s.t().Ptt());
  EXPECT_EQ(s.m().SoundMode(), msm_Normal);
  EXPECT_EQ(s.m().FlatQueue().Count(), 0);
  EXPECT_TRUE(s.t().LoopErrors().empty());
  s.t().CheckPoolBack();
}

// An own transmission in state 6.
void Transmitting(ServerStage& s) {
  // The steps follow the normal way to a transmission: a login, a carrier that asks, and code 97
  // as the approval. The clear at the end removes the events and calls so far, but the hook list
  // of the tests below still begins with the start made here.
  s.Work();
  s.a().LogIn();
  s.a().CarrierBegins();
  s.t().Post(97);
  ASSERT_EQ(s.m().LinkState(), LINK_TX);
  s.t().ClearSeen();
}

TEST(LinkEnd, SilenceDuringAnOwnTransmissionEndsItAndPauses) {
  for (const bool transit : {false, true}) {
    SCOPED_TRACE(transit ? "an end sound goes to the network" : "no sound");
    ServerStage s;
    Transmitting(s);
    // The sound mode is set by hand to stand for an end sound on its way to the network. The
    // link's end must bring it back to normal in both runs, or the engine would stay in a mode
    // whose transmission is gone.
    if (transit) s.a().SetSoundMode(msm_Transit);
    // [Internet] ActivityTimeout not given: 8 s without the server.
    s.a().Pass(s.rig().Advance(8000));
    s.rig().Pump();
    // The first error is read only when the check fails, so indexing the list needs no test of its
    // own.
    EXPECT_TRUE(s.t().LoopErrors().empty()) << s.t().LoopErrors()[0];
    const Strings calls = s.t().ProtocolCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "EndTx"), calls.end());
    EXPECT_EQ(s.t().Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
    EXPECT_TRUE(s.t().HasEvent("OnServerTimeoutHard"));
    EXPECT_TRUE(s.t().HasEvent("OnServerTimedOut"));
    EXPECT_TRUE(s.t().HasEvent("OnTxStopped:0|0|0|0"));
    EXPECT_TRUE(s.a().PauseActive());
    EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
    EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    EXPECT_FALSE(s.t().Light());
    EXPECT_EQ(s.a().TxResult(), 1);
  }
}

TEST(LinkEnd, TheSessionLimitEndsTheLinkAtItsThirdSecond) {
  for (const bool transit : {false, true}) {
    SCOPED_TRACE(transit ? "an end sound goes to the network" : "no sound");
    ServerStage s;
    Transmitting(s);
    s.a().ArmSession(3, s.rig().Now());
    if (transit) s.a().SetSoundMode(msm_Transit);
    // The limit of 3 seconds is taken to the millisecond: at 2999 ms the session goes on, and at
    // 3000 ms it ends the transmission and the link. The silence limit of 8 seconds is not
    // reached, so the session alone explains the end.
    s.a().Pass(s.rig().Advance(2999));
    s.rig().Pump();
    EXPECT_FALSE(s.t().HasEvent("OnSessionExpired"));
    s.a().Pass(s.rig().Advance(1));
    s.rig().Pump();
    EXPECT_TRUE(s.t().LoopErrors().empty()) << s.t().LoopErrors()[0];
    EXPECT_TRUE(s.t().HasEvent("OnSessionExpired"));
    EXPECT_TRUE(s.t().HasEvent("OnDisconnected"));
    EXPECT_EQ(s.t().Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
    EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
    EXPECT_TRUE(s.a().PauseActive());
    EXPECT_EQ(s.a().SessionLeft(), 0);
  }
}

TEST(LinkEnd, ADisconnectDuringAnOwnTransmissionEndsIt) {
  ServerStage s;
  Transmitting(s);
  s.t().Post(4);
  const Strings calls = s.t().ProtocolCalls();
  // The failure counters are reset before anything else is sent. For the end of the transmission
  // and the disconnect only their presence is checked, not their order.
  EXPECT_EQ(calls.front(), "ResetFailureCounters");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "EndTx"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Disconnect"), calls.end());
  EXPECT_EQ(s.t().Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
  EXPECT_TRUE(s.t().HasEvent("OnDisconnecting"));
  EXPECT_TRUE(s.t().HasEvent("OnDisconnected"));
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
  EXPECT_FALSE(s.t().Connect());
  EXPECT_FALSE(s.t().Light());
  EXPECT_TRUE(s.a().PauseActive());
}

// ==== The checker's report ===================================================

TEST(MainServerOnline, OnMainTheReportIsStaleAndTheLinkStays) {
  ServerStage s;
  s.Work();
  s.a().LogIn();
  s.t().ClearSeen();
  // The checker is stopped in any case, but on main there is nothing to go back to. Taking the
  // report as a reason to reconnect would drop a working link.
  s.t().Post(59, 0, 0);
  EXPECT_EQ(s.m().LinkState(), LINK_IDLE);
  EXPECT_EQ(s.Count("checker", "StopCheck"), 1u);
  EXPECT_EQ(s.Count("protocol", "Disconnect"), 0u);
  EXPECT_FALSE(s.a().PauseActive());
  EXPECT_TRUE(s.ChoiceEvents().empty());
}

TEST(MainServerOnline, OnTheBackupTheLinkGoesBackToMain) {
  ServerStage s;
  s.Work();
  // The lock is set without applying an address, so no target is recorded yet. The one target at
  // the end is then the address of the next attempt, chosen after the pause.
  s.server().SetBackupLock(true);
  s.a().LogIn();
  s.t().ClearSeen();
  s.t().Post(59, 0, 0);
  EXPECT_FALSE(s.server().BackupLock());
  EXPECT_EQ(s.ChoiceEvents(), Strings{"OnBackupServerMode:0"});
  EXPECT_EQ(s.Count("checker", "StopCheck"), 1u);
  EXPECT_EQ(s.Count("protocol", "Disconnect"), 1u);
  EXPECT_EQ(s.m().LinkState(), LINK_DISCONNECTED);
  EXPECT_TRUE(s.a().PauseActive());
  // The next attempt goes to main.
  s.a().Pass(s.rig().Advance(5000));
  EXPECT_EQ(s.Targets(), Strings{"main.example|5300|TEST|0"});
}

// ==== Setters ================================================================

TEST(ServerSetters, ClampsAndTheGuardTimeOnlyOnAChange) {
  ServerStage s;
  TZUVManager& m = s.m();
  // The setters bring a value into its range instead of refusing it: 1 becomes 2 and 11 becomes
  // 10. The count also refills the attempts at once, so a lower count takes effect in the current
  // round.
  m.SetServerReconnectCount(1);
  EXPECT_EQ(s.a().ReconnectCount(), 2);
  EXPECT_EQ(s.a().AttemptsLeft(), 2);
  m.SetServerReconnectCount(11);
  EXPECT_EQ(s.a().ReconnectCount(), 10);
  m.SetServerReconnectInterval(100);
  EXPECT_EQ(s.a().ReconnectIntervalMs(), 3000u);
  m.SetServerReconnectInterval(400000);
  EXPECT_EQ(s.a().ReconnectIntervalMs(), 300000u);
  EXPECT_EQ(s.a().GuardMinutes(), 20);
  m.SetInvalidStaticPasswordGuardTime(1);
  EXPECT_EQ(s.a().GuardMinutes(), 2);
  EXPECT_EQ(s.a().GuardMs(), 120000u);
  // The guard time is limited to 2 to 120 minutes, so 500 minutes become 7200000 ms.
  m.SetInvalidStaticPasswordGuardTime(500);
  EXPECT_EQ(s.a().GuardMs(), 120u * 60000u);
  m.SetManagerLatency(70000);
  EXPECT_EQ(s.a().ManagerLatencyMs(), 60000);
  m.SetPretendAsVersion(2012000);
  EXPECT_EQ(m.ProtocolPort().PretendAsVersion(), 2012000);
  // The new network does not reach the protocol by itself here; it is part of the target when the
  // address is applied next.
  m.SetNetwork(u"OTHER");
  s.a().ApplyServerAddress();
  EXPECT_EQ(s.Targets(), Strings{"main.example|5300|OTHER|0"});
  // From another thread while the engine runs: refused.
  m.Start();
  // Both values were acceptable before the start, so the raise comes from the running thread and
  // not from the value. The abort and the run to the end follow because the engine thread has to
  // finish before the stage is destroyed.
  EXPECT_THROW(m.SetServerReconnectCount(5), EZUVRunError);
  EXPECT_THROW(m.SetServer(nullptr), EZUVRunError);
  m.Abort();
  m.RunEventsUntilEnded();
}

}  // namespace
