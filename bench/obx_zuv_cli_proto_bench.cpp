// Wake to handled: the benchmark thread queues a record into the protocol
// thread and wakes it, and waits on its own eventfd waiter until the record
// was handled (an unknown code, reported through OnError, whose handler wakes
// the benchmark). The baseline is the same round trip between two eventfd
// waiters (ping-pong). Counters: medians of the round trip in ns for both,
// and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/proto_bench_events.h"
#include "config/types/obx_zuv_setup_types.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTrips = 20000;

double Median(std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  return ns.empty() ? 0.0 : static_cast<double>(ns[ns.size() / 2]);
}

// Round trips between two eventfd waiters and an echo thread.
double EventfdPingPongMedian() {
  auto mine = CreateEventWaiter(0);
  auto echo_waiter = CreateEventWaiter(0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (echo_waiter->WaitWakeup(kWaitInfinite) == wr_Interrupt) mine->Wake();
    }
  });
  std::vector<int64_t> ns;
  ns.reserve(kTrips);
  for (int i = 0; i < kTrips + 100; ++i) {
    const auto t0 = Clock::now();
    echo_waiter->Wake();
    mine->WaitWakeup(kWaitInfinite);
    if (i >= 100) {
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
  }
  stop = true;
  echo_waiter->Wake();
  echo.join();
  return Median(ns);
}

class TNoAnswers : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

void BM_ProtoWakeToHandled(benchmark::State& state) {
  const double baseline = EventfdPingPongMedian();

  TZUVSetupData setup;
  TZUVConnectionMaker maker(setup.Internet);
  TObxPoolBuffers pool(BlockSizeForRate(48000), 750);
  TObxPoolFifo capture(&pool, 250);
  TZUVQueueFlat play_queue(1500, &pool);
  TNoAnswers answers;
  auto mine = CreateEventWaiter(0);
  std::vector<int64_t> ns;
  ns.reserve(kTrips);
  {
    TZUVProtocol proto(answers, capture, pool, play_queue, setup, maker, std::u16string());
    proto.SetEvents(benchproto::QuietEvents([&](const std::u16string&) { mine->Wake(); }));
    proto.Start();
    auto trip = [&] {
      auto rec = std::make_unique<TZUVCLIManagerQueueRecord>();
      rec->Code = 200;
      proto.EnqueueRecord(std::move(rec));
      mine->WaitWakeup(kWaitInfinite);
    };
    for (int i = 0; i < 100; ++i) trip();  // warm-up
    for (auto _ : state) {
      const auto t0 = Clock::now();
      trip();
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    proto.Terminate();
  }
  const double result = Median(ns);
  state.counters["baseline_ns"] = baseline;
  state.counters["result_ns"] = result;
  state.counters["ratio"] = baseline > 0 ? result / baseline : 0.0;
}

BENCHMARK(BM_ProtoWakeToHandled)->Iterations(kTrips)->UseRealTime();

}  // namespace
