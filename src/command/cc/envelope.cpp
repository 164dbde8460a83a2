/*
 * Unwraps a command frame in two stages: decode_message_envelope checks the outer JSON but leaves
 * the payload in Base64, and decode_payload later turns that into command text. For the reply,
 * should_acknowledge judges the decoded text, while acknowledgement_frame needs only the
 * envelope's id.
 */
#include "command/cc/envelope.hpp"

#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::parts::cc {

common::Result<std::string> MessageEnvelope::decode_payload() const {
    auto bytes = common::base64_decode(payload);
    if (!bytes) return common::make_error("Message envelope base64 decode error: " + bytes.error().message);
    // Base64 can carry arbitrary bytes, so a successful decode does not yet mean text: "e30="
    // gives "{}" and passes, while a lone byte 0xFF is refused here.
    if (!common::utf8_is_valid(*bytes)) {
        return common::make_error("Could not convert decoded bytes to utf8: invalid UTF-8 sequence");
    }
    return std::move(*bytes);
}

common::Result<MessageEnvelope> decode_message_envelope(std::string_view frame_text) {
    auto value = common::parse_json_strict(frame_text);
    if (!value) return value.error();
    if (!value->is_object()) return common::make_error("the message envelope is not a JSON object");
    auto id = common::required_member<std::string>(*value, "messageId");
    if (!id) return id.error();
    auto payload = common::required_member<std::string>(*value, "payload");
    if (!payload) return payload.error();
    return MessageEnvelope{std::move(*id), std::move(*payload)};
}

std::string acknowledgement_frame(std::string_view message_id) {
    nlohmann::ordered_json ack;
    ack["ack"] = true;
    ack["messageId"] = std::string(message_id);
    return common::to_compact_text(ack);
}

bool should_acknowledge(std::string_view payload_text) {
    const auto parsed = common::parse_json(payload_text);
    if (!parsed || !parsed->is_object()) return false;
    const nlohmann::json& payload = *parsed;
    const auto type = payload.find("type");
    // The string check has to precede get_ref, which throws on a value of another type.
    if (type == payload.end() || !type->is_string()) return false;
    return type->get_ref<const std::string&>() != "request:remove-program";
}

}  // namespace tarnoki::parts::cc
