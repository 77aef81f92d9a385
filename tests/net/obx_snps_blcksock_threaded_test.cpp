// The block socket with other threads: StopFlag written from outside while
// the owner waits, and peers that talk while the owner blocks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/checksums/obx_crc.h"
#include "net/obx_snps_blcksock.h"
#include "tests/net/blcksock_test_socket.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::LoopbackPeer;
using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(StopFlagThreaded, EndsAHeartbeatSlicedWait) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  const int fd = peer.AcceptOne();
  ASSERT_GE(fd, 0);

  std::atomic<int> beats{0};
  s.HeartbeatRate = 20;
  s.OnHeartbeat = [&beats](TBlockSocket*) { beats.fetch_add(1); };
  std::thread stopper([&] {
    // Once the owner is inside the sliced wait, stop it.
    if (testsupport::WaitUntil([&] { return beats.load() >= 2; })) s.StopFlag = true;
  });
  const auto start = Clock::now();
  const std::string line = s.RecvString(60000);
  const int64_t spent = MillisSince(start);
  stopper.join();
  EXPECT_EQ(line, "");
  EXPECT_EQ(s.LastError(), 110);
  EXPECT_LT(spent, 20000);
  EXPECT_FALSE(s.StopFlag.load());  // used up by the wait
  close(fd);
}

TEST(StopFlagThreaded, EndsABandwidthSleepAndTheNextTransfer) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  std::atomic<uint64_t> received{0};
  peer.Start([&received](int fd) {
    received.store(testsupport::ReadUntilClosedFd(fd, std::chrono::seconds(30)).size());
  });
  TTestTcpSocket s;
  s.RaiseExcept = false;
  std::atomic<bool> waiting{false};
  s.OnStatus = [&waiting](TBlockSocket*, THookSocketReason reason, const std::u16string&) {
    if (reason == HR_Wait) waiting.store(true);
  };
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  s.MaxSendBandwidth = 1000;
  s.SendString(std::string(20000, 'a'));  // the next send may start 20 s later
  ASSERT_EQ(s.LastError(), 0);
  std::thread stopper([&] {
    if (testsupport::WaitUntil([&] { return waiting.load(); })) s.StopFlag = true;
  });
  const auto start = Clock::now();
  s.SendString("b");
  const int64_t spent = MillisSince(start);
  stopper.join();
  EXPECT_TRUE(waiting.load());
  EXPECT_LT(spent, 10000);
  // The flag ended the sleep and is still set: the next transfer fails.
  EXPECT_TRUE(s.StopFlag.load());
  s.SendString("c");
  EXPECT_EQ(s.LastError(), 103);
  s.CloseSocket();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return received.load() == 20001u; }));
}

TEST(BlockSocketThreaded, LargeTransferOnANonBlockingHandleArrivesWhole) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  constexpr size_t kSize = 4u << 20;
  peer.Start([](int fd) {
    // 4 MB in small chunks: the read lasts as long as they keep coming.
    const std::string data =
        testsupport::ReadExactFdWhileArriving(fd, kSize, std::chrono::seconds(10));
    const uint32_t crc = Crc32(0, data.data(), static_cast<int32_t>(data.size()));
    testsupport::WriteAllFd(fd, std::to_string(data.size()) + " " + std::to_string(crc) + "\r\n");
  });
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7919u) >> 3);
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.SetNonBlockMode(true);
  s.QueueOption(TSynaOption{SOT_SendBuff, false, 8192});
  s.SendMaxChunk = 10000;
  s.ConnectionTimeout = 10000;  // a non-blocking handle connects through the wait
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  ASSERT_TRUE(s.NonBlockMode());
  EXPECT_EQ(s.SendBuffer(data.data(), static_cast<int32_t>(data.size())),
            static_cast<int32_t>(kSize));
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.SendCounter(), kSize);
  const uint32_t crc = Crc32(0, data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(s.RecvString(30000), std::to_string(kSize) + " " + std::to_string(crc));
}

TEST(BlockSocketThreaded, InterPacketTimeoutRestartsWithEveryPacket) {
  LoopbackPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.Listening());
  // The peer sends one line twice, a byte every 60 ms, waiting for the
  // client's "next" between the two.
  peer.Start([](int fd) {
    const std::string line = "ABCDEFGH\r\n";
    for (int round = 0; round < 2; ++round) {
      for (char c : line) {
        if (!testsupport::WriteAllFd(fd, std::string(1, c))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // pacing, not syncing
      }
      if (round == 0 && testsupport::ReadExactFd(fd, 6) != "next\r\n") return;
    }
  });
  TTestTcpSocket s;
  s.RaiseExcept = false;
  s.Connect(peer.HostU(), peer.PortU());
  ASSERT_EQ(s.LastError(), 0);
  // Each packet restarts the time-out: the slow line arrives whole.
  EXPECT_EQ(s.RecvString(2000), "ABCDEFGH");
  EXPECT_EQ(s.LastError(), 0);
  s.SendString("next\r\n");
  // One budget for the whole line: it runs out while the line trickles in,
  // and what came is kept.
  s.InterPacketTimeout = false;
  EXPECT_EQ(s.RecvString(150), "");
  EXPECT_EQ(s.LastError(), 110);
  s.InterPacketTimeout = true;
  EXPECT_EQ(s.RecvString(5000), "ABCDEFGH");
}

}  // namespace
