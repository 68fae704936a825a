// Dates (DOS, Unix, day-count values) under different time zones, and octal fields.
#include "engine/nbkregister.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace kv {
namespace {

// Day-count values use 1.0 for a whole day, so one second is about 0.0000116.
constexpr double kSecond = 1.0 / 86400.0;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s);
}

// Fields are packed without range checks, so tests can build impossible dates such as month 13 or
// hour 24. Seconds are stored halved: 31 becomes 15 and reads back as 30.
std::uint32_t Dos(int y, int mo, int d, int h, int mi, int s) {
    return (static_cast<std::uint32_t>(y - 1980) << 25) | (static_cast<std::uint32_t>(mo) << 21) |
           (static_cast<std::uint32_t>(d) << 16) | (static_cast<std::uint32_t>(h) << 11) |
           (static_cast<std::uint32_t>(mi) << 5) | static_cast<std::uint32_t>(s / 2);
}

// Day fractions are rarely exact in binary, so values are compared to within a tenth of a second,
// never bit for bit.
#define EXPECT_SAME_TIME(a, b) EXPECT_NEAR((a), (b), kSecond / 10)

// Runs a test body under the zone TZ and puts the old zone back.
class ZoneTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The text is copied because the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) fOld = old;
        setenv("TZ", GetParam(), 1);
        // Must follow the setenv, so that the zone being loaded is the new one.
        ReloadTimeZone();
    }
    void TearDown() override {
        // An empty fOld means TZ was not set at all, so it is removed again rather than set to
        // some value.
        if (fOld)
            setenv("TZ", fOld->c_str(), 1);
        else
            unsetenv("TZ");
        ReloadTimeZone();
    }
    // The zone's offset from UTC in hours at a UTC moment (as the test knows it).
    static double OffsetHours(bool summer) {
        const std::string zone = GetParam();
        if (zone == "UTC0") return 0;
        // A prefix test. Any zone that is neither UTC0 nor CET falls through to the New York
        // offsets, so a new zone in the list below needs its own branch here.
        if (zone.rfind("CET", 0) == 0) return summer ? 2 : 1;
        return summer ? -4 : -5; // New York
    }
    std::optional<std::string> fOld;
};

TEST(DosDates, ConvertToDayCountValues) {
    EXPECT_SAME_TIME(nbkConvertDate(0), At(1980, 1, 1, 0, 1, 0));
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2024, 2, 29, 13, 45, 30)), At(2024, 2, 29, 13, 45, 30));
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2107, 12, 31, 23, 59, 58)), At(2107, 12, 31, 23, 59, 58));
    // An impossible date keeps the time on 1980-01-01 00:01:00.
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2001, 13, 1, 10, 20, 30)), kDosDateDefault + EncodeTime(10, 20, 30));
    // 2023 is not a leap year, so 29 February is impossible; the even 4 seconds survive the
    // halving.
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2023, 2, 29, 1, 2, 4)), kDosDateDefault + EncodeTime(1, 2, 4));
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2023, 4, 0, 1, 2, 4)), kDosDateDefault + EncodeTime(1, 2, 4));
    // An impossible time makes the whole value 1980-01-01 00:01:00.
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2023, 4, 1, 24, 0, 0)), kDosDateDefault);
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2023, 4, 1, 1, 60, 0)), kDosDateDefault);
    // OR-ing 30 into the empty seconds field means 60 seconds, one step past the highest valid
    // value, 29 for 58 seconds.
    EXPECT_SAME_TIME(nbkConvertDate(Dos(2023, 4, 1, 1, 0, 0) | 30), kDosDateDefault);

    EXPECT_EQ(DateTimeToDosDate(At(2024, 2, 29, 13, 45, 31)), Dos(2024, 2, 29, 13, 45, 30));
    // Dates before 1980 cannot be packed and give month 1, day 1 with year and time zero:
    // 1980-01-01 00:00, not the 00:01 of kDosDateDefault.
    EXPECT_EQ(DateTimeToDosDate(At(1970, 5, 5)), 0x00210000u);
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1980, 1, 1), 29221.0);
}

TEST(Calendar, LeapYearsAndMonthArithmetic) {
    for (int y : {1600, 2000, 2024, 1996})
        EXPECT_TRUE(IsLeapYear(y)) << y;
    for (int y : {1700, 1900, 2023, 2100})
        EXPECT_FALSE(IsLeapYear(y)) << y;
    // The day is cut to the length of the target month, 31 to 29 here, and the time of day is
    // kept.
    EXPECT_SAME_TIME(IncMonth(1, At(2024, 1, 31, 6, 7, 8)), At(2024, 2, 29, 6, 7, 8));
    EXPECT_SAME_TIME(IncMonth(-1, At(2023, 3, 31)), At(2023, 2, 28));
    EXPECT_SAME_TIME(IncMonth(13, At(2023, 12, 15)), At(2025, 1, 15));
    EXPECT_SAME_TIME(IncMonth(-12, At(2024, 2, 29)), At(2023, 2, 28));
}

TEST_P(ZoneTest, UnixTimesBecomeLocalDateTimes) {
    const double winter = OffsetHours(false) / 24.0;
    const double summer = OffsetHours(true) / 24.0;
    // Zero is the DOS epoch, whatever the zone.
    EXPECT_SAME_TIME(UnixDateToDos(0), kDosDateDefault);
    // Exactly midnight stays midnight.
    EXPECT_SAME_TIME(UnixDateToDos(86400), At(1970, 1, 2) + winter);
    EXPECT_SAME_TIME(UnixDateToDos(951782400), At(2000, 2, 29) + winter);
    EXPECT_SAME_TIME(UnixDateToDos(1719835200), At(2024, 7, 1, 12) + summer);
    // This moment is above 2147483647, so it fails if the seconds pass through a signed 32-bit
    // value.
    EXPECT_SAME_TIME(UnixDateToDos(4102444799), At(2099, 12, 31, 23, 59, 59) + winter);
    EXPECT_SAME_TIME(UnixDateToDos(-86400), At(1969, 12, 31) + winter);
}

// The round trips include the last second before the 2024 European spring change and the change
// itself. Zero is left out because UnixDateToDos turns it into the DOS epoch, which does not lead
// back to 0.
TEST_P(ZoneTest, LocalDateTimesBecomeUnixTimes) {
    EXPECT_EQ(DosDateToUnix(At(2024, 7, 1, 12) + OffsetHours(true) / 24.0), 1719835200u);
    EXPECT_EQ(DosDateToUnix(At(2024, 1, 15, 8, 30) + OffsetHours(false) / 24.0), 1705307400u);
    // Round trips at whole seconds.
    for (const std::int64_t t :
         {1LL, 86400LL, 315532800LL, 1000000000LL, 1711846799LL, 1711846800LL, 2147483647LL})
        EXPECT_EQ(DosDateToUnix(UnixDateToDos(t)), static_cast<std::uint32_t>(t)) << t;
    // UTC and back.
    const TDateTime local = At(2022, 11, 6, 3, 4, 5);
    // New York leaves summer time on this day at 02:00, so 03:04:05 lies just past the repeated
    // hour and has only one meaning.
    EXPECT_SAME_TIME(UniversalTimeToLocal(LocalTimeToUniversal(local)), local);
}

TEST_P(ZoneTest, LocalTimesBecomeTheMomentsMktimeGives) {
    // Ordinary times (answered without mktime) and times in and around the changes of both
    // zones (the hour skipped, the hour twice, a day either side), as mktime answers them.
    const int cases[][5] = {{2024, 1, 15, 8, 30}, {2024, 7, 1, 12, 0},  {2024, 3, 10, 2, 30},
                            {2024, 3, 11, 1, 0},  {2024, 11, 3, 1, 30}, {2024, 11, 2, 1, 30},
                            {2024, 3, 31, 2, 30}, {2024, 3, 30, 3, 0},  {2024, 10, 27, 2, 30},
                            {2024, 10, 28, 2, 0}, {1980, 1, 1, 0, 0},   {2099, 12, 31, 23, 59}};
    for (const auto& c : cases) {
        struct tm t {};
        t.tm_year = c[0] - 1900;
        t.tm_mon = c[1] - 1;
        t.tm_mday = c[2];
        t.tm_hour = c[3];
        t.tm_min = c[4];
        // With -1, mktime works out for itself whether summer time applies; 0 would claim standard
        // time even for the July case.
        t.tm_isdst = -1;
        const std::time_t expected = mktime(&t);
        EXPECT_EQ(DosDateToUnix(At(c[0], c[1], c[2], c[3], c[4], 0)), static_cast<std::uint32_t>(expected))
            << c[0] << "-" << c[1] << "-" << c[2] << " " << c[3] << ":" << c[4];
    }
}

TEST_P(ZoneTest, DaylightSavingsFollowsTheZone) {
    const bool hasDst = std::string(GetParam()) != "UTC0";
    EXPECT_EQ(DaylightSavings(At(2024, 7, 1, 12)), hasDst);
    EXPECT_FALSE(DaylightSavings(At(2024, 1, 15, 12)));
}

TEST_P(ZoneTest, FileTimesPackAsLocalDosDateTimes) {
    // Noon UTC becomes 12, 14 or 8 o'clock, so the date stays 1 July in each zone.
    const int hour = 12 + static_cast<int>(OffsetHours(true));
    EXPECT_EQ(FileTimeToInt(1719835200), Dos(2024, 7, 1, hour, 0, 0));
}

// In these POSIX strings the sign counts west of UTC, so CET-1 is one hour ahead. M3.5.0 is the
// last Sunday in March, and /3 moves the change from the default 02:00 to 03:00.
INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest,
                         ::testing::Values("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"));

// Summer time starts in October and ends in April, so a check that the date lies between start and
// end within one year would fail here.
TEST(SouthernZone, DaylightSavingsSpansTheNewYear) {
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1);
    ReloadTimeZone();
    // EXPECT checks carry on after a failure, so the code restoring TZ at the end is still
    // reached; an ASSERT would return before it.
    EXPECT_TRUE(DaylightSavings(At(2024, 1, 15, 12)));
    EXPECT_FALSE(DaylightSavings(At(2024, 7, 1, 12)));
    EXPECT_SAME_TIME(UnixDateToDos(1705320000), At(2024, 1, 15, 23));
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    ReloadTimeZone();
}

TEST(Octal, ReadAndWriteTarNumberFields) {
    struct Read {
        const char* text;
        std::uint64_t value;
    };
    // Characters that are not octal digits are skipped: " 7x7" reads as 077, and "89" has no
    // usable digit, giving 0. Eleven sevens need 33 bits, so OctStrToInt is expected to return
    // only the low 32.
    const Read reads[] = {
        {"0000644 ", 0644}, {"0000644\0", 0644},           {" 7x7", 077}, {"", 0},
        {"89", 0},          {"77777777777", 077777777777},
    };
    for (const Read& r : reads) {
        EXPECT_EQ(myoctstrtoint(r.text), r.value) << r.text;
        EXPECT_EQ(OctStrToInt(r.text), static_cast<std::uint32_t>(r.value)) << r.text;
    }
    char field[8];
    // The width includes the closing character: seven zero-padded digits, then a space, or a NUL
    // when the flag is true.
    IntToOctStr(8, 8, false, field);
    EXPECT_EQ(std::string(field, 8), "0000010 ");
    IntToOctStr(8, 8, true, field);
    // The explicit length keeps the closing NUL in the comparison; a plain literal would end
    // before it.
    EXPECT_EQ(std::string(field, 8), std::string("0000010\0", 8));
    IntToOctStr(0, 4, false, field);
    EXPECT_EQ(std::string(field, 4), "000 ");
    IntToOctStr(07777, 3, false, field); // digits that do not fit are dropped
    EXPECT_EQ(std::string(field, 3), "77 ");
    char big[12];
    IntToOctStr(077777777777ULL, 12, true, big);
    // Only the 11 digits are passed on, without the closing NUL, and the full 33-bit value must
    // come back.
    EXPECT_EQ(myoctstrtoint(std::string(big, 11)), 077777777777ULL);
}

} // namespace
} // namespace kv
