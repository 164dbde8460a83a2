/*
 * Checks the URL escaping functions and the assembly of whole URLs against literal expected
 * strings, one table per test, with each row traced by its input or URL on failure.
 */
#include "common/ws/url_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnoki::common::ws {
namespace {

struct EncodeCase {
    std::string input;
    std::string percent;  // path form, slashes kept
    std::string form;
};

TEST(UrlEncoding, EscapesEverythingButTheSafeCharacters) {
    // The two forms differ in four places: a space becomes %20 or +, the tilde is kept only in the
    // path form, the asterisk only in the query form, and slashes survive only where asked for.
    // Escapes in the input are not recognised, so %41 becomes %2541. The last row gives its length
    // because a plain literal would end at the null byte.
    const std::vector<EncodeCase> cases = {
        {"", "", ""},
        {"AZaz09", "AZaz09", "AZaz09"},
        {"-._~", "-._~", "-._%7E"},
        {"*", "%2A", "*"},
        {"a b", "a%20b", "a+b"},
        {"a+b=c&d?e#f", "a%2Bb%3Dc%26d%3Fe%23f", "a%2Bb%3Dc%26d%3Fe%23f"},
        {"p/q", "p/q", "p%2Fq"},
        {"%41", "%2541", "%2541"},
        {"\xc3\xa9\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF"},
        {std::string("\0x", 2), "%00x", "%00x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(percent_encode(c.input, true), c.percent);
        EXPECT_EQ(form_encode(c.input), c.form);
    }
    // Without the second argument a slash is escaped too.
    EXPECT_EQ(percent_encode("p/q"), "p%2Fq");
}

struct BuildCase {
    std::string base;
    std::vector<std::string> path;
    std::vector<QueryParam> query;
    std::string url;
};

TEST(BuildUrl, KeepsTheOrderOfPartsAndParameters) {
    // Slashes inside a path part are kept, a slash ending the base is not doubled, and an empty
    // path adds none before the question mark.
    const std::vector<BuildCase> cases = {
        {"wss://consumer.example", {"persistent/velkora/agents/cc 1", "AbCdEfGhIj"},
         {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", "t+k/n=&x y"}},
         "wss://consumer.example/persistent/velkora/agents/cc%201/AbCdEfGhIj"
         "?subscriptionType=Key_Shared&receiverQueueSize=50&token=t%2Bk%2Fn%3D%26x+y"},
        {"ws://h:8080/", {"a?b"}, {{"token", "z"}, {"subscriptionType", "Failover"}},
         "ws://h:8080/a%3Fb?token=z&subscriptionType=Failover"},
        {"wss://producer.example", {"orvanta-upstream"}, {}, "wss://producer.example/orvanta-upstream"},
        {"wss://h", {}, {{"a b", ""}}, "wss://h?a+b="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(build_url(c.base, c.path, c.query), c.url);
    }
}

}  // namespace
}  // namespace tarnoki::common::ws
