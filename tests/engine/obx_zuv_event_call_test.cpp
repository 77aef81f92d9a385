/*
 * Checks where TZUVEventCall keeps its target and that moving a call neither loses nor doubles it.
 * Tracked counts its living copies in a static and its calls through a pointer, so both counts
 * outlast any one copy. Each case is moved, move-assigned and called twice, after which no copy
 * may be left.
 */
#include "engine/obx_zuv_event_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

// Counts the live copies of a target and its calls.
struct Tracked {
  static int live;
  int* calls;
  explicit Tracked(int* c) : calls(c) { ++live; }
  Tracked(const Tracked& o) : calls(o.calls) { ++live; }
  // The moved-from object still counts until its own destructor runs, so every construction is
  // paired with one destruction.
  Tracked(Tracked&& o) noexcept : calls(o.calls) { ++live; }
  ~Tracked() { --live; }
  void operator()() const { ++*calls; }
};
int Tracked::live = 0;

template <size_t N>
struct Padded : Tracked {
  using Tracked::Tracked;
  // With N equal to kInline the base class alone pushes the size past the inline room.
  char pad[N] = {};
};

TEST(EventCall, KeepsSmallTargetsInsideAndLargeOnesOnTheHeap) {
  struct Case {
    const char* name;
    std::function<TZUVEventCall(int*)> make;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"a small lambda", [](int* c) { return TZUVEventCall(Tracked(c)); }, true},
      {"a std::function and a value",
       [](int* c) {
         std::function<void(int)> event = [t = Tracked(c)](int) { t(); };
         return TZUVEventCall([event, v = 7] { event(v); });
       },
       true},
      {"a target past the inline room",
       [](int* c) { return TZUVEventCall(Padded<TZUVEventCall::kInline>(c)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    {
      TZUVEventCall call = c.make(&calls);
      ASSERT_TRUE(call);
      EXPECT_EQ(call.Inline(), c.inside);
      TZUVEventCall moved(std::move(call));
      EXPECT_FALSE(call);  // NOLINT: a moved-from call is empty
      TZUVEventCall assigned;
      assigned = std::move(moved);
      assigned();
      assigned();
      EXPECT_EQ(calls, 2);
      EXPECT_GE(Tracked::live, 1);
    }
    EXPECT_EQ(Tracked::live, 0) << "a target was not destroyed, or destroyed twice";
  }
}

TEST(EventCall, EmptyTargetsMakeAnEmptyCall) {
  EXPECT_FALSE(TZUVEventCall());
  EXPECT_FALSE(TZUVEventCall(nullptr));
  EXPECT_FALSE(TZUVEventCall(std::function<void()>()));
  void (*none)() = nullptr;
  EXPECT_FALSE(TZUVEventCall(none));
  TZUVEventCall empty;
  EXPECT_THROW(empty(), std::bad_function_call);
}

}  // namespace
