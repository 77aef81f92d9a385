// The listener thread on 127.0.0.1 and ::1 with real clients: bindings and
// their IP versions, a taken port, many clients at once, stop, start and
// end, recovery after a failure, and running out of descriptors (in a child
// process with a lowered limit).
#include "net/obx_snps_listen_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/obx_tick.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/test_support.h"

namespace {

using listentest::ConnectTo;
using listentest::FreePort;
using listentest::Ipv6LoopbackAvailable;

// What the handlers saw, shared with the listener thread.
struct Recorder {
  // Guards the vectors below: the listener's callbacks fill them on its own thread while the test
  // thread reads them. The atomic counters can be polled without it.
  std::mutex m;
  // The accepted descriptors belong to the Recorder from here on and stay open until it is
  // destroyed.
  std::vector<std::pair<int, TAcceptInfo>> accepted;
  std::vector<std::string> errors;
  std::vector<std::string> setup_failed;  // "name|error"
  std::vector<std::string> started;       // "name|address"
  std::vector<std::string> stopped;
  std::atomic<int> listening_started{0};
  // Hook does not touch this counter. Tests that need it raise it from their own
  // SetStoppedCallback lambda.
  std::atomic<int> stopped_callbacks{0};
  std::atomic<int> thread_ended{0};

  // Takes no lock, because the tests declare the listener after the Recorder or in an inner scope.
  // The listener is therefore destroyed first, and its thread has ended before this runs.
  ~Recorder() {
    for (auto& a : accepted) ::close(a.first);
  }
  // The returned handler captures this, so the Recorder has to outlive the listener that holds it.
  TSynapseAcceptHandler Accept() {
    return [this](int fd, const TAcceptInfo& info) {
      std::lock_guard<std::mutex> lock(m);
      accepted.emplace_back(fd, info);
    };
  }
  // Takes the lock itself so that it can be polled from WaitFor. Calling it while m is held would
  // deadlock, since std::mutex is not recursive; code that already holds the lock reads
  // accepted.size() directly.
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> lock(m);
    return accepted.size();
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(m);
    return errors.size();
  }
  // Must run before Start, so that the callbacks are in place before the thread can call them. A
  // test that wants its own version of a callback assigns it after this call.
  void Hook(TSynapseListenerThread& l) {
    l.OnError = [this](TSynapseListenerThread&, const std::string& text) {
      std::lock_guard<std::mutex> lock(m);
      errors.push_back(text);
    };
    l.OnSetupFailed = [this](TSynapseListenerThread&, const TSynapseBinding& b,
                             const std::string& error) {
      std::lock_guard<std::mutex> lock(m);
      setup_failed.push_back(b.Name + "|" + error);
    };
    l.OnBindingStarted = [this](TSynapseListenerThread&, const TSynapseBinding& b) {
      std::lock_guard<std::mutex> lock(m);
      started.push_back(b.Name + "|" + b.Address);
    };
    l.OnBindingStopped = [this](TSynapseListenerThread&, const TSynapseBinding& b) {
      std::lock_guard<std::mutex> lock(m);
      stopped.push_back(b.Name + "|" + b.Address);
    };
    l.OnListeningStarted = [this](TSynapseListenerThread&) { ++listening_started; };
    l.OnThreadEnded = [this](TSynapseListenerThread&) { ++thread_ended; };
  }
};

// Polls a condition that another thread will make true. It is unrelated to the listener's WaitFor
// member, which waits for the thread to end.
bool WaitFor(const std::function<bool()>& pred) {
  return testsupport::WaitUntil(pred);
}

TEST(ListenerBindings, LoopbackBindingsFollowTheIpVersions) {
  const struct {
    TSynapseListenerIPVersions versions;
    std::vector<std::string> addresses;
  } cases[] = {
      {ipver_46, {"::1", "127.0.0.1"}},
      {ipver_6, {"::1"}},
      {ipver_4, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    // This listener is not started, so the null handler is enough and port 10022 need not be free.
    TSynapseListenerThread l(0);
    l.AddLoopbackBindings("cmd", "10022", c.versions, nullptr);
    ASSERT_EQ(l.BindingCount(), c.addresses.size());
    // The order counts as well as the content: with ipver_46 the IPv6 binding is at index 0 and
    // the IPv4 one at index 1.
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      const TSynapseBinding& b = l.BindingAt(i);
      const bool v6 = c.addresses[i] == "::1";
      EXPECT_EQ(b.Name, "cmd");
      EXPECT_EQ(b.Address, c.addresses[i]);
      EXPECT_EQ(b.Port, "10022");
      EXPECT_EQ(b.IPv6, v6 ? 1 : 0);
      // The IPv6 loopback binding is v6-only, so it leaves the same port free for the separate
      // IPv4 binding.
      EXPECT_EQ(b.IPv6Only, v6 ? 1 : 0);
      // A binding has no descriptor until listening starts.
      EXPECT_EQ(b.Socket(), -1);
    }
  }
}

TEST(ListenerBindings, DefaultsOfANewListener) {
  TSynapseListenerThread l(kListenerReportBindings);
  EXPECT_EQ(l.Backlog, 1024);
  // The constructor argument ends up in Options. Reporting of bindings is bit zero, hence the
  // value 1.
  EXPECT_EQ(l.Options, 1u);
  EXPECT_FALSE(l.Running());
  EXPECT_FALSE(l.Listening());
  EXPECT_EQ(l.BindingCount(), 0u);
}

// Each loopback binding accepts on its own address and tells the handler
// both ends and its name.
TEST(ListenerThreaded, EachIpVersionListensWhereItShould) {
  const bool v6 = Ipv6LoopbackAvailable();
  for (TSynapseListenerIPVersions versions : {ipver_46, ipver_4, ipver_6}) {
    // Without IPv6 the v6-only round has nothing to listen on. The ipver_46 round still runs,
    // because its IPv4 binding is enough for listening to start.
    if (versions == ipver_6 && !v6) continue;
    SCOPED_TRACE(static_cast<int>(versions));
    Recorder rec;
    TSynapseListenerThread l(0);
    rec.Hook(l);
    // One port serves both families, so the checks on refused addresses below cannot be satisfied
    // merely by a different port number.
    const std::string port = FreePort();
    l.AddLoopbackBindings("cmd", port, versions, rec.Accept());
    l.Start();
    l.StartListening();
    ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 1; }));
    std::vector<std::string> reachable;
    std::vector<std::string> refused;
    (versions != ipver_4 ? reachable : refused).push_back("::1");
    (versions != ipver_6 ? reachable : refused).push_back("127.0.0.1");
    for (const std::string& address : reachable) {
      if (address == "::1" && !v6) continue;
      const size_t before = rec.AcceptedCount();
      int client_port = 0;
      const int c = ConnectTo(address, port, &client_port);
      ASSERT_GE(c, 0) << address << " errno " << errno;
      ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == before + 1; }));
      {
        // The block ends the lock before the next round, where AcceptedCount takes the same mutex.
        std::lock_guard<std::mutex> lock(rec.m);
        const TAcceptInfo& info = rec.accepted.back().second;
        EXPECT_EQ(info.RemoteAddress, address);
        // The client's local port, as ConnectTo returned it, must be what the listener sees as the
        // remote port. This ties the record to this very connection.
        EXPECT_EQ(info.RemotePort, client_port);
        EXPECT_EQ(info.LocalAddress, address);
        EXPECT_EQ(std::to_string(info.LocalPort), port);
        EXPECT_EQ(info.BindingName, "cmd");
      }
      ::close(c);
    }
    for (const std::string& address : refused) {
      if (address == "::1" && !v6) continue;
      // Nothing may listen on the other family's address, so the connect has to fail at once.
      EXPECT_EQ(ConnectTo(address, port), -1) << address;
    }
    EXPECT_EQ(rec.ErrorCount(), 0u);
  }
}

TEST(ListenerThreaded, AddBindingWhileListeningRaises) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  l.AddBinding("a", "127.0.0.1", FreePort(), false, false, rec.Accept());
  l.Start();
  l.StartListening();
  // Adding a binding is refused because of the listening state, so the test must wait for that
  // state; a call made earlier could still succeed.
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  try {
    l.AddBinding("b", "127.0.0.1", FreePort(), false, false, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Already listening");
  }
  // The refused binding must not have been appended before the exception was thrown.
  EXPECT_EQ(l.BindingCount(), 1u);
}

TEST(ListenerThreaded, ATakenPortFailsOnlyItsBinding) {
  // Another socket holds the port.
  const std::string taken = FreePort();
  // A listening socket, not merely a bound one: on Linux it keeps others off the address and port
  // even if they set SO_REUSEADDR.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(taken)));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  Recorder rec;
  TSynapseListenerThread l(kListenerReportBindings);
  rec.Hook(l);
  const std::string free_port = FreePort();
  l.AddBinding("busy", "127.0.0.1", taken, false, false, rec.Accept());
  l.AddBinding("free", "127.0.0.1", free_port, false, false, rec.Accept());
  l.Start();
  l.StartListening();
  // Listening counts as started although one of the two bindings failed; one working binding is
  // enough.
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.m);
    // Comparing the whole vector also shows that the failure was reported once, and for "busy"
    // alone.
    EXPECT_EQ(rec.setup_failed,
              std::vector<std::string>{"busy|Bind: Socket error (98): Address already in use"});
    EXPECT_EQ(rec.started, std::vector<std::string>{"free|127.0.0.1"});
  }
  const int c = ConnectTo("127.0.0.1", free_port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.accepted[0].second.BindingName, "free");
  }
  ::close(c);
  ::close(holder);
}

TEST(ListenerThreaded, AnUnresolvableAddressFailsItsBinding) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  // The .invalid top-level domain is reserved and does not resolve, so this does not depend on the
  // machine's DNS set-up.
  l.AddBinding("nowhere", "no-such-host.invalid", FreePort(), false, false, rec.Accept());
  // A valid IPv6 address, but the binding asks for IPv4, so the lookup finds nothing of that
  // family and ends with the same error text.
  l.AddBinding("v6-text-on-v4", "::1", FreePort(), false, false, rec.Accept());
  l.Start();
  l.StartListening();
  // Polls the vector under its own short lock; the listener thread needs the mutex between polls
  // to add its entries.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(rec.m);
    return rec.setup_failed.size() == 2;
  }));
  // Declared after the listener, so it is released before the listener's destructor runs. Held any
  // longer, it could block a callback on the thread that the destructor is ending.
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_EQ(rec.setup_failed,
            (std::vector<std::string>{"nowhere|Bind: Socket error: Host not found",
                                      "v6-text-on-v4|Bind: Socket error: Host not found"}));
  // With no binding left, the listener does not enter the listening state and OnListeningStarted
  // is not called.
  EXPECT_FALSE(l.Listening());
  EXPECT_EQ(rec.listening_started.load(), 0);
}

TEST(ListenerThreaded, DualStackWildcardIsReportedTwice) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 on this machine";
  Recorder rec;
  TSynapseListenerThread l(kListenerReportBindings);
  rec.Hook(l);
  const std::string port = FreePort();
  // The first flag asks for IPv6 and the second, v6-only, is off. One binding therefore serves
  // both families, unlike the loopback bindings, which use a binding for each.
  l.AddBinding("any", "::0", port, true, false, rec.Accept());
  l.Start();
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.m);
    // The second entry is the IPv4 side of the same binding: same name, but the IPv4 wildcard as
    // its address.
    EXPECT_EQ(rec.started, (std::vector<std::string>{"any|::0", "any|0.0.0.0"}));
  }
  // IPv4 peers reach it and are shown with their IPv4 address.
  const int c = ConnectTo("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(rec.m);
    // A dual-stack socket sees such a peer as the mapped address ::ffff:127.0.0.1. The handler
    // must get the plain IPv4 text for both ends.
    EXPECT_EQ(rec.accepted[0].second.RemoteAddress, "127.0.0.1");
    EXPECT_EQ(rec.accepted[0].second.LocalAddress, "127.0.0.1");
  }
  ::close(c);
  l.SetStoppedCallback([&](TSynapseListenerThread&) { ++rec.stopped_callbacks; });
  l.StopListening();
  // Waiting for this callback before reading rec.stopped relies on the binding reports being made
  // before it.
  ASSERT_TRUE(WaitFor([&] { return rec.stopped_callbacks.load() == 1; }));
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_EQ(rec.stopped, (std::vector<std::string>{"any|::0", "any|0.0.0.0"}));
}

TEST(ListenerThreaded, WithoutOptionBitZeroNoBindingIsReported) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  l.AddBinding("quiet", "127.0.0.1", FreePort(), false, false, rec.Accept());
  l.Start();
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 1; }));
  // Ending the thread covers both report kinds: the binding was started and then stopped. After
  // WaitFor no further callback can arrive, so the empty vectors are conclusive.
  l.Terminate();
  l.WaitFor();
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_TRUE(rec.started.empty());
  EXPECT_TRUE(rec.stopped.empty());
}

TEST(ListenerThreaded, ManyClientsAtOnceEachGetTheirOwnDescriptor) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  const std::string port = FreePort();
  l.AddBinding("many", "127.0.0.1", port, false, false, rec.Accept());
  l.Start();
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));

  // 8 threads with 16 connections each make 128 clients, well below the default Backlog of 1024.
  constexpr int kThreads = 8;
  constexpr int kEach = 16;
  std::mutex cm;
  std::set<int> client_ports;
  // The client sockets stay open until the end of the test, so no two of them can share a local
  // port towards the same listener.
  std::vector<int> client_fds;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        int local = 0;
        // Connects outside the lock, so the threads really do connect at the same time; the lock
        // covers just the shared containers.
        const int c = ConnectTo("127.0.0.1", port, &local);
        std::lock_guard<std::mutex> lock(cm);
        // A failed connect is left out here and shows up after the join, where the number of
        // descriptors falls short of 128.
        if (c >= 0) {
          client_fds.push_back(c);
          client_ports.insert(local);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read without cm, which is fine because the threads that wrote to it have been joined.
  ASSERT_EQ(client_fds.size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == client_fds.size(); }));
  std::lock_guard<std::mutex> lock(rec.m);
  std::set<int> fds;
  std::set<int> remote_ports;
  for (const auto& a : rec.accepted) {
    fds.insert(a.first);
    remote_ports.insert(a.second.RemotePort);
    EXPECT_EQ(a.second.RemoteAddress, "127.0.0.1");
    EXPECT_EQ(a.second.LocalAddress, "127.0.0.1");
    EXPECT_EQ(std::to_string(a.second.LocalPort), port);
    EXPECT_EQ(a.second.BindingName, "many");
  }
  // The Recorder keeps the accepted descriptors open, so the system cannot reuse a number. Equal
  // sizes mean that no descriptor was handed out twice.
  EXPECT_EQ(fds.size(), rec.accepted.size());
  // Equal sets match the accepted connections to the clients: a lost, repeated or wrongly labelled
  // peer port would make them differ.
  EXPECT_EQ(remote_ports, client_ports);
  for (int c : client_fds) ::close(c);
}

TEST(ListenerThreaded, StopStartAgainAndTerminateWhileListening) {
  Recorder rec;
  TSynapseListenerThread l(kListenerReportBindings);
  rec.Hook(l);
  const std::string port = FreePort();
  l.AddBinding("cycle", "127.0.0.1", port, false, false, rec.Accept());
  l.Start();
  // The thread runs before it listens: Start brings up the thread, and StartListening then opens
  // the bindings.
  EXPECT_TRUE(WaitFor([&] { return l.Running(); }));
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  int c = ConnectTo("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 1; }));

  // Stop: the socket closes and the stopped callback runs once.
  l.SetStoppedCallback([&](TSynapseListenerThread&) { ++rec.stopped_callbacks; });
  l.StopListening();
  ASSERT_TRUE(WaitFor([&] { return rec.stopped_callbacks.load() == 1; }));
  EXPECT_FALSE(l.Listening());
  const int refused = ConnectTo("127.0.0.1", port);
  // Saved at once, because the assertions below may make calls that overwrite errno.
  const int refused_errno = errno;
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(refused_errno, ECONNREFUSED);

  // Start again on the same port.
  l.StartListening();
  // The counter is cumulative, so 2 means that the second start has finished.
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 2; }));
  c = ConnectTo("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 2; }));
  // Starting again must not run the stopped callback a second time.
  EXPECT_EQ(rec.stopped_callbacks.load(), 1);

  // End while listening: the port is given back and the end is reported.
  l.SetStoppedCallback([&](TSynapseListenerThread&) { ++rec.stopped_callbacks; });
  l.Terminate();
  // Returns once the thread has ended, so the checks below need no polling.
  l.WaitFor();
  EXPECT_TRUE(l.Finished());
  EXPECT_FALSE(l.Listening());
  EXPECT_EQ(rec.thread_ended.load(), 1);
  EXPECT_EQ(rec.stopped_callbacks.load(), 2);
  EXPECT_EQ(ConnectTo("127.0.0.1", port), -1);
  std::lock_guard<std::mutex> lock(rec.m);
  // Two starts and two stops: the first pair around StopListening, the second ended by Terminate.
  // Both stop paths report the binding.
  EXPECT_EQ(rec.started, (std::vector<std::string>{"cycle|127.0.0.1", "cycle|127.0.0.1"}));
  EXPECT_EQ(rec.stopped, (std::vector<std::string>{"cycle|127.0.0.1", "cycle|127.0.0.1"}));
  EXPECT_TRUE(rec.errors.empty());
}

TEST(ListenerThreaded, DestroyingARunningListenerEndsIt) {
  Recorder rec;
  const std::string port = FreePort();
  {
    TSynapseListenerThread l(0);
    rec.Hook(l);
    l.AddBinding("gone", "127.0.0.1", port, false, false, rec.Accept());
    l.Start();
    l.StartListening();
    ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  }
  // Checked without polling: the destructor must have waited for the thread, including its
  // OnThreadEnded callback, before returning.
  EXPECT_EQ(rec.thread_ended.load(), 1);
  EXPECT_EQ(ConnectTo("127.0.0.1", port), -1);
}

// A failure in a listening pass is reported once; the listener stops, waits
// the pause and listens again by itself.
TEST(ListenerThreaded, FailureInAPassRestartsAfterThePause) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  const std::string port = FreePort();
  std::atomic<int> calls{0};
  l.AddBinding("flaky", "127.0.0.1", port, false, false, [&](int fd, const TAcceptInfo& info) {
    // fetch_add returns the old value, so just the first call sees 0 and fails. The descriptor
    // does not reach the Recorder in that case, which is why the lambda closes it itself.
    if (calls.fetch_add(1) == 0) {
      ::close(fd);
      throw Exception("handler failed");
    }
    rec.Accept()(fd, info);
  });
  l.Start();
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  int c = ConnectTo("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.ErrorCount() == 1; }));
  // Taken after the poll noticed the error, so slightly later than the real start of the pause.
  // The measured time can come out a little short, and the 50 ms added below allow for that.
  const uint32_t failed_at = GetTickMs();
  {
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.errors[0], "handler failed");
  }
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 2; }));
  EXPECT_GE(TicksElapsed(failed_at, GetTickMs()) + 50, kListenerRestartPauseMs);
  EXPECT_FALSE(l.RestartPending());
  c = ConnectTo("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ::close(c);
  // One and not two: the first client's handler threw before recording anything.
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 1; }));
  EXPECT_EQ(rec.ErrorCount(), 1u);
}

// Holds a TCP port on 127.0.0.1 with a listening socket of its own.
int HoldPort(const std::string& port) {
  // On success the caller owns the returned descriptor and must close it to free the port. On
  // failure the result is -1 and nothing stays open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  // The tests are evaluated left to right, so bind and listen are skipped when an earlier step has
  // failed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A binding that cannot come back after a failure is retried on its own
// after a doubled pause while the others listen; once all are back the pause
// is the short one again.
TEST(ListenerThreaded, BindingMissingAfterARestartIsRetriedWithADoubledPause) {
  Recorder rec;
  TSynapseListenerThread l(0);
  rec.Hook(l);
  // Zero means that no set-up has failed yet. It is atomic because the listener thread writes it
  // and the test thread polls it.
  std::atomic<uint32_t> setup_failed_at{0};
  // Replaces the callback that Hook installed, to note the time as well. It must come after Hook,
  // which would overwrite it, and before Start.
  l.OnSetupFailed = [&](TSynapseListenerThread&, const TSynapseBinding& b,
                        const std::string& error) {
    setup_failed_at = GetTickMs();
    std::lock_guard<std::mutex> lock(rec.m);
    rec.setup_failed.push_back(b.Name + "|" + error);
  };
  const std::string port_a = FreePort();
  const std::string port_b = FreePort();
  // An accept on A fails while fail_a is set.
  std::atomic<bool> fail_a{true};
  l.AddBinding("A", "127.0.0.1", port_a, false, false, [&](int fd, const TAcceptInfo& info) {
    // exchange reads and clears the flag in one step, so setting it fails exactly one accept.
    if (fail_a.exchange(false)) {
      ::close(fd);
      throw Exception("A failed");
    }
    rec.Accept()(fd, info);
  });
  l.AddBinding("B", "127.0.0.1", port_b, false, false, rec.Accept());
  l.Start();
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return rec.listening_started.load() == 1; }));

  int c = ConnectTo("127.0.0.1", port_a);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.ErrorCount() == 1; }));
  // A failure on A takes the whole listener down, B included. B's port can be taken only once that
  // has happened.
  ASSERT_TRUE(WaitFor([&] { return !l.Listening(); }));
  // During the pause another socket takes B's port.
  const int holder = HoldPort(port_b);
  // No client has connected to B so far, so no old connection lingers on its port to hinder the
  // bind.
  ASSERT_GE(holder, 0) << "the listener did not release port B";
  ASSERT_TRUE(WaitFor([&] { return setup_failed_at.load() != 0; }));
  const uint32_t failed_at = setup_failed_at.load();
  {
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.setup_failed,
              std::vector<std::string>{"B|Bind: Socket error (98): Address already in use"});
  }
  // A listens again while B waits for its retry.
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  // Both states hold at once: A is listening while the retry for B is still outstanding.
  EXPECT_TRUE(l.RestartPending());
  c = ConnectTo("127.0.0.1", port_a);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.AcceptedCount() == 1; }));
  ::close(holder);

  // B comes back a doubled pause after its failed set-up.
  ASSERT_TRUE(WaitFor([&] {
    const int fd = ConnectTo("127.0.0.1", port_b);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }));
  // Counted from the failed set-up. With a short pause P the retry is due after 2P, again with 50
  // ms of tolerance.
  EXPECT_GE(TicksElapsed(failed_at, GetTickMs()) + 50, 2 * kListenerRestartPauseMs);
  ASSERT_TRUE(WaitFor([&] { return !l.RestartPending(); }));
  EXPECT_EQ(rec.ErrorCount(), 1u);

  // All back: the next failure waits the short pause again.
  fail_a = true;
  c = ConnectTo("127.0.0.1", port_a);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(WaitFor([&] { return rec.ErrorCount() == 2; }));
  const uint32_t again = GetTickMs();
  // Listening alone is not enough, since it is also true while just one of the bindings is back.
  ASSERT_TRUE(WaitFor([&] { return l.Listening() && !l.RestartPending(); }));
  const uint32_t took = TicksElapsed(again, GetTickMs());
  EXPECT_GE(took + 50, kListenerRestartPauseMs);
  // A pause that was still doubled would take about 2P, so staying 200 ms below that shows that
  // the pause has been reset.
  EXPECT_LT(took, 2 * kListenerRestartPauseMs - 200);
}

// Running out of descriptors must not make the listener spin: it reports the
// accept failure about once per pause, recovers when descriptors are free,
// and still stops and ends during a pause. The helper program lowers its own
// descriptor limit, so it runs as a child process.
TEST(ListenerThreaded, OutOfDescriptorsInAChildProcess) {
  // The redirection sends the child's error output through the same pipe, so a failure message
  // below shows what the child printed.
  const std::string command = testsupport::TestBinDir() + "/obx_snps_listen_emfile_prog 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Zero means that the child exited normally with code 0; death by a signal gives another value.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  // The exit code is not trusted alone: the child must also have reached the point where it prints
  // its final line.
  EXPECT_NE(out.find("ALL OK"), std::string::npos) << out;
}

}  // namespace
