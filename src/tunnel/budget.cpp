#include "tunnel/budget.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnoki::parts::orvanta {

namespace asio = boost::asio;

// A place in line, in the waiting coroutine's frame. Its timer expires at the deadline, or is cancelled when the
// units are handed over.
struct Budget::Waiter {
    Waiter(const asio::any_io_executor& executor, std::size_t units, Clock::time_point deadline)
        : timer(executor, deadline), units(units) {}
    asio::steady_timer timer;
    const std::size_t units;
    bool granted = false;
};

// However the waiting frame ends (destroyed without resuming included), its place goes, and units handed to it
// pass on.
class Budget::Leave {
public:
    Leave(Budget& budget, Waiter& waiter) noexcept : budget_(budget), waiter_(waiter) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
        if (!settled_) settle(false);
    }
    // Whether the waiter keeps the units.
    bool settle(bool keep) {
        settled_ = true;
        std::lock_guard lock(budget_.mutex_);
        if (waiter_.granted) {
            if (keep) return true;
            budget_.free_ += waiter_.units;
        } else {
            budget_.queue_.erase(std::find(budget_.queue_.begin(), budget_.queue_.end(), &waiter_));
        }
        // Those behind may fit now.
        budget_.hand_over();
        return false;
    }

private:
    Budget& budget_;
    Waiter& waiter_;
    bool settled_ = false;
};

Budget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)), units_(std::exchange(other.units_, 0)) {}

Budget::Hold& Budget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::move(other.budget_);
        units_ = std::exchange(other.units_, 0);
    }
    return *this;
}

void Budget::Hold::shrink_to(std::size_t units) {
    if (!budget_ || units >= units_) return;
    budget_->release(units_ - units);
    units_ = units;
}

void Budget::Hold::reset() {
    if (budget_ && units_ > 0) budget_->release(units_);
    budget_.reset();
    units_ = 0;
}

std::shared_ptr<Budget> Budget::create(std::size_t capacity) {
    return std::shared_ptr<Budget>(new Budget(capacity));
}

asio::awaitable<std::optional<Budget::Hold>> Budget::acquire(std::size_t units, Clock::time_point deadline) {
    units = std::min(units, capacity_);
    const auto take_if_free = [&] {
        if (!queue_.empty() || free_ < units) return false;
        free_ -= units;
        return true;
    };
    {
        std::lock_guard lock(mutex_);
        if (take_if_free()) co_return Hold(shared_from_this(), units);
    }
    Waiter waiter(co_await asio::this_coro::executor, units, deadline);
    {
        std::lock_guard lock(mutex_);
        if (take_if_free()) co_return Hold(shared_from_this(), units);
        queue_.push_back(&waiter);
    }
    Leave leave(*this, waiter);
    // Started under the lock, so a hand-over between the queueing and the wait cannot be missed.
    auto start_wait = [this, &waiter](auto handler) {
        std::lock_guard lock(mutex_);
        if (waiter.granted) waiter.timer.expires_at(Clock::time_point::min());
        waiter.timer.async_wait(std::move(handler));
    };
    boost::system::error_code ignored;  // why it woke is read from the shared state
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start_wait, token);
    if (!leave.settle(true)) co_return std::nullopt;
    co_return Hold(shared_from_this(), units);
}

std::size_t Budget::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t Budget::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

void Budget::release(std::size_t units) {
    std::lock_guard lock(mutex_);
    free_ += units;
    hand_over();
}

void Budget::hand_over() {
    while (!queue_.empty() && queue_.front()->units <= free_) {
        Waiter* next = queue_.front();
        queue_.pop_front();
        free_ -= next->units;
        next->granted = true;
        // Completes the wait through the waiter's own executor, never inline.
        next->timer.cancel();
    }
}

}  // namespace tarnoki::parts::orvanta
