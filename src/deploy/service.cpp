/*
 * Takes a deployment manifest through to the start of its container. The deploy method does the
 * shared preparation and hands the manifest to one of two flows. Both fetch what they need first
 * and remove the old container after that, so a failed fetch ends the flow with the old container
 * not yet removed. The coroutines return nothing: a failed check or fetch is reported and ends the
 * flow early. They use the service's members throughout, so the service must outlive a running
 * deployment.
 */
#include "deploy/service.hpp"

#include "api/add_build_log.hpp"
#include "api/agent_api.hpp"
#include "common/text_format.hpp"
#include "common/workers.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logging.hpp"
#include "deploy/container.hpp"
#include "deploy/registry/external_image_credentials.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnoki::parts::deploy::service {
namespace asio = boost::asio;

// context_ is a copy, so later deployments can read their settings from it after the caller's
// context is gone.
DeploymentService::DeploymentService(asio::any_io_executor executor,
                                     cc::program_logs::SharedProgramLogSink program_logs,
                                     cc::SharedRefreshProgramLogs refresh, const DeploymentContext& context)
    : context_(context),
      docker_(common::docker::DockerClient(executor, context.docker_socket), context.docker),
      bundles_(context.bundle),
      program_logs_(std::move(program_logs)),
      refresh_(std::move(refresh)) {}

// The manifest is held by reference, so the caller's object must live until this coroutine ends;
// the callers here await it on the spot. The text is taken by value and lives in the coroutine's
// own frame.
asio::awaitable<void> DeploymentService::build_log(const manifest::DeploymentManifest& manifest, std::string text,
                                                   bool is_error) {
    // An undeliverable build log is the reporter's to log; the deployment goes on.
    (void)co_await api::add_log_to_build_deployment(context_.cloud, manifest.buildId, text, is_error);
}

asio::awaitable<void> DeploymentService::deploy(manifest::DeploymentManifest manifest) {
    // Declared outside the block so that the answer outlives the API client, which is destroyed
    // before the long steps begin.
    std::optional<api::GetDeviceProgramsResponse> programs;
    {
        api::AgentApi api(co_await asio::this_coro::executor, context_.cloud);
        programs = co_await api.get_device_programs();
    }
    // This failure goes to the agent's log alone; no build log has been sent at this point.
    if (!programs) {
        LOG_ERROR(kLogTarget, "Could not get device programs.");
        co_return;
    }
    // Done after the program list has arrived, so a failed request leaves the stored device name
    // alone.
    config::AgentConfig(context_.cloud.config_path).set_device_name(manifest.deviceName);

    // A program that is not in the list counts as not hard-realtime. If an id appeared twice, the
    // last entry would decide.
    bool hard_realtime = false;
    for (const auto& program : programs->programs) {
        if (program.id == manifest.program.id) hard_realtime = program.hardRealtime;
    }
    LOG_INFO(kLogTarget, "Accessibility set: {}", manifest.accessibility.isVisibleOnDeviceAppScreen ? "true" : "false");
    LOG_INFO(kLogTarget, "Fetching new program channels.");
    // A failed channel update is logged and the deployment goes on, since it does not depend on
    // the result.
    const auto updated = co_await program_logs_->update_channels(refresh_);
    if (!updated) LOG_ERROR(kLogTarget, "Unable to update managed channels: {}", updated.error().debug());
    LOG_INFO(kLogTarget, "Starting to process deployment manifest");
    co_await build_log(manifest,
                       common::format("Received deployment request. Agent version is {}.", constants::AGENT_VERSION),
                       false);

    // The flow is chosen before the manifest is moved; after the move this coroutine must not read
    // it again.
    if (manifest::deployment_flow(manifest) == manifest::DeploymentFlow::ExternalContainerImage) {
        co_await deploy_external_container_image(std::move(manifest));
    } else {
        co_await deploy_user_defined_program(std::move(manifest), hard_realtime);
    }
}

asio::awaitable<void> DeploymentService::deploy_user_defined_program(manifest::DeploymentManifest manifest,
                                                                     bool hard_realtime) {
    // This check and the next guard the optional fields that are dereferenced below, so they must
    // stay ahead of the fetches.
    if (!manifest.registry) {
        co_await build_log(manifest, "Deployment failed. Legacy deployment manifest did not include registry details.",
                           true);
        co_return;
    }
    if (!manifest.program.bundleUrl) {
        co_await build_log(manifest, "Deployment failed. Legacy deployment manifest did not include a bundle URL.",
                           true);
        co_return;
    }
    // The slash matters because the image name is appended directly further down: "host/" and
    // "app:1" make "host/app:1".
    const std::string registry_host = bundle::ZipManager::ensure_trailing_slash(manifest.registry->host);
    co_await build_log(manifest,
                       "Pulling down image from Velkora's servers. This may take some time depending on their size.",
                       false);

    // Both run to their end; a failure of one never cancels the other. Unpacking is long work without a wait: it
    // goes to another worker, so that the tasks that share this one are not held up meanwhile.
    auto executor = co_await asio::this_coro::executor;
    // Creating the two awaitables runs nothing yet; they start when the group below is awaited.
    // The manifest and registry_host stay in this frame until both have ended, so neither may be
    // moved from before then.
    auto unbundle = bundles_.download_and_extract_zip(manifest.program.id, *manifest.program.bundleUrl);
    auto pull = docker_.pull_image(manifest.program.imageName, registry_host, manifest.registry->username,
                                   manifest.registry->password);
    // The group yields the completion order, then an exception pointer and a result for each task,
    // in the order the tasks were passed in.
    auto [order, bundle_failure, bundled, pull_failure, pulled] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(common::spread(executor), std::move(unbundle), asio::deferred),
                                                         asio::co_spawn(executor, std::move(pull), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // A thrown exception arrives in bundle_failure and an ordinary failure in bundled, so both are
    // tested. When both tasks fail, the bundle's message is the one sent, because this check
    // returns first.
    if (bundle_failure || !bundled) {
        co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
        co_return;
    }
    if (pull_failure || !pulled) {
        co_await build_log(manifest, "Deployment failed. Could not perform image pull step successfully.", true);
        co_return;
    }

    // Past this point the old container is given up, so both fetches must have succeeded. The
    // outcome of the removal is ignored and the new container is created regardless.
    co_await build_log(manifest, "Stopping existing program, if required.", false);
    (void)co_await docker_.remove_container(manifest.program.id, refresh_);

    // No separator is added between base path and id, so the base path must end in one: "/data/"
    // and "p1" give "/data/p1:/usr/src/app:rw".
    std::string bind = bundles_.get_program_base_path() + manifest.program.id + ":/usr/src/app:rw";
    LOG_INFO(kLogTarget, "Setting bind path to {}", bind);
    // Stays empty for an ordinary program, so a command is passed on just for hard-realtime ones.
    std::optional<std::vector<std::string>> cmd;
    if (hard_realtime) {
        LOG_INFO(kLogTarget, "Hard realtime enabled.");
        cmd = kHardRealtimeCommand;
    }
    std::string image = registry_host + manifest.program.imageName;
    auto host_config = container::build_host_config(std::vector<std::string>{std::move(bind)});
    auto labels = container::build_container_labels(manifest);
    const container::ContainerStartContext start_context{context_.cloud, context_.settle_wait};
    co_await container::create_and_start_container(docker_, manifest, std::move(image), std::move(cmd),
                                                   std::move(host_config), std::move(labels), program_logs_, refresh_,
                                                   start_context);
}

asio::awaitable<void> DeploymentService::deploy_external_container_image(manifest::DeploymentManifest manifest) {
    // The source is dereferenced below, so a manifest without one must end here.
    if (!manifest.imageSource) {
        co_await build_log(manifest,
                           "Deployment failed. External container image manifest did not include image source details.",
                           true);
        co_return;
    }
    // Filled with copies because the context is moved into the credential step; context_ has to
    // stay whole for the next deployment.
    registry::CredentialsContext credentials_context;
    credentials_context.docker_hub_server_address = context_.docker_hub_server_address;
    credentials_context.ecr = context_.ecr;
    auto credentials = co_await registry::external_image_credentials(*manifest.imageSource,
                                                                     std::move(credentials_context));
    // This tests for an error, not for missing credentials: a result holding an empty optional
    // passes and leads to an anonymous pull.
    if (!credentials) {
        LOG_ERROR(kLogTarget, "{}", credentials.error().message);
        co_await build_log(manifest, "Deployment failed. " + credentials.error().message, true);
        co_return;
    }
    const std::string image = manifest.imageSource->imageReference;
    co_await build_log(
        manifest,
        common::format("Pulling external container image {}. This may take some time depending on its size.", image),
        false);
    // What is moved here is the inner optional, which may be empty. The record is not needed after
    // the pull.
    auto pulled = co_await docker_.pull_image_reference(image, std::move(*credentials));
    if (!pulled) {
        co_await build_log(manifest, "Deployment failed. Could not perform external image pull step successfully.",
                           true);
        co_return;
    }
    // As in the other flow, removal waits for a successful pull, and its outcome does not stop the
    // deployment.
    co_await build_log(manifest, "Stopping existing program, if required.", false);
    (void)co_await docker_.remove_container(manifest.program.id, refresh_);

    // This flow unpacks no bundle, so there is no directory to bind, and no command is passed
    // either.
    auto host_config = container::build_host_config(std::nullopt);
    auto labels = container::build_container_labels(manifest);
    const container::ContainerStartContext start_context{context_.cloud, context_.settle_wait};
    co_await container::create_and_start_container(docker_, manifest, image, std::nullopt, std::move(host_config),
                                                   std::move(labels), program_logs_, refresh_, start_context);
}

}  // namespace tarnoki::parts::deploy::service
