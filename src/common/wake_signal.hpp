#pragma once
// Wakes one waiting coroutine from any thread: a notice given while nobody waits is kept for the next wait, and
// any number of notices amount to one wake-up. A task waits on one of these for all its event sources
// at once, so no wait on a websocket or a queue ever has to be cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tarnoki::common {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
public:
    static std::shared_ptr<WakeSignal> create(boost::asio::any_io_executor executor);

    // Safe from any thread.
    void notify();
    // Returns once notified since the last wait ended, or at `deadline`. One waiter at a time.
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    explicit WakeSignal(boost::asio::any_io_executor executor);
    static boost::asio::awaitable<void> wait_in_turn(std::shared_ptr<WakeSignal> self,
                                                     std::chrono::steady_clock::time_point deadline);

    boost::asio::any_io_executor serial_;  // see serial_executor
    boost::asio::steady_timer timer_;      // serial_ only
    bool notified_ = false;                // serial_ only
};

}  // namespace tarnoki::common
