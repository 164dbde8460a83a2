/*
 * Sends forwarded requests to a scripted local server and checks what the server received, what
 * reply came back and what was logged. A test scripts a route with server.on, sends through
 * forward or, to see the finished frames, run_task, and then reads server.requests() and
 * log.records(). Both lists grow during a test, so the table-driven cases look at the last entry
 * or keep a running count. Input refused before sending gives 400, while a forward that fails on
 * the way or breaks off in the answer gives 502. The TLS test sets up its own service and clients
 * instead of using the fixture.
 */
#include "forward_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnoki::parts::orvanta::testing_support {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string b64(std::string_view bytes) { return common::base64_encode(bytes); }

TEST_F(ForwardingTest, SendsTheMethodPathHeadersAndBodyAsAsked) {
    const struct {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        // Absent and empty differ: nullopt on a GET sends no Content-Length, while "" on the PUT
        // sends a length of 0.
        std::optional<std::string> body;
        // Methods go out in upper case, extension methods too: "purge" arrives as PURGE and
        // "X-Custom" as X-CUSTOM.
        std::string sent_method;
        std::string sent_body;
        std::string sent_length;  // empty: no Content-Length
    } cases[] = {
        {"GET", "/a/b?x=1&y=%20", {}, std::nullopt, "GET", "", ""},
        {"get", "/lower", {}, std::nullopt, "GET", "", ""},
        {"POST", "/post", {{"Content-Type", "text/plain"}}, b64("hello"), "POST", "hello", "5"},
        {"purge", "/ext", {}, b64("x"), "PURGE", "x", "1"},
        {"X-Custom", "/ext", {}, std::nullopt, "X-CUSTOM", "", ""},
        {"PUT", "/empty", {}, "", "PUT", "", "0"},
        // A length that disagrees with the body is never passed on: the body's own length goes.
        {"POST", "/length", {{"content-LENGTH", "999"}}, b64("abc"), "POST", "abc", "3"},
        {"DELETE", "/length", {{"Content-Length", "2"}}, b64("abcdef"), "DELETE", "abcdef", "6"},
        {"POST", "/continue", {{"Expect", "100-continue"}}, b64(std::string(70000, 'z')), "POST",
         std::string(70000, 'z'), "70000"},
    };
    std::size_t expected_requests = 0;
    for (const auto& c : cases) {
        // Routes are scripted without the query: "/a/b?x=1&y=%20" is registered as "/a/b". Without
        // a "?", find returns npos and substr keeps the whole path.
        server.on(c.sent_method, c.path.substr(0, c.path.find('?')), {.status = 200, .body = "ok"});
        const auto reply = forward(request(c.method, c.path, c.headers, c.body));
        EXPECT_EQ(reply.status, 200) << c.method << " " << c.path;
        // The running count shows that each case reached the server exactly once, and it guards
        // the back() below against an empty list.
        ASSERT_EQ(server.requests().size(), ++expected_requests);
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.method, c.sent_method);
        EXPECT_EQ(sent.target, c.path);
        EXPECT_EQ(sent.body, c.sent_body);
        // Presence is checked apart from the value, because a missing header also compares equal
        // to the empty string on the next line.
        EXPECT_EQ(sent.has_header("Content-Length"), !c.sent_length.empty()) << c.method << " " << c.path;
        EXPECT_EQ(sent.header("Content-Length"), c.sent_length);
        for (const auto& [name, value] : c.headers) {
            // The two asked lengths are left out of this comparison because they are replaced on
            // the way: 999 arrives as 3, the size of "abc".
            if (name != "content-LENGTH" && name != "Content-Length") {
                EXPECT_EQ(sent.header(name), value) << name;
            }
        }
    }
}

// A percent sign is kept only where two hex digits follow it; otherwise it is encoded itself, so
// "%zz" becomes "%25zz" and a lone "%" becomes "%25". Valid escapes stay byte for byte, with the
// case of their digits: "%e2" is not turned into "%E2", and "%2F" is not decoded into a path
// separator.
TEST_F(ForwardingTest, EncodesWhatBrowsersSendRawInPathsAndQueriesAndLeavesTheEncodedAlone) {
    const struct {
        std::string path;
        std::string sent;
    } cases[] = {
        {"/a[1]", "/a%5B1%5D"},
        {"/a{b}", "/a%7Bb%7D"},
        {"/a|b^c", "/a%7Cb%5Ec"},
        {"/a`b", "/a%60b"},
        {"/q?x=[1]&y={2}", "/q?x=%5B1%5D&y=%7B2%7D"},
        {"/q?x=a|b^c`d", "/q?x=a%7Cb%5Ec%60d"},
        {"/p%zz", "/p%25zz"},
        {"/p%2", "/p%252"},
        {"/p%", "/p%25"},
        {"/q?discount=100%", "/q?discount=100%25"},
        {"/q?x=%g1", "/q?x=%25g1"},
        {"/p%20q%2Fr%e2%82%ac", "/p%20q%2Fr%e2%82%ac"},
        {"/q?x=%5B%5D%7c", "/q?x=%5B%5D%7c"},
        {"/plain/path?a=1&b=2", "/plain/path?a=1&b=2"},
    };
    for (const auto& c : cases) {
        const auto reply = forward(request("GET", c.path, {}, std::nullopt, "p-1"));
        // No route is scripted for these paths, so the server's status for them doesn't matter.
        // Just 502, the reply to a forward that failed, is ruled out.
        EXPECT_NE(reply.status, 502) << c.path;
        ASSERT_FALSE(server.requests().empty()) << c.path;
        EXPECT_EQ(server.requests().back().target, c.sent) << c.path;
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(ForwardingTest, LeavesOutConnectionHeadersInAnyCaseAndPassesTheRest) {
    server.on("GET", "/h", {.status = 200});
    const std::map<std::string, std::string> headers = {
        {"HOST", "elsewhere.example"}, {"connection", "close"},   {"Keep-Alive", "timeout=5"},
        {"TRANSFER-encoding", "gzip"}, {"Upgrade", "websocket"},  {"TE", "trailers"},
        {"Content-Type", "a/b"},       {"X-Empty", ""},
    };
    EXPECT_EQ(forward(request("GET", "/h", headers)).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = server.requests().front();
    // Host names the server that is really called, with its port, and not the asked
    // "elsewhere.example".
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(sent.has_header("Connection"));
    EXPECT_FALSE(sent.has_header("Keep-Alive"));
    EXPECT_FALSE(sent.has_header("Transfer-Encoding"));
    // Upgrade and TE belong to a single connection in HTTP as well, yet they are passed on. Of the
    // eight headers asked, HOST, connection, Keep-Alive and TRANSFER-encoding are the four held
    // back.
    EXPECT_EQ(sent.header("Upgrade"), "websocket");
    EXPECT_EQ(sent.header("TE"), "trailers");
    EXPECT_EQ(sent.header("Content-Type"), "a/b");
    // An empty value is no reason to drop a header. Comparing the value would not show this, since
    // a missing header reads as empty too.
    EXPECT_TRUE(sent.has_header("X-Empty"));
}

TEST_F(ForwardingTest, RelaysTheAnswerWithUsableHeadersGroupedByName) {
    server.on("GET", "/r", {.status = 201,
                            .headers = {{"Set-Cookie", "a=1"},
                                        {"X-B", "b"},
                                        {"set-cookie", "a=2"},
                                        {"X-Utf8", "caf\xC3\xA9"},
                                        {"X-Tab", "1\t2"}},
                            .body = "hi"});
    const auto reply = forward(request("get", "/r", {}, std::nullopt, "id-7"));
    EXPECT_EQ(reply.request_id, "id-7");
    EXPECT_EQ(reply.status, 201);
    // Names are in lower case and grouped at their first appearance, so the second cookie moves up
    // in front of x-b. X-Utf8 is left out because its value has bytes outside ASCII; a tab is
    // still usable. The content-length was added by the server for the two bytes of "hi".
    EXPECT_EQ(reply.header_pairs, (Pairs{{"set-cookie", "a=1"}, {"set-cookie", "a=2"}, {"x-b", "b"},
                                         {"x-tab", "1\t2"}, {"content-length", "2"}}));
    // The map has room for one value per name, so the later cookie wins here. Both cookies survive
    // in header_pairs alone.
    EXPECT_EQ(reply.headers, (std::map<std::string, std::string>{
                                 {"set-cookie", "a=2"}, {"x-b", "b"}, {"x-tab", "1\t2"}, {"content-length", "2"}}));
    EXPECT_EQ(reply.body, b64("hi"));
    const std::string url = base_url() + "/r";
    // The log shows the method as it was asked, "get", although it goes out in upper case.
    EXPECT_THAT(log.records(), ElementsAre("DEBUG: Orvanta tunnel: forwarding get " + url + " (request_id=id-7)",
                                           "DEBUG: Orvanta tunnel: response 201 for request_id=id-7"));
}

TEST_F(ForwardingTest, RelaysAnswersOfEveryShape) {
    const struct {
        std::string name;
        std::string method;
        testing::ScriptedResponse answer;
        std::uint16_t status;
        // The pairs describe the answer as the service framed it: a HEAD answer keeps its
        // content-length of 5 or 20000000 though no body follows, and a chunked one keeps its
        // transfer-encoding though the body is relayed in one piece, joined from "abc", "def" and
        // "gh".
        Pairs pairs;
        // An answer without body bytes gives nullopt and not an empty string, even for a 200 with
        // a length of 0.
        std::optional<std::string> body;
    } cases[] = {
        // Relayed, not followed.
        {"redirect", "GET", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, 302,
         {{"location", "/elsewhere"}, {"content-length", "0"}}, std::nullopt},
        {"head", "HEAD", {.status = 200, .body = "12345"}, 200, {{"content-length", "5"}}, std::nullopt},
        {"head-large", "HEAD", {.status = 200, .headers = {{"Content-Length", "20000000"}}}, 200,
         {{"content-length", "20000000"}}, std::nullopt},
        {"chunked", "GET", {.status = 200, .body = "abcdefgh", .chunked = true, .chunk_size = 3}, 200,
         {{"transfer-encoding", "chunked"}}, b64("abcdefgh")},
        {"no-content", "DELETE", {.status = 204}, 204, {}, std::nullopt},
        {"empty", "GET", {.status = 200}, 200, {{"content-length", "0"}}, std::nullopt},
        {"binary", "GET", {.status = 500, .body = std::string("\0\xff\x01", 3)}, 500, {{"content-length", "3"}},
         b64(std::string("\0\xff\x01", 3))},
        {"only-unusable", "GET", {.status = 200, .headers = {{"X-Bad", "\xC3\xA9"}, {"Content-Length", "0"}}}, 200,
         {{"content-length", "0"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        server.on(c.method, "/" + c.name, c.answer);
        const auto reply = forward(request(c.method, "/" + c.name));
        EXPECT_EQ(reply.status, c.status) << c.name;
        // An empty list still counts as present: the 204 case expects a list with no entries, not
        // a missing one.
        ASSERT_TRUE(reply.header_pairs.has_value()) << c.name;
        EXPECT_EQ(*reply.header_pairs, c.pairs) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));  // the redirect was not followed

    // No usable header at all: an empty list, written as such.
    server.on("GET", "/bare", {.status = 204, .headers = {{"X-Utf8", "\xE2\x82\xAC"}}});
    const auto bare = forward(request("GET", "/bare", {}, std::nullopt, "b"));
    // Both header forms are written even when empty, and a missing body is written as null instead
    // of being left out.
    EXPECT_EQ(write_tunnel_message(TunnelMessage{bare}),
              R"({"type":"response","request_id":"b","status":204,"headers":{},"header_pairs":[],"body":null})");
}

TEST_F(ForwardingTest, RefusesInvalidMethodsQuietly) {
    // Each of these breaks the rule that a method is a plain token: nothing at all, a space and a
    // slash, brackets, a byte outside ASCII, and a line break, which would end the request line
    // early.
    for (const std::string method : {"", "GET /", "G(E)T", "G\xC3\xA9T", "GE\r\nT"}) {
        const auto reply = forward(request(method, "/never", {}, std::nullopt, "m"));
        EXPECT_EQ(reply, error_reply("m", 400)) << method;
    }
    EXPECT_TRUE(server.requests().empty());
    for (const auto& record : log.records()) EXPECT_THAT(record, StartsWith("DEBUG: Orvanta tunnel: forwarding "));
    // One line for each of the five methods, so a refusal adds no record of its own.
    EXPECT_EQ(log.records().size(), 5u);
}

TEST_F(ForwardingTest, RefusesBodiesThatAreNotCanonicalBase64) {
    const struct {
        std::string body;
        // The length is judged before the symbols: "aGVs\nbG8=" has nine characters, not a
        // multiple of four, and so fails for its length and not for the line break. "-_8=" has
        // four and gets as far as its first symbol, "-", code 45. In "aGj=" the "j" stands for 35,
        // binary 100011; two bytes need just its upper four bits, so the lower two must be zero
        // and are not.
        std::string reason;
    } cases[] = {
        {"abc", "Invalid length"},
        {"aGk", "Invalid length"},                  // "=" fill missing
        {"-_8=", "Invalid symbol 45, offset 0."},   // the URL-safe alphabet
        {"aGVs\nbG8=", "Invalid length"},
        {"aGVsbG8=\n", "Invalid length"},
        {"aGj=", "Invalid last symbol: non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        const auto reply = forward(request("POST", "/never", {}, c.body, "b-1"));
        EXPECT_EQ(reply, error_reply("b-1", 400)) << c.body;
        // The exact reason goes to the log; the reply carries no more than the plain 400.
        EXPECT_EQ(log.records().back(), "WARN: Orvanta tunnel: bad body encoding for b-1: " + c.reason) << c.body;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ForwardingTest, AnswersWith502WhenTheRequestCannotBeSent) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this scope,
        // after its number has been read, so connecting to that port finds nobody listening.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = acceptor.local_endpoint().port();
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    // The rows fail for different reasons: nobody listening, a port that isn't a number, a scheme
    // other than HTTP, no scheme, and two header names that are not valid tokens. A bad header
    // name thus gives 502, while a bad header value gives 400 in the next test.
    const struct {
        std::string forward_url;
        std::string path;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {closed, "/x", {}},
        {base_url(), "x", {}},  // runs into the port digits
        {"ftp://127.0.0.1:" + std::to_string(server.port()), "/x", {}},
        {"127.0.0.1:" + std::to_string(server.port()), "/x", {}},
        {base_url(), "/x", {{"Bad Name", "v"}}},
        {base_url(), "/x", {{"X-Utf8-Name-\xC3\xA9", "v"}}},
    };
    for (const auto& c : cases) {
        auto r = request("GET", c.path, c.headers, std::nullopt, "f-1");
        r.forward_url = c.forward_url;
        EXPECT_EQ(forward(r), error_reply("f-1", 502)) << c.forward_url << c.path;
        EXPECT_THAT(log.records().back(), StartsWith("ERROR: Orvanta tunnel: forward failed for f-1: "))
            << c.forward_url << c.path;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ForwardingTest, RefusesHeaderValuesWithControlCharactersOtherThanTab) {
    const struct {
        // The refused values hold a byte below 0x20 or the byte 0x7F. The one with a NUL is built
        // with its length of 3, as the string would otherwise end after "a".
        std::string value;
        bool refused;
    } cases[] = {
        {"a\x01b", true},
        {"a\r\nInjected: 1", true},
        {std::string("a\0b", 3), true},
        {"a\x1f", true},
        {"a\x7f", true},
        {"\x1b[31m", true},
        {"a\tb", false},
        {"caf\xC3\xA9", false},  // not a control character: passed on as it is
    };
    server.on("GET", "/h", {.status = 200});
    // Counts the accepted cases alone, so it ends at 2 for the eight rows.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        const auto reply = forward(request("GET", "/h", {{"X-Value", c.value}, {"X-Other", "ok"}}, std::nullopt, "h-1"));
        if (c.refused) {
            // PrintToString escapes the control characters, so that a failure message stays
            // readable.
            EXPECT_EQ(reply, error_reply("h-1", 400)) << ::testing::PrintToString(c.value);
            EXPECT_EQ(log.records().back(), "WARN: Orvanta tunnel: bad header value for h-1: control character in X-Value");
        } else {
            EXPECT_EQ(reply.status, 200) << ::testing::PrintToString(c.value);
            ASSERT_EQ(server.requests().size(), ++sent);
            // Bytes outside ASCII pass in this direction, whereas an answer's header with such
            // bytes is left out of the reply.
            EXPECT_EQ(server.requests().back().header("X-Value"), c.value);
        }
    }
    EXPECT_EQ(server.requests().size(), sent);  // nothing of a refused request reached the service
    // Header values never reach the log.
    for (const auto& record : log.records()) EXPECT_THAT(record, ::testing::Not(HasSubstr("Injected")));
}

TEST(ForwardingOverTls, VerifiesTheServiceCertificate) {
    testing::LogCapture log;
    testing::FakeCloud service;  // TLS, with a certificate for 127.0.0.1 from its own throw-away CA
    service.on("GET", "/secure", {.status = 200, .body = "sealed"});
    // The forward URL ends in a slash and the path begins with one, yet the route "/secure" must
    // match, so joining them may not double the slash.
    const Request request{.request_id = "tls-1", .guid = "g", .forward_url = "https://127.0.0.1:" +
                          std::to_string(service.port()) + "/", .method = "GET", .path = "/secure", .headers = {},
                          .body = {}};
    const auto with_ca = [&](const std::filesystem::path& ca) {
        return testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Response> {
            // This coroutine takes its values as parameters because those are copied into its
            // frame. Captures would stay in the lambda object, which is a temporary and can be
            // gone when the coroutine resumes.
            return [](asio::any_io_executor ex, Request r, std::filesystem::path ca) -> asio::awaitable<Response> {
                auto options = test_client_options();
                options.extra_ca_file = ca;
                // Every call builds its own client, so the second run can't reuse a connection
                // that the first one opened under the right CA.
                common::http::Client client(ex, options);
                co_return co_await handle_forwarded_request(client, r);
            }(ex, request, ca);
        });
    };
    const auto trusted = with_ca(service.ca_file());
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, b64("sealed"));

    testing::TestCa stranger;
    EXPECT_EQ(with_ca(stranger.ca_file()), error_reply("tls-1", 502));
    EXPECT_THAT(log.records().back(), StartsWith("ERROR: Orvanta tunnel: forward failed for tls-1: "));
    // Just the first run's request arrived: with the wrong CA the handshake fails before anything
    // of the request is sent.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ForwardingTest, AnswersWith502WhenTheBodyBreaksOff) {
    // The answer promises ten bytes and closes after three. Its status of 200 has arrived by then,
    // but the reply is a full 502 and the partial "abc" is not relayed.
    server.on("GET", "/short", {.status = 200,
                                .headers = {{"Content-Length", "10"}, {"Connection", "close"}},
                                .body = "abc"});
    EXPECT_EQ(forward(request("GET", "/short", {}, std::nullopt, "s-1")), error_reply("s-1", 502));
    EXPECT_THAT(log.records().back(), StartsWith("ERROR: Orvanta tunnel: failed to read response body for s-1: "));
}

TEST_F(ForwardingTest, HandsTheWrappedReplyToTheWriter) {
    server.on("GET", "/t", {.status = 200, .body = "hello"});
    const RecordingSink sink;
    const auto frames = run_task(request("GET", "/t", {}, std::nullopt, "t-1"), sink);
    ASSERT_EQ(frames.size(), 1u);
    const TunnelMessage expected{Response{.request_id = "t-1",
                                          .status = 200,
                                          .headers = {{"content-length", "5"}},
                                          .header_pairs = Pairs{{"content-length", "5"}},
                                          .body = b64("hello")}};
    // The frame is compared whole, so wrapping the same message with the same id must give the
    // same bytes each time.
    EXPECT_EQ(frames[0], wrap_for_pulsar(expected, "t-1"));
    // The logged size is that of the wrapped frame, not of the five-byte body.
    const std::string size = std::to_string(frames[0].size());
    EXPECT_THAT(log.records(),
                ElementsAre(StartsWith("DEBUG: Orvanta tunnel: forwarding GET "),
                            "DEBUG: Orvanta tunnel: response 200 for request_id=t-1",
                            "INFO: Orvanta tunnel: sending response for t-1 (" + size + " bytes)",
                            "INFO: Orvanta tunnel: response sent for t-1 (" + size + " bytes)"));

    // The agent's own replies travel the same way.
    const auto refused = run_task(request("", "/t", {}, std::nullopt, "t-2"), RecordingSink{});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], wrap_for_pulsar(TunnelMessage{error_reply("t-2", 400)}, "t-2"));
}

TEST_F(ForwardingTest, LogsAReplyTheWriterNoLongerTakes) {
    server.on("GET", "/t", {.status = 200, .body = "hello"});
    RecordingSink sink;
    // The sink now turns the frame away, which stands for a writer that has closed its channel.
    sink.refuse = true;
    EXPECT_TRUE(run_task(request("GET", "/t", {}, std::nullopt, "t-3"), sink).empty());
    const auto records = log.records();
    // Forwarding, response, sending and the failure make four records. The assertion stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_THAT(records[2], StartsWith("INFO: Orvanta tunnel: sending response for t-3 ("));
    EXPECT_EQ(records[3], "ERROR: Orvanta tunnel: failed to send response for t-3: channel closed");
}

}  // namespace
}  // namespace tarnoki::parts::orvanta::testing_support
