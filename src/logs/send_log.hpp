#pragma once
// One timestamped line on a program's log channel, outside the shipper's batches (the deployment's marker line).

#include "logs/channel_manager/manager.hpp"
#include "logs/program_log_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnoki::parts::cc::program_logs {

// Holds the channel manager for the whole send. A program without a channel, or a line without a space, is
// skipped silently and counts as success.
boost::asio::awaitable<channel_manager::manager::ChannelResult<void>> send_log(
    channel_manager::manager::SharedChannelManager manager, std::string program_id, std::string line);

// The sink through the channel manager: its channel update, and send_log.
SharedProgramLogSink make_program_log_sink(channel_manager::manager::SharedChannelManager manager);

}  // namespace tarnoki::parts::cc::program_logs
