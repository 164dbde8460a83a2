/*
 * Reads the routing table from the ip tool and rewrites it in the cloud's terms. get_local_state
 * runs the tool and checks how it ended, parse_ip_routes turns its output into entries, and
 * to_json_text writes them under the cloud's member names. One unreadable route fails the whole
 * list, so a partial table is never returned.
 */
#include "api/get_local_state.hpp"

#include "api/records.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

namespace tarnoki::parts::api {

common::Result<LocalState> parse_ip_routes(std::string_view output) {
    if (!common::utf8_is_valid(output)) return common::make_error("stream did not contain valid UTF-8");
    auto json = common::parse_json_strict(output);
    if (!json) return json.error();
    if (!json->is_array()) return common::make_error("invalid type: expected a list of routes");
    LocalState state;
    for (const auto& route : *json) {
        if (!route.is_object()) return common::make_error("invalid type: expected a route object");
        auto dst = common::required_member<std::string>(route, "dst");
        if (!dst) return dst.error();
        auto gateway = common::optional_member<std::string>(route, "gateway");
        if (!gateway) return gateway.error();
        auto dev = common::required_member<std::string>(route, "dev");
        if (!dev) return dev.error();
        state.localRouteTable.push_back({std::move(*dst), std::move(*gateway), std::move(*dev)});
    }
    return state;
}

common::Result<LocalState> get_local_state() {
    auto output = common::run_process({"ip", "--json", "route", "list"}, common::kCommandTimeLimit);
    if (!output) return output.error();
    // Checked before the exit code, because a process ended by a signal has no exit status of its
    // own.
    if (output->signaled) return common::make_error(common::format("ip was ended by signal {}", output->signal));
    if (output->exit_code != 0) return common::make_error(common::format("ip exited with status {}", output->exit_code));
    return parse_ip_routes(output->stdout_text);
}

std::string to_json_text(const LocalState& state) {
    // Starts as an array, so that an empty table is written as [] and not as null.
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const auto& entry : state.localRouteTable) {
        nlohmann::ordered_json item;
        item["destination"] = entry.destination;
        item["gateway"] = entry.gateway ? nlohmann::ordered_json(*entry.gateway) : nlohmann::ordered_json(nullptr);
        item["device"] = entry.device;
        routes.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["localRouteTable"] = std::move(routes);
    return to_compact_text(body);
}

}  // namespace tarnoki::parts::api
