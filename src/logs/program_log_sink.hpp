#pragma once
// What a deployment writes to its program's log channels, without the channel manager that carries them.

#include "core/cc_global.hpp"
#include "logs/channel_manager/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tarnoki::parts::cc::program_logs {

class ProgramLogSink {
public:
    virtual ~ProgramLogSink() = default;

    // Follows the cloud's current program list.
    virtual boost::asio::awaitable<channel_manager::manager::ChannelResult<void>> update_channels(
        SharedRefreshProgramLogs refresh) = 0;

    // One timestamped line on the program's channel, as send_log sends it.
    virtual boost::asio::awaitable<channel_manager::manager::ChannelResult<void>> send_line(std::string program_id,
                                                                                           std::string line) = 0;
};

using SharedProgramLogSink = std::shared_ptr<ProgramLogSink>;

}  // namespace tarnoki::parts::cc::program_logs
