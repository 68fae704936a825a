/*
 * Converts date-times between day counts with a fraction, calendar fields, DOS dates and Unix
 * times, and octal text to and from numbers. A TDateTime is rounded to whole milliseconds first,
 * split or joined by ToTm and FromTm, and its day number is turned into a date by the
 * DaysFromCivil and CivilFromDays pair. The conversions between local time and UTC rest on the C
 * library's process-wide zone state, which a static object loads at start and ReloadTimeZone
 * refreshes. A conversion that fails answers with a default or with its input.
 */
#include "engine/nbkregister.h"

#include "engine/nbkBytes.h"

#include <cmath>

namespace kv {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// A date-time value as whole milliseconds from 1899-12-30 (rounded).
std::int64_t ToMsec(TDateTime d) {
    return static_cast<std::int64_t>(std::llround(d * 86400000.0));
}

TDateTime FromMsec(std::int64_t ms) {
    return static_cast<double>(ms) / 86400000.0;
}

// Splits a date-time value into a broken-down time.
struct tm ToTm(TDateTime d, int& msec) {
    // Rounding comes before the split, so a value a hair below midnight becomes 00:00 of the next
    // day and not a time with 60 seconds.
    const std::int64_t ms = ToMsec(d);
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    // Division truncates toward zero, so a negative remainder borrows a day: -0.25 gives days 0
    // and rest -21600000, which becomes day -1 at 18:00.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    std::int64_t y;
    unsigned m, dd;
    CivilFromDays(days - static_cast<std::int64_t>(kUnixEpochDays), y, m, dd);
    // The zeroed tm_isdst claims standard time; callers that go on to mktime set it to -1 first.
    struct tm t {};
    t.tm_year = static_cast<int>(y - 1900);
    t.tm_mon = static_cast<int>(m) - 1;
    t.tm_mday = static_cast<int>(dd);
    t.tm_hour = static_cast<int>(rest / 3600000);
    t.tm_min = static_cast<int>(rest / 60000 % 60);
    t.tm_sec = static_cast<int>(rest / 1000 % 60);
    msec = static_cast<int>(rest % 1000);
    return t;
}

// The inverse of ToTm. The date fields must be valid, while the time fields are just summed, so an
// excess there carries into the next day.
TDateTime FromTm(const struct tm& t, int msec) {
    const std::int64_t days = DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                                            static_cast<unsigned>(t.tm_mday)) +
                              static_cast<std::int64_t>(kUnixEpochDays);
    const std::int64_t ms = days * 86400000 + (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000LL + msec;
    return FromMsec(ms);
}

TDateTime FromUnix(std::int64_t seconds, int msec = 0) {
    return FromMsec((seconds + static_cast<std::int64_t>(kUnixEpochDays) * kSecondsPerDay) * 1000 + msec);
}

// POSIX does not oblige localtime_r to load the zone as mktime does, so it is loaded once before
// the first conversion.
struct TTzInit {
    TTzInit() { tzset(); }
} gTzInit;

} // namespace

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. The 719468 moves day 0 to 1970-01-01: 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    // Rounds down for days before the first era too, so doe stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days counted so far before dividing by 365: doe 135080 gives 134991 / 365
    // = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A length of 0 makes TryEncodeDate refuse every day of a month that does not exist.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Leaves date untouched when it answers false.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
    if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                               static_cast<std::int64_t>(kUnixEpochDays));
    return true;
}

// An invalid date gives 0, which is also the value of 1899-12-30.
TDateTime EncodeDate(int year, int month, int day) {
    TDateTime d = 0;
    TryEncodeDate(year, month, day, d);
    return d;
}

// The parts are not range-checked; hour 24 gives 1.0, a whole day.
TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    return FromMsec(((hour * 60LL + minute) * 60 + second) * 1000 + msec);
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
    int msec;
    const struct tm t = ToTm(date, msec);
    year = t.tm_year + 1900;
    month = t.tm_mon + 1;
    day = t.tm_mday;
}

void DecodeTime(TDateTime date, int& hour, int& minute, int& second, int& msec) {
    const struct tm t = ToTm(date, msec);
    hour = t.tm_hour;
    minute = t.tm_min;
    second = t.tm_sec;
}

TDateTime IncMonth(int months, TDateTime date) {
    int msec;
    struct tm t = ToTm(date, msec);
    const std::int64_t total = static_cast<std::int64_t>(t.tm_year + 1900) * 12 + t.tm_mon + months;
    const int year = static_cast<int>(total / 12);
    const int month = static_cast<int>(total % 12) + 1;
    // Also catches a negative total, whose remainder would give no valid month.
    if (year < 1 || year > 9999) return date;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    // The day is held to the new month's length: 31 January 2023 plus one month is 28 February.
    if (t.tm_mday > DaysInMonth(year, month)) t.tm_mday = DaysInMonth(year, month);
    return FromTm(t, msec);
}

TDateTime nbkConvertDate(std::uint32_t fileDate) {
    // Zero has no valid month or day; it is read as 1980-01-01 00:01 instead.
    if (fileDate == 0) fileDate = 0x00210020;
    const int year = 1980 + static_cast<int>(fileDate >> 25);
    const int month = static_cast<int>((fileDate >> 21) & 0x0F);
    const int day = static_cast<int>((fileDate >> 16) & 0x1F);
    const int hour = static_cast<int>((fileDate >> 11) & 0x1F);
    const int minute = static_cast<int>((fileDate >> 5) & 0x3F);
    const int second = static_cast<int>(fileDate & 0x1F) * 2;
    // A bad time discards the date as well, whereas a bad date below keeps the time and adds it to
    // the default. The seconds field counts in twos, so 30 and 31 are refused.
    if (hour > 23 || minute > 59 || second > 59) return kDosDateDefault;
    TDateTime date;
    if (!TryEncodeDate(year, month, day, date)) date = kDosDateDefault;
    return date + EncodeTime(hour, minute, second);
}

std::uint32_t DateTimeToDosDate(TDateTime date) {
    int msec;
    const struct tm t = ToTm(date, msec);
    const int year = t.tm_year + 1900;
    // Dates outside the seven-bit year field are clamped, to 1980-01-01 00:00 below and 2107-12-31
    // 23:59:58 above.
    if (year < 1980) return 0x00210000;
    if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<std::uint32_t>(year - 1980) << 25) |
           (static_cast<std::uint32_t>(t.tm_mon + 1) << 21) | (static_cast<std::uint32_t>(t.tm_mday) << 16) |
           (static_cast<std::uint32_t>(t.tm_hour) << 11) | (static_cast<std::uint32_t>(t.tm_min) << 5) |
           static_cast<std::uint32_t>(t.tm_sec / 2);
}

void ReloadTimeZone() {
    tzset();
}

bool DaylightSavings(TDateTime dateTime) {
    int msec;
    struct tm t = ToTm(dateTime, msec);
    t.tm_isdst = -1;
    // -1 is also the valid time one second before 1970, so only a tm_isdst still negative shows
    // that mktime failed.
    if (mktime(&t) == static_cast<std::time_t>(-1) && t.tm_isdst < 0) return false;
    return t.tm_isdst > 0;
}

TDateTime LocalTimeToUniversal(TDateTime local) {
    int msec;
    struct tm t = ToTm(local, msec);
    // The local fields read as UTC, less the zone's offset. When the offset is the same a day
    // before and a day after, that is the only answer, and localtime_r finds it without the
    // look at the zone file that mktime makes on every call (a system call per extracted file).
    // Near a change of offset mktime decides, as it always did.
    const std::int64_t asUtc = DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                                             static_cast<unsigned>(t.tm_mday)) *
                                   kSecondsPerDay +
                               t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    auto offsetAt = [](std::int64_t seconds, long& offset) {
        const auto tt = static_cast<std::time_t>(seconds);
        struct tm lt {};
        if (!localtime_r(&tt, &lt)) return false;
        offset = lt.tm_gmtoff;
        return true;
    };
    long before = 0, after = 0, at = 0;
    // The last probe checks the offset at the answer itself, in case it changed and changed back
    // between the outer two. With an offset of 3600, local 12:00 becomes 11:00 UTC.
    if (offsetAt(asUtc - kSecondsPerDay, before) && offsetAt(asUtc + kSecondsPerDay, after) &&
        before == after && offsetAt(asUtc - before, at) && at == before)
        return FromUnix(asUtc - before, msec);
    // Lets mktime work out whether daylight saving applies; the 0 left by ToTm would move summer
    // times by an hour.
    t.tm_isdst = -1;
    const std::time_t seconds = mktime(&t);
    if (seconds == static_cast<std::time_t>(-1) && t.tm_isdst < 0) return local;
    return FromUnix(seconds, msec);
}

TDateTime UniversalTimeToLocal(TDateTime utc) {
    const std::int64_t ms = ToMsec(utc) - static_cast<std::int64_t>(kUnixEpochDays) * kSecondsPerDay * 1000;
    std::int64_t seconds = ms / 1000;
    std::int64_t msec = ms % 1000;
    // Floors times before 1970: -1 ms becomes second -1 with 999 ms.
    if (msec < 0) {
        msec += 1000;
        --seconds;
    }
    const std::time_t tt = static_cast<std::time_t>(seconds);
    struct tm t {};
    if (!localtime_r(&tt, &t)) return utc;
    return FromTm(t, static_cast<int>(msec));
}

std::uint32_t DosDateToUnix(TDateTime dateTime) {
    const TDateTime utc = LocalTimeToUniversal(dateTime);
    const std::int64_t ms = ToMsec(utc) - static_cast<std::int64_t>(kUnixEpochDays) * kSecondsPerDay * 1000;
    std::int64_t seconds = ms / 1000;
    if (ms % 1000 < 0) --seconds;
    // Keeps the low 32 bits, so one second before 1970 becomes 0xFFFFFFFF.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

TDateTime UnixDateToDos(std::int64_t unixTime) {
    // Zero counts as no time given, not as the start of 1970.
    if (unixTime == 0) return kDosDateDefault;
    return UniversalTimeToLocal(FromUnix(unixTime));
}

std::uint32_t FileTimeToInt(std::time_t fileTime) {
    struct tm t {};
    if (!localtime_r(&fileTime, &t)) return 0x00210000;
    return DateTimeToDosDate(FromTm(t, 0));
}

std::uint32_t OctStrToInt(const std::string& text) {
    return static_cast<std::uint32_t>(myoctstrtoint(text));
}

// Characters other than octal digits are skipped wherever they stand, so padding does no harm: "
// 644 " gives 420. Text without digits gives 0.
std::uint64_t myoctstrtoint(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text)
        if (c >= '0' && c <= '7') value = value * 8 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Fills exactly digits bytes, the last being the terminator (NUL or space): 420 with 8 digits and
// strTerminate gives "0000644" and a NUL.
void IntToOctStr(std::uint64_t value, int digits, bool strTerminate, char* where) {
    if (!where || digits <= 0) return;
    for (int i = 0; i < digits; ++i)
        where[i] = '0';
    where[digits - 1] = strTerminate ? '\0' : ' ';
    // Works from the lowest digit leftward; the high digits of a value too wide for the field are
    // dropped.
    for (int i = digits - 2; i >= 0 && value != 0; --i) {
        where[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

} // namespace kv
