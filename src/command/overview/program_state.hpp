#pragma once
// The program overview report: the device's programs as the cloud lists them, each with the state of its local
// container, sent to the cloud once per call. Every failure is logged and ends the report; nothing is retried.

#include "api/cloud_context.hpp"
#include "command/overview/program_overview.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnoki::parts::cc::program_state {

inline constexpr std::string_view kLogTarget = "tarnoki::parts::cc::program_state";
inline constexpr std::string_view kReportStatusPath = "/agent/authenticated/programs/report-status";

struct OverviewSettings {
    api::CloudContext cloud;
    // The Docker Engine's socket; when empty, the local default ("DOCKER_HOST" or the usual socket), looked up
    // afresh for every report.
    std::optional<std::filesystem::path> docker_socket;
};

// Builds the overview from the local containers and the cloud's program list; nothing (after an error line) when
// either is unavailable. The containers are listed first, so an unreachable engine costs the cloud no request.
boost::asio::awaitable<std::optional<ProgramOverviewResponse>> send_local_program_state_to_cloud(
    OverviewSettings settings);

// Sends the overview. Only 200 counts as success; a refusal is logged, a missing answer is not.
boost::asio::awaitable<void> push_local_programs_state_to_cloud(api::CloudContext cloud,
                                                                ProgramOverviewResponse overview);

}  // namespace tarnoki::parts::cc::program_state

namespace tarnoki::parts::cc {

// One overview, built and sent; every failure is handled inside. Used for "request:program-overview" and by the
// periodic reporter.
boost::asio::awaitable<void> handle_request_program_overview_message(program_state::OverviewSettings settings);

}  // namespace tarnoki::parts::cc
