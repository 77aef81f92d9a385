// Host-name lookups from several threads at once, as the protocol thread,
// the server checker and the system-manager client do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/obx_sock.h"

namespace {

TEST(HostEntryThreaded, ConcurrentLookupsOfLocalhost) {
  constexpr int kThreads = 6;
  constexpr int kLookups = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLookups; ++i) {
        auto entry = TOBXHostEntry::Lookup("localhost");
        if (entry == nullptr || entry->Name != u"localhost") continue;
        bool loopback = false;
        for (uint32_t a : entry->Addresses) loopback |= a == htonl(INADDR_LOOPBACK);
        if (loopback) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kLookups);
}

}  // namespace
