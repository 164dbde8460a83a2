/*
 * Filters log records by level and target and writes each one as a single line to a file
 * descriptor. setup publishes a configuration through an atomic pointer, which enabled and the two
 * writers load without a lock; until the first setup nothing is written. enabled alone applies the
 * filters, and the writers put out whatever they are given. A mutex shared by both writers keeps
 * lines whole, and write_final_record holds it until the process is gone.
 */
#include "core/logging.hpp"

#include "common/rfc3339.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarnoki::log {
namespace {

struct InstalledConfig {
    LoggerConfig config;
    Level most_verbose;  // the quickest reject: no filter lets anything finer through
};

std::atomic<const InstalledConfig*> installed{nullptr};
std::mutex output_mutex;  // one record's bytes go out together

// A filter matches its own name and whatever lies below it at a "::" boundary: "a::b" covers
// "a::b::c" but not "a::bc".
bool target_matches(std::string_view filter, std::string_view target) noexcept {
    if (!target.starts_with(filter)) return false;
    return target.size() == filter.size() || target.substr(filter.size()).starts_with("::");
}

void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal before any byte went out is no failure, so the write is repeated. Other
            // errors drop the rest of the line, as there is nowhere left to report them.
            if (errno == EINTR) continue;
            return;
        }
        // write may take only part of the bytes; the loop carries on with the remainder.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string line_for_now(Level level, std::string_view message) {
    return format_line(std::chrono::system_clock::now(), level, message);
}

}  // namespace

std::string_view level_word(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

// The match is exact and in lower case: "DEBUG", an empty value and an unset variable all mean
// Info. "off" does too, so the variable cannot silence the log.
Level filter_from_env_value(const char* value) noexcept {
    if (value == nullptr) return Level::Info;
    const std::string_view v(value);
    if (v == "trace") return Level::Trace;
    if (v == "debug") return Level::Debug;
    if (v == "info") return Level::Info;
    if (v == "warn") return Level::Warn;
    if (v == "error") return Level::Error;
    return Level::Info;
}

void setup(LoggerConfig config) {
    Level most_verbose = config.global;
    // Levels must rise with verbosity for this to work. A global Info with one target at Debug
    // gives Debug, and enabled can then turn away Trace without looking at the targets.
    for (const auto& t : config.targets) most_verbose = std::max(most_verbose, t.level);
    // Earlier configurations stay alive: another thread may still be reading one.
    static std::mutex keep_mutex;
    // Holding pointers keeps each configuration at its address when the vector grows, so a
    // published pointer stays valid.
    static std::vector<std::unique_ptr<InstalledConfig>> kept;
    std::lock_guard lock(keep_mutex);
    kept.push_back(std::make_unique<InstalledConfig>(InstalledConfig{std::move(config), most_verbose}));
    // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
    // the filled configuration behind it.
    installed.store(kept.back().get(), std::memory_order_release);
}

void setup_from_environment() {
    // Both client targets stay off whatever the environment says, because a target filter outranks
    // the global level.
    setup(LoggerConfig{
        .global = filter_from_env_value(std::getenv("LOG_FILTER_LEVEL")),
        .targets = {{std::string(targets::http_client), Level::Off},
                    {std::string(targets::docker_client), Level::Off}},
        .fd = STDERR_FILENO,
    });
}

bool enabled(Level level, std::string_view target) noexcept {
    const InstalledConfig* cfg = installed.load(std::memory_order_acquire);
    if (cfg == nullptr || level == Level::Off || level > cfg->most_verbose) return false;
    // The longest matching target filter decides; without one the global filter does.
    const TargetFilter* best = nullptr;
    // With "a" at Off and "a::b" at Debug, the target "a::b::c" takes Debug, whatever the order of
    // the list.
    for (const auto& t : cfg->config.targets) {
        if (target_matches(t.target, target) && (best == nullptr || t.target.size() > best->target.size())) best = &t;
    }
    return level <= (best ? best->level : cfg->config.global);
}

// Keeps a text on one log line by spelling its breaks out as backslash sequences. format_line does
// not do this itself.
std::string escape_line_breaks(std::string text) {
    if (text.find_first_of("\r\n") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message) {
    std::string line = common::format_rfc3339_seconds(common::to_utc_time(time));
    line.append(" [Velkora Agent] ");
    line.append(level_word(level));
    line.append(": ");
    line.append(message);
    line.push_back('\n');
    return line;
}

void write_record(Level level, std::string_view message) noexcept {
    const InstalledConfig* cfg = installed.load(std::memory_order_acquire);
    if (cfg == nullptr) return;
    try {
        // Formatting happens before the lock to keep the locked stretch short, so two threads'
        // lines can come out in a different order from their times.
        const std::string line = line_for_now(level, message);
        std::lock_guard lock(output_mutex);
        write_all(cfg->config.fd, line);
    } catch (...) {
        // Out of memory while formatting: the record is lost, the caller goes on.
    }
}

// Ends the process even if formatting fails or no configuration is installed; only the output is
// lost then. _exit runs no exit handlers or static destructors, so other threads never see
// half-destroyed globals.
void write_final_record(Level level, std::string_view message, int status) noexcept {
    const InstalledConfig* cfg = installed.load(std::memory_order_acquire);
    std::string line;
    try {
        line = line_for_now(level, message);
    } catch (...) {
    }
    // Other threads that want to write, or to end the process themselves, wait here until it is
    // gone, so the first caller's status counts.
    output_mutex.lock();  // never released: the process ends with this line as its last
    if (cfg != nullptr) write_all(cfg->config.fd, line);
    ::_exit(status);
}

}  // namespace tarnoki::log
