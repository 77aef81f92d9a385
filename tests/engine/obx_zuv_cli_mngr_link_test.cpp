// The link's sequences on the engine rig, one pass at a time on the manual
// clock: a received burst with its roger sound, an own transmission with
// its courtesy sound, the edge cases of requests and carriers, the PTT
// policy, every way a reception or transmission ends, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/link_stage.h"

namespace {

using enginetest::EngineRig;
using linktest::LinkStage;
using Strings = std::vector<std::string>;

// PlayServiceSound's arguments: "sound|quiet".
std::string Snd(TZUVServiceSound sound, bool quiet = false) {
  return std::to_string(sound) + (quiet ? "|1" : "|0");
}

// The values written to a line, in order, with repeats folded.
std::vector<bool> Writes(LinkStage& t, TZUVIfcSignalType signal) {
  std::vector<bool> out;
  for (const auto& w : t.rig().Radio().History(signal)) {
    if (out.empty() || out.back() != w.Value) out.push_back(w.Value);
  }
  return out;
}

int32_t PlayedBlocks(LinkStage& t) {
  int32_t n = 0;
  for (const auto& c : t.rig().Calls.Of("audio", "PlayPCMArray")) n += std::stoi(c.Args);
  return n;
}

// ==== A received burst =======================================================

TEST(LinkSequence, ABurstKeysPttPlaysDrainsAndEndsWithTheRogerSound) {
  for (const bool bot : {false, true}) {
    SCOPED_TRACE(bot ? "with the begin sound" : "without the begin sound");
    LinkStage t(bot ? "[Sounds]\nEnableRadioBOT = 1\n" : "");
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(25);
    t.PutStop(1000, 1000);
    t.AudioHasBlocks(true);
    t.Pass();
    if (bot) {
      // The begin sound plays first; the speech waits for its end.
      EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_RadioBOT)});
      EXPECT_EQ(t.m().SoundMode(), msm_RadioBOT);
      EXPECT_EQ(t.State(), LINK_RX);
      EXPECT_TRUE(t.Hooks().empty());
      EXPECT_EQ(t.m().FlatQueue().Count(), 26);  // 25 blocks and the stop
      t.SoundStarts(csnd_RadioBOT);
      EXPECT_TRUE(t.Ptt());
      t.SoundBlocks(2);
      t.SoundSourceEnds();
      t.AllAudioOut();
      EXPECT_EQ(t.m().SoundMode(), msm_Normal);
      EXPECT_EQ(t.Hooks(), Strings{"RXSTART 0"});
      t.Pass();
    }
    EXPECT_TRUE(t.Ptt());
    EXPECT_FALSE(t.Light());
    EXPECT_EQ(t.State(), LINK_RX_DRAINING);
    EXPECT_EQ(PlayedBlocks(t), 25 + (bot ? 2 : 0));
    EXPECT_TRUE(t.HasEvent("OnRxStarted:A"));
    EXPECT_TRUE(t.HasEvent("OnRxWaitingPlayStop"));
    EXPECT_EQ(t.Hooks(), Strings{"RXSTART 0"});
    t.CheckInvariants("draining");

    // Still playing: nothing ends.
    t.Playing();
    EXPECT_EQ(t.State(), LINK_RX_DRAINING);
    // All audio out: the reception ends, the roger sound is asked for.
    t.AudioHasBlocks(false);
    t.AllAudioOut();
    EXPECT_EQ(t.State(), LINK_IDLE);
    EXPECT_EQ(t.Hooks(), (Strings{"RXSTART 0", "RXSTOP 1000"}));
    EXPECT_TRUE(t.HasEvent("OnRxStopped:1000|1000|5|4"));
    EXPECT_EQ(t.Sounds().back(), Snd(csnd_RadioEOT));
    EXPECT_EQ(t.m().SoundMode(), msm_RadioEOT);
    EXPECT_TRUE(t.Ptt());
    t.CheckInvariants("roger asked for");
    // The roger sound plays to its end; then PTT goes.
    t.PlaySoundThrough(csnd_RadioEOT);
    EXPECT_FALSE(t.Ptt());
    EXPECT_EQ(t.m().SoundMode(), msm_Normal);
    EXPECT_EQ(t.State(), LINK_IDLE);
    EXPECT_EQ(Writes(t, ist_PTT), (std::vector<bool>{false, true, false}));
    EXPECT_GE(t.rig().Calls.IndexOf("audio.PlayStop"), 0);
    t.CheckInvariants("end");
    t.CheckPoolBack();
  }
}

TEST(LinkSequence, TalkersBackToBackEachEndOnceWithTheirOwnCounters) {
  LinkStage t;
  t.a().LogIn();
  t.PutStart(u"A");
  t.PutData(3);
  t.PutStop(700, 120);
  t.PutStart(u"B");
  t.PutData(2);
  t.PutStop(500, 80);
  t.Pass();
  EXPECT_EQ(t.Hooks(), (Strings{"RXSTART 0", "RXSTOP 120", "RXSTART 0", "RXSTOP 80"}));
  Strings rx;
  for (const std::string& e : t.Events()) {
    if (e.rfind("OnRx", 0) == 0) rx.push_back(e);
  }
  EXPECT_EQ(rx, (Strings{"OnRxStarted:A", "OnRxStopped:700|120|5|4", "OnRxStarted:B",
                         "OnRxStopped:500|80|5|4"}));
  // One roger sound, after the last talker.
  EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_RadioEOT)});
  EXPECT_EQ(t.a().LastTalkerKey(), u"B");
  t.CheckInvariants("two talkers");
  t.CheckPoolBack();
}

// ==== An own transmission ====================================================

TEST(LinkSequence, AnOwnTransmissionRequestsStartsEndsAndPlaysTheCourtesyAfterItsDelay) {
  LinkStage t("[Radio]\nCourtesyDelay = 500\n");
  t.a().LogIn();
  t.a().CarrierBegins();
  t.rig().Pump();
  EXPECT_EQ(t.State(), LINK_TX_REQUEST);
  EXPECT_EQ(t.ProtocolCalls(), Strings{"RequestTx(1|0)"});
  EXPECT_TRUE(t.HasEvent("OnTxRequested"));
  EXPECT_EQ(t.a().TxResult(), 2);

  t.Post(97);
  EXPECT_EQ(t.State(), LINK_TX);
  EXPECT_FALSE(t.Ptt());
  EXPECT_TRUE(t.Light());
  EXPECT_EQ(t.Hooks(), Strings{"TXSTART 0"});
  EXPECT_TRUE(t.HasEvent("OnTxStarted"));
  EXPECT_GE(t.rig().Calls.IndexOf("audio.CaptStart"), 0);
  EXPECT_GE(t.rig().Calls.IndexOf("recorder.Approve"), 0);

  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_EQ(t.State(), LINK_TX_ENDING);
  EXPECT_EQ(t.ProtocolCalls().back(), "EndCapture");
  EXPECT_TRUE(t.Light());

  t.ClearSeen();
  t.Post(121);
  const uint32_t confirmed = t.rig().Now();
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_FALSE(t.Light());
  EXPECT_EQ(t.ProtocolCalls(), Strings{"EndTx"});
  EXPECT_EQ(t.Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
  EXPECT_TRUE(t.HasEvent("OnTxStopped:0|0|0|0"));
  // The engine does not sleep: the loop's wait ends when the sound is due.
  EXPECT_TRUE(t.Sounds().empty());
  EXPECT_TRUE(t.a().CourtesyPending());
  EXPECT_LE(t.a().WaitTime(), 500u);
  t.Pass(489);
  EXPECT_TRUE(t.Sounds().empty());
  EXPECT_EQ(t.a().WaitTime(), confirmed + 500 - t.rig().Now());
  t.Pass(t.a().WaitTime());
  EXPECT_EQ(t.rig().Now(), confirmed + 500);
  EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_Courtesy)});
  EXPECT_TRUE(t.Ptt());
  t.PlaySoundThrough(csnd_Courtesy);
  EXPECT_FALSE(t.Ptt());
  t.CheckInvariants("courtesy played");
  t.CheckPoolBack();
}

TEST(LinkSequence, SpeechDuringTheCourtesyDelayPlaysAndNoCourtesyFollows) {
  LinkStage t("[Radio]\nCourtesyDelay = 500\n");
  t.a().LogIn();
  t.a().CarrierBegins();
  t.Post(97);
  t.a().CarrierEnds();
  t.Post(121);
  ASSERT_TRUE(t.a().CourtesyPending());
  t.PutStart(u"A");
  t.PutData(2);
  t.Pass(100);
  EXPECT_EQ(t.State(), LINK_RX);
  EXPECT_FALSE(t.a().CourtesyPending());
  t.PutStop();
  t.Pass(1000);
  t.PlaySoundThrough(csnd_RadioEOT);
  for (const std::string& s : t.Sounds()) EXPECT_NE(s, Snd(csnd_Courtesy));
  EXPECT_FALSE(t.Ptt());
  EXPECT_EQ(t.Hooks(), (Strings{"TXSTART 0", "TXSTOP 0", "RXSTART 0", "RXSTOP 960"}));
  t.CheckPoolBack();
}

TEST(LinkSequence, TheCourtesyIsChosenByTheResultAndTheClientCount) {
  struct TCase {
    const char* name;
    std::string ini;
    int32_t clients;
    TZUVServiceSound sound;
  };
  const TCase cases[] = {
      {"courtesy", "", 5, csnd_Courtesy},
      {"empty net enabled, one client", "[Sounds]\nEnableCourtesyEmptyNet = 1\n", 1,
       csnd_CourtesyEmptyNet},
      {"empty net enabled, two clients", "[Sounds]\nEnableCourtesyEmptyNet = 1\n", 2,
       csnd_Courtesy},
      {"empty net disabled, one client", "", 1, csnd_Courtesy},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t(c.ini);
    t.a().LogIn();
    t.a().SetClientCount(c.clients);
    t.a().CarrierBegins();
    t.Post(97);
    t.a().CarrierEnds();
    t.Post(121);
    EXPECT_EQ(t.Sounds(), Strings{Snd(c.sound)});
  }
}

TEST(LinkSequence, CapturedBlocksGoToTheProtocolOnlyWhileATransmissionMayCarryThem) {
  struct TCase {
    const char* name;
    uint8_t state;
    TZUVSoundMode mode;
    int32_t sent;
  };
  const TCase cases[] = {
      {"transmitting", LINK_TX, msm_Normal, 3},
      {"requested", LINK_TX_REQUEST, msm_Normal, 3},
      {"requested, a sound goes to the network", LINK_TX_REQUEST, msm_Transit, 0},
      {"idle", LINK_IDLE, msm_Normal, 0},
      {"ending", LINK_TX_ENDING, msm_Normal, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t;
    t.a().LogIn();
    t.a().SetLinkState(c.state);
    t.a().SetSoundMode(c.mode);
    void* blocks[3];
    ASSERT_EQ(t.m().Pool().FreeList.GetArray(blocks, 3), 3);
    t.rig().Audio().CaptureFifo().PushArray(blocks, 3);
    t.Post(48, 0, 0x1000000 | 500);
    EXPECT_EQ(t.a().Core().Fifo3.Count(), c.sent);
    EXPECT_EQ(t.rig().Audio().CaptureFifo().Count(), 3 - c.sent);
    // Without bit 24 nothing moves.
    t.Post(48, 0, 500);
    EXPECT_EQ(t.a().Core().Fifo3.Count(), c.sent);
    t.CheckPoolBack();
  }
}

// ==== Edge cases: offline carriers, refusals and the PTT policy ==============

TEST(LinkEdges, AnOfflineCarrierEndsWithTheNoConnectionSound) {
  LinkStage t;
  t.a().CarrierBegins();
  EXPECT_EQ(t.a().TxResult(), 1);
  EXPECT_EQ(t.State(), LINK_DISCONNECTED);
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_NoConnection)});
  EXPECT_TRUE(t.ProtocolCalls().empty());
  t.PlaySoundThrough(csnd_NoConnection);
  EXPECT_FALSE(t.Ptt());
}

TEST(LinkEdges, ACarrierThatEndsBeforeTheApprovalIsEndedAtOnceWithoutLight) {
  LinkStage t;
  t.a().LogIn();
  t.a().CarrierBegins();
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_TRUE(t.HasEvent("OnTxRequestDiscarded"));
  t.ClearSeen();
  t.Post(97);
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_EQ(t.ProtocolCalls(), Strings{"EndTx"});
  EXPECT_EQ(Writes(t, ist_LIGHT), std::vector<bool>{false});  // never on
  EXPECT_TRUE(t.Hooks().empty());
  EXPECT_TRUE(t.Sounds().empty());
}

TEST(LinkEdges, ARefusalPlaysTheRejectSoundAndTheCarrierDetectorResetWaitsItsDelay) {
  struct TCase {
    const char* ini;
    uint8_t result;
    bool refused_flag;
    // The runner's setter after the engine is made (none: the settings).
    std::function<void(TZUVManager&)> set;
  };
  const TCase cases[] = {
      {"", 3, false, nullptr},
      {"[Radio]\nResetCosDetectorOnTxReject = 1\nResetCosDetectorOnTxRejectDelay = 0\n", 0, false,
       nullptr},
      {"[Radio]\nResetCosDetectorOnTxReject = 1\nResetCosDetectorOnTxRejectDelay = -5\n", 0, false,
       nullptr},
      {"[Radio]\nResetCosDetectorOnTxReject = 1\nResetCosDetectorOnTxRejectDelay = 700\n", 3, true,
       nullptr},
      {"", 0, false, [](TZUVManager& m) { m.SetResetCosDetectorOnTxReject(true, -5); }},
      {"", 3, true, [](TZUVManager& m) { m.SetResetCosDetectorOnTxReject(true, 700); }},
      {"[Radio]\nResetCosDetectorOnTxReject = 1\nResetCosDetectorOnTxRejectDelay = 700\n", 3, false,
       [](TZUVManager& m) { m.SetResetCosDetectorOnTxReject(false, 700); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + (c.set ? " and the setter" : ""));
    LinkStage t(c.ini);
    if (c.set) c.set(t.m());
    t.a().LogIn();
    t.a().CarrierBegins();
    t.Post(96);
    EXPECT_EQ(t.State(), LINK_IDLE);
    EXPECT_EQ(t.a().TxResult(), c.result);
    EXPECT_EQ(t.a().CosRefused(), c.refused_flag);
    EXPECT_TRUE(t.HasEvent("OnTxRejected"));
    EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_Reject)});
  }
}

TEST(LinkEdges, ThePttPolicyAndTheDisabledPttDecideWhatKeys) {
  struct TCase {
    const char* name;
    uint8_t policy;
    bool disabled;
    bool speech, roger, courtesy;  // keyed on the line for each
  };
  const TCase cases[] = {
      {"policy 0", 0, false, true, true, true},
      {"policy 1", 1, false, false, false, true},
      {"policy 2", 2, false, false, false, false},
      {"disabled by code 43", 0, true, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t;
    t.a().SetPttPolicy(c.policy);
    if (c.disabled) t.Post(43, 0, 0x81);
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(2);
    t.Pass();
    EXPECT_EQ(t.Ptt(), c.speech);
    t.PutStop();
    t.Pass();
    ASSERT_EQ(t.m().SoundMode(), msm_RadioEOT);
    t.SoundStarts(csnd_RadioEOT);
    EXPECT_EQ(t.Ptt(), c.roger);
    t.SoundBlocks(1);
    t.SoundSourceEnds();
    t.AllAudioOut();
    EXPECT_FALSE(t.Ptt());
    t.a().CarrierBegins();
    t.Post(97);
    t.a().CarrierEnds();
    t.Post(121);
    ASSERT_EQ(t.Sounds().back(), Snd(csnd_Courtesy));
    EXPECT_EQ(t.Ptt(), c.courtesy);
    t.PlaySoundThrough(csnd_Courtesy);
    EXPECT_FALSE(t.Ptt());
    t.CheckInvariants(c.name, c.policy);
  }
}

// Code 71 changes the policy while something plays: the lines and the
// audio thread's output mute follow at once.
TEST(LinkEdges, APolicyChangeKeysMutesOrReleasesWhatPlaysNow) {
  struct TCase {
    const char* name;
    uint8_t from, to;
    uint8_t state;  // LINK_RX: network speech plays
    TZUVSoundMode sound;
    TZUVAudioMode mode;
    bool blocks, data_ended;  // the play queue
    bool keyed, light, disabled;
    // What follows: PTT, LIGHT, the mute ("" untouched, "1" or "0"), and
    // the write on the PTT line ("" none).
    bool ptt_after, light_after;
    const char* mute;
    const char* ptt_write;
  };
  const TCase cases[] = {
      {"no change", 2, 2, LINK_IDLE, msm_Service, AMODE_PLAY, true, false, false, false, false,
       false, false, "", ""},
      {"0: queued blocks key", 2, 0, LINK_IDLE, msm_Service, AMODE_PLAY, true, true, false, false,
       false, true, false, "0", "1"},
      {"0: data still coming keys", 2, 0, LINK_IDLE, msm_Service, AMODE_PLAY, false, false, false,
       false, false, true, false, "0", "1"},
      {"0: the data has ended", 2, 0, LINK_IDLE, msm_Service, AMODE_PLAY, false, true, false, false,
       false, false, false, "0", ""},
      {"0: not playing", 2, 0, LINK_IDLE, msm_Normal, AMODE_CAPT_BACK, true, false, false, false,
       false, false, false, "0", ""},
      {"0: a disabled PTT is keyed but not written on", 2, 0, LINK_IDLE, msm_Service, AMODE_PLAY,
       true, false, false, false, true, true, false, "0", "0"},
      {"1: network speech goes on muted", 0, 1, LINK_RX, msm_Normal, AMODE_PLAY, true, false, true,
       false, false, false, false, "1", "0"},
      {"1: the begin sound goes on muted", 0, 1, LINK_RX, msm_RadioBOT, AMODE_PLAY, true, false,
       true, false, false, false, false, "1", "0"},
      {"1: a service sound keys", 2, 1, LINK_IDLE, msm_Service, AMODE_PLAY, true, false, false,
       false, false, true, false, "0", "1"},
      {"2: muted, PTT and LIGHT off", 0, 2, LINK_IDLE, msm_Service, AMODE_PLAY, true, false, true,
       true, false, false, false, "1", "0"},
      {"2: not playing, still muted", 0, 2, LINK_IDLE, msm_Normal, AMODE_STOP, false, true, false,
       false, false, false, false, "1", ""},
      {"7 acts as 2", 0, 7, LINK_IDLE, msm_Service, AMODE_PLAY, true, false, true, false, false,
       false, false, "1", "0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t;
    t.a().LogIn();
    t.a().SetPttPolicy(c.from);
    if (c.disabled) t.Post(43, 0, 0x81);
    t.a().SetLinkState(c.state);
    t.a().SetSoundMode(c.sound);
    t.rig().Audio().mode_.store(c.mode);
    t.rig().Audio().has_blocks_.store(c.blocks);
    t.rig().Audio().queue_reset_.store(c.data_ended);
    t.a().SetPtt(c.keyed);
    t.a().SetLight(c.light);
    t.ClearSeen();
    const size_t written = t.rig().Radio().History(ist_PTT).size();
    t.Post(71, 0, 0x300 | c.to);  // only the low byte counts
    EXPECT_EQ(t.a().PttKeyed(), c.ptt_after);
    EXPECT_EQ(t.a().LightOn(), c.light_after);
    std::string mute;
    for (const auto& call : t.rig().Calls.Of("audio", "SetPlaySilent")) mute += call.Args;
    EXPECT_EQ(mute, c.mute);
    std::string writes;
    const auto history = t.rig().Radio().History(ist_PTT);
    for (size_t i = written; i < history.size(); ++i) writes += history[i].Value ? "1" : "0";
    EXPECT_EQ(writes, c.ptt_write);
    // The event follows the keyed state, written or not.
    const bool ptt_event = c.keyed != c.ptt_after;
    const std::vector<std::string> names = t.rig().EventNames();
    const std::string want = std::string("OnPtt:") + (c.ptt_after ? "1" : "0");
    EXPECT_EQ(std::count(names.begin(), names.end(), want), ptt_event ? 1 : 0);
    EXPECT_EQ(t.Light(), c.light_after);
  }
}

TEST(LinkEdges, SpeechThatPlaysFollowsThePolicyBackAndForth) {
  LinkStage t;
  t.a().LogIn();
  t.PutStart(u"A");
  t.PutData(5);
  t.AudioHasBlocks(true);
  t.Pass();
  ASSERT_EQ(t.State(), LINK_RX);
  ASSERT_TRUE(t.Ptt());
  t.rig().Audio().queue_reset_.store(false);
  t.Post(71, 0, 1);
  EXPECT_FALSE(t.Ptt());
  EXPECT_TRUE(t.rig().Audio().PlaySilent());
  t.CheckInvariants("policy 1", 1);
  // The blocks that come on while muted still play out (no PTT for them).
  t.PutData(3);
  t.Pass();
  EXPECT_FALSE(t.Ptt());
  EXPECT_TRUE(t.rig().Audio().PlaySilent());
  t.Post(71, 0, 0);
  EXPECT_TRUE(t.Ptt());
  EXPECT_FALSE(t.rig().Audio().PlaySilent());
  t.Post(71, 0, 2);
  EXPECT_FALSE(t.Ptt());
  EXPECT_TRUE(t.rig().Audio().PlaySilent());
  t.CheckInvariants("policy 2", 2);
  // The end of the burst: nothing keys under policy 2 (no roger sound is
  // keyed either).
  t.PutStop();
  t.Pass();
  t.AudioHasBlocks(false);
  t.AllAudioOut();
  EXPECT_FALSE(t.Ptt());
  t.CheckInvariants("after", 2);
  t.CheckPoolBack();
}

// ==== Every way a reception or a transmission ends ==========================

TEST(LinkEnds, AllAudioOutOutsideAReceptionReleasesPtt) {
  // A sound ended while speech waited; the waiting stray block is dropped
  // in the idle state and the playback keeps PTT keyed until all is out.
  LinkStage t;
  t.a().LogIn();
  t.a().CarrierBegins();
  t.Post(96);  // the reject sound
  t.SoundStarts(csnd_Reject);
  t.SoundBlocks(2);
  t.PutData(1);  // a stray block: the drain holds while the sound plays
  t.Pass();
  EXPECT_EQ(t.m().FlatQueue().Count(), 1);
  t.SoundSourceEnds();
  t.AllAudioOut();
  EXPECT_EQ(t.m().FlatQueue().Count(), 0);
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_TRUE(t.Ptt());
  t.AllAudioOut();
  EXPECT_FALSE(t.Ptt());
  EXPECT_FALSE(t.Light());
  EXPECT_GE(t.rig().Calls.IndexOf("audio.PlayStop"), 0);
  t.CheckPoolBack();
}

TEST(LinkEnds, TheLinkGoingEndsAReceptionAndReleasesPtt) {
  struct TCase {
    const char* name;
    uint8_t state;
    std::string ini;
    std::function<void(LinkStage&)> go;
    bool disconnect_sound;
  };
  const auto code = [](uint8_t c) { return [c](LinkStage& t) { t.Post(c); }; };
  const std::string sound = "[Sounds]\nEnableDisconnect = 1\n";
  const TCase cases[] = {
      {"90 in 10", LINK_RX, "", code(90), false},
      {"90 in 9", LINK_RX_DRAINING, "", code(90), false},
      {"90 in 10 with the disconnect sound enabled", LINK_RX, sound, code(90), false},
      {"83 in 10", LINK_RX, "", code(83), false},
      {"83 in 10 with the disconnect sound", LINK_RX, sound, code(83), true},
      {"84 in 9 with the disconnect sound", LINK_RX_DRAINING, sound, code(84), true},
      {"82 then 83 in 10", LINK_RX, "",
       [](LinkStage& t) {
         t.Post(82);
         t.Post(83);
       },
       false},
      {"server silence in 10", LINK_RX, "",
       [](LinkStage& t) {
         t.a().SetWork(true);
         t.rig().Audio().Cb().OnIdleTick();
         t.Pass(8000);
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t(c.ini);
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(2);
    if (c.state == LINK_RX_DRAINING) {
      t.AudioHasBlocks(true);
      t.PutStop();
    }
    t.Pass();
    ASSERT_EQ(t.State(), c.state);
    ASSERT_TRUE(t.Ptt());
    t.ClearSeen();
    c.go(t);
    EXPECT_EQ(t.State(), LINK_DISCONNECTED);
    EXPECT_FALSE(t.Connect());
    EXPECT_EQ(t.Hooks().back().rfind("RXSTOP", 0), 0u);
    EXPECT_EQ(t.Hooks().size(), 2u);
    if (c.disconnect_sound) {
      EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_Disconnect)});
      t.PlaySoundThrough(csnd_Disconnect);
    } else {
      EXPECT_TRUE(t.Sounds().empty());
    }
    EXPECT_FALSE(t.Ptt());
    t.CheckInvariants(c.name);
    t.CheckPoolBack();
  }
}

// The server closes under a reception: the protocol posts the loss, then
// queues the stop of the reception it cut off. A pass that finds both drains
// the stop first; the stop must not play the roger sound in place of the
// loss's disconnect sound (nor play one after a loss without it).
TEST(LinkEnds, AStopCutOffByTheLinkLeavesTheSoundToTheLoss) {
  for (const bool disconnect_sound : {true, false}) {
    SCOPED_TRACE(disconnect_sound ? "disconnect sound" : "no disconnect sound");
    LinkStage t(disconnect_sound ? "[Sounds]\nEnableDisconnect = 1\n" : "");
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(2);
    t.Pass();
    ASSERT_EQ(t.State(), LINK_RX);
    ASSERT_TRUE(t.Ptt());
    t.ClearSeen();
    t.m().PostRecord(EngineRig::Record(84));
    TZUVQueueFlatRecord stop;
    stop.Kind = QCMD_PLAY_STOP;
    stop.CutOff = true;
    ASSERT_TRUE(t.m().FlatQueue().Put(stop));
    t.Pass();
    EXPECT_EQ(t.State(), LINK_DISCONNECTED);
    EXPECT_EQ(t.Hooks().back().rfind("RXSTOP", 0), 0u);
    if (disconnect_sound) {
      EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_Disconnect)});
      t.PlaySoundThrough(csnd_Disconnect);
    } else {
      EXPECT_TRUE(t.Sounds().empty());
    }
    EXPECT_FALSE(t.Ptt());
    t.CheckInvariants("cut off");
    t.CheckPoolBack();
  }
  // A stop the server gave still ends with the roger sound.
  LinkStage t;
  t.a().LogIn();
  t.PutStart(u"A");
  t.PutData(2);
  t.PutStop();
  t.Pass();
  EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_RadioEOT)});
}

TEST(LinkEnds, SpeechQueuedBehindAServerAbortPlaysFromTheIdleState) {
  LinkStage t;
  t.a().LogIn();
  t.a().CarrierBegins();
  t.Post(97);
  ASSERT_EQ(t.State(), LINK_TX);
  // The abort and the next speech arrive together: the drain (before the
  // dispatch) holds while the transmission runs.
  t.PutStart(u"B");
  t.PutData(3);
  t.m().PostRecord(EngineRig::Record(120));
  t.Pass();
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_EQ(t.m().FlatQueue().Count(), 4);
  EXPECT_FALSE(t.Light());
  EXPECT_TRUE(t.HasEvent("OnTxAbortedByServer:0|0|0|0"));
  t.Pass();
  EXPECT_EQ(t.State(), LINK_RX);
  EXPECT_EQ(PlayedBlocks(t), 3);
  EXPECT_EQ(t.Hooks(), (Strings{"TXSTART 0", "TXSTOP 0", "RXSTART 0"}));
  t.CheckInvariants("abort then speech");
  t.CheckPoolBack();
}

TEST(LinkEnds, TheServerEndSoundHoldsTheConfirmationUntilItEnds) {
  struct TCase {
    const char* name;
    int32_t blocks;  // of the end sound
  };
  // 130 blocks: the budget (125) runs out and finishes the transmission
  // before the source ends.
  const TCase cases[] = {{"short sound", 10}, {"longer than the budget", 130}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t("[Sounds]\nEnableServerEOT = 1\n");
    t.a().LogIn();
    t.a().CarrierBegins();
    t.Post(97);
    t.a().CarrierEnds();
    t.rig().Pump();
    ASSERT_EQ(t.State(), LINK_TX_ENDING);
    EXPECT_EQ(t.m().SoundMode(), msm_Transit);
    EXPECT_EQ(t.Sounds(), Strings{Snd(csnd_ServerEOT)});
    t.Post(121);
    EXPECT_EQ(t.State(), LINK_TX_ENDING);  // held
    t.SoundStarts(csnd_ServerEOT);
    EXPECT_FALSE(t.Ptt());
    const int32_t before = t.a().Core().Fifo3.Count();
    t.SoundBlocks(c.blocks);
    EXPECT_EQ(t.a().Core().Fifo3.Count() - before, std::min(c.blocks, 125));
    if (c.blocks < 125) {
      EXPECT_EQ(t.State(), LINK_TX_ENDING);
      t.SoundSourceEnds();
    }
    EXPECT_EQ(t.State(), LINK_IDLE);
    EXPECT_FALSE(t.Light());
    EXPECT_EQ(t.ProtocolCalls().back(), "EndTx");
    EXPECT_EQ(t.Hooks(), (Strings{"TXSTART 0", "TXSTOP 0"}));
    EXPECT_EQ(t.Sounds().back(), Snd(csnd_Courtesy));
    t.CheckPoolBack();
  }
}

TEST(LinkEnds, ACarrierDuringSpeechWithoutBreakInPlaysNoSoundAtItsEnd) {
  struct TCase {
    const char* name;
    std::string ini;
    bool bare_request;
  };
  const TCase cases[] = {
      {"no break-in", "", false},
      {"break-in", "[Radio]\nRxCarrierDetection = 1\n", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t(c.ini);
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(2);
    t.Pass();
    t.ClearSeen();
    t.a().CarrierBegins();
    EXPECT_EQ(t.a().TxResult(), 0);
    EXPECT_EQ(t.ProtocolCalls(), c.bare_request ? Strings{"RequestTx(0|1)"} : Strings{});
    t.PutStop();
    t.AudioHasBlocks(true);
    t.Pass();
    ASSERT_EQ(t.State(), LINK_RX_DRAINING);
    t.a().CarrierEnds();
    t.rig().Pump();
    EXPECT_TRUE(t.Sounds().empty());
    EXPECT_EQ(t.State(), LINK_RX_DRAINING);
    EXPECT_TRUE(t.Ptt());
  }
}

// The server's end right after the last packet: the last blocks are out of
// the queue but still in the card. The reception waits for the card as it
// waits for queued blocks; only a card that told all is out ends at once.
TEST(LinkEnds, TheEndWaitsForTheBlocksStillInTheCard) {
  struct TCase {
    const char* name;
    bool queued;
    bool sounding;
    bool waits;
  };
  const TCase cases[] = {
      {"blocks queued", true, true, true},
      {"blocks in the card only", false, true, true},
      {"all out", false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStage t;
    t.a().LogIn();
    t.PutStart(u"A");
    t.PutData(5);
    t.Pass();
    t.PutStop();
    t.AudioHasBlocks(c.queued);
    t.AudioSounding(c.sounding);
    t.Pass();
    if (c.waits) {
      EXPECT_EQ(t.State(), LINK_RX_DRAINING);
      EXPECT_TRUE(t.Ptt());
      EXPECT_LT(t.rig().Calls.IndexOf("audio.PlayStop"), 0);
      EXPECT_TRUE(t.Sounds().empty());
      // An all-out report the audio thread sent when the stream ran dry
      // before the last blocks were queued, taken after the end: the
      // blocks still sound, and the reception waits on.
      t.AllAudioOut();
      EXPECT_EQ(t.State(), LINK_RX_DRAINING);
      EXPECT_TRUE(t.Ptt());
      EXPECT_LT(t.rig().Calls.IndexOf("audio.PlayStop"), 0);
      t.AudioHasBlocks(false);
      t.AudioSounding(false);
      t.AllAudioOut();
      EXPECT_EQ(t.State(), LINK_IDLE);
    }
    ASSERT_FALSE(t.Sounds().empty());
    EXPECT_EQ(t.Sounds().back(), Snd(csnd_RadioEOT));
    t.PlaySoundThrough(csnd_RadioEOT);
    EXPECT_FALSE(t.Ptt());
    t.CheckInvariants("end");
  }
}

TEST(LinkEnds, SpeechOvertakesAPendingRequest) {
  LinkStage t;
  t.a().LogIn();
  t.a().CarrierBegins();
  t.ClearSeen();
  t.PutStart(u"A");
  t.PutData(2);
  t.Pass();
  EXPECT_EQ(t.State(), LINK_RX);
  EXPECT_EQ(t.ProtocolCalls(), Strings{"EndTx"});
  EXPECT_EQ(PlayedBlocks(t), 2);
  EXPECT_TRUE(t.Ptt());
  // The carrier's end during the speech plays nothing into it.
  t.a().CarrierEnds();
  t.rig().Pump();
  EXPECT_TRUE(t.Sounds().empty());
  EXPECT_EQ(t.Hooks(), Strings{"RXSTART 0"});
}

// ==== Bad input ==============================================================

TEST(LinkBadInput, ASoundModeOutsideTheEnumerationIsLoggedAndTheNextPassWorks) {
  struct TCase {
    uint8_t code;
    uint8_t state;
    const char* text;
  };
  const TCase cases[] = {
      {121, LINK_TX_ENDING, "ERROR: ZUV main loop: Unknown sound mode (4)"},
      {84, LINK_IDLE, "ERROR: ZUV main loop: Unknown sound mode (5)"},
      {83, LINK_IDLE, "ERROR: ZUV main loop: Unknown sound mode (6)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    LinkStage t;
    t.a().LogIn();
    t.a().SetLinkState(c.state);
    t.a().SetSoundMode(static_cast<TZUVSoundMode>(40));
    t.Post(c.code);
    EXPECT_EQ(t.LoopErrors(), Strings{c.text});
    // The next pass works.
    t.a().SetSoundMode(msm_Normal);
    t.a().SetLinkState(LINK_IDLE);
    t.PutStart(u"A");
    t.PutData(1);
    t.Pass();
    EXPECT_EQ(t.State(), LINK_RX);
    EXPECT_EQ(t.LoopErrors().size(), 1u);
  }
}

TEST(LinkBadInput, AnUnknownFlatRecordIsLoggedAndDroppedAndTheNextRecordsPlay) {
  LinkStage t;
  t.a().LogIn();
  TZUVQueueFlatRecord bad;
  bad.Kind = static_cast<TZUVQueueCommandType>(9);
  ASSERT_EQ(t.m().Pool().FreeList.GetArray(&bad.Block, 1), 1);
  ASSERT_TRUE(t.m().FlatQueue().Put(bad));
  // The queue keeps no block of a kind it does not know: it stays here.
  ASSERT_NE(bad.Block, nullptr);
  t.m().Pool().FreeList.Put(bad.Block);
  t.PutStart(u"A");
  t.PutData(2);
  t.Pass();
  EXPECT_EQ(t.LoopErrors(), Strings{"ERROR: ZUV main loop: unknown queue cmd"});
  EXPECT_EQ(t.m().FlatQueue().Count(), 3);
  t.Pass();
  EXPECT_EQ(t.State(), LINK_RX);
  EXPECT_EQ(PlayedBlocks(t), 2);
  t.CheckPoolBack();
}

}  // namespace
