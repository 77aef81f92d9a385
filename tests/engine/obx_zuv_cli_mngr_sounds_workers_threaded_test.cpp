// The engine's sounds with the real sound player (its own thread) over WAV
// files in the test's sounds directory: every way a sound can fail to play
// ends its sequence with PTT released and the flat queue draining again,
// and the one end report the player owes for a stopped sequence changes
// nothing; the connect table's file is the one the service sound's start
// names. The engine's passes run on the test's thread; the player's
// reports arrive through the manager queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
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
using enginetest::RecordTap;
using enginetest::U8;
using linktest::LinkStage;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

// n whole 40-ms blocks of 8000-Hz 16-bit PCM.
std::string BlocksFile(int32_t n) {
  std::string data;
  for (int32_t i = 0; i < n * 320; ++i) data += testsupport::Le16(static_cast<uint16_t>(i * 7));
  return testsupport::WavFile(testsupport::FmtPcm(1, 1, 8000, 16), data);
}

void RealPlayer(EngineRig& rig) {
  rig.Factory.PlayerMaker = [](const TZUVPlayerContext& c) { return MakePlayerAdapter(c); };
  ASSERT_EQ(mkdir(rig.Dir.File("sounds").c_str(), 0700), 0);
}

// A pass with the audio alive and the clock standing: the player's own
// time is real time, the engine's waits are not run down meanwhile.
void StillPass(LinkStage& s) {
  s.rig().Audio().Cb().OnIdleTick();
  s.Pass(0);
}

int Seen(RecordTap& tap, int code) {
  return static_cast<int>(tap.Only({code}).size());
}

struct TCause {
  const char* name;
  const char* sounds;  // [Sounds] keys
  void (*prepare)(EngineRig& rig);
  // Asks for the sound; the stage is logged in.
  void (*ask)(LinkStage& s);
  bool hold_pool;     // the test keeps the pool below the player's reserve
  bool speech_waits;  // network speech is queued while the sound is due
  bool connect;       // a connect sequence (network audio follows)
};

void AskReject(LinkStage& s) {
  s.a().SetLinkState(LINK_TX_REQUEST);
  s.Post(96);  // the request is refused: the reject sound
}

TEST(SoundFailuresThreaded, EveryWayASoundFailsEndsItsSequenceWithPttReleased) {
  const TCause causes[] = {
      {"the reject file is a directory", "SoundReject = rej\n",
       [](EngineRig& rig) { ASSERT_EQ(mkdir(rig.Dir.File("sounds/rej").c_str(), 0700), 0); },
       AskReject, false, false, false},
      {"the pool is held below the reserve", "", nullptr, AskReject, true, true, false},
      {"the hour file is gone", "", nullptr, [](LinkStage& s) { s.a().AnnounceHour(u"14_00"); },
       false, false, false},
      {"the connect sound cannot start", "EnableConnect = 1\n", nullptr,
       [](LinkStage& s) { s.a().StartConnectSound(); }, true, true, true},
  };
  for (const TCause& c : causes) {
    SCOPED_TRACE(c.name);
    RecordTap tap;
    LinkStage s(std::string("[Sounds]\n") + c.sounds + "[Audio]\nAudioDeadTimeout = 10\n",
                [&](EngineRig& rig) {
                  RealPlayer(rig);
                  if (c.prepare) c.prepare(rig);
                });
    TZUVManagerTestAccess access(s.m());
    tap.Install(access);
    s.a().LogIn();
    std::vector<void*> held;
    if (c.hold_pool) {
      TObxPoolBuffers& pool = s.m().Pool();
      held.resize(static_cast<size_t>(pool.FreeList.Count() - 300));
      ASSERT_EQ(pool.FreeList.GetArray(held.data(), static_cast<int32_t>(held.size())),
                static_cast<int32_t>(held.size()));
    }
    const uint32_t t0 = s.rig().Now();
    c.ask(s);
    if (c.speech_waits) {
      s.PutStart(u"id9");
      s.PutData(2);
    }
    if (c.hold_pool) {
      // The player holds back: the engine gives the sound up at its time.
      StillPass(s);
      ASSERT_NE(s.m().SoundMode(), msm_Normal);
      s.Pass(1980);
      EXPECT_NE(s.m().SoundMode(), msm_Normal);
      s.Pass(20);
      s.rig().Pump();
      EXPECT_EQ(s.rig().LogLinesWith("ERROR: READER: sound did not start: ").size(), 1u);
    } else {
      // The player's reports end it (the audio thread says when the last
      // block is out).
      ASSERT_TRUE(WaitUntil([&] {
        StillPass(s);
        return s.m().SoundMode() == msm_Normal || s.a().PlayerFinished();
      }));
      if (s.m().SoundMode() != msm_Normal) s.AllAudioOut();
    }
    EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    EXPECT_FALSE(s.Ptt());
    EXPECT_LE(s.rig().Now() - t0, 2500u);
    EXPECT_EQ(s.ProtocolCalls().end() != std::find(s.ProtocolCalls().begin(),
                                                   s.ProtocolCalls().end(), "EnableAudioReceive"),
              c.connect);
    // The waiting speech plays now.
    if (c.speech_waits) {
      StillPass(s);
      EXPECT_EQ(s.State(), LINK_RX);
      EXPECT_TRUE(s.HasEvent("OnRxStarted:id9"));
    }
    // The player reports the end of the sequence the engine stopped, once,
    // also with the pool back, and that changes nothing.
    if (c.hold_pool) {
      EXPECT_TRUE(WaitUntil([&] {
        StillPass(s);
        return Seen(tap, 124) == 1;
      }));
      const std::vector<std::string> events = s.Events();
      const uint8_t state = s.State();
      const bool ptt = s.Ptt();
      s.m().Pool().FreeList.PutArray(held.data(), static_cast<int32_t>(held.size()));
      for (int i = 0; i < 5; ++i) StillPass(s);
      EXPECT_EQ(Seen(tap, 124), 1);
      EXPECT_EQ(s.Events(), events);
      EXPECT_EQ(s.State(), state);
      EXPECT_EQ(s.Ptt(), ptt);
      EXPECT_EQ(s.m().SoundMode(), msm_Normal);
    }
    s.CheckInvariants("end");
  }
}

TEST(SoundFailuresThreaded, TheConnectTablesFileIsTheOneTheSoundsStartNames) {
  EngineRig rig(enginetest::DefaultIni(
      "[Sounds]\nEnableConnect = 1\nConnectSoundCfgEnabled = 1\n[Audio]\nAudioDeadTimeout = 10\n"));
  RealPlayer(rig);
  testsupport::WriteFile(rig.Dir.File("sounds/hello.wav"), BlocksFile(4));
  testsupport::WriteFile(rig.Dir.File("connsounds.cfg"), "# by network\n*|*|test|hello.wav\n");
  // The runner's line, built in its handler from the engine's answer.
  std::mutex lock;
  Strings lines;
  rig.Make(0, enginetest::QuickSeams(), [&](TZUVManager& m, TZUVManagerEvents& e) {
    TZUVManager* manager = &m;
    e.OnServiceSoundStarted = [&, manager](TZUVServiceSound sound) {
      const std::u16string file = manager->GetServiceSoundFile(sound);
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(U8(MsgServiceSoundStarted() + u": " +
                         std::u16string(ZUVServiceSoundName(sound)) + u" [" +
                         (file.empty() ? MsgInternal() : file) + u"]"));
    };
  });
  TZUVManagerTestAccess a(rig.M());
  a.BeforeFirstPass(rig.Now());
  rig.M().SetRadioActiveNow(true);
  a.LogIn();
  a.StartConnectSound();
  ASSERT_TRUE(WaitUntil([&] {
    rig.Audio().Cb().OnIdleTick();
    a.Pass(rig.Now());
    rig.Pump();
    std::lock_guard<std::mutex> hold(lock);
    return !lines.empty();
  }));
  EXPECT_EQ(lines, (Strings{"Service sound is started: CONNECT [" +
                            rig.Dir.File("sounds/hello.wav") + "]"}));
  EXPECT_TRUE(a.PttKeyed());
}

}  // namespace
