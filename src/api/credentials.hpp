#pragma once
// The agent's id and secret on an authenticated cloud call.

#include "common/http/client.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnoki::parts::api {

// The id header is spelled as each service's API documents it: "Agent-Id" for the device API, "Agent-ID" for the
// log channels.
inline void add_agent_credentials(std::vector<common::http::Header>& headers, std::string_view id_header,
                                  std::string id, std::string secret) {
    headers.push_back({std::string(id_header), std::move(id)});
    headers.push_back({"Agent-Secret", std::move(secret)});
}

}  // namespace tarnoki::parts::api
