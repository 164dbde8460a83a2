/*
 * Turns tunnel messages into JSON text and back, and moves that text into and out of the Base64
 * payload of a Pulsar frame. Outgoing, wrap_for_pulsar writes the message and encodes it between a
 * fixed opening and the output of frame_close. Incoming, unwrap_from_pulsar reads the outer frame,
 * decodes its payload and passes it to read_tunnel_message, which picks a reader by the "type"
 * field. Reading works on views, so a text and its Document must stay alive while a Record uses
 * them; the finished messages own their strings.
 */
#include "tunnel/messages.hpp"

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "tunnel/json_view.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarnoki::parts::orvanta {

namespace {

using common::format;
using common::make_error;
using json_view::Kind;

// Starts with the quote that ends the payload string, so it has to follow the Base64 text
// directly.
constexpr std::string_view kContextOpen = R"(","context":")";
constexpr std::string_view kFrameClose = R"("})";

// Expects valid UTF-8, which append_string_content sees to; bytes of 0x80 and above pass through
// unchanged.
void append_escaped_valid(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would fall under the 0x20 test
        // below; the unsigned copy prevents that.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (u < 0x20) {
                    out.append("\\u00");
                    common::append_hex(out, u);
                } else {
                    out.push_back(c);
                }
        }
    }
}

// A JSON string's content. Text that is not UTF-8 is repaired first, so writing never fails.
void append_string_content(std::string& out, std::string_view text) {
    if (common::utf8_is_valid(text)) {
        append_escaped_valid(out, text);
    } else {
        append_escaped_valid(out, common::utf8_repair(text));
    }
}

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_string_content(out, text);
    out.push_back('"');
}

// Writes the comma first, so it cannot start an object; the callers open theirs with the "type"
// member.
void append_key(std::string& out, std::string_view key) {
    out.push_back(',');
    append_string(out, key);
    out.push_back(':');
}

void append_headers(std::string& out, const std::map<std::string, std::string>& headers) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, name);
        out.push_back(':');
        append_string(out, value);
    }
    out.push_back('}');
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_string(out, *text);
    } else {
        out.append("null");
    }
}

std::size_t headers_size(const std::map<std::string, std::string>& headers) {
    std::size_t size = 0;
    // Six bytes per header beyond its text: four quotes, a colon and a comma.
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 6;
    return size;
}

void append_request(std::string& out, const TunnelMessage::Request& request) {
    out.append(R"({"type":"request")");
    for (const auto& [key, text] : {std::pair<std::string_view, const std::string*>{"request_id", &request.request_id},
                                    {"guid", &request.guid},
                                    {"forward_url", &request.forward_url},
                                    {"method", &request.method},
                                    {"path", &request.path}}) {
        append_key(out, key);
        append_string(out, *text);
    }
    append_key(out, "headers");
    append_headers(out, request.headers);
    append_key(out, "body");
    if (request.body) {
        // Base64 holds no character that JSON must escape, so it is appended straight between the
        // quotes, without a scan or a temporary copy. An empty body gives "" and an absent one
        // null, which keeps the two apart.
        out.push_back('"');
        common::base64_append(out, *request.body);
        out.push_back('"');
    } else {
        out.append("null");
    }
    out.push_back('}');
}

void append_response(std::string& out, const TunnelMessage::Response& response) {
    out.append(R"({"type":"response")");
    append_key(out, "request_id");
    append_string(out, response.request_id);
    append_key(out, "status");
    // Written as a bare number, because read_status refuses a quoted one.
    out.append(std::to_string(response.status));
    append_key(out, "headers");
    append_headers(out, response.headers);
    // Without pairs the key is left out altogether, which read_header_pairs accepts just like
    // null. The list can repeat a name, which the headers map cannot.
    if (response.header_pairs) {
        append_key(out, "header_pairs");
        out.push_back('[');
        bool first = true;
        for (const auto& [name, value] : *response.header_pairs) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('[');
            append_string(out, name);
            out.push_back(',');
            append_string(out, value);
            out.push_back(']');
        }
        out.push_back(']');
    }
    // The body goes out as the string it already is; a request's body, by contrast, is
    // Base64-encoded while it is written.
    append_key(out, "body");
    append_optional_string(out, response.body);
    out.push_back('}');
}

// Room for the usual case, where no character needs an escape: one allocation even for a large body.
std::size_t expected_size(const TunnelMessage& message) {
    // An allowance for the keys and punctuation. The sum is an estimate: escapes make the text
    // longer, and the string then grows as it is written.
    std::size_t size = 256;
    if (const auto* request = std::get_if<TunnelMessage::Request>(&message.value)) {
        size += request->request_id.size() + request->guid.size() + request->forward_url.size() +
                request->method.size() + request->path.size() + headers_size(request->headers) +
                (request->body ? common::base64_encoded_size(request->body->size()) : 0);
    } else {
        // std::get throws for any alternative other than Response, so a new kind of message needs
        // a branch of its own here.
        const auto& response = std::get<TunnelMessage::Response>(message.value);
        size += response.request_id.size() + headers_size(response.headers) +
                (response.body ? response.body->size() : 0);
        if (response.header_pairs) {
            // Eight bytes per pair beyond its text: two brackets, four quotes, the comma inside
            // and the one between pairs.
            for (const auto& [name, value] : *response.header_pairs) size += name.size() + value.size() + 8;
        }
    }
    return size;
}

std::string_view describe(const json_view::Value& value) {
    switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Number:
        // Goes by the spelling, not the value: 200 is an integer, while 200.0 and 2e2 are
        // floating-point numbers. read_status draws the same line.
        return value.text.find_first_of(".eE") == std::string_view::npos ? "an integer" : "a floating-point number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
    }
    return "nothing";
}

// Reports the kind that was found, so the value's own text stays out of the message.
common::Error invalid_type(std::string_view name, std::string_view expected, const json_view::Value& value) {
    return make_error(format("invalid type for `{}`: expected {}, found {}", name, expected, describe(value)));
}

common::Error missing(std::string_view name) { return make_error(format("missing field `{}`", name)); }

// The members of one JSON object, looked up by name.
class Record {
public:
    // Refers to the document's members without copying them: the document must outlive the Record.
    explicit Record(const json_view::Document& document) : members_(document.members) {}

    // The last member of that name, or nullptr. Repeats are refused beforehand where they matter.
    const json_view::Value* find(std::string_view name) const {
        // Walks from the back, so of two members with the same name the later one wins.
        for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
            if (json_view::content_equals(it->key, name)) return &it->value;
        }
        return nullptr;
    }
    // A repeated member name, if any.
    std::optional<std::string> repeated_name() const {
        std::vector<std::string> names;
        names.reserve(members_.size());
        for (const auto& member : members_) names.push_back(json_view::content(member.key));
        std::sort(names.begin(), names.end());
        // Sorting has put equal names side by side. With several repeats, the one reported comes
        // first in sort order, not necessarily in the text.
        const auto twice = std::adjacent_find(names.begin(), names.end());
        if (twice == names.end()) return std::nullopt;
        return *twice;
    }
    // Whether a member of that name occurs more than once.
    bool repeats(std::string_view name) const {
        return std::count_if(members_.begin(), members_.end(), [&](const json_view::Member& member) {
                   return json_view::content_equals(member.key, name);
               }) > 1;
    }

    // On success the pointer is not null and leads into the document's members. A JSON null counts
    // as a wrong type here, not as a missing field.
    Result<const json_view::Value*> required(std::string_view name, Kind kind, std::string_view expected) const {
        const auto* value = find(name);
        if (value == nullptr) return missing(name);
        if (value->kind != kind) return invalid_type(name, expected, *value);
        return value;
    }
    Result<std::string> required_string(std::string_view name) const {
        const auto value = required(name, Kind::String, "a string");
        if (!value) return value.error();
        return json_view::content(**value);
    }
    // A string, or nullptr when absent or null.
    Result<const json_view::Value*> optional_string(std::string_view name) const {
        // There are three outcomes: an error for a wrong type, a success holding a null pointer
        // when there is no string, or the value. Callers have to test the Result first and then
        // the pointer.
        const auto* value = find(name);
        if (value == nullptr || value->kind == Kind::Null) return static_cast<const json_view::Value*>(nullptr);
        if (value->kind != Kind::String) return invalid_type(name, "a string", *value);
        return value;
    }

private:
    const std::vector<json_view::Member>& members_;
};

Result<json_view::Document> read_part(const json_view::Value& value) {
    // Already checked as part of the whole text: this only lists its members or items.
    return json_view::read(value.text);
}

Result<std::map<std::string, std::string>> read_headers(const Record& record) {
    // The field must be there but may be empty: {} gives an empty map, while null is refused.
    const auto object = record.required("headers", Kind::Object, "an object");
    if (!object) return object.error();
    const auto members = read_part(**object);
    if (!members) return members.error();
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : members->members) {
        if (value.kind != Kind::String) {
            // name.text is the name as written, with its quotes and escapes, so it needs no
            // quoting here.
            return make_error(format("invalid type for `headers`: the value of {} is not a string", name.text));
        }
        // A repeated name keeps its last value.
        headers.insert_or_assign(json_view::content(name), json_view::content(value));
    }
    return headers;
}

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

Result<std::optional<HeaderPairs>> read_header_pairs(const Record& record) {
    const auto* list = record.find("header_pairs");
    // Absence is a success with an empty optional; [] instead gives a list that is present but
    // empty.
    if (list == nullptr || list->kind == Kind::Null) return std::optional<HeaderPairs>();
    const auto invalid = make_error("invalid type for `header_pairs`: expected an array of [name, value] string pairs");
    if (list->kind != Kind::Array) return invalid;
    const auto items = read_part(*list);
    if (!items) return items.error();
    HeaderPairs pairs;
    pairs.reserve(items->items.size());
    for (const auto& item : items->items) {
        if (item.kind != Kind::Array) return invalid;
        // A Document lists just the top level of its text, so each inner array is read once more
        // to get at its two items.
        const auto pair = read_part(item);
        if (!pair) return pair.error();
        // The size is tested first, because items[0] and items[1] may not exist until it has
        // passed.
        if (pair->items.size() != 2 || pair->items[0].kind != Kind::String || pair->items[1].kind != Kind::String) {
            return invalid;
        }
        pairs.emplace_back(json_view::content(pair->items[0]), json_view::content(pair->items[1]));
    }
    return std::optional<HeaderPairs>(std::move(pairs));
}

// A Base64 string's text to decode: as it stands when it holds no escape (the usual case), else resolved.
struct Base64Text {
    // In the escaped case `text` points into this object's own `resolved`, so a Base64Text must
    // not be copied or moved. Used as a temporary in a call, it lives until the full expression
    // ends, which covers the decoding.
    explicit Base64Text(const json_view::Value& value) {
        if (value.escaped) {
            // Base64 may contain '/', which a JSON writer can spell "\/"; the decoder needs the
            // plain character.
            resolved = json_view::content(value);
            text = resolved;
        } else {
            text = json_view::raw_content(value);
        }
    }
    std::string resolved;
    std::string_view text;
};

Result<TunnelMessage> read_request(const Record& record) {
    TunnelMessage::Request request;
    // Pairs each name with the field it fills; the first one that is missing or not a string ends
    // the reading with its error.
    for (auto [name, field] : {std::pair{"request_id", &request.request_id}, std::pair{"guid", &request.guid},
                               std::pair{"forward_url", &request.forward_url}, std::pair{"method", &request.method},
                               std::pair{"path", &request.path}}) {
        auto value = record.required_string(name);
        if (!value) return value.error();
        *field = std::move(*value);
    }
    auto headers = read_headers(record);
    if (!headers) return headers.error();
    request.headers = std::move(*headers);
    const auto body = record.optional_string("body");
    if (!body) return body.error();
    // Base64 that cannot be decoded does not fail the message: the fault is kept in the request,
    // whose request_id therefore stays available. Without a body, neither body nor body_error is
    // touched.
    if (*body != nullptr) set_body_from_base64(request, Base64Text(**body).text);
    return TunnelMessage{std::move(request)};
}

Result<std::uint16_t> read_status(const Record& record) {
    const auto value = record.find("status");
    if (value == nullptr) return missing("status");
    const bool integer = value->kind == Kind::Number && value->text.find_first_of(".eE") == std::string_view::npos;
    if (!integer) return invalid_type("status", "an integer", *value);
    std::uint64_t status = 0;
    // Parsing into an unsigned type fails on a minus sign, and also on a number beyond 64 bits.
    // 65536 does parse but exceeds the 16-bit limit; all three get the same error.
    const auto [end, ec] = std::from_chars(value->text.data(), value->text.data() + value->text.size(), status);
    if (ec != std::errc() || end != value->text.data() + value->text.size() ||
        status > std::numeric_limits<std::uint16_t>::max()) {
        return make_error(format("invalid value for `status`: {} is out of range for a 16-bit unsigned integer",
                                 value->text));
    }
    return static_cast<std::uint16_t>(status);
}

Result<TunnelMessage> read_response(const Record& record) {
    TunnelMessage::Response response;
    auto request_id = record.required_string("request_id");
    if (!request_id) return request_id.error();
    response.request_id = std::move(*request_id);
    const auto status = read_status(record);
    if (!status) return status.error();
    response.status = *status;
    auto headers = read_headers(record);
    if (!headers) return headers.error();
    response.headers = std::move(*headers);
    auto pairs = read_header_pairs(record);
    if (!pairs) return pairs.error();
    response.header_pairs = std::move(*pairs);
    const auto body = record.optional_string("body");
    if (!body) return body.error();
    // Kept as the text it arrived as, with its JSON escapes resolved; no Base64 is decoded for a
    // response.
    if (*body != nullptr) response.body = json_view::content(**body);
    return TunnelMessage{std::move(response)};
}

}  // namespace

std::string write_tunnel_message(const TunnelMessage& message) {
    std::string out;
    out.reserve(expected_size(message));
    std::visit(
        [&out](const auto& variant) {
            // Whatever is not a Request is written as a Response, so a further alternative would
            // need its own branch.
            if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, TunnelMessage::Request>) {
                append_request(out, variant);
            } else {
                append_response(out, variant);
            }
        },
        message.value);
    return out;
}

Result<TunnelMessage> read_tunnel_message(std::string_view text) {
    const auto document = json_view::read(text);
    if (!document) return document.error();
    if (document->root.kind != Kind::Object) return make_error("expected a JSON object");
    const Record record(*document);
    // Applies to every member name, known or not, so the lookups below have a single candidate. An
    // unknown name that occurs once is ignored.
    if (const auto twice = record.repeated_name()) return make_error(format("duplicate field `{}`", *twice));
    const auto type = record.required_string("type");
    if (!type) return type.error();
    if (*type == "request") return read_request(record);
    if (*type == "response") return read_response(record);
    std::string quoted;
    // The type is whatever the sender wrote, so it is quoted and escaped before it goes into the
    // error text.
    append_string(quoted, *type);
    return make_error(format("unknown message type {}", quoted));
}

// Sets one of body and body_error and clears the other, so a second call on the same request
// leaves nothing behind from the first.
void set_body_from_base64(TunnelMessage::Request& request, std::string_view base64) {
    auto decoded = common::base64_decode(base64);
    if (decoded) {
        request.body = std::move(*decoded);
        request.body_error.reset();
    } else {
        request.body.reset();
        request.body_error = std::move(decoded.error().message);
    }
}

// Escaping keeps a quote in the context from ending the string early: the context a"b gives
// ","context":"a\"b"}.
std::string frame_close(std::string_view context) {
    std::string close(kContextOpen);
    append_string_content(close, context);
    close.append(kFrameClose);
    return close;
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
    // Built ahead of the frame so that its size can go into the reservation below.
    const std::string close = frame_close(context);
    const std::string text = write_tunnel_message(message);
    std::string frame;
    frame.reserve(kFrameOpen.size() + common::base64_encoded_size(text.size()) + close.size());
    frame.append(kFrameOpen);
    // A request's body is already Base64 inside the message and is encoded a second time here: 9
    // bytes become 12 characters in the message and 16 in the frame.
    common::base64_append(frame, text);
    frame.append(close);
    return frame;
}

// Takes the frame by value so that it can release it halfway. Each stage puts its own prefix
// before the error, which tells a bad frame from a bad payload encoding and from a bad message
// inside.
Result<std::pair<TunnelMessage, std::string>> unwrap_from_pulsar(std::string text) {
    const auto frame = json_view::read(text);
    if (!frame) return make_error("invalid consumer frame: " + frame.error().message);
    if (frame->root.kind != Kind::Object) return make_error("invalid consumer frame: expected a JSON object");
    // Only these two may not repeat; whatever else the service sends is none of ours.
    const Record record(*frame);
    for (const std::string_view name : {"payload", "messageId"}) {
        if (record.repeats(name)) return make_error(format("invalid consumer frame: duplicate field `{}`", name));
    }
    const auto payload = record.required("payload", Kind::String, "a string");
    if (!payload) return make_error("invalid consumer frame: " + payload.error().message);
    // An owned copy with its escapes resolved, so it outlives the release of the text below.
    auto message_id = record.required_string("messageId");
    if (!message_id) return make_error("invalid consumer frame: " + message_id.error().message);
    // Decoded from where it stands in the frame.
    const auto decoded = common::base64_decode(Base64Text(**payload).text);
    if (!decoded) return make_error("invalid payload encoding: " + decoded.error().message);
    // Frees the frame before the message is read, so that a large frame and the strings parsed
    // from its payload are not held together. From here on the views in `frame`, and with them
    // `record` and `payload`, point at released memory and must not be used.
    std::string().swap(text);
    auto message = read_tunnel_message(*decoded);
    if (!message) return make_error("invalid tunnel message: " + message.error().message);
    return std::pair{std::move(*message), std::move(*message_id)};
}

// Needs the plain id, as unwrap_from_pulsar returns it: the id is escaped here, and one already
// escaped would be escaped twice.
std::string acknowledgement_frame(std::string_view message_id) {
    std::string frame = R"({"messageId":")";
    append_string_content(frame, message_id);
    frame.append(R"("})");
    return frame;
}

}  // namespace tarnoki::parts::orvanta
