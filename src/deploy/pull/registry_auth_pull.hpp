#pragma once
// The image pull with registry credentials, written by hand as one HTTP/1.1 request on the engine's own socket
// (never the address in DOCKER_HOST) and read until the engine closes the connection, with no time limit.

#include "common/docker/client.hpp"
#include "deploy/pull/pull_response.hpp"
#include "deploy/registry_credentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {

inline constexpr std::string_view kRegistryAuthPullSocket = common::docker::kEngineSocketPath;

// The reference as the engine is asked for it: one without a tag or digest gets ":latest", since the engine would
// otherwise pull every tag of the repository.
std::string reference_to_pull(std::string_view image);

// The request's bytes: request line, Host, User-Agent, X-Registry-Auth, Content-Length: 0, Connection: close.
std::string registry_auth_pull_request(std::string_view image, std::string_view registry_auth);

// Logs "Attempting to pull image: ..." and the outcome of a status or progress failure or a success; connection,
// I/O and header failures are returned without a record. `socket` is the engine's socket, normally
// kRegistryAuthPullSocket.
boost::asio::awaitable<PullResult<void>> pull_image_reference_with_registry_auth(std::string image,
                                                                                 RegistryCredentials credentials,
                                                                                 std::filesystem::path socket);

}  // namespace tarnoki::parts::deploy::docker
