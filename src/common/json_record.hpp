#pragma once
// Strict reading of JSON records: a duplicate member name makes the whole text invalid (parsers disagree
// on which copy wins), and typed member readers return errors that name the offending member.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common {

// Objects and arrays nested deeper than this are refused where the reader meets them, before anything deeper is
// built: every level costs memory, and a few megabytes of brackets would otherwise cost hundreds.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Any JSON value at the top level; trailing text, invalid UTF-8, nesting deeper than kMaxJsonDepth and repeated
// member names are errors. `last_value_wins` names members of a top-level object whose own object value is a plain
// map in which a repeated name keeps its last value (the record's members themselves stay strict).
Result<nlohmann::json> parse_json_strict(std::string_view text,
                                         std::initializer_list<std::string_view> last_value_wins = {});

// As parse_json_strict, but a repeated member name keeps its last value anywhere: for texts whose senders' own
// readers take them that way (the Docker Engine, the publish/subscribe service's receipts, command payloads).
Result<nlohmann::json> parse_json(std::string_view text);

enum class NullIs { Absent, Invalid };

// std::string, bool, double (any number) and nlohmann::json (any value) take what their names say;
// the integer types take JSON integers in their range only, never floats or strings.
template <class T>
concept JsonMemberType = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::int64_t> ||
                         std::same_as<T, std::uint64_t> || std::same_as<T, double> ||
                         std::same_as<T, nlohmann::json> || std::same_as<T, std::vector<std::string>>;

// A required nlohmann::json member may be null; any other T refuses null.
// Both readers are instantiated in json_record.cpp for every JsonMemberType.
template <JsonMemberType T>
Result<T> required_member(const nlohmann::json& object, std::string_view name);

// Missing is empty; null is empty or an error, as null_is says (for nlohmann::json too).
template <JsonMemberType T>
Result<std::optional<T>> optional_member(const nlohmann::json& object, std::string_view name,
                                         NullIs null_is = NullIs::Absent);

// The member must be a JSON object; the pointer refers into `object`.
Result<const nlohmann::json*> required_object(const nlohmann::json& object, std::string_view name);

// Compact JSON text that never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string to_compact_text(const nlohmann::json& value);
std::string to_compact_text(const nlohmann::ordered_json& value);

}  // namespace tarnoki::common
