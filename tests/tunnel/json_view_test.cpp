/*
 * Tests the strict JSON reader, whose result holds the root value and, one level down, the members
 * of an object or the items of an array. Each value carries its kind and its exact source text, so
 * deeper levels appear as text inside their parent. Strings can be read raw or with their escapes
 * resolved. The tests cover this layout, the escapes, the faults named for bad input and the
 * nesting limit.
 */
#include "tunnel/json_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnoki::parts::orvanta::json_view {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(JsonView, ListsTheTopLevelAsItStandsInTheText) {
    const std::string text = R"( {"a" : "x\"y", "b":[1,{"c":2}] ,"c":-0.5e+3,"d":true,"e":null,"a":{}} )";
    const auto document = read(text);
    ASSERT_TRUE(document.has_value()) << document.error().message;
    EXPECT_EQ(document->root.kind, Kind::Object);
    // The root's text leaves out the blanks around the value: one character is cut at each end.
    EXPECT_EQ(document->root.text, text.substr(1, text.size() - 2));
    // Both members named "a" are listed, in the order of the text; a repeated name is neither
    // refused nor merged. The "c" inside the array is not counted.
    ASSERT_EQ(document->members.size(), 6u);
    const struct {
        std::string_view key;
        Kind kind;
        std::string_view text;
    } expected[] = {{"a", Kind::String, R"("x\"y")"}, {"b", Kind::Array, R"([1,{"c":2}])"},
                    {"c", Kind::Number, "-0.5e+3"},   {"d", Kind::Boolean, "true"},
                    {"e", Kind::Null, "null"},        {"a", Kind::Object, "{}"}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_TRUE(content_equals(document->members[i].key, expected[i].key)) << i;
        EXPECT_EQ(document->members[i].value.kind, expected[i].kind) << i;
        EXPECT_EQ(document->members[i].value.text, expected[i].text) << i;
    }
    EXPECT_TRUE(document->members[0].value.escaped);
    EXPECT_EQ(content(document->members[0].value), "x\"y");

    const auto array = read(R"([[],"s",0])");
    ASSERT_TRUE(array.has_value());
    ASSERT_EQ(array->items.size(), 3u);
    EXPECT_EQ(array->items[0].text, "[]");
    EXPECT_EQ(raw_content(array->items[1]), "s");
    EXPECT_FALSE(array->items[1].escaped);
}

TEST(JsonView, ResolvesEveryEscape) {
    const auto document = read(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")");
    ASSERT_TRUE(document.has_value()) << document.error().message;
    // The last two escapes are a surrogate pair and give one character: 0x10000 + (0x3D << 10) +
    // 0x200 is U+1F600, four bytes in UTF-8.
    EXPECT_EQ(content(document->root), "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonView, RefusesWhatIsNotStrictJson) {
    const struct {
        // An owning string, so that the rows with a NUL can state their length and keep the bytes
        // from it onwards.
        std::string text;
        std::string_view fault;
    } cases[] = {
        {"", "unexpected end of text"},
        {"  ", "unexpected end of text"},
        {"{", "expected a member name"},
        {R"({"a":1)", "unexpected end of text"},
        {R"({"a":1,})", "expected a member name"},
        {R"({"a" 1})", "expected ':'"},
        {R"({"a":1 "b":2})", "expected ',' or '}'"},
        {"[1 2]", "expected ',' or ']'"},
        {"[1,]", "unexpected character"},
        {"{} {}", "unexpected text after the value"},
        {"nul", "unexpected character"},
        {"True", "unexpected character"},
        {"01", "unexpected text after the value"},
        {"-", "invalid number"},
        {"1.", "invalid number"},
        {"1e", "invalid number"},
        {"+1", "unexpected character"},
        {R"("abc)", "unterminated string"},
        {"\"a\tb\"", "control character in string"},
        {std::string("\"a\0b\"", 5), "control character in string"},
        {std::string("{\"a\":1}\0", 8), "unexpected text after the value"},
        {R"("\x")", "invalid escape"},
        {R"("\u12G4")", "invalid \\u escape"},
        {R"("\ud83d")", "unpaired surrogate"},
        {R"("\ud83dx")", "unpaired surrogate"},
        {R"("\ude00")", "unpaired surrogate"},
        {"\"\xC3\"", "invalid UTF-8 in string"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string"},  // an encoded surrogate
        {"\"\xC0\xAF\"", "invalid UTF-8 in string"},      // overlong
        {"//", "unexpected character"},
    };
    for (const auto& c : cases) {
        const auto document = read(c.text);
        ASSERT_FALSE(document.has_value()) << ::testing::PrintToString(c.text);
        EXPECT_THAT(document.error().message, StartsWith("invalid JSON: ")) << ::testing::PrintToString(c.text);
        // The fault is looked for inside the message, which may say more around it. For "01" it is
        // the leftover text: the number ends after the 0.
        EXPECT_THAT(document.error().message, HasSubstr(std::string(c.fault))) << ::testing::PrintToString(c.text);
    }
}

TEST(JsonView, NestsSixtyFourLevelsDeepAndNoDeeper) {
    const auto nested = [](std::size_t levels) {
        std::string text;
        // Arrays and objects alternate, so both kinds count towards the limit: nested(3) gives
        // [{"k":[0]}]. The closing loop walks back with the same parity to match each bracket.
        for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : R"({"k":)";
        text += "0";
        for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
        return text;
    };
    EXPECT_TRUE(read(nested(64)).has_value());
    const auto deeper = read(nested(65));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_THAT(deeper.error().message, HasSubstr("nesting deeper than 64 levels"));
    // Far deeper still costs no stack.
    EXPECT_FALSE(read(std::string(1'000'000, '[')).has_value());
}

}  // namespace
}  // namespace tarnoki::parts::orvanta::json_view
