/*
 * Checks the conversions between UtcTime and RFC 3339 text, Unix nanosecond and microsecond
 * counts, and system_clock times. One table of known instants is used in both directions, and
 * wider sweeps compare formatter and parser with each other and with the chrono calendar. UtcTime
 * holds whole seconds plus nanoseconds counted forwards from that second, so one nanosecond before
 * the epoch is {-1, 999999999}, and the expectations for times before 1970 rest on this. The
 * remaining cases probe edges: fraction digits, offsets, leap seconds, malformed text and the ends
 * of the 64-bit range.
 */
#include "common/rfc3339.hpp"

#include "common/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace tarnoki::common {

// Lets GoogleTest print values in failure messages.
void PrintTo(const UtcTime& t, std::ostream* os) { *os << '{' << t.seconds << ", " << t.nanos << '}'; }

namespace {

using namespace std::string_view_literals;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// One instant written both ways. The formatting and parsing tests share these rows, so the text
// keeps to whole seconds and four-digit years.
struct Formatted {
    std::int64_t seconds;
    std::string_view text;
};

// The rows sit where calendar or integer rules change. 1600 and 2000 are leap years because 400
// divides them, 2147483647 is the last second of signed 32-bit time, and 4294967296 is the first
// that no longer fits in 32 bits at all.
const Formatted calendar_cases[] = {
    {0, "1970-01-01T00:00:00Z"},
    {-1, "1969-12-31T23:59:59Z"},
    {-2208988800, "1900-01-01T00:00:00Z"},
    {-11670998400, "1600-02-29T00:00:00Z"},
    {-62135596800, "0001-01-01T00:00:00Z"},
    {-62167219200, "0000-01-01T00:00:00Z"},
    {253402300799, "9999-12-31T23:59:59Z"},
    {1709251199, "2024-02-29T23:59:59Z"},
    {951825600, "2000-02-29T12:00:00Z"},
    {4107542400 - 86400, "2100-02-28T00:00:00Z"},  // 2100 is not a leap year...
    {4107542400, "2100-03-01T00:00:00Z"},          // ...so March follows February 28
    {2147483647, "2038-01-19T03:14:07Z"},
    {2147483648, "2038-01-19T03:14:08Z"},
    {4294967296, "2106-02-07T06:28:16Z"},
    {1483228799, "2016-12-31T23:59:59Z"},
};

TEST(Rfc3339, FormatsWholeSecondsAcrossTheCalendar) {
    for (const auto& c : calendar_cases) {
        EXPECT_EQ(format_rfc3339_seconds({c.seconds, 0}), c.text);
        EXPECT_EQ(format_rfc3339_seconds({c.seconds, 999'999'999}), c.text) << "the fraction is truncated";
    }
}

TEST(Rfc3339, FormatsYearsOutsideTheFourDigitRange) {
    // One second before year 0000 is year -1, written with a sign and four digits, and year 10000
    // simply grows a digit. Such text is for output only: the refusal test below turns away both
    // signed and five-digit years.
    EXPECT_EQ(format_rfc3339_seconds({-62167219201, 0}), "-0001-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339_seconds({253402300800, 0}), "10000-01-01T00:00:00Z");
    // At the very ends of the 64-bit range a careless shift of the epoch or rounding of days would
    // overflow.
    EXPECT_EQ(format_rfc3339_seconds({int64_min, 0}), "-292277022657-01-27T08:29:52Z");
    EXPECT_EQ(format_rfc3339({int64_max, 999'999'999}, 9), "292277026596-12-04T15:30:07.999999999Z");
}

TEST(Rfc3339, ParsesWhatItFormats) {
    for (const auto& c : calendar_cases) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(*parsed, (UtcTime{c.seconds, 0})) << c.text;
    }
    // Nanosecond-exact round trips in steps that land on every kind of day and time of day.
    constexpr std::int64_t first = -62135596800;  // 0001-01-01
    constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59
    std::uint32_t nanos = 1;
    // Each step is 97 days, 1 hour, 2 minutes and 7 seconds, so date and time of day both move on
    // every turn. About 37,600 steps cover the range.
    for (std::int64_t s = first; s <= last; s += 86400 * 97 + 3727) {
        const UtcTime t{s, nanos};
        // A fixed recurrence gives varied but repeatable fractions: 1, 7932, 62813521 and so on.
        // The product may wrap at 32 bits, which is defined for unsigned numbers, and the
        // remainder keeps nanos below one billion.
        nanos = (nanos * 7919 + 13) % 1'000'000'000;
        const auto parsed = parse_rfc3339(format_rfc3339(t, 9));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        ASSERT_EQ(*parsed, t) << format_rfc3339(t, 9);
    }
}

TEST(Rfc3339, AgreesWithTheStandardCivilCalendar) {
    using namespace std::chrono;
    // A failed ASSERT leaves only this lambda, so the loops below go on to the next day.
    const auto check = [](sys_days day) {
        const year_month_day ymd{day};
        char expected[32];
        std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT23:59:59Z", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        // The last second of the day: day 0 gives 86399 and day -1 gives -1, which catches
        // rounding towards zero before 1970. The count is widened first because the product passes
        // the 32-bit range in 2038.
        const std::int64_t seconds = std::int64_t{day.time_since_epoch().count()} * 86400 + 86399;
        ASSERT_EQ(format_rfc3339_seconds({seconds, 0}), expected);
        const auto parsed = parse_rfc3339(expected);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        ASSERT_EQ(parsed->seconds, seconds) << expected;
    };
    // Every day of four centuries around the epoch, then a sparse walk over the whole range.
    for (sys_days d = sys_days{1900y / January / 1}; d < sys_days{2300y / January / 1}; d += days{1}) check(d);
    for (sys_days d = sys_days{1y / January / 1}; d <= sys_days{9999y / December / 31}; d += days{31}) check(d);
}

TEST(Rfc3339, TruncatesTheFractionToTheRequestedDigits) {
    const UtcTime t{1709251199, 123'456'789};
    // The index is the number of digits, and at 0 the decimal point goes as well.
    const std::string_view expected[] = {
        "2024-02-29T23:59:59Z",           "2024-02-29T23:59:59.1Z",        "2024-02-29T23:59:59.12Z",
        "2024-02-29T23:59:59.123Z",       "2024-02-29T23:59:59.1234Z",     "2024-02-29T23:59:59.12345Z",
        "2024-02-29T23:59:59.123456Z",    "2024-02-29T23:59:59.1234567Z",  "2024-02-29T23:59:59.12345678Z",
        "2024-02-29T23:59:59.123456789Z",
    };
    for (int digits = 0; digits <= 9; ++digits) EXPECT_EQ(format_rfc3339(t, digits), expected[digits]);

    EXPECT_EQ(format_rfc3339({0, 5}, 9), "1970-01-01T00:00:00.000000005Z");
    // Cut to three digits, 5 ns leaves only zeros, which are still printed.
    EXPECT_EQ(format_rfc3339({0, 5}, 3), "1970-01-01T00:00:00.000Z");
    // Rounding would carry this into the next second; truncation must not.
    EXPECT_EQ(format_rfc3339({0, 999'999'999}, 3), "1970-01-01T00:00:00.999Z");
    // Half a second before the epoch is stored as {-1, 500000000}, so the fraction prints as it
    // stands, without being subtracted from one.
    EXPECT_EQ(format_rfc3339({-1, 500'000'000}, 1), "1969-12-31T23:59:59.5Z");
    // Out-of-range digit counts are clamped.
    EXPECT_EQ(format_rfc3339(t, 12), expected[9]);
    // 12 digits act as 9, and -1 acts as 0.
    EXPECT_EQ(format_rfc3339(t, -1), expected[0]);
}

struct Parsed {
    std::string_view text;
    UtcTime expected;
};

TEST(Rfc3339, ParsesFractionsOffsetsAndCaseVariants) {
    // UTC is the written time minus the offset, so 05:30 at +05:30 is midnight and a negative
    // offset adds. The 86340 in two rows is 23 hours 59 minutes in seconds. Digits after the ninth
    // are dropped without rounding, so .9999999999 becomes 999999999 and does not carry.
    const Parsed cases[] = {
        {"2024-02-29T23:59:59Z", {1709251199, 0}},
        {"2024-02-29t23:59:59z", {1709251199, 0}},
        {"2024-02-29T23:59:59.5Z", {1709251199, 500'000'000}},
        {"2024-02-29T23:59:59.000000001Z", {1709251199, 1}},
        {"2024-02-29T23:59:59.123456789Z", {1709251199, 123'456'789}},
        {"2024-02-29T23:59:59.1234567891234Z", {1709251199, 123'456'789}},
        {"2024-02-29T23:59:59.9999999999Z", {1709251199, 999'999'999}},
        {"2024-02-29T23:59:59+00:00", {1709251199, 0}},
        {"2024-02-29T23:59:59-00:00", {1709251199, 0}},
        {"1970-01-01T05:30:00+05:30", {0, 0}},
        {"1969-12-31T23:59:59.25-00:00", {-1, 250'000'000}},
        // Offsets that move the time into another day, month or year.
        {"2024-03-01T01:00:00+02:00", {1709247600, 0}},            // 2024-02-29T23:00:00Z
        {"2023-12-31T22:30:00-01:30", {1704067200, 0}},            // 2024-01-01T00:00:00Z
        {"2024-02-29T23:45:00-23:59", {1709250300 + 86340, 0}},    // 2024-03-01T23:44:00Z
        {"0001-01-01T00:00:00+23:59", {-62135596800 - 86340, 0}},  // 0000-12-31T00:01:00Z
        // A leap second is held at the last nanosecond of the second before it.
        {"2016-12-31T23:59:60Z", {1483228799, 999'999'999}},
        {"2016-12-31T23:59:60.5Z", {1483228799, 999'999'999}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedOrImpossibleTimes) {
    // The sv suffix keeps what follows the embedded NUL; without it that row would end early and
    // merely repeat the one with no zone. Second 61 is refused although 60 is accepted as a leap
    // second.
    const std::string_view cases[] = {
        "",
        "2024-02-29",
        "2024-02-29T23:59Z",
        "2024-02-29T23:59:59",
        "2024-02-29T23:59:59.Z",
        "2024-02-29T23:59:59,5Z",
        "2024-02-29 23:59:59Z",
        "2024-02-29_23:59:59Z",
        "2024-02-29T23:59:59ZZ",
        "2024-02-29T23:59:59Z ",
        " 2024-02-29T23:59:59Z",
        "2024-02-29T23:59:59Z\n",
        "2024-02-29T23:59:59Zjunk",
        "2024-02-29T23:59:59\0Z"sv,
        // Offsets
        "2024-02-29T23:59:59+0100",
        "2024-02-29T23:59:59+01",
        "2024-02-29T23:59:59+1:00",
        "2024-02-29T23:59:59+24:00",
        "2024-02-29T23:59:59+01:60",
        "2024-02-29T23:59:59+01:00:00",
        // Field widths and signs
        "24-02-29T23:59:59Z",
        "02024-02-29T23:59:59Z",
        "+2024-02-29T23:59:59Z",
        "-0001-01-01T00:00:00Z",
        "2024-2-29T23:59:59Z",
        "2024-02-9T23:59:59Z",
        "2024-02-29T3:59:59Z",
        "2024-02-29T23:5:59Z",
        "2024-02-29T23:59:5Z",
        "2024-0a-29T23:59:59Z",
        "2024/02/29T23:59:59Z",
        "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-02-29T23:59:59Z",  // full-width digits
        // Calendar and clock ranges
        "2024-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "2100-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-01-32T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T23:60:00Z",
        "2024-01-01T23:59:61Z",
    };
    for (const auto text : cases) {
        const auto parsed = parse_rfc3339(text);
        EXPECT_FALSE(parsed.has_value()) << text;
    }
    // The error has to quote the text and name the field that is wrong, here a 30th of February.
    const auto parsed = parse_rfc3339("2024-02-30T00:00:00Z");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().message, testing::HasSubstr("2024-02-30T00:00:00Z"));
    EXPECT_THAT(parsed.error().message, testing::HasSubstr("day"));

    // Quoted input is cut short and kept valid UTF-8.
    const auto junk = parse_rfc3339("\xff" + std::string(1000, 'x'));
    ASSERT_FALSE(junk.has_value());
    EXPECT_LT(junk.error().message.size(), 200u);
    EXPECT_TRUE(utf8_is_valid(junk.error().message));
}

TEST(Rfc3339, NanosecondCountsFitExactlyBetweenTheirLimits) {
    // The smallest count, -9223372036854775808 ns, is stored as -9223372037 seconds plus 145224192
    // ns. The seconds alone, multiplied out, fall below the 64-bit range, and only adding the
    // nanoseconds brings the sum back in.
    const auto earliest = parse_rfc3339("1677-09-21T00:12:43.145224192Z");
    ASSERT_TRUE(earliest.has_value());
    EXPECT_EQ(to_unix_nanos(*earliest), int64_min);
    EXPECT_EQ(from_unix_nanos(int64_min), *earliest);
    // One nanosecond earlier still parses, because UtcTime reaches much further than a nanosecond
    // count; only the conversion has no answer.
    const auto too_early = parse_rfc3339("1677-09-21T00:12:43.145224191Z");
    ASSERT_TRUE(too_early.has_value());
    EXPECT_EQ(to_unix_nanos(*too_early), std::nullopt);

    const auto latest = parse_rfc3339("2262-04-11T23:47:16.854775807Z");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(to_unix_nanos(*latest), int64_max);
    EXPECT_EQ(from_unix_nanos(int64_max), *latest);
    const auto too_late = parse_rfc3339("2262-04-11T23:47:16.854775808Z");
    ASSERT_TRUE(too_late.has_value());
    EXPECT_EQ(to_unix_nanos(*too_late), std::nullopt);

    EXPECT_EQ(to_unix_nanos({int64_min, 0}), std::nullopt);
    EXPECT_EQ(to_unix_nanos({int64_max, 999'999'999}), std::nullopt);
    EXPECT_EQ(to_unix_nanos({-1, 999'999'999}), -1);
    EXPECT_EQ(from_unix_nanos(-1), (UtcTime{-1, 999'999'999}));
    // An exact multiple of a second must leave nanos at 0 and not borrow another second.
    EXPECT_EQ(from_unix_nanos(-1'000'000'000), (UtcTime{-1, 0}));
    EXPECT_EQ(to_unix_nanos({2147483648, 1}), 2'147'483'648'000'000'001);
}

TEST(Rfc3339, MicrosecondsFloorTowardsThePast) {
    struct Case {
        UtcTime time;
        std::int64_t micros;
    };
    // Rounding goes down, not towards zero: {-1, 1} becomes -1000000, where plain integer division
    // would give -999999. Times beyond the range are clamped, unlike the nanosecond conversion,
    // which returns nullopt.
    const Case to_micros[] = {
        {{0, 0}, 0},
        {{0, 999}, 0},
        {{0, 1000}, 1},
        {{-1, 999'999'999}, -1},       // -1 ns
        {{-1, 999'999'000}, -1},       // -1 us
        {{-1, 1}, -1'000'000},         // -999999.999 us
        {{-1, 0}, -1'000'000},
        {{2147483648, 123'456'789}, 2'147'483'648'123'456},
        {{-62135596800, 0}, -62'135'596'800'000'000},
        {{int64_max, 0}, int64_max},   // saturates
        {{int64_min, 0}, int64_min},
    };
    for (const auto& c : to_micros) {
        EXPECT_EQ(to_unix_micros(c.time), c.micros) << testing::PrintToString(c.time);
    }

    EXPECT_EQ(from_unix_micros(0), (UtcTime{0, 0}));
    EXPECT_EQ(from_unix_micros(-1), (UtcTime{-1, 999'999'000}));
    EXPECT_EQ(from_unix_micros(-1'000'000), (UtcTime{-1, 0}));
    EXPECT_EQ(from_unix_micros(1'500'000), (UtcTime{1, 500'000'000}));
    // A microsecond is a whole number of nanoseconds, so the way back is exact. The hard one is
    // int64_min: its floored seconds, -9223372036855, times a million lie below the range until
    // 224192 microseconds are added.
    for (const std::int64_t micros : {int64_min, int64_min + 1, std::int64_t{-1}, std::int64_t{1}, int64_max}) {
        const UtcTime t = from_unix_micros(micros);
        EXPECT_LT(t.nanos, 1'000'000'000u);
        EXPECT_EQ(to_unix_micros(t), micros);
    }
}

TEST(Rfc3339, ConvertsSystemClockTimes) {
    using namespace std::chrono;
    // The cast is needed because the clock's tick is up to the library. Cases that differ by
    // single nanoseconds need a clock that counts them, as libstdc++'s does.
    const auto at = [](nanoseconds since_epoch) {
        return to_utc_time(system_clock::time_point{duration_cast<system_clock::duration>(since_epoch)});
    };
    EXPECT_EQ(at(nanoseconds{0}), (UtcTime{0, 0}));
    EXPECT_EQ(at(nanoseconds{-1}), (UtcTime{-1, 999'999'999}));
    EXPECT_EQ(at(seconds{2147483648} + nanoseconds{5}), (UtcTime{2147483648, 5}));

    const auto leap_day = sys_days{2024y / February / 29} + hours{23} + minutes{59} + seconds{59} + nanoseconds{123'456'789};
    EXPECT_EQ(format_rfc3339(at(leap_day.time_since_epoch()), 9), "2024-02-29T23:59:59.123456789Z");
    // Before the epoch, the quarter second must still count forwards from midnight, so the text
    // shows .250 and not .750.
    const auto before_epoch = sys_days{1900y / January / 1} + milliseconds{250};
    EXPECT_EQ(format_rfc3339(at(before_epoch.time_since_epoch()), 3), "1900-01-01T00:00:00.250Z");
}

}  // namespace
}  // namespace tarnoki::common
