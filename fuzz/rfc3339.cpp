// RFC 3339 times, as the cloud, the Docker Engine and the log positions write them.
#include "check.hpp"
#include "targets.hpp"

#include "common/rfc3339.hpp"

#include <string_view>

namespace tarnoki::fuzz {
namespace {

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the times whose text has a four-digit year.
constexpr std::int64_t kFirstWritable = -62'167'219'200;
constexpr std::int64_t kPastWritable = 253'402'300'800;

}  // namespace

int rfc3339(const std::uint8_t* data, std::size_t size) {
    using namespace common;
    const auto time = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!time) return 0;
    FUZZ_CHECK(time->nanos < 1'000'000'000);

    if (time->seconds >= kFirstWritable && time->seconds < kPastWritable) {
        const auto exact = parse_rfc3339(format_rfc3339(*time, 9));
        FUZZ_CHECK(exact && *exact == *time);
        const auto whole = parse_rfc3339(format_rfc3339_seconds(*time));
        FUZZ_CHECK(whole && *whole == (UtcTime{time->seconds, 0}));
    }
    if (const auto nanos = to_unix_nanos(*time)) FUZZ_CHECK(from_unix_nanos(*nanos) == *time);
    const UtcTime micros = from_unix_micros(to_unix_micros(*time));
    FUZZ_CHECK(micros == (UtcTime{time->seconds, time->nanos / 1000 * 1000}));
    return 0;
}

}  // namespace tarnoki::fuzz
