#pragma once
// From a manifest's image source to what the Docker Engine pulls with: nothing (anonymous), a credential record,
// or a one-line failure text that the deployment reports. Nothing here writes a log record.

#include "common/result.hpp"
#include "core/settings.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry/ecr.hpp"
#include "deploy/registry_credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tarnoki::parts::deploy::registry {

struct CredentialsContext {
    std::string docker_hub_server_address;
    ecr::EcrOptions ecr;

    static CredentialsContext from_settings(const core::Settings& settings) {
        CredentialsContext context;
        context.docker_hub_server_address = settings.docker_hub_server_address;
        return context;
    }
};

// Chooses by the exact provider word: "docker-hub", "custom", "azure-container-registry", "amazon-ecr"; any
// other word fails with "Unsupported external container image provider '<word>'.".
boost::asio::awaitable<common::Result<std::optional<RegistryCredentials>>> external_image_credentials(
    manifest::ExternalContainerImageSource source, CredentialsContext context);

}  // namespace tarnoki::parts::deploy::registry
