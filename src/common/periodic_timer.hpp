#pragma once
// Ticks on a fixed schedule: the n-th tick is due at start + n * period, whenever the previous one was taken.
// A task that falls behind gets the missed ticks at once, one per call, until it has caught up, so a slow round
// never shifts the rounds after it. Meant for one task at a time. The clock is a parameter so that tests can move
// time themselves; the agent uses the steady clock (PeriodicTimer).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace tarnoki::common {

namespace asio = boost::asio;

template <class Clock, class WaitTraits = asio::wait_traits<Clock>>
class BasicPeriodicTimer {
public:
    // The schedule starts now, so the first tick is due at once. The period must be positive.
    BasicPeriodicTimer(asio::any_io_executor ex, typename Clock::duration period)
        : timer_(std::move(ex)), period_(period), next_(Clock::now()) {
        if (period_ <= Clock::duration::zero()) throw std::invalid_argument("PeriodicTimer needs a positive period");
    }

    // Completes when the next tick is due. Throws boost::system::system_error(operation_aborted) when cancelled;
    // that tick then stays due for the next call.
    asio::awaitable<void> tick() {
        if (next_ > Clock::now()) {
            timer_.expires_at(next_);
            co_await timer_.async_wait(asio::use_awaitable);
        }
        // Advanced only once the tick was delivered; the next deadline follows the schedule, not the clock.
        next_ += period_;
    }

private:
    asio::basic_waitable_timer<Clock, WaitTraits> timer_;
    typename Clock::duration period_;
    typename Clock::time_point next_;
};

extern template class BasicPeriodicTimer<std::chrono::steady_clock>;
using PeriodicTimer = BasicPeriodicTimer<std::chrono::steady_clock>;

}  // namespace tarnoki::common
