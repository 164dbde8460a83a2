/*
 * Formats a clock time as the GMT text of an HTTP date header: the time is split into a whole day
 * and the remainder within it, and both are printed with fixed English names, so the process
 * locale has no say.
 */
#include "web/http_date.hpp"

#include <array>
#include <cstdio>

namespace tarnoki::web {

std::string http_date(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Calendar arithmetic on the clock's own count, never through time_t (32 bits on the device).
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    char text[64];
    // c_encoding() counts Sunday as 0, matching the order of kDays, while months count from 1, so
    // November (11) reads kMonths[10].
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace tarnoki::web
