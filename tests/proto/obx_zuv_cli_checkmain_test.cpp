#include "proto/obx_zuv_cli_checkmain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/proto/link_check_test_util.h"
#include "tests/proto/login_test_util.h"
#include "tests/support/fake_zuv/fake_zuv_login.h"
#include "tests/support/fake_zuv/fake_zuv_server.h"
#include "tests/support/loopback_peer.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::ConnectionScript;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using linkcheck::Clock;
using linkcheck::EventLog;
using linkcheck::Millis;
using linkcheck::MsBetween;

const std::string kProbe2014004 =
    "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
    "<NN></NN><CT></CT><NT></NT>\r\n";
const std::string kServerInfo = "<SV>1</SV><AL>WRONG</AL>";

// ---- Without a thread ------------------------------------------------------

TEST(CheckRequest, IsTheAnonymous111ByteLine) {
  ASSERT_EQ(kProbe2014004.size(), 111u);
  for (const char16_t* charset : {u"UTF-8", u"ASCII", u"CP1251"}) {
    TAnsiUnicodeConverter conv;
    conv.SetCharset(charset);
    EXPECT_TRUE(logintest::SameBytes(BuildCheckRequest(2014004, conv), kProbe2014004));
  }
}

TEST(CheckAnswer, LineTable) {
  struct TCase {
    const char* Line1;
    const char* Line2;
    const char* Error;  // nullptr: a Zuv server
  };
  const TCase cases[] = {
      {"2014004", "<SV>1</SV><AL>WRONG</AL>", nullptr},
      {"2012000", " <AL></AL>\t<X>y</X> <SV>2</SV>", nullptr},
      {"abc", "<SV>1</SV><AL>WRONG</AL>",
       "Invalid server response: Invalid last client version: \"abc\""},
      {"", "<SV>1</SV><AL>WRONG</AL>", "Invalid server response: Invalid last client version"},
      {"20140O4", "<SV>1</SV><AL>WRONG</AL>",
       "Invalid server response: Invalid last client version: \"20140O4\""},
      {"2014004", "<SV>2014004</SV>",
       "Invalid server response: Could be not ZUV server: \"<SV>2014004</SV>\""},
      {"2014004", "<AL>x</AL>", "Invalid server response: Could be not ZUV server: \"<AL>x</AL>\""},
      {"2014004", "", "Invalid server response: Could be not ZUV server"},
      {"2014004", "HTTP/1.1 400 Bad Request",
       "Invalid server response: Could be not ZUV server: \"HTTP/1.1 400 Bad Request\""},
      {"2014004", "<SV>1</SV><AL>x</A",
       "Invalid server response: Could be not ZUV server: \"<SV>1</SV><AL>x</A\""},
      {"2014004", "<sv>1</sv><al>x</al>",
       "Invalid server response: Could be not ZUV server: \"<sv>1</sv><al>x</al>\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Line1) + " / " + c.Line2);
    if (c.Error == nullptr) {
      EXPECT_NO_THROW(ValidateCheckAnswer(c.Line1, c.Line2));
      continue;
    }
    try {
      ValidateCheckAnswer(c.Line1, c.Line2);
      ADD_FAILURE() << "no exception";
    } catch (const EZUVErrorInvalidServerResponse& e) {
      EXPECT_STREQ(e.what(), c.Error);
    }
  }
}

// ---- The thread against fake servers -----------------------------------------

struct TResult {
  uint8_t Side;
  std::u16string Host;
  int32_t Port;
  bool Online;
  std::u16string Text;
  Clock::time_point Time;
};
struct TOnline {
  uint8_t Side;
  size_t AfterResults;  // results seen when it fired
};

// A server that answers a probe with two lines and closes.
ConnectionScript Answer(const std::string& line1, const std::string& line2) {
  ConnectionScript s;
  s.on_item = [line1, line2](FakeConnection& c, const ClientItem& item) {
    if (item.line.compare(0, 3, "CT:") != 0) return;
    c.SendAnswerLines(line1, line2);
    c.Close();
  };
  return s;
}
ConnectionScript Online() {
  return Answer("2014004", kServerInfo);
}

// The engine's side of a checker: settings, maker, server entry, login info,
// link attributes, and the three events logged.
class CheckerRig {
 public:
  explicit CheckerRig(uint32_t pause_ms = 100, uint32_t unit_ms = 100, int32_t interval_s = 3,
                      int32_t connect_s = 10, int32_t activity_s = 3)
      : maker_(linkcheck::MakeMaker(activity_s, connect_s)), info_(Account()) {
    setup_.ServerWork.CheckServerInterval = interval_s;
    attr_.SetServer(&server_);
    attr_.SetLoginInfo(&info_);
    attr_.SetVersion(2014004);
    checker_ = std::make_unique<TZUVCheckMain>(*maker_, setup_, pause_ms, unit_ms);
    checker_->OnCheckResult = [this](uint8_t side, const std::u16string& host, int32_t port,
                                     bool online, const std::u16string& text) {
      results_.Add(TResult{side, host, port, online, text, Clock::now()});
    };
    checker_->OnServerOnline = [this](uint8_t side) {
      online_.Add(TOnline{side, results_.Size()});
    };
    checker_->OnError = [this](const std::u16string& text) { errors_.Add(text); };
    checker_->SetServerContext(&attr_);
  }

  static TZUVAccount Account() {
    TZUVAccount a;
    a.CharsetName = u"UTF-8";
    a.EMailAddress = u"joe@example.org";
    return a;
  }
  void SetMain(uint16_t port) {
    server_.SetHost(u"127.0.0.1");
    server_.SetPort(port);
  }
  void SetBackup(uint16_t port) { server_.SetBackupAddress(u"127.0.0.1", port); }

  TZUVCheckMain& Checker() { return *checker_; }
  TZUVServer& Server() { return server_; }
  TZUVLinkAttr& Attr() { return attr_; }
  EventLog<TResult>& Results() { return results_; }
  EventLog<TOnline>& Onlines() { return online_; }
  EventLog<std::u16string>& Errors() { return errors_; }
  void Destroy() { checker_.reset(); }

 private:
  TZUVSetupData setup_;
  std::unique_ptr<TZUVConnectionMaker> maker_;
  TZUVServer server_;
  TZUVLoginInfo info_;
  TZUVLinkAttr attr_;
  EventLog<TResult> results_;
  EventLog<TOnline> online_;
  EventLog<std::u16string> errors_;
  std::unique_ptr<TZUVCheckMain> checker_;  // last: its thread goes first
};

TEST(CheckMainThreaded, StartsIdleAndClampsTheInterval) {
  struct TCase {
    int32_t Setting;
    int32_t Seconds;
  };
  const TCase cases[] = {{-1, 10}, {0, 10},  {1, 3},     {2, 3},
                         {3, 3},   {60, 60}, {300, 300}, {1000, 300}};
  for (const TCase& c : cases) {
    CheckerRig rig(kCheckPauseMs, 1000, c.Setting);
    EXPECT_EQ(rig.Checker().IntervalSec(), c.Seconds) << c.Setting;
    EXPECT_EQ(rig.Checker().IntervalMs(), static_cast<uint32_t>(c.Seconds) * 1000u) << c.Setting;
    rig.Checker().SetInterval(c.Setting);
    EXPECT_EQ(rig.Checker().IntervalSec(), c.Seconds) << c.Setting;
    EXPECT_EQ(rig.Checker().Mode(), chkm_Idle);
    EXPECT_EQ(rig.Checker().Side(), chks_Main);
    EXPECT_EQ(rig.Checker().Counter(), 3);
  }
  CheckerRig rig;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Checker().Started(); }));
  EXPECT_FALSE(rig.Checker().Finished());
  rig.Checker().Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Checker().Finished(); }));
  EXPECT_EQ(rig.Results().Size(), 0u);
}

// The probe reaches a server that is in the middle of a normal login.
TEST(CheckMainThreaded, SendsTheAnonymousProbeAndReportsOnline) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  // A client logs in and stops before its ready line.
  const int login = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(login, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(fake.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(login, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(testsupport::WriteAllFd(
      login,
      "CT:<VX>2014004</VX><EA>joe@example.org</EA><PW>pw</PW><ON>N0CALL</ON><CL>1</CL>"
      "<BC>145.500FM</BC><DS></DS><NN></NN><CT></CT><NT>TEST</NT>\r\n"));
  ASSERT_TRUE(responder.WaitStage(0, LoginStage::AwaitReady, Millis(10000)));

  CheckerRig rig;
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck(7);  // the byte is not used
  FakeConnection* c = fake.WaitConnection(1, Millis(10000));
  ASSERT_NE(c, nullptr);
  const auto probe = c->WaitItem(fakezuv::LineStartsWith("CT:"), Millis(10000), "probe");
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(logintest::SameBytes(probe->bytes, kProbe2014004));
  ASSERT_TRUE(rig.Results().WaitSize(1));
  const TResult r = rig.Results().Entries()[0];
  EXPECT_EQ(r.Side, 0);
  EXPECT_EQ(r.Host, u"127.0.0.1");
  EXPECT_EQ(r.Port, fake.Port());
  EXPECT_TRUE(r.Online);
  EXPECT_EQ(r.Text, u"OK");
  // The checker closed its end once it had the answer.
  EXPECT_TRUE(c->WaitPeerClosed(Millis(10000)));
  EXPECT_EQ(rig.Checker().Mode(), chkm_Main);
  EXPECT_EQ(responder.ProbeCount(), 1u);
  ASSERT_TRUE(responder.Record(1).has_value());
  EXPECT_TRUE(responder.Record(1)->probe);

  // The login goes on undisturbed.
  ASSERT_TRUE(testsupport::WriteAllFd(login, "RX0\r\n"));
  EXPECT_TRUE(responder.WaitStage(0, LoginStage::Done, Millis(10000)));
  close(login);
}

// Every answer of a server, as the check reports it.
TEST(CheckMainThreaded, ReportsEachAnswerAsTheTableSays) {
  struct TCase {
    ConnectionScript Script;
    bool Online;
    std::u16string Text;
  };
  ConnectionScript silent_close;
  silent_close.on_item = [](FakeConnection& c, const ClientItem&) { c.Close(); };
  ConnectionScript one_line;
  one_line.on_item = [](FakeConnection& c, const ClientItem&) {
    c.SendLine("2014004");
    c.Close();
  };
  const std::vector<TCase> cases = {
      {Online(), true, u"OK"},
      {Answer("abc", kServerInfo), false,
       u"Invalid server response: Invalid last client version: \"abc\""},
      {Answer("2014004", "<SV>2014004</SV>"), false,
       u"Invalid server response: Could be not ZUV server: \"<SV>2014004</SV>\""},
      {silent_close, false, u"Socket error (104): Connection reset by peer"},
      {one_line, false, u"Socket error (104): Connection reset by peer"},
      {Answer("2014004", std::string(3000, 'x')), false,
       u"Invalid server response: Could be not ZUV server: \"" + std::u16string(2500, u'x') +
           u"\""},
  };
  FakeZuvServer fake;
  for (size_t i = 0; i < cases.size(); ++i) fake.SetScript(i, cases[i].Script);
  CheckerRig rig(20, 20);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSizeWhileGrowing(cases.size()));
  rig.Checker().StopCheck();
  const auto results = rig.Results().Entries();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].Online, cases[i].Online) << i;
    EXPECT_EQ(results[i].Text, cases[i].Text) << i;
    EXPECT_EQ(results[i].Side, 0) << i;
  }
}

TEST(CheckMainThreaded, ARefusedConnectIsOffline) {
  uint16_t closed_port;
  {
    FakeZuvServer gone;
    closed_port = gone.Port();
  }
  CheckerRig rig;
  rig.SetMain(closed_port);
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSize(1));
  const TResult r = rig.Results().Entries()[0];
  EXPECT_FALSE(r.Online);
  EXPECT_EQ(r.Text, u"Socket error (111): Connection refused");
  EXPECT_EQ(r.Port, closed_port);
}

// Mode 1: three successes a pause apart, then online, then one probe per
// interval, each success online again.
TEST(CheckMainThreaded, CountsThreeSuccessesThenProbesEveryInterval) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  const uint32_t pause = 150;
  const uint32_t unit = 150;  // interval 3 "seconds" = 450 ms
  CheckerRig rig(pause, unit, 3);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSizeWhileGrowing(5));
  rig.Checker().StopCheck();
  const auto r = rig.Results().Entries();
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(r[i].Online) << i;
  EXPECT_GE(MsBetween(r[0].Time, r[1].Time), pause - 10);
  EXPECT_GE(MsBetween(r[1].Time, r[2].Time), pause - 10);
  EXPECT_GE(MsBetween(r[2].Time, r[3].Time), 3 * unit - 10);
  EXPECT_GE(MsBetween(r[3].Time, r[4].Time), 3 * unit - 10);
  ASSERT_TRUE(rig.Onlines().WaitSize(3));
  const auto on = rig.Onlines().Entries();
  EXPECT_EQ(on[0].AfterResults, 3u);
  EXPECT_EQ(on[1].AfterResults, 4u);
  EXPECT_EQ(on[2].AfterResults, 5u);
  for (const TOnline& o : on) EXPECT_EQ(o.Side, 0);
}

// A failure resets the count: the next probe comes after the interval and
// three more successes are needed.
TEST(CheckMainThreaded, AFailureInTheMiddleStartsTheCountAgain) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  fake.SetScript(2, Answer("abc", kServerInfo));
  const uint32_t pause = 100;
  const uint32_t unit = 150;
  CheckerRig rig(pause, unit, 3);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSizeWhileGrowing(6));
  rig.Checker().StopCheck();
  const auto r = rig.Results().Entries();
  const bool want[] = {true, true, false, true, true, true};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r[i].Online, want[i]) << i;
  EXPECT_GE(MsBetween(r[2].Time, r[3].Time), 3 * unit - 10);
  ASSERT_TRUE(rig.Onlines().WaitSize(1));
  const auto on = rig.Onlines().Entries();
  EXPECT_EQ(on[0].AfterResults, 6u);
  EXPECT_EQ(on[0].Side, 0);
}

// Mode 2: the side flips after a failure and after the count reaches 0.
TEST(CheckMainThreaded, AlternatesBetweenMainAndBackup) {
  FakeZuvServer main_fake;
  FakeZuvServer backup_fake;
  LoginResponder main_responder;
  LoginResponder backup_responder;
  main_responder.Attach(main_fake);
  backup_responder.Attach(backup_fake);
  backup_fake.SetScript(0, Answer("abc", kServerInfo));
  CheckerRig rig(30, 30);
  rig.SetMain(main_fake.Port());
  rig.SetBackup(backup_fake.Port());
  rig.Checker().StartAlternateCheck();
  ASSERT_TRUE(rig.Results().WaitSizeWhileGrowing(9));
  rig.Checker().StopCheck();
  const auto r = rig.Results().Entries();
  // main x3 (online 0), backup fails, main x3 (online 0), backup (count
  // already 0: online 1), main (online 0).
  const uint8_t sides[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const bool ok[] = {true, true, true, false, true, true, true, true, true};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(r[i].Side, sides[i]) << i;
    EXPECT_EQ(r[i].Online, ok[i]) << i;
    EXPECT_EQ(r[i].Port, sides[i] == 0 ? main_fake.Port() : backup_fake.Port()) << i;
  }
  ASSERT_TRUE(rig.Onlines().WaitSize(4));
  const auto on = rig.Onlines().Entries();
  EXPECT_EQ(on[0].Side, 0);
  EXPECT_EQ(on[0].AfterResults, 3u);
  EXPECT_EQ(on[1].Side, 0);
  EXPECT_EQ(on[1].AfterResults, 7u);
  EXPECT_EQ(on[2].Side, 1);
  EXPECT_EQ(on[2].AfterResults, 8u);
  EXPECT_EQ(on[3].Side, 0);
  EXPECT_EQ(on[3].AfterResults, 9u);
  EXPECT_EQ(backup_fake.ConnectionCount(), 2u);
}

// StartCheck in mode 1 changes nothing: counter and side stay.
TEST(CheckMainThreaded, StartCheckInModeOneKeepsTheCount) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  CheckerRig rig(100, 1000, 300);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Onlines().WaitSize(1, Millis(20000)));
  EXPECT_EQ(rig.Checker().Counter(), 0);
  rig.Checker().StartCheck();
  // The wake ends the interval's wait, so a probe runs at once: the count
  // stays 0 and it is online again.
  ASSERT_TRUE(rig.Onlines().WaitSize(2, Millis(10000)));
  EXPECT_EQ(rig.Checker().Counter(), 0);
  EXPECT_EQ(rig.Checker().Mode(), chkm_Main);
}

// More commands than one pass takes: the rest are applied at once, also
// when the first sixteen leave the checker idle.
TEST(CheckMainThreaded, CommandsBeyondOnePassAreNotStranded) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  CheckerRig rig(20, 1000, 300);
  rig.SetMain(fake.Port());
  std::atomic<bool> pushed{false};
  auto log = rig.Checker().OnCheckResult;
  // Pushed on the checker's own thread, so all seventeen wait together.
  rig.Checker().OnCheckResult = [&, log](uint8_t side, const std::u16string& host, int32_t port,
                                         bool online, const std::u16string& text) {
    log(side, host, port, online, text);
    if (pushed.exchange(true)) return;
    for (int i = 0; i < kCheckerCommandsPerPass; ++i) rig.Checker().StopCheck();
    rig.Checker().StartAlternateCheck();
  };
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSize(2));
  EXPECT_EQ(rig.Checker().Mode(), chkm_Alternate);
}

// The checker's own wake during a connect is no result: no event, counter
// and side unchanged; the thread goes on at once.
TEST(CheckMainThreaded, CommandsDuringAHeldConnectGiveNoResult) {
  linkcheck::HeldListener held;
  if (!held.Held()) GTEST_SKIP() << "SYNs are not dropped here";
  CheckerRig rig(100, 100, 3, 30);
  rig.SetMain(held.Port());
  const int base = held.Pending();

  rig.Checker().StartCheck();
  ASSERT_TRUE(held.WaitClientPending(base));
  const auto t0 = Clock::now();
  rig.Checker().StartCheck();  // a no-op in mode 1: the check starts over
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.Pending() > base; }));
  rig.Checker().StopCheck();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return rig.Checker().Mode() == chkm_Idle && held.Pending() == base; }));
  EXPECT_LT(MsBetween(t0, Clock::now()), 5000);  // far below the 30-s connect time-out
  EXPECT_EQ(rig.Checker().Counter(), 3);
  EXPECT_EQ(rig.Checker().Side(), chks_Main);

  rig.Checker().StartCheck();
  ASSERT_TRUE(held.WaitClientPending(base));
  const auto t1 = Clock::now();
  rig.Checker().Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Checker().Finished(); }));
  EXPECT_LT(MsBetween(t1, Clock::now()), 5000);
  rig.Destroy();
  EXPECT_EQ(rig.Results().Size(), 0u);
  EXPECT_EQ(rig.Errors().Size(), 0u);
}

// A check past its connect completes: a stop waits for it.
TEST(CheckMainThreaded, ACheckPastItsConnectCompletes) {
  FakeZuvServer fake;
  std::atomic<FakeConnection*> waiting{nullptr};
  ConnectionScript hold;
  hold.on_item = [&](FakeConnection& c, const ClientItem&) { waiting.store(&c); };
  fake.SetScript(0, hold);
  CheckerRig rig(100, 100);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting.load() != nullptr; }));
  rig.Checker().StopCheck();
  waiting.load()->SendAnswerLines("2014004", kServerInfo);
  ASSERT_TRUE(rig.Results().WaitSize(1));
  EXPECT_TRUE(rig.Results().Entries()[0].Online);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Checker().Mode() == chkm_Idle; }));
  EXPECT_EQ(fake.ConnectionCount(), 1u);
}

// Without a server entry a pass fails: OnError with the class, and the
// next try only after the pause.
TEST(CheckMainThreaded, APassWithoutServerReportsTheErrorAndPauses) {
  CheckerRig rig(300, 100);
  rig.Checker().SetServerContext(nullptr);
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Errors().WaitSize(2));
  rig.Checker().StopCheck();
  EXPECT_EQ(rig.Errors().Entries()[0], u"Exception: server is not assigned");
  // Two errors in at least one pause, not a tight loop.
  EXPECT_LE(rig.Errors().Size(), 3u);
  EXPECT_EQ(rig.Results().Size(), 0u);
}

// The real values: three probes 3 s apart, online, then the next probe after
// CheckServerInterval 3.
TEST(CheckMainThreaded, RealPauseAndInterval) {
  FakeZuvServer fake;
  LoginResponder responder;
  responder.Attach(fake);
  CheckerRig rig(kCheckPauseMs, 1000, 3);
  rig.SetMain(fake.Port());
  rig.Checker().StartCheck();
  ASSERT_TRUE(rig.Results().WaitSizeWhileGrowing(4));
  rig.Checker().StopCheck();
  const auto accepts = fake.AcceptTimes();
  const auto results = rig.Results().Entries();
  ASSERT_GE(accepts.size(), 4u);
  // The pause runs from a probe's result to the next probe's connect; the
  // probe's own exchange is not part of it.
  const int64_t late = testsupport::BuildBound(Millis(300)).count();
  for (size_t i = 1; i < 4; ++i) {
    const int64_t gap = MsBetween(results[i - 1].Time, accepts[i]);
    EXPECT_GE(gap, 2990) << i;
    EXPECT_LE(gap, 3000 + late) << i;
  }
  ASSERT_TRUE(rig.Onlines().WaitSize(2));
  EXPECT_EQ(rig.Onlines().Entries()[0].AfterResults, 3u);
}

// The engine's thread drives the checker while a protocol thread rewrites
// the backup address, marks the entry used and changes the version: no race,
// and every probe is one consistent line to one written address.
TEST(CheckMainThreaded, OwnerAndProtocolThreadsMeetNoRace) {
  FakeZuvServer main_fake;
  FakeZuvServer backup_a;
  FakeZuvServer backup_b;
  // One responder per server: it keeps its records by connection number.
  LoginResponder responders[3];
  responders[0].Attach(main_fake);
  responders[1].Attach(backup_a);
  responders[2].Attach(backup_b);
  // Every probe must come online: a read time-out that holds while the
  // writer thread and the sanitizer slow the fakes' answers down.
  CheckerRig rig(5, 5, 3, 10, 10);
  rig.SetMain(main_fake.Port());
  rig.SetBackup(backup_a.Port());
  std::atomic<bool> stop{false};
  std::thread protocol([&] {
    for (int i = 0; !stop.load(); ++i) {
      rig.Server().SetBackupServer(u"127.0.0.1", i % 2 == 0 ? backup_b.Port() : backup_a.Port());
      rig.Server().MarkUsed(u"NET");
      rig.Attr().SetVersion(i % 2 == 0 ? 2012000 : 2014004);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 300; ++i) {
    rig.Checker().SetInterval(i % 5);
    if (i % 3 == 0) rig.Checker().StartAlternateCheck();
    if (i % 3 == 1) rig.Checker().StopCheck();
    if (i % 3 == 2) rig.Checker().StartCheck();
    (void)rig.Checker().Mode();
    (void)rig.Checker().Finished();
  }
  rig.Checker().StartAlternateCheck();
  const bool enough = rig.Results().WaitSizeWhileGrowing(20);
  stop.store(true);
  protocol.join();
  ASSERT_TRUE(enough) << rig.Results().Size() << " results, " << rig.Errors().Size()
                      << " errors, mode " << int(rig.Checker().Mode());
  rig.Destroy();
  for (const TResult& r : rig.Results().Entries()) {
    EXPECT_TRUE(r.Online) << std::string(r.Text.begin(), r.Text.end());
    EXPECT_EQ(r.Host, u"127.0.0.1");
    if (r.Side == 0) {
      EXPECT_EQ(r.Port, main_fake.Port());
    } else {
      EXPECT_TRUE(r.Port == backup_a.Port() || r.Port == backup_b.Port()) << r.Port;
    }
  }
  const std::string probe2012 =
      "CT:<VX>2012000</VX>" + kProbe2014004.substr(std::string("CT:<VX>2014004</VX>").size());
  for (FakeZuvServer* f : {&main_fake, &backup_a, &backup_b}) {
    for (size_t i = 0; i < f->ConnectionCount(); ++i) {
      const std::string got = f->Connection(i)->Received();
      if (got.empty()) continue;  // a connect the checker dropped
      EXPECT_TRUE(got == kProbe2014004 || got == probe2012) << fakezuv::Escape(got);
    }
  }
}

}  // namespace
