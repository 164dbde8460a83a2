#include "command/cc/command_control.hpp"

#include "command/cc/cc_worker.hpp"
#include "command/cc/dispatcher.hpp"
#include "command/cc/online_monitor.hpp"
#include "command/cc/program_logs_supervisor.hpp"
#include "core/detached.hpp"
#include "command/overview/program_state_reporter.hpp"
#include "core/logging.hpp"
#include "logs/channel_manager/api.hpp"
#include "logs/channel_manager/manager.hpp"
#include "logs/shipper/program_logs.hpp"

namespace tarnoki::parts::cc {
namespace asio = boost::asio;

namespace {

// Works on a value of its own over the start-up manager's grant source and map, as the refresh does, so that
// deployments and log senders need not wait for every grant to be connected.
asio::awaitable<void> start_channels(channel_manager::manager::ChannelManager manager, SharedRefreshProgramLogs refresh) {
    auto initialized = co_await manager.initialize(std::move(refresh));
    if (initialized) {
        LOG_INFO(kCcTarget, "Channel manager initialized successfully.");
    } else {
        LOG_ERROR(kCcTarget, "Failed to initialize channel manager: {}", initialized.error().debug());
    }
}

}  // namespace

CommandControl::CommandControl(asio::any_io_executor executor, SharedCommandContext context)
    : executor_(std::move(executor)),
      context_(std::move(context)),
      api_(executor_, context_->cloud),
      config_(context_->cloud.config_path) {}

asio::awaitable<void> CommandControl::initialize(SharedConnectionMode mode, SharedRefreshProgramLogs refresh) {
    LOG_INFO(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
    start_online_monitor(executor_, mode, context_);

    channel_manager::api::ChannelApiOptions grant_options;
    grant_options.base_url = context_->cloud.api_base_url;
    grant_options.client = context_->cloud.client;
    channel_manager::manager::ChannelManager manager;
    manager.api = std::make_shared<channel_manager::api::ChannelApiClient>(
        executor_, config::AgentConfig(context_->cloud.config_path), std::move(grant_options));
    manager.websocket = context_->websocket;
    manager.programs_directory = context_->docker.programs_directory;
    manager.timings = context_->channel_timings;
    auto channels = channel_manager::manager::make_shared_channel_manager(manager);
    // The grants connect in a task of their own: however many there are and however slowly their peers answer, the
    // command link, the supervisor and the reporter start at once.
    core::spawn_detached(executor_, start_channels(std::move(manager), refresh), std::string(kCcTarget),
                         "Channel manager start-up ended with an exception");

    core::spawn_detached(executor_, start_cc_worker_loop(mode, channels, refresh, context_), std::string(kCcTarget),
                         "Task start_cc_worker_loop ended with an exception");
    auto shipper = context_->shipper;
    shipper.cloud = context_->cloud;
    shipper.list_socket = context_->docker_socket;
    shipper.programs_directory = context_->docker.programs_directory;
    ProgramLogsRun run = [channels, shipper](program_logs::RunStop stop) {
        return program_logs::start_program_logs(channels, std::move(stop), shipper);
    };
    program_logs_supervisor(executor_, mode, refresh, std::move(run), context_->supervisor);
    cc_handler::program_state_reporter(executor_, mode, context_->overview);
    co_return;
}

}  // namespace tarnoki::parts::cc
