/*
 * Tests DockerApiProxy by sending it raw HTTP over a Unix socket and comparing what the client
 * gets, what the proxy recorded and what the engine did. One plain test needs no engine; the
 * fixture tests take the engine and the registry from the environment and fail in SetUp without
 * them. Requests go through call(), which runs the exchange() coroutine under a deadline, mostly
 * against the fixture's proxy. Containers made through the fixture are remembered, and TearDown
 * removes them at the engine itself once the proxy is gone.
 */
#include "common/base64.hpp"
#include "support/docker_api_proxy.hpp"
#include "support/docker_env.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnoki::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;
using namespace std::chrono_literals;

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string first_piece;  // the bytes of the body (framing and all) in the first read that had any
};

struct Request {
    std::string method = "GET";
    std::string target;
    std::string body;
    Headers headers;
    bool chunked = false;       // send the body as two chunks
    bool* streaming = nullptr;  // set once the first bytes of the answer's body are in
};

// A bare HTTP/1.1 client: raw request bytes out, one request per connection, the answer read raw to its end and
// then parsed by Beast (a parser would hide how the bytes arrived).
asio::awaitable<Reply> exchange(std::filesystem::path socket, Request request) {
    local::socket stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(local::endpoint(socket.string()), asio::use_awaitable);

    std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: docker\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    // Makes the peer close after its answer. The read loop below ends normally only at end of
    // file, so without this it would wait on a connection kept alive.
    text += "Connection: close\r\n";
    if (!request.body.empty()) text += "Content-Type: application/json\r\n";
    if (request.chunked) {
        const std::string_view body = request.body;
        // A 5-byte body is split into 2 and 3 bytes. A chunked body needs at least two bytes: an
        // empty half would be written with size 0, which is the mark that ends a chunked body.
        const std::string_view halves[] = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
        text += "Transfer-Encoding: chunked\r\n\r\n";
        for (const std::string_view half : halves) {
            std::ostringstream size;
            // Chunk sizes are hexadecimal: a half of 26 bytes is announced as "1a".
            size << std::hex << half.size();
            text += size.str() + "\r\n" + std::string(half) + "\r\n";
        }
        text += "0\r\n\r\n";
    } else {
        // A POST without a body, such as the one that starts a container, still states a length of
        // 0; a GET without a body states none.
        if (request.method == "POST" || !request.body.empty())
            text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        text += "\r\n" + request.body;
    }
    co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);

    Reply reply;
    std::string raw;
    std::size_t head_end = std::string::npos;
    std::vector<char> piece(64 * 1024);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        raw.append(piece.data(), n);
        // Once the blank line is found, head_end moves past its four bytes to the start of the
        // body. The search covers all of raw, since the blank line may be split between two reads.
        if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) head_end += 4;
        // When a read ends exactly with the header, the first piece is taken from a later read, so
        // it is never recorded empty.
        if (reply.first_piece.empty() && head_end != std::string::npos && raw.size() > head_end) {
            reply.first_piece = raw.substr(head_end);
            if (request.streaming != nullptr) *request.streaming = true;
        }
        // The bytes are appended before the error is looked at. End of file is the normal end; any
        // other error, such as a reset, is thrown and no Reply is returned.
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
    }

    http::response_parser<http::string_body> parser;
    parser.eager(true);
    // 64 MiB, above Beast's default limit, so that a long log or pull progress stream is not
    // rejected.
    parser.body_limit(std::uint64_t{64} << 20);
    boost::system::error_code ec;
    for (std::size_t used = 0; !parser.is_done() && used < raw.size();) {
        // The parser may take only part of what it is offered, so the loop goes on from the first
        // unused byte. It stops when nothing is consumed, which would otherwise repeat forever.
        const std::size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
        if (ec || n == 0) break;
        used += n;
    }
    // A body with neither a length nor chunks ends where the connection does, and only this call
    // tells the parser so. For a body that was cut short of its stated length it sets an error
    // instead, which is thrown below.
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec) throw std::runtime_error("unreadable answer (" + ec.message() + "): " + raw);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    co_return reply;
}

// The blocking form of exchange() for test bodies. The coroutine gets its own copies of the path
// and the request; only the flag behind `streaming` remains shared with the caller.
Reply call(const std::filesystem::path& socket, Request request, std::chrono::seconds deadline = 60s) {
    return run_async([&](const asio::any_io_executor&) { return exchange(socket, request); }, deadline);
}

// The payload of the complete frames of a multiplexed log stream (each after an 8-byte header: stream number,
// three zero bytes, big-endian length).
std::string demultiplexed(std::string_view bytes) {
    std::string payload;
    while (bytes.size() >= 8) {
        std::uint32_t length = 0;
        for (int i = 4; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        // An incomplete last frame is dropped. The loop condition guarantees at least 8 bytes, so
        // the subtraction cannot wrap.
        if (bytes.size() - 8 < length) break;
        payload.append(bytes.substr(8, length));
        bytes.remove_prefix(8 + length);
    }
    return payload;
}

std::string url_encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    return out;
}

// The first "error" of a pull's progress stream (one JSON object a line); empty when there is none.
std::string progress_error(const std::string& stream) {
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON gives a discarded value, which is not an
        // object and so is skipped.
        const json message = json::parse(line, nullptr, false);
        // dump() keeps the JSON quotes, so even an error with an empty text comes back as a
        // non-empty string and is not mistaken for success.
        if (message.is_object() && message.contains("error")) return message["error"].dump();
    }
    return {};
}

// Not a fixture test, so it runs without an engine. Nothing listens at absent.sock; the answer
// must name that socket, so that a failure shows which engine was tried.
TEST(DockerApiProxy, AnswersBadGatewayAndStillRecordsWhenTheEngineIsUnreachable) {
    TempDir dir;
    DockerApiProxy proxy(dir / "absent.sock", dir / "proxy.sock");
    const Reply reply = call(proxy.socket_path(), {.target = "/v1.43/version"}, 20s);
    EXPECT_EQ(reply.status, 502u);
    EXPECT_NE(reply.body.find("absent.sock"), std::string::npos) << reply.body;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "/v1.43/version");
}

// Gives each test its own proxy in front of the shared engine, with its socket in a temporary
// directory. `dir` is declared before `proxy` and so outlives it, as the socket lies inside it.
class DockerEnv : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = DockerTestEnv::from_environment();
        if (!found) {
            // FAIL() returns from SetUp and the test body is not run. TearDown still is, and finds
            // no proxy and no containers.
            FAIL() << "No Docker test environment: VELKORA_TEST_DOCKER_SOCKET and the other VELKORA_TEST_* "
                      "variables are not set. Run the tests under tests/env/with-docker-env.sh, e.g.\n"
                      "  tests/env/with-docker-env.sh build/<dir>/tests/support/docker_env_tests";
        }
        env = std::move(*found);
        proxy.emplace(env.socket, dir / "proxy.sock");
    }

    void TearDown() override {
        // Does nothing when the test has already destroyed the proxy itself.
        proxy.reset();
        // Straight to the engine: cleaning up must not depend on the proxy under test.
        for (const std::string& id : containers) {
            // The force option lets the engine remove a container that is still running, such as
            // one made with "run-forever".
            const Reply reply =
                call(env.socket, {.method = "DELETE", .target = "/v1.41/containers/" + id + "?force=1"});
            EXPECT_EQ(reply.status, 204u) << "removing container " << id << ": " << reply.body;
        }
    }

    // Needs a live proxy: after proxy.reset() a test must use call() with the engine's own socket.
    Reply send(Request request, std::chrono::seconds deadline = 60s) {
        return call(proxy->socket_path(), std::move(request), deadline);
    }

    // Created (and remembered for removal) through the proxy; `host_config` as the agent would send it.
    std::string create_container(std::vector<std::string> command, json host_config, bool chunked = false) {
        const json body = {{"Image", env.image}, {"Cmd", command}, {"HostConfig", host_config}};
        const Reply reply =
            send({.method = "POST", .target = "/v1.43/containers/create", .body = body.dump(), .chunked = chunked});
        // ASSERT_* cannot be used in a function that returns a value. Failure is reported by an
        // empty id instead, which callers must check before they go on.
        EXPECT_EQ(reply.status, 201u) << reply.body;
        const json answer = json::parse(reply.body, nullptr, false);
        if (!answer.is_object() || !answer.contains("Id")) return {};
        // Remembered at once, so that the container is removed even if the test fails on its next
        // line.
        containers.push_back(answer["Id"].get<std::string>());
        return containers.back();
    }

    // A failed ASSERT leaves only this function, not the test, so callers follow it with a check
    // of HasFatalFailure().
    void start_container(const std::string& id) {
        const Reply reply = send({.method = "POST", .target = "/v1.43/containers/" + id + "/start"});
        ASSERT_EQ(reply.status, 204u) << reply.body;
    }

    json inspect(const std::string& id) {
        const Reply reply = send({.target = "/v1.43/containers/" + id + "/json"});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    TempDir dir;
    DockerTestEnv env;
    std::optional<DockerApiProxy> proxy;
    std::vector<std::string> containers;
};

TEST_F(DockerEnv, ListsContainersAndRecordsTheRequestAsSent) {
    const Headers headers = {{"User-Agent", "velkora-test"}, {"X-Probe", "first"}, {"x-probe", "second"}};
    const Reply reply = send({.target = "/v1.43/containers/json?all=1", .headers = headers});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).is_array()) << reply.body;

    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1.43/containers/json?all=1");
    // The order in which exchange() writes them: Host, the caller's headers, then Connection. The
    // comparison is exact, so the record must keep order, spelling and the repeated header.
    Headers expected = {{"Host", "docker"}};
    expected.insert(expected.end(), headers.begin(), headers.end());
    expected.emplace_back("Connection", "close");
    EXPECT_EQ(requests[0].headers, expected);
    // Lookup by name ignores case and gives the first of the two values.
    EXPECT_EQ(requests[0].header("X-PROBE"), "first");
}

TEST_F(DockerEnv, RunsAPrivilegedContainerAndStreamsItsLogsAsTheyAreWritten) {
    // Sent chunked: the proxy must forward a body it had to decode, with a length of its own.
    const std::string id =
        create_container({"numbered-lines", "3", "2"}, {{"Privileged", true}, {"NetworkMode", "host"}}, true);
    ASSERT_FALSE(id.empty());
    start_container(id);
    ASSERT_FALSE(HasFatalFailure());

    const Reply logs = send({.target = "/v1.43/containers/" + id + "/logs?follow=1&stdout=1"});
    ASSERT_EQ(logs.status, 200u) << logs.body;
    // The lines come 2 s apart; a proxy that held the answer back would deliver them all at once, at the end.
    EXPECT_NE(logs.first_piece.find("line 1\n"), std::string::npos) << logs.first_piece;
    // Together with the check above, this shows that the first read held the beginning of the
    // output but not its end.
    EXPECT_EQ(logs.first_piece.find("line 3"), std::string::npos) << logs.first_piece;
    EXPECT_EQ(demultiplexed(logs.body), "line 1\nline 2\nline 3\n");
    ASSERT_GE(logs.body.size(), 1u);
    // The first byte of a frame header is the stream number, and 1 is standard output.
    EXPECT_EQ(logs.body[0], '\x01') << "not on standard output";

    // The followed log ends when the container does, so by now its final state can be read.
    const json state = inspect(id);
    EXPECT_EQ(state["State"]["Status"], "exited");
    EXPECT_EQ(state["State"]["ExitCode"], 0);
    // The request asked for true. The engine must report false while the network mode arrives
    // unchanged, so the proxy is expected to alter this one field on the way; the recorded body
    // checked below still holds true, as the client sent it.
    EXPECT_EQ(state["HostConfig"]["Privileged"], false);
    EXPECT_EQ(state["HostConfig"]["NetworkMode"], "host");

    const auto requests = proxy->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1.43/containers/create");
    const json sent = json::parse(requests[0].body, nullptr, false);
    EXPECT_EQ(sent["HostConfig"]["Privileged"], true) << requests[0].body;
}

TEST_F(DockerEnv, ClosesStreamsStillOpenWhenDestroyed) {
    const std::string id = create_container({"run-forever"}, json::object());
    ASSERT_FALSE(id.empty());
    start_container(id);
    ASSERT_FALSE(HasFatalFailure());

    bool streaming = false;
    bool ended = false;
    const std::filesystem::path socket = proxy->socket_path();
    const Request logs = {.target = "/v1.43/containers/" + id + "/logs?follow=1&stdout=1", .streaming = &streaming};
    // `ended` is set whether the stream ends normally or by an error; the checks below tell the
    // two apart by when it happens.
    auto follow = [&]() -> asio::awaitable<void> {
        try {
            co_await exchange(socket, logs);
        } catch (const std::exception&) {
            // Cut off, as expected.
        }
        ended = true;
    };
    // Declared after what the coroutine refers to, so that an early return destroys it first.
    asio::io_context io;
    asio::co_spawn(io, follow(), [](std::exception_ptr) {});
    // Runs the client in slices of 50 ms and looks at the flag between them. The flags can be
    // plain bools because the coroutine that sets them runs only inside run_for(), on this thread.
    const auto run_until = [&io](const bool& flag, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    };
    run_until(streaming, 30s);
    ASSERT_TRUE(streaming) << "no log line came through";
    ASSERT_FALSE(ended) << "the stream of a running container ended by itself";

    // On another thread: a destructor that never returns must fail the test fast, not hang it.
    auto destroyed = std::async(std::launch::async, [this] { proxy.reset(); });
    // The client is not run during this wait, so the destructor has to finish without the client
    // reading or closing anything.
    if (destroyed.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "the proxy's destructor did not return within 20 s\n");
        // A mere test failure would not do: the future returned by std::async waits for its thread
        // when destroyed, so leaving this scope would hang.
        std::abort();
    }
    // Lets the client run again, so that it can notice that its connection was closed.
    run_until(ended, 20s);
    EXPECT_TRUE(ended) << "the stream stayed open after the proxy was destroyed";
    EXPECT_FALSE(std::filesystem::exists(dir / "proxy.sock"));
    // Asked at the engine, as the proxy is gone. Closing the log stream must not have stopped the
    // container.
    const Reply state = call(env.socket, {.target = "/v1.41/containers/" + id + "/json"});
    EXPECT_EQ(json::parse(state.body, nullptr, false)["State"]["Running"], true) << state.body;
}

TEST_F(DockerEnv, PullsFromTheRegistryOnlyWithTheRightPassword) {
    struct Case {
        const char* name;
        std::string password;
        bool pulled;
    };
    // The wrong password comes first: after a successful pull the image would be present whatever
    // the next password was.
    const Case cases[] = {
        {"wrong password", env.password + "x", false},
        {"right password", env.password, true},
    };
    const std::string image_target = "/v1.43/images/" + env.registry_image;
    // Cases that ran before may have left the image; the wrong password must find it absent.
    const Reply cleared = send({.method = "DELETE", .target = image_target + "?force=1"});
    // 200 means the image was there and is now removed, 404 that it was absent already.
    ASSERT_TRUE(cleared.status == 200 || cleared.status == 404) << cleared.status << " " << cleared.body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json auth = {{"username", env.user}, {"password", c.password}, {"serveraddress", env.registry}};
        const Reply pull = send({.method = "POST",
                                 .target = "/v1.43/images/create?fromImage=" + url_encoded(env.registry_image),
                                 .headers = {{"X-Registry-Auth",
                                              common::base64_encode(auth.dump(), common::Base64Alphabet::UrlSafe)}}},
                                120s);
        const std::string error = progress_error(pull.body);
        if (c.pulled) {
            EXPECT_EQ(pull.status, 200u) << pull.body;
            EXPECT_EQ(error, "") << pull.body;
        } else {
            // A refusal can show in two ways: as an error status, or as an error line in the
            // progress stream of an answer that had already begun with 200.
            EXPECT_TRUE(pull.status != 200 || !error.empty()) << pull.body;
        }

        // The deciding check: whatever the pull reported, the engine either has the image now or
        // does not.
        const Reply present = send({.target = image_target + "/json"});
        EXPECT_EQ(present.status, c.pulled ? 200u : 404u) << present.body;
        if (present.status == 200) {
            // Leaves the engine without the image again, as other tests expect to find it.
            const Reply removed = send({.method = "DELETE", .target = image_target});
            EXPECT_EQ(removed.status, 200u) << removed.body;
        }
    }
}

}  // namespace
}  // namespace tarnoki::testing
