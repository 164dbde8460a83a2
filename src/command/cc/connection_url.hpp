#pragma once
// Where the command link connects: a consumer of the command channel under a fresh subscription each time.

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

// Ten characters drawn uniformly from the ASCII letters and digits.
std::string random_subscription_name();

// <base>/<channel>/<subscription>?subscriptionType=Key_Shared&receiverQueueSize=50&token=<token>, the path
// percent-encoded (its slashes kept) and the query values form-encoded.
std::string command_link_url(std::string_view consumer_base_url, std::string_view channel,
                             std::string_view subscription, std::string_view token);

}  // namespace tarnoki::parts::cc
