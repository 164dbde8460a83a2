#pragma once
// A strict JSON reader that points into the text instead of copying it: the tunnel's frames carry tens of
// megabytes of Base64 in one string, which is decoded straight from where it stands.

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::orvanta::json_view {

enum class Kind { Object, Array, String, Number, Boolean, Null };

// One value as it stands in the text: strings with their quotes, numbers and literals as written.
struct Value {
    Kind kind = Kind::Null;
    std::string_view text;
    bool escaped = false;  // strings: holds at least one escape
};

struct Member {
    Value key;
    Value value;
};

// One JSON value, checked whole (RFC 8259, UTF-8, nesting as deep as common::kMaxJsonDepth, as everywhere JSON from
// outside is read), with the members or items of its top level.
struct Document {
    Value root;
    std::vector<Member> members;  // the root is an object: its members in order, repeated names included
    std::vector<Value> items;     // the root is an array: its items in order
};

// The error names the fault and its byte offset, never the text itself.
common::Result<Document> read(std::string_view text);

// A string's content with its escapes resolved.
std::string content(const Value& string);
// A string's content as it stands between its quotes: its content when it holds no escape.
std::string_view raw_content(const Value& string);
// Whether a string's content is `text`.
bool content_equals(const Value& string, std::string_view text);

}  // namespace tarnoki::parts::orvanta::json_view
