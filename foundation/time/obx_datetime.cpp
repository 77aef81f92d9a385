/*
 * Converts between a day count held in a double and calendar parts, digit stamps and text.
 * Encoding checks the ranges, turns a date into a whole day number and a time into a fraction of a
 * day, and the two are added. Every decoder and formatter goes through DecodeParts, which rounds
 * to milliseconds before splitting, so that they all agree on the same value. A value that cannot
 * be decoded becomes seven zeros, and month 0 tells it from a real date. The calendar arithmetic
 * counts from 1970-01-01 and is shifted by kUnixEpochDay.
 */
#include "foundation/time/obx_datetime.h"

#include <time.h>

#include <cmath>

#include "foundation/text/obx_types.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day numbers of 0001-01-01 and 9999-12-31.
constexpr int64_t kMinDay = -693593;
constexpr int64_t kMaxDay = 2958465;
// Day number of 1970-01-01 in the civil-day count below.
constexpr int64_t kUnixEpochDay = 25569;

bool IsLeapYear(int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12, since it indexes the table unchecked; TryEncodeDate tests the month first.
int32_t DaysInMonth(int32_t y, int32_t m) {
  static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day falls at the end and shifts no later month.
  // 1970-01-01 becomes year 1969 with doy 306, era 4, yoe 369 and doe 135080, and the result is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they leave 145999 and so year 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The value as whole days and milliseconds of the day, the time rounded to
// the nearest millisecond; false outside years 1..9999 or for NaN/infinity.
bool SplitDayMs(TDateTime t, int64_t& day, int64_t& ms) {
  // Tested before the cast below, because converting NaN or an out-of-range double to an integer
  // is undefined. The upper bound is the day after kMaxDay, to let in the times of the last day.
  if (!std::isfinite(t) || t < static_cast<double>(kMinDay) ||
      t >= static_cast<double>(kMaxDay + 1)) {
    return false;
  }
  // Floor, not truncation, keeps the time of day positive before day 0: -0.75 gives day -1 and
  // 21600000 ms, which is 06:00.
  const double whole = std::floor(t);
  day = static_cast<int64_t>(whole);
  // Most milliseconds have no exact binary fraction, so cutting off instead of rounding could read
  // back one millisecond less than was encoded.
  ms = std::llround((t - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
  }
  // The carry may have moved the last moment of 9999-12-31 into year 10000, so the day is checked
  // again.
  return day <= kMaxDay;
}

void DecodeParts(TDateTime t, uint16_t (&parts)[7]) {
  int64_t day = 0;
  int64_t ms = 0;
  if (!SplitDayMs(t, day, ms)) {
    for (auto& p : parts) p = 0;
    return;
  }
  int64_t y = 0;
  int64_t m = 0;
  int64_t d = 0;
  CivilFromDays(day - kUnixEpochDay, y, m, d);
  parts[0] = static_cast<uint16_t>(y);
  parts[1] = static_cast<uint16_t>(m);
  parts[2] = static_cast<uint16_t>(d);
  parts[3] = static_cast<uint16_t>(ms / 3600000);
  parts[4] = static_cast<uint16_t>(ms / 60000 % 60);
  parts[5] = static_cast<uint16_t>(ms / 1000 % 60);
  parts[6] = static_cast<uint16_t>(ms % 1000);
}

void LocalNowParts(uint16_t (&parts)[7]) {
  timespec ts{};
  // Seconds and milliseconds come from this one reading; two readings could straddle a second
  // boundary and disagree.
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) {
    for (auto& p : parts) p = 0;
    return;
  }
  parts[0] = static_cast<uint16_t>(tm.tm_year + 1900);
  parts[1] = static_cast<uint16_t>(tm.tm_mon + 1);
  parts[2] = static_cast<uint16_t>(tm.tm_mday);
  parts[3] = static_cast<uint16_t>(tm.tm_hour);
  parts[4] = static_cast<uint16_t>(tm.tm_min);
  // A leap second is shown as the last second of its minute.
  parts[5] = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  parts[6] = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

// The 14 or 17 digits of a stamp.
std::string Stamp(TDateTime t, bool with_ms) {
  uint16_t p[7];
  DecodeParts(t, p);
  // Holds exactly 4 + 5 * 2 + 3 digits without a terminating zero, hence the explicit length on
  // return.
  char buf[17];
  char* q = ZeroPadDecA(buf, p[0], 4);
  for (int i = 1; i <= 5; ++i) q = ZeroPadDecA(q, p[i], 2);
  if (with_ms) q = ZeroPadDecA(q, p[6], 3);
  return std::string(buf, static_cast<size_t>(q - buf));
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

TDateTime Now() {
  uint16_t p[7];
  LocalNowParts(p);
  TDateTime date = 0;
  TDateTime time = 0;
  // Zero parts from a failed local time conversion are refused here as year 0, and the result is
  // then 0. Second 60 would be refused too, were it not lowered to 59 in LocalNowParts.
  if (!TryEncodeDate(p[0], p[1], p[2], date) || !TryEncodeTime(p[3], p[4], p[5], p[6], time)) {
    return 0;
  }
  return date + time;
}

void DecodeNowParts(uint16_t (&parts)[7]) {
  LocalNowParts(parts);
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value) {
  // The order matters: the month is known to be valid before DaysInMonth is evaluated.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  value = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay);
  return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& value) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  value = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  return true;
}

void DecodeDateTime(TDateTime t, uint16_t (&parts)[7]) {
  DecodeParts(t, parts);
}

void DecodeDate(TDateTime t, uint16_t& year, uint16_t& month, uint16_t& day) {
  uint16_t p[7];
  DecodeParts(t, p);
  year = p[0];
  month = p[1];
  day = p[2];
}

void DecodeTime(TDateTime t, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec) {
  uint16_t p[7];
  DecodeParts(t, p);
  hour = p[3];
  minute = p[4];
  second = p[5];
  msec = p[6];
}

std::string DateTimeToStamp14(TDateTime t) {
  return Stamp(t, false);
}

std::string FormatLogStamp(TDateTime t) {
  return Stamp(t, false);
}

std::string DateTimeToStamp17(TDateTime t) {
  return Stamp(t, true);
}

std::u16string DateTimeToTextU(TDateTime t) {
  uint16_t p[7];
  DecodeParts(t, p);
  char16_t buf[23];
  char16_t* q = ZeroPadDecW(buf, p[0], 4);
  *q++ = u'-';
  q = ZeroPadDecW(q, p[1], 2);
  *q++ = u'-';
  q = ZeroPadDecW(q, p[2], 2);
  *q++ = u' ';
  q = ZeroPadDecW(q, p[3], 2);
  *q++ = u':';
  q = ZeroPadDecW(q, p[4], 2);
  *q++ = u':';
  q = ZeroPadDecW(q, p[5], 2);
  *q++ = u'.';
  q = ZeroPadDecW(q, p[6], 3);
  return std::u16string(buf, static_cast<size_t>(q - buf));
}

void ParseStampBuf(const char* p, int32_t len, TDateTime& value, int32_t& error_pos) {
  // With len 0 a null pointer is never read, and the first group fails with error_pos 1.
  if (p == nullptr || len < 0) len = 0;
  static const int32_t kWidth[6] = {4, 2, 2, 2, 2, 2};
  int32_t group[6] = {};
  int32_t start[6] = {};
  int32_t i = 0;
  for (int g = 0; g < 6; ++g) {
    while (i < len && !IsDigit(p[i])) ++i;
    start[g] = i;
    int32_t n = 0;
    // The width limit makes separators optional: 20240305060708250 splits into six groups and
    // leaves 250 as the fraction. In 2024-3-05 the month has one digit, so error_pos is 6.
    while (n < kWidth[g] && i < len && IsDigit(p[i])) {
      group[g] = group[g] * 10 + (p[i] - '0');
      ++i;
      ++n;
    }
    if (n < kWidth[g]) {
      error_pos = start[g] + 1;
      return;
    }
  }
  while (i < len && !IsDigit(p[i])) ++i;
  double fraction = 0;
  if (i < len) {
    int64_t digits = 0;
    int64_t scale = 1;
    for (int n = 0; i < len && IsDigit(p[i]); ++i, ++n) {
      // Digits past the twelfth are consumed but not counted, which keeps both integers far from
      // overflow. For .25, digits is 25 and scale 100.
      if (n < 12) {
        digits = digits * 10 + (p[i] - '0');
        scale *= 10;
      }
    }
    fraction = static_cast<double>(digits) / static_cast<double>(scale);
    while (i < len && !IsDigit(p[i])) ++i;
    // Non-digits after the fraction are accepted, but another digit run is an error.
    if (i < len) {
      error_pos = i + 1;
      return;
    }
  }
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(group[0], group[1], group[2], date)) {
    error_pos = start[0] + 1;
    return;
  }
  if (!TryEncodeTime(group[3], group[4], group[5], 0, time)) {
    error_pos = start[3] + 1;
    return;
  }
  // The fraction is in seconds, so it is divided by the seconds of a day. The caller's value is
  // written only here, after every check has passed.
  value = date + time + fraction / 86400.0;
  error_pos = 0;
}

bool TryParseStampBuf(const char* p, int32_t len, TDateTime& value) {
  int32_t error_pos = 0;
  ParseStampBuf(p, len, value, error_pos);
  return error_pos == 0;
}
