// The running protocol thread against the fake Zuv server: the handshake
// bytes, whole logins with both strategies, every failure of the answer, the
// reads, the networks list, keep-alives and silence, unknown markers,
// connect failures, the real proxies, the lifecycle with a link, the tick
// wrap and the published snapshot read from another thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/login_test_util.h"
#include "tests/proto/proto_rig.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/fake_zuv/fake_zuv.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/proxy_fixtures.h"

namespace {

using fakezuv::ClientItem;
using fakezuv::FakeConnection;
using fakezuv::FakeZuvServer;
using fakezuv::LoginAnswer;
using fakezuv::LoginResponder;
using fakezuv::LoginStage;
using prototest::Clock;
using prototest::ProtoRig;
using prototest::TEventEntry;
using std::chrono::milliseconds;
using TA = TZUVProtocolTestAccess;

// An upper limit for waits, not an expected duration: a wait ends as soon as its condition holds,
// so a large value costs time only when a test fails.
constexpr milliseconds kBound(5000);

// Whole milliseconds from a to b, with the fraction cut off; the result is negative when b is the
// earlier time.
milliseconds Between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a);
}

// The account of the handshake-bytes case; extra lines go into [Server] and
// more sections after it.
std::string AccountIni(uint16_t port, const std::string& server_extra = "",
                       const std::string& more = "") {
  // [Server] is the last section here, so server_extra needs complete lines ending in a newline
  // and no header, while more has to open with a section header of its own. Text in more without a
  // header would land in [Server].
  return "[Auth]\nCallsign = N0CALL\nOperatorName = Joe\nEMailAddress = joe@example.org\n"
         "Password = secret\nCity = Springfield\nCountry = US\nDescription = Test gateway\n"
         "BandChannel = 145.500FM #88\nClientType = GATEWAY\nCharsetName = UTF-8\n"
         "[Server]\nServerAddress = 127.0.0.1\nServerPort = " +
         std::to_string(port) + "\nNetwork = TEST\n" + server_extra + more;
}

// The login line the default account must produce, 360 bytes with its CR LF. After a leading 1,
// the U8TF part gives each field as a position digit, a two-digit hex length and the text: 20B
// stands before "N0CALL, Joe", which is 11 bytes. A changed field therefore changes here twice, in
// its own tag and in U8TF, and its length with it.
const std::string kHandshake =
    "CT:<VX>2014004</VX><EA>joe@example.org</EA><PW>secret</PW><ON>N0CALL, Joe</ON><CL>1</CL>"
    "<BC>145.500FM #88</BC><DS>Test gateway</DS><NN>US</NN><CT>Springfield</CT><NT>TEST</NT>"
    "<AVR>Tarvolix-Client-r7920(2026-04-11)-Linux-amd64</AVR><CEF>1869</CEF>"
    "<U8TF>100Fjoe@example.org106secret20BN0CALL, Joe30D145.500FM #8840CTest gateway502US60B"
    "Springfield704TEST</U8TF>\r\n";

// Replaces just the first occurrence. When the text is not found the string comes back unchanged,
// so a stale pattern in a table would silently expect the default line.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The fake server with its login responder, and a protocol aimed at it.
struct LoginRig {
  // The order matters: the server must exist before its port can go into the account, the password
  // in use is set before the protocol is made, and before_make is the last chance to change
  // handlers or settings ahead of Make. The thread is not started here, so a test can still adjust
  // P before calling Start.
  explicit LoginRig(const std::string& server_extra = "", const std::string& more = "",
                    const std::function<void(ProtoRig&)>& before_make = nullptr,
                    bool attach_responder = true) {
    // Without the responder the tests get a server that does not play its side of the login, which
    // the silence and early-close cases rely on.
    if (attach_responder) Responder.Attach(Server);
    Rig = std::make_unique<ProtoRig>(AccountIni(Server.Port(), server_extra, more));
    Rig->LoginInfo->SetPasswordInUse(Rig->Setup.Auth.Password, u"127.0.0.1", Server.Port());
    if (before_make) before_make(*Rig);
    P = &Rig->Make();
    P->SetConnectTarget(u"127.0.0.1", Server.Port(), u"TEST", kZuvProxyModeDirect);
    P->SetPretendAsVersion(Rig->Setup.ServerWork.PretendAsVersion);
  }
  // The protocol object has to go first, while the recorder in the rig and the fake server it
  // talks to are still alive.
  ~LoginRig() { Rig->Proto.reset(); }

  // Starts the thread and asks for the first connect.
  void Start() {
    P->Start();
    P->Connect();
  }
  // Connects once the thread is disconnected again.
  bool Reconnect() {
    // Connect is only asked for once the old link is completely down. The call returns before the
    // new login is through; follow it with LoggedIn and the index of the new connection, which is
    // one higher for each connection the server has taken.
    if (!testsupport::WaitUntil([&] { return P->State() == PROTO_STATE_DISCONNECTED; }, kBound))
      return false;
    P->Connect();
    return true;
  }
  // Waits until connection n's login is complete at both ends.
  bool LoggedIn(size_t n = 0) {
    // Both ends are checked because they finish at different moments: the responder may have seen
    // the ready line while the client still waits for its networks list.
    return Responder.WaitStage(n, LoginStage::Done, kBound) &&
           testsupport::WaitUntil([&] { return P->IsLoggedIn(); }, kBound);
  }
  size_t Count(const std::string& name) const { return Rig->Recorded.Count(name); }
  // The names of the recorded events in order. OnResolve is left out by default so that expected
  // sequences need not list it.
  std::vector<std::string> Names(const std::set<std::string>& skip = {"OnResolve"}) const {
    std::vector<std::string> out;
    for (const TEventEntry& e : Rig->Recorded.Events()) {
      if (skip.count(e.Name) == 0) out.push_back(e.Name);
    }
    return out;
  }
  // An index past the end gives a marker text, so a missing event shows up as a readable mismatch
  // in EXPECT_EQ instead of an out-of-range access.
  std::string Args(const std::string& name, size_t i = 0) const {
    const auto all = Rig->Recorded.Named(name);
    return i < all.size() ? all[i].Args : "(missing)";
  }

  // Declared ahead of Rig and so destroyed after it: members are torn down in reverse order.
  FakeZuvServer Server;
  LoginResponder Responder;
  std::unique_ptr<ProtoRig> Rig;
  // Points into Rig, which owns the object; it must not be used once Rig->Proto has been reset.
  TZUVProtocol* P = nullptr;
};

// ---- Handshake bytes.

TEST(ZuvProtocolLoginThreaded, HandshakeBytes) {
  // Other tests cut the line with substr(0, 358), which is this size less the two bytes of CR LF.
  ASSERT_EQ(kHandshake.size(), 360u);
  struct TCase {
    const char* Name;
    std::string ServerExtra;
    std::string Password;  // "" keeps the account's
    int32_t Pretend;
    std::string Want;
  };
  // Every row differs from the default line in one setting. The list format raises the CEF value
  // by 2 (1869 to 1871) and short frames raise it by 16 (1869 to 1885). The trailing blank must
  // survive, so the password's length in U8TF goes from 06 to 07.
  const TCase cases[] = {
      {"defaults", "", "", 2014004, kHandshake},
      {"ProtoClientVersion off", "ProtoClientVersion = 0\n", "", 2014004,
       Replace(kHandshake, "<AVR>Tarvolix-Client-r7920(2026-04-11)-Linux-amd64</AVR>", "")},
      {"list format DIFF", "ProtoListFormat = DIFFERENCIAL\n", "", 2014004,
       Replace(kHandshake, "<CEF>1869</CEF>", "<CEF>1871</CEF>")},
      {"short frames", "ProtoShortFrames = 1\n", "", 2014004,
       Replace(kHandshake, "<CEF>1869</CEF>", "<CEF>1885</CEF>")},
      {"pretend 2011002", "PretendAsVersion = 2011002\n", "", 2011002,
       Replace(kHandshake, "<VX>2014004</VX>", "<VX>2011002</VX>")},
      {"password with a trailing blank", "", "secret ", 2014004,
       Replace(Replace(kHandshake, "<PW>secret</PW>", "<PW>secret </PW>"), "106secret",
               "107secret ")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LoginRig r(c.ServerExtra);
    if (!c.Password.empty()) {
      // Overrides the password the rig put in use. This happens before Start, so the thread builds
      // its login line from the new value.
      r.Rig->LoginInfo->SetPasswordInUse(Utf8ToUnicodeIconv(c.Password), u"127.0.0.1", 1);
    }
    r.P->SetPretendAsVersion(c.Pretend);
    r.Start();
    FakeConnection* conn = r.Server.WaitConnection(0, kBound);
    ASSERT_NE(conn, nullptr);
    auto ct = conn->WaitItem(fakezuv::LineStartsWith("CT:"), kBound, "login line");
    ASSERT_TRUE(ct.has_value());
    EXPECT_TRUE(logintest::SameBytes(ct->bytes, c.Want));
    // The server can hold the line before the client's thread has recorded the write.
    // OnLoginRequest comes before OnBytesSent, so waiting for the latter makes both arguments
    // ready to check.
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnBytesSent", 1));
    // The event carries the version and the line without its CR LF, hence the two bytes less;
    // OnBytesSent counts the whole line.
    EXPECT_EQ(r.Args("OnLoginRequest"),
              std::to_string(c.Pretend) + "|" + c.Want.substr(0, c.Want.size() - 2));
    EXPECT_EQ(r.Args("OnBytesSent"), std::to_string(c.Want.size()));
  }
}

// ---- Whole logins.

TEST(ZuvProtocolLoginThreaded, FullLoginWith2012000) {
  LoginRig r;
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  // IsLoggedIn can already be true while the last event is still on its way to the recorder, so
  // the full sequence is compared only after OnLoginDone is there.
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnLoginDone", 1));
  const std::vector<std::string> want = {
      "OnConnected",
      "OnLoginRequest",    "OnBytesSent",      "OnHandshakeAnswer", "OnLoginPhase1",
      "OnLoginPhase1Done", "OnLoginPhase2",    "OnLoginPhase2Done", "OnBytesSent",
      "OnLoggedIn",        "OnNetworksListed", "OnNetworksFirst",   "OnLoginDone"};
  EXPECT_EQ(r.Names(), want) << r.Rig->Recorded.Dump();
  EXPECT_EQ(r.Args("OnLoginRequest"), "2014004|" + kHandshake.substr(0, 358));
  EXPECT_EQ(r.Args("OnBytesSent", 0), "360");
  // The three parts are the number in the server's first line, the number in the SV tag, and the
  // second line as received.
  EXPECT_EQ(r.Args("OnHandshakeAnswer"), "2014004|2014004|<SV>2014004</SV><AL>OK</AL>");
  EXPECT_EQ(r.Args("OnLoginPhase1Done"), "0");
  // Five bytes are "RX0" with its CR LF.
  EXPECT_EQ(r.Args("OnBytesSent", 1), "5");
  // The ready line follows the answer at once.
  FakeConnection* conn = r.Server.Connection(0);
  auto rx = conn->WaitLine("RX0", kBound);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->bytes, "RX0\r\n");
  const auto rec = r.Responder.Record(0);
  ASSERT_TRUE(rec.has_value());
  // Both times are taken on the server's side, so the difference covers the client's handling of
  // the answer and the trip back, not the scheduling of this test thread.
  EXPECT_LT(Between(rec->answer_time, rx->time).count(), 500);
  EXPECT_EQ(rec->accepted, (std::vector<std::string>{kHandshake.substr(0, 358), "RX0"}));
  EXPECT_EQ(r.P->ServerNetwork(), u"TEST");
  EXPECT_EQ(r.P->GetPeerText(), u"127.0.0.1");
  EXPECT_EQ(r.P->CacheSize(), 32);
}

// OnLoggedIn only reports that the answer was accepted. The state stays at PROTO_STATE_LOGIN_SEQ,
// and IsLoggedIn stays false, until the networks marker has been read; the test holds that marker
// back to see the gap.
TEST(ZuvProtocolLoginThreaded, LoggedInOnlyAfterTheNetworksList) {
  LoginRig r;
  LoginAnswer a;
  a.send_networks = false;
  r.Responder.SetAnswer(a);
  r.Start();
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnLoggedIn", 1));
  FakeConnection* conn = r.Server.Connection(0);
  ASSERT_TRUE(conn->WaitLine("RX0", kBound).has_value());
  EXPECT_FALSE(r.P->IsLoggedIn());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_LOGIN_SEQ; }));
  // Marker 5 carries the networks list: a line with the count, then one line for each name.
  conn->SendMarker(5, "1\r\nTEST\r\n");
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnLoginDone", 1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->IsLoggedIn(); }));
}

TEST(ZuvProtocolLoginThreaded, VisibleStatusGoesBeforeTheReadyLine) {
  LoginRig r("VisibleStatus = Absent\n");
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  const auto rec = r.Responder.Record(0);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, "2");
  // The login line, the status and the ready line.
  EXPECT_EQ(rec->accepted.size(), 3u);
  std::vector<std::string> sent;
  for (const TEventEntry& e : r.Rig->Recorded.Named("OnBytesSent")) sent.push_back(e.Args);
  // The second write is 11 bytes: "ST:2" with CR LF makes 6 and "RX0" with CR LF makes 5. Separate
  // writes would be recorded as 6 and 5.
  EXPECT_EQ(sent, (std::vector<std::string>{"360", "11"}));
  // The status and the ready line came in one write.
  const std::string got = r.Server.Connection(0)->Received();
  EXPECT_EQ(got.substr(got.size() - 11), "ST:2\r\nRX0\r\n");
}

TEST(ZuvProtocolLoginThreaded, VisibleStatusWhileLoggedInIsSentAtOnce) {
  LoginRig r;
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  // Called from the test thread while the protocol thread holds the link; no marker from the
  // server is needed to get the status line out.
  r.P->SetVisibleStatus(vs_NotAvailable);
  EXPECT_TRUE(r.Server.Connection(0)->WaitLine("ST:1", kBound).has_value());
}

// ---- Failures of the answer.

TEST(ZuvProtocolLoginThreaded, AnswerTable) {
  // The row with this answer appears twice, once with the OnLoginWrong handler and once without.
  // The second shows that a refusal nobody handles is reported through OnError with the
  // exception's text.
  const std::string wrong = "<SV>2014004</SV><AL>WRONG</AL>";
  struct TCase {
    std::string Line2;
    std::vector<std::pair<std::string, std::string>> Events;  // after OnHandshakeAnswer
    bool UnsetWrong;
  };
  // A malformed answer ends in OnProtocolError, OnDisconnecting and OnDisconnected. A well-formed
  // refusal ends in the one event for its AL value, with no disconnect events expected around it.
  const TCase cases[] = {
      {"<AL>OK</AL>",
       {{"OnProtocolError",
         "-1|Invalid server response: No server version tag: \"<AL>OK</AL>\"|2014004: <AL>OK</AL>"},
        {"OnDisconnecting", ""},
        {"OnDisconnected", ""}},
       false},
      {"<SV>abc</SV><AL>OK</AL>",
       {{"OnProtocolError", "-1|Invalid server version: \"abc\"|2014004: <SV>abc</SV><AL>OK</AL>"},
        {"OnDisconnecting", ""},
        {"OnDisconnected", ""}},
       false},
      {"<SV>2014004</SV>",
       {{"OnHandshakeAnswer", "2014004|2014004|<SV>2014004</SV>"},
        {"OnProtocolError",
         "-1|Invalid server response: No access level tag: \"<SV>2014004</SV>\"|2014004: "
         "<SV>2014004</SV>"},
        {"OnDisconnecting", ""},
        {"OnDisconnected", ""}},
       false},
      {wrong,
       {{"OnHandshakeAnswer", "2014004|2014004|" + wrong},
        {"OnLoginWrong", "secret|WRONG AUTH DATA OR PASSWORD"}},
       false},
      {"<SV>2014004</SV><AL>BLOCK</AL>",
       {{"OnHandshakeAnswer", "2014004|2014004|<SV>2014004</SV><AL>BLOCK</AL>"},
        {"OnLoginBlocked", "ACCOUNT IS BLOCKED"}},
       false},
      {"<SV>2014004</SV><AL>DUPL</AL>",
       {{"OnHandshakeAnswer", "2014004|2014004|<SV>2014004</SV><AL>DUPL</AL>"},
        {"OnLoginDuplicate", "ACCOUNT IS ALREADY CONNECTED"}},
       false},
      {"<SV>2014004</SV><AL>ERROR</AL>",
       {{"OnHandshakeAnswer", "2014004|2014004|<SV>2014004</SV><AL>ERROR</AL>"},
        {"OnLoginError", "UNKNOWN SERVER ERROR"}},
       false},
      {wrong,
       {{"OnHandshakeAnswer", "2014004|2014004|" + wrong},
        {"OnError",
         "Proto thread execute: EZUVErrorProtocolAnswerWrong: WRONG AUTH DATA OR "
         "PASSWORD"}},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line2 + (c.UnsetWrong ? " (OnLoginWrong not set)" : ""));
    LoginAnswer a;
    a.second = c.Line2;
    LoginRig r("", "", [&](ProtoRig& rig) {
      // Cleared before the protocol is made, through the before_make hook of the rig.
      if (c.UnsetWrong) rig.Events.OnLoginWrong = nullptr;
    });
    r.Responder.SetAnswer(a);
    r.Start();
    const std::string last = c.Events.back().first;
    // Events are recorded on the protocol thread, so the row's last one must have arrived before
    // the list is collected.
    ASSERT_TRUE(r.Rig->Recorded.WaitCount(last, 1));
    std::vector<std::pair<std::string, std::string>> got;
    bool after = false;
    for (const TEventEntry& e : r.Rig->Recorded.Events()) {
      if (e.Name == "OnBytesSent" || e.Name == "OnResolve" || e.Name == "OnConnected" ||
          e.Name == "OnLoginRequest") {
        continue;
      }
      // Rows that do not begin with OnHandshakeAnswer leave it out of the comparison, so they do
      // not settle whether it was raised.
      if (e.Name == "OnHandshakeAnswer" && c.Events.front().first != "OnHandshakeAnswer") continue;
      after = true;
      got.emplace_back(e.Name, e.Args);
    }
    EXPECT_TRUE(after);
    EXPECT_EQ(got, c.Events) << r.Rig->Recorded.Dump();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
    FakeConnection* conn = r.Server.Connection(0);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->WaitPeerClosed(milliseconds(1000)));
    // A refused or malformed answer must never be followed by the ready line, which would tell the
    // server that the login went through.
    for (const ClientItem& item : conn->Items()) EXPECT_NE(item.line, "RX0");
  }
}

// ---- The 2010002 strategy.

TEST(ZuvProtocolLoginThreaded, Strategy2010002SendsTheControlAnswer) {
  struct TCase {
    const char* Name;
    TZuvChallengeAnswer Answer;  // nullptr: the placeholder
    std::string Want;            // the control line; "" any five digits
  };
  // The placeholder's digits are not pinned, only the length of its line; the test function ties
  // the exact output to the KP value it was given.
  const TCase cases[] = {
      {"placeholder", nullptr, ""},
      {"test function", [](const std::string& c) { return c == "123456" ? "54321" : "00000"; },
       "54321\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LoginRig r("", "", [&](ProtoRig&) {});
    if (c.Answer) r.P->SetChallengeAnswer(c.Answer);
    LoginAnswer a;
    // The first line and the SV tag both name 2010002, and the answer adds the KP value that this
    // strategy has to answer before the ready line.
    a.first = "2010002";
    a.second = "<SV>2010002</SV><AL>OK</AL><KP>123456</KP>";
    r.Responder.SetAnswer(a);
    r.Start();
    ASSERT_TRUE(r.LoggedIn());
    const std::vector<ClientItem> items = r.Server.Connection(0)->Items();
    // Items 0, 1 and 2 are the login line, the control answer and the ready line. The size has to
    // be asserted first because the next checks index into the list.
    ASSERT_GE(items.size(), 3u);
    // Five digits and CR LF.
    EXPECT_EQ(items[1].bytes.size(), 7u);
    if (!c.Want.empty()) {
      EXPECT_EQ(items[1].bytes, c.Want);
    }
    EXPECT_EQ(items[2].bytes, "RX0\r\n");
    const auto rec = r.Responder.Record(0);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->control_answer + "\r\n", items[1].bytes);
    EXPECT_EQ(r.Args("OnBytesSent", 1), "7");
  }
}

TEST(ZuvProtocolLoginThreaded, Strategy2010002Failures) {
  struct TCase {
    const char* Name;
    std::string Line2;
    TZuvChallengeAnswer Answer;
    std::string Error;
  };
  const std::string good = "<SV>2010002</SV><AL>OK</AL><KP>123456</KP>";
  // The first row fails on the client's own answer and names the state it was in; the two KP rows
  // fail on the server's line and carry that line instead. Six digits are accepted in KP, five are
  // not.
  const TCase cases[] = {
      {"answer not five digits", good, [](const std::string&) { return std::string("12a45"); },
       "-1|Invalid control answer|PROTO_STATE_LOGIN_P2"},
      {"KP of five digits", "<SV>2010002</SV><AL>OK</AL><KP>12345</KP>", nullptr,
       "-1|Invalid server response: Invalid control value: "
       "\"<SV>2010002</SV><AL>OK</AL><KP>12345</KP>\"|<SV>2010002</SV><AL>OK</AL><KP>12345</KP>"},
      {"KP missing", "<SV>2010002</SV><AL>OK</AL>", nullptr,
       "-1|Invalid server response: No control value tag: \"<SV>2010002</SV><AL>OK</AL>\"|"
       "<SV>2010002</SV><AL>OK</AL>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LoginRig r;
    // Without a function of its own the row keeps the placeholder; the two KP rows fail before any
    // control line is sent.
    if (c.Answer) r.P->SetChallengeAnswer(c.Answer);
    LoginAnswer a;
    a.first = "2010002";
    a.second = c.Line2;
    r.Responder.SetAnswer(a);
    r.Start();
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnDisconnected", 1));
    EXPECT_EQ(r.Args("OnProtocolError"), c.Error);
    FakeConnection* conn = r.Server.Connection(0);
    EXPECT_TRUE(conn->WaitPeerClosed(milliseconds(1000)));
    // Nothing followed the login line.
    EXPECT_EQ(conn->Items().size(), 1u) << fakezuv::Describe(conn->Items());
    EXPECT_EQ(r.Count("OnLoginPhase2Done"), 0u);
  }
}

// ---- Reads.

TEST(ZuvProtocolLoginThreaded, FirstLineThatIsNoNumber) {
  LoginRig r;
  LoginAnswer a;
  // Text that is not a number is no error: it is reported as 9999999, and the login goes on with
  // the SV value from the second line.
  a.first = "abc";
  r.Responder.SetAnswer(a);
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  EXPECT_EQ(r.Args("OnHandshakeAnswer"), "9999999|2014004|<SV>2014004</SV><AL>OK</AL>");
}

TEST(ZuvProtocolLoginThreaded, LongAnswerLineIsCutAndTheRestDropped) {
  LoginRig r;
  LoginAnswer a;
  // The tags take 36 bytes: 16 for SV, 11 for AL and 9 for the MT pair. The filler brings the line
  // to exactly 3000.
  a.second = "<SV>2014004</SV><AL>OK</AL><MT>" + std::string(3000 - 36, 'x') + "</MT>";
  ASSERT_EQ(a.second.size(), 3000u);
  r.Responder.SetAnswer(a);
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  const std::string answer = r.Args("OnHandshakeAnswer");
  // The line is cut at 2500 bytes, so 500 bytes are discarded. If they stayed in the stream they
  // would be read as markers, which the next check on OnUnknownMarker would show.
  EXPECT_EQ(answer.size(), std::string("2014004|2014004|").size() + 2500);
  EXPECT_EQ(r.Count("OnUnknownMarker"), 0u);
  EXPECT_EQ(r.Count("OnError"), 0u);
}

TEST(ZuvProtocolLoginThreaded, SilentServerTimesTheReadOut) {
  // The responder is not attached, so the login line gets no answer and the 3-second
  // ActivityTimeout has to end the read.
  LoginRig r("", "[Internet]\nActivityTimeout = 3\n", nullptr, false);
  const auto t0 = Clock::now();
  r.Start();
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnConnectFailed", 1, milliseconds(10000)));
  // Uses the time stored with the event, so a late wake-up of this thread does not stretch the
  // measured span.
  const auto spent = Between(t0, r.Rig->Recorded.Named("OnConnectFailed")[0].Time);
  EXPECT_EQ(r.Args("OnConnectFailed"), "Connect error: Read timed out");
  EXPECT_GE(spent.count(), 2900);
  EXPECT_LT(spent.count(), 4500);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
}

TEST(ZuvProtocolLoginThreaded, ServerClosingAfterTheLoginLine) {
  LoginRig r("", "", nullptr, false);
  fakezuv::ConnectionScript s;
  // The first item to arrive is the login line, so the link closes where the client expects the
  // answer.
  s.on_item = [](FakeConnection& c, const ClientItem&) { c.Close(); };
  r.Server.SetDefaultScript(s);
  r.Start();
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnConnectFailed", 1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
  EXPECT_EQ(r.Count("OnConnectFailed"), 1u);
  // The peer close itself, not a read failure: no "Connect error: " prefix.
  EXPECT_EQ(r.Args("OnConnectFailed").rfind("Connect error", 0), std::string::npos)
      << r.Args("OnConnectFailed");
}

// ---- The networks list.

TEST(ZuvProtocolLoginThreaded, SilenceAfterTheReadyLineDropsTheLink) {
  LoginRig r("", "[Internet]\nActivityTimeout = 3\n");
  LoginAnswer a;
  a.send_networks = false;
  r.Responder.SetAnswer(a);
  r.Start();
  auto rx = r.Server.WaitConnection(0, kBound)->WaitLine("RX0", kBound);
  ASSERT_TRUE(rx.has_value());
  // Waits for the later of the two events, so that OnServerSilent is already recorded when it is
  // looked up.
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnDisconnected", 1, milliseconds(10000)));
  const auto silent = r.Rig->Recorded.Named("OnServerSilent");
  ASSERT_EQ(silent.size(), 1u);
  // Counted from the arrival of the ready line. With a timeout of 3 seconds the drop may come from
  // 2900 ms to 4000 ms after it.
  const auto after = Between(rx->time, silent[0].Time).count();
  EXPECT_GE(after, 2900);
  EXPECT_LE(after, 4000);
  // A drop for silence goes straight to OnDisconnected, unlike a protocol error or Terminate,
  // which raise OnDisconnecting first.
  EXPECT_EQ(r.Count("OnDisconnecting"), 0u);
  const std::vector<std::string> names = r.Names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "OnServerSilent");
  EXPECT_EQ(names.back(), "OnDisconnected");
  EXPECT_TRUE(r.Server.Connection(0)->WaitPeerClosed(milliseconds(1000)));
}

// Resident set size in bytes.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ZuvProtocolLoginThreaded, BadNetworkCountsEndTheLink) {
  struct TCase {
    std::string Payload;
    std::string Error;
  };
  // Zero is refused because a login needs at least one network. The huge count must be refused
  // before anything is allocated for it.
  const TCase cases[] = {
      {"0\r\n", "Invalid server response: networks: \"empty network list\""},
      {"2000000000\r\n", "Invalid server response: networks: \"2000000000\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Payload);
    LoginRig r;
    LoginAnswer a;
    a.send_networks = false;
    r.Responder.SetAnswer(a);
    r.Start();
    FakeConnection* conn = r.Server.WaitConnection(0, kBound);
    ASSERT_TRUE(conn->WaitLine("RX0", kBound).has_value());
    // The baseline is taken only once the login phases are over, so their allocations do not count
    // against the limit below.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_LOGIN_SEQ; }));
    const size_t before = ResidentBytes();
    conn->SendMarker(5, c.Payload);
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnDisconnected", 1));
    // Allows 10 MiB of growth for other activity in the process; room for two billion names would
    // go far beyond it once touched.
    EXPECT_LT(ResidentBytes(), before + 10 * 1024 * 1024);
    EXPECT_EQ(r.Args("OnError"), c.Error);
    EXPECT_TRUE(conn->WaitPeerClosed(milliseconds(1000)));
    EXPECT_EQ(r.Count("OnLoginDone"), 0u);
    // The next login works.
    r.Responder.SetAnswer(LoginAnswer());
    ASSERT_TRUE(r.Reconnect());
    // Index 1, because the refused attempt used connection 0.
    ASSERT_TRUE(r.LoggedIn(1));
  }
}

TEST(ZuvProtocolLoginThreaded, ChosenNetwork) {
  struct TCase {
    std::string Line2;
    std::vector<std::string> Networks;
    std::u16string Want;
  };
  // The account asks for TEST. The first row matches it regardless of case and keeps the server's
  // spelling, the second has no match and takes the first name listed, and in the third the NT tag
  // of the answer wins although TEST is in the list.
  const TCase cases[] = {
      {"<SV>2014004</SV><AL>OK</AL>", {"Alpha", "test"}, u"test"},
      {"<SV>2014004</SV><AL>OK</AL>", {"Alpha", "Beta"}, u"Alpha"},
      {"<SV>2014004</SV><AL>OK</AL><NT>Main</NT>", {"Alpha", "TEST"}, u"Main"},
  };
  for (const TCase& c : cases) {
    LoginRig r;
    LoginAnswer a;
    a.second = c.Line2;
    a.networks = c.Networks;
    r.Responder.SetAnswer(a);
    r.Start();
    ASSERT_TRUE(r.LoggedIn());
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnLoginDone", 1));
    EXPECT_EQ(prototest::U8(r.P->ServerNetwork()), prototest::U8(c.Want));
    // The chosen name must also reach the shared server record, not just the protocol object.
    const TZUVServerSnapshot s = r.Rig->Server.Snapshot();
    EXPECT_EQ(prototest::U8(s.Network), prototest::U8(c.Want));
    EXPECT_TRUE(s.Used);
    EXPECT_EQ(r.P->Networks()->size(), c.Networks.size());
  }
}

// ---- Keep-alive and silence while logged in.

TEST(ZuvProtocolLoginThreaded, KeepAliveAnswersAMarkerAfter450Ms) {
  // The client answers a keep-alive marker with "P" only if its own last write is at least about
  // 450 ms old. The test first lets that time pass and gets one answer, then sends two more
  // markers within the window and expects none.
  LoginRig r;
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  FakeConnection* conn = r.Server.Connection(0);
  const auto rx = conn->WaitLine("RX0", kBound);
  ASSERT_TRUE(rx.has_value());
  // Let more than 450 ms pass since the client's last write.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Between(rx->time, Clock::now()).count() > 550; },
                                     kBound));
  // Taken before the write: the fake stamps what it sent once send()
  // returns, and by then the client may have read the marker, answered, and
  // had its answer stamped by the fake's reader.
  const auto before_marker = Clock::now();
  conn->SendMarker(0);
  auto p = conn->WaitLine("P", kBound);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->bytes, "P\r\n");
  // The answer to this marker: the client writes "P" only to answer one, and
  // nothing came before it. How soon it comes is the machine's.
  EXPECT_GE(p->time, before_marker);
  // Two more markers 100 ms apart, right after that write: no second "P".
  conn->SendMarker(0);
  const auto t1 = Clock::now();
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return Between(t1, Clock::now()).count() >= 100; }, kBound));
  conn->SendMarker(0);
  // All three markers must have been handled before a missing second "P" means anything.
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnKeepAlive", 3));
  // The wait is meant to run out: success is that no second "P" shows up within 200 ms.
  EXPECT_FALSE(testsupport::WaitUntil(
      [&] {
        size_t n = 0;
        for (const ClientItem& i : conn->Items()) n += i.line == "P" ? 1 : 0;
        return n > 1;
      },
      milliseconds(200)));
}

// Sends a marker each second for keep_for, during which the link must hold, then stops and
// measures how long the client takes to give up. The timeout has to run from the last marker
// received, not from the login.
void KeepAlivesThenSilence(uint32_t seconds, milliseconds keep_for) {
  LoginRig r("", "[Internet]\nActivityTimeout = " + std::to_string(seconds) + "\n");
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  FakeConnection* conn = r.Server.Connection(0);
  conn->StartKeepAlives(milliseconds(1000));
  const auto t0 = Clock::now();
  EXPECT_FALSE(testsupport::WaitUntil([&] { return !r.P->IsLoggedIn(); }, keep_for));
  conn->StopKeepAlives();
  // The limit is the timeout plus 3 seconds: 6000 ms when seconds is 3.
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnServerSilent", 1, milliseconds(seconds * 1000 + 3000)));
  // Measured from the last marker the client handled: a keep-alive may still
  // have been on its way when they were stopped.
  const auto last = r.Rig->Recorded.Named("OnKeepAlive").back().Time;
  // The last marker may be up to one interval of 1000 ms old when the sending stops; the other 100
  // ms are slack.
  EXPECT_GE(Between(t0, last).count(), keep_for.count() - 1100);
  const auto dropped = Between(last, r.Rig->Recorded.Named("OnServerSilent")[0].Time).count();
  // With a timeout of 3 seconds the drop has to fall between 2950 ms and 3500 ms after the last
  // marker.
  EXPECT_GE(dropped, static_cast<int64_t>(seconds) * 1000 - 50);
  EXPECT_LE(dropped, static_cast<int64_t>(seconds) * 1000 + 500);
  EXPECT_TRUE(r.Rig->Recorded.WaitCount("OnDisconnected", 1));
  EXPECT_GE(r.Count("OnKeepAlive"), keep_for.count() / 1000 - 1);
}

TEST(ZuvProtocolLoginThreaded, KeepAlivesHoldTheLinkAndSilenceDropsItT3) {
  // Ten seconds is more than three full timeouts, so the link can only survive if each marker
  // restarts the count.
  KeepAlivesThenSilence(3, milliseconds(10000));
}

TEST(ZuvProtocolLoginThreaded, SilenceDropsTheLinkT8) {
  // The hold is short here because the longer timeout is the point: the drop has to follow the
  // setting, at 7950 ms to 8500 ms.
  KeepAlivesThenSilence(8, milliseconds(1500));
}

// ---- Unknown markers.

TEST(ZuvProtocolLoginThreaded, UnknownMarkersEndTheLink) {
  LoginRig r;
  r.Start();
  // The events show the marker in decimal, so 0x8c is reported as 140. Each marker costs one
  // connection, and n serves as the index of both the connection and the event.
  const uint8_t markers[] = {0x8c, 0x85, 0x89, 0x90};
  size_t n = 0;
  for (uint8_t m : markers) {
    SCOPED_TRACE(static_cast<int>(m));
    ASSERT_TRUE(r.LoggedIn(n));
    r.Server.Connection(n)->SendMarker(m);
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnDisconnected", n + 1));
    EXPECT_EQ(r.Args("OnUnknownMarker", n), std::to_string(m));
    EXPECT_EQ(r.Args("OnError", n), "Unknown marker: " + std::to_string(m));
    EXPECT_TRUE(r.Server.Connection(n)->WaitPeerClosed(milliseconds(1000)));
    ++n;
    // Each bad marker ends only its own link; the same protocol object must be able to log in
    // again for the next round.
    ASSERT_TRUE(r.Reconnect());
  }
  ASSERT_TRUE(r.LoggedIn(n));
}

// ---- Connect failures.

TEST(ZuvProtocolLoginThreaded, ConnectFailures) {
  LoginRig r("", "[Internet]\nConnectTimeout = 1\n");
  // A listener with backlog 0 that never accepts: once its queue is full,
  // further connects hang.
  testsupport::LoopbackPeer silent("127.0.0.1", 0);
  ASSERT_TRUE(silent.Listening());
  // These sockets stay open until the end of the test, because closing them could make room in the
  // queue.
  std::vector<int> fillers;
  bool full = false;
  // A connect that completes, at once or within 500 ms, still found room, so the loop goes on. A
  // poll that returns 0 means the handshake is hanging and the queue is full.
  for (int i = 0; i < 8 && !full; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(silent.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    full = poll(&p, 1, 500) == 0;
  }
  // A port with no listener, so the connect is refused at once instead of timing out.
  const uint16_t closed = testsupport::FreeLoopbackPort({"127.0.0.1"});
  struct TCase {
    std::u16string Host;
    uint16_t Port;
    std::string Want;
    bool Timed;
  };
  std::vector<TCase> cases = {
      {u"127.0.0.1", closed, "Socket error (111): Connection refused", false},
      {u"nosuchhost.invalid", 5300, "Socket error: Host not found", false},
  };
  // The timeout row needs a connect that really hangs, so it is added only if the queue could be
  // filled.
  if (full)
    cases.push_back(
        {u"127.0.0.1", silent.Port(), "Socket error (110): Connection timed out", true});
  // Starts the thread without a connect; the first Reconnect in the loop asks for it after the
  // row's target is set.
  r.P->Start();
  size_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Want);
    // The thread is disconnected at this point, as each round waits for that state before it ends,
    // so the target does not change under a running connect.
    r.P->SetConnectTarget(c.Host, c.Port, u"TEST", kZuvProxyModeDirect);
    const uint64_t passes = r.P->TotalPasses();
    const auto t0 = Clock::now();
    ASSERT_TRUE(r.Reconnect());
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnConnectFailed", n + 1, milliseconds(10000)));
    EXPECT_EQ(r.Args("OnConnectFailed", n), c.Want);
    ++n;
    if (c.Timed) {
      const auto spent = Between(t0, r.Rig->Recorded.Named("OnConnectFailed").back().Time);
      // ConnectTimeout is 1 second.
      EXPECT_GE(spent.count(), 900);
      EXPECT_LT(spent.count(), 3000);
      // A connect that waits about a second must not turn into a busy loop; fewer than 20 passes
      // shows that the thread blocks.
      EXPECT_LT(r.P->TotalPasses() - passes, 20u);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
    // Asleep in the idle wait: no passes without a wake.
    const uint64_t settled = r.P->TotalPasses();
    EXPECT_FALSE(testsupport::WaitUntil([&] { return r.P->TotalPasses() > settled + 1; },
                                        milliseconds(300)));
  }
  EXPECT_EQ(r.Count("OnConnectFailed"), cases.size());
  EXPECT_EQ(r.Count("OnError"), 0u) << r.Rig->Recorded.Dump();
  // A later connect works.
  r.P->SetConnectTarget(u"127.0.0.1", r.Server.Port(), u"TEST", kZuvProxyModeDirect);
  ASSERT_TRUE(r.Reconnect());
  // Index 0, because none of the failed attempts reached the fake server.
  ASSERT_TRUE(r.LoggedIn(0));
  for (int fd : fillers) close(fd);
}

// ---- Proxies.

#define START_PROXY(var, expr)                           \
  std::string var##_skip;                                \
  auto var = (expr);                                     \
  if (!var) {                                            \
    if (!var##_skip.empty()) GTEST_SKIP() << var##_skip; \
    return;                                              \
  }

std::string ProxyIni(const std::string& type, uint16_t port, const std::string& user = "",
                     const std::string& pass = "") {
  // This opens its own section, so it has to be passed as the rig's more argument and not as
  // server_extra.
  std::string s = "[Internet]\nProxyType = " + type +
                  "\nProxyAddress = 127.0.0.1\nProxyPort = " + std::to_string(port) +
                  "\nConnectTimeout = 10\nProxyConnectTimeout = 10\n";
  if (!user.empty()) s += "ProxyUsername = " + user + "\nProxyPassword = " + pass + "\n";
  return s;
}

// Logs in through a configured proxy, or checks that the proxy's refusal is reported as such. The
// caller has to start the proxy first; proxy_code is only looked at when want_ok is false.
void LoginThroughProxy(const std::string& ini, bool want_ok, uint8_t proxy_code) {
  LoginRig r("", ini);
  // Replaces the direct mode that the rig's constructor set, so that the proxy from the account is
  // used.
  r.P->SetConnectTarget(u"127.0.0.1", r.Server.Port(), u"TEST", 2);
  r.Start();
  if (want_ok) {
    ASSERT_TRUE(r.LoggedIn());
    EXPECT_EQ(r.Count("OnProxyConnecting"), 1u);
    EXPECT_EQ(r.Count("OnProxyConnected"), 1u);
  } else {
    // Longer than the 10-second limits in ProxyIni, so a slow failure is still caught.
    ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnProxyError", 1, milliseconds(15000)));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
    EXPECT_EQ(r.Count("OnProxyError"), 1u);
    // The part of the arguments before the first bar is the proxy type, not an error number.
    EXPECT_EQ(r.Args("OnProxyError").substr(0, r.Args("OnProxyError").find('|')),
              std::to_string(proxy_code));
    // A proxy failure has its own event and must not be reported a second time as a failed
    // connect.
    EXPECT_EQ(r.Count("OnConnectFailed"), 0u) << r.Rig->Recorded.Dump();
  }
}

TEST(ZuvProtocolLoginThreaded, ThroughDanted) {
  testsupport::TempDir dir;
  // START_PROXY declares proxy and proxy_skip and leaves the test if nothing was started: with a
  // skip when a reason was given, else with a plain return. It must therefore stand in the test
  // body itself. The directory is declared first so that it outlives the proxy.
  START_PROXY(proxy, testsupport::StartDanted(dir, false, proxy_skip));
  LoginThroughProxy(ProxyIni("SOCKS5", proxy->Port()), true, 0);
  LoginThroughProxy(ProxyIni("SOCKS4", proxy->Port()), true, 0);
}

TEST(ZuvProtocolLoginThreaded, ThroughMicrosocks) {
  testsupport::TempDir dir;
  START_PROXY(proxy,
              testsupport::StartMicrosocks(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  // The same running proxy serves both logins, so the refusal that follows comes from the password
  // alone.
  LoginThroughProxy(ProxyIni("SOCKS5", proxy->Port(), "zuvuser", "zuvpass1"), true, 0);
  LoginThroughProxy(ProxyIni("SOCKS5", proxy->Port(), "zuvuser", "wrong"), false,
                    ZUV_PROXY_TYPE_SOCKS5);
}

TEST(ZuvProtocolLoginThreaded, ThroughTinyproxy) {
  testsupport::TempDir dir;
  START_PROXY(proxy,
              testsupport::StartTinyproxy(dir, "127.0.0.1", "zuvuser", "zuvpass1", proxy_skip));
  LoginThroughProxy(ProxyIni("HTTP", proxy->Port(), "zuvuser", "zuvpass1"), true, 0);
  LoginThroughProxy(ProxyIni("HTTP", proxy->Port(), "zuvuser", "wrong"), false,
                    ZUV_PROXY_TYPE_HTTP);
}

TEST(ZuvProtocolLoginThreaded, DirectModeIgnoresTheConfiguredProxy) {
  const uint16_t closed = testsupport::FreeLoopbackPort({"127.0.0.1"});
  // The configured proxy port has no listener, so any attempt to use it would fail the login.
  LoginRig r("", ProxyIni("SOCKS5", closed));
  r.P->SetConnectTarget(u"127.0.0.1", r.Server.Port(), u"TEST", kZuvProxyModeDirect);
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  EXPECT_EQ(r.Count("OnProxyConnecting"), 0u);
}

// ---- Lifecycle with a link.

TEST(ZuvProtocolLoginThreaded, TerminateWhileLoggedIn) {
  LoginRig r;
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  r.P->Terminate();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r.P->Finished(); }, kBound));
  // Ending the thread closes the link the orderly way, with both events exactly once.
  EXPECT_EQ(r.Count("OnDisconnecting"), 1u);
  EXPECT_EQ(r.Count("OnDisconnected"), 1u);
  EXPECT_TRUE(r.Server.Connection(0)->WaitPeerClosed(milliseconds(1000)));
}

TEST(ZuvProtocolLoginThreaded, DestructorReturnsPromptly) {
  // The destructor has to return within a second both when the thread idles on a live link and
  // when it is blocked inside a read.
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck in a payload read" : "idle");
    LoginRig r;
    if (stuck) {
      LoginAnswer a;
      a.send_networks = false;
      r.Responder.SetAnswer(a);
    }
    r.Start();
    FakeConnection* conn = r.Server.WaitConnection(0, kBound);
    if (stuck) {
      ASSERT_TRUE(conn->WaitLine("RX0", kBound).has_value());
      // Announces three names but sends one, which leaves the client waiting for the second line
      // of the list.
      conn->SendMarker(5, "3\r\nONE\r\n");
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return conn->Sent().size() >= 2 && r.P->State() == PROTO_STATE_LOGIN_SEQ; }));
    } else {
      ASSERT_TRUE(r.LoggedIn());
    }
    const auto t0 = Clock::now();
    // From here on r.P is dangling, so the remaining checks use only the server's side of the
    // connection.
    r.Rig->Proto.reset();
    EXPECT_LT(Between(t0, Clock::now()).count(), 1000);
    EXPECT_TRUE(conn->WaitPeerClosed(milliseconds(1000)));
  }
}

TEST(ZuvProtocolLoginThreaded, DisconnectThenLogInAgain) {
  LoginRig r;
  r.Start();
  ASSERT_TRUE(r.LoggedIn());
  r.P->Disconnect();
  EXPECT_TRUE(r.Server.Connection(0)->WaitPeerClosed(milliseconds(1000)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
  // After a requested disconnect the loop must go to sleep: at most one more pass within 300 ms.
  const uint64_t settled = r.P->TotalPasses();
  EXPECT_FALSE(
      testsupport::WaitUntil([&] { return r.P->TotalPasses() > settled + 1; }, milliseconds(300)));
  ASSERT_TRUE(r.Reconnect());
  ASSERT_TRUE(r.LoggedIn(1));
}

// ---- A marker byte that never arrived.

// Logged in without a server: the first receive hands out "\x00\x8c" (a
// keep-alive and an unknown marker). The next receive is aborted from
// another thread while it runs, as a destructor would, and ends as a peer
// close or with nothing, so the 0x8c still buffered is never read.
class AbortingConnection : public prototest::SilentOpenConnection {
 public:
  explicit AbortingConnection(TZUVIoResult second) : second_(second) {}
  TZUVIoResult Recv(void* buffer, int32_t size, int32_t& count) override {
    // Cleared first, so the later calls report zero bytes whatever the result is; zior_OK with a
    // count of 0 is how an aborted receive looks.
    count = 0;
    // fetch_add returns the old value, so only the very first call can hand out the bytes, and
    // only if the buffer has room for both.
    if (calls_.fetch_add(1) == 0 && size >= 2) {
      // The length is given explicitly, as the data starts with a zero byte.
      std::memcpy(buffer, "\x00\x8c", 2);
      count = 2;
      return zior_OK;
    }
    // Joined before returning, so the abort has fully taken effect by the time the caller looks at
    // the result.
    std::thread other([this] { Abort(); });
    other.join();
    return second_;
  }

 private:
  const TZUVIoResult second_;
  std::atomic<int> calls_{0};
};

TEST(ZuvProtocolLoginThreaded, MarkerThatNeverArrivedIsNotDispatched) {
  for (TZUVIoResult how : {zior_OK, zior_PeerClosed}) {
    SCOPED_TRACE(how == zior_OK ? "aborted" : "peer closed");
    ProtoRig rig;
    AbortingConnection* conn = nullptr;
    // The maker runs inside Make, so conn is set by the time the settings are copied below. The
    // protocol takes ownership and conn is only a view.
    TZUVProtocol& p = rig.Make(TZUVProtocolLoopTimes(), [&](TZUVConnectionMaker&) {
      auto c = std::make_unique<AbortingConnection>(how);
      conn = c.get();
      return std::unique_ptr<TZUVConnection>(std::move(c));
    });
    TZUVLinkSettings link;
    link.ReadTimeout = 8000;
    link.WriteTimeout = 8000;
    conn->CopySettings(link);
    // Puts the object into the logged-in state without a handshake. This is done before Start, so
    // no other thread is touching the state.
    TA::SetState(p, PROTO_STATE_IDLE);
    // Both ticks start at the present, so neither the silence check nor the keep-alive timing acts
    // on an unset value.
    TA::SetLastReceiveTick(p, GetTickMs());
    TA::SetLastSendTick(p, GetTickMs());
    p.Start();
    p.Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.State() == PROTO_STATE_DISCONNECTED; }));
    ASSERT_TRUE(rig.Recorded.WaitCount("OnKeepAlive", 1));
    // Only the marker that came was handled, once.
    EXPECT_EQ(rig.Recorded.Count("OnKeepAlive"), 1u) << rig.Recorded.Dump();
    EXPECT_EQ(rig.Recorded.Count("OnUnknownMarker"), 0u) << rig.Recorded.Dump();
    EXPECT_EQ(rig.Recorded.Count("OnError"), 0u) << rig.Recorded.Dump();
    // An abort counts as a disconnect of our own, while a peer close has its own event.
    if (how == zior_OK) {
      EXPECT_TRUE(rig.Recorded.WaitCount("OnDisconnected", 1));
      EXPECT_EQ(rig.Recorded.Count("OnPeerDisconnected"), 0u);
    } else {
      EXPECT_TRUE(rig.Recorded.WaitCount("OnPeerDisconnected", 1));
      EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Recorder.Count("Finish") >= 1; }));
    }
  }
}

// ---- The raw write.

TEST(ZuvProtocolLoginThreaded, RawWriteOfNothingWritesNothing) {
  ProtoRig rig;
  prototest::SilentOpenConnection* conn = nullptr;
  TZUVProtocol& p = rig.Make(TZUVProtocolLoopTimes(), ProtoRig::Silent(&conn));
  // Zero and negative lengths are both ignored, although the pointer is valid.
  TA::SendRaw(p, "x", 0);
  TA::SendRaw(p, "x", -5);
  EXPECT_EQ(conn->Sent(), "");
  TA::SendRaw(p, "ab", 2);
  EXPECT_EQ(conn->Sent(), "ab");
  // The ready line of two protocol objects is built per call.
  TA::SendReady(p);
  // Sent accumulates, so "ab" from the earlier write is still in front.
  EXPECT_EQ(conn->Sent(), "abRX0\r\n");
  // Two writes reached the connection, but only one of them is reported.
  EXPECT_EQ(rig.Recorded.Count("OnBytesSent"), 1u);
}

// ---- Tick wrap.

TEST(ZuvProtocolLoginThreaded, LoginAndKeepAlivesAcrossTheTickWrap) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  ASSERT_EQ(setenv("ZUV_TEST_TICK_START", "4294964296", 1), 0);  // 2^32 - 3000
  // The clock is initialised again to pick up the start value, so the 32-bit tick wraps about 3
  // seconds from here, well inside the 10 seconds of keep-alives below.
  ASSERT_TRUE(InitTickClock());
  {
    // The rig lives in an inner scope so that its thread is gone before the clock is set back.
    LoginRig r("", "[Internet]\nActivityTimeout = 3\n");
    r.Start();
    ASSERT_TRUE(r.LoggedIn());
    FakeConnection* conn = r.Server.Connection(0);
    conn->StartKeepAlives(milliseconds(1000));
    EXPECT_FALSE(testsupport::WaitUntil([&] { return !r.P->IsLoggedIn(); }, milliseconds(10000)));
    EXPECT_GE(r.Count("OnKeepAlive"), 9u);
    // Elapsed time has to come out right across the wrap; a naive comparison could take the jump
    // from the highest tick to 0 for a long silence.
    EXPECT_EQ(r.Count("OnServerSilent"), 0u);
    // Keep-alives went out: the client wrote "P" in answer to some markers.
    size_t ps = 0;
    for (const ClientItem& i : conn->Items()) ps += i.line == "P" ? 1 : 0;
    EXPECT_GE(ps, 5u);
    conn->StopKeepAlives();
  }
  // The variable and the clock are process-wide, so both are restored for the tests that run after
  // this one.
  ASSERT_EQ(unsetenv("ZUV_TEST_TICK_START"), 0);
  ASSERT_TRUE(InitTickClock());
#endif
}

// ---- The snapshot read from another thread.

TEST(ZuvProtocolLoginThreaded, SnapshotIsAlwaysConsistent) {
  LoginRig r;
  LoginAnswer ok;
  ok.second =
      "<SV>2014004</SV><SEF>8</SEF><AL>ADMIN</AL><NT>Main</NT><ID>me</ID><TT>120</TT>"
      "<AVR>v1</AVR><EM>L</EM><UT>77</UT><MT>hello</MT>";
  LoginAnswer refused;
  refused.second = "<SV>2014004</SV><SEF>8</SEF><AL>BLOCK</AL>";
  // The answers go by connection index: a login, a refusal, then the same login again.
  r.Responder.SetAnswerFor(0, ok);
  r.Responder.SetAnswerFor(1, refused);
  r.Responder.SetAnswerFor(2, ok);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, logged{0}, bad{0};
  // Reads as fast as it can while the main thread connects, is refused and disconnects. It only
  // counts and leaves the assertions to the main thread after the join.
  std::thread reader([&] {
    while (!stop.load()) {
      // Held for the whole round, so all the fields compared below come from one published
      // snapshot even if a new one replaces it meanwhile.
      const auto s = r.P->Published();
      const std::u16string peer = r.P->GetPeerText();
      (void)peer;
      (void)r.P->ServerFeatures();
      const TZUVLoginValues& v = s->Login;
      // A snapshot must match either this set or the login set in full. A mix, such as the cache
      // size of a login with an empty network, counts as bad.
      const bool cleared = s->CacheSize == 0 && v.Network.empty() && v.OwnId.empty() &&
                           v.SpeechLimit == 0 && v.ManagerMode == -1 && v.Uptime == -1 &&
                           v.Privilege == clpr_USER && v.ServerVersionText.empty();
      // These are the tags of the first answer after parsing: TT 120 is the speech limit, EM L the
      // light manager mode, UT 77 the uptime, and MT the access info.
      const bool login = s->CacheSize == 32 && v.Network == u"Main" && v.OwnId == u"me" &&
                         v.SpeechLimit == 120 && v.ManagerMode == smm_Light && v.Uptime == 77 &&
                         v.Privilege == clpr_ADMIN && v.ServerVersionText == u"v1" &&
                         v.AccessInfo == u"hello" && v.Sef == 8;
      // A refusal publishes nothing new; between a connect and an answer the
      // cleared values carry the peer's address.
      if (!cleared && !login) bad.fetch_add(1);
      if (login) logged.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  r.Start();
  ASSERT_TRUE(r.LoggedIn(0));
  // The reader has seen this login before it goes.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logged.load() > 0; }, kBound));
  r.P->Disconnect();
  ASSERT_TRUE(r.Reconnect());
  ASSERT_TRUE(r.Rig->Recorded.WaitCount("OnLoginBlocked", 1));
  ASSERT_TRUE(r.Reconnect());
  ASSERT_TRUE(r.LoggedIn(2));
  // Counting from here makes sure the reader has also seen the snapshot of the login that followed
  // the refusal.
  const uint64_t first = logged.load();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logged.load() > first; }, kBound));
  r.P->Disconnect();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return r.P->State() == PROTO_STATE_DISCONNECTED; }));
  // The reader is stopped before r goes out of scope, as it uses r.P, and joined so that the
  // counters are final.
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(logged.load(), 0u);
  // Disconnecting clears the peer's address along with the login values.
  EXPECT_EQ(r.P->GetPeerText(), u"");
}

}  // namespace
