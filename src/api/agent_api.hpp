#pragma once
// The cloud API client: authorization, the device's program list and the relay-change notice. Built where it is
// needed and dropped after use; the configuration is read afresh when it is built.

#include "api/cloud_context.hpp"
#include "api/records.hpp"
#include "common/http/client.hpp"
#include "common/result.hpp"
#include "core/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace tarnoki::parts::api {

inline constexpr std::string_view API_LOG_TARGET = "tarnoki::parts::api";

class AgentApi {
public:
    // Loads the configuration (fatal when missing or malformed) and makes a new HTTP client.
    AgentApi(boost::asio::any_io_executor executor, CloudContext context);

    // The command-and-control and tunnel credentials, or nothing when the agent is not authorized now.
    boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize();
    // The device's programs, or nothing when the list is not available (the failure is logged).
    boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> get_device_programs();
    // Tells the cloud that a new relay configuration is in place; logs its own outcome.
    boost::asio::awaitable<common::Result<void>> notify_relay_changes_completed();

    // A request to `path` under the API base URL with the JSON headers, and the agent's credentials when
    // `authenticated`. Shared by the other cloud calls of the agent.
    common::http::Request request(boost::beast::http::verb method, std::string_view path, bool authenticated) const;
    common::http::Client& client() { return client_; }
    const CloudContext& context() const { return context_; }

private:
    CloudContext context_;
    config::AgentConfig config_;
    common::http::Client client_;
};

// The authorization body: eight string members in a fixed order.
std::string authorize_request_body(const config::AgentConfig& config, const CloudContext& context);

}  // namespace tarnoki::parts::api
