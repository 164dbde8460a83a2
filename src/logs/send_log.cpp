#include "logs/send_log.hpp"

#include "core/logging.hpp"
#include "logs/log_positions.hpp"
#include "logs/payload.hpp"

namespace tarnoki::parts::cc::program_logs {

using channel_manager::manager::ChannelResult;

boost::asio::awaitable<ChannelResult<void>> send_log(channel_manager::manager::SharedChannelManager manager,
                                                     std::string program_id, std::string line) {
    std::string channel_name = std::string(channel_manager::manager::kProgramChannelPrefix) + program_id;
    auto channels = co_await manager->lock();
    const bool connected = co_await channels->has_channel(std::move(channel_name));
    if (!connected) co_return ChannelResult<void>{};
    const auto parts = split_log_line(line);
    if (!parts) co_return ChannelResult<void>{};

    auto sent = co_await channels->send_program_log(program_id, std::string(parts->body),
                                                    std::string(parts->timestamp));
    channels.unlock();
    if (!sent) {
        LOG_DEBUG(kLogTarget, "Failed to send log: {} to channel: {}, Error: {}", line, program_id,
                  sent.error().debug());
        co_return sent.error();
    }
    LOG_DEBUG(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, parts->body);
    co_return ChannelResult<void>{};
}

}  // namespace tarnoki::parts::cc::program_logs
