/*
 * Checks UTF-8 validation, first-character length and repair against an encoder written here and
 * against hand-listed byte strings. The encoder also turns surrogates into bytes, so the
 * exhaustive tests know the right verdict for each code point without asking the code under test.
 * Repair cases write their expected text with a placeholder that is expanded to U+FFFD before the
 * comparison, and repaired text has to pass validation itself.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tarnoki::common {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

// Builds the expected output: '~' stands for one U+FFFD.
std::string with_replacements(std::string_view pattern) {
    std::string out;
    for (const char c : pattern) {
        // An expected text therefore cannot contain a literal tilde.
        if (c == '~') {
            out.append(fffd);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Straight from the definition, independent of the decoder under test.
std::string encode(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Each continuation byte carries six bits and the lead byte takes the rest. For U+20AC
        // these three lines give E2, 82 and AC. Surrogates land in this branch and are encoded
        // without complaint, as the tests need.
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

TEST(Utf8, ValidTextPassesUnchanged) {
    const std::string_view cases[] = {
        "",
        "plain ASCII\n",
        "\0embedded\0nul"sv,
        "\xC2\x80",              // U+0080, smallest two-byte
        "\xDF\xBF",              // U+07FF
        "\xE0\xA0\x80",          // U+0800, smallest three-byte
        "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
        "\xEE\x80\x80",          // U+E000, just above them
        "\xEF\xBF\xBD",          // U+FFFD itself
        "\xF0\x90\x80\x80",      // U+10000, smallest four-byte
        "\xF4\x8F\xBF\xBF",      // U+10FFFF, the last code point
        "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9D\x84\x9E",
    };
    for (const auto text : cases) {
        EXPECT_TRUE(utf8_is_valid(text)) << text;
        EXPECT_EQ(utf8_repair(text), text);
    }
}

TEST(Utf8, EveryScalarValueIsValidAndSurrogatesAreNot) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        const std::string bytes = encode(cp);
        ASSERT_EQ(utf8_is_valid(bytes), !surrogate) << std::hex << cp;
        // The extra "x" shows that the length covers the first character and not the whole string.
        // 0 means that no valid character starts there.
        ASSERT_EQ(utf8_char_length(bytes + "x"), surrogate ? 0 : bytes.size()) << std::hex << cp;
    }
}

TEST(Utf8, TwoByteStringsAreValidExactlyWhenTheyEncodeScalarValues) {
    std::set<std::string> expected_valid;
    // These 1920 strings and the pairs of two ASCII bytes are the only valid ones among the 65536
    // that the loops try.
    for (std::uint32_t cp = 0x80; cp < 0x800; ++cp) expected_valid.insert(encode(cp));
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
            const bool valid = (a < 0x80 && b < 0x80) || expected_valid.count(bytes) == 1;
            ASSERT_EQ(utf8_is_valid(bytes), valid) << std::hex << a << ' ' << b;
            // Only the start matters here: 41 FF gives 1 although the string as a whole is
            // invalid, C3 A9 gives 2, and FF 41 gives 0.
            const std::size_t first = a < 0x80 ? 1 : valid ? 2 : 0;
            ASSERT_EQ(utf8_char_length(bytes), first) << std::hex << a << ' ' << b;
            const std::string repaired = utf8_repair(bytes);
            ASSERT_TRUE(utf8_is_valid(repaired));
            if (valid) {
                ASSERT_EQ(repaired, bytes);
            }
        }
    }
}

struct RepairCase {
    std::string_view input;
    std::string_view expected;  // '~' is one U+FFFD
};

TEST(Utf8, ReplacesEachMaximalSubpart) {
    // One U+FFFD replaces the longest run of bytes that could still have begun a valid sequence.
    // F1 80 80 followed by E1 is one such run, but A0 may never follow ED, so ED A0 80 gives
    // three. Some literals are split in two because a following "a" or "b" would be read as
    // another hex digit of the escape.
    const RepairCase cases[] = {
        // Examples the Unicode standard gives for U+FFFD substitution.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a~~~b~c~~d"},
        {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", "~~~~~~~~A"},
        {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", "~~~~~~~~A"},
        {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "~~~~~A~~B"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "~~~~A"},
        // Lone continuation bytes: one each.
        {"\x80", "~"},
        {"a\xBF\xBF" "b", "a~~b"},
        // Bytes that never start a sequence.
        {"\xC0", "~"},
        {"\xC1\xBF", "~~"},
        {"\xF5\x80\x80\x80", "~~~~"},
        {"\xFF\xFE", "~~"},
        // Overlong forms.
        {"\xC0\x80", "~~"},
        {"\xE0\x9F\xBF", "~~~"},
        {"\xF0\x8F\xBF\xBF", "~~~~"},
        // Surrogates.
        {"\xED\xA0\x80", "~~~"},
        {"\xED\xBF\xBF", "~~~"},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", "~~~~"},
        // Truncated sequences: one replacement for the whole truncated part.
        {"\xC3", "~"},
        {"a\xE2\x82", "a~"},
        {"\xF0\x9F\x98", "~"},
        {"\xE2\x82" "a", "~a"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", "~\xF0\x9F\x98\x80"},
        // Valid neighbours survive.
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9~\xC3\xA9"},
        {"ok\x80", "ok~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        // Guards the table itself: a row that was valid by mistake would test no repair.
        EXPECT_FALSE(utf8_is_valid(c.input));
        const std::string repaired = utf8_repair(c.input);
        EXPECT_EQ(repaired, with_replacements(c.expected));
        EXPECT_TRUE(utf8_is_valid(repaired));
    }
}

}  // namespace
}  // namespace tarnoki::common
