#include "common/ws/ws_test_helpers.hpp"

#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnoki::common::ws::test {
namespace {

using tarnoki::testing::run_async;

// Notes every text it reads; "ended abruptly" or "ended with a close frame" when the connection ends.
asio::awaitable<void> record(ServerSide& side) {
    while (auto message = co_await side.read()) side.note(std::move(*message));
    side.note(side.end == boost::beast::websocket::error::closed ? "ended with a close frame" : "ended abruptly");
}

constexpr int kWriters = 8;
constexpr int kPerWriter = 40;

std::string message_of(int writer, int index) {
    std::string text = "w" + std::to_string(writer) + ":" + std::to_string(index) + ":";
    text.resize(text.size() + static_cast<std::size_t>((writer * 7919 + index * 104729) % 70000),
                static_cast<char>('a' + (writer + index) % 26));
    return text;
}

// Half the writers send one message at a time, the others in batches of five; all share one handle.
asio::awaitable<Result<void>> write_share(std::shared_ptr<WebSocket> ws, int writer) {
    for (int i = 0; i < kPerWriter;) {
        if (writer % 2 == 0) {
            if (auto sent = co_await ws->write_text(message_of(writer, i++)); !sent) co_return sent;
        } else {
            std::vector<std::string> batch;
            for (int k = 0; k < 5; ++k) batch.push_back(message_of(writer, i++));
            if (auto sent = co_await ws->write_texts(std::move(batch)); !sent) co_return sent;
        }
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> ping_share(std::shared_ptr<WebSocket> ws) {
    for (int i = 0; i < 30; ++i) {
        if (auto pinged = co_await ws->ping(); !pinged) co_return pinged;
    }
    co_return Result<void>();
}

struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> errors;
    int finished = 0;
    bool all_done() {
        std::lock_guard lock(mutex);
        return finished == kWriters + 1;
    }
    void add(std::exception_ptr e, const Result<void>& result) {
        std::lock_guard lock(mutex);
        ++finished;
        if (e) errors.push_back("exception");
        else if (!result) errors.push_back(result.error().message);
    }
};

// Shares one handle between the writers and a pinger, waits until the server has read every message (an abrupt
// close could make the peer discard what it had not read yet) and lets the handle go.
asio::awaitable<void> write_from_everywhere(asio::io_context& io, const WsTestServer& server, Outcomes& outcomes) {
    ConnectOptions options;
    auto connected = co_await connect(io.get_executor(), server.url(), std::move(options));
    if (!connected) {
        outcomes.add(nullptr, connected.error());
        co_return;
    }
    auto ws = std::make_shared<WebSocket>(std::move(*connected));
    auto done = [&outcomes](std::exception_ptr e, Result<void> result) { outcomes.add(e, result); };
    for (int writer = 0; writer < kWriters; ++writer) {
        // Some writers on strands of their own, some straight on the pool.
        auto write = write_share(ws, writer);
        if (writer % 3 == 0) asio::co_spawn(asio::make_strand(io), std::move(write), done);
        else asio::co_spawn(io, std::move(write), done);
    }
    auto pings = ping_share(ws);
    asio::co_spawn(asio::make_strand(io), std::move(pings), done);

    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (server.notes().size() >= static_cast<std::size_t>(kWriters * kPerWriter) && outcomes.all_done()) break;
        co_await pause(10ms);
    }
}

TEST(ConcurrentWrites, FromManyCoroutinesOnFourThreadsArriveWholeAndInEachWritersOrder) {
    WsTestServer server(record);
    asio::io_context io(4);
    Outcomes outcomes;
    auto start = write_from_everywhere(io, server, outcomes);
    asio::co_spawn(io, std::move(start), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(60)); });
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(outcomes.finished, kWriters + 1) << "the writers did not finish (or the connection failed)";
    EXPECT_TRUE(outcomes.errors.empty()) << outcomes.errors.front();
    EXPECT_TRUE(server.wait_for_note("ended abruptly", kWait));  // the last handle went with the writers

    std::map<int, int> next_of_writer;
    int received = 0;
    for (const auto& note : server.notes()) {
        if (note.rfind("ended", 0) == 0) continue;
        int writer = -1, index = -1;
        ASSERT_EQ(std::sscanf(note.c_str(), "w%d:%d:", &writer, &index), 2) << note.substr(0, 40);
        ASSERT_EQ(index, next_of_writer[writer]) << "writer " << writer;
        ASSERT_EQ(note, message_of(writer, index));
        ++next_of_writer[writer];
        ++received;
    }
    EXPECT_EQ(received, kWriters * kPerWriter);
}

// Drops the handle while another coroutine waits for a frame; that wait must end and so must the reader, which
// lets the io_context run out of work.
struct Dropped {
    std::optional<Frame> waiter_saw;
    Result<void> write;
};

asio::awaitable<Result<std::shared_ptr<Dropped>>> drop_during(asio::any_io_executor executor, std::string url,
                                                              bool writing) {
    ConnectOptions options;
    auto connected = co_await connect(executor, std::move(url), std::move(options));
    if (!connected) co_return connected.error();
    auto ws = std::make_unique<WebSocket>(std::move(*connected));
    auto dropped = std::make_shared<Dropped>();
    if (writing) {
        // Large enough to stall on a server that reads nothing.
        auto write = [](WebSocket& ws, std::shared_ptr<Dropped> out) -> asio::awaitable<void> {
            out->write = co_await ws.write_text(std::string(64u << 20, 'z'));
        }(*ws, dropped);
        asio::co_spawn(executor, std::move(write), asio::detached);
    } else {
        auto wait = [](WebSocket& ws, std::shared_ptr<Dropped> out) -> asio::awaitable<void> {
            out->waiter_saw = co_await ws.next_frame(std::chrono::hours(1));
        }(*ws, dropped);
        asio::co_spawn(executor, std::move(wait), asio::detached);
    }
    co_await pause(300ms);
    ws.reset();
    co_return dropped;
}

// Null when the connection failed or work was left behind after the handle was dropped.
std::shared_ptr<Dropped> run_drop(const std::string& url, bool writing) {
    asio::io_context io;
    std::shared_ptr<Dropped> dropped;
    auto run = drop_during(io.get_executor(), url, writing);
    asio::co_spawn(io, std::move(run), [&](std::exception_ptr e, Result<std::shared_ptr<Dropped>> result) {
        if (e) std::rethrow_exception(e);
        if (result) dropped = *result;
    });
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "work was left behind after the handle was dropped";
    return io.stopped() ? dropped : nullptr;
}

TEST(DroppedHandle, EndsAPendingWaitAndTheReaderWithoutACloseFrame) {
    WsTestServer server(record);
    const auto dropped = run_drop(server.url(), false);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->waiter_saw.has_value());
    EXPECT_EQ(dropped->waiter_saw->kind, FrameKind::End);
    EXPECT_TRUE(server.wait_for_note("ended abruptly", kWait));
}

TEST(DroppedHandle, FailsAWriteInProgress) {
    WsTestServer server(silent);
    const auto dropped = run_drop(server.url(), true);
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(dropped->write);
    EXPECT_EQ(dropped->write.error().message, "connection closed");
}

}  // namespace
}  // namespace tarnoki::common::ws::test
