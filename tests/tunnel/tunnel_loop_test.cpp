/*
 * Exercises the life of the tunnel: authorization, connecting a consumer and a producer, serving
 * requests, and reconnecting after a loss. Requests enter through the consumer connection, are
 * acknowledged there, go to the local HTTP service, and leave as replies on the producer
 * connection. The two connections form a pair, so losing either one leads to a new pair. Tests
 * register the local answers, call start() and wait_connected(), then act and poll. After a
 * reconnect they call wait_connected(2), which also replaces the stored connection ids.
 */
#include "tunnel_loop_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarnoki::parts::orvanta {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;  // the fixture and the peers' names
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

TEST_F(TunnelLoopTest, ConnectsBothSidesWithTheExactUrlsAndLogsTopicsNeverTokens) {
    start();
    wait_connected();
    const auto all = pulsar.connections();
    // Must hold before the entries are indexed. It also shows that one attempt opens exactly one
    // connection for each side, the consumer first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].target,
              "/orvanta-requests-agent-1/agent-agent-1?token=consumer%20token%2F%2B%3D&subscriptionType=Failover");
    EXPECT_EQ(all[1].target, "/orvanta-upstream?token=producer%26token");
    EXPECT_TRUE(log.logged("INFO: Orvanta tunnel starting for agent_id=agent-1"));
    EXPECT_TRUE(log.logged("INFO: Orvanta tunnel connecting consumer=orvanta-requests-agent-1 producer=orvanta-upstream"));
    for (const auto& record : log.records()) {
        // Both test tokens contain this word, and so does the query parameter, so one search
        // covers them all. It also means that a new log line with the word token in it fails here,
        // however harmless.
        EXPECT_EQ(record.find("token"), std::string::npos) << record;
        EXPECT_EQ(record.find("wss://"), std::string::npos) << record;
    }
}

TEST_F(TunnelLoopTest, WaitsWithoutAnyNetworkCallWhileAutonomous) {
    start(cc::ConnectionMode::Autonomous);
    // Waiting for the third line shows that the task went round its loop repeatedly, so the two
    // empty lists below cover more than its first moment.
    ASSERT_TRUE(eventually([&] { return log.logged("DEBUG: Orvanta tunnel: autonomous mode, waiting...", 3); }, kWait));
    EXPECT_THAT(cloud.requests(), IsEmpty());
    EXPECT_THAT(pulsar.connections(), IsEmpty());
    set_mode(cc::ConnectionMode::Online);
    wait_connected();
    // An established tunnel stays up when the agent turns autonomous.
    set_mode(cc::ConnectionMode::Autonomous);
    const auto request = pulsar.send_message(consumer, request_message("r-1", "GET", "/hello"));
    local.on("GET", "/hello", ScriptedResponse{.status = 200, .body = "hi"});
    ASSERT_TRUE(eventually([&] { return replies().size() == 1; }, kWait));
    EXPECT_TRUE(pulsar.wait_for_ack(consumer, request, kWait));
}

// The waits are measured between authorization requests as the fake cloud receives them.
TEST_F(TunnelLoopTest, RefusedAuthorizationsWaitOneTwoAndFourSecondsAndAConnectionResetsTheBackOff) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    cloud.on("POST", "/agent/authenticate", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        asked.push_back(std::chrono::steady_clock::now());
        // The size is checked after the push, so requests one to three are refused and the fourth
        // succeeds, which leaves three gaps to measure.
        if (asked.size() <= 3) return ScriptedResponse{.status = 401, .body = "no"};
        return ScriptedResponse{.status = 200, .body = authorized_body()};
    });
    start();
    wait_connected();
    EXPECT_EQ(log.count("ERROR: Orvanta tunnel: auth failed, retrying..."), 3u);
    {
        // The block ends the lock before the reconnect below. The handler takes the same mutex,
        // and holding it here would block any further authorization.
        std::lock_guard lock(mutex);
        ASSERT_EQ(asked.size(), 4u);
        const std::chrono::milliseconds expected[] = {1000ms, 2000ms, 4000ms};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto gap = asked[i + 1] - asked[i];
            EXPECT_GE(gap, expected[i]) << i;
            // The windows are 1000 to 1900 ms, 2000 to 3900 ms and 4000 to 7900 ms. The upper ends
            // leave room for a slow machine without letting a skipped step pass.
            EXPECT_LT(gap, expected[i] * 2 - 100ms) << i;  // not the next step of the doubling
        }
    }
    pulsar.send_close(consumer);
    // The last wait was 4 seconds, so 1s in this line shows that the successful connection reset
    // the doubling.
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Orvanta tunnel disconnected, reconnecting in 1s..."); }, kWait));
    EXPECT_TRUE(log.logged("INFO: Orvanta tunnel: consumer closed"));
    wait_connected(2);
}

TEST_F(TunnelLoopTest, AProducerThatCannotConnectDropsTheConsumerAndTheNextAttemptConnectsBothAgain) {
    pulsar.refuse("/orvanta-upstream", 503);
    start();
    // The refusal is lifted only after the first failure is logged, and before the next attempt; a
    // second refused attempt would add two more connections to the four expected below.
    ASSERT_TRUE(eventually([&] { return log.count_starting("ERROR: Orvanta tunnel: producer connect failed: ") == 1; }, kWait));
    pulsar.accept("/orvanta-upstream");
    wait_connected();
    const auto all = pulsar.connections();
    // The refused handshake is counted too: consumer and producer of the failed attempt at 0 and
    // 1, those of the successful one at 2 and 3.
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i : {0u, 2u}) EXPECT_TRUE(all[i].target.starts_with("/orvanta-requests-agent-1/")) << i;
    for (std::size_t i : {1u, 3u}) EXPECT_TRUE(all[i].target.starts_with("/orvanta-upstream?")) << i;
    // The consumer of the failed attempt was already open and has to be closed, or it would linger
    // beside the new one. Closing takes a moment, hence the polling.
    EXPECT_TRUE(eventually([&] { return !pulsar.connections().at(0).open; }, kWait));
    EXPECT_EQ(log.count("INFO: Orvanta tunnel connected"), 1u);
}

TEST_F(TunnelLoopTest, AClosedProducerMakesBothSidesReconnect) {
    start();
    wait_connected();
    // Kept because wait_connected(2) overwrites consumer with the id of the new connection.
    const int old_consumer = consumer;
    pulsar.send_close(producer);
    ASSERT_TRUE(eventually([&] { return log.logged("ERROR: Orvanta tunnel: producer connection lost, reconnecting"); }, kWait));
    EXPECT_TRUE(log.logged("WARN: Orvanta tunnel: producer received Close frame: code 1000"));
    EXPECT_TRUE(eventually([&] { return log.logged("INFO: Orvanta tunnel disconnected, reconnecting in 1s..."); }, kWait));
    wait_connected(2);
    EXPECT_EQ(connections_to("/orvanta-requests-"), 2u);
    EXPECT_NE(consumer, old_consumer);
    // Only the producer was closed by the service, so this shows the tunnel itself giving up the
    // consumer that still worked.
    EXPECT_TRUE(eventually([&] { return !pulsar.connections().at(static_cast<std::size_t>(old_consumer - 1)).open; }, kWait));
    // The new connection serves.
    local.on("GET", "/after", ScriptedResponse{.status = 204});
    pulsar.send_message(consumer, request_message("r-2", "GET", "/after"));
    ASSERT_TRUE(eventually([&] { return replies().count("r-2") == 1; }, kWait));
    EXPECT_EQ(replies().at("r-2").at("status"), 204);
}

TEST_F(TunnelLoopTest, AClosedConsumerReconnectsAndTheOldWriterFinishesOnItsOwn) {
    // The delay is longer than the one-second reconnect pause, so the reply is still outstanding
    // when the tunnel starts to connect again.
    local.on("GET", "/slow", ScriptedResponse{.status = 200, .body = "late", .delay = 1500ms});
    start();
    wait_connected();
    const int old_producer = producer;
    pulsar.send_message(consumer, request_message("r-slow", "GET", "/slow"));
    // The request must have reached the local service before the consumer is closed, otherwise
    // there would be nothing in flight.
    ASSERT_TRUE(local.wait_for_requests(1, kWait));
    pulsar.send_close(consumer);
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Orvanta tunnel: consumer closed"); }, kWait));
    wait_connected(2);
    // The reply of the request in flight leaves on the old producer connection, then that writer ends.
    ASSERT_TRUE(eventually([&] { return replies().count("r-slow") == 1; }, kWait));
    EXPECT_EQ(pulsar.received_texts(old_producer).size(), 1u);
    EXPECT_TRUE(eventually([&] { return log.logged("DEBUG: Orvanta tunnel: all writer senders dropped"); }, kWait));
    // A writer that ends because nobody can send to it any more is a normal finish and must not be
    // reported as a lost connection.
    EXPECT_FALSE(log.logged("ERROR: Orvanta tunnel: producer connection lost, reconnecting"));
}

TEST_F(TunnelLoopTest, PingsTheConsumerEveryPeriodAndAnswersItsPings) {
    // Set before start(), which copies the context. At 200 ms the three pings awaited below take
    // well under a second.
    tunnel.timings.consumer_ping_period = 200ms;
    start();
    wait_connected();
    pulsar.send_ping(consumer, "are you there");
    ASSERT_TRUE(eventually([&] { return pulsar.pings_received(consumer) >= 3; }, kWait));
    ASSERT_TRUE(eventually([&] { return !pulsar.pongs_received(consumer).empty(); }, kWait));
    // A WebSocket pong has to carry the same data as the ping it answers.
    EXPECT_EQ(pulsar.pongs_received(consumer).front(), "are you there");
    EXPECT_EQ(pulsar.pings_received(producer), 0u);  // its own period is a minute
    EXPECT_EQ(log.count_starting("INFO: Orvanta tunnel disconnected"), 0u);
}

TEST_F(TunnelLoopTest, AcknowledgesBeforeTheLocalServiceSeesTheRequestAndRepliesWithTheRequestIdAsContext) {
    std::atomic<std::size_t> acks_when_asked{0};
    local.on("GET", "/hello", [&](const RecordedRequest& request) {
        // Taken while the local service is handling the request, and therefore before any reply
        // exists. A count of 1 at this point proves that the acknowledgement did not wait for the
        // answer.
        acks_when_asked = pulsar.acknowledged_ids(consumer).size();
        return ScriptedResponse{.status = 200, .headers = {{"X-Answer", "yes"}}, .body = "hello " + request.header("x-test")};
    });
    local.on("POST", "/echo", [](const RecordedRequest& request) {
        return ScriptedResponse{.status = 201, .body = "got " + request.body};
    });
    start();
    wait_connected();
    // The quotes in the id must survive the message, the reply and the context of the frame, each
    // of which is JSON.
    const auto get_id = pulsar.send_message(consumer, request_message("req \"1\"", "GET", "/hello"));
    ASSERT_TRUE(eventually([&] { return replies().size() == 1; }, kWait));
    // Sent only after the first reply, so the order of the acknowledgements is fixed. The method
    // is in lower case and must still reach the POST handler.
    const auto post_id = pulsar.send_message(consumer, request_message("req-2", "post", "/echo", "a body"));
    ASSERT_TRUE(eventually([&] { return replies().size() == 2; }, kWait));

    EXPECT_EQ(acks_when_asked.load(), 1u);
    EXPECT_THAT(pulsar.acknowledged_ids(consumer), ElementsAre(get_id, post_id));
    const auto all = replies();
    EXPECT_EQ(all.at("req \"1\"").at("status"), 200);
    EXPECT_EQ(body_of(all.at("req \"1\"")), "hello 1");
    // The local service sent X-Answer; the reply carries the name in lower case.
    EXPECT_EQ(all.at("req \"1\"").at("headers").at("x-answer"), "yes");
    EXPECT_EQ(all.at("req-2").at("status"), 201);
    EXPECT_EQ(body_of(all.at("req-2")), "got a body");
    std::set<std::string> contexts;
    for (const auto& text : pulsar.received_texts(producer)) contexts.insert(Json::parse(text).at("context").get<std::string>());
    EXPECT_EQ(contexts, (std::set<std::string>{"req \"1\"", "req-2"}));

    // Frames reach the log only as their message id and length.
    EXPECT_EQ(log.count_starting("DEBUG: Orvanta tunnel: raw frame: messageId=" + get_id + " ("), 1u);
    for (const auto& record : log.records()) EXPECT_EQ(record.find("\"payload\""), std::string::npos) << record;
}

TEST_F(TunnelLoopTest, UnreadableFramesAreSkippedUnacknowledgedAndResponsesDroppedSilently) {
    local.on("GET", "/ok", ScriptedResponse{.status = 200, .body = "fine"});
    start();
    wait_connected();
    // This frame has no message id, so there is nothing to acknowledge, and its log line gives
    // only the length of 15 bytes.
    pulsar.send_raw_text(consumer, "not json at all");
    const auto response_id =
        pulsar.send_message(consumer, R"({"type":"response","request_id":"x","status":200,"headers":{}})");
    const auto request_id = pulsar.send_message(consumer, request_message("r-ok", "GET", "/ok"));
    // The good request is sent last, so its reply shows that the tunnel went on past the two
    // frames before it.
    ASSERT_TRUE(eventually([&] { return replies().size() == 1; }, kWait));
    // The response is acknowledged although nothing is done with it, while the unreadable frame
    // leaves no entry. The single local request confirms that the response was not forwarded.
    EXPECT_THAT(pulsar.acknowledged_ids(consumer), ElementsAre(response_id, request_id));
    EXPECT_EQ(local.requests().size(), 1u);
    EXPECT_TRUE(log.logged("DEBUG: Orvanta tunnel: raw frame: (15 bytes)"));
    EXPECT_EQ(log.count_starting("WARN: Orvanta tunnel: failed to unwrap message: "), 1u);
    EXPECT_EQ(log.count_starting("INFO: Orvanta tunnel disconnected"), 0u);
}

TEST_F(TunnelLoopTest, TwoHundredSlowRequestsAtOnceAreAllAnswered) {
    local.on("GET", "/slow", ScriptedResponse{.status = 200, .body = "slow", .delay = 500ms});
    start();
    wait_connected();
    for (int i = 0; i < 200; ++i) pulsar.send_message(consumer, request_message("r" + std::to_string(i), "GET", "/slow"));
    // The replies are keyed by request id, so 200 entries mean that no request was lost. The limit
    // covers even the 100 seconds that 200 delays of 500 ms would take one after another.
    ASSERT_TRUE(eventually([&] { return replies().size() == 200; }, std::chrono::seconds(120)));
    for (const auto& [id, reply] : replies()) {
        EXPECT_EQ(reply.at("status"), 200) << id;
        EXPECT_EQ(body_of(reply), "slow") << id;
    }
    EXPECT_EQ(pulsar.acknowledged_ids(consumer).size(), 200u);
}

TEST_F(TunnelLoopTest, ABodyTooLargeForAFrameIsAnsweredWith502) {
    // 40 MiB is 41,943,040 bytes. Base64 is applied to the body and again to the whole message,
    // each time adding a third, so the frame would pass 74 million characters.
    local.on("GET", "/big", ScriptedResponse{.status = 200, .body = std::string(40u << 20, 'x')});
    start();
    wait_connected();
    pulsar.send_message(consumer, request_message("r-big", "GET", "/big"));
    ASSERT_TRUE(eventually([&] { return replies().count("r-big") == 1; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(log.records());
    // The requester gets an answer under its own id instead of waiting for one that cannot be
    // sent.
    EXPECT_EQ(replies().at("r-big").at("status"), 502);
    EXPECT_TRUE(replies().at("r-big").at("body").is_null());
}

TEST_F(TunnelLoopTest, AnEmptyAgentIdStopsTheTunnelForGood) {
    // Replaces the agent configuration before the task starts, since the task decides at its start
    // whether to run.
    files.write("config/default.yml", "agent_id: \"\"\nagent_secret: s\n");
    // start() is not used because it only spawns the task. Here the coroutine yields true after
    // orvanta_tunnel_task() returns, so the result proves that the task ended rather than retried.
    // The lambda takes parameters instead of captures: they are kept in the coroutine's own frame,
    // while captures would die with the temporary lambda.
    const bool returned = runtime.run(
        [](cc::SharedConnectionMode mode, std::shared_ptr<const TunnelContext> context) -> boost::asio::awaitable<bool> {
            co_await orvanta_tunnel_task(mode, context);
            co_return true;
        }(cc::make_connection_mode(), std::make_shared<const TunnelContext>(tunnel)),
        kWait);
    EXPECT_TRUE(returned);
    EXPECT_THAT(log.records(), Contains("ERROR: Orvanta tunnel: no agent_id configured, not starting"));
    // Not even an authorization was requested, so the id is checked before any network call.
    EXPECT_THAT(cloud.requests(), IsEmpty());
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
