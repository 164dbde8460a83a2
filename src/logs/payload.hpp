#pragma once
// One program log line as the cloud receives it: {"payload": Base64 of {"body":..,"createdAt":..}}.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc::program_logs {

struct LogLineParts {
    std::string_view timestamp;
    std::string_view body;  // everything after the first space, unchanged
};

// Splits a line in the engine's timestamped form at its first space; nothing when it has no space.
std::optional<LogLineParts> split_log_line(std::string_view line);

// Fails when `timestamp` is not an RFC 3339 date-time with an offset. `createdAt` is null for instants beyond
// the signed 64-bit nanosecond range; a body that is not valid UTF-8 is repaired first.
common::Result<nlohmann::ordered_json> create_payload(std::string body, std::string timestamp);

}  // namespace tarnoki::parts::cc::program_logs
