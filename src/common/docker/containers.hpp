#pragma once
// The engine's container answers read into the fields the agent uses; the whole JSON stays at hand in `raw`.
// Members of an unexpected type read as absent rather than failing the answer.

#include "common/docker/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::docker {

// One entry of the container list.
struct ContainerSummary {
    std::string id;
    std::vector<std::string> names;       // as listed, each with its leading "/"; empty when the entry has none
    std::optional<std::string> state;     // "running", "exited", ...
    std::optional<std::int64_t> created;  // seconds since the Unix epoch
    nlohmann::json raw;
};

struct RestartPolicy {
    std::string name;  // "always", "no", ...
    std::int64_t maximum_retry_count = 0;
    friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};

// A container's inspection.
struct ContainerDetails {
    std::string id;
    std::string name;                               // as the engine gives it: "/app"
    std::optional<std::string> status;              // State.Status; absent when the answer has no state
    std::optional<bool> running;                    // State.Running
    std::string image;                              // Config.Image
    std::map<std::string, std::string> labels;      // Config.Labels
    std::vector<std::string> env;                   // Config.Env
    std::optional<std::vector<std::string>> cmd;    // Config.Cmd; absent when null
    std::optional<std::vector<std::string>> binds;  // HostConfig.Binds; absent when null
    std::string network_mode;                       // HostConfig.NetworkMode
    RestartPolicy restart_policy;                   // HostConfig.RestartPolicy
    bool privileged = false;                        // HostConfig.Privileged
    nlohmann::json raw;
};

struct CreatedContainer {
    std::string id;
    std::vector<std::string> warnings;
};

// Each takes the body of a successful answer; an unreadable body is a Protocol error.
DockerResult<std::vector<ContainerSummary>> parse_container_list(std::string_view body);
DockerResult<ContainerDetails> parse_container_details(std::string_view body);
DockerResult<CreatedContainer> parse_created_container(std::string_view body);

}  // namespace tarnoki::common::docker
