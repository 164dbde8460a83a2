// The command link's connector, pinger and receiver against real peers.

#include "command/cc/link_fixture.hpp"

#include "command/cc/command_control.hpp"
#include "common/base64.hpp"

#include <nlohmann/json.hpp>

#include <regex>

namespace tarnoki::parts::cc {
namespace {

using namespace std::chrono_literals;
using tarnoki::testing::eventually;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

using LinkTest = LinkFixture;

TEST_F(LinkTest, ConnectsOnlineWithAFreshSubscriptionAndTheTokenEncoded) {
    set_mode(ConnectionMode::Online);
    start_link();
    const int id = connection();
    // Connection ids count from one, while the list of connections starts at index zero.
    const auto target = pulsar.connections().at(static_cast<std::size_t>(id - 1)).target;
    // The fixture's token "a+b/c=d&e f" must arrive as a%2Bb%2Fc%3Dd%26e+f. The subscription name
    // is random, so the pattern fixes just its alphabet and length.
    EXPECT_TRUE(std::regex_match(target, std::regex("/ws/v2/consumer/persistent/velkora/agents/cc-1/[A-Za-z0-9]{10}"
                                                    R"(\?subscriptionType=Key_Shared&receiverQueueSize=50&)"
                                                    R"(token=a%2Bb%2Fc%3Dd%26e\+f)")))
        << target;
    // The service can see the connection before the link has logged it, so wait for the last of
    // the three lines before taking the copy.
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Websocket connection created successfully"); }));
    const auto records = log.records();
    const std::vector<std::string> expected{
        "INFO: Reconnecting",
        "INFO: Connecting to command and control channel " + std::string(kChannel) + " at " + pulsar.base_url(),
        "INFO: Websocket connection created successfully"};
    // Other records may come before the first "Reconnecting"; from there on the three lines must
    // follow one another directly.
    auto first = std::find(records.begin(), records.end(), expected[0]);
    ASSERT_NE(first, records.end());
    EXPECT_THAT(std::vector<std::string>(first, first + 3), ElementsAreArray(expected));
    // The URL carries the token, so no log record may contain it.
    for (const auto& record : records) EXPECT_EQ(record.find(kToken), std::string::npos) << record;
}

// Nothing sets the mode at first, so the link runs with the one make_connection_mode gave it. One
// second is about ten of the connector's 100 ms pauses, time enough for a wrong attempt to show.
// Going online afterwards proves that the loop was running all along and that the silence came
// from the mode.
TEST_F(LinkTest, AutonomousMeansNoConnectionAndNoLogLines) {
    start_link();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(pulsar.connections().empty());
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_THAT(log.records(), Not(Contains("INFO: Reconnecting")));
    set_mode(ConnectionMode::Online);
    connection();
    EXPECT_THAT(log.records(), Contains("INFO: Reconnecting"));
}

TEST_F(LinkTest, RefusedAuthorizationOrConnectionIsLoggedAndRetried) {
    // Replaces the accepting answer the fixture's constructor scripted, and must do so before the
    // link starts, or the first attempt could succeed.
    authorize(false);
    set_mode(ConnectionMode::Online);
    start_link();
    // A second request shows that the link tries again after a refusal instead of giving up.
    ASSERT_TRUE(eventually([&] {
        return cloud.requests_to("/agent/authenticate").size() >= 2 &&
               log.logged("ERROR: Cannot connect to API to open command and control link.");
    }));
    EXPECT_TRUE(pulsar.connections().empty());

    // The websocket refusal is in place before authorization succeeds again; the other way round,
    // the link could connect in between and never log the error.
    pulsar.refuse("/", 403);
    authorize(true);
    // The reason after the colon varies, so the record is matched by its start.
    ASSERT_TRUE(eventually([&] {
        for (const auto& record : log.records()) {
            if (record.starts_with("ERROR: Could not create web socket connection: ")) return true;
        }
        return false;
    }));
}

// One frame sent to the link, with the log record and the acknowledgement it should lead to.
struct FrameCase {
    std::string name;
    bool raw;              // sent as the whole frame, not as a payload
    std::string content;   // the frame, or the payload's bytes
    std::string expected;  // a record it must log; empty for none
    bool acknowledged;
};

TEST_F(LinkTest, EveryFrameIsHandledInOrderAndOnlyCommandsWithAStringTypeButRemovalAreAcknowledged) {
    // The base64 and UTF-8 rows have no expected record because those messages end in variable
    // detail; they are matched by prefix further down. An unreadable command of a known type is
    // still acknowledged, except for removal.
    const std::vector<FrameCase> cases{
        {"unsupported", false, R"({"type":"request:Start-program","data":{}})",
         "ERROR: A message with an unsupported type arrived.", true},
        {"stop without data", false, R"({"type":"request:stop-program"})",
         "ERROR: Got an advisory to stop a program but could not deserialize the request.", true},
        {"start with a number", false, R"({"type":"request:start-program","data":{"programId":7}})",
         "ERROR: Got an advisory to start a program but could not deserialize the request.", true},
        {"deploy unreadable", false, R"({"type":"deploy:advise","data":{"buildId":"b"}})",
         "ERROR: Got an advisory to start deployment but could not deserialize the request.", true},
        {"remove unreadable", false, R"({"type":"request:remove-program","data":[]})",
         "ERROR: Got an advisory to remove a docker program but could not deserialize the request.", false},
        {"type is a number", false, R"({"type":5})", "", false},
        {"array payload", false, R"([{"type":"x"}])", "", false},
        {"payload not json", false, "nope", "ERROR: A malformed message arrived.", false},
        {"payload not utf8", false, "{\"type\":\"\xff\"}", "", false},
        {"bad base64", true, R"({"messageId":"bad-1","payload":"e30"})", "", false},
        {"frame not json", true, "hello", "INFO: Unable to decode JSON", false},
    };
    set_mode(ConnectionMode::Online);
    start_link();
    const int id = connection();
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        if (c.raw) {
            pulsar.send_raw_text(id, c.content);
            // An empty id keeps ids in step with cases, since a raw frame gets none from
            // send_message.
            ids.emplace_back();
        } else {
            ids.push_back(pulsar.send_message(id, c.content));
        }
    }
    // The link handles frames one at a time, so once this one is acknowledged every earlier one was handled.
    const auto last = pulsar.send_message(id, R"({"type":"end of test"})");
    ASSERT_TRUE(pulsar.wait_for_ack(id, last, 30s));

    const auto acked = pulsar.acknowledged_ids(id);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);

        // Raw frames have an empty id here and count as not acknowledged. An acknowledgement sent
        // for "bad-1" after all would show in the total at the end.
        const bool was_acked = !ids[i].empty() && std::find(acked.begin(), acked.end(), ids[i]) != acked.end();
        EXPECT_EQ(was_acked, cases[i].acknowledged);
        if (!cases[i].expected.empty()) {
            EXPECT_THAT(log.records(), Contains(cases[i].expected));
        }
    }
    // Each line follows its acknowledgement's write: the last one may still be on its way.
    const auto sent_acks = [&] {
        const auto lines = log.records();
        return std::count(lines.begin(), lines.end(), "INFO: Sent ACK for message");
    };
    // Five are the first four cases and the closing "end of test" message; the unreadable removal
    // is the first case without one.
    EXPECT_TRUE(eventually([&] { return sent_acks() == 5; })) << sent_acks();
    const auto records = log.records();
    bool base64_error = false;
    bool utf8_error = false;
    for (const auto& record : records) {
        base64_error |= record.starts_with("INFO: Error: Message envelope base64 decode error: ");
        utf8_error |= record.starts_with("INFO: Error: Could not convert decoded bytes to utf8: ");
    }
    EXPECT_TRUE(base64_error);
    EXPECT_TRUE(utf8_error);
    // The exact total also catches an acknowledgement for an id that no case was given.
    EXPECT_EQ(acked.size(), 5u);
}

// Nesting too deep to read is a parse error, found before anything is built from it; the link carries on.
TEST_F(LinkTest, DeeplyNestedCommandsAreRefusedAndTheLinkCarriesOn) {
    set_mode(ConnectionMode::Online);
    start_link();
    const int id = connection();
    // 1,048,576 opening brackets and as many closing ones: about 2 MB of well-formed JSON, refused
    // for its depth alone.
    const std::string deep = std::string(1u << 20, '[') + std::string(1u << 20, ']');
    pulsar.send_message(id, deep);
    // A readable envelope and command, with a deep member beside them.
    pulsar.send_raw_text(id, R"({"messageId":"deep-1","payload":")" + common::base64_encode(R"({"type":"x"})") +
                                 R"(","extra":)" + deep + "}");
    // Sent last, so its acknowledgement shows that both deep frames were dealt with and that the
    // receiver survived them.
    const auto last = pulsar.send_message(id, R"({"type":"end of test"})");
    ASSERT_TRUE(pulsar.wait_for_ack(id, last, 60s));
    // "deep-1" is missing here although its messageId and payload are fine by themselves: the deep
    // extra member makes the whole envelope unreadable. So the two frames fail at different
    // stages, the first as a malformed message and the second as a frame that is not decoded.
    EXPECT_EQ(pulsar.acknowledged_ids(id), std::vector<std::string>{last});
    EXPECT_THAT(log.records(), Contains("ERROR: A malformed message arrived."));
    EXPECT_THAT(log.records(), Contains("INFO: Unable to decode JSON"));
    // The link carried on with the same connection, not by way of a new one.
    EXPECT_EQ(pulsar.connections().size(), 1u);
}

// However many channels are granted and however slowly they answer, the command link comes up at once; the first
// 128 grants in the list's order are connected, and every pass says how many were left out.
TEST_F(LinkTest, ManyGrantsNeitherHoldTheLinkBackNorAllConnect) {
    constexpr int kGrants = 1500;
    nlohmann::json grants = nlohmann::json::array();
    for (int i = 0; i < kGrants; ++i) {
        const std::string program = "p" + std::to_string(i);
        // The number in each name is its place in the list, which lets the end of the test check
        // that the first 128 were chosen and not just some 128.
        grants.push_back({{"url", pulsar.base_url() + "/logs/" + program},
                          {"channelName", "program-log-channel-" + program},
                          {"channelType", {{"type", "program-log-channel"}, {"programId", program}}}});
    }
    cloud.on("GET", "/agent/authenticated/web-socket-channels",
             tarnoki::testing::ScriptedResponse{.status = 200, .body = grants.dump()});
    // Set before the controller starts, so that no log channel can open until the release below.
    pulsar.hold("/logs/");
    // A held handshake is never given up here: before, the link waited for it.
    command_context.websocket.connect_timeout = 10min;
    // Short, so that several passes, each with its warning, fit into the test.
    command_context.channel_timings.refresh_period = 300ms;
    command_context.docker_socket = files / "no-engine.sock";
    command_context.overview.docker_socket = files / "no-engine.sock";
    command_context.docker.programs_directory = files / "programs";
    CommandControl control(runtime.executor(), std::make_shared<const CommandContext>(command_context));
    // Spawned rather than run to its end, because the test has to go on and release the handshakes
    // meanwhile. Nothing here calls set_mode: the link must come up through initialize alone.
    runtime.spawn(control.initialize(mode, refresh));

    const int link = connection();
    const auto message = pulsar.send_message(link, R"({"type":"unknown"})");
    EXPECT_TRUE(pulsar.wait_for_ack(link, message, 30s));
    const auto channels = [&] {
        std::vector<std::string> open;
        for (const auto& c : pulsar.connections()) {
            // Drops the six characters of "/logs/", so "/logs/p7" becomes "p7". The command link's
            // own connection has another path and is left out.
            if (c.open && c.target.starts_with("/logs/")) open.push_back(c.target.substr(6));
        }
        return open;
    };
    // The command was acknowledged while not one log channel was open, so the link did not wait
    // for them.
    EXPECT_TRUE(channels().empty());

    pulsar.release("/logs/");
    // 1500 grants less the 128 connected leave 1372.
    const std::string warning = "WARN: 1372 channel grants left out: at most 128 log channels are connected.";
    const auto warnings = [&] { return log.count(warning); };
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Channel manager initialized successfully."); }, 180s));
    EXPECT_GE(warnings(), 1u);
    // Three warnings show that later passes repeat it, not just the first.
    ASSERT_TRUE(eventually([&] { return warnings() >= 3u; }, 60s));
    std::vector<std::string> expected;
    for (int i = 0; i < 128; ++i) expected.push_back("p" + std::to_string(i));
    auto connected = channels();
    // Channels may open in any order, and as text "p10" sorts before "p2", so both lists are
    // sorted the same way before they are compared.
    std::sort(connected.begin(), connected.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(connected, expected);
}

TEST_F(LinkTest, SixCommandsSentAtOnceAreAllHandledAndAcknowledged) {
    set_mode(ConnectionMode::Online);
    start_link();
    const int id = connection();
    std::vector<std::string> ids;
    // The types run from "unknown:0" to "unknown:5": unsupported, so no command does any work, yet
    // each is acknowledged.
    for (int i = 0; i < 6; ++i) ids.push_back(pulsar.send_message(id, R"({"type":"unknown:)" + std::to_string(i) + "\"}"));
    for (const auto& message_id : ids) EXPECT_TRUE(pulsar.wait_for_ack(id, message_id, 30s)) << message_id;
    // Compares the order too: acknowledgements come back in the order the commands were sent.
    EXPECT_EQ(pulsar.acknowledged_ids(id), ids);
    // Still the first connection: nothing was lost to a reconnection.
    EXPECT_EQ(pulsar.connections().size(), 1u);
}

TEST_F(LinkTest, AnsweredPingsKeepTheConnection) {
    // A second apart, so that only a receiver stalled for three seconds would miss the pongs on a busy machine.
    command_context.timings.pinger_pause = 1s;
    set_mode(ConnectionMode::Online);
    // start_link copies command_context, so a changed setting has to be in place before this call.
    start_link();
    const int id = connection();
    // More pings than may go unanswered in a row.
    ASSERT_TRUE(eventually([&] { return pulsar.pings_received(id) >= 6; }, 60s));
    EXPECT_EQ(pulsar.connections().size(), 1u);
    EXPECT_THAT(log.records(), Not(Contains("INFO: Maximum pings of 3 lost")));
}

// At the fixture's 250 ms between pings, four unanswered ones take about a second. The replacement
// must be a full new start, with another authorization and another subscription name, not a
// reopening of the old URL.
TEST_F(LinkTest, FourthUnansweredPingDropsTheConnectionAndANewSubscriptionFollows) {
    set_mode(ConnectionMode::Online);
    start_link();
    const int first = connection();
    pulsar.set_answer_pings(first, false);
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Maximum pings of 3 lost"); }));
    ASSERT_TRUE(eventually([&] { return connection() != first; }));
    const auto connections = pulsar.connections();
    // Takes the last path segment: "/agents/cc-1/Ab3?token=x" gives "Ab3". The search for the
    // slash starts at the question mark and goes backwards, so the query cannot mislead it.
    const auto subscription = [](const std::string& target) {
        return target.substr(0, target.find('?')).substr(target.rfind('/', target.find('?')) + 1);
    };
    EXPECT_NE(subscription(connections.at(0).target), subscription(connections.back().target));
    EXPECT_GE(cloud.requests_to("/agent/authenticate").size(), 2u);

    // Commands reach the new connection.
    const int second = connection();
    const auto message = pulsar.send_message(second, R"({"type":"unknown"})");
    EXPECT_TRUE(pulsar.wait_for_ack(second, message, 30s));
}

TEST_F(LinkTest, DroppedConnectionIsFoundByThePingerAndReplaced) {
    set_mode(ConnectionMode::Online);
    start_link();
    const int first = connection();
    pulsar.drop(first);
    ASSERT_TRUE(eventually([&] { return connection() != first; }));
    bool reported = false;
    for (const auto& record : log.records()) {
        // A dropped connection can show itself in two ways, as a ping that cannot be written or as
        // pings without an answer. Which comes first depends on timing, so either record will do.
        reported |= record.starts_with("INFO: Could not send a ping: ") || record == "INFO: Maximum pings of 3 lost";
    }
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace tarnoki::parts::cc
