#pragma once
// Credentials for "docker-hub" and "custom": a registry that takes a user name and an access token.

#include "common/result.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry_credentials.hpp"

#include <optional>
#include <string_view>

namespace tarnoki::parts::deploy::registry::docker_compatible {

// No credentials in the source means an anonymous pull (an empty optional). "docker-hub" gets
// `docker_hub_server_address` as its server address whatever `registryHost` says; "custom" gets `registryHost`.
common::Result<std::optional<RegistryCredentials>> credentials(const manifest::ExternalContainerImageSource& source,
                                                               std::string_view docker_hub_server_address);

}  // namespace tarnoki::parts::deploy::registry::docker_compatible
