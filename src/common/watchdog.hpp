#pragma once
// Ends a stream's pending operations at a deadline, usually by closing its socket: the one way to time out a read or
// write without cancelling it. The deadline is asked for again at every wake-up, so progress that pushes it back
// costs nothing until then; one brought forward needs `recheck()`. Made, used and stopped on one serial executor,
// where what it guards is asked too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tarnoki::common {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    // What a watchdog guards; asked on the serial executor.
    class Watched {
    public:
        // When to act, asked at every wake-up.
        virtual Clock::time_point watchdog_due() const = 0;
        // Once, when that time has passed: usually closes the socket.
        virtual void watchdog_expired() = 0;

    protected:
        ~Watched() = default;
    };

    explicit Watchdog(boost::asio::any_io_executor serial);
    ~Watchdog();  // stops it
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Acts at once when the time has already passed. `keep` is held while a wake-up is pending, so that `watched`,
    // and whatever it closes, outlives the wait; `watched` is not touched once the watchdog has stopped.
    void start(Watched& watched, std::shared_ptr<const void> keep = nullptr);
    // The deadline may have come nearer: look again now.
    void recheck();
    // Nothing fires after this, not even a wake-up already queued.
    void stop();
    bool fired() const;
    boost::asio::any_io_executor get_executor() const;

private:
    struct State;
    static void check(const std::shared_ptr<State>& state, std::shared_ptr<const void> keep);

    std::shared_ptr<State> state_;
};

}  // namespace tarnoki::common
