#pragma once
// The device's main routing table, as the cloud wants it before it hands out a new WireGuard configuration.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::api {

struct LocalStateRouteEntry {
    std::string destination;
    std::optional<std::string> gateway;
    std::string device;
    friend bool operator==(const LocalStateRouteEntry&, const LocalStateRouteEntry&) = default;
};

struct LocalState {
    std::vector<LocalStateRouteEntry> localRouteTable;
};

// Runs "ip --json route list" and waits for it (blocking). Fails when the tool cannot be started, does not end
// with status 0, or prints something that is not a readable route list.
common::Result<LocalState> get_local_state();

// The routes of the tool's JSON output, in its order.
common::Result<LocalState> parse_ip_routes(std::string_view output);

// {"localRouteTable":[{"destination":…,"gateway":…|null,"device":…},…]}
std::string to_json_text(const LocalState& state);

}  // namespace tarnoki::parts::api
