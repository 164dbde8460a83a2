// Kept-alive connections and resumed TLS sessions, against real servers: what is reused, what never is, and the
// one retry on a connection the server gave up.

#include "common/http/client.hpp"
#include "common/http/pool.hpp"
#include "common/http/tls.hpp"
#include "fetch.hpp"
#include "raw_server.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tarnoki::common::http;
using namespace std::chrono_literals;
using tarnoki::common::Result;
using tarnoki::testing::BackgroundRuntime;
using tarnoki::testing::client_options;
using tarnoki::testing::FakeCloud;
using tarnoki::testing::RawPeer;
using tarnoki::testing::RawServer;
using tarnoki::testing::RecordedRequest;
using tarnoki::testing::run_async;
using tarnoki::testing::ScriptedResponse;
using tarnoki::testing::TempDir;
using tarnoki::testing::TestCa;
using tarnoki::testing::fetch;

// A request through a Client of its own, made and dropped around it, as the agent's cloud calls are.
asio::awaitable<Result<Response>> send_alone(ClientOptions options, Request request) {
    Client client(co_await asio::this_coro::executor, std::move(options));
    co_return co_await client.send(std::move(request));
}

// Sends `request` through a Client of its own and expects an answer with `status`.
asio::awaitable<void> expect_status(ClientOptions options, Request request, unsigned status) {
    auto response = co_await send_alone(std::move(options), std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (response) {
        EXPECT_EQ(response->status, status);
    }
}

// Sends `request` and expects no answer, with `reason` in the error.
asio::awaitable<void> expect_failure(ClientOptions options, Request request, std::string reason) {
    auto response = co_await send_alone(std::move(options), std::move(request));
    EXPECT_FALSE(response);
    if (!response) {
        EXPECT_NE(response.error().message.find(reason), std::string::npos) << response.error().message;
    }
}

// Idle connections in the pool of the current execution context.
asio::awaitable<void> expect_idle_in_pool(std::size_t count) {
    EXPECT_EQ(ConnectionPool::of(co_await asio::this_coro::executor).idle_count(), count);
}

// Steps run in turn on one execution context (one pool); a step may also just look at the servers between
// requests. Coroutines come from plain functions, not from capturing lambdas, which g++ 12 mishandles.
using Step = std::function<std::optional<asio::awaitable<void>>()>;

asio::awaitable<bool> run_steps_here(std::vector<Step>& steps) {
    for (auto& step : steps) {
        if (auto task = step()) co_await std::move(*task);
    }
    co_return true;
}

void run_steps(std::vector<Step> steps) {
    run_async([&](asio::any_io_executor) { return run_steps_here(steps); });
}

Step step(std::function<asio::awaitable<void>()> make) {
    return [make = std::move(make)]() -> std::optional<asio::awaitable<void>> { return make(); };
}

Step check(std::function<void()> look) {
    return [look = std::move(look)]() -> std::optional<asio::awaitable<void>> {
        look();
        return std::nullopt;
    };
}

std::vector<std::uint64_t> connections_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::uint64_t> out;
    for (const auto& request : requests) out.push_back(request.connection);
    return out;
}

class KeptConnections : public ::testing::Test {
protected:
    Request get(std::string_view target) const { return Request{.url = cloud.url(target)}; }
    ClientOptions options() const { return client_options(cloud.ca_file()); }
    Step expect(Request request, unsigned status) const { return expect_with(options(), std::move(request), status); }
    static Step expect_with(ClientOptions with, Request request, unsigned status) {
        return step([=] { return expect_status(with, request, status); });
    }

    FakeCloud cloud;
};

TEST_F(KeptConnections, LaterRequestsToTheSameOriginShareOneConnectionAndResumeTheSession) {
    cloud.on("POST", "/agent/authorize", ScriptedResponse{.status = 200, .body = "{}"});
    cloud.on("GET", "/programs", ScriptedResponse{.status = 200, .body = "[]"});
    Request authorize{.method = boost::beast::http::verb::post, .url = cloud.url("/agent/authorize"), .body = "{}"};
    run_steps({
        expect(authorize, 200),
        expect(get("/programs"), 200),
        expect(authorize, 200),
        // The server ends the idle connection, as servers do after a while; it waits for the next request only a
        // moment after the answer has reached the client.
        check([this] {
            EXPECT_TRUE(tarnoki::testing::eventually([this] { return cloud.close_idle_connections() == 1u; }));
        }),
        expect(get("/programs"), 200),
        expect(authorize, 200),
    });
    EXPECT_EQ(connections_of(cloud.requests()), (std::vector<std::uint64_t>{1, 1, 1, 2, 2}));
    EXPECT_EQ(cloud.connections_accepted(), 2u);
    EXPECT_EQ(cloud.tls_handshakes(), 2u);
    EXPECT_EQ(cloud.resumed_handshakes(), 1u);  // the second connection skipped the full handshake
}

TEST_F(KeptConnections, ARedirectWithinTheOriginStaysOnTheConnection) {
    cloud.on("GET", "/old", ScriptedResponse{.status = 302, .headers = {{"Location", "/new"}}});
    cloud.on("GET", "/new", ScriptedResponse{.status = 200, .body = "here"});
    run_steps({expect(get("/old"), 200), expect(get("/old"), 200)});
    EXPECT_EQ(connections_of(cloud.requests()), (std::vector<std::uint64_t>{1, 1, 1, 1}));
}

TEST_F(KeptConnections, OriginsAndTrustAnchorsDoNotShareConnections) {
    FakeCloud other;
    cloud.on("GET", "/a", ScriptedResponse{.status = 200});
    other.on("GET", "/a", ScriptedResponse{.status = 200});
    const TestCa unrelated;
    run_steps({
        expect(get("/a"), 200),
        expect(Request{.url = "https://127.0.0.1:" + std::to_string(cloud.port()) + "/a"}, 200),  // by address
        expect_with(client_options(other.ca_file()), Request{.url = other.url("/a")}, 200),
        expect(get("/a"), 200),  // back on the first one's connection
        // Trusting something else: a connection checked under other anchors is not taken.
        step([&] { return expect_failure(client_options(unrelated.ca_file()), get("/a"), "certificate verify failed"); }),
    });
    EXPECT_EQ(connections_of(cloud.requests()), (std::vector<std::uint64_t>{1, 2, 1}));
    EXPECT_EQ(cloud.connections_accepted(), 3u);  // the last one failed its handshake
}

TEST_F(KeptConnections, ARequestOnAConnectionTheServerGaveUpGoesOnceMoreOnANewOne) {
    std::atomic<int> calls{0};
    std::atomic<bool> refuse_all{false};
    cloud.on("POST", "/agent/authorize", [&](const RecordedRequest&) {
        const int call = ++calls;
        if (call == 2 || refuse_all) return ScriptedResponse{.action = ScriptedResponse::Action::Close};
        return ScriptedResponse{.status = 200, .body = "{}"};
    });
    Request authorize{.method = boost::beast::http::verb::post, .url = cloud.url("/agent/authorize"), .body = "{}"};
    run_steps({
        expect(authorize, 200),
        expect(authorize, 200),  // closed without an answer on connection 1, answered on connection 2
        check([&] { refuse_all = true; }),
        // Closed again on the kept connection, and once more on the new one: no third try.
        step([&] { return expect_failure(options(), authorize, "connection closed before message completed"); }),
    });
    EXPECT_EQ(connections_of(cloud.requests()), (std::vector<std::uint64_t>{1, 1, 2, 2, 3}));
    for (const auto& request : cloud.requests()) EXPECT_EQ(request.body, "{}");
}

TEST_F(KeptConnections, ANewConnectionThatEndsWithoutAnAnswerIsNotRetried) {
    cloud.on("GET", "/gone", ScriptedResponse{.action = ScriptedResponse::Action::Close});
    run_steps({step([&] { return expect_failure(options(), get("/gone"), "connection closed before message completed"); })});
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(KeptConnections, IdleConnectionsCloseWhenTheirLimitRunsOut) {
    cloud.on("GET", "/a", ScriptedResponse{.status = 200});
    auto short_lived = options();
    short_lived.idle_connection_limit = 50ms;
    run_steps({
        expect(get("/a"), 200),
        // Under the default limit it stays open.
        check([this] { EXPECT_EQ(cloud.open_connections(), 1u); }),
        step([] { return expect_idle_in_pool(1); }),
        expect_with(short_lived, get("/a"), 200),
        check([this] { EXPECT_TRUE(cloud.wait_for_open_connections_at_most(0, std::chrono::seconds(20))); }),
        step([] { return expect_idle_in_pool(0); }),
        expect(get("/a"), 200),
    });
    EXPECT_EQ(connections_of(cloud.requests()), (std::vector<std::uint64_t>{1, 1, 2}));
}

TEST(ConcurrentRequests, NeverWaitForOneAnotherAndShareTheClient) {
    std::optional<FakeCloud> cloud(std::in_place);
    cloud->on("GET", "/ok", ScriptedResponse{.status = 200, .body = "ok"});
    cloud->on("GET", "/stall", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    BackgroundRuntime runtime(4);
    Client client(runtime.executor(), client_options(cloud->ca_file()));
    const auto ok = [&] { return client.send(Request{.url = cloud->url("/ok")}); };
    ASSERT_TRUE(runtime.run(ok()));

    // A request that gets no answer holds the kept connection...
    auto stalled = asio::co_spawn(runtime.executor(), client.send(Request{.url = cloud->url("/stall")}),
                                  asio::use_future);
    ASSERT_TRUE(cloud->wait_for_requests(2, std::chrono::seconds(20)));
    EXPECT_EQ(cloud->requests_to("/stall").at(0).connection, 1u);
    // ...while the others, many at a time from several threads, go on connections of their own and come back.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<Result<Response>>> others;
        for (int i = 0; i < 8; ++i) others.push_back(asio::co_spawn(runtime.executor(), ok(), asio::use_future));
        for (auto& other : others) {
            ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const auto response = other.get();
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body, "ok");
        }
    }
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const auto oks = cloud->requests_to("/ok");
    for (std::size_t i = 1; i < oks.size(); ++i) EXPECT_NE(oks[i].connection, 1u) << i;

    cloud.reset();  // ends the stalled request
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(stalled.get());
}

// Answers each request on a connection with the next of `answers` (the last one repeats) until the client closes.
// Answers each request with the next of `answers` (the last one repeats), whichever connection it came on.
RawServer::Script answering_in_turn(std::vector<std::string> answers) {
    auto next = std::make_shared<std::size_t>(0);
    return [answers = std::move(answers), next](RawPeer& peer) {
        while (!peer.read_head().empty()) peer.send(answers[std::min((*next)++, answers.size() - 1)]);
    };
}

// Two requests on one Client: the first with its body read or left unread, the second expected to succeed or not.
asio::awaitable<bool> first_then_second(asio::any_io_executor executor, ClientOptions options, std::string first_url,
                                        bool read_first_body, std::string second_url, bool second_succeeds) {
    Client client(executor, std::move(options));
    // Named requests: g++ 12 frees a temporary in a co_await expression twice.
    Request first_request{.url = std::move(first_url)};
    Request second_request{.url = std::move(second_url)};
    if (read_first_body) {
        const auto first = co_await client.send(std::move(first_request));
        EXPECT_TRUE(first) << (first ? "" : first.error().message);
    } else {
        HeadFilter refuse = [](const ResponseHead&) { return false; };
        BodySink ignore = [](std::string_view) -> Result<void> { return {}; };
        const auto first = co_await client.send_streaming(std::move(first_request), refuse, ignore);
        EXPECT_TRUE(first) << (first ? "" : first.error().message);
    }
    const auto second = co_await client.send(std::move(second_request));
    EXPECT_EQ(static_cast<bool>(second), second_succeeds) << (second ? "" : second.error().message);
    if (second && second_succeeds) {
        EXPECT_EQ(second->body, "ok");
    }
    co_return true;
}

TEST(KeptRawConnections, OnlyAnAnswerReadToItsEndThatKeepsTheConnectionLeavesItForTheNextRequest) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const struct {
        const char* name;
        std::string first_answer;
        bool read_body;
        int connections;
    } cases[] = {
        {"HTTP/1.1", ok, true, 1},
        {"HTTP/1.1 without a body", "HTTP/1.1 204 No Content\r\n\r\n", true, 1},
        {"HTTP/1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, 1},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true, 1},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 2},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 2},
        {"body left unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 2},
        {"more than the answer", ok + "HTTP/1.1 200 OK\r\n", true, 2},
    };
    for (TestCa* ca : {static_cast<TestCa*>(nullptr), new TestCa}) {
        const std::unique_ptr<TestCa> owned(ca);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ca ? " over TLS" : ""));
            RawServer server(answering_in_turn({c.first_answer, ok}), ca);
            const auto options = client_options(ca ? std::optional(ca->ca_file()) : std::nullopt);
            run_async([&](asio::any_io_executor executor) {
                return first_then_second(executor, options, server.url("/1"), c.read_body, server.url("/2"), true);
            });
            EXPECT_EQ(server.connections(), c.connections);
            EXPECT_EQ(server.heads().size(), 2u);
        }
    }
}

TEST(KeptRawConnections, AnAnswerCutShortOnAKeptConnectionIsNotSentAgain) {
    RawServer server([](RawPeer& peer) {
        if (peer.read_head().empty()) return;
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (peer.read_head().empty()) return;
        peer.send("HTTP/1.1 200 OK\r\nContent-Le");  // and gone
    });
    run_async([&](asio::any_io_executor executor) {
        return first_then_second(executor, client_options(), server.url("/1"), true, server.url("/2"), false);
    });
    EXPECT_EQ(server.heads().size(), 2u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(SharedTlsContext, ReadsTheTrustStoreOnceForAllClientsAndAgainWhenItsFilesChange) {
    FakeCloud cloud;
    cloud.on("GET", "/a", ScriptedResponse{.status = 200});
    TestCa other;
    const TempDir dir;
    const auto anchors = dir.write("anchors.pem", TempDir::read(cloud.ca_file()));
    const auto replace_anchors = [&](const std::string& content) {
        std::filesystem::rename(dir.write("next.pem", content), anchors);
    };
    const auto request = [&] { return fetch(Request{.url = cloud.url("/a")}, client_options(anchors)); };

    const auto loads = trust_store_loads();
    for (int i = 0; i < 3; ++i) {
        const auto response = request();  // each on a Client and an execution context of its own
        ASSERT_TRUE(response) << response.error().message;
    }
    EXPECT_EQ(trust_store_loads() - loads, 1u);
    const auto first = shared_tls_context(anchors);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, *shared_tls_context(anchors));

    replace_anchors(TempDir::read(other.ca_file()) + TempDir::read(cloud.ca_file()));
    const auto still_trusted = request();
    EXPECT_TRUE(still_trusted) << still_trusted.error().message;
    EXPECT_EQ(trust_store_loads() - loads, 2u);
    EXPECT_NE(*first, *shared_tls_context(anchors));

    replace_anchors(TempDir::read(other.ca_file()));
    const auto no_longer_trusted = request();
    ASSERT_FALSE(no_longer_trusted);
    EXPECT_NE(no_longer_trusted.error().message.find("certificate verify failed"), std::string::npos)
        << no_longer_trusted.error().message;
    EXPECT_EQ(trust_store_loads() - loads, 3u);
}

}  // namespace
