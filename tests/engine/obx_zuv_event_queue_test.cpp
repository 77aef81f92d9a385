/*
 * Checks the rounds of TZUVEventQueue: RunPending runs the calls that were queued when it began
 * and returns their number, and the event descriptor is readable while calls wait. Further tests
 * have a call post, throw or run the queue itself, and several threads post at once.
 */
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

// A time-out of 0 makes poll report the present state without waiting.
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
  q.Post(nullptr);                  // not posted
  q.Post(std::function<void()>());  // nor this
  EXPECT_TRUE(Readable(q.EventFd()));
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.RunPending(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The call posted during the round has to leave the descriptor readable, or a loop that polls it
  // would sleep on a waiting call.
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
  // The call that threw is used up and is not run again; only the one behind it is left.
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
  // "c" and "d" from the broken round and the one posted during it: 2 + 1 = 3.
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
  // The outer round counts "outer" and "next"; "inner" was counted by the nested round, which does
  // not see "next" because the outer round already holds it.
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
  // The wait above ends when the posters are done, not when the queue is empty, so this runs
  // whatever is left of the 4 * 2000 = 8000 calls.
  q.RunPending();
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

}  // namespace
