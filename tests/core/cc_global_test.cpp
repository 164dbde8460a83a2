/*
 * Checks two shared flags that coroutines guard with an awaitable lock: a connection mode and a
 * marker for a requested refresh of program logs. A flag's value is reached through a guard, taken
 * with co_await lock() in a coroutine or try_lock() in plain test code. The coroutine cases hand a
 * body to run_threads and afterwards check what it left in locals captured by reference.
 */
#include "core/cc_global.hpp"
#include "support/run_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tarnoki::parts::cc;
using namespace std::chrono_literals;
using tarnoki::testing::run_threads;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(CcGlobal, StartsOfflineWithNothingToResend) {
    auto mode = make_connection_mode();
    auto refresh = make_refresh_program_logs();
    auto mode_guard = mode->try_lock();
    auto refresh_guard = refresh->try_lock();
    ASSERT_TRUE(mode_guard && refresh_guard);
    EXPECT_EQ(**mode_guard, ConnectionMode::Autonomous);
    EXPECT_EQ(**refresh_guard, RefreshProgramLogs::Current);
}

TEST(CcGlobal, ConnectionModeNames) {
    EXPECT_EQ(to_string(ConnectionMode::Online), "Online");
    EXPECT_EQ(to_string(ConnectionMode::Autonomous), "Autonomous");
}

// Takes a pending request, if any, and marks the logs current again.
asio::awaitable<bool> take_request(const SharedRefreshProgramLogs& refresh) {
    // One guard spans the read and the reset, so a request cannot arrive in between and be wiped
    // unseen.
    auto flag = co_await refresh->lock();
    const bool requested = *flag == RefreshProgramLogs::Requested;
    *flag = RefreshProgramLogs::Current;
    co_return requested;
}

TEST(CcGlobal, RequestsBeforeTheReaderLooksCountOnce) {
    constexpr int kWriters = 8;
    auto refresh = make_refresh_program_logs();
    std::vector<bool> seen;

    // The handle is a by-value parameter so that it lives in the coroutine frame. The guard is
    // held across a yield, which lets other writers meet a taken lock.
    auto request = [](SharedRefreshProgramLogs flag) -> asio::awaitable<void> {
        auto guard = co_await flag->lock();
        co_await yield();
        *guard = RefreshProgramLogs::Requested;
    };
    auto body = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::atomic<int> written{0};
        for (int i = 0; i < kWriters; ++i) {
            // The handler refers to a local of the body, which stays valid because the loop below
            // waits until the eighth handler has run.
            asio::co_spawn(ex, request(refresh), [&written](std::exception_ptr) { written.fetch_add(1); });
        }
        while (written != kWriters) co_await yield();
        seen.push_back(co_await take_request(refresh));
        // Eight writes leave one flag set: the first take returns true and resets it, the second
        // finds it Current.
        seen.push_back(co_await take_request(refresh));
    };
    run_threads(body());

    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(CcGlobal, FlagOutlivesHandleOfFinishedTask) {
    auto mode = make_connection_mode();

    auto go_online = [](SharedConnectionMode flag) -> asio::awaitable<void> {
        auto guard = co_await flag->lock();
        *guard = ConnectionMode::Online;
    };
    auto body = [&]() -> asio::awaitable<void> {
        co_await go_online(mode);  // the task's copy of the handle goes away with it
        // The parameter of go_online was a second owner; it is gone once the awaited temporary is
        // destroyed.
        EXPECT_EQ(mode.use_count(), 1);
        auto guard = co_await mode->lock();
        EXPECT_EQ(*guard, ConnectionMode::Online);
        *guard = ConnectionMode::Autonomous;
    };
    run_threads(body());

    auto guard = mode->try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, ConnectionMode::Autonomous);
}

// Listeners hear of every change once it is made and the lock is free again, and of nothing else: reads, writes of
// the same value and a guard that was moved away.
TEST(CcGlobal, ListenersHearOfChangesOnlyAfterTheLockIsReleased) {
    auto mode = make_connection_mode();
    std::vector<bool> lock_free_when_told;
    // try_lock() fails while a guard is held, so an entry records whether the lock was free during
    // the call.
    mode->on_change([&] { lock_free_when_told.push_back(mode->try_lock().has_value()); });

    auto body = [&]() -> asio::awaitable<void> {
        { auto read = co_await mode->lock(); }
        {
            auto same = co_await mode->lock();
            *same = ConnectionMode::Autonomous;
        }
        EXPECT_TRUE(lock_free_when_told.empty());
        {
            auto online = co_await mode->lock();
            *online = ConnectionMode::Online;
            auto moved = std::move(online);
            EXPECT_TRUE(lock_free_when_told.empty());
        }
        EXPECT_EQ(lock_free_when_told.size(), 1u);
        {
            // The mode is Online when this guard is taken and again when it is released, so the
            // step to Autonomous goes unreported: the count stays 1, and the next real change
            // makes it 2.
            auto there_and_back = co_await mode->lock();
            *there_and_back = ConnectionMode::Autonomous;
            *there_and_back = ConnectionMode::Online;
        }
        auto guard = co_await mode->lock();
        *guard = ConnectionMode::Autonomous;
        // Released by hand so that the listener is told before the count is read, while the guard
        // is still in scope.
        guard.unlock();
        EXPECT_EQ(lock_free_when_told.size(), 2u);
    };
    run_threads(body());
    auto last = mode->try_lock();
    ASSERT_TRUE(last.has_value());
    **last = ConnectionMode::Online;
    last->unlock();
    EXPECT_EQ(lock_free_when_told, (std::vector<bool>{true, true, true}));
}

}  // namespace
