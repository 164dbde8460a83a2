/*
 * Picks the credential step for an image source by its provider word and brings the outcomes to
 * one result type. The Azure and ECR steps yield a bare record, so it is wrapped in an optional
 * here, while the Docker-compatible step's result is returned without wrapping.
 */
#include "deploy/registry/external_image_credentials.hpp"

#include "common/text_format.hpp"
#include "deploy/registry/azure.hpp"
#include "deploy/registry/docker_compatible.hpp"

#include <utility>

namespace tarnoki::parts::deploy::registry {
namespace {

// The failure is one line; a provider word from the cloud must not break it (or forge a log record).
std::string one_line(std::string text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // blanked as control characters, spoiling UTF-8 text.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
}

}  // namespace

boost::asio::awaitable<common::Result<std::optional<RegistryCredentials>>> external_image_credentials(
    manifest::ExternalContainerImageSource source, CredentialsContext context) {
    using Outcome = common::Result<std::optional<RegistryCredentials>>;
    if (source.provider == "docker-hub" || source.provider == "custom") {
        co_return docker_compatible::credentials(source, context.docker_hub_server_address);
    }
    if (source.provider == "azure-container-registry") {
        auto record = azure::credentials(source);
        if (!record) co_return record.error();
        co_return Outcome(std::optional<RegistryCredentials>(std::move(*record)));
    }
    if (source.provider == "amazon-ecr") {
        // Both arguments may be moved from because this branch returns either way.
        auto record = co_await ecr::credentials(std::move(source), std::move(context.ecr));
        if (!record) co_return record.error();
        co_return Outcome(std::optional<RegistryCredentials>(std::move(*record)));
    }
    co_return common::make_error(
        common::format("Unsupported external container image provider '{}'.", one_line(source.provider)));
}

}  // namespace tarnoki::parts::deploy::registry
