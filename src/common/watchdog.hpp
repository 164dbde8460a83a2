#pragma once
// Ends a stream's pending operations at a deadline, usually by closing its socket: the one way to time out a read or
// write without cancelling it. The deadline is asked for again at every wake-up, so progress that pushes it back
// costs nothing until then; one brought forward needs `recheck()`. Made, used and stopped on one serial executor,
// where its callbacks run too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnoki::common {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Due = std::function<Clock::time_point()>;
    using Expire = std::function<void()>;

    explicit Watchdog(boost::asio::any_io_executor serial);
    ~Watchdog();  // stops it
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Runs `expire` once, as soon as the time `due` gives has passed (at once when it already has). `keep` is held
    // while a wake-up is pending, so whatever the callbacks touch outlives it; the callbacks themselves should hold
    // nothing that holds the watchdog.
    void start(Due due, Expire expire, std::shared_ptr<const void> keep = nullptr);
    void start_until(Clock::time_point deadline, Expire expire, std::shared_ptr<const void> keep = nullptr);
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

// `limit` from now (or from `start`), or never when that lies beyond the clock's range.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit);
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace tarnoki::common
