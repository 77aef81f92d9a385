// An abort from another thread in the middle of a list, over loopback TCP,
// and copy-on-share under a real reader thread: an "engine" thread takes client
// lists from a TZUVQueueFlat and reads every field while the protocol side
// handles 200 mixed full and edit payloads. Every array handed over must
// still equal the snapshot taken when it was queued; a list the engine had
// not taken yet is replaced by the newer one, so the engine takes a
// subsequence of the hand-overs, in order, ending with the last. Runs under
// TSan too.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/types/obx_zuv_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/time/obx_tick.h"
#include "proto/obx_zuv_clients.h"
#include "tests/net/zuv_test_conn.h"
#include "tests/proto/client_list_test_util.h"
#include "tests/support/test_support.h"

namespace {

using clienttest::TZUVMemoryConn;
using clienttest::WriteClientLineTLV;

bool SameList(const std::vector<TZUVClientRec>& a, const std::vector<TZUVClientRec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const TZUVClientRec& x = a[i];
    const TZUVClientRec& y = b[i];
    if (x.ID != y.ID || x.ON != y.ON || x.NN != y.NN || x.CT != y.CT || x.BC != y.BC ||
        x.DS != y.DS || x.Status != y.Status || x.Muted != y.Muted || x.LO != y.LO ||
        x.ClientType != y.ClientType || x.UTF8 != y.UTF8 || x.Sequence != y.Sequence) {
      return false;
    }
  }
  return true;
}

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string Hex4(uint32_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string{kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
}

// 200 payloads, full (0x83) and edit (0x84) mixed, every edit valid for the
// list size the generator tracks. Returns the handler of each in order.
std::string MakePayloads(std::vector<bool>& is_edit) {
  std::mt19937 rng(12345);
  std::string out;
  size_t size = 0;
  int serial = 0;
  for (int p = 0; p < 200; ++p) {
    const bool edit = p > 0 && rng() % 3 != 0;
    is_edit.push_back(edit);
    std::vector<std::string> lines;
    if (!edit) {
      size = rng() % 40;
      for (size_t i = 0; i < size; ++i) {
        TZUVClientRec r;
        r.ID = U16(std::to_string(++serial));
        r.ON = u"CALL" + r.ID;
        r.DS = u"desc";
        r.ClientType = static_cast<uint8_t>(rng() % 3);
        lines.push_back(WriteClientLineTLV(r));
      }
    } else {
      const int n = static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) {
        const uint32_t kind = size == 0 ? 0 : rng() % 4;
        const uint32_t index = size == 0 ? 0 : static_cast<uint32_t>(rng() % size);
        TZUVClientRec r;
        r.ID = U16(std::to_string(++serial));
        r.ON = u"NEW";
        switch (kind) {
          case 0:
            lines.push_back(Hex4(static_cast<uint32_t>(rng() % (size + 1))) + "+" +
                            WriteClientLineTLV(r));
            ++size;
            break;
          case 1:
            lines.push_back(Hex4(index) + "-");
            --size;
            break;
          case 2:
            lines.push_back(Hex4(index) + "*" + (rng() % 2 ? "0C" : "A5"));
            break;
          default:
            lines.push_back(Hex4(index) + "=" + WriteClientLineTLV(r));
            break;
        }
      }
    }
    out += "xy" + std::to_string(lines.size()) + "\r\n";
    for (const std::string& l : lines) out += l + "\r\n";
  }
  return out;
}

TEST(ClientListsThreaded, HandedOverArraysStayAsQueued) {
  std::vector<bool> is_edit;
  TZUVMemoryConn conn(MakePayloads(is_edit), {1000, 7, 0, 300});
  TAnsiUnicodeConverter conv;
  TZUVQueueFlat queue(8, nullptr);
  TZUVClientLists lists(conn, conv, queue);

  std::mutex mutex;
  std::condition_variable cv;       // the engine's wake: a list was queued, or the end
  std::condition_variable room_cv;  // the protocol side's wake: the engine took lists
  // Under mutex, one per hand-over: the array's address and its contents.
  std::deque<std::pair<const void*, std::vector<TZUVClientRec>>> snapshots;
  bool done = false;  // under mutex
  lists.OnClientListQueued = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    snapshots.emplace_back(&lists.Clients(), lists.Clients());
    cv.notify_one();
  };

  std::vector<TZUVClientsArray> taken;
  uint64_t checksum = 0;
  std::thread engine([&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done || queue.Count() > 0; });
        if (done && queue.Count() == 0) return;
      }
      TZUVQueueFlatRecord r;
      while (queue.Get(r)) {
        for (const TZUVClientRec& c : *r.Clients) {
          checksum +=
              c.ID.size() + c.ON.size() + c.NN.size() + c.CT.size() + c.BC.size() + c.DS.size() +
              static_cast<uint64_t>(c.Status + c.Muted + c.LO + c.ClientType + c.UTF8 + c.Sequence);
        }
        taken.push_back(r.Clients);
      }
      std::lock_guard<std::mutex> lock(mutex);
      room_cv.notify_one();
    }
  });

  int handled = 0;
  for (bool edit : is_edit) {
    {
      // A full queue is waited out, so that every payload is handed over.
      std::unique_lock<std::mutex> lock(mutex);
      room_cv.wait(lock, [&] { return queue.Count() < queue.Capacity(); });
    }
    if (edit) {
      lists.ReadClientListDiff();
    } else {
      lists.ReadClientListFull();
    }
    ++handled;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_one();
  engine.join();

  EXPECT_EQ(handled, 200);
  ASSERT_EQ(snapshots.size(), 200u);
  ASSERT_FALSE(taken.empty());
  // Each taken array is a later hand-over than the one taken before it. A
  // replaced array's address may be reused by a later hand-over, but a taken
  // array stays alive to the end: its last hand-over is the last snapshot
  // under its address.
  std::ptrdiff_t previous = -1;
  for (size_t i = 0; i < taken.size(); ++i) {
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(snapshots.size()) - 1;
    while (at >= 0 && snapshots[static_cast<size_t>(at)].first != taken[i].get()) --at;
    ASSERT_GE(at, 0) << "array " << i << " was never handed over";
    EXPECT_TRUE(at > previous || (i > 0 && taken[i] == taken[i - 1])) << "array " << i;
    EXPECT_TRUE(SameList(*taken[i], snapshots[static_cast<size_t>(at)].second)) << "array " << i;
    previous = at;
  }
  // The newest list always arrives.
  EXPECT_EQ(previous, static_cast<std::ptrdiff_t>(snapshots.size()) - 1);
  EXPECT_GT(checksum, 0u);
}

TEST(ClientListsThreaded, AbortShutdownInsideAListEndsThePayloadPromptly) {
  TZUVTestConn conn(false);
  int mine = -1, peer = -1;
  zuvconntest::MakeTcpPair(mine, peer);
  ASSERT_NE(mine, -1);
  conn.ConnectFd(mine);
  TZUVLinkSettings s;
  s.ReadTimeout = 10000;  // far beyond the bound below: only the abort can end the read
  s.WriteTimeout = 2000;
  conn.CopySettings(s);
  TAnsiUnicodeConverter conv;
  TZUVQueueFlat queue(4, nullptr);
  TZUVClientLists lists(conn, conv, queue);
  int queued = 0;
  lists.OnClientListQueued = [&] { ++queued; };

  TZUVClientRec r;
  r.ON = u"N0CALL";
  const std::string line = WriteClientLineTLV(r) + "\r\n";
  ASSERT_TRUE(zuvconntest::PeerWrite(peer, "xy10\r\n" + line + line + line));
  const int fd = conn.Fd();
  std::thread aborter([&] {
    // Once the handler has taken everything sent, it waits for line 4.
    testsupport::WaitUntil([&] {
      int n = 0;
      return ioctl(fd, FIONREAD, &n) == 0 && n == 0;
    });
    conn.AbortShutdown();
  });
  const uint32_t start = GetTickMs();
  std::string raised;
  try {
    lists.ReadClientListFull();
  } catch (const EZUVErrorReadAborted& e) {
    raised = e.what();
  }
  const uint32_t took = TicksElapsed(start, GetTickMs());
  aborter.join();
  close(peer);
  EXPECT_EQ(raised, "Connection aborted");
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_TRUE(lists.Clients().empty());
}

}  // namespace
