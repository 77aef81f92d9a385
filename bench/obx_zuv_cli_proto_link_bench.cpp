// The running protocol thread on a logged-in link to an in-process loopback
// peer (the benchmark thread plays the server, so no scripted server's own
// latency is measured):
// - keep-alive latency: from the peer's write of marker 0 to "P\r\n" at the
//   peer, against a bare ping-pong of TCP loopback sockets that idles as
//   long as the marker's trip before each round trip;
// - receive path: from the peer's write of a speech packet to its five data
//   records in the play queue (OnPlayData wakes the benchmark), against 10
//   bare gsm_decode calls plus the ping-pong;
// - idle cost: passes, sleeps and CPU time of the protocol thread per second,
//   logged in with one marker 0 a second and disconnected.
// Each reports median and p99 (or rates) as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_alloc_counter.h"
#include "bench/proto_bench_events.h"
#include "foundation/containers/obx_pool_buffers.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/waiters/obx_waiter2_linux.h"
#include "net/obx_zuv_conn_mk.h"
#include "proto/obx_zuv_cli_proto.h"
#include "proto/obx_zuv_link_attr.h"
#include "proto/obx_zuv_logininfo.h"
#include "proto/obx_zuv_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIoBoundMs = 5000;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median and 99th percentile of samples (sorted in place).
struct Spread {
  double Median = 0, P99 = 0;
};
Spread SpreadOf(std::vector<double>& v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.Median = v[v.size() / 2];
  s.P99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// ---- Plain socket helpers of the peer (blocking, bounded by poll).

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WaitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool WriteAll(int fd, const std::string& s) {
  return WriteAll(fd, s.data(), s.size());
}

bool ReadExact(int fd, void* data, size_t n, int ms = kIoBoundMs) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    if (!WaitIn(fd, ms)) return false;
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One line without its CR LF, read byte by byte (login only).
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (ReadExact(fd, &c, 1)) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
  }
  return false;
}

// A listening socket on an ephemeral loopback port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return port_; }
  // The next connection (TCP_NODELAY on), or -1 after the bound.
  int Accept() {
    if (port_ == 0 || !WaitIn(fd_, kIoBoundMs)) return -1;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) NoDelay(c);
    return c;
  }
  // A client socket connected to this listener (TCP_NODELAY on).
  int Dial() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (c >= 0) close(c);
      return -1;
    }
    NoDelay(c);
    return c;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The baseline: round trips over a TCP loopback pair, the echo side blocked
// in poll and read as the protocol thread is in its wait. One trip: ping
// bytes out, three bytes back.
class PingPair {
 public:
  explicit PingPair(size_t ping) : ping_(ping), out_(ping, '\0') {
    a_ = l_.Dial();
    b_ = a_ >= 0 ? l_.Accept() : -1;
    if (b_ < 0) return;
    echo_ = std::thread([this] {
      std::vector<char> buf(ping_);
      while (ReadExact(b_, buf.data(), ping_, -1) && WriteAll(b_, "P\r\n", 3)) {
      }
    });
  }
  ~PingPair() {
    if (a_ >= 0) shutdown(a_, SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }
  PingPair(const PingPair&) = delete;
  PingPair& operator=(const PingPair&) = delete;
  // One round trip in microseconds; negative when it failed.
  double Trip() {
    char back[3];
    const Clock::time_point t0 = Clock::now();
    if (b_ < 0 || !WriteAll(a_, out_.data(), ping_) || !ReadExact(a_, back, 3)) return -1;
    return Micros(Clock::now() - t0);
  }

 private:
  size_t ping_;
  std::vector<char> out_;
  Listener l_;
  int a_ = -1, b_ = -1;
  std::thread echo_;
};

// Back-to-back round trips after a warm-up, in microseconds.
std::vector<double> PingPong(size_t ping, int trips) {
  std::vector<double> us;
  PingPair pair(ping);
  us.reserve(static_cast<size_t>(trips));
  for (int i = 0; i < trips + 200; ++i) {
    const double t = pair.Trip();
    if (t < 0) break;
    if (i >= 200) us.push_back(t);
  }
  return us;
}

class NoAnswers : public TZUVEngineAnswers {
 public:
  void PostChannelAnswer(TZUVChannelCommandAnswer, const void*, int32_t) override {}
  void PostChannelAnswerText(const void*, int32_t, const std::string&) override {}
};

// The engine's objects, a protocol thread aimed at the listener, and the
// benchmark thread as its server. Events of the protocol thread that a
// benchmark waits for wake `waiter`; the thread's ids are caught at login.
class LinkBench {
 public:
  LinkBench() : maker_(setup_.Internet) {
    setup_.Auth.Callsign = u"N0CALL";
    setup_.Auth.OperatorName = u"Joe";
    setup_.Auth.EMailAddress = u"joe@example.org";
    setup_.Auth.Password = u"secret";
    setup_.Auth.City = u"Springfield";
    setup_.Auth.Country = u"US";
    server_.SetHost(u"127.0.0.1");
    server_.SetPort(listener_.Port());
    login_info_ = std::make_unique<TZUVLoginInfo>(setup_.Auth);
    login_info_->SetPasswordInUse(setup_.Auth.Password, u"127.0.0.1", listener_.Port());
    attr_.SetServer(&server_);
    attr_.SetLoginInfo(login_info_.get());
    attr_.SetNetworkName(u"TEST");
    proto_ = std::make_unique<TZUVProtocol>(answers_, capture_, pool_, queue_, setup_, maker_,
                                            std::u16string());
    TZUVProtocolEvents e = benchproto::QuietEvents([this](const std::u16string& text) {
      std::lock_guard<std::mutex> lock(error_lock_);
      if (error_.empty()) error_ = text;
    });
    e.OnLoginDone = [this] {
      tid_.store(static_cast<int64_t>(syscall(SYS_gettid)), std::memory_order_release);
      thread_.store(pthread_self(), std::memory_order_release);
      waiter->Wake();
    };
    e.OnPlayData = [this] { waiter->Wake(); };
    e.OnDisconnected = [this] { waiter->Wake(); };
    proto_->SetEvents(e);
    proto_->SetLinkAttr(&attr_);
  }
  ~LinkBench() {
    proto_.reset();  // ends the link and joins the thread
    if (peer_ >= 0) close(peer_);
    queue_.Clear();
  }
  LinkBench(const LinkBench&) = delete;
  LinkBench& operator=(const LinkBench&) = delete;

  // Starts the thread and plays the server's side of a login: the answer to
  // the "CT:" line, then a one-name networks list once "RX0" came. Empty
  // when logged in, else what went wrong.
  std::string Login() {
    proto_->EnableAudioReceive();
    proto_->SetConnectTarget(u"127.0.0.1", listener_.Port(), u"TEST", kZuvProxyModeDirect);
    proto_->Start();
    proto_->Connect();
    peer_ = listener_.Accept();
    if (peer_ < 0) return "no connection from the protocol thread";
    std::string line;
    if (!ReadLine(peer_, line) || line.compare(0, 3, "CT:") != 0) return "no CT: line";
    if (!WriteAll(peer_,
                  "2014004\r\n<SV>2014004</SV><AL>OK</AL><SEF>0</SEF><ID>17</ID>"
                  "<NT>TEST</NT>\r\n")) {
      return "answer not written";
    }
    do {
      if (!ReadLine(peer_, line)) return "no ready line";
    } while (line != "RX0");
    if (!WriteAll(peer_, std::string("\x05", 1) + "1\r\nTEST\r\n")) return "networks not written";
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kIoBoundMs);
    while (!proto_->IsLoggedIn() || tid_.load(std::memory_order_acquire) == 0) {
      if (Clock::now() > end) return "not logged in: " + Error();
      waiter->WaitWakeup(100);
    }
    waiter->WaitWakeup(0);  // the login's wake, if still pending
    return std::string();
  }

  // Disconnects and waits until the thread is in its idle wait.
  bool Disconnect() {
    proto_->RequestDisconnect();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kIoBoundMs);
    while (proto_->State() != PROTO_STATE_DISCONNECTED) {
      if (Clock::now() > end) return false;
      waiter->WaitWakeup(100);
    }
    return true;
  }

  std::string Error() {
    std::lock_guard<std::mutex> lock(error_lock_);
    std::string s;
    for (char16_t c : error_) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
  }
  // CPU time of the protocol thread, in microseconds.
  double ThreadCpuUs() const {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.load(std::memory_order_acquire), &id) != 0 ||
        clock_gettime(id, &ts) != 0) {
      return 0;
    }
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }
  // Times the protocol thread went to sleep (voluntary context switches).
  uint64_t ThreadSleeps() const {
    std::ifstream f("/proc/self/task/" + std::to_string(tid_.load()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
        return std::stoull(line.substr(24));
      }
    }
    return 0;
  }

  TZUVProtocol& Proto() { return *proto_; }
  TZUVQueueFlat& Queue() { return queue_; }
  TObxPoolBuffers& Pool() { return pool_; }
  int Peer() const { return peer_; }

  std::unique_ptr<TWaiter2LinuxEventfd> waiter = CreateEventWaiter(0);

 private:
  TZUVSetupData setup_;
  NoAnswers answers_;
  TObxPoolBuffers pool_{BlockSizeForRate(8000), 750};
  TObxPoolFifo capture_{&pool_, 250};
  TZUVQueueFlat queue_{1500, &pool_};
  TZUVConnectionMaker maker_;
  Listener listener_;
  TZUVServer server_;
  std::unique_ptr<TZUVLoginInfo> login_info_;
  TZUVLinkAttr attr_;
  std::mutex error_lock_;
  std::u16string error_;
  std::atomic<int64_t> tid_{0};
  std::atomic<pthread_t> thread_{};
  int peer_ = -1;
  std::unique_ptr<TZUVProtocol> proto_;
};

// Keep-alive: a "P" goes out only when more than 450 ms passed since the
// client's last write, so markers are spaced more than 470 ms apart and the
// count of iterations is fixed. The iteration time is the latency itself.
constexpr int kKeepAliveTrips = 20;
constexpr std::chrono::milliseconds kKeepAliveIdle(470);

void BM_ProtoKeepAliveLatency(benchmark::State& state) {
  // The hot baseline: back-to-back trips, both sides warm.
  std::vector<double> hot = PingPong(1, 5000);
  const Spread h = SpreadOf(hot);

  LinkBench link;
  const std::string err = link.Login();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  // The baseline the ratio is taken against: the same sockets' trip after
  // the same idle as the marker's, so both start from threads that slept
  // equally long (caches and wake-up paths as cold on both sides).
  PingPair paced(1);
  std::vector<double> us, cold;
  char got[3];
  for (auto _ : state) {
    std::this_thread::sleep_for(kKeepAliveIdle);  // pacing, not sync
    cold.push_back(paced.Trip());
    std::this_thread::sleep_for(kKeepAliveIdle);  // pacing, not sync
    const Clock::time_point t0 = Clock::now();
    if (!WriteAll(link.Peer(), "\x00", 1) || !ReadExact(link.Peer(), got, 3) ||
        std::memcmp(got, "P\r\n", 3) != 0) {
      state.SkipWithError(("no keep-alive: " + link.Error()).c_str());
      return;
    }
    const double t = Micros(Clock::now() - t0);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  const Spread r = SpreadOf(us);
  const Spread c = SpreadOf(cold);
  state.counters["baseline_median_us"] = c.Median;
  state.counters["baseline_p99_us"] = c.P99;
  state.counters["hot_baseline_median_us"] = h.Median;
  state.counters["median_us"] = r.Median;
  state.counters["p99_us"] = r.P99;
  state.counters["extra_median_us"] = r.Median - c.Median;
  state.counters["ratio"] = c.Median > 0 ? r.Median / c.Median : 0.0;
}

// A speech packet's five pairs, of a voice-band sweep.
struct SweepPairs {
  uint8_t bytes[325];
  SweepPairs() {
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
    int16_t s[320];
    for (int b = 0; b < 5; ++b) {
      for (int i = 0; i < 320; ++i) {
        const double t = (b * 320 + i) / 8000.0;
        s[i] = static_cast<int16_t>(9000 * std::sin(2 * 3.14159265 * (600 * t + 150 * t * t)));
      }
      gsm_encode(g, s, bytes + b * 65);
      gsm_encode(g, s + 160, bytes + b * 65 + 32);
    }
    gsm_destroy(g);
  }
};

// Play-queue records drained; returns the data records among them.
int DrainData(TZUVQueueFlat& q, TObxPoolBuffers& pool) {
  int data = 0;
  TZUVQueueFlatRecord r;
  while (q.Get(r)) {
    if (r.Kind == QCMD_PLAY_DATA) ++data;
    if (r.Block != nullptr) pool.FreeList.Put(r.Block);
    r.Block = nullptr;
  }
  return data;
}

constexpr int kReceiveTrips = 3000;

void BM_ProtoReceivePathLoopback(benchmark::State& state) {
  static const SweepPairs pairs;
  // Marker, talker index 1 (no client list: an unnamed talker), five pairs.
  std::string packet("\x02\x00\x01", 3);
  packet.append(reinterpret_cast<const char*>(pairs.bytes), 325);

  // Baseline: 10 bare decodes, plus the ping-pong with a packet-sized ping.
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  int16_t out[320];
  uint8_t bytes[325];
  std::memcpy(bytes, pairs.bytes, sizeof bytes);
  auto bare = [&] {
    for (int j = 0; j < 5; ++j) {
      gsm_decode(g, bytes + j * 65, out);
      gsm_decode(g, bytes + j * 65 + 33, out + 160);
    }
    benchmark::DoNotOptimize(out);
  };
  for (int i = 0; i < 200; ++i) bare();
  const Clock::time_point d0 = Clock::now();
  for (int i = 0; i < 5000; ++i) bare();
  const double decode_us = Micros(Clock::now() - d0) / 5000;
  gsm_destroy(g);
  std::vector<double> ping = PingPong(packet.size(), 5000);
  const Spread p = SpreadOf(ping);

  LinkBench link;
  const std::string err = link.Login();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  int bad = 0;
  auto trip = [&] {
    if (!WriteAll(link.Peer(), packet)) return false;
    if (link.waiter->WaitWakeup(kIoBoundMs) != wr_Interrupt) return false;
    if (DrainData(link.Queue(), link.Pool()) != 5) ++bad;
    return true;
  };
  for (int i = 0; i < 100; ++i) {  // warm-up: the reception has begun
    if (!trip()) {
      state.SkipWithError(("no play data: " + link.Error()).c_str());
      return;
    }
  }
  bad = 0;
  std::vector<double> us;
  us.reserve(kReceiveTrips);
  const uint64_t allocs = BenchAllocCount();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!trip()) {
      state.SkipWithError(("no play data: " + link.Error()).c_str());
      return;
    }
    const double t = Micros(Clock::now() - t0);
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  const double allocs_per_packet =
      static_cast<double>(BenchAllocCount() - allocs) / static_cast<double>(us.size());
  const Spread r = SpreadOf(us);
  const double baseline = decode_us + p.Median;
  state.counters["decode_us"] = decode_us;
  state.counters["pingpong_median_us"] = p.Median;
  state.counters["baseline_us"] = baseline;
  state.counters["median_us"] = r.Median;
  state.counters["p99_us"] = r.P99;
  state.counters["ratio"] = r.Median / baseline;
  state.counters["allocs_per_packet"] = allocs_per_packet;
  state.counters["packets_not_5_blocks"] = bad;
}

// Idle cost over a few seconds: passes of the main loop, sleeps of the
// thread and its CPU time, per second.
constexpr int kIdleSeconds = 3;

struct IdleSample {
  uint64_t Passes, Sleeps;
  double CpuUs;
  Clock::time_point At;
};
IdleSample Sample(LinkBench& link) {
  return {link.Proto().TotalPasses(), link.ThreadSleeps(), link.ThreadCpuUs(), Clock::now()};
}
void ReportIdle(benchmark::State& state, const IdleSample& a, const IdleSample& b) {
  const double s = std::chrono::duration<double>(b.At - a.At).count();
  state.SetIterationTime(s);
  state.counters["passes_per_s"] = static_cast<double>(b.Passes - a.Passes) / s;
  state.counters["sleeps_per_s"] = static_cast<double>(b.Sleeps - a.Sleeps) / s;
  state.counters["cpu_us_per_s"] = (b.CpuUs - a.CpuUs) / s;
}

void BM_ProtoIdleLoggedIn(benchmark::State& state) {
  LinkBench link;
  const std::string err = link.Login();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  char got[3];
  for (auto _ : state) {
    const IdleSample a = Sample(link);
    // Markers in the middle of each second, so the window holds each one's
    // wake and the sleep after it.
    for (int i = 0; i < kIdleSeconds; ++i) {
      std::this_thread::sleep_until(a.At + std::chrono::milliseconds(500 + 1000 * i));
      // More than 450 ms since the last write: each marker gets its "P".
      if (!WriteAll(link.Peer(), "\x00", 1) || !ReadExact(link.Peer(), got, 3)) {
        state.SkipWithError(("link lost: " + link.Error()).c_str());
        return;
      }
    }
    std::this_thread::sleep_until(a.At + std::chrono::seconds(kIdleSeconds));
    ReportIdle(state, a, Sample(link));
  }
}

void BM_ProtoIdleDisconnected(benchmark::State& state) {
  LinkBench link;
  const std::string err = link.Login();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  if (!link.Disconnect()) {
    state.SkipWithError("not disconnected");
    return;
  }
  for (auto _ : state) {
    const IdleSample a = Sample(link);
    std::this_thread::sleep_until(a.At + std::chrono::seconds(kIdleSeconds));
    ReportIdle(state, a, Sample(link));
  }
}

}  // namespace

BENCHMARK(BM_ProtoKeepAliveLatency)
    ->Iterations(kKeepAliveTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtoReceivePathLoopback)
    ->Iterations(kReceiveTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtoIdleLoggedIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoIdleDisconnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
