#include "common/periodic_timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tarnoki::common::PeriodicTimer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Timings are generous: a timer must never fire early, but may be late on a loaded machine.
constexpr auto kPeriod = 300ms;
constexpr auto kSlack = 250ms;

void run(asio::io_context& ctx, asio::awaitable<void> body) {
    bool finished = false;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
        error = e;
        finished = true;
    });
    ctx.run_for(30s);
    EXPECT_TRUE(finished) << "did not finish before the deadline";
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "test body threw: " << e.what();
        }
    }
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(PeriodicTimer, FirstTickIsImmediate) {
    asio::io_context ctx;
    Clock::duration waited{};
    auto body = [&]() -> asio::awaitable<void> {
        PeriodicTimer timer(co_await asio::this_coro::executor, 1h);
        const auto before = Clock::now();
        co_await timer.tick();
        waited = Clock::now() - before;
    };
    run(ctx, body());
    EXPECT_LT(waited, 5s);
}

TEST(PeriodicTimer, RejectsNonPositivePeriod) {
    asio::io_context ctx;
    EXPECT_THROW(PeriodicTimer(ctx.get_executor(), 0s), std::invalid_argument);
    EXPECT_THROW(PeriodicTimer(ctx.get_executor(), -1s), std::invalid_argument);
}

// A round that takes half a period must not push the following ticks back.
TEST(PeriodicTimer, SlowRoundsDoNotDrift) {
    constexpr int kTicks = 5;
    asio::io_context ctx;
    Clock::time_point start;
    std::vector<Clock::duration> ticks;  // completion times since start
    auto body = [&]() -> asio::awaitable<void> {
        start = Clock::now();
        PeriodicTimer timer(co_await asio::this_coro::executor, kPeriod);
        for (int n = 0; n <= kTicks; ++n) {
            co_await timer.tick();
            ticks.push_back(Clock::now() - start);
            co_await sleep_for(kPeriod / 2);
        }
    };
    run(ctx, body());

    ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kTicks + 1));
    for (int n = 0; n <= kTicks; ++n) {
        SCOPED_TRACE(n);
        EXPECT_GE(ticks[static_cast<std::size_t>(n)], n * kPeriod);
    }
    // Counting each period from the end of the previous round would take 1.5 * kTicks periods.
    EXPECT_LT(ticks.back(), kTicks * kPeriod + kSlack);
}

// After the task was busy, the missed ticks come at once and the schedule resumes without firing early.
TEST(PeriodicTimer, MissedTicksBurstThenScheduleResumes) {
    struct Case {
        int busy_half_periods;
        int missed;
    };
    for (const Case c : {Case{3, 1}, Case{7, 3}}) {
        SCOPED_TRACE(c.missed);
        asio::io_context ctx;
        Clock::time_point start;
        std::vector<Clock::duration> catch_up;  // completion times since start
        Clock::duration next{};
        auto body = [&]() -> asio::awaitable<void> {
            start = Clock::now();
            PeriodicTimer timer(co_await asio::this_coro::executor, kPeriod);
            co_await timer.tick();
            std::this_thread::sleep_until(start + c.busy_half_periods * kPeriod / 2);
            for (int i = 0; i < c.missed; ++i) {
                co_await timer.tick();
                catch_up.push_back(Clock::now() - start);
            }
            co_await timer.tick();
            next = Clock::now() - start;
        };
        run(ctx, body());

        const auto next_deadline = (c.missed + 1) * kPeriod;
        ASSERT_EQ(catch_up.size(), static_cast<std::size_t>(c.missed));
        // Half a period of slack: the catch-up ticks never wait for a timer.
        for (const auto t : catch_up) EXPECT_LT(t, next_deadline);
        EXPECT_GE(next, next_deadline);
        EXPECT_LT(next, next_deadline + kSlack);
    }
}

TEST(PeriodicTimer, CancelledTickStaysDue) {
    asio::io_context ctx;
    asio::cancellation_signal signal;
    bool aborted = false;
    Clock::duration retried{};
    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const auto start = Clock::now();
        PeriodicTimer timer(ex, kPeriod);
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
        co_await asio::post(ex, asio::use_awaitable);  // let it start waiting
        signal.emit(asio::cancellation_type::terminal);
        while (!done) co_await asio::post(ex, asio::use_awaitable);

        co_await timer.tick();
        retried = Clock::now() - start;
    };
    run(ctx, body());

    EXPECT_TRUE(aborted);
    EXPECT_GE(retried, kPeriod);
    EXPECT_LT(retried, kPeriod + kSlack);
}

}  // namespace
