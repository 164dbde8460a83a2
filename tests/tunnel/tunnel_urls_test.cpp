/*
 * Checks the tunnel's URL builders and its prefix cutter against tables of inputs with exact
 * expected strings. The URL cases cover a plain input, one full of reserved characters, and one
 * mixing characters that stay as they are with ones that must be escaped. The prefix cases move a
 * multi-byte character across the cut.
 */
#include "tunnel/tunnel_urls.hpp"
#include "tunnel/writer_task.hpp"

#include <gtest/gtest.h>

namespace tarnoki::parts::orvanta {
namespace {

TEST(TunnelUrlsTest, ConsumerAndProducerUrlsHaveTheirExactFormWithValuesPercentEncoded) {
    struct Case {
        std::string base, agent_id, token, consumer, producer;
    };
    // The trailing slash of the second base must not give a double slash before the topic. Its
    // token holds "&subscriptionType=Shared", which has to come out as %26 and %3D, or it would
    // add a second subscriptionType parameter.
    const Case cases[] = {
        {"wss://consumer.velkora.io", "a1", "tok", "wss://consumer.velkora.io/orvanta-requests-a1/agent-a1?token=tok&subscriptionType=Failover",
         "wss://consumer.velkora.io/orvanta-upstream?token=tok"},
        {"wss://h:8443/", "a b/c?d", "t&subscriptionType=Shared",
         "wss://h:8443/orvanta-requests-a%20b%2Fc%3Fd/agent-a%20b%2Fc%3Fd?token=t%26subscriptionType%3DShared&subscriptionType=Failover",
         "wss://h:8443/orvanta-upstream?token=t%26subscriptionType%3DShared"},
        {"ws://127.0.0.1:1", "id-._~", "+/=%", "ws://127.0.0.1:1/orvanta-requests-id-._~/agent-id-._~?token=%2B%2F%3D%25&subscriptionType=Failover",
         "ws://127.0.0.1:1/orvanta-upstream?token=%2B%2F%3D%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consumer_url(c.base, c.agent_id, c.token), c.consumer) << c.agent_id;
        EXPECT_EQ(producer_url(c.base, c.token), c.producer) << c.token;
    }
    EXPECT_EQ(consumer_topic("a1"), "orvanta-requests-a1");
    EXPECT_EQ(consumer_subscription("a1"), "agent-a1");
}

TEST(TunnelUrlsTest, Utf8PrefixNeverSplitsACharacter) {
    const std::string ascii(200, 'a');
    struct Case {
        std::string text;
        std::size_t expected;
    };
    // `expected` is a byte count: a cut at 120 that would land inside a character moves back to
    // where that character starts.
    const Case cases[] = {
        {ascii, 120},
        {std::string(119, 'a') + "\xC3\xA9" + std::string(79, 'b'), 119},        // é over bytes 119-120
        {std::string(120, 'a') + "\xC3\xA9", 120},                               // é just after the cut
        {std::string(118, 'a') + "\xE2\x82\xAC" + std::string(79, 'b'), 118},    // € over bytes 118-120
        {std::string(117, 'a') + "\xF0\x9F\x98\x80" + std::string(79, 'b'), 117},  // 4 bytes over 117-120
        {std::string(120, 'a'), 120},
        {"short", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, 120), c.text.substr(0, c.expected));
}

}  // namespace
}  // namespace tarnoki::parts::orvanta
