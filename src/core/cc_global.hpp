#pragma once
// The two flags the agent's tasks share: whether the cloud connection is up, and whether the program logs have to
// be sent again. Each sits behind its own AsyncMutex and is shared by reference counting, so a task that ends
// simply drops its handle.

#include "common/async_mutex.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarnoki::parts::cc {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

// Any number of requests made before the sender looks amount to one refresh.
enum class RefreshProgramLogs : std::uint8_t { Requested = 0, Current = 1 };

using SharedConnectionMode = std::shared_ptr<common::Locked<ConnectionMode>>;
using SharedRefreshProgramLogs = std::shared_ptr<common::Locked<RefreshProgramLogs>>;

// Starts Autonomous: the agent works offline until a connection is established.
SharedConnectionMode make_connection_mode();

// Starts Current: nothing to resend yet.
SharedRefreshProgramLogs make_refresh_program_logs();

std::string_view to_string(ConnectionMode mode);

}  // namespace tarnoki::parts::cc
