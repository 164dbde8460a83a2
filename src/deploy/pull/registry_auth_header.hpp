#pragma once
// The "X-Registry-Auth" value of the raw image pull: the credentials as compact JSON with sorted members,
// Base64-encoded with the URL-safe alphabet and padding.

#include "common/result.hpp"
#include "deploy/registry_credentials.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {

// Puts `key` into the object as a JSON string when `value` is present (an empty text is present).
void insert_string(nlohmann::json& map, std::string_view key, const std::optional<std::string>& value);

// "auth" goes in only when the user name or the password is missing. Fails (naming the member, never its value)
// when a member is not valid UTF-8.
common::Result<std::string> registry_auth_header(const RegistryCredentials& credentials);

}  // namespace tarnoki::parts::deploy::docker
