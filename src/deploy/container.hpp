#pragma once
// The last stage of every deployment: the program's container is created under the program id, started, and the
// deployment's marker line goes into the program's log. Also the container conventions every program gets.

#include "api/cloud_context.hpp"
#include "common/rfc3339.hpp"
#include "core/cc_global.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/manifest.hpp"
#include "logs/program_log_sink.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::deploy::container {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::deploy::container";

using Labels = std::map<std::string, std::string>;

// Host network, privileged, restarted with the engine; "Binds" only when binds are given.
nlohmann::ordered_json build_host_config(std::optional<std::vector<std::string>> binds);

// The four "plq.app.*" labels the local app list reads.
Labels build_container_labels(const manifest::DeploymentManifest& manifest);

// The create request's body.
nlohmann::ordered_json build_container_config(const manifest::DeploymentManifest& manifest, const std::string& image,
                                              const std::optional<std::vector<std::string>>& cmd,
                                              const nlohmann::ordered_json& host_config, const Labels& labels);

// "<time> ########### Deployment ID <build id> Deployed #############", the time with "+00:00" and 0, 3, 6 or 9
// fraction digits.
std::string marker_line(common::UtcTime now, std::string_view build_id);

struct ContainerStartContext {
    api::CloudContext cloud;  // where the build logs go
    // Between the start and asking for a new run of the log shipper, so the marker goes out first.
    std::chrono::steady_clock::duration settle_wait = std::chrono::seconds(3);
};

// Every failure is logged here and ends the operation. Create and start failures are also reported to the
// cloud as failed builds.
boost::asio::awaitable<void> create_and_start_container(
    docker::DockerManager& docker, const manifest::DeploymentManifest& manifest, std::string image,
    std::optional<std::vector<std::string>> cmd, nlohmann::ordered_json host_config, Labels labels,
    cc::program_logs::SharedProgramLogSink program_logs, cc::SharedRefreshProgramLogs refresh,
    const ContainerStartContext& context);

}  // namespace tarnoki::parts::deploy::container
