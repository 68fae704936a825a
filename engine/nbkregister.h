// Date, time-zone and octal conversions of the engine. The root component's ZIP header
// signatures and header encryption are with its class in nbkBase.
//
// A date-time value (TDateTime) is the day count from 1899-12-30 with the time of day as
// the fraction. DOS date-times pack the date in the high 16 bits (year - 1980 in bits 25-31,
// month 21-24, day 16-20) and the time in the low 16 bits (hours 11-15, minutes 5-10,
// seconds / 2 in 0-4). Local time comes from the C library's time-zone data (TZ);
// ReloadTimeZone() re-reads it after TZ changed.
#pragma once

#include "engine/nbkConsts.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kv {

using TDateTime = double;

// The date-time value of days from 1899-12-30 to 1970-01-01.
inline constexpr double kUnixEpochDays = 25569.0;
// 1980-01-01 00:01:00, the value invalid DOS dates turn into.
inline constexpr double kDosDateDefault = 29221.0 + 60.0 / 86400.0;

bool IsLeapYear(int year);
// Days from 1970-01-01 of a civil date, and the civil date of a day count (proleptic
// Gregorian, any year).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);
// 0 when the date is impossible.
int DaysInMonth(int year, int month);
// Days from 1899-12-30; false when the date is impossible (year outside 1..9999).
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime date, int& hour, int& minute, int& second, int& msec);
// The date moved by Months, the day clamped to the target month's length, time kept.
TDateTime IncMonth(int months, TDateTime date);

// DOS date-time to a date-time value: 0 counts as 1980-01-01 00:01:00; an impossible date
// gives 1980-01-01 00:01:00 as date part, an impossible time makes the whole result that.
TDateTime nbkConvertDate(std::uint32_t fileDate);
// A date-time value packed as DOS date-time: years before 1980 give 1980-01-01 00:00:00, years
// after 2107 give 2107-12-31 23:59:58; odd seconds round down.
std::uint32_t DateTimeToDosDate(TDateTime date);

// Re-reads the time-zone data (tzset); the engine's start does it once.
void ReloadTimeZone();
// Whether daylight-saving time is in force at the local time DateTime.
bool DaylightSavings(TDateTime dateTime);
TDateTime LocalTimeToUniversal(TDateTime local);
TDateTime UniversalTimeToLocal(TDateTime utc);

// A local date-time value to Unix time (seconds since 1970-01-01 UTC), 32-bit wrapping.
std::uint32_t DosDateToUnix(TDateTime dateTime);
// Unix time to a local date-time value; 0 gives 1980-01-01 00:01:00 unconverted. Times
// before 1970 (negative) are converted as they are.
TDateTime UnixDateToDos(std::int64_t unixTime);
// A file time (Unix seconds) to local time, packed as DOS date-time.
std::uint32_t FileTimeToInt(std::time_t fileTime);

// The value of the octal digits of Text; other characters are skipped (32-bit and 64-bit).
std::uint32_t OctStrToInt(const std::string& text);
std::uint64_t myoctstrtoint(const std::string& text);
// The TAR numeric field: Digits bytes of '0', Value's octal digits right-aligned to end at
// the second-last byte, and a space (or, with StrTerminate, a NUL) in the last byte. Digits
// that do not fit are dropped from the left.
void IntToOctStr(std::uint64_t value, int digits, bool strTerminate, char* where);

} // namespace kv
