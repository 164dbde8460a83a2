/*
 * Builds a pull record from a user name and access token, or reports that none is needed when the
 * source has no credentials.
 */
#include "deploy/registry/docker_compatible.hpp"

#include "deploy/registry/credential_values.hpp"

namespace tarnoki::parts::deploy::registry::docker_compatible {

common::Result<std::optional<RegistryCredentials>> credentials(const manifest::ExternalContainerImageSource& source,
                                                               std::string_view docker_hub_server_address) {
    if (!source.credentials) return std::optional<RegistryCredentials>();
    // Credentials that are present but incomplete are an error; they do not fall back to an
    // anonymous pull.
    auto username = require_string(source.credentials->username, "imageSource.credentials.username");
    if (!username) return username.error();
    auto token = require_string(source.credentials->accessToken, "imageSource.credentials.accessToken");
    if (!token) return token.error();

    RegistryCredentials record;
    // Must come before the two moves below, which leave username and token without their text.
    record.auth = docker_auth_value(*username, *token);
    record.username = std::move(*username);
    record.password = std::move(*token);
    record.serveraddress =
        source.provider == "docker-hub" ? std::string(docker_hub_server_address) : source.registryHost;
    return std::optional<RegistryCredentials>(std::move(record));
}

}  // namespace tarnoki::parts::deploy::registry::docker_compatible
