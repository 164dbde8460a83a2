#pragma once
// What the benchmark drivers with programs share: the Docker test environment behind a proxy socket that the
// sandboxed agent is given, and three programs on it, each with a started container and a log channel, as the
// cloud lists them.

#include "support/docker_api_proxy.hpp"
#include "support/docker_calls.hpp"
#include "support/docker_env.hpp"
#include "support/fake_cloud.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnoki::bench {

struct BenchDocker {
    testing::DockerTestEnv env;
    std::unique_ptr<testing::DockerApiProxy> proxy;  // the socket the agent uses
};

// Nothing (and a line on standard error) outside the Docker test environment.
inline std::optional<BenchDocker> docker_for_agent(testing::Sandbox& sandbox, const testing::TempDir& work) {
    auto env = testing::DockerTestEnv::from_environment();
    if (!env) {
        std::cerr << "No Docker test environment: run under tests/env/with-docker-env.sh\n";
        return std::nullopt;
    }
    auto proxy = std::make_unique<testing::DockerApiProxy>(env->socket, work / "docker.sock");
    sandbox.set_docker_socket(proxy->socket_path());
    return BenchDocker{std::move(*env), std::move(proxy)};
}

// The program ids are PREFIX1 to PREFIX3.
inline void remove_programs(const BenchDocker& docker, const std::string& prefix) {
    for (int i = 1; i <= 3; ++i) {
        testing::engine_delete(docker.env.socket, "/containers/" + prefix + std::to_string(i) + "?force=1");
    }
}

// Program i (1 to 3) is named NAME i, its container runs `scripts[i - 1]` with `sh -c`, and its log channel is the
// producer topic "program-log-channel-" + its id. False, with the containers removed, when one cannot be started.
inline bool start_programs(const BenchDocker& docker, testing::FakeCloud& cloud, const std::string& prefix,
                           const std::string& name, const std::array<std::string, 3>& scripts) {
    using nlohmann::json;
    json programs = json::array();
    json grants = json::array();
    for (int i = 1; i <= 3; ++i) {
        const std::string id = prefix + std::to_string(i);
        const std::string channel = "program-log-channel-" + id;
        programs.push_back({{"id", id}, {"name", name + " " + std::to_string(i)}});
        grants.push_back({{"url", "wss://consumer.velkora.io/ws/v2/producer/persistent/velkora/logs/" + channel +
                                      "?token=t"},
                          {"channelName", channel},
                          {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
        const json config = {{"Image", docker.env.image}, {"Cmd", {"sh", "-c", scripts[i - 1]}}};
        auto create = [&](common::docker::DockerClient& c) { return c.create_container(id, config.dump()); };
        auto start = [&](common::docker::DockerClient& c) { return c.start_container(id); };
        if (!testing::docker_call(docker.proxy->socket_path(), create) ||
            !testing::docker_call(docker.proxy->socket_path(), start)) {
            std::cerr << "cannot start the container " << id << "\n";
            remove_programs(docker, prefix);
            return false;
        }
    }
    cloud.on("GET", "/agent/authenticated/programs",
             testing::ScriptedResponse{.status = 200, .body = json{{"programs", programs}}.dump()});
    cloud.on("GET", "/agent/authenticated/web-socket-channels",
             testing::ScriptedResponse{.status = 200, .body = grants.dump()});
    return true;
}

}  // namespace tarnoki::bench
