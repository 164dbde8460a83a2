#include "common/http/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace tarnoki::common::http;

// Sets variables for one test and puts the previous values back afterwards.
class EnvironmentGuard {
public:
    void set(const std::string& name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxySettings, ReadsTheVariablesLowerCaseFirst) {
    EnvironmentGuard env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        env.set(name, nullptr);
    }
    env.set("HTTP_PROXY", "upper-http:1");  // honoured although curl ignores it
    env.set("https_proxy", "lower-https:2");
    env.set("HTTPS_PROXY", "upper-https:2");
    env.set("ALL_PROXY", "upper-all:3");
    env.set("no_proxy", "");  // set, though empty: it still wins
    env.set("NO_PROXY", "upper.example");

    const auto settings = ProxySettings::from_environment();
    EXPECT_EQ(settings.http_proxy, "upper-http:1");
    EXPECT_EQ(settings.https_proxy, "lower-https:2");
    EXPECT_EQ(settings.all_proxy, "upper-all:3");
    EXPECT_EQ(settings.no_proxy, "");
}

TEST(ParseProxy, AcceptsPlainHttpProxiesOnly) {
    const struct {
        const char* text;
        std::optional<ProxyEndpoint> expected;  // none: refused
        const char* reason;
    } cases[] = {
        {"proxy.example:3128", ProxyEndpoint{"proxy.example", 3128, ""}, ""},
        {"http://proxy.example:3128/", ProxyEndpoint{"proxy.example", 3128, ""}, ""},
        {"  HTTP://Proxy.Example  ", ProxyEndpoint{"proxy.example", 80, ""}, ""},
        {"http://10.0.0.1:8080", ProxyEndpoint{"10.0.0.1", 8080, ""}, ""},
        {"http://[fd00::1]:8080", ProxyEndpoint{"fd00::1", 8080, ""}, ""},
        // "user:p@ss" percent-encoded, then Base64
        {"http://user:p%40ss@proxy.example:3128", ProxyEndpoint{"proxy.example", 3128, "Basic dXNlcjpwQHNz"}, ""},
        {"user:pass@proxy.example:3128", ProxyEndpoint{"proxy.example", 3128, "Basic dXNlcjpwYXNz"}, ""},
        {"https://proxy.example:443", std::nullopt, "unsupported proxy scheme"},
        {"socks5://user:secret@proxy.example:1080", std::nullopt, "unsupported proxy scheme"},
        {"socks5h://proxy.example:1080", std::nullopt, "unsupported proxy scheme"},
        {"http://proxy.example:99999", std::nullopt, "invalid proxy URL"},
        {"http://", std::nullopt, "invalid proxy URL"},
    };
    for (const auto& c : cases) {
        const auto proxy = parse_proxy(c.text);
        if (c.expected) {
            ASSERT_TRUE(proxy) << c.text << ": " << proxy.error().message;
            EXPECT_EQ(*proxy, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(proxy) << c.text;
            EXPECT_EQ(proxy.error().message, c.reason) << c.text;
        }
    }
}

TEST(BypassesProxy, MatchesNoProxyEntries) {
    const struct {
        const char* no_proxy;
        const char* host;
        unsigned port;
        bool bypass;
    } cases[] = {
        {"", "example.com", 443, false},
        {"*", "anything.example", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "sub.example.com", 443, true},
        {".example.com", "example.com", 443, true},
        {".example.com", "deep.sub.example.com", 443, true},
        {"*.example.com", "sub.example.com", 443, true},
        {"example.com", "badexample.com", 443, false},
        {"example.com", "example.com.evil", 443, false},
        {"EXAMPLE.com", "Example.COM", 443, true},
        {"example.com.", "example.com", 443, true},
        {"other.org, example.com", "example.com", 443, true},
        {"other.org example.com", "example.com", 443, true},
        {"other.org,,\texample.com", "example.com", 443, true},
        {"example.com:8443", "example.com", 8443, true},
        {"example.com:8443", "example.com", 443, false},
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.2", 80, false},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.0.0.1:8080", "127.0.0.1", 80, false},
        {"10.0.0.0/8", "10.200.3.4", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.1.0/24:443", "192.168.1.7", 443, true},
        {"192.168.1.0/24:443", "192.168.1.7", 80, false},
        {"0.0.0.0/0", "203.0.113.9", 80, true},
        {"10.0.0.0/8", "ten.example", 80, false},
        {"::1", "::1", 443, true},
        {"[::1]", "::1", 443, true},
        {"[::1]:8443", "::1", 8443, true},
        {"[::1]:8443", "::1", 443, false},
        {"fd00::/8", "fd12:3456::1", 443, true},
        {"fd00::/8", "fe80::1", 443, false},
        {"[fd00::]/8", "fd12::1", 443, true},
        {"fd00::/8", "10.0.0.1", 443, false},
        {"0.0.1", "127.0.0.1", 80, false},  // suffix matching is for names only
        {"example.com:notaport", "example.com", 443, false},
        {"[::1", "::1", 443, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host, static_cast<std::uint16_t>(c.port)), c.bypass)
            << "NO_PROXY=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
    }
}

TEST(ProxyFor, ChoosesByScheme) {
    const ProxySettings both{.http_proxy = "http-proxy:1", .https_proxy = "https-proxy:2", .all_proxy = "all:3"};
    const ProxySettings all_only{.all_proxy = "all:3"};
    const ProxySettings excepted{.https_proxy = "https-proxy:2", .all_proxy = "all:3",
                                 .no_proxy = "internal.example,10.0.0.0/8"};
    const struct {
        const ProxySettings* settings;
        const char* url;
        std::optional<std::string> proxy_host;  // none: direct
    } cases[] = {
        {&both, "http://api.example.com/", "http-proxy"},
        {&both, "https://api.example.com/", "https-proxy"},
        {&all_only, "http://api.example.com/", "all"},
        {&all_only, "https://api.example.com/", "all"},
        {&excepted, "http://api.example.com/", "all"},
        {&excepted, "https://api.example.com/", "https-proxy"},
        {&excepted, "https://svc.internal.example/", std::nullopt},
        {&excepted, "https://10.1.2.3:8443/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto proxy = proxy_for(*c.settings, c.url);
        ASSERT_TRUE(proxy) << c.url << ": " << proxy.error().message;
        if (c.proxy_host) {
            ASSERT_TRUE(proxy->has_value()) << c.url;
            EXPECT_EQ((*proxy)->host, *c.proxy_host) << c.url;
        } else {
            EXPECT_FALSE(proxy->has_value()) << c.url;
        }
    }
    EXPECT_FALSE(*proxy_for(ProxySettings{}, "https://api.example.com/"));
}

TEST(ProxyFor, ReportsABadProxyOnlyWhenItWouldBeUsed) {
    const ProxySettings settings{.https_proxy = "socks5://user:secret@proxy:1080", .no_proxy = "direct.example"};
    const auto used = proxy_for(settings, "https://api.example.com/");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().message, "unsupported proxy scheme");
    const auto bypassed = proxy_for(settings, "https://direct.example/");
    ASSERT_TRUE(bypassed);
    EXPECT_FALSE(bypassed->has_value());
    EXPECT_FALSE(proxy_for(settings, "ftp://api.example.com/"));
}

}  // namespace
