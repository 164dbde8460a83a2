#pragma once
// The authorization shared by the online monitor and the command link's connector.

#include "api/cloud_context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tarnoki::parts::cc {

// The command link's credentials from the authorization answer.
struct ApiSocketCreds {
    std::string channel;
    std::string token;
};

// A fresh configuration and client for each call; nothing when the agent is not authorized now. Logs nothing of
// its own (the API client logs its failures).
boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(boost::asio::any_io_executor executor,
                                                                             api::CloudContext context);

}  // namespace tarnoki::parts::cc
