#pragma once
// RFC 3339 timestamps. Calendar arithmetic is done on 64-bit integers, never through time_t,
// so it is the same on 32-bit ARM and for dates far from 1970.

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common {

struct UtcTime {
    std::int64_t seconds;  // since the Unix epoch, leap seconds not counted
    std::uint32_t nanos;   // 0..999999999, always added (also before 1970)
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

UtcTime to_utc_time(std::chrono::system_clock::time_point time);

// "2024-02-29T23:59:59Z", truncated to the second. Years outside 0000..9999 still print
// (with a sign or more digits) but are no longer valid RFC 3339.
std::string format_rfc3339_seconds(UtcTime time);

// fraction_digits (clamped to 0..9) are truncated, not rounded; 0 prints no fraction at all.
std::string format_rfc3339(UtcTime time, int fraction_digits);

// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", 'T' and 'Z' in either case.
// Fraction digits past the ninth are dropped. A leap second ":60" is read as :59.999999999,
// the last instant we can represent before the following second.
Result<UtcTime> parse_rfc3339(std::string_view text);

// Empty when the time lies outside 1677-09-21T00:12:43.145224192Z..2262-04-11T23:47:16.854775807Z.
std::optional<std::int64_t> to_unix_nanos(UtcTime time);
UtcTime from_unix_nanos(std::int64_t nanos);

// Floors towards the past, also before 1970. Saturates at the int64 limits (beyond year 290000).
std::int64_t to_unix_micros(UtcTime time);
UtcTime from_unix_micros(std::int64_t micros);

}  // namespace tarnoki::common
