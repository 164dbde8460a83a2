/*
 * Exchanges AWS access keys for registry credentials in one signed HTTP call. The manifest values
 * are checked first, then the request is built and signed, sent, and its answer unpacked into a
 * token and decoded into user name and password. Each step returns its failure at once, and texts
 * that come from the call pass through call_failure with the list of secrets gathered beforehand.
 */
#include "deploy/registry/ecr.hpp"

#include "deploy/registry/credential_values.hpp"
#include "deploy/registry/ecr_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace tarnoki::parts::deploy::registry::ecr {

boost::asio::awaitable<common::Result<RegistryCredentials>> credentials(manifest::ExternalContainerImageSource source,
                                                                        EcrOptions options) {
    if (!source.credentials) co_return common::make_error("imageSource.credentials is required for Amazon ECR.");
    const auto& given = *source.credentials;
    auto account_id = require_string(given.awsAccountId, "imageSource.credentials.awsAccountId");
    if (!account_id) co_return account_id.error();
    auto region = require_string(given.region, "imageSource.credentials.region");
    if (!region) co_return region.error();
    auto access_key_id = require_string(given.awsAccessKeyId, "imageSource.credentials.awsAccessKeyId");
    if (!access_key_id) co_return access_key_id.error();
    auto secret_access_key = require_string(given.awsSecretAccessKey, "imageSource.credentials.awsSecretAccessKey");
    if (!secret_access_key) co_return secret_access_key.error();

    // Needed before default_endpoint, which pastes the region into a host name; it applies even
    // when options give an endpoint.
    if (!is_valid_region(*region)) {
        co_return common::make_error(
            "Could not authenticate with Amazon ECR: imageSource.credentials.region is not a valid region name.");
    }

    const sigv4::Credentials keys{std::move(*access_key_id), std::move(*secret_access_key), std::nullopt};
    const std::string endpoint = options.endpoint.value_or(default_endpoint(*region));
    auto request = get_authorization_token_request(endpoint, *region, *account_id, keys,
                                                   common::to_utc_time(options.clock()));
    // No secrets are passed, because the request builder fails with a fixed text.
    if (!request) co_return common::make_error(call_failure(request.error().message, {}));
    request->idle_timeout = options.idle_timeout;

    // Gathered before send() takes the request by move, since the signed header is read from it.
    std::vector<std::string> secrets{keys.access_key_id, keys.secret_access_key};
    for (const auto& header : request->headers) {
        if (header.name != "Authorization") continue;
        secrets.push_back(header.value);
        if (const auto at = header.value.rfind("Signature="); at != std::string::npos) {
            // 10 is the length of "Signature=". The signature is listed by itself because a text
            // that quotes just part of the header would not match the whole value.
            secrets.push_back(header.value.substr(at + 10));
        }
    }

    // A signed call has nowhere to be redirected to.
    options.client.follow_redirects = false;
    common::http::Client client(co_await boost::asio::this_coro::executor, std::move(options.client));
    auto answer = co_await client.send(std::move(*request));
    if (!answer) co_return common::make_error(call_failure(answer.error().message, secrets));

    auto token = authorization_token_from_answer(*answer, secrets);
    if (!token) co_return token.error();
    auto decoded = decode_authorization_token(*token);
    if (!decoded) co_return decoded.error();

    RegistryCredentials record;
    // Built while decoded still holds both texts; the next two lines move them out.
    record.auth = docker_auth_value(decoded->username, decoded->password);
    record.username = std::move(decoded->username);
    record.password = std::move(decoded->password);
    record.serveraddress = std::move(source.registryHost);
    co_return record;
}

}  // namespace tarnoki::parts::deploy::registry::ecr
