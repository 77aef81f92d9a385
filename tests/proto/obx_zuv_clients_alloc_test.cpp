// Hostile list payloads must be refused without large allocations: this
// program replaces the global operator new to record the largest single
// request and the bytes alive, and runs each hostile payload (followed by a
// good list) through the handlers over a loopback TCP connection.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "proto/obx_zuv_clients.h"
#include "tests/net/zuv_test_conn.h"

namespace {

// Both counters are constant-initialised, so the operators below already work for allocations made
// while other globals are being constructed.
std::atomic<size_t> g_largest{0};
std::atomic<long long> g_live_bytes{0};

// A request for 0 bytes becomes 1, since operator new must return a non-null pointer and malloc(0)
// may return null. The live count uses the usable size of the block rather than the size asked
// for, because an unsized delete has only the pointer to go by and both sides must count the same
// figure.
void* TrackedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

void TrackedFree(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before the free; afterwards the pointer may not be looked at.
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return TrackedAlloc(size);
}
void* operator new[](std::size_t size) {
  return TrackedAlloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow form has to report failure as null; an exception leaving a noexcept function would
  // end the program.
  try {
    return TrackedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return TrackedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  TrackedFree(p);
}
void operator delete[](void* p) noexcept {
  TrackedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  TrackedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  TrackedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  TrackedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  TrackedFree(p);
}

namespace {

using zuvconntest::MakeTcpPair;
using zuvconntest::PeerWrite;

TEST(ClientListsAlloc, HostilePayloadsAllocateLittleAndLeaveNothingBehind) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  TZUVTestConn conn(false);
  int mine = -1, peer = -1;
  MakeTcpPair(mine, peer);
  ASSERT_NE(mine, -1);
  conn.ConnectFd(mine);
  TZUVLinkSettings s;
  s.ReadTimeout = 300;
  s.WriteTimeout = 2000;
  conn.CopySettings(s);

  // Everything the peer will send, as one block written before the handlers
  // run; each hostile payload is followed by a good one-entry list.
  const std::string good =
      "xy1\r\n"
      "90"
      "8"
      "017"
      "2"
      "04GOOD"
      "\r\n";
  // The length 10 is hex for the 16 letters that follow.
  const std::string fill_line =
      "90"
      "2"
      "10" +
      std::string(16, 'a');
  // The order of the payloads is tied to the handler table further down: the n-th hostile payload
  // is read by the n-th handler.
  std::string block;
  block += "2000000000\r\n" + good;
  block += "-5\r\n" + good;
  block += "65536\r\n" + good;
  block += "xy2000000000\r\n" + good;
  block +=
      "xy1\r\n"
      "802"
      "84FFFFFFFF\r\n" +
      good;
  block +=
      "xy1\r\n"
      "902"
      "7F"
      "ab\r\n" +
      good;
  block +=
      "xy1\r\n"
      "902"
      "85"
      "0123456789\r\n" +
      good;
  block +=
      "xy1\r\n"
      "0000--5\r\n" +
      good;
  // A long line is cut at 2500 bytes and raises; the handlers keep one
  // line's room, not the line.
  block +=
      "xy1\r\n"
      "902"
      "8201F4" +
      std::string(100000, 'b') + "\r\n" + good;
  block += "xy3\r\n" + fill_line + "\r\n" + fill_line + "\r\n" + fill_line + "\r\n";
  ASSERT_TRUE(PeerWrite(peer, block));

  // The baseline is taken after the block and the connection exist, so their memory is in both
  // counts and drops out of the difference.
  const long long live_before = g_live_bytes.load();
  g_largest = 0;
  int refused = 0;
  int good_lists = 0;
  size_t last_size = 0;
  {
    TZUVQueueFlat queue(4, nullptr);
    TZUVClientLists lists(conn, conv, queue);
    void (TZUVClientLists::*const hostile[])() = {
        &TZUVClientLists::ReadClientListCount, &TZUVClientLists::ReadClientListCount,
        &TZUVClientLists::ReadClientListCount, &TZUVClientLists::ReadClientListText,
        &TZUVClientLists::ReadClientListFull,  &TZUVClientLists::ReadClientListFull,
        &TZUVClientLists::ReadClientListFull,  &TZUVClientLists::ReadClientListDiff,
        &TZUVClientLists::ReadClientListFull,
    };
    for (auto handler : hostile) {
      try {
        (lists.*handler)();
      } catch (const Exception&) {
        ++refused;
      }
      // This list parses right only if the refused payload was consumed up to its end, so it shows
      // that the stream is still in step.
      lists.ReadClientListFull();
      if (lists.Clients().size() == 1 && lists.Clients()[0].ON == u"GOOD") ++good_lists;
      TZUVQueueFlatRecord r;
      while (queue.Get(r)) {
      }
    }
    lists.ReadClientListFull();
    last_size = lists.Clients().size();
    TZUVQueueFlatRecord r;
    while (queue.Get(r)) {
    }
  }
  // Taken after the inner scope, when the queue, the lists and the records fetched from the queue
  // are gone.
  const long long live_after = g_live_bytes.load();
  const size_t largest = g_largest.load();
  close(peer);

  EXPECT_EQ(refused, 9);
  EXPECT_EQ(good_lists, 9);
  EXPECT_EQ(last_size, 3u);
  EXPECT_LE(largest, size_t{1} << 20);
  EXPECT_EQ(live_after, live_before);
}

}  // namespace
