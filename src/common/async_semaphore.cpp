#include "common/async_semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnoki::common {

namespace asio = boost::asio;

AsyncSemaphore::AsyncSemaphore(std::size_t units) : free_(units) {}

// A queued request for a unit. It lives in the waiting coroutine's frame; the timer never expires by itself and is
// only cancelled, either by a release handing the unit over or by the coroutine's own cancellation.
struct AsyncSemaphore::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

// Makes sure a queued waiter leaves the queue, however its frame ends (including destruction without resuming),
// and passes on a unit that was handed to it but will never be used.
class AsyncSemaphore::Leave {
public:
    Leave(AsyncSemaphore& semaphore, Waiter& waiter) noexcept : semaphore_(semaphore), waiter_(waiter) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
        if (!settled_) semaphore_.settle(waiter_, true);
    }
    bool settle(bool cancelled) noexcept {
        settled_ = true;
        return semaphore_.settle(waiter_, cancelled);
    }

private:
    AsyncSemaphore& semaphore_;
    Waiter& waiter_;
    bool settled_ = false;
};

asio::awaitable<void> AsyncSemaphore::acquire() {
    if (try_acquire()) co_return;

    Waiter waiter{co_await asio::this_coro::executor};
    bool acquired = false;
    {
        std::lock_guard lk(state_mutex_);
        if (free_ > 0) {
            --free_;
            acquired = true;
        } else {
            queue_.push_back(&waiter);
        }
    }
    if (acquired) co_return;

    Leave leave{*this, waiter};
    const auto state = co_await asio::this_coro::cancellation_state;
    // The check and the start of the wait happen under the state mutex, so a hand-over that came in between the
    // enqueue and this point cannot be missed; it makes the wait complete at once instead.
    auto start_wait = [this, &waiter, state](auto handler) {
        std::lock_guard lk(state_mutex_);
        if (waiter.granted || state.cancelled() != asio::cancellation_type::none) {
            waiter.timer.expires_at(asio::steady_timer::time_point::min());
        }
        waiter.timer.async_wait(std::move(handler));
    };
    boost::system::error_code ignored;  // the reason for waking up is read from the shared state
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start_wait, token);

    if (!leave.settle(state.cancelled() != asio::cancellation_type::none)) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool AsyncSemaphore::try_acquire() {
    std::lock_guard lk(state_mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lk(state_mutex_);
    return queue_.size();
}

void AsyncSemaphore::release() noexcept {
    std::lock_guard lk(state_mutex_);
    hand_over();
}

void AsyncSemaphore::hand_over() noexcept {
    if (queue_.empty()) {
        ++free_;
        return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    // Completes the wait through the waiter's own executor, never inline, so the state mutex is not re-entered.
    next->timer.cancel();
}

// Decides the outcome for a waiter that woke up (or is going away). Returns whether it now owns the unit.
bool AsyncSemaphore::settle(Waiter& waiter, bool cancelled) noexcept {
    std::lock_guard lk(state_mutex_);
    if (waiter.granted) {
        if (!cancelled) return true;
        // The unit arrived together with the cancellation: the next waiter gets it instead.
        hand_over();
        return false;
    }
    if (const auto it = std::find(queue_.begin(), queue_.end(), &waiter); it != queue_.end()) queue_.erase(it);
    return false;
}

}  // namespace tarnoki::common
