#pragma once
// The registry user name and password inside an Amazon ECR authorization token.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::registry::ecr {

struct TokenCredentials {
    std::string username;
    std::string password;  // secret
};

// Strict standard Base64 of "user:password", split at the first colon; the password keeps any further colons.
// Failure texts name no part of the token.
common::Result<TokenCredentials> decode_authorization_token(std::string_view token);

}  // namespace tarnoki::parts::deploy::registry::ecr
