// The dispatch of the manager queue, one record at a time on the test's
// thread: for each code (with its fields, the link state, whether the
// protocol is logged in and what the command stand-in holds) the answer the
// command thread gets, the runner events, the log lines, the calls on the
// workers, the switches and what happens to a descriptor or a message. Then
// radio control as a sequence, the work switch, and the batch rule with a
// refused record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/obx_exception.h"
#include "net/obx_snps_listen_thread.h"
#include "proto/obx_zuv_message.h"
#include "proto/obx_zuv_server.h"
#include "tests/support/engine_rig/engine_rig.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;

constexpr int32_t kRequestNo = 5;

// A message that counts its live instances, to see it freed exactly once.
struct CountedMessage : TZUVMessage {
  // live must outlive the message, since the destructor writes through it. RunRow therefore
  // declares its counter outside the scope of the rig that may still hold the message.
  explicit CountedMessage(int* live) : live_(live) {
    ++*live_;
    // This text is what the OnMessageSent:4321 event of the code 28 row shows, so that row also
    // proves that the posted message itself reached the runner.
    Receiver = u"4321";
  }
  ~CountedMessage() override { --*live_; }
  int* live_;
};

enum TRequester { kNoRequester, kCurrent, kStaleRequester, kStaleNumber };

// One row; built with the setters, read by RunRow.
struct TRow {
  // The defaults describe a zeroed record, a disconnected link, no login and work off, with no
  // event, log line, call or exception expected. A row that states no expectation thus asserts
  // that the record has no such effect. The name is kept as a pointer, so it has to be a literal
  // or otherwise outlive the row.
  explicit TRow(const char* n, uint8_t c) : name(n), code(c) {}
  // The setters return the row itself so they can be chained on a temporary. The table then copies
  // the finished row, which is why the hooks are held as copyable std::function objects.
  TRow& P(int32_t v) {
    param = v;
    return *this;
  }
  TRow& F(uint8_t v) {
    flag = v;
    return *this;
  }
  // The field carries whatever the code puts there, for example a port or a stream mode. It has no
  // effect together with Req, because RunRow then overwrites RequestNo with the number that
  // belongs to the requester kind.
  TRow& N(int32_t v) {
    request_no = v;
    return *this;
  }
  TRow& T(std::u16string v) {
    text = std::move(v);
    return *this;
  }
  TRow& T2(std::u16string v) {
    text2 = std::move(v);
    return *this;
  }
  TRow& A(std::string v) {
    answer_text = std::move(v);
    return *this;
  }
  TRow& Req(TRequester v) {
    requester = v;
    return *this;
  }
  TRow& State(uint8_t v) {
    state = v;
    return *this;
  }
  TRow& Online() {
    online = 1;
    return *this;
  }
  TRow& Work() {
    work = true;
    return *this;
  }
  // Replaces the command channel settings instead of adding to them. A row that gives an empty
  // text therefore runs without a command thread, and a row that needs both must spell out both.
  TRow& Ini(std::string v) {
    ini = std::move(v);
    return *this;
  }
  // RunRow then removes the runner's OnMessageSent handler, so nobody takes the message over and
  // it has to be gone with its record.
  TRow& NoMessageEvent() {
    message_event = false;
    return *this;
  }
  TRow& WithMessage() {
    message = true;
    return *this;
  }
  // The record carries a new socket; closed says whether the row closes it.
  TRow& Socket(bool closed_by_row) {
    socket = true;
    socket_closed = closed_by_row;
    return *this;
  }
  // Runs after the link state, work flag and login state of the row are in place and before the
  // recordings are cleared. It can override those values, and what it triggers is not held against
  // the row.
  TRow& Setup(std::function<void(EngineRig&, TZUVManagerTestAccess&)> f) {
    setup = std::move(f);
    return *this;
  }
  // The list is compared whole and in order, so an additional event fails the row just as a
  // missing one does. OnLog is left out of it and belongs in Logs.
  TRow& Events(std::vector<std::string> v) {
    events = std::move(v);
    return *this;
  }
  TRow& Logs(std::vector<std::string> v) {
    logs = std::move(v);
    return *this;
  }
  TRow& Calls(std::vector<std::string> v) {
    calls = std::move(v);
    return *this;
  }
  // The complete text of the expected exception. Left empty, the dispatch must return normally.
  TRow& Raises(std::string v) {
    raises = std::move(v);
    return *this;
  }
  // Runs after the common comparisons while the rig still exists, for state that leaves no trace
  // in events, logs or calls.
  TRow& Check(std::function<void(EngineRig&, TZUVManagerTestAccess&)> f) {
    check = std::move(f);
    return *this;
  }

  const char* name;
  uint8_t code;
  int32_t param = 0;
  uint8_t flag = 0;
  int32_t request_no = 0;
  std::u16string text, text2;
  std::string answer_text;
  TRequester requester = kNoRequester;
  uint8_t state = LINK_DISCONNECTED;
  int online = 0;
  bool work = false;
  std::string ini = enginetest::CommandChannelIni();
  bool message_event = true;
  bool message = false;
  bool socket = false;
  bool socket_closed = false;
  std::function<void(EngineRig&, TZUVManagerTestAccess&)> setup;
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::vector<std::string> calls;
  std::string raises;
  std::function<void(EngineRig&, TZUVManagerTestAccess&)> check;
};

// The calls on the workers, without the line refresh of the level rows.
std::vector<std::string> WorkerCalls(const enginetest::CallLog& log) {
  std::vector<std::string> out;
  for (const enginetest::TCall& c : log.Calls()) {
    if (c.Worker == "radio" && (c.Name == "RefreshSignal" || c.Name == "RefreshStaticLines")) {
      continue;
    }
    // Gives worker.name(args), for example "command.QueueAnswerCode(9|5)", and drops the
    // parentheses when there are no arguments, as in "dynpass.Cancel". The expected lists of the
    // rows are written in this form.
    out.push_back(c.Worker + "." + c.Name + (c.Args.empty() ? "" : "(" + c.Args + ")"));
  }
  return out;
}

// The log lines are compared separately through LogLines, so the OnLog entries would only repeat
// them here. The order of the other events is kept.
std::vector<std::string> EventsWithoutLog(const EngineRig& rig) {
  std::vector<std::string> out;
  for (const std::string& e : rig.EventNames()) {
    if (e != "OnLog") out.push_back(e);
  }
  return out;
}

// Builds a fresh rig for the row, posts one record, dispatches it and compares all that was
// recorded. No state passes from one row to the next, so rows can be added or reordered freely.
void RunRow(const TRow& row) {
  SCOPED_TRACE(row.name);
  // Both this counter and the connection are declared outside the inner block. They have to
  // survive the rig, because the last checks look at what its destruction freed or closed.
  int live = 0;
  std::unique_ptr<enginetest::PeeredSocket> connection;
  {
    EngineRig rig(DefaultIni(row.ini));
    // The handlers are adjusted while the manager is being made, which lets a row take away
    // OnMessageSent before any record is dispatched.
    rig.Make(0, enginetest::QuickSeams(), [&row](TZUVManager&, TZUVManagerEvents& e) {
      if (!row.message_event) e.OnMessageSent = nullptr;
    });
    TZUVManagerTestAccess a(rig.M());
    a.SetNow(rig.Now());
    a.SetLinkState(row.state);
    a.SetWork(row.work);
    rig.Factory.Protocol->LoggedIn = row.online;
    if (rig.Factory.Command != nullptr) rig.Command().request_no_ = kRequestNo;
    if (row.setup) row.setup(rig, a);

    auto r = EngineRig::Record(row.code);
    r->Param = row.param;
    r->Flag = row.flag;
    r->RequestNo = row.request_no;
    r->Text = row.text;
    r->Text2 = row.text2;
    r->AnswerText = row.answer_text;
    // Stays null in the rows without a command thread. The code 25 row of that kind then posts a
    // null requester with number 5 and expects no call and no exception.
    const void* current = rig.Factory.Command != nullptr ? rig.Command().Identity() : nullptr;
    switch (row.requester) {
      case kNoRequester:
        break;
      case kCurrent:
        r->Requester = current;
        r->RequestNo = kRequestNo;
        break;
      case kStaleRequester:
        r->Requester = &live;
        r->RequestNo = kRequestNo;
        break;
      case kStaleNumber:
        r->Requester = current;
        r->RequestNo = kRequestNo - 1;
        break;
    }
    if (row.message) r->Obj = std::make_unique<CountedMessage>(&live);
    if (row.socket) {
      connection = std::make_unique<enginetest::PeeredSocket>();
      // The record takes the socket over here. The row keeps the connection object to see
      // afterwards whether that socket was closed and what was written to it.
      r->Handle = connection->Give();
    }
    // Making the manager and running the setup leave recordings of their own. They are dropped
    // just before the post, so the expected lists name only what this record causes.
    rig.Calls.Clear();
    rig.ClearRecorded();
    rig.M().PostRecord(std::move(r));
    std::string raised;
    // Turning the exception into text lets the row go on to its other comparisons, so a refused
    // record is also checked for stray events and for its socket. An unexpected exception shows up
    // as a text that differs from the row's empty one.
    try {
      a.DispatchQueue();
    } catch (const Exception& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, row.raises);
    // The runner's handlers run inside Pump, not during the dispatch. Comparing the events before
    // this call would miss them.
    rig.Pump();
    EXPECT_EQ(EventsWithoutLog(rig), row.events);
    EXPECT_EQ(rig.LogLines(), row.logs);
    EXPECT_EQ(WorkerCalls(rig.Calls), row.calls);
    if (row.socket) {
      // Compared while the rig is still alive, to tell a socket closed by the dispatch from one
      // that was handed on and closes later with its holder.
      EXPECT_EQ(connection->Closed(), row.socket_closed);
      // A second connection of a kind is told why before it is closed.
      if (std::string(row.name).find("second") != std::string::npos) {
        EXPECT_EQ(connection->Received(), "-BUSY\r\n");
      }
    }
    if (row.check) row.check(rig, a);
    // With the handler in place, or when the message was passed on to a worker, someone in the rig
    // may still hold it at this point. Those rows are checked after the rig is gone.
    if (row.message && !row.message_event) {
      EXPECT_EQ(live, 0);  // freed with its record
    }
  }
  // Whoever took the message freed it exactly once.
  EXPECT_EQ(live, 0);
  if (row.socket) {
    EXPECT_TRUE(connection->Closed());
  }
}

TEST(ManagerDispatch, TheRowsOfTheQueueCodes) {
  using A = TZUVManagerTestAccess;
  // Each row stands alone. Where the expected text differs from the posted number, the row shows
  // the conversion: code 106 with 0x102 reports 2 and code 113 with 0x103 reports 3, the low byte,
  // while code 117 with 0x7e reports 126 in decimal. The rows for codes 26, 38 and 44 without a
  // login expect answer code 10 for the current request, and the stale row of code 27 expects no
  // answer.
  const std::vector<TRow> rows = {
      // ---- Answers of the command channel.
      TRow("24 current", 24).P(fsca_Busy).Req(kCurrent).Calls({"command.QueueAnswerCode(9|5)"}),
      TRow("24 stale requester", 24).P(fsca_Busy).Req(kStaleRequester),
      TRow("24 stale number", 24).P(fsca_Busy).Req(kStaleNumber),
      TRow("25 current", 25)
          .A("+1\r\n1\r\n")
          .Req(kCurrent)
          .Calls({"command.PostRecord(25|+1\r\n1\r\n)"}),
      TRow("25 stale requester", 25).A("+1\r\n1\r\n").Req(kStaleRequester),
      TRow("25 stale number", 25).A("+1\r\n1\r\n").Req(kStaleNumber),
      TRow("25 without a command thread", 25).A("+1\r\n1\r\n").Req(kCurrent).Ini(""),
      // ---- Requests that need the server.
      TRow("26 online", 26)
          .Req(kCurrent)
          .Online()
          .WithMessage()
          .Calls({"protocol.EnqueueRecord(26)"}),
      TRow("26 offline", 26).Req(kCurrent).WithMessage().Calls({"command.QueueAnswerCode(10|5)"}),
      TRow("27 offline, stale", 27).Req(kStaleNumber),
      TRow("33 online", 33).Req(kCurrent).Online().Calls({"protocol.EnqueueRecord(33)"}),
      TRow("38 offline", 38).Req(kCurrent).Calls({"command.QueueAnswerCode(10|5)"}),
      // ---- Messages and flags.
      TRow("28 with its event", 28).WithMessage().Events({"OnMessageSent:4321"}),
      TRow("28 without", 28).WithMessage().NoMessageEvent(),
      TRow("37 on", 37).F(1).Check([](EngineRig& r, A&) { EXPECT_TRUE(r.M().CarrierFlag()); }),
      TRow("37 off", 37)
          .F(0)
          .Setup([](EngineRig&, A& a) { a.Core().CarrierFlag = true; })
          .Check([](EngineRig& r, A&) { EXPECT_FALSE(r.M().CarrierFlag()); }),
      TRow("70 enabled", 70)
          .F(1)
          .Setup([](EngineRig&, A& a) { a.SetCarrierDetectionDisabled(true); })
          .Check([](EngineRig&, A& a) { EXPECT_FALSE(a.CarrierDetectionDisabled()); }),
      TRow("70 disabled", 70).F(0).Check([](EngineRig&, A& a) {
        // The record's flag says enabled while the engine stores disabled, so the sense is
        // reversed: flag 0 has to come out as true here and flag 1 as false in the row before.
        EXPECT_TRUE(a.CarrierDetectionDisabled());
      }),
      TRow("23", 23).T(u"write failed").Logs({"ERROR: Command thread: write failed"}),
      // Without the runner's handler the engine logs a client's line itself
      // and answers it; only the current request gets the answer.
      TRow("39 without the runner", 39)
          .T(u"hello")
          .Req(kCurrent)
          .Logs({"hello"})
          .Calls({"command.QueueAnswerCode(0|5)"}),
      TRow("39 stale", 39).T(u"hello").Req(kStaleNumber).Logs({"hello"}),
      TRow("40", 40).Logs({"Reopen log file"}).Events({"OnReopenLog"}),
      TRow("40 switched off", 40).Ini("[System]\nLogReopenLog = 0\n").Events({"OnReopenLog"}),
      TRow("127", 127).T(u"bad file").Logs({"ERROR: READER: bad file"}),
      // ---- New connections.
      TRow("41 first", 41)
          .Socket(false)
          .Calls({"command.PostRecord(41|)"})
          .Check([](EngineRig& r, A&) {
            auto handed = r.Command().TakeRecords();
            ASSERT_EQ(handed.size(), 1u);
            // The row posted this record with RequestNo 0, so the 1 was put in by the dispatch
            // before it handed the record to the command thread.
            EXPECT_EQ(handed[0]->RequestNo, 1);
          }),
      TRow("41 second", 41).Socket(true).Setup([](EngineRig& r, A&) {
        // A connection of the same kind is already there, so the new one is refused, told so and
        // closed. The next row sets has_command_ instead and expects the connection to be
        // accepted: the two kinds do not block each other.
        r.Command().has_amplitude_ = true;
      }),
      TRow("41 beside a command connection", 41)
          .Socket(false)
          .Setup([](EngineRig& r, A&) { r.Command().has_command_ = true; })
          .Calls({"command.PostRecord(41|)"}),
      TRow("41 without a command thread", 41)
          .Socket(true)
          .Ini("")
          .Raises("Command thread does not exist"),
      TRow("42 first", 42).Socket(false).Calls({"command.PostRecord(42|)"}),
      TRow("42 second", 42).Socket(true).Setup([](EngineRig& r, A&) {
        // The counterpart for code 42, where has_command_ is the mark that causes the refusal.
        r.Command().has_command_ = true;
      }),
      TRow("42 without a command thread", 42)
          .Socket(true)
          .Ini("")
          .Raises("Command thread does not exist"),
      // ---- Queries.
      TRow("44 offline", 44).Req(kCurrent).Calls({"command.QueueAnswerCode(10|5)"}),
      TRow("44 online", 44).Req(kCurrent).Online().Calls({"command.PostRecord(25|+1\r\nTEST\r\n)"}),
      TRow("44 online, stale", 44).Req(kStaleRequester).Online(),
      TRow("45", 45)
          .Req(kCurrent)
          .Setup([](EngineRig& r, A&) {
            // The second name starts with U+00DC, which must leave as the two UTF-8 bytes C3 9C.
            // In the expected text the literal is split after \x9C because B and E are hex digits
            // and would otherwise be read as part of the escape.
            r.Factory.Protocol->SetNetworks({u"TEST", u"\u00DCBER"});
          })
          .Calls({"command.PostRecord(25|+2\r\nTEST\r\n\xC3\x9C"
                  "BER\r\n)"}),
      TRow("45 none listed", 45).Req(kCurrent).Calls({"command.PostRecord(25|+0\r\n)"}),
      TRow("46 stopped", 46)
          .Req(kCurrent)
          .Calls({"command.PostRecord(25|+1\r\nWork: Stopped\r\n)"}),
      TRow("46 started", 46)
          .Req(kCurrent)
          .Work()
          .Calls({"command.PostRecord(25|+1\r\nWork: Started\r\n)"}),
      TRow("47 idle", 47).Req(kCurrent).Calls({"command.PostRecord(25|+1\r\n750\r\n)"}),
      // ---- Audio.
      TRow("48", 48)
          .P(1000)
          .Setup([](EngineRig& r, A& a) {
            // The rig's clock and the time the manager works with are set separately. Both are
            // moved on, so the check can tell a fresh mark from one left over from the start.
            r.Advance(70);
            a.SetNow(r.Now());
          })
          .Check([](EngineRig& r, A& a) { EXPECT_EQ(a.AudioAlive(), r.Now()); }),
      TRow("49", 49)
          .P(1000)
          .Setup([](EngineRig& r, A& a) {
            r.Advance(70);
            a.SetNow(r.Now());
          })
          .Check([](EngineRig& r, A& a) { EXPECT_EQ(a.AudioAlive(), r.Now()); }),
      TRow("50 logged", 50)
          .N(AMODE_CAPT)
          .Ini("[System]\nLogAudioStreamStartStop = 1\n")
          .Logs({"Audio stream started: CAPT"})
          .Setup([](EngineRig& r, A& a) {
            r.Advance(33);
            a.SetNow(r.Now());
          })
          .Check([](EngineRig& r, A& a) { EXPECT_EQ(a.StreamTick(), r.Now()); }),
      TRow("51 logged", 51)
          .N(AMODE_PLAY)
          .Ini("[System]\nLogAudioStreamStartStop = 1\n")
          .Logs({"Audio stream stopped: PLAY"}),
      TRow("50 of an unknown mode", 50)
          .N(7)
          .Ini("[System]\nLogAudioStreamStartStop = 1\n")
          .Logs({"Audio stream started: 7"}),
      TRow("50 switched off", 50).N(AMODE_STOP),
      TRow("53", 53).Calls({"audio.ClearQueue"}).Events({"OnAudioPoolUnderflow"}),
      TRow("54", 54).Events({"OnSkippedAudio"}),
      TRow("55", 55).P(25).Events({"OnPlayedSound:25"}),
      TRow("57", 57)
          .Setup([](EngineRig& r, A& a) {
            r.Advance(150);
            a.SetNow(r.Now());
          })
          .Check([](EngineRig& r, A& a) { EXPECT_EQ(a.AudioAlive(), r.Now()); }),
      TRow("58", 58).Events({"OnAudioReinitialized"}),
      TRow("74", 74).T(u"/x/announce.wav").Calls({"player.QueueFile(/x/announce.wav)"}),
      // ---- Server checker and system manager.
      TRow("59 backup online", 59).P(1),
      TRow("59 of another type", 59).P(2).Raises("Invalid server type for \"Server online\" event"),
      TRow("60", 60).P(1).T(u"backup").N(5301).F(1).T2(u"OK").Events(
          {"OnCheckServer:1|backup|5301|1|OK"}),
      TRow("61", 61)
          .P(3)
          .T(u"forbidden")
          .State(LINK_PASSWORD_WAIT)
          .Events({"OnProxyConnectError:3|forbidden"})
          .Check([](EngineRig& r, A& a) {
            // During the password wait a proxy error ends the attempt: the link drops to
            // disconnected and the reconnect pause starts.
            EXPECT_EQ(r.M().LinkState(), LINK_DISCONNECTED);
            EXPECT_TRUE(a.PauseActive());
          }),
      TRow("61 during a local request", 61)
          .P(3)
          .T(u"forbidden")
          .State(LINK_PASSWORD_WAIT)
          .Setup([](EngineRig&, A& a) { a.SetLocalSystemManagerCommand(true); })
          .Events({"OnProxyConnectError:3|forbidden"})
          .Check([](EngineRig& r, A& a) {
            // The same record during a local request still tells the runner, but the link is not
            // the one that failed, so its state stays and no pause starts.
            EXPECT_EQ(r.M().LinkState(), LINK_PASSWORD_WAIT);
            EXPECT_FALSE(a.PauseActive());
          }),
      TRow("62", 62).T(u"manager").P(10025).Events({"OnSystemManagerConnecting:manager|10025"}),
      TRow("63", 63).Events({"OnSystemManagerConnected"}),
      TRow("64", 64)
          .P(19)
          .T(u"CONNECT: refused")
          .T2(u"[::1]:10025")
          .Events({"OnSystemManagerError:19|CONNECT: refused|[::1]:10025"}),
      TRow("65 dynamic", 65).T(u"DP:x").Events({"OnDynamicPasswordRequested:DP:x"}),
      TRow("65 static", 65).F(1).T(u"IG:x").Events({"OnStaticPasswordRequested:IG:x"}),
      TRow("66", 66).Events({"OnStaticPasswordSent"}),
      TRow("68", 68)
          .T(u"ab-12")
          .State(LINK_PASSWORD_WAIT)
          .Calls({"dynpass.Cancel"})
          .Events({"OnInvalidStaticPassword:ab-12"})
          .Check([](EngineRig& r, A& a) {
            EXPECT_EQ(r.M().LinkState(), LINK_DISCONNECTED);
            EXPECT_TRUE(a.PauseActive());
          }),
      // ---- Protocol: connection and login.
      TRow("4", 4)
          .Work()
          .Logs({"Reconnect pause (ms): 5000"})
          .Calls({"protocol.ResetFailureCounters"})
          .Check([](EngineRig&, A& a) { EXPECT_TRUE(a.PauseActive()); }),
      TRow("77", 77).Events({"OnRxPoolUnderflow"}),
      TRow("78", 78)
          .P(ZUV_PROXY_TYPE_SOCKS5)
          .T(u"px")
          .N(1080)
          .Events({"OnProxyConnecting:4|px|1080"}),
      TRow("79", 79)
          .P(5)
          .T(u"refused")
          .State(LINK_LOGIN)
          .Events({"OnProxyConnectError:5|refused"})
          .Check([](EngineRig& r, A& a) {
            EXPECT_EQ(r.M().LinkState(), LINK_DISCONNECTED);
            EXPECT_TRUE(a.PauseActive());
          }),
      TRow("80", 80).Events({"OnProxyConnected"}),
      TRow("85", 85).P(2014004).T(u"CT:x").Events({"OnHandshakeRequest:2014004|CT:x"}),
      TRow("86 logging in", 86)
          .P(2014004)
          .N(2012000)
          .T(u"<AL>OK</AL>")
          .State(LINK_LOGIN)
          .Events({"OnHandshaked:2014004|2012000|<AL>OK</AL>"}),
      TRow("86 in another state", 86).P(2014004).N(2012000).State(LINK_IDLE),
      TRow("87", 87).T(u"zuv.example").P(5300).Events({"OnServerConnecting:zuv.example|5300"}),
      TRow("88", 88)
          .Setup([](EngineRig&, A& a) {
            // Gives the count and the queue something to lose. Both would be 0 on a fresh rig, and
            // the check below would then prove nothing.
            a.SetClientCount(7);
            TZUVQueueFlatRecord none;
            ASSERT_TRUE(a.Core().Flat.Put(none));
          })
          .Events({"OnServerConnected"})
          .Check([](EngineRig& r, A& a) {
            EXPECT_EQ(r.M().ClientCount(), 0);
            EXPECT_EQ(a.Core().Flat.Count(), 0);
          }),
      // The link's traffic stops: background capture.
      TRow("89 online", 89)
          .State(LINK_IDLE)
          .Events({"OnServerTimedOut"})
          .Calls({"audio.CaptStartBack", "protocol.Disconnect", "recorder.Finish"})
          .Check([](EngineRig&, A& a) {
            // The timeout marks the result in both rows of code 89. Only the online row also
            // reports the event, disconnects the protocol and starts the pause; during login the
            // expected lists stay empty.
            EXPECT_EQ(a.TxResult(), 1);
            EXPECT_TRUE(a.PauseActive());
          }),
      TRow("89 logging in", 89).State(LINK_LOGIN).Check([](EngineRig&, A& a) {
        EXPECT_EQ(a.TxResult(), 1);
        EXPECT_FALSE(a.PauseActive());
      }),
      TRow("90 logging in", 90)
          .T(u"refused")
          .State(LINK_LOGIN)
          .Events({"OnServerConnectError:refused"})
          .Check([](EngineRig& r, A& a) {
            EXPECT_EQ(r.M().LinkState(), LINK_DISCONNECTED);
            // A fresh rig starts with 3 attempts, as the disconnected row below shows, so one
            // failure leaves 2.
            EXPECT_EQ(a.AttemptsLeft(), 2);
            EXPECT_TRUE(a.PauseActive());
          }),
      TRow("90 online", 90)
          .T(u"reset")
          .State(LINK_RX)
          .Events({"OnServerConnectionError:reset"})
          .Calls({"audio.CaptStartBack"})
          .Check([](EngineRig& r, A& a) {
            EXPECT_EQ(r.M().LinkState(), LINK_DISCONNECTED);
            EXPECT_EQ(a.AttemptsLeft(), 2);
          }),
      TRow("90 disconnected", 90)
          .T(u"refused")
          .Events({"OnServerConnectError:refused"})
          .Check([](EngineRig&, A& a) {
            // With the link already disconnected the runner still hears of the error, but no
            // attempt is used up and no pause starts.
            EXPECT_EQ(a.AttemptsLeft(), 3);
            EXPECT_FALSE(a.PauseActive());
          }),
      // The only cycle of the round (no dynamic password held) ends it.
      TRow("91", 91)
          .T(u"static")
          .T2(u"WRONG")
          .Events({"OnWrongPassword:Static|WRONG",
                   "OnProtocolError:WRONG AUTH DATA OR PASSWORD: Static|"})
          .Check([](EngineRig&, A& a) {
            // The server's text WRONG goes out with OnWrongPassword and is not kept as the failure
            // detail, so the part after the bar in OnProtocolError is empty. Code 92 differs: its
            // BLOCK is kept and follows the bar.
            EXPECT_EQ(a.LastLoginFailureText(), u"WRONG AUTH DATA OR PASSWORD: Static");
            EXPECT_EQ(a.ServerFailureDetail(), u"");
          }),
      TRow("92", 92)
          .T2(u"BLOCK")
          .Events({"OnServerAnswer:ACCOUNT IS BLOCKED", "OnProtocolError:ACCOUNT IS BLOCKED|BLOCK",
                   "OnProtocolError:ACCOUNT IS BLOCKED|BLOCK"})
          .Check([](EngineRig&, A& a) {
            EXPECT_EQ(a.ServerFailureDetail(), u"BLOCK");
            EXPECT_EQ(a.LastLoginFailureText(), u"ACCOUNT IS BLOCKED");
          }),
      TRow("95", 95),
      TRow("98", 98).Events({"OnMessageReceived"}),
      TRow("99", 99).P(1001).Events({"OnBlockedList:1001"}),
      TRow("100", 100).P(1002).Events({"OnMutedList:1002"}),
      TRow("101", 101).P(1003).Events({"OnAdminsList:1003"}),
      TRow("102", 102).P(1004).Events({"OnAccessList:1004"}),
      TRow("103", 103).P(1005).Events({"OnModesList:1005"}),
      TRow("104", 104).P(1006).Events({"OnNoticesList:1006"}),
      TRow("105", 105).Events({"OnLoginPhase1"}),
      TRow("106", 106).P(0x102).Events({"OnPasswordUsage:2"}),
      TRow("107", 107).Events({"OnLoginPhase2"}),
      TRow("108", 108).Events({"OnLoggedInPhase2"}),
      TRow("109", 109).Events({"OnLoginPhase3"}),
      TRow("110", 110).Events({"OnLoggedInPhase3"}),
      TRow("112", 112).P(1007).Events({"OnNetworksList:1007"}),
      TRow("113", 113).P(0x103).Events({"OnLoggedInPhase1:3"}),
      TRow("116", 116)
          .Setup([](EngineRig&, A& a) {
            TZUVQueueFlatRecord none;
            // The assertion makes sure that the queue really held a record, so the count of 0
            // afterwards is due to the dispatch.
            ASSERT_TRUE(a.Core().Flat.Put(none));
          })
          .Check([](EngineRig&, A& a) { EXPECT_EQ(a.Core().Flat.Count(), 0); }),
      TRow("117", 117).P(0x7e).Events({"OnUnknownMarker:126"}),
      TRow("118", 118),
      TRow("119", 119)
          .P(325)
          .Setup([](EngineRig& r, A& a) {
            r.Advance(500);
            a.SetNow(r.Now());
          })
          .Events({"OnTxDataWritten:325"})
          .Check([](EngineRig& r, A& a) { EXPECT_EQ(a.ServerActivity(), r.Now()); }),
      // ---- The command thread's end (the waits are the mend's own test).
      TRow("22 finished", 22)
          .Setup([](EngineRig& r, A&) { r.Command().FinishNow(); })
          .Calls({"command.Destroyed"})
          .Check([](EngineRig& r, A&) { EXPECT_EQ(r.M().CommandPort(), nullptr); }),
      TRow("22 while terminating", 22)
          .Setup([](EngineRig& r, A&) {
            r.Command().FinishNow();
            // The one difference from the row before is that the manager is already terminating.
            // The finished command thread is then left in place, with neither a Destroyed call nor
            // a cleared port.
            r.M().Abort();
          })
          .Check([](EngineRig& r, A&) { EXPECT_NE(r.M().CommandPort(), nullptr); }),
  };
  for (const TRow& row : rows) RunRow(row);

  // Codes without a row.
  for (int code : {0, 1, 2, 5, 12, 21, 52, 128, 130, 200, 255}) {
    RunRow(TRow("unknown", static_cast<uint8_t>(code))
               .Raises("Unknown manager queue command: " + std::to_string(code)));
  }
}

// ---- Radio control (code 43): one engine, one request after the other.

TEST(ManagerDispatch, RadioControlSwitchesAndStatusAnswers) {
  // The rig is shared by all steps, so each answer depends on the switches set before it, and a
  // step cannot be moved or removed without adjusting the later answers.
  EngineRig rig(DefaultIni(enginetest::CommandChannelIni()));
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.SetNow(rig.Now());
  rig.Command().request_no_ = kRequestNo;
  const void* id = rig.Command().Identity();
  struct TStep {
    // The low bits choose the switch, 1 for PTT, 2 for COS and 3 for both. Adding 0x80 disables,
    // adding 0x40 enables, and neither makes it a query. So 0x81 disables PTT and 0x43 enables
    // both.
    int32_t sub;
    std::string answer;  // "" none
  };
  // Both switches start enabled. 0x81 and 0x82 turn them off one by one, 0x43 brings both back,
  // 0x42 and 0x41 repeat what already holds, and 0x83 turns both off. Queries list COS before PTT,
  // with the number of lines in front.
  const TStep steps[] = {
      {3, "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n"},
      {0x81, ""},
      {1, "+1\r\nPTT: Disabled\r\n"},
      {2, "+1\r\nCOS: Enabled\r\n"},
      {0x82, ""},
      {2, "+1\r\nCOS: Disabled\r\n"},
      {0x43, ""},
      {3, "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n"},
      {0x42, ""},
      {0x41, ""},
      {1, "+1\r\nPTT: Enabled\r\n"},
      {0x83, ""},
      {3, "+2\r\nCOS: Disabled\r\nPTT: Disabled\r\n"},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.sub);
    rig.Calls.Clear();
    auto r = EngineRig::Record(43);
    r->Param = s.sub;
    r->Requester = id;
    r->RequestNo = kRequestNo;
    rig.M().PostRecord(std::move(r));
    a.DispatchQueue();
    const auto posted = rig.Calls.Of("command", "PostRecord");
    if (s.answer.empty()) {
      // A change gets no answer even though the record names the current request.
      EXPECT_TRUE(posted.empty());
    } else {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].Args, "25|" + s.answer);
    }
  }
  // The radio lines are not active: no line was written.
  EXPECT_TRUE(rig.Radio().History(ist_PTT).empty());

  // An unknown sub-code is logged; the records after it still run.
  rig.M().PostRecord([] {
    // Built in a lambda called on the spot, because the sub-code must be set before the record is
    // given away.
    auto r = EngineRig::Record(43);
    // 0x44 has the enable bit but selects neither PTT nor COS. The log line shows it in decimal, 4
    // * 16 + 4 = 68.
    r->Param = 0x44;
    return r;
  }());
  // Its OnSkippedAudio event is the proof that the batch went on. An unknown sub-code is handled
  // less strictly than the refused server type in the last test, which ends its batch.
  rig.M().PostRecord(EngineRig::Record(54));
  a.DispatchQueue();
  rig.Pump();
  EXPECT_EQ(rig.LogLinesWith("ERROR: "),
            (std::vector<std::string>{"ERROR: ZUV main loop: Unknown radio control sub-code: 68"}));
  EXPECT_EQ(rig.EventNames().back(), "OnSkippedAudio");
}

// A client's log line goes to the runner's handler, which answers it when
// the line is written (or not): the answer reaches the request it came with.
TEST(ManagerDispatch, ALogTextIsAnsweredByTheRunnersHandler) {
  EngineRig rig(DefaultIni(enginetest::CommandChannelIni()));
  std::vector<std::string> handled;
  rig.Make(0, enginetest::QuickSeams(), [&handled](TZUVManager& m, TZUVManagerEvents& e) {
    // The handler runs long after this setup call has returned, so it keeps a copy of the
    // manager's address.
    TZUVManager* manager = &m;
    e.OnLogText = [&handled, manager](const std::u16string& text, const void* requester,
                                      int32_t no) {
      // Narrowing each UTF-16 unit to a char is enough because the text posted here is plain
      // ASCII.
      handled.push_back(std::string(text.begin(), text.end()) + "|" + std::to_string(no));
      // The requester and number are passed back unchanged, since they are what ties the answer to
      // the waiting request. The answer goes into the manager's queue and not directly to the
      // command thread.
      manager->PostChannelAnswerText(requester, no, "-ERROR\r\nwhy\r\n");
    };
  });
  TZUVManagerTestAccess a(rig.M());
  a.SetNow(rig.Now());
  rig.Command().request_no_ = kRequestNo;
  auto r = EngineRig::Record(39);
  r->Text = u"hello";
  r->Requester = rig.Command().Identity();
  r->RequestNo = kRequestNo;
  rig.Calls.Clear();
  rig.M().PostRecord(std::move(r));
  a.DispatchQueue();
  EXPECT_TRUE(rig.Calls.Of("command", "QueueAnswerCode").empty());  // not before the handler
  // Runs the handler, which posts its answer as a new record in the manager's queue.
  rig.Pump();
  EXPECT_EQ(handled, (std::vector<std::string>{"hello|5"}));
  EXPECT_TRUE(rig.LogLinesWith("hello").empty());  // the runner writes it, not the engine
  // The second dispatch is needed to carry that answer on to the command thread.
  a.DispatchQueue();
  const auto posted = rig.Calls.Of("command", "PostRecord");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Args, "25|-ERROR\r\nwhy\r\n");
}

// Disabling PTT while it is keyed has to release the line immediately, and enabling it has to key
// it again, without waiting for a new keying. The history of the line, with its ticks, shows which
// requests wrote it.
TEST(ManagerDispatch, APttSwitchChangeRewritesAKeyedPttAtOnce) {
  EngineRig rig;
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.SetNow(rig.Now());
  // The lines have to be active before PTT is keyed, otherwise nothing would be written and the
  // history would lack its first entry.
  a.SetRadioActive(true);
  a.SetPtt(true);
  // Sets both clocks to the given time before dispatching, so a write can be matched to the
  // request that caused it. No requester is named, since these requests change switches and need
  // no answer.
  const auto control = [&](int32_t sub, uint32_t at) {
    rig.SetNow(at);
    a.SetNow(at);
    auto r = EngineRig::Record(43);
    r->Param = sub;
    rig.M().PostRecord(std::move(r));
    a.DispatchQueue();
  };
  const uint32_t t0 = rig.Now();
  control(0x81, t0 + 100);  // disabled: released at once
  control(0x81, t0 + 200);  // no change: nothing written
  control(0x42, t0 + 300);  // COS only: nothing written
  control(0x41, t0 + 400);  // enabled again while keyed: keyed at once
  const auto h = rig.Radio().History(ist_PTT);
  // One entry from keying in the preparation, one release at t0 + 100 and one keying at t0 + 400.
  // The requests at t0 + 200 and t0 + 300 add nothing.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h[0].Value);
  EXPECT_FALSE(h[1].Value);
  EXPECT_EQ(h[1].Tick, t0 + 100);
  EXPECT_TRUE(h[2].Value);
  EXPECT_EQ(h[2].Tick, t0 + 400);
  // The rewrite also moves the refresh time, so the next periodic refresh counts from it.
  EXPECT_EQ(a.PttRefresh(), t0 + 400);
  EXPECT_TRUE(a.PttKeyed());  // the engine's own mark is untouched

  // Not keyed: the line is written as released.
  a.SetPtt(false);
  control(0x81, t0 + 500);
  control(0x41, t0 + 600);
  const auto after = rig.Radio().History(ist_PTT);
  // The three entries from before, one from SetPtt(false) and one for each of the two requests
  // make six. Indexes 4 and 5 are those requests, and enabling writes a released line because PTT
  // is not keyed.
  ASSERT_EQ(after.size(), 6u);
  EXPECT_FALSE(after[4].Value);
  EXPECT_FALSE(after[5].Value);
}

// ---- The work switch (code 73).

TEST(ManagerDispatch, TheWorkSwitchActsOnlyOnAChange) {
  EngineRig rig;
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  a.SetNow(rig.Now());
  a.SetRadioActive(true);
  TZUVServer server;
  // Set beforehand so that switching work on has a lock to clear.
  server.SetBackupLock(true);
  a.Core().LinkAttr.SetServer(&server);
  // Posts one work record and leaves just its own events and calls recorded. The first Pump
  // delivers what the preparation queued, so that ClearRecorded can drop it before the record goes
  // in.
  const auto work = [&](uint8_t on) {
    rig.Pump();
    rig.Calls.Clear();
    rig.ClearRecorded();
    auto r = EngineRig::Record(73);
    r->Flag = on;
    rig.M().PostRecord(std::move(r));
    a.DispatchQueue();
    rig.Pump();
  };
  // Leaves out the radio worker, whose line writes come along with the switch. The check for an
  // unchanged switch reads the unfiltered calls instead, so it rules out line writes too.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : rig.Calls.Calls()) {
      if (c.Worker != "radio") out.push_back(c.Worker + "." + c.Name);
    }
    return out;
  };

  // On: counters, attempts, pause and the main server; the lines off.
  a.SetPtt(true);
  a.SetLight(true);
  // This and the next two lines move attempts, pause and password cycle away from their starting
  // values. After the switch they must be back at 3, inactive and dpc_Static.
  a.SetAttemptsLeft(0);
  a.StartReconnectPause();
  a.SetPasswordCycle(dpc_DynEMailServer);
  work(1);
  EXPECT_TRUE(rig.M().WorkOn());
  EXPECT_EQ(rig.EventNames(), (std::vector<std::string>{"OnPtt:0", "OnLight:0", "OnWork:1"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"protocol.ResetFailureCounters"}));
  EXPECT_EQ(a.AttemptsLeft(), 3);
  EXPECT_FALSE(a.PauseActive());
  EXPECT_EQ(a.PasswordCycle(), dpc_Static);
  EXPECT_FALSE(server.BackupLock());
  EXPECT_FALSE(rig.Radio().Value(ist_PTT));

  // Unchanged: nothing at all.
  work(1);
  EXPECT_TRUE(rig.EventNames().empty());
  EXPECT_TRUE(rig.Calls.Calls().empty());

  // Off: the system manager and the checker stop; the event comes before
  // the disconnect.
  a.SetLight(true);
  // Only the light was switched on again since the last change, so OnLight:0 is expected but no
  // OnPtt:0.
  work(0);
  EXPECT_FALSE(rig.M().WorkOn());
  EXPECT_EQ(rig.EventNames(), (std::vector<std::string>{"OnLight:0", "OnWork:0"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"dynpass.Cancel", "checker.StopCheck",
                                               "protocol.ResetFailureCounters"}));
  work(0);
  EXPECT_TRUE(rig.EventNames().empty());
  // The server is declared after the rig and is therefore destroyed first. The link must let go of
  // it here, or the rig would be torn down with a pointer to a dead object.
  a.Core().LinkAttr.SetServer(nullptr);
}

// ---- A refused record ends its batch; what follows is freed unhandled.

TEST(ManagerDispatch, ARefusedServerTypeEndsTheBatchAndClosesALaterConnection) {
  // A listener on a free port of its own (a port of 0 reads as the default
  // one).
  EngineRig rig(DefaultIni(enginetest::CommandChannelIni()));
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  enginetest::RecordTap tap;
  // Has to be in place before the first pass, as it notes the records that the dispatch reaches
  // and so tells handled records from those freed unhandled.
  tap.Install(a);
  a.BeforeFirstPass(rig.Now());
  // The listener thread posts its report line as it starts listening; the
  // batch is posted after it, so the queue holds exactly what is named here.
  TSynapseListenerThread& listener = *rig.M().Listener();
  // The listener works on its own thread, so its start can only be waited for. The assertion stops
  // the test if it does not come, as the queue count below would mean nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return listener.Listening(); }));
  ASSERT_EQ(a.Core().Queue.Count(), 1);

  enginetest::PeeredSocket connection;
  auto online = EngineRig::Record(59);
  online->Param = 2;
  // The order matters: 54 is handled, 59 is refused, and 41 and 58 stand behind it. Had the batch
  // gone on, 41 would have reached the command thread and 58 would have raised
  // OnAudioReinitialized.
  rig.M().PostRecord(EngineRig::Record(54));
  rig.M().PostRecord(std::move(online));
  rig.M().PostRecord(EngineRig::Record(41, connection.Give()));
  rig.M().PostRecord(EngineRig::Record(58));
  // A whole pass is used here because it catches the exception and logs it with the "ZUV main
  // loop" prefix. In the table rows the same refusal comes out of DispatchQueue as an exception.
  a.Pass(rig.Advance(10), false);
  rig.Pump();
  // 129 is the listener's report. The list ends with the refused record itself, so neither 41 nor
  // 58 was reached.
  EXPECT_EQ(tap.Seen(), (std::vector<std::string>{"129", "54", "59 P=2"}));
  // The rest of the batch is gone and not kept for the next pass. The connection closes for the
  // same reason: its socket belonged to a record that was freed.
  EXPECT_EQ(a.Core().Queue.Count(), 0);
  EXPECT_TRUE(connection.Closed());
  EXPECT_TRUE(rig.Calls.Of("command", "PostRecord").empty());
  EXPECT_EQ(rig.LogLinesWith("ERROR: "),
            (std::vector<std::string>{
                "ERROR: ZUV main loop: Invalid server type for \"Server online\" event"}));
  const auto events = EventsWithoutLog(rig);
  EXPECT_EQ(events, (std::vector<std::string>{"OnSkippedAudio"}));
}

}  // namespace
