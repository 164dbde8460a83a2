#include "common/ws/ws_test_helpers.hpp"

#include "common/workers.hpp"
#include "support/background_runtime.hpp"
#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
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

// Where each writer (0 to kWriters - 1) and the pinger (kWriters) runs.
using Placement = std::function<asio::any_io_executor(int)>;

// Shares one handle between the writers and a pinger, waits until the server has read every message (an abrupt
// close could make the peer discard what it had not read yet) and lets the handle go.
asio::awaitable<void> write_from_everywhere(Placement place, const WsTestServer& server, Outcomes& outcomes) {
    ConnectOptions options;
    auto connected = co_await connect(co_await asio::this_coro::executor, server.url(), std::move(options));
    if (!connected) {
        outcomes.add(nullptr, connected.error());
        co_return;
    }
    auto ws = std::make_shared<WebSocket>(std::move(*connected));
    auto done = [&outcomes](std::exception_ptr e, Result<void> result) { outcomes.add(e, result); };
    for (int writer = 0; writer < kWriters; ++writer) asio::co_spawn(place(writer), write_share(ws, writer), done);
    asio::co_spawn(place(kWriters), ping_share(ws), done);

    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (server.notes().size() >= static_cast<std::size_t>(kWriters * kPerWriter) && outcomes.all_done()) break;
        co_await pause(10ms);
    }
}

// Every message arrived whole, each writer's in its order, and the connection ended with the last handle.
void expect_every_message(const WsTestServer& server, Outcomes& outcomes) {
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

TEST(ConcurrentWrites, FromManyCoroutinesOnFourThreadsArriveWholeAndInEachWritersOrder) {
    WsTestServer server(record);
    asio::io_context io(4);
    Outcomes outcomes;
    // Some writers on strands of their own, some straight on the pool; the pinger on a strand.
    const Placement place = [&io](int writer) -> asio::any_io_executor {
        if (writer % 3 == 0 || writer == kWriters) return asio::make_strand(io);
        return io.get_executor();
    };
    asio::co_spawn(io, write_from_everywhere(place, server, outcomes), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(60)); });
    for (auto& thread : threads) thread.join();
    expect_every_message(server, outcomes);
}

// As in the agent: the connection lives on one worker; the writers there write in place, the others hop to it.
TEST(ConcurrentWrites, FromTheConnectionsWorkerAndFromOthersArriveWholeAndInEachWritersOrder) {
    WsTestServer server(record);
    Outcomes outcomes;
    common::Workers workers(4);
    const Placement place = [&workers](int writer) { return workers.executor(static_cast<std::size_t>(writer)); };
    auto done = asio::co_spawn(workers.executor(0), write_from_everywhere(place, server, outcomes), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    done.get();
    expect_every_message(server, outcomes);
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

// A writer that gives up waiting (loses a race against a timer) must not cut its frame short: the write goes out
// whole and the connection carries the next one, whether it ran in place on the connection's worker or hopped to it.
// Notes every message, reading nothing for a while before each run of them up to "next": a long write stalls.
asio::awaitable<void> record_late(ServerSide& side) {
    for (;;) {
        co_await pause(100ms);
        for (;;) {
            auto message = co_await side.read();
            if (!message) co_return;
            const bool last = *message == "next";
            side.note(std::move(*message));
            if (last) break;
        }
    }
}

// A writer that gives up waiting (loses a race against a timer) must not cut its frames short: they go out whole
// and the connection carries the next one, whether the writer ran in place on the connection's worker or hopped to
// it. (Enough bytes that the writes are still under way when the timer fires.)
TEST(CancelledWrite, StillGoesOutWholeAndTheConnectionGoesOn) {
    using namespace asio::experimental::awaitable_operators;
    WsTestServer server(record_late);
    common::Workers workers(2);
    const std::vector<std::string> batch(8, std::string(1u << 20, 'b'));
    auto connected = asio::co_spawn(workers.executor(0), connect(workers.executor(0), server.url(), ConnectOptions{}),
                                    asio::use_future);
    ASSERT_EQ(connected.wait_for(60s), std::future_status::ready);
    auto opened = connected.get();
    ASSERT_TRUE(opened) << opened.error().message;
    auto ws = std::make_shared<WebSocket>(std::move(*opened));
    for (std::size_t writer : {0u, 1u}) {
        SCOPED_TRACE(writer);
        auto raced = asio::co_spawn(
            workers.executor(writer),
            [](std::shared_ptr<WebSocket> ws, std::vector<std::string> batch) -> asio::awaitable<bool> {
                auto outcome = co_await (ws->write_texts(std::move(batch)) || pause(1ms));
                auto next = co_await ws->write_text("next");
                co_return outcome.index() == 1 && static_cast<bool>(next);
            }(ws, batch),
            asio::use_future);
        ASSERT_EQ(raced.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(raced.get());
    }
    ASSERT_TRUE(tarnoki::testing::eventually([&] { return server.notes().size() >= 2 * batch.size() + 2; }));
    std::vector<std::string> arrived;
    for (const auto& note : server.notes()) arrived.push_back(note == batch[0] ? "whole" : note.substr(0, 40));
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        expected.insert(expected.end(), batch.size(), "whole");
        expected.push_back("next");
    }
    EXPECT_EQ(arrived, expected);
    EXPECT_TRUE(ws->is_open());
}

}  // namespace
}  // namespace tarnoki::common::ws::test
