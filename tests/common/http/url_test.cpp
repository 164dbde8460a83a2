#include "common/http/client.hpp"
#include "common/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnoki::common::http;

TEST(RedactUrl, LeavesOutQueryFragmentAndUserInfo) {
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://api.example.com/agent/authenticate", "https://api.example.com/agent/authenticate"},
        {"https://api.example.com/a?token=secret", "https://api.example.com/a"},
        {"https://api.example.com/a#frag", "https://api.example.com/a"},
        {"https://api.example.com/a#frag?x", "https://api.example.com/a"},
        {"https://user:pass@api.example.com:8443/a?b", "https://api.example.com:8443/a"},
        {"https://us@er:p@ss@host/x", "https://host/x"},
        {"http://host/path@not-user-info", "http://host/path@not-user-info"},
        {"http://host?x=@y", "http://host"},
        {"https://[::1]:8443/x?y", "https://[::1]:8443/x"},
        {"not a url ?token=1", "not a url "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
}

TEST(ParseHttpUrl, TakesAbsoluteHttpUrlsApart) {
    const struct {
        const char* url;
        const char* host;
        unsigned port;
        const char* authority;
        const char* target;
        bool tls;
        bool ip;
    } cases[] = {
        {"https://API.Example.com/agent/authenticate", "api.example.com", 443, "api.example.com",
         "/agent/authenticate", true, false},
        {"HTTP://example.com", "example.com", 80, "example.com", "/", false, false},
        {"http://example.com:80/a?b=c#d", "example.com", 80, "example.com", "/a?b=c", false, false},
        {"https://example.com:443?q", "example.com", 443, "example.com", "/?q", true, false},
        {"https://user:pw@example.com:8443/x%20y", "example.com", 8443, "example.com:8443", "/x%20y", true, false},
        {"http://127.0.0.1:8080/", "127.0.0.1", 8080, "127.0.0.1:8080", "/", false, true},
        {"https://[::1]:8443/p", "::1", 8443, "[::1]:8443", "/p", true, true},
        {"https://[::1]/p", "::1", 443, "[::1]", "/p", true, true},
    };
    for (const auto& c : cases) {
        const auto url = parse_http_url(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error().message;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->authority, c.authority) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
        EXPECT_EQ(url->tls(), c.tls) << c.url;
        EXPECT_EQ(url->host_is_ip, c.ip) << c.url;
    }
}

TEST(ParseHttpUrl, RefusesWhatCannotBeSent) {
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"/agent/authenticate", "invalid URL"},
        {"api.example.com/x", "invalid URL"},
        {"localhost:8080/x", "unsupported URL scheme"},
        {"ftp://example.com/", "unsupported URL scheme"},
        {"wss://example.com/", "unsupported URL scheme"},
        {"https:/example.com", "URL has no host"},
        {"https://", "URL has no host"},
        {"https://example.com:0/", "invalid port in URL"},
        {"https://example.com:65536/", "invalid port in URL"},
        {"https://exa%0d%0ample.com/", "invalid host name in URL"},
        {"https://exa mple.com/", "invalid URL"},
        {"https://example.com/a\r\nX: y", "invalid URL"},
    };
    for (const auto& c : cases) {
        const auto url = parse_http_url(c.url);
        ASSERT_FALSE(url) << c.url;
        EXPECT_EQ(url.error().message, c.reason) << c.url;
    }
}

TEST(ResolveReference, FollowsRelativeAndAbsoluteLocations) {
    const struct {
        const char* base;
        const char* reference;
        const char* expected;
    } cases[] = {
        {"https://a.example/dir/page?q=1", "next", "https://a.example/dir/next"},
        {"https://a.example/dir/page", "../up", "https://a.example/up"},
        {"https://a.example/dir/page", "/root?x=1", "https://a.example/root?x=1"},
        {"https://a.example/dir/page", "?only=query", "https://a.example/dir/page?only=query"},
        {"https://a.example/dir/page", "//b.example/x", "https://b.example/x"},
        {"https://a.example/dir/page", "http://c.example:8080/y#frag", "http://c.example:8080/y"},
    };
    for (const auto& c : cases) {
        const auto resolved = resolve_reference(c.base, c.reference);
        ASSERT_TRUE(resolved) << c.reference;
        EXPECT_EQ(*resolved, c.expected) << c.reference;
    }
    EXPECT_FALSE(resolve_reference("https://a.example/", "http://bad host/"));
}

}  // namespace
