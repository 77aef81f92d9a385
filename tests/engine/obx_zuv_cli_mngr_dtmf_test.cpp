// DTMF commands on the engine rig, one pass at a time on the manual clock:
// digits arrive as the audio thread posts them (code 56); the table comes
// from the [Radio] DtmfCommands of the settings, as the runner hands it
// over. EXECUTE and PLAY programs run through the real process starter as
// scripts that write their arguments into a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/state/obx_zuv_cli_backup_file.h"
#include "engine/obx_zuv_process.h"
#include "engine/workers/obx_zuv_executor_adapter.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"
#include "tests/engine/link_stage.h"

namespace {

using enginetest::EngineRig;
using enginetest::U8;
using linktest::LinkStage;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

std::u16string U16(const std::string& s) {
  return Utf8ToUnicodeIconv(s);
}

std::string Snd(TZUVServiceSound sound) {
  return std::to_string(sound) + "|0";
}

// A stage whose process starter is the real one.
void RealStarter(EngineRig& rig) {
  rig.Factory.ProcessStarterMaker = MakeProcessRunner;
}

// The settings of a stage: the table and extra sections.
std::string Ini(const std::string& commands, const std::string& more = std::string()) {
  return "[Radio]\nDtmfCommands = " + commands + "\n" + more;
}

// Keys the digits as the decoder reports them: each is handled by a pass
// ms after the pass before.
void Key(LinkStage& t, const std::string& digits, uint32_t ms = 300) {
  for (char c : digits) {
    t.rig().Audio().Cb().OnDtmfDigit(static_cast<char16_t>(static_cast<unsigned char>(c)));
    t.Pass(ms);
  }
}

// A script that writes each of its arguments as one line into out, then
// renames it into place (the test waits for the name).
std::string ArgsScript(const std::string& dir, const std::string& name, const std::string& out) {
  const std::string path = dir + "/" + name;
  testsupport::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp'\nmv '" + out +
                                   ".tmp' '" + out + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The log lines of the DTMF commands and the programs.
Strings DtmfLines(LinkStage& t) {
  Strings out;
  for (const std::string& l : t.rig().LogLines()) {
    for (const char* p :
         {"DTMF tone: ", "Detected DTMF command: ", "Deffered DTMF command: ",
          "Execute deffered DTMF command: ", "EXEC: ", "ERROR: EXEC: ", "Reconnect pause (ms): "}) {
      if (l.rfind(p, 0) == 0) out.push_back(l);
    }
  }
  return out;
}

// ==== Loading ================================================================

TEST(DtmfLoad, TheRunnersTextLoadsAndAStatusEntryRaisesKeepingTheEntriesBefore) {
  EngineRig rig(enginetest::DefaultIni(Ini("123:RESET;456:NETWORK:Test;12:NETWORK:X")));
  TZUVManager& m = rig.Make();
  m.LoadDtmfCommands(rig.Setup.Radio.DtmfCommands);
  ASSERT_EQ(m.DtmfCommands().size(), 2u);
  EXPECT_EQ(U8(DtmfCommandToText(m.DtmfCommands()[1])), "456:NETWORK:Test");

  try {
    m.LoadDtmfCommands(u"7:RESET;8:STATUS;9:RESET");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DTMF command");
  }
  ASSERT_EQ(m.DtmfCommands().size(), 1u);
  EXPECT_EQ(m.DtmfCommands()[0].Digits, "7");
  // A program path is resolved against the base directory.
  m.LoadDtmfCommands(u"5:EXEC:bin/x.sh");
  EXPECT_EQ(U8(m.DtmfCommands()[0].Path), rig.Dir.path() + "/bin/x.sh");
}

// ==== Collecting and matching ================================================

TEST(DtmfDigits, TheTailOfTheCollectionMatchesAndEndsIt) {
  LinkStage t(Ini("123:RESET;456:NETWORK:Test;a1:RESET"));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "99123");
  EXPECT_FALSE(t.a().DtmfActive());
  Key(t, "A1");
  EXPECT_EQ(DtmfLines(t),
            (Strings{"DTMF tone: 9", "DTMF tone: 9", "DTMF tone: 1", "DTMF tone: 2", "DTMF tone: 3",
                     "Detected DTMF command: 123:RESET", "DTMF tone: A", "DTMF tone: 1",
                     "Detected DTMF command: A1:RESET"}));
  // RESET does nothing more: the decoder's lower-case letter is no keypad
  // symbol and matches nothing.
  EXPECT_TRUE(t.rig().Calls.Of("protocol", "DisableAudioReceive").empty());
  t.ClearSeen();
  Key(t, "a1");
  EXPECT_EQ(DtmfLines(t), (Strings{"DTMF tone: a", "DTMF tone: 1"}));
  EXPECT_TRUE(t.a().DtmfActive());
  EXPECT_TRUE(t.LoopErrors().empty());
}

TEST(DtmfDigits, TheTimeOutCountsFromTheFirstDigit) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> gaps;  // before the second and third digit
    bool matches;
  };
  // DtmfTimeout 2 s; the entry is 123.
  const TCase cases[] = {
      {"quick", {300, 300}, true},
      {"just inside", {1000, 999}, true},
      {"each gap short, the whole too long", {1000, 1000}, false},
      {"a long gap", {2500, 100}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t(Ini("123:RESET", "DtmfTimeout = 2\n"));
    t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
    Key(t, "1");
    Key(t, "2", c.gaps[0]);
    Key(t, "3", c.gaps[1]);
    EXPECT_EQ(t.rig().LogLinesWith("Detected DTMF command: ").size(), c.matches ? 1u : 0u);
  }
  // Digits more than the time-out apart never match a two-digit entry; the
  // later digit starts a collection of its own.
  LinkStage t(Ini("12:RESET", "DtmfTimeout = 1\n"));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "1");
  t.Pass(1000);
  EXPECT_FALSE(t.a().DtmfActive());
  Key(t, "2");
  EXPECT_TRUE(t.a().DtmfActive());
  EXPECT_TRUE(t.rig().LogLinesWith("Detected").empty());
  Key(t, "12");
  EXPECT_EQ(t.rig().LogLinesWith("Detected DTMF command: ").size(), 1u);
}

TEST(DtmfDigits, TheLogSwitchesSilenceTonesAndCommands) {
  LinkStage t(Ini("1:RESET;2:NETWORK:N",
                  "[System]\nLogDtmfTones = 0\nLogDtmfCommands = 0\n"
                  "[Sounds]\nEnableNoConnection = 0\n"));
  TZUVServer server;
  t.a().Core().LinkAttr.SetServer(&server);
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "12");
  EXPECT_TRUE(t.m().DtmfCommands().size() == 2u);
  EXPECT_TRUE(DtmfLines(t).empty());
  // The command itself still acts.
  EXPECT_EQ(t.rig().Calls.Of("protocol", "DisableAudioReceive").size(), 1u);
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_TRUE(t.HasEvent("OnServerSwitch:|0|N"));
  EXPECT_TRUE(DtmfLines(t).empty());
  t.a().Core().LinkAttr.SetServer(nullptr);
}

TEST(DtmfDigits, ATransmitRequestDropsTheCollection) {
  LinkStage t(Ini("12:RESET"));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  t.a().LogIn();
  Key(t, "1");
  ASSERT_TRUE(t.a().DtmfActive());
  t.a().CarrierBegins();
  EXPECT_FALSE(t.a().DtmfActive());
  Key(t, "2");
  EXPECT_TRUE(t.rig().LogLinesWith("Detected").empty());
}

// ==== EXECUTE ================================================================

TEST(DtmfExecute, TheProgramRunsAtOnceWithTheDigitsTheConfigurationAndThePid) {
  LinkStage t(Ini("*7:EXECUTE:scripts/args.sh"), RealStarter);
  const std::string out = t.rig().Dir.File("args.txt");
  ::mkdir(t.rig().Dir.File("scripts").c_str(), 0700);
  const std::string script = ArgsScript(t.rig().Dir.File("scripts"), "args.sh", out);
  const std::string config = t.rig().Dir.File("my zuv.cfg");
  t.m().SetConfigFileName(U16(config));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "*7");
  ASSERT_TRUE(WaitUntil([&] { return Exists(out); }));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(ReadFile(out), "*7\n" + config + "\n" + pid + "\n");
  EXPECT_EQ(DtmfLines(t),
            (Strings{"DTMF tone: *", "DTMF tone: 7", "Detected DTMF command: *7:EXECUTE:" + script,
                     "EXEC: " + script + " *7 \"" + config + "\" " + pid}));
  // The started program is reaped by the next passes.
  EXPECT_TRUE(WaitUntil([&] {
    t.Pass();
    return StartedProgramCount() == 0;
  }));
}

TEST(DtmfExecute, AProgramThatCannotStartIsLoggedAndNothingElseChanges) {
  LinkStage t(Ini("55:E:/nonexistent/prog", "[System]\nLogExec = 0\n"), RealStarter);
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "55");
  EXPECT_EQ(t.rig().LogLinesWith("ERROR: EXEC: "),
            Strings{"ERROR: EXEC: Error of execiting \"/nonexistent/prog\": "
                    "No such file or directory"});
  EXPECT_TRUE(t.LoopErrors().empty());
  Key(t, "55");
  EXPECT_EQ(t.rig().LogLinesWith("ERROR: EXEC: ").size(), 2u);
}

// ==== Deferred commands ======================================================

// A stage logged in to a server entry the test owns; sounds as configured.
class DeferredStage {
 public:
  explicit DeferredStage(const std::string& commands, const std::string& more = std::string(),
                         const std::string& server_more = std::string())
      // DefaultIni puts the text right after its [Server] keys.
      : t("ServerReconnectInterval = 60000\n" + server_more +
              Ini(commands, "DtmfCommandReconnectInterval = 1000\n" + more),
          RealStarter) {}
  ~DeferredStage() {
    a().Core().LinkAttr.SetServer(nullptr);
    a().Core().LinkAttr.SetLoginInfo(nullptr);
  }
  // Logged in; work on only when asked (the reconnect pause is logged
  // only while working, and a working link in state 1 tries to connect).
  void Begin(bool work = false) {
    server.SetHost(u"old.example.org");
    server.SetPort(5100);
    login = std::make_unique<TZUVLoginInfo>(t.rig().Setup.Auth);
    a().Core().LinkAttr.SetServer(&server);
    a().Core().LinkAttr.SetLoginInfo(login.get());
    a().Core().LinkAttr.SetNetworkName(u"OLD");
    t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
    a().LogIn();
    a().SetWork(work);
  }
  TZUVManagerTestAccess& a() { return t.a(); }
  // An own transmission with the digits keyed during it, up to the
  // confirmation of its end.
  void TransmitKeying(const std::string& digits) {
    a().CarrierBegins();
    t.Post(97);
    Key(t, digits);
    a().CarrierEnds();
    t.Post(121);
  }

  // Declared first: they outlive the manager.
  TZUVServer server;
  std::unique_ptr<TZUVLoginInfo> login;
  LinkStage t;
};

TEST(DtmfDeferred, NetworkWaitsForTheCourtesySoundsEndThenSwitchesOnThisServer) {
  DeferredStage d("456:NETWORK:Test");
  LinkStage& t = d.t;
  d.Begin(true);
  d.TransmitKeying("456");
  EXPECT_EQ(t.rig().Calls.Of("protocol", "DisableAudioReceive").size(), 1u);
  EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_Courtesy)});
  EXPECT_EQ(DtmfLines(t).back(), "Deffered DTMF command: 456:NETWORK:Test");
  EXPECT_FALSE(t.HasEvent("OnServerSwitch:old.example.org|5100|Test"));

  t.PlaySoundThrough(csnd_Courtesy);
  EXPECT_TRUE(t.HasEvent("OnServerSwitch:old.example.org|5100|Test"));
  // On the main address already: the backup mode does not change.
  EXPECT_FALSE(t.HasEvent("OnBackupServerMode:0"));
  EXPECT_EQ(U8(d.server.Host()), "old.example.org");
  EXPECT_EQ(d.server.Port(), 5100);
  EXPECT_EQ(U8(d.a().Core().LinkAttr.NetworkName()), "Test");
  Strings lines = DtmfLines(t);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(
      Strings(lines.end() - 2, lines.end()),
      (Strings{"Execute deffered DTMF command: 456:NETWORK:Test", "Reconnect pause (ms): 1000"}));
  // It ran once.
  t.a().CarrierBegins();
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_EQ(t.rig().LogLinesWith("Execute deffered").size(), 1u);
}

TEST(DtmfDeferred, ConnectSwitchesWithTheDtmfPauseAndLeavesTheBackupAddress) {
  // Started from the backup address, with a pause of the server's own
  // interval running and no attempts left: the next attempt goes to the
  // keyed host after the DTMF interval.
  DeferredStage d("0#:CONNECT:new.example.org:5300:Net B", "[Sounds]\nEnableCourtesy = 0\n");
  LinkStage& t = d.t;
  d.Begin(true);
  SaveBackupServers(t.rig().Setup.System, u"new.example.org", u"spare.example.org", 5300, 5301);
  d.server.SetBackupAddress(u"backup.example.org", 5101);
  d.server.SetBackupLock(true);
  d.a().SetAttemptsLeft(0);
  d.a().SetPasswordCycle(dpc_DynEMailServer);
  d.a().StartReconnectPause();
  ASSERT_EQ(d.a().PauseLength(), 60000u);
  t.rig().Pump();
  t.ClearSeen();

  d.TransmitKeying("0#");
  // The courtesy sound is off: the end of the transmission runs it.
  const uint32_t now = t.rig().Now();
  EXPECT_TRUE(t.HasEvent("OnServerSwitch:new.example.org|5300|Net B"));
  EXPECT_EQ(U8(d.server.Host()), "new.example.org");
  EXPECT_EQ(d.server.Port(), 5300);
  EXPECT_EQ(U8(d.server.BackupHost()), "spare.example.org");
  EXPECT_EQ(d.server.BackupPort(), 5301);
  EXPECT_FALSE(d.server.BackupLock());
  EXPECT_TRUE(t.HasEvent("OnBackupServerMode:0"));
  EXPECT_GE(t.rig().Calls.IndexOf("checker.StopCheck"), 0);
  EXPECT_EQ(d.a().AttemptsLeft(), 3);
  EXPECT_EQ(d.a().PasswordCycle(), dpc_Static);
  EXPECT_TRUE(d.a().PauseActive());
  EXPECT_EQ(d.a().PauseStart(), now);
  // The interval counts from the tick after the drop.
  EXPECT_EQ(d.a().PauseLength(), 1001u);
  EXPECT_EQ(t.rig().LogLinesWith("Reconnect pause (ms): "),
            (Strings{"Reconnect pause (ms): 1000"}));
  EXPECT_EQ(U8(d.a().Core().LinkAttr.NetworkName()), "Net B");
  // The pause ends after the DTMF interval (in state 1, where the
  // disconnect leaves the link).
  d.a().SetLinkState(LINK_DISCONNECTED);
  t.Pass(1000);
  EXPECT_TRUE(d.a().PauseActive());
  t.Pass(1);
  EXPECT_FALSE(d.a().PauseActive());
}

TEST(DtmfDeferred, TheSwitchsPauseRunsItsIntervalAfterTheLinkIsClosed) {
  DeferredStage d("0#:CONNECT:new.example.org:5300:Net B");
  LinkStage& t = d.t;
  d.Begin(true);
  d.a().CarrierBegins();
  Key(t, "0#");
  ASSERT_EQ(t.State(), LINK_TX_REQUEST);
  // The carrier's end is handled late in a pass: the pass's time is 25 ms
  // behind the clock when the link is dropped.
  const uint32_t pass = t.rig().Now();
  t.rig().Advance(25);
  const uint32_t drop = t.rig().Now();
  d.a().CarrierEnds();
  t.rig().Pump();
  ASSERT_EQ(t.rig().LogLinesWith("Execute deffered DTMF command: ").size(), 1u);
  ASSERT_EQ(t.rig().Calls.Of("protocol", "Disconnect").size(), 1u);
  ASSERT_TRUE(d.a().PauseActive());
  // Counted from the tick after the drop, not from the pass's time.
  EXPECT_EQ(d.a().PauseStart(), pass);
  EXPECT_EQ(d.a().PauseStart() + d.a().PauseLength(), drop + 1 + 1000);
  EXPECT_EQ(t.rig().LogLinesWith("Reconnect pause (ms): "),
            (Strings{"Reconnect pause (ms): 1000"}));
  d.a().SetLinkState(LINK_DISCONNECTED);
  // The rest of that pass, at its old time, ends nothing.
  d.a().Pass(pass);
  EXPECT_TRUE(d.a().PauseActive());

  // The protocol thread reports the close 40 ms later: the interval runs
  // from the tick after that report.
  t.rig().Advance(30);
  t.Post(83);
  const uint32_t closed = t.rig().Now();
  EXPECT_EQ(d.a().PauseStart() + d.a().PauseLength(), closed + 1 + 1000);
  t.Pass(1000);
  EXPECT_TRUE(d.a().PauseActive());
  t.Pass(1);
  EXPECT_FALSE(d.a().PauseActive());
}

TEST(DtmfDeferred, AReportedCloseLengthensOnlyTheSwitchsOwnPause) {
  // A pause of the server's own interval (not a switch) runs from its
  // start; a close report during it changes nothing.
  DeferredStage d("9:C:solo.example.org:6000:N", "[Sounds]\nEnableCourtesy = 0\n");
  LinkStage& t = d.t;
  d.Begin(true);
  d.a().SetLinkState(LINK_DISCONNECTED);
  d.a().StartReconnectPause();
  const uint32_t start = d.a().PauseStart();
  const uint32_t length = d.a().PauseLength();
  t.Post(83);
  EXPECT_EQ(d.a().PauseStart(), start);
  EXPECT_EQ(d.a().PauseLength(), length);
}

TEST(DtmfDeferred, AHostWithoutABackupEntryIsItsOwnBackup) {
  DeferredStage d("9:C:solo.example.org:6000:N", "[Sounds]\nEnableCourtesy = 0\n");
  d.Begin();
  d.server.SetBackupAddress(u"backup.example.org", 5101);
  d.TransmitKeying("9");
  EXPECT_EQ(U8(d.server.BackupHost()), "solo.example.org");
  EXPECT_EQ(d.server.BackupPort(), 6000);
}

TEST(DtmfDeferred, PlayRunsItsProgramAtTheSoundsEndAndEnablesReceptionAgain) {
  DeferredStage d("77:PLAY:play.sh");
  LinkStage& t = d.t;
  const std::string out = t.rig().Dir.File("played.txt");
  const std::string script = ArgsScript(t.rig().Dir.path(), "play.sh", out);
  t.m().SetConfigFileName(u"/etc/zuv.cfg");
  d.Begin();
  d.TransmitKeying("77");
  EXPECT_EQ(t.rig().Calls.Of("protocol", "DisableAudioReceive").size(), 1u);
  EXPECT_TRUE(t.rig().Calls.Of("protocol", "EnableAudioReceive").empty());
  EXPECT_FALSE(Exists(out));
  t.PlaySoundThrough(csnd_Courtesy);
  ASSERT_TRUE(WaitUntil([&] { return Exists(out); }));
  EXPECT_EQ(ReadFile(out), "77\n/etc/zuv.cfg\n" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(t.ProtocolCalls().back(), "EnableAudioReceive");
  const std::string pid = std::to_string(::getpid());
  Strings lines = DtmfLines(t);
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
            (Strings{"Execute deffered DTMF command: 77:EXECPLAY:" + script,
                     "EXEC: " + script + " 77 /etc/zuv.cfg " + pid}));
  // No switch.
  EXPECT_FALSE(d.a().PauseActive());
  EXPECT_EQ(U8(d.server.Host()), "old.example.org");
}

TEST(DtmfDeferred, PlayWhoseProgramCannotStartStillEnablesReception) {
  DeferredStage d("77:P:/nonexistent/play", "[Sounds]\nEnableCourtesy = 0\n");
  LinkStage& t = d.t;
  d.Begin();
  d.TransmitKeying("77");
  EXPECT_EQ(t.rig().LogLinesWith("ERROR: EXEC: ").size(), 1u);
  EXPECT_EQ(t.ProtocolCalls().back(), "EnableAudioReceive");
}

TEST(DtmfDeferred, EachPlaceWhereATransmissionOrASoundEndsRunsIt) {
  struct TCase {
    const char* name;
    const char* more;
    std::function<void(DeferredStage&)> end;
  };
  const TCase cases[] = {
      {"an offline carrier whose sound is off", "[Sounds]\nEnableNoConnection = 0\n",
       [](DeferredStage& d) {
         d.a().SetLinkState(LINK_DISCONNECTED);
         d.a().CarrierBegins();
         d.a().CarrierEnds();
       }},
      {"the end of the no-connection sound", "",
       [](DeferredStage& d) {
         d.a().SetLinkState(LINK_DISCONNECTED);
         d.a().CarrierBegins();
         d.a().CarrierEnds();
         d.t.Pass();
         EXPECT_TRUE(d.t.rig().LogLinesWith("Execute deffered").empty());
         d.t.PlaySoundThrough(csnd_NoConnection);
       }},
      {"the end of the courtesy sound", "",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         d.t.Post(97);
         d.a().CarrierEnds();
         d.t.Post(121);
         EXPECT_TRUE(d.t.rig().LogLinesWith("Execute deffered").empty());
         d.t.PlaySoundThrough(csnd_Courtesy);
       }},
      {"the end of the roger sound of a reception", "",
       [](DeferredStage& d) {
         d.t.PutStart(u"A");
         d.t.PutData(2);
         d.t.Pass(100);
         d.t.PutStop();
         d.t.Pass(1000);
         EXPECT_TRUE(d.t.rig().LogLinesWith("Execute deffered").empty());
         d.t.PlaySoundThrough(csnd_RadioEOT);
       }},
      {"the end of the reject sound", "",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         d.t.Post(96);
         EXPECT_TRUE(d.t.rig().LogLinesWith("Execute deffered").empty());
         d.t.PlaySoundThrough(csnd_Reject);
       }},
      {"a confirmed end without its courtesy sound", "[Sounds]\nEnableCourtesy = 0\n",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         d.t.Post(97);
         d.a().CarrierEnds();
         d.t.Post(121);
       }},
      // The server never answers the request: the carrier's end discards
      // it with no sound to wait for.
      {"the end of a request that was never answered", "",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         ASSERT_EQ(d.t.State(), LINK_TX_REQUEST);
         d.a().CarrierEnds();
       }},
      {"the end of a pending request whose reject sound is off", "[Sounds]\nEnableReject = 0\n",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         d.t.Post(122);
         ASSERT_EQ(d.t.State(), LINK_TX_REQUEST);
         d.a().CarrierEnds();
       }},
      {"the end of the reject sound of a pending request", "",
       [](DeferredStage& d) {
         d.a().CarrierBegins();
         d.t.Post(122);
         d.a().CarrierEnds();
         d.t.Pass();
         EXPECT_TRUE(d.t.rig().LogLinesWith("Execute deffered").empty());
         d.t.PlaySoundThrough(csnd_Reject);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeferredStage d("88:PLAY:/bin/true", c.more);
    d.Begin();
    Key(d.t, "88");
    ASSERT_EQ(d.t.rig().LogLinesWith("Deffered DTMF command: ").size(), 1u);
    c.end(d);
    d.t.Pass();
    EXPECT_EQ(d.t.rig().LogLinesWith("Execute deffered DTMF command: 88:EXECPLAY:/bin/true"),
              Strings{"Execute deffered DTMF command: 88:EXECPLAY:/bin/true"});
    EXPECT_TRUE(d.t.LoopErrors().empty()) << d.t.LoopErrors().front();
  }
}

TEST(DtmfDeferred, ASecondDeferrableCommandReplacesTheFirst) {
  DeferredStage d("1:NETWORK:First;2:CONNECT:second.example.org:7000:Second",
                  "[Sounds]\nEnableCourtesy = 0\n");
  LinkStage& t = d.t;
  d.Begin();
  d.a().CarrierBegins();
  t.Post(97);
  Key(t, "12");
  EXPECT_EQ(t.rig().LogLinesWith("Deffered DTMF command: "),
            (Strings{"Deffered DTMF command: 1:NETWORK:First",
                     "Deffered DTMF command: 2:CONNECT:second.example.org:7000:Second"}));
  d.a().CarrierEnds();
  t.Post(121);
  EXPECT_EQ(t.rig().LogLinesWith("Execute deffered DTMF command: "),
            (Strings{"Execute deffered DTMF command: 2:CONNECT:second.example.org:7000:Second"}));
  EXPECT_TRUE(t.HasEvent("OnServerSwitch:second.example.org|7000|Second"));
  EXPECT_FALSE(t.HasEvent("OnServerSwitch:old.example.org|5100|First"));
}

TEST(DtmfDeferred, ANewCarrierDuringTheCourtesyDelayKeepsItForTheEndOfThatTransmission) {
  DeferredStage d("5:PLAY:/bin/true", "CourtesyDelay = 500\n[Sounds]\nEnableCourtesy = 1\n");
  LinkStage& t = d.t;
  d.Begin();
  d.TransmitKeying("5");
  ASSERT_TRUE(d.a().CourtesyPending());
  d.a().CarrierBegins();
  t.rig().Pump();
  EXPECT_EQ(t.State(), LINK_TX_REQUEST);
  EXPECT_TRUE(t.rig().LogLinesWith("Execute deffered").empty());
  t.Post(97);
  d.a().CarrierEnds();
  t.Post(121);
  t.Pass(500);
  t.PlaySoundThrough(csnd_Courtesy);
  EXPECT_EQ(t.rig().LogLinesWith("Execute deffered").size(), 1u);
  EXPECT_EQ(t.State(), LINK_IDLE);
}

// ==== Bad input ==============================================================

TEST(DtmfBadInput, NetworkWithoutAServerEntryIsALoopErrorAndDefersNothing) {
  LinkStage t(Ini("4:NETWORK:N"));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  Key(t, "4");
  EXPECT_EQ(t.LoopErrors(), Strings{"ERROR: ZUV main loop: server is not assigned"});
  EXPECT_TRUE(t.rig().Calls.Of("protocol", "DisableAudioReceive").empty());
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_TRUE(t.rig().LogLinesWith("Execute deffered").empty());
  // The next keying works.
  Key(t, "4");
  EXPECT_EQ(t.rig().LogLinesWith("Detected DTMF command: ").size(), 2u);
}

TEST(DtmfBadInput, DigitsBeyondTheKeypadAndAnEmptyTableMatchNothing) {
  LinkStage t(Ini(""));
  t.m().LoadDtmfCommands(t.rig().Setup.Radio.DtmfCommands);
  EXPECT_TRUE(t.m().DtmfCommands().empty());
  for (int32_t param : {0, 0x7F, 0xFF, int32_t{'1'}}) t.Post(56, 0, param);
  EXPECT_EQ(t.rig().LogLinesWith("DTMF tone: ").size(), 4u);
  EXPECT_TRUE(t.rig().LogLinesWith("Detected").empty());
  EXPECT_TRUE(t.LoopErrors().empty());
}

}  // namespace
