#include "proto/obx_zuv_cli_loop_locker.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TZUVMessageParams DefaultTimes() {
  return TZUVMessageParams();  // LoopProtectionTime 60 s, LoopDetectionTime 6 s, count 3
}

TEST(ZuvLoopLocker, TimesFromTheMessageSettings) {
  TZUVCLILoopLocker defaults(DefaultTimes());
  EXPECT_EQ(defaults.HoldTime(), 6000u);
  EXPECT_EQ(defaults.LockTime(), 60000u);
  EXPECT_EQ(defaults.DetectionCount(), 3);
  EXPECT_EQ(defaults.Count(), 0);

  TZUVMessageParams message;
  message.LoopDetectionTime = 120;
  message.LoopProtectionTime = 86400;
  message.LoopDetectionCount = 7;
  TZUVCLILoopLocker custom(message);
  EXPECT_EQ(custom.HoldTime(), 120000u);
  EXPECT_EQ(custom.LockTime(), 86400000u);
  EXPECT_EQ(custom.DetectionCount(), 7);
}

TEST(ZuvLoopLocker, KeyBytes) {
  struct TCase {
    std::u16string Sender;
    std::string Raw;
    std::string Key;
  };
  const TCase cases[] = {
      {u"17", "Hi", std::string("\x31\x00\x37\x00\x03\x48\x69\x00", 8)},
      // Already whole words: no padding.
      {u"1234", "abcdefg",
       std::string("1\0"
                   "2\0"
                   "3\0"
                   "4\0"
                   "\x03"
                   "abcdefg",
                   16)},
      {u"", "", std::string("\x03\0\0\0\0\0\0\0", 8)},
      {u"\u0416", "x", std::string("\x16\x04\x03x\0\0\0\0", 8)},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TZUVCLILoopLocker::MakeKey(c.Sender, c.Raw), c.Key);
  }
}

enum TState { kAbsent, kLocked, kUnlocked };

TState StateOf(const TZUVCLILoopLocker& locker, const std::string& raw) {
  const TZUVCLILoopLockerData* data = locker.Find(u"17", raw);
  if (data == nullptr) return kAbsent;
  return data->Locked ? kLocked : kUnlocked;
}

// The timelines run once as written and once shifted so that their first
// tick is 0xFFFFF000: the lock and hold times then span the wrap of the tick.
class ZuvLoopLockerTimeline : public ::testing::TestWithParam<uint32_t> {
 protected:
  uint32_t T(uint32_t tick) const { return tick + GetParam(); }
};

TEST_P(ZuvLoopLockerTimeline, LockUnlockAndDelete) {
  TZUVCLILoopLocker locker(DefaultTimes());
  struct TRow {
    uint32_t Tick;
    const char* Raw;  // nullptr: Expire
    bool Result;      // of CheckAndLock
    TState Hi;
    TState Ho;
  };
  const TRow rows[] = {
      {1000, "Hi", true, kLocked, kAbsent},        {6000, "Hi", false, kLocked, kAbsent},
      {6000, "Ho", true, kLocked, kLocked},        {11000, nullptr, false, kLocked, kLocked},
      {21000, nullptr, false, kLocked, kLocked},   {31000, nullptr, false, kLocked, kLocked},
      {41000, nullptr, false, kLocked, kLocked},   {51000, nullptr, false, kLocked, kLocked},
      {61000, nullptr, false, kUnlocked, kLocked}, {71000, nullptr, false, kAbsent, kUnlocked},
      {72000, "Ho", true, kAbsent, kLocked},       {72000, "Hi", true, kLocked, kLocked},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << "tick " << r.Tick << " " << (r.Raw ? r.Raw : "Expire"));
    if (r.Raw != nullptr) {
      EXPECT_EQ(locker.CheckAndLock(u"17", r.Raw, T(r.Tick)), r.Result);
    } else {
      locker.Expire(T(r.Tick));
    }
    EXPECT_EQ(StateOf(locker, "Hi"), r.Hi);
    EXPECT_EQ(StateOf(locker, "Ho"), r.Ho);
  }
  // The refused message at 6000 left the time of the lock alone; the unlock
  // at 61000 and the relock at 72000 set it.
  EXPECT_EQ(locker.Find(u"17", "Hi")->Time, T(72000));
  EXPECT_EQ(locker.Find(u"17", "Ho")->Time, T(72000));
  EXPECT_EQ(locker.Find(u"17", "Ho")->Count, 1);
}

TEST_P(ZuvLoopLockerTimeline, ExpiredLockBeforeAnyExpireIsAllowedAndRelocked) {
  TZUVCLILoopLocker locker(DefaultTimes());
  EXPECT_TRUE(locker.CheckAndLock(u"17", "Hi", T(1000)));
  EXPECT_FALSE(locker.CheckAndLock(u"17", "Hi", T(60999)));
  EXPECT_TRUE(locker.CheckAndLock(u"17", "Hi", T(61000)));
  EXPECT_EQ(StateOf(locker, "Hi"), kLocked);
  EXPECT_FALSE(locker.CheckAndLock(u"17", "Hi", T(62000)));
}

TEST_P(ZuvLoopLockerTimeline, SendersAndTextsAreSeparateKeys) {
  TZUVCLILoopLocker locker(DefaultTimes());
  EXPECT_TRUE(locker.CheckAndLock(u"17", "Hi", T(1000)));
  EXPECT_TRUE(locker.CheckAndLock(u"18", "Hi", T(1000)));
  EXPECT_TRUE(locker.CheckAndLock(u"1", "7Hi", T(1000)));
  EXPECT_FALSE(locker.CheckAndLock(u"17", "Hi", T(2000)));
  EXPECT_EQ(locker.Count(), 3);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ZuvLoopLockerTimeline, ::testing::Values(0u, 0xFFFFF000u - 1000u));

TEST(ZuvLoopLocker, FullLockerRefusesNewKeysAndAnswersStoredOnes) {
  TZUVCLILoopLocker locker(DefaultTimes());
  const uint32_t t0 = 0xFFFFFF00u;
  for (int32_t i = 0; i < kLoopLockerMaxEntries; ++i) {
    ASSERT_TRUE(locker.CheckAndLock(u"17", "m" + std::to_string(i), t0));
  }
  EXPECT_EQ(locker.Count(), kLoopLockerMaxEntries);

  // A new key is refused and not stored.
  EXPECT_FALSE(locker.CheckAndLock(u"17", "new", t0 + 1000));
  EXPECT_EQ(locker.Find(u"17", "new"), nullptr);
  EXPECT_EQ(locker.Count(), kLoopLockerMaxEntries);

  // Stored keys behave as always: refused within the lock time, allowed and
  // relocked after it.
  EXPECT_FALSE(locker.CheckAndLock(u"17", "m5", t0 + 1000));
  EXPECT_TRUE(locker.CheckAndLock(u"17", "m5", t0 + 60000));
  EXPECT_EQ(locker.Count(), kLoopLockerMaxEntries);

  // Expiry makes room again: every entry but m5 unlocks at t0 + 60000 and is
  // deleted 6000 ms later.
  locker.Expire(t0 + 60000);
  locker.Expire(t0 + 66000);
  EXPECT_EQ(locker.Count(), 1);
  EXPECT_TRUE(locker.CheckAndLock(u"17", "new", t0 + 66000));
  EXPECT_EQ(locker.Count(), 2);
}

}  // namespace
