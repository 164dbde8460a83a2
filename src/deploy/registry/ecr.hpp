#pragma once
// Credentials for "amazon-ecr": AWS access keys exchanged for registry credentials with GetAuthorizationToken.

#include "common/http/client.hpp"
#include "common/result.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry/ecr_token.hpp"
#include "deploy/registry_credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarnoki::parts::deploy::registry::ecr {

struct EcrOptions {
    // Where GetAuthorizationToken goes; empty means the region's own endpoint (`default_endpoint`).
    std::optional<std::string> endpoint;
    common::http::ClientOptions client;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // A stalled endpoint must not hold the deployment (and the command receiver) for ever.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
};

// One signed GetAuthorizationToken call for the account's registry. The region is checked before it becomes part
// of a host name. No failure text carries a key, a signature or the token.
boost::asio::awaitable<common::Result<RegistryCredentials>> credentials(manifest::ExternalContainerImageSource source,
                                                                        EcrOptions options);

}  // namespace tarnoki::parts::deploy::registry::ecr
