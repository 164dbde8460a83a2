/*
 * Fills the context from the settings and hands out Docker managers; members that no setting
 * covers keep the defaults from their declarations.
 */
#include "command/cc/context.hpp"

namespace tarnoki::parts::cc {

CommandContext CommandContext::from_settings(const core::Settings& settings) {
    CommandContext context;
    context.set_cloud(api::CloudContext::from_settings(settings));
    context.deployment.docker_hub_server_address = settings.docker_hub_server_address;
    context.consumer_base_url = settings.consumer_base_url;
    context.self_update = {.upgrade_check_base_url = settings.upgrade_check_base_url,
                           .release_signing_key = settings.release_signing_key};
    return context;
}

// Assigning `cloud` alone would leave the other parts on their former one. The log shipper is not
// among them: CommandControl::initialize sets its cloud when it starts the tasks.
void CommandContext::set_cloud(const api::CloudContext& value) {
    cloud = value;
    wireguard.cloud = value;
    overview.cloud = value;
    deployment.cloud = value;
}

deploy::docker::DockerManager CommandContext::docker_manager(boost::asio::any_io_executor executor) const {
    return deploy::docker::DockerManager(common::docker::DockerClient(std::move(executor), docker_socket), docker);
}

}  // namespace tarnoki::parts::cc
