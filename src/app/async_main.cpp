#include "app/async_main.hpp"

#include "app/start_up.hpp"
#include "command/cc/command_control.hpp"
#include "common/workers.hpp"
#include "core/cc_global.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/detached.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "tunnel/tunnel_task.hpp"
#include "web/web_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

namespace tarnoki::app {
namespace {

namespace asio = boost::asio;
constexpr std::string_view TARGET = "tarnoki";

[[noreturn]] void async_main(common::Workers& runtime) {
    const auto connection_mode = parts::cc::make_connection_mode();
    const auto refresh_program_logs = parts::cc::make_refresh_program_logs();

    log::setup_from_environment();

    auto context = std::make_shared<const parts::cc::CommandContext>(
        parts::cc::CommandContext::from_settings(core::builtin_settings()));
    // Command and control, the channels and the log shipper share their state and their connections: one worker
    // holds them all, so that a shipped line never changes threads. The web server and the tunnel start on workers
    // of their own (with one CPU, all on the one worker).
    const auto command_worker = runtime.executor(0);
    // Kept for the life of the process.
    std::optional<parts::cc::CommandControl> command_control;
    std::uint16_t http_port = 0;
    try {
        // Loads the configuration: a missing or malformed file ends the agent here.
        command_control.emplace(command_worker, context);
        // The start-up thread is not one of the runtime's workers, so it may block on the result.
        await_start_up(command_worker, command_control->initialize(connection_mode, refresh_program_logs));

        LOG_INFO(TARGET, "Agent version {}", parts::constants::AGENT_VERSION);

        http_port = parts::config::AgentConfig().get_http_port();
    } catch (const parts::config::ConfigUnavailable& e) {
        // Nothing retries a start: the agent ends with the reason, and its service manager starts it again.
        parts::errors::fatal_error(e.what());
    }
    web::spawn_web_server(runtime.executor(1),
                          std::make_shared<const web::WebServer>(
                              asio::ip::tcp::endpoint(asio::ip::address_v4::any(), http_port), connection_mode));
    parts::orvanta::spawn_orvanta_tunnel(
        runtime.executor(2), connection_mode,
        std::make_shared<const parts::orvanta::TunnelContext>(
            parts::orvanta::TunnelContext::from_settings(core::builtin_settings())));

    // The start-up thread is outside the runtime's workers, so a plain sleep blocks no task.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void start_main_runtime() {
    common::Workers* runtime = nullptr;
    try {
        unsigned workers = std::thread::hardware_concurrency();
        if (workers == 0) workers = 2;
        // Never shut down: the runtime and its workers live as long as the process. A worker that lost a task's
        // exception keeps serving the others.
        runtime = new common::Workers(workers, [](std::exception_ptr failure) {
            core::log_task_end(TARGET, "A task ended with an unhandled failure", failure);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the runtime: %s\n", e.what());
        std::exit(1);
    }
    async_main(*runtime);
}

}  // namespace tarnoki::app
