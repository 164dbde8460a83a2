#pragma once
// The periodic program-state reporter: while the agent is online, one program overview per period.

#include "command/overview/program_state.hpp"
#include "core/cc_global.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace tarnoki::parts::cc::cc_handler {

inline constexpr std::string_view kReporterLogTarget = "tarnoki::parts::cc::cc_handler";
inline constexpr std::chrono::steady_clock::duration kProgramStateReportPeriod = std::chrono::seconds(5);

// Never returns. The first tick is at once; ticks that fell due during a long report follow it at once. The mode
// is locked only to read it, never across a report.
boost::asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode mode,
                                                         program_state::OverviewSettings settings,
                                                         std::chrono::steady_clock::duration period);

// Spawns send_program_state_to_cloud as a detached loop on `executor`: an exception that escapes a report is logged,
// and reporting goes on after one period.
void program_state_reporter(boost::asio::any_io_executor executor, SharedConnectionMode mode,
                            program_state::OverviewSettings settings,
                            std::chrono::steady_clock::duration period = kProgramStateReportPeriod);

}  // namespace tarnoki::parts::cc::cc_handler
