#pragma once
// The overview fixture with the real Docker Engine of tests/env/with-docker-env.sh behind the recording proxy, and
// the containers a test makes, removed afterwards.

#include "command/overview/overview_fixture.hpp"
#include "common/docker/client.hpp"
#include "support/docker_api_proxy.hpp"
#include "support/docker_calls.hpp"
#include "support/docker_env.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnoki::parts::cc::program_state {

class EngineFixture : public OverviewFixture {
protected:
    template <class Call>
    auto docker(Call call) {
        return tarnoki::testing::docker_call(proxy->socket_path(), call);
    }

    void SetUp() override {
        auto found = tarnoki::testing::DockerTestEnv::from_environment();
        if (!found) {
            GTEST_FAIL() << "No Docker test environment: run the tests under tests/env/with-docker-env.sh, e.g.\n"
                            "  tests/env/with-docker-env.sh build/<dir>/tests/command/overview/"
                            "command_overview_engine_tests";
        }
        env = std::move(*found);
        proxy.emplace(env.socket, files / "proxy.sock");
        settings.docker_socket = proxy->socket_path();
    }

    void TearDown() override {
        if (!proxy) return;
        for (const std::string& container : names) {
            const auto removed = docker([&](common::docker::DockerClient& c) {
                return c.remove_container(container, {.force = true, .remove_volumes = true});
            });
            EXPECT_TRUE(removed || removed.error().status == 404) << removed.error().display();
        }
    }

    // A name of this test's own; the engine is shared with other test processes.
    std::string name(std::string_view role) {
        static std::atomic<int> counter{0};
        return "vk-overview-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
               std::string(role);
    }

    // A container of the test image named `container_name`, running `command`; started when asked.
    void make_container(const std::string& container_name, std::vector<std::string> command, bool start) {
        names.push_back(container_name);
        const std::string config = nlohmann::json{{"Image", env.image}, {"Cmd", command}}.dump();
        const auto created = docker(
            [&](common::docker::DockerClient& c) { return c.create_container(container_name, config); });
        ASSERT_TRUE(created) << created.error().display();
        if (!start) return;
        const auto started = docker([&](common::docker::DockerClient& c) { return c.start_container(container_name); });
        ASSERT_TRUE(started) << started.error().display();
    }

    void wait_for_state(const std::string& container_name, const std::string& state) {
        std::string now;
        for (int i = 0; i < 300; ++i) {
            const auto details =
                docker([&](common::docker::DockerClient& c) { return c.inspect_container(container_name); });
            now = details && details->status ? *details->status : "<none>";
            if (now == state) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << container_name << " is " << now << ", not " << state;
    }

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
        std::size_t count = 0;
        for (const auto& request : proxy->requests()) {
            if (request.method == "GET" && request.target.rfind("/v1.43/containers/json", 0) == 0) ++count;
        }
        return count;
    }

    tarnoki::testing::DockerTestEnv env;
    std::optional<tarnoki::testing::DockerApiProxy> proxy;
    std::vector<std::string> names;
};

}  // namespace tarnoki::parts::cc::program_state
