// Start-up of the channel manager, batch sends and the three channel tasks, against the fake publish/subscribe
// service playing the channels.

#include "logs/channel_manager/tasks.hpp"
#include "logs/log_positions.hpp"

#include "channel_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace tarnoki::channel_manager::manager {
namespace {

using Kind = ChannelProviderErr::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using tarnoki::testing::eventually;

class ChannelTasksTest : public ChannelManagerTest {
protected:
    ChannelTasksTest() {
        auto channels = manager->try_lock().value();
        channels->timings.refresh_period = 100ms;
        channels->timings.keep_alive_pause = 150ms;
        channels->timings.reposition_pause = 50ms;
    }

    ChannelGrant grant(const std::string& program, const std::string& path = "") const {
        const std::string name = "program-log-channel-" + program;
        return {"program-log-channel", name, program, url(path.empty() ? "/" + name : path)};
    }

    bool refresh_tailing(const std::string& program) const {
        auto text = position_file(program);
        return text && text->find(R"("refresh_tailing":true)") != std::string::npos;
    }
};

TEST_F(ChannelTasksTest, InitializeStopsAtABadGrantButStartsTheTasks) {
    *refresh->try_lock().value() = parts::cc::RefreshProgramLogs::Current;
    auto bad = grant("b");
    bad.type = "metrics-channel";
    const auto initialized = initialize(std::vector<ChannelGrant>{grant("a"), bad, grant("c")});
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(), ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, "metrics-channel"));
    // The refresh task runs anyway and connects the rest in later rounds, stopping at the bad grant each time.
    ASSERT_TRUE(eventually([&] { return grant_source->calls >= 3; }));
    EXPECT_EQ(channel_names(), std::vector<std::string>{"program-log-channel-a"});
    EXPECT_FALSE(pulsar.wait_for_connection("/program-log-channel-c", 10ms));
    EXPECT_THAT(log.records(), Contains("DEBUG: Failed to update managed channels: Unknown type of web socket "
                                        "returned: metrics-channel"));
    ASSERT_TRUE(eventually([&] { return log.count("DEBUG: Pinging program channels.") >= 2; }));
}

TEST_F(ChannelTasksTest, InitializeWithoutGrantsStillStartsTheRefresh) {
    const auto initialized = initialize(std::nullopt);
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(),
              ChannelProviderErr(Kind::NoGrants,
                                 "Failed to retrieve channel grants during initialisation. The API returned no data."));
    ASSERT_TRUE(eventually([&] {
        return log.count("DEBUG: Failed to update managed channels: No channel grants: No channel grants found.") >= 2;
    }));
}

TEST_F(ChannelTasksTest, DuplicateNamesAtStartUpKeepTheLaterSocket) {
    auto second = grant("a", "/second");
    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("a"), second}));
    EXPECT_EQ(channel_names(), std::vector<std::string>{"program-log-channel-a"});
    // The replaced connection is dropped; the later one stays.
    ASSERT_TRUE(eventually([&] {
        for (const auto& connection : pulsar.connections()) {
            if (connection.target == "/program-log-channel-a") return !connection.open;
        }
        return false;
    }));
    EXPECT_TRUE(pulsar.wait_for_connection("/second", 1s));
}

TEST_F(ChannelTasksTest, BatchGoesInChunksOnTheProgramsOwnChannel) {
    add_socket("program-log-channel-p1", "p1");
    add_socket("program-log-channel-p2", "p3");
    std::vector<std::string> messages;
    for (int i = 0; i < 250; ++i) messages.push_back("m" + std::to_string(i));
    ASSERT_TRUE(send_batch("p1", messages));
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    ASSERT_TRUE(eventually([&] { return pulsar.received_texts(id).size() == 250; }));
    EXPECT_EQ(pulsar.received_texts(id), messages);
    EXPECT_THAT(log.records(), ElementsAre("DEBUG: Sent 250 logs for batching."));

    ASSERT_TRUE(send_batch("p1", std::vector<std::string>{}));
    EXPECT_THAT(log.records(), Contains("DEBUG: Sent 0 logs for batching."));

    // Named for p2 but carrying p3: not p2's channel.
    const auto other = send_batch("p2", std::vector<std::string>{"x"});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ChannelProviderErr(Kind::NoChannelFound, "p2"));
}

TEST_F(ChannelTasksTest, SilentPeerIsToldToHoldItsPositionThenRemovedAndReconnected) {
    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("quiet"), grant("talks")}));
    const auto quiet = pulsar.wait_for_connection("/program-log-channel-quiet", 1s).value();
    pulsar.set_answer_pings(quiet, false);

    ASSERT_TRUE(eventually([&] {
        return log.count("DEBUG: Channel 'program-log-channel-quiet' failed to respond after 3 pings. Removing it.") == 1;
    }));
    EXPECT_EQ(log.count("DEBUG: Instructed to re-position the logs for program_id quiet"), 2u);
    EXPECT_TRUE(refresh_tailing("quiet"));
    // The ponging peer never gets past one ping in flight.
    EXPECT_EQ(log.count("DEBUG: Instructed to re-position the logs for program_id talks"), 0u);
    EXPECT_FALSE(refresh_tailing("talks"));
    EXPECT_THAT(log.records(), Contains(::testing::HasSubstr("Pings in flight")));

    // Still granted: the refresh connects it again.
    ASSERT_TRUE(eventually([&] {
        const auto newest = pulsar.wait_for_connection("/program-log-channel-quiet", 10ms);
        return newest && *newest != quiet;
    }));
}

// Held and released again on the same channel: once released, the acknowledgements leave the file alone until the
// next hold.
TEST_F(ChannelTasksTest, TextFrameResetsThePingsAndReleasesThePosition) {
    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("p1")}));
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    pulsar.send_raw_text(id, "anything");
    ASSERT_TRUE(eventually([&] { return position_file("p1") && !refresh_tailing("p1"); }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pulsar.set_answer_pings(id, false);
        ASSERT_TRUE(eventually([&] { return refresh_tailing("p1"); }));
        pulsar.set_answer_pings(id, true);
        pulsar.send_raw_text(id, "anything");
        ASSERT_TRUE(eventually([&] { return position_file("p1") && !refresh_tailing("p1"); }));
    }
    EXPECT_EQ(log.count("DEBUG: Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it."), 0u);
}

// Each published line is acknowledged with a text frame: only the first one after a hold changes the file; the rest,
// all queued at once, are taken in one go and leave it alone.
TEST_F(ChannelTasksTest, AcknowledgementsRewriteThePositionFileOnlyWhenTheyReleaseIt) {
    auto held = parts::cc::program_logs::LogPositions::fresh();
    held.refresh_tailing = true;
    ASSERT_TRUE(static_cast<bool>(held.save("p1", dir.path())));
    const auto directory = parts::cc::program_logs::log_positions_directory(dir.path());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Each save writes a temporary file, then moves it into place; watching both keeps the kernel from merging
    // the moves into one event.
    ASSERT_GE(::inotify_add_watch(watch, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("p1")}));
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    for (int i = 0; i < 20; ++i) {
        pulsar.send_raw_text(id, R"({"result":"ok","messageId":"m)" + std::to_string(i) + "\"}");
    }
    // A binary frame after them shows when all twenty have been taken.
    pulsar.send_binary(id, "end");
    ASSERT_TRUE(eventually([&] {
        return log.count("DEBUG: Unsupported message type received on channel program-log-channel-p1.") == 1;
    }));
    EXPECT_FALSE(refresh_tailing("p1"));
    int replaced = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            if (reinterpret_cast<inotify_event*>(p)->mask & IN_MOVED_TO) ++replaced;
        }
    }
    ::close(watch);
    EXPECT_EQ(replaced, 1);
}

// Binary and close frames from the peer count as answers but hold the position; after a close the next ping fails
// and the channel goes without a line, to be connected again.
TEST_F(ChannelTasksTest, BinaryAndCloseFramesCountAsAnswersThenTheClosedChannelGoes) {
    manager->try_lock().value()->timings.keep_alive_pause = 1s;
    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("p1")}));
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    pulsar.set_answer_pings(id, false);
    ASSERT_TRUE(eventually([&] { return log.count("DEBUG: Instructed to re-position the logs for program_id p1") == 1; }));

    const std::string unsupported = "DEBUG: Unsupported message type received on channel program-log-channel-p1.";
    pulsar.send_binary(id, std::string("\x00\xff", 2));
    ASSERT_TRUE(eventually([&] { return log.count(unsupported) == 1; }));
    // The next pass finds no ping in flight.
    ASSERT_TRUE(eventually([&] {
        const auto records = log.records();
        const auto answer = std::find(records.begin(), records.end(), unsupported);
        return std::any_of(answer, records.end(), [](const std::string& r) {
            return r.find("program-log-channel-p1 | 0") != std::string::npos;
        });
    }));
    EXPECT_TRUE(refresh_tailing("p1"));

    pulsar.set_answer_pings(id, true);
    pulsar.send_close(id);
    ASSERT_TRUE(eventually([&] { return log.count(unsupported) == 2; }));
    ASSERT_TRUE(eventually([&] {
        const auto newest = pulsar.wait_for_connection("/program-log-channel-p1", 10ms);
        return newest && *newest != id;
    }));
    EXPECT_FALSE(pulsar.connections().at(static_cast<std::size_t>(id - 1)).open);
    EXPECT_THAT(log.records(), Not(Contains(::testing::HasSubstr("failed to respond"))));
}

TEST_F(ChannelTasksTest, DroppedPeerIsRemovedWithoutALine) {
    ASSERT_TRUE(initialize(std::vector<ChannelGrant>{grant("p1")}));
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    pulsar.drop(id);
    // The failed ping removes it; the refresh connects it again.
    ASSERT_TRUE(eventually([&] {
        const auto newest = pulsar.wait_for_connection("/program-log-channel-p1", 10ms);
        return newest && *newest != id;
    }));
    EXPECT_THAT(log.records(), Not(Contains(::testing::HasSubstr("failed to respond"))));
    // Lines dropped while it was gone must not move the position past them.
    EXPECT_TRUE(refresh_tailing("p1"));
}

TEST_F(ChannelTasksTest, BlackHoledChannelDoesNotHoldUpOtherSends) {
    // Accepts connections and never answers the handshake.
    asio::io_context io;
    asio::ip::tcp::acceptor hole(io, {asio::ip::make_address("127.0.0.1"), 0});
    hole.non_blocking(true);
    const auto port = hole.local_endpoint().port();
    add_socket("program-log-channel-p1", "p1");
    manager->try_lock().value()->websocket.connect_timeout = 20s;
    auto map = manager->try_lock().value()->sockets;
    const ChannelGrant stuck{"program-log-channel", "program-log-channel-p9", "p9",
                             "ws://127.0.0.1:" + std::to_string(port) + "/x"};
    auto add = [](SharedChannelManager manager, ChannelGrant grant,
                  parts::cc::SharedRefreshProgramLogs refresh) -> asio::awaitable<void> {
        auto channels = co_await manager->lock();
        auto added = co_await channels->add_managed_channel(std::move(grant), std::move(refresh));
        (void)added;
    };
    runtime.spawn(add(manager, stuck, refresh));
    asio::ip::tcp::socket caught(io);
    ASSERT_TRUE(eventually([&] {
        boost::system::error_code ignored;
        hole.accept(caught, ignored);
        return caught.is_open();
    }));
    const auto started = std::chrono::steady_clock::now();
    // A sender on another manager value over the same map, as the shipper is beside the refresh.
    auto sender = make_shared_channel_manager();
    sender->try_lock().value()->sockets = map;
    auto send_only = [](SharedChannelManager sender,
                        std::vector<std::string> lines) -> asio::awaitable<ChannelResult<void>> {
        auto channels = co_await sender->lock();
        co_return co_await channels->send_program_batch_logs("p1", std::move(lines));
    };
    ASSERT_TRUE(runtime.run(send_only(sender, {"line"})));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ChannelTasksTest, FailedSecondChunkEndsTheBatch) {
    manager->try_lock().value()->timings.chunk_pause = 2s;
    add_socket("program-log-channel-p1", "p1");
    // The connection, to be cut from here while the sender pauses after its first chunk.
    common::ws::WebSocket* stream = nullptr;
    {
        auto map = manager->try_lock().value()->sockets->try_lock().value();
        stream = &map->begin()->second->try_lock().value()->stream;
    }
    std::vector<std::string> messages;
    for (int i = 0; i < 250; ++i) messages.push_back("m" + std::to_string(i));
    auto sending = std::async(std::launch::async, [&] { return send_batch("p1", messages); });
    const auto id = pulsar.wait_for_connection("/program-log-channel-p1", 1s).value();
    ASSERT_TRUE(eventually([&] { return pulsar.received_texts(id).size() == 100; }));
    stream->close();
    const auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), Kind::CannotSendMsgErr);
    EXPECT_EQ(pulsar.received_texts(id).size(), 100u);
    EXPECT_THAT(log.records(), ElementsAre("DEBUG: Sent 250 logs for batching."));
}

}  // namespace
}  // namespace tarnoki::channel_manager::manager
