// The workers' callbacks as the manager installs them: each, called as its
// worker calls it, leaves exactly one record (every field) or one log line
// and its 129 in the manager's queues; the callbacks that post nothing; the
// LogExec switch; and what is left of them after an Abort and after the
// manager has gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/obx_snps_listen_thread.h"
#include "proto/obx_zuv_message.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/proxy_fixtures.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using enginetest::U8;

// Everything queued so far, in order: records as DescribeRecord gives them; a
// 129 takes the oldest log line ("log: " + line), which must be there.
std::vector<std::string> Take(TZUVManagerCore& core) {
  std::vector<std::string> out;
  // Pops until the queue is empty, so the next call of Take sees only what was posted after this
  // one.
  while (auto r = core.Queue.Pop()) {
    if (r->Code == 129) {
      std::u16string line;
      // Lines and records sit in two queues and are paired by order alone, the oldest line to the
      // oldest 129. A missing line is put into the result as text, so the comparison in the test
      // fails and names it.
      out.push_back(core.LogLines.Pop(line) ? "log: " + U8(line) : "129 without a line");
      continue;
    }
    // Fields that are zero or empty are left out of the text: a check result with flag false and
    // index 0 reads "60 N=5300 T=main T2=refused", with neither F nor P.
    out.push_back(enginetest::DescribeRecord(*r));
  }
  // Whatever is still in the line queue now had no 129 of its own; it is reported too, so a
  // callback that logs without posting the record does not pass unnoticed.
  std::u16string line;
  while (core.LogLines.Pop(line)) out.push_back("line without a 129: " + U8(line));
  return out;
}

// Each field has a different value, so two fields exchanged in a log line would show. The comma
// inside ON also shows that the fields are parted by the delimiter from the settings, not by a
// comma.
TZUVClientRec Client() {
  TZUVClientRec c;
  c.ID = u"1234";
  c.ON = u"N0CALL, Joe";
  c.NN = u"Land";
  c.CT = u"Town";
  c.BC = u"145.500";
  c.DS = u"Gateway";
  return c;
}

struct TCase {
  const char* name;
  // Run by Check, not when the table is built; the lambdas hold the test's locals by reference, so
  // those must outlive the call of Check.
  std::function<void()> call;
  // The whole content of the queues after the call, in order; one record too many fails the case
  // just as a missing one does.
  std::vector<std::string> want;
};

// Gives each test a manager of its own, made on settings whose values come back in the expected
// texts: the manager address as "[::1]:10025", the delimiter between the client's fields, the
// command port in the listening line.
class ManagerCallbacks : public ::testing::Test {
 protected:
  ManagerCallbacks()
      : port(testsupport::FreeLoopbackPort({"127.0.0.1"})),
        rig(DefaultIni("[Manager]\nManagerAddress = ::1\nManagerPort = 10025\n"
                       "[System]\nLogClientListDelimiter = |\n"
                       "[Command]\nCommandEnabled = 1\nCommandListenIPVersion = 4\n"
                       "CommandPort = " +
                       std::to_string(port) + "\n")) {
    // The workers get their callbacks while the manager is made, so this comes before any test
    // takes them from the rig.
    rig.Make();
  }
  // Empties the queues after each call, so a case is judged on its own records. Anything queued
  // before the first case would be counted to it; a test that has caused records earlier must take
  // them first.
  void Check(const std::vector<TCase>& cases) {
    TZUVManagerTestAccess a(rig.M());
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      c.call();
      EXPECT_EQ(Take(a.Core()), c.want);
    }
  }

  // Must stay declared before rig: members are initialised in the order of their declaration, and
  // the settings text given to rig already contains this number.
  uint16_t port;
  EngineRig rig;
};

TEST_F(ManagerCallbacks, ProtocolEventsPostTheirRecords) {
  TZUVManagerTestAccess a(rig.M());
  // The callbacks are called directly on the test's thread, so once a call returns its records are
  // in the queue and no waiting is needed.
  TZUVProtocolEvents e = a.ProtocolEvents();
  const TZUVClientRec c = Client();
  // Numbers are shown in decimal, so the marker 0x7e becomes P=126. Not every argument is kept: of
  // OnLateAudioSkipped(480, 12) only the 12 reaches the log line.
  Check({
      {"OnError", [&] { e.OnError(u"boom"); }, {"log: ERROR: PROTO: boom"}},
      {"OnWarning", [&] { e.OnWarning(u"late"); }, {"log: WARNING: PROTO: late"}},
      {"OnProxyConnecting",
       [&] { e.OnProxyConnecting(ZUV_PROXY_TYPE_SOCKS5, u"proxy.example", 1080); },
       {"78 P=4 N=1080 T=proxy.example"}},
      {"OnProxyConnected", [&] { e.OnProxyConnected(); }, {"80"}},
      {"OnProxyError", [&] { e.OnProxyError(5, u"refused"); }, {"79 P=5 T=refused"}},
      {"OnResolve", [&] { e.OnResolve(u"zuv.example", 5300); }, {"87 P=5300 T=zuv.example"}},
      {"OnConnected", [&] { e.OnConnected(); }, {"88"}},
      {"OnConnectFailed", [&] { e.OnConnectFailed(u"timed out"); }, {"90 T=timed out"}},
      {"OnProtocolError",
       [&] { e.OnProtocolError(7, u"lost", u"detail"); },
       {"81 P=7 T=lost T2=detail"}},
      {"OnLoginWrong", [&] { e.OnLoginWrong(u"pw", u"WRONG"); }, {"91 T=pw T2=WRONG"}},
      {"OnLoginBlocked", [&] { e.OnLoginBlocked(u"BLOCK"); }, {"92 T2=BLOCK"}},
      {"OnLoginDuplicate", [&] { e.OnLoginDuplicate(u"DUPL"); }, {"93 T2=DUPL"}},
      {"OnLoginError", [&] { e.OnLoginError(u"ERROR"); }, {"94 T2=ERROR"}},
      {"OnPeerDisconnected", [&] { e.OnPeerDisconnected(); }, {"84"}},
      {"OnDisconnecting", [&] { e.OnDisconnecting(); }, {"82"}},
      {"OnDisconnected", [&] { e.OnDisconnected(); }, {"83"}},
      {"OnLoginRequest",
       [&] { e.OnLoginRequest(2014004, u"CT:<VX>"); },
       {"85 P=2014004 T=CT:<VX>"}},
      {"OnHandshakeAnswer",
       [&] { e.OnHandshakeAnswer(2014004, 2012000, u"<AL>OK</AL>"); },
       {"86 P=2014004 N=2012000 T=<AL>OK</AL>"}},
      {"OnNetworksChanged", [&] { e.OnNetworksChanged(); }, {"115"}},
      {"OnLoginPhase1", [&] { e.OnLoginPhase1(); }, {"105"}},
      {"OnLoginPhase1Done", [&] { e.OnLoginPhase1Done(clpr_SERVOWNER); }, {"113 P=3"}},
      {"OnLoginPhase2", [&] { e.OnLoginPhase2(); }, {"107"}},
      {"OnLoginPhase2Done", [&] { e.OnLoginPhase2Done(); }, {"108"}},
      {"OnLoggedIn", [&] { e.OnLoggedIn(); }, {"111"}},
      {"OnNetworksFirst", [&] { e.OnNetworksFirst(); }, {"109"}},
      {"OnLoginDone", [&] { e.OnLoginDone(); }, {"110"}},
      {"OnUnknownMarker", [&] { e.OnUnknownMarker(0x7e); }, {"117 P=126"}},
      {"the play queue filled",
       [&] {
         // Four different callbacks post the same bare code 116, and four calls must leave four
         // records: they are not merged, though nothing in them tells which callback it was.
         e.OnClientListQueued();
         e.OnPlayData();
         e.OnPlayStart();
         e.OnPlayStop();
       },
       {"116", "116", "116", "116"}},
      {"the list changes",
       [&] {
         // Each callback gets a number of its own, so a callback wired to its neighbour's code
         // would be seen by the pair of code and P.
         e.OnBanListChanged(1001);
         e.OnBanList2Changed(1002);
         e.OnAdminsChanged(1003);
         e.OnAccessListChanged(1004);
         e.OnAccessModeChanged(1005);
         e.OnNoticesChanged(1006);
       },
       {"99 P=1001", "100 P=1002", "101 P=1003", "102 P=1004", "103 P=1005", "104 P=1006"}},
      {"OnKeepAlive, OnTxPacketSent",
       [&] {
         // The empty list is a check too: neither of the two may leave a record or a log line.
         e.OnKeepAlive();
         e.OnTxPacketSent();
       },
       {}},
      {"OnBytesSent", [&] { e.OnBytesSent(325); }, {"119 P=325"}},
      {"OnTxRequestPending", [&] { e.OnTxRequestPending(); }, {"122"}},
      {"OnReceptionAborted", [&] { e.OnReceptionAborted(); }, {"114"}},
      {"OnMessageReceived", [&] { e.OnMessageReceived(); }, {"98"}},
      {"OnServerSilent", [&] { e.OnServerSilent(); }, {"89"}},
      {"OnNetworksListed", [&] { e.OnNetworksListed(1007); }, {"112 P=1007"}},
      {"OnTxRefused", [&] { e.OnTxRefused(); }, {"96"}},
      {"OnTxApproved", [&] { e.OnTxApproved(); }, {"97"}},
      {"OnTxEndedByServer", [&] { e.OnTxEndedByServer(); }, {"120"}},
      {"OnPoolEmpty", [&] { e.OnPoolEmpty(); }, {"77"}},
      {"OnTxDrained", [&] { e.OnTxDrained(); }, {"121"}},
      {"OnChannelMessage",
       [&] {
         // The message changes hands with the move: the callback takes the unique_ptr, and the
         // record then carries the object itself, seen here by its receiver.
         auto m = std::make_unique<TZUVMessage>();
         m->Receiver = u"4321";
         e.OnChannelMessage(std::move(m));
       },
       {"28 Obj=4321"}},
      {"OnLateAudioSkipped",
       [&] { e.OnLateAudioSkipped(480, 12); },
       {"log: PROTO: RX time align: skipped audio: 12"}},
      {"OnCacheRecordStored",
       [&] { e.OnCacheRecordStored(3, c); },
       {"log: PROTO: got cache element [3]: N0CALL, Joe|Town|145.500|Gateway|Land|1234"}},
      {"OnCacheTalker",
       [&] { e.OnCacheTalker(4, c); },
       {"log: PROTO: speaker is cache element [4]: N0CALL, Joe|Town|145.500|Gateway|Land|1234"}},
      {"OnCacheMessenger",
       [&] { e.OnCacheMessenger(5, c); },
       {"log: PROTO: messenger is cache element [5]: N0CALL, "
        "Joe|Town|145.500|Gateway|Land|1234"}},
      {"OnTalkerRecord",
       [&] { e.OnTalkerRecord(c); },
       {"log: PROTO: speaker: N0CALL, Joe|Town|145.500|Gateway|Land|1234"}},
      {"OnMessengerRecord",
       [&] { e.OnMessengerRecord(c); },
       {"log: PROTO: messenger: N0CALL, Joe|Town|145.500|Gateway|Land|1234"}},
  });
  // Every one of the 57 is set, so the thread would start.
  for (const TZUVProtocolEventSlot& slot : ProtocolEventSlots(e))
    EXPECT_TRUE(slot.Set) << slot.Name;
}

// What the protocol sent comes with every packet of a transmission and only
// stamps the server's activity: it waits in the queue for the next pass
// instead of waking the engine. The other records still wake it.
TEST_F(ManagerCallbacks, BytesSentWaitForThePassOthersWake) {
  TZUVManagerTestAccess a(rig.M());
  TZUVProtocolEvents e = a.ProtocolEvents();
  TWaiter2LinuxEventfd& waiter = a.Core().Waiter;
  // Tells whether the call signalled the waiter, not whether it posted anything; the records stay
  // queued for the check at the end of the test.
  auto wakes = [&](const std::function<void()>& call) {
    // Uses up signals left from earlier calls first. Without this an old signal would be taken for
    // one made by the call under test.
    while (waiter.Wait(0) != wr_Timeout) {
    }
    call();
    // A wait of 0 does not block: it either finds the signal already given or times out at once.
    return waiter.Wait(0) != wr_Timeout;
  };
  EXPECT_FALSE(wakes([&] { e.OnBytesSent(330); }));
  EXPECT_TRUE(wakes([&] { e.OnTxDrained(); }));
  EXPECT_TRUE(wakes([&] { e.OnPlayData(); }));
  // The quiet record was queued all the same and kept its place before the two that woke the
  // engine.
  EXPECT_EQ(Take(a.Core()), (std::vector<std::string>{"119 P=330", "121", "116"}));
}

TEST_F(ManagerCallbacks, SystemManagerAndCheckerEventsPostTheirRecords) {
  // Both are references to the workers' own objects inside the manager's ports, so what is called
  // below is what the manager installed there.
  TZUVDynamicPassword& d = rig.M().DynPassPort().DynamicPassword();
  TZUVCheckMain& k = rig.M().CheckerPort().Checker();
  // Some codes are shared and told apart by their fields. OnConnectError and OnThreadError both
  // give 64 with P=19 and the manager's address, and differ in the prefix CONNECT or PROTOCOL,
  // while OnManagerError passes on its own number and text. The two request lines share 65, with
  // F=1 for the registration. A proxy error is 61 here but 79 when it comes from the protocol.
  Check({
      {"OnProxyConnecting",
       [&] { d.OnProxyConnecting(ZUV_PROXY_TYPE_HTTP, u"px", 3128); },
       {"78 P=2 N=3128 T=px"}},
      {"OnProxyError", [&] { d.OnProxyError(3, u"forbidden"); }, {"61 P=3 T=forbidden"}},
      {"OnProxyConnected", [&] { d.OnProxyConnected(); }, {"80"}},
      {"OnResolve", [&] { d.OnResolve(u"manager", 10025); }, {"62 P=10025 T=manager"}},
      {"OnConnected", [&] { d.OnConnected(); }, {"63"}},
      {"OnConnectError",
       [&] { d.OnConnectError(u"refused"); },
       {"64 P=19 T=CONNECT: refused T2=[::1]:10025"}},
      {"OnThreadError",
       [&] { d.OnThreadError(u"closed"); },
       {"64 P=19 T=PROTOCOL: closed T2=[::1]:10025"}},
      {"OnManagerError",
       [&] { d.OnManagerError(13, u"in use", u"NU"); },
       {"64 P=13 T=PROTOCOL: in use T2=NU"}},
      {"OnPasswordRequestSent", [&] { d.OnPasswordRequestSent(u"DP:line"); }, {"65 T=DP:line"}},
      {"OnRegistrationSent", [&] { d.OnRegistrationSent(u"IG:line"); }, {"65 F=1 T=IG:line"}},
      {"OnRegistered", [&] { d.OnRegistered(); }, {"66"}},
      {"OnPasswordReceived", [&] { d.OnPasswordReceived(u"N1"); }, {"67 T=N1"}},
      {"OnPasswordRejected", [&] { d.OnPasswordRejected(u"ab-12"); }, {"68 T=ab-12"}},
      {"OnCheckResult",
       [&] { k.OnCheckResult(1, u"backup", 5301, true, u"OK"); },
       {"60 F=1 P=1 N=5301 T=backup T2=OK"}},
      {"OnCheckResult offline",
       [&] { k.OnCheckResult(0, u"main", 5300, false, u"refused"); },
       {"60 N=5300 T=main T2=refused"}},
      {"OnServerOnline", [&] { k.OnServerOnline(1); }, {"59 P=1"}},
      {"OnError", [&] { k.OnError(u"probe"); }, {"log: ERROR: CHECKER: probe"}},
  });
}

TEST_F(ManagerCallbacks, WorkerCallbacksPostTheirRecords) {
  TZUVAudioCallbacks& au = rig.Audio().Cb();
  TZUVRadioCallbacks& ra = rig.Radio().Cb();
  TZUVPlayerCallbacks& pl = rig.Player().Cb();
  TZUVRecorderCallbacks& re = rig.Factory.Recorder->Cb();
  TZUVExecutorCallbacks& ex = rig.Factory.Executor->Cb();
  TZUVCommandCallbacks& co = rig.Command().Cb();
  // The command worker's identity goes out with each answer and shows as R in the record's text;
  // the request number beside it, shown as N, tells apart the requests of one requester.
  const void* id = rig.Command().Identity();
  // The levels are passed on whole, high bits included: 0x1000123 arrives as 16777507 and
  // 0x20000010 as 536870928. A digit travels as its character code, so '#' is 35.
  Check({
      {"capture level", [&] { au.OnCaptureLevel(0x1000123, AMODE_CAPT); }, {"48 P=16777507 N=2"}},
      {"playback level", [&] { au.OnPlayLevel(0x20000010, AMODE_PLAY); }, {"49 P=536870928 N=3"}},
      {"stream opened", [&] { au.OnStreamOpened(AMODE_PLAY); }, {"50 N=3"}},
      {"stream closed", [&] { au.OnStreamClosed(AMODE_CAPT_BACK); }, {"51 N=1"}},
      {"pool short", [&] { au.OnPoolShort(); }, {"53"}},
      {"play skipped", [&] { au.OnPlaySkipped(); }, {"54"}},
      {"play stopped", [&] { au.OnPlayStopped(25); }, {"55 P=25"}},
      {"DTMF digit", [&] { au.OnDtmfDigit(u'#'); }, {"56 P=35"}},
      {"idle tick", [&] { au.OnIdleTick(); }, {"57"}},
      {"reinitialized", [&] { au.OnAudioReinitialized(); }, {"58"}},
      {"audio texts",
       [&] {
         // Four severities from one worker: each line gets the worker's prefix, and all but the
         // plain log line also get the severity before it. Their order must be the order of the
         // calls.
         au.OnError(u"e");
         au.OnWarning(u"w");
         au.OnLog(u"l");
         au.OnDebug(u"d");
       },
       {"log: ERROR: AUDIO: e", "log: WARNING: AUDIO: w", "log: AUDIO: l", "log: DEBUG: AUDIO: d"}},
      {"signaler texts",
       [&] {
         ra.OnError(u"COM1 failed");
         ra.OnInfo(u"COM1 open");
       },
       {"log: ERROR: RADIO: COM1 failed", "log: RADIO: COM1 open"}},
      {"player error", [&] { pl.OnLog(u"bad file"); }, {"127 T=bad file"}},
      {"player data ready", [&] { pl.OnBlocksReady(); }, {"123"}},
      {"player end of source", [&] { pl.OnPlayFinished(); }, {"124"}},
      {"service sound started", [&] { pl.OnServiceSoundStarted(csnd_Reject); }, {"125 P=4"}},
      {"player started", [&] { pl.OnExternalFileStarted(); }, {"126"}},
      {"player debug", [&] { pl.OnDebug(u"d"); }, {"log: DEBUG: READER: d"}},
      {"recorder",
       [&] {
         re.OnError(u"disk full");
         re.OnFileWritten(u"/rec/a.wav");
         // A script line of the recorder is logged under EXEC and not under RECORDER, in the same
         // form as the executor's own lines; the LogExec setting governs both.
         re.OnExecLog(u"script a.wav");
       },
       {"log: ERROR: RECORDER: disk full", "log: RECORDER: file is written: /rec/a.wav",
        "log: EXEC: script a.wav"}},
      {"executor",
       [&] {
         ex.OnError(u"cannot start");
         ex.OnLog(u"job.sh");
       },
       {"log: ERROR: EXECUTOR: cannot start", "log: EXEC: job.sh"}},
      {"command log",
       [&] { co.OnLog(u"Command: request 00f:00"); },
       {"log: Command: request 00f:00"}},
      {"command error", [&] { co.OnError(id, u"read failed"); }, {"23 T=read failed R"}},
      {"command stopped", [&] { co.OnStopped(id); }, {"22 R"}},
      {"answer code", [&] { co.OnAnswer(fsca_Busy, id, 7); }, {"24 P=9 N=7 R"}},
      {"answer text", [&] { co.OnAnswerText(id, 7, "+1\r\nx\r\n"); }, {"25 N=7 A=+1\r\nx\r\n R"}},
      {"channel request",
       [&] {
         // Here the worker builds the record itself and the callback only queues it, so code,
         // requester and number must come out unchanged.
         auto r = EngineRig::Record(44);
         r->Requester = id;
         r->RequestNo = 7;
         co.PostRecord(std::move(r));
       },
       {"44 N=7 R"}},
      {"protocol answers",
       [&] {
         // The answers to channel requests are posted through the manager and not through the
         // command worker's callbacks, yet they give the same codes 24 and 25 with the same
         // fields.
         rig.M().PostChannelAnswer(fsca_NotAdmin, id, 8);
         rig.M().PostChannelAnswerText(id, 8, "+0\r\n");
       },
       {"24 P=12 N=8 R", "25 N=8 A=+0\r\n R"}},
  });
}

TEST_F(ManagerCallbacks, ListenerHandlersLogAndAnAcceptedConnectionIsPosted) {
  TZUVManagerTestAccess a(rig.M());
  a.BeforeFirstPass(rig.Now());
  TSynapseListenerThread& l = *rig.M().Listener();
  // The listener is a thread of its own; without this wait its line might not yet be in the queue,
  // and it would turn up later in the first case of Check.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return l.Listening(); }));
  // What listening itself reported.
  EXPECT_EQ(Take(a.Core()), (std::vector<std::string>{"log: Start listening: Command: 127.0.0.1:" +
                                                      std::to_string(port)}));
  // These bindings are never opened, only handed to the handlers to see how they are named: an
  // IPv6 address is put in brackets before the port, and an empty name leaves out its label
  // together with the colon.
  TSynapseBinding v6("Amplitude", "::1", "10020", true, true, nullptr);
  TSynapseBinding unnamed("", "127.0.0.1", "10022", false, false, nullptr);
  Check({
      {"error",
       [&] { l.OnError(l, "accept: too many files"); },
       {"log: ERROR: Listener: accept: too many files"}},
      {"setup failed",
       [&] { l.OnSetupFailed(l, v6, "bind: in use"); },
       {"log: ERROR: Listen binding: Amplitude: [::1]:10020: bind: in use"}},
      {"setup failed unnamed",
       [&] { l.OnSetupFailed(l, unnamed, "bind: in use"); },
       {"log: ERROR: Listen binding: 127.0.0.1:10022: bind: in use"}},
      {"stopped",
       [&] { l.OnBindingStopped(l, v6); },
       {"log: Stop listening: Amplitude: [::1]:10020"}},
  });
  // A real client: the accepted descriptor arrives as code 42.
  const int client = testsupport::ConnectTcpFd("127.0.0.1", port);
  ASSERT_GE(client, 0);
  // The connection is accepted on the listener's thread, so the record may come a little after the
  // connect has returned.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return a.Core().Queue.Count() > 0; }));
  EXPECT_EQ(Take(a.Core()), (std::vector<std::string>{"42 H"}));
  close(client);

  // After an Abort nothing is queued and the connection is closed at once.
  rig.M().Abort();
  // The connect itself still succeeds after the Abort; what changes is the fate of the accepted
  // connection.
  const int late = testsupport::ConnectTcpFd("127.0.0.1", port);
  ASSERT_GE(late, 0);
  char byte = 0;
  // A result of 0 is the end of the stream, which the client sees only when the other side has
  // closed; a connection left open would not give it.
  EXPECT_EQ(read(late, &byte, 1), 0);  // the engine's side was closed
  close(late);
  rig.M().Listener()->OnError(l, "after the abort");
  rig.Audio().Cb().OnIdleTick();
  // Looks at both ways into the queue: the listener's error would have left a 129 and the idle
  // tick a 57.
  EXPECT_EQ(a.Core().Queue.Count(), 0);
}

TEST_F(ManagerCallbacks, CallbacksThatPostNothing) {
  TZUVManagerTestAccess a(rig.M());
  TZUVAudioCallbacks& au = rig.Audio().Cb();
  // The feed follows the player only while the engine plays a sound.
  au.OnFeedPause();
  au.OnFeedResume();
  // In the normal sound mode the two calls above must not reach the player, or audio that is not a
  // sound of the engine's would steer its feed.
  EXPECT_TRUE(rig.Calls.Of("player", "PauseFeed").empty());
  a.SetSoundMode(msm_Hour);
  au.OnFeedPause();
  au.OnFeedResume();
  // One call each and not two: the pair made before the sound mode was set has left nothing behind
  // to be made up for.
  EXPECT_EQ(rig.Calls.Of("player", "PauseFeed").size(), 1u);
  EXPECT_EQ(rig.Calls.Of("player", "ResumeFeed").size(), 1u);
  // The tone query goes to the PTT line with its id and 12 bytes.
  std::array<uint8_t, 12> tone{};
  au.OnToneQuery(tone.data(), 12);
  au.OnToneQuery(tone.data(), 8);  // another size is not passed on
  const auto queries = rig.Calls.Of("radio", "QueryLine");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Args, "0|" + std::to_string(0x6F6A32FDu) + "|12");
  au.OnRateChange(44100);
  // The new rate is stored in an atomic of the core instead of being posted, so it can be read at
  // once without a pass.
  EXPECT_EQ(a.Core().AudioRate.load(), 44100);
  au.OnNotification(1, u"note");
  rig.Radio().Cb().OnLineChange(ist_PTT, 1);
  // Checked before the call as well, so that the true below can only come from OnDone.
  EXPECT_FALSE(a.Core().ExecutorDone.load());
  rig.Factory.Executor->Cb().OnDone();
  EXPECT_TRUE(a.Core().ExecutorDone.load());
  // One check for all the calls above: none of them, the rate change, the notification and the
  // line change included, left a record or a log line.
  EXPECT_EQ(Take(a.Core()), std::vector<std::string>{});

  // Once the engine terminates the feed is left alone.
  rig.M().Abort();
  au.OnFeedPause();
  // Still the one call from before the Abort, although the sound mode had been set to a playing
  // one.
  EXPECT_EQ(rig.Calls.Of("player", "PauseFeed").size(), 1u);
}

TEST(ManagerCallbacksLogExec, WithLogExecOffTheExecLinesAreNotPosted) {
  // A rig of its own and not the fixture, because the setting has to be in the settings text
  // before the manager is made.
  EngineRig rig(DefaultIni("[System]\nLogExec = 0\n"));
  rig.Make();
  TZUVManagerTestAccess a(rig.M());
  rig.Factory.Recorder->Cb().OnExecLog(u"script a.wav");
  rig.Factory.Executor->Cb().OnLog(u"job.sh");
  // Neither a line nor a 129 may be left: Take would report either one without the other.
  EXPECT_EQ(Take(a.Core()), std::vector<std::string>{});
  // The switch silences only the script lines; an error of the same worker is logged whatever its
  // value.
  rig.Factory.Executor->Cb().OnError(u"still told");
  EXPECT_EQ(Take(a.Core()), (std::vector<std::string>{"log: ERROR: EXECUTOR: still told"}));
}

TEST(ManagerCallbacksAfterTheManager, AnAudioThreadThatOutlivesTheManagerReachesNoWorker) {
  EngineRig rig;
  // A plain pointer to an object the manager owns. It may be used after Destroy only because a
  // port whose thread has not finished is kept and not deleted.
  enginetest::TestAudio* audio = nullptr;
  // Has to be set before Make, which asks the factory for the audio worker; the maker notes the
  // address and hands the ownership on.
  rig.Factory.AudioMaker = [&](const TZUVAudioContext& c) {
    auto p = std::make_unique<enginetest::TestAudio>(c, rig.Calls);
    audio = p.get();
    return p;
  };
  TZUVManagerSeams seams = enginetest::QuickSeams();
  // Set low because the audio thread below never finishes, and Destroy has to go on without it.
  seams.ShutdownStepMs = 100;
  rig.Make(0, seams);
  // Must come before Destroy: this is what makes the audio worker outlive the manager.
  audio->NeverFinish();
  rig.Destroy();  // the audio port is kept for ever, the player and radio are gone
  // Drops the calls made while the manager was shutting down, so the last check sees only what the
  // late callbacks cause.
  rig.Calls.Clear();
  std::array<uint8_t, 12> tone{};
  // The answer is false because there is no radio left to ask; the caller's thread gets a plain
  // refusal instead of a call into a worker that is gone.
  EXPECT_FALSE(audio->Cb().OnToneQuery(tone.data(), 12));
  audio->Cb().OnFeedPause();
  audio->Cb().OnIdleTick();
  // Covers all three late callbacks: neither the query, the feed pause nor the tick reached a
  // worker.
  EXPECT_TRUE(rig.Calls.Calls().empty());
}

}  // namespace
