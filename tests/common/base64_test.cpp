/*
 * Checks base64 encoding and decoding in both alphabets, first against fixed pairs, then by
 * encoding generated bytes and decoding them again. Malformed text must come back as an error
 * value carrying a message, and a few of those messages are compared word for word. The last two
 * tests take base64_encode as the reference: appending to a filled buffer, or feeding a stream in
 * pieces, must give the same text as one call. The tests share only constant data and helpers, so
 * they can run in any order.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnoki::common {
namespace {

using namespace std::string_view_literals;

std::string all_byte_values() {
    std::string bytes;
    // The counter is an int because a char could not reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

struct Vector {
    std::string_view bytes;
    std::string_view standard;
    std::string_view url_safe;
};

// Bytes fb ef be split into four groups of 111110, or 62, and ff ff ff into four of 63, so these
// rows use nothing but the two differing symbols. The row of zeros needs the sv suffix: a plain
// literal would end at its first zero and become an empty view.
const Vector vectors[] = {
    // RFC 4648, section 10.
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    // The two symbols where the alphabets differ.
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff", "////", "____"},
    {"\xfb\xff", "+/8=", "-_8="},
    {"\0\0\0\0"sv, "AAAAAA==", "AAAAAA=="},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(base64_encode(v.bytes), v.standard);
        EXPECT_EQ(base64_encode(v.bytes, Base64Alphabet::UrlSafe), v.url_safe);

        const auto standard = base64_decode(v.standard);
        // ASSERT leaves the test here on failure, so the dereference below is reached only with a
        // value present.
        ASSERT_TRUE(standard.has_value()) << standard.error().message;
        EXPECT_EQ(*standard, v.bytes);
        const auto url_safe = base64_decode(v.url_safe, Base64Alphabet::UrlSafe);
        ASSERT_TRUE(url_safe.has_value()) << url_safe.error().message;
        EXPECT_EQ(*url_safe, v.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryPositionAndLength) {
    const std::string bytes = all_byte_values();
    for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        // Every prefix length exercises all three tail shapes.
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            const std::string input = bytes.substr(0, length);
            const std::string encoded = base64_encode(input, alphabet);
            // Rounds up to whole groups of three bytes, four symbols each: 0 bytes give 0, 1 and 3
            // give 4, 4 give 8.
            EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
            const auto decoded = base64_decode(encoded, alphabet);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(*decoded, input);
        }
        // Each byte value alone and in the second and third place of a group.
        for (const char b : bytes) {
            // The braces list characters; with parentheses, the two-character case would mean a
            // repeat count of zero and yield an empty string.
            for (const std::string& input : {std::string{b}, std::string{'\0', b}, std::string{'\x7f', '\x80', b}}) {
                const auto decoded = base64_decode(base64_encode(input, alphabet), alphabet);
                ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
                EXPECT_EQ(*decoded, input);
            }
        }
    }
}

// One byte fills two symbols with four bits to spare, two bytes fill three with two to spare. In
// "QQ==" the second Q is 010000: 01 completes the A and 0000 is spare. R is 010001, so "QR=="
// would decode to the same A with a spare bit set and must be refused. Likewise E, 000100, may end
// "QUE=", but F, 000101, may not.
TEST(Base64, AcceptsOnlyZeroSpareBitsInTheLastQuantum) {
    const auto one = base64_decode("QQ==");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, "A");
    const auto two = base64_decode("QUE=");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(*two, "AA");

    for (const auto text : {"QR=="sv, "QT=="sv, "Q/=="sv, "QUF="sv, "QUH="sv, "Zh=="sv}) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
}

struct BadInput {
    std::string_view text;
    Base64Alphabet alphabet;
};

TEST(Base64, RefusesMalformedText) {
    // Near twins reach different checks: "Zm9v\n" has five characters and fails on length, while
    // "Zm9\n" has four and fails on its last symbol. The sv suffix keeps the zero inside "Zg\0=",
    // which would otherwise shrink to "Zg" and test only the length.
    const BadInput cases[] = {
        // Length not a multiple of four, padding missing.
        {"Zg", Base64Alphabet::Standard},
        {"Zg=", Base64Alphabet::Standard},
        {"Zm9vY", Base64Alphabet::Standard},
        {"Zm9vYg", Base64Alphabet::UrlSafe},
        {"Zm9v\n", Base64Alphabet::Standard},
        // Padding anywhere but the last one or two places.
        {"====", Base64Alphabet::Standard},
        {"Z===", Base64Alphabet::Standard},
        {"=Zg=", Base64Alphabet::Standard},
        {"Zg=a", Base64Alphabet::Standard},
        {"Zm=v", Base64Alphabet::Standard},
        {"Zg==Zg==", Base64Alphabet::Standard},
        {"Zg==Zm9v", Base64Alphabet::UrlSafe},
        // Symbols outside the chosen alphabet.
        {"+/8=", Base64Alphabet::UrlSafe},
        {"-_8=", Base64Alphabet::Standard},
        {"Zm 9", Base64Alphabet::Standard},
        {"Zm9\n", Base64Alphabet::Standard},
        {"Zm9v\r\nZm9v", Base64Alphabet::Standard},
        {"Zm\t9", Base64Alphabet::Standard},
        {"Zm.v", Base64Alphabet::Standard},
        {"Zg\0="sv, Base64Alphabet::Standard},
        {"Zm9\xc3", Base64Alphabet::Standard},
        {"\xff\xff\xff\xff", Base64Alphabet::UrlSafe},
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.text, c.alphabet);
        EXPECT_FALSE(decoded.has_value()) << c.text;
        // EXPECT lets the loop continue after a wrongly accepted text, so the error is read only
        // when there is one.
        if (!decoded) {
            EXPECT_FALSE(decoded.error().message.empty());
        }
    }
}

// The symbol is reported as its decimal character code, 45 for '-', and the offset counts from
// zero.
TEST(Base64, ErrorsSayWhatAndWhere) {
    const auto symbol = base64_decode("Zm-v");
    ASSERT_FALSE(symbol.has_value());
    EXPECT_EQ(symbol.error().message, "Invalid symbol 45, offset 2.");

    const auto padding = base64_decode("Zg=a");
    ASSERT_FALSE(padding.has_value());
    EXPECT_EQ(padding.error().message, "Invalid padding");

    const auto length = base64_decode("Zg");
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error().message, "Invalid length");
}

}  // namespace
}  // namespace tarnoki::common

namespace {

TEST(Base64, AppendsToWhatTheBufferHolds) {
    for (const std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string out = "prefix:";
        tarnoki::common::base64_append(out, bytes);
        EXPECT_EQ(out, "prefix:" + tarnoki::common::base64_encode(bytes));
        // The 7 is the length of "prefix:", so only the appended text is measured: "foob" adds 8
        // characters.
        EXPECT_EQ(tarnoki::common::base64_encoded_size(bytes.size()), out.size() - 7);
    }
}

}  // namespace

namespace {

TEST(Base64, StreamsPiecesSplitAnywhereToTheSameText) {
    std::string bytes;
    // The cast keeps the low eight bits, so b = 7 gives 270 and is stored as 14. As 37 is odd, the
    // 40 bytes all differ, and a lost or swapped byte shows.
    for (int b = 0; b < 40; ++b) bytes.push_back(static_cast<char>(b * 37 + 11));
    // Lengths 0, 7, 14, 21, 28 and 35 leave remainders 0, 1, 2, 0, 1, 2 modulo three, so both
    // padded and unpadded endings occur.
    for (std::size_t length = 0; length <= bytes.size(); length += 7) {
        const std::string input = bytes.substr(0, length);
        // Two cuts at every pair of places, so pieces of every size meet groups at every offset.
        for (std::size_t first = 0; first <= length; ++first) {
            // Starting at first allows an empty middle piece; cuts at 0 or at length make the
            // outer pieces empty too.
            for (std::size_t second = first; second <= length; ++second) {
                std::string out = "x";
                tarnoki::common::Base64Stream stream;
                stream.append(out, std::string_view(input).substr(0, first));
                stream.append(out, std::string_view(input).substr(first, second - first));
                stream.append(out, std::string_view(input).substr(second));
                // Must follow the last piece, since only then is it known whether a partial group
                // needs padding.
                stream.finish(out);
                ASSERT_EQ(out, "x" + tarnoki::common::base64_encode(input)) << length << " " << first << " " << second;
            }
        }
    }
}

}  // namespace
