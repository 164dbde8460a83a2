#pragma once
// The two flags the agent's tasks share: whether the agent is in contact with the cloud, and whether the program-log
// shipper must be restarted to follow a changed set of containers and log channels. Each sits behind its own
// AsyncMutex, tells its listeners when it changes, and is shared by reference counting, so a task that ends simply
// drops its handle.
// Lock order: ConnectionMode is taken before any other lock, RefreshProgramLogs after all others.

#include "core/watched_flag.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarnoki::parts::cc {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

// Any number of requests made before the supervisor looks amount to one restart of the shipper.
enum class RefreshProgramLogs : std::uint8_t { Requested = 0, Current = 1 };

using SharedConnectionMode = std::shared_ptr<core::WatchedFlag<ConnectionMode>>;
using SharedRefreshProgramLogs = std::shared_ptr<core::WatchedFlag<RefreshProgramLogs>>;

// Starts Autonomous: the agent works offline until a connection is established.
SharedConnectionMode make_connection_mode();

// Starts Current: the shipper, once running, is up to date.
SharedRefreshProgramLogs make_refresh_program_logs();

std::string_view to_string(ConnectionMode mode);

}  // namespace tarnoki::parts::cc
