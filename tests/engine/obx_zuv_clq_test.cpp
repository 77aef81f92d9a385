/*
 * Checks who still holds a shared client list as it passes through TZUVClientListQueue. Weak
 * pointers and use counts show that taking a list out hands its reference over, and that Clear and
 * the destructor let go of what is queued.
 */
#include "engine/obx_zuv_clq.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TZUVClientsArray List(size_t n) {
  return std::make_shared<const std::vector<TZUVClientRec>>(n);
}

TEST(ClientListQueue, PopsInOrderAndTakeLatestKeepsOnlyTheNewest) {
  TZUVClientListQueue q(16);
  TZUVClientsArray a = List(1), b = List(2), c = List(3);
  std::weak_ptr<const std::vector<TZUVClientRec>> wa = a, wb = b;
  q.Push(a);
  q.Push(b);
  q.Push(c);
  // From here on the queue alone keeps these two lists alive.
  a.reset();
  b.reset();
  TZUVClientsArray first;
  ASSERT_TRUE(q.Pop(first));
  EXPECT_EQ(first->size(), 1u);
  first.reset();
  EXPECT_TRUE(wa.expired());

  TZUVClientsArray latest;
  ASSERT_TRUE(q.TakeLatest(latest));
  EXPECT_EQ(latest, c);
  // The older list was released on the way.
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(q.Count(), 0);
  TZUVClientsArray untouched = List(7);
  EXPECT_FALSE(q.TakeLatest(untouched));
  EXPECT_EQ(untouched->size(), 7u);
  EXPECT_FALSE(q.Pop(untouched));
}

TEST(ClientListQueue, ClearAndDestructionReleaseEveryReference) {
  TZUVClientsArray a = List(4);
  std::weak_ptr<const std::vector<TZUVClientRec>> wa = a;
  {
    TZUVClientListQueue q(16);
    // More than a storage block, so the chain grows.
    for (int i = 0; i < 40; ++i) q.Push(a);
    q.Clear();
    EXPECT_EQ(a.use_count(), 1);
    for (int i = 0; i < 3; ++i) q.Push(a);
    // The test's own reference and three queued ones: 1 + 3 = 4.
    EXPECT_EQ(a.use_count(), 4);
  }
  a.reset();
  EXPECT_TRUE(wa.expired());
}

}  // namespace
