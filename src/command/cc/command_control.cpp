#include "command/cc/command_control.hpp"

#include "command/cc/cc_worker.hpp"
#include "command/cc/dispatcher.hpp"
#include "command/cc/online_monitor.hpp"
#include "core/detached.hpp"
#include "command/overview/program_state_reporter.hpp"
#include "core/logging.hpp"
#include "logs/channel_manager/manager.hpp"

namespace tarnoki::parts::cc {
namespace asio = boost::asio;

CommandControl::CommandControl(asio::any_io_executor executor, SharedCommandContext context)
    : executor_(std::move(executor)),
      context_(std::move(context)),
      api_(executor_, context_->cloud),
      config_(context_->cloud.config_path) {}

asio::awaitable<void> CommandControl::initialize(SharedConnectionMode mode, SharedRefreshProgramLogs refresh) {
    LOG_INFO(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
    start_online_monitor(executor_, mode, context_);

    // Log channels are connected from the channel grants; until a grant source is in place the map stays empty and
    // program log lines have no channel to go to.
    { const config::AgentConfig channel_config(context_->cloud.config_path); }
    channel_manager::manager::ChannelManager manager;
    manager.programs_directory = context_->docker.programs_directory;
    auto channels = channel_manager::manager::make_shared_channel_manager(std::move(manager));

    core::spawn_detached(executor_, start_cc_worker_loop(mode, channels, refresh, context_), std::string(kCcTarget),
                         "Task start_cc_worker_loop ended with an exception");
    cc_handler::program_state_reporter(executor_, mode, context_->overview);
    co_return;
}

}  // namespace tarnoki::parts::cc
