// The real sound player behind the engine's player port, plugged into the
// rig's factory: the engine makes it, waits for its thread and stops it,
// with every block back in the pool; the player's events arrive in the
// engine's queue as their records, and the port's operations reach it.
#include "engine/workers/obx_zuv_player_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_writer.h"

namespace {

using enginetest::EngineRig;
using testsupport::WaitUntil;

// n whole 40-ms blocks of 8000-Hz 16-bit PCM.
std::string BlocksFile(int32_t n) {
  std::string data;
  for (int32_t i = 0; i < n * 320; ++i) data += testsupport::Le16(static_cast<uint16_t>(i));
  return testsupport::WavFile(testsupport::FmtPcm(1, 1, 8000, 16), data);
}

void UseRealPlayer(EngineRig& rig) {
  rig.Factory.PlayerMaker = [](const TZUVPlayerContext& c) { return MakePlayerAdapter(c); };
}

// The engine's queue, drained by the test while the engine thread does not
// run: the records the player's events posted.
struct Posted {
  std::vector<std::unique_ptr<TZUVCLIManagerQueueRecord>> Records;
  void Drain(TZUVManagerCore& core) {
    while (auto r = core.Queue.Pop()) Records.push_back(std::move(r));
  }
  std::vector<int> Codes() const {
    std::vector<int> c;
    for (const auto& r : Records) c.push_back(r->Code);
    return c;
  }
  int Count(int code) const {
    int n = 0;
    for (const auto& r : Records) n += r->Code == code;
    return n;
  }
};

void ReturnAll(TZUVPlayerPort& p, TObxPoolBuffers& pool, int32_t& taken) {
  void* b[16];
  int32_t n;
  while ((n = p.TakeBlocks(b, 16)) > 0) {
    taken += n;
    pool.FreeList.PutArray(b, n);
  }
}

TEST(PlayerAdapterThreaded, TheEngineMakesWaitsForAndStopsTheRealPlayer) {
  EngineRig rig;
  UseRealPlayer(rig);
  TZUVManager& m = rig.Make();
  auto* adapter = dynamic_cast<TZUVPlayerAdapter*>(&m.PlayerPort());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(rig.Factory.Player, nullptr);
  // Before the engine runs, a sound's blocks wait in the player's output,
  // and only those are out of the pool once the player has put back the
  // blocks it held for a read that found the end.
  m.PlayerPort().PlayServiceSound(csnd_Error, true);
  ASSERT_TRUE(WaitUntil([&] {
    return m.PlayerPort().BlockCount() == 30 && m.Pool().FreeList.Count() == m.Pool().Count - 30;
  })) << m.PlayerPort().BlockCount() << " blocks out, " << m.Pool().FreeList.Count() << " free";

  m.Start();
  m.WaitThreadsStarted();
  EXPECT_TRUE(adapter->Running());
  m.Abort(u"test");
  m.RunEventsUntilEnded();
  ASSERT_TRUE(m.ThreadDone());
  EXPECT_TRUE(adapter->Finished());
  EXPECT_FALSE(adapter->Running());
  EXPECT_EQ(m.Pool().FreeList.Count(), m.Pool().Count);
}

TEST(PlayerAdapter, EventsBecomeRecordsAndOperationsReachThePlayer) {
  EngineRig rig;
  UseRealPlayer(rig);
  ASSERT_EQ(mkdir(rig.Dir.File("sounds").c_str(), 0700), 0);
  testsupport::WriteFile(rig.Dir.File("sounds/conn.wav"), BlocksFile(3));
  const std::string good = rig.Dir.File("good.wav");
  testsupport::WriteFile(good, BlocksFile(2));
  const std::string missing = rig.Dir.File("missing.wav");
  TZUVManager& m = rig.Make();
  TZUVPlayerPort& p = m.PlayerPort();
  TZUVManagerCore& core = rig.Access().Core();
  const std::u16string conn_path = Utf8ToUnicodeIconv(rig.Dir.File("sounds/conn.wav"));
  Posted posted;
  int32_t taken = 0;

  // A connect sound from its override file.
  p.SetConnectSoundFile(u"conn.wav");
  EXPECT_TRUE(p.SoundFilePath(csnd_Connect).empty());
  p.PlayServiceSound(csnd_Connect, false);
  ASSERT_TRUE(WaitUntil([&] {
    posted.Drain(core);
    return posted.Count(124) == 1;
  }));
  ReturnAll(p, m.Pool(), taken);
  EXPECT_EQ(taken, 3);
  ASSERT_FALSE(posted.Records.empty());
  EXPECT_EQ(posted.Records.front()->Code, 125);
  EXPECT_EQ(posted.Records.front()->Param, csnd_Connect);
  EXPECT_GE(posted.Count(123), 1);
  EXPECT_EQ(posted.Records.back()->Code, 124);
  EXPECT_EQ(p.SoundFilePath(csnd_Connect), conn_path);

  // Files: the missing one's line as the player gives it, then the good one.
  posted.Records.clear();
  p.QueueFile(Utf8ToUnicodeIconv(missing));
  p.QueueFile(Utf8ToUnicodeIconv(good));
  EXPECT_EQ(p.QueuedFileCount(), 2);
  p.PlayQueuedFiles();
  ASSERT_TRUE(WaitUntil([&] {
    posted.Drain(core);
    return posted.Count(124) == 1;
  }));
  ReturnAll(p, m.Pool(), taken);
  EXPECT_EQ(taken, 5);
  ASSERT_GE(posted.Records.size(), 3u);
  EXPECT_EQ(posted.Records[0]->Code, 127);
  EXPECT_EQ(posted.Records[0]->Text,
            u"external file \"" + Utf8ToUnicodeIconv(missing) + u"\": No such file or directory");
  EXPECT_EQ(posted.Records[1]->Code, 126);
  std::u16string name;
  ASSERT_TRUE(p.PopStartedExternalFile(name));
  EXPECT_EQ(name, Utf8ToUnicodeIconv(good));
  EXPECT_FALSE(p.PopStartedExternalFile(name));

  // The roger override, quiet: no start record; a stop ends nothing more.
  posted.Records.clear();
  p.SetRogerSoundFile(u"conn.wav");
  p.PauseFeed();
  p.PlayServiceSound(csnd_RadioEOT, true);
  p.StopSound();
  EXPECT_EQ(p.SoundFilePath(csnd_RadioEOT), conn_path);
  p.ResumeFeed();
  posted.Drain(core);
  EXPECT_EQ(posted.Codes(), std::vector<int>{124});
  EXPECT_EQ(p.BlockCount(), 0);
  EXPECT_TRUE(p.IsSoundEnabled(csnd_Courtesy));
  EXPECT_FALSE(p.IsSoundEnabled(csnd_Disconnect));
  EXPECT_EQ(m.Pool().FreeList.Count(), m.Pool().Count);
}

}  // namespace
