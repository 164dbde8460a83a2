#pragma once
// A counting semaphore for coroutines that may run on any thread of a multi-threaded io_context. Units are handed
// over in request order, one or many at a time: a big request at the head of the line is not overtaken by smaller
// ones, so a busy semaphore cannot starve a waiter. A waiter that is cancelled or gives up simply leaves the queue.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnoki::common {

class AsyncSemaphore {
public:
    using Clock = std::chrono::steady_clock;
    class Hold;

    explicit AsyncSemaphore(std::size_t units);  // must outlive its holders and waiters
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits in line for `units` (at most the capacity) until `deadline`; whether they were taken, so always without
    // a deadline. Throws boost::system::system_error(operation_aborted) when the calling coroutine is cancelled
    // while waiting. A waiter that gives up takes nothing and lets those behind it move up. As anywhere in Asio,
    // the cancellation must be emitted where it cannot run concurrently with the waiting coroutine (e.g. on its
    // strand).
    boost::asio::awaitable<bool> acquire(std::size_t units = 1, Clock::time_point deadline = Clock::time_point::max());

    // The same for a semaphore shared with the holder, given back by the hold; a request above the capacity takes
    // all of it. Nothing when `deadline` passes first.
    static boost::asio::awaitable<std::optional<Hold>> hold(std::shared_ptr<AsyncSemaphore> semaphore,
                                                            std::size_t units, Clock::time_point deadline);

    // Takes `units` only if they are free and nobody waits (so this cannot jump the queue).
    bool try_acquire(std::size_t units = 1);

    // Gives units back: to the waiters at the head of the line, as far as they go.
    void release(std::size_t units = 1) noexcept;

    // Number of coroutines waiting in line.
    std::size_t waiting() const;
    // Units neither held nor promised to a waiter.
    std::size_t available() const;

private:
    struct Waiter;
    class Leave;

    void hand_over() noexcept;  // requires state_mutex_
    bool settle(Waiter& waiter, bool cancelled) noexcept;

    const std::size_t capacity_;
    mutable std::mutex state_mutex_;  // guards the fields below; never held across a suspension
    std::size_t free_;
    std::deque<Waiter*> queue_;
};

// Units taken from a shared semaphore; given back when destroyed, or in part before.
class AsyncSemaphore::Hold {
public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    std::size_t units() const { return units_; }
    // Gives back whatever is above `units`.
    void shrink_to(std::size_t units) noexcept;
    void reset() noexcept;

private:
    friend class AsyncSemaphore;
    Hold(std::shared_ptr<AsyncSemaphore> semaphore, std::size_t units) noexcept
        : semaphore_(std::move(semaphore)), units_(units) {}
    std::shared_ptr<AsyncSemaphore> semaphore_;
    std::size_t units_ = 0;
};

}  // namespace tarnoki::common
