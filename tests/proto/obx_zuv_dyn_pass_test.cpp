// The system-manager client against a fake system manager on loopback.
#include "proto/obx_zuv_dyn_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "net/obx_zuv_conn_mk.h"
#include "tests/proto/link_check_test_util.h"
#include "tests/proto/login_test_util.h"
#include "tests/support/fake_zuv/fake_zuv_manager.h"

namespace {

using fakezuv::FakeConnection;
using fakezuv::FakeSystemManager;
using fakezuv::ManagerAnswer;
using fakezuv::ManagerAnswerKind;
using linkcheck::Clock;
using linkcheck::EventLog;
using linkcheck::Millis;
using linkcheck::MsBetween;

// Runs the system-manager client on its own thread against a scripted fake manager on loopback.
// ManagerRig gives the client a fixed field set and turns each of its events into a line of text
// with a time. A test first sets the manager's answers by connection number, then queues requests
// and waits until the log holds a given number of results. It then compares those texts, the bytes
// the manager received and the connection times. Progress events are logged too but left out of
// the results, so result positions match the order in which requests or tries ended.
std::string Narrow(const std::u16string& s) {
  return UnicodeToUtf8Iconv(s);
}

// How the fake manager meets one connection.
ManagerAnswer Word(const std::string& word) {
  return ManagerAnswer{ManagerAnswerKind::Word, word};
}
// For a registration this counts as an empty answer and ends the request with code 12. It does not
// lead to another try, unlike AcceptAndClose.
ManagerAnswer CloseWithoutAnswer() {
  return ManagerAnswer{ManagerAnswerKind::CloseSilently, ""};
}
ManagerAnswer StaySilent() {
  return ManagerAnswer{ManagerAnswerKind::StaySilent, ""};
}
// The client reports this as a failed exchange through OnThreadError and tries again after its
// pause, which is what the retry tests build on.
ManagerAnswer AcceptAndClose() {
  return ManagerAnswer{ManagerAnswerKind::CloseAtAccept, ""};
}
// A reset after the request is reported for a registration just like a close without an answer:
// code 12 with an empty word.
ManagerAnswer ResetOnRequest() {
  return ManagerAnswer{ManagerAnswerKind::Reset, ""};
}

// These two lines must match the fields set in the ManagerRig constructor, including the hex
// lengths in U8TF. They have no CR LF, because the sent events carry none; comparisons with
// received bytes add it.
const std::string kJoeDP =
    "DP:<EA>joe@example.org</EA><PW>secret</PW><Sr>zuv.example.net</Sr><Pt>5300</Pt>"
    "<U8TF>00Fjoe@example.org106secretD0Fzuv.example.netE045300</U8TF>";
const std::string kJoeIG =
    "IG:<ON>N0CALL, Joe</ON><EA>joe@example.org</EA><BC>145.500FM #88</BC><DS>Test gateway</DS>"
    "<NN>US</NN><CT>Springfield</CT><U8TF>00Fjoe@example.org20BN0CALL, Joe30D145.500FM #8840C"
    "Test gateway502US60BSpringfield</U8TF>";

// The time is taken when the event is logged, so tests can compare it with the times the fake
// manager recorded.
struct TEvent {
  std::string What;
  Clock::time_point Time;
};

// The engine's side: a maker, the client with Joe's fields, every event
// logged as "Name:args".
class ManagerRig {
 public:
  // All fields and handlers are set here before any request is queued, so the client's thread
  // finds them complete when the first request runs.
  explicit ManagerRig(uint16_t manager_port, const std::u16string& charset = u"UTF-8")
      : maker_(linkcheck::MakeMaker(3, 30)) {
    client_ = std::make_unique<TZUVDynamicPassword>(*maker_);
    TZUVDynamicPassword& c = *client_;
    c.SetCharset(charset);
    c.SetEA(u"joe@example.org");
    c.SetPW(u"secret");
    c.SetON(u"N0CALL, Joe");
    c.SetBC(u"145.500FM #88");
    c.SetDS(u"Test gateway");
    c.SetNN(u"US");
    c.SetCT(u"Springfield");
    c.SetServerHost(u"zuv.example.net");
    c.SetServerPort(5300);
    c.SetManagerHost(u"127.0.0.1");
    c.SetManagerPort(manager_port);
    c.SetUseProxy(1);
    // The handlers copy this lambda, which holds the rig's address. The rig must therefore stay in
    // place, and its log must outlive the client.
    auto log = [this](const std::string& what) { events_.Add(TEvent{what, Clock::now()}); };
    c.OnProxyError = [log](uint8_t code, const std::u16string& t) {
      // std::to_string takes the uint8_t code as an int, so 13 is logged as "13" and not as a
      // character.
      log("ProxyError:" + std::to_string(code) + "|" + Narrow(t));
    };
    c.OnConnectError = [log](const std::u16string& t) { log("ConnectError:" + Narrow(t)); };
    c.OnManagerError = [log](uint8_t code, const std::u16string& t, const std::u16string& a) {
      log("ManagerError:" + std::to_string(code) + "|" + Narrow(t) + "|" + Narrow(a));
    };
    c.OnThreadError = [log](const std::u16string& t) { log("ThreadError:" + Narrow(t)); };
    c.OnPasswordRequestSent = [log](const std::u16string& t) { log("DPSent:" + Narrow(t)); };
    c.OnRegistrationSent = [log](const std::u16string& t) { log("IGSent:" + Narrow(t)); };
    c.OnRegistered = [log] { log("Registered"); };
    c.OnPasswordReceived = [log](const std::u16string& t) { log("Received:" + Narrow(t)); };
    c.OnPasswordRejected = [log](const std::u16string& t) { log("Rejected:" + Narrow(t)); };
    c.OnConnected = [log] { log("Connected"); };
  }

  TZUVDynamicPassword& Client() { return *client_; }
  EventLog<TEvent>& Events() { return events_; }
  // Deletes the client but keeps the log, so a test can read the results once no further event can
  // be added to them.
  void Destroy() { client_.reset(); }

  // The events other than the progress ones (sent lines, connected).
  std::vector<std::string> Results() const {
    // Filters a snapshot of the log. Index i is the result with that number since the rig was
    // made, not a position in the full log.
    std::vector<std::string> out;
    for (const TEvent& e : events_.Entries()) {
      if (IsResult(e.What)) out.push_back(e.What);
    }
    return out;
  }
  // The count n is the total since the rig was made, not the number still to come. Tests also use
  // it the other way round: a false return after the full bound shows that no further result
  // arrived.
  bool WaitResults(size_t n, Millis bound = Millis(15000)) const {
    return events_.WaitFor(ResultsReach(n), bound);
  }
  // The same through tries and pauses: for as long as events keep coming,
  // false only when none came for quiet.
  bool WaitResultsWhileArriving(size_t n, Millis quiet = Millis(10000)) const {
    return events_.WaitWhileGrowing(ResultsReach(n), quiet);
  }
  // The first event whose name begins with prefix, or nullptr.
  static const TEvent* Find(const std::vector<TEvent>& v, const std::string& prefix) {
    // The pointer leads into the vector passed in, so callers keep their copy of the entries in a
    // named variable while they use it.
    for (const TEvent& e : v) {
      if (e.What.compare(0, prefix.size(), prefix) == 0) return &e;
    }
    return nullptr;
  }

 private:
  static bool IsResult(const std::string& what) {
    // "DPSent" and "IGSent" are compared by their first 6 characters because the request line
    // follows them. "Connected" must match whole, which keeps "ConnectError:" among the results.
    return what.compare(0, 6, "DPSent") != 0 && what.compare(0, 6, "IGSent") != 0 &&
           what != "Connected";
  }
  static std::function<bool(const std::vector<TEvent>&)> ResultsReach(size_t n) {
    // n is captured by value because the predicate is still used after this function has returned.
    // It recounts the whole log on every call and so needs no state of its own.
    return [n](const std::vector<TEvent>& v) {
      size_t k = 0;
      for (const TEvent& e : v) k += IsResult(e.What) ? 1 : 0;
      return k >= n;
    };
  }

  // Members are destroyed in reverse order. The client was built on this maker and logs into
  // events_, so both must be declared before it.
  std::unique_ptr<TZUVConnectionMaker> maker_;
  EventLog<TEvent> events_;
  std::unique_ptr<TZUVDynamicPassword> client_;  // last: its thread goes first
};

// Every answer of the manager, as the client reports it, for both requests.
TEST(DynPassThreaded, AnswerTable) {
  struct TCase {
    bool Password;  // "DP:", else "IG:"
    ManagerAnswer Answer;
    std::string Result;
  };
  // White space around the word is dropped, as the Zx9 row shows. A rejection reports the password
  // that was sent, "secret", and not the manager's word. "ERROR" consists of letters only and so
  // passes as a password.
  const std::vector<TCase> cases = {
      {true, Word("Abc123"), "Received:Abc123"},
      {true, Word("A1"), "Received:A1"},
      {true, Word("  Zx9 \t"), "Received:Zx9"},
      {true, Word("A"), "Rejected:secret"},
      {true, Word("ab-12"), "Rejected:secret"},
      {true, Word("ERROR"), "Received:ERROR"},
      {true, Word(""), "ManagerError:11|no answer|"},
      {true, Word("-"), "ManagerError:11|no answer|-"},
      {false, Word("OK"), "Registered"},
      {false, Word("NU"),
       "ManagerError:13|Callsign/User \"N0CALL, Joe\" already in use by someone else|NU"},
      {false, Word("NOK"), "ManagerError:14|Wrong auth value(s) or user is online|NOK"},
      {false, Word("XYZ"), "ManagerError:12|got unknown answer|\"XYZ\""},
      {false, CloseWithoutAnswer(), "ManagerError:12|got unknown answer|\"\""},
      {false, ResetOnRequest(), "ManagerError:12|got unknown answer|\"\""},
  };
  FakeSystemManager manager;
  // Case i is tied to connection i. This holds only while each request makes exactly one
  // connection; a retry would shift all later answers.
  for (size_t i = 0; i < cases.size(); ++i) manager.SetAnswerFor(i, cases[i].Answer);
  ManagerRig rig(manager.Port());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Result);
    if (cases[i].Password) {
      rig.Client().QueuePasswordRequest();
    } else {
      rig.Client().QueueRegistration();
    }
    ASSERT_TRUE(rig.WaitResults(i + 1));
    EXPECT_EQ(rig.Results()[i], cases[i].Result);
    // The result event alone is not enough to go on: queueing while a request still runs raises
    // "busy", so the loop waits for the idle state first.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Client().RequestState() == dps_Idle; }));
    if (cases[i].Password && cases[i].Result.compare(0, 9, "Received:") == 0) {
      // "Received:" has 9 characters, so substr(9) is the password itself.
      EXPECT_EQ(Narrow(rig.Client().ReceivedPassword()), cases[i].Result.substr(9));
    } else if (cases[i].Password) {
      // After a rejection or a missing answer the stored password is empty. The row with "A"
      // checks this right after Zx9 was received, so an earlier password must not remain.
      EXPECT_EQ(rig.Client().ReceivedPassword(), u"");
    }
  }
  // One connection per case proves that no answer in the table, not even the close or the reset,
  // caused another try.
  EXPECT_EQ(manager.Server().ConnectionCount(), cases.size());
  EXPECT_TRUE(logintest::SameBytes(manager.Server().Connection(0)->Received(), kJoeDP + "\r\n"));
  // Row 8 is the first registration, after the eight password rows 0 to 7.
  EXPECT_TRUE(logintest::SameBytes(manager.Server().Connection(8)->Received(), kJoeIG + "\r\n"));
}

TEST(DynPassThreaded, SendsExactLinesInUtf8AndCp1251) {
  for (const char16_t* charset : {u"UTF-8", u"CP1251"}) {
    SCOPED_TRACE(Narrow(charset));
    FakeSystemManager manager;
    manager.SetAnswer(Word("OK"));
    ManagerRig rig(manager.Port(), charset);
    rig.Client().SetON(u"\u0418\u0432\u0430\u043d");  // Ivan in Cyrillic
    rig.Client().QueueRegistration();
    ASSERT_TRUE(rig.WaitResults(1));
    // The answer is changed only after the registration has reported its result, so "OK" has
    // already served the first connection.
    manager.SetAnswer(Word("Abc123"));
    rig.Client().QueuePasswordRequest();
    ASSERT_TRUE(rig.WaitResults(2));
    const bool cyr = std::u16string(charset) == u"CP1251";
    // Only the tagged callsign depends on the charset: 4 bytes in CP1251, 8 in UTF-8. The U8TF
    // item below is the same in both rounds, with length 08.
    const std::string on = cyr ? "\xc8\xe2\xe0\xed" : "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd";
    const std::string ig = "IG:<ON>" + on +
                           "</ON><EA>joe@example.org</EA><BC>145.500FM #88</BC><DS>Test "
                           "gateway</DS><NN>US</NN><CT>Springfield</CT><U8TF>00Fjoe@example.org"
                           "208\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"
                           "30D145.500FM #8840CTest gateway502"
                           "US60BSpringfield</U8TF>\r\n";
    ASSERT_EQ(manager.Server().ConnectionCount(), 2u);
    EXPECT_TRUE(logintest::SameBytes(manager.Server().Connection(0)->Received(), ig));
    // The password line has no callsign and its fields are plain ASCII, so the same bytes are
    // expected for both charsets.
    EXPECT_TRUE(logintest::SameBytes(manager.Server().Connection(1)->Received(), kJoeDP + "\r\n"));
    // The sent events carry the lines without CR LF, as text.
    const auto ev = rig.Events().Entries();
    const TEvent* dp = ManagerRig::Find(ev, "DPSent:");
    const TEvent* igs = ManagerRig::Find(ev, "IGSent:");
    ASSERT_NE(dp, nullptr);
    ASSERT_NE(igs, nullptr);
    EXPECT_EQ(dp->What, "DPSent:" + kJoeDP);
    // The line as text in the manager's charset: the Cyrillic callsign
    // reads back whole (the UTF-8 bytes of U8TF only in the UTF-8 case).
    const std::string ig_text = ig.substr(0, ig.size() - 2);
    if (cyr) {
      // Narrow turns the event text into UTF-8, so the callsign sent as 4 CP1251 bytes shows up
      // here as 8 bytes.
      const std::string head = "IGSent:IG:<ON>\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd</ON><EA>";
      EXPECT_EQ(igs->What.substr(0, head.size()), head);
    } else {
      EXPECT_EQ(igs->What, "IGSent:" + ig_text);
    }
  }
}

// A failed exchange is tried again after the pause, one OnThreadError each,
// until the manager answers; then the request ends once.
TEST(DynPassThreaded, RetriesAfterAPauseUntilAnswered) {
  FakeSystemManager manager;
  manager.SetAnswerFor(0, AcceptAndClose());
  manager.SetAnswerFor(1, AcceptAndClose());
  manager.SetAnswerFor(2, Word("Abc123"));
  ManagerRig rig(manager.Port());
  rig.Client().QueuePasswordRequest();
  // Three results are due: one OnThreadError for each of the two closed connections, then the
  // password.
  ASSERT_TRUE(rig.WaitResultsWhileArriving(3));
  const auto results = rig.Results();
  // Only the 12 characters of "ThreadError:" are compared, which leaves the wording of the error
  // open.
  EXPECT_EQ(results[0].compare(0, 12, "ThreadError:"), 0) << results[0];
  EXPECT_EQ(results[1].compare(0, 12, "ThreadError:"), 0) << results[1];
  EXPECT_EQ(results[2], "Received:Abc123");
  const auto accepts = manager.ConnectionTimes();
  ASSERT_EQ(accepts.size(), 3u);
  // The pause is 3 s; the limit is 10 ms lower to allow for small differences between the clocks
  // and the recorded times.
  EXPECT_GE(MsBetween(accepts[0], accepts[1]), 2990);
  EXPECT_GE(MsBetween(accepts[1], accepts[2]), 2990);
  EXPECT_EQ(manager.MaxConnectionsPerSecond(), 1u);
  // Every try sends the whole line again (a closed one may not take it).
  const auto requests = manager.Requests();
  ASSERT_FALSE(requests.empty());
  // The last request seen must come from connection 2, the one that was answered. The first two
  // may have been closed before their line was taken.
  EXPECT_EQ(requests.back().connection, 2u);
  for (const auto& r : requests) EXPECT_EQ(r.bytes, kJoeDP + "\r\n");
  // Done: no further connection, no further event.
  EXPECT_FALSE(rig.WaitResults(4, Millis(3500)));
  EXPECT_EQ(manager.Server().ConnectionCount(), 3u);
}

// A manager that stays silent: the read times out (ActivityTimeout 3 s),
// which is one failed exchange like any other.
TEST(DynPassThreaded, ASilentManagerTimesOutAndIsAskedAgain) {
  FakeSystemManager manager;
  manager.SetAnswerFor(0, StaySilent());
  manager.SetAnswerFor(1, Word("OK"));
  ManagerRig rig(manager.Port());
  rig.Client().QueueRegistration();
  ASSERT_TRUE(rig.WaitResultsWhileArriving(2));
  const std::vector<std::string> want = {"ThreadError:Read timed out", "Registered"};
  EXPECT_EQ(rig.Results(), want);
  const auto accepts = manager.ConnectionTimes();
  ASSERT_EQ(accepts.size(), 2u);
  // The first connection lasts for the 3 s read time-out and the pause follows it, so the second
  // accept comes at least 5990 ms after the first.
  EXPECT_GE(MsBetween(accepts[0], accepts[1]), 3000 + 2990);
}

TEST(DynPassThreaded, CancelEndsTheRetryPauseAtOnce) {
  FakeSystemManager manager;
  manager.SetAnswer(AcceptAndClose());
  ManagerRig dp(manager.Port());
  dp.Client().QueuePasswordRequest();
  // The first error event marks the end of the first try, so Cancel below falls into the pause
  // that follows it.
  ASSERT_TRUE(dp.WaitResults(1));
  const size_t connections = manager.Server().ConnectionCount();
  const auto t0 = Clock::now();
  dp.Client().Cancel();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dp.Client().RequestState() == dps_Idle; }));
  // The pause alone lasts about 3 s, so reaching idle in under 1 s shows that it was cut short.
  EXPECT_LT(MsBetween(t0, Clock::now()), 1000);
  // No further try, no further event.
  EXPECT_FALSE(dp.WaitResults(2, Millis(3500)));
  EXPECT_EQ(manager.Server().ConnectionCount(), connections);
  EXPECT_EQ(dp.Results()[0].compare(0, 12, "ThreadError:"), 0);
}

// The connection is closed before the result delay; the password comes
// after it.
TEST(DynPassThreaded, ResultDelayComesAfterTheClose) {
  FakeSystemManager manager;
  manager.SetAnswer(Word("Abc123"));
  ManagerRig rig(manager.Port());
  rig.Client().SetResultDelay(500);
  rig.Client().QueuePasswordRequest();
  ASSERT_TRUE(rig.WaitResults(1));
  const auto ev = rig.Events().Entries();
  const TEvent* got = ManagerRig::Find(ev, "Received:");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->What, "Received:Abc123");
  FakeConnection* c = manager.Server().Connection(0);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitPeerClosed(Millis(1000)));
  // The manager must have seen the client close before the password event was logged, so the
  // connection is not held open during the delay.
  EXPECT_LT(c->PeerClosedTime(), got->Time);
  const auto sent = c->Sent();
  ASSERT_FALSE(sent.empty());
  // The delay is measured from the moment the manager sent its word. The client cannot have read
  // it earlier, so the full 500 ms must lie between the two times.
  EXPECT_GE(MsBetween(sent.front().time, got->Time), 500);
  EXPECT_EQ(rig.Client().ReceivedPassword(), u"Abc123");
}

// Both requests queued before the thread takes one (here from inside an
// event, while the thread is busy): "IG:" first, then "DP:", and the wakes
// of the two queue calls abort neither connect.
TEST(DynPassThreaded, BothQueuedRunRegistrationFirst) {
  FakeSystemManager manager;
  manager.SetAnswerFor(0, Word("Abc123"));
  manager.SetAnswerFor(1, Word("OK"));
  manager.SetAnswerFor(2, Word("Xyz789"));
  ManagerRig rig(manager.Port());
  // The third result is a password too and runs the handler again. The flag lets only the first
  // call queue more requests; otherwise the test would keep feeding itself.
  std::atomic<int> queued{0};
  // The rig's logging handler is kept and called first from the new one, so the results are still
  // recorded. The swap is done before the first request is queued.
  auto inner = rig.Client().OnPasswordReceived;
  rig.Client().OnPasswordReceived = [&, inner](const std::u16string& p) {
    inner(p);
    if (queued.exchange(1) == 0) {
      rig.Client().QueuePasswordRequest();
      rig.Client().QueueRegistration();
    }
  };
  rig.Client().QueuePasswordRequest();
  ASSERT_TRUE(rig.WaitResults(3));
  // The handler queues the password request before the registration, yet "Registered" comes
  // second. The order of the results follows the kind of request, not the order of the calls.
  const std::vector<std::string> want = {"Received:Abc123", "Registered", "Received:Xyz789"};
  EXPECT_EQ(rig.Results(), want);
  ASSERT_EQ(manager.Server().ConnectionCount(), 3u);
  EXPECT_EQ(manager.Server().Connection(1)->Received().substr(0, 3), "IG:");
  EXPECT_EQ(manager.Server().Connection(2)->Received().substr(0, 3), "DP:");
}

TEST(DynPassThreaded, QueueWhileRunningIsBusy) {
  FakeSystemManager manager;
  manager.SetAnswer(StaySilent());  // the request stays running
  ManagerRig rig(manager.Port());
  rig.Client().QueuePasswordRequest();
  // A connection at the manager shows that the thread has taken the request. Before that point a
  // second queue call would be a request waiting beside the first, not a refused one.
  ASSERT_NE(manager.Server().WaitConnection(0, Millis(10000)), nullptr);
  // Both kinds are refused while either runs, so a registration cannot be queued behind a running
  // password request.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) rig.Client().QueuePasswordRequest();
      if (which == 1) rig.Client().QueueRegistration();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "busy");
    }
  }
  rig.Client().Cancel();
}

TEST(DynPassThreaded, AFailedConnectEndsTheRequestWithoutRetry) {
  uint16_t closed_port;
  {
    // The server gets a free port and goes away at the end of this block, which leaves a port
    // where nobody listens and the connect is refused.
    fakezuv::FakeZuvServer gone;
    closed_port = gone.Port();
  }
  ManagerRig rig(closed_port);
  rig.Client().QueuePasswordRequest();
  ASSERT_TRUE(rig.WaitResults(1));
  // 111 is the Linux number of ECONNREFUSED. Unlike a failed exchange, a failed connect is
  // reported through OnConnectError and ends the request.
  EXPECT_EQ(rig.Results()[0], "ConnectError:Socket error (111): Connection refused");
  EXPECT_EQ(rig.Client().RequestState(), dps_Idle);
  EXPECT_FALSE(rig.WaitResults(2, Millis(500)));
}

// Cancel and Terminate during a connect that never completes: idle or ended
// at once, no OnConnectError.
TEST(DynPassThreaded, CancelAndTerminateDuringAHeldConnect) {
  linkcheck::HeldListener held;
  if (!held.Held()) GTEST_SKIP() << "SYNs are not dropped here";
  ManagerRig rig(held.Port());
  // The number of pending connects before the request is the base. One more means that the client
  // is inside its connect; back at the base means that its socket is gone.
  const int base = held.Pending();
  rig.Client().QueuePasswordRequest();
  ASSERT_TRUE(held.WaitClientPending(base));
  auto t0 = Clock::now();
  rig.Client().Cancel();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return rig.Client().RequestState() == dps_Idle && held.Pending() == base; }));
  EXPECT_LT(MsBetween(t0, Clock::now()), 3000);

  // A new request after Cancel shows that the thread is still there and takes work. Terminate
  // below ends the thread itself.
  rig.Client().QueueRegistration();
  ASSERT_TRUE(held.WaitClientPending(base));
  t0 = Clock::now();
  rig.Client().Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Client().Finished(); }));
  EXPECT_LT(MsBetween(t0, Clock::now()), 3000);
  // The client is deleted before the log is read, so an event raised late, while its thread ends,
  // would still be caught.
  rig.Destroy();
  EXPECT_EQ(rig.Results(), std::vector<std::string>());
}

// Cancel and Terminate while the manager says nothing: no wait for the
// read time-out, no event.
TEST(DynPassThreaded, CancelAndTerminateDuringASilentRead) {
  FakeSystemManager manager;
  manager.SetAnswer(StaySilent());
  ManagerRig rig(manager.Port());
  rig.Client().QueuePasswordRequest();
  FakeConnection* c0 = manager.Server().WaitConnection(0, Millis(10000));
  ASSERT_NE(c0, nullptr);
  // Waiting for the whole request line makes sure that the client has sent it and is now waiting
  // for the answer, so Cancel meets the read and not the connect.
  ASSERT_TRUE(c0->WaitItem(fakezuv::LineStartsWith("DP:"), Millis(10000)).has_value());
  auto t0 = Clock::now();
  rig.Client().Cancel();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Client().RequestState() == dps_Idle; }));
  EXPECT_LT(MsBetween(t0, Clock::now()), 1500);  // the read time-out is 3 s
  EXPECT_TRUE(c0->WaitPeerClosed(Millis(1500)));

  rig.Client().QueueRegistration();
  FakeConnection* c1 = manager.Server().WaitConnection(1, Millis(10000));
  ASSERT_NE(c1, nullptr);
  ASSERT_TRUE(c1->WaitItem(fakezuv::LineStartsWith("IG:"), Millis(10000)).has_value());
  t0 = Clock::now();
  rig.Client().Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Client().Finished(); }));
  EXPECT_LT(MsBetween(t0, Clock::now()), 1500);
  rig.Destroy();
  EXPECT_EQ(rig.Results(), std::vector<std::string>());
  // One connection for each request: neither the cancelled nor the terminated one was tried again.
  EXPECT_EQ(manager.Server().ConnectionCount(), 2u);
}

// The owner writes every field, cancels and queues while requests run: no
// race, and every request line holds whole values that were written.
TEST(DynPassThreaded, OwnerWritesFieldsWhileRequestsRun) {
  FakeSystemManager manager;
  // Registrations get this word as well. It is unknown to them, so they end with an error event
  // and the thread is free for the next request.
  manager.SetAnswer(Word("Abc123"));
  ManagerRig rig(manager.Port());
  std::atomic<bool> stop{false};
  const std::u16string emails[] = {u"a@example.org", u"bb@example.org"};
  const std::u16string servers[] = {u"one.example", u"two.example"};
  std::thread owner([&] {
    // i % 2 switches between two values per field, and the other divisors spread the calls out. At
    // i = 0 both requests are queued and then cancelled; at i = 77 both are queued again.
    for (int i = 0; !stop.load(); ++i) {
      TZUVDynamicPassword& c = rig.Client();
      c.SetEA(emails[i % 2]);
      c.SetPW(i % 2 == 0 ? u"pw1" : u"pw22");
      c.SetServerHost(servers[i % 2]);
      c.SetServerPort(5300 + i % 2);
      c.SetResultDelay(i % 3);
      // UTF-8 only: a charset such as CP1251 makes glibc load and unload a
      // module under its own lock, which ThreadSanitizer does not see.
      c.SetCharset(u"UTF-8");
      c.SetManagerPort(manager.Port());
      try {
        // If the password request raises "busy", the registration of the same round is skipped, as
        // both calls share one try block.
        if (i % 7 == 0) c.QueuePasswordRequest();
        if (i % 11 == 0) c.QueueRegistration();
      } catch (const Exception&) {
        // busy
      }
      if (i % 13 == 0) c.Cancel();
      (void)c.RequestState();
      (void)c.ReceivedPassword();
      std::this_thread::yield();
    }
  });
  // As long as the requests keep connecting, however slowly the machine runs.
  for (size_t n = 0; n < 20; ++n) {
    ASSERT_NE(manager.Server().WaitConnection(n, Millis(10000)), nullptr) << n;
  }
  stop.store(true);
  // The owner thread uses the client through the rig, so it must have ended before Destroy deletes
  // the client.
  owner.join();
  rig.Destroy();
  for (size_t i = 0; i < manager.Server().ConnectionCount(); ++i) {
    const std::string got = manager.Server().Connection(i)->Received();
    // This skips registrations and also connections cancelled before a line was sent, whose
    // received text is empty.
    if (got.compare(0, 3, "DP:") != 0) continue;
    // Each field is checked by itself. The setters are separate calls, so a line may pair the
    // e-mail of one round with the password of another, but no single value may be a mixture.
    const std::string ea = logintest::FieldOf(got, "EA");
    EXPECT_TRUE(ea == "a@example.org" || ea == "bb@example.org") << ea;
    const std::string pw = logintest::FieldOf(got, "PW");
    EXPECT_TRUE(pw == "pw1" || pw == "pw22") << pw;
    const std::string sr = logintest::FieldOf(got, "Sr");
    EXPECT_TRUE(sr == "one.example" || sr == "two.example") << sr;
  }
}

}  // namespace
