// How the command link judges its connection alive: slow commands, a peer that stops reading, unanswered pings.

#include "command/cc/link_fixture.hpp"
#include "command/cc/online_monitor.hpp"
#include "command/overview/program_state_reporter.hpp"

#include <functional>

namespace tarnoki::parts::cc {
namespace {

using namespace std::chrono_literals;
using tarnoki::testing::eventually;
using tarnoki::testing::ScriptedResponse;
using ::testing::Contains;
using ::testing::Not;

class LinkLivenessTest : public LinkFixture {};

// A deployment that ends once the cloud, after a while, refuses the device's program list: a command that keeps
// the receiver busy without a Docker Engine.
constexpr const char* kSlowDeployment =
    R"({"type":"deploy:advise","data":{"deviceName":"d","buildId":"b","program":{"id":"p","name":"n",)"
    R"("imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":false}}})";

// Each command outlasts several ping periods, so the pinger waits for the receiver between any two of them and
// pings at every turn; the pongs wait in the queue behind the commands still to come.
TEST_F(LinkLivenessTest, FiveSlowCommandsQueuedTogetherAreAllHandledOnTheSameConnection) {
    cloud.on("GET", "/agent/authenticated/programs", ScriptedResponse{.status = 500, .body = "busy", .delay = 1s});
    set_mode(ConnectionMode::Online);
    start_link();
    const int id = connection();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(pulsar.send_message(id, kSlowDeployment));
    for (const auto& message_id : ids) EXPECT_TRUE(pulsar.wait_for_ack(id, message_id, 30s)) << message_id;
    EXPECT_EQ(pulsar.acknowledged_ids(id), ids);
    EXPECT_EQ(log.count_starting("ERROR: Could not get device programs."), 5u);
    EXPECT_EQ(pulsar.connections().size(), 1u);
    EXPECT_THAT(log.records(), Not(Contains("INFO: Maximum pings of 3 lost")));
}

// The service keeps the connection open but reads nothing: the acknowledgement cannot go out. Its write gives up
// within its limit, the connection is replaced, and the tasks waiting for the receiver's locks go on.
TEST_F(LinkLivenessTest, AcknowledgementToAPeerThatStopsReadingFailsInTimeAndTheLinkIsReplaced) {
    // Pings at a slow pace, so the unanswered ones cannot drop the link before the acknowledgement is tried, even
    // where reading the large frame takes long (under emulation).
    command_context.timings.pinger_pause = 5s;
    command_context.websocket.write_timeout = 1s;
    command_context.overview.docker_socket = files / "no-engine.sock";
    set_mode(ConnectionMode::Online);
    start_link();
    const auto shared_context = std::make_shared<const CommandContext>(command_context);
    runtime.spawn(periodically_check_online_state(mode, shared_context));
    runtime.spawn(cc_handler::send_program_state_to_cloud(mode, command_context.overview, 200ms));

    const int first = connection();
    pulsar.set_answer_pings(first, false);
    // An acknowledgement far larger than what the kernel buffers of both ends hold: it carries the id back.
    const std::string message_id(15'000'000, 'M');
    pulsar.send_raw_text(first, R"({"messageId":")" + message_id + R"(","payload":"eyJ0eXBlIjoidW5rbm93biJ9"})");

    ASSERT_TRUE(eventually([&] { return log.logged("ERROR: Failed to send ACK: write timed out"); }, 90s));
    ASSERT_TRUE(eventually([&] { return connection() != first; }, 30s));
    EXPECT_THAT(log.records(), Contains("INFO: Could not send a ping: connection closed"));

    const auto authorizations = [&] { return cloud.requests_to("/agent/authenticate").size(); };
    const auto reports = [&] { return log.count_starting("ERROR: Could not list the local containers: "); };
    const auto authorized_before = authorizations();
    const auto reported_before = reports();
    EXPECT_GE(reported_before, 1u);
    EXPECT_TRUE(eventually([&] { return authorizations() > authorized_before + 2; }));
    EXPECT_TRUE(eventually([&] { return reports() > reported_before + 2; }));

    // The new connection carries commands.
    const int second = connection();
    const auto message = pulsar.send_message(second, R"({"type":"unknown"})");
    EXPECT_TRUE(pulsar.wait_for_ack(second, message, 30s));
}

// The pinger alone on a connection whose pongs stop: the counter reaches the limit of three and the fourth
// unanswered ping, not the third, empties the slot; the counter keeps its value.
TEST_F(LinkLivenessTest, FourthUnansweredPingEmptiesTheSlotWithTheCounterAtFour) {
    set_mode(ConnectionMode::Online);
    const auto shared_context = std::make_shared<const CommandContext>(command_context);
    auto opened = runtime.run(common::ws::connect(runtime.executor(), pulsar.base_url() + "/direct",
                                                  command_context.websocket));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto id = pulsar.wait_for_connection("/direct", 20s);
    ASSERT_TRUE(id);
    CcLink link{mode, std::make_shared<common::Locked<std::optional<common::ws::WebSocket>>>(std::move(*opened)),
                std::make_shared<common::Locked<std::uint16_t>>(std::uint16_t{0})};
    runtime.spawn(cc_pinger(link, shared_context));
    // The slot's state, looked at between the pinger's turns.
    const auto slot_is = [&](const std::function<bool(const std::optional<common::ws::WebSocket>&)>& test) {
        auto slot = link.cc_socket->try_lock();
        return slot && test(**slot);
    };

    // Answered pings keep the counter low, with no receiver to read their pongs from the queue.
    ASSERT_TRUE(eventually([&] { return slot_is([](const auto& ws) { return ws && ws->pongs_seen() >= 5; }); }));
    {
        std::optional<common::Locked<std::uint16_t>::Guard> lost;
        ASSERT_TRUE(eventually([&] { return (lost = link.lost_pings->try_lock()).has_value(); }));
        EXPECT_LE(**lost, 1);
    }
    pulsar.set_answer_pings(*id, false);

    const auto slot_empty = [&] { return slot_is([](const auto& ws) { return !ws.has_value(); }); };
    ASSERT_TRUE(eventually(slot_empty));
    auto lost = link.lost_pings->try_lock();
    ASSERT_TRUE(lost);
    EXPECT_EQ(**lost, 4);
    EXPECT_EQ(log.count_starting("INFO: Maximum pings of 3 lost"), 1u);
}

}  // namespace
}  // namespace tarnoki::parts::cc
