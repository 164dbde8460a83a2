/*
 * Turns the JSON bodies of the engine's container answers into typed records. Each public parser
 * has the body parsed and its top-level kind checked, then picks members through small lookup
 * helpers that return "absent" and leave the default to the caller. Only an unreadable body, one
 * of the wrong top-level kind, or a creation answer without an id becomes an error. The list and
 * inspection parsers copy their fields out first and move the JSON into `raw` last.
 */
#include "common/docker/containers.hpp"

#include "common/json_record.hpp"

namespace tarnoki::common::docker {

namespace {

using nlohmann::json;

DockerError protocol(std::string message) { return {DockerErrorKind::Protocol, 0, std::move(message)}; }

// The lookup beneath the other helpers. The pointer leads into `object` and is good only while
// that JSON lives unchanged. A member that is present but JSON null gives a non-null pointer, so
// callers still have to test the type.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, std::string_view name) {
    const json* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& object, std::string_view name) {
    const json* value = member(object, name);
    if (value == nullptr) return std::nullopt;
    // A number written with a fraction, such as 5.0, is a float to the JSON library and reads as
    // absent.
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// An array of strings only; anything else reads as absent.
std::optional<std::vector<std::string>> strings_member(const json& object, std::string_view name) {
    const json* value = member(object, name);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& item : *value) {
        // One item of another type discards the whole array: ["a", 1] is absent, not ["a"]. An
        // empty array is present and gives an empty vector.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

const json& object_member(const json& object, std::string_view name) {
    // Static, so the returned reference outlives the call. Lookups can then be chained without
    // null checks: with no "HostConfig", "RestartPolicy" is sought in this empty object and its
    // fields get their defaults.
    static const json empty = json::object();
    const json* value = member(object, name);
    return value != nullptr && value->is_object() ? *value : empty;
}

DockerResult<json> parse_object_or_array(std::string_view body, bool want_array, const char* what) {
    auto parsed = parse_json(body);
    if (!parsed || (want_array ? !parsed->is_array() : !parsed->is_object())) {
        // The in-place tags name the error or value side outright, because the JSON type can
        // itself be built from very many types.
        return DockerResult<json>(
            boost::system::in_place_error,
            protocol(std::string(what) + (want_array ? " is not a JSON array" : " is not a JSON object")));
    }
    return DockerResult<json>(boost::system::in_place_value, std::move(*parsed));
}

}  // namespace

DockerResult<std::vector<ContainerSummary>> parse_container_list(std::string_view body) {
    auto parsed = parse_object_or_array(body, true, "container list");
    if (!parsed) return parsed.error();
    std::vector<ContainerSummary> list;
    for (json& entry : *parsed) {
        // Skipped without an error, so the list can be shorter than the array: [{"Id":"a"}, 7]
        // gives one summary.
        if (!entry.is_object()) continue;
        ContainerSummary summary;
        summary.id = string_member(entry, "Id").value_or("");
        summary.names = strings_member(entry, "Names").value_or(std::vector<std::string>{});
        summary.state = string_member(entry, "State");
        summary.created = integer_member(entry, "Created");
        // Must follow the lookups above: a moved-from JSON value is null, and every field would
        // read as absent.
        summary.raw = std::move(entry);
        list.push_back(std::move(summary));
    }
    return list;
}

DockerResult<ContainerDetails> parse_container_details(std::string_view body) {
    auto parsed = parse_object_or_array(body, false, "container inspection");
    if (!parsed) return parsed.error();
    const json& root = *parsed;
    ContainerDetails details;
    details.id = string_member(root, "Id").value_or("");
    details.name = string_member(root, "Name").value_or("");
    if (const json* state = member(root, "State"); state != nullptr && state->is_object()) {
        details.status = string_member(*state, "Status");
        // `running` stays unset unless the engine sent a real boolean, so "not running" and "not
        // known" remain distinct.
        if (const json* running = member(*state, "Running"); running != nullptr && running->is_boolean()) {
            details.running = running->get<bool>();
        }
    }
    const json& config = object_member(root, "Config");
    details.image = string_member(config, "Image").value_or("");
    if (const json* labels = member(config, "Labels"); labels != nullptr && labels->is_object()) {
        for (const auto& [key, value] : labels->items()) {
            // Labels are dropped one by one when not strings, unlike the arrays, where one bad
            // item discards all.
            if (value.is_string()) details.labels.emplace(key, value.get<std::string>());
        }
    }
    details.env = strings_member(config, "Env").value_or(std::vector<std::string>{});
    details.cmd = strings_member(config, "Cmd");
    const json& host = object_member(root, "HostConfig");
    details.binds = strings_member(host, "Binds");
    details.network_mode = string_member(host, "NetworkMode").value_or("");
    const json& restart = object_member(host, "RestartPolicy");
    details.restart_policy.name = string_member(restart, "Name").value_or("");
    details.restart_policy.maximum_retry_count = integer_member(restart, "MaximumRetryCount").value_or(0);
    if (const json* privileged = member(host, "Privileged"); privileged != nullptr && privileged->is_boolean()) {
        details.privileged = privileged->get<bool>();
    }
    // `root`, `config`, `host` and `restart` all refer into this JSON, so nothing may be read
    // through them after the move.
    details.raw = std::move(*parsed);
    return details;
}

DockerResult<CreatedContainer> parse_created_container(std::string_view body) {
    auto parsed = parse_object_or_array(body, false, "container creation answer");
    if (!parsed) return parsed.error();
    CreatedContainer created;
    auto id = string_member(*parsed, "Id");
    // Here a missing id is an error, not an empty default: without it the caller could not tell
    // which container was created.
    if (!id || id->empty()) return protocol("container creation answer has no Id");
    created.id = std::move(*id);
    created.warnings = strings_member(*parsed, "Warnings").value_or(std::vector<std::string>{});
    return created;
}

}  // namespace tarnoki::common::docker
