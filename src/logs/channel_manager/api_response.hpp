#pragma once
// The grant list as the cloud sends it, read strictly.

#include "common/result.hpp"
#include "logs/channel_manager/grants.hpp"

#include <string_view>
#include <vector>

namespace tarnoki::channel_manager::api_response {

// A JSON array of grants; every key required, unknown keys ignored, a repeated key or a wrong type fails the whole
// list. A program id that cannot name a file of its own fails it too.
common::Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body);

}  // namespace tarnoki::channel_manager::api_response
