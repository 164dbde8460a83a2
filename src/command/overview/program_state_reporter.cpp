/*
 * Drives the overview report from a timer. Each tick reads the shared connection mode and, when it
 * is online, awaits one full report before asking for the next tick, so the loop never has two
 * reports running. The spawning function wraps this loop in a factory, which lets it be started
 * again after an exception.
 */
#include "command/overview/program_state_reporter.hpp"

#include "common/periodic_timer.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace tarnoki::parts::cc::cc_handler {

namespace asio = boost::asio;

namespace {

// Copies the value out while the guard is held; the guard ends with this coroutine, before the
// caller acts on the mode.
asio::awaitable<ConnectionMode> read_mode(const SharedConnectionMode& mode) {
    auto guard = co_await mode->lock();
    co_return *guard;
}

}  // namespace

asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode mode, program_state::OverviewSettings settings,
                                                  std::chrono::steady_clock::duration period) {
    common::PeriodicTimer interval(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        const ConnectionMode current = co_await read_mode(mode);
        // A tick that falls while offline is dropped, not saved up for the reconnect.
        if (current != ConnectionMode::Online) continue;
        // The handler consumes its settings, so every report gets a copy and the loop keeps the
        // original.
        program_state::OverviewSettings report_settings = settings;
        co_await handle_request_program_overview_message(std::move(report_settings));
    }
}

void program_state_reporter(asio::any_io_executor executor, SharedConnectionMode mode,
                            program_state::OverviewSettings settings, std::chrono::steady_clock::duration period) {
    // A fault inside one report must not end the reporting for good.
    auto reporter = [mode = std::move(mode), settings = std::move(settings), period] {
        // Passes copies of the captures, so they are intact for a later call.
        return send_program_state_to_cloud(mode, settings, period);
    };
    core::spawn_loop(std::move(executor), std::move(reporter), std::string(kReporterLogTarget),
                     "Program state report failed", period);
}

}  // namespace tarnoki::parts::cc::cc_handler
