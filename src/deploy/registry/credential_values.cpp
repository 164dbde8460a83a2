/*
 * Holds the check for required text and the encoding of a user name and password pair that the
 * registry providers build their records with.
 */
#include "deploy/registry/credential_values.hpp"

#include "common/base64.hpp"
#include "common/text_format.hpp"

namespace tarnoki::parts::deploy::registry {

common::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view label) {
    if (!value || value->empty()) return common::make_error(common::format("{} is required.", label));
    return *value;
}

std::string docker_auth_value(std::string_view username, std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + 1 + password.size());
    joined.append(username).append(":").append(password);
    // "user" and "pass" are joined as "user:pass" and give "dXNlcjpwYXNz".
    return common::base64_encode(joined, common::Base64Alphabet::Standard);
}

}  // namespace tarnoki::parts::deploy::registry
