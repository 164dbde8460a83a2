#pragma once
// The agent's logger: one line per record on standard error, "{time} [Velkora Agent] {LEVEL}: {message}".
// Records carry a target (the module path) that is used for filtering only and never printed.

#include "common/text_format.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnoki::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_word(Level level) noexcept;

// The global filter named by the LOG_FILTER_LEVEL value: exact lower-case level names; anything else gives Info.
Level filter_from_env_value(const char* value) noexcept;

struct TargetFilter {
    std::string target;  // matches this target and its sub-modules ("a::b" matches "a::b" and "a::b::c")
    Level level;
};

struct LoggerConfig {
    Level global = Level::Info;
    std::vector<TargetFilter> targets;
    int fd = 2;
};

// Targets of the platform clients' own diagnostic records; these are always switched off.
namespace targets {
inline constexpr std::string_view http_client = "http_client";
inline constexpr std::string_view docker_client = "docker_client";
}  // namespace targets

// Installs the logger. Records logged before the first call are dropped.
void setup(LoggerConfig config);

// The agent's set-up: level from LOG_FILTER_LEVEL, platform clients off, standard error.
void setup_from_environment();

bool enabled(Level level, std::string_view target) noexcept;

// Writes one whole line for an already-filtered record; write failures are ignored.
void write_record(Level level, std::string_view message) noexcept;

// Writes the line and ends the process with _exit(status) while holding the output lock, so no other line follows.
[[noreturn]] void write_final_record(Level level, std::string_view message, int status) noexcept;

// "{} [Velkora Agent] {}: {}\n" with the time in UTC, truncated to the second.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message);

// Text the agent laid out itself over several lines (a table, say): an argument written as it is.
struct Verbatim {
    std::string_view text;
};
inline Verbatim verbatim(std::string_view text) noexcept { return Verbatim{text}; }

// CR and LF written as "\r" and "\n" (a backslash and a letter).
std::string escape_line_breaks(std::string text);

namespace detail {

// Arguments carry values from outside (ids, cloud and engine texts, labels): kept to one line, none can end
// its record early or pass for a record of the agent's own.
template <class T>
auto record_argument(const T& value) {
    if constexpr (std::is_same_v<T, Verbatim>) {
        return value.text;
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
        return value;
    } else {
        return escape_line_breaks(common::format_value(value));
    }
}

}  // namespace detail

// A record's message: the caller's template as written, each argument on one line unless marked verbatim. The
// template is checked against its arguments when compiled; a template known only at run time goes in fmt::runtime().
template <class... Args>
std::string format_record(fmt::format_string<decltype(detail::record_argument(std::declval<const Args&>()))...> text,
                          const Args&... args) {
    return fmt::format(text, detail::record_argument(args)...);
}

}  // namespace tarnoki::log

// The message is formatted only when the record passes the filter.
#define TARNOKI_LOG(level, target, ...)                                                          \
    do {                                                                                         \
        if (::tarnoki::log::enabled((level), (target)))                                          \
            ::tarnoki::log::write_record((level), ::tarnoki::log::format_record(__VA_ARGS__));   \
    } while (0)

#define LOG_ERROR(target, ...) TARNOKI_LOG(::tarnoki::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TARNOKI_LOG(::tarnoki::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TARNOKI_LOG(::tarnoki::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TARNOKI_LOG(::tarnoki::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TARNOKI_LOG(::tarnoki::log::Level::Trace, target, __VA_ARGS__)
