#pragma once
// Keeps one run of the log shipper going while the agent is online: stops it when the agent turns autonomous and
// replaces it whenever the shared refresh flag asks for a new one. It acts as soon as either flag changes (the
// flags tell it) and sleeps otherwise.

#include "core/cc_global.hpp"
#include "logs/shipper/run_stop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace tarnoki::parts::cc {

// The body of one run, started on its stop's strand.
using ProgramLogsRun = std::function<boost::asio::awaitable<void>(program_logs::RunStop stop)>;

struct SupervisorTimings {
    // How often a stopping run is looked at, and the pause after a failed round.
    std::chrono::steady_clock::duration period = std::chrono::milliseconds(5);
    // A run that ended by itself while online is replaced after this long.
    std::chrono::steady_clock::duration restart_after = std::chrono::seconds(10);
};

// Starts the supervisor's task and returns.
void program_logs_supervisor(boost::asio::any_io_executor executor, SharedConnectionMode mode,
                             SharedRefreshProgramLogs refresh, ProgramLogsRun run, SupervisorTimings timings = {});

}  // namespace tarnoki::parts::cc
