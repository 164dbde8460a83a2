// The web server against real clients: curl over HTTP/1.1 and HTTP/2 (prior knowledge) and raw sockets, on a
// server bound to a free loopback-reachable port and serving a tree of the test's own.

#include "web/web_server.hpp"

#include "web/http1.hpp"
#include "web/http2.hpp"

#include "support/background_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web/h2_client.hpp"
#include "web/serving.hpp"
#include "web/web_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Answer;
using testing::Protocol;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr std::string_view kIndex = "<!doctype html><title>velkora os</title>";
// Names have no leading slash. The icon's view is given its length of 5 because its first byte is
// NUL, where a length taken from the literal would be 0.
const EmbeddedFile kTree[] = {
    {"index.html", kIndex},
    {"favicon.ico", std::string_view("\x00\x01ico", 5)},
    {"bg.png", "\x89PNG"},
    {"assets/index-6ecfd363.css", "body{}"},
    {"assets/index-cd40f900.js", "console.log(1)"},
};
// The 24 bytes with which an HTTP/2 client opens its connection.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const EmbeddedFile kTreeWithoutIndex[] = {{"bg.png", "\x89PNG"}};
// Two invalid UTF-8 sequences: ff can start none, and c3 opens a two-byte one that the "<" after
// it cuts short.
const EmbeddedFile kTreeWithABadIndex[] = {{"index.html", "<p>\xff\xc3</p>"}};

// Each test gets a server on a free port from SetUp(); a test that needs another tree or other
// limits calls start() again and from then on talks to the new one.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(kTree); }

    // A second call only moves `port` to the new server; the earlier one stays on the runtime at
    // its own port. Nothing listens at the socket path given for the engine, so "/apps" fails
    // unless a test changes that.
    void start(FileTree files, ServerLimits limits = {}) {
        port = testing::serve(runtime, mode,
                              RouteSources{.files = files,
                                           .apps = {.docker_socket = dir.path() / "no-engine.sock",
                                                    .config_path = dir.path() / "default.yml"}},
                              limits);
        // serve() reports a failed bind as port 0.
        ASSERT_NE(port, 0);
    }

    std::string url(std::string_view path) const { return testing::local_url(port, path); }

    tarnoki::testing::LogCapture log;
    tarnoki::testing::TempDir dir;
    parts::cc::SharedConnectionMode mode = parts::cc::make_connection_mode();
    // Declared after the log, directory and mode, so it is destroyed before them.
    tarnoki::testing::BackgroundRuntime runtime{2};
    std::uint16_t port = 0;
};

struct Route {
    std::string path;
    unsigned status;
    // Empty when the answer must carry no Content-Type at all.
    std::optional<std::string> content_type;
    std::string body;
};

// Checks the form only, not that the time is right; seconds may start with 6 to admit a leap
// second.
constexpr const char* kDate =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT";

std::string not_found_line(std::string_view path) { return "ERROR: File not found: " + std::string(path); }

// Sends 20 routes with 5 methods over 2 protocols, 200 requests in all, and then accounts for
// every log line they caused.
TEST_F(WebServerTest, RoutesAndFilesForEveryMethodAndProtocol) {
    const std::string index(kIndex);
    // "/" and "/index.html" give the same bytes, but only the second has a Content-Type. An empty
    // or "." segment is passed over inside "/assets/" yet fails right after the leading slash, and
    // ".." fails too. A trailing slash still finds the file but loses the type of its extension.
    // Names are matched by case.
    const Route routes[] = {
        {"/", 200, std::nullopt, index},
        {"/?x=1", 200, std::nullopt, index},
        {"/state", 200, std::nullopt, R"({"state":"offline"})"},
        {"/state?x=1", 200, std::nullopt, R"({"state":"offline"})"},
        {"/index.html", 200, "text/html", index},
        {"/index.html/", 200, "application/octet-stream", index},
        {"/assets/index-cd40f900.js", 200, "application/javascript", "console.log(1)"},
        {"/assets//index-6ecfd363.css", 200, "text/css", "body{}"},
        {"/assets/./index-6ecfd363.css", 200, "text/css", "body{}"},
        {"/bg.png?v=2", 200, "image/png", std::string("\x89PNG")},
        {"/favicon.ico", 200, "application/octet-stream", std::string("\x00\x01ico", 5)},
        {"/apps", 500, std::nullopt, "Failed to fetch app info"},  // no engine behind the socket
        {"//index.html", 404, std::nullopt, "Not Found"},
        {"/./index.html", 404, std::nullopt, "Not Found"},
        {"/assets/../index.html", 404, std::nullopt, "Not Found"},
        {"/assets", 404, std::nullopt, "Not Found"},
        {"/assets/", 404, std::nullopt, "Not Found"},
        {"/INDEX.HTML", 404, std::nullopt, "Not Found"},
        {"/apps/", 404, std::nullopt, "Not Found"},
        {"/State", 404, std::nullopt, "Not Found"},
    };
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        for (const std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
            for (const auto& route : routes) {
                SCOPED_TRACE(std::string(testing::name(protocol)) + " " + method + " " + route.path);
                std::vector<std::string> args{url(route.path)};
                if (method == "HEAD") {
                    // -I makes curl send HEAD and expect no body; with -X HEAD it would wait for
                    // the bytes that Content-Length announces.
                    args.insert(args.begin(), "-I");
                } else {
                    // --data-binary alone would make the request a POST; -X puts the wanted method
                    // back, so that even GET and DELETE carry a body which the server has to get
                    // past.
                    args.insert(args.begin(), {"-X", method, "--data-binary", "ignored body"});
                }
                const Answer answer = testing::curl(protocol, args);
                EXPECT_EQ(answer.status, route.status);
                EXPECT_EQ(answer.header("content-type"), route.content_type);
                // HEAD must announce the length that GET would send, although its body is empty.
                EXPECT_EQ(answer.header("content-length"), std::to_string(route.body.size()));
                EXPECT_EQ(answer.body, method == "HEAD" ? "" : route.body);
                // rfind with position 0 matches at the start only; this shows that the answer
                // really came over the protocol under test.
                EXPECT_EQ(answer.status_line.rfind(protocol == Protocol::Http2 ? "HTTP/2 " : "HTTP/1.1 ", 0), 0u)
                    << answer.status_line;
                EXPECT_THAT(answer.header("date"), ::testing::Optional(::testing::MatchesRegex(kDate)));
            }
        }
    }
    const auto records = log.records();
    for (const auto& route : routes) {
        if (route.status == 404) {
            // None of the 404 routes has a query, so the logged path equals the requested one.
            EXPECT_THAT(records, Contains(not_found_line(route.path)));
        }
    }
    EXPECT_THAT(records, Contains(::testing::StartsWith(
                             "ERROR: Failed to list containers: error trying to connect: " +
                             (dir.path() / "no-engine.sock").string())));
    // One line per failed request, nothing else.
    EXPECT_EQ(records.size(), 2u * 5u * 9u);
}

// The mode is changed under a running server, so "/state" has to read it anew for each request.
TEST_F(WebServerTest, StateFollowsTheConnectionMode) {
    for (const auto& [value, body] : {std::pair{parts::cc::ConnectionMode::Online, R"({"state":"online"})"},
                                     std::pair{parts::cc::ConnectionMode::Autonomous, R"({"state":"offline"})"}}) {
        {
            // The block gives the lock back before the requests go out: "/state" takes the same
            // lock, and curl would otherwise wait until its time is up.
            auto guard = runtime.run(mode->lock());
            *guard = value;
        }
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            EXPECT_EQ(testing::curl(protocol, {url("/state")}).body, body);
        }
    }
}

// A tree without the page gives 500 at "/", not the 404 of other absent files, since the route
// itself exists.
TEST_F(WebServerTest, AMissingIndexIsAServerError) {
    start(kTreeWithoutIndex);
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        const Answer answer = testing::curl(protocol, {url("/")});
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.header("content-type"), std::nullopt);
        EXPECT_EQ(answer.body, "Internal Server Error");
    }
    // One line from each protocol; the server that SetUp() started has had no request and adds
    // none.
    EXPECT_THAT(log.records(), ElementsAre("ERROR: Error reading index.html", "ERROR: Error reading index.html"));
}

TEST_F(WebServerTest, ThePageAtTheRootIsValidText) {
    // "/" gives the page as UTF-8 text, each bad sequence replaced; its own path gives its bytes unchanged.
    start(kTreeWithABadIndex);
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        // Both bad bytes become U+FFFD, ef bf bd, one for each: the 9 bytes of the page grow to 13
        // here.
        EXPECT_EQ(testing::curl(protocol, {url("/")}).body, "<p>\xef\xbf\xbd\xef\xbf\xbd</p>");
        EXPECT_EQ(testing::curl(protocol, {url("/index.html")}).body, "<p>\xff\xc3</p>");
    }
}

// The whole request is shorter than the 24 bytes of the HTTP/2 preface, so a server that waited
// for that many before choosing the protocol would leave it unanswered.
TEST_F(WebServerTest, AnHttp10RequestOfEighteenBytes) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(request.size(), 18u);
    const std::string received = testing::raw_exchange(port, request);
    std::string_view rest;
    const Answer answer = testing::parse_head(received, rest);
    // The answer takes the version of the request, not HTTP/1.1.
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.header("content-type"), std::nullopt);
    EXPECT_EQ(rest, kIndex);  // and then the server closed the connection
}

TEST_F(WebServerTest, AbsoluteAndAuthorityFormTargets) {
    // All three requests go out in one write on one connection. The last asks for the close, which
    // is what ends raw_exchange()'s read.
    const std::string received = testing::raw_exchange(port,
                                                       "GET http://device:8523/state?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                                                       "GET http://device:8523 HTTP/1.1\r\nHost: a\r\n\r\n"
                                                       "CONNECT device:443 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string_view rest = received;
    for (const auto& [status, body] : {std::pair<unsigned, std::string_view>{200, R"({"state":"offline"})"},
                                       {200, kIndex}, {404, "Not Found"}}) {
        // parse_head() takes its input by value, so `rest` can be both the input and the place for
        // what follows the head.
        const Answer answer = testing::parse_head(rest, rest);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(rest.substr(0, body.size()), body);
        // Taking more than the view holds is undefined, so a body that came short is cut to what
        // is there; the expectation above has then already failed.
        rest.remove_prefix(std::min(rest.size(), body.size()));
    }
    // The authority form has no path, so the file looked for has an empty name and the line ends
    // after the colon. The URL without a path counted as "/".
    EXPECT_THAT(log.records(), ElementsAre("ERROR: File not found: "));
}

TEST_F(WebServerTest, AnHttp2RequestWithoutAPathFindsNoFile) {
    testing::H2Client client(port);
    // The empty second argument is the path; the outcome must be the same as for the HTTP/1.1
    // CONNECT above.
    const auto connect = client.request("CONNECT", "");
    ASSERT_TRUE(client.run([&] { return client.exchange(connect).done; }));
    EXPECT_EQ(client.exchange(connect).status, 404u);
    EXPECT_EQ(client.exchange(connect).body, "Not Found");
    EXPECT_THAT(log.records(), ElementsAre("ERROR: File not found: "));
}

TEST_F(WebServerTest, BytesOfAPathThatAreNoTextAreLoggedEscaped) {
    // The path holds a valid two-byte character, then two bytes that occur nowhere in UTF-8, then
    // a lead byte with nothing after it.
    const std::string path = "/caf\xc3\xa9/\xff\xfe\xc3";
    const std::string received = testing::raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string_view rest;
    EXPECT_EQ(testing::parse_head(received, rest).status, 404u);
    testing::H2Client client(port);
    const auto get = client.request("GET", path);
    ASSERT_TRUE(client.run([&] { return client.exchange(get).done; }));
    EXPECT_EQ(client.exchange(get).status, 404u);
    // The double backslashes are meant: each bad byte is logged as four characters such as \xff,
    // while the valid c3 a9 passes through as it is. The two requests, one of each protocol, must
    // log the same line.
    const std::string line = not_found_line("/caf\xc3\xa9/\\xff\\xfe\\xc3");
    EXPECT_THAT(log.records(), ElementsAre(line, line));
}

TEST_F(WebServerTest, HeaderBlocksOverTheLimitAreAnswered431) {
    // Taken from the defaults, so the test follows when the limit changes.
    const std::size_t limit = ServerLimits{}.header_bytes;
    // The 500 bytes less leave room for the request line and the headers that curl adds itself;
    // the other value fills the limit alone and is over it with its name.
    const std::string fits = "X-Fill: " + std::string(limit - 500, 'a');
    const std::string too_long = "X-Fill: " + std::string(limit, 'a');
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        SCOPED_TRACE(testing::name(protocol));
        EXPECT_EQ(testing::curl(protocol, {"-H", fits, url("/state")}).status, 200u);
        const Answer answer = testing::curl(protocol, {"-H", too_long, url("/state")});
        EXPECT_EQ(answer.status, 431u);
        EXPECT_EQ(answer.body, "Request Header Fields Too Large");
        EXPECT_THAT(answer.header("date"), ::testing::Optional(::testing::MatchesRegex(kDate)));
    }
    // On HTTP/1.1 the rest of the request cannot be told from the next one: the connection ends after the answer.
    const std::string received = testing::raw_exchange(
        port, "GET /state HTTP/1.1\r\nHost: a\r\n" + too_long + "\r\n\r\nGET /state HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string_view rest;
    const Answer answer = testing::parse_head(received, rest);
    EXPECT_EQ(answer.status, 431u);
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_EQ(rest, "Request Header Fields Too Large");
    // Refusals for size leave nothing in the log, unlike a 404.
    EXPECT_TRUE(log.records().empty());
}

// Each kind of request body is followed by another request, so a body byte left unread would be
// taken for the start of the next request line and spoil the answers after it.
TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrder) {
    const std::string received = testing::raw_exchange(
        port,
        "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /state HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "HEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n"
        "PUT /bg.png HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /favicon.ico HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string_view rest = received;
    const std::pair<unsigned, std::string> expected[] = {{404, "Not Found"},
                                                         {200, R"({"state":"offline"})"},
                                                         {200, ""},
                                                         {200, "\x89PNG"},
                                                         {200, std::string("\x00\x01ico", 5)}};
    for (const auto& [status, body] : expected) {
        SCOPED_TRACE(body);
        const Answer answer = testing::parse_head(rest, rest);
        EXPECT_EQ(answer.status, status);
        // For the HEAD request this is the 40 bytes of the page although no body follows. That is
        // why the view moves on by the expected body and not by this length, and why the two are
        // compared only when a body is expected.
        const std::size_t length = std::stoul(answer.header("content-length").value_or("0"));
        EXPECT_EQ(rest.substr(0, body.size()), body);
        if (!body.empty()) {
            EXPECT_EQ(length, body.size());
        }
        rest.remove_prefix(std::min(rest.size(), body.size()));
    }
    // Nothing may follow the fifth answer, as would a body sent for HEAD or an answer to leftover
    // bytes.
    EXPECT_EQ(rest, "");
}

TEST_F(WebServerTest, ALargeBodyIsReadAndTheConnectionServesOn) {
    const std::string upload(5 * 1024 * 1024, 'x');
    dir.write("upload", upload);
    // curl's own count of the connections it opened shows the second request on the first one's connection.
    const auto out = common::run_process(
        {"curl", "-sS", "--max-time", "60", "--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
         "--data-binary", "@" + (dir.path() / "upload").string(), url("/state"), "--next", "--http1.1", "-o",
         "/dev/null", "-w", "%{http_code} %{num_connects}\\n", url("/index.html")},
        std::chrono::seconds(90));
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
    // The first transfer opened one connection and the second opened none.
    EXPECT_EQ(out->stdout_text, "200 1\n200 0\n");

    testing::H2Client client(port);
    // The 5,242,880 bytes are far more than the 65,535 that HTTP/2 lets a client send at first, so
    // the upload completes only if the server keeps granting window.
    const auto post = client.request("POST", "/state", upload);
    ASSERT_TRUE(client.run([&] { return client.exchange(post).done; }));
    EXPECT_EQ(client.exchange(post).status, 200u);
    EXPECT_EQ(client.exchange(post).uploaded, upload.size());
    EXPECT_EQ(client.exchange(post).body, R"({"state":"offline"})");
    // Sent on the same client, so the connection must have outlived the large upload.
    const auto get = client.request("GET", "/index.html");
    ASSERT_TRUE(client.run([&] { return client.exchange(get).done; }));
    EXPECT_EQ(client.exchange(get).status, 200u);
    EXPECT_EQ(client.exchange(get).body, kIndex);
}

TEST_F(WebServerTest, Http2StreamsOfOneConnectionRunAtTheSameTime) {
    // "/state" waits for the connection mode while the test holds it; the other streams are answered meanwhile.
    auto guard = runtime.run(mode->lock());
    testing::H2Client client(port);
    const auto state = client.request("GET", "/state");
    const auto index = client.request("GET", "/index.html");
    const auto missing = client.request("HEAD", "/nope");
    ASSERT_TRUE(client.run([&] { return client.exchange(index).done && client.exchange(missing).done; }));
    // Still open after both later streams are done: one waiting handler does not block the
    // connection.
    EXPECT_FALSE(client.exchange(state).done);
    // Must come before the next run(), which would otherwise wait for an answer that cannot come.
    guard.unlock();
    ASSERT_TRUE(client.run([&] { return client.exchange(state).done; }));
    // finished() is in the order of completion, so the stream opened first must stand last.
    EXPECT_EQ(client.finished().back(), state);
    EXPECT_EQ(client.exchange(state).body, R"({"state":"offline"})");
    EXPECT_EQ(client.exchange(index).body, kIndex);
    EXPECT_EQ(client.exchange(missing).status, 404u);
    EXPECT_EQ(client.exchange(missing).body, "");
}

TEST_F(WebServerTest, Http2AllowsAHundredStreamsAtOnce) {
    auto guard = runtime.run(mode->lock());
    testing::H2Client client(port);
    std::vector<std::int32_t> streams;
    // No run() between the requests, so the client cannot yet have learned the server's limit and
    // hold the last one back by itself.
    for (int i = 0; i < 101; ++i) streams.push_back(client.request("GET", "/state"));
    // Sent together before the server's settings are in: the 101st is refused while the first hundred wait for the
    // connection mode.
    ASSERT_TRUE(client.run([&] { return client.exchange(streams.back()).done; }));
    // Status 0 means that the stream ended without any answer head.
    EXPECT_EQ(client.exchange(streams.back()).status, 0u);
    // The refusal is the only stream finished so far; the hundred accepted ones still wait for the
    // lock.
    EXPECT_EQ(client.finished().size(), 1u);
    guard.unlock();
    // The refused stream counts as finished too, so all 101 are expected here, while the loop
    // below stops before the last one.
    ASSERT_TRUE(client.run([&] { return client.finished().size() == streams.size(); }));
    for (std::size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_EQ(client.exchange(streams[i]).status, 200u) << i;
}

TEST_F(WebServerTest, APortInUseEndsTheServerWithOneLine) {
    asio::io_context io;
    // Holds a port on all interfaces, the same address that the second server asks for, so that
    // its bind must fail.
    tcp::acceptor taken(io, {asio::ip::address_v4::any(), 0});
    const WebServer server(tcp::endpoint(asio::ip::address_v4::any(), taken.local_endpoint().port()), mode);
    // start() has to return after the failed bind instead of serving or retrying; the wait for it
    // is bounded.
    runtime.run(server.start(), std::chrono::seconds(30));
    // 98 is Linux's number for an address in use.
    EXPECT_THAT(log.records(), ElementsAre("ERROR: Web server error: Address already in use (os error 98)"));
    // The other server of this test serves on.
    EXPECT_EQ(testing::curl(Protocol::Http1, {url("/state")}).status, 200u);
}

TEST_F(WebServerTest, SlowRequestsAreCutAtTheirLimits) {
    using namespace std::chrono_literals;
    // The head must be in after 1 s and the whole request after 2 s, short enough that the slow
    // sender below overruns both.
    start(kTree, {.request_head = 1s, .request = 2s});
    const std::string filler(300, 'x');
    struct Case {
        const char* name;
        std::string head;
        std::string rest;  // one byte at a time
    };
    // At a byte every 100 ms the 24 preface bytes alone take 2.4 s, so the first case is cut
    // before its protocol is settled. The head and body cases have 300 bytes of filler, about 30
    // s, so steady progress must not extend a limit.
    const Case cases[] = {
        {"the first bytes", "", std::string(kHttp2Preface) + filler},
        {"the head", "GET /state HTTP/1.1\r\n", "Host: a\r\nX: " + filler},
        {"the body", "POST /state HTTP/1.1\r\nHost: a\r\nContent-Length: 300\r\n\r\n", filler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = testing::trickle(port, c.head, c.rest, 100ms);
        EXPECT_TRUE(out.closed) << "all of it was taken in";
        // The server closes without an answer, not even an error status.
        EXPECT_EQ(out.received, "");
    }
    // The limits are each request's own: a connection serves on for longer.
    testing::KeptConnection kept(port);
    // Requests start at about 0, 0.8, 1.6 and 2.4 s. The last is past the 2 s limit of a single
    // request, while each pause stays under the 1 s for a head, so a clock shared by the
    // connection would fail here.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kept.exchange("GET /state HTTP/1.1\r\nHost: a\r\n\r\n"), 200u) << i;
        std::this_thread::sleep_for(800ms);
    }
}

TEST_F(WebServerTest, Http2ConnectionsWithoutAnOpenStreamAreClosed) {
    using namespace std::chrono_literals;
    // Only the idle limit is shortened; the others keep their defaults and do not interfere.
    start(kTree, {.idle = 1s});
    {
        SCOPED_TRACE("after a request");
        testing::H2Client client(port);
        const auto state = client.request("GET", "/state");
        ASSERT_TRUE(client.run([&] { return client.exchange(state).done; }));
        // The wait of 30 s is only an upper bound for a slow machine; run() returns as soon as the
        // connection has ended.
        EXPECT_TRUE(client.run([&] { return client.ended(); }, 30s));
        // The client must be told by a GOAWAY frame, not merely find the socket closed.
        EXPECT_TRUE(client.told_to_go_away());
    }
    {
        SCOPED_TRACE("without a request");
        testing::H2Client client(port);
        // The idle time counts from the start of the connection too, not just from the last
        // stream.
        EXPECT_TRUE(client.run([&] { return client.ended(); }, 30s));
        EXPECT_TRUE(client.told_to_go_away());
    }
    {
        SCOPED_TRACE("while a stream waits for its answer");
        auto guard = runtime.run(mode->lock());
        testing::H2Client client(port);
        const auto state = client.request("GET", "/state");
        // False is the wanted result: after 3 s, three times the idle limit, the connection is
        // still up because its stream is open.
        EXPECT_FALSE(client.run([&] { return client.ended(); }, 3s));
        guard.unlock();
        ASSERT_TRUE(client.run([&] { return client.exchange(state).done; }));
        EXPECT_EQ(client.exchange(state).status, 200u);
        // Once the answer is out no stream is open, and the idle limit applies again.
        EXPECT_TRUE(client.run([&] { return client.ended(); }, 30s));
    }
}

TEST_F(WebServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    start(kTree, {.connections = 3});
    const std::string request = "GET /state HTTP/1.1\r\nHost: a\r\n\r\n";
    // Three connections in use, of both protocols: each has been answered.
    std::vector<std::unique_ptr<testing::KeptConnection>> kept;
    for (int i = 0; i < 2; ++i) {
        kept.push_back(std::make_unique<testing::KeptConnection>(port));
        // The answer proves that the server has accepted the connection and counted it; a connect
        // alone may only sit in the listen queue.
        ASSERT_EQ(kept.back()->exchange(request), 200u);
    }
    // A pointer, so that this one place can be given up below while the other two stay taken.
    auto h2 = std::make_unique<testing::H2Client>(port);
    const auto first = h2->request("GET", "/state");
    ASSERT_TRUE(h2->run([&] { return h2->exchange(first).done; }));

    // The connection is closed without a status or a log of the request in its answer: the client
    // reads nothing.
    EXPECT_EQ(testing::raw_exchange(port, request), "");
    testing::H2Client refused(port);
    const auto none = refused.request("GET", "/state");
    EXPECT_FALSE(refused.run([&] { return refused.exchange(none).done; }));
    // Tells a connection that the server closed from one where run() merely ran out of time.
    EXPECT_TRUE(refused.ended());

    // A place given up is taken by the next connection.
    h2.reset();
    // The server learns of the closed connection some time after reset(), so the request is
    // repeated until it gets in; curl() throws when it is refused.
    EXPECT_TRUE(tarnoki::testing::eventually([&] {
        try {
            return testing::curl(Protocol::Http2, {url("/state")}).status == 200u;
        } catch (const std::runtime_error&) {
            return false;  // refused while the place was still taken
        }
    }));
    // The refusals in between must not have disturbed the connections already in place.
    for (const auto& connection : kept) EXPECT_EQ(connection->exchange(request), 200u);
}

// One connection served with a short idle limit.
asio::awaitable<void> serve_one(std::promise<std::uint16_t>& bound) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    bound.set_value(acceptor.local_endpoint().port());
    // Accepts a single time, so later connections to this port get no answer.
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // A local of the coroutine, so it lives until serve_http1() is done, however that takes it.
    RequestHandler handler = [](std::string) -> asio::awaitable<Response> { co_return Response{.owned = "ok"}; };
    co_await serve_http1(boost::beast::tcp_stream(std::move(socket)), {}, handler,
                         {.idle = std::chrono::milliseconds(300)}, std::chrono::steady_clock::now());
}

// Pins the defaults, which the tests above replace with smaller values to stay quick.
TEST(Limits, TheServersOwn) {
    const ServerLimits limits;
    EXPECT_EQ(limits.connections, 128u);
    EXPECT_EQ(limits.idle, std::chrono::seconds(120));
    EXPECT_EQ(limits.request_head, std::chrono::seconds(30));
    EXPECT_EQ(limits.request, std::chrono::seconds(120));
    EXPECT_EQ(limits.http2_streams, 100u);
}

TEST(Http1, AnIdleConnectionIsClosed) {
    tarnoki::testing::BackgroundRuntime runtime{2};
    std::promise<std::uint16_t> bound;
    runtime.spawn(serve_one(bound));
    const auto port = bound.get_future().get();
    // A request and its answer, then nothing: the server closes the connection by itself.
    const std::string received = testing::raw_exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string_view rest;
    EXPECT_EQ(testing::parse_head(received, rest).status, 200u);
    // Only the handler's body follows the head: the idle close adds no further answer, such as a
    // timeout status.
    EXPECT_EQ(rest, "ok");
}

}  // namespace
}  // namespace tarnoki::web
