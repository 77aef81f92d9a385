// The runner's handlers of the engine's events, called on a runner that
// writes into a log file; the handlers that read the engine get a real
// engine (built, never started), whose audio port counts skipped blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/obx_zuv_app_factory.h"
#include "app/obx_zuv_cli_run.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_message.h"
#include "tests/app/run_fixture.h"
#include "tests/proto/proto_test_access.h"
#include "tests/support/engine_rig/engine_test_access.h"
#include "tests/support/test_support.h"

namespace {

using runtest::U16;
using Lines = std::vector<std::string>;

// The inert audio with skipped-block counters the test sets.
class CountingAudio : public TZUVInertAudio {
 public:
  using TZUVInertAudio::TZUVInertAudio;
  // Each counter is read and cleared in one atomic step, so a skip counted between a read and a
  // separate clear cannot get lost. A test that sets Limit to 2 gets 2 from the first call and 0
  // from the next one.
  void TakeSkippedAudio(int32_t& by_limit, int32_t& by_overflow) override {
    by_limit = Limit.exchange(0);
    by_overflow = Overflow.exchange(0);
  }
  // Static because the engine gets its audio port through the factory and the tests hold no
  // pointer to it. The price is that all ports share the two values, so a case must start by
  // setting them back to 0.
  static std::atomic<int32_t> Limit;
  static std::atomic<int32_t> Overflow;
};
std::atomic<int32_t> CountingAudio::Limit{0};
std::atomic<int32_t> CountingAudio::Overflow{0};

// Reaches the engine as the Factory of the runner's seams. Overriding MakeAudio is enough to put
// the counting port in place of the one the base factory would make; its other workers stay as
// they are.
class CountingFactory : public TZUVAppWorkerFactory {
 public:
  std::unique_ptr<TZUVAudioPort> MakeAudio(const TZUVAudioContext& context) override {
    return std::make_unique<CountingAudio>(context.Pool);
  }
};

// NN, BC and DS are the same for every client, so the expected lines differ just in the three
// arguments. The long form in the log reads ON, CT, BC, DS, NN, ID: "N0AA; Town; 145.500FM; desc;
// Land; 1001".
TZUVClientRec Client(const char16_t* id, const char16_t* on, const char16_t* city) {
  TZUVClientRec c;
  c.ID = id;
  c.ON = on;
  c.CT = city;
  c.NN = u"Land";
  c.BC = u"145.500FM";
  c.DS = u"desc";
  return c;
}

// Owns what a runner is created over: the factory, the clock, the setup copy and the log file.
// Tests hold the runner in a local variable, so it ends before these members do. A test starts
// from loaded_, changes a copy, calls Make and compares Texts() with the lines it expects.
class RunnerEvents : public ::testing::Test {
 protected:
  // The loaded settings are the common baseline; tests copy them before they flip a switch. The
  // time zone is fixed first, so that stamps can be compared as literal text.
  void SetUp() override {
    runtest::UseUtc();
    runtest::LoadSettings(dir_, runtest::Ini(), loaded_);
  }
  // A runner with an engine over setup, writing into a fresh log.
  std::unique_ptr<TZUVRun> Make(const TZUVSetupData& setup, bool debug = false) {
    // The counter gives each runner its own file, events1.log, events2.log and so on. Without it
    // the lines of one table case would turn up in the comparison of the next.
    log_ = std::make_unique<runtest::LogFile>(dir_, "events" + std::to_string(++logs_) + ".log");
    TZUVRunSeams seams;
    // The clock, the manager seams and the factory must all be in the seams before Create, which
    // builds the engine from them.
    clock_.Install(seams);
    seams.ManagerSeams = runtest::QuickSeams();
    seams.Factory = &factory_;
    // The member copy goes to the runner, not the caller's argument, so the setup it was created
    // over outlives a setup local to a loop body. The next Make overwrites it.
    setup_ = setup;
    return TZUVRun::Create(0, setup_, u"zuv.cfg", log_->File(), debug, 0, std::string(), seams);
  }
  // The handlers a runner over setup installs in its engine's events.
  TZUVManagerEvents Installed(const TZUVSetupData& setup) {
    // Filled by the Created seam while Create runs, and returned as a copy. The runner itself ends
    // with this function, so the tests just ask whether a handler is set and do not call one.
    TZUVManagerEvents seen;
    TZUVRunSeams seams;
    seams.ManagerSeams = runtest::QuickSeams();
    // The inert audio: the real one would load the machine's sound plugins.
    seams.Factory = &factory_;
    // Captures seen by reference, which is sound because the callback runs inside Create, while
    // seen is still in scope.
    seams.Created = [&seen](TZUVManager&, TZUVManagerEvents& events) { seen = events; };
    // No log file is passed, since the installed handlers are all that is looked at here.
    auto run = TZUVRun::Create(0, setup, u"zuv.cfg", nullptr, false, 0, std::string(), seams);
    return seen;
  }
  // Reads the log of the latest Make, with the stamps cut off. Tests that care about the stamp
  // itself read log_->Lines() instead.
  Lines Texts() const { return runtest::Texts(log_->Lines()); }

  testsupport::TempDir dir_;
  TZUVSetupData loaded_;
  TZUVSetupData setup_;
  CountingFactory factory_;
  runtest::Clock clock_;
  std::unique_ptr<runtest::LogFile> log_;
  int logs_ = 0;
};

// Every handler: its arguments, switches and debug mode, and the lines.
TEST_F(RunnerEvents, EachHandlerWritesItsLine) {
  // One row of the table: settings edits a copy of loaded_, call fires one or more handlers, and
  // lines is the whole expected log. An empty list is a real check too: the handler must write
  // nothing.
  struct Case {
    const char* name;
    std::function<void(TZUVSetupData&)> settings;  // nullptr: as loaded
    bool debug;
    std::function<void(TZUVRun&)> call;
    Lines lines;
  };
  using R = TZUVRun;
  // Turns an edit of the System section into an edit of the whole setup, the form Case::settings
  // needs. The inner lambda takes f by value because the parameter is gone once sys returns.
  const auto sys = [](std::function<void(TZUVSystemParameters&)> f) {
    return [f](TZUVSetupData& s) { f(s.System); };
  };
  // The rows come mostly in pairs or threes: the same call with its switch on and off, or with and
  // without debug mode. Debug mode adds the raw text the server sent, with control characters
  // written as \x and four hex digits, so CR LF becomes \x000D\x000A and cannot break the log
  // line.
  const Case cases[] = {
      {"server connecting",
       nullptr,
       false,
       [](R& r) { r.OnServerConnecting(u"127.0.0.1", 10024); },
       {"Connecting to ZUV Server: 127.0.0.1:10024 ..."}},
      {"server connecting over IPv6",
       nullptr,
       false,
       [](R& r) { r.OnServerConnecting(u"::1", 5); },
       {"Connecting to ZUV Server: [::1]:5 ..."}},
      {"server connected",
       nullptr,
       false,
       [](R& r) { r.OnServerConnected(); },
       {"Connected to ZUV Server: OK"}},
      {"server connect error",
       nullptr,
       false,
       [](R& r) { r.OnServerConnectError(u"timed out"); },
       {"Error of connecting to ZUV Server: timed out"}},
      {"server connection error",
       nullptr,
       false,
       [](R& r) { r.OnServerConnectionError(u"reset"); },
       {"Server connection error: reset"}},
      {"proxy connecting",
       nullptr,
       false,
       [](R& r) { r.OnProxyConnecting(ZUV_PROXY_TYPE_HTTP, u"proxy.test", 3128); },
       {"Connecting to proxy-server: HTTP:proxy.test:3128 ..."}},
      {"proxy connected and failed",
       nullptr,
       false,
       [](R& r) {
         // Both handlers write into the same log, so the row checks their order as well. The error
         // code 5 leaves no trace; just the text is shown.
         r.OnProxyConnected();
         r.OnProxyConnectError(5, u"refused");
       },
       {"Connected to proxy-server: OK", "Error of connecting to proxy-server: refused"}},
      {"handshake request",
       nullptr,
       false,
       [](R& r) { r.OnHandshakeRequest(2014004, u"CT:<VX>2014004</VX>\r\n"); },
       {"Handshake request as 2014004 client version"}},
      {"handshake request, debug",
       nullptr,
       true,
       [](R& r) { r.OnHandshakeRequest(2014004, u"CT:<VX>2014004</VX>\r\n"); },
       {"Handshake request as 2014004 client version: CT:<VX>2014004</VX>\\x000D\\x000A"}},
      {"handshaked",
       nullptr,
       false,
       [](R& r) { r.OnHandshaked(2014004, 2012000, u"SV\x1B[2J"); },
       {"Handshaked: client last version 2014004; server version 2012000"}},
      {"handshaked, debug",
       nullptr,
       true,
       [](R& r) { r.OnHandshaked(2014004, 2012000, u"SV\x1B[2J"); },
       {"Handshaked: client last version 2014004; server version 2012000; SV\\x001B[2J"}},
      {"login phases",
       nullptr,
       false,
       [](R& r) {
         // Privilege 5 is shown as GATEWAY. The next row covers 0 to 4, so the two rows together
         // name six privileges.
         r.OnLoginPhase1();
         r.OnLoggedInPhase1(5);
         r.OnLoginPhase2();
         r.OnLoggedInPhase2();
         r.OnLoginPhase3();
         r.OnLoggedInPhase3();
       },
       {"Login phase 1 ...", "Logged in at phase 1 as GATEWAY", "Login phase 2 ...",
        "Logged in at phase 2", "Login phase 3 ...", "Logged in at phase 3"}},
      {"privileges",
       nullptr,
       false,
       [](R& r) {
         // The argument picks the name by its number: 0 is USER, 1 ADMIN, 2 NETOWNER, 3 SERVOWNER
         // and 4 CROSSLINK. Reordering the values would change the log text without a compile
         // error.
         for (uint8_t p = 0; p < 5; ++p) r.OnLoggedInPhase1(p);
       },
       {"Logged in at phase 1 as USER", "Logged in at phase 1 as ADMIN",
        "Logged in at phase 1 as NETOWNER", "Logged in at phase 1 as SERVOWNER",
        "Logged in at phase 1 as CROSSLINK"}},
      {"unknown marker",
       nullptr,
       false,
       [](R& r) { r.OnUnknownMarker(200); },
       {"Unknown marker 200"}},
      {"server time-outs and the session limit",
       nullptr,
       false,
       [](R& r) {
         r.OnServerTimedOut();
         r.OnServerTimeoutHard();
         r.OnSessionExpired();
       },
       {"Server timed out", "Server timeout HARD", "Session expired"}},
      {"protocol errors",
       nullptr,
       false,
       [](R& r) {
         // Outside debug mode the second argument is dropped even when the first is empty, which
         // leaves the bare heading without a colon. The third call shows that the error text is
         // escaped in normal mode as well.
         r.OnProtocolError(u"ACCOUNT IS BLOCKED", u"BLOCK");
         r.OnProtocolError(u"", u"detail");
         r.OnProtocolError(u"Invalid server version: \"a\rb\"", u"");
       },
       {"ZUV server protocol error: ACCOUNT IS BLOCKED", "ZUV server protocol error",
        "ZUV server protocol error: Invalid server version: \"a\\x000Db\""}},
      {"protocol errors, debug: the detail when there is one",
       nullptr,
       true,
       [](R& r) {
         // In debug mode the two texts are joined by a colon, and an empty one brings no separator
         // with it: an empty error with "detail" gives one colon, and "lost" with an empty detail
         // ends after "lost".
         r.OnProtocolError(u"ACCOUNT IS BLOCKED", u"<AL>BLOCK</AL>\r\n");
         r.OnProtocolError(u"", u"detail");
         r.OnProtocolError(u"lost", u"");
       },
       {"ZUV server protocol error: ACCOUNT IS BLOCKED: <AL>BLOCK</AL>\\x000D\\x000A",
        "ZUV server protocol error: detail", "ZUV server protocol error: lost"}},
      {"refused logins",
       nullptr,
       false,
       [](R& r) {
         // The first argument, which tells the kind of password that was refused, is always part
         // of the line. The server's own wording in the second is left out here, as debug mode is
         // off.
         r.OnWrongPassword(u"Static", u"WRONG");
         r.OnWrongPassword(u"Dynamic/EMail", u"WRONG");
         r.OnWrongPassword(u"Dynamic/Server", u"WRONG");
         r.OnServerAnswer(u"UNKNOWN SERVER ERROR");
         r.OnServerAnswer(u"ACCOUNT IS BLOCKED");
         r.OnServerAnswer(u"ACCOUNT IS ALREADY CONNECTED");
       },
       {"ZUV server answer: WRONG AUTH DATA OR PASSWORD: Static",
        "ZUV server answer: WRONG AUTH DATA OR PASSWORD: Dynamic/EMail",
        "ZUV server answer: WRONG AUTH DATA OR PASSWORD: Dynamic/Server",
        "ZUV server answer: UNKNOWN SERVER ERROR", "ZUV server answer: ACCOUNT IS BLOCKED",
        "ZUV server answer: ACCOUNT IS ALREADY CONNECTED"}},
      {"a refused password, debug: the server's wording, even when empty",
       nullptr,
       true,
       [](R& r) {
         // Unlike the detail of a protocol error, the wording is appended even when it is empty,
         // so the second line ends in a colon and a space. The expected text must keep that
         // trailing space.
         r.OnWrongPassword(u"Static", u"bad\x1b[2J");
         r.OnWrongPassword(u"Dynamic/Server", u"");
       },
       {"ZUV server answer: WRONG AUTH DATA OR PASSWORD: Static: bad\\x001B[2J",
        "ZUV server answer: WRONG AUTH DATA OR PASSWORD: Dynamic/Server: "}},
      {"access information",
       nullptr,
       false,
       [](R& r) { r.OnAccessInfo(u"Welcome\r\nto TEST"); },
       {"Access information: Welcome\\x000D\\x000Ato TEST"}},
      {"backup server mode",
       nullptr,
       false,
       [](R& r) {
         r.OnBackupServerMode(true);
         r.OnBackupServerMode(false);
       },
       {"Backup server mode: ON", "Backup server mode: OFF"}},
      {"backup server mode, switch off",
       sys([](auto& s) { s.LogBackupServerMode = false; }),
       false,
       [](R& r) { r.OnBackupServerMode(true); },
       {}},
      {"a request to the system manager starts",
       nullptr,
       false,
       [](R& r) { r.OnSystemManagerRequestStart(); },
       {"Start request to ZUV System manager"}},
      {"play buffer empty (the handler is installed only with its switch)",
       nullptr,
       false,
       [](R& r) { r.OnPlayBufferEmpty(); },
       {"Play buffer is empty"}},
      {"work",
       nullptr,
       false,
       [](R& r) {
         r.OnWork(true);
         r.OnWork(false);
       },
       {"Work: Started", "Work: Stopped"}},
      {"server check",
       nullptr,
       false,
       [](R& r) {
         // The first argument selects the label, 0 for MAIN and 1 for BACKUP. The reason follows
         // OFFLINE after a colon, while the online call with an empty reason ends the line at
         // ONLINE.
         r.OnCheckServer(0, u"m.test", 10024, true, u"");
         r.OnCheckServer(1, u"b.test", 10025, false, u"refused");
       },
       {"Checking ZUV server: MAIN: m.test:10024 is ONLINE",
        "Checking ZUV server: BACKUP: b.test:10025 is OFFLINE: refused"}},
      {"server check switched off",
       sys([](auto& s) { s.LogCheckServer = false; }),
       false,
       [](R& r) { r.OnCheckServer(0, u"m.test", 10024, true, u""); },
       {}},
      {"server lists (none received yet)",
       nullptr,
       false,
       [](R& r) {
         // The engine was never started, so no list has arrived. Each handler must cope with that
         // and still write its line with a count of 0.
         r.OnBlockedList();
         r.OnMutedList();
         r.OnAdminsList();
         r.OnAccessList();
         r.OnModesList();
         r.OnNoticesList();
         r.OnNetworksList();
       },
       {"Blocked clients: 0", "Muted clients: 0", "Administrators: 0", "Access list: 0", "Modes: 0",
        "Notices: 0", "Networks: 0"}},
      {"TX data written",
       sys([](auto& s) { s.LogTxDataWritten = true; }),
       false,
       [](R& r) { r.OnTxDataWritten(325); },
       {"TX data written: 325"}},
      {"TX data written, its switch off", nullptr, false, [](R& r) { r.OnTxDataWritten(325); }, {}},
      {"TX data written, the TX group off",
       sys([](auto& s) {
         // The group switch wins over the line's own switch. The handler is called directly here,
         // so it has to check LogTx itself and cannot rely on not having been installed.
         s.LogTx = false;
         s.LogTxDataWritten = true;
       }),
       false,
       [](R& r) { r.OnTxDataWritten(325); },
       {}},
      {"pool underflows",
       nullptr,
       false,
       [](R& r) {
         r.OnRxPoolUnderflow();
         r.OnAudioPoolUnderflow();
       },
       {"RX: Buffer pool underflow", "Audio: Buffer pool underflow"}},
      {"played sound",
       sys([](auto& s) { s.LogPlayedSound = true; }),
       false,
       [](R& r) { r.OnPlayedSound(6); },
       {"Played sound: 240 ms"}},
      {"played sound, switch off", nullptr, false, [](R& r) { r.OnPlayedSound(6); }, {}},
      {"audio reinitialized",
       sys([](auto& s) { s.LogReinitAudioEngine = true; }),
       false,
       [](R& r) { r.OnAudioReinitialized(); },
       {"Audio engine was reinitialized"}},
      {"audio reinitialized, switch off",
       nullptr,
       false,
       [](R& r) { r.OnAudioReinitialized(); },
       {}},
      {"audio dead",
       nullptr,
       false,
       [](R& r) { r.OnAudioDead(); },
       {"FATAL: Audio is not responding: check your sound card or power supply"}},
      {"PTT",
       sys([](auto& s) { s.LogPtt = true; }),
       false,
       [](R& r) {
         // Both edges of the key are reported as separate lines, and one switch governs the two.
         r.OnPtt(true);
         r.OnPtt(false);
       },
       {"PTT: ON", "PTT: OFF"}},
      {"PTT, switch off", nullptr, false, [](R& r) { r.OnPtt(true); }, {}},
      {"skipped audio, both counters",
       sys([](auto& s) { s.LogSkippedBlocks = true; }),
       false,
       [](R& r) {
         // Set inside the call, because the loop clears the counters before it creates the runner.
         // A block counts as 40 ms, so 2 gives 80 ms and 3 gives 120ms; the same factor turns the
         // 6 blocks of the played sound row into 240 ms.
         CountingAudio::Limit = 2;
         CountingAudio::Overflow = 3;
         r.OnSkippedAudio();
       },
       {"Skipped play audio: 80 ms with limit; 120ms with overflow"}},
      {"skipped audio, overflow only",
       sys([](auto& s) { s.LogSkippedBlocks = true; }),
       false,
       [](R& r) {
         // With Limit at 0 the part about the limit and the semicolon both disappear. The space
         // before the unit is there for the limit and not for the overflow, and the comparison is
         // exact.
         CountingAudio::Overflow = 1;
         r.OnSkippedAudio();
       },
       {"Skipped play audio: 40ms with overflow"}},
      {"skipped audio, limit only",
       sys([](auto& s) { s.LogSkippedBlocks = true; }),
       false,
       [](R& r) {
         // The mirror case: with Overflow at 0 the line ends after the limit part, with no
         // semicolon left behind.
         CountingAudio::Limit = 1;
         r.OnSkippedAudio();
       },
       {"Skipped play audio: 40 ms with limit"}},
      {"skipped audio, nothing skipped",
       sys([](auto& s) { s.LogSkippedBlocks = true; }),
       false,
       [](R& r) { r.OnSkippedAudio(); },
       {}},
      {"skipped audio, switch off: the counters are still taken",
       nullptr,
       false,
       [](R& r) {
         // The line is switched off, yet the handler must still fetch the counters, or old skips
         // would pile up in the port. Limit falling from 4 to 0 proves that TakeSkippedAudio was
         // called.
         CountingAudio::Limit = 4;
         r.OnSkippedAudio();
         EXPECT_EQ(CountingAudio::Limit.load(), 0);
       },
       {}},
      {"system manager connecting",
       nullptr,
       false,
       [](R& r) {
         // The host and port appear while connecting; the line for the finished connection carries
         // neither.
         r.OnSystemManagerConnecting(u"sm.test", 10025);
         r.OnSystemManagerConnected();
       },
       {"Connecting to ZUV System Manager: sm.test:10025 ...",
        "Connected to ZUV System Manager: OK"}},
      {"system manager error",
       nullptr,
       false,
       [](R& r) { r.OnSystemManagerError(7, u"PROTOCOL: busy", u"ER:7\r\n"); },
       {"ZUV System Manager error: PROTOCOL: busy"}},
      {"system manager error, debug",
       nullptr,
       true,
       [](R& r) { r.OnSystemManagerError(7, u"PROTOCOL: busy", u"ER:7\r\n"); },
       {"ZUV System Manager error: PROTOCOL: busy: ER:7\\x000D\\x000A"}},
      {"invalid static password",
       nullptr,
       false,
       [](R& r) { r.OnInvalidStaticPassword(u"d"); },
       {"ZUV System Manager error: invalid static password"}},
      {"password requests: the request line only in debug mode",
       nullptr,
       false,
       [](R& r) {
         // The request text holds a password or its like, so in normal mode it must not reach the
         // log. The next row makes the same calls in debug mode, where it does.
         r.OnDynamicPasswordRequested(u"DP:secret");
         r.OnStaticPasswordRequested(u"IG:secret");
       },
       {"Dynamic password is requested", "Static password is requested"}},
      {"password requests, debug",
       nullptr,
       true,
       [](R& r) {
         r.OnDynamicPasswordRequested(u"DP:secret");
         r.OnStaticPasswordRequested(u"IG:secret");
       },
       {"Dynamic password is requested: DP:secret", "Static password is requested: IG:secret"}},
      {"static password sent",
       nullptr,
       false,
       [](R& r) { r.OnStaticPasswordSent(); },
       {"A new static password was sent to the email: n0call@example.org"}},
      {"carrier",
       nullptr,
       false,
       [](R& r) {
         r.OnCarrierOn();
         r.OnCarrierOff();
       },
       {"Carrier ON", "Carrier OFF"}},
      {"carrier, switch off",
       sys([](auto& s) { s.LogCarrier = false; }),
       false,
       [](R& r) { r.OnCarrierOn(); },
       {}},
      {"the transmit group",
       nullptr,
       false,
       [](R& r) {
         // With LogTiming off, the four figures given to the stop and abort handlers leave no
         // trace in the text.
         r.OnTxRequested();
         r.OnTxRequestDiscarded();
         r.OnTxRejected();
         r.OnTxStarted();
         r.OnTxSoundEnded();
         r.OnTxStopped(2000, 1960, 100, 50);
         r.OnTxAbortedByServer(2000, 1960, 100, 50);
       },
       {"TX is requested", "TX request is discarded", "TX is rejected",
        "TX is approved and started", "TX sound ended", "TX is stopped",
        "TX have been aborted by server"}},
      {"traffic with timing",
       sys([](auto& s) { s.LogTiming = true; }),
       false,
       [](R& r) {
         // LP and WT are the third and fourth figures per second of the first, which is in ms: 100
         // * 1000 / 2000 = 50.0 and 50 * 1000 / 2000 = 25.0. PT and ST are the first two in
         // seconds, with three and two decimals.
         r.OnTxStopped(2000, 1960, 100, 50);
         // A first figure of 0 would be a division by zero, so LP and WT are written as INF. PT
         // still prints as 0.000 and ST as 0.04.
         r.OnTxAbortedByServer(0, 40, 3, 1);
         // Reception uses the same formula: 9 * 1000 / 4000 = 2.25, printed as 2.2, and 400 * 1000
         // / 4000 = 100.0.
         r.OnRxStopped(4000, 3920, 9, 400);
       },
       {"TX is stopped: LP=50.0; WT=25.0; PT=2.000; ST=1.96",
        "TX have been aborted by server: LP=INF; WT=INF; PT=0.000; ST=0.04",
        "RX is stopped: LP=2.2; WT=100.0; PT=4.000; ST=3.92"}},
      {"reception",
       nullptr,
       false,
       [](R& r) {
         // Long form, with all six fields. The third call adds no line, since the loaded settings
         // leave LogRxWaitsPlayStop off; the next row turns it on.
         r.OnRxStarted(Client(u"1001", u"N0AA", u"Town"));
         r.OnRxStopped(4000, 3920, 9, 400);
         r.OnRxWaitingPlayStop();
       },
       {"RX is started: N0AA; Town; 145.500FM; desc; Land; 1001", "RX is stopped"}},
      {"reception, short fields and waiting for the play stop",
       sys([](auto& s) {
         // The short form keeps just ON and CT. The delimiter is one character and a space follows
         // it, hence "N0AA| Town".
         s.LogRxLong = false;
         s.LogRxDelimiter = u'|';
         s.LogRxWaitsPlayStop = true;
       }),
       false,
       [](R& r) {
         r.OnRxStarted(Client(u"1001", u"N0AA", u"Town"));
         r.OnRxWaitingPlayStop();
       },
       {"RX is started: N0AA| Town", "RX is waiting play stop"}},
      {"reception, switch off",
       sys([](auto& s) { s.LogRx = false; }),
       false,
       [](R& r) {
         // The start and the stop of a reception hang on the same switch, so neither may leave a
         // line.
         r.OnRxStarted(Client(u"1001", u"N0AA", u"Town"));
         r.OnRxStopped(1, 1, 1, 1);
       },
       {}},
      {"service sounds",
       nullptr,
       false,
       [](R& r) {
         // The enum value is turned into a readable name for the log; the stop handler takes no
         // argument and names no sound.
         r.OnServiceSoundStarted(csnd_RadioEOT);
         r.OnServiceSoundStopped();
       },
       {"Service sound is started: ROGER (RADIO EOT) [INTERNAL]", "Service sound is stopped"}},
      {"service sounds, switch off",
       sys([](auto& s) { s.LogControlSound = false; }),
       false,
       [](R& r) { r.OnServiceSoundStarted(csnd_Courtesy); },
       {}},
      {"external sounds",
       nullptr,
       false,
       [](R& r) {
         r.OnExternalSoundStarted();  // no file started: no line
         r.OnExternalSoundStopped();
         r.OnExternalSoundAborted();
       },
       {"External sound is stopped", "External sound is aborted"}},
      {"dynamic password got",
       nullptr,
       false,
       [](R& r) { r.OnGotDynamicPassword(u"Abc1", true); },
       {"Got dynamic password"}},
      {"dynamic password got, debug mode",
       nullptr,
       true,
       [](R& r) { r.OnGotDynamicPassword(u"Abc1\x1b", false); },
       {"Got dynamic password: Abc1\\x001B"}},
      {"disconnections",
       nullptr,
       false,
       [](R& r) {
         r.OnDisconnecting();
         r.OnDisconnected();
         r.OnServerDisconnected();
       },
       {"Disconnecting ...", "Disconnected OK", "Server disconnected"}},
  };
  // Each row gets its own runner and log, so a row cannot depend on what an earlier one did.
  // SCOPED_TRACE puts the row's name into a failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters outlive the runner of the previous row. A value left over there would add a
    // skipped-audio line to a row that expects none.
    CountingAudio::Limit = 0;
    CountingAudio::Overflow = 0;
    // A fresh copy for each row; editing loaded_ itself would carry a switch over into the rows
    // after it.
    TZUVSetupData setup = loaded_;
    if (c.settings) c.settings(setup);
    auto run = Make(setup, c.debug);
    c.call(*run);
    // Whatever a handler left buffered must be in the file before it is read back.
    run->LogFlush();
    // The whole list is compared, so a surplus line fails just as a missing one does.
    EXPECT_EQ(Texts(), c.lines);
    // Texts() has cut the stamps off, so their presence is checked on the full lines.
    for (const std::string& l : log_->Lines()) EXPECT_TRUE(runtest::HasStamp(l)) << l;
  }
}

// The transmit group's handlers are installed only with [System] LogTx; the
// one fired for every packet sent only when its own line is asked for too.
TEST_F(RunnerEvents, TheTransmitGroupIsInstalledOnlyWithItsSwitch) {
  // All four combinations are tried. Just the one with both switches on may install
  // OnTxDataWritten; with LogTx off, LogTxDataWritten alone has no effect.
  for (const bool log_tx : {true, false}) {
    for (const bool data_written : {true, false}) {
      SCOPED_TRACE(std::to_string(log_tx) + std::to_string(data_written));
      TZUVSetupData setup = loaded_;
      setup.System.LogTx = log_tx;
      setup.System.LogTxDataWritten = data_written;
      const TZUVManagerEvents seen = Installed(setup);
      EXPECT_EQ(static_cast<bool>(seen.OnTxRequested), log_tx);
      EXPECT_EQ(static_cast<bool>(seen.OnTxDataWritten), log_tx && data_written);
      EXPECT_EQ(static_cast<bool>(seen.OnTxStopped), log_tx);
      // Handlers outside the transmit group serve as the counter-check: they must be there in all
      // four combinations, so a set of events that was not filled at all cannot pass.
      EXPECT_TRUE(static_cast<bool>(seen.OnRxStarted));
      EXPECT_TRUE(static_cast<bool>(seen.OnLog));
      EXPECT_TRUE(static_cast<bool>(seen.OnServerDisconnected));
    }
  }
}

// The handlers of the login, the server's answers, the system manager and
// the dynamic-password search are always installed; the empty-buffer
// handler only with [System] LogGotEmptyBuffer.
TEST_F(RunnerEvents, TheLoginHandlersAreInstalledAndTheEmptyBufferOneByItsSwitch) {
  for (const bool empty_buffer : {true, false}) {
    SCOPED_TRACE(empty_buffer);
    TZUVSetupData setup = loaded_;
    setup.System.LogGotEmptyBuffer = empty_buffer;
    const TZUVManagerEvents seen = Installed(setup);
    EXPECT_EQ(static_cast<bool>(seen.OnPlayBufferEmpty), empty_buffer);
    // One expectation covers the whole group. It fails as soon as one handler is empty, but the
    // message does not tell which.
    EXPECT_TRUE(seen.OnProtocolError && seen.OnWrongPassword && seen.OnServerAnswer &&
                seen.OnProtocolInitiated && seen.OnNetworkChanged && seen.OnAccessInfo &&
                seen.OnServerTimedOut && seen.OnSessionExpired && seen.OnBackupServerMode &&
                seen.OnSystemManagerRequestStart && seen.OnSearchDynamicPassword);
  }
}

// What a login and a network change show, from the link's values as the
// engine took them.
TEST_F(RunnerEvents, TheLoginAndTheNetworkChangeLinesShowWhatTheServerGave) {
  // The expected lines follow from which login values are set: the first line always comes, the
  // extensions and the server information just when there is something to show.
  struct Case {
    const char* name;
    TZUVBackupMode mode;
    const char16_t* peer;
    TZUVLoginValues login;
    Lines lines;
  };
  // Left at its defaults, which must count as not given: this login yields no extension line and
  // no server information line.
  TZUVLoginValues bare;
  TZUVLoginValues full;
  full.Sef = 0x88B;  // DIFF, UTF8, SpeakerInfo/Cache
  full.OwnId = u"1001";
  full.SpeechLimit = 120;
  // The version text comes from the server, so it carries an escape character here to show that it
  // is escaped on this line too.
  full.ServerVersionText = u"2.5\x1b";
  full.ManagerMode = 3;
  // 90061 = 86400 + 3600 + 60 + 1 seconds, which is one of each unit and prints as 1d01h01m01s.
  full.Uptime = 90061;
  full.Privilege = clpr_ADMIN;
  TZUVLoginValues id_only;
  id_only.OwnId = u"1001";
  // Mode 0 is a given value and shows as STANDALONE. It has to be told apart from the default,
  // which shows nothing.
  id_only.ManagerMode = 0;
  TZUVLoginValues uptime_only;
  // An uptime of 0 counts as given at login and prints as 0s. The same record is used again below,
  // where a network change does not show it.
  uptime_only.Uptime = 0;
  const Case cases[] = {
      {"nothing more than the address",
       bm_MAIN,
       u"",
       bare,
       {"ZUV protocol is initiated: MAIN SERVER: zuv.test:10024:TEST"}},
      {"a backup reached at another address, with every value",
       bm_BACKUP,
       u"192.0.2.7",
       full,
       {"ZUV protocol is initiated: BACKUP SERVER: zuv.test[192.0.2.7]:10024:TEST",
        "ZUV protocol extensions: DIFF, UTF8, SpeakerInfo/Cache, ID=1001, SpeechLimitTime=120",
        "ZUV server info: Tarvolix=2.5\\x001B, ManagerMode=ZUV, Uptime=1d01h01m01s"}},
      {"a forced server, the ID and the manager mode",
       bm_FORCED,
       u"zuv.test",
       id_only,
       {"ZUV protocol is initiated: FORCED SERVER: zuv.test:10024:TEST",
        "ZUV protocol extensions: ID=1001", "ZUV server info: ManagerMode=STANDALONE"}},
      {"an uptime of 0 is an uptime",
       bm_MAIN,
       u"",
       uptime_only,
       {"ZUV protocol is initiated: MAIN SERVER: zuv.test:10024:TEST",
        "ZUV server info: Uptime=0s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Make(loaded_);
    // Differs from the privilege of every login in the table, so the check at the end of the loop
    // can pass only if the handler took the new value over.
    run->Privilege = clpr_SERVOWNER;
    // The handler gets the login values through the shared published record that the link report
    // points to, so the record must be complete before it is hung into the report.
    auto published = std::make_shared<TZUVProtocolPublished>();
    published->Login = c.login;
    published->PeerText = c.peer;
    TZUVLinkReport link;
    link.BackupMode = c.mode;
    link.Host = u"zuv.test";
    link.Port = 10024;
    link.Network = u"TEST";
    link.Published = published;
    run->OnProtocolInitiated(link);
    EXPECT_EQ(Texts(), c.lines);
    EXPECT_EQ(run->Privilege, c.login.Privilege);
  }

  // For a network change the extensions, the manager mode, the limit and the uptime share a single
  // line, unlike at login, where they are spread over two.
  struct Change {
    const char* name;
    TZUVLoginValues login;
    Lines lines;
  };
  TZUVLoginValues admin;
  admin.Privilege = clpr_ADMIN;
  TZUVLoginValues updated;
  // This bit alone gives UTF8; it is also part of the 0x88B used above.
  updated.Sef = 0x08;
  updated.SpeechLimit = 60;
  updated.ManagerMode = 1;
  // 3723 = 3600 + 2 * 60 + 3 seconds, printed as 1h02m03s. Days are left out when there are none.
  updated.Uptime = 3723;
  TZUVLoginValues limit_only;
  // The smallest positive limit, which must already be enough to bring out the extensions line.
  limit_only.SpeechLimit = 1;
  const Change changes[] = {
      {"the network only", bare, {"Network is changed by server: OTHER\\x000D"}},
      {"the privilege changed",
       admin,
       {"Network is changed by server: OTHER\\x000D", "New privilege: ADMIN"}},
      {"the extensions",
       updated,
       {"Network is changed by server: OTHER\\x000D",
        "ZUV protocol extensions: UTF8, ManagerMode=NOTIFY, SpeechLimitTime=60, "
        "Uptime=1h02m03s"}},
      {"an uptime of 0 alone shows no extensions",
       uptime_only,
       {"Network is changed by server: OTHER\\x000D"}},
      {"a speech limit of 1 does",
       limit_only,
       {"Network is changed by server: OTHER\\x000D",
        "ZUV protocol extensions: SpeechLimitTime=1"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    auto run = Make(loaded_);
    // The starting value decides the privilege line: it is written when the login brings ADMIN,
    // and left out when the login keeps USER, as the other records do.
    run->Privilege = clpr_USER;
    auto published = std::make_shared<TZUVProtocolPublished>();
    published->Login = c.login;
    TZUVLinkReport link;
    // The network name comes from the server too; its trailing CR must appear as \x000D and not
    // end the line.
    link.Network = u"OTHER\r";
    link.Published = published;
    run->OnNetworkChanged(link);
    EXPECT_EQ(Texts(), c.lines);
    EXPECT_EQ(run->Privilege, c.login.Privilege);
  }
}

// The search runs on the engine thread: the login record gets what the
// file keeps for the e-mail and the server, the line goes through the
// engine's log-line FIFO (written here by the log event).
TEST_F(RunnerEvents, TheDynamicPasswordSearchFillsTheLoginRecord) {
  // A record is e-mail, server, password and time, separated by bars. Both belong to one e-mail;
  // the one for the other server has the later time and stands first, so taking the last match in
  // the file would give the wrong answer for the e-mail.
  testsupport::WriteFile(dir_.File("dynpass1.dat"),
                         "op@example.org|other.test|Newer|20260301000000\n"
                         "op@example.org|zuv.test|Both1|20260101000000\n");
  struct Case {
    const char* name;
    const char16_t* email;
    const char16_t* host;
    bool debug;
    const char16_t* by_email;
    const char16_t* for_host;
    Lines lines;
  };
  // The third row writes the e-mail in capitals and still finds it, so the match ignores case,
  // while the log shows the address as it was given. No record is kept for new.test, so just the
  // first password is filled.
  const Case cases[] = {
      {"both kept",
       u"op@example.org",
       u"zuv.test",
       false,
       u"Newer",
       u"Both1",
       {"Search for dynamic password: found"}},
      {"both kept, debug",
       u"op@example.org",
       u"zuv.test",
       true,
       u"Newer",
       u"Both1",
       {"Search for dynamic password: [op@example.org/zuv.test]: found: Newer, Both1"}},
      {"only the e-mail's, debug",
       u"OP@example.org",
       u"new.test",
       true,
       u"Newer",
       u"",
       {"Search for dynamic password: [OP@example.org/new.test]: found: Newer"}},
      {"none",
       u"x@example.org",
       u"zuv.test",
       false,
       u"",
       u"",
       {"Search for dynamic password: not found"}},
      {"none, debug",
       u"x@example.org",
       u"zuv.test",
       true,
       u"",
       u"",
       {"Search for dynamic password: [x@example.org/zuv.test]: not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Make(loaded_, c.debug);
    TZUVLoginInfo login(loaded_.Auth);
    // What the record held for another server goes.
    login.SetEMailDynPassword(u"stale1");
    // Both fields start out with a stale value. In the rows that find nothing, a field that was
    // merely left alone would therefore fail the comparison with the empty text.
    login.SetServerDynPassword(u"stale2");
    run->OnSearchDynamicPassword(c.email, c.host, login);
    EXPECT_EQ(login.EMailDynPassword(), c.by_email);
    EXPECT_EQ(login.ServerDynPassword(), c.for_host);
    // The record is filled at once, but the line is still waiting in the engine's FIFO. Writing it
    // from the search would put log output on the engine thread.
    EXPECT_EQ(Texts(), Lines{}) << "written only by the log event";
    // What the engine's posted log call releases before it runs the handler.
    run->Manager()->ReleaseLogLines();
    run->OnLog();
    EXPECT_EQ(Texts(), c.lines);
  }

  // A file that cannot be read: nothing is known, and the reason is logged.
  TZUVSetupData setup = loaded_;
  // A relative name, resolved against the test directory, where the next line creates a directory
  // of that name.
  setup.System.DynamicPasswordFileName = u"unreadable";
  // A directory cannot be read as a file by any user, so the failure also comes when the tests run
  // as root, where taking away the read permission would not do.
  ASSERT_EQ(mkdir(dir_.File("unreadable").c_str(), 0700), 0);
  auto run = Make(setup);
  TZUVLoginInfo login(loaded_.Auth);
  login.SetEMailDynPassword(u"stale1");
  run->OnSearchDynamicPassword(u"op@example.org", u"zuv.test", login);
  EXPECT_EQ(login.EMailDynPassword(), u"");
  EXPECT_EQ(login.ServerDynPassword(), u"");
  run->Manager()->ReleaseLogLines();
  run->OnLog();
  const Lines texts = Texts();
  // Must stop the test on a mismatch, as the lines below index into the list.
  ASSERT_EQ(texts.size(), 2u);
  // Just the beginning is compared, because the rest is the reason for the failure. The search
  // then still reports its result in a second line.
  EXPECT_EQ(texts[0].rfind("ERROR: Search for dynamic password: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "Search for dynamic password: not found");
}

// The mode decides how much is written: nothing, the count, the count with a line per client, or
// the same with the ID as the last field. The handler gets the list as a shared pointer and writes
// the whole block on one stamp.
TEST_F(RunnerEvents, ClientListsByTheirModeOnOneStamp) {
  struct Case {
    TZUVClientListShowMode mode;
    size_t clients;
    Lines lines;
  };
  // FULL with no clients still writes the count. The comma in "N0AA, Al" stays inside its field,
  // because the fields are separated by the slash chosen below.
  const Case cases[] = {
      {clsm_NONE, 2, {}},
      {clsm_NUMBER, 2, {"Clients: 2"}},
      {clsm_FULL, 0, {"Clients: 0"}},
      {clsm_FULL,
       2,
       {"Clients: 2", "Client: AV///145.500FM/desc/N0AA, Al/Town/Land",
        "Client: AV///145.500FM/desc/N0BB/City/Land"}},
      {clsm_ID, 1, {"Clients: 1", "Client: AV///145.500FM/desc/N0AA, Al/Town/Land/1001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TZUVSetupData setup = loaded_;
    setup.System.LogClientList = c.mode;
    setup.System.LogClientListDelimiter = u'/';
    auto run = Make(setup);
    auto list = std::make_shared<std::vector<TZUVClientRec>>();
    // The count adds clients in turn: 1 gives the first, 2 gives both, and 0 leaves an empty list
    // that is not null.
    if (c.clients > 0) list->push_back(Client(u"1001", u"N0AA, Al", u"Town"));
    if (c.clients > 1) list->push_back(Client(u"1002", u"N0BB", u"City"));
    // The clock moves between the lines: they still share the first stamp.
    clock_.Set(2026, 3, 4, 5, 6, 7, 8);
    run->OnClientList(list);
    const Lines lines = log_->Lines();
    // The stamp with its colon and space is 25 characters long. For the mode that writes nothing
    // the loop has no lines to check, and the comparison after it does the work.
    for (const std::string& l : lines) EXPECT_EQ(l.substr(0, 25), "2026-03-04 05:06:07.008: ");
    EXPECT_EQ(Texts(), c.lines);
  }
  TZUVSetupData setup = loaded_;
  // A value outside the enumeration, as a wrong setting could produce. It must end in an exception
  // and not be taken quietly for one of the known modes.
  setup.System.LogClientList = static_cast<TZUVClientListShowMode>(7);
  auto run = Make(setup);
  try {
    // The list is null here, so the mode has to be judged before the list is touched.
    run->OnClientList(nullptr);
    ADD_FAILURE() << "no raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown client list mode");
  }
}

TEST_F(RunnerEvents, SentMessagesShowTheReceiverAndTheFirstLineEscaped) {
  struct Case {
    const char* name;
    std::shared_ptr<TZUVMessage> message;
    Lines lines;
  };
  // Of the two lines just the first is logged. Its CR does not split it, as a line is what one
  // AddLine call added; it shows up as \x000D in the middle of the text.
  auto pub = std::make_shared<TZUVMessage>(1);
  pub->AddLine(u"hello\x1B[2J\rall");
  pub->AddLine(u"second");
  auto priv = std::make_shared<TZUVMessage>(1);
  priv->Receiver = u"1001";
  priv->Private = true;
  priv->AddLine(u"hi");
  // A copy of the private message whose receiver is now known. That flag switches the heading from
  // the bare ID in Receiver to the full client fields in ReceiverRec.
  auto known = std::make_shared<TZUVMessage>(*priv);
  known->ReceiverKnown = true;
  known->ReceiverRec = Client(u"1001", u"N0AA", u"Town");
  // A message without lines must not make the handler fetch a first line; the heading stands
  // alone.
  auto empty = std::make_shared<TZUVMessage>(1);
  const Case cases[] = {
      {"public", pub, {"Sent public message: ", ">> hello\\x001B[2J\\x000Dall"}},
      {"private, receiver unknown", priv, {"Sent private message to: 1001", ">> hi"}},
      {"private, receiver known",
       known,
       {"Sent private message to: N0AA; Town; 145.500FM; desc; Land; 1001", ">> hi"}},
      {"no lines", empty, {"Sent public message: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Make(loaded_);
    clock_.Set(2026, 3, 4, 5, 6, 7, 8);
    run->OnMessageSent(c.message);
    EXPECT_EQ(Texts(), c.lines);
    // The heading and the text line must carry the same time, the one set on the clock just before
    // the event.
    for (const std::string& l : log_->Lines())
      EXPECT_EQ(l.substr(0, 25), "2026-03-04 05:06:07.008: ");
  }
}

// Every waiting message is written with its sender and lines on one
// stamp; the automatic private reply goes only to a message marked for it
// and only when [Message] PrivateAutoResponse is set.
TEST_F(RunnerEvents, ReceivedMessagesAndTheAutomaticReply) {
  // The reply needs three things at once: a private message marked for it and a reply text in the
  // setup. The rows take one away at a time, and replied tells whether a message must be waiting
  // to go out.
  struct Case {
    const char* name;
    bool is_private;
    bool auto_reply;
    const char16_t* reply;
    std::vector<std::u16string> text;
    Lines lines;
    bool replied;
  };
  // The sender is written in the long form for public and private messages alike, so all rows
  // share this text.
  const std::string sender = "N0AA; Town; 145.500FM; desc; Land; 1001";
  const Case cases[] = {
      {"private, marked, a reply set",
       true,
       true,
       u"Away",
       {u"hello", u"bell\x07"},
       {"Private message from: " + sender, "> hello", "> bell\\x0007",
        "Automatic private reply is sent"},
       true},
      {"public, no lines", false, false, u"Away", {}, {"Public message from: " + sender}, false},
      {"marked, but no reply set",
       true,
       true,
       u"",
       {u"hi"},
       {"Private message from: " + sender, "> hi"},
       false},
      {"a reply set, but not marked",
       true,
       false,
       u"Away",
       {u"hi"},
       {"Private message from: " + sender, "> hi"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZUVSetupData setup = loaded_;
    setup.Message.PrivateAutoResponse = c.reply;
    auto run = Make(setup);
    TZUVProtocol& protocol = run->Manager()->ProtocolPort().Protocol();
    // Online, so that a reply goes out.
    TZUVManagerTestAccess(*run->Manager()).SetLinkState(LINK_IDLE);
    auto m = std::make_unique<TZUVMessage>(1);
    m->Private = c.is_private;
    m->AutoReplyAllowed = c.auto_reply;
    m->Sender = Client(u"1001", u"N0AA", u"Town");
    for (const std::u16string& line : c.text) m->AddLine(line);
    // The message goes straight into the queue of received ones, so no connection is needed. The
    // queue takes ownership, and m must not be used afterwards.
    TZUVProtocolTestAccess::InMessages(protocol).Push(std::move(m));
    clock_.Set(2026, 3, 4, 5, 6, 7, 8);
    run->OnMessageReceived();
    EXPECT_EQ(Texts(), c.lines);
    for (const std::string& l : log_->Lines()) {
      EXPECT_EQ(l.substr(0, 25), "2026-03-04 05:06:07.008: ");
    }
    // Taken from the queue of outgoing messages, where a null pointer means that nothing was
    // waiting.
    std::unique_ptr<TZUVMessage> sent = TZUVProtocolTestAccess::OutMessages(protocol).Pop();
    ASSERT_EQ(sent != nullptr, c.replied);
    if (sent) {
      EXPECT_TRUE(sent->Private);
      // The reply is addressed to the sender's ID, and its one line is the text from the setup,
      // unchanged.
      EXPECT_EQ(sent->Receiver, u"1001");
      ASSERT_EQ(sent->LineCount(), 1);
      EXPECT_EQ(sent->GetLine(0), c.reply);
    }
    // A second Pop must find nothing, so one received message cannot bring out two replies.
    EXPECT_EQ(TZUVProtocolTestAccess::OutMessages(protocol).Pop(), nullptr);
  }

  // Two waiting messages: both, each with its own lines.
  auto run = Make(loaded_);
  TZUVProtocol& protocol = run->Manager()->ProtocolPort().Protocol();
  for (const char16_t* text : {u"one", u"two"}) {
    auto m = std::make_unique<TZUVMessage>(1);
    m->Sender = Client(u"1001", u"N0AA", u"Town");
    m->AddLine(text);
    TZUVProtocolTestAccess::InMessages(protocol).Push(std::move(m));
  }
  // A single event for two messages: the handler has to empty the queue and not take just one, or
  // the second would wait for the next event.
  run->OnMessageReceived();
  EXPECT_EQ(Texts(), (Lines{"Public message from: " + sender, "> one",
                            "Public message from: " + sender, "> two"}));
}

// The one-shot system-manager mode: which end is a success, and the code.
TEST_F(RunnerEvents, OneShotRequestsEndWithTheirExitCodes) {
  // Checks three results of the events together: the runner's exit code, whether the engine was
  // told to end, and the reason it was given.
  struct Case {
    const char* name;
    bool one_shot;
    std::function<void(TZUVRun&)> events;
    int32_t exit_code;
    bool aborted;
    std::u16string reason;
  };
  // A success sets the code to 0 and ends the engine with an empty reason. A failure ends it too,
  // but keeps or replaces the starting code 3: a positive error code such as 7 is taken over,
  // while 0 and -1 leave 3, so a failure cannot look like a success.
  const Case cases[] = {
      {"static password sent", true, [](TZUVRun& r) { r.OnStaticPasswordSent(); }, 0, true, u""},
      {"manager error with a code", true, [](TZUVRun& r) { r.OnSystemManagerError(7, u"x", u""); },
       7, true, u"Internal error"},
      {"manager error without a code", true,
       [](TZUVRun& r) { r.OnSystemManagerError(0, u"x", u""); }, 3, true, u"Internal error"},
      {"manager error with a negative code", true,
       [](TZUVRun& r) { r.OnSystemManagerError(-1, u"x", u""); }, 3, true, u"Internal error"},
      {"invalid static password", true, [](TZUVRun& r) { r.OnInvalidStaticPassword(u""); }, 15,
       true, u"Internal error"},
      {"proxy error", true, [](TZUVRun& r) { r.OnProxyConnectError(1, u"refused"); }, 3, true,
       u"Proxy connect error"},
      {"an end the handlers never saw", true, [](TZUVRun&) {}, 3, false, u""},
      {"a password the engine already held", true,
       [](TZUVRun& r) { r.OnGotDynamicPassword(u"Abc1", true); }, 0, true, u""},
      {"a new password, not yet saved", true,
       [](TZUVRun& r) { r.OnGotDynamicPassword(u"Abc1", false); }, 3, false, u""},
      {"a new password saved", true,
       [](TZUVRun& r) {
         // A new password alone ends nothing, as the row before shows. Just the save that follows
         // turns the 3 into a 0 and ends the engine.
         r.OnGotDynamicPassword(u"Abc1", false);
         r.OnSaveDynamicPassword(u"op@example.org", u"zuv.test", u"Abc1", true);
       },
       0, true, u""},
      {"a new password that cannot be saved", true,
       [](TZUVRun& r) { r.OnSaveDynamicPassword(u"op|x@example.org", u"zuv.test", u"A1", true); },
       3, true, u""},
      {"not in the one-shot mode", false,
       [](TZUVRun& r) {
         // The same events without BeginSystemManagerRequest: the exit code stays at -1 and the
         // engine goes on, so ordinary running is not cut short by a manager error.
         r.OnSystemManagerError(7, u"x", u"");
         r.OnStaticPasswordSent();
         r.OnProxyConnectError(1, u"refused");
       },
       -1, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Make(loaded_);
    // Must come before the events. It turns the one-shot mode on and sets the code that stands if
    // no handler reports an end, as in the row without events.
    if (c.one_shot) run->BeginSystemManagerRequest(3);
    c.events(*run);
    EXPECT_EQ(run->ExitCode, c.exit_code);
    EXPECT_EQ(run->Manager()->Terminated(), c.aborted);
    EXPECT_EQ(run->Manager()->AbortReason(), c.reason);
  }
}

// Plays through two log rotations. In the first the reopen succeeds and the output moves to the
// new file; in the second it fails, and the output must stay where it was, with the error written
// there.
TEST_F(RunnerEvents, ALogReopenSwitchesOnlyOnceTheNewFileIsOpen) {
  auto run = Make(loaded_);
  char buffer[2048];
  // The runner's own buffer has to be handed on to the newly opened output as well; this is
  // checked after the first reopen.
  run->OutputBuffer = buffer;
  run->OutputBufferSize = sizeof buffer;
  const std::string path = log_->Path();
  // Flushed, so that the line is in the old file before that file is moved.
  run->LogLineFlush(u"before");
  // The log was moved away (rotation): the reopen makes a new file.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  run->OnReopenLog();
  run->LogLineFlush(u"after");
  EXPECT_EQ(runtest::Texts(log_->Lines()), Lines{"after"});
  // Cutting 25 characters takes the stamp off the first line. What is left is the whole rest of
  // the file, so it also shows that "after" did not land here.
  EXPECT_EQ(testsupport::ReadFile(path + ".1").substr(25), "before\n");
  EXPECT_EQ(run->Output()->Buffer, buffer);
  // A directory in the file's place: the output stays on the open file.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".2").c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // Opening a directory for writing fails, so this reopen has to leave the current output alone.
  run->OnReopenLog();
  run->LogLineFlush(u"still here");
  // The log's own path is now a directory, so the moved file is read and split by hand. Text after
  // the last line break would be dropped, which is why the line count is checked next.
  const Lines kept = runtest::Texts([&] {
    Lines l;
    const std::string text = testsupport::ReadFile(path + ".2");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      l.push_back(text.substr(start, nl - start));
    }
    return l;
  }());
  // One line from before the second move, the error of the failed reopen, and one line written
  // after it, all in the same file.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "after");
  EXPECT_EQ(kept[1].rfind("ERROR: ", 0), 0u) << kept[1];
  EXPECT_NE(kept[1].find(path), std::string::npos) << kept[1];
  EXPECT_EQ(kept[2], "still here");
  rmdir(path.c_str());
}

// Standard output has no file to be reopened. The event must keep the very same output object,
// still open and still on descriptor 1; closing it would silence the program.
TEST_F(RunnerEvents, TheConsoleIsNotReopened) {
  // Declared before the runner, which gets its address, so that it is also destroyed after it.
  TTextFile console;
  ASSERT_EQ(RewriteTextFileCode(console), 0);  // standard output
  TZUVRunSeams seams;
  auto run = TZUVRun::CreateLogOnly(loaded_, &console, 0, std::string(), seams);
  run->OnReopenLog();
  EXPECT_EQ(run->Output(), &console);
  EXPECT_TRUE(console.IsOpen());
  EXPECT_EQ(console.Handle, 1);
}

TEST_F(RunnerEvents, TheBackupServerIsSavedOrTheFailureLogged) {
  auto run = Make(loaded_);
  // The values are kept in the runner for later use and also written to the file, and the log line
  // names both servers and the file.
  run->OnBackupServerSaved(u"m.test", u"b.test", 10024, 10025);
  EXPECT_TRUE(run->HasBackupServer);
  EXPECT_EQ(run->BackupServerHost, u"b.test");
  EXPECT_EQ(run->BackupServerPort, 10025);
  const std::string file = dir_.File("backupserver1.dat");
  EXPECT_EQ(Texts(), Lines{"New Backup server b.test:10025 for main server m.test:10024 saved "
                           "in file \"" +
                           file + "\""});
  // A record holds the main server and its port, then the backup and its port. The closing bar in
  // the search text makes sure that the port is complete.
  EXPECT_NE(testsupport::ReadFile(file).find("m.test|10024|b.test|10025|"), std::string::npos);

  // The file cannot be written: the line says so, the backup is still kept.
  TZUVSetupData setup = loaded_;
  // The directory nodir does not exist, so the file cannot be created.
  setup.System.BackupServersFileName = u"nodir/backup.dat";
  run = Make(setup);
  // Another host and port than before, so the check that follows cannot pass on the values from
  // the first save.
  run->OnBackupServerSaved(u"m.test", u"c.test", 10024, 10026);
  EXPECT_EQ(run->BackupServerHost, u"c.test");
  const Lines texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The reason after the heading comes from the failed write, so just the beginning is compared.
  EXPECT_EQ(texts[0].rfind("Saving backup server info: ", 0), 0u) << texts[0];
}

TEST_F(RunnerEvents, ADynamicPasswordIsSavedOrTheFailureLogged) {
  auto run = Make(loaded_);
  // The last argument is false and the runner is not in the one-shot mode: the password is stored
  // and logged, and the engine goes on.
  run->OnSaveDynamicPassword(u"op@example.org", u"zuv.test", u"Abc1", false);
  EXPECT_EQ(Texts(), Lines{"New dynamic password is saved"});
  const std::string file = dir_.File("dynpass1.dat");
  // rfind with position 0 asks whether the text starts with the record, so it must be the first
  // thing in the file.
  EXPECT_EQ(testsupport::ReadFile(file).rfind("op@example.org|zuv.test|Abc1|", 0), 0u)
      << testsupport::ReadFile(file);
  // Outside the one-shot mode nothing ends.
  EXPECT_FALSE(run->Manager()->Terminated());

  // In debug mode the password follows, escaped.
  run = Make(loaded_, true);
  run->OnSaveDynamicPassword(u"op@example.org", u"zuv.test", u"Xyz2", false);
  EXPECT_EQ(Texts(), Lines{"New dynamic password is saved: Xyz2"});
  EXPECT_NE(testsupport::ReadFile(file).find("op@example.org|zuv.test|Xyz2|"), std::string::npos);

  // The file cannot take it: the reason instead, and the file as it was.
  const std::string before = testsupport::ReadFile(file);
  run = Make(loaded_);
  // The bar separates the fields of a record, so an e-mail that contains one would be read back as
  // different fields. The save is refused before the file changes.
  run->OnSaveDynamicPassword(u"op|x@example.org", u"zuv.test", u"Abc1", false);
  EXPECT_EQ(Texts(), Lines{"saving dynamic password: Dynamic password for "
                           "[op|x@example.org/zuv.test] not stored: it contains '|' or a "
                           "control character"});
  EXPECT_EQ(testsupport::ReadFile(file), before);
}

// Writes an executable script that records its arguments, one per line,
// in <script>.args.
std::string Script(const testsupport::TempDir& dir, const std::string& name,
                   const std::string& interpreter = "/bin/sh") {
  const std::string path = dir.File(name);
  // Written aside and renamed, so a reader never sees half of it.
  testsupport::WriteFile(path, "#!" + interpreter +
                                   "\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.part\"\n"
                                   "mv \"$0.part\" \"$0.args\"\n");
  // The runner starts the script as a program, through its first line, which needs the execute
  // permission.
  chmod(path.c_str(), 0755);
  return path;
}

// The handler does not wait for the script, so the test has to. A script started without arguments
// would leave an empty file and run into the time limit, so this is just for calls that pass at
// least one.
std::string WaitArgs(const std::string& script) {
  const std::string file = script + ".args";
  struct stat st {};
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return stat(file.c_str(), &st) == 0 && st.st_size > 0; }));
  return testsupport::ReadFile(file);
}

// The script gets the process number, the program path, the command word and the configuration
// file name, in that order. These are what it would need to stop and start the program again.
TEST_F(RunnerEvents, TheAudioDeadScriptRunsWithItsFourArguments) {
  TZUVSetupData setup = loaded_;
  const std::string script = Script(dir_, "dead.sh");
  setup.Audio.AudioDeadScript = u"dead.sh";  // resolved against the base directory
  auto run = Make(setup);
  // Set after the runner was created and before the event, as the arguments are put together when
  // the event comes.
  run->ProcessId = 4242;
  run->ProgramPath = u"/opt/zuv/zuvconsole";
  run->CommandWord = u"run";
  // The space in the name is on purpose: the script must get it as one argument, while the log
  // line puts it in quotes.
  run->ConfigFileName = u"/etc/zuv/my zuv.cfg";
  run->OnAudioDead();
  EXPECT_EQ(WaitArgs(script), "4242\n/opt/zuv/zuvconsole\nrun\n/etc/zuv/my zuv.cfg\n");
  EXPECT_EQ(Texts(),
            (Lines{"FATAL: Audio is not responding: check your sound card or power supply",
                   "EXEC: " + script + " 4242 /opt/zuv/zuvconsole run \"/etc/zuv/my zuv.cfg\""}));
}

TEST_F(RunnerEvents, AMissingOrUnstartableAudioDeadScriptIsReported) {
  TZUVSetupData setup = loaded_;
  setup.Audio.AudioDeadScript = U16(dir_.File("missing.sh"));
  auto run = Make(setup);
  run->OnAudioDead();
  run->OnAudioDead();  // looked for at each event
  const Lines texts = Texts();
  // Two lines for each of the two events, the FATAL one and the EXEC one, so the script errors
  // stand at index 1 and 3.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], "ERROR: EXEC: " + dir_.File("missing.sh") + " not found");
  EXPECT_EQ(texts[3], texts[1]);

  // This script exists, but the interpreter in its first line does not. The check for the file
  // passes, and the failure comes at the start itself, with another error text.
  const std::string broken = Script(dir_, "broken.sh", "/nonexistent/interpreter");
  setup.Audio.AudioDeadScript = U16(broken);
  run = Make(setup);
  run->OnAudioDead();
  const Lines again = Texts();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].rfind("ERROR: EXEC: Error of execiting \"" + broken + " ", 0), 0u) << again[1];
}

// The arguments are the first line of the text, the kind of message, the six client fields in the
// order of the log, the network and the process number. The second line of the message is not
// passed on.
TEST_F(RunnerEvents, TheMessageHookGetsTheMessageAndItsSender) {
  TZUVSetupData setup = loaded_;
  const std::string script = Script(dir_, "hook.sh");
  setup.Message.MessageHookScript = U16(script);
  auto run = Make(setup);
  run->ProcessId = 77;
  TZUVMessage m(0);
  // Passed to the script as the single letter P.
  m.Private = true;
  m.Sender = Client(u"1001", u"N0AA", u"Town");
  m.AddLine(u"hi there");
  m.AddLine(u"second line");
  run->RunMessageHook(m);
  // One argument per line, so "hi there" on a single line shows that the space did not split it.
  // TEST is the network from the loaded settings, as the message itself names none.
  EXPECT_EQ(WaitArgs(script), "hi there\nP\nN0AA\nTown\n145.500FM\ndesc\nLand\n1001\nTEST\n77\n");
  // In the log just the argument with a space is quoted, so the line can be read back into the
  // same arguments.
  EXPECT_EQ(Texts(), Lines{"EXEC: " + script +
                           " \"hi there\" P N0AA Town 145.500FM desc Land 1001 TEST 77"});
}

}  // namespace
