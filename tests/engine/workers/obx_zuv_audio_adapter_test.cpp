// The real audio thread behind the engine's audio port, plugged into the
// rig's factory, on the ALSA test devices: the engine makes, starts and
// stops it, and its events arrive as their records.
#include "engine/workers/obx_zuv_audio_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"
#include "tests/support/alsa/alsa_fixture.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/test_support.h"

namespace {

using enginetest::DefaultIni;
using enginetest::EngineRig;
using enginetest::RecordTap;
using testsupport::AlsaTestDevices;
using testsupport::TempDir;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

TEST(AudioAdapterThreaded, TheEngineMakesStartsAndStopsTheRealAudioThread) {
  TempDir alsaDir;
  AlsaTestDevices alsa(alsaDir.path());
  // No capture device: the thread keeps the engine's time with level-0
  // capture reports.
  EngineRig rig(DefaultIni("[Audio]\nInDevice = ALSA:none\nInSampleRate = 8000\nInFactor = 2\n"));
  rig.Factory.AudioMaker = MakeAudioAdapter;
  TZUVManager& m = rig.Make();
  auto* adapter = dynamic_cast<TZUVAudioAdapter*>(m.AudioPort());
  ASSERT_NE(adapter, nullptr);
  TZUVManagerTestAccess a(m);
  RecordTap tap;
  tap.Install(a);
  m.Start();
  m.WaitThreadsStarted();
  // The engine's first step asks for background capture.
  ASSERT_TRUE(tap.WaitFor("48 N=1", Millis(5000)));
  ASSERT_TRUE(WaitUntil([&] { return adapter->Mode() == AMODE_CAPT_BACK; }));
  m.Abort(u"test");
  m.RunEventsUntilEnded();
  ASSERT_TRUE(m.ThreadDone());
  EXPECT_TRUE(adapter->Finished());
  EXPECT_FALSE(adapter->Hung());
  const std::vector<std::string> errors = rig.LogLinesWith("ERROR: AUDIO: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERROR: AUDIO: Input (capture) audio device not found: ALSA:none");
  EXPECT_EQ(m.Pool().FreeList.Count(), m.Pool().Count);
}

}  // namespace
