#include "logs/log_positions.hpp"

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/os_error.hpp"
#include "common/read_file.hpp"
#include "common/rfc3339.hpp"
#include "common/text_format.hpp"
#include "core/logging.hpp"
#include "core/program_id.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tarnoki::parts::cc::program_logs {

namespace fs = std::filesystem;
using common::make_error;
using common::Result;

namespace {

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr std::int64_t kReplayMargin = 60'000'000;  // microseconds

Result<fs::path> file_path(std::string_view program_id, const fs::path& programs_directory) {
    if (!deploy::is_valid_program_id(program_id)) {
        return make_error(common::format("Program id \"{}\" cannot name a log-position file", program_id));
    }
    return log_positions_directory(programs_directory) / (std::string(program_id) + ".json");
}

Result<void> ensure_directory(const fs::path& directory) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) return {};
    fs::create_directories(directory, ec);
    if (ec) return make_error(common::format("Cannot create {}: {}", directory.string(), ec.message()));
    if (::chmod(directory.c_str(), kDirectoryMode) != 0) {
        return make_error(common::format("Cannot set the mode of {}: {}", directory.string(),
                                         common::os_error_text(errno)));
    }
    return {};
}

}  // namespace

fs::path log_positions_directory(const fs::path& programs_directory) { return programs_directory / "log_positions"; }

void LogPositions::set_position(std::string program_id, std::string timestamp) {
    last_position.insert_or_assign(std::move(program_id), LogPositionData{std::move(timestamp)});
}

std::string LogPositions::to_json() const {
    nlohmann::ordered_json positions = nlohmann::ordered_json::object();
    for (const auto& [id, data] : last_position) positions[id] = {{"timestamp", data.timestamp}};
    const nlohmann::ordered_json document = {{"last_position", std::move(positions)},
                                             {"refresh_tailing", refresh_tailing}};
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<LogPositions> LogPositions::parse(std::string_view text) {
    auto document = common::parse_json_strict(text);
    if (!document) return document.error();
    if (!document->is_object()) return make_error("The log positions are not a JSON object");
    auto positions = common::required_object(*document, "last_position");
    if (!positions) return positions.error();
    auto refresh = common::required_member<bool>(*document, "refresh_tailing");
    if (!refresh) return refresh.error();

    LogPositions value;
    value.refresh_tailing = *refresh;
    for (const auto& [id, entry] : (*positions)->items()) {
        if (!entry.is_object()) return make_error(common::format("The position of \"{}\" is not a JSON object", id));
        auto timestamp = common::required_member<std::string>(entry, "timestamp");
        if (!timestamp) return timestamp.error();
        value.set_position(id, std::move(*timestamp));
    }
    return value;
}

Result<LogPositions> LogPositions::load(std::string_view program_id, const fs::path& programs_directory) {
    auto path = file_path(program_id, programs_directory);
    if (!path) return path.error();
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        LogPositions value = fresh();
        if (auto saved = value.save(program_id, programs_directory); !saved) return saved.error();
        return value;
    }
    auto text = common::read_file(*path);
    if (!text) return make_error(common::format("Cannot read {}: {}", path->string(), text.error().description()));
    return parse(*text);
}

Result<void> LogPositions::save(std::string_view program_id, const fs::path& programs_directory) const {
    auto path = file_path(program_id, programs_directory);
    if (!path) return path.error();
    if (auto made = ensure_directory(path->parent_path()); !made) return made.error();
    return common::replace_file(*path, to_json(), {.mode = kFileMode, .keep_owner = false});
}

void update_log_position(std::string_view program_id, std::string_view timestamp, const fs::path& programs_directory) {
    auto loaded = LogPositions::load(program_id, programs_directory);
    LogPositions value = loaded ? std::move(*loaded) : LogPositions::fresh();
    const auto time = common::parse_rfc3339(timestamp);
    if (!time) {
        LOG_DEBUG(kLogTarget, "Failed to parse log timestamp: {}", timestamp);
        return;
    }
    const std::int64_t instant = common::to_unix_micros(*time);
    const std::int64_t micros = instant < std::numeric_limits<std::int64_t>::min() + kReplayMargin
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : instant - kReplayMargin;
    value.set_position(std::string(program_id), std::to_string(micros));
    value.refresh_tailing = false;
    if (auto saved = value.save(program_id, programs_directory); !saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error().message);
    }
}

}  // namespace tarnoki::parts::cc::program_logs
