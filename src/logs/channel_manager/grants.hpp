#pragma once
// Where the channel manager learns which log channels the cloud grants.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnoki::channel_manager {

struct ChannelGrant {
    std::string type;  // "program-log-channel"
    std::string channelName;
    std::string programId;
    std::string url;  // ws:// or wss://; whatever authorises the connection is part of it
};

class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    // Nothing after any failure (logged by the provider).
    virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

}  // namespace tarnoki::channel_manager
