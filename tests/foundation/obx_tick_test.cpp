#include "foundation/time/obx_tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Restores the start-up binding after a test that changed it.
class TickBindingTest : public ::testing::Test {
 protected:
  void TearDown() override { InitTickClock(TSymbolScope::Process, DefaultClockLibraries()); }
};

bool IsMapped(const std::string& path) {
  return testsupport::ReadFile("/proc/self/maps").find(path) != std::string::npos;
}

}  // namespace

TEST(TickDiff, WrapSafeDifferences) {
  struct Case {
    uint32_t a, b, diff;
  } const cases[] = {
      {5, 0xFFFFFFFEu, 7},           // a wrap between two readings is invisible
      {7, 7, 0},                     //
      {0, 0, 0},                     //
      {1000, 400, 600},              //
      {9, 10, 0xFFFFFFFFu},          // "now" before start reads as almost 2^32
      {0, 0xFFFFFFFFu, 1},           //
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu}  //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TickDiff(c.a, c.b), c.diff) << c.a << " - " << c.b;
    EXPECT_EQ(TicksElapsed(c.b, c.a), c.diff) << "elapsed from " << c.b << " to " << c.a;
  }
  EXPECT_EQ(TicksElapsed(0xFFFFFFFEu, 5), 7u);
  EXPECT_EQ(TicksElapsed(10, 9), 0xFFFFFFFFu);
}

TEST(GetTickMs, FollowsTheMonotonicClock) {
  ASSERT_TRUE(TickClockFound());
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t a = GetTickMs();
  // Wait until the steady clock has moved on by 30 ms (a bounded wait, no sleep
  // used as synchronisation).
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(30); }));
  const uint32_t b = GetTickMs();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(TicksElapsed(a, b), 29u);
  EXPECT_LE(TicksElapsed(a, b), static_cast<uint32_t>(waited) + 1);

  // Same origin as CLOCK_MONOTONIC: the tick is its milliseconds mod 2^32.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t expected =
      static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000u);
  EXPECT_LE(TicksElapsed(expected, GetTickMs()), 5u);
}

TEST_F(TickBindingTest, StartUpFindsTheClockInTheProcessScope) {
  ASSERT_TRUE(InitTickClock());
  EXPECT_TRUE(TickClockFound());
  EXPECT_FALSE(TickClockLibraryHeld());
  // Found in the process's own scope: the final release closes nothing and
  // the clock stays usable.
  DoneTickClock();
  EXPECT_TRUE(TickClockFound());
  const uint32_t a = GetTickMs();
  EXPECT_LE(TicksElapsed(a, GetTickMs()), 1000u);
}

TEST_F(TickBindingTest, NoScopeAndNoLibraryFindsNothing) {
  EXPECT_FALSE(InitTickClock(TSymbolScope::None, {}));
  EXPECT_FALSE(TickClockFound());
  EXPECT_FALSE(InitTickClock(TSymbolScope::None, {"c", "libzuv-no-such-library.so"}));
  EXPECT_FALSE(TickClockFound());
  EXPECT_FALSE(TickClockLibraryHeld());
}

TEST_F(TickBindingTest, ALibraryOpenedByNameIsHeldAndReleased) {
  ASSERT_TRUE(InitTickClock(TSymbolScope::None, {"libzuv-no-such-library.so", "libc.so.6"}));
  EXPECT_TRUE(TickClockFound());
  EXPECT_TRUE(TickClockLibraryHeld());
  const uint32_t a = GetTickMs();
  EXPECT_LE(TicksElapsed(a, GetTickMs()), 1000u);
  DoneTickClock();
  EXPECT_FALSE(TickClockFound());
  EXPECT_FALSE(TickClockLibraryHeld());
}

TEST_F(TickBindingTest, TryLoadIsOneStep) {
  EXPECT_FALSE(TryLoadClockGettime("libzuv-no-such-library.so"));
  EXPECT_TRUE(TryLoadClockGettime(nullptr));
  EXPECT_FALSE(TickClockLibraryHeld());
  EXPECT_TRUE(TryLoadClockGettime("libc.so.6"));
  EXPECT_TRUE(TickClockLibraryHeld());
}

// A shared library that opens but has no clock_gettime anywhere in its own
// dependency tree must be closed again: afterwards it is no longer mapped.
// Such a library (no dependencies at all) is built here with the system's C
// compiler.
TEST_F(TickBindingTest, ALibraryWithoutTheSymbolIsClosedAgain) {
  testsupport::TempDir dir;
  const std::string src = dir.File("noclock.c");
  const std::string lib = dir.File("libzuvnoclock.so");
  testsupport::WriteFile(src, "int zuv_noclock_marker = 1;\n");
  const std::string cmd =
      "cc -shared -nostdlib -fPIC -o '" + lib + "' '" + src + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no C compiler to build the probe library";

  ASSERT_FALSE(IsMapped(lib));
  EXPECT_FALSE(InitTickClock(TSymbolScope::None, {lib}));
  EXPECT_FALSE(TickClockLibraryHeld());
  EXPECT_FALSE(IsMapped(lib));

  // The next name is still tried after the one that lacked the symbol.
  EXPECT_TRUE(InitTickClock(TSymbolScope::None, {lib, "libc.so.6"}));
  EXPECT_FALSE(IsMapped(lib));
  EXPECT_TRUE(TickClockLibraryHeld());
}

// The tick-start hook: the tests of threads that must cross the 2^32 wrap
// start the tick just before it.
TEST_F(TickBindingTest, StartHookShiftsTheTickToTheGivenValue) {
#ifndef ZUV_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (ZUV_TEST_HOOKS)";
#else
  const uint32_t start = 0xFFFFFFFFu - 2999u;  // 2^32 - 3000
  ASSERT_EQ(setenv("ZUV_TEST_TICK_START", "4294964296", 1), 0);
  ASSERT_TRUE(InitTickClock());
  const uint32_t a = GetTickMs();
  EXPECT_LE(TicksElapsed(start, a), 100u);
  // It runs on at the speed of the monotonic clock, across the wrap.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(20); }));
  const uint32_t b = GetTickMs();
  EXPECT_GE(TicksElapsed(a, b), 19u);
  EXPECT_LE(TicksElapsed(a, b), 1000u);

  // Values that are no decimal 32-bit number leave the tick unshifted.
  for (const char* bad : {"", "-1", "4294967296", "12x", "x"}) {
    ASSERT_EQ(setenv("ZUV_TEST_TICK_START", bad, 1), 0);
    ASSERT_TRUE(InitTickClock());
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint32_t raw =
        static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000u);
    EXPECT_LE(TicksElapsed(raw, GetTickMs()), 5u) << "value \"" << bad << "\"";
  }
  ASSERT_EQ(unsetenv("ZUV_TEST_TICK_START"), 0);
  ASSERT_TRUE(InitTickClock());
#endif
}
