// The audio thread's vocabulary: peak levels, buffer rounding, mode names,
// request tags and time-outs.
#include "audio/thread/obx_zuv_cli_paudio_t.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(AudioThreadTypes, BlockPeakLevelStaysInTheLevelWord) {
  struct Case {
    std::vector<float> samples;
    int32_t peak;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{}, 0},
      {{0, 0}, 0},
      {{12.9f, -100.7f, 50}, 100},
      // The peak of -32768 is 32768; the level word holds 32767 at most.
      {{-32768.0f}, 32767},
      {{32767.0f}, 32767},
      {{40000.0f, 1}, 32767},
      {{nan, 5.5f}, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockPeakLevel(c.samples.data(), static_cast<int32_t>(c.samples.size())), c.peak);
  }
  const float one = 7;
  EXPECT_EQ(BlockPeakLevel(&one, 0), 0);
  EXPECT_EQ(BlockPeakLevel(&one, -1), 0);
}

TEST(AudioThreadTypes, BuffersRoundToTheNearestWholeBuffer) {
  struct Case {
    int32_t ms, factor, buffers;
  };
  // Factor 2: a buffer is 80 ms, so 100 ms gives (100 + 40) div 80 = 1 and
  // 120 ms gives 2.
  const Case cases[] = {{100, 2, 1}, {120, 2, 2}, {0, 2, 0},   {39, 2, 0}, {40, 2, 1},
                        {-50, 2, 0}, {200, 5, 1}, {300, 5, 2}, {19, 1, 0}, {20, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToBuffers(c.ms, c.factor), c.buffers) << c.ms << " ms, factor " << c.factor;
  }
  EXPECT_EQ(BuffersToMs(3, 2), 240);
  EXPECT_EQ(MsToBlocks(1200), 30);
  EXPECT_EQ(MsToBlocks(19), 0);
  EXPECT_EQ(MsToBlocks(20), 1);
  EXPECT_EQ(MsToBlocks(-7), 0);
}

TEST(AudioThreadTypes, NamesAndTimeOuts) {
  EXPECT_EQ(AudioModeName(AMODE_STOP), u"STOP");
  EXPECT_EQ(AudioModeName(AMODE_CAPT_BACK), u"CAPT_BACK");
  EXPECT_EQ(AudioModeName(AMODE_CAPT), u"CAPT");
  EXPECT_EQ(AudioModeName(AMODE_PLAY), u"PLAY");
  EXPECT_EQ(AudioModeName(9), u"9");
  EXPECT_EQ(std::u16string(AudioRequestTag(ar_StartCaptBack)), u"HW_START_CAPT_BACK");
  EXPECT_EQ(std::u16string(AudioRequestTag(ar_StopPlay)), u"HW_STOP_PLAY");
  // Three buffers, the stream's latency and 1500.
  EXPECT_EQ(AudioStopTimeoutMs(2, 35), 2 * 40 * 3 + 35 + 1500);
  EXPECT_EQ(AudioStopTimeoutMs(5, -3), 600 + 1500);
}

}  // namespace
