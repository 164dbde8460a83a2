/*
 * Checks how a log line is split into timestamp and body and how these become the message to send,
 * a JSON object whose single payload member is Base64 of an inner JSON text. A table of cases
 * decodes that text and compares it exactly; separate tests cover refused timestamps, the encoding
 * and the split.
 */
#include "logs/payload.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnoki::parts::cc::program_logs {
namespace {

// The inner text the payload carries.
std::string inner_text(const nlohmann::ordered_json& message) {
    EXPECT_EQ(message.size(), 1u);
    auto decoded = common::base64_decode(message.at("payload").get<std::string>());
    // EXPECT is used because ASSERT needs a function returning void. A failed decode yields an
    // empty string, which then fails the caller's comparison as well.
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : std::string();
}

struct PayloadCase {
    // Used as the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    std::string name;
    std::string body;
    std::string timestamp;
    std::string inner;
};

class PayloadTable : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTable, InnerTextIsCompactBodyThenNanoseconds) {
    const auto& c = GetParam();
    auto message = create_payload(c.body, c.timestamp);
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(inner_text(*message), c.inner);
}

// The year 1600 lies before what signed 64-bit nanoseconds can reach, about 1677, so createdAt is
// null while the body still goes out. Half a second before the epoch gives -500000000, and the
// stray byte 0xff becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Lines, PayloadTable,
    ::testing::Values(
        PayloadCase{"NanosecondFraction", "hello", "2024-05-01T10:00:00.000000001Z",
                    R"({"body":"hello","createdAt":1714557600000000001})"},
        PayloadCase{"EmptyBody", "", "2024-05-01T10:00:00Z", R"({"body":"","createdAt":1714557600000000000})"},
        PayloadCase{"Escapes", "a\"b\\c\td\ne\x01\xc3\xa9", "2024-05-01T10:00:00Z",
                    "{\"body\":\"a\\\"b\\\\c\\td\\ne\\u0001\xc3\xa9\",\"createdAt\":1714557600000000000}"},
        PayloadCase{"OffsetIsSameInstant", "x", "2024-05-01T12:00:00+02:00",
                    R"({"body":"x","createdAt":1714557600000000000})"},
        PayloadCase{"BeforeNanosecondRange", "x", "1600-01-01T00:00:00Z", R"({"body":"x","createdAt":null})"},
        PayloadCase{"BeforeEpoch", "x", "1969-12-31T23:59:59.5Z", R"({"body":"x","createdAt":-500000000})"},
        PayloadCase{"InvalidUtf8Repaired", "a\xff", "2024-05-01T10:00:00Z",
                    "{\"body\":\"a\xef\xbf\xbd\",\"createdAt\":1714557600000000000}"}),
    [](const auto& info) { return info.param.name; });

// The last two lack an offset or have a space in place of the T.
TEST(Payload, RefusesTimestampsThatAreNotRfc3339) {
    for (const char* bad : {"hello", "", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z"}) {
        EXPECT_FALSE(create_payload("x", bad).has_value()) << bad;
    }
}

TEST(Payload, OuterObjectHasOnlyPaddedStandardBase64) {
    // {"body":"hi","createdAt":0} is 28 bytes: one pad character.
    auto message = create_payload("hi", "1970-01-01T00:00:00Z");
    ASSERT_TRUE(message.has_value());
    // With "hi" the inner text is 27 bytes, nine groups of three, giving 36 characters without
    // padding.
    EXPECT_EQ(message->dump(), R"({"payload":"eyJib2R5IjoiaGkiLCJjcmVhdGVkQXQiOjB9"})");
    auto padded = create_payload("h", "1970-01-01T00:00:00Z");
    ASSERT_TRUE(padded.has_value());
    // With "h" it is 26 bytes; the two left over need one "=".
    EXPECT_TRUE(padded->at("payload").get<std::string>().ends_with("="));
}

TEST(Payload, SplitsAtTheFirstSpaceOnly) {
    const auto parts = split_log_line("2024-05-01T10:00:00Z  two  spaces\n");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->timestamp, "2024-05-01T10:00:00Z");
    EXPECT_EQ(parts->body, " two  spaces\n");
    // The split does not check the timestamp, so "t" passes here.
    const auto empty_body = split_log_line("t ");
    ASSERT_TRUE(empty_body.has_value());
    EXPECT_EQ(empty_body->body, "");
    EXPECT_FALSE(split_log_line("no-space-here").has_value());
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_logs
