// Date-time values and their fixed-width texts: the stamps of the log, of
// the state files, of server entries and of recorder file names, and the
// parser of compact stamps read back from the state files.
// Pure arithmetic on TDateTime, callable from any thread; only Now and
// DecodeNowParts read the clock and the local time zone.
#pragma once

#include <cstdint>
#include <string>

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
// The scale is continuous: 1.25 is 1899-12-31 06:00, -0.75 is 1899-12-29
// 06:00.
using TDateTime = double;

// The current local time, to the millisecond.
TDateTime Now();

// The current local time as year, month, day, hour, minute, second,
// millisecond, in that order.
void DecodeNowParts(uint16_t (&parts)[7]);

// The day number of a date of years 1..9999; false for an invalid date.
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& value);
// The fraction of a day of a time 0:00:00.000..23:59:59.999; false otherwise.
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec, TDateTime& value);

// Splits a value into its local date and time parts, the time rounded to the
// nearest millisecond (23:59:59.9996 is the next day's 00:00:00.000). A value
// outside years 1..9999, or not finite, gives zeros.
void DecodeDateTime(TDateTime t, uint16_t (&parts)[7]);
void DecodeDate(TDateTime t, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime t, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec);

// YYYYMMDDhhmmss, 14 characters. FormatLogStamp is the same routine.
std::string DateTimeToStamp14(TDateTime t);
std::string FormatLogStamp(TDateTime t);
// YYYYMMDDhhmmsszzz, 17 characters.
std::string DateTimeToStamp17(TDateTime t);
// YYYY-MM-DD hh:mm:ss.zzz, 23 characters.
std::u16string DateTimeToTextU(TDateTime t);

// Parses a stamp of year (4 digits), month, day, hour, minute, second (2
// each), any non-digits before each group, then optionally more digits as a
// fraction of a second (up to 12 count). error_pos is 0 on success, else the
// 1-based offset of the failing group or of unexpected trailing input; value
// is set only on success.
void ParseStampBuf(const char* p, int32_t len, TDateTime& value, int32_t& error_pos);
// ParseStampBuf that reports success only.
bool TryParseStampBuf(const char* p, int32_t len, TDateTime& value);
