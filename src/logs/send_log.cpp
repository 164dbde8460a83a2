/*
 * Sends single log lines through the channel manager and offers that, with the channel update, as
 * a sink for deployments. Both ways take the manager's lock for their whole operation, so they
 * wait for each other and for the shipper's batches.
 */
#include "logs/send_log.hpp"

#include "core/logging.hpp"
#include "logs/log_positions.hpp"
#include "logs/payload.hpp"

namespace tarnoki::parts::cc::program_logs {

using channel_manager::manager::ChannelResult;

// The strings are taken by value because the coroutine may resume after the caller's own are gone;
// `parts` points into `line`.
boost::asio::awaitable<ChannelResult<void>> send_log(channel_manager::manager::SharedChannelManager manager,
                                                     std::string program_id, std::string line) {
    // The lookup needs the prefixed name, while send_program_log is given the bare id.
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

namespace {

class ChannelLogSink final : public ProgramLogSink {
public:
    explicit ChannelLogSink(channel_manager::manager::SharedChannelManager manager) : manager_(std::move(manager)) {}

    boost::asio::awaitable<ChannelResult<void>> update_channels(SharedRefreshProgramLogs refresh) override {
        auto channels = co_await manager_->lock();
        // Awaited here rather than returned, so that the guard lives until the update is done.
        co_return co_await channels->update_managed_channels(std::move(refresh));
    }

    boost::asio::awaitable<ChannelResult<void>> send_line(std::string program_id, std::string line) override {
        // Takes no lock, as send_log does so itself; a second one here would leave it waiting on
        // its own caller.
        return send_log(manager_, std::move(program_id), std::move(line));
    }

private:
    channel_manager::manager::SharedChannelManager manager_;
};

}  // namespace

SharedProgramLogSink make_program_log_sink(channel_manager::manager::SharedChannelManager manager) {
    return std::make_shared<ChannelLogSink>(std::move(manager));
}

}  // namespace tarnoki::parts::cc::program_logs
