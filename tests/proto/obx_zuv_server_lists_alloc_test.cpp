// Hostile server-list payloads must be refused without large allocations:
// this program replaces the global operator new to record the largest single
// request and the bytes alive, and runs each hostile payload through the
// list readers over an in-memory connection.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <functional>
#include <vector>

#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "proto/obx_zuv_server_lists.h"
#include "tests/proto/client_list_test_util.h"

namespace {

std::atomic<size_t> g_largest{0};
std::atomic<long long> g_live_bytes{0};

void* TrackedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

void TrackedFree(void* p) noexcept {
  if (p == nullptr) return;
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

// A list built from a count would take far more than this for any of the
// counts below; the connection's own buffers and one line stay under it.
constexpr size_t kLargestAllowed = 96 * 1024;

TEST(ServerListsAlloc, HostilePayloadsAllocateLittleAndLeaveNothingBehind) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"CP1251");
  clienttest::TZUVMemoryConn conn;
  const TZUVLineReader read = ZuvConnectionLineReader(conn);
  const std::vector<std::function<void()>> readers = {
      [&] { ReadZuvAdmins(read, false, conv); },
      [&] { ReadZuvAdmins(read, true, conv); },
      [&] { ReadZuvAccessList(read, false, conv); },
      [&] { ReadZuvAccessList(read, true, conv); },
      [&] { ReadZuvBlockMute(read, false, conv); },
      [&] { ReadZuvBlockMute(read, true, conv); },
      [&] { ReadZuvAccessModes(read); },
      [&] { ReadZuvNotices(read, false, conv); },
  };
  const std::string payloads[] = {
      "2000000000\r\n",
      "-1\r\n",
      "10001\r\n",
      "10000\r\n00\r\n",         // the most allowed, then the peer closes
      "1\r\n10884FFFFFFFF\r\n",  // a TLV header far beyond the line
      "1\r\n1085" + std::string(2000, '9') + "\r\n",
  };
  // Warm the connection's buffers and the converter once.
  conn.Serve("0\r\n");
  readers[0]();
  for (const std::string& payload : payloads) {
    for (size_t i = 0; i < readers.size(); ++i) {
      conn.Serve(payload);
      const long long live_before = g_live_bytes.load();
      g_largest.store(0);
      try {
        readers[i]();
      } catch (const std::exception&) {
      }
      EXPECT_LT(g_largest.load(), kLargestAllowed)
          << "reader " << i << ": " << payload.substr(0, 12);
      EXPECT_EQ(g_live_bytes.load(), live_before)
          << "reader " << i << ": " << payload.substr(0, 12);
    }
  }
}

}  // namespace
