#pragma once
// One command from the cloud, read and carried out to its end; every outcome is logged, none is returned.

#include "command/cc/context.hpp"
#include "core/cc_global.hpp"
#include "logs/channel_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnoki::parts::cc {

inline constexpr std::string_view kCcTarget = "tarnoki::parts::cc";

boost::asio::awaitable<void> parse_and_switch_message(std::string payload_text,
                                                      channel_manager::manager::SharedChannelManager channels,
                                                      SharedRefreshProgramLogs refresh, SharedCommandContext context);

boost::asio::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                              channel_manager::manager::SharedChannelManager channels,
                                                              SharedRefreshProgramLogs refresh,
                                                              SharedCommandContext context);

}  // namespace tarnoki::parts::cc
