#pragma once
// A counting semaphore for coroutines that may run on any thread of a multi-threaded io_context. Units are handed
// over in request order, so a busy semaphore cannot starve a waiter; a waiter that is cancelled simply leaves the
// queue.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace tarnoki::common {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t units);  // must outlive its holders and waiters
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for a unit. Throws boost::system::system_error(operation_aborted) when the calling coroutine is
    // cancelled while waiting; the unit is then neither taken nor lost. As anywhere in Asio, the cancellation must
    // be emitted where it cannot run concurrently with the waiting coroutine (e.g. on its strand).
    boost::asio::awaitable<void> acquire();

    // Takes a unit only if one is free (a free unit never has waiters, so this cannot jump the queue).
    bool try_acquire();

    // Gives a unit back: to the longest waiter, if any.
    void release() noexcept;

    // Number of coroutines waiting for a unit.
    std::size_t waiting() const;

private:
    struct Waiter;
    class Leave;

    void hand_over() noexcept;  // requires state_mutex_
    bool settle(Waiter& waiter, bool cancelled) noexcept;

    mutable std::mutex state_mutex_;  // guards the fields below; never held across a suspension
    std::size_t free_;
    std::deque<Waiter*> queue_;
};

}  // namespace tarnoki::common
