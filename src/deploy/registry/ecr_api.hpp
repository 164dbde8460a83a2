#pragma once
// The Amazon ECR GetAuthorizationToken call without sockets: the signed request, and the token or failure text
// read from the answer.

#include "common/http/client.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "deploy/registry/sigv4.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::deploy::registry::ecr {

inline constexpr std::string_view GET_AUTHORIZATION_TOKEN_TARGET =
    "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/x-amz-json-1.1";
inline constexpr std::string_view SIGNING_SERVICE = "ecr";

// ^[a-z0-9]+(-[a-z0-9]+)*$: what may go into a host name.
bool is_valid_region(std::string_view region);

// "https://api.ecr.<region>.amazonaws.com" ("amazonaws.com.cn" for the China regions). Only for valid regions.
std::string default_endpoint(std::string_view region);

// {"registryIds":["<registry_id>"]}
std::string get_authorization_token_body(std::string_view registry_id);

// POST to the endpoint's root, signed for `region` at `now`. Fails only for an unusable endpoint URL.
common::Result<common::http::Request> get_authorization_token_request(std::string_view endpoint,
                                                                      std::string_view region,
                                                                      std::string_view registry_id,
                                                                      const sigv4::Credentials& keys,
                                                                      common::UtcTime now);

// The first authorization data entry's token, or the credential step's failure text. Any of `secrets` that the
// service echoes back is blotted out of the text.
common::Result<std::string> authorization_token_from_answer(const common::http::Response& answer,
                                                            const std::vector<std::string>& secrets);

// "Could not authenticate with Amazon ECR: <description>", the description made one short line without secrets.
std::string call_failure(std::string_view description, const std::vector<std::string>& secrets);

}  // namespace tarnoki::parts::deploy::registry::ecr
