#pragma once
// Keeps one run of the log shipper going while the agent is online: stops it when the agent turns autonomous and
// replaces it whenever the shared refresh flag asks for a new one.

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
    std::chrono::steady_clock::duration period = std::chrono::milliseconds(5);
    // A run that ended by itself while online is replaced after this long.
    std::chrono::steady_clock::duration restart_after = std::chrono::seconds(10);
};

// Starts the supervisor's task and returns.
void program_logs_supervisor(boost::asio::any_io_executor executor, SharedConnectionMode mode,
                             SharedRefreshProgramLogs refresh, ProgramLogsRun run, SupervisorTimings timings = {});

}  // namespace tarnoki::parts::cc
