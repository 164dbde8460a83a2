// The online monitor against the fake cloud: the mode it sets, the lines it writes and the refreshes it starts.

#include "command/cc/link_fixture.hpp"
#include "command/cc/online_monitor.hpp"

#include <atomic>

namespace tarnoki::parts::cc {
namespace {

using namespace std::chrono_literals;
using tarnoki::testing::eventually;
using tarnoki::testing::RecordedRequest;
using tarnoki::testing::ScriptedResponse;

// Runs the monitor coroutine on a background runtime against a scripted cloud that answers
// authentication with 200 or 503, depending on `accepted`. Tests flip that flag, then poll the
// request count, the shared mode and the captured log until the monitor has reacted. Waiting for
// more requests after a switch gives a wrong extra line or refresh time to appear. Settings must
// be changed before start_monitor, which copies the command context.
class MonitorTest : public LinkFixture {
protected:
    MonitorTest() {
        cloud.on("POST", "/agent/authenticate", [this](const RecordedRequest&) {
            if (accepted) return ScriptedResponse{.status = 200, .body = R"({"commandAndControlChannel":{"channel":"c",)"
                                                                          R"("token":"t"},"orvantaTunnel":)"
                                                                          R"({"consumerToken":"c","producerToken":"p"}})"};
            return ScriptedResponse{.status = 503, .body = "down"};
        });
    }

    void start_monitor() {
        runtime.spawn(periodically_check_online_state(mode, std::make_shared<const CommandContext>(command_context)));
    }

    // Spins on the non-blocking lock, which the monitor may hold at that moment, and lets go of it
    // as soon as the value is read. A test that itself holds the mode would loop here forever.
    ConnectionMode current_mode() {
        for (;;) {
            if (auto value = mode->try_lock()) return **value;
            std::this_thread::sleep_for(1ms);
        }
    }

    // The monitor's own lines and the refreshes' first lines, in order.
    std::vector<std::string> transitions() const {
        std::vector<std::string> out;
        for (const auto& record : log.records()) {
            // Unrelated log lines are dropped so that tests can compare the whole list exactly.
            if (record.find("Transitioning") != std::string::npos ||
                record == "INFO: Initiating request to get latest Wireguard config.") {
                out.push_back(record);
            }
        }
        return out;
    }

    std::size_t authorizations() const { return cloud.requests_to("/agent/authenticate").size(); }

    std::atomic<bool> accepted{false};
};

constexpr const char* kToOnline = "INFO: Transitioning from autonomous mode to online mode.";
constexpr const char* kToAutonomous = "INFO: Transitioning from online mode to autonomous mode.";
constexpr const char* kRefresh = "INFO: Initiating request to get latest Wireguard config.";

TEST_F(MonitorTest, EachSwitchLogsOnceAndOnlyTheSwitchToOnlineStartsOneRefresh) {
    start_monitor();
    ASSERT_TRUE(eventually([&] { return authorizations() >= 3; })) << ::testing::PrintToString(log.records()) << cloud.requests().size();
    EXPECT_EQ(current_mode(), ConnectionMode::Autonomous);
    EXPECT_TRUE(transitions().empty());  // failing while autonomous says nothing

    accepted = true;
    ASSERT_TRUE(eventually([&] { return current_mode() == ConnectionMode::Online; })) << ::testing::PrintToString(log.records()) << authorizations();
    // Counted from after the switch, so the three further requests are made while already online
    // and must add neither a line nor a refresh.
    auto seen = authorizations();
    ASSERT_TRUE(eventually([&] { return authorizations() >= seen + 3; }));
    EXPECT_EQ(transitions(), (std::vector<std::string>{kToOnline, kRefresh}));

    accepted = false;
    ASSERT_TRUE(eventually([&] { return current_mode() == ConnectionMode::Autonomous; }));
    accepted = true;
    ASSERT_TRUE(eventually([&] { return current_mode() == ConnectionMode::Online; }));
    seen = authorizations();
    ASSERT_TRUE(eventually([&] { return authorizations() >= seen + 2; }));
    // The list spans the whole test: two lines from the first switch, one for the loss with no
    // refresh, then two again, five in all.
    EXPECT_EQ(transitions(), (std::vector<std::string>{kToOnline, kRefresh, kToAutonomous, kToOnline, kRefresh}));
}

TEST_F(MonitorTest, FirstTickIsAtOnce) {
    // A first tick after one period would never come within the wait.
    command_context.timings.monitor_period = 24h;
    start_monitor();
    ASSERT_TRUE(eventually([&] { return authorizations() >= 1; }, 60s));
}

TEST_F(MonitorTest, ALongHolderOfTheModeDelaysButNeverStarvesTheMonitor) {
    accepted = true;
    auto held = mode->try_lock();
    ASSERT_TRUE(held.has_value());
    start_monitor();
    ASSERT_TRUE(eventually([&] { return authorizations() >= 1; }));
    // The cloud has been asked by now, but no switch may be logged while the mode is still locked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(transitions().empty());
    // Must come before current_mode, which could not get the lock while this test holds it.
    held.reset();
    ASSERT_TRUE(eventually([&] { return current_mode() == ConnectionMode::Online; }));
}

}  // namespace
}  // namespace tarnoki::parts::cc
