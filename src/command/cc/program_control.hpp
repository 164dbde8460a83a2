#pragma once
// The start, stop and remove commands: each drives a Docker manager of its own and logs how it went.

#include "command/cc/context.hpp"
#include "common/result.hpp"
#include "core/cc_global.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

inline constexpr std::string_view kProgramControlTarget = "tarnoki::parts::cc::program_control";

// The `data` of the start, stop and remove commands.
struct StopProgramMessage {
    std::string programId;
};
using StartProgramMessage = StopProgramMessage;

// An object with a string "programId"; other members ignored.
common::Result<StopProgramMessage> read_program_message(const nlohmann::json& data);

boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                         SharedCommandContext context);
boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                          SharedCommandContext context);
boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                           SharedCommandContext context);

}  // namespace tarnoki::parts::cc
