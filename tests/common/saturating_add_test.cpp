/*
 * Checks that saturating_add returns start plus limit while the clock can hold the sum, and the
 * clock's last time_point otherwise.
 */
#include "common/saturating_add.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnoki::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStart = Clock::time_point(1h);
constexpr auto kEnd = Clock::time_point::max();

TEST(SaturatingAddTest, AddsUpToTheClocksEndAndStopsThere) {
    struct Case {
        Clock::time_point start;
        Clock::duration limit;
        Clock::time_point deadline;
    };
    // kEnd - kStart is exactly the room left: one nanosecond less lands just before the end, the
    // full amount lands on it, and more stays there.
    const Case cases[] = {
        {kStart, 5s, kStart + 5s},
        {kStart, Clock::duration::zero(), kStart},
        {kStart, kEnd - kStart - 1ns, kEnd - 1ns},
        {kStart, kEnd - kStart, kEnd},
        {kStart, Clock::duration::max(), kEnd},
        {kEnd, 1ns, kEnd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.start, c.limit), c.deadline) << c.limit.count();
    }
}

// Milliseconds::max() is out of the nanosecond clock's range; it must not wrap into the past on the way.
TEST(SaturatingAddTest, CoarseLimitsAreCountedInTheirOwnUnit) {
    EXPECT_EQ(saturating_add(kStart, 250ms), kStart + 250ms);
    EXPECT_EQ(saturating_add(kStart, std::chrono::milliseconds::max()), kEnd);
    // Converting this to nanoseconds before comparing would already overflow.
    EXPECT_EQ(saturating_add(kStart, std::chrono::hours::max()), kEnd);
}

}  // namespace
}  // namespace tarnoki::common
