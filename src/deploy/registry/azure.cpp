/*
 * Checks the two values a service principal needs and copies them into a user name and password
 * record, stopping at the first one missing.
 */
#include "deploy/registry/azure.hpp"

#include "deploy/registry/credential_values.hpp"

namespace tarnoki::parts::deploy::registry::azure {

common::Result<RegistryCredentials> credentials(const manifest::ExternalContainerImageSource& source) {
    if (!source.credentials) {
        return common::make_error("imageSource.credentials is required for Azure Container Registry.");
    }
    auto client_id = require_string(source.credentials->clientId, "imageSource.credentials.clientId");
    if (!client_id) return client_id.error();
    auto client_secret = require_string(source.credentials->clientSecret, "imageSource.credentials.clientSecret");
    if (!client_secret) return client_secret.error();

    RegistryCredentials record;
    // With both user name and password set, registry_auth_header leaves "auth" out, so it is not
    // filled in here.
    record.username = std::move(*client_id);
    record.password = std::move(*client_secret);
    record.serveraddress = source.registryHost;
    return record;
}

}  // namespace tarnoki::parts::deploy::registry::azure
