#pragma once
// A deadline `limit` after `start`, or the end of the clock's range when it lies beyond it: a limit such as
// duration::max() means "never", not an overflow into the past.

#include <chrono>

namespace tarnoki::common {

template <class Rep, class Period>
constexpr std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point start,
                                                               std::chrono::duration<Rep, Period> limit) {
    using Clock = std::chrono::steady_clock;
    // The room is counted in the limit's own unit, so that a coarse limit is never scaled up past its range.
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - start);
    return limit >= room ? Clock::time_point::max() : start + limit;
}

}  // namespace tarnoki::common
