// The external image flow's pull: anonymous through the engine client, or with credentials by hand.

#include "deploy/docker_manager.hpp"

#include "core/logging.hpp"
#include "deploy/pull/pull_response.hpp"
#include "deploy/pull/registry_auth_pull.hpp"

#include <utility>

namespace tarnoki::parts::deploy::docker {

namespace asio = boost::asio;

asio::awaitable<common::Result<void>> DockerManager::pull_image_reference(
    std::string image, std::optional<RegistryCredentials> credentials) {
    if (credentials) {
        // A copy, because the path is moved into the pull and options_ must keep its own for later
        // calls.
        std::filesystem::path socket = options_.registry_auth_pull_socket;
        auto pulled =
            co_await pull_image_reference_with_registry_auth(std::move(image), std::move(*credentials), std::move(socket));
        // The two pulls fail with the engine's error type, while this method promises a
        // common::Result, so only the display text is carried over. Nothing is logged here, or the
        // outcome would appear twice.
        if (!pulled) co_return common::make_error(pulled.error().display());
        co_return common::Result<void>();
    }
    auto pulled = co_await pull_image_reference_unauthenticated(std::move(image));
    if (!pulled) co_return common::make_error(pulled.error().display());
    co_return common::Result<void>();
}

asio::awaitable<DockerResult<void>> DockerManager::pull_image_reference_unauthenticated(std::string image) {
    LOG_INFO(kLogTarget, "Attempting to pull image: {}", image);
    // The copy goes to the client; image itself must survive the co_await for the outcome's log
    // line.
    std::string reference = image;
    // An empty optional stands for a pull without registry credentials.
    std::optional<std::string> no_credentials;
    auto pulled = co_await docker_.pull_image(std::move(reference), std::move(no_credentials));
    log_pull_outcome(image, pulled);
    co_return pulled;
}

}  // namespace tarnoki::parts::deploy::docker
