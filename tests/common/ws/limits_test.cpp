// The connection's limits: how long a write may take, what control frames may hold in the queue, how pongs are
// counted, and how large a message may be.

#include "common/ws/ws_test_helpers.hpp"

#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarnoki::common::ws::test {
namespace {

using tarnoki::testing::run_async;
using Clock = std::chrono::steady_clock;

// Far more than the kernel buffers of both ends hold while the server reads nothing.
constexpr int kChunks = 64;
// Built once and handed out by reference; the 64 copies that a stalled run tries to send come to
// 64 MiB.
const std::string& chunk() {
    static const std::string text(1u << 20, 'x');
    return text;
}

// Which call has to report the stall: a row of single writes, one write_texts call holding all
// chunks, or a ping competing with single writes on the same connection.
enum class Stalled { Write, Batch, PingBehindWrites };

struct StallCase {
    const char* name;
    Stalled how;
};

// GoogleTest finds this by argument lookup and shows the case by its name in failure messages
// instead of dumping the bytes of the struct.
void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

struct AfterStall {
    std::string failure;  // the error of the write or ping that did not get through
    // Measured from before the first write, so it includes the writes that still fit the buffers
    // and can only be longer than the stall itself.
    Clock::duration took{};
    bool open = true;
    Result<void> later_write;
    // Empty when no frame came within the last wait.
    std::optional<Frame> last_frame;
};

// Stops at the first failure and returns it. The shared_ptr is taken by value, so the coroutine
// keeps the connection's handle alive while it is suspended.
asio::awaitable<Result<void>> write_chunks(std::shared_ptr<WebSocket> ws) {
    for (int i = 0; i < kChunks; ++i) {
        if (auto sent = co_await ws->write_text(chunk()); !sent) co_return sent;
    }
    co_return Result<void>();
}

// Pings succeed as long as there is room for them, so this goes on until one fails. With 1 ms
// between them, 100000 rounds take at least 100 s, longer than the 60 s the test gives the whole
// run.
asio::awaitable<Result<void>> ping_until_failure(std::shared_ptr<WebSocket> ws) {
    for (int i = 0; i < 100000; ++i) {
        if (auto pinged = co_await ws->ping(); !pinged) co_return pinged;
        co_await pause(1ms);
    }
    co_return Result<void>();
}

// Provokes the stall, then examines what is left in a fixed order: the error, whether the handle
// counts as open, a further write, and last the queued frames up to End. A failed connect comes
// back as an error, so the test can tell it from a stall.
asio::awaitable<Result<AfterStall>> stall(asio::any_io_executor executor, std::string url, Stalled how,
                                          Clock::duration limit) {
    ConnectOptions options;
    options.write_timeout = limit;
    auto connected = co_await connect(executor, std::move(url), std::move(options));
    if (!connected) co_return connected.error();
    auto ws = std::make_shared<WebSocket>(std::move(*connected));
    AfterStall after;
    const auto start = Clock::now();
    Result<void> outcome;
    switch (how) {
    case Stalled::Write: outcome = co_await write_chunks(ws); break;
    case Stalled::Batch: {
        std::vector<std::string> batch(kChunks, chunk());
        outcome = co_await ws->write_texts(std::move(batch));
        break;
    }
    // Both coroutines share the handle. Waiting for all of them, not for the first, lets each run
    // into its own failure without being cancelled by the other's end. The group yields the
    // completion order, then an exception pointer and a result for each coroutine.
    case Stalled::PingBehindWrites: {
        auto [order, write_failure, written, ping_failure, pinged] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, write_chunks(ws), asio::deferred),
                asio::co_spawn(executor, ping_until_failure(ws), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)written;
        // After an exception the result beside it is only a default value, so it must not be
        // judged.
        if (write_failure || ping_failure) co_return make_error("a coroutine threw");
        // Only the ping's result counts here; the writes may fail first or second, depending on
        // whose limit runs out earlier.
        outcome = pinged;
        break;
    }
    }
    after.took = Clock::now() - start;
    // Success means that nothing stalled, and the checks below would say nothing about the limit.
    if (outcome) co_return make_error("every write got through");
    after.failure = outcome.error().message;
    after.open = ws->is_open();
    after.later_write = co_await ws->write_text("more");
    // Other frames may be queued ahead of End, so up to ten are taken. An empty result means that
    // kWait passed without a frame, and waiting again would only prolong a failed test.
    for (int i = 0; i < 10; ++i) {
        after.last_frame = co_await ws->next_frame(kWait);
        if (!after.last_frame || after.last_frame->kind == FrameKind::End) break;
    }
    co_return after;
}

// Adds nothing to the base class; it gives the parameterised test its suite name and GetParam().
class WriteLimit : public ::testing::TestWithParam<StallCase> {};

TEST_P(WriteLimit, EndsTheConnectionWhenThePeerStopsReading) {
    constexpr auto kLimit = 1s;
    WsTestServer server(silent);
    const auto result =
        run_async([&](asio::any_io_executor executor) { return stall(executor, server.url(), GetParam().how, kLimit); },
                  60s);
    ASSERT_TRUE(result) << result.error().message;
    if (GetParam().how == Stalled::PingBehindWrites) {
        // The ping either ran out itself or found the connection closed by a write that did.
        EXPECT_TRUE(result->failure == "write timed out" || result->failure == "connection closed") << result->failure;
    } else {
        EXPECT_EQ(result->failure, "write timed out");
    }
    // Only the lower bound is checked, since the time the buffers take to fill varies. The 60 s
    // given to run_async are the upper bound.
    EXPECT_GE(result->took, kLimit);
    EXPECT_FALSE(result->open);
    // The cause is told once to the call that hit the limit and once in the End frame; writes
    // after that only learn that the connection is closed.
    ASSERT_FALSE(result->later_write);
    EXPECT_EQ(result->later_write.error().message, "connection closed");
    EXPECT_EQ(result->last_frame, (Frame{FrameKind::End, "write timed out", 0}));
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteLimit,
                         ::testing::Values(StallCase{"OneMessageAtATime", Stalled::Write},
                                           StallCase{"Batch", Stalled::Batch},
                                           StallCase{"PingBehindWrites", Stalled::PingBehindWrites}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Defaults, WriteLimitIsTenSeconds) { EXPECT_EQ(ConnectOptions{}.write_timeout, Clock::duration(10s)); }

// Takes one message slowly and reports its size.
asio::awaitable<void> slow_reader(ServerSide& side) {
    // At 2 MiB per second the 15 MiB message of the test below needs about 7.5 s.
    constexpr std::size_t kBytesPerSecond = 2u << 20;
    // The note is written only for a message read to its end. Holding afterwards keeps the session
    // alive, so the client does not see the server leave.
    if (const auto size = co_await side.read_slowly(kBytesPerSecond)) side.note(std::to_string(*size));
    co_await side.hold();
}

// Returns how long the single write took. The clock starts after the connection is up, so the
// handshake does not count towards it.
asio::awaitable<Result<Clock::duration>> write_one(asio::any_io_executor executor, std::string url,
                                                   Clock::duration limit, std::size_t size) {
    ConnectOptions options;
    options.write_timeout = limit;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    const auto start = Clock::now();
    if (auto sent = co_await ws->write_text(std::string(size, 'x')); !sent) co_return sent.error();
    co_return Clock::now() - start;
}

TEST(WriteLimit, IsALimitOnProgressSoALargeMessageOverASlowLinkGoesThrough) {
    // Several times the limit at the reader's pace, even after what both ends' kernel buffers take at once.
    constexpr auto kLimit = 2s;
    // The write outlasts the 2 s limit as long as the buffers swallow less than about 11 MiB: the
    // other 4 MiB then need 2 s at the reader's pace.
    constexpr std::size_t kSize = 15u << 20;  // within the server's message limit
    WsTestServer server(slow_reader);
    const auto took =
        run_async([&](asio::any_io_executor executor) { return write_one(executor, server.url(), kLimit, kSize); },
                  120s);
    ASSERT_TRUE(took) << took.error().message;
    // A limit on the whole write would have ended it before this point; that it took longer and
    // still succeeded shows that progress renews the limit.
    EXPECT_GT(*took, kLimit);
    EXPECT_TRUE(server.wait_for_note(std::to_string(kSize), kWait));
}

// On "flood N": N pings, then the note "sent all". Otherwise echoes.
asio::awaitable<void> flood(ServerSide& side) {
    while (auto message = co_await side.read()) {
        int count = 0;
        // "flood 2000" sets count to 2000, while "still there" converts nothing and is echoed.
        if (std::sscanf(message->c_str(), "flood %d", &count) != 1) {
            if (const bool sent = co_await side.send_text(*message); !sent) co_return;
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (const bool sent = co_await side.send_ping("p"); !sent) co_return;
        }
        side.note("sent all");
    }
}

struct Flooded {
    int pings = 0;   // ping reports taken
    int others = 0;  // any other frames taken
    std::optional<Frame> echo;  // the connection still works
};

// No frame is taken until the flood and the pong after it have passed the reader, so the queue has
// been full before the first next_frame call. Taking frames earlier would free places and make the
// number of pings depend on timing.
asio::awaitable<Result<Flooded>> take_after_flood(asio::any_io_executor executor, const WsTestServer& server,
                                                  std::size_t max_frames, int count) {
    ConnectOptions options;
    options.max_queued_frames = max_frames;
    auto ws = co_await connect(executor, server.url(), std::move(options));
    if (!ws) co_return ws.error();
    std::string ask = "flood " + std::to_string(count);
    if (auto sent = co_await ws->write_text(std::move(ask)); !sent) co_return sent.error();
    // wait_for_note blocks its thread, so it is only asked with a zero timeout, and the pause
    // hands the executor back to the connection's own work. Gives up after 3000 rounds of 10 ms,
    // about 30 s.
    for (int i = 0; i < 3000 && !server.wait_for_note("sent all", 0ms); ++i) co_await pause(10ms);
    // The pong to this ping comes after every ping of the flood, so once it is seen the reader has met them all.
    if (auto pinged = co_await ws->ping(); !pinged) co_return pinged.error();
    for (int i = 0; i < 3000 && ws->pongs_seen() == 0; ++i) co_await pause(10ms);
    Flooded flooded;
    // The queue counts as drained once 200 ms pass without a frame.
    while (auto frame = co_await ws->next_frame(200ms)) {
        if (frame->kind == FrameKind::Ping) {
            ++flooded.pings;
        } else {
            ++flooded.others;
        }
    }
    // Sent after the queue was emptied, so the echo finds a free place; it shows that dropping
    // reports did not harm the connection.
    std::string probe = "still there";
    if (auto sent = co_await ws->write_text(std::move(probe)); !sent) co_return sent.error();
    flooded.echo = co_await ws->next_frame(kWait);
    co_return flooded;
}

TEST(ControlFrames, TakeTheirPlaceInTheQueueBoundSoAPingFloodCannotGrowIt) {
    constexpr std::size_t kMaxFrames = 8;
    WsTestServer server(flood);
    // Of 2000 pings the queue keeps the first 8 reports; the other 1992 are dropped, and so is the
    // report of the pong.
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return take_after_flood(executor, server, kMaxFrames, 2000); }, 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(server.wait_for_note("sent all", kWait));
    EXPECT_EQ(result->pings, static_cast<int>(kMaxFrames));  // the pong's report found the queue full
    EXPECT_EQ(result->others, 0);
    EXPECT_EQ(result->echo, text("still there"));
}

// Pongs are counted as the reader sees them, also while their reports wait in the queue or find it full.
struct Counted {
    // The connection's own counter, read before any frame is taken.
    std::uint64_t seen = 0;
    int queued = 0;  // pong reports in the queue
};

// Sends every ping first and waits up to 10 s for the counter to reach their number, and only then
// empties the queue, so the reports meet a queue that nobody drains.
asio::awaitable<Result<Counted>> ping_without_taking(asio::any_io_executor executor, std::string url,
                                                     std::size_t max_frames, int pings) {
    ConnectOptions options;
    options.max_queued_frames = max_frames;
    auto ws = co_await connect(executor, std::move(url), std::move(options));
    if (!ws) co_return ws.error();
    for (int i = 0; i < pings; ++i) {
        if (auto pinged = co_await ws->ping(); !pinged) co_return pinged.error();
    }
    for (int i = 0; i < 1000 && ws->pongs_seen() < static_cast<std::uint64_t>(pings); ++i) co_await pause(10ms);
    Counted counted;
    counted.seen = ws->pongs_seen();
    while (auto frame = co_await ws->next_frame(200ms)) {
        // A frame of another kind ends the count and is not included in it.
        if (frame->kind != FrameKind::Pong) break;
        ++counted.queued;
    }
    co_return counted;
}

TEST(Pongs, CountAsTheReaderSeesThemWhetherOrNotTheirReportsFitTheQueue) {
    // The echo script always has a read pending between its answers, and it is during reads that
    // Beast answers pings.
    WsTestServer server(echo);
    const auto result = run_async(
        [&](asio::any_io_executor executor) { return ping_without_taking(executor, server.url(), 2, 5); });
    // Five pings against two places: all five pongs are counted, two reports are kept and three
    // dropped.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->seen, 5u);
    EXPECT_EQ(result->queued, 2);
    // A handle that was never connected can be asked as well and reports zero.
    EXPECT_EQ(WebSocket().pongs_seen(), 0u);
}

// Sends a message of exactly the default limit, then one a byte longer (binary: no text check to slow it down).
asio::awaitable<void> at_and_over_limit(ServerSide& side) {
    // Taken from the defaults, so the two sizes follow the option if it changes; the test pins its
    // value separately.
    const std::size_t limit = ConnectOptions{}.max_message_bytes;
    if (const bool sent = co_await side.send_binary(std::string(limit, 'm')); !sent) co_return;
    if (const bool sent = co_await side.send_binary(std::string(limit + 1, 'n')); !sent) co_return;
    // Keeps the session alive until the client ends the connection; returning right away would
    // close the socket, perhaps before the client had read the second message.
    co_await side.read();
}

asio::awaitable<Result<std::vector<std::optional<Frame>>>> read_two(asio::any_io_executor executor,
                                                                    std::string url) {
    ConnectOptions defaults;
    auto ws = co_await connect(executor, std::move(url), std::move(defaults));
    if (!ws) co_return ws.error();
    std::vector<std::optional<Frame>> seen(2);
    // Each wait may last 60 s because a frame is large, so the test allows 150 s for both and the
    // connect.
    for (auto& frame : seen) frame = co_await ws->next_frame(60s);
    co_return seen;
}

TEST(MessageSize, DefaultLimitIsSixteenMebibytesAndALongerMessageEndsTheConnection) {
    EXPECT_EQ(ConnectOptions{}.max_message_bytes, 16u * 1024 * 1024);
    WsTestServer server(at_and_over_limit);
    const auto result =
        run_async([&](asio::any_io_executor executor) { return read_two(executor, server.url()); }, 150s);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->at(0).has_value());
    EXPECT_EQ(result->at(0)->kind, FrameKind::Binary);
    EXPECT_EQ(result->at(0)->data.size(), 16u * 1024 * 1024);
    // One byte over the limit yields no part of the message, only the End frame with its reason.
    EXPECT_EQ(result->at(1), (Frame{FrameKind::End, "message too big", 0}));
}

}  // namespace
}  // namespace tarnoki::common::ws::test
