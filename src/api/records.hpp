#pragma once
// The JSON records of the cloud's answers, read strictly: a member given twice, a missing required member or a
// member of the wrong type makes the whole answer unreadable; unknown members are ignored.

#include "common/json_record.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::api {

struct CommandAndControlChannelResponse {
    std::string channel;
    std::string token;
};

struct OrvantaTunnelResponse {
    std::string consumerToken;
    std::string producerToken;
};

struct AuthorizeResponse {
    CommandAndControlChannelResponse commandAndControlChannel;
    OrvantaTunnelResponse orvantaTunnel;
};

struct AuthorizeError {
    std::string message;
};

struct DeviceProgram {
    std::string id;
    std::string name;
    bool hardRealtime = false;
};

struct GetDeviceProgramsResponse {
    std::vector<DeviceProgram> programs;
};

// Each fails with "error decoding response body: <why>".
common::Result<AuthorizeResponse> decode_authorize_response(std::string_view body);
common::Result<AuthorizeError> decode_authorize_error(std::string_view body);
common::Result<GetDeviceProgramsResponse> decode_device_programs(std::string_view body);

using common::to_compact_text;

}  // namespace tarnoki::parts::api
