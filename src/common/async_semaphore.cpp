#include "common/async_semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnoki::common {

namespace asio = boost::asio;

AsyncSemaphore::AsyncSemaphore(std::size_t units) : capacity_(units), free_(units) {}

// A place in line, in the waiting coroutine's frame. Its timer expires at the deadline (never without one), or is
// cancelled, either by a release handing the units over or by the coroutine's own cancellation.
struct AsyncSemaphore::Waiter {
    Waiter(const asio::any_io_executor& ex, std::size_t units, Clock::time_point deadline)
        : timer(ex, deadline), units(units) {}
    asio::steady_timer timer;
    const std::size_t units;
    bool granted = false;
};

// Makes sure a queued waiter leaves the queue, however its frame ends (including destruction without resuming),
// and passes on units that were handed to it but will never be used.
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

asio::awaitable<bool> AsyncSemaphore::acquire(std::size_t units, Clock::time_point deadline) {
    if (try_acquire(units)) co_return true;

    Waiter waiter{co_await asio::this_coro::executor, units, deadline};
    {
        std::lock_guard lk(state_mutex_);
        if (queue_.empty() && free_ >= units) {
            free_ -= units;
            co_return true;
        }
        queue_.push_back(&waiter);
    }

    Leave leave{*this, waiter};
    const auto state = co_await asio::this_coro::cancellation_state;
    // The check and the start of the wait happen under the state mutex, so a hand-over that came in between the
    // enqueue and this point cannot be missed; it makes the wait complete at once instead.
    auto start_wait = [this, &waiter, state](auto handler) {
        std::lock_guard lk(state_mutex_);
        if (waiter.granted || state.cancelled() != asio::cancellation_type::none) {
            waiter.timer.expires_at(Clock::time_point::min());
        }
        waiter.timer.async_wait(std::move(handler));
    };
    boost::system::error_code ignored;  // the reason for waking up is read from the shared state
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start_wait, token);

    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (leave.settle(cancelled)) co_return true;
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return false;
}

asio::awaitable<std::optional<AsyncSemaphore::Hold>> AsyncSemaphore::hold(std::shared_ptr<AsyncSemaphore> semaphore,
                                                                          std::size_t units,
                                                                          Clock::time_point deadline) {
    units = std::min(units, semaphore->capacity_);
    const bool taken = co_await semaphore->acquire(units, deadline);
    if (!taken) co_return std::nullopt;
    co_return Hold(std::move(semaphore), units);
}

bool AsyncSemaphore::try_acquire(std::size_t units) {
    std::lock_guard lk(state_mutex_);
    if (!queue_.empty() || free_ < units) return false;
    free_ -= units;
    return true;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lk(state_mutex_);
    return queue_.size();
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lk(state_mutex_);
    return free_;
}

void AsyncSemaphore::release(std::size_t units) noexcept {
    std::lock_guard lk(state_mutex_);
    free_ += units;
    hand_over();
}

void AsyncSemaphore::hand_over() noexcept {
    while (!queue_.empty() && queue_.front()->units <= free_) {
        Waiter* next = queue_.front();
        queue_.pop_front();
        free_ -= next->units;
        next->granted = true;
        // Completes the wait through the waiter's own executor, never inline, so the state mutex is not re-entered.
        next->timer.cancel();
    }
}

// Decides the outcome for a waiter that woke up (or is going away). Returns whether it now owns its units.
bool AsyncSemaphore::settle(Waiter& waiter, bool cancelled) noexcept {
    std::lock_guard lk(state_mutex_);
    if (waiter.granted) {
        if (!cancelled) return true;
        // The units arrived together with the cancellation: they go to those behind instead.
        free_ += waiter.units;
    } else if (const auto it = std::find(queue_.begin(), queue_.end(), &waiter); it != queue_.end()) {
        queue_.erase(it);
    }
    // A request that gave up at the head of the line may have held back smaller ones behind it.
    hand_over();
    return false;
}

AsyncSemaphore::Hold::Hold(Hold&& other) noexcept
    : semaphore_(std::move(other.semaphore_)), units_(std::exchange(other.units_, 0)) {}

AsyncSemaphore::Hold& AsyncSemaphore::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        semaphore_ = std::move(other.semaphore_);
        units_ = std::exchange(other.units_, 0);
    }
    return *this;
}

void AsyncSemaphore::Hold::shrink_to(std::size_t units) noexcept {
    if (!semaphore_ || units >= units_) return;
    semaphore_->release(units_ - units);
    units_ = units;
}

void AsyncSemaphore::Hold::reset() noexcept {
    if (semaphore_ && units_ > 0) semaphore_->release(units_);
    semaphore_.reset();
    units_ = 0;
}

}  // namespace tarnoki::common
