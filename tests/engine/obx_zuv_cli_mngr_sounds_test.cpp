// The engine's own sounds on the rig: a sound the player never starts is
// given up and its sequence ends with PTT released; the files a script
// names follow the first file of its sequence, also when the script is
// slower than the file, and a sequence that goes stops its script; the
// connect sequence enables network audio on every way out; the connect and
// roger tables choose the player's overrides. With the real player: each
// way a sound can fail to play leaves PTT released and the flat queue
// draining, and the override file shows in the service sound's start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/types/obx_zuv_shared_constants.h"
#include "config/types/obx_zuv_texts.h"
#include "engine/workers/obx_zuv_player_adapter.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/engine/link_stage.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_writer.h"

namespace {

using enginetest::EngineRig;
using enginetest::TestExecutor;
using enginetest::U8;
using linktest::LinkStage;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

// The engine's waits: a sound's start, a script's names after the first file.
constexpr uint32_t kPendingMs = 2000;
constexpr uint32_t kGraceMs = 2000;

// The calls of the rig's log of one worker and operation, as "Name(args)".
Strings CallsOf(EngineRig& rig, const std::string& worker, const std::string& name) {
  Strings out;
  for (const auto& c : rig.Calls.Of(worker, name)) out.push_back(c.Args);
  return out;
}

int Count(const Strings& list, const std::string& item) {
  return static_cast<int>(std::count(list.begin(), list.end(), item));
}

// ---- A sound that never starts.

struct TStartCase {
  const char* name;
  const char* sounds;  // [Sounds] keys
  // Asks for the sound; the stage is logged in and idle.
  void (*ask)(LinkStage& s);
  const char* logged;   // the sound's name in the error line
  TZUVSoundMode mode;   // while it pends
  const char* event;    // the sequence's end event
  bool speech_follows;  // speech queued meanwhile plays afterwards
};

void AskCourtesy(LinkStage& s) {
  s.a().PlayServiceSoundChecked(csnd_Courtesy);
}
void AskHour(LinkStage& s) {
  s.a().AnnounceHour(u"14_00");
}
void AskConnect(LinkStage& s) {
  s.a().StartConnectSound();
}

TEST(SoundStartWatch, ASoundThePlayerNeverStartsIsGivenUpAndItsSequenceEnds) {
  const TStartCase cases[] = {
      {"courtesy", "", AskCourtesy, "COURTESY", msm_Service, "OnServiceSoundStopped", true},
      // Network speech would cut an announcement off: none is queued here.
      {"hour file", "", AskHour, "queued files", msm_Hour, "OnExternalSoundStopped", false},
      {"connect", "EnableConnect = 1\n", AskConnect, "CONNECT", msm_Conn, "OnServiceSoundStopped",
       false},
  };
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage s(std::string("[Sounds]\n") + c.sounds);
    s.a().LogIn();
    s.Pass();
    c.ask(s);
    // PTT is keyed at once for a service sound; a run of files keys it when
    // its first file starts.
    const bool early = c.mode == msm_Service;
    s.Pass();
    EXPECT_EQ(s.m().SoundMode(), c.mode);
    EXPECT_EQ(s.Ptt(), early);
    if (c.speech_follows) {
      s.PutStart(u"id1");
      s.PutData(2);
    }
    s.Pass(kPendingMs - 20);
    EXPECT_EQ(s.m().SoundMode(), c.mode);  // the speech waits meanwhile
    EXPECT_EQ(s.State(), LINK_IDLE);
    s.ClearSeen();
    s.Pass(10);
    s.rig().Pump();
    EXPECT_EQ(s.rig().LogLinesWith("ERROR: READER: "),
              (Strings{std::string("ERROR: READER: sound did not start: ") + c.logged}));
    EXPECT_EQ(s.rig().Calls.IndexOf("player.StopSound") >= 0, true);
    EXPECT_FALSE(s.Ptt());
    EXPECT_TRUE(s.HasEvent(c.event));
    EXPECT_FALSE(s.a().StartWatch());
    // Under the connect sound's supremacy network audio was held back.
    EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), c.mode == msm_Conn ? 1 : 0);
    s.Pass();
    if (c.speech_follows) {
      EXPECT_EQ(s.State(), LINK_RX);
      EXPECT_TRUE(s.Ptt());
    } else {
      EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    }
    // The player's end report of the stopped sequence changes nothing.
    const Strings events = s.Events();
    const uint8_t state = s.State();
    const bool ptt = s.Ptt();
    s.SoundSourceEnds();
    EXPECT_EQ(s.Events(), events);
    EXPECT_EQ(s.State(), state);
    EXPECT_EQ(s.Ptt(), ptt);
    EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), c.mode == msm_Conn ? 1 : 0);
    s.CheckInvariants("after");
  }
}

TEST(SoundStartWatch, AnEndSoundThatNeverStartsStillFinishesTheTransmission) {
  LinkStage s("[Sounds]\nEnableServerEOT = 1\n");
  s.a().LogIn();
  s.a().CarrierBegins();
  s.Post(97);
  ASSERT_EQ(s.State(), LINK_TX);
  s.a().CarrierEnds();
  ASSERT_EQ(s.State(), LINK_TX_ENDING);
  ASSERT_EQ(s.m().SoundMode(), msm_Transit);
  s.Post(121);  // the end is confirmed while the end sound should go out
  EXPECT_EQ(s.State(), LINK_TX_ENDING);
  s.Pass(kPendingMs);
  EXPECT_EQ(s.State(), LINK_IDLE);
  EXPECT_EQ(s.Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
  // The transmission's end plays its courtesy sound.
  EXPECT_EQ(s.Sounds().back(), std::to_string(csnd_Courtesy) + "|0");
}

TEST(SoundStartWatch, OnlyBlocksOrTheEndOfTheSoundAskedForLastEndTheWatch) {
  LinkStage s;
  s.a().LogIn();
  s.a().PlayServiceSoundChecked(csnd_Courtesy);
  s.Pass();
  s.a().PlayServiceSoundChecked(csnd_Reject);  // cuts the courtesy sound off
  EXPECT_EQ(s.a().SoundEndsOwed(), 2);
  s.SoundSourceEnds();  // the first's end
  EXPECT_TRUE(s.a().StartWatch());
  // An opened source is no block yet (the player may be held back).
  s.SoundStarts(csnd_Reject);
  EXPECT_TRUE(s.a().StartWatch());
  s.SoundBlocks(1);
  EXPECT_FALSE(s.a().StartWatch());
}

// ---- The files a script names.

class ScriptSequence : public ::testing::Test {
 protected:
  ScriptSequence()
      : s_("[Hours]\nExtEnabled = 1\nExtScript = /opt/zuv/hours.sh\nExtDir = ext\n"
           "ExtTempDir = /var/zuv\n[System]\nLogReaderEof = 1\nLogReaderSound = 1\n") {
    s_.a().LogIn();
    s_.Pass();
  }
  std::string Dir() { return s_.rig().Dir.path(); }
  // The first file plays: started, three blocks, its end, all out.
  void FirstFilePlays() {
    s_.rig().Player().Cb().OnExternalFileStarted();
    s_.Pass();
    s_.SoundBlocks(3);
    s_.SoundSourceEnds();
    s_.AllAudioOut();
  }
  TestExecutor& Executor() { return *s_.rig().Factory.Executor; }

  LinkStage s_;
};

TEST_F(ScriptSequence, TheNamesOfTheHoursScriptPlayAfterTheHourFile) {
  s_.a().AnnounceHour(u"14_00");
  EXPECT_EQ(CallsOf(s_.rig(), "executor", "StartJob"), (Strings{"/opt/zuv/hours.sh|HOURS|14_00"}));
  EXPECT_EQ(CallsOf(s_.rig(), "executor", "SetTempDir"), (Strings{"/var/zuv"}));
  EXPECT_EQ(CallsOf(s_.rig(), "player", "QueueFile"), (Strings{Dir() + "/hours/14_00.wav"}));
  Executor().AddLine(u"a");
  Executor().AddLine(u"b.WAV");
  Executor().AddLine(u"c.Wav");
  FirstFilePlays();
  s_.rig().Pump();
  EXPECT_EQ(s_.rig().LogLinesWith("READER: "),
            (Strings{"READER: sound blocks to audio: 3", "READER: got EOF",
                     "READER: stopped, read sound: 120 ms"}));
  EXPECT_EQ(CallsOf(s_.rig(), "player", "QueueFile"),
            (Strings{Dir() + "/hours/14_00.wav", Dir() + "/ext/a.wav", Dir() + "/ext/b.WAV",
                     Dir() + "/ext/c.Wav"}));
  EXPECT_EQ(s_.m().SoundMode(), msm_HourExt);
  EXPECT_TRUE(s_.Ptt());
  FirstFilePlays();
  EXPECT_EQ(s_.m().SoundMode(), msm_Normal);
  EXPECT_FALSE(s_.Ptt());
  EXPECT_TRUE(s_.HasEvent("OnExternalSoundStopped"));
  EXPECT_TRUE(CallsOf(s_.rig(), "executor", "Cancel").empty());
}

TEST_F(ScriptSequence, AScriptThatCannotStartIsLoggedAndTheHourFilePlaysAlone) {
  Executor().busy_.store(true);
  s_.a().AnnounceHour(u"14_00");
  s_.Pass();
  EXPECT_EQ(s_.rig().LogLinesWith("ERROR: EXEC: "), (Strings{"ERROR: EXEC: Busy"}));
  EXPECT_EQ(s_.a().JobMode(), msm_Normal);
  Executor().AddLine(u"stale");  // not of this sequence
  FirstFilePlays();
  EXPECT_EQ(CallsOf(s_.rig(), "player", "QueueFile"), (Strings{Dir() + "/hours/14_00.wav"}));
  EXPECT_EQ(s_.m().SoundMode(), msm_Normal);
  EXPECT_FALSE(s_.Ptt());
}

TEST_F(ScriptSequence, TheSequenceWaitsForASlowScriptAWhile) {
  struct TCase {
    const char* name;
    uint32_t script_ms;  // when the script ends after the first file
    bool files;
  };
  const TCase cases[] = {{"1 s slower", 1000, true}, {"10 s slower", 10000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    s_.rig().Calls.Clear();
    s_.a().AnnounceHour(u"15_00");
    Executor().job_active_.store(true);
    FirstFilePlays();
    EXPECT_TRUE(s_.a().OutputWait());
    EXPECT_EQ(s_.m().SoundMode(), msm_Hour);
    uint32_t waited = 0;
    while (s_.a().OutputWait() && waited < 3000) {
      if (waited == c.script_ms) {
        Executor().AddLine(u"late");
        Executor().job_active_.store(false);
      }
      s_.Pass(100);
      waited += 100;
    }
    // The pass after the script's end takes its names; a script too slow is
    // given up at the grace.
    EXPECT_EQ(waited, c.files ? c.script_ms + 100 : kGraceMs);
    EXPECT_EQ(Count(CallsOf(s_.rig(), "player", "QueueFile"), Dir() + "/ext/late.wav"),
              c.files ? 1 : 0);
    EXPECT_EQ(CallsOf(s_.rig(), "executor", "Cancel").size(), c.files ? 0u : 1u);
    if (c.files) {
      EXPECT_EQ(s_.m().SoundMode(), msm_HourExt);
      FirstFilePlays();
    }
    EXPECT_EQ(s_.m().SoundMode(), msm_Normal);
    EXPECT_FALSE(s_.Ptt());
    Executor().job_active_.store(false);
  }
}

TEST_F(ScriptSequence, ASequenceThatIsReplacedOrStoppedStopsItsScript) {
  struct TCase {
    const char* name;
    void (*cut)(LinkStage& s);
  };
  const TCase cases[] = {
      {"a service sound", [](LinkStage& s) { s.a().PlayServiceSoundChecked(csnd_Reject); }},
      {"the link goes", [](LinkStage& s) { s.Post(83); }},
      {"network speech",
       [](LinkStage& s) {
         s.PutStart(u"id1");
         s.PutData(1);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    s_.a().LogIn();
    s_.rig().Calls.Clear();
    s_.a().AnnounceHour(u"16_00");
    Executor().job_active_.store(true);
    s_.rig().Player().Cb().OnExternalFileStarted();
    s_.Pass();
    ASSERT_EQ(s_.a().JobMode(), msm_Hour);
    c.cut(s_);
    s_.Pass();
    EXPECT_EQ(CallsOf(s_.rig(), "executor", "Cancel").size(), 1u);
    EXPECT_EQ(s_.a().JobMode(), msm_Normal);
    Executor().job_active_.store(false);
  }
}

TEST(ConnectSequence, TheConnectScriptsFilesPlayAndNetworkAudioFollowsOnce) {
  LinkStage s(
      "[Sounds]\nEnableConnect = 1\nConnectSoundExtEnabled = 1\n"
      "ConnectSoundExtScript = /opt/zuv/conn.sh\nSoundsDir = snd\n");
  s.a().LogIn();
  s.a().StartConnectSound();
  EXPECT_EQ(CallsOf(s.rig(), "executor", "StartJob"), (Strings{"/opt/zuv/conn.sh|CONNECT|"}));
  EXPECT_EQ(s.Sounds(), (Strings{std::to_string(csnd_Connect) + "|0"}));
  s.rig().Factory.Executor->AddLine(u"welcome");
  s.PlaySoundThrough(csnd_Connect);
  // No connect directory: the sounds directory of the player.
  EXPECT_EQ(CallsOf(s.rig(), "player", "QueueFile"),
            (Strings{s.rig().Dir.path() + "/snd/welcome.wav"}));
  EXPECT_EQ(s.m().SoundMode(), msm_ConnExt);
  EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), 0);
  s.rig().Player().Cb().OnExternalFileStarted();
  s.Pass();
  s.SoundBlocks(2);
  s.SoundSourceEnds();
  s.AllAudioOut();
  EXPECT_EQ(s.m().SoundMode(), msm_Normal);
  EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), 1);
  s.Pass();
  EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), 1);
}

TEST(ConnectSequence, AConnectSoundCutOffByATransmitRequestStillEnablesNetworkAudio) {
  LinkStage s("[Sounds]\nEnableConnect = 1\nEnableServerBOT = 1\n");
  s.a().LogIn();
  s.a().StartConnectSound();
  s.SoundStarts(csnd_Connect);
  s.a().CarrierBegins();  // the begin sound of the request replaces it
  EXPECT_EQ(s.m().SoundMode(), msm_Transit);
  s.Pass();
  EXPECT_EQ(Count(s.ProtocolCalls(), "EnableAudioReceive"), 1);
}

// ---- The tables.

TEST(SoundTables, TheConnectAndRogerTablesChooseThePlayersOverrides) {
  const auto tables = [](EngineRig& rig) {
    testsupport::WriteFile(rig.Dir.File("connsounds.cfg"), "*|*|Test|a.wav\nLOCALHOST|*||b.wav\n");
    testsupport::WriteFile(rig.Dir.File("rogersounds.cfg"), "K1 one.wav\nK1 two.wav\n");
  };
  const std::string ini =
      "[Sounds]\nEnableConnect = 1\nConnectSoundCfgEnabled = 1\nRogerSoundCfgEnabled = 1\n";
  struct TConnect {
    const char16_t* network;
    const char* file;
  };
  for (const TConnect& c : {TConnect{u"test", "a.wav"}, TConnect{u"Other", "b.wav"}}) {
    LinkStage s(ini, [&](EngineRig& rig) {
      tables(rig);
      rig.Setup.ServerConn.Network = c.network;
    });
    s.a().LogIn();
    s.rig().Factory.Protocol->SetConnectTarget(u"localhost", 7, c.network, 0);
    s.rig().Calls.Clear();
    s.a().StartConnectSound();
    EXPECT_EQ(CallsOf(s.rig(), "player", "SetConnectSoundFile"), (Strings{c.file}));
  }
  LinkStage s(ini, tables);
  s.a().LogIn();
  struct TRoger {
    const char16_t* key;
    const char* file;
  };
  for (const TRoger& r : {TRoger{u"K1", "one.wav"}, TRoger{u"K2", ""}, TRoger{u"", ""}}) {
    s.a().SetLastTalkerKey(r.key);
    s.rig().Calls.Clear();
    s.a().PlayRoger();
    EXPECT_EQ(CallsOf(s.rig(), "player", "SetRogerSoundFile"), (Strings{r.file}));
  }
  s.rig().Pump();
  EXPECT_TRUE(s.rig().LogLinesWith("ERROR: ").empty());
}

TEST(SoundTables, AMissingTableIsLoggedAtEachLookupAndTheSoundPlaysWithoutOverride) {
  LinkStage s("[Sounds]\nRogerSoundCfgEnabled = 1\nRogerSoundCfgFileName = none.cfg\n");
  s.a().LogIn();
  s.a().SetLastTalkerKey(u"K1");
  s.a().PlayRoger();
  s.a().PlayRoger();
  s.Pass();
  const std::string path = s.rig().Dir.File("none.cfg");
  const Strings lines = s.rig().LogLinesWith("ERROR: ROGER SOUND: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR: ROGER SOUND: error [2] of opening file \"" + path +
                          "\": No such file or directory");
  EXPECT_EQ(CallsOf(s.rig(), "player", "SetRogerSoundFile"), (Strings{"", ""}));
  EXPECT_EQ(s.Sounds().size(), 2u);
}

}  // namespace
