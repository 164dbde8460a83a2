// The channel map and its sends, with real websocket connections to the fake publish/subscribe service.

#include "logs/channel_manager/manager.hpp"

#include "channel_fixture.hpp"

#include "common/base64.hpp"
#include "logs/send_log.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_pulsar.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tarnoki::channel_manager::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ChannelProviderErr::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An RFC 3339 timestamp, one space, then the message. The final 1 in the nanoseconds shows whether
// full precision survives the conversion to createdAt.
constexpr const char* kLine = "2024-05-01T10:00:00.000000001+00:00 ########### Deployment ID b-1 Deployed #############";
constexpr const char* kBody = "########### Deployment ID b-1 Deployed #############";

// Follows one line from send_log to the wire: the timestamp is cut off the text and sent as a
// number beside it.
TEST_F(ChannelManagerTest, LineGoesAsOnePayloadFrameOnTheProgramsChannel) {
    add_socket("program-log-channel-p1", "p1");
    ASSERT_TRUE(send("p1", kLine));

    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 20s).value();
    // The send can return before the fake service has read the frame, so the test polls for it.
    ASSERT_TRUE(tarnoki::testing::eventually([&] { return !pulsar.received_texts(id).empty(); }));
    const auto frames = pulsar.received_texts(id);
    ASSERT_EQ(frames.size(), 1u);
    const auto message = nlohmann::json::parse(frames[0]);
    ASSERT_EQ(message.size(), 1u);
    // The payload is base64 over a JSON object. 10:00:00 UTC on that day is 1714557600 seconds,
    // and with nine digits of nanoseconds it becomes 1714557600000000001.
    EXPECT_EQ(common::base64_decode(message.at("payload").get<std::string>()).value(),
              std::string(R"({"body":")") + kBody + R"(","createdAt":1714557600000000001})");
    EXPECT_FALSE(position_file("p1"));
    // ElementsAre also fixes the order and rules out extra lines: the channel's own record comes
    // first, then the one naming the program.
    EXPECT_THAT(log.records(),
                ElementsAre(std::string("DEBUG: sent PROGRAM_LOG: ") + kBody +
                                " with the timestamp: 2024-05-01T10:00:00.000000001+00:00",
                            std::string("DEBUG: Sent Docker log to cloud for program_id p1: ") + kBody));
}

TEST_F(ChannelManagerTest, ProgramWithoutAChannelIsSkippedSilently) {
    // Another program's channel keeps the map from being empty, so the skip is due to the missing
    // name alone.
    add_socket("program-log-channel-other", "other");
    EXPECT_TRUE(send("p1", kLine));
    EXPECT_THAT(log.records(), IsEmpty());
    EXPECT_FALSE(position_file("p1"));
}

// Here the name matches but the socket's program does not, which is an error and not a silent
// skip. The saved position is 1714557600 - 60 = 1714557540 seconds, written as 1714557540000000
// microseconds; the odd nanosecond is lost.
TEST_F(ChannelManagerTest, ChannelNamedForTheProgramButCarryingAnotherStoresThePosition) {
    add_socket("program-log-channel-p1", "p2");
    const auto sent = send("p1", kLine);
    ASSERT_FALSE(sent);
    // The error carries the program that was asked for, not p2, which the socket holds.
    EXPECT_EQ(sent.error(), ChannelProviderErr(Kind::NoChannelFound, "p1"));
    // The line's time less a minute, in microseconds.
    EXPECT_EQ(position_file("p1"), R"({"last_position":{"p1":{"timestamp":"1714557540000000"}},"refresh_tailing":false})");
    EXPECT_THAT(log.records(), Contains(std::string("DEBUG: Failed to send log: ") + kLine +
                                        " to channel: p1, Error: NoChannelFound(\"p1\")"));
}

// The flag starts as Current so that finding it Requested afterwards proves that the update
// changed it.
TEST_F(ChannelManagerTest, UpdateConnectsOnlyNewGrantsAndAsksForANewShipperRun) {
    *refresh->try_lock().value() = parts::cc::RefreshProgramLogs::Current;
    // The second entry repeats a name with a different address. Names alone decide what is new, so
    // the first one wins within an update, whereas initialize keeps the later socket.
    const std::vector<ChannelGrant> grants{
        {"program-log-channel", "program-log-channel-a", "a", url("/program-log-channel-a")},
        {"program-log-channel", "program-log-channel-a", "a", url("/second-a")},
        {"program-log-channel", "program-log-channel-b", "b", url("/program-log-channel-b")},
    };
    ASSERT_TRUE(update(grants));
    EXPECT_EQ(channel_names(), (std::vector<std::string>{"program-log-channel-a", "program-log-channel-b"}));
    EXPECT_EQ(*refresh->try_lock().value(), parts::cc::RefreshProgramLogs::Requested);
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: New channel with name program-log-channel-a discovered. Adding to managed list.",
                            "INFO: New channel with name program-log-channel-b discovered. Adding to managed list."));

    // Known names are left alone: nothing connects and nothing is logged.
    const auto before = pulsar.connections().size();
    // The same grants again must still succeed, with the connection count unchanged and the log
    // still at its two earlier lines.
    ASSERT_TRUE(update(grants));
    EXPECT_EQ(pulsar.connections().size(), before);
    EXPECT_EQ(log.records().size(), 2u);
}

// Grants ahead of the failing one stay connected and those behind it are not tried: c1 ends up in
// the map, c3 does not.
TEST_F(ChannelManagerTest, UpdateStopsAtTheFirstFailingGrant) {
    struct Case {
        std::string name;
        std::optional<std::vector<ChannelGrant>> grants;
        ChannelProviderErr error;
        std::vector<std::string> names;
    };
    // The second case differs from the accepted type only in its capital P, so the comparison is
    // case-sensitive, and the error text is the rejected type itself.
    const std::vector<Case> cases{
        {"no grants", std::nullopt, {Kind::NoGrants, "No channel grants found."}, {}},
        {"other type",
         std::vector<ChannelGrant>{{"program-log-channel", "c1", "a", url("/c1")},
                                   {"Program-log-channel", "c2", "b", url("/c2")},
                                   {"program-log-channel", "c3", "c", url("/c3")}},
         {Kind::UnknownWebSocketTypeReturned, "Program-log-channel"},
         {"c1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case keeps channels from an earlier one out of the names compared
        // below.
        manager->try_lock().value()->sockets = sockets::make_socket_map();
        const auto updated = update(c.grants);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), c.error);
        EXPECT_EQ(channel_names(), c.names);
    }

    // A handshake turned down with 403 surfaces as a connection error; only its kind is compared,
    // not its text.
    pulsar.refuse("/refused", 403);
    const auto refused = update(std::vector<ChannelGrant>{{"program-log-channel", "r", "a", url("/refused")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::WebSocketConnErr);
}

// Each grant answer tells the log senders which programs have a channel to wait for; a failed request, like the time
// before the first answer, tells them nothing.
TEST_F(ChannelManagerTest, GrantAnswersTellWhichChannelsAreGranted) {
    // The handle is taken once and shared, so the later updates show through it without locking
    // the manager again.
    const auto granted = manager->try_lock().value()->granted;
    EXPECT_EQ(granted->granted("program-log-channel-a"), std::nullopt);
    ASSERT_TRUE(update(std::vector<ChannelGrant>{
        {"program-log-channel", "program-log-channel-a", "a", url("/program-log-channel-a")}}));
    EXPECT_EQ(granted->granted("program-log-channel-a"), true);
    // Once an answer has arrived, a name it lacks is a definite false, no longer unknown.
    EXPECT_EQ(granted->granted("program-log-channel-b"), false);
    // A failed request also wipes what the previous answer said, so channel a goes from true back
    // to unknown.
    ASSERT_FALSE(update(std::nullopt));
    EXPECT_EQ(granted->granted("program-log-channel-a"), std::nullopt);
    // An empty list is still an answer: channel a becomes false here, not unknown as after the
    // failure.
    ASSERT_TRUE(update(std::vector<ChannelGrant>{}));
    EXPECT_EQ(granted->granted("program-log-channel-a"), false);
}

}  // namespace
}  // namespace tarnoki::channel_manager::manager
