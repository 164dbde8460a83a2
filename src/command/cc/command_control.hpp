#pragma once
// The command-and-control subsystem as start-up sees it: built once, then initialized, which starts its tasks.

#include "api/agent_api.hpp"
#include "command/cc/context.hpp"
#include "core/cc_global.hpp"
#include "core/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace tarnoki::parts::cc {

// The online monitor's period in seconds, as the start-up line reports it.
inline constexpr std::uint16_t c2c_reconnect_time = 4;

class CommandControl {
public:
    // Loads the configuration (fatal when missing or malformed). `new` in other words.
    CommandControl(boost::asio::any_io_executor executor, SharedCommandContext context);

    // Starts the online monitor, the log channels, the command link and the program-state reporter, and returns.
    // Failures are logged inside; start-up never has to handle one.
    boost::asio::awaitable<void> initialize(SharedConnectionMode mode, SharedRefreshProgramLogs refresh);

private:
    boost::asio::any_io_executor executor_;
    SharedCommandContext context_;
    api::AgentApi api_;
    config::AgentConfig config_;
};

}  // namespace tarnoki::parts::cc
