/*
 * Turns a timestamped log line into the message the cloud receives: the line is cut in two, then
 * both parts go on to be checked and encoded.
 */
#include "logs/payload.hpp"

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"

namespace tarnoki::parts::cc::program_logs {

std::optional<LogLineParts> split_log_line(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // Both parts are views into `line` and must not outlive its text.
    return LogLineParts{line.substr(0, space), line.substr(space + 1)};
}

common::Result<nlohmann::ordered_json> create_payload(std::string body, std::string timestamp) {
    auto time = common::parse_rfc3339(timestamp);
    if (!time) return time.error();

    nlohmann::ordered_json line;
    // dump() below throws on invalid UTF-8, hence the repair first.
    line["body"] = common::utf8_is_valid(body) ? std::move(body) : common::utf8_repair(body);
    if (const auto nanos = common::to_unix_nanos(*time)) {
        line["createdAt"] = *nanos;
    } else {
        line["createdAt"] = nullptr;
    }
    nlohmann::ordered_json message;
    message["payload"] = common::base64_encode(line.dump());
    return message;
}

}  // namespace tarnoki::parts::cc::program_logs
