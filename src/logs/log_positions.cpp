/*
 * Stores, per program, the time its log is to be read from again and a flag that holds that time
 * still. Each load, save or update checks the id, sweeps leftovers, then takes the lock of the
 * file's path before touching the file. The free functions that change a record go through update,
 * which keeps that lock from load to save, and they replace a file that cannot be loaded with a
 * fresh value. While refresh_tailing is set, advance_log_position moves nothing;
 * update_log_position clears the flag as it moves.
 */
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

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace tarnoki::parts::cc::program_logs {

namespace fs = std::filesystem;
using common::make_error;
using common::Result;

namespace {

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0640;
// A stored position lies this far behind the line it came from, so a new tail task sends lines of
// that last minute once more rather than skipping them.
constexpr std::int64_t kReplayMargin = 60'000'000;  // microseconds

Result<fs::path> file_path(std::string_view program_id, const fs::path& programs_directory) {
    // Checked before it is joined to the directory: an id such as "../x" would name a file outside
    // it.
    if (!deploy::is_valid_program_id(program_id)) {
        return make_error(common::format("Program id \"{}\" cannot name a log-position file", program_id));
    }
    return log_positions_directory(programs_directory) / (std::string(program_id) + ".json");
}

// One program's file is changed by one task at a time. Programs share a lock now and then; that only orders them.
std::mutex& file_lock(const fs::path& path) {
    static std::array<std::mutex, 16> locks;
    // The same path text gives the same mutex. Two paths may also meet on one, and a std::mutex
    // cannot be locked twice by one thread, so code holding a file's lock must not ask for another
    // file's either.
    return locks[std::hash<std::string>{}(path.string()) % locks.size()];
}

// Before the first use of a directory in this process: what a kill during a save left there goes.
void remove_leftovers_once(const fs::path& directory) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    // The sweep runs with the mutex held: a second caller waits for its end, and so cannot start a
    // replacement whose temporary file the sweep would take for a leftover.
    if (swept.insert(directory.string()).second) common::remove_replacement_leftovers(directory);
}

Result<void> ensure_directory(const fs::path& directory) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) return {};
    fs::create_directories(directory, ec);
    if (ec) return make_error(common::format("Cannot create {}: {}", directory.string(), ec.message()));
    // create_directories leaves the mode subject to the umask, so it is set here; parents made on
    // the way are not changed.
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
    // A default json value is null, which parse refuses, so an empty map must start as an object.
    // One position gives
    // {"last_position":{"p1":{"timestamp":"60000000"}},"refresh_tailing":false}.
    nlohmann::ordered_json positions = nlohmann::ordered_json::object();
    for (const auto& [id, data] : last_position) positions[id] = {{"timestamp", data.timestamp}};
    const nlohmann::ordered_json document = {{"last_position", std::move(positions)},
                                             {"refresh_tailing", refresh_tailing}};
    return common::to_compact_text(document);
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
        // Any string passes here; the shipper counts one that is no number as no position.
        auto timestamp = common::required_member<std::string>(entry, "timestamp");
        if (!timestamp) return timestamp.error();
        value.set_position(id, std::move(*timestamp));
    }
    return value;
}

namespace {

// Takes no lock itself: its callers hold the one for `path`, and load_file calls it under that
// lock.
Result<void> save_file(const LogPositions& value, const fs::path& path) {
    if (auto made = ensure_directory(path.parent_path()); !made) return made.error();
    return common::replace_file(path, value.to_json(), {.mode = kFileMode, .keep_owner = false});
}

Result<LogPositions> load_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        LogPositions value = LogPositions::fresh();
        if (auto saved = save_file(value, path); !saved) return saved.error();
        return value;
    }
    auto text = common::read_file(path);
    if (!text) return make_error(common::format("Cannot read {}: {}", path.string(), text.error().description()));
    return LogPositions::parse(*text);
}

// The program's file, the directory swept of leftovers first.
Result<fs::path> prepared_path(std::string_view program_id, const fs::path& programs_directory) {
    auto path = file_path(program_id, programs_directory);
    if (path) remove_leftovers_once(path->parent_path());
    return path;
}

// The position a line's time gives: a minute earlier, in whole microseconds; nothing for a time that does not parse.
std::optional<std::string> position_of(std::string_view timestamp) {
    const auto time = common::parse_rfc3339(timestamp);
    if (!time) {
        LOG_DEBUG(kLogTarget, "Failed to parse log timestamp: {}", timestamp);
        return std::nullopt;
    }
    const std::int64_t instant = common::to_unix_micros(*time);
    // The limit is tested by adding to the minimum, since subtracting first could overflow.
    // 1970-01-01T00:02:00Z is 120000000 and gives "60000000"; 30 seconds after the epoch gives
    // "-30000000".
    return std::to_string(instant < std::numeric_limits<std::int64_t>::min() + kReplayMargin
                              ? std::numeric_limits<std::int64_t>::min()
                              : instant - kReplayMargin);
}

}  // namespace

Result<LogPositions> LogPositions::load(std::string_view program_id, const fs::path& programs_directory) {
    auto path = prepared_path(program_id, programs_directory);
    if (!path) return path.error();
    std::lock_guard lock(file_lock(*path));
    return load_file(*path);
}

// Writes this value whole, whatever the file holds by now. Load, edit and save as separate calls
// can undo a change made in between; update cannot.
Result<void> LogPositions::save(std::string_view program_id, const fs::path& programs_directory) const {
    auto path = prepared_path(program_id, programs_directory);
    if (!path) return path.error();
    std::lock_guard lock(file_lock(*path));
    return save_file(*this, *path);
}

Result<void> LogPositions::update(std::string_view program_id, const fs::path& programs_directory,
                                  const Change& change) {
    auto path = prepared_path(program_id, programs_directory);
    if (!path) return path.error();
    std::lock_guard lock(file_lock(*path));
    // The lock is held while `change` runs, so `change` must not call load, save or update for any
    // program. An empty answer ends in success, even after a failed load.
    auto changed = change(load_file(*path));
    if (!changed) return {};
    return save_file(*changed, *path);
}

void update_log_position(std::string_view program_id, std::string_view timestamp, const fs::path& programs_directory) {
    const auto position = position_of(timestamp);
    // Loading comes first: a missing file is made even for a time that does not parse.
    auto saved = LogPositions::update(program_id, programs_directory, [&](Result<LogPositions> loaded) {
        std::optional<LogPositions> value;
        if (!position) return value;
        value = loaded ? std::move(*loaded) : LogPositions::fresh();
        value->set_position(std::string(program_id), *position);
        // Cleared in the same write as the position, so no reader finds the new position with the
        // old flag.
        value->refresh_tailing = false;
        return value;
    });
    if (!saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error().message);
    }
}

bool advance_log_position(std::string_view program_id, std::string_view timestamp, const fs::path& programs_directory) {
    const auto position = position_of(timestamp);
    // Left before update, so here a time that does not parse does not create a missing file.
    if (!position) return false;
    bool moved = false;
    auto saved = LogPositions::update(program_id, programs_directory, [&](Result<LogPositions> loaded) {
        std::optional<LogPositions> value;
        // A failed load cannot tell the flag, which then counts as not set.
        if (loaded && loaded->refresh_tailing) return value;
        value = loaded ? std::move(*loaded) : LogPositions::fresh();
        value->set_position(std::string(program_id), *position);
        moved = true;
        return value;
    });
    if (!saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error().message);
        // `moved` was set before the save, so a failed write must still give false: on true the
        // shipper marks the batch's lines as sent and closes its gap.
        return false;
    }
    return moved;
}

// Stored positions survive the change of flag. For a missing file load_file first writes a fresh
// one, so false needs no second write and true does.
Result<void> set_refresh_tailing(std::string_view program_id, bool value, const fs::path& programs_directory) {
    return LogPositions::update(program_id, programs_directory, [&](Result<LogPositions> loaded) {
        std::optional<LogPositions> record;
        // A record that already says so stays as it is: every acknowledgement of a sent line would rewrite it.
        if (loaded && loaded->refresh_tailing == value) return record;
        record = loaded ? std::move(*loaded) : LogPositions::fresh();
        record->refresh_tailing = value;
        return record;
    });
}

}  // namespace tarnoki::parts::cc::program_logs
