// The values the running agent gets from its built-in settings, which no other test sees: those tests shorten
// them to stay quick.

#include "command/cc/context.hpp"

#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnoki::parts::cc {
namespace {

using namespace std::chrono_literals;

TEST(AgentDefaults, WaitsAndLimitsOfTheRunningAgent) {
    const auto context = CommandContext::from_settings(core::builtin_settings());

    // A removal waits 10 seconds before its delete request, for commands and deployments alike.
    EXPECT_EQ(deploy::docker::DockerManagerOptions{}.removal_wait, 10s);
    EXPECT_EQ(context.docker.removal_wait, 10s);
    EXPECT_EQ(context.deployment.docker.removal_wait, 10s);

    EXPECT_EQ(context.wireguard.command_limits.wg_quick, 60s);
    EXPECT_EQ(context.wireguard.command_limits.other, 10s);
    EXPECT_EQ(context.wireguard.settle_wait, 5s);

    EXPECT_EQ(context.timings.monitor_period, 4s);
    EXPECT_EQ(context.timings.connector_pause, 2s);
    EXPECT_EQ(context.timings.pinger_pause, 2s);
    EXPECT_EQ(context.timings.receiver_pause, 100ms);
    EXPECT_EQ(context.timings.frame_wait, 50ms);
}

}  // namespace
}  // namespace tarnoki::parts::cc
