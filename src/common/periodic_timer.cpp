#include "common/periodic_timer.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>

namespace tarnoki::common {

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {
    if (period_ <= std::chrono::steady_clock::duration::zero()) {
        throw std::invalid_argument("PeriodicTimer needs a positive period");
    }
}

asio::awaitable<void> PeriodicTimer::tick() {
    if (next_ > std::chrono::steady_clock::now()) {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    // Advanced only once the tick was delivered; the next deadline follows the schedule, not the clock.
    next_ += period_;
}

}  // namespace tarnoki::common
