/*
 * Checks the rules that turn a tunnelled request into an HTTP one and filter the headers of its
 * answer, as plain function calls with no server or runtime. Most tests are tables of input and
 * expected result, and several rows hold non-ASCII text, because letter case is folded by Unicode
 * rules and not just for ASCII.
 */
#include "tunnel/forward_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnoki::parts::orvanta {
namespace {

namespace beast_http = boost::beast::http;

TEST(ForwardRules, JoinsTheUrlWithoutAnySeparatorOfItsOwn) {
    const struct {
        std::string_view forward_url, path, url;
    } cases[] = {
        {"http://h:8080", "/a?b=1", "http://h:8080/a?b=1"},
        {"http://h:8080/", "/a", "http://h:8080/a"},
        {"http://h:8080///", "/a", "http://h:8080/a"},
        {"http://h/base/", "/x", "http://h/base/x"},
        {"http://h:8080", "a", "http://h:8080a"},
        {"http://h:8080", "", "http://h:8080"},
        {"///", "//x/", "//x/"},
    };
    for (const auto& c : cases) EXPECT_EQ(target_url(c.forward_url, c.path), c.url) << c.forward_url << c.path;
}

// Upper-casing comes first and the token check second. The "fi" ligature therefore passes as "FI"
// and the sharp s as "SS", while an accented e is still non-ASCII afterwards and is refused.
// Spaces, line breaks and an empty method never yield a token.
TEST(ForwardRules, UpperCasesMethodsAndAcceptsOnlyTokens) {
    const struct {
        std::string_view method;
        std::optional<std::string> token;
    } cases[] = {
        {"get", "GET"},
        {"Post", "POST"},
        {"purge", "PURGE"},
        {"x-my_method.1!", "X-MY_METHOD.1!"},
        {"po\xC5\xBFt", "POST"},  // the long s upper-cases to an ASCII S
        {"\xEF\xAC\x81nd", "FIND"},
        {"stra\xC3\x9F" "e", "STRASSE"},
        {"", std::nullopt},
        {"GET /", std::nullopt},
        {"GE\tT", std::nullopt},
        {"G(ET)", std::nullopt},
        {"g\xC3\xA9t", std::nullopt},
        {"GET\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(method_token(c.method), c.token) << c.method;
}

TEST(ForwardRules, MapsStandardMethodsToVerbsAndSendsOthersAsTheyAre) {
    // PURGE counts as an extension here although Beast has a verb for it: the verb stays unknown
    // and the name travels in extension_method.
    const struct {
        std::string token;
        beast_http::verb verb;
        std::string_view extension;
    } cases[] = {
        {"GET", beast_http::verb::get, ""},         {"POST", beast_http::verb::post, ""},
        {"PUT", beast_http::verb::put, ""},         {"DELETE", beast_http::verb::delete_, ""},
        {"HEAD", beast_http::verb::head, ""},       {"OPTIONS", beast_http::verb::options, ""},
        {"PATCH", beast_http::verb::patch, ""},     {"PURGE", beast_http::verb::unknown, "PURGE"},
        {"FOO", beast_http::verb::unknown, "FOO"},
    };
    for (const auto& c : cases) {
        common::http::Request request;
        set_method(request, c.token);
        EXPECT_EQ(request.method, c.verb) << c.token;
        EXPECT_EQ(request.extension_method, c.extension) << c.token;
    }
}

TEST(ForwardRules, DropsConnectionHeadersAndTheLengthInAnyCase) {
    // The last name starts with the Kelvin sign, which lower-cases to an ASCII k. Its literal is
    // split because the "ee" after it would otherwise be read as more hex digits.
    for (const std::string_view name : {"host", "HOST", "Connection", "kEeP-AlIvE", "Transfer-Encoding",
                                        "content-length", "Content-Length", "\xE2\x84\xAA" "eep-alive"}) {
        EXPECT_TRUE(is_dropped_request_header(name)) << name;
    }
    // Whole names are compared, so "Hosts" and "X-Host" stay.
    for (const std::string_view name : {"Upgrade", "TE", "Proxy-Connection", "Content-Type", "Hosts", "X-Host", ""}) {
        EXPECT_FALSE(is_dropped_request_header(name)) << name;
    }
}

TEST(ForwardRules, RelaysUsableHeadersGroupedByFirstAppearance) {
    const std::vector<common::http::Header> received = {
        {"Set-Cookie", "a=1"}, {"X-B", "b"},      {"set-cookie", "a=2"},      {"X-Utf8", "caf\xC3\xA9"},
        {"X-Tab", "a\tb"},     {"X-Ctl", "a\x01"}, {"X-Del", "\x7f"},         {"X-Empty", ""},
    };
    // Names are lower-cased and equal ones are moved up to the first, so the second cookie comes
    // before x-b. Values with non-ASCII bytes, control characters or DEL lose their header, but a
    // tab or an empty value is kept. In last_values the later duplicate wins, here "a=2".
    const auto relayed = relayed_headers(received);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"set-cookie", "a=1"}, {"set-cookie", "a=2"}, {"x-b", "b"}, {"x-tab", "a\tb"}, {"x-empty", ""}};
    EXPECT_EQ(relayed.pairs, pairs);
    const std::map<std::string, std::string> last = {
        {"set-cookie", "a=2"}, {"x-b", "b"}, {"x-tab", "a\tb"}, {"x-empty", ""}};
    EXPECT_EQ(relayed.last_values, last);
    EXPECT_TRUE(relayed_headers({}).pairs.empty());
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
