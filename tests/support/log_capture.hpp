#pragma once
// Sends the agent's log to a file for one test and reads back its records as "LEVEL: message".

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::testing {

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far without its time stamp and agent name, e.g. "INFO: Agent version 1.0.23".
    std::vector<std::string> records() const;
    // The records from the `first` on (a records().size() taken earlier).
    std::vector<std::string> records_since(std::size_t first) const;

    // How many records are exactly `record`, or begin with `prefix`.
    std::size_t count(std::string_view record) const;
    std::size_t count_starting(std::string_view prefix) const;
    // `record` was written at least `times` times.
    bool logged(std::string_view record, std::size_t times = 1) const { return count(record) >= times; }

private:
    TempDir dir_;
    int fd_ = -1;
};

}  // namespace tarnoki::testing
