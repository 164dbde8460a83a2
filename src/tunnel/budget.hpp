#pragma once
// Units shared by the tunnel's request tasks, handed out in arrival order, one or many at a time: the forward slots
// (one each) and the room for replies in flight (their bytes). A task waits for its units until a deadline; a big
// request at the head of the line is not overtaken, so it cannot starve.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnoki::parts::orvanta {

class Budget : public std::enable_shared_from_this<Budget> {
public:
    using Clock = std::chrono::steady_clock;

    // Units taken; given back when destroyed, or in part before.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }

        std::size_t units() const { return units_; }
        // Gives back whatever is above `units`.
        void shrink_to(std::size_t units);
        void reset();

    private:
        friend class Budget;
        Hold(std::shared_ptr<Budget> budget, std::size_t units) : budget_(std::move(budget)), units_(units) {}
        std::shared_ptr<Budget> budget_;
        std::size_t units_ = 0;
    };

    static std::shared_ptr<Budget> create(std::size_t capacity);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Waits in line for `units` (at most the capacity: a larger request takes all of it); nothing when `deadline`
    // passes first.
    boost::asio::awaitable<std::optional<Hold>> acquire(std::size_t units, Clock::time_point deadline);

    std::size_t capacity() const { return capacity_; }
    // Tasks waiting in line.
    std::size_t waiting() const;
    // Units neither held nor promised to a waiter.
    std::size_t available() const;

private:
    struct Waiter;
    class Leave;

    explicit Budget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}
    void release(std::size_t units);
    void hand_over();  // requires mutex_

    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards what follows; never held across a suspension
    std::size_t free_;
    std::deque<Waiter*> queue_;
};

}  // namespace tarnoki::parts::orvanta
