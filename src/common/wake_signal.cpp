/*
 * Keeps a flag and a timer on one serial executor: a notice sets the flag and cancels the timer,
 * and a wait sleeps on the timer only while the flag is unset and the deadline lies ahead.
 */
#include "common/wake_signal.hpp"

#include "common/await_on.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnoki::common {
namespace asio = boost::asio;

WakeSignal::WakeSignal(asio::any_io_executor executor)
    : serial_(serial_executor(executor)), timer_(serial_, std::chrono::steady_clock::time_point::max()) {}

std::shared_ptr<WakeSignal> WakeSignal::create(asio::any_io_executor executor) {
    return std::shared_ptr<WakeSignal>(new WakeSignal(std::move(executor)));
}

void WakeSignal::notify() {
    // Right here when the notifier already runs where the waiter does.
    asio::dispatch(serial_, [self = shared_from_this()] {
        self->notified_ = true;
        self->timer_.cancel();
    });
}

asio::awaitable<void> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    co_await await_on(serial_, wait_in_turn(shared_from_this(), deadline));
}

asio::awaitable<void> WakeSignal::wait_in_turn(std::shared_ptr<WakeSignal> self,
                                                 std::chrono::steady_clock::time_point deadline) {
    // Nothing suspends between this test and the start of the wait, so a notice cannot slip in
    // unseen.
    if (!self->notified_ && deadline > std::chrono::steady_clock::now()) {
        self->timer_.expires_at(deadline);
        co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Cleared after a timeout too: a notice that arrived just then counts as seen by this return.
    self->notified_ = false;
}

}  // namespace tarnoki::common
