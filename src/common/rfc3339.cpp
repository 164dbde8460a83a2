/*
 * Converts between RFC 3339 text, counts since the Unix epoch and UtcTime, the form that every
 * path goes through. Parsing walks the text once with a Reader, checks ranges only after the whole
 * syntax has matched, then turns the date into a day number and subtracts the offset. Formatting
 * runs the other way, splitting seconds into days and a second of the day. Times before 1970 keep
 * a non-negative fraction, so divisions floor, and scaling to a finer unit has to detect overflow.
 */
#include "common/rfc3339.hpp"

#include "common/text_format.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tarnoki::common {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;
constexpr std::int64_t nanos_per_second = 1'000'000'000;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Howard Hinnant's days_from_civil / civil_from_days (proleptic Gregorian, day 0 = 1970-01-01).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last and shifts no other month: 2024-02-29
    // belongs to year 2023 here, gets doy 365 and doe 8765, and ends as day 19782.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are moved down first to get a floor: -1
    // gives era -1 and yoe 399, keeping yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    // Takes out the leap days gathered so far, so that dividing by 365 cannot run into the next
    // year. Day -1 has doe 135079, which gives (135079 - 92 + 3 - 0) / 365 = 369; with era 4 that
    // is 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969);

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must already be known to be 1..12, as it indexes the table directly.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : lengths[m - 1];
}

// seconds * per_second + fraction, or empty on overflow. Near the negative limit seconds * per_second
// alone can overflow while the sum still fits, so a negative time borrows one second from the fraction.
std::optional<std::int64_t> scaled_count(UtcTime time, std::int64_t per_second, std::int64_t fraction) {
    std::int64_t seconds = time.seconds;
    // For -1 s plus 999999999 ns this becomes 0 s and -1 ns: the same instant, with both parts now
    // of one sign or zero.
    if (seconds < 0 && fraction > 0) {
        seconds += 1;
        fraction -= per_second;
    }
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, per_second, &scaled) || __builtin_add_overflow(scaled, fraction, &total)) {
        return std::nullopt;
    }
    return total;
}

// Floored count / per_unit and the non-negative rest, without overflowing at the int64 limits.
std::pair<std::int64_t, std::int64_t> split_count(std::int64_t count, std::int64_t per_unit) {
    std::int64_t units = count / per_unit;
    std::int64_t rest = count % per_unit;
    // C++ division truncates towards zero, so -1 ns first splits into 0 and -1; the borrow makes
    // it -1 s and 999999999 ns.
    if (rest < 0) {
        units -= 1;
        rest += per_unit;
    }
    return {units, rest};
}

void append_padded(std::string& out, std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are appended in reverse. The body runs at least once so
    // that zero still yields a digit. A value longer than the width is written in full.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

void append_date_time(std::string& out, std::int64_t seconds) {
    // Flooring puts second -1 on day -1 at second 86399, which prints as 1969-12-31T23:59:59.
    const auto [days, second_of_day] = split_count(seconds, seconds_per_day);
    const CivilDate date = civil_from_days(days);
    if (date.year < 0) out.push_back('-');
    // Unsigned negation keeps the magnitude exact for any year.
    const auto year = static_cast<std::uint64_t>(date.year);
    append_padded(out, date.year < 0 ? 0 - year : year, 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
}

// Cursor over the text being parsed; digits(n) takes exactly n ASCII digits or nothing.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<unsigned> digits(std::size_t count) {
        // pos_ never passes the end, so this subtraction cannot wrap.
        if (text_.size() - pos_ < count) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Moves only after every digit has matched, so a failed call leaves the position as it
        // was.
        pos_ += count;
        return value;
    }

    // Consumes the character only on a match, which lets the parser try one alternative after
    // another.
    bool literal(char lower, char upper) {
        if (pos_ < text_.size() && (text_[pos_] == lower || text_[pos_] == upper)) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool literal(char c) { return literal(c, c); }

    bool peek_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    bool at_end() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

UtcTime to_utc_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    // floor rather than duration_cast, which would truncate towards zero: a quarter second before
    // the epoch becomes -1 s and 750000000 ns, never a negative fraction.
    const auto whole = floor<seconds>(since_epoch);
    const auto fraction = duration_cast<nanoseconds>(since_epoch - whole);
    return {static_cast<std::int64_t>(whole.count()), static_cast<std::uint32_t>(fraction.count())};
}

std::string format_rfc3339_seconds(UtcTime time) { return format_rfc3339(time, 0); }

std::string format_rfc3339(UtcTime time, int fraction_digits) {
    fraction_digits = std::clamp(fraction_digits, 0, 9);
    std::string out;
    out.reserve(32);
    append_date_time(out, time.seconds);
    if (fraction_digits > 0) {
        std::uint32_t fraction = time.nanos;
        // Drops the digits that were not asked for: 5000000 ns at three digits becomes 5, which
        // the padding below turns into "005".
        for (int i = fraction_digits; i < 9; ++i) fraction /= 10;
        out.push_back('.');
        append_padded(out, fraction, fraction_digits);
    }
    out.push_back('Z');
    return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
    const auto fail = [&](std::string_view why) {
        // Quote enough to recognise the input, as valid UTF-8 so the message can go anywhere.
        constexpr std::size_t quoted = 64;
        const std::string shown = utf8_repair(text.substr(0, quoted)) + (text.size() > quoted ? "..." : "");
        return make_error(format("invalid RFC 3339 time `{}`: {}", shown, why));
    };

    Reader in(text);
    const auto year = in.digits(4);
    if (!year || !in.literal('-')) return fail("expected a four-digit year and '-'");
    const auto month = in.digits(2);
    if (!month || !in.literal('-')) return fail("expected a two-digit month and '-'");
    const auto day = in.digits(2);
    if (!day || !in.literal('t', 'T')) return fail("expected a two-digit day and 'T'");
    const auto hour = in.digits(2);
    if (!hour || !in.literal(':')) return fail("expected a two-digit hour and ':'");
    const auto minute = in.digits(2);
    if (!minute || !in.literal(':')) return fail("expected a two-digit minute and ':'");
    const auto second = in.digits(2);
    if (!second) return fail("expected two-digit seconds");

    std::uint32_t nanos = 0;
    if (in.literal('.')) {
        if (!in.peek_digit()) return fail("expected digits after '.'");
        std::uint32_t scale = 100'000'000;
        // After nine digits the scale is 0, so further digits are consumed but add nothing. The
        // sum is at most 999999999 and fits.
        while (in.peek_digit()) {
            const auto digit = *in.digits(1);
            nanos += digit * scale;
            scale /= 10;
        }
    }

    std::int64_t offset_seconds = 0;
    if (!in.literal('z', 'Z')) {
        int sign = 0;
        if (in.literal('+')) {
            sign = 1;
        } else if (in.literal('-')) {
            sign = -1;
        } else {
            return fail("expected 'Z' or a '+HH:MM' / '-HH:MM' offset");
        }
        const auto offset_hour = in.digits(2);
        const bool colon = offset_hour && in.literal(':');
        const auto offset_minute = colon ? in.digits(2) : std::nullopt;
        if (!offset_minute) return fail("expected a '+HH:MM' / '-HH:MM' offset");
        if (*offset_hour > 23 || *offset_minute > 59) return fail("offset out of range");
        offset_seconds = sign * (std::int64_t{*offset_hour} * 3600 + std::int64_t{*offset_minute} * 60);
    }
    if (!in.at_end()) return fail("unexpected text after the time");

    // The month check comes first because days_in_month relies on it.
    if (*month < 1 || *month > 12) return fail("month out of range");
    if (*day < 1 || *day > days_in_month(*year, *month)) return fail("day out of range");
    if (*hour > 23) return fail("hour out of range");
    if (*minute > 59) return fail("minute out of range");
    if (*second > 60) return fail("second out of range");

    unsigned whole_second = *second;
    // Accepted at any hour and minute; the fraction given in the text is replaced.
    if (whole_second == 60) {
        whole_second = 59;
        nanos = 999'999'999;
    }
    // Local time minus its offset is UTC: 01:00:00+02:00 becomes 23:00:00 on the day before.
    // Four-digit years keep this far from overflow.
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * seconds_per_day +
                                 std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + whole_second -
                                 offset_seconds;
    return UtcTime{seconds, nanos};
}

std::optional<std::int64_t> to_unix_nanos(UtcTime time) {
    return scaled_count(time, nanos_per_second, time.nanos);
}

UtcTime from_unix_nanos(std::int64_t nanos) {
    const auto [seconds, rest] = split_count(nanos, nanos_per_second);
    return {seconds, static_cast<std::uint32_t>(rest)};
}

std::int64_t to_unix_micros(UtcTime time) {
    // Cutting nanos to micros floors before 1970 too, since the fraction counts upwards: -1 s plus
    // 999999999 ns gives -1.
    const auto total = scaled_count(time, 1'000'000, time.nanos / 1000);
    if (total) return *total;
    // Overflow leaves no total to look at, so the sign of the seconds picks the limit.
    return time.seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

UtcTime from_unix_micros(std::int64_t micros) {
    const auto [seconds, rest] = split_count(micros, 1'000'000);
    // The rest is at most 999999, so the product stays below one second: -1 gives -1 s and
    // 999999000 ns.
    return {seconds, static_cast<std::uint32_t>(rest * 1000)};
}

}  // namespace tarnoki::common
