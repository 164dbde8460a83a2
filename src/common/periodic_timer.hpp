#pragma once
// Ticks on a fixed schedule: the n-th tick is due at start + n * period, whenever the previous one was taken.
// A task that falls behind gets the missed ticks at once, one per call, until it has caught up, so a slow round
// never shifts the rounds after it. Meant for one task at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tarnoki::common {

namespace asio = boost::asio;

class PeriodicTimer {
public:
    // The schedule starts now, so the first tick is due at once. The period must be positive.
    PeriodicTimer(asio::any_io_executor ex, std::chrono::steady_clock::duration period);

    // Completes when the next tick is due. Throws boost::system::system_error(operation_aborted) when cancelled;
    // that tick then stays due for the next call.
    asio::awaitable<void> tick();

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace tarnoki::common
