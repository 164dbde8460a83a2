#pragma once
// Credentials for "azure-container-registry": a service principal's client id and secret.

#include "common/result.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry_credentials.hpp"

namespace tarnoki::parts::deploy::registry::azure {

// The registry takes the client id as user name and the secret as password, without an `auth` member.
common::Result<RegistryCredentials> credentials(const manifest::ExternalContainerImageSource& source);

}  // namespace tarnoki::parts::deploy::registry::azure
