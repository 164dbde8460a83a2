#pragma once
// Where the tunnel's two websockets connect. The agent id and the tokens are percent-encoded, so that no value
// from the configuration or the cloud can change the URL's shape.

#include <string>
#include <string_view>

namespace tarnoki::parts::orvanta {

inline constexpr std::string_view PRODUCER_TOPIC = "orvanta-upstream";

std::string consumer_topic(std::string_view agent_id);
std::string consumer_subscription(std::string_view agent_id);

// <base>/<topic>/<subscription>?token=<token>&subscriptionType=Failover
std::string consumer_url(std::string_view consumer_base_url, std::string_view agent_id, std::string_view token);
// <base>/orvanta-upstream?token=<token>
std::string producer_url(std::string_view producer_base_url, std::string_view token);

}  // namespace tarnoki::parts::orvanta
