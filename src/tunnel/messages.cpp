#include "tunnel/messages.hpp"

#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tarnoki::parts::orvanta {

namespace {

using common::format;
using common::make_error;
using nlohmann::json;

constexpr std::string_view kPayloadOpen = R"({"payload":")";
constexpr std::string_view kContextOpen = R"(","context":")";
constexpr std::string_view kFrameClose = R"("})";

void append_escaped_valid(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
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
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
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
    append_optional_string(out, request.body);
    out.push_back('}');
}

void append_response(std::string& out, const TunnelMessage::Response& response) {
    out.append(R"({"type":"response")");
    append_key(out, "request_id");
    append_string(out, response.request_id);
    append_key(out, "status");
    out.append(std::to_string(response.status));
    append_key(out, "headers");
    append_headers(out, response.headers);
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
    append_key(out, "body");
    append_optional_string(out, response.body);
    out.push_back('}');
}

// Room for the usual case, where no character needs an escape: one allocation even for a large body.
std::size_t expected_size(const TunnelMessage& message) {
    std::size_t size = 256;
    if (const auto* request = std::get_if<TunnelMessage::Request>(&message.value)) {
        size += request->request_id.size() + request->guid.size() + request->forward_url.size() +
                request->method.size() + request->path.size() + headers_size(request->headers) +
                (request->body ? request->body->size() : 0);
    } else {
        const auto& response = std::get<TunnelMessage::Response>(message.value);
        size += response.request_id.size() + headers_size(response.headers) +
                (response.body ? response.body->size() : 0);
        if (response.header_pairs) {
            for (const auto& [name, value] : *response.header_pairs) size += name.size() + value.size() + 8;
        }
    }
    return size;
}

Result<std::map<std::string, std::string>> read_headers(const json& record) {
    const auto object = common::required_object(record, "headers");
    if (!object) return object.error();
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : (*object)->items()) {
        if (!value.is_string()) {
            return make_error(format("invalid type for `headers`: the value of {} is not a string", json(name).dump()));
        }
        headers.insert_or_assign(name, value.get<std::string>());
    }
    return headers;
}

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

Result<std::optional<HeaderPairs>> read_header_pairs(const json& record) {
    const auto member = common::optional_member<json>(record, "header_pairs");
    if (!member) return member.error();
    if (!*member) return std::optional<HeaderPairs>();
    const json& list = **member;
    const auto invalid = make_error("invalid type for `header_pairs`: expected an array of [name, value] string pairs");
    if (!list.is_array()) return invalid;
    HeaderPairs pairs;
    pairs.reserve(list.size());
    for (const auto& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return invalid;
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return std::optional<HeaderPairs>(std::move(pairs));
}

Result<TunnelMessage> read_request(const json& record) {
    TunnelMessage::Request request;
    for (auto [name, field] : {std::pair{"request_id", &request.request_id}, std::pair{"guid", &request.guid},
                               std::pair{"forward_url", &request.forward_url}, std::pair{"method", &request.method},
                               std::pair{"path", &request.path}}) {
        auto value = common::required_member<std::string>(record, name);
        if (!value) return value.error();
        *field = std::move(*value);
    }
    auto headers = read_headers(record);
    if (!headers) return headers.error();
    request.headers = std::move(*headers);
    auto body = common::optional_member<std::string>(record, "body");
    if (!body) return body.error();
    request.body = std::move(*body);
    return TunnelMessage{std::move(request)};
}

Result<TunnelMessage> read_response(const json& record) {
    TunnelMessage::Response response;
    auto request_id = common::required_member<std::string>(record, "request_id");
    if (!request_id) return request_id.error();
    response.request_id = std::move(*request_id);
    const auto status = common::required_member<std::uint64_t>(record, "status");
    if (!status) return status.error();
    if (*status > std::numeric_limits<std::uint16_t>::max()) {
        return make_error(format("invalid value for `status`: {} is out of range for a 16-bit unsigned integer",
                                 *status));
    }
    response.status = static_cast<std::uint16_t>(*status);
    auto headers = read_headers(record);
    if (!headers) return headers.error();
    response.headers = std::move(*headers);
    auto pairs = read_header_pairs(record);
    if (!pairs) return pairs.error();
    response.header_pairs = std::move(*pairs);
    auto body = common::optional_member<std::string>(record, "body");
    if (!body) return body.error();
    response.body = std::move(*body);
    return TunnelMessage{std::move(response)};
}

}  // namespace

std::string write_tunnel_message(const TunnelMessage& message) {
    std::string out;
    out.reserve(expected_size(message));
    std::visit(
        [&out](const auto& variant) {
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
    const auto record = common::parse_json_strict(text, {"headers"});
    if (!record) return record.error();
    if (!record->is_object()) return make_error("expected a JSON object");
    const auto type = common::required_member<std::string>(*record, "type");
    if (!type) return type.error();
    if (*type == "request") return read_request(*record);
    if (*type == "response") return read_response(*record);
    return make_error(format("unknown message type {}", json(*type).dump()));
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
    std::string escaped_context;
    append_string_content(escaped_context, context);
    std::string frame;
    {
        const std::string text = write_tunnel_message(message);
        frame.reserve(kPayloadOpen.size() + common::base64_encoded_size(text.size()) + kContextOpen.size() +
                      escaped_context.size() + kFrameClose.size());
        frame.append(kPayloadOpen);
        common::base64_append(frame, text);
    }
    frame.append(kContextOpen);
    frame.append(escaped_context);
    frame.append(kFrameClose);
    return frame;
}

Result<std::pair<TunnelMessage, std::string>> unwrap_from_pulsar(std::string_view text) {
    const auto frame = common::parse_json_strict(text);
    if (!frame) return make_error("invalid consumer frame: " + frame.error().message);
    const auto payload = common::required_member<std::string>(*frame, "payload");
    if (!payload) return make_error("invalid consumer frame: " + payload.error().message);
    auto message_id = common::required_member<std::string>(*frame, "messageId");
    if (!message_id) return make_error("invalid consumer frame: " + message_id.error().message);
    const auto decoded = common::base64_decode(*payload);
    if (!decoded) return make_error("invalid payload encoding: " + decoded.error().message);
    auto message = read_tunnel_message(*decoded);
    if (!message) return make_error("invalid tunnel message: " + message.error().message);
    return std::pair{std::move(*message), std::move(*message_id)};
}

std::string acknowledgement_frame(std::string_view message_id) {
    std::string frame = R"({"messageId":")";
    append_string_content(frame, message_id);
    frame.append(R"("})");
    return frame;
}

}  // namespace tarnoki::parts::orvanta
