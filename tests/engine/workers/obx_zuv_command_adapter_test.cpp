// The real command thread behind the engine's command port, plugged into the
// rig's factory: the engine's listener hands it connections on the loopback
// only, its requests become the engine's queue records and come back as
// answers on the socket, a second client gets "-BUSY" from the engine, and
// the engine's stop and uptime arrive through the hooks.
#include "engine/workers/obx_zuv_command_adapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/obx_zuv_cli_mngr.h"
#include "tests/app/channel/cmd_thread_rig.h"
#include "tests/net/listen_test_util.h"
#include "tests/support/engine_rig/engine_rig.h"
#include "tests/support/test_support.h"

namespace {

using cmdtest::Client;
using cmdtest::TReadEnd;
using enginetest::EngineRig;
using namespace std::chrono_literals;

// An IPv4 address of this machine that is not a loopback one ("" when none).
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The engine with the real adapter, driven pass by pass on the test's
// thread while the command and listener threads run.
class AdapterRig {
 public:
  explicit AdapterRig(const std::string& command_section, const std::string& system = "")
      : command_port(listentest::FreePort()),
        amplitude_port(listentest::FreePort()),
        rig(enginetest::DefaultIni("[Command]\nCommandPort=" + command_port +
                                   "\nAmplitudePort=" + amplitude_port + "\n" + command_section +
                                   "[System]\n" + system)) {
    rig.Factory.CommandMaker = [this](const TZUVCommandContext& c) {
      TZUVCommandEngineHooks hooks;
      hooks.Abort = [this](const std::u16string& reason) {
        std::lock_guard<std::mutex> hold(lock);
        aborts.push_back(cmdtest::U8(reason));
      };
      hooks.UptimeSeconds = [] { return int64_t{86461}; };
      return MakeCommandAdapter(c, hooks);
    };
    rig.Make();
    adapter = dynamic_cast<TZUVCommandAdapter*>(rig.M().CommandPort());
    rig.Access().BeforeFirstPass(rig.Now());
  }
  ~AdapterRig() { rig.Destroy(); }

  // Passes of the engine until pred holds (bounded); the engine's own
  // waiter wakes the test when a thread posts.
  bool PassUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    TZUVManagerTestAccess a = rig.Access();
    for (;;) {
      a.Pass(rig.Advance(10), false);
      rig.Pump();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      a.Core().Waiter.Wait(20);
    }
  }
  // Connects once the listener listens (it starts on its own thread).
  Client Connect(const std::string& port, const std::string& address) {
    int fd = -1;
    EXPECT_TRUE(PassUntil([&] {
      fd = listentest::ConnectTo(address, port);
      return fd >= 0;
    })) << address << ":" << port;
    return Client(fd);
  }
  // Connects and lets the engine hand the socket to the thread.
  Client Command(const std::string& address = "127.0.0.1") {
    EXPECT_TRUE(PassUntil([&] { return !adapter->HasCommandConnection(); }));
    const int32_t before = adapter->RequestNo();
    Client c = Connect(command_port, address);
    EXPECT_TRUE(PassUntil(
        [&] { return adapter->HasCommandConnection() && adapter->RequestNo() != before; }));
    return c;
  }
  Client Amplitude(const std::string& address = "127.0.0.1") {
    Client c = Connect(amplitude_port, address);
    EXPECT_TRUE(PassUntil([&] { return adapter->HasAmplitudeConnection(); }));
    return c;
  }
  // Sends a request and reads n bytes of its answer while the engine runs.
  std::string Exchange(Client& c, const std::string& request, size_t n) {
    EXPECT_TRUE(c.Send(request));
    std::string got;
    PassUntil([&] {
      got += c.ReadExact(n - got.size(), 1ms);
      return got.size() >= n;
    });
    return got;
  }
  std::vector<std::string> Aborts() {
    std::lock_guard<std::mutex> hold(lock);
    return aborts;
  }

  std::string command_port;
  std::string amplitude_port;
  EngineRig rig;
  TZUVCommandAdapter* adapter = nullptr;
  std::mutex lock;
  std::vector<std::string> aborts;
};

const char kBothOn[] = "CommandEnabled=1\nAmplitudeEnabled=1\n";

TEST(CommandAdapterThreaded, RequestsRunThroughTheEngineAndTheirAnswersComeBack) {
  AdapterRig r(kBothOn, "LogChannelCommands=1\n");
  ASSERT_NE(r.adapter, nullptr);
  const std::string pid = std::to_string(::getpid());
  {
    // Answered by the thread at once, with the engine's hooks.
    Client c = r.Command();
    EXPECT_EQ(r.Exchange(c, "00X:00\r\n", 6 + pid.size()), "+1\r\n" + pid + "\r\n");
    const std::string up = "+1\r\nClient uptime: 1d00h01m01s / 86461 seconds\r\n";
    EXPECT_EQ(r.Exchange(c, "00R:00\r\n", up.size()), up);
    EXPECT_EQ(r.Exchange(c, "00e:81\r\n", 5), "+OK\r\n");
    EXPECT_EQ(r.Exchange(c, "00a:01\r\n", 5), "+OK\r\n");
    EXPECT_EQ(r.Exchange(c, "00M:00\r\n", 5), "+OK\r\n");
  }
  {
    // Answered once the line is logged (here by the engine itself: the rig
    // installs no runner's handler for it).
    Client c = r.Command();
    EXPECT_EQ(r.Exchange(c, "00W:05hello\r\n", 5), "+OK\r\n");
  }
  // What the engine did with them.
  ASSERT_TRUE(r.PassUntil([&] { return !r.rig.LogLinesWith("hello").empty(); }));
  EXPECT_TRUE(r.rig.M().CarrierFlag());
  const std::vector<std::string> logs = r.rig.LogLines();
  for (const char* line : {"Got channel command: DPid", "Got channel command: Uptime",
                           "Got channel command: PttDisable", "Got channel command: CarrierOn",
                           "Got command: LogText", "hello", "Got channel command: DReopenLog"}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  }
  ASSERT_TRUE(r.PassUntil([&] {
    const auto e = r.rig.EventNames();
    return std::find(e.begin(), e.end(), "OnReopenLog") != e.end();
  }));

  // Answered by the engine later, one connection each.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"00e:01\r\n", "+1\r\nPTT: Disabled\r\n"},
      {"00e:03\r\n", "+2\r\nCOS: Enabled\r\nPTT: Disabled\r\n"},
      {"00h:02\r\n", "+1\r\nWork: Stopped\r\n"},
      {"00f:00\r\n", "-NOTCONNECTED\r\n"},
      {"00C:00\r\n", "-NOTCONNECTED\r\n"},
      {"00D:000002AB1\r\n", "-NOTCONNECTED\r\n"},
      {"00U:0002AB02hi\r\n", "-NOTCONNECTED\r\n"},
      {"00g:00\r\n", "+0\r\n"},
  };
  for (const auto& c : cases) {
    Client client = r.Command();
    EXPECT_EQ(r.Exchange(client, c.request, c.answer.size()), c.answer) << c.request;
  }
  // The free buffers: a count of the engine's pool.
  Client client = r.Command();
  const std::string buffers = r.Exchange(client, "00n:00\r\n", 8);
  EXPECT_EQ(buffers.substr(0, 4), "+1\r\n");
  EXPECT_TRUE(r.rig.LogLinesWith("ERROR").empty());
}

TEST(CommandAdapterThreaded, TheEngineRefusesASecondClientWithBusy) {
  AdapterRig r(kBothOn);
  Client amp = r.Amplitude();
  const std::string pid = std::to_string(::getpid());
  const std::string answer = "+1\r\n" + pid + "\r\n";
  // The thread closes a command connection whose first request does not
  // come within CommandTimeout1 (1 s here), counted from no sooner than the
  // connect; after that a second client is no longer a second one. A run
  // that the machine stretched past the time-out shows nothing about the
  // refusal and is done again; a close sooner is a fault.
  constexpr auto kFirstLineTimeout = 1s;
  bool served = false;
  for (int run = 0; run < 20 && !served; ++run) {
    const auto start = std::chrono::steady_clock::now();
    Client first = r.Command();
    std::vector<TReadEnd> refused;
    for (const std::string& port : {r.command_port, r.amplitude_port}) {
      Client second = cmdtest::Rig::Connect(port);
      TReadEnd end;
      r.PassUntil([&] {
        const TReadEnd part = second.ReadToEnd(1ms);
        end.data += part.data;
        end.closed = part.closed;
        return end.closed;
      });
      refused.push_back(end);
    }
    TReadEnd got;
    got.closed = !first.Send("00X:00\r\n");
    r.PassUntil([&] {
      const TReadEnd part = first.ReadToEnd(1ms);
      got.data += part.data;
      got.closed = got.closed || part.closed;
      return got.closed || got.data.size() >= answer.size();
    });
    if (got.data == answer) {
      served = true;
      for (const TReadEnd& end : refused) {
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.data, "-BUSY\r\n");
      }
    } else {
      ASSERT_TRUE(got.data.empty() && got.closed) << got.data;
      ASSERT_GE(std::chrono::steady_clock::now() - start, kFirstLineTimeout);
    }
  }
  EXPECT_TRUE(served);
  r.rig.M().CommandPort()->QueueAmplitude('P', 1234);
  EXPECT_EQ(amp.ReadExact(7), "P1234\r\n");
}

TEST(CommandAdapterThreaded, StopCommandReachesTheEngineAfterTheAnswer) {
  AdapterRig r(kBothOn);
  Client c = r.Command();
  ASSERT_TRUE(c.Send("00B:00\r\n"));
  const TReadEnd end = c.ReadToEnd();
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.data, "+OK\r\n");
  EXPECT_EQ(r.Aborts(), std::vector<std::string>{"STOP COMMAND"});
}

TEST(CommandAdapterThreaded, AFaultOfTheThreadIsLoggedByTheEngine) {
  AdapterRig r(kBothOn);
  Client c = r.Command();
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(r.Exchange(c, "00X:00\r\n", 6 + pid.size()), "+1\r\n" + pid + "\r\n");
  // An answer to the current request while it is not waiting for one.
  r.rig.M().CommandPort()->QueueAnswerCode(fsca_OK, r.adapter->RequestNo());
  EXPECT_TRUE(r.PassUntil([&] {
    return !r.rig.LogLinesWith("ERROR: Command thread: Exception: Got answer not on WAIT stage")
                .empty();
  }));
  EXPECT_TRUE(c.ReadToEnd().closed);
}

TEST(CommandAdapterThreaded, ListeningIsOnTheLoopbackOnlyByEachChannelsIPVersion) {
  const bool ipv6 = listentest::Ipv6LoopbackAvailable();
  {
    AdapterRig r("CommandEnabled=1\nAmplitudeEnabled=1\nCommandListenIPVersion=4\n"
                 "AmplitudeListenIPVersion=6\n");
    // Once the first binding takes a client, every binding is set up.
    Client c = r.Command("127.0.0.1");
    EXPECT_TRUE(r.adapter->HasCommandConnection());
    EXPECT_LT(listentest::ConnectTo("::1", r.command_port), 0);
    if (ipv6) {
      Client a = r.Amplitude("::1");
      EXPECT_TRUE(r.adapter->HasAmplitudeConnection());
    }
    EXPECT_LT(listentest::ConnectTo("127.0.0.1", r.amplitude_port), 0);
    const std::string outside = NonLoopbackAddress();
    if (!outside.empty()) {
      EXPECT_LT(listentest::ConnectTo(outside, r.command_port), 0) << outside;
    }
  }
  {
    // Only the enabled channel listens.
    AdapterRig r("CommandEnabled=1\nAmplitudeEnabled=0\n");
    Client c = r.Command();
    EXPECT_LT(listentest::ConnectTo("127.0.0.1", r.amplitude_port), 0);
    if (ipv6) {
      const int fd = listentest::ConnectTo("::1", r.command_port);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(CommandAdapterThreaded, AnAdapterWithoutTheStopOperationIsRefused) {
  EngineRig rig(enginetest::DefaultIni("[Command]\nCommandEnabled=1\nCommandPort=" +
                                       listentest::FreePort() + "\n"));
  rig.Factory.CommandMaker = [](const TZUVCommandContext& c) {
    return MakeCommandAdapter(c, TZUVCommandEngineHooks());
  };
  EXPECT_THROW(rig.Make(), Exception);
}

}  // namespace
