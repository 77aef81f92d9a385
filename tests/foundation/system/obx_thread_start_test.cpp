/*
 * Checks both ways of starting a worker, as std::thread and as pthread, and how a refused start is
 * reported. With the test hooks built in, an environment variable lists the names whose start is
 * refused.
 */
#include "foundation/system/obx_thread_start.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

void* SetFlag(void* flag) {
  *static_cast<bool*>(flag) = true;
  return nullptr;
}

TEST(ThreadStart, StartsTheBodyOnAThreadOfItsOwn) {
  bool ran = false;
  std::thread t = StartWorkerThread("Probe", "probe", [&ran] { ran = true; });
  // The join makes the plain bool safe to read, since the thread's write happens before join
  // returns.
  t.join();
  EXPECT_TRUE(ran);

  bool ran_pthread = false;
  pthread_t p;
  ASSERT_EQ(CreateWorkerPthread("probe", &p, nullptr, &SetFlag, &ran_pthread), 0);
  pthread_join(p, nullptr);
  EXPECT_TRUE(ran_pthread);
}

TEST(ThreadStart, ARefusalNamesTheThreadAndTheReason) {
  try {
    RaiseThreadStartError("Listener", EAGAIN);
    FAIL() << "nothing raised";
  } catch (const EThreadStartError& e) {
    // The reason is the C library's text for EAGAIN.
    EXPECT_STREQ(e.what(), "Listener thread cannot be started: Resource temporarily unavailable");
  }
}

#ifdef ZUV_TEST_HOOKS
// The hook refuses exactly the names listed, to both ways of starting.
TEST(ThreadStart, TheHookRefusesTheNamedThreadsOnly) {
  ASSERT_EQ(::setenv("ZUV_TEST_FAIL_THREAD", "engine,listener", 1), 0);
  EXPECT_EQ(ThreadStartFault("listener"), EAGAIN);
  EXPECT_EQ(ThreadStartFault("engine"), EAGAIN);
  // "list" is the beginning of "listener", which shows that names are matched whole.
  EXPECT_EQ(ThreadStartFault("list"), 0);
  EXPECT_EQ(ThreadStartFault("command"), 0);
  bool ran = false;
  EXPECT_THROW(StartWorkerThread("Listener", "listener", [&ran] { ran = true; }),
               EThreadStartError);
  pthread_t p;
  EXPECT_EQ(CreateWorkerPthread("engine", &p, nullptr, &SetFlag, &ran), EAGAIN);
  // Neither refused start may run its body, as either one would have set this flag.
  EXPECT_FALSE(ran);
  std::thread t = StartWorkerThread("Command", "command", [&ran] { ran = true; });
  t.join();
  EXPECT_TRUE(ran);
  ::unsetenv("ZUV_TEST_FAIL_THREAD");
}
#endif

}  // namespace
