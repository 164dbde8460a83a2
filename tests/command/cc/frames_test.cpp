// The command link's frames and URL, without sockets.

#include "command/cc/connection_url.hpp"
#include "command/cc/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnoki::parts::cc {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Members the envelope does not use, here publishTime and properties, must not make a frame
// unreadable. The payload stays in base64 at this stage; decode_payload is a separate step with
// errors of its own.
TEST(MessageEnvelope, ReadsBothMembersAndIgnoresOthers) {
    const auto envelope =
        decode_message_envelope(R"({"publishTime":"x","messageId":"CAEQAA==","payload":"e30=","properties":{}})");
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->messageId, "CAEQAA==");
    EXPECT_EQ(envelope->payload, "e30=");
}

// Both members must be there, once, as strings. The last frame repeats payload with the same value
// and is still refused, so a duplicate is an error even when it would change nothing.
TEST(MessageEnvelope, UnreadableFrames) {
    for (const char* frame : {"hello", "", "[]", R"({"messageId":"m"})", R"({"payload":"e30="})",
                              R"({"messageId":1,"payload":"e30="})", R"({"messageId":"m","payload":null})",
                              R"({"messageId":"m","payload":"e30=","payload":"e30="})"}) {
        EXPECT_FALSE(decode_message_envelope(frame)) << frame;
    }
}

struct PayloadCase {
    const char* payload;
    const char* decoded;  // nullptr: fails
    const char* error_prefix;
};

// "w6k=" holds 16 bits of data in 18 bits of characters, so the last two must be zero: k is 100100
// and passes, l is 100101 and fails. Padding must be exact, neither missing nor added to a
// complete group, and "-" from the URL-safe alphabet is refused. Bytes that decode but are not
// UTF-8 fail with the second prefix.
TEST(MessageEnvelope, PayloadIsStrictPaddedBase64OfUtf8) {
    const PayloadCase cases[] = {
        {"eyJ0eXBlIjoieCJ9", R"({"type":"x"})", nullptr},
        {"w6k=", "\xc3\xa9", nullptr},
        {"", "", nullptr},
        {"eyJ0eXBlIjoieCJ9=", nullptr, "Message envelope base64 decode error: "},
        {"w6k", nullptr, "Message envelope base64 decode error: "},
        {"w6l=", nullptr, "Message envelope base64 decode error: "},  // bits beyond the data
        {"w6k-", nullptr, "Message envelope base64 decode error: "},
        {"not base64!", nullptr, "Message envelope base64 decode error: "},
        {"/w==", nullptr, "Could not convert decoded bytes to utf8: "},  // 0xff
        {"wA==", nullptr, "Could not convert decoded bytes to utf8: "},  // lone lead byte
    };
    for (const auto& c : cases) {
        const auto decoded = MessageEnvelope{"m", c.payload}.decode_payload();
        // Tests the pointer, not the text: the empty payload is a success whose decoded text is
        // "".
        if (c.decoded) {
            ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error().message;
            EXPECT_EQ(*decoded, c.decoded);
        } else {
            ASSERT_FALSE(decoded) << c.payload;
            EXPECT_THAT(decoded.error().message, StartsWith(c.error_prefix)) << c.payload;
            // Some detail must follow the fixed prefix, whatever its wording.
            EXPECT_GT(decoded.error().message.size(), std::string(c.error_prefix).size()) << c.payload;
        }
    }
}

// The frame is compared as text, so member order and the absence of spaces count. An id with a
// quote or a backslash must be escaped, or the frame would not be valid JSON.
TEST(Acknowledgement, CompactAckThenTheMessageIdAsAJsonString) {
    EXPECT_EQ(acknowledgement_frame("CAEQAA=="), R"({"ack":true,"messageId":"CAEQAA=="})");
    EXPECT_EQ(acknowledgement_frame("a\"b\\c"), R"({"ack":true,"messageId":"a\"b\\c"})");
    EXPECT_EQ(acknowledgement_frame(""), R"({"ack":true,"messageId":""})");
}

// The type is compared exactly: "request:Remove-program" with a capital R is not the removal
// command and is acknowledged like an unknown type. A payload that is no object, or whose type is
// missing or not a string, gets no acknowledgement.
TEST(Acknowledgement, EveryStringTypeButRemovalIsAcknowledged) {
    const struct {
        const char* payload;
        bool acknowledged;
    } cases[] = {
        {R"({"type":"deploy:advise","data":{}})", true},
        {R"({"type":"request:Remove-program"})", true},
        {R"({"type":"anything else"})", true},
        {R"({"type":"request:remove-program","data":{"programId":"a"}})", false},
        {R"({"type":5})", false},
        {R"({"data":{}})", false},
        {R"([{"type":"x"}])", false},
        {R"("request:start-program")", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(should_acknowledge(c.payload), c.acknowledged) << c.payload;
}

// A slash ending the base is not doubled. Path and query are escaped differently: a space becomes
// %20 in the channel but + in the token, so a real + in the token must become %2B. Slashes in the
// channel stay as separators, while ? and # are escaped so they cannot end the path early. An
// empty token still leaves "token=" in place.
TEST(CommandLinkUrl, PathThenQueryInOrderWithValuesFormEncoded) {
    const struct {
        const char* base;
        const char* channel;
        const char* token;
        const char* url;
    } cases[] = {
        {"wss://consumer.velkora.io", "ws/v2/consumer/persistent/t/ns/cc-1", "tok",
         "wss://consumer.velkora.io/ws/v2/consumer/persistent/t/ns/cc-1/SUBSCRIPT1?subscriptionType=Key_Shared&"
         "receiverQueueSize=50&token=tok"},
        {"wss://consumer.velkora.io/", "c", "a+b/c=d&e f",
         "wss://consumer.velkora.io/c/SUBSCRIPT1?subscriptionType=Key_Shared&receiverQueueSize=50&"
         "token=a%2Bb%2Fc%3Dd%26e+f"},
        {"ws://127.0.0.1:8080", "c h?#", "",
         "ws://127.0.0.1:8080/c%20h%3F%23/SUBSCRIPT1?subscriptionType=Key_Shared&receiverQueueSize=50&token="},
    };
    for (const auto& c : cases) EXPECT_EQ(command_link_url(c.base, c.channel, "SUBSCRIPT1", c.token), c.url);
}

// The set drops repeats, so 50 names left means all were different. With 62 to the power of 10
// possible names, a chance repeat among 50 is too unlikely to matter.
TEST(CommandLinkUrl, SubscriptionNamesAreTenFreshLettersOrDigits) {
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const auto name = random_subscription_name();
        EXPECT_THAT(name, MatchesRegex("[A-Za-z0-9]{10}"));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);
}

}  // namespace
}  // namespace tarnoki::parts::cc
