#pragma once
// How far each program's container log has been shipped: one small JSON file per program under the programs
// directory's "log_positions". Files are replaced whole, so a reader never sees one half written, and the changes of
// one program's file are made one at a time inside the process, so none is lost to another's load and save. The
// temporary files of replacements cut short by a kill are removed when the process first uses the directory.

#include "common/result.hpp"
#include "core/constants.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::cc::program_logs {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::cc::program_logs";

// "<programs_directory>/log_positions"
std::filesystem::path log_positions_directory(const std::filesystem::path& programs_directory);

struct LogPositionData {
    std::string timestamp;  // decimal microseconds since the Unix epoch, negative before 1970
    friend bool operator==(const LogPositionData&, const LogPositionData&) = default;
};

struct LogPositions {
    std::map<std::string, LogPositionData> last_position;
    bool refresh_tailing = false;

    // Empty map, refresh_tailing false; touches no file.
    static LogPositions fresh() { return {}; }

    // A program without a file gets one holding a fresh value. An id that is not one plain path component is
    // refused before any file is touched.
    static common::Result<LogPositions> load(
        std::string_view program_id, const std::filesystem::path& programs_directory = constants::PROGRAMS_DIRECTORY);
    // Directory created 0750 when missing (an existing one keeps its mode); file always left 0640.
    common::Result<void> save(std::string_view program_id,
                              const std::filesystem::path& programs_directory = constants::PROGRAMS_DIRECTORY) const;

    // Replaces any earlier position of the program.
    void set_position(std::string program_id, std::string timestamp);

    // Loads the program's value and saves what `change` makes of it (nothing: the file stays as it is), with no other
    // load or save of the same file in this process in between. `change` gets the load's failure when there is one.
    using Change = std::function<std::optional<LogPositions>(common::Result<LogPositions> loaded)>;
    static common::Result<void> update(std::string_view program_id, const std::filesystem::path& programs_directory,
                                       const Change& change);

    // The file's text: compact, "last_position" first, the timestamp as a JSON string.
    std::string to_json() const;
    // Both members and every "timestamp" required; other members ignored; a repeated member is an error.
    static common::Result<LogPositions> parse(std::string_view text);

    friend bool operator==(const LogPositions&, const LogPositions&) = default;
};

// Stores the time of a queued log line less 60 seconds and clears refresh_tailing. Failures are logged at debug
// and not returned; an unparsable time changes nothing.
void update_log_position(std::string_view program_id, std::string_view timestamp,
                         const std::filesystem::path& programs_directory = constants::PROGRAMS_DIRECTORY);

// The shipper's move after a sent batch: as update_log_position, but a program whose refresh_tailing is set keeps its
// position. True when the position moved.
bool advance_log_position(std::string_view program_id, std::string_view timestamp,
                          const std::filesystem::path& programs_directory = constants::PROGRAMS_DIRECTORY);

// Sets refresh_tailing; a file that already says so is not rewritten, an unreadable one is replaced.
common::Result<void> set_refresh_tailing(
    std::string_view program_id, bool value,
    const std::filesystem::path& programs_directory = constants::PROGRAMS_DIRECTORY);

}  // namespace tarnoki::parts::cc::program_logs
