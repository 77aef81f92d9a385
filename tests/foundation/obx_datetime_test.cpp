/*
 * Checks the conversions between calendar parts, TDateTime values and text stamps, and the reading
 * of the clock. A TDateTime counts days from 1899-12-30, with the time of day as a fraction that
 * is added forward even to negative day numbers. Most tests build a value from parts, turn it into
 * text or parts, and compare; the parser tests go the other way and also check the reported error
 * position. The clock test changes the TZ variable of the whole process and puts it back
 * afterwards.
 */
#include "foundation/time/obx_datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Adds the encoded date and time of day to one value. A bad part is recorded as a failure but does
// not stop the test; it leaves that half at its starting 0.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTime date = 0;
  TDateTime time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, ms, time));
  return date + time;
}

// Runs the test under a fixed time zone, whatever the machine has.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv runs, because setenv may change or release the storage that
    // getenv points at.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes over the changed variable only when told; localtime_r, for one, is not
    // required to look at TZ again by itself.
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was unset must be removed again, not set to an empty text, since an empty TZ
    // selects UTC instead of the system's zone.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct ParseResult {
  int32_t error_pos;
  TDateTime value;
};

ParseResult Parse(const std::string& s) {
  // Both starting values are ones no case expects as a result, so a test can see whether the
  // parser wrote to them.
  ParseResult r{-1, -12345.0};
  ParseStampBuf(s.data(), static_cast<int32_t>(s.size()), r.value, r.error_pos);
  return r;
}

}  // namespace

TEST(DateTime, DayNumbers) {
  TDateTime v = -1;
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, v));
  EXPECT_EQ(v, 0.0);
  ASSERT_TRUE(TryEncodeDate(1970, 1, 1, v));
  // This day number of 1970-01-01 is the offset that turns Unix time into a TDateTime; the clock
  // test below uses it again.
  EXPECT_EQ(v, 25569.0);
  ASSERT_TRUE(TryEncodeDate(2024, 1, 1, v));
  EXPECT_EQ(v, 45292.0);
  ASSERT_TRUE(TryEncodeDate(1, 1, 1, v));
  EXPECT_EQ(v, -693593.0);
  ASSERT_TRUE(TryEncodeDate(9999, 12, 31, v));
  EXPECT_EQ(v, 2958465.0);
  for (auto bad : {std::array<int, 3>{2023, 2, 29},
                   {1900, 2, 29},
                   {2024, 4, 31},
                   {2024, 0, 1},
                   {2024, 13, 1},
                   {2024, 1, 0},
                   {0, 1, 1},
                   {10000, 1, 1}}) {
    // The 7 is a marker: a refused date must leave the output as it was.
    v = 7;
    EXPECT_FALSE(TryEncodeDate(bad[0], bad[1], bad[2], v)) << bad[0] << "-" << bad[1];
    EXPECT_EQ(v, 7.0);
  }
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
  EXPECT_FALSE(TryEncodeTime(-1, 0, 0, 0, v));
  ASSERT_TRUE(TryEncodeTime(6, 0, 0, 0, v));
  // Six hours are 6/24 = 0.25, which binary holds exactly, so an exact comparison is right here.
  EXPECT_EQ(v, 0.25);
}

TEST(DateTime, Texts) {
  const TDateTime t = At(2024, 1, 1, 8, 5, 3, 7);
  EXPECT_EQ(DateTimeToTextU(t), u"2024-01-01 08:05:03.007");
  EXPECT_EQ(DateTimeToStamp17(t), "20240101080503007");
  EXPECT_EQ(DateTimeToStamp14(t), "20240101080503");
  EXPECT_EQ(FormatLogStamp(t), "20240101080503");
  EXPECT_EQ(DateTimeToTextU(At(1, 1, 1)), u"0001-01-01 00:00:00.000");
  EXPECT_EQ(DateTimeToTextU(At(9999, 12, 31, 23, 59, 59, 999)), u"9999-12-31 23:59:59.999");
  EXPECT_EQ(DateTimeToTextU(0.0), u"1899-12-30 00:00:00.000");
  EXPECT_EQ(DateTimeToTextU(1.25), u"1899-12-31 06:00:00.000");
  // -0.75 is day -1 plus 0.25, so it reads as 1899-12-29 at 06:00. Cutting towards zero instead
  // would give the wrong day.
  EXPECT_EQ(DateTimeToTextU(-0.75), u"1899-12-29 06:00:00.000");
}

TEST(DateTime, EveryMillisecondSurvivesTheDoubleArithmetic) {
  // A value built from parts is rarely exact in binary; truncating instead
  // of rounding would show .006 for .007 and so on.
  for (int day : {1, 45292, 2958465, -693593}) {
    for (int ms = 0; ms < 1000; ++ms) {
      for (int sec : {0, 3, 59}) {
        TDateTime time = 0;
        ASSERT_TRUE(TryEncodeTime(23, 59, sec, ms, time));
        uint16_t p[7];
        // At day 2958465 neighbouring doubles lie 2^-31 of a day apart, about 0.04 ms, so the sum
        // is slightly off but rounding to the nearest millisecond still finds the right one.
        DecodeDateTime(day + time, p);
        ASSERT_EQ(p[5], sec) << day << " " << ms;
        ASSERT_EQ(p[6], ms) << day << " " << sec;
      }
    }
  }
}

TEST(DateTime, RoundingCarriesIntoTheNextDay) {
  // This is 0.4 ms before midnight. Rounded to whole milliseconds it becomes 24:00:00.000, which
  // has to carry into the day, here even into the next year.
  const TDateTime almost = At(2023, 12, 31) + (86400000.0 - 0.4) / 86400000.0;
  EXPECT_EQ(DateTimeToTextU(almost), u"2024-01-01 00:00:00.000");
  EXPECT_EQ(DateTimeToStamp17(almost), "20240101000000000");
  uint16_t y, mo, d, h, mi, s, ms;
  // Date and time are decoded by separate calls, so both must apply the same rounding; otherwise
  // the old day would be paired with the new midnight.
  DecodeDate(almost, y, mo, d);
  DecodeTime(almost, h, mi, s, ms);
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(ms, 0);
  // Half a millisecond less than the next one rounds down.
  const TDateTime below = At(2024, 1, 1, 8, 5, 3, 7) + 0.49 / 86400000.0;
  EXPECT_EQ(DateTimeToStamp17(below), "20240101080503007");
}

TEST(DateTime, ValuesOutsideTheCalendarGiveZeros) {
  // -693594 is the day before 0001-01-01 and 2958466 the day after 9999-12-31. The last literal is
  // closer to 2958466 than to any other double, so it is already past the end when the call gets
  // it.
  for (TDateTime bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -1e300, -693594.0, 2958466.0,
        2958465.99999999999}) {
    EXPECT_EQ(DateTimeToStamp17(bad), "00000000000000000") << bad;
    EXPECT_EQ(DateTimeToTextU(bad), u"0000-00-00 00:00:00.000") << bad;
  }
}

TEST(DateTime, ParseStampBuf) {
  struct Case {
    std::string text;
    int32_t error_pos;
    TDateTime value;  // when error_pos is 0
  };
  // Error positions count from 1 and point at the group that failed, or just past the end when the
  // text ran out. "2024022923595" has one digit for the seconds, a group that starts at position
  // 13; "2024" ends before the month, giving 5. An impossible date points at the year's first
  // digit, which is 3 after two blanks, and an impossible time points at the hour.
  const Case cases[] = {
      {"20240229235959", 0, At(2024, 2, 29, 23, 59, 59)},
      {"2024-02-29 23:59:59", 0, At(2024, 2, 29, 23, 59, 59)},
      {"  x2024/02/29T23h59m59s", 0, At(2024, 2, 29, 23, 59, 59)},
      {"20240101000000.5", 0, At(2024, 1, 1, 0, 0, 0, 500)},
      {"20240101080503007", 0, At(2024, 1, 1, 8, 5, 3, 7)},
      {"20240101000000 ", 0, At(2024, 1, 1)},
      {"20230229000000", 1, 0},
      {"  20230229000000", 3, 0},
      {"2024022923595", 13, 0},
      {"20240101000000.5 7", 18, 0},
      {"20240101000000.5x", 0, At(2024, 1, 1, 0, 0, 0, 500)},
      {"", 1, 0},
      {"abc", 4, 0},
      {"2024", 5, 0},
      {"202", 1, 0},
      {"2024-1-01 00:00:00", 6, 0},  // a one-digit month group
      {"20241301000000", 1, 0},      // month 13: the date is invalid
      {"00000101000000", 1, 0},      // year 0
      {"20240101240000", 9, 0},      // hour 24: the time is invalid
      {"20240101006000", 9, 0},
      {"20240101000060", 9, 0},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.text);
    EXPECT_EQ(r.error_pos, c.error_pos) << c.text;
    if (c.error_pos == 0) {
      // The tolerance of 1e-9 days is about 0.09 ms, far less than the smallest step a stamp can
      // show.
      EXPECT_NEAR(r.value, c.value, 1e-9) << c.text;
    } else {
      EXPECT_EQ(r.value, -12345.0) << "value touched on failure: " << c.text;
    }
  }
}

TEST(DateTime, ParseFractionTakesTwelveDigits) {
  const ParseResult r = Parse("20240101000000.1234567890129999");
  ASSERT_EQ(r.error_pos, 0);
  const double seconds = (r.value - At(2024, 1, 1)) * 86400.0;
  // Around day 45292 neighbouring doubles are about 0.6 microseconds apart, hence a tolerance of
  // one microsecond.
  EXPECT_NEAR(seconds, 0.123456789012, 1e-6);
  TDateTime v = 0;
  EXPECT_TRUE(TryParseStampBuf("20240101000000", 14, v));
  EXPECT_EQ(v, At(2024, 1, 1));
  EXPECT_FALSE(TryParseStampBuf("20240101", 8, v));
  EXPECT_FALSE(TryParseStampBuf(nullptr, 14, v));
  EXPECT_FALSE(TryParseStampBuf("20240101000000", -1, v));
}

TEST(DateTime, StampsParseBackToTheSameMoment) {
  uint32_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    // The 32-bit product wraps around by design. With a fixed start the same 2000 moments are
    // tested on each run.
    x = x * 1664525u + 1013904223u;
    // 3652059 is the number of days from 0001-01-01 to 9999-12-31 (2958465 + 693593 + 1), so the
    // day stays within the calendar.
    const TDateTime t = -693593.0 + (x % 3652059u) + (x % 86400000u) / 86400000.0;
    const std::string s17 = DateTimeToStamp17(t);
    TDateTime back = 0;
    ASSERT_TRUE(TryParseStampBuf(s17.data(), 17, back)) << s17;
    // The texts are compared and not the doubles, since two ways of computing one moment may
    // differ in the last bits.
    EXPECT_EQ(DateTimeToStamp17(back), s17);
  }
}

TEST(DateTime, NowFollowsTheTimeZone) {
  struct Zone {
    const char* tz;
    int offset_hours;  // local = UTC + offset
  };
  // In a POSIX TZ text the sign is what must be added to local time to get UTC, so "XYZ-3" is
  // three hours ahead of UTC and "ABC+5" five behind.
  for (const Zone z : {Zone{"UTC0", 0}, Zone{"XYZ-3", 3}, Zone{"ABC+5", -5}}) {
    ZoneGuard guard(z.tz);
    // Retry when the second changes between the two reads of the clock.
    // The reads use the clock Now() reads: time() may come from a coarser
    // clock that still shows the second before.
    const auto seconds = [] {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
    };
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
      const time_t before = seconds();
      uint16_t parts[7];
      DecodeNowParts(parts);
      const TDateTime now = Now();
      const time_t after = seconds();
      if (before != after) continue;
      // Shifting the seconds and then splitting them as UTC gives the local fields without using
      // the time zone code under test.
      const time_t local = before + z.offset_hours * 3600;
      struct tm tm {};
      gmtime_r(&local, &tm);
      EXPECT_EQ(parts[0], tm.tm_year + 1900) << z.tz;
      EXPECT_EQ(parts[1], tm.tm_mon + 1) << z.tz;
      EXPECT_EQ(parts[2], tm.tm_mday) << z.tz;
      EXPECT_EQ(parts[3], tm.tm_hour) << z.tz;
      EXPECT_EQ(parts[4], tm.tm_min) << z.tz;
      EXPECT_EQ(parts[5], tm.tm_sec) << z.tz;
      EXPECT_LT(parts[6], 1000) << z.tz;
      const TDateTime expected = static_cast<double>(local) / 86400.0 + 25569.0;  // whole seconds
      EXPECT_GE(now, expected - 1e-9) << z.tz;
      // The expected value has whole seconds while Now() may carry a fraction, so it may lie up to
      // one second above.
      EXPECT_LT(now, expected + 1.0 / 86400.0) << z.tz;
      compared = true;
    }
    // Fails when all five attempts crossed a second boundary, so the test cannot pass without
    // having compared anything.
    EXPECT_TRUE(compared);
  }
}
