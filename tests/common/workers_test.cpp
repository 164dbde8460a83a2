// The runtime's workers: one io_context per thread, each run by that thread alone; and a wake signal between them.

#include "common/wake_signal.hpp"
#include "common/workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarnoki::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T wait_for(std::future<T> future) {
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("did not finish in time");
    return future.get();
}

template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    return wait_for(asio::co_spawn(executor, std::move(task), asio::use_future));
}

asio::awaitable<std::thread::id> thread_of() { co_return std::this_thread::get_id(); }

TEST(Workers, EachRunsItsContextAloneOnAThreadOfItsOwn) {
    Workers workers(3);
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < 3; ++i) threads.insert(run_on(workers.executor(i), thread_of()));
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(run_on(workers.executor(4), thread_of()), run_on(workers.executor(1), thread_of()));

    // Only on its own worker does an executor run here; a strand on it counts as the worker.
    const auto here = [&](std::size_t on, asio::any_io_executor executor) {
        return run_on(workers.executor(on), [](asio::any_io_executor executor) -> asio::awaitable<bool> {
            co_return runs_here(executor);
        }(std::move(executor)));
    };
    EXPECT_TRUE(here(0, workers.executor(0)));
    EXPECT_TRUE(here(0, asio::make_strand(workers.executor(0))));
    EXPECT_FALSE(here(0, workers.executor(1)));
    EXPECT_FALSE(runs_here(workers.executor(0)));
}

TEST(Workers, SerialExecutorIsTheWorkerItselfAndAStrandElsewhere) {
    Workers workers(2);
    EXPECT_EQ(serial_executor(workers.executor(1)), workers.executor(1));
    asio::io_context shared(2);
    const auto serial = serial_executor(shared.get_executor());
    EXPECT_NE(serial, shared.get_executor());
    EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);
}

TEST(Workers, SpreadHandsOutTheWorkersInTurnAndLeavesOtherExecutorsAlone) {
    Workers workers(3);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) threads.insert(run_on(spread(workers.executor(0)), thread_of()));
    EXPECT_EQ(threads.size(), 3u);
    asio::io_context other;
    EXPECT_EQ(spread(other.get_executor()), other.get_executor());
}

TEST(Workers, AFailedHandlerIsReportedAndTheWorkerGoesOn) {
    std::promise<std::string> reported;
    Workers workers(1, [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reported.set_value(e.what());
        }
    });
    asio::post(workers.executor(0), [] { throw std::runtime_error("lost"); });
    EXPECT_EQ(wait_for(reported.get_future()), "lost");
    EXPECT_NE(run_on(workers.executor(0), thread_of()), std::this_thread::get_id());
}

void notify_when_done(asio::steady_timer& timer, std::shared_ptr<WakeSignal> signal) {
    timer.async_wait([signal](boost::system::error_code) { signal->notify(); });
}

// A notice from the waiter's own worker is taken in place; one from another worker crosses to it. Either way a
// notice given before the wait is kept for it.
TEST(WakeSignal, WakesItsWaiterFromItsOwnWorkerAndFromAnother) {
    Workers workers(2);
    for (std::size_t notifier : {0u, 1u}) {
        SCOPED_TRACE(notifier);
        const auto signal = WakeSignal::create(workers.executor(0));
        asio::post(workers.executor(notifier), [signal] { signal->notify(); });
        const auto woken = run_on(workers.executor(0), [](std::shared_ptr<WakeSignal> signal,
                                                          asio::any_io_executor notifier) -> asio::awaitable<bool> {
            // The first notice may come before or during this wait; the second certainly during the next one.
            co_await signal->wait_until(std::chrono::steady_clock::now() + 30s);
            asio::steady_timer later(notifier, 20ms);
            notify_when_done(later, signal);
            const auto start = std::chrono::steady_clock::now();
            co_await signal->wait_until(start + 30s);
            co_return std::chrono::steady_clock::now() - start < 20s;
        }(signal, workers.executor(notifier)));
        EXPECT_TRUE(woken);
    }
}

}  // namespace
}  // namespace tarnoki::common
