// The client against a real HTTPS server: request form, answers, TLS checks, redirects, limits.

#include "common/http/client.hpp"
#include "fetch.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tarnoki::common::http;
using namespace std::chrono_literals;
using tarnoki::testing::client_options;
using tarnoki::testing::FakeCloud;
using tarnoki::testing::fetch;
using tarnoki::testing::fetch_gated;
using tarnoki::testing::fetch_streaming;
using tarnoki::testing::RecordedRequest;
using tarnoki::testing::ScriptedResponse;
using tarnoki::testing::TestCa;
using boost::beast::http::verb;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A FakeCloud reached by address, trusted through ClientOptions::extra_ca_file.
class HttpsClient : public ::testing::Test {
protected:
    // Spells the host as an IP literal, so the certificate has to match by address and no name
    // lookup takes part. `cloud.url()` is used where a name is wanted.
    std::string url(std::string_view target) const {
        return "https://127.0.0.1:" + std::to_string(cloud.port()) + std::string(target);
    }
    // The exact Host value expected for requests built with `url()`. The port belongs to it
    // because the server does not listen on the https default.
    std::string authority() const { return "127.0.0.1:" + std::to_string(cloud.port()); }
    ClientOptions options() const { return client_options(cloud.ca_file()); }

    FakeCloud cloud;
};

// Compares the complete header list as an ordered vector, so an added, missing, merged or
// reordered header fails the test, not just a wrong value.
TEST_F(HttpsClient, SendsHostThenCallerHeadersThenLength) {
    const struct {
        verb method;
        const char* body;
        // Empty means Content-Length must be absent, which differs from "0". POST and PUT with an
        // empty body announce "0", while GET and DELETE without a body send no length at all.
        std::optional<std::string> content_length;
    } cases[] = {
        {verb::post, "{\"a\":1}", "7"},
        {verb::post, "", "0"},
        {verb::put, "", "0"},
        {verb::patch, "x", "1"},
        {verb::get, "", std::nullopt},
        {verb::delete_, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto method = std::string(boost::beast::http::to_string(c.method));
        // Routes are registered by path alone. The request goes to /agent/x?q=1 and still lands
        // here, while the recorded target keeps its query.
        cloud.on(method, "/agent/x", ScriptedResponse{.status = 200});
        const auto response = fetch(Request{.method = c.method,
                                            .url = url("/agent/x?q=1"),
                                            .headers = {{"User-Agent", "velkora/1"},
                                                        {"agent-id", "dev"},
                                                        {"X-Repeated", "1"},
                                                        {"X-Repeated", "2"}},
                                            .body = c.body},
                                    options());
        ASSERT_TRUE(response) << response.error().message;
        // `fetch` returns only once the answer is in, so the last recorded request is the one this
        // case just sent.
        const auto recorded = cloud.requests().back();
        EXPECT_EQ(recorded.method, method);
        EXPECT_EQ(recorded.target, "/agent/x?q=1");
        Headers expected = {
            {"Host", authority()}, {"User-Agent", "velkora/1"}, {"agent-id", "dev"}, {"X-Repeated", "1"},
            {"X-Repeated", "2"}};
        // The length comes after the caller's headers, so it is appended last. With no expected
        // value the list ends at the second X-Repeated.
        if (c.content_length) expected.emplace_back("Content-Length", *c.content_length);
        EXPECT_EQ(recorded.headers, expected) << method;
        EXPECT_EQ(recorded.body, c.body);
    }
}

TEST_F(HttpsClient, ReadsStatusHeadersAndBodyInEveryFraming) {
    // Does not divide evenly by the chunk size of 7000: fourteen full chunks carry 98,000 bytes
    // and a fifteenth carries the remaining 2,000.
    const std::string big(100'000, 'z');
    const struct {
        const char* path;
        ScriptedResponse answer;
        verb method;
        // Kept apart from `answer.body` because the two differ for HEAD: the script has a body
        // there, but the client must report an empty one and must not wait for the missing bytes.
        std::string expected_body;
    } cases[] = {
        {"/sized", {.status = 201, .headers = {{"X-B", "2"}, {"x-a", "1"}}, .body = "hello"}, verb::get, "hello"},
        {"/chunked", {.status = 200, .body = big, .chunked = true, .chunk_size = 7000}, verb::get, big},
        {"/empty", {.status = 200}, verb::get, ""},
        {"/none", {.status = 204, .headers = {{"X-B", "2"}}}, verb::delete_, ""},
        {"/head", {.status = 200, .body = "not sent for HEAD"}, verb::head, ""},
        {"/missing", {.status = 404, .body = "nope"}, verb::get, "nope"},
    };
    for (const auto& c : cases) {
        cloud.on(std::string(boost::beast::http::to_string(c.method)), c.path, c.answer);
        const auto response = fetch(Request{.method = c.method, .url = url(c.path)}, options());
        ASSERT_TRUE(response) << c.path << ": " << response.error().message;
        EXPECT_EQ(response->status, c.answer.status) << c.path;
        EXPECT_EQ(response->body, c.expected_body) << c.path;
        // Looks the scripted headers up by name only, so further headers in the answer do not
        // matter here. Order is checked separately below.
        for (const auto& [name, value] : c.answer.headers) EXPECT_EQ(response->header(name), value);
    }
    // The /sized route from the loop is still registered, so a second fetch gives the same answer
    // for the order and lookup checks.
    const auto ordered = fetch(Request{.url = url("/sized")}, options());
    ASSERT_TRUE(ordered);
    // An assertion rather than an expectation, because the next lines index the first two entries.
    ASSERT_GE(ordered->headers.size(), 2u);
    // Headers keep the order and spelling of the wire: X-B stays ahead of x-a, and x-a is not
    // changed to X-A.
    EXPECT_EQ(ordered->headers[0], (Header{"X-B", "2"}));
    EXPECT_EQ(ordered->headers[1], (Header{"x-a", "1"}));
    // Lookup ignores case although the stored name keeps its own: asking for X-A finds x-a. A name
    // that is not there gives an empty result, not an empty string.
    EXPECT_EQ(ordered->header("X-A"), "1");
    EXPECT_FALSE(ordered->header("X-Absent"));
}

TEST_F(HttpsClient, ReachesANameThroughTheResolver) {
    cloud.on("GET", "/n", ScriptedResponse{.body = "by name"});
    // `cloud.url()` names the host localhost, so this request needs a lookup, and both the
    // certificate check and the Host header have to use the name.
    const auto response = fetch(Request{.url = cloud.url("/n")}, options());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "by name");
    EXPECT_EQ(cloud.requests().back().header("Host"), "localhost:" + std::to_string(cloud.port()));
}

TEST(HttpsAddresses, TriesEachAddressInTurn) {
    tarnoki::testing::TempDir dir;
    // The certificate carries the name multi.test and no IP entries. The handshake can therefore
    // pass only if the client verifies the host of the URL, not the address it ended up connecting
    // to.
    FakeCloud cloud({.certificate_names = {"multi.test"}, .certificate_ips = {}, .address = "127.0.0.2"});
    cloud.on("GET", "/", ScriptedResponse{.body = "second address"});
    auto options = client_options(cloud.ca_file());
    // Nothing listens on the first address: it refuses, and the client moves on.
    options.resolver.hosts_file = dir.write("hosts", "127.255.255.254 multi.test\n127.0.0.2 multi.test\n");
    const auto response = fetch(Request{.url = "https://multi.test:" + std::to_string(cloud.port()) + "/"}, options);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "second address");
}

TEST_F(HttpsClient, RefusesBadHeadersBeforeSendingAnything) {
    // Covers CRLF and a bare LF in a value, a NUL in a value, and CRLF in a name. The length 8 is
    // needed for the NUL case: "secret" is 6 bytes, then NUL and x. Without it the string would
    // end at the NUL and hold a valid value.
    const Header bad[] = {{"X-Token", "secret\r\nInjected: yes"}, {"X-Token", "secret\nx"},
                          {"X-Token", std::string("secret\0x", 8)}, {"X-Bad\r\nName", "secret"}};
    for (const auto& header : bad) {
        // A valid header stands before the bad one, so checking only the first header would let
        // the bad one through.
        const auto response = fetch(Request{.url = url("/h"), .headers = {{"Accept", "*/*"}, header}}, options());
        ASSERT_FALSE(response);
        EXPECT_TRUE(response.error().message.starts_with("error sending request for url (" + url("/h") + "): "))
            << response.error().message;
        // Header values may be credentials, so the error must say what is wrong without quoting
        // the value.
        EXPECT_EQ(response.error().message.find("secret"), std::string::npos);
    }
    // Checked after all cases: a refusal that came only after the request was written would leave
    // an entry here.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(HttpsClient, RefusesUrlsItCannotSend) {
    const struct {
        const char* url;
        // The error quotes the URL without its query, so `token=t` from the ftp case does not
        // appear in the text. The relative URL is quoted as it was given.
        const char* message;
    } cases[] = {
        {"/agent/authenticate", "error sending request for url (/agent/authenticate): invalid URL"},
        {"ftp://127.0.0.1/x?token=t", "error sending request for url (ftp://127.0.0.1/x): unsupported URL scheme"},
        {"https://", "error sending request for url (https://): URL has no host"},
    };
    for (const auto& c : cases) {
        const auto response = fetch(Request{.url = c.url}, options());
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().message, c.message);
    }
}

TEST(HttpsTrust, ChecksTheCertificateAgainstTheHost) {
    TestCa ca;
    FakeCloud other({.certificate_names = {"other.example"}, .certificate_ips = {"127.0.0.2"}, .ca = &ca});
    const auto port = std::to_string(other.port());
    const struct {
        std::string url;
        // An IP literal is compared with the certificate's IP entries and a name with its DNS
        // entries, and a mismatch has its own wording for each.
        std::string reason;
    } cases[] = {
        {"https://127.0.0.1:" + port + "/", "certificate verify failed: IP address mismatch"},
        {"https://localhost:" + port + "/", "certificate verify failed: Hostname mismatch"},
    };
    for (const auto& c : cases) {
        const auto response = fetch(Request{.url = c.url}, client_options(ca.ca_file()));
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().message, "error sending request for url (" + c.url + "): " + c.reason);
    }
    // The handshake has to fail before the request goes out, so the server must not have seen a
    // path or a header.
    EXPECT_TRUE(other.requests().empty());
}

TEST(HttpsTrust, RefusesAnUntrustedIssuer) {
    FakeCloud cloud;
    // A second, unrelated CA. The client trusts only this one besides its defaults, so the issuer
    // of the server's certificate stays unknown and the host name never becomes the problem.
    TestCa stranger;
    const auto response = fetch(Request{.url = cloud.url("/")}, client_options(stranger.ca_file()));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find("certificate verify failed: unable to get local issuer certificate"),
              std::string::npos)
        << response.error().message;
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpsTrust, HonoursSslCertFile) {
    FakeCloud cloud;
    const char* previous = std::getenv("SSL_CERT_FILE");
    // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("SSL_CERT_FILE", cloud.ca_file().c_str(), 1);
    // No extra CA file is passed, so trust in this server can come only from the environment
    // variable.
    const auto response = fetch(Request{.url = cloud.url("/")}, client_options());
    // Restored before the assertions: a failing ASSERT returns from the test at once and would
    // leave the changed variable to later tests in this process.
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    ASSERT_TRUE(response) << response.error().message;
    // No route is registered, so the server answers 404. Any status proves the point, since it can
    // arrive only after the certificate was accepted.
    EXPECT_EQ(response->status, 404u);
}

TEST(HttpsTrust, FailsEveryRequestWhenTheExtraCaFileIsMissing) {
    // No server is needed on port 1. The error must name the CA file, so the load failure has to
    // win over any connection error.
    const auto response = fetch(Request{.url = "https://127.0.0.1:1/"}, client_options("/nonexistent/ca.pem"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "error sending request for url (https://127.0.0.1:1/): cannot load CA certificates from "
              "/nonexistent/ca.pem");
}

// Checks how method, body and headers change for each status. 301, 302 and 303 turn a POST into a
// GET without a body, 303 does so for PUT too, and 307 and 308 repeat the method and body.
TEST_F(HttpsClient, FollowsRedirectsAsBrowsersDo) {
    const struct {
        unsigned status;
        const char* method;
        const char* final_method;
        const char* final_body;
    } cases[] = {
        {301, "POST", "GET", ""}, {302, "POST", "GET", ""},    {303, "POST", "GET", ""},
        {303, "PUT", "GET", ""},  {307, "POST", "POST", "{}"}, {308, "PUT", "PUT", "{}"},
    };
    for (const auto& c : cases) {
        // The relative Location is resolved against the directory of the current URL: "to?x=1"
        // seen from /dir/from becomes /dir/to?x=1.
        cloud.on(c.method, "/dir/from", ScriptedResponse{.status = c.status, .headers = {{"Location", "to?x=1"}}});
        cloud.on(c.final_method, "/dir/to", ScriptedResponse{.status = 200, .body = "arrived"});
        // The server's record grows over all cases, so each case counts from here. Exactly two
        // more requests are the redirected one and its successor.
        const auto before = cloud.requests().size();
        const auto response =
            fetch(Request{.method = boost::beast::http::string_to_verb(c.method),
                          .url = url("/dir/from"),
                          .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                          .body = "{}"},
                  options());
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "arrived");
        const auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), before + 2);
        const auto& second = requests.back();
        EXPECT_EQ(second.method, c.final_method) << c.status;
        EXPECT_EQ(second.target, "/dir/to?x=1");
        EXPECT_EQ(second.body, c.final_body) << c.status;
        // Content-Type describes the body, so it must go when the body goes and stay when the body
        // is sent again.
        EXPECT_EQ(second.has_header("Content-Type"), *c.final_body != '\0') << c.status;
        EXPECT_EQ(second.header("Authorization"), "Bearer t") << "same origin keeps credentials";
    }
}

TEST_F(HttpsClient, StopsAfterTheRedirectLimit) {
    cloud.on("GET", "/r", [this](const RecordedRequest& request) {
        // Reads the counter after "=". `std::stoi` accepts a sign, which lets the second request
        // below start at -1.
        const int step = std::stoi(request.target.substr(request.target.find('=') + 1));
        if (step == 10) return ScriptedResponse{.status = 200, .body = "done"};
        return ScriptedResponse{.status = 302, .headers = {{"Location", "/r?n=" + std::to_string(step + 1)}}};
    });
    // Starting at 0, the answers for n=0 to n=9 are ten redirects and n=10 is the final answer.
    // Ten is therefore still allowed.
    const auto ten = fetch(Request{.url = url("/r?n=0")}, options());
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "done");

    // One step earlier makes eleven: the answers for n=-1 to n=9 all redirect, and the client must
    // give up instead of following the last of them.
    const auto eleven = fetch(Request{.url = url("/r?n=-1")}, options());
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message, "error sending request for url (" + url("/r") + "): too many redirects");

    // With following switched off a 302 is an ordinary successful answer, handed over with its
    // Location unchanged for the caller to act on.
    auto unfollowed = options();
    unfollowed.follow_redirects = false;
    const auto first = fetch(Request{.url = url("/r?n=3")}, unfollowed);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302u);
    EXPECT_EQ(first->header("Location"), "/r?n=4");
}

// Two servers under one CA: a.k.a. two origins the client trusts equally.
class TwoOrigins : public ::testing::Test {
protected:
    // Reaches `a` by address, while `b.url()` and `plain.url()` give their own URLs. The origins
    // differ in any case, because each server has its own port.
    std::string url_a(std::string_view target) const {
        return "https://127.0.0.1:" + std::to_string(a.port()) + std::string(target);
    }
    ClientOptions options() const { return client_options(ca.ca_file()); }

    // Must stay declared before the servers: their initializers take its address, and members are
    // destroyed in reverse order, so it also outlives them.
    TestCa ca;
    FakeCloud a{{.ca = &ca}};
    FakeCloud b{{.ca = &ca}};
    FakeCloud plain{{.tls = false}};
};

TEST_F(TwoOrigins, CrossOriginRedirectDropsCredentials) {
    // Without a body a 307 may leave the origin; the credential headers stay behind.
    a.on("POST", "/start", ScriptedResponse{.status = 307, .headers = {{"Location", b.url("/landing")}}});
    b.on("POST", "/landing", ScriptedResponse{.status = 200, .body = "b"});
    // The credential headers come in mixed case and Agent-Id appears twice, so removal must ignore
    // case and must not stop at the first match.
    const auto response = fetch(Request{.method = verb::post,
                                        .url = url_a("/start"),
                                        .headers = {{"Agent-Id", "dev-1"},
                                                    {"Agent-Secret", "s3cret"},
                                                    {"authorization", "Bearer tok"},
                                                    {"AGENT-ID", "dev-1"},
                                                    {"X-Trace", "t1"}}},
                                options());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "b");
    ASSERT_EQ(a.requests().size(), 1u);
    // The first origin still gets the credentials. They are dropped for the next hop, not from the
    // request as a whole.
    EXPECT_EQ(a.requests()[0].header("Agent-Secret"), "s3cret");
    ASSERT_EQ(b.requests().size(), 1u);
    const auto landed = b.requests()[0];
    // The full list shows what survives: Host is rebuilt for the new origin, X-Trace is kept, and
    // Content-Length is "0" because 307 keeps the POST even without a body.
    EXPECT_EQ(landed.headers, (Headers{{"Host", "localhost:" + std::to_string(b.port())},
                                       {"X-Trace", "t1"},
                                       {"Content-Length", "0"}}));
    EXPECT_EQ(landed.body, "");
}

TEST_F(TwoOrigins, NeverCarriesABodyToAnotherOrigin) {
    const struct {
        unsigned status;
        const char* method;      // what reaches b, if anything
        // 307 and 308 would have to send the body again, so they are refused. The other three turn
        // into a GET without a body, which may go to the other origin.
        bool followed;
    } cases[] = {
        {307, "POST", false}, {308, "POST", false}, {301, "GET", true}, {302, "GET", true}, {303, "GET", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        a.on("POST", "/start", ScriptedResponse{.status = c.status, .headers = {{"Location", b.url("/landing")}}});
        b.on(c.method, "/landing", ScriptedResponse{.status = 200, .body = "b"});
        const auto before = b.requests().size();
        const auto response = fetch(Request{.method = verb::post,
                                            .url = url_a("/start?token=t"),
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = R"({"agentSecret":"s3cret"})"},
                                    options());
        if (!c.followed) {
            ASSERT_FALSE(response);
            // The error names the URL that answered with the redirect, without its query, so
            // neither the token nor the target shows up.
            EXPECT_EQ(response.error().message, "error sending request for url (" + url_a("/start") +
                                                    "): redirect to another origin with the request body refused");
            EXPECT_EQ(b.requests().size(), before);
            continue;
        }
        ASSERT_TRUE(response) << response.error().message;
        ASSERT_EQ(b.requests().size(), before + 1);
        EXPECT_EQ(b.requests().back().method, c.method);
        EXPECT_EQ(b.requests().back().body, "");
    }
    // Sweeps everything `b` received across all cases, so a body that slipped through in a refused
    // case is caught as well.
    for (const auto& request : b.requests()) EXPECT_EQ(request.body.find("s3cret"), std::string::npos);
}

TEST_F(TwoOrigins, RefusesARedirectFromHttpsToHttp) {
    a.on("GET", "/start", ScriptedResponse{.status = 302, .headers = {{"Location", plain.url("/x")}}});
    const auto response = fetch(Request{.url = url_a("/start?token=t")}, options());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "error sending request for url (" + url_a("/start") + "): redirect from https to http refused");
    // The refusal must come before the plain server is contacted; failing after sending would
    // already have put the request on the wire unencrypted.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpsClient, TotalTimeoutEndsAStalledExchange) {
    cloud.on("GET", "/stall", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    const auto started = std::chrono::steady_clock::now();
    const auto response = fetch(Request{.url = url("/stall?token=t"), .total_timeout = 300ms}, options());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "error sending request for url (" + url("/stall") + "): operation timed out");
    // Deliberately far above the 300 ms limit, so a slow machine does not fail the test while a
    // missing limit still does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the limit was not applied";
}

TEST_F(HttpsClient, TotalTimeoutCoversTheWholeRedirectChain) {
    // Each step answers in time; together they do not.
    cloud.on("GET", "/slow", [](const RecordedRequest&) {
        // Each answer takes 150 ms, so the third would be due at 450 ms, past the limit of 400 ms.
        // If the limit restarted with each hop it would never expire, and the chain would end with
        // "too many redirects" instead.
        return ScriptedResponse{.status = 302, .headers = {{"Location", "/slow?again"}}, .delay = 150ms};
    });
    const auto response = fetch(Request{.url = url("/slow"), .total_timeout = 400ms}, options());
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.ends_with(": operation timed out")) << response.error().message;
}

TEST_F(HttpsClient, IdleTimeoutCountsSilenceNotDuration) {
    cloud.on("GET", "/stall", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    const auto stalled = fetch(Request{.url = url("/stall"), .idle_timeout = 300ms}, options());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "error sending request for url (" + url("/stall") + "): operation timed out");

    // Lasts longer than the idle limit, but never falls silent that long.
    const std::string body(8, 'x');
    // Eight one-byte chunks with 100 ms between them take at least 700 ms, which exceeds the idle
    // limit of 600 ms, but each single silence is only about 100 ms.
    cloud.on("GET", "/trickle",
             ScriptedResponse{.body = body, .chunked = true, .chunk_size = 1, .chunk_delay = 100ms});
    const auto trickled = fetch(Request{.url = url("/trickle"), .idle_timeout = 600ms}, options());
    ASSERT_TRUE(trickled) << trickled.error().message;
    EXPECT_EQ(trickled->body, body);
}

TEST_F(HttpsClient, ABodyGateMayWaitBeyondTheIdleLimitWhichThenCountsAfresh) {
    cloud.on("GET", "/body", ScriptedResponse{.body = "abcdef"});
    cloud.on("GET", "/empty", ScriptedResponse{.status = 204});
    // The 2 s between the two chunks outlast both the gate's 800 ms and the 400 ms idle limit
    // after it, so only "a" arrives before the timeout at about 1.2 s.
    cloud.on("GET", "/stalls", ScriptedResponse{.body = "ab", .chunked = true, .chunk_size = 1, .chunk_delay = 2s});
    struct Case {
        std::string path;
        bool let_through;
        bool asked;           // whether the gate is asked at all
        std::string body;     // what the sink got
        bool fails;           // with "operation timed out"
    };
    const Case cases[] = {
        {"/body", true, true, "abcdef", false},
        {"/body", false, true, "", false},  // the body is left unread, the answer stays
        {"/empty", true, false, "", false},
        // After the gate the idle limit runs again, from the end of the wait.
        {"/stalls", true, true, "a", true},
    };
    for (const auto& c : cases) {
        std::string body;
        bool asked = false;
        BodySink sink = [&](std::string_view piece) -> tarnoki::common::Result<void> {
            body.append(piece);
            return {};
        };
        // Runs once the head is known and decides whether the body is read. A 204 has no body to
        // decide about, so the gate is not asked there.
        BodyGate gate = [&](const ResponseHead&) -> boost::asio::awaitable<bool> {
            asked = true;
            // Waits twice the idle limit of 400 ms. If the limit kept running during the wait, the
            // /body cases would time out. The timer is awaited, so the executor's thread is not
            // blocked.
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 800ms);
            co_await wait.async_wait(boost::asio::use_awaitable);
            co_return c.let_through;
        };
        const auto head = fetch_gated(Request{.url = url(c.path), .idle_timeout = 400ms}, options(), sink, gate);
        // Checked before the result is looked at, because the stalled case must fail and still
        // have asked the gate and delivered "a".
        EXPECT_EQ(asked, c.asked) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
        if (c.fails) {
            ASSERT_FALSE(head) << c.path;
            EXPECT_EQ(head.error().message, "error sending request for url (" + url(c.path) + "): operation timed out");
        } else {
            ASSERT_TRUE(head) << c.path << ": " << head.error().message;
        }
    }
}

TEST_F(HttpsClient, BoundsBodiesHeldInMemory) {
    const std::string body(1000, 'b');
    cloud.on("GET", "/sized", ScriptedResponse{.body = body});
    cloud.on("GET", "/chunked", ScriptedResponse{.body = body, .chunked = true, .chunk_size = 100});
    // The sized answer announces its length up front, while the chunked one reveals its size only
    // as pieces arrive. Both must give the same limit and the same message.
    for (const char* path : {"/sized", "/chunked"}) {
        // `this->` is required: the new local variable hides the member function of the same name
        // within its own initializer.
        auto options = this->options();
        // The limit is inclusive: a body of 1000 bytes passes at 1000 and is refused at 999.
        options.max_body_bytes = 1000;
        const auto fits = fetch(Request{.url = url(path)}, options);
        ASSERT_TRUE(fits) << fits.error().message;
        EXPECT_EQ(fits->body, body);

        options.max_body_bytes = 999;
        const auto too_big = fetch(Request{.url = url(path)}, options);
        ASSERT_FALSE(too_big) << path;
        EXPECT_EQ(too_big.error().message,
                  "error sending request for url (" + url(path) + "): response body larger than 999 bytes");
    }
}

TEST_F(HttpsClient, StreamsTheBodyToTheSink) {
    std::string body;
    // Consecutive numbers make every stretch of the body different, so a lost, repeated or swapped
    // piece shows up in the comparison, which a run of one character would hide.
    for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
    cloud.on("GET", "/download", ScriptedResponse{.body = body, .chunked = true, .chunk_size = 30'000});
    auto options = this->options();
    options.max_body_bytes = 10;  // for bodies held in memory only

    std::string received;
    int pieces = 0;
    const auto head = fetch_streaming(Request{.url = url("/download")}, options, [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
        return tarnoki::common::Result<void>();
    });
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(received, body);
    // A single piece would mean the whole body had been collected first and then handed over at
    // once.
    EXPECT_GT(pieces, 1);
}

TEST_F(HttpsClient, ASinkErrorAbortsTheTransfer) {
    // Ten chunks, 20 ms apart, so most of the body is still to come when the sink fails on its
    // first piece.
    cloud.on("GET", "/download", ScriptedResponse{.body = std::string(200'000, 'd'), .chunked = true,
                                                  .chunk_size = 20'000, .chunk_delay = 20ms});
    int calls = 0;
    const auto head = fetch_streaming(Request{.url = url("/download")}, options(), [&](std::string_view) {
        ++calls;
        return tarnoki::common::Result<void>(tarnoki::common::make_error("disk full"));
    });
    ASSERT_FALSE(head);
    // The sink's own error comes back as it is, without the "error sending request for url" text
    // that the client puts before its own failures.
    EXPECT_EQ(head.error().message, "disk full");
    // After an error the sink must not be called again, even though more data is on its way.
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpsClient, ReportsAConnectionClosedWithoutAnswer) {
    // The server takes the request and closes without a status line, which must be reported as an
    // error rather than as an empty answer.
    cloud.on("GET", "/close", ScriptedResponse{.action = ScriptedResponse::Action::Close});
    const auto response = fetch(Request{.url = url("/close")}, options());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "error sending request for url (" + url("/close") + "): connection closed before message completed");
}

}  // namespace
