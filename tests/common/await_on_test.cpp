#include "common/await_on.hpp"

#include "support/background_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace tarnoki::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<bool> on_strand(Strand strand) {
    co_await asio::post(strand, asio::use_awaitable);
    co_return strand.running_in_this_thread();
}

asio::awaitable<bool> sleep_until_cancelled() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> quick(asio::any_io_executor executor) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return 1;
}

TEST(AwaitOn, RunsTheTaskOnTheGivenExecutorAndHandsBackItsValue) {
    testing::BackgroundRuntime runtime(4);
    const auto strand = asio::make_strand(runtime.executor());
    const bool ran_on_strand = runtime.run([](Strand strand) -> asio::awaitable<bool> {
        co_return co_await await_on(strand, on_strand(strand));
    }(strand));
    EXPECT_TRUE(ran_on_strand);
}

TEST(AwaitOn, TheCallersCancellationEndsTheTask) {
    testing::BackgroundRuntime runtime(4);
    const auto strand = asio::make_strand(runtime.executor());
    const auto outcome = runtime.run(
        [](asio::any_io_executor strand) -> asio::awaitable<std::variant<bool, std::monostate>> {
            co_return co_await (await_on(strand, sleep_until_cancelled()) || sleep(20ms));
        }(strand),
        30s);
    EXPECT_EQ(outcome.index(), 1u);
}

// A cancellation that reaches the task's executor only after the task has ended, and the caller with it, must find
// nothing freed (the sanitizer build reports it otherwise). Both branches end at about the same time, many times
// over, on several threads; the caller runs on a strand of its own, as a race of branches must.
TEST(AwaitOn, ACancellationThatComesAfterTheEndIsHarmless) {
    testing::BackgroundRuntime runtime(4);
    const auto caller = asio::make_strand(runtime.executor());
    const int rounds = runtime.run(
        await_on(caller,
                 [](asio::any_io_executor io) -> asio::awaitable<int> {
                     int finished = 0;
                     for (int i = 0; i < 3000; ++i) {
                         const auto strand = asio::make_strand(io);
                         co_await (await_on(strand, quick(strand)) || quick(io));
                         ++finished;
                     }
                     co_return finished;
                 }(runtime.executor())),
        120s);
    EXPECT_EQ(rounds, 3000);
}

}  // namespace
}  // namespace tarnoki::common
