/*
 * Asks the cloud which channels this agent may use, with one authenticated request per call.
 * Transport errors, unsuccessful statuses and undecodable bodies are logged here and all become an
 * empty optional, so a caller cannot tell them apart.
 */
#include "logs/channel_manager/api.hpp"

#include "api/add_build_log.hpp"
#include "api/credentials.hpp"
#include "common/http_status.hpp"
#include "core/logging.hpp"
#include "logs/channel_manager/api_response.hpp"

namespace tarnoki::channel_manager::api {

namespace http = common::http;

// The id and secret are read once, so a later change to the configuration does not reach an
// existing client.
ChannelApiClient::ChannelApiClient(boost::asio::any_io_executor executor, const parts::config::AgentConfig& config,
                                   ChannelApiOptions options)
    : executor_(std::move(executor)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      options_(std::move(options)) {}

boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
    http::Request request;
    // The path brings its own leading slash, so the base URL should not end in one.
    request.url = options_.base_url + "/agent/authenticated/web-socket-channels";
    request.headers = {{"Accept", "application/json"}};
    // Must follow the assignment above, which would replace headers added earlier.
    parts::api::add_agent_credentials(request.headers, "Agent-ID", agent_id_, agent_secret_);
    request.total_timeout = options_.timeout;

    // A client per call: the calls come from several tasks at once.
    http::Client client(executor_, options_.client);
    auto response = co_await client.send(std::move(request));
    // An error here means no complete response; an unsuccessful HTTP status arrives as a response
    // and is handled further down.
    if (!response) {
        LOG_ERROR(kLogTarget, "Failed to send request: {}", response.error().message);
        co_return std::nullopt;
    }
    if (common::is_success(response->status)) {
        auto grants = api_response::decode_channel_grants(response->body);
        if (!grants) {
            LOG_ERROR(kLogTarget, "Failed to deserialize response: {}", grants.error().message);
            co_return std::nullopt;
        }
        co_return std::move(*grants);
    }
    // A body cut short fails the whole request above, limit included: it is part of the exchange.
    LOG_ERROR(kLogTarget, "Get channel grants API call failed with status {}: Response body: {}",
              common::status_text(response->status),
              parts::api::body_text(response->body, response->header("Content-Type").value_or("")));
    co_return std::nullopt;
}

}  // namespace tarnoki::channel_manager::api
