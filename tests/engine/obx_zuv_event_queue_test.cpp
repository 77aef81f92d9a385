#include "engine/obx_zuv_event_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

bool Readable(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, 0) == 1;
}

TEST(EventQueue, RunsInOrderAndAPostFromACallWaitsForTheNextRound) {
  TZUVEventQueue q;
  EXPECT_NE(fcntl(q.EventFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(Readable(q.EventFd()));
  std::vector<std::string> seen;
  q.Post([&] { seen.push_back("a"); });
  q.Post([&] {
    seen.push_back("b");
    q.Post([&] { seen.push_back("later"); });
  });
  q.Post(nullptr);  // not posted
  EXPECT_TRUE(Readable(q.EventFd()));
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.RunPending(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Readable(q.EventFd()));
  EXPECT_EQ(q.RunPending(), 1);
  EXPECT_EQ(seen.back(), "later");
  EXPECT_FALSE(Readable(q.EventFd()));
}

TEST(EventQueue, AThrowingCallKeepsTheRestQueued) {
  TZUVEventQueue q;
  int ran = 0;
  q.Post([] { throw std::runtime_error("bad handler"); });
  q.Post([&] { ++ran; });
  EXPECT_THROW(q.RunPending(), std::runtime_error);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.RunPending(), 1);
  EXPECT_EQ(ran, 1);
}

TEST(EventQueue, AThrowingCallPutsTheRestAheadOfLaterPosts) {
  TZUVEventQueue q;
  std::vector<std::string> seen;
  q.Post([&] { seen.push_back("a"); });
  q.Post([&] {
    q.Post([&] { seen.push_back("posted meanwhile"); });
    throw std::runtime_error("bad handler");
  });
  q.Post([&] { seen.push_back("c"); });
  q.Post([&] { seen.push_back("d"); });
  EXPECT_THROW(q.RunPending(), std::runtime_error);
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.RunPending(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "d", "posted meanwhile"}));
}

TEST(EventQueue, ACallMayRunThePendingCallsItself) {
  // A handler that pumps the queue while it waits (as the runner's waits
  // do) runs what was posted after it, and the outer round goes on after.
  TZUVEventQueue q;
  std::vector<std::string> seen;
  q.Post([&] {
    seen.push_back("outer");
    q.Post([&] { seen.push_back("inner"); });
    EXPECT_EQ(q.RunPending(), 1);
  });
  q.Post([&] { seen.push_back("next"); });
  EXPECT_EQ(q.RunPending(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "next"}));
  EXPECT_EQ(q.Count(), 0);
  // And the queue is whole for the next rounds.
  for (int round = 0; round < 3; ++round) {
    q.Post([&] { seen.push_back("again"); });
    EXPECT_EQ(q.RunPending(), 1);
  }
  EXPECT_EQ(seen.size(), 6u);
}

// Counts the live copies of a target and its calls.
struct Tracked {
  static int live;
  int* calls;
  explicit Tracked(int* c) : calls(c) { ++live; }
  Tracked(const Tracked& o) : calls(o.calls) { ++live; }
  Tracked(Tracked&& o) noexcept : calls(o.calls) { ++live; }
  ~Tracked() { --live; }
  void operator()() const { ++*calls; }
};
int Tracked::live = 0;

template <size_t N>
struct Padded : Tracked {
  using Tracked::Tracked;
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
  TZUVEventQueue q;
  q.Post(std::function<void()>());
  EXPECT_EQ(q.Count(), 0);
}

TEST(EventQueueThreaded, ManyPostersOneRunnerLoseNothing) {
  TZUVEventQueue q;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> ran{0};
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.Post([&] { ran.fetch_add(1); });
      done.fetch_add(1);
    });
  }
  q.RunUntil([&] { return done.load() == kThreads; }, 20);
  for (auto& t : posters) t.join();
  q.RunPending();
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

}  // namespace
