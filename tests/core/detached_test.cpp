// Detached loops against real escaped exceptions: the loop logs each one and goes on with a fresh round.

#include "core/detached.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnoki::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "tarnoki::test";

// raise throws on call, and logged is the whole record expected for it. A std::exception adds its
// what() text after a colon; the thrown 42 has no text, so its record ends with the bare message.
struct Fault {
    const char* name;
    std::function<void()> raise;
    const char* logged;
};

// Counts its coroutines and rounds; the first coroutine fails after its second round.
struct Loop {
    std::function<void()> raise;
    int coroutines = 0;
    int rounds = 0;
    // One entry per coroutine, not per round, so the gap between the first two entries spans the
    // failed coroutine's life plus the pause before its successor.
    std::vector<std::chrono::steady_clock::time_point> starts;

    asio::awaitable<void> run() {
        ++coroutines;
        starts.push_back(std::chrono::steady_clock::now());
        // rounds is shared by the coroutines and is not reset. The first one makes round 1, waits,
        // and raises in round 2 with the count already at 2; its successor starts with round 3.
        const bool first = coroutines == 1;
        for (;;) {
            ++rounds;
            if (first && rounds == 2) raise();
            // The wait hands control back to the io_context. Without a suspension here the endless
            // loop would hold the thread, and run_until could not check its count or its deadline.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
};

// Runs the loop until it has made `rounds` rounds, at most for a generous deadline.
void run_until(asio::io_context& io, const Loop& loop, int rounds) {
    // The context runs in 10 ms slices with the count checked in between, so several rounds may
    // pass in the last slice. That is why the tests compare rounds with GE and not EQ.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (loop.rounds < rounds && std::chrono::steady_clock::now() < end) io.run_for(10ms);
}

TEST(SpawnLoop, GoesOnAfterAnEscapedExceptionAndLogsIt) {
    const Fault faults[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "ERROR: Task looper failed a round: std::bad_alloc"},
        {"runtime_error", [] { throw std::runtime_error("frame too large"); },
         "ERROR: Task looper failed a round: frame too large"},
        {"not an std::exception", [] { throw 42; }, "ERROR: Task looper failed a round"},
    };
    // Each fault gets its own io_context, Loop and log capture, so neither counts nor records
    // carry over.
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        testing::LogCapture log;
        asio::io_context io;
        Loop loop{.raise = fault.raise};
        spawn_loop(io.get_executor(), [&loop] { return loop.run(); }, std::string(kTarget),
                   "Task looper failed a round", 50ms);
        run_until(io, loop, 10);
        EXPECT_GE(loop.rounds, 10);
        // One coroutine failed and its successor made the remaining rounds, so a restart after
        // each round or a second failure would show here.
        EXPECT_EQ(loop.coroutines, 2);
        EXPECT_THAT(log.records(), ElementsAre(fault.logged));
        ASSERT_EQ(loop.starts.size(), 2u);
        // The fresh round comes only after the loop's pause.
        EXPECT_GE(loop.starts[1] - loop.starts[0], 50ms);
    }
}

TEST(SpawnLoop, AFactoryThatThrowsIsTriedAgain) {
    testing::LogCapture log;
    asio::io_context io;
    Loop loop{.raise = [] {}};
    int calls = 0;
    auto factory = [&]() -> asio::awaitable<void> {
        // This throws before a coroutine exists, so the failure comes from the factory call itself
        // and not from an awaited round. The second call hands out the loop, whose raise does
        // nothing, hence two calls in all.
        if (++calls == 1) throw std::bad_alloc();
        return loop.run();
    };
    spawn_loop(io.get_executor(), factory, std::string(kTarget), "Task looper failed a round", 1ms);
    run_until(io, loop, 3);
    EXPECT_GE(loop.rounds, 3);
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(log.records(), ElementsAre("ERROR: Task looper failed a round: std::bad_alloc"));
}

TEST(SpawnLoop, ALoopThatReturnsEnds) {
    testing::LogCapture log;
    asio::io_context io;
    int calls = 0;
    auto factory = [&calls]() -> asio::awaitable<void> {
        ++calls;
        co_return;
    };
    spawn_loop(io.get_executor(), factory, std::string(kTarget), "Task looper failed a round", 1ms);
    // run_for returns as soon as no work is left, so 30 s is just an upper bound. A restart still
    // waiting on its pause would count as work and keep the context from stopping.
    io.run_for(30s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.records().empty());
}

TEST(SpawnDetached, AOneShotTaskEndsWithItsExceptionLogged) {
    testing::LogCapture log;
    asio::io_context io;
    int runs = 0;
    auto task = [&runs]() -> asio::awaitable<void> {
        ++runs;
        // The co_return after the throw makes this lambda a coroutine. Without it, the exception
        // would leave the plain call task() in the test body instead of reaching the spawned task.
        throw std::runtime_error("gone");
        co_return;
    };
    spawn_detached(io.get_executor(), task(), std::string(kTarget), "Task once ended with an exception");
    io.run_for(30s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(runs, 1);
    EXPECT_THAT(log.records(), ElementsAre("ERROR: Task once ended with an exception: gone"));
}

}  // namespace
}  // namespace tarnoki::core
