/*
 * Turns the bodies of the cloud's answers into typed records, whole or not at all. The shared
 * decode step parses the text, makes sure that it is an object and hands it to the reader of one
 * record type. A reader stops at the first member that does not fit and returns a bare reason, to
 * which decode adds the common prefix.
 */
#include "api/records.hpp"

#include "common/json_record.hpp"

namespace tarnoki::parts::api {
namespace {

using common::optional_member;
using common::required_member;
using common::required_object;
using common::Result;

// Runs `read` on the parsed body and puts the decoding prefix in front of any failure.
template <class T, class Read>
Result<T> decode(std::string_view body, Read read) {
    // The only place that adds the prefix, so a reader must leave it out or it would appear twice.
    // A body of [] gives "error decoding response body: expected a JSON object".
    auto fail = [](const common::Error& e) { return common::make_error("error decoding response body: " + e.message); };
    auto json = common::parse_json_strict(body);
    if (!json) return fail(json.error());
    // Readers look members up by name, so they may count on getting an object.
    if (!json->is_object()) return fail(common::make_error("expected a JSON object"));
    Result<T> record = read(*json);
    if (!record) return fail(record.error());
    return record;
}

// Reads two required strings into the fields that the member pointers name. The pointers share one
// type, so a swapped pair would still compile and put each text in the wrong field.
template <class T>
Result<T> text_members(const nlohmann::json& object, std::string_view first, std::string_view second,
                       std::string T::*first_member, std::string T::*second_member) {
    auto a = required_member<std::string>(object, first);
    if (!a) return a.error();
    auto b = required_member<std::string>(object, second);
    if (!b) return b.error();
    T record;
    record.*first_member = std::move(*a);
    record.*second_member = std::move(*b);
    return record;
}

}  // namespace

Result<AuthorizeResponse> decode_authorize_response(std::string_view body) {
    return decode<AuthorizeResponse>(body, [](const nlohmann::json& json) -> Result<AuthorizeResponse> {
        // Both objects are looked up before their members are read, so a missing tunnel object is
        // reported ahead of a missing channel token.
        auto channel_object = required_object(json, "commandAndControlChannel");
        if (!channel_object) return channel_object.error();
        auto tunnel_object = required_object(json, "orvantaTunnel");
        if (!tunnel_object) return tunnel_object.error();
        // The first star opens the Result, the second follows what it holds to the JSON object.
        auto channel = text_members<CommandAndControlChannelResponse>(
            **channel_object, "channel", "token", &CommandAndControlChannelResponse::channel,
            &CommandAndControlChannelResponse::token);
        if (!channel) return channel.error();
        auto tunnel = text_members<OrvantaTunnelResponse>(**tunnel_object, "consumerToken", "producerToken",
                                                          &OrvantaTunnelResponse::consumerToken,
                                                          &OrvantaTunnelResponse::producerToken);
        if (!tunnel) return tunnel.error();
        return AuthorizeResponse{std::move(*channel), std::move(*tunnel)};
    });
}

Result<AuthorizeError> decode_authorize_error(std::string_view body) {
    return decode<AuthorizeError>(body, [](const nlohmann::json& json) -> Result<AuthorizeError> {
        auto message = required_member<std::string>(json, "message");
        if (!message) return message.error();
        return AuthorizeError{std::move(*message)};
    });
}

Result<GetDeviceProgramsResponse> decode_device_programs(std::string_view body) {
    return decode<GetDeviceProgramsResponse>(body, [](const nlohmann::json& json) -> Result<GetDeviceProgramsResponse> {
        // Taken as raw JSON, so the array test has to follow here. An empty array is valid and
        // gives an empty list.
        auto programs = required_member<nlohmann::json>(json, "programs");
        if (!programs) return programs.error();
        if (!programs->is_array()) return common::make_error("invalid type for `programs`: expected an array");
        GetDeviceProgramsResponse response;
        for (const auto& item : *programs) {
            if (!item.is_object()) return common::make_error("invalid type for a program: expected an object");
            auto id = required_member<std::string>(item, "id");
            if (!id) return id.error();
            auto name = required_member<std::string>(item, "name");
            if (!name) return name.error();
            // Absent means false; a null is not a boolean.
            auto hard_realtime = optional_member<bool>(item, "hardRealtime", common::NullIs::Invalid);
            if (!hard_realtime) return hard_realtime.error();
            // Two layers end here: the Result has already ruled out a wrong type, and the optional
            // inside is empty when the member was absent. The values fill DeviceProgram by
            // position, and id and name are both strings, so their order must match the struct.
            response.programs.push_back({std::move(*id), std::move(*name), hard_realtime->value_or(false)});
        }
        return response;
    });
}

}  // namespace tarnoki::parts::api
