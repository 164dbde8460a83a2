#pragma once
// The agent's numbered failure conditions and its one way of ending itself.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoki::parts::errors {

enum class ErrorCode : std::uint8_t {
    InvalidAgentCredentials = 0,
    UnknownAuthenticationError = 2,
    UnsupportedArchitecture = 3,
    UnsupportedOperatingSystem = 4,
    OperatingSystemNotDetected = 5,
    DeviceIdUnavailable = 6,
    ConfigFileInvalid = 7,
    ConfigMissingAgentId = 8,
    ConfigMissingAgentSecret = 9,
    RelayChangeNotifyFailed = 10,
    LocalStateNotifyFailed = 11,
    WireguardDownFailed = 12,
    WireguardUpFailed = 13,
    InterfaceCheckFailed = 14,
    WireguardConfigRequestFailed = 15,
    InvalidJsonResponse = 16,
};

// The condition's fixed sentence.
std::string_view to_text(ErrorCode code) noexcept;

// "PLQ-E" followed by 10000 plus the value, e.g. "PLQ-E10007".
std::string code_text(ErrorCode code);

// The plain report "{code} - {sentence}".
std::string report(ErrorCode code);

// Logs "Error: {message}" at error level and ends the process with status 1; nothing is logged after it.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

}  // namespace tarnoki::parts::errors
