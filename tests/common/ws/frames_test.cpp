/*
 * Checks how a client delivers the frames it receives: queued messages in order, a bounded queue
 * that holds the sender back, waits that time out, pings both ways, and the closing handshake. A
 * coroutine on the server side plays a small script while one on the client side records what
 * next_frame yields, and the test body compares the record once both have talked. In that record
 * an empty optional means the wait ran out, whereas a lost or closed link shows up as an End
 * frame.
 */
#include "common/ws/ws_test_helpers.hpp"

#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::ws::test {
namespace {

using tarnoki::testing::run_async;

// Both ends call this, so the client can work out the expected text by itself. The prefix is
// padded to the size with a letter chosen by i: numbered(27, 12) is "frame-27:" plus three times
// 'b', as 27 % 26 = 1. A size below the prefix length leaves the prefix whole.
std::string numbered(int i, std::size_t size) {
    std::string text = "frame-" + std::to_string(i) + ":";
    text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
    return text;
}

// On "go N SIZE": N numbered text messages of about SIZE bytes (cycling through a few sizes), then the note
// "sent all". Otherwise echoes.
asio::awaitable<void> burst(ServerSide& side) {
    while (auto message = co_await side.read()) {
        int count = 0;
        std::size_t size = 0;
        // Both numbers must be read for the message to count as a command: "go 3 100" gives count
        // 3 and size 100, while anything else is echoed.
        if (std::sscanf(message->c_str(), "go %d %zu", &count, &size) != 2) {
            if (const bool sent = co_await side.send_text(*message); !sent) co_return;
            continue;
        }
        for (int i = 0; i < count; ++i) {
            // The divisor runs through 1, 2, 3, so a size of 120000 gives 120000, 60000, 40000 and
            // then starts over. take_late() repeats this expression to know what to expect; change
            // both together.
            if (const bool sent = co_await side.send_text(numbered(i, size / (1 + i % 3))); !sent) co_return;
        }
        // Reached after the last send has reported success, so its absence means that the sender
        // is still held up.
        side.note("sent all");
    }
}

// Connects, waits a while without taking anything, then takes everything, checking each frame as it comes.
struct Backlog {
    int in_order = 0;                  // frames that arrived as expected before the first that did not
    std::optional<Frame> first_wrong;  // that frame
    bool all_sent_while_idle = false;  // whether the server had finished before anything was taken
};

asio::awaitable<Result<Backlog>> take_late(asio::any_io_executor executor, const WsTestServer& server,
                                           ConnectOptions options, int count, std::size_t size,
                                           std::chrono::milliseconds idle) {
    auto ws = co_await connect(executor, server.url(), std::move(options));
    if (!ws) co_return ws.error();
    const std::string go = "go " + std::to_string(count) + " " + std::to_string(size);
    if (auto sent = co_await ws->write_text(go); !sent) co_return sent.error();
    // Awaited, so the executor stays free to run the connection's own reading while no frame is
    // taken.
    co_await pause(idle);
    Backlog backlog;
    // Must be read before the first next_frame: taking frames makes room, and the sender could
    // then finish for that reason.
    const auto notes = server.notes();
    backlog.all_sent_while_idle = std::find(notes.begin(), notes.end(), "sent all") != notes.end();
    for (int i = 0; i < count; ++i) {
        auto frame = co_await ws->next_frame(kWait);
        // An empty optional is unequal to any frame, so a wait that ran out lands here as well.
        // The loop stops at the first mismatch, because after a lost frame the following ones
        // would be off by one too.
        if (frame != text(numbered(i, size / (1 + i % 3)))) {
            backlog.first_wrong = frame ? std::move(frame) : Frame{FrameKind::End, "nothing came", 0};
            break;
        }
        ++backlog.in_order;
    }
    co_return backlog;
}

// The number and base size of the messages to request, with the two queue limits the client is
// given.
struct BacklogCase {
    const char* name;
    int count;
    std::size_t size;
    std::size_t max_frames;
    std::size_t max_bytes;
};

void PrintTo(const BacklogCase& c, std::ostream* out) { *out << c.name; }

class QueuedFrames : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(QueuedFrames, AreAllDeliveredInOrderAfterAnIdleSpell) {
    const auto& c = GetParam();
    WsTestServer server(burst);
    ConnectOptions options;
    options.max_queued_frames = c.max_frames;
    options.max_queued_bytes = c.max_bytes;
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return take_late(executor, server, options, c.count, c.size, 500ms); }, 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->in_order, c.count);
    EXPECT_EQ(result->first_wrong, std::nullopt);
}

// The first case sends about 183000 bytes in all, well under 4 MiB, so its 3000 frames can only
// meet the limit of 256 frames. In the last case a single frame of 66666 bytes or more exceeds the
// limit of 1 byte, yet it must still be delivered and not block the queue for good.
INSTANTIATE_TEST_SUITE_P(Bounds, QueuedFrames,
                         ::testing::Values(BacklogCase{"ManySmallDefaultBound", 3000, 100, 256, 4u << 20},
                                           BacklogCase{"ManySmallTinyBound", 3000, 100, 4, 1024},
                                           BacklogCase{"LargeTinyBound", 40, 200000, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Far more than the kernel buffers of both ends hold while nobody reads, so the sender can only finish once the
// client takes frames. (Without the bound the client would read it all during the idle spell, unless the machine
// is too slow to send it in that time.)
TEST(QueueBound, HoldsTheSenderBackWhileNobodyTakesFrames) {
    constexpr int kCount = 350;  // about 25 MB
    WsTestServer server(burst);
    ConnectOptions options;
    options.max_queued_frames = 8;
    // 256 KiB is 262144 bytes. The first three frames add up to 220000 and the fourth brings
    // 340000, so the byte limit is met well before the limit of 8 frames.
    options.max_queued_bytes = 256u << 10;
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return take_late(executor, server, options, kCount, 120000, 3s); }, 120s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->all_sent_while_idle);
    EXPECT_EQ(result->in_order, kCount);
    EXPECT_EQ(result->first_wrong, std::nullopt);
    // Once the client has drained everything the sender must be able to finish. The note may come
    // a little after the last frame has arrived, hence a wait and not a look.
    EXPECT_TRUE(server.wait_for_note("sent all", kWait));
}

// Each round first waits in vain (the server sends nothing unasked), then asks for a frame and waits for it: a
// wait that timed out must leave the connection fully usable.
asio::awaitable<Result<std::vector<std::optional<Frame>>>> wait_then_ask(asio::any_io_executor executor,
                                                                         std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    std::vector<std::optional<Frame>> seen;
    // Ten rounds use each wait twice, from no wait at all to one long enough to be truly
    // suspended; round 7, for example, takes waits[2], 5 ms.
    const std::chrono::milliseconds waits[] = {0ms, 1ms, 5ms, 30ms, 100ms};
    for (int round = 0; round < 10; ++round) {
        seen.push_back(co_await ws->next_frame(waits[round % 5]));
        // The round number makes each text unique, so an answer lost or delivered late by the
        // timed-out wait would show as a mismatch.
        if (auto sent = co_await ws->write_text("round " + std::to_string(round)); !sent) co_return sent.error();
        seen.push_back(co_await ws->next_frame(kWait));
    }
    co_return seen;
}

TEST(NextFrame, TimingOutLeavesTheStreamUsable) {
    WsTestServer server(echo);
    const auto result = run_async([&](asio::any_io_executor executor) { return wait_then_ask(executor, server.url()); });
    ASSERT_TRUE(result) << result.error().message;
    // Two entries a round: the vain wait at 2 * round and the answer at 2 * round + 1. The size
    // has to hold before the loop indexes by that rule.
    ASSERT_EQ(result->size(), 20u);
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ((*result)[2 * round], std::nullopt) << "round " << round;
        EXPECT_EQ((*result)[2 * round + 1], text("round " + std::to_string(round))) << "round " << round;
    }
}

// Pings in both directions.
asio::awaitable<Result<std::vector<std::optional<Frame>>>> ping_and_listen(asio::any_io_executor executor,
                                                                           std::string url,
                                                                           std::chrono::milliseconds listen) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    // A ping that could not be sent ends the coroutine with an error, so an empty entry in the
    // result means sent but unanswered.
    if (auto pinged = co_await ws->ping(); !pinged) co_return pinged.error();
    std::vector<std::optional<Frame>> seen;
    seen.push_back(co_await ws->next_frame(listen));
    co_return seen;
}

TEST(Ping, IsAnsweredWithAPongByAListeningServer) {
    WsTestServer server(echo);
    const auto result =
        run_async([&](asio::any_io_executor executor) { return ping_and_listen(executor, server.url(), kWait); });
    ASSERT_TRUE(result) << result.error().message;
    // A pong carries the payload of its ping, so the empty data also shows that ping() sent none.
    EXPECT_EQ(result->at(0), (Frame{FrameKind::Pong, "", 0}));
}

TEST(Ping, GoesOutButStaysUnansweredByAServerThatReadsNothing) {
    WsTestServer server(silent);
    // This wait is meant to run out, so it lasts 500 ms and not kWait, which would be spent in
    // full.
    const auto result =
        run_async([&](asio::any_io_executor executor) { return ping_and_listen(executor, server.url(), 500ms); });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->at(0), std::nullopt);
}

// The server pings, then reports the pongs it has read once the client's text arrives.
asio::awaitable<void> ping_client(ServerSide& side) {
    if (const bool sent = co_await side.send_ping("are you there"); !sent) co_return;
    // The client's text marks the point to report: a pong sent ahead of it on the same stream has
    // been read by the time this returns.
    if (auto seen = co_await side.read(); !seen) co_return;
    std::string report = "pongs:";
    for (const auto& pong : side.pongs) report += "[" + pong + "]";
    if (const bool sent = co_await side.send_text(report); !sent) co_return;
    // Keeps reading after the report, so the session does not end right behind it while the client
    // is still taking it.
    co_await side.read();
}

asio::awaitable<Result<std::vector<std::optional<Frame>>>> answer_ping(asio::any_io_executor executor,
                                                                       std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    std::vector<std::optional<Frame>> seen;
    // The ping has to be taken before "seen" is written; a text sent earlier could overtake the
    // pong, and the report would then list none. No pong is written here, so the answer must come
    // from the connection itself.
    seen.push_back(co_await ws->next_frame(kWait));
    if (auto sent = co_await ws->write_text("seen"); !sent) co_return sent.error();
    seen.push_back(co_await ws->next_frame(kWait));
    co_return seen;
}

TEST(Ping, FromTheServerIsReportedAndAnsweredWithItsPayload) {
    WsTestServer server(ping_client);
    const auto result = run_async([&](asio::any_io_executor executor) { return answer_ping(executor, server.url()); });
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ(result->at(0), (Frame{FrameKind::Ping, "are you there", 0}));
    EXPECT_EQ(result->at(1), text("pongs:[are you there]"));
}

// The server says goodbye after one text.
asio::awaitable<void> text_then_close(ServerSide& side) {
    if (const bool sent = co_await side.send_text("last words"); !sent) co_return;
    // The result tells whether the client answered the close, and the note carries that over to
    // the test body.
    const bool answered = co_await side.send_close(1001, "going away");
    if (answered) side.note("close answered");
}

struct AfterClose {
    std::vector<std::optional<Frame>> frames;
    // Starts at the value the test rejects, so it has to be set from the real state to pass.
    bool open_at_end = true;
    Result<void> write;
    Result<void> ping;
};

asio::awaitable<Result<AfterClose>> read_to_the_end(asio::any_io_executor executor, std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    AfterClose after;
    // Three waits for three expected frames: the text, the close with its code and reason, and the
    // end of the stream.
    for (int i = 0; i < 3; ++i) after.frames.push_back(co_await ws->next_frame(kWait));
    after.frames.push_back(co_await ws->next_frame(0ms));  // the end stays, without waiting
    after.open_at_end = ws->is_open();
    after.write = co_await ws->write_text("too late");
    after.ping = co_await ws->ping();
    co_return after;
}

TEST(CloseFrame, FromTheServerIsAnsweredAndFollowedByTheEnd) {
    WsTestServer server(text_then_close);
    const auto result =
        run_async([&](asio::any_io_executor executor) { return read_to_the_end(executor, server.url()); });
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->frames.size(), 4u);
    EXPECT_EQ(result->frames[0], text("last words"));
    EXPECT_EQ(result->frames[1], (Frame{FrameKind::Close, "going away", 1001}));
    ASSERT_TRUE(result->frames[2].has_value());
    EXPECT_EQ(result->frames[2]->kind, FrameKind::End);
    // Compares whole frames, so a repeated End must carry the same data as the first and not
    // merely the same kind.
    EXPECT_EQ(result->frames[3], result->frames[2]);
    EXPECT_FALSE(result->open_at_end);
    ASSERT_FALSE(result->write);
    EXPECT_EQ(result->write.error().message, "connection closed");
    EXPECT_FALSE(result->ping);
    // The client can be done before the server has seen the answer to its close, so the test waits
    // for the note.
    EXPECT_TRUE(server.wait_for_note("close answered", kWait));
}

}  // namespace
}  // namespace tarnoki::common::ws::test
