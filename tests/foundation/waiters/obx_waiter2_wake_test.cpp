// Waiters across threads: wakes from other threads, and signals that
// interrupt the wait.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "foundation/waiters/obx_waiter2_linux.h"

namespace {

struct WaiterKind {
  const char* name;
  std::function<std::unique_ptr<TWaiter2Base>()> make;
};

const WaiterKind kKinds[] = {
    {"Eventfd", [] { return std::unique_ptr<TWaiter2Base>(CreateEventWaiter(0)); }},
    {"Pipe", [] { return std::unique_ptr<TWaiter2Base>(CreatePlatformWaiter()); }},
};

void PrintTo(const WaiterKind& kind, std::ostream* os) {
  *os << kind.name;
}

class WaiterThreaded : public ::testing::TestWithParam<WaiterKind> {};

// Four threads wake one sleeper in a loop. Each waker raises its finished
// count before its last wake, so the sleeper must see all four finished
// after some interrupt: a lost wake shows as a time-out.
TEST_P(WaiterThreaded, FourWakersNeverLoseTheLastWake) {
  auto w = GetParam().make();
  constexpr int kWakers = 4;
  constexpr int kWakesEach = 5000;
  std::atomic<int> finished{0};
  std::atomic<long> wakes{0};
  std::vector<std::thread> wakers;
  for (int i = 0; i < kWakers; ++i) {
    wakers.emplace_back([&] {
      for (int n = 0; n < kWakesEach; ++n) {
        wakes.fetch_add(1, std::memory_order_relaxed);
        w->Wake();
      }
      finished.fetch_add(1, std::memory_order_release);
      w->Wake();
    });
  }
  int interrupts = 0;
  bool lost = false;
  // At least one wait: on a busy machine all four wakers may be done before
  // the sleeper first looks, and their wakes must still be pending then.
  do {
    const TWaiterResult r = w->WaitWakeup(10000);
    if (r == wr_Timeout) {
      lost = true;
      break;
    }
    EXPECT_EQ(r, wr_Interrupt);
    ++interrupts;
  } while (finished.load(std::memory_order_acquire) < kWakers);
  for (auto& t : wakers) t.join();
  EXPECT_FALSE(lost);
  EXPECT_GE(interrupts, 1);
  EXPECT_EQ(wakes.load(), long{kWakers} * kWakesEach);
}

TEST_P(WaiterThreaded, InfiniteWaitEndsOnlyByWake) {
  auto w = GetParam().make();
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = w->Wait(int32_t{-1}); });
  w->Wake();
  sleeper.join();
  EXPECT_EQ(result.load(), wr_Interrupt);
}

std::atomic<int> g_signals{0};
void CountSignal(int) {
  g_signals.fetch_add(1, std::memory_order_relaxed);
}

// A stream of signals must not postpone the end of a 200-ms wait: the wait
// goes on with the time that is left after each interruption.
TEST_P(WaiterThreaded, SignalsDoNotPostponeTheTimeout) {
  auto w = GetParam().make();
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = CountSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGUSR2, &act, &old), 0);
  g_signals = 0;

  const pthread_t waiting = pthread_self();
  std::atomic<bool> stop{false};
  // The stream stops by itself after 3 s, so a wait that restarts its full
  // time-out on every signal shows as a late return rather than a hang.
  std::thread signaller([&] {
    const uint32_t began = GetTickMs();
    while (!stop.load() && TicksElapsed(began, GetTickMs()) < 3000) {
      pthread_kill(waiting, SIGUSR2);
      // Pacing only: a signal every millisecond keeps the wait interrupted.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint32_t start = GetTickMs();
  const TWaiterResult r = w->WaitWakeup(200);
  const uint32_t elapsed = TicksElapsed(start, GetTickMs());
  stop = true;
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);

  EXPECT_EQ(r, wr_Timeout);
  EXPECT_GE(elapsed, 195u);
  EXPECT_LT(elapsed, 2000u);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(w->LastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaiterThreaded, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<WaiterKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
