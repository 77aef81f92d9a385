// The server connection between threads: a wake alone ends no read; an abort
// from another thread ends a blocked read without closing the descriptor
// under the owner; the server checker's stop order wakes an owner asleep in
// WaitWake; random aborts against a reading owner (run under
// ThreadSanitizer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "config/types/obx_zuv_exception.h"
#include "foundation/time/obx_tick.h"
#include "net/obx_zuv_conn.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::WaitUntil;
using zuvconntest::MakeSocketPair;
using zuvconntest::PeerWrite;

void SetTimeouts(TZUVConnection& conn, uint32_t read_ms, uint32_t write_ms) {
  TZUVLinkSettings s;
  s.ReadTimeout = read_ms;
  s.WriteTimeout = write_ms;
  conn.CopySettings(s);
}

TEST(ZuvConnThreaded, WakeAloneDoesNotEndARead) {
  int mine = -1, peer = -1;
  MakeSocketPair(mine, peer);
  TZUVTestConn conn(true);
  conn.ConnectFd(mine);
  SetTimeouts(conn, 10000, 10000);
  std::thread waker([&] {
    for (int i = 1; i <= 5; ++i) {
      if (!WaitUntil([&] { return conn.Waits() >= i; })) return;
      conn.Wake();
    }
    WaitUntil([&] { return conn.Waits() >= 6; });
    PeerWrite(peer, "after wakes\r\n");
  });
  std::string line;
  EXPECT_NO_THROW(conn.ReadLine(line, 100));
  waker.join();
  EXPECT_EQ(line, "after wakes");
  EXPECT_GE(conn.Waits(), 6);
  EXPECT_FALSE(conn.ReadTimedOut());
  EXPECT_FALSE(conn.Aborted());
  close(peer);
}

TEST(ZuvConnThreaded, ForeignAbortEndsABlockedReadAndLeavesTheDescriptorToTheOwner) {
  int mine = -1, peer = -1;
  MakeSocketPair(mine, peer);
  ASSERT_TRUE(PeerWrite(peer, "par"));
  TZUVTestConn conn(true);  // raising on peer close: still no exception
  SetTimeouts(conn, 10000, 10000);

  std::atomic<int> stage{0};  // 1: first read returned; 2: checked by the test thread
  std::string first = "x", later = "x";
  int32_t later_exact = -1;
  bool raised_first = false, raised_after_reset = false;
  uint32_t returned_at = 0;
  std::thread::id owner_id;
  std::thread owner([&] {
    owner_id = std::this_thread::get_id();
    conn.ConnectFd(mine);
    try {
      conn.ReadLine(first, 100);
    } catch (const Exception&) {
      raised_first = true;
    }
    returned_at = GetTickMs();
    stage = 1;
    if (!WaitUntil([&] { return stage.load() == 2; })) return;
    // Until Reset every read and write ends at once.
    conn.ReadLine(later, 100);
    char b[8];
    later_exact = conn.ReadExact(b, 8);
    conn.WriteAll("zz", 2);
    // After Reset the read reaches the socket again, which the interruption
    // shut down: the fill sees the close, closes and raises.
    conn.Reset();
    try {
      conn.ReadLine(later, 100);
    } catch (const EZUVErrorPeerDisconnected&) {
      raised_after_reset = true;
    }
  });

  ASSERT_TRUE(WaitUntil([&] { return conn.Waits() >= 2; }));  // "par" taken, waiting for more
  const uint32_t aborted_at = GetTickMs();
  conn.AbortShutdown();
  conn.Abort();
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 1; }));
  EXPECT_LT(TickDiff(returned_at, aborted_at), 2000u);
  EXPECT_FALSE(raised_first);
  EXPECT_EQ(first, "par");
  EXPECT_TRUE(conn.Aborted());
  // Neither call closed anything: the descriptor is open until the owner
  // closes it.
  const int fd = conn.Fd();
  ASSERT_NE(fd, -1);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(conn.Closes(), 0);
  EXPECT_EQ(conn.Interrupts(), 2);

  stage = 2;
  owner.join();
  EXPECT_EQ(later, "");
  EXPECT_EQ(later_exact, 0);
  EXPECT_TRUE(raised_after_reset);
  EXPECT_EQ(conn.Closes(), 1);
  EXPECT_EQ(conn.LastCloseThread(), owner_id);
  EXPECT_EQ(conn.BadDescriptorResults(), 0);
  close(peer);
}

TEST(ZuvConnThreaded, CheckerStopOrderWakesAnOwnerInWaitWake) {
  // The server checker stops its thread with AbortShutdown, Wake, Abort while
  // the thread sleeps in WaitWake without limit.
  TZUVTestConn conn(true);
  std::atomic<bool> terminated{false};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread owner([&] {
    while (!terminated.load()) conn.WaitWake(kWaitInfinite);
    done.set_value();
  });
  ASSERT_TRUE(WaitUntil([&] { return conn.Waits() >= 1; }));
  terminated = true;
  conn.AbortShutdown();
  conn.Wake();
  conn.Abort();
  const bool woke = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  while (!woke && finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    conn.Wake();  // rescue the thread so the test can end
  }
  owner.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(conn.Aborted());  // only the owner resets
}

TEST(ZuvConnThreaded, RandomAbortsAgainstAReadingOwner) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int mine = -1, peer = -1;
    MakeSocketPair(mine, peer);
    TZUVTestConn conn(rng() % 2 == 0);
    SetTimeouts(conn, 10000, 10000);
    std::atomic<int> lines{0};
    std::atomic<bool> stop_writer{false};
    std::atomic<bool> unexpected{false};
    std::thread::id owner_id;

    std::thread writer([&] {
      for (int n = 0; !stop_writer.load(); ++n) {
        const std::string l = "line " + std::to_string(n) + "\r\n";
        if (!PeerWrite(peer, l)) return;  // the owner's end was shut down
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // trickle
      }
    });
    std::thread owner([&] {
      owner_id = std::this_thread::get_id();
      conn.ConnectFd(mine);
      std::string line;
      try {
        while (!conn.Aborted()) {
          conn.ReadLine(line, 100);
          if (!conn.Aborted()) lines.fetch_add(1);
        }
      } catch (const Exception&) {
        unexpected = true;
      }
      conn.Close();
    });

    // Abort once the owner has connected (a connect resets the flag) and has
    // read a random number of lines.
    const int after = static_cast<int>(rng() % 20);
    ASSERT_TRUE(WaitUntil([&] { return conn.Waits() >= 1 && lines.load() >= after; }));
    for (uint32_t spin = rng() % 20000; spin > 0; --spin)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    switch (rng() % 4) {
      case 0:
        conn.AbortShutdown();
        break;
      case 1:
        conn.Abort();
        break;
      case 2:
        conn.AbortShutdown();
        conn.Abort();
        break;
      default:
        conn.AbortShutdown();
        conn.Wake();
        conn.Abort();
        break;
    }
    owner.join();
    stop_writer = true;
    writer.join();
    close(peer);
    EXPECT_FALSE(unexpected.load());
    EXPECT_EQ(conn.Closes(), 1);
    EXPECT_EQ(conn.LastCloseThread(), owner_id);
    EXPECT_EQ(conn.BadDescriptorResults(), 0);
  }
}

}  // namespace
