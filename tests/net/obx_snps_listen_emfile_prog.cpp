// Helper program of the listener tests: runs a listener in a process whose
// descriptor table is full, so that accept fails with EMFILE. Prints one line
// per check and "ALL OK" at the end; exits 1 at the first failed check.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "net/obx_snps_listen_thread.h"
#include "tests/net/listen_test_util.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_errors;
std::vector<int> g_accepted;

size_t ErrorCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_errors.size();
}

size_t AcceptedCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_accepted.size();
}

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) std::_Exit(1);
}

bool WaitUntil(const std::function<bool()>& pred, int bound_ms) {
  const uint32_t start = GetTickMs();
  while (!pred()) {
    if (TicksElapsed(start, GetTickMs()) >= static_cast<uint32_t>(bound_ms)) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Occupies every free descriptor slot; released by Release.
struct Filler {
  std::vector<int> fds;
  void Fill() {
    for (;;) {
      const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds.push_back(fd);
    }
  }
  void Release() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Client sockets made while descriptors were still free, so that clients can
// connect while the table is full.
struct Clients {
  std::vector<int> spare;
  std::vector<int> used;
  void Reserve(int n) {
    for (int i = 0; i < n; ++i) spare.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  // One connection attempt from a reserved socket; the socket is kept either
  // way, so that no descriptor is freed while the table must stay full.
  bool Connect(const std::string& port) {
    if (spare.empty()) return false;
    const int fd = spare.back();
    spare.pop_back();
    used.push_back(fd);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void CloseUsed() {
    for (int fd : used) ::close(fd);
    used.clear();
  }
};

}  // namespace

int main() {
  const std::string port = listentest::FreePort();
  TSynapseListenerThread l(0);
  l.OnError = [](TSynapseListenerThread&, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_errors.push_back(text);
  };
  // A restart that cannot set the port up again is shown, so a failure
  // says why.
  l.OnSetupFailed = [](TSynapseListenerThread&, const TSynapseBinding&, const std::string& text) {
    std::printf("restart set-up failed: %s\n", text.c_str());
    std::fflush(stdout);
  };
  l.AddBinding("emfile", "127.0.0.1", port, false, false, [](int fd, const TAcceptInfo&) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_accepted.push_back(fd);
  });
  l.Start();
  l.StartListening();
  Check(WaitUntil([&] { return l.Listening(); }, 10000), "listening");

  // A small table keeps filling it cheap.
  rlimit lim = {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  Check(setrlimit(RLIMIT_NOFILE, &lim) == 0, "descriptor limit lowered");

  Clients clients;
  clients.Reserve(80);
  Filler filler;
  filler.Fill();

  // Phase 1: clients keep arriving while no descriptor is free. Each accept
  // fails; the listener must report it about once per pause, not spin.
  const uint32_t window_ms = 2500;
  const uint32_t start = GetTickMs();
  while (TicksElapsed(start, GetTickMs()) < window_ms) {
    clients.Connect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t errors = ErrorCount();
  std::printf("errors in %u ms: %zu\n", window_ms, errors);
  Check(errors >= 1 && errors <= window_ms / kListenerRestartPauseMs + 2,
        "about one report per pause");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Check(g_errors[0] == "accept: Socket error (24): Too many open files",
          "report text: " + g_errors[0]);
  }

  // Phase 2: with descriptors free again a new client is accepted.
  filler.Release();
  clients.CloseUsed();
  Check(WaitUntil(
            [&] {
              const int c = listentest::ConnectTo("127.0.0.1", port);
              if (c < 0) return false;
              const bool got = WaitUntil([] { return AcceptedCount() > 0; }, 500);
              ::close(c);
              return got;
            },
            10000),
        "a client is accepted once descriptors are free");

  // Phase 3: a stop during the pause takes effect at once, and no restart
  // follows it.
  filler.Fill();
  size_t before = ErrorCount();
  Check(WaitUntil(
            [&] {
              clients.Connect(port);
              return ErrorCount() > before;
            },
            10000),
        "accept fails again");
  Check(WaitUntil([&] { return l.RestartPending(); }, 2000), "restart pending");
  // Free descriptors before the next calls: the sanitizers' own memory
  // checks need one. Freeing them does not end the pause.
  filler.Release();
  std::atomic<int> stopped{0};
  l.SetStoppedCallback([&](TSynapseListenerThread&) { ++stopped; });
  uint32_t asked = GetTickMs();
  l.StopListening();
  Check(WaitUntil([&] { return stopped.load() == 1; }, 5000), "stopped callback");
  const uint32_t stop_ms = TicksElapsed(asked, GetTickMs());
  std::printf("stop took %u ms\n", stop_ms);
  Check(stop_ms < kListenerRestartPauseMs / 2, "stop ends the pause");
  Check(!l.RestartPending() && !l.Listening(), "no restart after a stop");

  // Phase 4: listening again, then running out again; the end of the thread
  // comes at once during the pause.
  clients.CloseUsed();
  l.StartListening();
  Check(WaitUntil([&] { return l.Listening(); }, 5000), "listening again");
  clients.Reserve(20);
  filler.Fill();
  before = ErrorCount();
  Check(WaitUntil(
            [&] {
              clients.Connect(port);
              return ErrorCount() > before;
            },
            10000),
        "accept fails once more");
  Check(WaitUntil([&] { return l.RestartPending(); }, 2000), "restart pending again");
  filler.Release();
  asked = GetTickMs();
  l.Terminate();
  l.WaitFor();
  const uint32_t end_ms = TicksElapsed(asked, GetTickMs());
  std::printf("end took %u ms\n", end_ms);
  Check(l.Finished() && end_ms < kListenerRestartPauseMs / 2, "terminate ends the pause");

  filler.Release();
  clients.CloseUsed();
  for (int fd : clients.spare) ::close(fd);
  for (int fd : g_accepted) ::close(fd);
  std::printf("ALL OK\n");
  return 0;
}
