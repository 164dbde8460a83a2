#pragma once
// One "deploy:advise": the steps every deployment shares, then the legacy flow (registry image plus program
// bundle) or the external container image flow. Everything is reported through build logs and log lines.

#include "api/cloud_context.hpp"
#include "common/docker/client.hpp"
#include "core/cc_global.hpp"
#include "deploy/bundle/zip_manager.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry/ecr.hpp"
#include "logs/program_log_sink.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::deploy::service {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::deploy::service";

// A hard-realtime program's init script runs under SCHED_RR at priority 99.
inline const std::vector<std::string> kHardRealtimeCommand{"chrt", "-r", "99", "python", "-u", "./init.py"};

struct DeploymentContext {
    api::CloudContext cloud;
    std::filesystem::path docker_socket = common::docker::default_socket_path();
    docker::DockerManagerOptions docker;
    bundle::ZipManagerSettings bundle;
    std::string docker_hub_server_address;
    registry::ecr::EcrOptions ecr;
    // Between starting the new container and asking for a new run of the log shipper.
    std::chrono::steady_clock::duration settle_wait = std::chrono::seconds(3);
};

class DeploymentService {
public:
    // The engine client is only prepared here, so building the service cannot fail.
    DeploymentService(boost::asio::any_io_executor executor, cc::program_logs::SharedProgramLogSink program_logs,
                      cc::SharedRefreshProgramLogs refresh, const DeploymentContext& context);

    boost::asio::awaitable<void> deploy(manifest::DeploymentManifest manifest);

    // The legacy flow: the registry's image and the program bundle, fetched at the same time.
    boost::asio::awaitable<void> deploy_user_defined_program(manifest::DeploymentManifest manifest,
                                                             bool hard_realtime);

    // The external flow: an image from a named registry provider, nothing else.
    boost::asio::awaitable<void> deploy_external_container_image(manifest::DeploymentManifest manifest);

private:
    boost::asio::awaitable<void> build_log(const manifest::DeploymentManifest& manifest, std::string text,
                                           bool is_error);

    DeploymentContext context_;
    docker::DockerManager docker_;
    bundle::ZipManager bundles_;
    cc::program_logs::SharedProgramLogSink program_logs_;
    cc::SharedRefreshProgramLogs refresh_;
};

}  // namespace tarnoki::parts::deploy::service
