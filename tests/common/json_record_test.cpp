#include "common/json_record.hpp"

#include "common/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tarnoki::common {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using namespace std::string_view_literals;

Result<json> parse_json_strict_only(std::string_view text) { return parse_json_strict(text); }

TEST(JsonRecord, ParsesAnyTopLevelValue) {
    const std::string_view cases[] = {
        "null", "true", "0", "-1.5e3", "\"text\"", "[]", "{}", " \n\t{ \"a\" : [1, {\"b\": null}] } \n",
        // The same name in different objects, or at different depths, is not a duplicate.
        R"({"a": {"a": 1}, "b": {"a": 1, "b": 2}})",
        R"([{"id": 1}, {"id": 2}, {"id": 3}])",
        R"({"a": 1, "A": 2, "a ": 3})",
    };
    for (const auto text : cases) {
        for (const auto read : {parse_json_strict_only, parse_json}) {
            const auto parsed = read(text);
            ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, json::parse(text));
        }
    }
}

TEST(JsonRecord, RefusesInvalidJson) {
    const std::string_view cases[] = {
        "",
        "   ",
        "{",
        "[1, 2",
        R"({"a": 1,})",
        "[1,]",
        "{'a': 1}",
        R"({a: 1})",
        "01",
        "+1",
        "NaN",
        "1e400",
        "1 2",
        "{} x",
        "{}}",
        "null\0"sv,
        "{}\0 trailing"sv,
        "[\"a\0b\"]"sv,
        "/* comment */ {}",
        "\"\xff\"",            // invalid UTF-8 inside a string
        "\"\\ud800\"",         // lone surrogate escape
        "\"tab\there\"",       // unescaped control character
    };
    for (const auto text : cases) {
        for (const auto read : {parse_json_strict_only, parse_json}) {
            const auto parsed = read(text);
            ASSERT_FALSE(parsed.has_value()) << text;
            EXPECT_THAT(parsed.error().message, HasSubstr("invalid JSON")) << text;
            EXPECT_TRUE(utf8_is_valid(parsed.error().message)) << text;
        }
    }
}

// `depth` levels of arrays or objects around `inner`.
std::string nested(std::size_t depth, bool objects, std::string_view inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
    text += inner;
    text.append(depth, objects ? '}' : ']');
    return text;
}

TEST(JsonRecord, RefusesNestingDeeperThanSixtyFourLevels) {
    const std::string deep = "invalid JSON: nested deeper than 64 levels";
    const struct {
        std::string name;
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {"64 arrays", nested(64, false), ""},
        {"64 objects", nested(64, true), ""},
        {"65 arrays", nested(65, false), deep},
        {"65 objects", nested(65, true), deep},
        {"objects in arrays", nested(40, false, nested(25, true)), deep},
        {"deep in a member", R"({"messageId":"m","payload":"e30=","extra":)" + nested(64, false) + "}", deep},
        {"brackets in strings are text", nested(64, false, R"("[[[{{{\"[[")"), ""},
        {"2 MiB of brackets", nested(1u << 20, false), deep},
        {"2 MiB never closed", std::string(2u << 20, '['), deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto read : {parse_json_strict_only, parse_json}) {
            const auto parsed = read(c.text);
            if (c.error.empty()) {
                ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
                EXPECT_EQ(*parsed, json::parse(c.text));
            } else {
                ASSERT_FALSE(parsed.has_value());
                EXPECT_EQ(parsed.error().message, c.error);
            }
        }
    }
}

TEST(JsonRecord, LenientReaderKeepsTheLastValueOfARepeatedName) {
    const auto parsed = parse_json(R"({"a": 1, "o": {"x": 1, "x": [2]}, "a": 3})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, json({{"a", 3}, {"o", {{"x", {2}}}}}));
}

TEST(JsonRecord, ErrorsNeverQuoteTheInput) {
    // Each stops the parser inside "s3cr3t"; the reason says why and where, never what was read.
    const struct {
        std::string_view text;
        std::string_view reason;
    } cases[] = {
        {R"({"token":"s3cr3t)", "missing closing quote"},
        {"{\"token\":\"s3cr3t\x01more\"}", "control character U+0001 (SOH) must be escaped"},
        {"{\"token\":\"s3cr3t\nmore\"}", "control character U+000A (LF) must be escaped"},
        {"{\"token\":\"s3cr3t\xffmore\"}", "ill-formed UTF-8 byte"},
        {R"({"token":"s3cr3t\qmore"})", "forbidden character after backslash"},
        {R"({"token":"s3cr3t\u12"})", "must be followed by 4 hex digits"},
        {R"({"token":s3cr3t})", "invalid literal"},
        {R"({"s3cr3t" 1})", "unexpected number literal"},
        {R"({"n":13337133713371e999})", "number overflow"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        const auto& message = parsed.error().message;
        EXPECT_THAT(message, HasSubstr(c.reason)) << c.text;
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find("3133"), std::string::npos) << message;
        EXPECT_EQ(message.find("more"), std::string::npos) << message;
    }
}

TEST(JsonRecord, RefusesDuplicateMembersAtAnyDepth) {
    struct Case {
        std::string_view text;
        std::string_view name;
    };
    const Case cases[] = {
        {R"({"a": 1, "a": 1})", "a"},
        {R"({"a": 1, "b": 2, "a": 3})", "a"},
        {R"({"": 1, "": 2})", ""},
        {R"({"a": 1, "\u0061": 2})", "a"},             // equal once unescaped
        {R"({"o": {"x": 1, "x": 2}})", "x"},
        {R"({"a": {"b": 1}, "a": 2})", "a"},           // the outer names outlive the inner object
        {R"({"a": {"b": {"c": 1}}, "b": 1, "b": 2})", "b"},
        {R"([{"k": 1}, {"k": 2, "k": 3}])", "k"},
        {R"({"list": [[{"deep": {"c": 1, "c": null}}]]})", "c"},
        {R"([1, "two", {"x": [], "y": {}, "x": {}}])", "x"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().message, "duplicate field `" + std::string(c.name) + "`") << c.text;
    }
}

TEST(JsonRecord, NamedMapMembersKeepTheLastValueOfARepeatedName) {
    const auto parsed = parse_json_strict(R"({"m": {"a": "1", "b": "2", "a": "3"}, "n": 1})", {"m"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ((*parsed)["m"], json({{"a", "3"}, {"b", "2"}}));
    // Only that member's own object: the record itself, other members and deeper objects stay strict.
    for (const std::string_view text : {R"({"m": {}, "m": {}})", R"({"o": {"a": 1, "a": 2}, "m": {}})",
                                        R"({"m": {"x": {"a": 1, "a": 2}}})", R"({"m": [{"a": 1, "a": 2}]})"}) {
        const auto strict = parse_json_strict(text, {"m"});
        EXPECT_FALSE(strict.has_value()) << text;
    }
}

// A record {"v": <member>} for reading one member at a time.
json record_with(std::string_view member) {
    const auto parsed = parse_json_strict(R"({"other": "ignored", "v": )" + std::string(member) + "}");
    EXPECT_TRUE(parsed.has_value()) << member;
    return parsed ? *parsed : json{};
}

// Empty `error` means the read must succeed.
struct ReadCase {
    std::string_view member;
    std::string_view error;
};

template <class T>
void check_reads(const std::vector<ReadCase>& cases, const auto& expect_value) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const json record = record_with(c.member);
        const auto read = required_member<T>(record, "v");
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            expect_value(*read, record["v"]);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

TEST(JsonRecord, ReadsSignedIntegersInRangeOnly) {
    check_reads<std::int64_t>(
        {
            {"0", ""},
            {"-1", ""},
            {"9223372036854775807", ""},
            {"-9223372036854775808", ""},
            {"9223372036854775808",
             "invalid value for `v`: 9223372036854775808 is out of range for a signed 64-bit integer"},
            {"18446744073709551615",
             "invalid value for `v`: 18446744073709551615 is out of range for a signed 64-bit integer"},
            {"-9223372036854775809", "invalid type for `v`: expected an integer, found a floating-point number"},
            {"1.0", "invalid type for `v`: expected an integer, found a floating-point number"},
            {"1e3", "invalid type for `v`: expected an integer, found a floating-point number"},
            {"\"1\"", "invalid type for `v`: expected an integer, found a string"},
            {"true", "invalid type for `v`: expected an integer, found a boolean"},
            {"null", "invalid type for `v`: expected an integer, found null"},
        },
        [](std::int64_t value, const json& source) { EXPECT_EQ(value, source.get<std::int64_t>()); });
}

TEST(JsonRecord, ReadsUnsignedIntegersInRangeOnly) {
    check_reads<std::uint64_t>(
        {
            {"0", ""},
            {"9223372036854775808", ""},
            {"18446744073709551615", ""},
            {"-1", "invalid value for `v`: -1 is out of range for an unsigned 64-bit integer"},
            {"-9223372036854775808",
             "invalid value for `v`: -9223372036854775808 is out of range for an unsigned 64-bit integer"},
            {"18446744073709551616", "invalid type for `v`: expected an integer, found a floating-point number"},
            {"2.5", "invalid type for `v`: expected an integer, found a floating-point number"},
            {"\"5\"", "invalid type for `v`: expected an integer, found a string"},
            {"[5]", "invalid type for `v`: expected an integer, found an array"},
        },
        [](std::uint64_t value, const json& source) { EXPECT_EQ(value, source.get<std::uint64_t>()); });
}

TEST(JsonRecord, ReadsAnyNumberAsDouble) {
    check_reads<double>(
        {
            {"0", ""},
            {"-2.5", ""},
            {"1e308", ""},
            {"-9223372036854775808", ""},
            {"18446744073709551615", ""},
            {"18446744073709551616", ""},
            {"\"1.5\"", "invalid type for `v`: expected a number, found a string"},
            {"null", "invalid type for `v`: expected a number, found null"},
            {"{}", "invalid type for `v`: expected a number, found an object"},
        },
        [](double value, const json& source) { EXPECT_EQ(value, source.get<double>()); });
}

TEST(JsonRecord, ReadsStringsBooleansAndStringLists) {
    check_reads<std::string>(
        {
            {R"("text")", ""},
            {R"("")", ""},
            {R"("\u00e9\n")", ""},
            {"1", "invalid type for `v`: expected a string, found an integer"},
            {"null", "invalid type for `v`: expected a string, found null"},
            {R"(["text"])", "invalid type for `v`: expected a string, found an array"},
        },
        [](const std::string& value, const json& source) { EXPECT_EQ(value, source.get<std::string>()); });
    check_reads<bool>(
        {
            {"true", ""},
            {"false", ""},
            {"0", "invalid type for `v`: expected a boolean, found an integer"},
            {R"("true")", "invalid type for `v`: expected a boolean, found a string"},
            {"null", "invalid type for `v`: expected a boolean, found null"},
        },
        [](bool value, const json& source) { EXPECT_EQ(value, source.get<bool>()); });
    check_reads<std::vector<std::string>>(
        {
            {"[]", ""},
            {R"(["a", "", "b"])", ""},
            {R"(["a", 1])", "invalid type for `v`: expected an array of strings, item 1 is an integer"},
            {R"([null])", "invalid type for `v`: expected an array of strings, item 0 is null"},
            {R"("a")", "invalid type for `v`: expected an array of strings, found a string"},
            {R"({"0": "a"})", "invalid type for `v`: expected an array of strings, found an object"},
        },
        [](const std::vector<std::string>& value, const json& source) {
            EXPECT_EQ(value, source.get<std::vector<std::string>>());
        });
}

TEST(JsonRecord, ReadsAnyValueIncludingNullAsJson) {
    check_reads<json>({{"null", ""}, {"1", ""}, {R"({"a": [1, "b"]})", ""}, {R"("s")", ""}},
                      [](const json& value, const json& source) { EXPECT_EQ(value, source); });
}

TEST(JsonRecord, RequiredMembersMustBePresentInAnObject) {
    const json record = json::parse(R"({"id": 7, "name": "n"})");
    const auto missing = required_member<std::string>(record, "label");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `label`");
    const auto missing_json = required_member<json>(record, "label");
    ASSERT_FALSE(missing_json.has_value());
    EXPECT_EQ(missing_json.error().message, "missing field `label`");

    for (const auto* text : {"[]", "null", "\"id\"", "7"}) {
        const json not_object = json::parse(text);
        const auto read = required_member<std::int64_t>(not_object, "id");
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_THAT(read.error().message, HasSubstr("expected an object")) << text;
        EXPECT_THAT(read.error().message, HasSubstr("`id`")) << text;
        EXPECT_FALSE((optional_member<std::int64_t>(not_object, "id").has_value())) << text;
    }
}

TEST(JsonRecord, OptionalMembersTreatAbsenceAndNullAsAsked) {
    const json record = json::parse(R"({"present": "x", "null": null, "number": 3})");

    const auto present = optional_member<std::string>(record, "present");
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, "x");

    for (const auto null_is : {NullIs::Absent, NullIs::Invalid}) {
        const auto absent = optional_member<std::string>(record, "absent", null_is);
        ASSERT_TRUE(absent.has_value());
        EXPECT_EQ(*absent, std::nullopt);

        const auto wrong = optional_member<std::string>(record, "number", null_is);
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().message, "invalid type for `number`: expected a string, found an integer");
    }

    const auto null_absent = optional_member<std::string>(record, "null");
    ASSERT_TRUE(null_absent.has_value());
    EXPECT_EQ(*null_absent, std::nullopt);
    const auto null_invalid = optional_member<std::string>(record, "null", NullIs::Invalid);
    ASSERT_FALSE(null_invalid.has_value());
    EXPECT_EQ(null_invalid.error().message, "invalid type for `null`: expected a string, found null");

    const auto json_null_absent = optional_member<json>(record, "null");
    ASSERT_TRUE(json_null_absent.has_value());
    EXPECT_EQ(*json_null_absent, std::nullopt);
    const auto json_null_invalid = optional_member<json>(record, "null", NullIs::Invalid);
    ASSERT_FALSE(json_null_invalid.has_value());
    EXPECT_THAT(json_null_invalid.error().message, HasSubstr("`null`"));
    const auto json_present = optional_member<json>(record, "number", NullIs::Invalid);
    ASSERT_TRUE(json_present.has_value());
    EXPECT_EQ(*json_present, json(3));
}

TEST(JsonRecord, RequiredObjectPointsIntoTheRecord) {
    const json record = json::parse(R"({"inner": {"id": 1}, "list": [], "nothing": null})");
    const auto inner = required_object(record, "inner");
    ASSERT_TRUE(inner.has_value()) << inner.error().message;
    EXPECT_EQ(*inner, &record["inner"]);
    const auto id = required_member<std::int64_t>(**inner, "id");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 1);

    struct Case {
        std::string_view name;
        std::string_view error;
    };
    for (const auto& c : {Case{"list", "invalid type for `list`: expected an object, found an array"},
                          Case{"nothing", "invalid type for `nothing`: expected an object, found null"},
                          Case{"absent", "missing field `absent`"}}) {
        const auto read = required_object(record, c.name);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().message, c.error);
    }
}

}  // namespace
}  // namespace tarnoki::common
