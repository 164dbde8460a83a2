#pragma once
// The overview fixture with the real Docker Engine of tests/env/with-docker-env.sh behind the recording proxy, and
// the containers a test makes, removed afterwards.

#include "command/overview/overview_fixture.hpp"
#include "support/docker_engine_fixture.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace tarnoki::parts::cc::program_state {

class EngineFixture : public OverviewFixture, protected tarnoki::testing::DockerEngineFixture {
protected:
    EngineFixture() : DockerEngineFixture("vk-overview") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(files / "proxy.sock"));
        settings.docker_socket = proxy->socket_path();
    }

    void TearDown() override { remove_containers(); }

    // Creation times as the engine lists them.
    std::map<std::string, std::int64_t> created_times() {
        const auto listed = docker([](common::docker::DockerClient& c) { return c.list_containers(); });
        EXPECT_TRUE(listed) << listed.error().display();
        std::map<std::string, std::int64_t> times;
        if (!listed) return times;
        for (const auto& entry : *listed) {
            if (!entry.names.empty() && entry.created) times[entry.names.front().substr(1)] = *entry.created;
        }
        return times;
    }

    std::size_t container_lists() const {
        const auto listings = requests_to("/v1.43/containers/json");
        return static_cast<std::size_t>(
            std::count_if(listings.begin(), listings.end(), [](const auto& r) { return r.method == "GET"; }));
    }
};

}  // namespace tarnoki::parts::cc::program_state
