#pragma once
// The cloud as the grant source: one request for the channel grants per call.

#include "common/http/client.hpp"
#include "core/config.hpp"
#include "logs/channel_manager/grants.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tarnoki::channel_manager::api {

inline constexpr std::string_view kLogTarget = "tarnoki::channel_manager::api";

struct ChannelApiOptions {
    std::string base_url;  // the cloud API base URL, no trailing slash
    common::http::ClientOptions client;
    // Over the whole exchange, from connecting until the last byte of the body.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

class ChannelApiClient : public ChannelApiProvider {
public:
    // The agent id and secret are read here once (fatal when missing) and kept for the life of the client.
    ChannelApiClient(boost::asio::any_io_executor executor, const parts::config::AgentConfig& config,
                     ChannelApiOptions options);

    boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

private:
    boost::asio::any_io_executor executor_;
    std::string agent_id_;
    std::string agent_secret_;
    ChannelApiOptions options_;
};

}  // namespace tarnoki::channel_manager::api
