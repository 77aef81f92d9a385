// Speech of the protocol thread against the bare libgsm calls it wraps: one
// received packet (HandleSound: five decodes into pool blocks and the play
// queue, drained between packets) against 10 bare gsm_decode calls, and one
// paced packet (five captured blocks, FloatToPcm16, 10 encodes, one 330-byte
// write to a loopback peer that drains) against 10 bare gsm_encode calls.
// Each benchmark times its baseline first and reports baseline_us,
// result_us, ratio, heap allocations and writes per packet. The receive one
// calls the handler directly (no socket, so no ping-pong in its baseline);
// the whole path from the peer's write, against decodes plus a loopback
// ping-pong, is BM_ProtoReceivePathLoopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_alloc_counter.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/pcm/obx_pcm.h"
#include "net/obx_zuv_conn.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/proto/proto_test_access.h"

namespace {

using TA = TZUVProtocolTestAccess;
using BenchClock = std::chrono::steady_clock;

class NoAnswers : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

// 25 blocks of a voice-band sweep and their pairs.
struct Tone {
  int16_t samples[25][320];
  uint8_t pairs[25][65];
  Tone() {
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
    for (int b = 0; b < 25; ++b) {
      for (int i = 0; i < 320; ++i) {
        const double t = (b * 320 + i) / 8000.0;
        samples[b][i] =
            static_cast<int16_t>(9000 * std::sin(2 * 3.14159265 * (600 * t + 150 * t * t)));
      }
      int16_t s[320];
      std::memcpy(s, samples[b], sizeof s);
      gsm_encode(g, s, pairs[b]);
      gsm_encode(g, s + 160, pairs[b] + 32);
    }
    gsm_destroy(g);
  }
};

gsm BareContext() {
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  return g;
}

template <typename F>
double MicrosPerRun(int runs, F&& f) {
  const BenchClock::time_point t0 = BenchClock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() / runs;
}

// The engine's objects and a protocol (never started) over conn.
struct ProtoBench {
  explicit ProtoBench(TZUVConnectionFactory factory)
      : maker(setup.Internet),
        proto(answers, capture, pool, queue, setup, maker, std::u16string(), std::move(factory)) {
    TZUVProtocolEvents e;
    e.OnPlayStart = [] {};
    e.OnPlayData = [] {};
    e.OnPlayStop = [] {};
    e.OnLateAudioSkipped = [](int32_t, int32_t) {};
    e.OnBytesSent = [this](int32_t) { ++writes; };
    e.OnTxPacketSent = [] {};
    e.OnTxDrained = [] {};
    proto.SetEvents(e);
  }
  ~ProtoBench() { queue.Clear(); }

  TZUVSetupData setup;
  NoAnswers answers;
  TObxPoolBuffers pool{BlockSizeForRate(8000), 750};
  TObxPoolFifo capture{&pool, 250};
  TZUVQueueFlat queue{1500, &pool};
  TZUVConnectionMaker maker;
  uint64_t writes = 0;
  TZUVProtocol proto;
};

void DrainQueue(TZUVQueueFlat& q, TObxPoolBuffers& pool) {
  TZUVQueueFlatRecord r;
  while (q.Get(r)) {
    if (r.Block != nullptr) pool.FreeList.Put(r.Block);
    r.Block = nullptr;
  }
}

void BM_SpeechReceivePacket(benchmark::State& state) {
  static const Tone tone;
  uint8_t payload[325];
  for (int j = 0; j < 5; ++j) std::memcpy(payload + j * 65, tone.pairs[j], 65);
  // Baseline: 10 bare decodes of the same 325 bytes on one context.
  gsm g = BareContext();
  int16_t out[320];
  auto bare = [&] {
    for (int j = 0; j < 5; ++j) {
      gsm_decode(g, payload + j * 65, out);
      gsm_decode(g, payload + j * 65 + 33, out + 160);
    }
    benchmark::DoNotOptimize(out);
  };
  for (int i = 0; i < 200; ++i) bare();
  const double baseline = MicrosPerRun(5000, bare);
  gsm_destroy(g);

  ProtoBench b([](TZUVConnectionMaker&) {
    return std::unique_ptr<TZUVConnection>(new clienttest::TZUVMemoryConn());
  });
  TA::SetState(b.proto, PROTO_STATE_IDLE);
  TA::SetAudioRx(b.proto, true, true);
  uint32_t tick = 1000;
  auto packet = [&] {
    TA::SetPassTick(b.proto, tick += 200);
    TA::HandleSound(b.proto, -1, payload);
    DrainQueue(b.queue, b.pool);
  };
  for (int i = 0; i < 50; ++i) packet();  // warm-up: the reception has begun
  const uint64_t allocs = BenchAllocCount();
  const BenchClock::time_point t0 = BenchClock::now();
  for (auto _ : state) packet();
  const double result = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  state.counters["allocs_per_packet"] =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(state.iterations());
  state.counters["baseline_us"] = baseline;
  state.counters["result_us"] = result;
  state.counters["ratio"] = result / baseline;
}

// A loopback peer that reads and drops everything until the client closes.
class DrainPeer {
 public:
  DrainPeer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      port = 0;
      return;
    }
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  ~DrainPeer() {
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  uint16_t port = 0;

 private:
  int listen_ = -1;
  std::thread thread_;
};

void BM_SpeechTransmitPacket(benchmark::State& state) {
  static const Tone tone;
  // Baseline: 10 bare encodes.
  gsm g = BareContext();
  int16_t s[320];
  uint8_t pair[65];
  int blk = 0;
  auto bare = [&] {
    for (int j = 0; j < 5; ++j) {
      std::memcpy(s, tone.samples[(blk + j) % 25], sizeof s);
      gsm_encode(g, s, pair);
      gsm_encode(g, s + 160, pair + 32);
    }
    blk = (blk + 5) % 25;
    benchmark::DoNotOptimize(pair);
  };
  for (int i = 0; i < 200; ++i) bare();
  const double baseline = MicrosPerRun(2000, bare);
  gsm_destroy(g);

  DrainPeer peer;
  if (peer.port == 0) {
    state.SkipWithError("no loopback peer");
    return;
  }
  ProtoBench b(nullptr);
  TZUVConnection& conn = TA::Connection(b.proto);
  conn.SetHost(u"127.0.0.1");
  conn.SetPort(peer.port);
  conn.Connect();
  TA::SetState(b.proto, PROTO_STATE_TX);
  TA::SetTxCounters(b.proto, 0, true);
  // Five captured blocks per packet, taken from the pool and filled once.
  std::vector<void*> blocks;
  uint32_t tick = 1000;
  auto packet = [&] {
    for (int j = 0; j < 5; ++j) {
      void* p = nullptr;
      b.pool.FreeList.GetArray(&p, 1);
      Pcm16ToFloat(tone.samples[(blk + j) % 25], static_cast<float*>(p), 320);
      b.capture.Push(p);
    }
    blk = (blk + 5) % 25;
    TA::SetPassTick(b.proto, tick += 200);
    TA::TransmitPacing(b.proto);
  };
  for (int i = 0; i < 50; ++i) packet();
  const uint64_t allocs = BenchAllocCount();
  const uint64_t writes = b.writes;
  const BenchClock::time_point t0 = BenchClock::now();
  for (auto _ : state) packet();
  const double result = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count() /
                        static_cast<double>(state.iterations());
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(BenchAllocCount() - allocs) / n;
  state.counters["writes_per_packet"] = static_cast<double>(b.writes - writes) / n;
  state.counters["baseline_us"] = baseline;
  state.counters["result_us"] = result;
  state.counters["ratio"] = result / baseline;
  TA::FlushTx(b.proto);
  conn.Close();
}

}  // namespace

BENCHMARK(BM_SpeechReceivePacket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpeechTransmitPacket)->Unit(benchmark::kMicrosecond);
