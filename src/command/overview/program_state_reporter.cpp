#include "command/overview/program_state_reporter.hpp"

#include "common/periodic_timer.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tarnoki::parts::cc::cc_handler {

namespace asio = boost::asio;

namespace {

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
        if (current != ConnectionMode::Online) continue;

        // A fault inside one report must not end the reporting for good.
        std::optional<std::string> fault;
        try {
            program_state::OverviewSettings report_settings = settings;
            co_await handle_request_program_overview_message(std::move(report_settings));
        } catch (const std::exception& e) {
            fault = e.what();
        }
        if (fault) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            LOG_ERROR(kReporterLogTarget, "Program state report failed: {}", *fault);
        }
    }
}

void program_state_reporter(asio::any_io_executor executor, SharedConnectionMode mode,
                            program_state::OverviewSettings settings, std::chrono::steady_clock::duration period) {
    auto task = send_program_state_to_cloud(std::move(mode), std::move(settings), period);
    core::spawn_detached(std::move(executor), std::move(task), std::string(kReporterLogTarget),
                         "Program state reporter ended");
}

}  // namespace tarnoki::parts::cc::cc_handler
