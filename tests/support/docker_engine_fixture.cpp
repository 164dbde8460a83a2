/*
 * Ties a test to the shared Docker Engine: start_engine() comes first and fills env and the proxy
 * that the client calls go through. Every container name given out or used is noted in names_, and
 * remove_containers() deletes by that list, bypassing the proxy so that the clean-up is not
 * recorded.
 */
#include "support/docker_engine_fixture.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tarnoki::testing {

using common::docker::DockerClient;

void DockerEngineFixture::start_engine(const std::filesystem::path& proxy_socket) {
    auto found = DockerTestEnv::from_environment();
    if (!found) {
        GTEST_FAIL() << "No Docker test environment: VELKORA_TEST_DOCKER_SOCKET and the other VELKORA_TEST_* "
                        "variables are not set. Run the tests under tests/env/with-docker-env.sh, e.g.\n"
                        "  tests/env/with-docker-env.sh build/<dir>/tests/<folder>/<suite>";
    }
    env = std::move(*found);
    proxy.emplace(env.socket, proxy_socket);
}

void DockerEngineFixture::remove_containers() {
    // Still empty when start_engine() found no environment, so teardown can run after that failure
    // too.
    if (env.socket.empty()) return;
    for (const std::string& container : names_) {
        const unsigned status = engine_delete(env.socket, "/containers/" + container + "?force=1&v=1");
        // 404 is fine, as a name may never have been used; 0, for an unreachable engine, is a
        // failure. EXPECT lets the loop go on to the remaining containers.
        EXPECT_TRUE(status == 204 || status == 404) << "removing " << container << ": " << status;
    }
    names_.clear();
}

std::string DockerEngineFixture::name(std::string_view role) {
    // Shared by all fixtures of the process, while the pid separates processes: prefix "vk-test",
    // pid 4321, third call and role "db" give "vk-test-4321-3-db".
    static std::atomic<int> counter{0};
    std::string out = name_prefix_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    if (!role.empty()) out += "-" + std::string(role);
    names_.push_back(out);
    return out;
}

void DockerEngineFixture::make_container(const std::string& container_name, const std::vector<std::string>& command,
                                         bool start) {
    make_container_from(container_name, nlohmann::json{{"Image", env.image}, {"Cmd", command}}.dump(), start);
}

void DockerEngineFixture::make_container_from(const std::string& container_name, const std::string& config,
                                              bool start) {
    // Noted before creation, so a container is removed even if a later step fails. Names from
    // name() are already listed.
    if (std::find(names_.begin(), names_.end(), container_name) == names_.end()) names_.push_back(container_name);
    const auto created = docker([&](DockerClient& c) { return c.create_container(container_name, config); });
    ASSERT_TRUE(created) << created.error().display();
    if (!start) return;
    const auto started = docker([&](DockerClient& c) { return c.start_container(container_name); });
    ASSERT_TRUE(started) << started.error().display();
}

std::string DockerEngineFixture::state_of(const std::string& container_name) {
    const auto details = docker([&](DockerClient& c) { return c.inspect_container(container_name); });
    // A failed inspection also gives "", not only a missing container.
    return details && details->status ? *details->status : "";
}

void DockerEngineFixture::wait_for_state(const std::string& container_name, const std::string& state) {
    std::string now;
    // 300 tries 100 ms apart: at least 30 seconds before the failure, which reports the last state
    // seen.
    for (int i = 0; i < 300; ++i) {
        now = state_of(container_name);
        if (now == state) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << container_name << " is '" << now << "', not '" << state << "'";
}

std::vector<RecordedDockerRequest> DockerEngineFixture::requests_to(std::string_view prefix) const {
    std::vector<RecordedDockerRequest> found;
    for (auto& request : proxy->requests()) {
        // Compares the target as the client sent it, so a prefix starts with "/v1.43/", not the
        // version forwarded to the engine.
        if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
}

}  // namespace tarnoki::testing
