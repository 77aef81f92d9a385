/*
 * Checks that SetCurrentThreadName renames the calling thread alone, by reading back the name the
 * kernel shows.
 */
#include "foundation/system/obx_thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// What the kernel shows for the thread tid of this process.
std::string Comm(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

TEST(ThreadName, NamesTheCallingThreadOnlyAndCutsLongNames) {
  const struct {
    const char* name;
    // Linux keeps at most 15 bytes of a thread name plus a terminator, so the 22-byte name is cut.
    const char* shown;
  } cases[] = {
      {"engine", "engine"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a name of twenty-two b", "a name of twent"},
  };
  const std::string main_before = Comm(::syscall(SYS_gettid));
  for (const auto& c : cases) {
    std::string seen;
    std::thread t([&] {
      SetCurrentThreadName(c.name);
      // Read inside the thread, because its entry under /proc is gone once it has ended.
      seen = Comm(::syscall(SYS_gettid));
    });
    t.join();
    EXPECT_EQ(seen, c.shown) << c.name;
  }
  EXPECT_EQ(Comm(::syscall(SYS_gettid)), main_before);
}

}  // namespace
