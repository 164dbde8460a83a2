#include "common/await_on.hpp"

#include "common/workers.hpp"
#include "support/background_runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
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

template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    return future.get();
}

asio::awaitable<std::thread::id> thread_of() { co_return std::this_thread::get_id(); }

// Queues a handler that notes it ran (outside a coroutine: g++ 12 mishandles a capturing lambda made inside one).
std::shared_ptr<bool> queue_note(const asio::any_io_executor& executor) {
    auto ran = std::make_shared<bool>(false);
    asio::post(executor, [ran] { *ran = true; });
    return ran;
}

asio::awaitable<bool> read_note(std::shared_ptr<bool> ran) { co_return *ran; }

// What ran first: a handler queued on the worker just before the await, or the awaited task.
asio::awaitable<bool> queued_handler_ran_first(asio::any_io_executor target) {
    const auto ran = queue_note(co_await asio::this_coro::executor);
    co_return co_await await_on(target, read_note(ran));
}

TEST(AwaitOn, RunsInPlaceOnTheCallersOwnWorkerAndHopsToAnother) {
    Workers workers(2);
    // In place: the task runs before anything queued behind the caller.
    EXPECT_FALSE(run_on(workers.executor(0), queued_handler_ran_first(workers.executor(0))));
    EXPECT_FALSE(run_on(workers.executor(0), queued_handler_ran_first(asio::make_strand(workers.executor(0)))));
    // A hop: the task runs on the other worker, and the caller goes on on its own.
    const auto on_other = run_on(workers.executor(0), [](asio::any_io_executor other) -> asio::awaitable<bool> {
        const auto caller = std::this_thread::get_id();
        const auto task = co_await await_on(other, thread_of());
        co_return task != caller && std::this_thread::get_id() == caller;
    }(workers.executor(1)));
    EXPECT_TRUE(on_other);
}

TEST(AwaitOn, TheCallersCancellationEndsTheTaskInPlaceAndOnAnotherWorker) {
    Workers workers(2);
    for (std::size_t target : {0u, 1u}) {
        SCOPED_TRACE(target);
        const auto outcome = run_on(
            workers.executor(0),
            [](asio::any_io_executor target) -> asio::awaitable<std::variant<bool, std::monostate>> {
                co_return co_await (await_on(target, sleep_until_cancelled()) || sleep(20ms));
            }(workers.executor(target)));
        EXPECT_EQ(outcome.index(), 1u);
    }
}

}  // namespace
}  // namespace tarnoki::common
