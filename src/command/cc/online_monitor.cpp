/*
 * Turns the result of a periodic authorization into the shared connection mode. The mode's lock is
 * taken only after the attempt has finished, so a slow attempt does not hold up other users of the
 * mode.
 */
#include "command/cc/online_monitor.hpp"

#include "command/cc/authenticate.hpp"
#include "command/cc/cc_worker.hpp"
#include "command/wireguard/wireguard_refresh.hpp"
#include "common/periodic_timer.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnoki::parts::cc {
namespace asio = boost::asio;

asio::awaitable<void> periodically_check_online_state(SharedConnectionMode mode, SharedCommandContext context) {
    auto executor = co_await asio::this_coro::executor;
    common::PeriodicTimer timer(executor, context->timings.monitor_period);
    for (;;) {
        co_await timer.tick();
        const auto creds = co_await authenticate_to_cloud(executor, context->cloud);
        if (!creds) {
            auto value = co_await mode->lock();
            // Only the change is logged: with the mode online, two failures in a row write one
            // line.
            if (*value == ConnectionMode::Online) {
                LOG_INFO(kCcHandlerTarget, "Transitioning from online mode to autonomous mode.");
            }
            *value = ConnectionMode::Autonomous;
            continue;
        }
        ConnectionMode seen;
        {
            auto value = co_await mode->lock();
            seen = *value;
        }
        // Compares with the mode before this round's write, so a success while already online
        // starts no further refresh.
        if (seen == ConnectionMode::Autonomous) {
            LOG_INFO(kCcHandlerTarget, "Transitioning from autonomous mode to online mode.");
            spawn_wireguard_refresh(executor, context->wireguard);
        }
        auto value = co_await mode->lock();
        *value = ConnectionMode::Online;
    }
}

void start_online_monitor(asio::any_io_executor executor, SharedConnectionMode mode, SharedCommandContext context) {
    // Read before the lambda's capture moves context away. The lambda passes copies on, so it can
    // be called again for a new round.
    const auto period = context->timings.monitor_period;
    auto monitor = [mode = std::move(mode), context = std::move(context)] {
        return periodically_check_online_state(mode, context);
    };
    core::spawn_loop(std::move(executor), std::move(monitor), std::string(kCcHandlerTarget),
                     "Task periodically_check_online_state failed a round", period);
}

}  // namespace tarnoki::parts::cc
