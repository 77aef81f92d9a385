// Wake-to-return latency of the two waiters, ping-pong between two threads,
// against the same ping-pong over bare system calls (an eventfd per side,
// written to wake and waited for with epoll_wait, which is the eventfd
// waiter's own mechanism without the class around it) and over a
// std::condition_variable + std::mutex. Each iteration is one round trip;
// the counters give the half trip (one wake until the woken wait returns) as
// median and 99th percentile, and heap allocations per trip. The waiters are
// judged against the bare eventfd + epoll_wait trip.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_alloc_counter.h"
#include "foundation/waiters/obx_waiter2_linux.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kTrips = 20000;

void ReportTrips(benchmark::State& state, std::vector<int64_t>& ns, uint64_t allocs) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  const double median = static_cast<double>(ns[ns.size() / 2]) / 2.0;
  const double p99 = static_cast<double>(ns[ns.size() * 99 / 100]) / 2.0;
  state.counters["median_ns"] = median;
  state.counters["p99_ns"] = p99;
  state.counters["allocs_per_trip"] = static_cast<double>(allocs) / static_cast<double>(ns.size());
}

// Ping-pong over two waiters: the benchmark thread wakes the echo thread and
// sleeps on its own waiter until the echo wakes it back.
template <typename MakeWaiter>
void PingPong(benchmark::State& state, MakeWaiter make) {
  std::unique_ptr<TWaiter2Base> mine = make();
  std::unique_ptr<TWaiter2Base> echo_waiter = make();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (echo_waiter->WaitWakeup(kWaitInfinite) == wr_Interrupt) mine->Wake();
    }
  });
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(kTrips));
  // Warm-up trip.
  echo_waiter->Wake();
  mine->WaitWakeup(kWaitInfinite);
  const uint64_t allocs_before = BenchAllocCount();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    echo_waiter->Wake();
    mine->WaitWakeup(kWaitInfinite);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  const uint64_t allocs = BenchAllocCount() - allocs_before;
  stop = true;
  echo_waiter->Wake();
  echo.join();
  ReportTrips(state, ns, allocs);
}

void BM_WakeLatency_Eventfd(benchmark::State& state) {
  PingPong(state, [] { return std::unique_ptr<TWaiter2Base>(CreateEventWaiter(0)); });
}

void BM_WakeLatency_Pipe(benchmark::State& state) {
  PingPong(state, [] { return std::unique_ptr<TWaiter2Base>(CreatePlatformWaiter()); });
}

// One side of the bare trip: an eventfd and an epoll set watching it.
struct BareSide {
  BareSide() {
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  ~BareSide() {
    ::close(ep);
    ::close(fd);
  }
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  // Sleeps until woken and clears the count.
  void Wait() const {
    epoll_event ev{};
    while (::epoll_wait(ep, &ev, 1, -1) != 1) {
    }
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
  }
  int fd = -1;
  int ep = -1;
};

// The same trip over the bare system calls: the baseline of the waiters.
void BM_WakeLatency_BareEventfdEpoll(benchmark::State& state) {
  BareSide mine, echo_side;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      echo_side.Wait();
      if (stop.load(std::memory_order_relaxed)) return;
      mine.Wake();
    }
  });
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(kTrips));
  echo_side.Wake();
  mine.Wait();
  const uint64_t allocs_before = BenchAllocCount();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    echo_side.Wake();
    mine.Wait();
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  const uint64_t allocs = BenchAllocCount() - allocs_before;
  stop = true;
  echo_side.Wake();
  echo.join();
  ReportTrips(state, ns, allocs);
}

// The same trip with a flag per side under one mutex and two condition
// variables.
void BM_WakeLatency_CondVar(benchmark::State& state) {
  std::mutex m;
  std::condition_variable to_echo, to_main;
  bool echo_flag = false, main_flag = false, stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      to_echo.wait(lock, [&] { return echo_flag || stop; });
      if (stop) return;
      echo_flag = false;
      main_flag = true;
      to_main.notify_one();
    }
  });
  auto trip = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      echo_flag = true;
    }
    to_echo.notify_one();
    std::unique_lock<std::mutex> lock(m);
    to_main.wait(lock, [&] { return main_flag; });
    main_flag = false;
  };
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(kTrips));
  trip();
  const uint64_t allocs_before = BenchAllocCount();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    trip();
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  const uint64_t allocs = BenchAllocCount() - allocs_before;
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  to_echo.notify_one();
  echo.join();
  ReportTrips(state, ns, allocs);
}

BENCHMARK(BM_WakeLatency_BareEventfdEpoll)->Iterations(kTrips)->UseRealTime();
BENCHMARK(BM_WakeLatency_Eventfd)->Iterations(kTrips)->UseRealTime();
BENCHMARK(BM_WakeLatency_Pipe)->Iterations(kTrips)->UseRealTime();
BENCHMARK(BM_WakeLatency_CondVar)->Iterations(kTrips)->UseRealTime();

}  // namespace
