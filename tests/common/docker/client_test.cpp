// The client against a scripted engine: the exact bytes of each request, and each kind of answer.

#include "common/docker/client.hpp"
#include "collected_logs.hpp"
#include "log_output_printer.hpp"
#include "scripted_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using tarnoki::testing::chunked_answer;
using tarnoki::testing::http_answer;
using tarnoki::testing::ScriptedAnswer;
using tarnoki::testing::ScriptedEngine;

// What the engine of the test environment sends with every answer.
constexpr std::string_view kEngineHeaders =
    "Api-Version: 1.41\r\nDocker-Experimental: false\r\nOstype: linux\r\nServer: Docker/20.10.24+dfsg1 (linux)\r\n"
    "Date: Thu, 17 Dec 2026 05:51:27 GMT\r\n";
constexpr std::string_view kJson = "Content-Type: application/json\r\n";
constexpr std::string_view kMultiplexed = "Content-Type: application/vnd.docker.multiplexed-stream\r\n";

// Builds one frame of the multiplexed log format: a stream type byte, three zero bytes, the
// payload size as four bytes with the highest first, then the payload. A payload of 300 bytes is
// 0x12C and gives the size bytes 00 00 01 2C.
std::string frame(unsigned char type, std::string_view payload) {
    // A braced list of characters keeps the zero bytes, where a plain string literal would stop at
    // the first one.
    std::string out = {static_cast<char>(type), '\0', '\0', '\0'};
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + std::string(payload);
}

// The exact bytes expected on the wire, header order included. Each entry in `headers` must bring
// its own line end, since the `\r\n` after them is the blank line that closes the head.
std::string request(std::string_view line, std::string_view headers = {}, std::string_view body = {}) {
    return std::string(line) + " HTTP/1.1\r\nHost: docker\r\nUser-Agent: velkora-agent\r\n" + std::string(headers) +
           "\r\n" + std::string(body);
}

// `text` cut at the positions given (those beyond its end are left out), for answers spread over several writes.
std::vector<std::string> cut(const std::string& text, std::vector<std::size_t> positions) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const std::size_t at : positions) {
        // Skipping positions at or before `from` avoids empty pieces and keeps the unsigned `at -
        // from` from wrapping around. Positions are expected in rising order: `abcdef` cut at 2
        // and 9 gives `ab` and `cdef`.
        if (at <= from || at >= text.size()) continue;
        pieces.push_back(text.substr(from, at - from));
        from = at;
    }
    // Added even when nothing was cut, so there is at least one piece and the pieces joined
    // together always equal `text`.
    pieces.push_back(text.substr(from));
    return pieces;
}

// Reduces a result to one string, `ok` or the displayed error, so that calls with different result
// types fit into one table.
std::string outcome(const DockerResult<void>& result) { return result ? "ok" : result.error().display(); }

template <class T>
std::string outcome(const DockerResult<T>& result) {
    return result ? "ok" : result.error().display();
}

// A coroutine that owns the client for as long as the call runs. Its parameters are taken by value
// and so live in the coroutine frame; handing back call(client) without awaiting it would destroy
// the client before the awaitable had run.
template <class Call>
auto invoke(asio::any_io_executor executor, std::filesystem::path socket, ClientOptions options, Call call)
    -> decltype(call(std::declval<DockerClient&>())) {
    DockerClient client(executor, std::move(socket), options);
    co_return co_await call(client);
}

// Pairs one scripted engine with the options its clients are built from. A test queues an answer
// first and then runs a call; each run makes a new client. Changes to `options` take effect from
// the next run.
class ScriptedEngineTest : public ::testing::Test {
protected:
    // `call` gets a client of the scripted engine and returns the awaitable to run.
    template <class Call>
    auto run(Call call) {
        const std::filesystem::path socket = engine.socket_path();
        return tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) { return invoke(executor, socket, options, call); }, 30s);
    }

    Collected logs(std::string name, LogsOptions log_options = {}) {
        return run([&](DockerClient& client) { return collect_logs(client, name, log_options); });
    }

    tarnoki::testing::TempDir dir;
    // Has to be declared after `dir`, since members are initialised in declaration order and the
    // socket path lies in that directory.
    ScriptedEngine engine{dir / "engine.sock"};
    ClientOptions options;
};

TEST_F(ScriptedEngineTest, WritesEachRequestExactly) {
    using Call = std::function<asio::awaitable<std::string>(DockerClient&)>;
    // Erases the type of each lambda so that they fit into one table. The lambdas capture nothing,
    // so copying them is harmless to the coroutines they start, and the client they refer to lives
    // in the frame of invoke.
    const struct Case {
        const char* name;
        Call call;
        std::string answer;
        std::string request;
    } cases[] = {
        {"list",
         [](DockerClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.list_containers()); },
         http_answer("200 OK", "[]", kJson), request("GET /v1.43/containers/json?all=true")},
        {"list with filters",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             co_return outcome(co_await c.list_containers(R"({"name":["app"]})"));
         },
         http_answer("200 OK", "[]", kJson),
         request("GET /v1.43/containers/json?all=true&filters=%7B%22name%22%3A%5B%22app%22%5D%7D")},
        {"inspect",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // Space, slash and question mark must be escaped in the name. Left as they are, the
             // slash would add a path segment and the question mark would start the query.
             co_return outcome(co_await c.inspect_container("a b/c?d"));
         },
         http_answer("200 OK", R"({"Id":"1"})", kJson), request("GET /v1.43/containers/a%20b%2Fc%3Fd/json")},
        {"create",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // The body is sent as given, and Content-Length counts its 13 bytes. In the name the
             // `&` and `=` are escaped, or they would read as another query parameter.
             co_return outcome(co_await c.create_container("my app&x=1", R"({"Image":"x"})"));
         },
         http_answer("201 Created", R"({"Id":"f00","Warnings":[]})", kJson),
         request("POST /v1.43/containers/create?name=my%20app%26x%3D1",
                 "Content-Type: application/json\r\nContent-Length: 13\r\n", R"({"Image":"x"})")},
        {"start",
         [](DockerClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.start_container("app")); },
         http_answer("204 No Content", ""), request("POST /v1.43/containers/app/start", "Content-Length: 0\r\n")},
        {"stop",
         [](DockerClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.stop_container("app")); },
         http_answer("204 No Content", ""), request("POST /v1.43/containers/app/stop", "Content-Length: 0\r\n")},
        {"forced remove",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // The options left at false are written out too, so the request does not lean on the
             // engine's defaults.
             co_return outcome(co_await c.remove_container("app", {.force = true}));
         },
         http_answer("204 No Content", ""), request("DELETE /v1.43/containers/app?force=true&v=false&link=false")},
        {"remove with volumes",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             co_return outcome(co_await c.remove_container("app", {.remove_volumes = true}));
         },
         http_answer("204 No Content", ""), request("DELETE /v1.43/containers/app?force=false&v=true&link=false")},
        {"pull with credentials",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // The colon in `host:5000` belongs to the registry and must not be taken for the tag
             // separator, so the image is `host:5000/team/app` and the tag `1.2`.
             co_return outcome(co_await c.pull_image("host:5000/team/app:1.2", "eyJ1c2VybmFtZSI6InUifQ=="));
         },
         chunked_answer("200 OK", "{\"status\":\"Done\"}\r\n", {}, kJson),
         request("POST /v1.43/images/create?fromImage=host%3A5000%2Fteam%2Fapp&tag=1.2",
                 "X-Registry-Auth: eyJ1c2VybmFtZSI6InUifQ==\r\nContent-Length: 0\r\n")},
        {"pull without a tag",
         [](DockerClient& c) -> asio::awaitable<std::string> { co_return outcome(co_await c.pull_image("busybox")); },
         chunked_answer("200 OK", "", {}, kJson),
         request("POST /v1.43/images/create?fromImage=busybox&tag=latest", "Content-Length: 0\r\n")},
        {"pull by digest",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // A digest travels in the `tag` parameter, with its algorithm prefix and the colon
             // escaped. The part before the `@` is the image.
             co_return outcome(co_await c.pull_image("img@sha256:ab12"));
         },
         chunked_answer("200 OK", "", {}, kJson),
         request("POST /v1.43/images/create?fromImage=img&tag=sha256%3Aab12", "Content-Length: 0\r\n")},
        {"logs",
         [](DockerClient& c) -> asio::awaitable<std::string> {
             // collect_logs returns a Collected rather than a result, so its optional error is
             // turned into the common string here. The negative `since` must reach the query
             // unchanged.
             const Collected collected = co_await collect_logs(
                 c, "my app", {.follow = true, .stderr_stream = false, .timestamps = true, .since = -60});
             co_return collected.error ? collected.error->display() : "ok";
         },
         chunked_answer("200 OK", "", {}, kMultiplexed),
         request("GET /v1.43/containers/my%20app/logs?follow=true&stdout=true&stderr=false&since=-60&timestamps=true")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine keeps the requests of earlier rounds, so the check below is on growth by
        // exactly one: a call must not send any extra request of its own.
        const std::size_t before = engine.requests().size();
        engine.answer({.pieces = {c.answer}});
        EXPECT_EQ(run(c.call), "ok");
        const auto requests = engine.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // Head and body are compared as one string, which also catches a stray byte between them.
        EXPECT_EQ(requests.back().head + requests.back().body, c.request);
    }
}

TEST_F(ScriptedEngineTest, ReadsAnswersSizedByLengthChunksOrClosing) {
    const std::string body = R"({"Id":"abc","Name":"/app","State":{"Status":"running","Running":true}})";
    // One body in three framings. The last has neither a length nor chunks, so its end is marked
    // by the closing of the connection.
    const std::string answers[] = {
        http_answer("200 OK", body, std::string(kEngineHeaders) + std::string(kJson)),
        chunked_answer("200 OK", body, {1, 7, 3}, kEngineHeaders),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body,
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        // Also cut across writes, head and body alike.
        engine.answer({.pieces = cut(answer, {20, 90}), .pause = 20ms});
        const auto details = run([](DockerClient& c) { return c.inspect_container("app"); });
        ASSERT_TRUE(details) << details.error().display();
        // The leading slash stays as the engine sent it.
        EXPECT_EQ(details->name, "/app");
        EXPECT_EQ(details->status, "running");
        EXPECT_EQ(details->raw["Id"], "abc");
    }
}

TEST_F(ScriptedEngineTest, ListsContainers) {
    engine.answer(
        {.pieces = {chunked_answer(
             "200 OK",
             R"([{"Id":"a1","Names":["/app"],"State":"exited","Created":1797486685},{"Id":"b2","Names":["/db"]}])",
             {10}, std::string(kJson) + std::string(kEngineHeaders))}});
    const auto list = run([](DockerClient& c) { return c.list_containers(); });
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].names, (std::vector<std::string>{"/app"}));
    EXPECT_EQ((*list)[0].state, "exited");
    EXPECT_EQ((*list)[0].created, 1797486685);
    EXPECT_EQ((*list)[1].id, "b2");
    // A field missing from the JSON is reported as absent, not as an empty string.
    EXPECT_EQ((*list)[1].state, std::nullopt);
}

TEST_F(ScriptedEngineTest, TellsAStateChangeFromNoChangeAndReportsRefusals) {
    // A row with a `change` must succeed with that value, and a row without one must fail with
    // `error`. 304 is a success that means nothing had to be done, and the interim 100 answer is
    // skipped in favour of the 204 after it. An error text comes from the JSON `message`, or from
    // the plain body with its line end removed.
    const struct {
        std::string answer;
        std::optional<StateChange> change;
        std::string error;
    } cases[] = {
        {http_answer("204 No Content", "", kEngineHeaders), StateChange::Changed, ""},
        // As the engine sends it: no body and no length.
        {"HTTP/1.1 304 Not Modified\r\n" + std::string(kEngineHeaders) + "\r\n", StateChange::AlreadyInState, ""},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", StateChange::Changed, ""},
        {http_answer("404 Not Found", "{\"message\":\"No such container: app\"}\n", kJson), std::nullopt,
         "Docker responded with status code 404: No such container: app"},
        {chunked_answer("500 Internal Server Error", "{\"message\":\"cannot start\"}", {5}, kJson), std::nullopt,
         "Docker responded with status code 500: cannot start"},
        {http_answer("500 Internal Server Error", "plain words\n"), std::nullopt,
         "Docker responded with status code 500: plain words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Start and stop are put through the same answers, since both read them in the same way.
        for (const bool start : {true, false}) {
            engine.answer({.pieces = {c.answer}});
            const auto result = run([start](DockerClient& client) {
                // Both calls return the same awaitable type, which the conditional operator needs.
                return start ? client.start_container("app") : client.stop_container("app");
            });
            if (c.change) {
                ASSERT_TRUE(result) << result.error().display();
                EXPECT_EQ(*result, *c.change);
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().display(), c.error);
                EXPECT_EQ(result.error().kind, DockerErrorKind::Status);
            }
        }
    }
}

TEST_F(ScriptedEngineTest, CreatesAndRemoves) {
    engine.answer({.pieces = {http_answer("201 Created", R"({"Id":"f00","Warnings":["w"]})", kJson)}});
    const auto created = run([](DockerClient& c) { return c.create_container("app", "{}"); });
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->id, "f00");
    EXPECT_EQ(created->warnings, (std::vector<std::string>{"w"}));

    engine.answer({.pieces = {http_answer("409 Conflict", R"({"message":"Conflict. The name \"/app\" is in use"})")}});
    const auto conflict = run([](DockerClient& c) { return c.create_container("app", "{}"); });
    ASSERT_FALSE(conflict);
    // Compares kind, status and message together. The inner quotes arrive escaped in the JSON and
    // must be decoded in the message.
    EXPECT_EQ(conflict.error(), (DockerError{DockerErrorKind::Status, 409, "Conflict. The name \"/app\" is in use"}));

    engine.answer({.pieces = {http_answer("204 No Content", "")}});
    EXPECT_EQ(outcome(run([](DockerClient& c) { return c.remove_container("app", {.force = true}); })), "ok");
    engine.answer({.pieces = {http_answer("404 Not Found", R"({"message":"No such container: app"})")}});
    EXPECT_EQ(outcome(run([](DockerClient& c) { return c.remove_container("app", {.force = true}); })),
              "Docker responded with status code 404: No such container: app");
}

TEST_F(ScriptedEngineTest, ReportsUnusableAnswersAndConnections) {
    // A connection that ends early is Io, whether no byte came or the body stopped halfway. Bytes
    // that arrive but make no usable answer are Protocol.
    const struct {
        const char* name;
        std::string answer;
        DockerErrorKind kind;
        std::string message;
    } cases[] = {
        {"closed without a word", "", DockerErrorKind::Io, "connection closed before the answer was complete"},
        {"cut inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]", DockerErrorKind::Io,
         "connection closed before the answer was complete"},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[", DockerErrorKind::Io,
         "connection closed before the answer was complete"},
        {"not HTTP", "hello\r\n\r\n", DockerErrorKind::Protocol, "bad version"},
        {"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", DockerErrorKind::Protocol,
         "unexpected protocol switch"},
        {"not JSON", http_answer("200 OK", "[{"), DockerErrorKind::Protocol, "container list is not a JSON array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.answer({.pieces = {c.answer}});
        const auto list = run([](DockerClient& client) { return client.list_containers(); });
        ASSERT_FALSE(list);
        // The status is 0 even for the row whose head says 200, because the number is filled in
        // just for answers refused by status.
        EXPECT_EQ(list.error(), (DockerError{c.kind, 0, c.message}));
    }
}

TEST_F(ScriptedEngineTest, ReportsAnAbsentEngine) {
    const std::filesystem::path absent = dir / "absent.sock";
    // Calls invoke directly, because the fixture's run connects to the engine that does exist.
    const auto list = tarnoki::testing::run_async([&](asio::any_io_executor executor) {
        return invoke(executor, absent, options, [](DockerClient& c) { return c.list_containers(); });
    });
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, DockerErrorKind::Connect);
    EXPECT_EQ(list.error().display(), "error trying to connect: " + absent.string() + ": no such file or directory");
}

TEST_F(ScriptedEngineTest, GivesUpOnAnAnswerThatDoesNotComeInTime) {
    options.request_timeout = 300ms;
    // The limit covers the whole answer for a call that reads its body to the end, so stopping
    // before the head, inside it or inside the body must all end in the same error.
    const std::string answers[] = {
        "",                                                // no head at all
        "HTTP/1.1 200 OK\r\nContent-Le",                   // half a head
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[",  // the head, but a body read whole that stops
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        // A separate engine for each round, destroyed at the end of it, so a stalled connection
        // cannot carry over into the next round or into the fixture's own engine.
        ScriptedEngine stalling(dir / "stalling.sock");
        // Stalling is what separates this from the cut answers above: there the closed connection
        // gives an Io error at once, here nothing more happens and the limit has to act.
        stalling.answer({.pieces = {answer}, .stall = true});
        const auto list = tarnoki::testing::run_async([&](asio::any_io_executor executor) {
            return invoke(executor, stalling.socket_path(), options,
                          [](DockerClient& c) { return c.list_containers(); });
        });
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(),
                  (DockerError{DockerErrorKind::Timeout, 0, "no answer from the Docker Engine within 300 ms"}));
    }
    ScriptedEngine stalling(dir / "stalling.sock");
    stalling.answer({.stall = true});
    // A followed log has no natural end, yet the limit still applies until its head arrives.
    const auto logs = tarnoki::testing::run_async([&](asio::any_io_executor executor) {
        return invoke(executor, stalling.socket_path(), options,
                      [](DockerClient& c) { return collect_logs(c, "app", {.follow = true}); });
    });
    EXPECT_EQ(logs.error, (DockerError{DockerErrorKind::Timeout, 0, "no answer from the Docker Engine within 300 ms"}));
}

TEST_F(ScriptedEngineTest, StreamsRunPastTheLimitOnceTheirHeadIsIn) {
    // Shorter than the pauses in both answers below, so either call would fail if the limit also
    // covered the time between pieces of the body.
    options.request_timeout = 200ms;
    const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(kMultiplexed) + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string first = frame(1, "line 1\n");
    const std::string second = frame(2, "line 2\n");
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    // Each pause is longer than the limit.
    engine.answer({.pieces = {head, chunk(first), chunk(second) + "0\r\n\r\n"}, .pause = 700ms});
    const Collected collected = logs("app", {.follow = true});
    EXPECT_FALSE(collected.error) << collected.error->display();
    EXPECT_EQ(collected.outputs,
              (std::vector<LogOutput>{{LogSource::Stdout, "line 1\n"}, {LogSource::Stderr, "line 2\n"}}));

    // A pull is treated as a stream as well. Its body has neither length nor chunks, so it ends
    // when the connection closes.
    engine.answer({.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{\"status\":\"a\"}\n",
                              "{\"status\":\"b\"}\n"},
                   .pause = 700ms});
    EXPECT_EQ(outcome(run([](DockerClient& c) { return c.pull_image("busybox"); })), "ok");
}

// Recorded from the engine: frames of stderr and stdout with timestamps, the last line without a line end.
const std::string kRecordedLog =
    "\x02\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583794917Z err 1\n"
    "\x01\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583886950Z out 1\n"
    "\x01\x00\x00\x00\x00\x00\x00\x26"
    "2026-12-17T05:51:25.608177976Z partial"s;
// One entry for each frame above. The size byte 0x25 is 37: a 30-character timestamp, a space and
// the 6 bytes of `err 1` with its line end. 0x26 is 38, as `partial` has 7 bytes and no line end.
const std::vector<LogOutput> kRecordedLogOutputs = {
    {LogSource::Stderr, "2026-12-17T05:51:25.583794917Z err 1\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.583886950Z out 1\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.608177976Z partial"},
};

TEST_F(ScriptedEngineTest, DecodesLogStreamsOfEitherKind) {
    // The content type decides how the bytes are read. A raw stream has no frame headers and is
    // passed on as Console, while a multiplexed or missing type means frames. The chunk sizes
    // differ from the frame sizes, so frames have to be put together across chunks.
    const struct {
        const char* name;
        std::string answer;
        std::vector<LogOutput> outputs;
    } cases[] = {
        // Engines before API 1.42 send no type at all.
        {"multiplexed, untyped", chunked_answer("200 OK", kRecordedLog, {3, 40, 9}, kEngineHeaders),
         kRecordedLogOutputs},
        {"multiplexed, typed", chunked_answer("200 OK", kRecordedLog, {50}, kMultiplexed), kRecordedLogOutputs},
        {"multiplexed, ended by closing", "HTTP/1.1 200 OK\r\n\r\n" + kRecordedLog, kRecordedLogOutputs},
        {"console",
         chunked_answer("200 OK", "2026-12-17T05:51:27.967933897Z tty-out\r\n", {},
                        "Content-Type: application/vnd.docker.raw-stream\r\n"),
         {{LogSource::Console, "2026-12-17T05:51:27.967933897Z tty-out\r\n"}}},
        {"empty", chunked_answer("200 OK", "", {}, kMultiplexed), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.answer({.pieces = cut(c.answer, {60, 150}), .pause = 20ms});
        const Collected collected = logs("app");
        EXPECT_FALSE(collected.error) << collected.error->display();
        // The outputs go through joined() first, because a console stream has no frames that would
        // fix where one output ends and the next begins.
        EXPECT_EQ(joined(collected.outputs), c.outputs);
    }
}

TEST_F(ScriptedEngineTest, EndsALogStreamAtAFault) {
    // A low bound, so that a frame of 17 bytes is already one too many.
    options.max_log_frame_bytes = 16;
    // What was decoded before the fault is still delivered, followed by the error. Where the body
    // ends by closing, the HTTP side is complete and the half frame is a Protocol fault: 9 of its
    // 11 bytes came, the header and one byte of payload. In the chunked row the 10 bytes form a
    // whole frame, but the closing chunk is missing, which is an Io fault.
    const struct {
        const char* name;
        std::string answer;
        std::vector<LogOutput> outputs;
        DockerError error;
    } cases[] = {
        {"a frame above the bound",
         chunked_answer("200 OK", frame(1, "ok") + frame(1, std::string(17, 'x')), {}, kMultiplexed),
         {{LogSource::Stdout, "ok"}},
         {DockerErrorKind::Protocol, 0, "log frame of 17 bytes exceeds the limit of 16 bytes"}},
        {"the engine's error frame",
         chunked_answer("200 OK", frame(2, "a") + frame(3, "log read failed\n"), {}, kMultiplexed),
         {{LogSource::Stderr, "a"}},
         {DockerErrorKind::Engine, 0, "log read failed"}},
        {"cut inside a frame",
         "HTTP/1.1 200 OK\r\n\r\n" + frame(1, "ok") + frame(1, "abc").substr(0, 9),
         {{LogSource::Stdout, "ok"}},
         {DockerErrorKind::Protocol, 0, "log stream ended inside a frame"}},
        {"cut inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n" + frame(1, "ok"),
         {{LogSource::Stdout, "ok"}},
         {DockerErrorKind::Io, 0, "connection closed before the answer was complete"}},
        {"a missing container",
         http_answer("404 Not Found", R"({"message":"No such container: app"})", kJson),
         {},
         {DockerErrorKind::Status, 404, "No such container: app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.answer({.pieces = {c.answer}});
        const Collected collected = logs("app");
        EXPECT_EQ(collected.outputs, c.outputs);
        EXPECT_EQ(collected.error, c.error);
    }
}

TEST_F(ScriptedEngineTest, ReportsPullFailuresWithoutTheCredentials) {
    const std::string secret = "c2EyvwF3IDZjr5B5f2Sg";
    // A pull can fail after a 200, since the head is sent before the work is done; the error then
    // comes inside the progress stream and has no status. Of its two texts the one in
    // `errorDetail` is used, so the expected message lacks the `: x`.
    const struct {
        const char* name;
        std::string answer;
        DockerError error;
    } cases[] = {
        {"an error in the progress",
         chunked_answer("200 OK",
                        "{\"status\":\"Pulling from team/app\"}\r\n"
                        "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown: x\"}\r\n",
                        {12}, kJson),
         {DockerErrorKind::Engine, 0, "manifest unknown"}},
        // Recorded from the engine: a registry that wants credentials.
        {"an error status",
         http_answer("500 Internal Server Error",
                     "{\"message\":\"Head \\\"http://127.0.0.1:43087/v2/velkora-test/busybox/manifests/1\\\": no "
                     "basic auth credentials\"}\n",
                     std::string(kEngineHeaders) + std::string(kJson)),
         {DockerErrorKind::Status, 500,
          "Head \"http://127.0.0.1:43087/v2/velkora-test/busybox/manifests/1\": no basic auth credentials"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.answer({.pieces = {c.answer}});
        const auto pulled = run([&secret](DockerClient& client) { return client.pull_image("team/app:1", secret); });
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error(), c.error);
    }

    const std::size_t sent = engine.requests().size();
    const auto refused =
        run([&secret](DockerClient& client) { return client.pull_image("team/app:1", secret + "\r\nX-Other: 1"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (DockerError{DockerErrorKind::Request, 0, "invalid value in header X-Registry-Auth"}));
    // The debug text tends to be logged, so it must name the header without quoting its value.
    EXPECT_EQ(refused.error().debug().find(secret), std::string::npos);
    EXPECT_EQ(engine.requests().size(), sent) << "a request with a broken header was sent";
}

TEST(DefaultSocketPath, FollowsDockerHostOnlyForUnixAddresses) {
    const char* saved = std::getenv("DOCKER_HOST");
    // Copies the value, because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed the variable.
    const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        std::optional<std::string> docker_host;
        std::filesystem::path expected;
    } cases[] = {
        {std::nullopt, "/var/run/docker.sock"},
        {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
        {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
        {"/run/docker.sock", "/var/run/docker.sock"},
        {"unix://", "/var/run/docker.sock"},
        {"", "/var/run/docker.sock"},
    };
    for (const auto& c : cases) {
        if (c.docker_host)
            ::setenv("DOCKER_HOST", c.docker_host->c_str(), 1);
        else
            ::unsetenv("DOCKER_HOST");
        // EXPECT rather than ASSERT: leaving the test here would skip the restore below and pass a
        // changed environment on to later tests in the same process.
        EXPECT_EQ(default_socket_path(), c.expected) << c.docker_host.value_or("(unset)");
    }
    // An unset variable is put back as unset, not as an empty string.
    if (original)
        ::setenv("DOCKER_HOST", original->c_str(), 1);
    else
        ::unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace tarnoki::common::docker
