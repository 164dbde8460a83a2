// Long-lived loops started at their real spawn sites, each run out of memory once in a round (the next large
// allocation fails, as it can on a small board): the failure is logged and the loop goes on after its pause.

#include "command/cc/link_fixture.hpp"
#include "command/cc/online_monitor.hpp"
#include "command/faults/failing_allocator.hpp"
#include "command/overview/program_state_reporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace tarnoki::parts::cc {
namespace {

using namespace std::chrono_literals;
using tarnoki::testing::allocation_failed;
using tarnoki::testing::eventually;
using tarnoki::testing::fail_next_allocation_of_at_least;

// A device-identifier key this long makes every copy of the cloud settings a large allocation; nothing else the
// tasks here allocate comes near it.
constexpr std::size_t kLarge = std::size_t{4} << 20;

class RoundFailureTest : public LinkFixture {
protected:
    RoundFailureTest() {
        auto cloud_settings = command_context.cloud;
        cloud_settings.device_id_key = std::string(kLarge, 'k');
        command_context.set_cloud(cloud_settings);
        command_context.overview.docker_socket = files / "no-engine.sock";
    }

    ConnectionMode current_mode() {
        for (;;) {
            if (auto value = mode->try_lock()) return **value;
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(RoundFailureTest, TheOnlineMonitorGoesOn) {
    const auto shared = std::make_shared<const CommandContext>(command_context);
    fail_next_allocation_of_at_least(kLarge);
    start_online_monitor(runtime.executor(), mode, shared);

    ASSERT_TRUE(eventually([&] { return current_mode() == ConnectionMode::Online; }))
        << ::testing::PrintToString(log.records());
    EXPECT_TRUE(allocation_failed());
    EXPECT_EQ(log.count("ERROR: Task periodically_check_online_state failed a round: std::bad_alloc"), 1u);
    EXPECT_EQ(log.count("INFO: Transitioning from autonomous mode to online mode."), 1u);
}

TEST_F(RoundFailureTest, TheCommandLinkConnectorGoesOn) {
    set_mode(ConnectionMode::Online);
    const auto shared = std::make_shared<const CommandContext>(command_context);
    fail_next_allocation_of_at_least(kLarge);
    runtime.spawn(start_cc_worker_loop(mode, channels, refresh, shared));

    EXPECT_NO_THROW(connection()) << ::testing::PrintToString(log.records());
    EXPECT_TRUE(allocation_failed());
    EXPECT_EQ(log.count("ERROR: Task cc_connector failed a round: std::bad_alloc"), 1u);
}

TEST_F(RoundFailureTest, TheProgramStateReporterGoesOn) {
    set_mode(ConnectionMode::Online);
    auto overview = command_context.overview;
    fail_next_allocation_of_at_least(kLarge);
    cc_handler::program_state_reporter(runtime.executor(), mode, std::move(overview), 20ms);

    // Without a Docker Engine every report that gets going ends in this line.
    ASSERT_TRUE(eventually([&] { return log.count_starting("ERROR: Could not list the local containers: ") >= 2; }))
        << ::testing::PrintToString(log.records());
    EXPECT_TRUE(allocation_failed());
    EXPECT_EQ(log.count("ERROR: Program state report failed: std::bad_alloc"), 1u);
}

}  // namespace
}  // namespace tarnoki::parts::cc
