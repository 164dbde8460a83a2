// The program-logs supervisor's transitions, with a run body that the test controls.

#include "command/cc/program_logs_supervisor.hpp"

#include "support/background_runtime.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tarnoki::parts::cc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnoki::testing::eventually;

// Drives the program-logs supervisor with a run body that counts its starts and then ends in the
// way the chosen RunKind says. Tests change the shared mode and refresh flags under their locks
// while the supervisor runs on a background runtime, then poll the start counter or the log for
// the reaction. To show that something does not happen, they first push a number of reads through
// the mode's lock, which gives the supervisor time to act wrongly.
enum class RunKind { UntilStopped, EndsAtOnce, ThrowsWhenStopped };

constexpr const char* kRefreshShutdown =
    "DEBUG: Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting "
    "of programs";
constexpr const char* kRestarted = "DEBUG: Program logs task stopped gracefully and will be restarted.";
constexpr const char* kShutdown = "DEBUG: Sent shutdown signal to program logs task.";
constexpr const char* kStopped = "DEBUG: Program logs task stopped gracefully.";

class SupervisorTest : public ::testing::Test {
protected:
    // The kind is read when a run begins and passed by value, so a later change to `kind` affects
    // the next run and not the current one.
    void start(SupervisorTimings timings = {}) {
        ProgramLogsRun run = [this](program_logs::RunStop stop) { return body(std::move(stop), kind.load()); };
        program_logs_supervisor(runtime.executor(), mode, refresh, run, timings);
    }

    // The start is counted before anything else, so a run that ends at once is still seen. The
    // other kinds stay suspended until the supervisor signals the stop.
    asio::awaitable<void> body(program_logs::RunStop stop, RunKind run_kind) {
        ++starts;
        if (run_kind == RunKind::EndsAtOnce) co_return;
        co_await stop.wait();
        if (run_kind == RunKind::ThrowsWhenStopped) throw std::runtime_error("boom");
    }

    // The lambda captures nothing: a coroutine copies its parameters into its own frame, so the
    // flag stays alive there however long the lock takes.
    template <class T>
    void set(std::shared_ptr<core::WatchedFlag<T>> shared, T value) {
        auto write = [](std::shared_ptr<core::WatchedFlag<T>> shared, T value) -> asio::awaitable<void> {
            auto locked = co_await shared->lock();
            *locked = value;
        };
        runtime.run(write(shared, value));
    }

    // The value comes back through the runtime, so the calling thread waits here until the lock
    // was obtained and read.
    template <class T>
    T get(std::shared_ptr<core::WatchedFlag<T>> shared) {
        auto read = [](std::shared_ptr<core::WatchedFlag<T>> shared) -> asio::awaitable<T> {
            auto locked = co_await shared->lock();
            co_return *locked;
        };
        return runtime.run(read(shared));
    }

    // Lets the supervisor take many more ticks; what has not happened by then is taken as not happening.
    void settle() {
        const int before = ticks_seen();
        // What is counted are this fixture's own reads, not the supervisor's ticks. If the first
        // call returns 1, the wait ends when a later one returns 21, after twenty more turns at
        // the lock.
        ASSERT_TRUE(eventually([&] { return ticks_seen() >= before + 20; }));
    }
    int ticks_seen() {
        // Each tick reads the connection mode under its lock; a read here queues behind it.
        (void)get(mode);
        return ++probes;
    }

    tarnoki::testing::LogCapture log;
    SharedConnectionMode mode = make_connection_mode();
    SharedRefreshProgramLogs refresh = make_refresh_program_logs();
    std::atomic<int> starts{0};
    std::atomic<RunKind> kind{RunKind::UntilStopped};
    int probes = 0;
    // Stays the last member: members are destroyed in reverse order, so the runtime goes before
    // the flags and counters that the run body uses.
    tarnoki::testing::BackgroundRuntime runtime;
};

TEST_F(SupervisorTest, StartsARunOnlyOnceOnline) {
    set(refresh, RefreshProgramLogs::Requested);
    start();
    settle();
    EXPECT_EQ(starts.load(), 0);
    set(mode, ConnectionMode::Online);
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    // Starting the run also answers the request made earlier. Were it left pending, the supervisor
    // would have cause for a second start, which the check after settle rules out.
    EXPECT_EQ(get(refresh), RefreshProgramLogs::Current);
    settle();
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(SupervisorTest, RequestStopsTheRunAndStartsExactlyOneNew) {
    set(mode, ConnectionMode::Online);
    start();
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    set(refresh, RefreshProgramLogs::Requested);
    ASSERT_TRUE(eventually([&] { return starts.load() == 2; }));
    EXPECT_EQ(get(refresh), RefreshProgramLogs::Current);
    settle();
    EXPECT_EQ(starts.load(), 2);
    const auto records = log.records();
    const auto shutdown = std::find(records.begin(), records.end(), kRefreshShutdown);
    ASSERT_NE(shutdown, records.end());
    // Searching from the shutdown line onwards proves the order as well as the presence of the
    // restart line.
    EXPECT_NE(std::find(shutdown, records.end(), kRestarted), records.end());
    EXPECT_EQ(log.count(kRefreshShutdown), 1u);
}

TEST_F(SupervisorTest, RunThatEndedByItselfIsReplacedWithoutASignal) {
    struct Case {
        const char* name;
        SupervisorTimings timings;
        bool request;
    };
    // Each case leaves only one possible cause for the new run: with a pause of one hour it must
    // be the request, and without a request it must be the pause of 200 ms.
    for (const auto& c : {Case{"on request", {.restart_after = 1h}, true},
                          Case{"after the restart pause", {.restart_after = 200ms}, false}}) {
        SCOPED_TRACE(c.name);
        tarnoki::testing::LogCapture capture;
        tarnoki::testing::BackgroundRuntime own;
        auto own_mode = make_connection_mode();
        auto own_refresh = make_refresh_program_logs();
        *own_mode->try_lock().value() = ConnectionMode::Online;
        std::atomic<int> own_starts{0};
        ProgramLogsRun run = [&own_starts](program_logs::RunStop) -> asio::awaitable<void> {
            ++own_starts;
            co_return;
        };
        program_logs_supervisor(own.executor(), own_mode, own_refresh, run, c.timings);
        ASSERT_TRUE(eventually([&] { return own_starts.load() == 1; }));
        if (c.request) {
            // Many ticks later the ended run is still not replaced.
            auto read = [](SharedConnectionMode flag) -> asio::awaitable<ConnectionMode> {
                auto locked = co_await flag->lock();
                co_return *locked;
            };
            // Forty reads take turns at the mode's lock, which lets the supervisor tick in
            // between.
            for (int i = 0; i < 40; ++i) (void)own.run(read(own_mode));
            EXPECT_EQ(own_starts.load(), 1);
            auto write = [](SharedRefreshProgramLogs flag) -> asio::awaitable<void> {
                auto locked = co_await flag->lock();
                *locked = RefreshProgramLogs::Requested;
            };
            own.run(write(own_refresh));
        }
        // At least two, not exactly two: each new run also ends at once, so after short pauses the
        // counter may already have moved on.
        ASSERT_TRUE(eventually([&] { return own_starts.load() >= 2; }));
        const auto records = capture.records();
        // A run that has already ended needs no stop signal, but its end is still reported as a
        // graceful stop before the restart.
        EXPECT_EQ(std::count(records.begin(), records.end(), std::string(kRefreshShutdown)), 0);
        EXPECT_GE(std::count(records.begin(), records.end(), std::string(kRestarted)), 1);
    }
}

TEST_F(SupervisorTest, TurningAutonomousStopsTheRun) {
    set(mode, ConnectionMode::Online);
    start();
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    set(mode, ConnectionMode::Autonomous);
    // Waits for the stopped line first, because the signal line is written before it and can then
    // be counted without a race.
    ASSERT_TRUE(eventually([&] { return log.count(kStopped) == 1; }));
    EXPECT_EQ(log.count(kShutdown), 1u);
    set(refresh, RefreshProgramLogs::Requested);
    // While autonomous, even a pending request must not start a run; only the return to online
    // brings the second one.
    settle();
    EXPECT_EQ(starts.load(), 1);
    set(mode, ConnectionMode::Online);
    ASSERT_TRUE(eventually([&] { return starts.load() == 2; }));
}

TEST_F(SupervisorTest, RunThatFailsIsReportedWhenStopped) {
    kind = RunKind::ThrowsWhenStopped;
    set(mode, ConnectionMode::Online);
    start();
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    // The first run already holds its own kind and will still throw; only its replacement waits
    // quietly.
    kind = RunKind::UntilStopped;
    set(refresh, RefreshProgramLogs::Requested);
    ASSERT_TRUE(eventually([&] { return starts.load() == 2; }));
    // The failure line takes the place of the graceful one, and the exception does not keep the
    // next run from starting.
    EXPECT_EQ(log.count("ERROR: Program logs task failed to finish gracefully: boom"), 1u);
    EXPECT_EQ(log.count(kRestarted), 0u);
}

}  // namespace
}  // namespace tarnoki::parts::cc
