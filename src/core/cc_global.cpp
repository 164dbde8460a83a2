/*
 * Creates the shared flags in their starting states and names connection modes; each call makes a
 * separate flag, so tasks share one by copying its handle.
 */
#include "core/cc_global.hpp"

namespace tarnoki::parts::cc {

SharedConnectionMode make_connection_mode() {
    return std::make_shared<core::WatchedFlag<ConnectionMode>>(ConnectionMode::Autonomous);
}

SharedRefreshProgramLogs make_refresh_program_logs() {
    return std::make_shared<core::WatchedFlag<RefreshProgramLogs>>(RefreshProgramLogs::Current);
}

std::string_view to_string(ConnectionMode mode) {
    switch (mode) {
        case ConnectionMode::Online:
            return "Online";
        case ConnectionMode::Autonomous:
            return "Autonomous";
    }
    // Reached only by a value outside the enumerators, such as a cast 2.
    return "ConnectionMode(?)";
}

}  // namespace tarnoki::parts::cc
