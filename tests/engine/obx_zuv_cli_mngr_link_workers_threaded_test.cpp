// The link's roger sound with the real sound player (its own thread, the
// built-in sound) and the real signaler over a fake serial port: PTT keyed
// on the wire for the reception and the sound, released at the sound's
// end. The engine's passes run on the test's thread; the player's reports
// arrive through the manager queue.
#include <gtest/gtest.h>

#include <string>

#include "engine/workers/obx_zuv_player_adapter.h"
#include "engine/workers/obx_zuv_radio_adapter.h"
#include "tests/engine/link_stage.h"
#include "tests/support/fake_serial/fake_serial.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::EngineRig;
using linktest::LinkStage;

const char* const kPtt = "/fake/ptt";

TEST(LinkWorkersThreaded, TheRogerSoundOfTheRealPlayerKeysTheSerialPttUntilItsEnd) {
  fakeserial::FakeSerial serial;  // outlives the manager and its ports
  serial.AddPort(kPtt);
  LinkStage t("", [&serial](EngineRig& rig) {
    serial.SetClock([&rig] { return rig.Now(); });
    rig.Factory.PlayerMaker = [](const TZUVPlayerContext& c) { return MakePlayerAdapter(c); };
    rig.Factory.RadioMaker = [](const TZUVRadioContext& c) {
      return std::make_unique<TZUVRadioAdapter>(c);
    };
  });
  t.m().SetRadioActiveNow(false);
  std::u16string error;
  ASSERT_TRUE(t.m().SetSignalLine(ist_PTT, u"COM:/fake/ptt:RTS", error));
  t.m().SetRadioActiveNow(true);
  ASSERT_FALSE(serial.Rts(kPtt));
  // A pass with the audio alive (the watchdog stays quiet however long
  // the player takes).
  const auto pass = [&t] {
    t.rig().Audio().Cb().OnIdleTick();
    t.Pass();
  };

  t.a().LogIn();
  t.PutStart(u"A");
  t.PutData(3);
  pass();
  ASSERT_EQ(t.State(), LINK_RX);
  EXPECT_TRUE(serial.Rts(kPtt));
  t.PutStop();
  pass();
  ASSERT_EQ(t.m().SoundMode(), msm_RadioEOT);
  EXPECT_TRUE(serial.Rts(kPtt));

  // The player starts the sound, delivers its blocks and reaches its end.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    pass();
    return t.a().PlayerStarted() && t.a().PlayerFinished();
  }));
  EXPECT_TRUE(t.HasEvent("OnServiceSoundStarted:" + std::to_string(csnd_RadioEOT)));
  EXPECT_TRUE(serial.Rts(kPtt));
  int32_t played = 0;
  for (const auto& c : t.rig().Calls.Of("audio", "PlayPCMArray")) played += std::stoi(c.Args);
  EXPECT_GT(played, 3);  // the speech and the sound's blocks
  // The audio thread reports all audio out: the sound ends, PTT goes.
  t.AllAudioOut();
  EXPECT_EQ(t.m().SoundMode(), msm_Normal);
  EXPECT_EQ(t.State(), LINK_IDLE);
  EXPECT_FALSE(serial.Rts(kPtt));
  EXPECT_EQ(t.Hooks(), (std::vector<std::string>{"RXSTART 0", "RXSTOP 960"}));
  EXPECT_TRUE(t.LoopErrors().empty());
  t.CheckPoolBack();
}

}  // namespace
