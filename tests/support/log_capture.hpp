#pragma once
// Sends the agent's log to a file for one test and reads back its records as "LEVEL: message".

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarnoki::testing {

class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Trace) {
        fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::setup({.global = level,
                    .targets = {{std::string(log::targets::http_client), log::Level::Off},
                                {std::string(log::targets::docker_client), log::Level::Off}},
                    .fd = fd_});
    }
    ~LogCapture() {
        log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far without its time stamp and agent name, e.g. "INFO: Agent version 1.0.23".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(TempDir::read(dir_ / "log"));
        for (std::string line; std::getline(in, line);) {
            constexpr std::string_view marker = " [Velkora Agent] ";
            const auto at = line.find(marker);
            out.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
        }
        return out;
    }

private:
    TempDir dir_;
    int fd_ = -1;
};

}  // namespace tarnoki::testing
