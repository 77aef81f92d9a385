#include "proto/obx_zuv_checkmain_t.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<TZUVCheckerCommandKind> TakeAll(TZUVCLICheckerQueue& q, int32_t max) {
  std::vector<TZUVCheckerCommandKind> kinds(static_cast<size_t>(max > 0 ? max : 1));
  const int32_t n = q.TakeCommands(kinds.data(), max);
  kinds.resize(static_cast<size_t>(n));
  return kinds;
}

TEST(ZuvCheckerQueue, TakesKindsInQueueOrder) {
  TZUVCLICheckerQueue q;
  q.PushCommand(chk_CheckMain);
  q.PushCommand(chk_Stop);
  q.PushCommand(chk_Alternate);
  EXPECT_EQ(q.Count(), 3);
  const std::vector<TZUVCheckerCommandKind> want = {chk_CheckMain, chk_Stop, chk_Alternate};
  EXPECT_EQ(TakeAll(q, kCheckerCommandsPerPass), want);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_TRUE(TakeAll(q, kCheckerCommandsPerPass).empty());
}

// A pass takes at most 16; the rest waits for the next pass, across the
// FIFO's 16-item blocks.
TEST(ZuvCheckerQueue, APassTakesAtMostItsShareAcrossBlocks) {
  TZUVCLICheckerQueue q;
  for (int i = 0; i < 40; ++i) q.PushCommand(static_cast<TZUVCheckerCommandKind>(i % 3));
  // Half a block first, so the next take spans two blocks.
  EXPECT_EQ(TakeAll(q, 8).size(), 8u);
  const auto second = TakeAll(q, kCheckerCommandsPerPass);
  ASSERT_EQ(second.size(), 16u);
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i], static_cast<TZUVCheckerCommandKind>((i + 8) % 3)) << i;
  }
  EXPECT_EQ(TakeAll(q, kCheckerCommandsPerPass).size(), 16u);
  EXPECT_TRUE(TakeAll(q, 0).empty());
  EXPECT_EQ(q.Count(), 0);
}

// Records left in the queue are freed with it (ASan reports a leak
// otherwise), and so are those it discards.
TEST(ZuvCheckerQueue, FreesWhatItStillHolds) {
  TZUVCLICheckerQueue q;
  for (int i = 0; i < 50; ++i) q.PushCommand(chk_Stop);
  q.DropOldest(10);
  EXPECT_EQ(q.Count(), 40);
}

}  // namespace
