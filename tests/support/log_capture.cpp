/*
 * Points the process-wide logger at a file in a temporary directory while a capture lives, and
 * back at standard error when it ends. The counting and slicing methods all go through records().
 * It reads the whole file again on each call, so results cover what has been written up to then.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace tarnoki::testing {

LogCapture::LogCapture(log::Level level) {
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::setup({.global = level,
                .targets = {{std::string(log::targets::http_client), log::Level::Off},
                            {std::string(log::targets::docker_client), log::Level::Off}},
                .fd = fd_});
}

LogCapture::~LogCapture() {
    // The logger is moved off `fd_` before the close, so it never holds a closed descriptor number
    // that a later open could reuse.
    log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
    ::close(fd_);
}

std::vector<std::string> LogCapture::records() const {
    std::vector<std::string> out;
    std::istringstream in(TempDir::read(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view marker = " [Velkora Agent] ";
        const auto at = line.find(marker);
        // A line without the marker is kept whole.
        out.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
    }
    return out;
}

std::vector<std::string> LogCapture::records_since(std::size_t first) const {
    auto all = records();
    // Clamped, so a `first` past the end gives an empty list.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
    return all;
}

std::size_t LogCapture::count(std::string_view record) const {
    const auto all = records();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), record));
}

std::size_t LogCapture::count_starting(std::string_view prefix) const {
    const auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
}

}  // namespace tarnoki::testing
