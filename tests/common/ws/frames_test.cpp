#include "common/ws/ws_test_helpers.hpp"

#include "support/background_runtime.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::ws::test {
namespace {

using tarnoki::testing::eventually;
using tarnoki::testing::run_async;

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
        if (std::sscanf(message->c_str(), "go %d %zu", &count, &size) != 2) {
            if (const bool sent = co_await side.send_text(*message); !sent) co_return;
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (const bool sent = co_await side.send_text(numbered(i, size / (1 + i % 3))); !sent) co_return;
        }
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
    co_await pause(idle);
    Backlog backlog;
    const auto notes = server.notes();
    backlog.all_sent_while_idle = std::find(notes.begin(), notes.end(), "sent all") != notes.end();
    for (int i = 0; i < count; ++i) {
        auto frame = co_await ws->next_frame(kWait);
        if (frame != text(numbered(i, size / (1 + i % 3)))) {
            backlog.first_wrong = frame ? std::move(frame) : Frame{FrameKind::End, "nothing came", 0};
            break;
        }
        ++backlog.in_order;
    }
    co_return backlog;
}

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
    options.max_queued_bytes = 256u << 10;
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return take_late(executor, server, options, kCount, 120000, 3s); }, 120s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->all_sent_while_idle);
    EXPECT_EQ(result->in_order, kCount);
    EXPECT_EQ(result->first_wrong, std::nullopt);
    EXPECT_TRUE(server.wait_for_note("sent all", kWait));
}

// Notes every message as it arrives.
asio::awaitable<void> record(ServerSide& side) {
    while (auto message = co_await side.read()) side.note(std::move(*message));
}

struct BatchCase {
    const char* name;
    bool tls;
    int count;
    std::size_t size;  // of the first message; the next two are a half and a third of it, and so on
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> batch_of(const BatchCase& c) {
    std::vector<std::string> batch;
    for (int i = 0; i < c.count; ++i) batch.push_back(numbered(i, c.size / (1 + i % 3)));
    return batch;
}

// The batch, then one message and a ping on their own: nothing may stay held back after a batch.
asio::awaitable<Result<std::optional<Frame>>> batch_then_ping(asio::any_io_executor executor,
                                                              const WsTestServer& server,
                                                              std::vector<std::string> batch) {
    auto ws = co_await connect(executor, server.url(), trusting(server));
    if (!ws) co_return ws.error();
    if (auto sent = co_await ws->write_texts(std::move(batch)); !sent) co_return sent.error();
    if (auto sent = co_await ws->write_text("after"); !sent) co_return sent.error();
    if (auto pinged = co_await ws->ping(); !pinged) co_return pinged.error();
    co_return co_await ws->next_frame(kWait);
}

class Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batch, ArrivesWholeAndInOrderAndHoldsNothingBackAfterIt) {
    WsTestServer server(record, {.tls = GetParam().tls});
    auto expected = batch_of(GetParam());
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return batch_then_ping(executor, server, expected); }, 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (Frame{FrameKind::Pong, "", 0}));
    ASSERT_TRUE(server.wait_for_note("after", kWait));
    expected.push_back("after");
    const auto notes = server.notes();
    ASSERT_EQ(notes.size(), expected.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].size(), expected[i].size()) << "message " << i;
        EXPECT_TRUE(notes[i] == expected[i]) << "message " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Batch,
                         ::testing::Values(BatchCase{"ManySmallOverTls", true, 300, 120},
                                           BatchCase{"PastTheHeldLimitOverTls", true, 40, 9000},
                                           BatchCase{"LargerThanTheHeldLimitOverTls", true, 6, 150000},
                                           BatchCase{"ManySmallOverPlainTcp", false, 300, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

// Notes how many TCP segments brought the messages between "start" and "end".
asio::awaitable<void> count_segments(ServerSide& side) {
    std::uint32_t at_start = 0;
    while (auto message = co_await side.read()) {
        if (*message == "start") at_start = side.segments_in();
        if (*message == "end") side.note(std::to_string(side.segments_in() - at_start));
    }
}

asio::awaitable<Result<void>> start_batch_end(asio::any_io_executor executor, const WsTestServer& server,
                                              std::vector<std::string> batch) {
    auto ws = co_await connect(executor, server.url(), trusting(server));
    if (!ws) co_return ws.error();
    if (auto sent = co_await ws->write_text("start"); !sent) co_return sent;
    if (auto sent = co_await ws->write_texts(std::move(batch)); !sent) co_return sent;
    co_return co_await ws->write_text("end");
}

TEST(Batch, OverTlsLeavesInOneWriteOfTheSocket) {
    WsTestServer server(count_segments, {.tls = true});
    const auto batch = batch_of({"", true, 100, 300});
    const auto result =
        run_async([&](asio::any_io_executor executor) { return start_batch_end(executor, server, batch); }, 60s);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(eventually([&] { return !server.notes().empty(); }));
    // The batch in one segment (it is far below the loopback's), "end" in another, and a few acknowledgements;
    // sent a message at a time it takes about one segment each.
    EXPECT_LE(std::stoul(server.notes().at(0)), 10u);
}

// Each round first waits in vain (the server sends nothing unasked), then asks for a frame and waits for it: a
// wait that timed out must leave the connection fully usable.
asio::awaitable<Result<std::vector<std::optional<Frame>>>> wait_then_ask(asio::any_io_executor executor,
                                                                         std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    std::vector<std::optional<Frame>> seen;
    const std::chrono::milliseconds waits[] = {0ms, 1ms, 5ms, 30ms, 100ms};
    for (int round = 0; round < 10; ++round) {
        seen.push_back(co_await ws->next_frame(waits[round % 5]));
        if (auto sent = co_await ws->write_text("round " + std::to_string(round)); !sent) co_return sent.error();
        seen.push_back(co_await ws->next_frame(kWait));
    }
    co_return seen;
}

TEST(NextFrame, TimingOutLeavesTheStreamUsable) {
    WsTestServer server(echo);
    const auto result = run_async([&](asio::any_io_executor executor) { return wait_then_ask(executor, server.url()); });
    ASSERT_TRUE(result) << result.error().message;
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
    EXPECT_EQ(result->at(0), (Frame{FrameKind::Pong, "", 0}));
}

TEST(Ping, GoesOutButStaysUnansweredByAServerThatReadsNothing) {
    WsTestServer server(silent);
    const auto result =
        run_async([&](asio::any_io_executor executor) { return ping_and_listen(executor, server.url(), 500ms); });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->at(0), std::nullopt);
}

// The server pings, then reports the pongs it has read once the client's text arrives.
asio::awaitable<void> ping_client(ServerSide& side) {
    if (const bool sent = co_await side.send_ping("are you there"); !sent) co_return;
    if (auto seen = co_await side.read(); !seen) co_return;
    std::string report = "pongs:";
    for (const auto& pong : side.pongs) report += "[" + pong + "]";
    if (const bool sent = co_await side.send_text(report); !sent) co_return;
    co_await side.read();
}

asio::awaitable<Result<std::vector<std::optional<Frame>>>> answer_ping(asio::any_io_executor executor,
                                                                       std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    std::vector<std::optional<Frame>> seen;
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
    const bool answered = co_await side.send_close(1001, "going away");
    if (answered) side.note("close answered");
}

struct AfterClose {
    std::vector<std::optional<Frame>> frames;
    bool open_at_end = true;
    Result<void> write;
    Result<void> ping;
};

asio::awaitable<Result<AfterClose>> read_to_the_end(asio::any_io_executor executor, std::string url) {
    ConnectOptions options;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    AfterClose after;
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
    EXPECT_EQ(result->frames[3], result->frames[2]);
    EXPECT_FALSE(result->open_at_end);
    ASSERT_FALSE(result->write);
    EXPECT_EQ(result->write.error().message, "connection closed");
    EXPECT_FALSE(result->ping);
    EXPECT_TRUE(server.wait_for_note("close answered", kWait));
}

}  // namespace
}  // namespace tarnoki::common::ws::test
