#pragma once
// The command link against the fake cloud (authorization) and the fake publish/subscribe service (the consumer
// websocket), both over real TLS, with the link's pauses shortened.

#include "api/cloud_fixture.hpp"
#include "support/background_runtime.hpp"
#include "command/cc/cc_worker.hpp"
#include "command/cc/context.hpp"
#include "command/wireguard/blocking_work.hpp"
#include "support/fake_pulsar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace tarnoki::parts::cc {

class LinkFixture : public tarnoki::testing::CloudFixture {
protected:
    static constexpr const char* kChannel = "ws/v2/consumer/persistent/velkora/agents/cc-1";
    static constexpr const char* kToken = "a+b/c=d&e f";

    LinkFixture() {
        authorize(true);
        CommandContext settings;
        settings.set_cloud(context);
        settings.consumer_base_url = pulsar.base_url();
        settings.websocket.extra_ca_file = pulsar.ca_file();
        settings.timings.monitor_period = std::chrono::milliseconds(200);
        settings.timings.connector_pause = std::chrono::milliseconds(100);
        settings.timings.pinger_pause = std::chrono::milliseconds(250);
        settings.timings.receiver_pause = std::chrono::milliseconds(5);
        settings.timings.frame_wait = std::chrono::milliseconds(50);
        // A refresh started by a test finds no configuration at the fake cloud and stops there.
        settings.wireguard.config_file = files / "velkora0.conf";
        settings.wireguard.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(12)); };
        command_context = settings;
    }

    // The refreshes' blocking thread outlives the test: whatever it still runs hands its result to the stopped
    // runtime before that is destroyed.
    ~LinkFixture() override {
        runtime.stop();
        std::promise<void> drained;
        boost::asio::post(wireguard::blocking_executor(), [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }

    void authorize(bool accepted) {
        if (accepted) {
            cloud.on("POST", "/agent/authenticate",
                     tarnoki::testing::ScriptedResponse{
                         .status = 200,
                         .body = std::string(R"({"commandAndControlChannel":{"channel":")") + kChannel +
                                 R"(","token":")" + kToken +
                                 R"("},"orvantaTunnel":{"consumerToken":"c","producerToken":"p"}})"});
        } else {
            cloud.on("POST", "/agent/authenticate",
                     tarnoki::testing::ScriptedResponse{.status = 401, .body = R"({"message":"no"})"});
        }
    }

    // Waits its turn: once the link runs, its tasks hold the mode now and then.
    void set_mode(ConnectionMode value) {
        runtime.run([](SharedConnectionMode shared, ConnectionMode v) -> boost::asio::awaitable<void> {
            auto guard = co_await shared->lock();
            *guard = v;
        }(mode, value));
    }

    void start_link() {
        runtime.spawn(start_cc_worker_loop(mode, channels, refresh,
                                           std::make_shared<const CommandContext>(command_context)));
    }

    // The newest consumer connection, once open.
    int connection() {
        const auto id = pulsar.wait_for_connection("/" + std::string(kChannel) + "/", std::chrono::seconds(20));
        if (!id) throw std::runtime_error("the agent never connected");
        return *id;
    }

    tarnoki::testing::FakePulsar pulsar;
    CommandContext command_context;
    SharedConnectionMode mode = make_connection_mode();
    SharedRefreshProgramLogs refresh = make_refresh_program_logs();
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    // Last, so its tasks end before the peers and settings they use.
    tarnoki::testing::BackgroundRuntime runtime;
};

}  // namespace tarnoki::parts::cc
