#include "common/http/redirect.hpp"
#include "common/http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tarnoki::common::http;
using boost::beast::http::verb;

HttpUrl url_of(const char* text) { return parse_http_url(text).value(); }

TEST(RequestHead, PutsHostFirstCallerHeadersInOrderAndLengthLast) {
    const std::vector<Header> headers = {{"User-Agent", "agent/1"}, {"Agent-Id", "id"}, {"Content-Type", "a/b"}};
    EXPECT_EQ(request_head(verb::post, url_of("https://api.example.com:8443/agent/authenticate?x=1"), headers, 12,
                           false, ""),
              "POST /agent/authenticate?x=1 HTTP/1.1\r\n"
              "Host: api.example.com:8443\r\n"
              "User-Agent: agent/1\r\n"
              "Agent-Id: id\r\n"
              "Content-Type: a/b\r\n"
              "Content-Length: 12\r\n"
              "\r\n");
}

TEST(RequestHead, SendsContentLengthForBodiesAndBodyMethods) {
    const struct {
        verb method;
        std::size_t body_size;
        bool has_length;
    } cases[] = {
        {verb::get, 0, false},   {verb::head, 0, false}, {verb::delete_, 0, false}, {verb::get, 3, true},
        {verb::delete_, 3, true}, {verb::post, 0, true}, {verb::put, 0, true},      {verb::patch, 0, true},
    };
    for (const auto& c : cases) {
        const auto head = request_head(c.method, url_of("http://h/"), {}, c.body_size, false, "");
        const auto expected = "Content-Length: " + std::to_string(c.body_size) + "\r\n";
        EXPECT_EQ(head.find(expected) != std::string::npos, c.has_length) << head;
    }
}

TEST(RequestHead, LeavesOutFramingHeadersOfTheCaller) {
    const std::vector<Header> headers = {
        {"host", "evil.example"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"X-Kept", "1"}};
    EXPECT_EQ(request_head(verb::put, url_of("http://h/x"), headers, 2, false, ""),
              "PUT /x HTTP/1.1\r\nHost: h\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\n");
}

TEST(RequestHead, UsesAbsoluteFormAndProxyCredentialsForAPlainProxy) {
    EXPECT_EQ(request_head(verb::get, url_of("http://user:pw@[::1]:8080/p?q#f"), {{"Accept", "*/*"}}, 0, true,
                           "Basic dTpw"),
              "GET http://[::1]:8080/p?q HTTP/1.1\r\n"
              "Host: [::1]:8080\r\n"
              "Accept: */*\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "\r\n");
}

TEST(ConnectHead, NamesHostAndPortAlways) {
    EXPECT_EQ(connect_head(url_of("https://api.example.com/x?y"), ""),
              "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n");
    EXPECT_EQ(connect_head(url_of("https://[::1]:8443/"), "Basic dTpw"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(CheckHeaders, RefusesWhatWouldSplitTheHead) {
    using namespace std::string_literals;
    const struct {
        Header header;
        bool ok;
    } cases[] = {
        {{"X-Fine", "value with spaces, \"quotes\" and \t tab"}, true},
        {{"X-Empty", ""}, true},
        {{"X-Value", "a\r\nInjected: 1"}, false},
        {{"X-Value", "a\nb"}, false},
        {{"X-Value", "a\rb"}, false},
        {{"X-Value", "a\0b"s}, false},
        {{"X-Na\r\nme", "v"}, false},
        {{"X-Na\0me"s, "v"}, false},
        {{"X Name", "v"}, false},
        {{"X-Name:", "v"}, false},
        {{"", "v"}, false},
    };
    for (const auto& c : cases) {
        const auto checked = check_headers({{"Accept", "*/*"}, c.header});
        EXPECT_EQ(static_cast<bool>(checked), c.ok) << c.header.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message.find("a\r"), std::string::npos);
        }
    }
}

TEST(ApplyRedirect, ChangesMethodAndBodyByStatus) {
    const struct {
        unsigned status;
        verb method;
        verb expected_method;
        bool keeps_body;
    } cases[] = {
        {301, verb::post, verb::get, false},  {302, verb::post, verb::get, false},
        {303, verb::post, verb::get, false},  {303, verb::put, verb::get, false},
        {303, verb::head, verb::head, false}, {307, verb::post, verb::post, true},
        {308, verb::put, verb::put, true},    {307, verb::get, verb::get, true},
    };
    for (const auto& c : cases) {
        Request request{.method = c.method,
                        .url = "https://a.example/dir/page?q",
                        .headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}},
                        .body = "{}"};
        ASSERT_TRUE(apply_redirect(request, c.status, "next", url_of("https://a.example/")));
        EXPECT_EQ(request.url, "https://a.example/dir/next");
        EXPECT_EQ(request.method, c.expected_method) << c.status;
        EXPECT_EQ(request.body, c.keeps_body ? "{}" : "") << c.status;
        EXPECT_EQ(request.headers.size(), c.keeps_body ? 2u : 1u) << c.status;
        EXPECT_EQ(request.headers.back(), (Header{"Accept", "*/*"}));
    }
}

TEST(ApplyRedirect, DropsCredentialsWhenLeavingTheOriginalOrigin) {
    const std::vector<Header> sent = {{"Agent-Id", "i"},       {"agent-secret", "s"}, {"AUTHORIZATION", "Bearer t"},
                                      {"Agent-ID", "i2"},      {"Cookie", "c"},       {"Proxy-Authorization", "p"},
                                      {"X-Request-Id", "keep"}};
    const struct {
        const char* location;
        bool keeps;
    } cases[] = {
        {"/same/origin", true},
        {"https://A.example:443/other", true},
        {"https://b.example/", false},
        {"https://a.example:8443/", false},
        {"https://sub.a.example/", false},
    };
    for (const auto& c : cases) {
        Request request{.url = "https://a.example/start", .headers = sent};
        ASSERT_TRUE(apply_redirect(request, 302, c.location, url_of("https://a.example/")));
        if (c.keeps) {
            EXPECT_EQ(request.headers, sent) << c.location;
        } else {
            EXPECT_EQ(request.headers, (std::vector<Header>{{"X-Request-Id", "keep"}})) << c.location;
        }
    }
}

TEST(ApplyRedirect, ComparesWithTheOriginalRequestNotTheLastStep) {
    // Already on b.example after an earlier step: coming "home" to b is still foreign to the original a.example.
    Request request{.url = "https://b.example/step", .headers = {{"Authorization", "Bearer t"}}};
    ASSERT_TRUE(apply_redirect(request, 307, "/again", url_of("https://a.example/")));
    EXPECT_TRUE(request.headers.empty());
}

TEST(ApplyRedirect, KeepsABodyWithinTheOriginalOrigin) {
    const struct {
        unsigned status;
        const char* location;
        const char* body;
        bool followed;
    } cases[] = {
        {307, "https://b.example/", "secret", false},  {308, "https://b.example/", "secret", false},
        {307, "https://a.example:8443/", "secret", false}, {308, "//sub.a.example/", "secret", false},
        {307, "/same/origin", "secret", true},          {308, "https://A.example:443/x", "secret", true},
        {307, "https://b.example/", "", true},          {308, "https://b.example/", "", true},
        {302, "https://b.example/", "secret", true},    {303, "https://b.example/", "secret", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.location + " body '" + c.body + "'");
        Request request{.method = verb::post, .url = "https://a.example/start", .body = c.body};
        const auto applied = apply_redirect(request, c.status, c.location, url_of("https://a.example/"));
        if (c.followed) {
            EXPECT_TRUE(applied);
            continue;
        }
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message, "redirect to another origin with the request body refused");
        EXPECT_EQ(request.url, "https://a.example/start");
        EXPECT_EQ(request.body, c.body);
    }
}

TEST(ApplyRedirect, RefusesDowngradeAndNonsense) {
    const struct {
        const char* from;
        const char* location;
        const char* reason;
    } cases[] = {
        {"https://a.example/", "http://a.example/", "redirect from https to http refused"},
        {"https://a.example/", "HTTP://b.example:80/", "redirect from https to http refused"},
        {"https://a.example/", "ftp://a.example/", "invalid redirect location"},
        {"https://a.example/", "http://bad host/", "invalid redirect location"},
    };
    for (const auto& c : cases) {
        Request request{.method = verb::post, .url = c.from, .body = "b"};
        const auto applied = apply_redirect(request, 307, c.location, url_of(c.from));
        ASSERT_FALSE(applied) << c.location;
        EXPECT_EQ(applied.error().message, c.reason) << c.location;
        EXPECT_EQ(request.url, c.from);
        EXPECT_EQ(request.body, "b");
    }
    Request plain{.url = "http://a.example/"};
    EXPECT_TRUE(apply_redirect(plain, 302, "https://a.example/", url_of("http://a.example/")));
}

}  // namespace

namespace {

TEST(RequestHead, WritesAnExtensionMethodInPlaceOfTheVerb) {
    EXPECT_EQ(request_head(verb::unknown, url_of("http://h/x"), {}, 2, false, "", "PURGE-ALL"),
              "PURGE-ALL /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(request_head(verb::unknown, url_of("http://h/x"), {}, 0, false, "", "FETCH"),
              "FETCH /x HTTP/1.1\r\nHost: h\r\n\r\n");
}

}  // namespace
