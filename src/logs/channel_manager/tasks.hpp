#pragma once
// The three long-lived channel tasks: the grant refresh, the keep-alive pings and the reading of what the cloud
// sends on each channel. Each is started once and never ends; a round that throws is logged and the task goes on.

#include "core/cc_global.hpp"
#include "logs/channel_manager/manager.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::channel_manager::tasks {

// Pings every channel after each pause; drops a channel after three unanswered pings or a failed ping, and tells
// the shipper to hold the program's log position while its pings go unanswered.
void handle_keep_alives(boost::asio::any_io_executor executor, sockets::SharedSocketMap map,
                        manager::ChannelTimings timings, std::filesystem::path programs_directory);

// Connects newly granted channels once per period; the first round at once, missed rounds caught up.
void handle_channels(boost::asio::any_io_executor executor, manager::SharedChannelManager refresh_manager,
                     parts::cc::SharedRefreshProgramLogs refresh);

// Takes every frame queued on each channel, counts it as an answer, and lets a text frame release the program's log
// position (the position file is written only when that changes it).
void handle_message_processing(boost::asio::any_io_executor executor, sockets::SharedSocketMap map,
                               manager::ChannelTimings timings, std::filesystem::path programs_directory);

// The keep-alive's status table: a title row, then one row per channel and its pings in flight.
std::string status_table(const std::vector<std::pair<std::string, unsigned>>& rows);

}  // namespace tarnoki::channel_manager::tasks
