/*
 * Reads JSON text into a value under limits, then takes typed members out of it with errors that
 * name the member. The text goes through a SAX parse whose handler checks depth and names before
 * it passes each event to nlohmann's DOM builder, so excess nesting is refused while reading. The
 * handler also records what was wrong, and that record can refuse a text the parser itself
 * accepted. The member readers share one lookup and, except for the object reader, one conversion;
 * they differ in how they treat absent and null members.
 */
#include "common/json_record.hpp"

#include "common/text_format.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace tarnoki::common {

namespace {

using nlohmann::json;

// Error converts from a string and json converts to one, so results are built with explicit tags.
template <class T>
Result<T> success(T value) {
    return Result<T>(boost::system::in_place_value, std::move(value));
}

template <class T>
Result<T> failure(Error error) {
    return Result<T>(boost::system::in_place_error, std::move(error));
}

// Names only the kind of a value, never its content, with the article included so that it fits
// after "found" or "is".
std::string_view describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a floating-point number";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::binary: return "binary data";
        case json::value_t::discarded: break;
    }
    return "nothing";
}

Error invalid_type(std::string_view name, std::string_view expected, const json& value) {
    return make_error(format("invalid type for `{}`: expected {}, found {}", name, expected, describe(value)));
}

// Prints the value itself. It is called for integers alone, so the text is a plain number, such as
// -1 for an unsigned member.
Error out_of_range(std::string_view name, const json& value, std::string_view range) {
    return make_error(format("invalid value for `{}`: {} is out of range for {}", name, value.dump(), range));
}

// Picks one branch per type at compile time. Null has no case of its own: each type check fails on
// it, and only the json branch lets it through, which is how required_member comes to refuse null
// for the other types.
template <class T>
Result<T> convert(const json& value, std::string_view name) {
    if constexpr (std::same_as<T, std::string>) {
        if (!value.is_string()) return failure<T>(invalid_type(name, "a string", value));
        return success<T>(value.get_ref<const std::string&>());
    } else if constexpr (std::same_as<T, bool>) {
        if (!value.is_boolean()) return failure<T>(invalid_type(name, "a boolean", value));
        return success<T>(value.get<bool>());
    } else if constexpr (std::same_as<T, std::int64_t>) {
        // The parser stores non-negative integers as unsigned.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            // Compared as unsigned, before the cast: 9223372036854775807 passes and
            // 9223372036854775808 is refused.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return failure<T>(out_of_range(name, value, "a signed 64-bit integer"));
            }
            return success<T>(static_cast<std::int64_t>(u));
        }
        // Only signed integers are left to accept here. 1.0 is stored as a float and is refused,
        // although its value is whole.
        if (!value.is_number_integer()) return failure<T>(invalid_type(name, "an integer", value));
        return success<T>(value.get<std::int64_t>());
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        if (value.is_number_unsigned()) return success<T>(value.get<std::uint64_t>());
        if (!value.is_number_integer()) return failure<T>(invalid_type(name, "an integer", value));
        // A non-negative number can still be stored as signed when the value was built in code
        // rather than parsed.
        const auto i = value.get<std::int64_t>();
        if (i < 0) return failure<T>(out_of_range(name, value, "an unsigned 64-bit integer"));
        return success<T>(static_cast<std::uint64_t>(i));
    } else if constexpr (std::same_as<T, double>) {
        // Accepts integers too; beyond 2^53 the conversion to double may round them.
        if (!value.is_number()) return failure<T>(invalid_type(name, "a number", value));
        return success<T>(value.get<double>());
    } else if constexpr (std::same_as<T, json>) {
        return success<T>(value);
    } else {
        static_assert(std::same_as<T, std::vector<std::string>>);
        if (!value.is_array()) return failure<T>(invalid_type(name, "an array of strings", value));
        T items;
        items.reserve(value.size());
        for (const auto& item : value) {
            // One wrong item refuses the whole array. Earlier items have all been pushed, so
            // items.size() is the zero-based index of this one: ["a", 7] reports item 1.
            if (!item.is_string()) {
                return failure<T>(make_error(format("invalid type for `{}`: expected an array of strings, item {} is {}",
                                                    name, items.size(), describe(item))));
            }
            items.push_back(item.get_ref<const std::string&>());
        }
        return success<T>(std::move(items));
    }
}

// nullptr when the member is absent.
Result<const json*> find_member(const json& object, std::string_view name) {
    // find() answers end() for a value that is no object, so without this check a wrong type would
    // be reported as a missing member.
    if (!object.is_object()) {
        return failure<const json*>(
            make_error(format("cannot read `{}`: expected an object, found {}", name, describe(object))));
    }
    const auto it = object.find(name);
    // The pointer refers into `object` and is good only while that lives unchanged. A member
    // holding JSON null gives a non-null pointer, which keeps null apart from absent.
    return success<const json*>(it == object.end() ? nullptr : &*it);
}

// The parser's reason quotes the input it stopped in ("...; last read: '<token>'", "number overflow parsing
// '<token>'"). That can be a piece of a token or key from the answer, and reasons end up in log lines: only the
// reason and its position are kept.
std::string_view without_quoted_input(std::string_view what) {
    // Everything from the marker on is dropped: "number overflow parsing '1e999'" becomes "number
    // overflow". The result is a view into the argument.
    for (const std::string_view quote : {"; last read: '", " parsing '"}) {
        if (const auto at = what.find(quote); at != what.npos) what = what.substr(0, at);
    }
    return what;
}

// Builds the value as nlohmann's own reader does, but stops at the first object or array nested deeper than
// kMaxJsonDepth, and, when asked, notes the first repeated member name.
class BoundedReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Copying an initializer_list does not copy its elements, so the caller's list must outlive
    // the reader. The same holds for `root`, which the builder fills in place.
    BoundedReader(json& root, bool strict_names, std::initializer_list<std::string_view> last_value_wins)
        : dom_(root, /*allow_exceptions=*/false), strict_names_(strict_names), last_value_wins_(last_value_wins) {}

    // Scalars open no level and go straight to the builder. In every handler the returned bool
    // tells the parser whether to go on.
    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }

    bool start_object(std::size_t size) {
        // The level is counted first, so a refused object never reaches the builder.
        if (!enter(true)) return false;
        return dom_.start_object(size);
    }
    bool key(string_t& name) {
        // A repeated name does not stop the parse; it is only recorded, and the builder goes on
        // with the later value.
        if (strict_names_) note_name(name);
        return dom_.key(name);
    }
    bool end_object() {
        // Undoes the push made in enter(), so the enclosing object or array is the innermost
        // again.
        open_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        if (!enter(false)) return false;
        return dom_.start_array(size);
    }
    bool end_array() {
        open_.pop_back();
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // Copied as text because the exception belongs to the parser. The builder is not told of
        // the error.
        reason_ = e.what();
        return false;
    }

    // Why the text was refused, or nothing.
    std::optional<Error> failure() const {
        // The order decides which reason wins. A text with a repeated name and a later syntax
        // error is reported as invalid JSON, not as a duplicate.
        if (too_deep_) return make_error(format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
        if (reason_) {
            // Drop the "[json.exception.parse_error.101] " prefix; the rest says where and why.
            std::string_view what = *reason_;
            // A reason without the bracketed prefix is kept whole.
            if (const auto end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
                what.remove_prefix(end + 2);
            }
            return make_error(format("invalid JSON: {}", utf8_repair(without_quoted_input(what))));
        }
        if (duplicate_) return make_error(format("duplicate field `{}`", *duplicate_));
        return std::nullopt;
    }

private:
    // One entry per object or array being read, the innermost at the back: an object's member names so far and its
    // latest one.
    struct Open {
        bool object = true;
        // Settled once, when the object opens. When true, `names` stays empty because nothing is
        // looked up in it.
        bool repeats_allowed = false;
        std::set<std::string, std::less<>> names;
        // When a nested object opens, this is the name it is stored under, which is_map_member()
        // looks up.
        std::string last_name;
    };

    bool enter(bool object) {
        // With 64 levels open the next one is refused, so 64 nested arrays pass and 65 do not.
        if (open_.size() >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        // is_map_member() runs before the push takes effect, so it still sees the parent at the
        // back.
        open_.push_back({object, object && strict_names_ && is_map_member(), {}, {}});
        return true;
    }

    // Exactly one open level means that the parent is the top-level value. With "labels" listed,
    // {"labels":{"a":1,"a":2}} keeps 2, but in {"labels":{"x":{"b":1,"b":2}}} the inner object is
    // opened at two levels and its repeat is an error.
    bool is_map_member() const {
        return open_.size() == 1 && open_.back().object &&
               std::find(last_value_wins_.begin(), last_value_wins_.end(), open_.back().last_name) !=
                   last_value_wins_.end();
    }

    void note_name(const std::string& name) {
        Open& current = open_.back();
        current.last_name = name;
        if (!duplicate_ && !current.repeats_allowed && !current.names.insert(name).second) duplicate_ = name;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    bool strict_names_;
    std::initializer_list<std::string_view> last_value_wins_;
    std::vector<Open> open_;
    bool too_deep_ = false;
    std::optional<std::string> reason_;
    std::optional<std::string> duplicate_;
};

Result<json> parse_bounded(std::string_view text, bool strict_names,
                           std::initializer_list<std::string_view> last_value_wins) {
    // nlohmann's lexer takes a NUL byte for the end of input and would ignore whatever follows it;
    // a raw NUL is never valid JSON text anyway.
    if (const auto nul = text.find('\0'); nul != text.npos) {
        return failure<json>(make_error(format("invalid JSON: NUL byte at offset {}", nul)));
    }
    json value;
    BoundedReader reader(value, strict_names, last_value_wins);
    // The strict flag makes text after the value an error, instead of leaving it unread.
    const bool read = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    // Asked before `read` is looked at, because a repeated name leaves the parse successful.
    if (auto refused = reader.failure()) return failure<json>(std::move(*refused));
    // Covers a parse that stopped without the reader having recorded a reason.
    if (!read) return failure<json>(make_error("invalid JSON"));
    return success(std::move(value));
}

}  // namespace

Result<json> parse_json_strict(std::string_view text, std::initializer_list<std::string_view> last_value_wins) {
    return parse_bounded(text, true, last_value_wins);
}

// The list can stay empty: it is consulted only when names are strict.
Result<json> parse_json(std::string_view text) { return parse_bounded(text, false, {}); }

template <JsonMemberType T>
Result<T> required_member(const json& object, std::string_view name) {
    const auto member = find_member(object, name);
    if (!member) return failure<T>(member.error());
    // This is absence only; a JSON null goes on to convert(), which decides by type.
    if (*member == nullptr) return failure<T>(make_error(format("missing field `{}`", name)));
    return convert<T>(**member, name);
}

template <JsonMemberType T>
Result<std::optional<T>> optional_member(const json& object, std::string_view name, NullIs null_is) {
    using Optional = std::optional<T>;
    const auto member = find_member(object, name);
    if (!member) return failure<Optional>(member.error());
    const json* value = *member;
    // Also applies to T = json, so by default a null member comes back as an empty optional, not
    // as one holding null.
    if (value == nullptr || (value->is_null() && null_is == NullIs::Absent)) return success(Optional{});
    // convert() would accept null for json, so NullIs::Invalid has to be enforced here. For the
    // other types convert() refuses null with its own expected type.
    if (value->is_null() && std::same_as<T, json>) {
        return failure<Optional>(invalid_type(name, "a value other than null", *value));
    }
    auto converted = convert<T>(*value, name);
    if (!converted) return failure<Optional>(converted.error());
    return success(Optional{std::move(*converted)});
}

Result<const json*> required_object(const json& object, std::string_view name) {
    const auto member = find_member(object, name);
    if (!member) return member;
    if (*member == nullptr) return failure<const json*>(make_error(format("missing field `{}`", name)));
    // Null is refused here as well, with "found null", while an absent member is reported as
    // missing.
    if (!(*member)->is_object()) return failure<const json*>(invalid_type(name, "an object", **member));
    return member;
}

// The reader templates are defined in this source file, so other sources can link only the types
// instantiated below. A type added to JsonMemberType needs a line here and a branch in convert().
#define TARNOKI_INSTANTIATE_MEMBER_READERS(T)                                  \
    template Result<T> required_member<T>(const json&, std::string_view); \
    template Result<std::optional<T>> optional_member<T>(const json&, std::string_view, NullIs);

TARNOKI_INSTANTIATE_MEMBER_READERS(std::string)
TARNOKI_INSTANTIATE_MEMBER_READERS(bool)
TARNOKI_INSTANTIATE_MEMBER_READERS(std::int64_t)
TARNOKI_INSTANTIATE_MEMBER_READERS(std::uint64_t)
TARNOKI_INSTANTIATE_MEMBER_READERS(double)
TARNOKI_INSTANTIATE_MEMBER_READERS(json)
TARNOKI_INSTANTIATE_MEMBER_READERS(std::vector<std::string>)

#undef TARNOKI_INSTANTIATE_MEMBER_READERS

std::string to_compact_text(const nlohmann::json& value) {
    // -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8 instead of
    // escaping them. The default error handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Members come out in insertion order here, whereas plain json writes them sorted by name.
std::string to_compact_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnoki::common
