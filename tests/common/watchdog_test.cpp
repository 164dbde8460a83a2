// The shared watchdog on a real io_context: each wait below ends on an event (an expiry, a wake-up that asked for
// the deadline again), never on the clock alone, and every run has a deadline of its own.

#include "common/watchdog.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tarnoki::common {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

// Counts what the watchdog asks and does.
struct Probe final : Watchdog::Watched {
    Clock::time_point watchdog_due() const override {
        ++asked;
        return due;
    }
    void watchdog_expired() override { ++expired; }

    Clock::time_point due;
    mutable int asked = 0;
    int expired = 0;
};

class WatchdogTest : public ::testing::Test {
protected:
    // Runs the context until `done` holds or 10 s pass.
    template <class Done>
    void run_until(Done done) {
        const auto give_up = Clock::now() + 10s;
        while (!done() && Clock::now() < give_up) {
            io.restart();
            io.run_one_for(10ms);
        }
        ASSERT_TRUE(done());
    }

    boost::asio::io_context io;
    Probe probe;
};

TEST_F(WatchdogTest, FiresOnceWhenTheDeadlineComesAndLetsGoOfWhatItKept) {
    Watchdog watchdog(io.get_executor());
    auto kept = std::make_shared<int>(0);
    probe.due = Clock::now() + 20ms;
    watchdog.start(probe, kept);
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(kept.use_count(), 2);
    run_until([&] { return probe.expired > 0; });
    io.restart();
    io.poll();
    EXPECT_TRUE(watchdog.fired());
    EXPECT_EQ(probe.expired, 1);
    EXPECT_EQ(kept.use_count(), 1);
}

TEST_F(WatchdogTest, ADeadlineAlreadyPastFiresAtOnce) {
    Watchdog watchdog(io.get_executor());
    probe.due = Clock::now() - 1ms;
    watchdog.start(probe);
    EXPECT_TRUE(watchdog.fired());
    EXPECT_EQ(probe.expired, 1);
}

TEST_F(WatchdogTest, ProgressThatPushedTheDeadlineBackIsSeenAtTheWakeUp) {
    Watchdog watchdog(io.get_executor());
    probe.due = Clock::now() + 20ms;
    watchdog.start(probe);
    probe.due = Clock::now() + 1h;
    run_until([&] { return probe.asked == 2; });
    EXPECT_FALSE(watchdog.fired());
    probe.due = Clock::now();
    watchdog.recheck();  // brought forward: only a recheck makes it look before the hour is over
    run_until([&] { return probe.expired > 0; });
    EXPECT_EQ(probe.asked, 3);
}

TEST_F(WatchdogTest, StoppedOrDestroyedItNeverFiresNotEvenForAnExpiryAlreadyDue) {
    for (const bool already_due : {false, true}) {
        for (const bool destroyed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "already due " << already_due << ", destroyed " << destroyed);
            auto kept = std::make_shared<int>(0);
            {
                Watchdog watchdog(io.get_executor());
                probe.due = Clock::now() + (already_due ? 1ms : 1h);
                watchdog.start(probe, kept);
                if (already_due) std::this_thread::sleep_for(5ms);  // due, but the context has not run its wake-up
                if (!destroyed) watchdog.stop();
                EXPECT_FALSE(watchdog.fired());
            }
            io.restart();
            io.run_for(10s);  // ends as soon as the cancelled wait has run
            EXPECT_EQ(probe.expired, 0);
            EXPECT_EQ(kept.use_count(), 1);
        }
    }
}

}  // namespace
}  // namespace tarnoki::common
