// The build's own promises about the platform types, which matter on the 32-bit device.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace {

TEST(Platform, TimeAndFileOffsetsAreSixtyFourBit) {
    EXPECT_EQ(sizeof(std::time_t), 8u);
    EXPECT_EQ(sizeof(off_t), 8u);
    // A time after January 2038 survives the round trip through time_t.
    const std::time_t after_2038 = std::time_t{1} << 32;
    const auto tp = std::chrono::system_clock::from_time_t(after_2038);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(tp), after_2038);
}

}  // namespace
