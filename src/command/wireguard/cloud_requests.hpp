#pragma once
// The refresh's two cloud calls: the routing-table report and the fetch of the interface's configuration file.
// Both log their own failures under the target "tarnoki::parts::cc::wireguard".

#include "api/cloud_context.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc::wireguard {

inline constexpr std::string_view WIREGUARD_LOG_TARGET = "tarnoki::parts::cc::wireguard";

// The cloud-link answer. `wireguardConfigFile` is the whole wg-quick file, padded standard Base64.
struct CloudLinkGetWireguardConfigResponse {
    std::string wireguardConfigFile;
};

// Strict: a repeated member, a missing or non-string `wireguardConfigFile` makes the body unreadable. Fails with
// "error decoding response body: <why>".
common::Result<CloudLinkGetWireguardConfigResponse> decode_wireguard_config_response(std::string_view body);

// POSTs the routing table to "/agent/authenticated/local-state"; when the table cannot be read, sends nothing.
boost::asio::awaitable<void> api_req_push_local_state_to_cloud(const api::CloudContext& context);

// GETs "/agent/authenticated/cloud-link/config"; nothing after a failure (logged).
boost::asio::awaitable<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config(
    const api::CloudContext& context);

}  // namespace tarnoki::parts::cc::wireguard
