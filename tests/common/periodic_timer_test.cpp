#include "common/periodic_timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Time that moves only when the test moves it, so that the schedule is checked to the nanosecond however busy the
// machine is.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(ticks.load())); }
    static void set(time_point t) { ticks = t.time_since_epoch().count(); }
    static void advance(duration d) { ticks += d.count(); }

    static inline std::atomic<rep> ticks{0};
};

// The context looks at the clock again at least every millisecond, so a move of the clock is noticed.
struct ManualWaitTraits {
    static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
        return std::clamp<ManualClock::duration>(d, ManualClock::duration::zero(), 1ms);
    }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
        return to_wait_duration(t - ManualClock::now());
    }
};

using Timer = tarnoki::common::BasicPeriodicTimer<ManualClock, ManualWaitTraits>;
using ProbeTimer = asio::basic_waitable_timer<ManualClock, ManualWaitTraits>;

constexpr ManualClock::duration kPeriod = 300ms;
constexpr ManualClock::time_point kStart{1h};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The test body runs on a context of its own thread while the test moves the clock; each step is awaited as an
// event, never timed.
class PeriodicTimer : public ::testing::Test {
protected:
    void SetUp() override { ManualClock::set(kStart); }
    // After a failed step the body may wait for a clock that never comes.
    void TearDown() override {
        ctx_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void start(asio::awaitable<void> body) {
        ctx_.restart();
        finished_ = false;
        error_ = nullptr;
        work_.emplace(ctx_.get_executor());
        asio::co_spawn(ctx_, std::move(body), [this](std::exception_ptr e) {
            error_ = e;
            finished_ = true;
        });
        thread_ = std::thread([this] { ctx_.run_for(120s); });
    }

    // Lets the context catch up with the clock where it stands: a timer due now has fired, and whatever that
    // check made ready (a tick due by now included) has run.
    void settle() {
        std::promise<void> done;
        asio::co_spawn(
            ctx_,
            []() -> asio::awaitable<void> {
                ProbeTimer probe(co_await asio::this_coro::executor, ManualClock::now());
                co_await probe.async_wait(asio::use_awaitable);
                co_await yield();
                co_await yield();
            },
            [&](std::exception_ptr) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready) << "the context is stuck";
    }

    // Sets the clock to `t` and lets the context see it.
    void move_to(ManualClock::time_point t) {
        ManualClock::set(t);
        settle();
    }

    void finish() {
        settle();
        work_.reset();
        // All that was due has run: a body still waiting waits for a clock that stands still.
        if (!finished_) ctx_.stop();
        thread_.join();
        ASSERT_TRUE(finished_) << "the body did not finish";
        if (error_) {
            try {
                std::rethrow_exception(error_);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "test body threw: " << e.what();
            }
        }
    }

    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::exception_ptr error_;
};

TEST_F(PeriodicTimer, FirstTickIsImmediate) {
    std::atomic<bool> ticked{false};
    auto body = [&]() -> asio::awaitable<void> {
        Timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.tick();
        ticked = true;
    };
    start(body());
    settle();
    EXPECT_TRUE(ticked) << "the first tick waited for the clock";
    finish();
}

TEST_F(PeriodicTimer, RejectsNonPositivePeriod) {
    asio::io_context ctx;
    EXPECT_THROW(Timer(ctx.get_executor(), 0s), std::invalid_argument);
    EXPECT_THROW(Timer(ctx.get_executor(), -1s), std::invalid_argument);
    EXPECT_THROW(tarnoki::common::PeriodicTimer(ctx.get_executor(), 0s), std::invalid_argument);
}

// Each tick comes exactly when due, never early, and a round that takes half a period does not push the
// following ticks back (counting from the end of the previous round would put tick n at 1.5 * n periods).
TEST_F(PeriodicTimer, SlowRoundsDoNotDrift) {
    constexpr int kTicks = 5;
    std::atomic<int> rounds{0};
    std::vector<ManualClock::duration> ticks;  // clock readings at each tick, since the start
    auto body = [&]() -> asio::awaitable<void> {
        Timer timer(co_await asio::this_coro::executor, kPeriod);
        for (int n = 0; n <= kTicks; ++n) {
            co_await timer.tick();
            ticks.push_back(ManualClock::now() - kStart);
            ManualClock::advance(kPeriod / 2);  // the round's work
            ++rounds;
        }
    };
    start(body());
    for (int n = 1; n <= kTicks; ++n) {
        SCOPED_TRACE(n);
        settle();
        ASSERT_EQ(rounds, n) << "the tick came before it was due";
        move_to(kStart + n * kPeriod - 1ns);
        ASSERT_EQ(rounds, n) << "the tick came early";
        move_to(kStart + n * kPeriod);
        ASSERT_EQ(rounds, n + 1) << "the tick did not come when due";
    }
    finish();

    ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kTicks + 1));
    for (int n = 0; n <= kTicks; ++n) EXPECT_EQ(ticks[static_cast<std::size_t>(n)], n * kPeriod) << n;
}

// After the task was busy, the missed ticks come at once (the clock standing still) and the schedule resumes
// without firing early.
TEST_F(PeriodicTimer, MissedTicksBurstThenScheduleResumes) {
    struct Case {
        int busy_half_periods;
        int missed;
    };
    for (const Case c : {Case{3, 1}, Case{7, 3}}) {
        SCOPED_TRACE(c.missed);
        ManualClock::set(kStart);
        std::atomic<int> caught_up{-1};
        std::atomic<bool> resumed{false};
        ManualClock::duration next{};
        auto body = [&]() -> asio::awaitable<void> {
            Timer timer(co_await asio::this_coro::executor, kPeriod);
            co_await timer.tick();
            ManualClock::advance(c.busy_half_periods * kPeriod / 2);  // busy
            caught_up = 0;
            for (int i = 0; i < c.missed; ++i) {
                co_await timer.tick();
                ++caught_up;
            }
            co_await timer.tick();
            next = ManualClock::now() - kStart;
            resumed = true;
        };
        start(body());
        const auto next_deadline = kStart + (c.missed + 1) * kPeriod;
        settle();
        EXPECT_EQ(caught_up, c.missed) << "the missed ticks waited for the clock";
        move_to(next_deadline - 1ns);
        EXPECT_FALSE(resumed) << "the schedule resumed early";
        move_to(next_deadline);
        EXPECT_TRUE(resumed) << "the next tick did not come when due";
        finish();
        EXPECT_EQ(next, (c.missed + 1) * kPeriod);
    }
}

TEST_F(PeriodicTimer, CancelledTickStaysDue) {
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> retried{false};
    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        Timer timer(ex, kPeriod);
        co_await timer.tick();

        auto second_tick = [&]() -> asio::awaitable<void> { co_await timer.tick(); };
        bool done = false;
        asio::co_spawn(ex, second_tick(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                           try {
                               if (e) std::rethrow_exception(e);
                           } catch (const boost::system::system_error& err) {
                               aborted = err.code() == asio::error::operation_aborted;
                           }
                           done = true;
                       }));
        co_await yield();  // let it start waiting
        signal.emit(asio::cancellation_type::terminal);
        while (!done) co_await yield();
        cancelled = true;

        co_await timer.tick();
        retried = true;
    };
    start(body());
    settle();
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(aborted);
    move_to(kStart + kPeriod - 1ns);
    EXPECT_FALSE(retried) << "the tick after the cancelled one came early";
    move_to(kStart + kPeriod);
    EXPECT_TRUE(retried) << "the cancelled tick was not kept due";
    finish();
}

}  // namespace
