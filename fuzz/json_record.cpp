// The strict JSON record reader and the records read through it: from the publish/subscribe service the command
// envelope and its payload (the deployment manifest, the program commands) and the tunnel message in its frame; from
// the cloud the grant list and its answers; from the Docker Engine its answers and error bodies; from ECR its token.
#include "check.hpp"
#include "targets.hpp"

#include "api/records.hpp"
#include "command/cc/envelope.hpp"
#include "command/cc/program_control.hpp"
#include "common/docker/containers.hpp"
#include "common/docker/error.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "deploy/manifest.hpp"
#include "deploy/registry/ecr_token.hpp"
#include "logs/channel_manager/api_response.hpp"
#include "tunnel/messages.hpp"

#include <string>
#include <variant>

namespace tarnoki::fuzz {
namespace {

using nlohmann::json;

// Every typed member reader on every member of an object.
void read_members(const json& object) {
    if (!object.is_object()) return;
    for (const auto& [name, value] : object.items()) {
        (void)common::required_member<std::string>(object, name);
        (void)common::required_member<bool>(object, name);
        (void)common::required_member<std::int64_t>(object, name);
        (void)common::optional_member<std::uint64_t>(object, name, common::NullIs::Invalid);
        (void)common::optional_member<double>(object, name);
        (void)common::optional_member<std::vector<std::string>>(object, name);
        (void)common::required_object(object, name);
        const auto any = common::required_member<json>(object, name);
        FUZZ_CHECK(any && *any == value);
    }
}

// Acknowledgements carry an id from outside: they must stay one well-formed record holding that id.
void check_acknowledgement(const std::string& frame, const std::string& message_id) {
    const auto parsed = common::parse_json_strict(frame);
    FUZZ_CHECK(parsed && parsed->is_object());
    const auto id = common::required_member<std::string>(*parsed, "messageId");
    FUZZ_CHECK(id && *id == message_id);
}

void read_tunnel(std::string_view text) {
    const auto message = parts::orvanta::read_tunnel_message(text);
    if (!message) return;
    // What the agent writes, it reads back the same (a request whose body did not decode is refused, not written).
    const auto* request = std::get_if<parts::orvanta::TunnelMessage::Request>(&message->value);
    if (request && request->body_error) return;
    const auto again = parts::orvanta::read_tunnel_message(parts::orvanta::write_tunnel_message(*message));
    FUZZ_CHECK(again && *again == *message);
}

void read_command(std::string_view text) {
    const auto envelope = parts::cc::decode_message_envelope(text);
    if (!envelope) return;
    check_acknowledgement(parts::cc::acknowledgement_frame(envelope->messageId), envelope->messageId);
    const auto payload = envelope->decode_payload();
    if (!payload) return;
    (void)parts::cc::should_acknowledge(*payload);
    const auto command = common::parse_json(*payload);
    if (!command || !command->is_object()) return;
    const auto data = command->find("data");
    if (data == command->end()) return;
    (void)parts::manifest::read_deployment_manifest(*data);
    (void)parts::cc::read_program_message(*data);
}

}  // namespace

int json_record(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);

    const auto strict = common::parse_json_strict(text);
    const auto lenient = common::parse_json(text);
    // The strict reader refuses more, never reads differently.
    if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
    (void)common::parse_json_strict(text, {"headers", "environmentVariables"});
    if (lenient) {
        read_members(*lenient);
        if (lenient->is_object()) {
            for (const auto& [name, value] : lenient->items()) read_members(value);
        }
        const auto manifest = parts::manifest::read_deployment_manifest(*lenient);
        if (manifest) (void)parts::manifest::deployment_flow(*manifest);
    }

    (void)parts::manifest::decode_deployment_manifest(text);
    read_command(text);
    read_tunnel(text);
    if (const auto frame = parts::orvanta::unwrap_from_pulsar(std::string(text))) {
        check_acknowledgement(parts::orvanta::acknowledgement_frame(frame->second), frame->second);
    }
    (void)channel_manager::api_response::decode_channel_grants(text);

    (void)parts::api::decode_authorize_response(text);
    (void)parts::api::decode_authorize_error(text);
    (void)parts::api::decode_device_programs(text);
    if (lenient) FUZZ_CHECK(common::parse_json_strict(parts::api::to_compact_text(*lenient)));

    (void)common::docker::parse_container_list(text);
    (void)common::docker::parse_container_details(text);
    (void)common::docker::parse_created_container(text);
    const auto status = common::docker::status_error(404, text);
    FUZZ_CHECK(common::utf8_is_valid(status.message));
    (void)parts::deploy::registry::ecr::decode_authorization_token(text);
    return 0;
}

}  // namespace tarnoki::fuzz
