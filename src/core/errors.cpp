/*
 * Gives each failure condition its number and sentence, and ends the process for those that cannot
 * be survived. report joins the two texts for callers that return an error. fatal_error takes a
 * finished message and adds no code itself, so a caller that wants the number shown must put it in
 * first. The last step belongs to the logger, which writes the line and exits.
 */
#include "core/errors.hpp"

#include "core/logging.hpp"

namespace tarnoki::parts::errors {

std::string_view to_text(ErrorCode code) noexcept {
    // With no default label, a compiler that checks enum switches can point out an enumerator that
    // has no sentence.
    switch (code) {
        case ErrorCode::InvalidAgentCredentials: return "The provided agent ID and secret are not correct.";
        case ErrorCode::UnknownAuthenticationError: return "Unhandled/unknown authentication error.";
        case ErrorCode::UnsupportedArchitecture:
            return "The architecture is compatible to run the binary but not compatible to proceed with Velkora.";
        case ErrorCode::UnsupportedOperatingSystem:
            return "The operating system is compatible to run the binary but not compatible to proceed with Velkora.";
        case ErrorCode::OperatingSystemNotDetected: return "Could not detect the operating system.";
        case ErrorCode::DeviceIdUnavailable: return "Could not compute the machine fingerprint due to WMI or otherwise.";
        case ErrorCode::ConfigFileInvalid: return "The configuration YAML file is malformed or missing.";
        case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
        case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
        case ErrorCode::RelayChangeNotifyFailed:
            return "Cannot notify the server that changes have been made locally related to the implementation of "
                   "relay configurations";
        case ErrorCode::LocalStateNotifyFailed: return "Cannot notify the server of the local system state.";
        case ErrorCode::WireguardDownFailed: return "Could not bring down the Wireguard interface.";
        case ErrorCode::WireguardUpFailed: return "Could not bring up the Wireguard interface.";
        case ErrorCode::InterfaceCheckFailed: return "Could not check if the interface in question existed.";
        case ErrorCode::WireguardConfigRequestFailed:
            return "Could not make successful API request to get latest Wireguard config.";
        case ErrorCode::InvalidJsonResponse: return "Could not decode response as valid JSON.";
    }
    // Reached only by a value that matches no enumerator.
    return "";
}

std::string code_text(ErrorCode code) {
    // The enumerator's value is part of the visible code, so renumbering one changes what users
    // see: InvalidJsonResponse, 16, reads "PLQ-E10016".
    return "PLQ-E" + std::to_string(10000 + static_cast<int>(code));
}

std::string report(ErrorCode code) {
    return common::format("{} - {}", code_text(code), to_text(code));
}

void fatal_error(std::string_view message) noexcept {
    std::string line;
    // An exception leaving this noexcept function would call std::terminate and lose the exit
    // status. If formatting fails, the line stays empty and the process still ends with status 1.
    try {
        line = common::format("Error: {}", message);
    } catch (...) {
    }
    log::write_final_record(log::Level::Error, line, 1);
}

}  // namespace tarnoki::parts::errors
