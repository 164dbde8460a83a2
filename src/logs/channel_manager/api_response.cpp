/*
 * Turns the cloud's JSON text into channel grants, or into the first error met.
 * decode_channel_grants parses the body and hands each array element to decode_grant, which checks
 * the members one after another and stops at the first that cannot be read.
 */
#include "logs/channel_manager/api_response.hpp"

#include "common/json_record.hpp"
#include "core/program_id.hpp"

namespace tarnoki::channel_manager::api_response {

using common::required_member;

namespace {

common::Result<ChannelGrant> decode_grant(const nlohmann::json& item) {
    if (!item.is_object()) return common::make_error("invalid type for a grant: expected an object");
    auto url = required_member<std::string>(item, "url");
    if (!url) return url.error();
    auto name = required_member<std::string>(item, "channelName");
    if (!name) return name.error();
    auto channel_type = common::required_object(item, "channelType");
    if (!channel_type) return channel_type.error();
    auto type = required_member<std::string>(**channel_type, "type");
    if (!type) return type.error();
    auto program_id = required_member<std::string>(**channel_type, "programId");
    if (!program_id) return program_id.error();
    // Checked before a grant is built, because the keep-alive and the sends later pass this id on
    // together with the programs directory.
    if (!parts::deploy::is_valid_program_id(*program_id)) {
        return common::make_error("invalid value for `programId`: not a plain program id");
    }
    return ChannelGrant{std::move(*type), std::move(*name), std::move(*program_id), std::move(*url)};
}

}  // namespace

common::Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body) {
    auto json = common::parse_json_strict(body);
    if (!json) return json.error();
    if (!json->is_array()) return common::make_error("invalid type: expected an array of channel grants");
    std::vector<ChannelGrant> grants;
    for (const auto& item : *json) {
        // One bad element discards the grants decoded before it, so the caller gets the whole list
        // or an error. An empty array is a success with no grants.
        auto grant = decode_grant(item);
        if (!grant) return grant.error();
        grants.push_back(std::move(*grant));
    }
    return grants;
}

}  // namespace tarnoki::channel_manager::api_response
